/*
 * Routes a connection's events to the registered objects that should get them and runs the
 * component's timers. An event whose connection names a subprotocol goes to the matching protocol
 * objects; without one it goes to the API object, the component's own handlers or both. Registry
 * changes happen under the registry lock, while handlers run outside it, with an entry guard on
 * each chosen object so that it cannot finish its destruction meanwhile. Component and objects are
 * linked in both directions, so whichever goes first unhooks itself from the other. Handshakes and
 * the heartbeat and watchdog timers follow the same notify mode as the component.
 */
#include "core/qvtWebSocket_WSComponent.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/qvtWebSocket_API.h"
#include "core/qvtWebSocket_Helpers.h"
#include "core/qvtWebSocket_Protocol.h"

namespace qvt {

// The callbacks hold a bare `this`, so the timers must be released before the object goes;
// `BeginDestroy` does that.
TqvtWSComponent::TqvtWSComponent()
    : FHeartBeatTimer([this] { OnHeartBeatEvent(); },
                      [this](const std::exception& e) { OnHeartBeatExceptionEvent(e); }),
      FHeartBeatTimeoutTimer(
          [this] { OnHeartBeatTimeoutEvent(); },
          [this](const std::exception& e) { OnHeartBeatTimeoutExceptionEvent(e); }),
      FWatchDogTimer([this] { OnWatchDogEvent(); },
                     [this](const std::exception& e) { OnWatchDogExceptionEvent(e); }) {}

TqvtWSComponent::~TqvtWSComponent() {
    BeginDestroy();
    // The objects this component made leave with it; they no longer know it.
    std::vector<std::unique_ptr<TqvtWSProtocol>> owned;
    {
        // The objects are only moved out under the lock. They are destroyed when `owned` goes out
        // of scope, after the lock is released, because each destructor waits for the threads
        // still inside its object, and such a thread may itself need the registry lock.
        std::lock_guard guard(detail::RegistryLock());
        owned.swap(FOwnedProtocols);
    }
}

// Unhooks both directions of every link in one hold of the lock, so no other thread sees a
// half-removed component. A second call finds `FLinked` empty and has nothing left to unhook.
void TqvtWSComponent::BeginDestroy() {
    TqvtWSComponent_Base::BeginDestroy();
    {
        std::lock_guard guard(detail::RegistryLock());
        // `DoComponentFreed` runs while this loop walks `FLinked`, so an override must not add or
        // remove links of this component. Calling back into methods that take the registry lock is
        // possible, since that lock is recursive.
        for (detail::TRouteTarget* target : FLinked) {
            target->DoComponentFreed(this);
            auto& links = target->FComponents;
            links.erase(std::remove(links.begin(), links.end(), this), links.end());
        }
        FLinked.clear();
        FProtocols.clear();
        FAPI = nullptr;
    }
    // The ticks call the derived class, which is about to go.
    ReleaseHeartBeatTimers();
    static_cast<void>(FWatchDogTimer.Release());
}

// --- Registry -----------------------------------------------------------------

void TqvtWSComponent::DoLinkTarget(detail::TRouteTarget* target) {
    // One object may be registered several times, or stay linked after being unregistered; a
    // single link is enough to unhook it.
    if (std::find(FLinked.begin(), FLinked.end(), target) == FLinked.end()) {
        FLinked.push_back(target);
    }
}

// Called from the dying object's `BeginDestroy` with the registry lock held. That caller is
// walking its own `FComponents` and clears it afterwards, so this method leaves that list alone.
void TqvtWSComponent::DoTargetFreed(detail::TRouteTarget* target) {
    FLinked.erase(std::remove(FLinked.begin(), FLinked.end(), target), FLinked.end());
    // Drops each entry of the object, as the list may hold it more than once. Only addresses are
    // compared, after conversion to the common base; the object, already being destroyed, is not
    // called.
    FProtocols.erase(std::remove_if(FProtocols.begin(), FProtocols.end(),
                                    [target](TqvtWSProtocol* object) {
                                        return static_cast<detail::TRouteTarget*>(object) == target;
                                    }),
                     FProtocols.end());
    if (FAPI != nullptr && static_cast<detail::TRouteTarget*>(FAPI) == target) {
        FAPI = nullptr;
    }
}

bool TqvtWSComponent::IsProtocolMatch(const std::string& aProtocol,
                                      const TqvtWSProtocol& aObject) const {
    return detail::ProtocolMatches(aProtocol, aObject.Protocol(), aObject.Guid());
}

// Does not take ownership and does not look for duplicates: an object added twice has two entries,
// and an event sent to all matches reaches it twice.
void TqvtWSComponent::AddProtocolObject(TqvtWSProtocol* aObject) {
    if (aObject == nullptr) {
        return;
    }
    aObject->SetNotifyEvents(NotifyEvents());
    std::lock_guard guard(detail::RegistryLock());
    // Tested under the same lock that both `BeginDestroy` methods take to unhook, so that an
    // object or component on its way out is not linked again behind their back.
    if (IsDestroying() || aObject->IsDestroying()) {
        return;
    }
    FProtocols.push_back(aObject);
    aObject->LinkComponent(this);
}

// The new object gets the component's handlers as they are set at this moment, so assign them
// before calling. The component keeps ownership: the returned pointer is valid until
// `RemoveProtocolByName` destroys the object or the component goes.
TqvtWSProtocol* TqvtWSComponent::AddProtocolByName(const std::string& aProtocol) {
    auto object = std::make_unique<TqvtWSProtocol>(aProtocol);
    object->OnConnect = OnConnect;
    object->OnDisconnect = OnDisconnect;
    object->OnMessage = OnMessage;
    object->OnBinary = OnBinary;
    object->OnFragmented = OnFragmented;
    object->OnError = OnError;
    object->OnException = OnException;
    TqvtWSProtocol* result = object.get();
    {
        std::lock_guard guard(detail::RegistryLock());
        FOwnedProtocols.push_back(std::move(object));
    }
    AddProtocolObject(result);
    return result;
}

// Takes out one entry, the first, and destroys nothing. The link stays, so the object can still
// unhook itself when it dies, and an object made by `AddProtocolByName` remains owned by the
// component.
void TqvtWSComponent::RemoveProtocolObject(TqvtWSProtocol* aObject) {
    std::lock_guard guard(detail::RegistryLock());
    const auto at = std::find(FProtocols.begin(), FProtocols.end(), aObject);
    if (at != FProtocols.end()) {
        FProtocols.erase(at);
    }
}

void TqvtWSComponent::RemoveProtocolByName(const std::string& aProtocol) {
    std::vector<std::unique_ptr<TqvtWSProtocol>> released;
    {
        std::lock_guard guard(detail::RegistryLock());
        // Counts down so that erasing an entry does not shift those still to be visited. The name
        // is compared with `Protocol()` directly, not through `IsProtocolMatch`, so a GUID does
        // not select an object here.
        for (auto i = FProtocols.size(); i-- > 0;) {
            TqvtWSProtocol* object = FProtocols[i];
            if (object->Protocol() != aProtocol) {
                continue;
            }
            FProtocols.erase(FProtocols.begin() + static_cast<std::ptrdiff_t>(i));
            // Only what this component made is its to destroy; an object of
            // the application is only unregistered (it is freed by its owner).
            const auto owned = std::find_if(FOwnedProtocols.begin(), FOwnedProtocols.end(),
                                            [object](const auto& p) { return p.get() == object; });
            // An owned object is given up only with its last entry. With entries A, B, A and the
            // name of A, index 2 is erased first but A is still found at index 0, so it stays
            // alive; once index 0 is erased too, it moves to `released`.
            if (owned != FOwnedProtocols.end() &&
                std::find(FProtocols.begin(), FProtocols.end(), object) == FProtocols.end()) {
                released.push_back(std::move(*owned));
                FOwnedProtocols.erase(owned);
            }
        }
    }
    // Destroyed without the registry lock: each waits for routing threads
    // still inside it.
    released.clear();
}

void TqvtWSComponent::RegisterAPI(TqvtWSAPI* aObject) {
    if (aObject == nullptr) {
        return;
    }
    aObject->SetNotifyEvents(NotifyEvents());
    std::lock_guard guard(detail::RegistryLock());
    if (IsDestroying() || aObject->IsDestroying()) {
        return;
    }
    // There is one API object at a time, so a new one replaces the former, which is neither
    // destroyed nor unlinked.
    FAPI = aObject;
    aObject->LinkComponent(this);
}

void TqvtWSComponent::UnRegisterAPI(TqvtWSAPI* aObject) {
    std::lock_guard guard(detail::RegistryLock());
    // An object that has already been replaced does not unregister its successor.
    if (FAPI == aObject) {
        FAPI = nullptr;
    }
}

// Lists the objects in registration order. The names are copied under the lock, and the offer is
// built from the copies after it is released.
std::string TqvtWSComponent::GetProtocols() const {
    std::vector<detail::TOfferedProtocol> offered;
    {
        std::lock_guard guard(detail::RegistryLock());
        for (const TqvtWSProtocol* object : FProtocols) {
            offered.push_back({object->Protocol(), object->Guid()});
        }
    }
    return detail::BuildProtocolOffer(offered);
}

std::vector<TqvtWSProtocol*> TqvtWSComponent::ProtocolObjects() const {
    std::lock_guard guard(detail::RegistryLock());
    // Returns a copy of bare pointers without entry guards; the caller must make sure the objects
    // outlive its use of them. `ForEachProtocolObject` provides that protection itself.
    return FProtocols;
}

TqvtWSAPI* TqvtWSComponent::API() const {
    std::lock_guard guard(detail::RegistryLock());
    return FAPI;
}

// Works on a snapshot, so `visit` may register or remove entries without disturbing the walk. The
// calling thread counts as inside all the collected objects until the method returns; destroying
// one of them from `visit` aborts the process in `WaitIdle`.
void TqvtWSComponent::ForEachProtocolObject(const std::function<void(TqvtWSProtocol&)>& visit) {
    std::vector<TTargetRef<TqvtWSProtocol>> objects;
    {
        std::lock_guard guard(detail::RegistryLock());
        for (TqvtWSProtocol* object : FProtocols) {
            objects.push_back({object, detail::TRouteTarget::TEntryGuard(*object)});
        }
    }
    for (auto& ref : objects) {
        visit(*ref.Object);
    }
}

// The guards are taken under the lock, while the objects are known to be registered, and leave
// with the returned vector. The caller must keep that vector for as long as it uses the objects.
std::vector<TqvtWSComponent::TTargetRef<TqvtWSProtocol>> TqvtWSComponent::MatchingObjects(
    const std::string& protocol, bool firstOnly) {
    std::vector<TTargetRef<TqvtWSProtocol>> matches;
    std::lock_guard guard(detail::RegistryLock());
    for (TqvtWSProtocol* object : FProtocols) {
        if (IsProtocolMatch(protocol, *object)) {
            matches.push_back({object, detail::TRouteTarget::TEntryGuard(*object)});
            if (firstOnly) {
                break;
            }
        }
    }
    return matches;
}

TqvtWSComponent::TTargetRef<TqvtWSAPI> TqvtWSComponent::TakeAPI() {
    std::lock_guard guard(detail::RegistryLock());
    if (FAPI == nullptr) {
        // No API object: the result has a null `Object` and a guard that counts nothing.
        return {};
    }
    return {FAPI, detail::TRouteTarget::TEntryGuard(*FAPI)};
}

// Gives at most one receiver, so a disconnect is handled once even when several objects match the
// subprotocol.
std::vector<TqvtWSComponent::TTargetRef<TqvtWSProtocol>> TqvtWSComponent::DisconnectReceiver(
    const std::string& protocol) {
    auto receiver = MatchingObjects(protocol, true);
    // A connection that carries several subprotocols in broker envelopes
    // ends at the broker when no object answers its subprotocol as such.
    if (receiver.empty() && ContainsTextCI(protocol, BrokerProtocol)) {
        receiver = MatchingObjects(BrokerProtocol, true);
    }
    return receiver;
}

// --- Routing ------------------------------------------------------------------

namespace {

// A null connection counts as one without a subprotocol and takes the API or component route.
std::string ProtocolOf(const TqvtWSComponent::TConnection& connection) {
    return connection ? connection->Protocol() : std::string();
}

}  // namespace

// With a subprotocol, every matching object is told, and the event ends there even when none
// matches. Without one, an API object with `RawMessages` is told first and the component's own
// handlers after it.
void TqvtWSComponent::DoNotifyConnect(const TConnection& connection) {
    if (IsDestroying()) {
        return;
    }
    const std::string protocol = ProtocolOf(connection);
    if (!protocol.empty()) {
        // The temporary vector lives until the loop ends, so all matches stay guarded while each
        // handler runs.
        for (auto& ref : MatchingObjects(protocol, false)) {
            ref.Object->DoNotifyConnect(connection);
        }
        return;
    }
    auto api = TakeAPI();
    if (api.Object == nullptr) {
        // The qualified name selects the base class's version; an unqualified call would re-enter
        // this method without end.
        TqvtWSComponent_Base::DoNotifyConnect(connection);
        return;
    }
    api.Object->DoNotifyConnect(connection);
    if (api.Object->RawMessages()) {
        TqvtWSComponent_Base::DoNotifyConnect(connection);
    }
}

// Unlike a connect, this goes to a single object, and falls back to the component when there is no
// receiver. With two matching objects, both hear of the connect but only the first registered
// hears of the disconnect.
void TqvtWSComponent::DoNotifyDisconnect(const TConnection& connection) {
    if (IsDestroying()) {
        return;
    }
    const std::string protocol = ProtocolOf(connection);
    if (!protocol.empty()) {
        auto receiver = DisconnectReceiver(protocol);
        if (!receiver.empty()) {
            receiver.front().Object->DoNotifyDisconnect(connection);
        } else {
            TqvtWSComponent_Base::DoNotifyDisconnect(connection);
        }
        return;
    }
    auto api = TakeAPI();
    if (api.Object == nullptr) {
        TqvtWSComponent_Base::DoNotifyDisconnect(connection);
        return;
    }
    api.Object->DoNotifyDisconnect(connection);
    if (api.Object->RawMessages()) {
        TqvtWSComponent_Base::DoNotifyDisconnect(connection);
    }
}

void TqvtWSComponent::DoNotifyMessage(const TConnection& connection) {
    if (IsDestroying()) {
        return;
    }
    const std::string protocol = ProtocolOf(connection);
    if (!protocol.empty()) {
        for (auto& ref : MatchingObjects(protocol, false)) {
            ref.Object->DoNotifyMessage(connection);
        }
        return;
    }
    // With `RawMessages` the API object sees the text first through `DoAPIRawMessage`; a true
    // result ends the routing there, and false passes the message on to the component. Without it,
    // the API object gets the ordinary event and the component none.
    auto api = TakeAPI();
    if (api.Object == nullptr) {
        TqvtWSComponent_Base::DoNotifyMessage(connection);
    } else if (!api.Object->RawMessages()) {
        api.Object->DoNotifyMessage(connection);
    } else if (!api.Object->DoAPIRawMessage(connection ? connection->MsgReceived()
                                                       : std::string())) {
        TqvtWSComponent_Base::DoNotifyMessage(connection);
    }
}

namespace {

/// Binary, fragment, error and exception share one rule: matching objects,
/// else the API object (or the component with `RawMessages`), else the component.
template <class TRefs, class TApi, class TObjectCall, class TBaseCall>
void RouteOther(const std::string& protocol, TRefs&& matching, TApi&& takeApi,
                TObjectCall&& toObject, TBaseCall&& toBase) {
    // The look-ups are passed as callables so that only the one needed takes the lock and the
    // guards. A subprotocol without a matching object drops the event rather than passing it to
    // the component.
    if (!protocol.empty()) {
        for (auto& ref : matching()) {
            toObject(*ref.Object);
        }
        return;
    }
    auto api = takeApi();
    if (api.Object == nullptr || api.Object->RawMessages()) {
        toBase();
    } else {
        toObject(*api.Object);
    }
}

}  // namespace

void TqvtWSComponent::DoNotifyBinary(const TConnection& connection) {
    if (IsDestroying()) {
        return;
    }
    const std::string protocol = ProtocolOf(connection);
    RouteOther(
        protocol, [&] { return MatchingObjects(protocol, false); }, [&] { return TakeAPI(); },
        [&](TqvtWSComponent_Base& receiver) { receiver.DoNotifyBinary(connection); },
        [&] { TqvtWSComponent_Base::DoNotifyBinary(connection); });
}

// `data` is captured by reference, which is enough because `RouteOther` makes its calls before it
// returns.
void TqvtWSComponent::DoNotifyFragmented(const TConnection& connection, const std::string& data,
                                         TOpcode opCode, bool continuation) {
    if (IsDestroying()) {
        return;
    }
    const std::string protocol = ProtocolOf(connection);
    RouteOther(
        protocol, [&] { return MatchingObjects(protocol, false); }, [&] { return TakeAPI(); },
        [&](TqvtWSComponent_Base& receiver) {
            receiver.DoNotifyFragmented(connection, data, opCode, continuation);
        },
        [&] { TqvtWSComponent_Base::DoNotifyFragmented(connection, data, opCode, continuation); });
}

void TqvtWSComponent::DoNotifyError(const TConnection& connection) {
    if (IsDestroying()) {
        return;
    }
    const std::string protocol = ProtocolOf(connection);
    RouteOther(
        protocol, [&] { return MatchingObjects(protocol, false); }, [&] { return TakeAPI(); },
        [&](TqvtWSComponent_Base& receiver) { receiver.DoNotifyError(connection); },
        [&] { TqvtWSComponent_Base::DoNotifyError(connection); });
}

void TqvtWSComponent::DoNotifyException(const TConnection& connection) {
    if (IsDestroying()) {
        return;
    }
    const std::string protocol = ProtocolOf(connection);
    RouteOther(
        protocol, [&] { return MatchingObjects(protocol, false); }, [&] { return TakeAPI(); },
        [&](TqvtWSComponent_Base& receiver) { receiver.DoNotifyException(connection); },
        [&] { TqvtWSComponent_Base::DoNotifyException(connection); });
}

// --- Notify mode, queues, handshake --------------------------------------------

void TqvtWSComponent::SetNotifyEvents(TwsNotifyEvent value) {
    // The timers keep a mode of their own and must follow. Objects registered earlier are not
    // visited here: they received the mode in force when they were added.
    TqvtWSComponent_Base::SetNotifyEvents(value);
    FHeartBeatTimer.SetNotifyEvents(value);
    FHeartBeatTimeoutTimer.SetNotifyEvents(value);
    FWatchDogTimer.SetNotifyEvents(value);
}

void TqvtWSComponent::FlushConnectionQueues(const TConnection& connection) {
    if (connection) {
        connection->FlushQueues();
    }
}

void TqvtWSComponent::DoEventHandshake(const TConnection& connection,
                                       std::vector<std::string>& Headers) {
    if (OnHandshake) {
        OnHandshake(connection.get(), Headers);
    }
}

// Blocks the connection's thread until the handler has run, since the handler works on the
// response headers in place.
void TqvtWSComponent::DoNotifyHandshake(const TConnection& connection) {
    if (!connection) {
        return;
    }
    try {
        // In this mode the handler runs directly in the calling thread and needs no entry in
        // `FHandshakeList`.
        if (NotifyEvents() == neNoSync) {
            DoEventHandshake(connection, connection->HeadersResponse());
            return;
        }
        FHandshakeList.Add(connection);
        // Each waiting thread runs its own connection's handshake, so that a
        // failing handler is reported on the connection it belongs to; the
        // main thread's queue keeps them in order.
        SynchronizeWithMainThread([this, connection] {
            // The capture by value keeps the connection alive until the main thread gets here.
            FHandshakeList.Remove(connection.get());
            // The component may have begun its destruction while the call was waiting in the
            // queue; the handler is then skipped.
            if (!IsDestroying()) {
                DoEventHandshake(connection, connection->HeadersResponse());
            }
        });
    } catch (const std::exception& e) {
        // The failure may have come before the queued call ran, which would leave the entry in the
        // list, so it is removed here as well.
        FHandshakeList.Remove(connection.get());
        NotifyConnectionError(connection, e.what());
    } catch (...) {
        FHandshakeList.Remove(connection.get());
        // An exception not derived from `std::exception` carries no text to report.
        NotifyConnectionError(connection, std::string());
    }
}

// --- Heartbeat and watchdog -----------------------------------------------------

std::int32_t TqvtWSComponent::SecondsToMs(std::int32_t seconds) {
    // Multiplied in 64 bits because the product may not fit in 32: 3,000,000 seconds give
    // 3,000,000,000 ms, which is clamped to 2,147,483,647 instead of overflowing.
    const std::int64_t ms = std::int64_t{seconds} * 1000;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        ms, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void TqvtWSComponent::StartHeartBeat() {
    const TqvtWSHeartBeat_Options& options = GetHeartBeat();
    if (!options.Enabled) {
        return;
    }
    FHeartBeatTimer.Start(SecondsToMs(options.Interval), NotifyEvents(), true);
}

void TqvtWSComponent::StopHeartBeat() {
    FHeartBeatTimer.Disable();
}

void TqvtWSComponent::StartHeartBeatTimeout() {
    const TqvtWSHeartBeat_Options& options = GetHeartBeat();
    // A timeout of 0 or less means none is watched. `Enabled` is not consulted here, so the caller
    // decides whether the heartbeat is in use.
    if (options.Timeout < 1) {
        return;
    }
    FHeartBeatTimeoutTimer.Start(SecondsToMs(options.Timeout), NotifyEvents(), true);
}

void TqvtWSComponent::StopHeartBeatTimeout() {
    FHeartBeatTimeoutTimer.Disable();
}

void TqvtWSComponent::ReleaseHeartBeatTimers() {
    static_cast<void>(FHeartBeatTimer.Release());
    static_cast<void>(FHeartBeatTimeoutTimer.Release());
}

void TqvtWSComponent::StartWatchDog() {
    const TqvtWSWatchDog_Options& options = GetWatchDogOptions();
    if (!options.Enabled) {
        return;
    }
    FWatchDogTimer.Start(SecondsToMs(options.Interval), NotifyEvents(), true);
}

void TqvtWSComponent::StopWatchDog() {
    // Also reached from the watchdog's own tick, when `OnWatchDogEvent` has used up the attempts.
    static_cast<void>(FWatchDogTimer.Release());
}

void TqvtWSComponent::OnWatchDogEvent() {
    const std::int32_t attempts = GetWatchDogOptions().Attempts;
    // Below 1 there is no limit, and such ticks are not counted either.
    if (attempts < 1) {
        return;
    }
    // `fetch_add` returns the value before the addition, hence the 1 added here. With 3 attempts
    // and a counter at 0, the ticks compare 1, 2 and 3, and the third stops the timer. Comparing
    // with `>=` also stops it when the limit has been lowered below the count.
    if (FWatchDogAttempts.fetch_add(1) + 1 >= attempts) {
        StopWatchDog();
    }
}

}  // namespace qvt
