// The WebSocket server component: it listens through the TCP server, gives
// every accepted socket a server connection, reads each socket's first
// request to completion (within a size and a time limit) and sends upgrades
// to the opening handshake, then lets the frame engine read the connection.
// It starts, stops and restarts, owns its connections, and addresses them by
// broadcast, by GUID and by ping. The other first requests (XHR, Flash
// policy, event streams, protocol POSTs, built-in files, unknown requests)
// are answered behind `DoOtherRequest`, in qvtWebSocket_Server_Dispatch.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/codec/qvtWebSocket_RequestHead.h"
#include "core/qvtBase_CommandThreads.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "core/qvtWebSocket_ServerConnectionList.h"
#include "net/qvtNet_TCPServer.h"
#include "server/qvtWebSocket_Server_Broadcast.h"
#include "server/qvtWebSocket_Server_ConnectionHandlers.h"
#include "server/qvtWebSocket_Server_Handshake.h"
#include "server/qvtWebSocket_Server_Options.h"
#include "server/qvtWebSocket_Server_SessionList.h"
#include "server/qvtWebSocket_Server_WatchDog.h"

namespace qvt {

class TqvtWSServer_Indy_Base;
class TqvtWSLoadBalancerClient;

/// A failure of the server's connection to its load balancer.
using TqvtWSServerLoadBalancerErrorEvent =
    std::function<void(TqvtWSServer_Indy_Base* Sender, const std::string& Error)>;
class TqvtSchedulerOfThreadPool;
class TqvtInterceptLogFile;

/// (Connection; var Accept): a handler that clears `Accept` refuses the socket.
using TqvtWSOnTCPConnect = std::function<void(TqvtWSConnection* Connection, bool& Accept)>;
using TqvtNotifyEvent = std::function<void(TqvtWSServer_Indy_Base* Sender)>;
/// (aPort; var aSSL): whether the binding on that port speaks TLS.
using TqvtWSQuerySSLPortEvent = std::function<void(std::uint16_t aPort, bool& aSSL)>;

/// The TCP server of the component, with start and stop notifications.
class TqvtWSCustomServer : public TqvtTCPServer {
public:
    TqvtWSCustomServer() = default;
    /// Stops here, so that `OnShutdown` still finds this class.
    ~TqvtWSCustomServer() override;

    /// After the server listens, in the thread that activated it.
    std::function<void()> OnStartup;
    /// After the server stopped, in the thread that deactivated it.
    std::function<void()> OnShutdown;
    /// (aPort; var aSSL): whether the binding on that port speaks TLS; `aSSL`
    /// starts false. In the accepted connection's thread.
    TqvtWSQuerySSLPortEvent OnQuerySSLPort;

    /// True without `OnQuerySSLPort`, else its answer.
    [[nodiscard]] bool DoQuerySSLPort(std::uint16_t aPort);
    /// Milliseconds an accepted TLS connection has for its handshake.
    void SetHandshakeTimeOut(int aTimeOut) { FHandshakeTimeOut.store(aTimeOut); }
    /// Whether an accepted connection speaks TLS (its handshake is done).
    [[nodiscard]] static bool IsSSLConnection(TqvtIOHandlerSocket& aIO);

protected:
    void Startup() override;
    void Shutdown() override;
    /// A TLS handler's connection either runs its handshake here, in the
    /// connection's own thread, or stays plain, by its binding's port.
    void DoConnect(TqvtTCPContext& context) override;

private:
    std::atomic<int> FHandshakeTimeOut{10000};
};

/// The server component's base on the networking layer: the per-connection
/// bandwidth limit, as the client's base has one.
class TqvtWSComponent_Server_Indy : public TqvtWSComponent_Server {
public:
    /// Per-connection bandwidth limit, given to each connection at accept.
    [[nodiscard]] TqvtWSThrottle& Throttle() { return FThrottle; }
    void SetThrottle(const TqvtWSThrottle& value) { FThrottle.Assign(value); }

private:
    TqvtWSThrottle FThrottle;
};

/**
 * One `Start`, `Stop` or `ReStart` of a server in a thread of its own: the
 * command (one of those three, or the watchdog's start or restart) runs
 * under the server's main lock; a failure goes to the server's
 * `OnException`, as no caller is left to receive it.
 */
class TServerThread {
public:
    TServerThread(TqvtWSServer_Indy_Base& aServer, TqvtThreadCommand aMethod)
        : FServer(aServer), FMethod(aMethod) {}
    void Execute();

private:
    TqvtWSServer_Indy_Base& FServer;
    TqvtThreadCommand FMethod;
};

/**
 * Everything of the server but the TCP server object and the dispatcher.
 *
 * Threads: `SetActive` from any thread that is not one of the server's own
 * (the main thread, or the threads of `Start`, `Stop`, `ReStart`); the
 * broadcasts, writes, pings and look-ups from any thread. A connection's
 * events run in its own thread and are delivered by `NotifyEvents`.
 */
class TqvtWSServer_Indy_Base : public TqvtWSComponent_Server_Indy,
                               public TqvtWSServerConnectionList {
public:
    TqvtWSServer_Indy_Base();
    ~TqvtWSServer_Indy_Base() override;

    TqvtWSOnTCPConnect OnTCPConnect;
    TqvtWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
    TqvtNotifyEvent OnStartup;
    TqvtNotifyEvent OnShutdown;
    /// The connection to the load balancer is up (the reports follow).
    TqvtWSConnectEvent OnLoadBalancerConnect;
    TqvtWSDisconnectEvent OnLoadBalancerDisconnect;
    /// An error or exception of the balancer connection, as text.
    TqvtWSServerLoadBalancerErrorEvent OnLoadBalancerError;

    // --- Lifecycle ------------------------------------------------------------

    /// Listening (the TCP server's state; the stored value while loading).
    [[nodiscard]] bool Active();
    /**
     * True: drops every live connection (no close frame) or, when inactive,
     * releases the timers; then listens (an error of the TCP server, such as
     * a port in use, propagates and leaves the server inactive) and starts
     * the heartbeat, connections-free and watchdog timers. False: stops the
     * TCP server (every connection is dropped and its thread joined) and the
     * timers, and lets the parked connections go.
     */
    virtual void SetActive(bool Value);
    /// Each runs `SetActive` in a thread of its own, under the main lock, and
    /// returns at once; `ReStart` stops when active, then starts.
    void Start();
    void Stop();
    void ReStart();
    /// Closes every live connection's socket without a close frame.
    void DisconnectAll();
    void Loaded() override;

    // --- TCP server settings ----------------------------------------------------

    [[nodiscard]] std::uint16_t Port();
    void SetPort(std::uint16_t value);
    [[nodiscard]] std::vector<TqvtSocketBinding> Bindings();
    void SetBindings(std::vector<TqvtSocketBinding> value);
    [[nodiscard]] std::vector<TqvtSocketBinding> ListeningBindings();
    [[nodiscard]] int MaxConnections();
    void SetMaxConnections(int value);
    /// Pooled context threads (`ThreadPoolOptions`) instead of one per connection.
    [[nodiscard]] bool ThreadPool() { return GetThreadPool(); }
    /// The stored value while loading, else whether the pool scheduler serves.
    [[nodiscard]] virtual bool GetThreadPool();
    void SetThreadPool(bool Value);

    // --- Options -----------------------------------------------------------------

    [[nodiscard]] TqvtWSOptionsServer& Options() { return FOptions; }
    void SetOptions(const TqvtWSOptionsServer& value) { FOptions.Assign(value); }
    /// `SecurityOptions`, `FallBack` and `Authentication` (with `AuthUsers`)
    /// are read by the connection threads under the options lock: while
    /// clients connect, change them through their setters, which take the
    /// same lock, and the next request sees the whole new value. Writes
    /// through the references are for the set-up before activation.
    [[nodiscard]] TqvtWSSecurity_Options& SecurityOptions() { return FSecurityOptions; }
    void SetSecurityOptions(const TqvtWSSecurity_Options& value) {
        std::lock_guard guard(FLiveOptionsLock);
        FSecurityOptions.Assign(value);
    }
    [[nodiscard]] TqvtWSQueueServer_Options& QueueOptions() { return FQueueOptions; }
    void SetQueueOptions(const TqvtWSQueueServer_Options& value) { FQueueOptions.Assign(value); }
    [[nodiscard]] TqvtWSThreadPool_Options& ThreadPoolOptions() { return FThreadPoolOptions; }
    void SetThreadPoolOptions(const TqvtWSThreadPool_Options& value) {
        FThreadPoolOptions.Assign(value);
    }
    [[nodiscard]] TqvtWSFallBack_Options& FallBack() { return FFallBack; }
    void SetFallBack(const TqvtWSFallBack_Options& value) {
        std::lock_guard guard(FLiveOptionsLock);
        FFallBack.Assign(value);
    }
    /// The authentication chain's switches (off at creation; URL and session
    /// methods on once it is switched on), `AuthUsers` and the OAuth 2 server.
    [[nodiscard]] TqvtWSAuthenticationServer_Options& Authentication() { return FAuthentication; }
    void SetAuthentication(const TqvtWSAuthenticationServer_Options& value) {
        std::lock_guard guard(FLiveOptionsLock);
        FAuthentication.Assign(value);
    }
    /// The I/O handler choice, read at the next activation.
    [[nodiscard]] TqvtWSIOHandler_Options& IOHandlerOptions() { return FIOHandlerOptions; }
    virtual void SetIOHandlerOptions(const TqvtWSIOHandler_Options& value) {
        FIOHandlerOptions.Assign(value);
    }
    /// HTTP/2 over TLS: with `Enabled`, ALPN answers "h2" and such connections
    /// get the built-in files over HTTP/2.
    [[nodiscard]] TqvtWSHTTP2Server_Options& HTTP2Options() { return FHTTP2Options; }
    void SetHTTP2Options(const TqvtWSHTTP2Server_Options& value) { FHTTP2Options.Assign(value); }

    // --- TLS (qvtWebSocket_Server_TLS.cpp) -----------------------------------------

    /// (Sender; aType; var aHandler): a handler given here is used as it is.
    using TqvtWSOnSSLGetHandler =
        std::function<void(TqvtWSServer_Indy_Base* Sender, TwsSSLHandler aType,
                           std::shared_ptr<TqvtServerIOHandler>& aHandler)>;
    /// (Sender; aType; aHandler): adjust the handler the server made.
    using TqvtWSOnSSLAfterCreateHandler =
        std::function<void(TqvtWSServer_Indy_Base* Sender, TwsSSLHandler aType,
                           const std::shared_ptr<TqvtServerIOHandler>& aHandler)>;
    /// (Sender; aProtocols; var aProtocol): the ALPN answer (empty: none).
    /// In the handshake's thread.
    using TqvtWSOnSSLALPNSelect =
        std::function<void(TqvtWSServer_Indy_Base* Sender,
                           const std::vector<std::string>& aProtocols, std::string& aProtocol)>;

    TqvtWSOnSSLGetHandler OnSSLGetHandler;
    TqvtWSOnSSLAfterCreateHandler OnSSLAfterCreateHandler;
    TqvtWSOnSSLALPNSelect OnSSLALPNSelect;

    /// TLS on: the TCP server's I/O handler is the TLS handler (the stored
    /// value while loading).
    [[nodiscard]] bool SSL();
    /// On makes the TLS handler (`DoCreateSSLHandler`) when there is none;
    /// off drops it. Takes effect at the next activation.
    void SetSSL(bool Value);
    /// Certificate, key and root files (read at every activation), key
    /// password, version, verification, OpenSSL choices and `Port` (0: every
    /// binding speaks TLS; else only the binding on that port).
    [[nodiscard]] TqvtWSSSL_Options& SSLOptions() { return FSSLOptions; }
    virtual void SetSSLOptions(const TqvtWSSSL_Options& value) { FSSLOptions.Assign(value); }
    /// Whether a connection accepted on `aPort` speaks TLS now.
    [[nodiscard]] bool IsSSLPort(std::uint16_t aPort);
    /// Limits of a connection's first request: the head size and the body
    /// size. A longer request is refused with an error event.
    [[nodiscard]] detail::TRequestHeadLimits& RequestLimits() { return FRequestLimits; }
    /**
     * Milliseconds a client may take, from its accept, to send its whole
     * first request (10000 at creation; below 1 counts as 1); after that the connection is
     * closed with an error event, so a client trickling bytes cannot hold a
     * connection thread. A TLS handshake has as long again before that.
     */
    [[nodiscard]] std::int32_t RequestTimeOut() const { return FRequestTimeOut.load(); }
    void SetRequestTimeOut(std::int32_t value) { FRequestTimeOut.store(value < 1 ? 1 : value); }

    // --- Connections -------------------------------------------------------------

    void LockList() override;
    void UnLockList() override;
    /// Live contexts, counted under the list's lock.
    [[nodiscard]] std::size_t Count() override;
    [[nodiscard]] std::shared_ptr<TqvtWSConnection> ConnectionAt(std::size_t Index) override {
        return GetConnectionByIndex(Index);
    }
    /// The connection of context `Index`; null beyond the count or without one.
    [[nodiscard]] std::shared_ptr<TqvtWSConnectionServer> GetConnectionByIndex(std::size_t Index);
    /// The connection with that GUID (exact case), or null.
    [[nodiscard]] std::shared_ptr<TqvtWSConnectionServer> GetConnectionByGuid(
        const std::string& aGuid);

    /**
     * With `LoadBalancer.Enabled`, the server reports to a load balancer: at
     * every start its balancer client connects (`Host`, `Port`; its watchdog
     * reconnects every `AutoRestart` seconds when above 0) and at every stop
     * disconnects. Read at the first start with `Enabled`, when the client is
     * made; `Enabled` itself is read at every start, connect and write.
     */
    [[nodiscard]] TqvtWSLoadBalancerServer_Options& LoadBalancer() { return FLoadBalancer; }
    void SetLoadBalancer(const TqvtWSLoadBalancerServer_Options& value) {
        FLoadBalancer.Assign(value);
    }

    /**
     * With `LoadBalancer.Enabled`, a broadcast goes only to the balancer,
     * which hands it back to every server of the group (this one included).
     * Otherwise it goes to every enabled connection that is not marked disconnected and
     * passes the filters: not in `aExclude`, in `aInclude` when that is not
     * empty (comma lists of GUIDs, case ignored), negotiated subprotocol
     * equal to `aProtocol` (case ignored; empty reaches only connections
     * without one), and subscribed to `aChannel` (empty: all). The targets
     * are taken under the list's lock and written outside it. A failing write
     * raises `OnException` for that connection, which is dropped; the others
     * still receive the message.
     */
    void Broadcast(const std::string& aMessage, const std::string& aChannel,
                   const std::string& aProtocol, const std::string& aExclude,
                   const std::string& aInclude) override;
    void Broadcast(std::span<const std::byte> aStream, const std::string& aChannel,
                   const std::string& aProtocol, const std::string& aExclude,
                   const std::string& aInclude, std::int32_t aSize,
                   TwsStreaming aStreaming) override;
    /// Writes to the connection with that GUID when it is enabled and not
    /// marked disconnected; false otherwise. A failing write raises `OnError`
    /// for that connection, which is dropped, and returns false. With
    /// `LoadBalancer.Enabled` a write that failed here goes to the balancer,
    /// for the server that holds the GUID: true once the balancer's
    /// connection has taken it.
    bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
    bool WriteData(const std::string& aGuid, std::span<const std::byte> aStream, std::int32_t aSize,
                   TwsStreaming aStreaming) override;
    /// Pings every enabled connection (those marked disconnected too, whose
    /// failed ping is not reported again); an empty text becomes the time
    /// stamp "yyyymmddhhnnsszzz".
    void Ping(const std::string& aText);

    // --- Authentication -----------------------------------------------------------

    /// Decides what the chain leaves to the application (connection thread).
    TqvtWSAuthenticationEvent OnAuthentication;
    /// Any "Authorization" value the chain does not know.
    TqvtWSUnknownAuthenticationEvent OnUnknownAuthentication;

    /**
     * The server's own check, bound to every connection accepted while
     * authentication is on: a line of `AuthUsers` naming the user with that
     * exact password authenticates, then `OnAuthentication` may decide
     * otherwise; an authenticated session request leaves its identifier in
     * the session list.
     */
    void OnServerAuthenticationEvent(TqvtWSConnectionServer* aConnection, const std::string& aUser,
                                     const std::string& aPassword, bool& aAuthenticated);
    /// A session identifier at path item 4 that the list holds: the
    /// connection takes its credentials and the identifier is used up.
    bool AuthenticateSession(TqvtWSConnectionServer& aConnection,
                             const std::vector<std::string>& aPathItems);
    /// Any other "Authorization" value, judged by `OnUnknownAuthentication`.
    bool DoUnknownAuthentication(TqvtWSConnectionServer& aConnection);
    /// The session list ("id=user:password" lines), under indexed lock 1.
    void AddSessionID(const std::string& aID, const std::string& aUser,
                      const std::string& aPassword);
    [[nodiscard]] bool HasSessionID(const std::string& aID);
    bool GetSessionCredentials(const std::string& aID, std::string& aUser, std::string& aPassword);
    void DeleteSessionID(const std::string& aID);
    /// The session list itself, for the authentication chain.
    [[nodiscard]] TqvtWSSessionList& Sessions() { return FSessionIDList; }

    // --- Heartbeat, watchdog and self-monitor ------------------------------------------
    // Ticks run in the timer's thread or in the main thread, by the notify
    // mode; an exception that escapes one goes to `OnException` without a
    // connection.

    /// Pings every enabled connection (`Ping` with an empty text, so each is
    /// first offered to `OnBeforeHeartBeat`), then starts the time-out timer
    /// (nothing when `HeartBeat.Timeout` is below 1).
    void OnHeartBeatEvent() override;
    /**
     * Drops each WebSocket connection (RFC 6455, Hixie-76, Flash, RFC 8441)
     * whose pongs stopped: a last ping `Timeout` seconds or more away from
     * the last pong, and either (`Interval` >= `Timeout`) a last ping
     * `Timeout` seconds old or (`Timeout` >= `Interval`) a first unanswered
     * ping that old. A dropped connection gets "HeartBeat Timeout exceeded."
     * through `OnException`, once, then its socket is closed without a close
     * frame. Connections whose heartbeat `OnBeforeHeartBeat` took over, the
     * other transports and connections never pinged are left alone.
     */
    void OnHeartBeatTimeoutEvent() override;
    /**
     * Starts the server (a start thread) when it is not active, else runs
     * `DoMonitorCheck` when `WatchDog.Monitor.Enabled`; in `neNoSync` mode in
     * the timer's thread, otherwise queued to the main thread. Then counts
     * the tick: with `WatchDog.Attempts` of 1 or more the watchdog stops
     * after that many ticks.
     */
    void OnWatchDogEvent() override;

    /// After the connect event, a report of the new connection to the
    /// balancer (with `LoadBalancer.Enabled`; internal connections are not
    /// reported).
    void DoNotifyConnect(const TConnection& connection) override;
    /// Before the disconnect event, a report of the ended connection.
    void DoNotifyDisconnect(const TConnection& connection) override;

protected:
    /// What `reader` returns, read under the options lock (see `SecurityOptions`).
    template <class TReader>
    auto ReadLiveOptions(TReader reader) const {
        std::lock_guard guard(FLiveOptionsLock);
        return reader();
    }

    using TBroadcastKind = detail::TBroadcastKind;

    /// The TCP server, made on first use with the component's handlers bound.
    [[nodiscard]] virtual TqvtWSCustomServer& GetTCPServer() = 0;

    virtual void OnTCPServerConnect(TqvtTCPContext& AContext);
    /// The connection object of an accepted socket, before the server sets it up.
    [[nodiscard]] virtual std::shared_ptr<TqvtWSConnectionServer> DoCreateConnection();
    /// A connection's whole text message: stored as its `MsgReceived`, then
    /// `DoNotifyMessage`; a failure is reported as an error of the connection.
    virtual void OnServerMessageEvent(TqvtWSConnection* aConnection, const std::string& aText);
    /// A connection's whole binary message, the same way (`DoNotifyBinary`).
    virtual void OnServerBinaryEvent(TqvtWSConnection* aConnection, const std::string& aData);
    /// One fragment of a message (`DoNotifyFragmented`), the same way.
    virtual void OnServerFragmentedEvent(TqvtWSConnection* aConnection, const std::string& aData,
                                         TOpcode aOpCode, bool aContinuation);
    virtual void OnTCPServerDisconnect(TqvtTCPContext& AContext);
    virtual void OnTCPServerExecute(TqvtTCPContext& AContext) = 0;
    virtual void OnTCPServerStartup();
    virtual void OnTCPServerShutdown();
    /// Unhooks nothing (the context ends with its socket) and closes the
    /// socket without a word to the peer.
    virtual void DoCloseConnection(const std::shared_ptr<TqvtWSConnectionServer>& aConnection);
    /// Takes the connection out of the context, drops its input and closes it.
    virtual void DoFreeContextData(TqvtTCPContext& AContext);
    virtual void DoBroadcast(const std::string& aMessage, std::span<const std::byte> aStream,
                             TBroadcastKind aKind, const std::string& aChannel,
                             const std::string& aProtocol, const std::string& aExclude,
                             const std::string& aInclude, std::int32_t aSize,
                             TwsStreaming aStreaming);
    virtual void DoPing(const std::string& aText);

    // --- HTTP/2 (qvtWebSocket_Server_HTTP2.cpp) ---------------------------------------

    /**
     * The entry of a connection whose TLS handshake chose "h2": transport
     * `trpHTTP2`, our SETTINGS (`HTTP2Options.Settings`, copied at accept),
     * the connect event when `HTTP2Options.Events.OnConnect`, then the bytes
     * received so far are read (the client preface is checked there).
     */
    virtual void DoHTTP2Preface(const std::shared_ptr<TqvtWSConnectionServer>& aConnection);
    /// Each HTTP/2 request of a connection (reading thread); nothing here.
    virtual void OnHTTP2RequestEvent(TqvtWSConnectionServer* aConnection,
                                     const std::vector<std::string>& aHeaders,
                                     std::string_view aBytes,
                                     std::uint32_t aStreamIdentifierRequest,
                                     std::uint32_t aStreamIdentifierPush);
    /// An HTTP/2 connection ends without a disconnect event unless
    /// `HTTP2Options.Events.OnDisconnect`: true when it was let go here.
    bool HTTP2DisconnectUnannounced(TqvtWSConnectionServer& aConnection);

    // Hooks for derived servers; the server itself never calls them.

    /// Raises `OnAuthentication` when assigned; `Authenticated` is left as given otherwise.
    virtual void DoServerAuthentication(TqvtWSConnectionServer* aConnection,
                                        const std::string& aUser, const std::string& aPassword,
                                        bool& Authenticated);
    /// An HTTP 200 answer with that body and content type.
    virtual void DoSendHTTPResponse(TqvtWSConnectionServer* aConnection, const std::string& aText,
                                    const std::string& aContentType);
    /// The status "401 Unauthorized".
    virtual void DoSendUnauthorized(TqvtWSConnectionServer* aConnection);

    /// The secret path of the watchdog's own monitor connection; new at every start.
    [[nodiscard]] std::string WatchDogMonitorSecret() const;
    /// Whether a first request line asks for exactly "/" + the monitor
    /// secret (letter case counts; never while there is no secret).
    [[nodiscard]] bool IsMonitorRequest(const std::vector<std::string>& aLines) const;
    /**
     * The self-monitor, while a monitor secret exists: a client component of
     * its own (`neNoSync`, no handlers) connects to the first listening
     * binding (127.0.0.1 for an any-address) with the path "/" + secret and
     * waits up to `WatchDog.Monitor.TimeOut` seconds (at least one) for the
     * handshake; the client is freed in every case. When the handshake did
     * not complete, the result is false and the server is restarted by a
     * restart thread (unless it was stopped or restarted meanwhile); true
     * otherwise, also when no check could be made. One check at a time: a
     * check asked for while one runs is skipped (true).
     */
    virtual bool DoMonitorCheck();
    /**
     * Besides the base's work, ends the balancer client, the start and stop
     * threads and the timers, all of which call virtual steps. The most
     * derived destructor calls it first (every class that derives further
     * adds a destructor that does), so that no thread runs into a part of
     * the object that is already gone.
     */
    void BeginDestroy() override;

    // --- Load balancer (qvtWebSocket_Server_LoadBalancer.cpp) -------------------------
    // The reports run in the balancer client's read thread when it connects,
    // in this order; each is one text message to the balancer.

    /// The balancer client, made (and bound) on first use.
    [[nodiscard]] std::shared_ptr<TqvtWSLoadBalancerClient> ClientLoadBalancer();
    /// The server data record with `LoadBalancer.Guid`.
    virtual void DoLoadBalancerServerData();
    /// With `AutoRegisterBindings`, one record per listening binding; then
    /// one per line of `LoadBalancer.Bindings` that reads as scheme:host:port
    /// ("wss" for TLS); other lines are skipped.
    virtual void DoLoadBalancerSendBindings();
    /// Under the list's lock, one record (`Active` true) per context that has
    /// a connection; a failure on one goes to `OnException` and the walk goes on.
    virtual void DoLoadBalancerSendConnections();
    /// The text "qvt@lb@server@ready".
    virtual void DoLoadBalancerReady();
    /// The connection record of `aConnection` as JSON text: its GUID, peer
    /// address, subprotocol and subscriptions (each followed by CR LF).
    virtual void DoLoadBalancerConnectionData(const TConnection& aConnection, bool aActive,
                                              std::string& aText);

    // The balancer client's events.
    virtual void OnLoadBalancerConnectEvent(TqvtWSConnection* aConnection);
    virtual void OnLoadBalancerDisconnectEvent(TqvtWSConnection* aConnection, std::int32_t aCode);
    virtual void OnLoadBalancerErrorEvent(TqvtWSConnection* aConnection, const std::string& aError);
    virtual void OnLoadBalancerExceptionEvent(TqvtWSConnection* aConnection,
                                              const std::exception& e);
    /// The balancer's orders: carried out here only, never forwarded again.
    virtual void DoLoadBalancerWriteText(const std::string& aGuid, const std::string& aText);
    virtual void DoLoadBalancerWriteBinary(const std::string& aGuid, const std::string& aStream);
    virtual void DoLoadBalancerBroadcastText(const std::string& aText, const std::string& aChannel,
                                             const std::string& aProtocol,
                                             const std::string& aExclude,
                                             const std::string& aInclude);
    virtual void DoLoadBalancerBroadcastBinary(const std::string& aStream,
                                               const std::string& aChannel,
                                               const std::string& aProtocol,
                                               const std::string& aExclude,
                                               const std::string& aInclude, std::int32_t aSize,
                                               TwsStreaming aStreaming);

    /// Ends the `Start`/`Stop`/`ReStart` threads (`BeginDestroy` calls it).
    void JoinServerThreads();

    // --- TLS (qvtWebSocket_Server_TLS.cpp) ---------------------------------------------

    /**
     * The TLS server handler: the one `OnSSLGetHandler` gives, used as it
     * is; else a new OpenSSL handler whose key password is `OnGetSSLPassword`,
     * with API, method, verification (a client certificate is then required)
     * and ALPN (`DoSSLALPNSelect`) from the options, then shown to
     * `OnSSLAfterCreateHandler`: the completion-port TLS handler (with the
     * thread counts and time-out of `IOHandlerOptions.IOCP`) when
     * `IOHandlerType` is `iohIOCP`, else the OpenSSL handler.
     */
    virtual void DoCreateSSLHandler(TwsSSLHandler aType,
                                    std::shared_ptr<TqvtServerIOHandler>& aHandler);
    /// "h2" when `HTTP2Options.Enabled` and offered; else `OnSSLALPNSelect`.
    virtual void DoSSLALPNSelect(const std::vector<std::string>& aProtocols,
                                 std::string& aProtocol);
    /// The private key's password: `SSLOptions.Password`.
    virtual std::string OnGetSSLPassword();
    /// `aSSL` true when `SSLOptions.Port` is 0 or `aPort`.
    virtual void DoQuerySSLPort(std::uint16_t aPort, bool& aSSL);
    /**
     * At activation, before the TCP server starts: a handler made here for
     * the other transport is made again for `IOHandlerType`; the TLS
     * handler gets the certificate files and its handshake time limit.
     */
    void DoSSLActivation();
    /// At every TCP-server start: the OpenSSL 1.0 ECDHE switch.
    void DoSSLStartup();
    /**
     * At activation (qvtWebSocket_Server_IOCP.cpp): with `iohIOCP` (and,
     * with TLS, a completion-port TLS handler: one from `OnSSLGetHandler`
     * may be another kind) the completion-port I/O handler (without TLS)
     * and scheduler with the options' thread counts, and IPv4 plus IPv6
     * bindings when none are set; otherwise a completion-port handler or
     * scheduler left from an earlier activation goes (the thread pool's
     * scheduler comes back).
     */
    void DoIOCPActivation();

private:
    friend class TServerThread;  // runs the server's own steps in its thread

    void RunServerThread(TqvtThreadCommand aMethod);
    /// A start (or restart) thread of the watchdog; it does nothing when the
    /// watchdog was switched off (by a stop) before it runs.
    void RunWatchDogThread(bool aRestart);
    void WireConnection(const std::shared_ptr<TqvtWSConnectionServer>& aConnection);
    /// The handlers every connection of this server shares.
    [[nodiscard]] const detail::TIndyConnectionHandlers& IndyHandlers();
    /// Writes to `aConnection` (null: not here); see `WriteToConnection`.
    bool WriteDataLocal(const std::shared_ptr<TqvtWSConnectionServer>& aConnection,
                        const std::string& aMessage);
    bool WriteDataLocal(const std::shared_ptr<TqvtWSConnectionServer>& aConnection,
                        std::span<const std::byte> aStream, std::int32_t aSize,
                        TwsStreaming aStreaming);
    /// Starts (connects) or stops the balancer client with the TCP server.
    void SetLoadBalancerActive(bool aActive);
    /// Sends one report text; failures reach `OnLoadBalancerError`.
    void LoadBalancerSend(const std::string& aText);
    /// The per-connection report of a connect or disconnect.
    void LoadBalancerReportConnection(const TConnection& aConnection, bool aActive);

    TqvtWSOptionsServer FOptions;
    mutable std::mutex FLiveOptionsLock;  // security, fallback and authentication options
    TqvtWSSecurity_Options FSecurityOptions;
    TqvtWSQueueServer_Options FQueueOptions;
    TqvtWSThreadPool_Options FThreadPoolOptions = TqvtWSThreadPool_Options::ServerDefaults();
    TqvtWSFallBack_Options FFallBack;
    TqvtWSAuthenticationServer_Options FAuthentication =
        TqvtWSAuthenticationServer_Options::ServerDefaults();
    static constexpr std::size_t SessionListLock = 1;
    TqvtWSSessionList FSessionIDList{CS(SessionListLock)};
    TqvtWSIOHandler_Options FIOHandlerOptions;
    TqvtWSHTTP2Server_Options FHTTP2Options;
    TqvtWSSSL_Options FSSLOptions;
    bool FSSL = false;  // the stored `SSL`
    std::shared_ptr<TqvtServerIOHandler> FHandlerSSL;
    bool FHandlerSSLSupplied = false;  // FHandlerSSL came from `OnSSLGetHandler`
    detail::TRequestHeadLimits FRequestLimits;
    std::atomic<std::int32_t> FRequestTimeOut{10000};
    bool FUseNagle = false;
    bool FActive = false;      // the stored `Active` while loading
    bool FThreadPool = false;  // the stored `ThreadPool`
    std::shared_ptr<TqvtSchedulerOfThreadPool> FSchedulerThreadPool;
    std::shared_ptr<TqvtInterceptLogFile> FInterceptLogFile;  // made on first use
    TqvtWSLoadBalancerServer_Options FLoadBalancer;
    std::mutex FLoadBalancerLock;  // guards FClientLoadBalancer (not its use)
    std::shared_ptr<TqvtWSLoadBalancerClient> FClientLoadBalancer;

    mutable std::mutex FSecretLock;
    std::string FWatchDogMonitorSecret;  // under FSecretLock

    std::shared_ptr<detail::TWatchDogLife> FWatchDogLife =
        std::make_shared<detail::TWatchDogLife>();
    std::atomic<bool> FMonitorRunning{false};  // a DoMonitorCheck is under way

    TqvtCommandThreads FServerThreads{
        [this](TqvtThreadCommand aMethod) { TServerThread(*this, aMethod).Execute(); }};
    TqvtMadeOnce<detail::TIndyConnectionHandlers> FIndyHandlers;  // made by the first connection
};

/**
 * The server with its TCP server and the first-request dispatcher. Each pass
 * of a context's loop: a connection that is not enabled gets its first
 * request read to its end (not to a pause): an upgrade goes on to the
 * handshake, anything else to `DoOtherRequest`. Enabled connections read
 * their frames.
 */
class TqvtWSServer : public TqvtWSServer_Indy_Base {
public:
    TqvtWSServer();
    /// Stops without raising events.
    ~TqvtWSServer() override;

protected:
    /// Also stops the TCP server, whose context threads end with it.
    void BeginDestroy() override;
    TqvtWSCustomServer& GetTCPServer() override;
    void OnTCPServerExecute(TqvtTCPContext& AContext) override;
    /**
     * A complete first request that is not a WebSocket upgrade (`aRequest`
     * holds it; its bytes are still in the input buffer, its lines in
     * `HeadersRequest`). Returns whether the connection stays (then its
     * frames are read). Classified in this order, the first match wins: an
     * XHR post, a Flash policy request, an event stream, a subprotocol POST,
     * a built-in file, else `OnUnknownProtocol`, which may keep it as a raw
     * connection; an HTTP/1 request it refuses is answered "404 Not Found"
     * and reported through `OnError`, other bytes it refuses raise "Request
     * not supported.". Only an
     * accepted event stream or raw connection stays; every other request is
     * answered (or not) and its connection freed in this pass. First bytes
     * that cannot begin a request line (`aRequest` stopped at
     * `BadRequestLine`; its lines are all the bytes received) go straight to
     * `OnUnknownProtocol`.
     */
    virtual bool DoOtherRequest(TqvtTCPContext& AContext,
                                const std::shared_ptr<TqvtWSConnectionServer>& aConnection,
                                const detail::TRequestHeadReader& aRequest);
    /**
     * Answers a GET line that asks for a built-in file, whatever query its
     * target carries: a script, page or style sheet from the served-file
     * registry (its host, port and TLS placeholders substituted) or the
     * Flash module. A favicon and a file the registry does not know are
     * answered "404 Not Found" when `aNotFoundReply`; a list of more names
     * than one request may ask for, "400 Bad Request". Returns whether the
     * request was answered; false when no mask matches or the kind of file
     * is switched off. `aStreamIdentifier` names the HTTP/2 stream (0 on
     * HTTP/1). An HTTP/1 connection is closed after the answer; a refusal
     * is reported through `OnError`.
     */
    virtual bool DoServeBuiltInFile(const std::shared_ptr<TqvtWSConnectionServer>& aConnection,
                                    const std::string& aRequestLine, bool aNotFoundReply,
                                    std::int32_t aStreamIdentifier);
    /**
     * A POST to "/qvt/xhr/" + GUID: its body becomes an ordinary incoming
     * text message of the connection with that GUID (normally the browser's
     * event stream), and the poster gets an empty 200 answer. An unknown
     * GUID, an empty path or an empty body gets no answer. Raises "Invalid
     * Content-Length." when the request carries none.
     */
    virtual void DoXHRRequest(const std::shared_ptr<TqvtWSConnectionServer>& aConnection,
                              const detail::TRequestHeadReader& aRequest);
    /**
     * A POST to "/qvt/protocol/" + name + document path: every registered
     * subprotocol object that matches the name answers it through its
     * `DoHTTPRequest`, each offered the same body; each answer is written as
     * a 200 "text/html" response. Raises "Invalid Content-Length." when some
     * object matches and the request carries no length.
     */
    virtual void DoProtocolHTTPRequest(const std::shared_ptr<TqvtWSConnectionServer>& aConnection,
                                       const detail::TRequestHeadReader& aRequest);
    /**
     * An HTTP/2 request as the line ":method :path HTTP/2" to
     * `DoServeBuiltInFile` on its stream (the promised one for a push); a
     * page first promises the scripts it loads when `HTTP2Options.Settings.EnablePush`
     * and the peer allow it. Whatever is not a built-in file gets 404.
     */
    void OnHTTP2RequestEvent(TqvtWSConnectionServer* aConnection,
                             const std::vector<std::string>& aHeaders, std::string_view aBytes,
                             std::uint32_t aStreamIdentifierRequest,
                             std::uint32_t aStreamIdentifierPush) override;

private:
    /// Reads the first request until it is complete; raises on a bad,
    /// oversized or late request, and when the peer leaves before its end.
    /// `aAge`: milliseconds the connection has existed already.
    void GatherFirstRequest(TqvtIOHandlerSocket& aIO, detail::TRequestHeadReader& aReader,
                            std::int64_t aAge);
    bool DispatchFirstRequest(TqvtTCPContext& AContext,
                              const std::shared_ptr<TqvtWSConnectionServer>& aConnection);
    /**
     * The authentication chain for a connection the dispatcher keeps: bearer
     * token, Basic, URL, session identifier, other "Authorization" values,
     * then `OnAuthentication`. Returns whether the pass goes on: a refused
     * connection is freed at once (close code 1000) or detached from its
     * context to complete its handshake and be closed with its code.
     */
    bool RunAuthenticationChain(TqvtTCPContext& AContext,
                                const std::shared_ptr<TqvtWSConnectionServer>& aConnection);
    void DoHTTP2PushScripts(TqvtWSConnectionServer& aConnection, const std::string& aRequestLine,
                            const std::string& aAuthority, std::uint32_t aStreamIdentifier);
    /**
     * Reports a request answered with an error status through `OnError`:
     * an HTTP/1 connection then closes as after any error; an HTTP/2 one
     * goes on serving its other streams.
     */
    void ReportUnansweredRequest(const std::shared_ptr<TqvtWSConnectionServer>& aConnection,
                                 const std::string& aText);

    std::unique_ptr<TqvtWSCustomServer> FTCPServer;
};

/// The published server component.
class TqvtWebSocketServer : public TqvtWSServer {
public:
    /// Ends every thread of the server before any of its parts goes.
    ~TqvtWebSocketServer() override;
};

}  // namespace qvt
