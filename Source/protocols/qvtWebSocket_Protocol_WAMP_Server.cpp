/*
 * Serves WAMP version 1 over WebSocket connections: client messages are routed by type id to
 * remote calls, topic subscriptions or publishes, and results, errors and events go back. A CALL
 * is entered in a locked list under an id made of the connection's GUID and the client's own call
 * id. The OnCall handler receives that id and may answer with it at once or later, from another
 * thread too. A final answer, an accepted cancel or the end of the connection takes the entry out.
 * Topics become channels of the subscription base, which does the broadcasting.
 */
#include "protocols/qvtWebSocket_Protocol_WAMP_Server.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/qvtWebSocket_Protocol_Envelope.h"

namespace qvt {

namespace {

// Changes the letters A to Z and leaves other bytes as they are, so the result does not depend on
// the locale: 'G' becomes 'g', while '_' and digits stay.
constexpr char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Position of the first occurrence of `sub` in `text`, ASCII case ignored.
std::size_t FindTextCI(const std::string& text, const std::string& sub) {
    const auto found = std::search(text.begin(), text.end(), sub.begin(), sub.end(),
                                   [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
    // An empty `sub` matches at 0, even in an empty text, where the search also returns the end;
    // hence the extra test before npos is given.
    return found == text.end() && !sub.empty() ? std::string::npos
                                               : static_cast<std::size_t>(found - text.begin());
}

}  // namespace

// --- TqvtThreadListCallsId ------------------------------------------------------

TqvtThreadListCallsId::TAddResult TqvtThreadListCallsId::AddCall(const std::string& aGuid,
                                                                 const std::string& aId,
                                                                 std::size_t aLimit) {
    // One lock spans the scan and the insertion, so two threads can neither list the same id twice
    // nor both take a connection's last place.
    std::lock_guard guard(FLock);
    std::size_t ofConnection = 0;
    for (const TItem& entry : FList) {
        // A repeated id is reported before the limit is looked at, so it gives Listed even when
        // its connection has no place left.
        if (entry->Id == aId) return TAddResult::Listed;
        if (entry->Guid == aGuid) ++ofConnection;
    }
    // Calls of other connections do not count. With a limit of 2 and two entries of this GUID, a
    // third id gives Full; a limit of 0 turns the check off.
    if (aLimit != 0 && ofConnection >= aLimit) return TAddResult::Full;
    FList.push_back(std::make_shared<TqvtWSCallId>(TqvtWSCallId{aGuid, aId}));
    SyncCount();
    return TAddResult::Added;
}

// Null when the id is not listed. The shared pointer keeps the entry readable after another thread
// removes it, so holding one does not prove that the call is still pending.
TqvtThreadListCallsId::TItem TqvtThreadListCallsId::GetCall(const std::string& aId) const {
    std::lock_guard guard(FLock);
    const auto found = std::find_if(FList.begin(), FList.end(),
                                    [&aId](const TItem& entry) { return entry->Id == aId; });
    return found != FList.end() ? *found : nullptr;
}

// For one entry, a single caller gets true, however many threads try; `AnswerCall` uses this to
// decide who sends the final answer.
bool TqvtThreadListCallsId::DeleteCall(const std::string& aId) {
    std::lock_guard guard(FLock);
    const auto found = std::find_if(FList.begin(), FList.end(),
                                    [&aId](const TItem& entry) { return entry->Id == aId; });
    if (found == FList.end()) return false;
    FList.erase(found);
    SyncCount();
    return true;
}

// Matches the stored GUID, not the text of the id. A GUID without calls removes nothing, so
// calling it again for the same connection does no harm.
void TqvtThreadListCallsId::DeleteConnection(const std::string& aGuid) {
    std::lock_guard guard(FLock);
    std::erase_if(FList, [&aGuid](const TItem& entry) { return entry->Guid == aGuid; });
    SyncCount();
}

// The number may be out of date once the lock is released, which is why `AddCall` counts for
// itself under its own lock.
std::size_t TqvtThreadListCallsId::CountOf(const std::string& aGuid) const {
    std::lock_guard guard(FLock);
    return static_cast<std::size_t>(std::count_if(
        FList.begin(), FList.end(), [&aGuid](const TItem& entry) { return entry->Guid == aGuid; }));
}

std::size_t TqvtThreadListCallsId::Count() const {
    std::lock_guard guard(FLock);
    return FList.size();
}

// --- TqvtWSProtocol_WAMP_Server -------------------------------------------------

TqvtWSProtocol_WAMP_Server::TqvtWSProtocol_WAMP_Server()
    : TqvtWSProtocol_Subscription_Server_Base(WAMPProtocolToken), FMessageKey(NewGuidText()) {}

// `BeginDestroy` is called here because this class's members and overrides still exist in this
// body; in the base destructor they would already be gone.
TqvtWSProtocol_WAMP_Server::~TqvtWSProtocol_WAMP_Server() {
    BeginDestroy();
}

// The lock makes two first callers get the same list. It guards the creation only; the list's
// contents have their own lock.
TqvtThreadListCallsId& TqvtWSProtocol_WAMP_Server::CallsId() {
    std::lock_guard guard(FCallsLock);
    if (!FCallsId) FCallsId = std::make_unique<TqvtThreadListCallsId>();
    return *FCallsId;
}

// Clients choose their call ids, so two of them may both send "7". With the GUID in front, these
// become "G1_7" and "G2_7" in the one shared list.
std::string TqvtWSProtocol_WAMP_Server::GetInternalCallId(const std::string& aGuid,
                                                          const std::string& aCallId) {
    return aGuid + "_" + aCallId;
}

// The reverse of `GetInternalCallId`: for GUID "G1", "G1_7" gives "7". An id without the prefix
// comes back unchanged.
std::string TqvtWSProtocol_WAMP_Server::GetExternalCallId(const std::string& aGuid,
                                                          const std::string& aInternalId) {
    const std::string prefix = aGuid + "_";
    const std::size_t at = FindTextCI(aInternalId, prefix);
    if (at == std::string::npos) return aInternalId;
    std::string external = aInternalId;
    // Only the first occurrence goes, so a client id that itself starts with the prefix survives:
    // "G1_G1_7" gives "G1_7".
    external.erase(at, prefix.size());
    return external;
}

// The key is a GUID text made once per server object. The result can be null, and `DoEventMessage`
// then uses a message of its own.
std::shared_ptr<TqvtWSMessageWAMP> TqvtWSProtocol_WAMP_Server::GetWSMessageByConnection(
    const TConnection& connection) {
    return detail::EnvelopeOf<TqvtWSMessageWAMP>(*this, connection, FMessageKey);
}

std::string TqvtWSProtocol_WAMP_Server::TopicChannel(const std::string& aTopic) const {
    const std::string channel = QualifiedChannel(aTopic);
    // The connection splits what it is given at commas (quotes grouping): a
    // topic that would come apart could join channels it does not name.
    const TqvtDelimitedStringList items(channel);
    // A channel "a,b" splits into two items and is refused, as is a text that the split changes.
    // The empty string means no usable channel, and callers must test for it before subscribing or
    // broadcasting.
    return items.Count() == 1 && items[0] == channel ? channel : std::string();
}

// --- sending --------------------------------------------------------------------

void TqvtWSProtocol_WAMP_Server::DoWelcome(const std::string& aGuid) {
    TqvtWSMessageWAMP message;
    message.DoEnterWrite(true);
    message.SetTypeId(detail::WAMPWelcome);
    // The session id is the connection's GUID. Protocol version and server identity are not set
    // because writing a WELCOME supplies them.
    message.SetSessionId(aGuid);
    WriteData(aGuid, message.Write());
}

// The common path of all three answers. The entry tells which connection made the call, so callers
// need just the internal id; `aFill` adds the fields particular to the type before the text is
// written.
void TqvtWSProtocol_WAMP_Server::AnswerCall(const std::string& aCallId, std::int32_t aTypeId,
                                            bool aForget,
                                            const std::function<void(TqvtWSMessageWAMP&)>& aFill) {
    TqvtThreadListCallsId& calls = CallsId();
    const TqvtThreadListCallsId::TItem entry = calls.GetCall(aCallId);
    // An id that was never listed, or was already answered, cancelled or dropped with its
    // connection, ends here without a message or an error.
    if (!entry) return;
    // Whoever removes the entry sends the final answer: two threads answering
    // one call at once send it once.
    if (aForget && !calls.DeleteCall(aCallId)) return;
    TqvtWSMessageWAMP message;
    message.DoEnterWrite(true);
    message.SetTypeId(aTypeId);
    // The client must see the id it sent, so the GUID is taken off again. `entry` is still valid
    // here although the list may have let it go.
    message.SetCallId(GetExternalCallId(entry->Guid, aCallId));
    aFill(message);
    WriteData(entry->Guid, message.Write());
}

// A final answer: it uses up the call, and a later result or error for the same id sends nothing.
void TqvtWSProtocol_WAMP_Server::CallResult(const std::string& aCallId,
                                            const std::string& aResult) {
    AnswerCall(aCallId, detail::WAMPCallResult, true,
               [&aResult](TqvtWSMessageWAMP& message) { message.SetCallResult(aResult); });
}

// The entry stays listed, so more progress and one final answer can follow; until then the call
// still counts towards the connection's limit.
void TqvtWSProtocol_WAMP_Server::CallProgressResult(const std::string& aCallId,
                                                    const std::string& aResult) {
    AnswerCall(aCallId, detail::WAMPCallProgressResult, false,
               [&aResult](TqvtWSMessageWAMP& message) { message.SetCallResult(aResult); });
}

// Also final, like `CallResult`. Empty details are left out of the message.
void TqvtWSProtocol_WAMP_Server::CallError(const std::string& aCallId, const std::string& aErrorURI,
                                           const std::string& aErrorDesc,
                                           const std::string& aErrorDetails) {
    AnswerCall(aCallId, detail::WAMPCallError, true, [&](TqvtWSMessageWAMP& message) {
        message.SetErrorURI(aErrorURI);
        message.SetErrorDesc(aErrorDesc);
        message.SetErrorDetails(aErrorDetails);
    });
}

void TqvtWSProtocol_WAMP_Server::Event(const std::string& aTopicURI, const std::string& aEvent) {
    const std::string channel = TopicChannel(aTopicURI);
    if (channel.empty()) return;
    TqvtWSMessageWAMP message;
    message.DoEnterWrite(true);
    message.SetTypeId(detail::WAMPEvent);
    // Subscribers get the topic as the caller gave it; the channel name serves just to find them.
    message.SetTopicUri(aTopicURI);
    message.SetEvent(aEvent);
    Broadcast(message.Write(), channel);
}

// --- incoming -------------------------------------------------------------------

void TqvtWSProtocol_WAMP_Server::DoEventMessage(const TConnection& connection,
                                                const std::string& text) {
    if (DoRawMessage(connection, text)) return;
    std::shared_ptr<TqvtWSMessageWAMP> message = GetWSMessageByConnection(connection);
    if (!message) message = std::make_shared<TqvtWSMessageWAMP>();

    // The fields are copied out under the message's lock; the handlers run
    // without it.
    std::int32_t typeId = detail::WAMPUnreadable;
    detail::TWAMPFields fields;
    std::string event;  // the EVENT a PUBLISH becomes
    message->DoEnterCS();
    try {
        message->Read(text);
        // Type and fields must be copied before the PUBLISH branch, because `Write` empties the
        // message.
        typeId = message->TypeId();
        fields.FPrefix = message->Prefix();
        fields.FPrefixURI = message->PrefixURI();
        fields.FCallId = message->CallId();
        fields.FProcUri = message->ProcUri();
        fields.FArguments = message->Arguments();
        fields.FTopicUri = message->TopicUri();
        if (typeId == detail::WAMPPublish) {
            // Exclude and Eligible are not applied; the EVENT leaves them out.
            message->SetTypeId(detail::WAMPEvent);
            // Topic and event are still those read from the PUBLISH, so changing the type id is
            // enough to turn it into an EVENT.
            event = message->Write();
        }
    } catch (...) {
        // The lock is not released by a destructor, so it has to be left by hand before the error
        // goes on; none of the cases below then runs.
        message->DoLeaveCS();
        throw;
    }
    message->DoLeaveCS();

    switch (typeId) {
        case detail::WAMPPrefix:
            if (OnPrefix) OnPrefix(connection.get(), fields.FPrefix, fields.FPrefixURI);
            break;
        case detail::WAMPCall:
            DoCall(connection, fields.FCallId, fields.FProcUri, fields.FArguments);
            break;
        case detail::WAMPSubscribe:
            SubscribeTopic(connection, fields.FTopicUri);
            break;
        case detail::WAMPUnSubscribe:
            UnSubscribeTopic(connection, fields.FTopicUri);
            break;
        case detail::WAMPPublish:
            if (const std::string channel = TopicChannel(fields.FTopicUri); !channel.empty()) {
                Broadcast(event, channel);
            }
            break;
        case detail::WAMPCallCancel:
            DoCancelCall(connection, fields.FCallId);
            break;
        default:
            // Type ids not handled above go to the base with the original text, not with the
            // fields read from it.
            TqvtWSProtocol_Subscription_Server_Base::DoEventMessage(connection, text);
            break;
    }
}

// The call is listed before `OnCall` runs, since a handler may answer inside the event and
// `AnswerCall` ignores ids it cannot find.
void TqvtWSProtocol_WAMP_Server::DoCall(const TConnection& connection, const std::string& aCallId,
                                        const std::string& aProcUri,
                                        const std::string& aArguments) {
    if (!connection) return;
    const std::string guid = connection->Guid();
    const std::string id = GetInternalCallId(guid, aCallId);
    // A client that keeps calling what is never answered must not grow the
    // list without end.
    if (CallsId().AddCall(guid, id, MaxPendingCalls()) == TqvtThreadListCallsId::TAddResult::Full) {
        throw TqvtWSException(MsgWAMPTooManyCalls);
    }
    if (OnCall) OnCall(connection.get(), id, aProcUri, aArguments);
}

// Sends nothing to the client. Removing the entry is what cancels: a later answer finds no call
// and is dropped.
void TqvtWSProtocol_WAMP_Server::DoCancelCall(const TConnection& connection,
                                              const std::string& aCallId) {
    if (!connection) return;
    const std::string id = GetInternalCallId(connection->Guid(), aCallId);
    TqvtThreadListCallsId& calls = CallsId();
    // Unknown or already answered calls do not reach the handler.
    if (!calls.GetCall(id)) return;
    bool cancel = true;
    // The handler runs without the list's lock: it may answer the call itself.
    if (OnBeforeCancelCall) OnBeforeCancelCall(connection.get(), aCallId, cancel);
    if (cancel) calls.DeleteCall(id);
}

void TqvtWSProtocol_WAMP_Server::SubscribeTopic(const TConnection& connection,
                                                const std::string& aTopic) {
    if (!connection) return;
    bool accept = true;
    // Asked first, so a refusal leaves the connection's subscriptions untouched.
    DoBeforeSubscription(connection, aTopic, accept);
    if (!accept) return;
    const std::string channel = TopicChannel(aTopic);
    if (channel.empty()) return;
    connection->DoSubscribe(channel);
    // `DoSubscribe` is followed by a look at the actual state, so the subscription event is not
    // raised for a channel the connection did not join.
    if (!connection->Subscribed(channel)) return;
    connection->SetLastSubscription(aTopic);
    DoSubscription(connection, aTopic);
}

// Mirrors `SubscribeTopic` but asks no handler first, so a client's wish to leave cannot be
// refused by an event here.
void TqvtWSProtocol_WAMP_Server::UnSubscribeTopic(const TConnection& connection,
                                                  const std::string& aTopic) {
    if (!connection) return;
    const std::string channel = TopicChannel(aTopic);
    if (channel.empty()) return;
    connection->DoUnSubscribe(channel);
    if (connection->Subscribed(channel)) return;
    connection->SetLastUnSubscription(aTopic);
    DoUnSubscription(connection, aTopic);
}

// --- connection life ------------------------------------------------------------

void TqvtWSProtocol_WAMP_Server::ForgetCalls(const TConnection& connection) {
    // Answers to a connection that is gone would go nowhere; keeping its
    // calls would only let the list grow with every client that leaves.
    if (connection) CallsId().DeleteConnection(connection->Guid());
}

void TqvtWSProtocol_WAMP_Server::DoEventConnect(const TConnection& connection) {
    // Without a broker the WELCOME goes out here, ahead of the inherited connect step; with one,
    // `DoProtocolConnect` sends it, so the two do not both greet the client.
    if (connection && !Broker()) DoWelcome(connection->Guid());
    TqvtWSProtocol_Subscription_Server_Base::DoEventConnect(connection);
}

void TqvtWSProtocol_WAMP_Server::DoEventDisconnect(const TConnection& connection,
                                                   std::int32_t code) {
    // Calls go first, so an answer given during the inherited step sends nothing; subscriptions
    // last until that step is over.
    ForgetCalls(connection);
    TqvtWSProtocol_Subscription_Server_Base::DoEventDisconnect(connection, code);
    UnSubscribeAll(connection);
}

void TqvtWSProtocol_WAMP_Server::DoProtocolConnect(const TConnection& connection) {
    TqvtWSProtocol_Subscription_Server_Base::DoProtocolConnect(connection);
    if (connection) DoWelcome(connection->Guid());
}

// Here the inherited step runs while both calls and subscriptions are still in place.
void TqvtWSProtocol_WAMP_Server::DoProtocolDisconnect(const TConnection& connection) {
    TqvtWSProtocol_Subscription_Server_Base::DoProtocolDisconnect(connection);
    UnSubscribeAll(connection);
    ForgetCalls(connection);
}

void TqvtWSProtocol_WAMP_Server::DoProtocolAfterDisconnect(const TConnection& connection) {
    TqvtWSProtocol_Subscription_Server_Base::DoProtocolAfterDisconnect(connection);
}

}  // namespace qvt
