// The client side of the broker: the connection negotiates only the broker's
// token, and several client subprotocol objects share it; every message
// carries a broker envelope naming the subprotocol it belongs to. The broker
// unwraps each envelope and hands the message to the objects it names; the
// objects wrap their own writes (qvtWebSocket_Protocol_Base_Client).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/codec/qvtWebSocket_Protocol_Broker_Message.h"
#include "protocols/qvtWebSocket_Protocol_Base_Client.h"

namespace qvt {

/**
 * Registered objects are not owned: an object leaves before it is destroyed
 * (its destructor does so), and the broker clears their `Broker` when it is
 * destroyed first. Events run in `neNoSync` mode (the client's read thread);
 * dispatch goes from the last registered object to the first and sees the
 * list as it was when the event began. Failures while unwrapping or
 * dispatching are reported as errors of the connection
 * (`NotifyConnectionError`), which drops it.
 */
class TqvtWSProtocol_Broker_Client : public TqvtWSProtocol_Client {
public:
    TqvtWSProtocol_Broker_Client();
    ~TqvtWSProtocol_Broker_Client() override;

    /// Sets the object's `Broker` to this broker and its `Client` to this broker's client.
    void RegisterProtocol(TqvtWSProtocol_Client_Base* aObject);
    /// Clears the object's `Broker` and `Client`.
    void UnRegisterProtocol(TqvtWSProtocol_Client_Base* aObject);
    /// Appends `aObject` (once) to the registered list, under lock 0.
    void DoRegisterProtocol(TqvtWSProtocol_Client_Base* aObject);
    /// Takes `aObject` out of the registered list, under lock 0.
    void DoUnRegisterProtocol(TqvtWSProtocol_Client_Base* aObject);
    /// The registered objects in registration order.
    [[nodiscard]] std::vector<TqvtWSProtocol_Client_Base*> ProtocolObjects() const;

    /// The connection's read-side envelopes, made on first use and kept in its
    /// protocol data; null without a connection. Read thread only.
    [[nodiscard]] virtual std::shared_ptr<TqvtWSBrokerMessage> GetBrokerMessageRead(
        const TConnection& connection);
    [[nodiscard]] virtual std::shared_ptr<TqvtWSBrokerBinary> GetBrokerBinaryRead(
        const TConnection& connection);
    /// The connection's write-side envelopes, made on first use and kept in
    /// its protocol data apart from the read side; null without a connection.
    [[nodiscard]] virtual std::shared_ptr<TqvtWSBrokerMessage> GetBrokerMessageWrite(
        const TConnection& connection);
    [[nodiscard]] virtual std::shared_ptr<TqvtWSBrokerBinary> GetBrokerBinaryWrite(
        const TConnection& connection);
    /// The write-side envelope of the current connection, or the broker's
    /// own while no connection exists.
    [[nodiscard]] std::shared_ptr<TqvtWSBrokerMessage> WSBrokerMessageWrite();
    [[nodiscard]] std::shared_ptr<TqvtWSBrokerBinary> WSBrokerBinaryWrite();

    /// Whether an envelope ID names `aObject`: its `Protocol`, or its `Guid`,
    /// "." and `Protocol`, ASCII letters compared without regard to case.
    [[nodiscard]] static bool IsBrokerMatch(const std::string& aID, const TqvtWSProtocol& aObject);

    /// The connection currently carried; null between connections.
    [[nodiscard]] TConnection CurrentConnection() const;

    /// Every registered object's `DoProtocolConnect`, then the broker's own
    /// connect handling (`OnConnect`, watchdog stop).
    void DoEventConnect(const TConnection& connection) override;
    /**
     * Every registered object's `DoProtocolDisconnect`, the broker's own
     * disconnect handling (`OnDisconnect`, heartbeat stop, watchdog restart),
     * then every object's `DoProtocolAfterDisconnect`. When the first pass
     * fails, the broker's own handling still runs before the failure is
     * reported.
     */
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;
    /// An envelope without ID goes, whole, to the broker's own `OnMessage`;
    /// otherwise the inner text goes to the named objects.
    void DoEventMessage(const TConnection& connection, const std::string& text) override;
    /// As for text, with the ten-digit ID header of a binary envelope.
    void DoEventBinary(const TConnection& connection, const std::string& data) override;
    void DoEventFragmented(const TConnection& connection, const std::string& data, TOpcode opCode,
                           bool continuation) override;

private:
    struct TTarget {
        TqvtWSProtocol_Client_Base* Object;
        detail::TRouteTarget::TEntryGuard Guard;  // keeps the object alive during the call
    };
    /// The registered objects from the last to the first, only those that
    /// `aID` names when it is given.
    [[nodiscard]] std::vector<TTarget> Targets(const std::string* aID) const;
    void ReportReadError(const TConnection& connection, const std::exception& e) noexcept;

    std::vector<TqvtWSProtocol_Client_Base*>
        FProtocolObjectList;  // under RegistrationLock and the registry lock
    static constexpr std::size_t RegistrationLock = 0;
    // Keys of the read-side envelopes in a connection's protocol data. Writes
    // make an envelope of their own, since objects write from any thread.
    std::string FWSBrokerMessageRead;
    std::string FWSBrokerMessageWrite;
    std::string FWSBrokerBinaryRead;
    std::string FWSBrokerBinaryWrite;
    // The write-side envelopes used while no connection exists.
    const std::shared_ptr<TqvtWSBrokerMessage> FBrokerMessageWrite =
        std::make_shared<TqvtWSBrokerMessage>();
    const std::shared_ptr<TqvtWSBrokerBinary> FBrokerBinaryWrite =
        std::make_shared<TqvtWSBrokerBinary>();
    mutable std::mutex FConnectionLock;  // guards FConnection
    TConnection FConnection;
};

}  // namespace qvt
