#include "client/qvtWebSocket_WSClient.h"

#include <curl/curl.h>

#include <stdexcept>
#include <utility>

#include "client/qvtWebSocket_Client_RFC8441.h"
#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtWebSocket_API.h"
#include "core/qvtWebSocket_HeartBeat.h"
#include "core/qvtWebSocket_Helpers.h"
#include "core/qvtWebSocket_Protocol.h"
#include "net/qvtNet_Exception.h"
#include "net/qvtNet_IOHandler.h"
#include "net/qvtNet_Intercept.h"

namespace qvt {

namespace {

using namespace std::chrono_literals;

std::uint16_t CheckedPort(std::int32_t port) {
    if (port < 0 || port > 65535) {
        throw TqvtWSException(detail::FormatText(MsgInvalidPort, static_cast<int>(port)));
    }
    return static_cast<std::uint16_t>(port);
}

/// Nothing reads the connection any more: it was marked disconnected, or
/// its reading was stopped.
bool Over(const TqvtWSConnectionClient& connection) {
    return connection.Disconnected() || connection.MustDisconnect();
}

struct TCurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

/// One part of a parsed URL; empty when the URL has none.
std::string UrlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string result(text);
    curl_free(text);
    return result;
}

}  // namespace

/// A thread that activates (start) or deactivates (stop) the client, then ends.
struct TqvtWSClient::TClientThread {
    TqvtWSClient& FClient;
    TqvtThreadCommand FMethod;
    void Execute() {
        std::lock_guard lock(FClient.CS());
        FClient.SetActive(CommandStarts(FMethod));
    }
};

TqvtWSClient::TqvtWSClient() {
    Extensions().SetMode(appClient);
}

TqvtWSClient::~TqvtWSClient() {
    BeginDestroy();
}

TqvtWebSocketClient::~TqvtWebSocketClient() {
    BeginDestroy();
}

void TqvtWSClient::BeginDestroy() {
    TqvtWSComponent_Client_Indy::BeginDestroy();
    FLifeToken.reset();
    EndOAuthLink();
    FClientThreads.JoinAll();
    DisconnectSequence();
    // A start thread joined above may have started them again.
    ReleaseHeartBeatTimers();
    StopWatchDog();
    std::shared_ptr<TqvtWSCustomClient> client;
    TClientConnection connection;
    {
        std::lock_guard guard(FStateLock);
        client = std::move(FTCPClient);
        connection = std::move(FConnection);
    }
    // Ends the read thread, whose callbacks see the component going.
    client.reset();
    RetireTCPClient(nullptr);
    if (connection) {
        connection->OnEnabled = nullptr;
        connection->OnBeforeDisconnect = nullptr;
        connection->OnDisconnectPeer = nullptr;
        connection->OnHandshake = nullptr;
        connection->OnMessage = nullptr;
        connection->OnBinary = nullptr;
        connection->OnFragmented = nullptr;
    }
}

// --- Activation ---------------------------------------------------------------------

bool TqvtWSClient::GetActive() {
    if (IsLoading() || IsDesigning()) return FActive.load();
    const auto client = TCPClient();
    return client && client->Connected();
}

void TqvtWSClient::SetActive(bool value) {
    if (IsDestroying()) return;
    try {
        TqvtWSComponent_WSClient::SetActive(value);
        if (IsLoading() || IsDesigning()) {
            FActive.store(value);
            return;
        }
        if (value) {
            ConnectSequence();
        } else {
            DisconnectSequence();
        }
    } catch (const std::exception& e) {
        ConnectFailed(&e);
    } catch (...) {
        ConnectFailed(nullptr);
    }
}

void TqvtWSClient::ConnectFailed(const std::exception* e) noexcept {
    if (IsDestroying()) return;
    FConnecting.store(false);
    ReportException(Connection(), e);
    // A watchdog that has used up its attempts stays stopped: restarting it
    // here would let a failing reconnect start it again for ever.
    const std::int32_t attempts = WatchDog().Attempts;
    // Ordered against a tick that counts the last attempt meanwhile.
    std::lock_guard guard(FWatchDogLock);
    if (WatchDogEnabled() && (attempts < 1 || WatchDogAttempts() < attempts)) {
        try {
            StartWatchDog();
        } catch (...) {
        }
    }
}

void TqvtWSClient::ReportException(const TConnection& connection,
                                   const std::exception* e) noexcept {
    NotifyConnectionException(connection, e != nullptr ? e->what() : std::string(),
                              std::current_exception());
}

void TqvtWSClient::Loaded() {
    TqvtWSComponent_Client_Indy::Loaded();
    const bool stored = FActive.load();
    if (stored != GetActive()) SetActive(stored);
}

void TqvtWSClient::ConnectSequence() {
    if (GetActive()) return;

    // What belonged to the previous connection goes.
    ReleaseHeartBeatTimers();
    std::shared_ptr<TqvtWSCustomClient> previous;
    TClientConnection left;
    {
        std::lock_guard guard(FStateLock);
        previous = std::move(FTCPClient);
        left = FConnection;
    }
    RetireTCPClient(std::move(previous));
    // A connection whose end was never told (its socket died unseen) is told now.
    if (left) NotifyDisconnectOnce(left);

    FHTTP11Only.store(FFallBackHTTP11.exchange(false));
    // TLS set-up, then the server the balancer names: one it names with TLS
    // switched on or off is reached that way in this same connect, so the
    // set-up runs again.
    DoTLSSetup();
    if (FLoadBalancer.Enabled && DoLoadBalancerGetServer() && TLSSetUpDiffers()) DoTLSSetup();

    // A fresh TCP client with this component's host and socket options.
    auto client = std::make_shared<TqvtWSCustomClient>();
    BindTCPClient(client);
    InstallTLSHandler(*client);
    client->SetHost(Host());
    client->SetPort(CheckedPort(Port()));
    client->SetUseNagle(UseNagle());
    client->SetIPVersion(IPVersion());
    client->SetConnectTimeout(ConnectTimeout());
    // Through the proxy, when one is set, and with the intercepts.
    SetProxy(*client);
    SetIntercepts(*client);
    // The watchdog watches this connection as its options say.
    SetWatchDogEnabled(WatchDog().Enabled);
    // Authentication: an OAuth token is fetched first and the connect goes on
    // when it arrives; a session or user and password go in the request's
    // path; a token without OAuth component travels in the request as it is.
    if (FAuthentication.Enabled) {
        if (FAuthentication.Token.Enabled) {
            if (FAuthentication.Token.OAuth) {
                RequestOAuthToken(client);
                return;
            }
        } else if (FAuthentication.Session.Enabled) {
            if (DoSessionRequest()) {
                FOptions.SetParameters("/qvt/auth/session/" + FAuthentication.Session.ID);
            }
        } else if (FAuthentication.URL.Enabled) {
            FOptions.SetParameters("/qvt/auth/url/" + FAuthentication.User + "/" +
                                   FAuthentication.Password);
        }
    }
    // Kept as the current client before the connect: its connected event
    // looks for it there.
    {
        std::lock_guard guard(FStateLock);
        FTCPClient = client;
    }
    ConnectTCPClient(*client);
}

void TqvtWSClient::ConnectTCPClient(TqvtWSCustomClient& client) {
    FConnecting.store(true);
    client.Connect();
    FConnecting.store(false);
}

void TqvtWSClient::DisconnectSequence() {
    SetWatchDogEnabled(false);
    StopOAuthToken();
    const auto connection = Connection();
    if (!connection || FDisconnecting.load()) return;
    if (FOptions.CleanDisconnect) connection->Close();
    StopHeartBeatTimeout();
    StopHeartBeat();
    StopReadThread();
    const auto client = TCPClient();
    if (client) {
        if (const auto handler = client->IOHandler()) {
            handler->WriteBufferClear();
            handler->InputBuffer().Clear();
        }
        client->Disconnect(false);
    }
    // Nothing reads it any more: its buffers go now, not when a later connect
    // frees it. A read thread still running (this one, or a pass that did not
    // end in time) gives them back itself when its pass ends.
    const auto thread = client ? client->ReadThread() : nullptr;
    if (!thread || thread->Finished()) connection->ReleaseMemory();
    // A component being destroyed routes nothing; its connection is simply let go.
    if (IsDestroying()) {
        std::lock_guard guard(FStateLock);
        if (FConnection == connection) FConnection.reset();
    }
}

void TqvtWSClient::BindTCPClient(const std::shared_ptr<TqvtWSCustomClient>& client) {
    // A TCP client that a reconnect has replaced may still run a callback or
    // two; they concern a connection that is over and are ignored.
    TqvtWSCustomClient* const sender = client.get();
    client->SetTCPMode(tcpmDefault);
    client->OnConnected = [this, sender] {
        if (IsCurrentClient(sender)) OnConnectedEvent();
    };
    client->OnDisconnected = [this, sender] {
        if (IsCurrentClient(sender)) OnDisconnectedEvent(*sender);
    };
    client->OnStatus = [this, sender](TqvtStatus status) {
        if (IsCurrentClient(sender)) OnStatusEvent(*sender, status);
    };
    client->OnRead = [this, sender](TqvtIdTCPClient*) {
        if (IsCurrentClient(sender)) OnReadEvent();
    };
    client->OnThread = [this, sender](TqvtIdTCPClient*) {
        if (IsCurrentClient(sender)) OnThreadEvent();
    };
    client->OnReadException = [this, sender](const std::exception& e) {
        if (IsCurrentClient(sender)) OnReadExceptionEvent(e);
    };
    // A main thread that waits for the read thread keeps serving its queue,
    // so that a read thread waiting for a synchronized handler can end.
    client->OnWaiting = [] {
        if (IsMainThread()) CheckSynchronize();
    };
}

bool TqvtWSClient::IsCurrentClient(const TqvtWSCustomClient* sender) const {
    std::lock_guard guard(FStateLock);
    return FTCPClient.get() == sender;
}

void TqvtWSClient::RetireTCPClient(std::shared_ptr<TqvtWSCustomClient> client) {
    // A TCP client is never freed from inside its own read thread (a handler
    // that reconnects runs there): it waits for a later connect or the end.
    std::vector<std::shared_ptr<TqvtWSCustomClient>> freed;
    {
        std::lock_guard guard(FStateLock);
        if (client) FRetiredClients.push_back(std::move(client));
        for (auto it = FRetiredClients.begin(); it != FRetiredClients.end();) {
            const auto thread = (*it)->ReadThread();
            if (thread && thread->IsCurrentThread()) {
                ++it;
            } else {
                freed.push_back(std::move(*it));
                it = FRetiredClients.erase(it);
            }
        }
    }
    freed.clear();
}

void TqvtWSClient::SetProxy(TqvtWSCustomClient& client) {
    TqvtTCPProxy proxy;
    if (FProxy.Enabled) {
        // A SOCKS proxy is asked for the host by name (SOCKS 5 with
        // ATYP 3), so that the name resolves where the proxy is.
        proxy.Kind =
            FProxy.ProxyType == pxyHTTP ? TqvtProxyKind::HTTP : TqvtProxyKind::SOCKS5Hostname;
        proxy.Host = FProxy.Host;
        proxy.Port = CheckedPort(FProxy.Port);
        proxy.Username = FProxy.Username;
        proxy.Password = FProxy.Password;
    }
    client.SetProxy(proxy);
}

void TqvtWSClient::SetIntercepts(TqvtWSCustomClient& client) {
    const bool log = LogFile().Enabled && !LogFile().FileName.empty();
    std::shared_ptr<TqvtInterceptLogFile> logIntercept;
    std::shared_ptr<TqvtInterceptThrottler> throttle;
    {
        std::lock_guard guard(FStateLock);
        if (log && !FLogIntercept) {
            FLogIntercept = std::make_shared<TqvtInterceptLogFile>();
            // The log holds the traffic exactly as it went.
            FLogIntercept->SetReplaceCRLF(false);
        }
        if (Throttle().Enabled && !FThrottleIntercept) {
            FThrottleIntercept = std::make_shared<TqvtInterceptThrottler>();
        }
        if (log) logIntercept = FLogIntercept;
        if (Throttle().Enabled) throttle = FThrottleIntercept;
    }
    if (logIntercept) {
        if (!logIntercept->Active()) logIntercept->SetFileName(LogFile().FileName);
        logIntercept->SetActive(LogFile().Enabled);
    }
    if (throttle) {
        // The rate is the one the server applies too.
        throttle->SetBitsPerSec(Throttle().BitsPerSec);
        throttle->SetIntercept(logIntercept);
        client.SetIntercept(throttle);
    } else {
        client.SetIntercept(logIntercept);
    }
}

bool TqvtWSClient::Connect(std::int32_t aTimeout) {
    SetActive(true);
    if ((!FConnecting.load() && !Connection()) || aTimeout <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeout);
    while (true) {
        const auto connection = Connection();
        if (connection && connection->Enabled()) return true;
        if (!connection && !FConnecting.load()) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (IsMainThread()) {
            CheckSynchronize(1ms);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
}

bool TqvtWSClient::Disconnect(std::int32_t aTimeout) {
    SetActive(false);
    if (aTimeout <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeout);
    while (Connection()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (IsMainThread()) {
            CheckSynchronize(1ms);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    return true;
}

void TqvtWSClient::Start() {
    if (IsDestroying()) return;
    FThreadStart.store(true);
    FClientThreads.Run(TqvtThreadCommand::Start);
}

void TqvtWSClient::Stop() {
    if (IsDestroying()) return;
    FClientThreads.Run(TqvtThreadCommand::Stop);
}

void TqvtWSClient::ExecuteClientThread(TqvtThreadCommand aMethod) {
    TClientThread{*this, aMethod}.Execute();
}

void TqvtWSClient::SetURL(const std::string& value) {
    std::unique_ptr<CURLU, TCurlUrlDeleter> url(curl_url());
    if (!url) throw std::bad_alloc();
    if (curl_url_set(url.get(), CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        throw TqvtWSException(detail::FormatText(MsgInvalidURL, value.c_str()));
    }
    const std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
    std::string host = UrlPart(url.get(), CURLUPART_HOST);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string port = UrlPart(url.get(), CURLUPART_PORT);
    std::string parameters = UrlPart(url.get(), CURLUPART_PATH);
    const std::string query = UrlPart(url.get(), CURLUPART_QUERY);
    if (!query.empty()) parameters += "?" + query;

    // curl gives the scheme in lower case; "WSS" counts as TLS as well.
    const bool tls = scheme == "wss" || scheme == "tcps";
    SetHost(host);
    SetTLS(tls);
    SetPort(port.empty() ? (tls ? 443 : 80) : std::stoi(port));
    Specifications().RFC6455 = !(scheme == "tcp" || scheme == "tcps");
    FOptions.SetParameters(parameters);
}

// --- Writing --------------------------------------------------------------------------

void TqvtWSClient::Ping(const std::string& aText) {
    DoPing(aText.empty() ? detail::PingTimeStampText() : aText);
}

bool TqvtWSClient::Ping(std::int32_t aTimeout, const std::string& aText) {
    return DoPing(aText.empty() ? detail::PingTimeStampText() : aText, aTimeout);
}

void TqvtWSClient::DoPing(const std::string& aText) {
    const auto connection = Connection();
    if (!connection) return;
    try {
        connection->Ping(aText);
    } catch (const std::exception& e) {
        NotifyConnectionError(connection, e.what());
    }
}

bool TqvtWSClient::DoPing(const std::string& aText, std::int32_t aTimeout) {
    const auto connection = Connection();
    if (!connection) return false;
    try {
        return connection->Ping(aText, aTimeout);
    } catch (const std::exception& e) {
        NotifyConnectionError(connection, e.what());
        return false;
    }
}

void TqvtWSClient::WriteData(const std::string& aText, std::int32_t aSize,
                             TwsStreaming aStreaming) {
    const auto connection = Connection();
    if (!connection) return;
    try {
        connection->WriteData(aText, aSize, aStreaming);
    } catch (const std::exception& e) {
        NotifyConnectionError(connection, e.what());
    }
}

void TqvtWSClient::WriteData(std::span<const std::byte> aStream, std::int32_t aSize,
                             TwsStreaming aStreaming) {
    const auto connection = Connection();
    if (!connection) return;
    try {
        connection->WriteData(aStream, aSize, aStreaming);
    } catch (const std::exception& e) {
        NotifyConnectionError(connection, e.what());
    }
}

std::string TqvtWSClient::WriteAndWaitData(const std::string& aText, std::int32_t aTimeOut) {
    const auto connection = Connection();
    if (!connection) return {};
    try {
        return connection->WriteAndWaitData(aText, aTimeOut);
    } catch (const std::exception& e) {
        NotifyConnectionError(connection, e.what());
        return {};
    }
}

// --- Subprotocol objects ------------------------------------------------------------------

void TqvtWSClient::RegisterProtocol(IqvtWSClientProtocol* aObject) {
    if (aObject != nullptr) aObject->SetClient(this);
}

void TqvtWSClient::RegisterProtocol(const std::string& aProtocol) {
    static_cast<void>(AddProtocolByName(aProtocol));
}

void TqvtWSClient::UnRegisterProtocol(IqvtWSClientProtocol* aObject) {
    if (aObject != nullptr) aObject->SetClient(nullptr);
}

void TqvtWSClient::UnRegisterProtocol(const std::string& aProtocol) {
    RemoveProtocolByName(aProtocol);
}

// --- Settings ---------------------------------------------------------------------------

TqvtWSClient::TClientConnection TqvtWSClient::Connection() const {
    std::lock_guard guard(FStateLock);
    return FConnection;
}

std::shared_ptr<TqvtWSCustomClient> TqvtWSClient::TCPClient() const {
    std::lock_guard guard(FStateLock);
    return FTCPClient;
}

TqvtWSSpecifications& TqvtWSClient::GetSpecifications() {
    auto& specifications = TqvtWSComponent_Client_Indy::GetSpecifications();
    specifications.Drafts.Hixie76 = false;
    return specifications;
}

std::string TqvtWSClient::GetProtocol() const {
    return GetProtocols();
}

// --- TCP client callbacks ---------------------------------------------------------------

void TqvtWSClient::OnConnectedEvent() {
    FConnecting.store(false);
    if (IsDestroying()) return;
    const auto client = TCPClient();
    if (!client) return;
    const auto handler = client->IOHandler();
    auto connection = std::make_shared<TqvtWSConnectionClient>();
    try {
        if (WriteTimeout() > 0) handler->SetSendTimeout(WriteTimeout());
        if (TCPKeepAlive().Enabled) {
            handler->SetKeepAlive(true, TCPKeepAlive().Time, TCPKeepAlive().Interval);
        }
        connection->SetSpecification(spRFC6455);
        if (Specifications().RFC8441 && !FHTTP11Only.load()) {
            connection->SetTransport(trpRFC8441);
        } else if (Specifications().RFC6455) {
            connection->SetTransport(trpRFC6455);
        } else {
            connection->SetTransport(trpTCP);
        }
        connection->SetExtensions(Extensions());
        connection->SetMasked(true);
        connection->SetOfferedProtocols(GetProtocol());
        connection->SetHost(client->Host());
        connection->SetHostPort(client->Port());
        connection->Options().Assign(FOptions);
        connection->SetValidateUTF8(FOptions.ValidateUTF8);
        connection->SetMaxMessageSize(FOptions.MaxMessageSize);
        connection->SetCleanDisconnect(FOptions.CleanDisconnect);
        connection->SetRaiseDisconnectExceptions(FOptions.RaiseDisconnectExceptions);
        connection->SetFragmentedMessages(FOptions.FragmentedMessages);
        connection->SetQueueOptions(FQueueOptions);
        connection->Authentication().Assign(FAuthentication);
        connection->SetHandshakeTimeout(ReadTimeout());

        connection->OnHandshake = [this](TqvtWSConnection* c, std::vector<std::string>&) {
            OnHandshakeEvent(static_cast<TqvtWSConnectionClient&>(*c));
        };
        connection->OnMessage = [this](TqvtWSConnection* c, const std::string& text) {
            OnClientMessageEvent(static_cast<TqvtWSConnectionClient&>(*c), text);
        };
        connection->OnBinary = [this](TqvtWSConnection* c, const std::string& data) {
            OnClientBinaryEvent(static_cast<TqvtWSConnectionClient&>(*c), data);
        };
        connection->OnFragmented = [this](TqvtWSConnection* c, const std::string& data,
                                          TOpcode opCode, bool continuation) {
            OnClientFragmentedEvent(static_cast<TqvtWSConnectionClient&>(*c), data, opCode,
                                    continuation);
        };
        connection->OnEnabled = [this](TqvtWSConnectionClient* c) { OnEnabledEvent(*c); };
        connection->OnBeforeDisconnect = [this](TqvtWSConnectionClient* c) {
            OnBeforeDisconnectEvent(*c);
        };
        connection->OnDisconnectPeer = [this](TqvtWSConnectionClient* c) {
            if (!IsDestroying())
                NotifyDisconnectOnce(
                    std::static_pointer_cast<TqvtWSConnectionClient>(c->SharedFromThis()));
        };
        {
            std::lock_guard guard(FStateLock);
            FConnection = connection;
            FReadConnection = connection;
            FDisconnectNotified = nullptr;
        }
        {
            std::lock_guard guard(FPingLock);
            FFirstPing = {};
            FFirstPingReset = false;
        }
        connection->SetALPNProtocol(GetALPNProtocol());
        connection->DoInitialize(handler);
        StartHeartBeat();
    } catch (const std::exception& e) {
        NotifyConnectionError(connection, e.what());
        // Also when the failure came before the connection was current:
        // a socket nobody reads must not stay open.
        if (handler) handler->Close();
    }
}

void TqvtWSClient::OnDisconnectedEvent(TqvtWSCustomClient& sender) {
    if (IsDestroying()) return;
    try {
        if (const auto connection = Connection()) NotifyDisconnectOnce(connection);
        // The sender, not the current client: the handler may have connected anew.
        if (sender.Connected()) sender.Disconnect(false);
    } catch (const std::exception& e) {
        NotifyConnectionError(Connection(), e.what());
    }
}

void TqvtWSClient::OnThreadEvent() {
    const auto connection = Connection();
    if (!connection || IsDestroying()) return;
    try {
        connection->CheckHandshakeTime();
    } catch (const std::exception& e) {
        ReportException(connection, &e);
        return;
    }
    // Each pass of the read thread: large message buffers of a quiet
    // connection go back once its idle delay is over.
    if (!FReading.load()) connection->ReleaseIdleReadBuffers();
    const auto& queues = FQueueOptions;
    if (queues.Text.Level == qmNone && queues.Binary.Level == qmNone &&
        queues.Ping.Level == qmNone && !connection->QueuesInUse()) {
        return;
    }
    try {
        FlushConnectionQueues(connection);
    } catch (const std::exception& e) {
        NotifyConnectionError(connection, e.what());
    }
}

void TqvtWSClient::OnReadEvent() {
    const auto connection = Connection();
    if (!connection || Over(*connection) || IsDestroying()) return;
    FReading.store(true);
    try {
        connection->ReadData(false);
    } catch (const EqvtRFC8441ConnectNotEnabled& e) {
        FReading.store(false);
        if (!FallBackToHTTP11(connection)) ReportException(connection, &e);
    } catch (const std::exception& e) {
        FReading.store(false);
        ReportException(connection, &e);
    } catch (...) {
        FReading.store(false);
        ReportException(connection, nullptr);
    }
    FReading.store(false);
    // Nothing reads a connection that is over (see above): its buffers go
    // now, in the thread that read it, not when a later connect frees it.
    if (Over(*connection)) connection->ReleaseMemory();
}

bool TqvtWSClient::FallBackToHTTP11(const TClientConnection& connection) {
    if (IsDestroying()) return false;
    std::shared_ptr<TqvtWSCustomClient> left;
    {
        std::lock_guard guard(FStateLock);
        if (FConnection != connection || FDisconnectNotified == connection.get()) return false;
        // Never announced, so it leaves unannounced too; `Connect` waits on
        // for the next one. Its TCP client is no longer the current one, so
        // the end of its socket reports nothing either.
        FDisconnectNotified = connection.get();
        FConnecting.store(true);
        left = std::move(FTCPClient);
    }
    FFallBackHTTP11.store(true);
    try {
        if (OnError) {
            connection->SetMsgError(MsgRFC8441FallBack);
            DoNotifyError(connection);
        }
    } catch (...) {
        // The handler's failure does not keep this client on a connection
        // that cannot carry it.
    }
    connection->DoErrorDisconnect();
    // Freed by a later connect: this is its read thread.
    RetireTCPClient(std::move(left));
    // Connected from a thread of its own, for the same reason.
    FClientThreads.Run(TqvtThreadCommand::Start);
    return true;
}

void TqvtWSClient::OnReadExceptionEvent(const std::exception& e) {
    if (IsDestroying()) return;
    const auto connection = Connection();
    const bool silent = dynamic_cast<const EqvtSilentException*>(&e) != nullptr;
    if (!silent || FOptions.RaiseDisconnectExceptions) {
        // The pass has usually told the disconnect already; the report still
        // belongs to the connection it read, so that it travels by the
        // notify mode behind that disconnect.
        TConnection reported = connection;
        if (!reported) {
            std::lock_guard guard(FStateLock);
            reported = FReadConnection.lock();
        }
        ReportException(reported, &e);
    }
    if (connection) {
        if (const auto client = TCPClient()) {
            if (const auto handler = client->IOHandler()) handler->InputBuffer().Clear();
        }
        if (dynamic_cast<const EqvtClosedSocket*>(&e) == nullptr) NotifyDisconnectOnce(connection);
    }
    // The exception ends this read thread: the connection it read is read no
    // more, and its buffers go now. Only while this thread is still the
    // current client's: after a reconnect the last connection is another
    // thread's to read.
    std::shared_ptr<TqvtWSConnectionClient> read;
    {
        std::lock_guard guard(FStateLock);
        const auto thread = FTCPClient ? FTCPClient->ReadThread() : nullptr;
        if (thread && thread->IsCurrentThread()) read = FReadConnection.lock();
    }
    if (read) read->ReleaseMemory();
}

void TqvtWSClient::NotifyDisconnectOnce(const TClientConnection& connection) {
    {
        std::lock_guard guard(FStateLock);
        if (FConnection != connection || FDisconnectNotified == connection.get()) return;
        FDisconnectNotified = connection.get();
    }
    DoNotifyDisconnect(connection);
}

// --- Connection callbacks ------------------------------------------------------------

void TqvtWSClient::OnEnabledEvent(TqvtWSConnectionClient& connection) {
    if (IsDestroying()) return;
    const auto shared = connection.SharedFromThis();
    try {
        DoNotifyConnect(shared);
    } catch (const std::exception& e) {
        NotifyConnectionError(shared, e.what());
    }
}

void TqvtWSClient::OnClientMessageEvent(TqvtWSConnectionClient& connection,
                                        const std::string& text) {
    if (IsDestroying()) return;
    const auto shared = connection.SharedFromThis();
    try {
        connection.SetMsgReceived(text);
        DoNotifyMessage(shared);
    } catch (const std::exception& e) {
        NotifyConnectionError(shared, e.what());
    }
}

void TqvtWSClient::OnClientBinaryEvent(TqvtWSConnectionClient& connection,
                                       const std::string& data) {
    if (IsDestroying()) return;
    const auto shared = connection.SharedFromThis();
    try {
        // The engine hands the buffer itself; a copy only when it is another.
        if (&connection.MsgBinaryReceived() != &data) connection.MsgBinaryReceived() = data;
        DoNotifyBinary(shared);
    } catch (const std::exception& e) {
        NotifyConnectionError(shared, e.what());
    }
}

void TqvtWSClient::OnClientFragmentedEvent(TqvtWSConnectionClient& connection,
                                           const std::string& data, TOpcode opCode,
                                           bool continuation) {
    if (IsDestroying()) return;
    const auto shared = connection.SharedFromThis();
    try {
        DoNotifyFragmented(shared, data, opCode, continuation);
    } catch (const std::exception& e) {
        NotifyConnectionError(shared, e.what());
    }
}

void TqvtWSClient::OnHandshakeEvent(TqvtWSConnectionClient& connection) {
    if (IsDestroying()) return;
    const auto shared = connection.SharedFromThis();
    try {
        DoNotifyHandshake(shared);
    } catch (const std::exception& e) {
        NotifyConnectionError(shared, e.what());
    }
}

void TqvtWSClient::OnBeforeDisconnectEvent(TqvtWSConnectionClient& /*connection*/) {
    StopHeartBeatTimeout();
    StopHeartBeat();
    StopReadThread();
}

void TqvtWSClient::StopReadThread() {
    if (!IsDestroying()) {
        if (const auto connection = Connection()) connection->SetMustDisconnect(true);
    }
    const auto client = TCPClient();
    const auto thread = client ? client->ReadThread() : nullptr;
    if (!thread || thread->Terminated()) return;
    thread->Terminate();
    if (thread->IsCurrentThread()) return;
    if (FReading.load()) {
        // A pass that is running may be waiting for this very thread (a
        // synchronized handler): give it a moment, then go on without it.
        for (int i = 0; i < 11 && FReading.load(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        if (FReading.load()) return;
    }
    thread->WaitFor([] {
        if (IsMainThread()) CheckSynchronize();
    });
}

// --- Disconnect notification -----------------------------------------------------------

void TqvtWSClient::DoNotifyDisconnect(const TConnection& connection) {
    FDisconnecting.store(true);
    if (NotifyEvents() != neNoSync) {
        // The handler runs later in the main thread and holds its own
        // reference; let the connection go first, so that the handler never
        // finds it still current.
        std::lock_guard guard(FStateLock);
        if (FConnection == connection) FConnection.reset();
    }
    try {
        TqvtWSComponent_Client_Indy::DoNotifyDisconnect(connection);
    } catch (...) {
        {
            std::lock_guard guard(FStateLock);
            if (FConnection == connection) FConnection.reset();
        }
        FDisconnecting.store(false);
        throw;
    }
    {
        std::lock_guard guard(FStateLock);
        if (FConnection == connection) FConnection.reset();
    }
    FDisconnecting.store(false);
}

void TqvtWSClient::DoEventDisconnect(const TConnection& connection, std::int32_t code) {
    std::exception_ptr failure;
    try {
        TqvtWSComponent_Client_Indy::DoEventDisconnect(connection, code);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!IsDestroying()) {
        StopHeartBeatTimeout();
        StopHeartBeat();
        if (WatchDogEnabled()) StartWatchDog();
    }
    if (failure) std::rethrow_exception(failure);
}

// --- Heartbeat and watchdog ------------------------------------------------------------

void TqvtWSClient::OnHeartBeatEvent() {
    if (IsDestroying()) return;
    const auto connection = Connection();
    if (!connection || connection->Disconnected()) return;
    try {
        bool handled = false;
        if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection.get(), handled);
        if (handled) return;
        bool taken = false;
        const std::string protocol = connection->Protocol();
        if (!protocol.empty()) {
            ForEachProtocolObject([&](TqvtWSProtocol& object) {
                if (!IsProtocolMatch(protocol, object)) return;
                auto* keeper = dynamic_cast<IqvtWSClientHeartBeat*>(&object);
                taken = keeper != nullptr && keeper->DoHeartBeat();
            });
        } else if (auto* api = dynamic_cast<TqvtWSAPI_client*>(API())) {
            taken = api->DoHeartBeat();
        }
        if (!taken) Ping(std::string());
        {
            std::lock_guard guard(FPingLock);
            if (FFirstPingReset && FFirstPing == std::chrono::system_clock::time_point{}) {
                FFirstPing = connection->LastPing();
            }
        }
        StartHeartBeatTimeout();
    } catch (const std::exception& e) {
        ReportException(connection, &e);
    }
}

void TqvtWSClient::OnHeartBeatTimeoutEvent() {
    if (IsDestroying()) return;
    const auto connection = Connection();
    if (!connection) return;
    THeartBeatTimes times;
    times.Interval = HeartBeat().Interval;
    times.Timeout = HeartBeat().Timeout;
    times.LastPing = connection->LastPing();
    times.LastPong = connection->LastPong();
    times.Now = std::chrono::system_clock::now();
    THeartBeatVerdict verdict;
    {
        std::lock_guard guard(FPingLock);
        times.FirstPing = FFirstPingReset ? FFirstPing : connection->FirstPing();
        verdict = JudgeHeartBeat(times);
        if (verdict == THeartBeatVerdict::Answered) {
            // Answered: the next unanswered ping starts the count anew.
            FFirstPing = {};
            FFirstPingReset = true;
            return;
        }
    }
    if (verdict != THeartBeatVerdict::Expired) return;
    StopHeartBeatTimeout();
    NotifyConnectionException(connection, MsgHeartBeatTimeout, nullptr);
}

void TqvtWSClient::OnHeartBeatExceptionEvent(const std::exception& e) {
    ReportException(Connection(), &e);
}

void TqvtWSClient::OnHeartBeatTimeoutExceptionEvent(const std::exception& e) {
    ReportException(Connection(), &e);
}

void TqvtWSClient::OnWatchDogExceptionEvent(const std::exception& e) {
    ReportException(Connection(), &e);
}

void TqvtWSClient::OnWatchDogEvent() {
    if (IsDestroying()) return;
    std::lock_guard guard(FWatchDogLock);
    if (NotifyEvents() != neNoSync && !FThreadStart.load()) {
        if (!GetActive()) {
            // SetActive reports its own failures.
            QueueToMainThread([this, life = std::weak_ptr<int>(FLifeToken)] {
                if (life.expired() || IsDestroying()) return;
                SetActive(true);
            });
        }
    } else if (!Connection()) {
        Start();
    }
    TqvtWSComponent_Client_Indy::OnWatchDogEvent();
}

}  // namespace qvt
