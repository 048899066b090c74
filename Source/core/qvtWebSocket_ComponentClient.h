// The client component bases: the connection kept alive after its
// disconnect when events run in the network thread, the client's watchdog
// options, and the address, TLS settings and activation hook of a WebSocket
// client. Connecting and reading are the client component's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/qvtWebSocket_WSComponent.h"

namespace qvt {

/**
 * Starts in `neAsynchronous` mode. `FreeConnectionOnDestroy` is true exactly
 * while the notify mode is `neNoSync`: the connection handed to a disconnect
 * handler in the network thread then stays valid after the handler returns,
 * until the next disconnect or the component's destruction. In the other
 * modes a connection is let go after its queued disconnect event has run.
 */
class TqvtWSComponent_Client : public TqvtWSComponent {
public:
    TqvtWSComponent_Client();
    ~TqvtWSComponent_Client() override;

    [[nodiscard]] bool FreeConnectionOnDestroy() const { return FFreeConnectionOnDestroy.load(); }
    void SetFreeConnectionOnDestroy(bool value) { FFreeConnectionOnDestroy.store(value); }
    /// Also sets `FreeConnectionOnDestroy` to (value == neNoSync).
    void SetNotifyEvents(TwsNotifyEvent value) override;

    [[nodiscard]] TqvtWSWatchDogClient_Options& WatchDog() { return FWatchDog; }
    virtual void SetWatchDog(const TqvtWSWatchDogClient_Options& value) { FWatchDog.Assign(value); }
    [[nodiscard]] TqvtWSWatchDog_Options& GetWatchDogOptions() override { return FWatchDog; }

    // The client component writes through its one connection.
    virtual void WriteData(const std::string& aText, std::int32_t aSize,
                           TwsStreaming aStreaming) = 0;
    virtual void WriteData(std::span<const std::byte> aStream, std::int32_t aSize,
                           TwsStreaming aStreaming) = 0;
    [[nodiscard]] virtual std::string WriteAndWaitData(const std::string& aText,
                                                       std::int32_t aTimeOut) = 0;
    /// The address the client connects to (write-only).
    virtual void SetURL(const std::string& value) = 0;

    /**
     * With `FreeConnectionOnDestroy` off, marks the connection freed at once.
     * Otherwise lets the connection kept by the previous call go and keeps
     * this one in its place.
     */
    void DoDestroyConnection(const TConnection& connection) override;
    /// Lets the kept connection go, when there is one.
    void FreeDelayedConnection();
    /// The connection kept after its disconnect, or null.
    [[nodiscard]] TConnection DelayedConnection() const;

    /// Stops the watchdog, raises the connect event, then resets the
    /// watchdog's attempt count.
    void DoEventConnect(const TConnection& connection) override;

    /**
     * Only a `TqvtWSAPI_client` is accepted; any other object fails with
     * "Error API: %s not supported." (its class name) and changes nothing.
     * The API object's `Client` becomes this component, and a non-empty
     * `URL` of the API object becomes this component's.
     */
    void RegisterAPI(TqvtWSAPI* aObject) override;
    /// The same class check, then the object is no longer the API object.
    void UnRegisterAPI(TqvtWSAPI* aObject) override;

protected:
    void BeginDestroy() override;

private:
    TqvtWSWatchDogClient_Options FWatchDog;
    std::atomic<bool> FFreeConnectionOnDestroy{false};
    mutable std::mutex FDelayedLock;
    TConnection FDelayedConnection;  // under FDelayedLock
};

/// A WebSocket client: address, TLS settings and activation.
class TqvtWSComponent_WSClient : public TqvtWSComponent_Client {
public:
    [[nodiscard]] std::string Host() const;
    void SetHost(const std::string& value);
    [[nodiscard]] std::int32_t Port() const { return FPort.load(); }
    void SetPort(std::int32_t value) { FPort.store(value); }
    [[nodiscard]] bool TLS() const { return FTLS.load(); }
    void SetTLS(bool value) { FTLS.store(value); }
    [[nodiscard]] TqvtWSTLS_Options& TLSOptions() { return FTLSOptions; }
    virtual void SetTLSOptions(const TqvtWSTLS_Options& value) { FTLSOptions.Assign(value); }

    [[nodiscard]] bool Active() { return GetActive(); }
    /**
     * Base part: switching on while an API object is registered whose
     * `Client` is set, and this client is not active yet, calls the API
     * object's `DoBeforeConnect` first. The client component's override
     * then connects.
     */
    virtual void SetActive(bool value);

protected:
    [[nodiscard]] virtual bool GetActive() = 0;

private:
    mutable std::mutex FHostLock;
    std::string FHost;  // under FHostLock
    std::atomic<std::int32_t> FPort{80};
    std::atomic<bool> FTLS{false};
    TqvtWSTLS_Options FTLSOptions;
};

}  // namespace qvt
