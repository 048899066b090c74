/*
 * Binds a subprotocol object to a client component, lets its writes travel through an optional
 * broker, and on top of that tracks the subscribed channels. Events come up from the client into
 * the connect, disconnect and notify methods, while writes go down through `GetClient`, which
 * picks the broker's client or the object's own. Client and broker are atomic pointers that are
 * merely stored during loading, with `Loaded` registering them afterwards, and their setters do
 * nothing once the object is being destroyed. Subscription events either run at once or wait in a
 * list that a drain in the main thread empties.
 */
#include "protocols/qvtWebSocket_Protocol_Base_Client.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <mutex>
#include <utility>

#include "core/qvtBase_Scope.h"
#include "core/qvtWebSocket_Connection.h"
#include "core/qvtWebSocket_Helpers.h"
#include "core/qvtWebSocket_RouteTarget.h"
#include "protocols/codec/qvtWebSocket_Protocol_Broker_Message.h"
#include "protocols/qvtWebSocket_Protocol_Broker_Client.h"

namespace qvt {

using detail::TFlagReset;

// --- TqvtWSProtocol_Client ---------------------------------------------------

TqvtWSProtocol_Client::TqvtWSProtocol_Client(std::string aProtocol)
    : TqvtWSProtocol(std::move(aProtocol)) {}

// `BeginDestroy` runs ahead of the store so that `SetClient` finds `IsDestroying` and cannot put a
// client back. A virtual call in a destructor reaches only the version of the class being
// destroyed or its bases, which is why each level here makes the call itself.
TqvtWSProtocol_Client::~TqvtWSProtocol_Client() {
    BeginDestroy();
    FClient.store(nullptr);
}

// Leaves the previous client before joining the new one, so the object is not registered with
// both. Setting the same client again skips the registration but still stores and links it.
void TqvtWSProtocol_Client::SetClient(TqvtWSComponent_WSClient* value) {
    if (IsDestroying()) return;
    TqvtWSComponent_WSClient* previous = FClient.load();
    if (!IsLoading() && !IsDesigning() && value != previous) {
        if (previous != nullptr) previous->RemoveProtocolObject(this);
        if (value != nullptr) value->AddProtocolObject(this);
    }
    // Taken only after the add and remove calls have returned; it covers the store and the link
    // together.
    std::lock_guard guard(detail::RegistryLock());
    FClient.store(value);
    // Watch the new client: when it is destroyed, `Client` becomes null.
    LinkComponent(value);
}

void TqvtWSProtocol_Client::Loaded() {
    TqvtWSProtocol::Loaded();
    // Does what `SetClient` left out while loading; without it a client set at that time would be
    // stored but not know this object.
    if (TqvtWSComponent_WSClient* client = FClient.load()) client->AddProtocolObject(this);
}

// Reacts only when the component is the current client. Notices about other components, such as a
// client that was replaced earlier, leave `FClient` as it is.
void TqvtWSProtocol_Client::DoComponentFreed(TqvtWSComponent* component) {
    TqvtWSComponent_WSClient* client = FClient.load();
    if (client != nullptr && static_cast<TqvtWSComponent*>(client) == component) {
        FClient.store(nullptr);
    }
}

// The inherited event comes first, so if it throws, the watchdog keeps running and its count is
// not reset. Setting the count to 0 gives the next disconnect the full number of attempts again.
void TqvtWSProtocol_Client::DoEventConnect(const TConnection& connection) {
    TqvtWSProtocol::DoEventConnect(connection);
    if (DoKeepWatchDog()) return;
    if (TqvtWSComponent_WSClient* client = FClient.load()) {
        client->StopWatchDog();
        client->SetWatchDogAttempts(0);
    }
}

void TqvtWSProtocol_Client::DoEventDisconnect(const TConnection& connection, std::int32_t code) {
    // The exception is kept rather than passed on at once, because leaving here would skip the
    // heartbeat and watchdog calls below. It is rethrown as the last step.
    std::exception_ptr failure;
    try {
        TqvtWSProtocol::DoEventDisconnect(connection, code);
    } catch (...) {
        failure = std::current_exception();
    }
    TqvtWSComponent_WSClient* client = FClient.load();
    if (client != nullptr && !client->IsDestroying()) {
        client->StopHeartBeatTimeout();
        client->StopHeartBeat();
        // A watchdog that has used up its attempts stays stopped.
        const std::int32_t attempts = client->WatchDog().Attempts;
        // `Attempts` below 1 means no limit. With `Attempts` 3, a count of 2 still starts the
        // watchdog and a count of 3 does not.
        if (client->WatchDogEnabled() && (attempts < 1 || client->WatchDogAttempts() < attempts)) {
            client->StartWatchDog();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void TqvtWSProtocol_Client::DoDestroyConnection(const TConnection& connection) {
    if (TqvtWSComponent_WSClient* client = FClient.load()) {
        client->DoDestroyConnection(connection);
        return;
    }
    TqvtWSProtocol::DoDestroyConnection(connection);
}

void TqvtWSProtocol_Client::DoNotifyBinary(const TConnection& connection) {
    TqvtWSComponent_WSClient* client = FClient.load();
    // Applies only with a connection, a text object and a client that has `RFC6455` off; otherwise
    // the inherited binary handling runs. The return after `DoNotifyMessage` keeps the same bytes
    // from being notified a second time as binary.
    if (connection && MsgType() == msgText && client != nullptr &&
        !client->Specifications().RFC6455) {
        // Raw TCP carries no message types: the bytes are the text as it
        // stands (UTF-8, the same as the single-byte code page for ASCII).
        connection->SetMsgReceived(connection->MsgBinaryReceived());
        DoNotifyMessage(connection);
        return;
    }
    TqvtWSProtocol::DoNotifyBinary(connection);
}

// --- TqvtWSProtocol_Client_Base ----------------------------------------------

TqvtWSProtocol_Client_Base::TqvtWSProtocol_Client_Base(std::string aProtocol)
    : TqvtWSProtocol_Client(std::move(aProtocol)) {}

TqvtWSProtocol_Client_Base::~TqvtWSProtocol_Client_Base() {
    BeginDestroy();
    // The exchange empties `FBroker` before the broker is told, so the reference is already gone
    // while the broker unregisters this object.
    if (TqvtWSProtocol_Broker_Client* broker = FBroker.exchange(nullptr)) {
        broker->DoUnRegisterProtocol(this);
    }
}

void TqvtWSProtocol_Client_Base::SetBroker(TqvtWSProtocol_Broker_Client* value) {
    if (IsDestroying()) return;
    // Stored before any registration, so a `GetClient` call made while the broker registers this
    // object already sees the new broker. While loading, the method ends after this store and
    // `Loaded` registers.
    TqvtWSProtocol_Broker_Client* previous = FBroker.exchange(value);
    if (IsLoading() || IsDesigning() || value == previous) return;
    if (previous != nullptr) previous->DoUnRegisterProtocol(this);
    if (value != nullptr) value->DoRegisterProtocol(this);
}

void TqvtWSProtocol_Client_Base::DoBrokerFreed(TqvtWSProtocol_Broker_Client* aBroker) {
    TqvtWSProtocol_Broker_Client* expected = aBroker;
    // Clears the reference only if it still names the broker that is going. When `SetBroker` has
    // meanwhile stored another one, the exchange fails and the new broker stays.
    FBroker.compare_exchange_strong(expected, nullptr);
}

void TqvtWSProtocol_Client_Base::Loaded() {
    TqvtWSProtocol_Client::Loaded();
    if (TqvtWSProtocol_Broker_Client* broker = FBroker.load()) broker->DoRegisterProtocol(this);
}

TqvtWSComponent_WSClient* TqvtWSProtocol_Client_Base::GetClient() const {
    // A broker takes precedence even when it has no client: the result is then null, not this
    // object's own `Client`, and the write is dropped.
    if (TqvtWSProtocol_Broker_Client* broker = FBroker.load()) return broker->Client();
    return Client();
}

std::string TqvtWSProtocol_Client_Base::BrokerEnvelopeID() const {
    // With the guid "a1" and the protocol "chat" the ID is "a1.chat". The guid keeps two objects
    // of the same protocol on one broker apart.
    return Guid() + "." + Protocol();
}

void TqvtWSProtocol_Client_Base::WriteData(const std::string& aText) {
    TqvtWSComponent_WSClient* client = GetClient();
    if (client == nullptr) return;
    if (FBroker.load() == nullptr) {
        client->WriteData(aText, 0, stmNone);
        return;
    }
    // An envelope of this write's own: writers in several threads never share one.
    TqvtWSBrokerMessage envelope;
    envelope.SetID(BrokerEnvelopeID());
    envelope.SetText(aText);
    client->WriteData(envelope.Write(), 0, stmNone);
}

void TqvtWSProtocol_Client_Base::WriteData(std::span<const std::byte> aStream, std::int32_t aSize,
                                           TwsStreaming aStreaming) {
    TqvtWSComponent_WSClient* client = GetClient();
    if (client == nullptr) return;
    if (FBroker.load() == nullptr) {
        client->WriteData(aStream, aSize, aStreaming);
        return;
    }
    // The stream is copied because the envelope is written into this buffer, and the caller's
    // bytes are a read-only view.
    std::string data(reinterpret_cast<const char*>(aStream.data()), aStream.size());
    TqvtWSBrokerBinary envelope;
    envelope.SetID(BrokerEnvelopeID());
    envelope.Write(data);
    // A size counts the caller's bytes; the envelope's header travels with them.
    const auto header = static_cast<std::int32_t>(data.size() - aStream.size());
    // If the envelope adds 40 bytes to a stream of 1000, a size of 1000 goes out as 1040. A size
    // of 0 or less carries no byte count and is passed on unchanged.
    client->WriteData(std::as_bytes(std::span<const char>(data.data(), data.size())),
                      aSize > 0 ? aSize + header : aSize, aStreaming);
}

// --- TqvtWSProtocol_Subscription_Client_Base ---------------------------------

// Queued drains hold this instead of the object: `BeginDestroy` detaches the
// object under `Lock`, and a drain runs only while holding `Lock` with
// `Owner` still set.
struct TqvtWSProtocol_Subscription_Client_Base::TLife {
    TqvtCriticalSection Lock;
    // Read and cleared only under `Lock`, apart from the constructor, which sets it before any
    // drain can exist.
    TqvtWSProtocol_Subscription_Client_Base* Owner = nullptr;
};

TqvtWSProtocol_Subscription_Client_Base::TqvtWSProtocol_Subscription_Client_Base(
    std::string aProtocol)
    : TqvtWSProtocol_Client_Base(std::move(aProtocol)), FLife(std::make_shared<TLife>()) {
    FLife->Owner = this;
}

TqvtWSProtocol_Subscription_Client_Base::~TqvtWSProtocol_Subscription_Client_Base() {
    BeginDestroy();
}

void TqvtWSProtocol_Subscription_Client_Base::BeginDestroy() {
    TqvtWSProtocol_Client_Base::BeginDestroy();
    // Waits for a drain running in the main thread; later drains find no owner.
    std::lock_guard guard(FLife->Lock);
    FLife->Owner = nullptr;
}

std::vector<std::string> TqvtWSProtocol_Subscription_Client_Base::Subscriptions() {
    std::lock_guard guard(CS(SubscriptionsLock));
    return FSubscriptions;
}

void TqvtWSProtocol_Subscription_Client_Base::AddSubscription(const std::string& aChannel) {
    std::lock_guard guard(CS(SubscriptionsLock));
    // The set decides whether the channel is new, and both containers change under one lock so
    // they keep the same names. A repeated channel keeps its first position.
    if (FSubscriptionSet.insert(aChannel).second) FSubscriptions.push_back(aChannel);
}

void TqvtWSProtocol_Subscription_Client_Base::DeleteSubscription(const std::string& aChannel) {
    std::lock_guard guard(CS(SubscriptionsLock));
    if (FSubscriptionSet.erase(aChannel) == 0) return;
    // From the back: the disconnect leaves the channels last first.
    const auto it = std::find(FSubscriptions.rbegin(), FSubscriptions.rend(), aChannel);
    // A reverse iterator's `base` points one element further on, hence the step. In {a, b, c} with
    // `it` at b, `it.base()` is c and `std::next(it).base()` is b, the one to erase.
    FSubscriptions.erase(std::next(it).base());
}

void TqvtWSProtocol_Subscription_Client_Base::DoNotifySubscription(const TConnection& connection) {
    if (IsDestroying() || !connection) return;
    const std::string channel = connection->LastSubscription();
    // Listed before the event, so an `OnSubscription` run at once already finds the channel in
    // `Subscriptions`. The event is raised for a repeated channel too.
    AddSubscription(channel);
    Notify(TDrainKind::Subscription, connection, channel);
}

void TqvtWSProtocol_Subscription_Client_Base::DoNotifyUnSubscription(
    const TConnection& connection) {
    if (IsDestroying() || !connection) return;
    const std::string channel = connection->LastUnSubscription();
    // Removed before the event, the reverse of `UnSubscribeAll`, where the handler still finds the
    // channel listed.
    DeleteSubscription(channel);
    Notify(TDrainKind::UnSubscription, connection, channel);
}

void TqvtWSProtocol_Subscription_Client_Base::Notify(TDrainKind kind, const TConnection& connection,
                                                     const std::string& aChannel) {
    const TwsNotifyEvent mode = NotifyEvents();
    if (mode == neNoSync) {
        const TqvtWSSubscriptionEvent& handler =
            kind == TDrainKind::Subscription ? OnSubscription : OnUnSubscription;
        if (handler) handler(connection.get(), aChannel);
        return;
    }
    TqvtWSObjectList& list =
        kind == TDrainKind::Subscription ? FNotifySubscription : FNotifyUnSubscription;
    // The item must be in the list before the drain is handed over; otherwise the drain could run
    // first, find nothing and leave the item waiting for a later one.
    list.AddNotifyObject(connection, aChannel);
    TThreadMethod drain = [life = FLife, kind] {
        std::lock_guard guard(life->Lock);
        if (life->Owner != nullptr) life->Owner->Drain(kind);
    };
    if (mode == neSynchronous) {
        SynchronizeWithMainThread(std::move(drain));
    } else {
        QueueToMainThread(std::move(drain));
    }
}

void TqvtWSProtocol_Subscription_Client_Base::Drain(TDrainKind kind) {
    if (IsDestroying()) return;
    const bool subscription = kind == TDrainKind::Subscription;
    TqvtWSObjectList& list = subscription ? FNotifySubscription : FNotifyUnSubscription;
    TqvtWSObjectList::TLocked items(list);
    bool& running = subscription ? FAsyncSubscription : FAsyncUnSubscription;
    // Entered again from a handler of this very drain: the running one delivers.
    if (running) return;
    running = true;
    const TFlagReset reset(running);
    const TqvtWSSubscriptionEvent& handler = subscription ? OnSubscription : OnUnSubscription;
    // One drain delivers everything waiting, taking from the back. With A, B and C queued before
    // the first drain runs, it delivers C, B, A and the two remaining drains find an empty list.
    while (!items->empty()) {
        const std::shared_ptr<TqvtWSNotifyObject> item = items->back();
        items->pop_back();
        if (handler) handler(item->Connection.get(), item->Text);
    }
}

// Raises the events directly in the calling thread, whatever the notify mode. `DeleteSubscription`
// takes the same lock again while it is held here, so that lock has to be re-entrant.
void TqvtWSProtocol_Subscription_Client_Base::UnSubscribeAll(const TConnection& connection) {
    std::lock_guard guard(CS(SubscriptionsLock));
    // A copy is walked: a handler may subscribe or leave meanwhile.
    const std::vector<std::string> channels = FSubscriptions;
    for (auto it = channels.rbegin(); it != channels.rend(); ++it) {
        if (OnUnSubscription) OnUnSubscription(connection.get(), *it);
        DeleteSubscription(*it);
    }
}

void TqvtWSProtocol_Subscription_Client_Base::DoEventDisconnect(const TConnection& connection,
                                                                std::int32_t code) {
    // Done before the inherited part, which may start the watchdog, so the old connection's
    // channels are gone before a reconnect begins.
    UnSubscribeAll(connection);
    TqvtWSProtocol_Client_Base::DoEventDisconnect(connection, code);
}

}  // namespace qvt
