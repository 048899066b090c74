// The common base of the server and client components: the registry of
// subprotocol objects and the API object, the routing of each connection
// event to the right receiver, the component-wide options, the handshake
// event, and the heartbeat, heartbeat time-out and watchdog timers (what a
// tick does is left to the server and client components).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Extensions.h"
#include "core/codec/qvtWebSocket_ProtocolMatch.h"
#include "core/qvtWebSocket_Component.h"
#include "core/qvtWebSocket_ComponentTimer.h"
#include "core/qvtWebSocket_Options.h"
#include "core/qvtWebSocket_RouteTarget.h"

namespace qvt {

class TqvtWSProtocol;
class TqvtWSAPI;

class TqvtWSComponent;

/// (Sender; Connection; var Handled): raised before each heartbeat ping of the
/// server and the client; a handler that sets `Handled` pings by itself.
using TqvtWSOnBeforeHeartBeatEvent =
    std::function<void(TqvtWSComponent* Sender, TqvtWSConnection* Connection, bool& Handled)>;

/**
 * Routes the seven connection events:
 * - a connection with a negotiated subprotocol: every event but a disconnect
 *   goes to every registered object that matches it, in registration order,
 *   and never to this component's handlers, even when none matches; a
 *   disconnect goes to the first matching object only, else (when the
 *   subprotocol contains the broker token) to the first object that matches
 *   the broker token, else to this component's own handler;
 * - no subprotocol and an API object registered: to the API object (see
 *   `TqvtWSAPI::RawMessages` for the exceptions);
 * - otherwise to this component's handlers.
 * Each receiver delivers by its own notify mode; a disconnect reaches
 * exactly one receiver, which destroys the connection. A component being
 * destroyed routes nothing.
 *
 * Registered objects are not owned (except those made by
 * `AddProtocolByName`). Either side may be destroyed first: each unhooks
 * itself from the other. Register and remove objects before the component
 * serves connections; routing and registration may still overlap safely.
 *
 * Derived destructors call `BeginDestroy()` first: it stops the routing,
 * leaves the registered objects and releases the timers, whose ticks call
 * the derived class.
 */
class TqvtWSComponent : public TqvtWSComponent_Base {
public:
    TqvtWSComponent();
    ~TqvtWSComponent() override;

    // --- Registry ---------------------------------------------------------

    /// Whether `aObject` answers the negotiated subprotocol `aProtocol`
    /// (letter case ignored; see `detail::ProtocolMatches`).
    [[nodiscard]] virtual bool IsProtocolMatch(const std::string& aProtocol,
                                               const TqvtWSProtocol& aObject) const;
    /// Gives the object this component's notify mode now (later changes are
    /// not passed on), then appends it. A null object is ignored.
    virtual void AddProtocolObject(TqvtWSProtocol* aObject);
    /**
     * Makes a plain `TqvtWSProtocol` owned by this component, with token
     * `aProtocol` and copies of this component's seven event handlers, and
     * adds it. The result lives until it is removed by name or this
     * component is destroyed.
     */
    virtual TqvtWSProtocol* AddProtocolByName(const std::string& aProtocol);
    /// Removes the first entry for the object, without destroying it.
    virtual void RemoveProtocolObject(TqvtWSProtocol* aObject);
    /**
     * Removes every object, from the last to the first, whose token equals
     * `aProtocol` exactly (case-sensitive); those this component made itself
     * are destroyed, the application's own objects are only unregistered.
     */
    virtual void RemoveProtocolByName(const std::string& aProtocol);
    /// Gives the object this component's notify mode and makes it the API
    /// object, replacing any other. A null object is ignored.
    virtual void RegisterAPI(TqvtWSAPI* aObject);
    /// Clears the API object when it is `aObject`.
    virtual void UnRegisterAPI(TqvtWSAPI* aObject);
    /// The comma list of tokens a client offers in its handshake (see
    /// `detail::BuildProtocolOffer`).
    [[nodiscard]] std::string GetProtocols() const;
    /// The registered objects in registration order; valid while they live.
    [[nodiscard]] std::vector<TqvtWSProtocol*> ProtocolObjects() const;
    [[nodiscard]] TqvtWSAPI* API() const;
    /// Calls `visit` for each registered object in registration order; an
    /// object cannot be destroyed while `visit` runs for it.
    void ForEachProtocolObject(const std::function<void(TqvtWSProtocol&)>& visit);

    void EnterCS() { DoEnterCS(); }
    void LeaveCS() { DoLeaveCS(); }
    [[nodiscard]] bool AssignedCS() const { return DoAssignedCS(); }

    /// Stores the mode and passes it to the timers that exist; registered
    /// objects keep the mode they were given.
    void SetNotifyEvents(TwsNotifyEvent value) override;

    // --- Routed entries ---------------------------------------------------

    void DoNotifyConnect(const TConnection& connection) override;
    void DoNotifyDisconnect(const TConnection& connection) override;
    void DoNotifyMessage(const TConnection& connection) override;
    void DoNotifyBinary(const TConnection& connection) override;
    void DoNotifyFragmented(const TConnection& connection, const std::string& data, TOpcode opCode,
                            bool continuation) override;
    void DoNotifyError(const TConnection& connection) override;
    void DoNotifyException(const TConnection& connection) override;

    // --- Options (setters copy the values into the component's own object) --

    [[nodiscard]] virtual TqvtWSSpecifications& GetSpecifications() { return FSpecifications; }
    virtual void SetSpecifications(const TqvtWSSpecifications& value) {
        FSpecifications.Assign(value);
    }
    [[nodiscard]] TqvtWSSpecifications& Specifications() { return GetSpecifications(); }
    [[nodiscard]] virtual TqvtWSLogFile& GetLogFile() { return FLogFile; }
    virtual void SetLogFile(const TqvtWSLogFile& value) { FLogFile.Assign(value); }
    [[nodiscard]] TqvtWSLogFile& LogFile() { return GetLogFile(); }
    [[nodiscard]] virtual TqvtWSHeartBeat_Options& GetHeartBeat() { return FHeartBeat; }
    virtual void SetHeartBeat(const TqvtWSHeartBeat_Options& value) { FHeartBeat.Assign(value); }
    [[nodiscard]] TqvtWSHeartBeat_Options& HeartBeat() { return GetHeartBeat(); }
    [[nodiscard]] virtual TqvtWSExtensions& GetExtensions() { return FExtensions; }
    virtual void SetExtensions(const TqvtWSExtensions& value) { FExtensions.Assign(value); }
    [[nodiscard]] TqvtWSExtensions& Extensions() { return GetExtensions(); }
    [[nodiscard]] TqvtTCPKeepAlive& TCPKeepAlive() { return FTCPKeepAlive; }
    void SetTCPKeepAlive(const TqvtTCPKeepAlive& value) { FTCPKeepAlive.Assign(value); }

    // --- Heartbeat and watchdog -------------------------------------------

    using TTimerState = detail::TComponentTimer::TState;

    /// Nothing unless `HeartBeat.Enabled`. Creates the heartbeat timer when
    /// there is none and sets its interval to `HeartBeat.Interval` seconds
    /// (a running timer takes it from its next cycle); it runs only while
    /// that interval is above zero.
    virtual void StartHeartBeat();
    /// Disables the heartbeat timer when it exists.
    virtual void StopHeartBeat();
    /// Nothing when `HeartBeat.Timeout` is below 1; otherwise as
    /// `StartHeartBeat` with the time-out timer and `HeartBeat.Timeout` seconds.
    void StartHeartBeatTimeout();
    void StopHeartBeatTimeout();
    /// Nothing unless the watchdog options are `Enabled`; otherwise as
    /// `StartHeartBeat` with the watchdog timer and `Interval` seconds.
    virtual void StartWatchDog();
    /// Disables the watchdog timer and lets it go (the next start makes a
    /// new one). Safe from inside the watchdog's own tick.
    virtual void StopWatchDog();
    [[nodiscard]] virtual TqvtWSWatchDog_Options& GetWatchDogOptions() = 0;

    // Timer ticks, in the timer's thread or in the main thread by the notify
    // mode the timer was given.
    virtual void OnHeartBeatEvent() = 0;
    virtual void OnHeartBeatExceptionEvent(const std::exception& e) = 0;
    virtual void OnHeartBeatTimeoutEvent() = 0;
    virtual void OnHeartBeatTimeoutExceptionEvent(const std::exception& e) = 0;
    /// Base part, called by the derived tick after its own work: with
    /// `Attempts` of 1 or more, counts the tick and stops the watchdog once
    /// `Attempts` ticks were counted since the last successful connect.
    virtual void OnWatchDogEvent();
    virtual void OnWatchDogExceptionEvent(const std::exception& e) = 0;

    /// Watchdog ticks counted since the last successful connect.
    [[nodiscard]] std::int32_t WatchDogAttempts() const { return FWatchDogAttempts.load(); }
    void SetWatchDogAttempts(std::int32_t value) { FWatchDogAttempts.store(value); }
    /// Whether the watchdog was on when the component last became active.
    [[nodiscard]] bool WatchDogEnabled() const { return FWatchDogEnabled.load(); }
    void SetWatchDogEnabled(bool value) { FWatchDogEnabled.store(value); }

    [[nodiscard]] TTimerState HeartBeatTimerState() const { return FHeartBeatTimer.State(); }
    [[nodiscard]] TTimerState HeartBeatTimeoutTimerState() const {
        return FHeartBeatTimeoutTimer.State();
    }
    [[nodiscard]] TTimerState WatchDogTimerState() const { return FWatchDogTimer.State(); }

    // --- Outgoing queues --------------------------------------------------

    /// Sends what the connection's three outgoing queues hold, level 0
    /// first, when the connection is enabled. A failed send propagates.
    virtual void FlushConnectionQueues(const TConnection& connection);

    // --- Handshake ----------------------------------------------------------

    /// The application may add, change or remove the handshake's header lines.
    TqvtWSHandshakeEvent OnHandshake;
    /// Calls `OnHandshake` when assigned.
    virtual void DoEventHandshake(const TConnection& connection, std::vector<std::string>& Headers);
    /**
     * Raises the handshake event with the connection's header list
     * (`HeadersResponse`): at once in `neNoSync` mode, otherwise in the main
     * thread while the caller waits (in `neAsynchronous` mode too, so the
     * request is written after the handler). A failure is reported through
     * `NotifyConnectionError`. Nothing without a connection.
     */
    virtual void DoNotifyHandshake(const TConnection& connection);

protected:
    void BeginDestroy() override;

    /// Stops the heartbeat and time-out timers and lets them go, waiting for
    /// a tick that runs in another thread; the server and client components
    /// call it when they stop.
    void ReleaseHeartBeatTimers();

    /// Converts an option in seconds to a timer interval in milliseconds.
    [[nodiscard]] static std::int32_t SecondsToMs(std::int32_t seconds);

private:
    friend class detail::TRouteTarget;

    /// An object taken for one routing call: it cannot be destroyed before
    /// the reference is dropped.
    template <class T>
    struct TTargetRef {
        T* Object = nullptr;
        detail::TRouteTarget::TEntryGuard Guard;
    };

    /// Registered objects that match `protocol`, in order (only the first
    /// one when `firstOnly`).
    [[nodiscard]] std::vector<TTargetRef<TqvtWSProtocol>> MatchingObjects(
        const std::string& protocol, bool firstOnly);
    [[nodiscard]] TTargetRef<TqvtWSAPI> TakeAPI();
    /// The receiver of a disconnect on a connection with subprotocol `protocol`.
    [[nodiscard]] std::vector<TTargetRef<TqvtWSProtocol>> DisconnectReceiver(
        const std::string& protocol);

    // Called by `detail::TRouteTarget` under `detail::RegistryLock()`.
    void DoLinkTarget(detail::TRouteTarget* target);
    void DoTargetFreed(detail::TRouteTarget* target);

    // Under detail::RegistryLock().
    std::vector<TqvtWSProtocol*> FProtocols;
    std::vector<std::unique_ptr<TqvtWSProtocol>> FOwnedProtocols;
    TqvtWSAPI* FAPI = nullptr;
    std::vector<detail::TRouteTarget*> FLinked;  // objects that hold or watch this component

    TqvtWSSpecifications FSpecifications = TqvtWSSpecifications::ComponentDefaults();
    TqvtWSExtensions FExtensions;
    TqvtWSLogFile FLogFile;
    TqvtWSHeartBeat_Options FHeartBeat = TqvtWSHeartBeat_Options::ComponentDefaults();
    TqvtTCPKeepAlive FTCPKeepAlive = TqvtTCPKeepAlive::ComponentDefaults();

    TqvtThreadList<TqvtWSConnection> FHandshakeList;  // handshakes waiting for the main thread

    detail::TComponentTimer FHeartBeatTimer;
    detail::TComponentTimer FHeartBeatTimeoutTimer;
    detail::TComponentTimer FWatchDogTimer;
    std::atomic<std::int32_t> FWatchDogAttempts{0};
    std::atomic<bool> FWatchDogEnabled{false};
};

}  // namespace qvt
