// API objects: a component holds at most one. While a connection has no
// negotiated subprotocol its events go to the API object instead of the
// component's own handlers (with `RawMessages`, to the component, texts
// passing the API's raw-message hook first). `TqvtWSAPI_client` ties such an
// object to a client component and keeps the client's watchdog and
// heartbeat in step with the connection.
#pragma once

#include <atomic>
#include <string>

#include "core/qvtWebSocket_RouteTarget.h"

namespace qvt {

class TqvtWSComponent_WSClient;

class TqvtWSAPI : public detail::TRouteTarget {
public:
    TqvtWSAPI() = default;
    ~TqvtWSAPI() override;

    /// Set: the component raises its own events for connections without a
    /// subprotocol, and texts pass `DoAPIRawMessage` first.
    [[nodiscard]] bool RawMessages() const { return FRawMessages.load(); }
    void SetRawMessages(bool value) { FRawMessages.store(value); }

    /// Sees a text before the component does (with `RawMessages`); true
    /// means handled, and the component's own message event is skipped.
    virtual bool DoAPIRawMessage(const std::string& /*text*/) { return false; }

private:
    std::atomic<bool> FRawMessages{false};
};

/**
 * An API object bound to a client component. While `Client` is set (and
 * `RawMessages` is not), a connect stops the client's watchdog and a
 * disconnect stops its heartbeat timers and restarts its watchdog before
 * the object raises the event. `Client` becomes null when that client is
 * destroyed.
 */
class TqvtWSAPI_client : public TqvtWSAPI {
public:
    TqvtWSAPI_client() = default;
    ~TqvtWSAPI_client() override;

    [[nodiscard]] TqvtWSComponent_WSClient* Client() const { return FClient.load(); }
    /**
     * While loading only stores the value. Otherwise, when it differs from
     * the current one, leaves the current client (`UnRegisterAPI`) and
     * registers with the new one (`RegisterAPI`, which sets `Client`).
     */
    virtual void SetClient(TqvtWSComponent_WSClient* value);
    /// The address a derived API wants its client to connect to; empty here.
    [[nodiscard]] std::string URL() { return GetURL(); }

    /// Called before the client connects; empty here.
    virtual void DoBeforeConnect() {}
    /// Asked by the client's heartbeat: true when this object keeps the
    /// connection alive itself. False here.
    virtual bool DoHeartBeat() { return false; }

    void Loaded() override;

    void DoNotifyConnect(const TConnection& connection) override;
    void DoNotifyDisconnect(const TConnection& connection) override;

protected:
    [[nodiscard]] virtual std::string GetURL() { return std::string(); }
    void DoComponentFreed(TqvtWSComponent* component) override;

private:
    friend class TqvtWSComponent_Client;

    /// Stores the client and watches it for being destroyed.
    void AssignClient(TqvtWSComponent_WSClient* value);

    std::atomic<TqvtWSComponent_WSClient*> FClient{nullptr};
};

}  // namespace qvt
