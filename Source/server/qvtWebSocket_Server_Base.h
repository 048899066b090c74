// The server base for transports that accept sockets and frame HTTP requests
// themselves: it keeps the list of connections the transport hands it,
// decides what each request is and returns the HTTP status the transport
// answers with, serves the built-in files, runs the authentication chain,
// broadcasts, pings and watches itself like the TCP server does; every byte
// of input and output is the transport's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_ServerHandshake.h"
#include "core/qvtBase_CommandThreads.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "core/qvtWebSocket_ServerConnectionList.h"
#include "server/qvtWebSocket_Server_Broadcast.h"
#include "server/qvtWebSocket_Server_ConnectionMixin.h"
#include "server/qvtWebSocket_Server_Options.h"
#include "server/qvtWebSocket_Server_SessionList.h"
#include "server/qvtWebSocket_Server_WatchDog.h"

namespace qvt {

class TqvtWSServer_Base;
class TqvtWSConnectionServer_Base;

/// One endpoint a transport listens on.
class TqvtWSBinding {
public:
    std::string Host;
    TwsIPVersion IPVersion = ipV4;
    std::string Parameters;  // the request path the endpoint is reached under
    std::int32_t Port = 0;
    bool SSL = false;
    std::string SSLCertStoreName;
    std::string SSLHash;

    void Assign(const TqvtWSBinding& source) { *this = source; }
};

/// The bindings of a server base, owned by it.
class TqvtWSBindings {
public:
    TqvtWSBinding& NewBinding(const std::string& aHost, std::int32_t aPort, bool aSSL = false,
                              const std::string& aParameters = std::string());
    /// A copy of `aBinding`.
    TqvtWSBinding& NewBinding(const TqvtWSBinding& aBinding);
    void Clear() { FItems.clear(); }
    [[nodiscard]] std::size_t Count() const { return FItems.size(); }
    [[nodiscard]] TqvtWSBinding& Items(std::size_t Index) { return *FItems.at(Index); }
    /**
     * "http" ("https" with `SSL`) "://" host ":" port, then the parameters
     * (after a "/" when they do not start with one), ending with a "/";
     * empty for an index past the end.
     */
    [[nodiscard]] std::string GetURL(std::size_t Index) const;

private:
    std::vector<std::unique_ptr<TqvtWSBinding>> FItems;
};

/// The parsed upgrade request of a server connection: the same parse for
/// every transport.
using TqvtWSHandShakeServer_Base = TqvtWSHandShakeServer;

/// Connection, user, password, var Authenticated.
using TqvtWSAuthenticationServer_BaseEvent =
    std::function<void(TqvtWSConnectionServer_Base* aConnection, const std::string& aUser,
                       const std::string& aPassword, bool& aAuthenticated)>;

/**
 * A server connection whose bytes a transport carries: the transport
 * implements the byte operations of `TqvtWSConnection_Base_Indy` and the
 * address getters, fills `HeadersRequest` with the request's lines (the
 * empty line after the head and the body lines included) and calls
 * `ReadData` when bytes arrived. Threads as for the engine.
 */
class TqvtWSConnectionServer_Base : public TqvtWSConnection_Base_Indy,
                                    public TqvtWSConnectionServer_Mixin {
public:
    TqvtWSConnectionServer_Base() = default;
    ~TqvtWSConnectionServer_Base() override;

    /// Bound by the server when authentication is on when it is added.
    TqvtWSAuthenticationServer_BaseEvent OnAuthentication;

    /// Runs the handshake while not `Enabled`; afterwards reader steps while
    /// bytes are buffered, until the connection is marked disconnected.
    void ReadData(bool aMaskRequired) override;

protected:
    void DoHandshake() override;
    [[nodiscard]] TqvtWSConnection_Base_Indy& ServerConnection() override { return *this; }
    void RaiseAuthentication(const std::string& aUser, const std::string& aPassword,
                             bool& aAuthenticated) override;
    /// The path of the upgrade request, or else of the GET (or POST) line.
    [[nodiscard]] std::string GetURL() override;
};

using TqvtWSServer_BaseEvent = std::function<void(TqvtWSServer_Base* Sender)>;

/**
 * The server base. A transport derives from it and supplies the locked list
 * (`ShareList` / `UnShareList`), its endpoint (`GetHost`, `GetPort`,
 * `GetSSL`) and its connections; it hands each accepted connection to
 * `AddConnection`, each request to `DecideRequest` and answers with the
 * status returned, and each ended connection to `RemoveConnection`.
 *
 * Threads: the decision runs in the connection's reading thread; broadcasts,
 * writes, pings and look-ups from any thread; the timers' handlers in their
 * threads (or the main thread, by the notify mode).
 */
class TqvtWSServer_Base : public TqvtWSComponent_Server, public TqvtWSServerConnectionList {
public:
    using TConnectionServer = std::shared_ptr<TqvtWSConnectionServer_Base>;
    using TConnectionList = std::vector<TConnectionServer>;

    TqvtWSServer_Base();
    /// Stops the timers and lets every listed connection go; raises no events.
    ~TqvtWSServer_Base() override;

    TqvtWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
    TqvtWSServer_BaseEvent OnStartup;
    TqvtWSServer_BaseEvent OnShutdown;
    /// Decides what the chain leaves to the application (connection thread).
    TqvtWSAuthenticationServer_BaseEvent OnAuthentication;

    // --- Options ------------------------------------------------------------------

    [[nodiscard]] TqvtWSBindings& Bindings() { return FBindings; }
    [[nodiscard]] TqvtWSOptionsServer& Options() { return FOptions; }
    /// `SecurityOptions`, `FallBack` and `Authentication` (with `AuthUsers`)
    /// are read by the transport's threads under the options lock: while
    /// clients connect, change them through their setters, which take the
    /// same lock. Writes through the references are for the set-up.
    [[nodiscard]] TqvtWSSecurity_Options& SecurityOptions() { return FSecurityOptions; }
    void SetSecurityOptions(const TqvtWSSecurity_Options& value) {
        std::lock_guard guard(FLiveOptionsLock);
        FSecurityOptions.Assign(value);
    }
    [[nodiscard]] TqvtWSQueueServer_Options& QueueOptions() { return FQueueOptions; }
    [[nodiscard]] TqvtWSFallBack_Options& FallBack() { return FFallBack; }
    void SetFallBack(const TqvtWSFallBack_Options& value) {
        std::lock_guard guard(FLiveOptionsLock);
        FFallBack.Assign(value);
    }
    [[nodiscard]] TqvtWSAuthenticationServer_Options& Authentication() { return FAuthentication; }
    void SetAuthentication(const TqvtWSAuthenticationServer_Options& value) {
        std::lock_guard guard(FLiveOptionsLock);
        FAuthentication.Assign(value);
    }
    /// The stored TLS flag of the transport.
    [[nodiscard]] bool SSL() const { return FSSL.load(); }
    void SetSSL(bool value) { FSSL.store(value); }

    // --- Lifecycle ------------------------------------------------------------------

    /// The live state; the stored value while loading.
    [[nodiscard]] bool Active() const {
        return IsLoading() ? FStoredActive.load() : FActive.load();
    }
    /**
     * Only the timers and the monitor secret: on, a new secret, the
     * heartbeat, connections-free and (with `WatchDog.Enabled`) watchdog
     * timers, then `OnStartup`; off, the reverse, then `OnShutdown`.
     */
    virtual void SetActive(bool Value);
    /// Each runs `SetActive` in a thread of its own, under the main lock.
    void Start();
    void Stop();
    void ReStart();
    /// Applies an `Active` stored while loading.
    void Loaded() override;

    // --- The transport's connections ---------------------------------------------------

    /// Sets the connection up with the server's settings and events and lists it.
    void AddConnection(const TConnectionServer& aConnection);
    /**
     * Takes the connection off the list; an enabled one is marked
     * disconnected and raises its disconnect event (then is parked), any
     * other is let go at once.
     */
    void RemoveConnection(const TConnectionServer& aConnection);
    /// Lets every listed connection go without events.
    void FreeConnections();

    /**
     * One request (its lines in the connection's `HeadersRequest`): returns
     * the HTTP status the transport answers with. 101: an upgrade (the
     * transport lets the connection read, which runs the handshake) or a raw
     * connection accepted by `OnUnknownProtocol`; 200: answered here (a
     * session request, an XHR or subprotocol post, the Flash policy, an
     * event stream, a built-in file); 404 otherwise, also for an upgrade
     * that failed authentication with the default close code.
     */
    [[nodiscard]] virtual std::int32_t DecideRequest(const TConnectionServer& aConnection);

    // --- Addressing ----------------------------------------------------------------------

    void LockList() override { static_cast<void>(ShareList()); }
    void UnLockList() override { UnShareList(); }
    [[nodiscard]] std::size_t Count() override;
    [[nodiscard]] std::shared_ptr<TqvtWSConnection> ConnectionAt(std::size_t Index) override {
        return GetConnectionByIndex(Index);
    }
    [[nodiscard]] TConnectionServer GetConnectionByIndex(std::size_t Index);
    [[nodiscard]] TConnectionServer GetConnectionByGuid(const std::string& aGuid);
    /**
     * To every enabled connection not marked disconnected that passes the
     * filters (as the TCP server's), taken under the list's lock and written
     * after it; no channel-list shortcut, no HTTP/2 test.
     */
    void Broadcast(const std::string& aMessage, const std::string& aChannel,
                   const std::string& aProtocol, const std::string& aExclude,
                   const std::string& aInclude) override;
    void Broadcast(std::span<const std::byte> aStream, const std::string& aChannel,
                   const std::string& aProtocol, const std::string& aExclude,
                   const std::string& aInclude, std::int32_t aSize,
                   TwsStreaming aStreaming) override;
    bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
    bool WriteData(const std::string& aGuid, std::span<const std::byte> aStream, std::int32_t aSize,
                   TwsStreaming aStreaming) override;
    /// Pings every enabled, open connection with the time stamp
    /// "yyyymmddhhnnsszzz"; an enabled one marked disconnected is dropped.
    void Ping();
    /// Drops every enabled connection not marked disconnected (no close frame).
    void DisconnectAll();

    // --- Authentication -------------------------------------------------------------

    /// `AuthUsers`, then `OnAuthentication`; an authenticated session
    /// request leaves its identifier in the session list.
    void OnServerAuthenticationEvent(TqvtWSConnectionServer_Base* aConnection,
                                     const std::string& aUser, const std::string& aPassword,
                                     bool& aAuthenticated);
    [[nodiscard]] TqvtWSSessionList& Sessions() { return FSessionIDList; }

    // --- Heartbeat, watchdog, monitor -------------------------------------------------------

    void OnHeartBeatEvent() override;
    void OnHeartBeatTimeoutEvent() override;
    /// Starts the server when it is not active, else runs the monitor check
    /// when `WatchDog.Monitor.Enabled`, as the TCP server's watchdog does (in
    /// the main thread unless `neNoSync`).
    void OnWatchDogEvent() override;

protected:
    /// The transport's list, locked until `UnShareList`.
    [[nodiscard]] virtual TConnectionList& ShareList() = 0;
    virtual void UnShareList() = 0;
    /// The transport's listening endpoint.
    [[nodiscard]] virtual std::string GetHost() = 0;
    [[nodiscard]] virtual std::uint16_t GetPort() = 0;
    [[nodiscard]] virtual bool GetSSL() = 0;

    /// The chain: bearer token, URL, session identifier, Basic, then
    /// `OnAuthentication`; the result is stored in the record.
    virtual bool DoAuthenticationChain(TqvtWSConnectionServer_Base& aConnection);
    /// A POST to "/qvt/xhr/" + GUID; its body follows the first empty line.
    virtual void DoXHRRequest(const TConnectionServer& aConnection);
    virtual void DoProtocolHTTPRequest(const TConnectionServer& aConnection);
    /// A built-in file; the connection is dropped after a write or a 404.
    virtual bool DoServeBuiltInFile(const TConnectionServer& aConnection,
                                    const std::string& aRequestLine, bool aNotFoundReply,
                                    std::int32_t aStreamIdentifier);
    /**
     * Connects to the first binding (its parameters as the path) or else to
     * the transport's endpoint, with the secret appended to the path; a
     * failed connect restarts the server. True when it connected, or when
     * no check could be made.
     */
    virtual bool DoMonitorCheck();
    [[nodiscard]] std::string WatchDogMonitorSecret() const;
    /**
     * Raises no more events, ends the `Start`/`Stop` threads and stops the
     * timers, so that nothing of the base reaches the transport any more. A
     * transport's destructor calls it before its list goes; the base's
     * destructor calls it again (it does nothing the second time).
     */
    void ShutdownBase();

private:
    [[nodiscard]] TConnectionList Snapshot();
    void DoBroadcast(detail::TBroadcast& aBroadcast);
    /// One `Start`, `Stop` or `ReStart`, in the thread that runs it.
    void ExecuteServerThread(TqvtThreadCommand aMethod);
    void WireConnection(const TConnectionServer& aConnection);

    TqvtWSBindings FBindings;
    /// What `reader` returns, read under the options lock (see `SecurityOptions`).
    template <class TReader>
    auto ReadLiveOptions(TReader reader) const {
        std::lock_guard guard(FLiveOptionsLock);
        return reader();
    }

    TqvtWSOptionsServer FOptions;
    mutable std::mutex FLiveOptionsLock;  // security, authentication, fallbacks
    TqvtWSSecurity_Options FSecurityOptions;
    TqvtWSQueueServer_Options FQueueOptions;
    static constexpr std::size_t SessionListLock = 1;
    TqvtWSSessionList FSessionIDList{CS(SessionListLock)};
    TqvtWSAuthenticationServer_Options FAuthentication =
        TqvtWSAuthenticationServer_Options::ServerDefaults();
    TqvtWSFallBack_Options FFallBack;
    mutable std::mutex FSecretLock;
    std::string FWatchDogMonitorSecret;  // under FSecretLock
    std::atomic<bool> FActive{false};
    std::atomic<bool> FStoredActive{false};  // set while loading
    std::atomic<bool> FSSL{false};
    TqvtCommandThreads FServerThreads{
        [this](TqvtThreadCommand aMethod) { ExecuteServerThread(aMethod); }};
    std::shared_ptr<detail::TWatchDogLife> FWatchDogLife =
        std::make_shared<detail::TWatchDogLife>();
};

}  // namespace qvt
