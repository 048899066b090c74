/*
 * Runs a server whose sockets belong to a derived transport: it keeps the endpoint records, the
 * connection list's users, the timers and the on/off state together. A connection enters through
 * AddConnection, which configures and wires it before listing it, and leaves through
 * RemoveConnection, which unlists it before raising its disconnect event. Code that sends to or
 * drops many connections works on a copy of the list, so the list's lock is not held meanwhile.
 * Start, Stop and ReStart reach SetActive through ExecuteServerThread, under the main lock.
 * ShutdownBase has to run while the transport's part of the object still exists.
 */
#include "server/qvtWebSocket_Server_Base.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <openssl/crypto.h>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_AuthRequest.h"
#include "core/qvtWebSocket_Helpers.h"
#include "server/qvtWebSocket_Server_HandlerWiring.h"
#include "server/qvtWebSocket_Server_HeartBeat.h"
#include "server/qvtWebSocket_Server_Monitor.h"

namespace qvt {

// --- bindings ------------------------------------------------------------------------

TqvtWSBinding& TqvtWSBindings::NewBinding(const std::string& aHost, std::int32_t aPort, bool aSSL,
                                          const std::string& aParameters) {
    // Each record has its own allocation, so the returned reference stays valid while FItems
    // grows; only Clear or the end of the list ends it.
    auto binding = std::make_unique<TqvtWSBinding>();
    binding->Host = aHost;
    binding->Port = aPort;
    binding->SSL = aSSL;
    binding->Parameters = aParameters;
    FItems.push_back(std::move(binding));
    return *FItems.back();
}

TqvtWSBinding& TqvtWSBindings::NewBinding(const TqvtWSBinding& aBinding) {
    FItems.push_back(std::make_unique<TqvtWSBinding>(aBinding));
    return *FItems.back();
}

std::string TqvtWSBindings::GetURL(std::size_t Index) const {
    // Returns an empty string here, whereas Items throws for the same index.
    if (Index >= FItems.size()) return std::string();
    const TqvtWSBinding& binding = *FItems[Index];
    std::string url = binding.SSL ? "https://" : "http://";
    url += binding.Host + ":" + std::to_string(binding.Port);
    if (!binding.Parameters.empty()) {
        if (binding.Parameters.front() != '/') url += '/';
        url += binding.Parameters;
    }
    if (url.back() != '/') url += '/';
    return url;
}

// --- connection -----------------------------------------------------------------------

TqvtWSConnectionServer_Base::~TqvtWSConnectionServer_Base() = default;

void TqvtWSConnectionServer_Base::ReadData(bool aMaskRequired) {
    if (!Enabled()) {
        DoHandshake();
        ResetHixie76Reader();
        // Returns even when the handshake has just enabled the connection; bytes buffered behind
        // the request wait for the next ReadData call.
        return;
    }
    // All three conditions are tested again after each step, so a step that marks the connection
    // disconnected leaves the remaining input unread.
    while (!Disconnected() && !MustDisconnect() && GetInputBufferSize() > 0) {
        DoReadStep(aMaskRequired);
    }
    if (GetInputBufferSize() == 0) ReleaseReadBuffers();
}

void TqvtWSConnectionServer_Base::DoHandshake() {
    RunHandshake();
}

void TqvtWSConnectionServer_Base::RaiseAuthentication(const std::string& aUser,
                                                      const std::string& aPassword,
                                                      bool& aAuthenticated) {
    // Without a handler aAuthenticated keeps the value the caller put in.
    if (OnAuthentication) OnAuthentication(this, aUser, aPassword, aAuthenticated);
}

std::string TqvtWSConnectionServer_Base::GetURL() {
    return RequestPath();
}

// --- server: lifecycle --------------------------------------------------------------------

TqvtWSServer_Base::TqvtWSServer_Base() {
    SetNotifyEvents(neNoSync);
    Extensions().SetMode(appServer);
}

TqvtWSServer_Base::~TqvtWSServer_Base() {
    // The derived transport is already destroyed here and ShareList is pure virtual, so nothing
    // called from this point may touch the connection list.
    ShutdownBase();
}

void TqvtWSServer_Base::ShutdownBase() {
    // The order matters. Ending the watchdog's life object comes first, because its ticks capture
    // this. The timers stop after JoinAll, because a Start still running in its thread would
    // otherwise start them again behind StopServerTimers.
    FWatchDogLife->End();
    BeginDestroy();
    FServerThreads.JoinAll();
    StopServerTimers();
}

// Does not compare Value with the current state: setting true on an active server makes a new
// secret and raises OnStartup again. Callers that want a change only, such as Loaded, test first.
void TqvtWSServer_Base::SetActive(bool Value) {
    if (IsLoading()) {
        FStoredActive.store(Value);
        return;
    }
    if (Value) {
        {
            // The secret is in place before the watchdog starts, since a monitor check may read it
            // from another thread.
            std::lock_guard guard(FSecretLock);
            FWatchDogMonitorSecret = NewGuidText();
        }
        StartHeartBeat();
        StartConnectionsFree();
        // Copies the option into the running flag, which the watchdog tick looks at before it
        // calls Start.
        SetWatchDogEnabled(WatchDog().Enabled);
        if (WatchDogEnabled()) StartWatchDog();
        // Set before the event, so an OnStartup handler already sees Active() as true; the
        // switch-off below keeps the same order for OnShutdown.
        FActive.store(true);
        if (!IsDestroying() && OnStartup) OnStartup(this);
        return;
    }
    StopServerTimers();
    {
        std::lock_guard guard(FSecretLock);
        FWatchDogMonitorSecret.clear();
    }
    FActive.store(false);
    if (!IsDestroying() && OnShutdown) OnShutdown(this);
}

void TqvtWSServer_Base::Loaded() {
    // The inherited part runs first, because SetActive merely stores the value for as long as
    // IsLoading() holds.
    TqvtWSComponent_Server::Loaded();
    if (FStoredActive.load() != FActive.load()) SetActive(FStoredActive.load());
}

void TqvtWSServer_Base::ExecuteServerThread(TqvtThreadCommand aMethod) {
    try {
        EnterCS();
        // Leaves the main lock on every way out of the try block. When something throws, the guard
        // is destroyed before the catch body runs, so the error event is raised without this lock
        // level.
        struct TLeave {
            TqvtWSServer_Base& Owner;
            ~TLeave() { Owner.LeaveCS(); }
        } leave{*this};
        // A command that both stops and starts goes off first and then on. An inactive server
        // skips the first half, so no OnShutdown is raised for it.
        if (CommandStops(aMethod) && Active()) SetActive(false);
        if (CommandStarts(aMethod)) SetActive(true);
    } catch (const std::exception& e) {
        // No caller is left to receive the failure.
        NotifyConnectionException(nullptr, e.what(), std::current_exception());
    }
}

void TqvtWSServer_Base::Start() {
    // The work happens in another thread, so Active() may still be false when this returns, and a
    // failure shows up as an exception event rather than here.
    FServerThreads.Run(TqvtThreadCommand::Start);
}

void TqvtWSServer_Base::Stop() {
    FServerThreads.Run(TqvtThreadCommand::Stop);
}

void TqvtWSServer_Base::ReStart() {
    FServerThreads.Run(TqvtThreadCommand::Restart);
}

std::string TqvtWSServer_Base::WatchDogMonitorSecret() const {
    // Returns a copy made under the lock, as SetActive may replace or clear the text in another
    // thread.
    std::lock_guard guard(FSecretLock);
    return FWatchDogMonitorSecret;
}

// --- server: the transport's connections --------------------------------------------------

void TqvtWSServer_Base::AddConnection(const TConnectionServer& aConnection) {
    // Options and events are set before the connection is listed; listed earlier, it could be
    // picked up by a broadcast while half configured.
    detail::ApplyServerOptions(
        *aConnection, FOptions, ReadLiveOptions([this] { return FSecurityOptions.OriginsAllowed; }),
        FQueueOptions, detail::PerServerExtensionSettings(*this), GetProtocols());
    WireConnection(aConnection);
    TConnectionList& list = ShareList();
    list.push_back(aConnection);
    UnShareList();
}

void TqvtWSServer_Base::WireConnection(const TConnectionServer& aConnection) {
    detail::WireServerConnection(*this, *aConnection);
    detail::BindHandshake(*this, *aConnection);
    // Read once, when the connection is added: turning authentication on later does not bind this
    // handler to connections already listed.
    if (ReadLiveOptions([this] { return FAuthentication.Enabled; })) {
        aConnection->OnAuthentication = [this](TqvtWSConnectionServer_Base* c,
                                               const std::string& aUser,
                                               const std::string& aPassword, bool& authenticated) {
            OnServerAuthenticationEvent(c, aUser, aPassword, authenticated);
        };
    }
}

void TqvtWSServer_Base::RemoveConnection(const TConnectionServer& aConnection) {
    if (!aConnection) return;
    {
        TConnectionList& list = ShareList();
        // Compares pointers; a connection that is not listed changes nothing here, and the steps
        // below still run for it.
        std::erase(list, aConnection);
        UnShareList();
    }
    try {
        // A connection that never became enabled gets no disconnect event, and during destruction
        // none does.
        if (!aConnection->Enabled() || IsDestroying()) {
            aConnection->SetFreed(true);
            return;
        }
        // Marked before the event, so handlers see the connection as disconnected and broadcasts
        // working from an older copy can skip it.
        aConnection->SetDisconnected(true);
        DoNotifyDisconnect(aConnection);
    } catch (const std::exception& e) {
        NotifyConnectionError(aConnection, e.what());
    }
}

void TqvtWSServer_Base::FreeConnections() {
    TConnectionList connections;
    {
        TConnectionList& list = ShareList();
        // The swap empties the shared list in one step, which keeps the lock short and lets
        // SetFreed run outside it.
        connections.swap(list);
        UnShareList();
    }
    for (const auto& connection : connections)
        connection->SetFreed(true);
}

TqvtWSServer_Base::TConnectionList TqvtWSServer_Base::Snapshot() {
    // The copy shares ownership, so a connection that RemoveConnection takes off meanwhile stays
    // alive until the copy is gone.
    TConnectionList copy = ShareList();
    UnShareList();
    return copy;
}

std::size_t TqvtWSServer_Base::Count() {
    const std::size_t count = ShareList().size();
    UnShareList();
    return count;
}

TqvtWSServer_Base::TConnectionServer TqvtWSServer_Base::GetConnectionByIndex(std::size_t Index) {
    const TConnectionList list = Snapshot();
    // Each call takes a fresh copy, so positions can shift between calls: a loop up to Count() has
    // to expect null near the end.
    return Index < list.size() ? list[Index] : nullptr;
}

TqvtWSServer_Base::TConnectionServer TqvtWSServer_Base::GetConnectionByGuid(
    const std::string& aGuid) {
    // With the optimization on, the look-up goes to the separate Connections() store instead of
    // walking the list; the cast gives null for a connection of another type.
    if (Optimizations().Connections.Enabled) {
        return std::dynamic_pointer_cast<TqvtWSConnectionServer_Base>(
            Connections().GetConnection(aGuid));
    }
    for (const auto& connection : Snapshot()) {
        if (connection && connection->Guid() == aGuid) return connection;
    }
    return nullptr;
}

// --- server: addressing ------------------------------------------------------------------------

void TqvtWSServer_Base::DoBroadcast(detail::TBroadcast& aBroadcast) {
    // Copied under the list's lock, sent after it.
    const TConnectionList list = Snapshot();
    // Newest first: a list of A, B, C is sent to as C, B, A. The new vector also converts the
    // pointers to the base type the helper takes.
    const std::vector<std::shared_ptr<TqvtWSConnection>> targets(list.rbegin(), list.rend());
    aBroadcast.SkipHTTP2 = false;
    aBroadcast.PingDisconnected = false;
    detail::SendBroadcast(*this, targets, aBroadcast, OnBeforeHeartBeat);
}

void TqvtWSServer_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                  const std::string& aProtocol, const std::string& aExclude,
                                  const std::string& aInclude) {
    detail::TBroadcast broadcast =
        detail::MakeBroadcast(detail::TBroadcastKind::Text, aMessage, {}, 0, stmNone, aChannel,
                              aProtocol, aExclude, aInclude);
    DoBroadcast(broadcast);
}

void TqvtWSServer_Base::Broadcast(std::span<const std::byte> aStream, const std::string& aChannel,
                                  const std::string& aProtocol, const std::string& aExclude,
                                  const std::string& aInclude, std::int32_t aSize,
                                  TwsStreaming aStreaming) {
    detail::TBroadcast broadcast =
        detail::MakeBroadcast(detail::TBroadcastKind::Binary, {}, aStream, aSize, aStreaming,
                              aChannel, aProtocol, aExclude, aInclude);
    DoBroadcast(broadcast);
}

void TqvtWSServer_Base::Ping() {
    // Made once per round, so all connections pinged in it get the same text.
    const std::string stamp = detail::PingTimeStampText();
    detail::TBroadcast broadcast =
        detail::MakeBroadcast(detail::TBroadcastKind::Ping, stamp, {}, 0, stmNone, {}, {}, {}, {});
    DoBroadcast(broadcast);
}

bool TqvtWSServer_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
    // The shared pointer keeps the connection alive during the write, even if it is unlisted in
    // the meantime. An unknown GUID passes null to the helper.
    return detail::WriteToConnection(*this, GetConnectionByGuid(aGuid), [&](TqvtWSConnection& c) {
        c.WriteData(aMessage, 0, stmNone);
    });
}

bool TqvtWSServer_Base::WriteData(const std::string& aGuid, std::span<const std::byte> aStream,
                                  std::int32_t aSize, TwsStreaming aStreaming) {
    return detail::WriteToConnection(*this, GetConnectionByGuid(aGuid), [&](TqvtWSConnection& c) {
        c.WriteData(aStream, aSize, aStreaming);
    });
}

void TqvtWSServer_Base::DisconnectAll() {
    TConnectionList targets;
    {
        const TConnectionList list = Snapshot();
        std::copy_if(
            list.begin(), list.end(), std::back_inserter(targets),
            [](const TConnectionServer& c) { return c && c->Enabled() && !c->Disconnected(); });
    }
    for (const auto& connection : targets) {
        // Caught per connection, so one failing disconnect does not keep the others open. The list
        // is unlocked by now, which leaves RemoveConnection free to run.
        try {
            connection->DisconnectPeer();
        } catch (const std::exception& e) {
            NotifyConnectionException(connection, e.what(), std::current_exception());
        }
    }
}

// --- server: heartbeat, watchdog, monitor ----------------------------------------------------

void TqvtWSServer_Base::OnHeartBeatEvent() {
    if (IsDestroying()) return;
    Ping();
    // Armed only after the pings have been sent, so the time-out check follows a completed round.
    StartHeartBeatTimeout();
}

void TqvtWSServer_Base::OnHeartBeatTimeoutEvent() {
    if (IsDestroying()) return;
    const TConnectionList list = Snapshot();
    const std::vector<std::shared_ptr<TqvtWSConnection>> targets(list.begin(), list.end());
    detail::CheckHeartBeatTimeouts(*this, targets, HeartBeat().Interval, HeartBeat().Timeout);
}

void TqvtWSServer_Base::OnWatchDogEvent() {
    if (IsDestroying()) return;
    // The tick may run later and in another thread, depending on the notify mode. The shared life
    // object, ended by ShutdownBase, ties it to this server, and IsDestroying is tested again
    // inside for the same reason.
    detail::TWatchDogLife::Run(FWatchDogLife, NotifyEvents(), [this] {
        if (IsDestroying()) return;
        // Start is called only if the watchdog is still enabled. The last callback names the base
        // class explicitly; a plain virtual call would come straight back to this method.
        detail::WatchDogTick(
            *this, Active(), WatchDog().Monitor.Enabled,
            [this] {
                if (WatchDogEnabled()) Start();
            },
            [this] { return DoMonitorCheck(); },
            [this] { TqvtWSComponent_Server::OnWatchDogEvent(); });
    });
}

bool TqvtWSServer_Base::DoMonitorCheck() {
    detail::TMonitorCheck check;
    check.Secret = [this] { return WatchDogMonitorSecret(); };
    // A zero time-out would fail every check and restart the server at every tick.
    check.TimeOut = SecondsToMs(std::max(WatchDog().Monitor.TimeOut, 1));
    check.Restart = [this] { ReStart(); };
    check.Target = [this](const std::string& aSecret) -> std::optional<detail::TMonitorTarget> {
        detail::TMonitorTarget target;
        // Only the first binding is checked, however many there are; without one, the transport's
        // own endpoint stands in.
        if (FBindings.Count() > 0) {
            const TqvtWSBinding& binding = FBindings.Items(0);
            target.Host = binding.Host;
            target.Port = static_cast<std::uint16_t>(binding.Port);
            target.Path = binding.Parameters;
            target.TLS = binding.SSL;
        } else {
            target.Host = GetHost();
            target.Port = GetPort();
            // A TLS transport answers only a TLS client: a plain one would fail
            // every check and restart the server at each tick.
            target.TLS = GetSSL();
        }
        // Parameters of "/chat" become "/chat/" plus the secret, and an empty path becomes "/"
        // plus the secret. DecideRequest recognizes the monitor's upgrade by the same secret.
        if (target.Path.empty() || target.Path.back() != '/') target.Path += '/';
        target.Path += aSecret;
        return target;
    };
    return detail::RunMonitorCheck(*this, check);
}

}  // namespace qvt
