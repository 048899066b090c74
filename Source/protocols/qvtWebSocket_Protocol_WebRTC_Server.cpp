/*
 * Turns each incoming JSON-RPC request into a relay, an answer to the sender or an application
 * event. A request is parsed into a message object local to its handling, and that same object is
 * refilled and written as the relay or answer. Membership is kept twice: the connection's own
 * subscriptions decide who receives a relay, while FRooms, under FRoomsLock, supplies the count
 * told to a joining member. Both use the qualified room name, so a change to one needs the
 * matching change to the other. Relays end in DoWriteChannelMessage, which qualifies the channel
 * itself, so its callers pass the name the client used.
 */
#include "protocols/qvtWebSocket_Protocol_WebRTC_Server.h"

#include <mutex>
#include <string>
#include <utility>

#include "protocols/codec/qvtWebSocket_JSONRPC.h"

namespace qvt {

TqvtWSProtocol_WebRTC_Server::TqvtWSProtocol_WebRTC_Server()
    : TqvtWSProtocol_Subscription_Server_Base(WebRTCProtocolToken) {}

TqvtWSProtocol_WebRTC_Server::~TqvtWSProtocol_WebRTC_Server() {
    // Runs while FRooms, its lock and this class's overrides still exist; once this body ends,
    // virtual calls resolve to the base class.
    BeginDestroy();
}

std::vector<std::string> TqvtWSProtocol_WebRTC_Server::WebRTCSubscriptions() const {
    std::lock_guard guard(FRoomsLock);
    return FRooms.Lines();
}

// --- sending --------------------------------------------------------------------

void TqvtWSProtocol_WebRTC_Server::DoWriteChannelMessage(TqvtWSMessageWebRTC& aMessage,
                                                         const std::string& aChannel,
                                                         const std::string& aExclude) {
    // Taken before the write, which empties the message's fields (the
    // arguments may be some of them).
    const std::string channel = aChannel.empty() ? std::string() : QualifiedChannel(aChannel);
    const std::string exclude = aExclude;
    const std::string text = aMessage.Write();
    // The explicit base call skips this class's Broadcast, which would wrap the finished JSON text
    // in a second message. An empty channel was left unqualified above because with a prefix it
    // would name a room instead of meaning every connection.
    TqvtWSProtocol_Subscription_Server_Base::Broadcast(text, channel, exclude, std::string());
}

void TqvtWSProtocol_WebRTC_Server::DoWebRTCMessage(TqvtWSMessageWebRTC& aMessage,
                                                   const std::string& aWebRTC,
                                                   const std::string& aChannel,
                                                   const std::string& aExclude) {
    aMessage.SetText(std::string());
    // Needed although Write also sets this method: Write does so only when the payload is neither
    // empty nor "{}".
    aMessage.Setmethod(detail::MethodWebRTC);
    aMessage.SetChannel(aChannel);
    aMessage.SetGuid(Guid());
    aMessage.SetWebRTC(aWebRTC);
    DoWriteChannelMessage(aMessage, aChannel, aExclude);
}

void TqvtWSProtocol_WebRTC_Server::DoWebRTCMessage(const std::string& aWebRTC,
                                                   const std::string& aChannel,
                                                   const std::string& aExclude) {
    TqvtWSMessageWebRTC message;
    // Entered before the fields are filled: while a write phase is open, a Clear that is not
    // forced returns early and leaves them alone.
    message.DoEnterWrite(true);
    DoWebRTCMessage(message, aWebRTC, aChannel, aExclude);
}

void TqvtWSProtocol_WebRTC_Server::DoBroadcast(TqvtWSMessageWebRTC& aMessage,
                                               const std::string& aText,
                                               const std::string& aChannel,
                                               const std::string& aExclude) {
    aMessage.SetText(aText);
    aMessage.Setmethod(detail::MethodBroadcast);
    aMessage.SetChannel(aChannel);
    aMessage.SetGuid(Guid());
    // Write gives any message with a real payload the WebRTC method, so a client broadcast that
    // also carried a "webrtc" member would go out as a signalling relay if this were not emptied.
    aMessage.SetWebRTC(std::string());
    DoWriteChannelMessage(aMessage, aChannel, aExclude);
}

void TqvtWSProtocol_WebRTC_Server::Broadcast(const std::string& aMessage,
                                             const std::string& aChannel,
                                             const std::string& Exclude,
                                             const std::string& /*Include*/) {
    TqvtWSMessageWebRTC message;
    message.DoEnterWrite(true);
    DoBroadcast(message, aMessage, aChannel, Exclude);
}

bool TqvtWSProtocol_WebRTC_Server::WriteData(const std::string& aGuid,
                                             const std::string& aMessage) {
    TqvtWSMessageWebRTC message;
    message.DoEnterWrite(true);
    message.SetText(aMessage);
    // Without the base class name this call would return to this override and wrap the text again
    // without end.
    return TqvtWSProtocol_Subscription_Server_Base::WriteData(aGuid, message.Write());
}

// --- incoming -------------------------------------------------------------------

void TqvtWSProtocol_WebRTC_Server::DoEventMessage(const TConnection& connection,
                                                  const std::string& text) {
    // Runs before the parsing, so a raw handler can take text that is not JSON-RPC without Read
    // throwing.
    if (DoRawMessage(connection, text)) return;
    // One object per handling: connections are handled at the same time.
    TqvtWSMessageWebRTC message;
    message.Read(text);
    // Kept for the last branch but one, which needs the request's own "message" after the field is
    // emptied.
    const std::string params = message.params();
    // An answer is written from the fields: "params" would stand for them.
    message.Setparams(std::string());
    const std::string method = message.method();
    if (method == detail::MethodBroadcast) {
        // Written as a result object: the members receive a "qvt@message".
        message.Setresult(detail::MethodBroadcast);
        // Text and channel are copied out first because DoBroadcast rewrites the fields of this
        // same object and its write empties them.
        const std::string broadcast = message.Text();
        const std::string channel = message.Channel();
        // Nobody is excluded, so a sender that is subscribed to the room receives its own
        // broadcast too.
        DoBroadcast(message, broadcast, channel, std::string());
    } else if (method == detail::MethodProtocol) {
        if (connection) WriteConnectionData(connection, connection->Protocol());
    } else if (method == detail::MethodSubscribe) {
        DoSubscribeRequest(connection, message);
    } else if (method == detail::MethodUnSubscribe) {
        DoUnSubscribeRequest(connection, message);
    } else if (method == detail::MethodWebRTC) {
        const std::string payload = message.WebRTC();
        const std::string channel = message.Channel();
        // The sender is left out by its GUID: with A and B in the room, a payload from A reaches
        // only B.
        DoWebRTCMessage(message, payload, channel, connection ? connection->Guid() : std::string());
    } else if (connection) {
        // The handler finds the request's own text in the connection; the
        // raw text is put back afterwards, also when the handler throws.
        connection->SetMsgReceived(detail::ParamsMember(params, "message").value_or(std::string()));
        try {
            TqvtWSProtocol_Subscription_Server_Base::DoEventMessage(connection, text);
        } catch (...) {
            connection->SetMsgReceived(text);
            throw;
        }
        connection->SetMsgReceived(text);
    } else {
        TqvtWSProtocol_Subscription_Server_Base::DoEventMessage(connection, text);
    }
}

void TqvtWSProtocol_WebRTC_Server::DoSubscribeRequest(const TConnection& connection,
                                                      TqvtWSMessageWebRTC& message) {
    if (!connection) return;
    const std::string channel = message.Channel();
    bool accept = true;
    DoBeforeSubscription(connection, channel, accept);
    // A refusal ends silently: no subscription, no count and no answer to the client.
    if (!accept) return;
    const std::string room = QualifiedChannel(channel);
    connection->DoSubscribe(room);
    // Asks the connection for the actual outcome, so a room it does not hold is neither counted
    // nor answered.
    if (!connection->Subscribed(room)) return;
    // Declared outside the block so that the lock ends before the notification. A handler that
    // calls WebRTCSubscriptions would otherwise lock the same non-recursive mutex twice in one
    // thread.
    std::uint64_t count = 0;
    {
        std::lock_guard guard(FRoomsLock);
        count = FRooms.Join(room, connection->Guid());
    }
    message.SetGuid(Guid());
    message.SetText(std::to_string(count));
    // Recorded before the notification, which is given only the connection. The name is stored
    // unqualified; LeaveRooms qualifies it again to get the name used for Join.
    connection->SetLastSubscription(channel);
    DoNotifySubscription(connection);
    // "params" of the answer: "message" the count, "channel" the room.
    WriteConnectionData(connection, message.Write());
}

void TqvtWSProtocol_WebRTC_Server::DoUnSubscribeRequest(const TConnection& connection,
                                                        TqvtWSMessageWebRTC& message) {
    if (!connection) return;
    const std::string channel = message.Channel();
    const std::string room = QualifiedChannel(channel);
    connection->DoUnSubscribe(room);
    // A connection that still holds the room keeps its count entry and gets no answer.
    if (connection->Subscribed(room)) return;
    {
        // The whole entry goes: the next member to join starts the count again.
        std::lock_guard guard(FRoomsLock);
        FRooms.Delete(room);
    }
    message.SetGuid(Guid());
    connection->SetLastUnSubscription(channel);
    DoNotifyUnSubscription(connection);
    WriteConnectionData(connection, message.Write());
}

// --- disconnects ----------------------------------------------------------------

void TqvtWSProtocol_WebRTC_Server::LeaveRooms(const TConnection& connection) {
    if (!connection) return;
    const std::string lastRoom = QualifiedChannel(connection->LastSubscription());
    const std::string guid = connection->Guid();
    // Both strings are made before the lock is taken, so it covers the change to the counts and
    // nothing else.
    std::lock_guard guard(FRoomsLock);
    FRooms.Leave(guid, lastRoom);
}

void TqvtWSProtocol_WebRTC_Server::DoEventDisconnect(const TConnection& connection,
                                                     std::int32_t code) {
    try {
        // The inherited step comes first, so a disconnect handler that reads the counts still
        // finds this connection's rooms as they were.
        TqvtWSProtocol_Subscription_Server_Base::DoEventDisconnect(connection, code);
    } catch (...) {
        LeaveRooms(connection);
        throw;
    }
    LeaveRooms(connection);
}

void TqvtWSProtocol_WebRTC_Server::DoProtocolDisconnect(const TConnection& connection) {
    TqvtWSProtocol_Subscription_Server_Base::DoProtocolDisconnect(connection);
    // Unsubscribing is a separate step here, whereas in DoEventDisconnect the inherited call
    // already includes it.
    UnSubscribeAll(connection);
    LeaveRooms(connection);
}

}  // namespace qvt
