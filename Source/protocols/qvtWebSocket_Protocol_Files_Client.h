// The client side of the Files subprotocol as a protocol component: binds the
// transfer logic (qvtWebSocket_Protocol_Files_Transfer) to a WebSocket
// client's connection, runs its resend timer, and speaks the protocol's
// subscribe, unsubscribe and message texts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/qvtBase_Timer.h"
#include "protocols/qvtWebSocket_Protocol_Base_Client.h"
#include "protocols/qvtWebSocket_Protocol_Files_Steps.h"

namespace qvt {

class TqvtWSMessage;

using TqvtWSFilesClientQoS_Options = TqvtWSFilesQoS_Options;

/// Options of the client side: the shared ones and the resend settings.
class TqvtWSFilesClient_Options : public TqvtWSFiles_Options {
public:
    TqvtWSFilesClientQoS_Options QoS;
};

/**
 * Sends files to the server and receives files from it (sent to this client
 * or to a channel it subscribed to) into `Files.SaveDirectory` (the current
 * directory when empty), at the three levels of `TwsQoS`. The same sound
 * rules as the server side hold: only plain file names are received, a
 * fragment is stored only where the bytes on disk end, an existing file is
 * resumed at level 2 and refused at levels 0 and 1, only a file the transfer
 * opened is deleted on failure, and a resent fragment carries its own bytes.
 *
 * File events are raised by direct calls in the thread that runs the step
 * (the thread delivering this object's events, the caller of `SendFile`, or
 * the resend timer). Component locks: 0 guards the sent transfers and the
 * subscriptions, 1 the resend list, 2 the received transfers. Set `Files`
 * before connecting; the resend timer starts at each connect with
 * `Files.QoS.Interval` seconds (0 or less: off) and stops at the disconnect.
 */
class TqvtWSProtocol_Files_Client
    : public TqvtWSProtocol_Files_Base<TqvtWSProtocol_Subscription_Client_Base,
                                       TqvtWSFilesClient_Options> {
public:
    TqvtWSProtocol_Files_Client();
    ~TqvtWSProtocol_Files_Client() override;

    /**
     * Sends the file at path `aFileName` to the server in fragments of
     * `aSize` bytes (0: at once), with `aData` in every header and `aFileId`
     * as the transfer's identifier (empty: a new GUID text). Levels 0 and 1
     * push the whole file inside the call; level 2 sends the first message
     * and serves the server's requests later. Throws when the file cannot be
     * opened or a level-2 send of that identifier is still open. Without a
     * connection nothing is sent.
     */
    void SendFile(const std::string& aFileName, std::int32_t aSize, TwsQoS aQoS,
                  const std::string& aData, const std::string& aFileId);
    /// With `Files.BufferSize`, `Files.QoS.Level`, no data and a new identifier.
    void SendFile(const std::string& aFileName);
    /// With `Files.BufferSize` and `Files.QoS.Level`.
    void SendFile(const std::string& aFileName, const std::string& aData,
                  const std::string& aFileId);

    /// "qvt@subscribe": the server's answer adds the channel to `Subscriptions`.
    void Subscribe(const std::string& aChannel, const std::string& aGuid) override;
    /// "qvt@unsubscribe": the server's answer removes the channel.
    void UnSubscribe(const std::string& aChannel, const std::string& aGuid) override;
    /// Wraps the text in a "qvt@message" message.
    void WriteData(const std::string& aText) override;
    using TqvtWSProtocol_Subscription_Client_Base::WriteData;

    /// The connection transfers run on; null between connections.
    [[nodiscard]] TConnection CurrentConnection() const;

    /// Remembers the connection (a connect handler may send at once), then the
    /// inherited connect handling, then the resend timer starts.
    void DoEventConnect(const TConnection& connection) override;
    /// Stops the resend timer, closes the transfers by the clear options, then
    /// the inherited disconnect handling; the connection is forgotten.
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;
    /**
     * The server's "qvt@subscribe" / "qvt@unsubscribe" answers change the
     * subscriptions; "qvt@message" raises `OnMessage` with its text; any other
     * text raises `OnMessage` as it came. Bad JSON-RPC text throws (the
     * connection is dropped).
     */
    void DoEventMessage(const TConnection& connection, const std::string& text) override;
    /// A Files message; a bad header throws (the connection is dropped).
    void DoEventBinary(const TConnection& connection, const std::string& data) override;
    /// Read as a whole message only when the connection delivers fragments alone.
    void DoEventFragmented(const TConnection& connection, const std::string& data, TOpcode opCode,
                           bool continuation) override;

    /// Through a broker: the connection is remembered and the resend timer starts.
    void DoProtocolConnect(const TConnection& connection) override;
    /// Through a broker: unsubscribing and the same clean-up as a disconnect,
    /// without the disconnect event.
    void DoProtocolDisconnect(const TConnection& connection) override;

    virtual void DoReadBinary(const TConnection& connection, const std::string& data);
    /// A tick that failed: the component's exception event.
    void OnQoSTimerExceptionEvent(TqvtTimer* aTimer, const std::exception& e) override;

    // --- Steps of the client side -----------------------------------------------

    /// A text message to the server.
    virtual void DoWriteText(const std::string& aText);
    /// A text message written from a JSON-RPC message object.
    virtual void DoWriteMessage(TqvtWSMessage& aMessage);
    /// To the current connection, when `aGuid` is its GUID.
    bool DoWriteStream(const std::string& aGuid, const std::string& aMessage) override;
    /// Nothing: a client has no subscribers.
    void DoBroadcastStream(const std::string& aMessage, const std::string& aChannel,
                           const std::string& aExclude, const std::string& aInclude) override;

protected:
    bool QoSTimerMayStart() override;
    void PrepareQoSTimer(TqvtTimer& aTimer) override;

private:
    void Remember(const TConnection& connection);
    /// Stops the timer and closes the connection's transfers by the clear options.
    void CleanUp(const TConnection& connection);
    void Forget(const TConnection& connection);

    mutable std::mutex FConnectionLock;  // guards FConnection
    TConnection FConnection;
};

/// The component the client program places on its window.
class TqvtWSPClient_Files : public TqvtWSProtocol_Files_Client {
public:
    /// Routing and the QoS timer, which call virtual steps, end before any
    /// part of the object goes.
    ~TqvtWSPClient_Files() override {
        BeginDestroy();
        StopQoSTimer();
    }
};

}  // namespace qvt
