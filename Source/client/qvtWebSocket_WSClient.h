// The WebSocket client component: the connect sequence (proxy, traffic
// intercepts, authentication path, TCP connect, socket options, connection
// and opening request), the read thread's callbacks, the disconnect
// sequence, heartbeat with its time-out, and the watchdog that reconnects.
// The session request, the load-balancer lookup and the OAuth token step
// live in qvtWebSocket_WSClient_Connect.cpp, the TLS set-up in
// qvtWebSocket_WSClient_TLS.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/qvtWebSocket_Client.h"
#include "client/qvtWebSocket_ClientOptions.h"
#include "client/qvtWebSocket_CustomClient.h"
#include "core/qvtBase_CommandThreads.h"
#include "core/qvtWebSocket_ComponentClient.h"
#include "net/qvtNet_Types.h"

namespace qvt {

class TqvtWSClient;
class TqvtIdHTTP;
class TqvtHTTPComponentClient_OAuth;
class TqvtInterceptLogFile;
class TqvtInterceptThrottler;
class TIdX509;

using TqvtWSLoadBalancerErrorEvent =
    std::function<void(TqvtWSClient* Sender, const std::string& Error)>;

/**
 * Implemented by client-side subprotocol objects that keep the connection
 * alive themselves: the client's heartbeat asks every object matching the
 * connection's subprotocol, and the last one's answer decides whether the
 * client still pings.
 */
class IqvtWSClientHeartBeat {
public:
    virtual ~IqvtWSClientHeartBeat() = default;
    /// True: this object took the heartbeat; the client sends no ping.
    virtual bool DoHeartBeat() = 0;
};

/**
 * Implemented by client-side subprotocol objects: the client binds one by
 * setting its `Client` (which moves its registration from its previous
 * client to `value`; null leaves the client).
 */
class IqvtWSClientProtocol {
public:
    virtual ~IqvtWSClientProtocol() = default;
    virtual void SetClient(TqvtWSComponent_WSClient* value) = 0;
};

/// Adds the bandwidth throttle of the traffic.
class TqvtWSComponent_Client_Indy : public TqvtWSComponent_WSClient {
public:
    [[nodiscard]] TqvtWSThrottle& Throttle() { return FThrottle; }
    void SetThrottle(const TqvtWSThrottle& value) { FThrottle.Assign(value); }

private:
    TqvtWSThrottle FThrottle;
};

/**
 * A WebSocket client. `SetActive(true)` connects in the calling thread (the
 * TCP connect, the socket options and the opening request), after which the
 * TCP client's read thread reads the answer and every frame; `SetActive(false)`
 * ends the connection. Events reach the handlers by `NotifyEvents`
 * (`neAsynchronous` when created).
 *
 * Failures of the connect sequence, of the handshake and of reading go to
 * `OnException`; failures of writes and pings to `OnError`; either report
 * drops the connection. Nothing is raised to the caller of `SetActive`.
 *
 * Threads: settings belong to one thread, before activation. `SetActive`,
 * `Connect`, `Disconnect`, `Start`, `Stop`, writes and pings may be called
 * from any thread, but not from this component's handlers running in the
 * read thread except as noted at `StopReadThread`. Destroy the component in
 * the main thread (or wherever it was used from), never from its handlers.
 */
class TqvtWSClient : public TqvtWSComponent_Client_Indy {
public:
    using TClientConnection = std::shared_ptr<TqvtWSConnectionClient>;

    TqvtWSClient();
    ~TqvtWSClient() override;

    // --- Activation -----------------------------------------------------------

    /// While loading, the stored value; otherwise whether the TCP client is
    /// connected.
    [[nodiscard]] bool GetActive() override;
    /// True: the connect sequence unless connected; false: the disconnect
    /// sequence. While loading only stores the value.
    void SetActive(bool value) override;
    /// Applies a stored `Active` that differs from the current state.
    void Loaded() override;

    /**
     * Connects and waits up to `aTimeout` ms for the handshake to complete.
     * False at once when `aTimeout` <= 0 (the connect goes on) or when the
     * connect failed; false when the time ran out or the connection ended
     * first. The main thread serves its queue while it waits.
     */
    bool Connect(std::int32_t aTimeout);
    /// Disconnects and waits up to `aTimeout` ms for the connection to be
    /// gone; false at once when `aTimeout` <= 0, and on time-out.
    bool Disconnect(std::int32_t aTimeout);
    /// Activates (`Start`) or deactivates (`Stop`) in a thread of its own,
    /// under the component's main lock. `Start` also makes the watchdog
    /// reconnect that way. Nothing while the component is being destroyed.
    void Start();
    void Stop();

    /**
     * Sets `Host`, `Port`, `TLS`, `Specifications.RFC6455` and
     * `Options.Parameters` from a URL such as "ws://host:8080/a/b?x=1":
     * "wss" and "tcps" mean TLS (default port 443, else 80); "tcp" and
     * "tcps" mean a raw TCP transport. Raises `TqvtWSException` ("Invalid
     * URL: ...") for a text that is no URL, leaving the settings unchanged.
     */
    void SetURL(const std::string& value) override;

    // --- Writing --------------------------------------------------------------

    /// An empty text sends the local time as "yyyymmddhhnnsszzz". Nothing
    /// without a connection; a failure goes to `OnError`.
    void Ping(const std::string& aText);
    /// The same, then waits up to `aTimeout` ms for the pong; false without
    /// a connection, on failure and on time-out.
    bool Ping(std::int32_t aTimeout, const std::string& aText);
    void WriteData(const std::string& aText, std::int32_t aSize = 0,
                   TwsStreaming aStreaming = stmNone) override;
    void WriteData(std::span<const std::byte> aStream, std::int32_t aSize = 0,
                   TwsStreaming aStreaming = stmNone) override;
    [[nodiscard]] std::string WriteAndWaitData(const std::string& aText,
                                               std::int32_t aTimeOut) override;

    // --- Subprotocol objects -------------------------------------------------------

    /// Registers `aObject` by setting its `Client` to this component.
    virtual void RegisterProtocol(IqvtWSClientProtocol* aObject);
    /// `AddProtocolByName`.
    virtual void RegisterProtocol(const std::string& aProtocol);
    /// Sets the object's `Client` to null, which unregisters it.
    virtual void UnRegisterProtocol(IqvtWSClientProtocol* aObject);
    /// `RemoveProtocolByName`.
    virtual void UnRegisterProtocol(const std::string& aProtocol);

    // --- Settings ---------------------------------------------------------------

    /// The current connection; null when disconnected.
    [[nodiscard]] TClientConnection Connection() const;
    /// The subprotocols offered in the handshake (comma list).
    [[nodiscard]] std::string Protocol() const { return GetProtocol(); }

    [[nodiscard]] std::int32_t ConnectTimeout() const { return FConnectTimeout.load(); }
    void SetConnectTimeout(std::int32_t value) { FConnectTimeout.store(value); }
    /// Milliseconds the server has to answer the opening request; -1 (the
    /// default) or 0 gives it `TqvtWSConnectionClient::DefaultHandshakeTimeout`,
    /// so that a silent server cannot hold a connect open for ever.
    [[nodiscard]] std::int32_t ReadTimeout() const { return FReadTimeout.load(); }
    void SetReadTimeout(std::int32_t value) { FReadTimeout.store(value); }
    /// Send time-out of the socket in ms; 0 sets none.
    [[nodiscard]] std::int32_t WriteTimeout() const { return FWriteTimeout.load(); }
    void SetWriteTimeout(std::int32_t value) { FWriteTimeout.store(value); }
    [[nodiscard]] TqvtIPVersion IPVersion() const { return FIPVersion.load(); }
    void SetIPVersion(TqvtIPVersion value) { FIPVersion.store(value); }
    [[nodiscard]] bool UseNagle() const { return FUseNagle.load(); }
    void SetUseNagle(bool value) { FUseNagle.store(value); }

    [[nodiscard]] TqvtWSOptionsClient& Options() { return FOptions; }
    virtual void SetOptions(const TqvtWSOptionsClient& value) { FOptions.Assign(value); }
    [[nodiscard]] TqvtWSQueueClient_Options& QueueOptions() { return FQueueOptions; }
    void SetQueueOptions(const TqvtWSQueueClient_Options& value) { FQueueOptions.Assign(value); }
    [[nodiscard]] TqvtWSProxy_Options& Proxy() { return FProxy; }
    void SetProxyOptions(const TqvtWSProxy_Options& value) { FProxy.Assign(value); }
    [[nodiscard]] TqvtWSAuthenticationClient_Options& Authentication() { return FAuthentication; }
    void SetAuthentication(const TqvtWSAuthenticationClient_Options& value) {
        FAuthentication.Assign(value);
    }
    [[nodiscard]] TqvtWSLoadBalancerClient_Options& LoadBalancer() { return FLoadBalancer; }
    void SetLoadBalancer(const TqvtWSLoadBalancerClient_Options& value) {
        FLoadBalancer.Assign(value);
    }
    /// Hixie-76 is a server-side draft only: always reads as off here.
    [[nodiscard]] TqvtWSSpecifications& GetSpecifications() override;

    TqvtWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
    TqvtWSLoadBalancerErrorEvent OnLoadBalancerError;

    // --- TLS (qvtWebSocket_WSClient_TLS.cpp) -------------------------------------

    /// Supplies the TLS handler: a maker of the I/O handler over the connected
    /// socket, which then runs the handshake itself. A maker left set is used
    /// as it is, and nothing of the TLS options is applied to its handlers.
    using TOnSSLGetHandler = std::function<void(TqvtWSClient* Sender, TwsSSLHandler aType,
                                                TqvtIOHandlerFactory& aSSLHandler)>;
    /// Adjusts a handler the client made, before its handshake.
    using TOnSSLAfterCreateHandler = std::function<void(TqvtWSClient* Sender, TwsSSLHandler aType,
                                                        TqvtIOHandlerSocket& aSSLHandler)>;
    /// Decides on a server certificate (OpenSSL handler, `VerifyCertificate`
    /// on); `Accept` starts as the library's verdict `AOk`.
    using TOnSSLVerifyPeer = std::function<void(TqvtWSClient* Sender, TIdX509& Certificate,
                                                bool AOk, int ADepth, int AError, bool& Accept)>;
    TOnSSLGetHandler OnSSLGetHandler;
    TOnSSLAfterCreateHandler OnSSLAfterCreateHandler;
    TOnSSLVerifyPeer OnSSLVerifyPeer;
    /// The protocol ALPN selected for the current (or last) connection when
    /// its handler is one of the client's two TLS handlers; empty otherwise.
    [[nodiscard]] std::string GetALPNProtocol() const;
    /// The TLS handler of the current (or last) connection; null without TLS.
    [[nodiscard]] std::shared_ptr<TqvtIOHandlerSocket> TLSHandler() const;

    /// The TCP client of the current (or last) connect; null before the first.
    [[nodiscard]] std::shared_ptr<TqvtWSCustomClient> TCPClient() const;

    // --- Timers -----------------------------------------------------------------

    void OnHeartBeatEvent() override;
    void OnHeartBeatExceptionEvent(const std::exception& e) override;
    void OnHeartBeatTimeoutEvent() override;
    void OnHeartBeatTimeoutExceptionEvent(const std::exception& e) override;
    void OnWatchDogEvent() override;
    void OnWatchDogExceptionEvent(const std::exception& e) override;

    // --- Event entries ------------------------------------------------------------

    /// Routes the disconnect and forgets the current connection: afterwards
    /// in `neNoSync` mode (the handler still finds it current), before in the
    /// other modes (the queued handler never does).
    void DoNotifyDisconnect(const TConnection& connection) override;
    /// After the event: stops the heartbeat timers and, when the watchdog
    /// was on at activation, starts it.
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;

protected:
    /**
     * Besides the base's work, ends the start and stop threads, the
     * connection and the TCP client's read thread, all of which call virtual
     * steps. The most derived destructor calls it first (every class that
     * derives further adds a destructor that does), so that no thread runs
     * into a part of the object that is already gone.
     */
    void BeginDestroy() override;
    /**
     * Asks the read thread to end and waits for it. Inside the read thread's
     * own pass (a handler that deactivates or closes) it does not wait: it
     * gives a running pass 11 ms to end and returns.
     */
    virtual void StopReadThread();
    /// Sets the TCP client's proxy tunnel from `Proxy`.
    virtual void SetProxy(TqvtWSCustomClient& client);
    /**
     * Asks `GetSessionURL` for a session (HTTP GET, set up by
     * `SetUpHTTPClient`) and reads the answer with `DoParseSession`; a failed
     * request raises.
     */
    virtual bool DoSessionRequest();
    /// "http(s)://" `Host` ":" `Port` "/qvt/req/auth/session/" `User` "/" `Password`.
    [[nodiscard]] virtual std::string GetSessionURL();
    /// The session request's body; empty, as a GET carries none.
    [[nodiscard]] virtual std::string GetSessionBody();
    /// Fills `Authentication.Session` from a three-line answer; true when it
    /// gives an identifier. A shorter answer leaves the fields empty.
    virtual bool DoParseSession(const std::string& answer);
    /// The OAuth component's token: an empty one is a token error; otherwise
    /// it becomes `Token.AuthName`/`AuthToken` and the TCP client connects.
    /// Ignored once the client was deactivated or destroyed meanwhile.
    virtual void OnAuthTokenEvent(TqvtHTTPComponentClient_OAuth* Sender,
                                  const std::string& TokenType, const std::string& Token,
                                  const std::string& Data);
    /// Reports "error description" (trimmed) through `OnException`; no connect.
    virtual void OnAuthTokenErrorEvent(TqvtHTTPComponentClient_OAuth* Sender,
                                       const std::string& Error,
                                       const std::string& ErrorDescription,
                                       const std::string& Data);
    /**
     * Asks the balancer at `LoadBalancer.Host`/`Port` for a server; its
     * failure goes to `OnLoadBalancerError`, and a random entry of
     * `LoadBalancer.Servers` ("scheme:host:port", up to ten picks) is taken
     * instead. True when `Host`, `Port` and `TLS` were replaced. An entry
     * whose port is no number raises.
     */
    virtual bool DoLoadBalancerGetServer();
    /**
     * Step 2 of the connect: with `TLS` on, the TLS handler for the coming
     * connection ("h2" joins `TLSOptions.ALPNProtocols` first when
     * `Specifications.RFC8441` is on); with `TLS` off, a handler left from an
     * earlier connection is detached and freed.
     */
    virtual void DoTLSSetup();
    /**
     * The TLS handler of kind `aType`: the one `OnSSLGetHandler` supplies, or
     * a maker of the handler `TLSOptions.IOHandler` names with the options as
     * they are now. It runs in the connecting thread, inside the TCP connect.
     */
    [[nodiscard]] virtual TqvtIOHandlerFactory DoCreateTLSHandler(TwsSSLHandler aType);
    /// The private key's password: `TLSOptions.Password`.
    [[nodiscard]] virtual std::string OnGetTLSPassword();
    /// The OpenSSL handler's verdict on a certificate, through `OnSSLVerifyPeer`.
    virtual bool OnVerifyPeerEvent(TIdX509& Certificate, bool AOk, int ADepth, int AError);
    [[nodiscard]] virtual std::string GetProtocol() const;
    /// What `Ping` does with a connection; the text is not empty.
    virtual void DoPing(const std::string& aText);
    /// What the waiting `Ping` does; returns whether the pong came in time.
    virtual bool DoPing(const std::string& aText, std::int32_t aTimeout);

    // Connection callbacks.
    virtual void OnBeforeDisconnectEvent(TqvtWSConnectionClient& connection);
    virtual void OnClientMessageEvent(TqvtWSConnectionClient& connection, const std::string& text);
    virtual void OnClientBinaryEvent(TqvtWSConnectionClient& connection, const std::string& data);
    virtual void OnClientFragmentedEvent(TqvtWSConnectionClient& connection,
                                         const std::string& data, TOpcode opCode,
                                         bool continuation);
    virtual void OnEnabledEvent(TqvtWSConnectionClient& connection);
    virtual void OnHandshakeEvent(TqvtWSConnectionClient& connection);

    // TCP client callbacks.
    virtual void OnConnectedEvent();
    /// `sender` is the TCP client whose connection ended.
    virtual void OnDisconnectedEvent(TqvtWSCustomClient& sender);
    /// The TCP client's status; `hsDisconnected` runs `OnDisconnectedEvent`.
    virtual void OnStatusEvent(TqvtWSCustomClient& sender, TqvtStatus status);

private:
    struct TClientThread;

    struct TOAuthLink;

    void ConnectSequence();
    /// Step 9: the TCP connect, with the connecting flag set meanwhile.
    void ConnectTCPClient(TqvtWSCustomClient& client);
    /// Proxy, TLS options, read time-out and user agent of the session
    /// request and the balancer lookup.
    void SetUpHTTPClient(TqvtIdHTTP& http);
    /// Binds the OAuth component's token events and starts it; the connect
    /// of `client` waits for the token.
    void RequestOAuthToken(const std::shared_ptr<TqvtWSCustomClient>& client);
    /// Deactivation: the token no longer awaited, the OAuth component stopped.
    void StopOAuthToken();
    /// Destruction: tokens delivered from now on reach nothing.
    void EndOAuthLink();
    void DisconnectSequence();
    void SetIntercepts(TqvtWSCustomClient& client);
    /// Makes the TLS handler of `DoTLSSetup`, if any, the I/O handler of `client`.
    void InstallTLSHandler(TqvtWSCustomClient& client);
    /// Whether `TLS` and the presence of a TLS set-up disagree.
    [[nodiscard]] bool TLSSetUpDiffers() const;
    void BindTCPClient(const std::shared_ptr<TqvtWSCustomClient>& client);
    [[nodiscard]] bool IsCurrentClient(const TqvtWSCustomClient* sender) const;
    /// Frees `client` and the clients retired earlier, except one whose read
    /// thread is the calling thread: that one waits for a later call.
    void RetireTCPClient(std::shared_ptr<TqvtWSCustomClient> client);
    /// Raises the disconnect notification for `connection` once.
    void NotifyDisconnectOnce(const TClientConnection& connection);
    void OnReadEvent();
    void OnThreadEvent();
    void OnReadExceptionEvent(const std::exception& e);
    /// One `Start` or `Stop`, in the thread that runs it (a `TClientThread`).
    void ExecuteClientThread(TqvtThreadCommand aMethod);
    void ReportException(const TConnection& connection, const std::exception* e) noexcept;
    /**
     * The server chose "h2" but takes no WebSocket over it: as browsers do,
     * `connection` (never announced) goes without a disconnect event, one
     * `OnError` says so, and a new connect offers only "http/1.1" and makes
     * the HTTP/1.1 handshake. False when the connect is no longer this
     * connection's (or this client is going): the failure is reported then.
     */
    bool FallBackToHTTP11(const TClientConnection& connection);
    /// Reports a failed connect (inside its catch) and restarts the watchdog.
    void ConnectFailed(const std::exception* e) noexcept;

    mutable std::mutex FStateLock;  // guards the members up to FRetiredClients
    std::shared_ptr<TqvtWSCustomClient> FTCPClient;
    TClientConnection FConnection;
    std::weak_ptr<TqvtWSConnectionClient> FReadConnection;  // the last connection made
    const TqvtWSConnection* FDisconnectNotified = nullptr;  // the last connection told gone
    std::shared_ptr<TqvtInterceptLogFile> FLogIntercept;
    std::shared_ptr<TqvtInterceptThrottler> FThrottleIntercept;
    std::vector<std::shared_ptr<TqvtWSCustomClient>> FRetiredClients;

    std::atomic<bool> FDisconnecting{false};
    std::atomic<bool> FReading{false};  // the read thread is inside a read pass
    std::atomic<bool> FActive{false};   // the stored `Active` while loading
    std::atomic<bool> FThreadStart{false};
    std::atomic<bool> FConnecting{false};
    // The next connect is the HTTP/1.1 fall-back of an RFC 8441 one.
    std::atomic<bool> FFallBackHTTP11{false};
    // The connect under way offers only "http/1.1" and makes the HTTP/1.1
    // handshake (set by each connect sequence).
    std::atomic<bool> FHTTP11Only{false};

    TqvtWSProxy_Options FProxy;
    TqvtWSAuthenticationClient_Options FAuthentication;
    TqvtWSLoadBalancerClient_Options FLoadBalancer;
    TqvtWSOptionsClient FOptions;
    TqvtWSQueueClient_Options FQueueOptions;
    std::atomic<std::int32_t> FConnectTimeout{0};
    std::atomic<TqvtIPVersion> FIPVersion{TqvtIPVersion::IPv4};
    std::atomic<std::int32_t> FReadTimeout{-1};
    std::atomic<std::int32_t> FWriteTimeout{0};
    std::atomic<bool> FUseNagle{false};

    // The heartbeat time-out's view of the first unanswered ping: reset when
    // a pong answers, set by the next ping of the heartbeat (timer threads).
    std::mutex FPingLock;
    std::chrono::system_clock::time_point FFirstPing{};
    bool FFirstPingReset = false;

    // A watchdog tick and a failed connect's restart of the watchdog; the
    // tick may run the connect itself (main thread), hence re-entrant.
    std::recursive_mutex FWatchDogLock;

    // Start and stop threads; none starts once the client is being destroyed.
    TqvtCommandThreads FClientThreads{
        [this](TqvtThreadCommand aMethod) { ExecuteClientThread(aMethod); },
        [this] { return IsDestroying(); }};

    // The OAuth component's events reach this client through the link.
    std::shared_ptr<TOAuthLink> FOAuthLink;
    std::atomic<bool> FAwaitingToken{false};

    // Calls posted to the main thread hold it weakly: gone means destroyed.
    std::shared_ptr<int> FLifeToken = std::make_shared<int>(0);

    mutable std::mutex FTLSLock;                       // guards the two members below
    TqvtIOHandlerFactory FTLSHandlerFactory;           // set by DoTLSSetup while TLS is on
    std::shared_ptr<TqvtIOHandlerSocket> FTLSHandler;  // the handler it made last
};

/// The client component as a program places it.
class TqvtWebSocketClient : public TqvtWSClient {
public:
    /// Ends every thread of the client before any of its parts goes.
    ~TqvtWebSocketClient() override;
};

}  // namespace qvt
