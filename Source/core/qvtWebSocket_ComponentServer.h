// The server component base: the connection registry and the channel list
// kept up to date at connect and disconnect, and the parking of
// disconnected connections until the connections-free timer lets them go.
// Sockets, broadcasts and heartbeat work are the server component's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/qvtBase_MadeOnUse.h"
#include "core/qvtWebSocket_ComponentTimer.h"
#include "core/qvtWebSocket_ConnectionHandlers.h"
#include "core/qvtWebSocket_Queues.h"
#include "core/qvtWebSocket_WSComponent.h"

namespace qvt {

class TqvtWSProtocol_Server;

/// Offered a request of no known kind; `Accept` = true keeps it as a raw connection.
using TqvtWSUnknownProtocolEvent = std::function<void(TqvtWSConnection* Connection, bool& Accept)>;

/**
 * Starts in `neAsynchronous` mode with the registry, the channel list and the
 * parking of connections enabled. A server connection is in the registry
 * (keyed by its GUID text) from its connect to its disconnect; at the
 * disconnect its channel items and registry entry go before the event is
 * routed, and the receiver of the disconnect parks the connection: the
 * parked reference keeps it alive until the next connections-free tick or
 * `StopConnectionsFree`.
 */
class TqvtWSComponent_Server : public TqvtWSComponent {
public:
    TqvtWSComponent_Server();
    ~TqvtWSComponent_Server() override;

    TqvtWSUnknownProtocolEvent OnUnknownProtocol;

    [[nodiscard]] TqvtWSOptimization_Options& Optimizations() { return FOptimizations; }
    void SetOptimizations(const TqvtWSOptimization_Options& value) { FOptimizations.Assign(value); }
    [[nodiscard]] TqvtWSWatchDogServer_Options& WatchDog() { return FWatchDog; }
    virtual void SetWatchDog(const TqvtWSWatchDogServer_Options& value) { FWatchDog.Assign(value); }
    [[nodiscard]] TqvtWSWatchDog_Options& GetWatchDogOptions() override { return FWatchDog; }

    /// Registers `aObject` by setting its `Server` to this component.
    virtual void RegisterProtocol(TqvtWSProtocol_Server* aObject);
    /// `AddProtocolByName`.
    virtual void RegisterProtocol(const std::string& aProtocol) {
        static_cast<void>(AddProtocolByName(aProtocol));
    }
    /// Sets the object's `Server` to null, which unregisters it.
    virtual void UnRegisterProtocol(TqvtWSProtocol_Server* aObject);
    /// `RemoveProtocolByName`.
    virtual void UnRegisterProtocol(const std::string& aProtocol) {
        RemoveProtocolByName(aProtocol);
    }

    // The server component sends through these (they need its connection list).
    virtual void Broadcast(const std::string& aMessage, const std::string& aChannel,
                           const std::string& aProtocol, const std::string& aExclude,
                           const std::string& aInclude) = 0;
    virtual void Broadcast(std::span<const std::byte> aStream, const std::string& aChannel,
                           const std::string& aProtocol, const std::string& aExclude,
                           const std::string& aInclude, std::int32_t aSize,
                           TwsStreaming aStreaming) = 0;
    virtual bool WriteData(const std::string& aGuid, const std::string& aMessage) = 0;
    virtual bool WriteData(const std::string& aGuid, std::span<const std::byte> aStream,
                           std::int32_t aSize, TwsStreaming aStreaming) = 0;
    /**
     * A connection that speaks HTTP/2 carries its streams' answers, not
     * WebSocket frames: a write to it is refused with `OnError` (the
     * connection goes on serving) and true is returned. False for any other.
     */
    bool RefuseWriteToHTTP2(const TConnection& aConnection);
    /// Lock and unlock the server's list of live connections.
    virtual void LockList() = 0;
    virtual void UnLockList() = 0;

    /// GUID text to connection; made on first use with the `CacheSize` and
    /// `GroupLevel` of `Optimizations.Connections` at that moment.
    [[nodiscard]] TqvtCacheQueueListConnections& Connections();
    /// Channel name to subscribed connections; made on first use.
    [[nodiscard]] TqvtQueueListChannels& Channels();

    /**
     * Unless destroying: with `Optimizations.Connections.Enabled` the
     * connection enters the registry (internal connections too, though they
     * raise no events); then the event is routed.
     */
    void DoNotifyConnect(const TConnection& connection) override;
    /**
     * Unless destroying: the connection leaves every channel (with
     * `Channels.Enabled`) and the registry (with `Connections.Enabled`)
     * before the event is routed to its one receiver.
     */
    void DoNotifyDisconnect(const TConnection& connection) override;
    /**
     * While the connections-free timer runs (`ConnectionsFree.Enabled`),
     * parks the connection (once); otherwise marks it freed at once, since
     * no tick would ever let a parked connection go.
     */
    void DoDestroyConnection(const TConnection& connection) override;

    /**
     * Nothing unless `ConnectionsFree.Enabled`. Creates the timer when there
     * is none, with `ConnectionsFree.Interval` seconds (read only then; below
     * one second counts as one), and enables it.
     */
    virtual void StartConnectionsFree();
    /// When the timer runs: disables and releases it, then lets every
    /// parked connection go.
    virtual void StopConnectionsFree();
    /// The timer's tick: lets every parked connection go, whatever its age.
    virtual void OnConnectionsFreeEvent();
    /// Passes a tick's exception to `OnException`, without a connection.
    virtual void OnConnectionsFreeExceptionEvent(const std::exception& e);
    /// The heartbeat, heartbeat time-out and watchdog timers do the same.
    void OnHeartBeatExceptionEvent(const std::exception& e) override;
    void OnHeartBeatTimeoutExceptionEvent(const std::exception& e) override;
    void OnWatchDogExceptionEvent(const std::exception& e) override;
    /// Raises `OnUnknownProtocol` with Accept = false and returns Accept.
    virtual bool DoUnknownProtocol(const TConnection& connection);

    void SetNotifyEvents(TwsNotifyEvent value) override;

    /// Connections parked and not yet let go.
    [[nodiscard]] std::size_t ParkedConnections() const;
    [[nodiscard]] TTimerState ConnectionsFreeTimerState() const {
        return FConnectionsFreeTimer.State();
    }

    /// The handlers set on each connection, made by the first and shared by all.
    [[nodiscard]] TqvtMadeOnce<detail::TServerConnectionHandlers>& ConnectionHandlers() {
        return FConnectionHandlers;
    }
    /// The extension settings its connections share.
    [[nodiscard]] detail::TSharedExtensionSettings& ExtensionSettingsShared() {
        return FExtensionSettingsShared;
    }

protected:
    void BeginDestroy() override;
    /// Stops the watchdog, connections-free, heartbeat and time-out timers
    /// and lets the heartbeat timers go: a stopped server keeps no timer thread.
    void StopServerTimers();

private:
    /// Marks every parked connection freed and drops the parked references.
    void FreeParkedConnections();

    TqvtWSOptimization_Options FOptimizations = TqvtWSOptimization_Options::ServerDefaults();
    TqvtWSWatchDogServer_Options FWatchDog;

    std::mutex FListsLock;  // guards the creation of the two lists below
    std::unique_ptr<TqvtCacheQueueListConnections> FConnections;
    std::unique_ptr<TqvtQueueListChannels> FChannels;

    // Parked connections, held until the timer lets them go. Its lock also
    // guards `FParking`: parking and the final release never cross.
    mutable TqvtThreadList<TqvtWSConnection> FConnectionsFree;
    bool FParking = false;  // the connections-free timer runs
    detail::TComponentTimer FConnectionsFreeTimer;
    TqvtMadeOnce<detail::TServerConnectionHandlers> FConnectionHandlers;
    detail::TSharedExtensionSettings FExtensionSettingsShared;
};

}  // namespace qvt
