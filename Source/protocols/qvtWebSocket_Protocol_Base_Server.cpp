/*
 * Gives server-side protocols their way to the connections: writes and broadcasts go through the
 * server that `GetServer` finds, and a protocol attached to a broker wraps its data in an envelope
 * whose ID names it. On that base, one class keeps channel subscriptions and announces them either
 * in the calling thread or through lists drained in the main thread, and another runs the
 * acknowledgment list with its resend timer. Teardown is ordered: the destructors call
 * `BeginDestroy` while their own members still exist, which cuts off queued drains and timer ticks
 * first.
 */
#include "protocols/qvtWebSocket_Protocol_Base_Server.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_ProtocolMatch.h"
#include "core/qvtBase_Scope.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "core/qvtWebSocket_Helpers.h"
#include "core/qvtWebSocket_ServerConnectionList.h"
#include "protocols/codec/qvtWebSocket_Protocol_Broker_Message.h"
#include "protocols/qvtWebSocket_Protocol_Broker_Server.h"

namespace qvt {

namespace {

// An empty list gives false, so as an inclusion list it would admit nobody. `GetBroadcastTargets`
// therefore passes null, not an empty list, when no filter was asked for.
bool HoldsGuid(const TqvtDelimitedStringList& list, const std::string& guid) {
    return std::any_of(list.Items().begin(), list.Items().end(),
                       [&guid](const std::string& item) { return SameTextCI(item, guid); });
}

/// What the server's own write by GUID requires of a connection; a
/// connection that speaks HTTP/2 is refused there with `OnError` as well.
bool Writable(TqvtWSComponent_Server& server, const std::shared_ptr<TqvtWSConnection>& connection) {
    // Asked first, so the HTTP/2 refusal is reported even for a connection that is also disabled
    // or disconnected.
    if (server.RefuseWriteToHTTP2(connection)) return false;
    return connection->Enabled() && !connection->Disconnected();
}

using detail::CopyBytes;
using detail::TFlagReset;

}  // namespace

// --- TqvtWSProtocol_Server_Base ----------------------------------------------

TqvtWSProtocol_Server_Base::TqvtWSProtocol_Server_Base(std::string aProtocol)
    : TqvtWSProtocol_Server(std::move(aProtocol)) {}

TqvtWSProtocol_Server_Base::~TqvtWSProtocol_Server_Base() {
    BeginDestroy();
    // The broker keeps a plain pointer to this object: leave its list.
    TqvtWSProtocol_Broker_Server* broker = nullptr;
    {
        std::lock_guard guard(FBrokerLock);
        // The pointer is taken out under the lock, but the broker is called only after the lock is
        // released, so a broker that calls back into `Broker` or `DoBrokerFreed` does not meet a
        // held lock.
        broker = std::exchange(FBroker, nullptr);
    }
    if (broker != nullptr) {
        broker->DoUnRegisterProtocol(this);
    }
}

// The lock covers reading the pointer, not the use made of the broker afterwards. Callers take one
// copy and work with it, so the null test and the calls that follow see the same value.
TqvtWSProtocol_Broker_Server* TqvtWSProtocol_Server_Base::Broker() const {
    std::lock_guard guard(FBrokerLock);
    return FBroker;
}

void TqvtWSProtocol_Server_Base::SetBroker(TqvtWSProtocol_Broker_Server* Value) {
    // Once destruction has begun no broker is taken on: a registration made now would leave it
    // pointing at an object about to go.
    if (IsDestroying()) {
        return;
    }
    TqvtWSProtocol_Broker_Server* previous = nullptr;
    {
        std::lock_guard guard(FBrokerLock);
        // Exchanging in one step gives the old broker to exactly one caller when two threads set a
        // broker at once, so it is not left twice.
        previous = std::exchange(FBroker, Value);
    }
    // While loading, only the pointer is kept and `Loaded` registers later. Setting the same
    // broker again must not register this object a second time.
    if (IsLoading() || IsDesigning() || previous == Value) {
        return;
    }
    // A broker that is replaced is left as well: it would otherwise keep
    // dispatching to this object after the object is gone.
    if (previous != nullptr) {
        previous->DoUnRegisterProtocol(this);
    }
    if (Value != nullptr) {
        Value->DoRegisterProtocol(this);
    }
}

// Called for a broker that is going away, so nothing is unregistered. The comparison keeps a
// notice from a broker already replaced from clearing its successor.
void TqvtWSProtocol_Server_Base::DoBrokerFreed(TqvtWSProtocol_Broker_Server* aBroker) {
    std::lock_guard guard(FBrokerLock);
    if (FBroker == aBroker) {
        FBroker = nullptr;
    }
}

// An attached broker decides alone: if it has no server the result is null, even when this
// protocol has a `Server` of its own, and the write methods then do nothing.
TqvtWSComponent_Server* TqvtWSProtocol_Server_Base::GetServer() const {
    if (TqvtWSProtocol_Broker_Server* broker = Broker()) {
        return broker->Server();
    }
    return Server();
}

void TqvtWSProtocol_Server_Base::Loaded() {
    TqvtWSProtocol_Server::Loaded();
    // Makes up for the registration that `SetBroker` skips while the component is loading.
    if (TqvtWSProtocol_Broker_Server* broker = Broker()) {
        broker->DoRegisterProtocol(this);
    }
}

// With Guid "g1" and protocol "chat" the ID is "g1.chat". Text and binary envelopes carry the same
// ID. The broadcast filter is built differently: it drops the dot when the Guid is empty.
std::string TqvtWSProtocol_Server_Base::BrokerEnvelopeID() const {
    // Also with an empty Guid: the ID then starts with the dot.
    return Guid() + "." + Protocol();
}

std::string TqvtWSProtocol_Server_Base::BrokerText(const std::string& aMessage) const {
    // A local envelope for each call, so threads writing at the same time share no message object
    // and need no lock here.
    TqvtWSBrokerMessage envelope;
    envelope.SetID(BrokerEnvelopeID());
    envelope.SetText(aMessage);
    return envelope.Write();
}

std::string TqvtWSProtocol_Server_Base::BrokerStream(std::span<const std::byte> aStream) const {
    TqvtWSBrokerBinary envelope;
    envelope.SetID(BrokerEnvelopeID());
    // `Write` turns this copy into the envelope in place, so the caller's bytes stay as they were.
    std::string data = CopyBytes(aStream);
    envelope.Write(data);
    return data;
}

// A connection must pass every test: enabled, not excluded, included when an inclusion list is
// given, speaking the right protocol and subscribed to the channel. Exclusion is tested first, so
// a GUID in both lists is left out. A null list means no filter.
bool TqvtWSProtocol_Server_Base::IsBroadcastTarget(const TConnection& aConnection,
                                                   const std::string& aChannel,
                                                   const TqvtDelimitedStringList* Exclude,
                                                   const TqvtDelimitedStringList* Include) {
    if (!aConnection || !aConnection->Enabled()) {
        return false;
    }
    try {
        const std::string guid = aConnection->Guid();
        if (Exclude != nullptr && HoldsGuid(*Exclude, guid)) {
            return false;
        }
        if (Include != nullptr && !HoldsGuid(*Include, guid)) {
            return false;
        }
        // With Guid "g1", "news" becomes "g1_news", the form in which `QualifiedChannel`
        // subscribes. A name that starts with an underscore, and the empty name, are looked up as
        // they stand.
        std::string channel = aChannel;
        if (!channel.empty() && channel.front() != '_') {
            channel = Guid() + "_" + channel;
        }
        // Under a broker the connection has negotiated the broker's protocol, not this one's, so
        // that is the token to compare.
        TqvtWSProtocol_Broker_Server* broker = Broker();
        const std::string token = broker != nullptr ? broker->Protocol() : Protocol();
        return SameTextCI(aConnection->Protocol(), token) && aConnection->Subscribed(channel);
    } catch (const std::exception& e) {
        // A failure counts against this connection alone: it is reported there and skipped, and
        // the caller goes on with the remaining ones.
        NotifyConnectionError(aConnection, e.what());
        return false;
    }
}

void TqvtWSProtocol_Server_Base::DoGetServerConnections(TqvtWSComponent_Server& aServer,
                                                        std::vector<TConnection>& aList) {
    // Either server line: the TCP server or the base for other transports.
    auto* server = dynamic_cast<TqvtWSServerConnectionList*>(&aServer);
    // A server of neither line adds nothing, so the broadcast then has no targets.
    if (server == nullptr) {
        return;
    }
    // The count is read once, which relies on the server's list staying unchanged during the loop;
    // `GetBroadcastTargets` holds the list lock around this call.
    const std::size_t count = server->Count();
    for (std::size_t i = 0; i < count; ++i) {
        // A context without a connection yet gives null; the test skips it.
        aList.push_back(server->ConnectionAt(i));
    }
}

// Appends the matching connections to `aList` without clearing it. Nothing is sent here, so the
// caller can write after the server's list lock has been released.
void TqvtWSProtocol_Server_Base::GetBroadcastTargets(const std::string& aChannel,
                                                     const std::string& Exclude,
                                                     const std::string& Include,
                                                     std::vector<TConnection>& aList) {
    TqvtWSComponent_Server* server = GetServer();
    if (server == nullptr) {
        return;
    }
    // Left null when the text is empty, which `IsBroadcastTarget` reads as no filter. An empty
    // list object would instead shut out every connection on the inclusion side.
    std::unique_ptr<TqvtDelimitedStringList> excludeList;
    std::unique_ptr<TqvtDelimitedStringList> includeList;
    if (!Exclude.empty()) {
        excludeList = std::make_unique<TqvtDelimitedStringList>(Exclude);
    }
    if (!Include.empty()) {
        includeList = std::make_unique<TqvtDelimitedStringList>(Include);
    }
    server->LockList();
    try {
        std::vector<TConnection> connections;
        DoGetServerConnections(*server, connections);
        for (const TConnection& connection : connections) {
            if (IsBroadcastTarget(connection, aChannel, excludeList.get(), includeList.get())) {
                aList.push_back(connection);
            }
        }
    } catch (...) {
        // `LockList` has no scope guard here, so the exception path must unlock by hand before
        // passing the exception on; otherwise the server's list would stay locked.
        server->UnLockList();
        throw;
    }
    server->UnLockList();
}

void TqvtWSProtocol_Server_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                           const std::string& Exclude, const std::string& Include) {
    TqvtWSComponent_Server* server = GetServer();
    if (server == nullptr) {
        return;
    }
    // With a broker, the filter selects connections by the broker's protocol, and the envelope's
    // ID is what tells the receiver which protocol the text belongs to.
    if (TqvtWSProtocol_Broker_Server* broker = Broker()) {
        server->Broadcast(BrokerText(aMessage), aChannel, broker->Protocol(), Exclude, Include);
        return;
    }
    const std::string guid = Guid();
    // Guid "g1" and protocol "chat" filter on "g1.chat"; an empty Guid filters on plain "chat".
    const std::string filter = guid.empty() ? Protocol() : guid + "." + Protocol();
    server->Broadcast(aMessage, aChannel, filter, Exclude, Include);
}

void TqvtWSProtocol_Server_Base::Broadcast(std::span<const std::byte> aStream,
                                           const std::string& aChannel, const std::string& Exclude,
                                           const std::string& Include, std::int32_t aSize,
                                           TwsStreaming aStreaming) {
    TqvtWSComponent_Server* server = GetServer();
    if (server == nullptr) {
        return;
    }
    if (TqvtWSProtocol_Broker_Server* broker = Broker()) {
        // Kept in a local variable because `AsBytes` gives only a view of it, which has to last
        // through the call. `aSize` and `aStreaming` then apply to the envelope's bytes, not to
        // those of `aStream`.
        const std::string envelope = BrokerStream(aStream);
        server->Broadcast(AsBytes(envelope), aChannel, broker->Protocol(), Exclude, Include, aSize,
                          aStreaming);
        return;
    }
    const std::string guid = Guid();
    const std::string filter = guid.empty() ? Protocol() : guid + "." + Protocol();
    server->Broadcast(aStream, aChannel, filter, Exclude, Include, aSize, aStreaming);
}

// Without a broker the server's own write does everything. With one, the connection is looked up
// first, because only its negotiated protocol tells whether the text needs an envelope. False
// means there is no server, the connection was not writable, or the server's own write reported
// failure.
bool TqvtWSProtocol_Server_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
    TqvtWSComponent_Server* server = GetServer();
    if (server == nullptr) {
        return false;
    }
    TqvtWSProtocol_Broker_Server* broker = Broker();
    if (broker == nullptr) {
        return server->WriteData(aGuid, aMessage);
    }
    // The lookup depends on this optimization. When it is off, or the GUID is not found, control
    // falls through to the server's write, which gets the enveloped text whatever protocol the
    // connection speaks.
    if (server->Optimizations().Connections.Enabled) {
        if (const auto connection = server->Connections().GetConnection(aGuid)) {
            // Nothing goes out on a connection still in its handshake or
            // already closing, nor a frame into an HTTP/2 connection; saying
            // so keeps callers from counting it sent.
            if (!Writable(*server, connection)) {
                return false;
            }
            // Exact comparison: a connection that negotiated the token in
            // other letters gets the plain message.
            if (connection->Protocol() == broker->Protocol()) {
                connection->WriteData(BrokerText(aMessage), 0, stmNone);
            } else {
                connection->WriteData(aMessage, 0, stmNone);
            }
            return true;
        }
    }
    return server->WriteData(aGuid, BrokerText(aMessage));
}

// The binary twin of `WriteData`, with the same choice of route. The caller's size and streaming
// mode are passed on along each path, whereas the text version gives the connection 0 and
// `stmNone`.
bool TqvtWSProtocol_Server_Base::WriteDataStream(const std::string& aGuid,
                                                 std::span<const std::byte> aStream,
                                                 std::int32_t aSize, TwsStreaming aStreaming) {
    TqvtWSComponent_Server* server = GetServer();
    if (server == nullptr) {
        return false;
    }
    TqvtWSProtocol_Broker_Server* broker = Broker();
    if (broker == nullptr) {
        return server->WriteData(aGuid, aStream, aSize, aStreaming);
    }
    if (server->Optimizations().Connections.Enabled) {
        if (const auto connection = server->Connections().GetConnection(aGuid)) {
            if (!Writable(*server, connection)) {
                return false;
            }
            // Compared exactly, as in `WriteData`, so both kinds of data reach one connection in
            // the same form.
            if (connection->Protocol() == broker->Protocol()) {
                const std::string envelope = BrokerStream(aStream);
                connection->WriteData(AsBytes(envelope), aSize, aStreaming);
            } else {
                connection->WriteData(aStream, aSize, aStreaming);
            }
            return true;
        }
    }
    const std::string envelope = BrokerStream(aStream);
    return server->WriteData(aGuid, AsBytes(envelope), aSize, aStreaming);
}

// The server is only tested for presence; the data goes straight to the connection. True says the
// write was made, not that it arrived.
bool TqvtWSProtocol_Server_Base::WriteConnectionData(const TConnection& aConnection,
                                                     const std::string& aText) {
    if (GetServer() == nullptr || !aConnection) {
        return false;
    }
    TqvtWSProtocol_Broker_Server* broker = Broker();
    if (broker == nullptr || aConnection->Protocol() != broker->Protocol()) {
        aConnection->WriteData(aText);
    } else {
        aConnection->WriteData(BrokerText(aText));
    }
    return true;
}

// Chooses between plain and enveloped bytes as `WriteConnectionData` does, but returns nothing, so
// a missing server or connection passes silently.
void TqvtWSProtocol_Server_Base::WriteConnectionStream(const TConnection& aConnection,
                                                       std::span<const std::byte> aStream) {
    if (GetServer() == nullptr || !aConnection) {
        return;
    }
    TqvtWSProtocol_Broker_Server* broker = Broker();
    if (broker == nullptr || aConnection->Protocol() != broker->Protocol()) {
        aConnection->WriteData(aStream);
    } else {
        const std::string envelope = BrokerStream(aStream);
        aConnection->WriteData(AsBytes(envelope));
    }
}

// --- TqvtWSProtocol_Subscription_Server_Base ---------------------------------

// Queued drains hold this instead of the object: `BeginDestroy` detaches the
// object under `Lock`, and a drain runs only while holding `Lock` with
// `Owner` still set.
struct TqvtWSProtocol_Subscription_Server_Base::TLife {
    TqvtCriticalSection Lock;
    TqvtWSProtocol_Subscription_Server_Base* Owner = nullptr;
};

TqvtWSProtocol_Subscription_Server_Base::TqvtWSProtocol_Subscription_Server_Base(
    std::string aProtocol)
    : TqvtWSProtocol_Server_Base(std::move(aProtocol)), FLife(std::make_shared<TLife>()) {
    // Set without the lock: no drain can have been queued before the constructor has finished.
    FLife->Owner = this;
    // By default subscriptions are announced in the calling thread, without a list or the main
    // thread.
    SetNotifyEvents(neNoSync);
}

TqvtWSProtocol_Subscription_Server_Base::~TqvtWSProtocol_Subscription_Server_Base() {
    // Must be called at this level: from the base destructor the call would reach only the base
    // version, and a queued drain would still find `Owner` set to an object that is half gone.
    BeginDestroy();
}

void TqvtWSProtocol_Subscription_Server_Base::BeginDestroy() {
    TqvtWSProtocol_Server_Base::BeginDestroy();
    // Waits for a drain running in the main thread; later drains find no owner.
    std::lock_guard guard(FLife->Lock);
    FLife->Owner = nullptr;
}

// The prefix keeps equal channel names of protocol objects with different Guids apart on one
// connection. Only the connection stores this form; `FSubscriptions` and the events use the plain
// name.
std::string TqvtWSProtocol_Subscription_Server_Base::QualifiedChannel(
    const std::string& aChannel) const {
    return Guid() + "_" + aChannel;
}

bool TqvtWSProtocol_Subscription_Server_Base::ChannelTooLong(const std::string& aChannel) const {
    const std::size_t limit = MaxChannelLength();
    // A limit of 0 switches the test off. A name of exactly the limit passes: with 100, a name of
    // 100 bytes is accepted and one of 101 refused.
    return limit > 0 && aChannel.size() > limit;
}

bool TqvtWSProtocol_Subscription_Server_Base::ChannelListTooLong(
    const std::string& aChannels) const {
    // Room for a list of names, short of what would make expanding it costly.
    constexpr std::size_t ListFactor = 64;
    const std::size_t limit = MaxChannelLength();
    // Dividing the size avoids overflow from multiplying a large limit. The division rounds down:
    // with a limit of 100, texts up to 6463 bytes pass (6463 / 64 is 100) and 6464 is the first
    // refused.
    return limit > 0 && aChannels.size() / ListFactor > limit;
}

void TqvtWSProtocol_Subscription_Server_Base::ReportRefusal(const TConnection& aConnection,
                                                            const std::string& aText) {
    // Without an `OnError` handler nothing is recorded on the connection either.
    if (IsDestroying() || !OnError) return;
    try {
        if (aConnection) {
            // The text travels on the connection, since `DoNotifyError` takes no text of its own;
            // it has to be set first.
            aConnection->SetMsgError(aText);
            DoNotifyError(aConnection);
        } else {
            DoEventError(nullptr, aText);
        }
    } catch (...) {
        // A raising handler changes nothing about the refusal.
    }
}

void TqvtWSProtocol_Subscription_Server_Base::DoBeforeSubscription(const TConnection& aConnection,
                                                                   const std::string& aChannel,
                                                                   bool& Accept) {
    const std::int32_t limit = MaxSubscriptions();
    // At the limit a connection may still ask again for a channel it holds. With a limit of 3 and
    // three channels held, a repeat of one of them goes on to the handler, while a fourth is
    // refused without asking it.
    if (limit > 0 && aConnection &&
        aConnection->SubscriptionCount() >= static_cast<std::size_t>(limit) &&
        !FSubscriptions.Holds(aChannel, aConnection->Guid())) {
        Accept = false;
        return;
    }
    if (OnBeforeSubscription) {
        OnBeforeSubscription(aConnection.get(), aChannel, Accept);
    }
}

void TqvtWSProtocol_Subscription_Server_Base::DoSubscription(const TConnection& aConnection,
                                                             const std::string& aChannel) {
    // Recorded before the event, so a handler that looks at the subscriptions already finds the
    // new one. `DoUnSubscription` likewise removes before its event.
    AddSubscription(aChannel, aConnection);
    if (OnSubscription) {
        OnSubscription(aConnection.get(), aChannel);
    }
}

void TqvtWSProtocol_Subscription_Server_Base::DoUnSubscription(const TConnection& aConnection,
                                                               const std::string& aChannel) {
    DeleteSubscription(aChannel, aConnection);
    if (OnUnSubscription) {
        OnUnSubscription(aConnection.get(), aChannel);
    }
}

void TqvtWSProtocol_Subscription_Server_Base::DoNotifySubscription(const TConnection& aConnection) {
    if (IsDestroying() || !aConnection) {
        return;
    }
    // The channel is read back from the connection, so `SetLastSubscription` must come before this
    // call, as in `SubscribeConnection`.
    Notify(TDrainKind::Subscription, aConnection, aConnection->LastSubscription());
}

void TqvtWSProtocol_Subscription_Server_Base::DoNotifyUnSubscription(
    const TConnection& aConnection) {
    if (IsDestroying() || !aConnection) {
        return;
    }
    Notify(TDrainKind::UnSubscription, aConnection, aConnection->LastUnSubscription());
}

void TqvtWSProtocol_Subscription_Server_Base::Notify(TDrainKind kind,
                                                     const TConnection& aConnection,
                                                     const std::string& aChannel) {
    const TwsNotifyEvent mode = NotifyEvents();
    // In this mode the list and the event are up to date when the call returns. In the others the
    // pair is stored and a drain is handed to the main thread.
    if (mode == neNoSync) {
        if (kind == TDrainKind::Subscription) {
            DoSubscription(aConnection, aChannel);
        } else {
            DoUnSubscription(aConnection, aChannel);
        }
        return;
    }
    TqvtWSObjectList& list =
        kind == TDrainKind::Subscription ? FNotifySubscription : FNotifyUnSubscription;
    // Added before the drain is handed over, or the drain could run first and find nothing to
    // deliver.
    list.AddNotifyObject(aConnection, aChannel);
    // Captures the shared `FLife`, not `this`: the drain may run after this object has been
    // destroyed and must still have a lock and an owner field to look at.
    TThreadMethod drain = [life = FLife, kind] {
        std::lock_guard guard(life->Lock);
        if (life->Owner != nullptr) {
            life->Owner->Drain(kind);
        }
    };
    if (mode == neSynchronous) {
        SynchronizeWithMainThread(std::move(drain));
    } else {
        QueueToMainThread(std::move(drain));
    }
}

void TqvtWSProtocol_Subscription_Server_Base::Drain(TDrainKind kind) {
    if (IsDestroying()) {
        return;
    }
    const bool subscription = kind == TDrainKind::Subscription;
    TqvtWSObjectList& list = subscription ? FNotifySubscription : FNotifyUnSubscription;
    // Handlers run under the list's lock: a thread adding a notification
    // meanwhile waits, and the drain queued with it delivers it.
    TqvtWSObjectList::TLocked items(list);
    bool& running = subscription ? FAsyncSubscription : FAsyncUnSubscription;
    if (running) {
        // Entered again from a handler of this very drain.
        return;
    }
    running = true;
    // Clears the flag also when a handler throws; a flag left set would make later drains of this
    // kind return at once.
    const TFlagReset reset(running);
    while (!items->empty()) {
        const std::shared_ptr<TqvtWSNotifyObject> item = items->back();
        if (subscription) {
            DoSubscription(item->Connection, item->Text);
        } else {
            DoUnSubscription(item->Connection, item->Text);
        }
        items->pop_back();
    }
}

void TqvtWSProtocol_Subscription_Server_Base::AddSubscription(const std::string& aChannel,
                                                              const TConnection& aConnection) {
    if (!aConnection) {
        return;
    }
    auto item = std::make_shared<TqvtQueueItemChannel>();
    item->SetConnection(aConnection);
    item->SetQueue(aChannel);
    // Refused (and dropped) when the connection already holds the channel.
    static_cast<void>(FSubscriptions.AddItem(item));
}

void TqvtWSProtocol_Subscription_Server_Base::DeleteSubscription(const std::string& aChannel,
                                                                 const TConnection& aConnection) {
    if (!aConnection) {
        return;
    }
    static_cast<void>(FSubscriptions.DeleteItem(aChannel, aConnection->Guid()));
}

void TqvtWSProtocol_Subscription_Server_Base::UnSubscribeAll(const TConnection& aConnection) {
    if (!aConnection) {
        return;
    }
    std::vector<std::shared_ptr<TqvtQueueItemChannel>> items;
    // The channels are copied out first because `DeleteSubscription` changes `FSubscriptions`
    // inside the loop.
    FSubscriptions.GetChannels(aConnection->Guid(), items);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const std::string channel = (*it)->Queue();
        // Here the event comes before the removal, the reverse of `DoUnSubscription`, so the
        // handler still finds the connection subscribed. It runs in the calling thread whatever
        // `NotifyEvents` says.
        if (OnUnSubscription) {
            OnUnSubscription(aConnection.get(), channel);
        }
        aConnection->DoUnSubscribe(QualifiedChannel(channel));
        DeleteSubscription(channel, aConnection);
    }
}

// Turns a client's text into channel names. With masks on, "news*" yields the existing "news1" and
// "news2"; if nothing matches, the text itself is taken, split at commas. `aList` must come in
// empty: a name already in it counts as a match and suppresses that fallback.
void TqvtWSProtocol_Subscription_Server_Base::ExpandChannels(const std::string& aChannel,
                                                             std::vector<std::string>& aList) {
    if (UseMatchesMask()) {
        // Holds the list's lock for the whole scan, so channels cannot come or go under the
        // iterators.
        TqvtQueueListChannels::TLocked queues(FSubscriptions);
        for (auto it = queues->rbegin(); it != queues->rend(); ++it) {
            if (!*it) continue;  // the place of a channel that has gone
            const std::string name = (*it)->QueueName();
            bool matches = false;
            try {
                matches = MatchesMaskText(name, aChannel);
            } catch (const EMaskError&) {
                // A client's malformed mask names no channel; the text is
                // then taken as it stands below.
                break;
            }
            if (matches && std::find(aList.begin(), aList.end(), name) == aList.end()) {
                aList.push_back(name);
            }
        }
    }
    if (!aList.empty()) {
        return;
    }
    if (aChannel.find(',') == std::string::npos) {
        aList.push_back(aChannel);
    } else {
        aList = detail::SplitProtocolOffer(aChannel);
    }
}

// The cheap length test comes first, then the limit and the handler, and only then is the
// connection changed. True means the connection holds the channel; with queued notification
// `FSubscriptions` and `OnSubscription` follow later, in the main thread.
bool TqvtWSProtocol_Subscription_Server_Base::SubscribeConnection(const TConnection& aConnection,
                                                                  const std::string& aChannel) {
    if (!aConnection) {
        return false;
    }
    if (ChannelTooLong(aChannel)) {
        ReportRefusal(aConnection, MsgChannelNameTooLong);
        return false;
    }
    bool accept = true;
    DoBeforeSubscription(aConnection, aChannel, accept);
    if (!accept) {
        return false;
    }
    // Qualified whatever the channel's first character.
    const std::string qualified = QualifiedChannel(aChannel);
    aConnection->DoSubscribe(qualified);
    // `DoSubscribe` gives no result, so success is read back from the connection; a failed join is
    // not announced.
    if (!aConnection->Subscribed(qualified)) {
        return false;
    }
    aConnection->SetLastSubscription(aChannel);
    DoNotifySubscription(aConnection);
    return true;
}

bool TqvtWSProtocol_Subscription_Server_Base::UnSubscribeConnection(const TConnection& aConnection,
                                                                    const std::string& aChannel) {
    if (!aConnection) {
        return false;
    }
    // Leaving a channel is never refused: the before-subscription question
    // belongs to joining only. A name too long to have been joined is not
    // looked for.
    if (ChannelTooLong(aChannel)) {
        ReportRefusal(aConnection, MsgChannelNameTooLong);
        return false;
    }
    const std::string qualified = QualifiedChannel(aChannel);
    aConnection->DoUnSubscribe(qualified);
    // Success means the channel is no longer held, so leaving a channel that was not joined also
    // returns true and raises the notification.
    if (aConnection->Subscribed(qualified)) {
        return false;
    }
    aConnection->SetLastUnSubscription(aChannel);
    DoNotifyUnSubscription(aConnection);
    return true;
}

void TqvtWSProtocol_Subscription_Server_Base::DoEventDisconnect(const TConnection& connection,
                                                                std::int32_t code) {
    // Done before the base event, so the unsubscription handlers run ahead of the disconnect
    // handling and the GUID leaves no entries in `FSubscriptions`.
    UnSubscribeAll(connection);
    TqvtWSProtocol_Server_Base::DoEventDisconnect(connection, code);
}

// --- TqvtWSProtocol_Acknowledgment_Server_Base --------------------------------

TqvtWSProtocol_Acknowledgment_Server_Base::TqvtWSProtocol_Acknowledgment_Server_Base(
    std::string aProtocol)
    : TqvtWSProtocol_Server_Base(std::move(aProtocol)) {}

TqvtWSProtocol_Acknowledgment_Server_Base::~TqvtWSProtocol_Acknowledgment_Server_Base() {
    BeginDestroy();
}

void TqvtWSProtocol_Acknowledgment_Server_Base::BeginDestroy() {
    TqvtWSProtocol_Server_Base::BeginDestroy();
    // The list's handlers call into the deriving class: wait for a running
    // pass here, while that class is still whole.
    if (TqvtWSAckMessageList* list = ExistingList()) list->Stop();
}

// Null until `GetAcknowledgmentList` has made the list. The pointer stays good after the lock is
// released because the list, once made, is not replaced here.
TqvtWSAckMessageList* TqvtWSProtocol_Acknowledgment_Server_Base::ExistingList() {
    std::lock_guard guard(FListLock);
    return FAcknowledgmentList.get();
}

TqvtWSAckMessageList& TqvtWSProtocol_Acknowledgment_Server_Base::GetAcknowledgmentList() {
    std::lock_guard guard(FListLock);
    if (!FAcknowledgmentList) {
        auto list = std::make_unique<TqvtWSAckMessageList>();
        // The handlers capture `this` without owning it, which holds only because `BeginDestroy`
        // stops the timer first. They are set before the list is stored, and so before `Start`, as
        // the list requires.
        list->OnMessage = [this](TqvtWSConnection* aConnection, const std::string& aText) {
            // The list holds the connection during the call.
            DoAcknowledgmentMessage(
                aConnection != nullptr ? aConnection->SharedFromThis() : nullptr, aText);
        };
        list->OnException = [this](TqvtTimer* Sender, const std::exception& E) {
            DoAcknowledgmentException(Sender, E);
        };
        FAcknowledgmentList = std::move(list);
    }
    return *FAcknowledgmentList;
}

void TqvtWSProtocol_Acknowledgment_Server_Base::Loaded() {
    TqvtWSProtocol_Server_Base::Loaded();
    if (IsDestroying() || !FAcknowledgment.Enabled) return;
    TqvtWSAckMessageList& list = GetAcknowledgmentList();
    // Set before `Start`, which reads the interval at that moment; an interval of 0 or less leaves
    // no timer running.
    list.SetInterval(FAcknowledgment.Interval);
    list.SetTimeout(FAcknowledgment.Timeout);
    list.Start();
}

void TqvtWSProtocol_Acknowledgment_Server_Base::DoAcknowledgmentException(TqvtTimer* /*Sender*/,
                                                                          const std::exception& E) {
    // Called from the timer's handler, where `E` is the exception in flight.
    DoEventException(nullptr, E.what(), std::current_exception());
}

// Empty here: a deriving class overrides it to send the text. Without an override a due entry only
// has its date renewed and nothing goes out.
void TqvtWSProtocol_Acknowledgment_Server_Base::DoAcknowledgmentMessage(
    const TConnection& /*aConnection*/, const std::string& /*aText*/) {}

void TqvtWSProtocol_Acknowledgment_Server_Base::DoEventDisconnect(const TConnection& connection,
                                                                  std::int32_t code) {
    // The entries go before the disconnect event, so its handlers no longer find messages waiting
    // for this connection.
    if (TqvtWSAckMessageList* list = ExistingList()) list->DeleteConnection(connection);
    TqvtWSProtocol_Server_Base::DoEventDisconnect(connection, code);
}

void TqvtWSProtocol_Acknowledgment_Server_Base::DoProtocolDisconnect(
    const TConnection& connection) {
    TqvtWSProtocol_Server_Base::DoProtocolDisconnect(connection);
    // Either disconnect path may come first; a second `DeleteConnection` for the same connection
    // finds nothing to remove.
    if (TqvtWSAckMessageList* list = ExistingList()) list->DeleteConnection(connection);
}

}  // namespace qvt
