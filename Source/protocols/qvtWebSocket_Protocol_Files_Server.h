// The server side of the Files subprotocol as a protocol component: binds the
// transfer logic (qvtWebSocket_Protocol_Files_Transfer) to the server's sends,
// broadcasts and connection events, runs its resend timer, and answers the
// protocol's subscribe, unsubscribe and message texts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/qvtBase_Timer.h"
#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "protocols/qvtWebSocket_Protocol_Files_Steps.h"
#include "server/qvtWebSocket_ServedFiles.h"

namespace qvt {

/**
 * Sends files to one connection or to a channel's subscribers and receives
 * files into `Files.SaveDirectory` (the current directory when empty), at the
 * three levels of `TwsQoS`. The file events are raised by direct calls in the
 * thread that runs the step (a connection's thread, the caller of `SendFile`,
 * or the resend timer). Component locks: 0 guards the sent transfers, 1 the
 * resend list, 2 the received transfers.
 *
 * Set `Files` before the component is loaded and transfers start. The resend
 * timer starts in `Loaded` with `Files.QoS.Interval` seconds; an interval of
 * 0 or less leaves it off.
 */
class TqvtWSProtocol_Files_Server
    : public TqvtWSProtocol_Files_Base<TqvtWSProtocol_Subscription_Server_Base,
                                       TqvtWSFilesServer_Options> {
public:
    TqvtWSProtocol_Files_Server();
    ~TqvtWSProtocol_Files_Server() override;

    /**
     * Sends the file at path `aFileName` to the connection `aGuid` in
     * fragments of `aSize` bytes (0: at once), with `aData` in every header
     * and `aFileId` as the transfer's identifier (empty: a new GUID text).
     * Throws when the file cannot be opened or a level-2 send of that
     * connection and identifier is still open.
     */
    void SendFile(const std::string& aGuid, const std::string& aFileName, std::int32_t aSize,
                  TwsQoS aQoS, const std::string& aData, const std::string& aFileId);
    /// With `Files.BufferSize`, `Files.QoS.Level`, no data and a new identifier.
    void SendFile(const std::string& aGuid, const std::string& aFileName);
    /// With `Files.BufferSize` and `Files.QoS.Level`.
    void SendFile(const std::string& aGuid, const std::string& aFileName, const std::string& aData,
                  const std::string& aFileId);

    /**
     * Sends the file to every connection subscribed to `aChannel` (empty:
     * every connection of the protocol); `Exclude` and `Include` are comma
     * lists of connection GUIDs. At level 2 each target gets a send of its
     * own; one that cannot start is reported as that connection's error.
     */
    void BroadcastFile(const std::string& aFileName, std::int32_t aSize, const std::string& aData,
                       TwsQoS aQoS, const std::string& aChannel, const std::string& Exclude,
                       const std::string& Include, const std::string& aFileId);
    /// With `Files.QoS.Level`.
    void BroadcastFile(const std::string& aFileName, std::int32_t aSize, const std::string& aData,
                       const std::string& aChannel, const std::string& Exclude,
                       const std::string& Include, const std::string& aFileId);
    /// With `Files.BufferSize` and `Files.QoS.Level`.
    void BroadcastFile(const std::string& aFileName, const std::string& aData,
                       const std::string& aChannel, const std::string& Exclude,
                       const std::string& Include, const std::string& aFileId);

    /// Wraps the text in a "qvt@message" JSON-RPC message and sends it to `aGuid`.
    bool WriteData(const std::string& aGuid, const std::string& aMessage) override;

    /// The inherited step, then the resend timer.
    void Loaded() override;

    /**
     * "qvt@subscribe" / "qvt@unsubscribe" change the connection's channel and
     * are answered with the message and its result; "qvt@message" raises
     * `OnMessage` with its text; any other text raises `OnMessage` as it
     * came. Bad JSON-RPC text throws (the connection is dropped).
     */
    void DoEventMessage(const TConnection& connection, const std::string& text) override;
    /// A Files message; a bad header throws (the connection is dropped).
    void DoEventBinary(const TConnection& connection, const std::string& data) override;
    /// Read as a whole message only when the connection delivers fragments alone.
    void DoEventFragmented(const TConnection& connection, const std::string& data, TOpcode opCode,
                           bool continuation) override;
    /// Closes the connection's transfers by the clear options, then the inherited step.
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;
    /// Through a broker: the inherited step, unsubscribing and the same clean-up.
    void DoProtocolDisconnect(const TConnection& connection) override;

    virtual void DoReadBinary(const TConnection& connection, const std::string& data);
    /// A tick that failed: the component's exception event.
    void OnQoSTimerExceptionEvent(TqvtTimer* aTimer, const std::exception& e) override;

    // --- Steps of the server side -----------------------------------------------

    /// A text message to the connection `aGuid`, as it stands.
    virtual bool DoWriteText(const std::string& aGuid, const std::string& aText);
    bool DoWriteStream(const std::string& aGuid, const std::string& aMessage) override;
    /// A text message to the subscribers of `aChannel` (as the application
    /// named it; empty: every connection of the protocol).
    virtual void DoBroadcastText(const std::string& aText, const std::string& aChannel,
                                 const std::string& Exclude, const std::string& Include);
    void DoBroadcastStream(const std::string& aMessage, const std::string& aChannel,
                           const std::string& Exclude, const std::string& Include) override;
    /// Runs before a request is served; does nothing here.
    virtual void DoBeforeFileRequest(const std::string& aGuid);
    /// `DoBeforeFileRequest`, then the fragment is served.
    void DoServeFileRequest(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                            std::int64_t aResendStart) override;
    virtual void DoBroadcastFileQoS01(const std::string& aFileName, std::int32_t aSize,
                                      const std::string& aData, TwsQoS aQoS,
                                      const std::string& aChannel, const std::string& Exclude,
                                      const std::string& Include, const std::string& aFileId);
    virtual void DoBroadcastFileQoS2(const std::string& aFileName, std::int32_t aSize,
                                     const std::string& aData, const std::string& aChannel,
                                     const std::string& Exclude, const std::string& Include,
                                     const std::string& aFileId);
    /// Closes every open receive, or send, of the connection `aGuid`.
    virtual void DeleteReceivedStreams(const std::string& aGuid);
    virtual void DeleteSentStreams(const std::string& aGuid);

protected:
    bool QoSTimerMayStart() override;
    void PrepareQoSTimer(TqvtTimer& aTimer) override;

private:
    [[nodiscard]] TConnection FindConnection(const std::string& aGuid) const;
};

/// The component the server program places on its window.
class TqvtWSPServer_Files : public TqvtWSProtocol_Files_Server {
public:
    /// Routing and the QoS timer, which call virtual steps, end before any
    /// part of the object goes.
    ~TqvtWSPServer_Files() override {
        BeginDestroy();
        StopQoSTimer();
    }
};

}  // namespace qvt
