/*
 * Runs the server side of a JSON-RPC publish/subscribe protocol. A text arriving in
 * `DoEventMessage` is read into the connection's message object and then processed, stored until
 * its release, or used to settle an earlier delivery; `ProcessRead` acknowledges it and either
 * holds it in an open transaction or passes it to `DispatchMessage`. Outgoing messages that carry
 * an id are listed before they are written, and a timer sends them again until an acknowledgment
 * or a disconnect removes them. Retained messages belong to channels and outlive connections,
 * while the other lists are keyed by connection GUID and emptied on disconnect. Socket writes are
 * done after the protocol's locks are released.
 */
#include "protocols/qvtWebSocket_Protocol_qvt_Server.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "protocols/codec/qvtWebSocket_FilesHeader.h"
#include "protocols/qvtWebSocket_Protocol_Envelope.h"
#include "server/qvtWebSocket_Server_ConnectionMixin.h"

namespace qvt {

using detail::MethodEvent;
using detail::MethodMessage;
using detail::MethodPubRec;
using detail::MethodSession;
using detail::MethodSubscribe;
using detail::MethodUnSubscribe;

namespace {

// The lock ends with the return, so the size is that of one moment and may have changed when the
// caller uses it.
std::size_t QueueSize(TqvtWSObjectList& queue) {
    TqvtWSObjectList::TLocked items(queue);
    return items->size();
}

}  // namespace

// --- TqvtWSProtocol_qvt_Server ------------------------------------------------

TqvtWSProtocol_qvt_Server::TqvtWSProtocol_qvt_Server()
    : TqvtWSProtocol_Subscription_Server_Base(DefaultProtocolToken), FWSMessageId(NewGuidText()) {}

TqvtWSProtocol_qvt_Server::~TqvtWSProtocol_qvt_Server() {
    // Comes first because `StartQoSTimer` returns while the object is being destroyed, so no new
    // timer should appear once the old one has been stopped.
    BeginDestroy();
    // The timer's tick calls into this object: end it (waiting for a running
    // tick) before the lists go.
    StopQoSTimer();
}

std::string TqvtWSProtocol_qvt_Server::LevelName() const {
    return ::qvt::QoSName(FQoS.Level);
}

// A null result has two meanings: the connection is not registered, or there is no registry to ask
// (no server, or its connection optimization is off). A caller that deletes state on null has to
// rule out the second case itself, as `DoQoSTimer` does.
TqvtWSProtocol_qvt_Server::TConnection TqvtWSProtocol_qvt_Server::FindConnection(
    const std::string& aGuid) const {
    TqvtWSComponent_Server* server = GetServer();
    if (!server || !server->Optimizations().Connections.Enabled) return nullptr;
    return server->Connections().GetConnection(aGuid);
}

std::shared_ptr<TqvtWSMessage> TqvtWSProtocol_qvt_Server::GetWSMessage(
    const TConnection& connection) {
    return detail::EnvelopeOf<TqvtWSMessage>(*this, connection, FWSMessageId);
}

// Each call for a connection reads into the object `GetWSMessage` finds for it, so a nested read
// replaces what an outer caller still holds. This is why callers copy the id, method and channel
// before they run handlers or process other texts.
std::shared_ptr<TqvtWSMessage> TqvtWSProtocol_qvt_Server::ReadMessage(const TConnection& connection,
                                                                      const std::string& aText) {
    std::shared_ptr<TqvtWSMessage> message = GetWSMessage(connection);
    // A message object keeps fields between two reads; a message that lacks
    // "qos" or "channel" must not take the previous message's.
    message->Clear(true);
    message->Read(aText);
    return message;
}

// --- Counts -------------------------------------------------------------------

std::size_t TqvtWSProtocol_qvt_Server::QoSMessages() const {
    return FQoSList.Count();
}

std::size_t TqvtWSProtocol_qvt_Server::StoredMessages() const {
    return FQoSLevel2List.Count();
}

std::size_t TqvtWSProtocol_qvt_Server::PendingCalls() const {
    return FMethodsId.Count();
}

std::size_t TqvtWSProtocol_qvt_Server::OpenTransactions() const {
    return FTransactions.Count();
}

std::vector<std::string> TqvtWSProtocol_qvt_Server::RetainedMessages(
    const std::string& aChannel) const {
    std::vector<std::string> texts;
    // The shared pointer keeps the queue alive during the copy even if `ClearQueue` removes the
    // channel's entry meanwhile.
    if (const auto entry = FQueuedMessages.Find(aChannel)) {
        TqvtWSObjectList::TLocked items(entry->Queue());
        for (const auto& item : *items)
            texts.push_back(item->Text);
    }
    return texts;
}

// --- Sending ------------------------------------------------------------------

void TqvtWSProtocol_qvt_Server::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                          const std::string& Exclude, const std::string& Include) {
    TqvtWSMessage message;
    // Entering the write phase clears the fields, so it has to come before the first setter.
    message.DoEnterWrite(true);
    message.Setmethod(MethodMessage);
    message.Setresult(MethodMessage);
    message.SetText(aMessage);
    message.SetChannel(aChannel);
    DoBroadcastMessage(message, aChannel, Exclude, Include);
}

void TqvtWSProtocol_qvt_Server::Broadcast(std::span<const std::byte> aStream,
                                          const std::string& aChannel, const std::string& Exclude,
                                          const std::string& Include, std::int32_t aSize,
                                          TwsStreaming aStreaming) {
    DoBroadcastStream(aStream, aChannel, Exclude, Include, aSize, aStreaming);
}

void TqvtWSProtocol_qvt_Server::DoBroadcastMessage(TqvtWSMessage& aMessage,
                                                   const std::string& aChannel,
                                                   const std::string& Exclude,
                                                   const std::string& Include) {
    // An empty channel stays empty and means no channel restriction; qualifying it would turn it
    // into a name. The local copy is also made before `Write` empties the message, which matters
    // if `aChannel` refers to one of its fields.
    const std::string channel = aChannel.empty() ? aChannel : QualifiedChannel(aChannel);
    if (FQoS.Level == qosLevel0) {
        TqvtWSProtocol_Subscription_Server_Base::Broadcast(aMessage.Write(), channel, Exclude,
                                                           Include);
        return;
    }
    DoBroadcastMessageQoS(aMessage, channel, Exclude, Include);
}

void TqvtWSProtocol_qvt_Server::DoBroadcastMessageQoS(TqvtWSMessage& aMessage,
                                                      const std::string& aChannel,
                                                      const std::string& Exclude,
                                                      const std::string& Include) {
    // Taken before `Write`, which empties the fields; afterwards the id needed for the resend
    // entry would be gone.
    const std::string id = aMessage.id();
    const std::string text = aMessage.Write();
    // `aChannel` is qualified already; the target test would qualify a
    // channel that does not begin with "_" once more. So the targets are
    // taken for every channel and tested here against the name as it stands.
    std::vector<TConnection> targets;
    GetBroadcastTargets(std::string(), Exclude, Include, targets);
    for (const TConnection& target : targets) {
        if (!target || target->Disconnected()) continue;
        // One `try` for each target: a connection that fails is reported and the rest are still
        // served. If the write fails after the message was listed, the entry remains and the timer
        // tries it again. With id "7" and three targets, up to three entries are listed, and each
        // goes when its own connection acknowledges "7".
        try {
            if (!aChannel.empty() && !target->Subscribed(aChannel)) continue;
            // Kept before it is written: an acknowledgment that overtook
            // the keeping would leave the message to be resent for ever.
            DoQueueQoSMessage(target->Guid(), id, text);
            WriteConnectionData(target, text);
        } catch (const std::exception& e) {
            NotifyConnectionError(target, e.what());
        }
    }
}

void TqvtWSProtocol_qvt_Server::DoBroadcastStream(std::span<const std::byte> aStream,
                                                  const std::string& aChannel,
                                                  const std::string& Exclude,
                                                  const std::string& Include, std::int32_t aSize,
                                                  TwsStreaming aStreaming) {
    const std::string channel = aChannel.empty() ? aChannel : QualifiedChannel(aChannel);
    // Binary data has no message id that a client could acknowledge, so it goes straight to the
    // base at each QoS level and is not listed for resending.
    TqvtWSProtocol_Subscription_Server_Base::Broadcast(aStream, channel, Exclude, Include, aSize,
                                                       aStreaming);
}

void TqvtWSProtocol_qvt_Server::Publish(const std::string& aMessage, const std::string& aChannel,
                                        const std::string& aExclude, const std::string& aInclude,
                                        TwsQueue aQueue) {
    std::vector<std::string> channels;
    // One name given by the caller may stand for several channels. Each channel in the expanded
    // list gets its own message and its own retained copy.
    ExpandChannels(aChannel, channels);
    for (const std::string& channel : channels) {
        // Run once for the retained copy and once for the message sent, because `Write` leaves a
        // message empty.
        const auto fill = [&](TqvtWSMessage& message) {
            message.DoEnterWrite(true);
            message.Setmethod(MethodEvent);
            message.Setresult(MethodEvent);
            message.SetText(aMessage);
            message.SetChannel(channel);
        };
        // Retained before it is broadcast. A subscriber is registered first and then gets the
        // retained messages, so one that joins while this runs is either among the broadcast's
        // targets or finds the copy in the queue; it may get the message twice. In the opposite
        // order, one that joined between the two steps could miss it.
        if (aQueue != queueLevel0) {
            TqvtWSMessage retained;
            fill(retained);
            RetainMessage(channel, retained.Write(), aQueue);
        }
        TqvtWSMessage message;
        fill(message);
        DoBroadcastMessage(message, channel, aExclude, aInclude);
    }
}

void TqvtWSProtocol_qvt_Server::Publish(const std::string& aMessage, const std::string& aChannel,
                                        TwsQueue aQueue) {
    Publish(aMessage, aChannel, std::string(), std::string(), aQueue);
}

void TqvtWSProtocol_qvt_Server::RetainMessage(const std::string& aChannel, const std::string& aText,
                                              TwsQueue aQueue) {
    std::shared_ptr<TqvtWSQueuedMessage> entry;
    {
        // The lookup, the bound and the insertion share one lock, so two publishers can neither
        // add the same channel twice nor pass the bound together.
        TqvtWSQueuedMessages::TLocked entries(FQueuedMessages);
        entry = FQueuedMessages.Find(aChannel);
        if (!entry) {
            // Channel names are the clients' choice: past the bound (or for a
            // name over the length the subscriptions allow) a new channel's
            // message is delivered but not kept.
            if (entries->size() >= FLimits.MaxRetainedChannels || ChannelTooLong(aChannel)) return;
            entry = FQueuedMessages.Add(aChannel);
        }
    }
    // Only this channel's queue is locked from here on, and the shared pointer keeps the entry
    // usable if it is removed from the list in the meantime.
    TqvtWSObjectList::TLocked items(entry->Queue());
    // `queueLevel1` keeps just the latest message; any other level that gets here appends to those
    // already held.
    if (aQueue == queueLevel1) items->clear();
    auto item = std::make_shared<TqvtWSNotifyObject>();
    item->Text = aText;
    items->push_back(std::move(item));
    // Drops the oldest messages from the front. With a bound of 3 and 3 held, the new one makes 4,
    // so 4 - 3 = 1 is erased. A bound of 0 leaves the queue empty.
    if (items->size() > FLimits.MaxRetainedMessages) {
        items->erase(items->begin(),
                     items->begin() +
                         static_cast<std::ptrdiff_t>(items->size() - FLimits.MaxRetainedMessages));
    }
}

// Removes the whole entry, not just its messages, and returns true even if the channel had none.
bool TqvtWSProtocol_qvt_Server::ClearQueue(const std::string& aChannel) {
    // An empty entry would only take up one of the bounded channel slots.
    FQueuedMessages.Delete(aChannel);
    return true;
}

std::shared_ptr<TqvtWSQueuedMessage> TqvtWSProtocol_qvt_Server::GetQueuedMessage(
    const std::string& aChannel) {
    return FQueuedMessages.Find(aChannel);
}

// Sends a channel's retained messages to one connection by broadcasting with that connection's
// GUID as the only one included. The subscription test still applies, so for a named channel the
// connection must be subscribed before this is called.
void TqvtWSProtocol_qvt_Server::DoSendQueuedMessages(const std::string& aChannel,
                                                     const TConnection& connection) {
    if (!connection) return;
    const auto entry = GetQueuedMessage(aChannel);
    if (!entry) return;
    // A snapshot in publishing order: no socket write runs under the lock.
    std::vector<std::string> texts;
    {
        TqvtWSObjectList::TLocked items(entry->Queue());
        for (const auto& item : *items)
            texts.push_back(item->Text);
    }
    const std::string guid = connection->Guid();
    for (const std::string& text : texts) {
        // A new object for each text, separate from the connection's own message object, which the
        // caller may still be using for its answers.
        TqvtWSMessage message;
        message.Read(text);
        message.Setmethod(MethodEvent);
        message.Setresult(MethodEvent);
        // `Channel` returns a reference to a field that the write empties, so the name is copied
        // first.
        const std::string channel = message.Channel();
        DoBroadcastMessage(message, channel, std::string(), guid);
    }
}

// Wraps the caller's text in a protocol message before it is sent. A text that is already a
// complete message, such as a resend, has to go to the base's `WriteData` instead, or it would be
// wrapped a second time.
bool TqvtWSProtocol_qvt_Server::WriteData(const std::string& aGuid, const std::string& aMessage) {
    TqvtWSMessage message;
    message.DoEnterWrite(true);
    message.Setmethod(MethodMessage);
    message.SetText(aMessage);
    return TqvtWSProtocol_Subscription_Server_Base::WriteData(aGuid, message.Write());
}

// Expects a call that has already been taken out of the pending list, so the answer goes out once.
// The connection comes from that call, which needs no registry lookup, and the answer is listed
// under the call's id before it is written, so a fast acknowledgment finds its entry.
void TqvtWSProtocol_qvt_Server::SendRPCAnswer(const std::shared_ptr<TqvtWSMethodId>& aCall,
                                              const std::string& aText) {
    if (!aCall) return;
    const TConnection& connection = aCall->Connection();
    // The caller may have gone while the application worked on the answer.
    if (!connection || connection->Disconnected()) return;
    DoQueueQoSMessage(aCall->Guid(), aCall->Id(), aText);
    WriteConnectionData(connection, aText);
}

// Taking the call removes it, so the first result or error wins and a later one for the same call
// finds nothing and is dropped. Clients choose the ids: if two connections both have a call "1"
// pending, the id alone does not say which one is meant, and the overload with the GUID should be
// used.
void TqvtWSProtocol_qvt_Server::RPCResult(const std::string& aId, const std::string& aResult) {
    if (auto call = FMethodsId.Take(aId)) {
        SendRPCAnswer(call, detail::WriteRPCResult(aId, aResult, LevelName()));
    }
}

void TqvtWSProtocol_qvt_Server::RPCResult(const std::string& aGuid, const std::string& aId,
                                          const std::string& aResult) {
    if (auto call = FMethodsId.Take(aGuid, aId)) {
        SendRPCAnswer(call, detail::WriteRPCResult(aId, aResult, LevelName()));
    }
}

// Draws on the same pending list as `RPCResult`, so a call gets either a result or an error, not
// both.
void TqvtWSProtocol_qvt_Server::RPCError(const std::string& aId, std::int32_t aCode,
                                         const std::string& aMessage, const std::string& aData) {
    if (auto call = FMethodsId.Take(aId)) {
        SendRPCAnswer(call, detail::WriteRPCError(aId, aCode, aMessage, aData, LevelName()));
    }
}

void TqvtWSProtocol_qvt_Server::RPCError(const std::string& aGuid, const std::string& aId,
                                         std::int32_t aCode, const std::string& aMessage,
                                         const std::string& aData) {
    if (auto call = FMethodsId.Take(aGuid, aId)) {
        SendRPCAnswer(call, detail::WriteRPCError(aId, aCode, aMessage, aData, LevelName()));
    }
}

// The GUID serves as the message id as well as the text. The client's acknowledgment therefore
// carries its own GUID as id, and that is the pair under which the greeting is listed. The QoS
// name tells the client which level the server works with.
void TqvtWSProtocol_qvt_Server::DoSendSession(const TConnection& connection) {
    if (!connection) return;
    const std::string guid = connection->Guid();
    TqvtWSMessage message;
    message.DoEnterWrite(true);
    message.Setid(guid);
    message.Setmethod(MethodSession);
    message.Setresult(MethodSession);
    message.SetText(guid);
    message.SetQoS(LevelName());
    const std::string text = message.Write();
    // Kept before it is written: an acknowledgment that overtook the keeping
    // would leave the greeting to be resent for ever.
    DoQueueQoSMessage(guid, guid, text);
    WriteConnectionData(connection, text);
}

// Written without being listed for resending: an acknowledgment is not acknowledged in turn.
void TqvtWSProtocol_qvt_Server::DoSendAcknowledgment(const TConnection& connection,
                                                     const std::string& aId) {
    WriteConnectionData(connection, detail::WriteAcknowledgment(aId));
}

// --- Incoming -----------------------------------------------------------------

void TqvtWSProtocol_qvt_Server::DoEventMessage(const TConnection& connection,
                                               const std::string& text) {
    if (!connection) return;
    // A true result means the text has been dealt with and is not read as a protocol message.
    if (DoRawMessage(connection, text)) return;
    const auto message = ReadMessage(connection, text);
    // The message object stays with the connection: what it read goes once
    // the message is handled, not with the next message.
    struct TForget {
        TqvtWSMessage& Message;
        ~TForget() { Message.Clear(true); }
    } forget{*message};
    // A copy, because a release reads the stored text into this same object and so replaces the
    // id.
    const std::string id = message->id();
    // QoS, id and method together select the path. A stored message waits until the client sends a
    // release with the same id, and only then goes through the processing that other messages get
    // at once.
    switch (detail::DeliveryOf(message->QoS(), id, message->method())) {
        case detail::TDefaultDelivery::Process:
            ProcessRead(connection, *message, text);
            break;
        case detail::TDefaultDelivery::Release:
            DoPubRel(connection, id);
            break;
        case detail::TDefaultDelivery::Forget:
            DoDeleteQoSMessage(connection->Guid(), id);
            break;
        case detail::TDefaultDelivery::Store:
            DoStoreQoSLevel2Message(id, connection, text);
            break;
    }
}

// First half of the two-step delivery: the text is kept, and the answer tells the client that it
// has arrived. Nothing in it is acted on until `DoPubRel` takes it out. The answer is written
// after the lock is released, so a slow socket does not block other connections.
void TqvtWSProtocol_qvt_Server::DoStoreQoSLevel2Message(const std::string& aId,
                                                        const TConnection& connection,
                                                        const std::string& aText) {
    if (!connection) return;
    const std::string guid = connection->Guid();
    {
        std::lock_guard guard(CS(QoSLevel2Lock));
        // A repeated id replaces the copy already held and does not count twice against the bound.
        // With a bound of 5 and 5 held, a repeat first brings the count down to 4 and is accepted,
        // while a new id finds 5 and throws.
        FQoSLevel2List.Delete(guid, aId);
        // A disconnect marks the connection before it drops what the
        // connection left here (under this lock), so nothing outlives it.
        if (connection->Disconnected()) return;
        if (FQoSLevel2List.CountOf(guid) >= FLimits.MaxStoredMessages) {
            throw TqvtWSException(MsgTooManyStoredMessages);
        }
        FQoSLevel2List.Add(aId, connection, aText);
    }
    TqvtWSMessage answer;
    answer.DoEnterWrite(true);
    answer.Setmethod(MethodPubRec);
    answer.Setresult(MethodPubRec);
    answer.Setid(aId);
    WriteConnectionData(connection, answer.Write());
}

// Second half of the two-step delivery. `Take` finds and removes the entry in one step under the
// lock, so two releases for the same id cannot both process the message. A release that finds
// nothing is just acknowledged, which lets a client repeat it without the message being run again.
void TqvtWSProtocol_qvt_Server::DoPubRel(const TConnection& connection, const std::string& aId) {
    std::shared_ptr<TqvtWSQoSLevel2> entry;
    {
        std::lock_guard guard(CS(QoSLevel2Lock));
        entry = FQoSLevel2List.Take(connection->Guid(), aId);
    }
    // Acted on outside the lock: the handlers it reaches may call back into
    // the component, and other connections' releases need not wait.
    if (entry) {
        DoProcessMessage(entry->NotifyObject().Connection, entry->NotifyObject().Text);
    } else {
        DoSendAcknowledgment(connection, aId);
    }
}

void TqvtWSProtocol_qvt_Server::DoProcessMessage(const TConnection& connection,
                                                 const std::string& aText) {
    if (!connection) return;
    const auto message = ReadMessage(connection, aText);
    ProcessRead(connection, *message, aText);
}

void TqvtWSProtocol_qvt_Server::ProcessRead(const TConnection& connection, TqvtWSMessage& aMessage,
                                            const std::string& aText) {
    // Taken before any answer is written: a write empties the fields.
    const std::string id = aMessage.id();
    const std::string method = aMessage.method();
    // A reference is enough here because the name is used only before `DoCommit`, whose held
    // messages are read into the same object.
    const std::string& channel = aMessage.Channel();
    // Done before the transaction is looked at, so a message that will be held is acknowledged
    // when it arrives and not when the transaction commits.
    if (detail::AcknowledgesOnArrival(id, method)) {
        // The acknowledgment is built apart from the message object.
        DoSendAcknowledgment(connection, id);
    }
    // No transaction is opened for a channel name over the length allowed,
    // so such a name is not copied into a transaction id to look for one.
    const bool named = !ChannelTooLong(channel);
    const std::string transactionID =
        named ? detail::TransactionID(connection->Guid(), channel) : std::string();
    switch (detail::TransactionStepOf(method)) {
        case detail::TDefaultTransactionStep::Commit:
            if (named) DoCommit(transactionID);
            break;
        case detail::TDefaultTransactionStep::Rollback:
            if (named) DoRollback(transactionID);
            break;
        case detail::TDefaultTransactionStep::Other:
            // While a transaction is open for this connection and channel, the message is held as
            // text and dispatching stops here. A null transaction, or one that a commit has
            // already marked inactive, lets the message through.
            if (const auto transaction = named ? GetTransaction(transactionID) : nullptr;
                transaction && transaction->Active()) {
                // With a bound of 2, the first two messages are held and the third throws.
                if (QueueSize(transaction->Queue()) >= FLimits.MaxTransactionMessages) {
                    throw TqvtWSException(MsgTooManyTransactionMessages);
                }
                transaction->Queue().AddNotifyObject(connection, aText);
                return;
            }
            break;
    }
    // A commit or rollback is dispatched as well, after its transaction has been dealt with. It
    // has to be read again from `aText`, while any other message is still intact in the object.
    if (detail::TransactionStepOf(method) == detail::TDefaultTransactionStep::Other) {
        // Read once on arrival: dispatched as it stands.
        DispatchMessage(connection, aMessage);
    } else {
        // A commit's held messages went through the message object.
        DoReadMessage(connection, aText);
    }
}

// Dispatches without going through `ProcessRead`, so there is no second acknowledgment and no
// transaction test. `DoCommit` relies on this: if a held message opens a new transaction, the held
// ones after it still run and are not caught by the new one.
void TqvtWSProtocol_qvt_Server::DoReadMessage(const TConnection& connection,
                                              const std::string& aText) {
    if (!connection) return;
    const auto message = ReadMessage(connection, aText);
    DispatchMessage(connection, *message);
}

// Refuses by an answer and not by an exception, so the connection goes on and a loop over several
// channels can continue with the next name.
void TqvtWSProtocol_qvt_Server::RefuseChannel(const TConnection& connection,
                                              const std::string& aId) {
    ReportRefusal(connection, MsgChannelNameTooLong);
    WriteConnectionData(
        connection, detail::WriteRPCError(aId, detail::RPCInvalidParamsCode, MsgChannelNameTooLong,
                                          std::string(), LevelName()));
}

void TqvtWSProtocol_qvt_Server::DispatchMessage(const TConnection& connection,
                                                TqvtWSMessage& aMessage) {
    TqvtWSMessage* const message = &aMessage;
    const std::string guid = connection->Guid();
    // The id, method and channel are copied because writing an answer through `aMessage` empties
    // its fields, and a handler may cause another read into the same object.
    const std::string id = message->id();
    const std::string method = message->method();
    // In JSON-RPC a request without an id is a notification and expects no answer, so whether
    // there is an id is part of the choice.
    const detail::TDefaultAction action = detail::ActionOf(method, !id.empty());
    const bool channelAction = action == detail::TDefaultAction::Subscribe ||
                               action == detail::TDefaultAction::UnSubscribe ||
                               action == detail::TDefaultAction::Publish;
    // Refused before the name is copied around: names are the client's
    // choice, and each one the server keeps costs its length several times.
    if (channelAction && ChannelListTooLong(message->Channel())) {
        RefuseChannel(connection, id);
        return;
    }
    const std::string channel = message->Channel();
    switch (action) {
        case detail::TDefaultAction::Message: {
            // A copy: the handler's own answers may reuse the message object.
            const std::string text = message->Text();
            TqvtWSProtocol_Subscription_Server_Base::DoEventMessage(connection, text);
            break;
        }
        case detail::TDefaultAction::Transaction:
            // A transaction takes the channel text as one name, with no expansion, so the limit
            // for a single name applies.
            if (ChannelTooLong(channel)) {
                RefuseChannel(connection, id);
                break;
            }
            DoStartTransaction(connection, detail::TransactionID(guid, channel));
            break;
        case detail::TDefaultAction::Session:
            DoSendSession(connection);
            break;
        case detail::TDefaultAction::Acknowledgment:
            // The sender's own GUID is part of the key, so an acknowledgment removes entries of
            // this connection only, even if another one waits on the same id.
            DoDeleteQoSMessage(guid, id);
            DoAcknowledgment(connection, id);
            break;
        case detail::TDefaultAction::Publish: {
            const std::string text = message->Text();
            const TwsQueue queue = detail::QueueLevelOf(message->Queue());
            // Starts as accepted, so without a handler each publish goes through. A refused one is
            // dropped without an answer.
            bool accept = true;
            DoBeforePublish(connection, channel, text, accept);
            if (accept) Publish(text, channel, queue);
            break;
        }
        case detail::TDefaultAction::Broadcast:
            // The message received is itself sent on, so its id is also the id under which
            // receivers acknowledge at the higher levels. Nobody is excluded, so the sender can be
            // among the receivers.
            message->Setresult(detail::MethodBroadcast);
            DoBroadcastMessage(*message, channel, std::string(), std::string());
            break;
        case detail::TDefaultAction::Protocol:
            // Answers with the bare protocol name, not with a JSON message.
            WriteConnectionData(connection, connection->Protocol());
            break;
        case detail::TDefaultAction::Subscribe:
        case detail::TDefaultAction::UnSubscribe: {
            const bool subscribe = method == MethodSubscribe;
            std::vector<std::string> channels;
            ExpandChannels(channel, channels);
            for (const std::string& item : channels) {
                // One name that is too long is refused on its own; the other names in the list are
                // still handled.
                if (ChannelTooLong(item)) {
                    RefuseChannel(connection, id);
                    continue;
                }
                const bool done = subscribe ? SubscribeConnection(connection, item)
                                            : UnSubscribeConnection(connection, item);
                // A channel whose subscription did not change gets neither an answer nor its
                // retained messages.
                if (!done) continue;
                // A write empties the fields: set them again for each answer
                // (the params are not part of it).
                message->Setmethod(method);
                message->SetChannel(item);
                message->Setresult(subscribe ? MethodSubscribe : MethodUnSubscribe);
                WriteConnectionData(connection, message->Write());
                // Comes after both the subscription and its answer: the retained messages are sent
                // only to subscribers, and the client gets its confirmation first.
                if (subscribe) DoSendQueuedMessages(item, connection);
            }
            break;
        }
        case detail::TDefaultAction::UnSubscribeAll:
            UnSubscribeAll(connection);
            break;
        case detail::TDefaultAction::Call: {
            // Counted for this connection alone, so one client's unanswered calls do not use up
            // another's allowance.
            if (FMethodsId.CountOf(guid) >= FLimits.MaxPendingCalls) {
                throw TqvtWSException(MsgTooManyPendingCalls);
            }
            const std::string params = message->params();
            // Registered before the handler runs because the handler may answer before it returns;
            // `RPCResult` would then find no pending call and drop the answer.
            static_cast<void>(FMethodsId.Register(connection, id));
            if (IsRPCAuthorized(connection, method)) {
                DoRPC(connection, id, method, params);
            } else {
                // Goes through the pending call just registered, which also takes it off the list,
                // so refused calls do not fill the bound.
                RPCError(guid, id, detail::RPCMethodNotFoundCode, MsgRPCMethodNotFound,
                         std::string());
            }
            break;
        }
        case detail::TDefaultAction::Notification: {
            // There is no id to answer to, so nothing is registered as pending.
            const std::string params = message->params();
            DoNotification(connection, method, params);
            break;
        }
    }
}

// Three steps, and the first that permits the call decides: authentication is switched off, the
// method is listed for this user, or the `OnRPCAuthentication` handler agrees. With authentication
// on, an unlisted method is refused if no handler is set.
bool TqvtWSProtocol_qvt_Server::IsRPCAuthorized(const TConnection& connection,
                                                const std::string& aMethod) {
    if (!FRPCAuthentication.Enabled()) return true;
    std::string user, password;
    // The server part of either server line's connections.
    if (auto* server = dynamic_cast<TqvtWSConnectionServer_Mixin*>(connection.get())) {
        user = server->Authentication().User();
        password = server->Authentication().Password();
    }
    if (detail::IsMethodListed(FRPCAuthentication.Methods(), aMethod, user)) return true;
    bool authenticated = false;
    DoRPCAuthentication(connection, aMethod, user, password, authenticated);
    return authenticated;
}

// --- Transactions ---------------------------------------------------------------

std::shared_ptr<TqvtWSTransaction> TqvtWSProtocol_qvt_Server::GetTransaction(
    const std::string& aID) {
    return FTransactions.Find(aID);
}

bool TqvtWSProtocol_qvt_Server::IsTransactionActive(const std::string& aID) {
    const auto transaction = GetTransaction(aID);
    return transaction && transaction->Active();
}

void TqvtWSProtocol_qvt_Server::DoStartTransaction(const TConnection& connection,
                                                   const std::string& aID) {
    if (!connection || connection->Disconnected()) return;
    // Held over the test, the count and the insertion, so two starts at once cannot both add the
    // same id or pass the bound together.
    TqvtWSTransactions::TLocked items(FTransactions);
    // Starting a transaction that is already open changes nothing: the messages it holds stay, and
    // no error is raised.
    if (IsTransactionActive(aID)) return;
    if (FTransactions.CountOf(connection->Guid()) >= FLimits.MaxTransactions) {
        throw TqvtWSException(MsgTooManyTransactions);
    }
    FTransactions.Add(aID);
}

void TqvtWSProtocol_qvt_Server::DeleteTransaction(
    const std::shared_ptr<TqvtWSTransaction>& aTransaction) {
    FTransactions.Delete(aTransaction);
}

void TqvtWSProtocol_qvt_Server::DoCommit(const std::string& aID) {
    const auto transaction = GetTransaction(aID);
    if (!transaction) return;
    // `ProcessRead` may already have a pointer to this transaction; the flag tells it to stop
    // holding messages, which removal from the list alone would not.
    transaction->SetActive(false);
    // Out of the list before its messages run: a held "qvt@transaction"
    // opens a new one, and the handlers reached may change the list.
    DeleteTransaction(transaction);
    std::vector<std::shared_ptr<TqvtWSNotifyObject>> held;
    {
        TqvtWSObjectList::TLocked items(transaction->Queue());
        // The swap empties the queue in one step, so the lock is free again before any held
        // message runs.
        held.swap(*items);
    }
    // The messages run in the order they arrived. An exception from one leaves the loop, and those
    // after it are not run.
    for (const auto& item : held) {
        DoReadMessage(item->Connection, item->Text);
    }
}

void TqvtWSProtocol_qvt_Server::DoRollback(const std::string& aID) {
    const auto transaction = GetTransaction(aID);
    if (!transaction) return;
    DeleteTransaction(transaction);
    // Other holders of the shared pointer may keep the transaction alive for a while; clearing the
    // queue lets go of the held texts and connections now.
    transaction->Queue().Clear();
}

// --- Connect and disconnect -------------------------------------------------------

void TqvtWSProtocol_qvt_Server::DoEventConnect(const TConnection& connection) {
    // The greeting goes first, so the client learns its GUID before any other message. The empty
    // name then selects messages retained without a channel.
    if (connection) {
        DoSendSession(connection);
        DoSendQueuedMessages(std::string(), connection);
    }
    // With a broker set, the base's connect event is not raised from here.
    if (Broker() == nullptr) TqvtWSProtocol_Subscription_Server_Base::DoEventConnect(connection);
}

void TqvtWSProtocol_qvt_Server::DoProtocolConnect(const TConnection& connection) {
    TqvtWSProtocol_Subscription_Server_Base::DoProtocolConnect(connection);
    if (!connection) return;
    DoSendSession(connection);
    DoSendQueuedMessages(std::string(), connection);
}

// Drops what the server holds for one connection apart from its subscriptions and resend entries,
// which the callers remove themselves. The lock is the one `DoStoreQoSLevel2Message` uses for its
// disconnect test, so a message being stored is either removed here or not stored at all. Retained
// messages stay, since they belong to the channel.
void TqvtWSProtocol_qvt_Server::DropConnectionState(const TConnection& connection) {
    if (!connection) return;
    const std::string guid = connection->Guid();
    {
        std::lock_guard guard(CS(QoSLevel2Lock));
        FQoSLevel2List.DeleteGuid(guid);
    }
    FMethodsId.DeleteGuid(guid);
    FTransactions.DeleteGuid(guid);
}

void TqvtWSProtocol_qvt_Server::DoEventDisconnect(const TConnection& connection,
                                                  std::int32_t code) {
    const auto cleanUp = [this, &connection] {
        if (!connection) return;
        DeleteQoSMessages(connection->Guid());
        UnSubscribeAll(connection);
        DropConnectionState(connection);
    };
    try {
        // The base runs first, so a disconnect handler can still find the connection's
        // subscriptions and pending state.
        TqvtWSProtocol_Subscription_Server_Base::DoEventDisconnect(connection, code);
    } catch (...) {
        // A failing disconnect handler must not leave the connection's state behind.
        cleanUp();
        throw;
    }
    cleanUp();
}

void TqvtWSProtocol_qvt_Server::DoProtocolDisconnect(const TConnection& connection) {
    TqvtWSProtocol_Subscription_Server_Base::DoProtocolDisconnect(connection);
    UnSubscribeAll(connection);
    DropConnectionState(connection);
}

void TqvtWSProtocol_qvt_Server::DoProtocolAfterDisconnect(const TConnection& connection) {
    TqvtWSProtocol_Subscription_Server_Base::DoProtocolAfterDisconnect(connection);
    // On this path the resend entries go last, in the step after the disconnect;
    // `DoProtocolDisconnect` leaves them in place.
    if (connection) DeleteQoSMessages(connection->Guid());
}

// --- Resending ------------------------------------------------------------------

TqvtDateTime TqvtWSProtocol_qvt_Server::Now() const {
    // Both the date of a listed message and the time it is compared with come from here, so they
    // have to stay on one clock. It is the wall clock: setting the system time forward or back
    // changes which messages count as due.
    return std::chrono::system_clock::now();
}

// Lists a message for resending if it can be acknowledged at all: without an id no answer could
// name it, and level 0 expects none. Callers write the message whether or not it was listed, so
// one over the bound is still sent, but only once.
void TqvtWSProtocol_qvt_Server::DoQueueQoSMessage(const std::string& aGuid, const std::string& aID,
                                                  const std::string& aText) {
    if (aID.empty() || FQoS.Level == qosLevel0) return;
    // Looked up before the lock is taken, so the registry is not searched while other threads wait
    // for the resend list. Null does not prevent listing, because without a registry each lookup
    // gives null.
    const TConnection connection = FindConnection(aGuid);
    {
        std::lock_guard guard(CS(ResendLock));
        // A disconnect marks the connection before it drops its entries (under this lock).
        if (connection && connection->Disconnected()) return;
        // The count and the insertion share the lock, so the bound holds with several senders.
        // With a bound of 2, the third unacknowledged message falls through to the notification,
        // which runs after the lock is released.
        if (FQoSList.CountOf(aGuid) < FLimits.MaxUnacknowledged) {
            auto item = std::make_shared<TqvtWSQoSItem>();
            item->SetGuid(aGuid);
            item->SetID(aID);
            item->SetText(aText);
            item->SetDate(Now());
            FQoSList.Add(item);
            return;
        }
    }
    // A client that never acknowledges would make the list grow without end.
    if (connection) NotifyConnectionError(connection, MsgTooManyUnacknowledged);
}

void TqvtWSProtocol_qvt_Server::DoDeleteQoSMessage(const std::string& aGuid,
                                                   const std::string& aID) {
    if (FQoS.Level == qosLevel0) return;
    std::lock_guard guard(CS(ResendLock));
    FQoSList.Delete(aGuid, aID);
}

// Unlike `DoDeleteQoSMessage` this does not look at the level, so entries are removed whatever the
// level is at that moment.
void TqvtWSProtocol_qvt_Server::DeleteQoSMessages(const std::string& aGuid) {
    std::lock_guard guard(CS(ResendLock));
    FQoSList.DeleteGuid(aGuid);
}

void TqvtWSProtocol_qvt_Server::Loaded() {
    TqvtWSProtocol_Subscription_Server_Base::Loaded();
    // Called after the base because `StartQoSTimer` does nothing while the component is still
    // loading.
    StartQoSTimer();
}

// May be called repeatedly: an existing timer is kept and only enabled again. The interval is set
// when the timer is made, so a later change to it takes effect only after `StopQoSTimer` and a new
// start.
void TqvtWSProtocol_qvt_Server::StartQoSTimer() {
    if (IsDesigning() || IsLoading() || IsDestroying()) return;
    if (FQoS.Level == qosLevel0) return;
    std::lock_guard guard(FTimerLock);
    if (!FQoSTimer) {
        FQoSTimer = std::make_unique<TqvtTimer>();
        if (TqvtWSComponent_Server* server = GetServer()) {
            FQoSTimer->SetNotifyEvents(server->NotifyEvents());
        }
        // Converted in a wide type and then capped at what the timer accepts. 60 seconds give
        // 60000; 3,000,000 seconds would give 3,000,000,000, which is above 2,147,483,647 and is
        // set to that value.
        const std::int64_t milliseconds =
            std::chrono::milliseconds(std::chrono::seconds(FQoS.Interval)).count();
        FQoSTimer->SetInterval(static_cast<std::int32_t>(
            std::min<std::int64_t>(milliseconds, std::numeric_limits<std::int32_t>::max())));
        FQoSTimer->OnTimer = [this](TqvtTimer* sender) { OnQoSTimerEvent(sender); };
        // An exception in a tick is reported as a protocol event with no connection, since one
        // tick serves many of them.
        FQoSTimer->OnException = [this](TqvtTimer* sender, const std::exception& e) {
            OnQoSTimerExceptionEvent(sender, e);
        };
    }
    // A timer without a countdown would tick without pause.
    if (FQoS.Interval > 0) FQoSTimer->SetEnabled(true);
}

// The timer is moved out under the lock, so of two callers only one gets it and the other finds
// null. Waiting for a tick with the lock held could block for ever if that tick reached
// `QoSTimerRunning`, which needs the same lock.
void TqvtWSProtocol_qvt_Server::StopQoSTimer() {
    std::unique_ptr<TqvtTimer> timer;
    {
        std::lock_guard guard(FTimerLock);
        timer = std::move(FQoSTimer);
    }
    if (timer) timer->SetEnabled(false);
    // Destroyed here, outside the lock: it waits for a tick still running.
}

// False as well for a timer that exists but was not enabled because its interval is 0.
bool TqvtWSProtocol_qvt_Server::QoSTimerRunning() {
    std::lock_guard guard(FTimerLock);
    return FQoSTimer && FQoSTimer->Enabled();
}

void TqvtWSProtocol_qvt_Server::OnQoSTimerEvent(TqvtTimer* /*Sender*/) {
    DoQoSTimer();
}

void TqvtWSProtocol_qvt_Server::OnQoSTimerExceptionEvent(TqvtTimer* /*Sender*/,
                                                         const std::exception& E) {
    // Called from the timer's handler, where `E` is the exception in flight.
    DoEventException(nullptr, E.what(), std::current_exception());
}

// Works in two passes: due messages are copied under the locks and then sent without them. A
// message acknowledged between the passes can therefore go out once more, so a client has to
// expect repeats.
void TqvtWSProtocol_qvt_Server::DoQoSTimer() {
    struct TDue {
        std::string Guid;
        std::string Text;
    };
    std::vector<TDue> due;
    const TqvtDateTime now = Now();
    const std::int32_t timeout = FQoS.Timeout;
    {
        std::lock_guard guard(CS(ResendLock));
        // The resend lock is taken before the list's own, as in the other methods that use both;
        // the opposite order in one place could deadlock.
        TqvtWSQoSList::TLocked items(FQoSList);
        for (const auto& item : *items) {
            // The date stays: an unacknowledged message goes out at every pass.
            if (detail::IsResendDue(item->Date(), now, timeout)) {
                due.push_back({item->Guid(), item->Text()});
            }
        }
    }
    // Sent outside the lock, so a slow socket holds up no acknowledgment.
    for (const TDue& entry : due) {
        // Calls the base by name because the text is already a complete message, and this class's
        // `WriteData` would wrap it again.
        const bool sent =
            TqvtWSProtocol_Subscription_Server_Base::WriteData(entry.Guid, entry.Text);
        // Entries of a connection the registry no longer holds can never be acknowledged.
        if (!sent && FindConnection(entry.Guid) == nullptr && GetServer() != nullptr &&
            GetServer()->Optimizations().Connections.Enabled) {
            DeleteQoSMessages(entry.Guid);
        }
    }
}

// --- Events -----------------------------------------------------------------------

void TqvtWSProtocol_qvt_Server::DoNotification(const TConnection& connection,
                                               const std::string& aMethod,
                                               const std::string& aParams) {
    // Handlers get a plain pointer. The caller's shared pointer keeps the connection alive during
    // the call, but not after it.
    if (OnNotification) OnNotification(connection.get(), aMethod, aParams);
}

// The handler may answer before it returns or later, through `RPCResult` or `RPCError`. Until
// then, or if no handler is set, the call stays pending and counts against the bound until the
// connection goes.
void TqvtWSProtocol_qvt_Server::DoRPC(const TConnection& connection, const std::string& aID,
                                      const std::string& aMethod, const std::string& aParams) {
    if (OnRPC) OnRPC(connection.get(), aID, aMethod, aParams);
}

void TqvtWSProtocol_qvt_Server::DoRPCAuthentication(const TConnection& connection,
                                                    const std::string& aMethod,
                                                    const std::string& aUser,
                                                    const std::string& aPassword,
                                                    bool& Authenticated) {
    // Without a handler the flag keeps the caller's value, which is false in `IsRPCAuthorized`.
    if (OnRPCAuthentication) {
        OnRPCAuthentication(connection.get(), aMethod, aUser, aPassword, Authenticated);
    }
}

void TqvtWSProtocol_qvt_Server::DoBeforePublish(const TConnection& connection,
                                                const std::string& aChannel,
                                                const std::string& aText, bool& Accept) {
    // The handler can turn the publish down through `Accept` but cannot change the channel or the
    // text.
    if (OnBeforePublish) OnBeforePublish(connection.get(), aChannel, aText, Accept);
}

void TqvtWSProtocol_qvt_Server::DoAcknowledgment(const TConnection& connection,
                                                 const std::string& aId) {
    // Reached after the resend entry has been removed, so a handler that reads `QoSMessages` no
    // longer finds it in the count.
    if (OnAcknowledgment) OnAcknowledgment(connection.get(), aId);
}

}  // namespace qvt
