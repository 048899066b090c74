/*
 * Keeps a server's connection registry and channel list in step with connects and disconnects, and
 * holds disconnected connections until a timer frees them. A connect enters the registry and is
 * then routed as an event; a disconnect first removes the channel and registry entries.
 * `DoDestroyConnection` either parks the connection or marks it freed, depending on `FParking`.
 * That flag follows the connections-free timer and is read and written under the parked list's
 * lock, so that no connection is parked after the final emptying.
 */
#include "core/qvtWebSocket_ComponentServer.h"

#include <algorithm>
#include <utility>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/qvtWebSocket_ProtocolServer.h"

namespace qvt {

TqvtWSComponent_Server::TqvtWSComponent_Server()
    : FConnectionsFreeTimer(
          [this] { OnConnectionsFreeEvent(); },
          [this](const std::exception& e) { OnConnectionsFreeExceptionEvent(e); }) {
    // Called in a constructor, this runs the override of this class, not one of a derived class.
    // The slot has no timer yet, so only the base's mode changes here.
    SetNotifyEvents(neAsynchronous);
}

TqvtWSComponent_Server::~TqvtWSComponent_Server() {
    BeginDestroy();
}

void TqvtWSComponent_Server::BeginDestroy() {
    TqvtWSComponent::BeginDestroy();
    {
        // Parking ends before the timer goes: a connection that arrives later is marked freed
        // directly instead of entering a list that nobody empties again.
        TqvtThreadList<TqvtWSConnection>::TLocked parked(FConnectionsFree);
        FParking = false;
    }
    // Waits for a running tick, then lets the parked connections go.
    static_cast<void>(FConnectionsFreeTimer.Release());
    FreeParkedConnections();
}

void TqvtWSComponent_Server::RegisterProtocol(TqvtWSProtocol_Server* aObject) {
    if (aObject != nullptr) {
        aObject->SetServer(this);
    }
}

void TqvtWSComponent_Server::UnRegisterProtocol(TqvtWSProtocol_Server* aObject) {
    if (aObject != nullptr) {
        aObject->SetServer(nullptr);
    }
}

TqvtCacheQueueListConnections& TqvtWSComponent_Server::Connections() {
    // The lock covers only the creation. The returned reference stays valid after it, because the
    // list is not replaced while the component lives.
    std::lock_guard guard(FListsLock);
    if (!FConnections) {
        FConnections = std::make_unique<TqvtCacheQueueListConnections>();
        FConnections->SetCacheSize(FOptimizations.Connections.CacheSize);
        FConnections->SetGroupLevel(FOptimizations.Connections.GroupLevel);
    }
    return *FConnections;
}

TqvtQueueListChannels& TqvtWSComponent_Server::Channels() {
    std::lock_guard guard(FListsLock);
    if (!FChannels) {
        FChannels = std::make_unique<TqvtQueueListChannels>();
    }
    return *FChannels;
}

void TqvtWSComponent_Server::DoNotifyConnect(const TConnection& connection) {
    if (IsDestroying()) {
        return;
    }
    if (connection && FOptimizations.Connections.Enabled) {
        auto item = std::make_shared<TqvtQueueItemConnection>();
        item->SetConnection(connection);
        // Registered before the event is routed, so a connect handler can already find the
        // connection by its GUID.
        Connections().AddItem(std::move(item));
    }
    TqvtWSComponent::DoNotifyConnect(connection);
}

void TqvtWSComponent_Server::DoNotifyDisconnect(const TConnection& connection) {
    if (IsDestroying() || !connection) {
        return;
    }
    const std::string guid = connection->Guid();
    // Broadcasts and look-ups by GUID must not find a connection whose
    // disconnect is already being delivered.
    if (FOptimizations.Channels.Enabled) {
        Channels().DeleteItem(guid);
    }
    if (FOptimizations.Connections.Enabled) {
        static_cast<void>(Connections().DeleteItem(guid));
    }
    TqvtWSComponent::DoNotifyDisconnect(connection);
}

void TqvtWSComponent_Server::DoDestroyConnection(const TConnection& connection) {
    if (!connection) {
        return;
    }
    {
        TqvtThreadList<TqvtWSConnection>::TLocked parked(FConnectionsFree);
        if (FParking && FOptimizations.ConnectionsFree.Enabled) {
            // Flag test, search and insertion share one lock. A repeated call for the same
            // connection therefore leaves a single entry, and a stop cannot slip in between.
            if (std::find(parked->begin(), parked->end(), connection) == parked->end()) {
                parked->push_back(connection);
            }
            return;
        }
    }
    connection->SetFreed(true);
}

void TqvtWSComponent_Server::FreeParkedConnections() {
    TqvtThreadList<TqvtWSConnection>::TItems released;
    {
        TqvtThreadList<TqvtWSConnection>::TLocked parked(FConnectionsFree);
        // Taking the whole list at once keeps the lock short. Connections parked during the loop
        // below stay for the next call.
        released.swap(*parked);
    }
    for (const auto& connection : released) {
        connection->SetFreed(true);
    }
    // The last owning references may go here, outside the list's lock.
    released.clear();
}

void TqvtWSComponent_Server::StartConnectionsFree() {
    const TqvtWSConnectionsFree_Options& options = FOptimizations.ConnectionsFree;
    if (!options.Enabled || IsDestroying()) {
        return;
    }
    // Without a pause the timer would tick continuously: below one second
    // counts as one second.
    const std::int32_t seconds = std::max<std::int32_t>(options.Interval, 1);
    // The last argument leaves the interval of an existing timer alone, so a changed `Interval`
    // counts only after a stop. An `Interval` of 0 or -5 becomes 1 second here.
    FConnectionsFreeTimer.Start(SecondsToMs(seconds), NotifyEvents(), false);
    TqvtThreadList<TqvtWSConnection>::TLocked parked(FConnectionsFree);
    // Copies the timer's real state: if it did not get enabled, connections are marked freed at
    // once rather than parked without a tick to free them.
    FParking = FConnectionsFreeTimer.Enabled();
}

void TqvtWSComponent_Server::StopConnectionsFree() {
    {
        TqvtThreadList<TqvtWSConnection>::TLocked parked(FConnectionsFree);
        if (!FConnectionsFreeTimer.Enabled()) {
            return;
        }
        FParking = false;
    }
    // Must run without the list's lock. Releasing can wait for a running tick, and that tick needs
    // the same lock to empty the list.
    static_cast<void>(FConnectionsFreeTimer.Release());
    FreeParkedConnections();
}

void TqvtWSComponent_Server::StopServerTimers() {
    SetWatchDogEnabled(false);
    StopWatchDog();
    StopConnectionsFree();
    StopHeartBeatTimeout();
    StopHeartBeat();
    ReleaseHeartBeatTimers();
}

void TqvtWSComponent_Server::OnConnectionsFreeEvent() {
    FreeParkedConnections();
}

void TqvtWSComponent_Server::OnConnectionsFreeExceptionEvent(const std::exception& e) {
    // `std::current_exception` yields the exception only while it is being handled, so the timer
    // has to call this from within its catch block; elsewhere the pointer would be null.
    DoEventException(nullptr, e.what(), std::current_exception());
}

void TqvtWSComponent_Server::OnHeartBeatExceptionEvent(const std::exception& e) {
    DoEventException(nullptr, e.what(), std::current_exception());
}

void TqvtWSComponent_Server::OnHeartBeatTimeoutExceptionEvent(const std::exception& e) {
    DoEventException(nullptr, e.what(), std::current_exception());
}

void TqvtWSComponent_Server::OnWatchDogExceptionEvent(const std::exception& e) {
    DoEventException(nullptr, e.what(), std::current_exception());
}

bool TqvtWSComponent_Server::RefuseWriteToHTTP2(const TConnection& aConnection) {
    if (!aConnection || aConnection->Transport() != trpHTTP2) return false;
    // Without an `OnError` handler, or while destroying, only the report is left out; the write is
    // still refused. The error text is set first so that the handler can read it.
    if (OnError && !IsDestroying()) {
        aConnection->SetMsgError(MsgWriteToHTTP2);
        DoNotifyError(aConnection);
    }
    return true;
}

bool TqvtWSComponent_Server::DoUnknownProtocol(const TConnection& connection) {
    bool accept = false;
    if (OnUnknownProtocol) {
        OnUnknownProtocol(connection.get(), accept);
    }
    return accept;
}

void TqvtWSComponent_Server::SetNotifyEvents(TwsNotifyEvent value) {
    TqvtWSComponent::SetNotifyEvents(value);
    // Reaches only a timer that exists. One created later gets the mode from `NotifyEvents()` in
    // `StartConnectionsFree`.
    FConnectionsFreeTimer.SetNotifyEvents(value);
}

std::size_t TqvtWSComponent_Server::ParkedConnections() const {
    TqvtThreadList<TqvtWSConnection>::TLocked parked(FConnectionsFree);
    return parked->size();
}

}  // namespace qvt
