/*
 * Client end of the file protocol: it sends files and channel requests and takes in what the
 * server sends. Text frames are parsed here as TqvtWSMessage, while binary frames go to FTransfer,
 * which reaches the connection through the ports set in the constructor. FConnection, guarded by
 * FConnectionLock, is the one connection in use; it is remembered before the connect event and
 * forgotten at the end of a disconnect, and the resend timer is started and stopped along with it.
 * Connections arrive through DoEventConnect, or through DoProtocolConnect when a broker carries
 * them.
 */
#include "protocols/qvtWebSocket_Protocol_Files_Client.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "client/qvtWebSocket_WSClient.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "core/qvtWebSocket_Connection.h"
#include "protocols/codec/qvtWebSocket_JSONRPC.h"
#include "protocols/qvtWebSocket_Protocol_qvt_Message.h"

namespace qvt {

namespace {

// A view, not a copy: the text must outlive the returned span.
std::span<const std::byte> Bytes(const std::string& text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

}  // namespace

TqvtWSProtocol_Files_Client::TqvtWSProtocol_Files_Client()
    : TqvtWSProtocol_Files_Base(FilesProtocolToken) {
    SetMsgType(msgBinary);
    FTransfer.FirstStreaming = stmNone;
    // The server sends a request again until it is acknowledged; the
    // client's requests and notices are messages of their own.
    FTransfer.AcknowledgeRequests = true;
    FTransfer.NewNoticeIds = true;

    detail::TFilesTransferPorts& ports = FTransfer.Ports;
    // The ports look the connection up at every call instead of keeping it. A Guid from an earlier
    // connection therefore counts as not connected, even while a newer connection is open.
    ports.IsConnected = [this](const std::string& aGuid) {
        const TConnection connection = CurrentConnection();
        return connection && connection->Guid() == aGuid;
    };
    // The Guid is ignored, as there is one connection at a time. The limit comes from the live
    // connection if it is of the Indy type, else from the client's options, else it is 0.
    ports.MaxMessageSize = [this](const std::string&) -> std::uint64_t {
        const auto connection =
            std::dynamic_pointer_cast<TqvtWSConnection_Base_Indy>(CurrentConnection());
        if (connection) return connection->MaxMessageSize();
        if (auto* client = dynamic_cast<TqvtWSClient*>(GetClient())) {
            return client->Options().MaxMessageSize;
        }
        return 0;
    };
}

TqvtWSProtocol_Files_Client::~TqvtWSProtocol_Files_Client() {
    // Must precede StopQoSTimer: once destruction has begun, QoSTimerMayStart refuses a new timer.
    BeginDestroy();
    // The resend pass ends before the steps go back to the transfer logic.
    StopQoSTimer();
    DetachSteps();
    FTransfer.Clear();
}

TqvtWSProtocol_Files_Client::TConnection TqvtWSProtocol_Files_Client::CurrentConnection() const {
    // The caller gets its own shared pointer, so the connection stays alive for it even if Forget
    // runs in another thread meanwhile.
    std::lock_guard guard(FConnectionLock);
    return FConnection;
}

// --- sending --------------------------------------------------------------------

void TqvtWSProtocol_Files_Client::SendFile(const std::string& aFileName, std::int32_t aSize,
                                           TwsQoS aQoS, const std::string& aData,
                                           const std::string& aFileId) {
    // Without a connection a level-2 send would hold its file open for a
    // receiver that never asks; nothing is sent at any level.
    const TConnection connection = CurrentConnection();
    if (!connection) return;
    if (aQoS == qosLevel2) {
        DoSendFileQoS2(connection->Guid(), aFileName, aSize, aData, std::string(), aFileId);
    } else {
        // Levels 0 and 1 share this path and are told apart by aQoS. On either path the file is
        // tied to the Guid read here; if the connection is replaced, DoWriteStream refuses
        // messages for the old one.
        DoSendFileQoS01(connection->Guid(), aFileName, aSize, aQoS, aData, aFileId);
    }
}

void TqvtWSProtocol_Files_Client::SendFile(const std::string& aFileName) {
    SendFile(aFileName, FFiles.BufferSize, FFiles.QoS.Level, std::string(), std::string());
}

void TqvtWSProtocol_Files_Client::SendFile(const std::string& aFileName, const std::string& aData,
                                           const std::string& aFileId) {
    SendFile(aFileName, FFiles.BufferSize, FFiles.QoS.Level, aData, aFileId);
}

// Only sends the request. The subscription is recorded on the connection when the server's own
// subscribe message reaches DoEventMessage.
void TqvtWSProtocol_Files_Client::Subscribe(const std::string& aChannel, const std::string& aGuid) {
    TqvtWSMessage message;
    message.DoEnterWrite(true);
    message.Setmethod(detail::MethodSubscribe);
    message.SetChannel(aChannel);
    message.SetGuid(aGuid);
    DoWriteMessage(message);
}

void TqvtWSProtocol_Files_Client::UnSubscribe(const std::string& aChannel,
                                              const std::string& aGuid) {
    TqvtWSMessage message;
    message.DoEnterWrite(true);
    message.Setmethod(detail::MethodUnSubscribe);
    message.SetChannel(aChannel);
    message.SetGuid(aGuid);
    DoWriteMessage(message);
}

// Wraps the text in a message envelope; DoEventMessage unwraps the same method on the way in.
void TqvtWSProtocol_Files_Client::WriteData(const std::string& aText) {
    TqvtWSMessage message;
    message.DoEnterWrite(true);
    message.Setmethod(detail::MethodMessage);
    message.SetText(aText);
    DoWriteMessage(message);
}

// --- steps of the client side -------------------------------------------------

void TqvtWSProtocol_Files_Client::DoWriteText(const std::string& aText) {
    // The base class must be named: a plain WriteData would pick this class's own, which wraps the
    // text and comes back here through DoWriteMessage without end.
    TqvtWSProtocol_Subscription_Client_Base::WriteData(aText);
}

void TqvtWSProtocol_Files_Client::DoWriteMessage(TqvtWSMessage& aMessage) {
    DoWriteText(aMessage.Write());
}

// One connection at a time: a message meant for an earlier one is dropped.
bool TqvtWSProtocol_Files_Client::DoWriteStream(const std::string& aGuid,
                                                const std::string& aMessage) {
    const TConnection connection = CurrentConnection();
    if (!connection || connection->Guid() != aGuid) return false;
    TqvtWSProtocol_Subscription_Client_Base::WriteData(Bytes(aMessage), 0, stmNone);
    // True means the message was handed to the connection's write, not that the server has
    // received it.
    return true;
}

// Does nothing: a client has a single peer, so there are no receivers to choose among.
void TqvtWSProtocol_Files_Client::DoBroadcastStream(const std::string& /*aMessage*/,
                                                    const std::string& /*aChannel*/,
                                                    const std::string& /*aExclude*/,
                                                    const std::string& /*aInclude*/) {}

// --- incoming -------------------------------------------------------------------

void TqvtWSProtocol_Files_Client::DoEventMessage(const TConnection& connection,
                                                 const std::string& text) {
    // When DoRawMessage returns true the text counts as handled and is not parsed.
    if (DoRawMessage(connection, text)) return;
    TqvtWSMessage message;
    message.Read(text);
    const std::string method = message.method();
    if (method == detail::MethodSubscribe) {
        if (!connection) return;
        // Held under the component's Guid, "_" and the channel, as the server does.
        connection->DoSubscribe(Guid() + "_" + message.Channel());
        // Set before the notification, which passes on just the connection; a handler finds the
        // channel name there. With Guid "F1" and channel "news" the subscription is stored as
        // "F1_news", but this holds "news".
        connection->SetLastSubscription(message.Channel());
        DoNotifySubscription(connection);
    } else if (method == detail::MethodUnSubscribe) {
        if (!connection) return;
        // The key has to be built exactly as for subscribing, or the stored entry would not be
        // found.
        connection->DoUnSubscribe(Guid() + "_" + message.Channel());
        connection->SetLastUnSubscription(message.Channel());
        DoNotifyUnSubscription(connection);
    } else if (method == detail::MethodMessage) {
        TqvtWSProtocol_Subscription_Client_Base::DoEventMessage(connection, message.Text());
    } else {
        // A method not known here is no error: the application gets the text whole, not just its
        // inner part.
        TqvtWSProtocol_Subscription_Client_Base::DoEventMessage(connection, text);
    }
}

void TqvtWSProtocol_Files_Client::DoEventBinary(const TConnection& connection,
                                                const std::string& data) {
    DoReadBinary(connection, data);
}

void TqvtWSProtocol_Files_Client::DoEventFragmented(const TConnection& connection,
                                                    const std::string& data, TOpcode /*opCode*/,
                                                    bool /*continuation*/) {
    // Under any other setting the fragment is ignored here.
    if (connection && connection->FragmentedMessages() == frgOnlyFragmented) {
        DoReadBinary(connection, data);
    }
}

void TqvtWSProtocol_Files_Client::DoReadBinary(const TConnection& connection,
                                               const std::string& data) {
    if (!connection) return;
    FTransfer.ReadBinary(connection.get(), connection->Guid(), data);
}

// --- connection events ------------------------------------------------------------

void TqvtWSProtocol_Files_Client::Remember(const TConnection& connection) {
    std::lock_guard guard(FConnectionLock);
    FConnection = connection;
}

// The timer stops first, so that no resend pass works on messages while they are being discarded.
// A null connection still stops the timer.
void TqvtWSProtocol_Files_Client::CleanUp(const TConnection& connection) {
    StopQoSTimer();
    // Messages kept for this connection go with it: a new connection has a
    // new identity and the peer has closed its side of these transfers.
    if (connection) FTransfer.Disconnect(connection->Guid());
}

void TqvtWSProtocol_Files_Client::Forget(const TConnection& connection) {
    std::lock_guard guard(FConnectionLock);
    // The comparison protects a newer connection: if A's disconnect arrives after B was
    // remembered, B stays.
    if (FConnection == connection) FConnection.reset();
}

void TqvtWSProtocol_Files_Client::DoEventConnect(const TConnection& connection) {
    // Remembered before the event, so that a handler may send at once.
    Remember(connection);
    TqvtWSProtocol_Subscription_Client_Base::DoEventConnect(connection);
    StartQoSTimer();
}

void TqvtWSProtocol_Files_Client::DoEventDisconnect(const TConnection& connection,
                                                    std::int32_t code) {
    // Transfers are dropped before the disconnect event, yet the connection is still remembered
    // while its handlers run.
    CleanUp(connection);
    try {
        TqvtWSProtocol_Subscription_Client_Base::DoEventDisconnect(connection, code);
    } catch (...) {
        // The connection is forgotten on failure as well, so later sends do not go to a closed
        // one; the exception then travels on to the caller.
        Forget(connection);
        throw;
    }
    Forget(connection);
}

// The counterpart of DoEventConnect for a connection carried by a broker, with the same order of
// steps.
void TqvtWSProtocol_Files_Client::DoProtocolConnect(const TConnection& connection) {
    Remember(connection);
    TqvtWSProtocol_Subscription_Client_Base::DoProtocolConnect(connection);
    StartQoSTimer();
}

void TqvtWSProtocol_Files_Client::DoProtocolDisconnect(const TConnection& connection) {
    TqvtWSProtocol_Subscription_Client_Base::DoProtocolDisconnect(connection);
    // Subscriptions are removed while the connection is still remembered; Forget has to stay last.
    UnSubscribeAll(connection);
    CleanUp(connection);
    Forget(connection);
}

// --- resend timer ---------------------------------------------------------------

bool TqvtWSProtocol_Files_Client::QoSTimerMayStart() {
    // Checked so that neither a form designer nor an object already in its destructor gets a
    // running timer.
    return !(IsDesigning() || IsDestroying());
}

void TqvtWSProtocol_Files_Client::PrepareQoSTimer(TqvtTimer& aTimer) {
    // The timer raises its events in the same mode as the client; without a client its mode is
    // left as it is.
    if (TqvtWSComponent_WSClient* owner = GetClient())
        aTimer.SetNotifyEvents(owner->NotifyEvents());
}

void TqvtWSProtocol_Files_Client::OnQoSTimerExceptionEvent(TqvtTimer* /*aTimer*/,
                                                           const std::exception& e) {
    // current_exception yields the exception only while it is being handled, so this has to be
    // called from inside the catch block. The connection may be null if it has already been
    // forgotten.
    DoEventException(CurrentConnection(), e.what(), std::current_exception());
}

}  // namespace qvt
