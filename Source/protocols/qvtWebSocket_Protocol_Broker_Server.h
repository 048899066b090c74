// The server side of the broker: one connection negotiates only the broker's
// token, and every message on it arrives in a broker envelope naming the
// subprotocol it belongs to. The broker unwraps each envelope and hands the
// message to the registered protocol objects that the envelope names.
// Sending through the broker is the protocols' own business.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/qvtWebSocket_ProtocolServer.h"
#include "protocols/codec/qvtWebSocket_Protocol_Broker_Message.h"

namespace qvt {

class TqvtWSProtocol_Server_Base;

/**
 * Registered objects are not owned: an object leaves (`DoUnRegisterProtocol`)
 * before it is destroyed, and a broker destroyed first clears the `Broker`
 * of every registered protocol (`DoBrokerFreed`), so that none keeps a
 * pointer to it. Registration is meant for load time; dispatch runs
 * in the connection threads and sees the list as it was when the event began.
 * Dispatch goes from the last registered object to the first. Failures while
 * unwrapping or dispatching are reported as errors of the connection
 * (`NotifyConnectionError`), which drops it.
 */
class TqvtWSProtocol_Broker_Server : public TqvtWSProtocol_Server {
public:
    TqvtWSProtocol_Broker_Server();
    ~TqvtWSProtocol_Broker_Server() override;

    /// Sets the object's `Broker` to this broker (which registers it), then
    /// its `Server` to this broker's server.
    virtual void RegisterProtocol(TqvtWSProtocol_Server_Base* aObject);
    /// Sets the object's `Broker` and `Server` to null.
    virtual void UnRegisterProtocol(TqvtWSProtocol_Server_Base* aObject);
    /// Appends `aObject` (once) under the component's critical section 0;
    /// nothing while the broker is being destroyed.
    void DoRegisterProtocol(TqvtWSProtocol* aObject);
    /// Takes `aObject` out under the component's critical section 0.
    void DoUnRegisterProtocol(TqvtWSProtocol* aObject);
    /// The registered objects in registration order.
    [[nodiscard]] std::vector<TqvtWSProtocol*> ProtocolObjects() const;

    /// Keys of the connection's envelope objects in its protocol data.
    [[nodiscard]] const std::string& WSBrokerMessageId() const { return FWSBrokerMessageId; }
    [[nodiscard]] const std::string& WSBrokerBinaryId() const { return FWSBrokerBinaryId; }

    /// The connection's text / binary envelope object, made on first use and
    /// kept in the connection's protocol data; null for a null connection.
    [[nodiscard]] virtual std::shared_ptr<TqvtWSBrokerMessage> GetBrokerMessage(
        const TConnection& connection);
    [[nodiscard]] virtual std::shared_ptr<TqvtWSBrokerBinary> GetBrokerBinary(
        const TConnection& connection);

    /// Whether an envelope ID names `aObject`: its `Protocol`, or its `Guid`,
    /// "." and `Protocol`, ASCII letters compared without regard to case.
    [[nodiscard]] static bool IsBrokerMatch(const std::string& aID, const TqvtWSProtocol& aObject);

    /// Every registered object's `DoProtocolConnect`, then the broker's own connect event.
    void DoEventConnect(const TConnection& connection) override;
    /**
     * Every registered object's `DoProtocolDisconnect`, the broker's own
     * disconnect event, then every object's `DoProtocolAfterDisconnect`. When
     * the first pass or the own event fails, the own event is raised (again)
     * before the failure is reported; the last pass still runs.
     */
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;
    /// An empty text does nothing; an envelope without ID goes, whole, to the
    /// broker's own message event; otherwise the text goes to the named objects.
    void DoEventMessage(const TConnection& connection, const std::string& text) override;
    /// As for text, with the ten-digit ID header of a binary envelope.
    void DoEventBinary(const TConnection& connection, const std::string& data) override;
    void DoEventFragmented(const TConnection& connection, const std::string& data, TOpcode opCode,
                           bool continuation) override;

private:
    struct TTarget {
        TqvtWSProtocol* Object;
        detail::TRouteTarget::TEntryGuard Guard;  // keeps the object alive during the call
    };
    /// The registered objects from the last to the first, only those that
    /// `aID` names when it is given.
    [[nodiscard]] std::vector<TTarget> Targets(const std::string* aID) const;
    void ReportError(const TConnection& connection, const std::exception& e) noexcept;

    std::vector<TqvtWSProtocol*>
        FProtocolObjectList;  // under RegistrationLock and the registry lock
    static constexpr std::size_t RegistrationLock = 0;
    std::string FWSBrokerMessageId;
    std::string FWSBrokerBinaryId;
};

}  // namespace qvt
