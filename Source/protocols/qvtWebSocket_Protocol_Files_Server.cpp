/*
 * Connects the file transfer logic to a server's connections. The constructor gives FTransfer the
 * questions it cannot answer itself: who a broadcast reaches, who is still connected and how large
 * a message may be. Outgoing files pass from the public calls through the Do steps into FTransfer,
 * which writes back through steps here. Incoming binary data goes straight to FTransfer, while
 * text is examined for subscriptions and wrapped messages. Connections are named by Guid
 * throughout and looked up when needed. The resend timer starts in Loaded and must stop before the
 * object is taken apart.
 */
#include "protocols/qvtWebSocket_Protocol_Files_Server.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "protocols/codec/qvtWebSocket_DefaultProtocol.h"
#include "protocols/codec/qvtWebSocket_JSONRPC.h"
#include "protocols/qvtWebSocket_Protocol_qvt_Message.h"
#include "server/qvtWebSocket_Server.h"
#include "server/qvtWebSocket_Server_Base.h"

namespace qvt {

namespace {

// A view, not a copy: it is valid only while `text` lives and is unchanged, which holds for the
// calls below that use it at once.
std::span<const std::byte> Bytes(const std::string& text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

}  // namespace

// The functions stored in the ports capture `this`, so they may be called only while this object
// lives; the destructor shuts the transfer logic down for that reason.
TqvtWSProtocol_Files_Server::TqvtWSProtocol_Files_Server()
    : TqvtWSProtocol_Files_Base(FilesProtocolToken) {
    SetMsgType(msgBinary);

    detail::TFilesTransferPorts& ports = FTransfer.Ports;
    // Writes and broadcasts go through the steps (DoWriteStream, DoBroadcastStream).
    ports.BroadcastTargets = [this](const std::string& aChannel, const std::string& aExclude,
                                    const std::string& aInclude) {
        std::vector<TConnection> connections;
        GetBroadcastTargets(aChannel, aExclude, aInclude, connections);
        std::vector<std::string> guids;
        for (const TConnection& connection : connections) {
            // Connections that are gone are left out here, so that a level 2 broadcast does not
            // open the file for them.
            if (connection && !connection->Disconnected()) guids.push_back(connection->Guid());
        }
        return guids;
    };
    ports.IsConnected = [this](const std::string& aGuid) {
        TqvtWSComponent_Server* server = GetServer();
        // Without the registry there is no telling; the item stays.
        if (!server || !server->Optimizations().Connections.Enabled) return true;
        // A Guid the registry no longer knows counts as gone, and the resend pass then drops
        // everything kept for it.
        const TConnection connection = FindConnection(aGuid);
        return connection && !connection->Disconnected();
    };
    ports.ReportTargetError = [this](const std::string& aGuid, const std::exception& e) {
        // The connection may be null here, when the registry is off or the target has left since
        // the list was made.
        NotifyConnectionError(FindConnection(aGuid), e.what());
    };
    // Looks for the limit from the nearest source outwards: the connection itself, then the
    // server's options, then 0 when neither server class fits. A broadcast passes an empty Guid
    // and so starts at the server's options. The return type is written out because the returns,
    // among them a plain 0, need one common type.
    ports.MaxMessageSize = [this](const std::string& aGuid) -> std::uint64_t {
        if (!aGuid.empty()) {
            // The cast gives null both for a connection that was not found and for one of another
            // class; either way the server's setting is used instead.
            const auto connection =
                std::dynamic_pointer_cast<TqvtWSConnection_Base_Indy>(FindConnection(aGuid));
            if (connection) return connection->MaxMessageSize();
        }
        // Every connection of the server takes the server's setting.
        if (auto* server = dynamic_cast<TqvtWSServer_Indy_Base*>(GetServer())) {
            return server->Options().MaxMessageSize;
        }
        if (auto* server = dynamic_cast<TqvtWSServer_Base*>(GetServer())) {
            return server->Options().MaxMessageSize;
        }
        return 0;
    };
}

TqvtWSProtocol_Files_Server::~TqvtWSProtocol_Files_Server() {
    // The shutdown has to happen in this destructor and not in a base class: a resend pass calls
    // overrides that belong to this class, and they can no longer be reached once it has been
    // destroyed.
    BeginDestroy();
    // The resend pass ends before the steps go back to the transfer logic.
    StopQoSTimer();
    DetachSteps();
    // Comes last, when neither the timer nor a step can lead back into the transfers being
    // dropped.
    FTransfer.Clear();
}

// Returns null without a server and when the connection registry is switched off, so callers must
// check the result. With the registry off, files can still be sent, but the limit of a single
// connection cannot be looked up.
TqvtWSProtocol_Files_Server::TConnection TqvtWSProtocol_Files_Server::FindConnection(
    const std::string& aGuid) const {
    TqvtWSComponent_Server* server = GetServer();
    if (!server || !server->Optimizations().Connections.Enabled) return nullptr;
    return server->Connections().GetConnection(aGuid);
}

// --- sending --------------------------------------------------------------------

void TqvtWSProtocol_Files_Server::SendFile(const std::string& aGuid, const std::string& aFileName,
                                           std::int32_t aSize, TwsQoS aQoS,
                                           const std::string& aData, const std::string& aFileId) {
    // Makes the same choice as the transfer logic's own SendFile, but through the Do steps, so
    // that whatever overrides a step also sees files sent from here.
    if (aQoS == qosLevel2) {
        DoSendFileQoS2(aGuid, aFileName, aSize, aData, std::string(), aFileId);
    } else {
        DoSendFileQoS01(aGuid, aFileName, aSize, aQoS, aData, aFileId);
    }
}

void TqvtWSProtocol_Files_Server::SendFile(const std::string& aGuid, const std::string& aFileName) {
    // Fragment size and level come from the configured options. The empty file identifier makes
    // the transfer logic create a new one for each call, so the same file can be sent twice at
    // once.
    SendFile(aGuid, aFileName, FFiles.BufferSize, FFiles.QoS.Level, std::string(), std::string());
}

void TqvtWSProtocol_Files_Server::SendFile(const std::string& aGuid, const std::string& aFileName,
                                           const std::string& aData, const std::string& aFileId) {
    // A file identifier given by the caller must not belong to a level 2 send still open to the
    // same connection; that is refused with an exception.
    SendFile(aGuid, aFileName, FFiles.BufferSize, FFiles.QoS.Level, aData, aFileId);
}

void TqvtWSProtocol_Files_Server::BroadcastFile(const std::string& aFileName, std::int32_t aSize,
                                                const std::string& aData, TwsQoS aQoS,
                                                const std::string& aChannel,
                                                const std::string& Exclude,
                                                const std::string& Include,
                                                const std::string& aFileId) {
    // Level 2 sends the file to each target separately, while the other levels write each fragment
    // once for the whole channel.
    if (aQoS == qosLevel2) {
        DoBroadcastFileQoS2(aFileName, aSize, aData, aChannel, Exclude, Include, aFileId);
    } else {
        DoBroadcastFileQoS01(aFileName, aSize, aData, aQoS, aChannel, Exclude, Include, aFileId);
    }
}

void TqvtWSProtocol_Files_Server::DoBroadcastFileQoS01(const std::string& aFileName,
                                                       std::int32_t aSize, const std::string& aData,
                                                       TwsQoS aQoS, const std::string& aChannel,
                                                       const std::string& Exclude,
                                                       const std::string& Include,
                                                       const std::string& aFileId) {
    FTransfer.BroadcastFileQoS01(aFileName, aSize, aData, aQoS, aChannel, Exclude, Include,
                                 aFileId);
}

void TqvtWSProtocol_Files_Server::DoBroadcastFileQoS2(const std::string& aFileName,
                                                      std::int32_t aSize, const std::string& aData,
                                                      const std::string& aChannel,
                                                      const std::string& Exclude,
                                                      const std::string& Include,
                                                      const std::string& aFileId) {
    // Each target gets its own open file and its own progress, so the number of files held open
    // grows with the number of subscribers.
    FTransfer.BroadcastFileQoS2(aFileName, aSize, aData, aChannel, Exclude, Include, aFileId);
}

void TqvtWSProtocol_Files_Server::BroadcastFile(const std::string& aFileName, std::int32_t aSize,
                                                const std::string& aData,
                                                const std::string& aChannel,
                                                const std::string& Exclude,
                                                const std::string& Include,
                                                const std::string& aFileId) {
    // The level passed as the fourth argument selects the overload that takes a TwsQoS, so this
    // call does not come back to itself.
    BroadcastFile(aFileName, aSize, aData, FFiles.QoS.Level, aChannel, Exclude, Include, aFileId);
}

void TqvtWSProtocol_Files_Server::BroadcastFile(
    const std::string& aFileName, const std::string& aData, const std::string& aChannel,
    const std::string& Exclude, const std::string& Include, const std::string& aFileId) {
    // Takes both the fragment size and the level from the options. A string as second argument
    // selects this form, a number one of the others.
    BroadcastFile(aFileName, FFiles.BufferSize, aData, FFiles.QoS.Level, aChannel, Exclude, Include,
                  aFileId);
}

// Wraps the application's text in a message of its own method, which lets the other side tell it
// from subscription traffic. DoEventMessage unwraps the same form on the way in.
bool TqvtWSProtocol_Files_Server::WriteData(const std::string& aGuid, const std::string& aMessage) {
    TqvtWSMessage message;
    message.DoEnterWrite(true);
    message.Setmethod(detail::MethodMessage);
    message.SetText(aMessage);
    return DoWriteText(aGuid, message.Write());
}

// --- steps of the server side -------------------------------------------------

bool TqvtWSProtocol_Files_Server::DoWriteText(const std::string& aGuid, const std::string& aText) {
    // The class name in the call matters: a plain WriteData would be the one above, which would
    // wrap the text again and call back here without end.
    return TqvtWSProtocol_Subscription_Server_Base::WriteData(aGuid, aText);
}

bool TqvtWSProtocol_Files_Server::DoWriteStream(const std::string& aGuid,
                                                const std::string& aMessage) {
    // Passed as one complete message with stmNone, because the place of a fragment within its file
    // is already written in the header at its front.
    return WriteDataStream(aGuid, Bytes(aMessage), 0, stmNone);
}

// Subscriptions are held under the component's Guid, "_" and the channel.
void TqvtWSProtocol_Files_Server::DoBroadcastText(const std::string& aText,
                                                  const std::string& aChannel,
                                                  const std::string& Exclude,
                                                  const std::string& Include) {
    // With a Guid of "A" the channel "news" becomes "A_news", so equal channel names of two
    // components do not mix. An empty channel stays empty; with the prefix it would become "A_", a
    // channel like any other.
    const std::string channel = aChannel.empty() ? std::string() : Guid() + "_" + aChannel;
    TqvtWSProtocol_Server_Base::Broadcast(aText, channel, Exclude, Include);
}

void TqvtWSProtocol_Files_Server::DoBroadcastStream(const std::string& aMessage,
                                                    const std::string& aChannel,
                                                    const std::string& Exclude,
                                                    const std::string& Include) {
    // The same key as for text, or file fragments would miss the subscribers. Only the lookup uses
    // it: the header inside the message keeps the channel name the caller gave.
    const std::string channel = aChannel.empty() ? std::string() : Guid() + "_" + aChannel;
    TqvtWSProtocol_Server_Base::Broadcast(Bytes(aMessage), channel, Exclude, Include, 0, stmNone);
}

// Does nothing here; it is the place to act before a file request is served.
void TqvtWSProtocol_Files_Server::DoBeforeFileRequest(const std::string& /*aGuid*/) {}

void TqvtWSProtocol_Files_Server::DoServeFileRequest(const std::string& aGuid,
                                                     const TqvtWSMessageFile& aMessage,
                                                     std::int64_t aResendStart) {
    // Resends from the timer pass take this way too, with `aResendStart` at 0 or above, so the
    // hook runs for them as well and possibly on the timer's thread.
    DoBeforeFileRequest(aGuid);
    TqvtWSProtocol_Files_Base::DoServeFileRequest(aGuid, aMessage, aResendStart);
}

void TqvtWSProtocol_Files_Server::DeleteReceivedStreams(const std::string& aGuid) {
    const TqvtWSFileStreams streams = FileReceivedStreams();
    for (std::size_t i = 0; i < streams.Count(); ++i) {
        // One connection can have several files under way, so the loop goes on after a match and
        // names each by Guid and file identifier together.
        if (streams.Items(i)->Guid() == aGuid) DeleteReceivedStream(aGuid, streams.Items(i)->Id());
    }
}

void TqvtWSProtocol_Files_Server::DeleteSentStreams(const std::string& aGuid) {
    const TqvtWSFileStreams streams = FileSentStreams();
    for (std::size_t i = 0; i < streams.Count(); ++i) {
        // The Guid is compared first because the same file identifier can be in use towards
        // several connections, as in a level 2 broadcast with a given identifier; the others must
        // go on.
        if (streams.Items(i)->Guid() == aGuid) DeleteSentStream(aGuid, streams.Items(i)->Id());
    }
}

// --- incoming -------------------------------------------------------------------

void TqvtWSProtocol_Files_Server::DoEventMessage(const TConnection& connection,
                                                 const std::string& text) {
    // A true result means the text has been dealt with, and nothing below sees it.
    if (DoRawMessage(connection, text)) return;
    TqvtWSMessage message;
    message.Read(text);
    const std::string method = message.method();
    // The length is checked before either method runs, so a name that is too long never reaches
    // the subscriptions. Other methods are not checked.
    if ((method == detail::MethodSubscribe || method == detail::MethodUnSubscribe) &&
        ChannelTooLong(message.Channel())) {
        ReportRefusal(connection, MsgChannelNameTooLong);
        // The refusal is reported on the server and also answered to the client, under the id of
        // its request so that it can tell which one failed.
        WriteConnectionData(
            connection, detail::WriteRPCError(message.id(), detail::RPCInvalidParamsCode,
                                              MsgChannelNameTooLong, std::string(), std::string()));
        return;
    }
    if (method == detail::MethodSubscribe) {
        // The client is answered only when the subscription was made. The answer is the message
        // just read with its result set.
        if (SubscribeConnection(connection, message.Channel())) {
            message.Setresult(detail::MethodSubscribe);
            WriteConnectionData(connection, message.Write());
        }
    } else if (method == detail::MethodUnSubscribe) {
        if (UnSubscribeConnection(connection, message.Channel())) {
            message.Setresult(detail::MethodUnSubscribe);
            WriteConnectionData(connection, message.Write());
        }
    } else if (method == detail::MethodMessage) {
        // Only the text inside the wrapper is passed on, so the application gets what the sender
        // gave to WriteData.
        TqvtWSProtocol_Subscription_Server_Base::DoEventMessage(connection, message.Text());
    } else {
        // Text with any other method is passed on whole, since it is not one of this protocol's
        // own messages.
        TqvtWSProtocol_Subscription_Server_Base::DoEventMessage(connection, text);
    }
}

void TqvtWSProtocol_Files_Server::DoEventBinary(const TConnection& connection,
                                                const std::string& data) {
    DoReadBinary(connection, data);
}

void TqvtWSProtocol_Files_Server::DoEventFragmented(const TConnection& connection,
                                                    const std::string& data, TOpcode /*opCode*/,
                                                    bool /*continuation*/) {
    // Data from this event is read only for connections set to frgOnlyFragmented. For all others
    // it is ignored here.
    if (connection && connection->FragmentedMessages() == frgOnlyFragmented) {
        DoReadBinary(connection, data);
    }
}

void TqvtWSProtocol_Files_Server::DoReadBinary(const TConnection& connection,
                                               const std::string& data) {
    // The Guid is read from the connection, so a null one has to stop here. The shared pointer
    // held by the caller keeps the raw pointer valid during the call.
    if (!connection) return;
    FTransfer.ReadBinary(connection.get(), connection->Guid(), data);
}

void TqvtWSProtocol_Files_Server::DoEventDisconnect(const TConnection& connection,
                                                    std::int32_t code) {
    // The transfer logic is told first, while the base class has not yet handled the event. The
    // base class is called even without a connection.
    if (connection) FTransfer.Disconnect(connection->Guid());
    TqvtWSProtocol_Subscription_Server_Base::DoEventDisconnect(connection, code);
}

void TqvtWSProtocol_Files_Server::DoProtocolDisconnect(const TConnection& connection) {
    TqvtWSProtocol_Subscription_Server_Base::DoProtocolDisconnect(connection);
    // Subscriptions go as well as transfers, so that later broadcasts no longer pick this
    // connection.
    UnSubscribeAll(connection);
    if (connection) FTransfer.Disconnect(connection->Guid());
}

// --- resend timer ---------------------------------------------------------------

void TqvtWSProtocol_Files_Server::Loaded() {
    TqvtWSProtocol_Subscription_Server_Base::Loaded();
    // Started after the base class has finished loading, because QoSTimerMayStart refuses as long
    // as IsLoading holds.
    StartQoSTimer();
}

bool TqvtWSProtocol_Files_Server::QoSTimerMayStart() {
    // No resend pass may run on a component that is being designed, is only partly loaded or is
    // being destroyed.
    return !(IsDesigning() || IsLoading() || IsDestroying());
}

void TqvtWSProtocol_Files_Server::PrepareQoSTimer(TqvtTimer& aTimer) {
    // The timer takes over the server's way of raising events, so resends notify as the server
    // does. Without a server it keeps its own setting.
    if (TqvtWSComponent_Server* owner = GetServer()) aTimer.SetNotifyEvents(owner->NotifyEvents());
}

void TqvtWSProtocol_Files_Server::OnQoSTimerExceptionEvent(TqvtTimer* /*aTimer*/,
                                                           const std::exception& e) {
    // A timer pass belongs to no single connection, hence the null. std::current_exception gives
    // the exception only while it is being handled, so this must be called from inside the catch
    // block.
    DoEventException(nullptr, e.what(), std::current_exception());
}

}  // namespace qvt
