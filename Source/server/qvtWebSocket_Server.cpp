#include "server/qvtWebSocket_Server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_AuthRequest.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "core/qvtWebSocket_Helpers.h"
#include "net/qvtNet_Exception.h"
#include "net/qvtNet_IOHandler.h"
#include "net/qvtNet_Intercept.h"
#include "net/qvtNet_Scheduler.h"
#include "server/qvtWebSocket_Server_AuthenticationChain.h"
#include "server/qvtWebSocket_Server_HTTP2.h"
#include "server/qvtWebSocket_Server_HandlerWiring.h"
#include "server/qvtWebSocket_Server_HeartBeat.h"
#include "server/qvtWebSocket_Server_LoadBalancer.h"
#include "server/qvtWebSocket_Server_MonitorRequest.h"

namespace qvt {

namespace {

using TConnectionServer = std::shared_ptr<TqvtWSConnectionServer>;

// Milliseconds a peer has to answer the server's close frame.
constexpr std::int64_t CloseReplyTimeOut = 10000;

/// Large message buffers of a quiet connection go back after its idle delay:
/// the connection's thread wakes for it.
void WakeForIdleRelease(TqvtTCPContext& aContext, TqvtWSConnectionServer& aConnection) {
    const std::int32_t due = aConnection.ReleaseIdleReadBuffers();
    if (due >= 0) aContext.LimitIdleWait(due);
}

}  // namespace

// --- TCP server ------------------------------------------------------------------------

TqvtWSCustomServer::~TqvtWSCustomServer() {
    OnStartup = nullptr;
    OnShutdown = nullptr;
    try {
        SetActive(false);
    } catch (...) {
        // A destructor reports nothing; the base's stop follows anyway.
    }
}

void TqvtWSCustomServer::Startup() {
    TqvtTCPServer::Startup();
    if (OnStartup) OnStartup();
}

void TqvtWSCustomServer::Shutdown() {
    TqvtTCPServer::Shutdown();
    if (OnShutdown) OnShutdown();
}

// --- component base ---------------------------------------------------------------------

TqvtWSServer_Indy_Base::TqvtWSServer_Indy_Base() {
    Extensions().SetMode(appServer);
}

TqvtWSServer_Indy_Base::~TqvtWSServer_Indy_Base() {
    BeginDestroy();
    JoinServerThreads();
}

void TqvtWSServer_Indy_Base::JoinServerThreads() {
    FServerThreads.JoinAll();
}

bool TqvtWSServer_Indy_Base::Active() {
    if (IsLoading()) return FActive;
    return GetTCPServer().Active();
}

void TqvtWSServer_Indy_Base::SetActive(bool Value) {
    if (IsLoading()) {
        FActive = Value;
        return;
    }
    // At once, not only once stopped: a watchdog tick in between must not
    // start again what is being stopped.
    if (!Value) SetWatchDogEnabled(false);
    // Before the TCP server stops: its connections' ends need no reports.
    if (!Value) SetLoadBalancerActive(false);
    TqvtWSCustomServer& server = GetTCPServer();
    if (Value && FThreadPool && FSchedulerThreadPool) {
        FSchedulerThreadPool->SetMaxThreads(FThreadPoolOptions.MaxThreads);
        FSchedulerThreadPool->SetPoolSize(FThreadPoolOptions.PoolSize);
    }
    if (Value) DoSSLActivation();
    if (Value) DoIOCPActivation();
    if (Value) {
        // The traffic log of every connection (`LogFile`), or none.
        if (LogFile().Enabled) {
            if (!FInterceptLogFile) {
                FInterceptLogFile = std::make_shared<TqvtInterceptLogFile>();
                // The log holds the traffic exactly as it went.
                FInterceptLogFile->SetReplaceCRLF(false);
            }
            FInterceptLogFile->SetActive(false);
            FInterceptLogFile->SetFileName(LogFile().FileName);
            FInterceptLogFile->SetActive(true);
            server.SetIntercept(FInterceptLogFile);
        } else {
            server.SetIntercept(nullptr);
        }
    }
    if (server.Active()) {
        DisconnectAll();
    } else {
        ReleaseHeartBeatTimers();
        StopConnectionsFree();
    }
    server.SetUseNagle(FUseNagle);
    try {
        server.SetActive(Value);
    } catch (...) {
        // A start that failed (a port in use) must not keep the log open
        // until the next activation.
        if (!server.Active() && FInterceptLogFile) FInterceptLogFile->SetActive(false);
        throw;
    }
    if (server.Active()) {
        StartHeartBeat();
        StartConnectionsFree();
        SetWatchDogEnabled(WatchDog().Enabled);
        if (WatchDogEnabled()) StartWatchDog();
        SetLoadBalancerActive(true);
    } else {
        StopServerTimers();
        if (FInterceptLogFile) FInterceptLogFile->SetActive(false);
    }
}

void TServerThread::Execute() {
    try {
        FServer.EnterCS();
        struct TLeave {
            TqvtWSServer_Indy_Base& Owner;
            ~TLeave() { Owner.LeaveCS(); }
        } leave{FServer};
        // The watchdog's own start and restart give way to a stop that
        // the application asked for since the watchdog decided.
        if (IsWatchDogCommand(FMethod) && !FServer.WatchDogEnabled()) {
            // Stopped meanwhile: nothing to do.
        } else if (FMethod == TqvtThreadCommand::Stop) {
            FServer.SetActive(false);
        } else {
            if (CommandStops(FMethod) && FServer.Active()) FServer.SetActive(false);
            FServer.SetActive(true);
        }
    } catch (const std::exception& e) {
        // A start or restart of the watchdog's own that could not listen
        // (the port still taken, say) leaves the watchdog running, so that
        // its next tick tries again; the stop on the way had turned it off.
        // The watchdog's last attempt leaves it off, as it gave up.
        const std::int32_t attempts = FServer.WatchDog().Attempts;
        if (IsWatchDogCommand(FMethod) && !FServer.Active() && !FServer.IsDestroying() &&
            FServer.WatchDog().Enabled &&
            (attempts == 0 || FServer.WatchDogAttempts() < attempts)) {
            FServer.SetWatchDogEnabled(true);
            FServer.StartWatchDog();
        }
        // No caller is left to receive the failure (a port in use, for one).
        FServer.NotifyConnectionException(nullptr, e.what(), std::current_exception());
    }
}

void TqvtWSServer_Indy_Base::RunServerThread(TqvtThreadCommand aMethod) {
    FServerThreads.Run(aMethod);
}

void TqvtWSServer_Indy_Base::RunWatchDogThread(bool aRestart) {
    RunServerThread(aRestart ? TqvtThreadCommand::WatchDogRestart
                             : TqvtThreadCommand::WatchDogStart);
}

void TqvtWSServer_Indy_Base::Start() {
    RunServerThread(TqvtThreadCommand::Start);
}

void TqvtWSServer_Indy_Base::Stop() {
    RunServerThread(TqvtThreadCommand::Stop);
}

void TqvtWSServer_Indy_Base::ReStart() {
    RunServerThread(TqvtThreadCommand::Restart);
}

void TqvtWSServer_Indy_Base::Loaded() {
    TqvtWSComponent_Server_Indy::Loaded();
    if (SSL() != FSSL) SetSSL(FSSL);
    if (ThreadPool() != FThreadPool) SetThreadPool(FThreadPool);
    if (Active() != FActive) SetActive(FActive);
}

std::uint16_t TqvtWSServer_Indy_Base::Port() {
    return GetTCPServer().DefaultPort();
}

void TqvtWSServer_Indy_Base::SetPort(std::uint16_t value) {
    GetTCPServer().SetDefaultPort(value);
}

std::vector<TqvtSocketBinding> TqvtWSServer_Indy_Base::Bindings() {
    return GetTCPServer().Bindings();
}

void TqvtWSServer_Indy_Base::SetBindings(std::vector<TqvtSocketBinding> value) {
    GetTCPServer().SetBindings(std::move(value));
}

std::vector<TqvtSocketBinding> TqvtWSServer_Indy_Base::ListeningBindings() {
    return GetTCPServer().ListeningBindings();
}

int TqvtWSServer_Indy_Base::MaxConnections() {
    return GetTCPServer().MaxConnections();
}

void TqvtWSServer_Indy_Base::SetMaxConnections(int value) {
    GetTCPServer().SetMaxConnections(value);
}

bool TqvtWSServer_Indy_Base::GetThreadPool() {
    if (IsLoading()) return FThreadPool;
    return std::dynamic_pointer_cast<TqvtSchedulerOfThreadPool>(GetTCPServer().Scheduler()) !=
           nullptr;
}

void TqvtWSServer_Indy_Base::SetThreadPool(bool Value) {
    FThreadPool = Value;
    if (IsLoading()) return;
    if (Value) {
        if (!FSchedulerThreadPool) {
            FSchedulerThreadPool = std::make_shared<TqvtSchedulerOfThreadPool>();
            GetTCPServer().SetScheduler(FSchedulerThreadPool);
        }
    } else if (FSchedulerThreadPool) {
        GetTCPServer().SetScheduler(nullptr);
        FSchedulerThreadPool.reset();
    }
}

std::string TqvtWSServer_Indy_Base::WatchDogMonitorSecret() const {
    std::lock_guard guard(FSecretLock);
    return FWatchDogMonitorSecret;
}

// --- TCP server events -------------------------------------------------------------------

void TqvtWSServer_Indy_Base::OnTCPServerStartup() {
    {
        std::lock_guard guard(FSecretLock);
        FWatchDogMonitorSecret = NewGuidText();
    }
    if (!IsDestroying() && OnStartup) OnStartup(this);
    DoSSLStartup();
}

void TqvtWSServer_Indy_Base::OnTCPServerShutdown() {
    {
        std::lock_guard guard(FSecretLock);
        FWatchDogMonitorSecret.clear();
    }
    if (!IsDestroying() && OnShutdown) OnShutdown(this);
}

void TqvtWSServer_Indy_Base::OnTCPServerConnect(TqvtTCPContext& AContext) {
    if (IsDestroying()) return;
    TConnectionServer connection;
    try {
        TqvtIOHandlerSocket& io = AContext.IOHandler();
        if (FOptions.WriteTimeOut > 0) io.SetSendTimeout(FOptions.WriteTimeOut);
        if (TCPKeepAlive().Enabled) {
            io.SetKeepAlive(true, TCPKeepAlive().Time, TCPKeepAlive().Interval);
        }
        connection = DoCreateConnection();
        connection->SetServerSSL(TqvtWSCustomServer::IsSSLConnection(io));
        detail::ApplyServerOptions(
            *connection, FOptions,
            ReadLiveOptions([this] { return FSecurityOptions.OriginsAllowed; }), FQueueOptions,
            detail::PerServerExtensionSettings(*this), GetProtocols());
        connection->SetReadTimeOut(FOptions.ReadTimeOut());
        connection->SetHTTP2Settings(FHTTP2Options.Settings);
        if (Throttle().Enabled) {
            // Its own pace per connection, ahead of the server's log.
            auto throttler = std::make_shared<TqvtInterceptThrottler>(Throttle().BitsPerSec);
            throttler->SetIntercept(io.Intercept());
            io.SetIntercept(std::move(throttler));
        }
        connection->AssignTCPConnection(AContext.IOHandlerPtr());
        WireConnection(connection);
        if (ReadLiveOptions([this] { return FAuthentication.Enabled; })) {
            connection->OnAuthentication = IndyHandlers().OnAuthentication;
        }
        connection->SetContext(AContext.shared_from_this());
        AContext.SetData(connection);
        const TqvtSocketBinding& binding = AContext.Binding();
        connection->SetIPVersion(binding.IP.find(':') != std::string::npos ? TqvtIPVersion::IPv6
                                                                           : binding.IPVersion);
        if (OnTCPConnect) {
            bool accept = true;
            OnTCPConnect(connection.get(), accept);
            if (!accept) throw TqvtWSException(MsgConnectionRejected);
        }
    } catch (const std::exception& e) {
        NotifyConnectionError(connection, e.what());
        if (!connection) AContext.Disconnect();
    }
}

std::shared_ptr<TqvtWSConnectionServer> TqvtWSServer_Indy_Base::DoCreateConnection() {
    return std::make_shared<TqvtWSConnectionServer>();
}

void TqvtWSServer_Indy_Base::OnServerMessageEvent(TqvtWSConnection* aConnection,
                                                  const std::string& aText) {
    detail::DeliverMessage(*this, *aConnection, aText);
}

void TqvtWSServer_Indy_Base::OnServerBinaryEvent(TqvtWSConnection* aConnection,
                                                 const std::string& aData) {
    detail::DeliverBinary(*this, *aConnection, aData);
}

void TqvtWSServer_Indy_Base::OnServerFragmentedEvent(TqvtWSConnection* aConnection,
                                                     const std::string& aData, TOpcode aOpCode,
                                                     bool aContinuation) {
    detail::DeliverFragment(*this, *aConnection, aData, aOpCode, aContinuation);
}

const detail::TIndyConnectionHandlers& TqvtWSServer_Indy_Base::IndyHandlers() {
    return FIndyHandlers.Get([this](detail::TIndyConnectionHandlers& handlers) {
        // The handlers take the connection from their argument: capturing it
        // would make it own itself.
        handlers.OnMessage = [this](TqvtWSConnection* c, const std::string& text) {
            OnServerMessageEvent(c, text);
        };
        handlers.OnBinary = [this](TqvtWSConnection* c, const std::string& data) {
            OnServerBinaryEvent(c, data);
        };
        handlers.OnFragmented = [this](TqvtWSConnection* c, const std::string& data, TOpcode opCode,
                                       bool continuation) {
            OnServerFragmentedEvent(c, data, opCode, continuation);
        };
        handlers.OnUpdate = [this](TqvtWSConnection* c, std::int32_t aType) {
            // Bound only on server connections.
            detail::ConnectionUpdated(*this, static_cast<TqvtWSConnectionServer&>(*c), aType);
        };
        handlers.OnAuthentication = [this](TqvtWSConnectionServer* c, const std::string& aUser,
                                           const std::string& aPassword, bool& aAuthenticated) {
            OnServerAuthenticationEvent(c, aUser, aPassword, aAuthenticated);
        };
        handlers.OnHTTP2Request =
            [this](TqvtWSConnectionServer* c, const std::vector<std::string>& aHeaders,
                   std::string_view aBytes, std::uint32_t aRequest, std::uint32_t aPush) {
                OnHTTP2RequestEvent(c, aHeaders, aBytes, aRequest, aPush);
            };
    });
}

void TqvtWSServer_Indy_Base::WireConnection(const TConnectionServer& aConnection) {
    const detail::TIndyConnectionHandlers& handlers = IndyHandlers();
    aConnection->OnMessage = handlers.OnMessage;
    aConnection->OnBinary = handlers.OnBinary;
    aConnection->OnFragmented = handlers.OnFragmented;
    aConnection->OnUpdate = handlers.OnUpdate;
    detail::BindHandshake(*this, *aConnection);
    aConnection->OnHTTP2Request = handlers.OnHTTP2Request;
    detail::BindChannelList(*this, *aConnection);
}

void TqvtWSServer_Indy_Base::OnTCPServerDisconnect(TqvtTCPContext& AContext) {
    const auto connection =
        std::static_pointer_cast<TqvtWSConnectionServer>(AContext.ExchangeData());
    if (!connection) return;
    try {
        if (!connection->Enabled()) {
            connection->SetFreed(true);
            return;
        }
        if (HTTP2DisconnectUnannounced(*connection)) return;
        connection->SetDisconnected(true);
        if (IsDestroying()) {
            connection->SetFreed(true);
            return;
        }
        DoNotifyDisconnect(connection);
    } catch (const std::exception& e) {
        NotifyConnectionError(connection, e.what());
    }
    // It reads no more: its buffers go now, not when the parked connection
    // itself is freed.
    connection->ReleaseMemory();
}

void TqvtWSServer_Indy_Base::DoCloseConnection(const TConnectionServer& aConnection) {
    if (aConnection) aConnection->DisconnectPeer();
}

void TqvtWSServer_Indy_Base::DoFreeContextData(TqvtTCPContext& AContext) {
    const auto connection =
        std::static_pointer_cast<TqvtWSConnectionServer>(AContext.ExchangeData());
    if (!connection) {
        AContext.Disconnect();
        return;
    }
    connection->ClearInputBuffer();
    DoCloseConnection(connection);
    connection->SetFreed(true);
}

// --- connections ---------------------------------------------------------------------------

void TqvtWSServer_Indy_Base::LockList() {
    static_cast<void>(GetTCPServer().Contexts().LockList());
}

void TqvtWSServer_Indy_Base::UnLockList() {
    GetTCPServer().Contexts().UnlockList();
}

std::size_t TqvtWSServer_Indy_Base::Count() {
    return GetTCPServer().Contexts().Count();
}

TConnectionServer TqvtWSServer_Indy_Base::GetConnectionByIndex(std::size_t Index) {
    const auto locked = GetTCPServer().Contexts().Lock();
    if (Index >= locked.Items().size()) return nullptr;
    return locked.Items()[Index]->DataAs<TqvtWSConnectionServer>();
}

TConnectionServer TqvtWSServer_Indy_Base::GetConnectionByGuid(const std::string& aGuid) {
    if (Optimizations().Connections.Enabled) {
        return std::dynamic_pointer_cast<TqvtWSConnectionServer>(
            Connections().GetConnection(aGuid));
    }
    std::vector<TConnectionServer> candidates;
    {
        const auto locked = GetTCPServer().Contexts().Lock();
        for (const auto& context : locked.Items()) {
            if (auto connection = context->DataAs<TqvtWSConnectionServer>()) {
                candidates.push_back(std::move(connection));
            }
        }
    }
    for (const auto& connection : candidates) {
        try {
            if (connection->Guid() == aGuid) return connection;
        } catch (const std::exception& e) {
            NotifyConnectionException(connection, e.what(), std::current_exception());
        }
    }
    return nullptr;
}

void TqvtWSServer_Indy_Base::DisconnectAll() {
    std::vector<TConnectionServer> targets;
    {
        const auto locked = GetTCPServer().Contexts().Lock();
        for (auto it = locked.Items().rbegin(); it != locked.Items().rend(); ++it) {
            if (auto connection = (*it)->DataAs<TqvtWSConnectionServer>()) {
                targets.push_back(std::move(connection));
            }
        }
    }
    for (const auto& connection : targets) {
        try {
            // An HTTP/2 peer learns from GOAWAY that nothing it sent later
            // was processed, instead of taking the close for a failure.
            if (connection->Transport() == trpHTTP2 && !connection->Disconnected()) {
                connection->DoHTTP2GoAway(h2erNO_ERROR, std::string());
            }
            if (connection->Active() && !connection->Disconnected()) connection->DisconnectPeer();
        } catch (const std::exception& e) {
            NotifyConnectionException(connection, e.what(), std::current_exception());
        }
    }
}

void TqvtWSServer_Indy_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& aExclude,
                                       const std::string& aInclude) {
    if (FLoadBalancer.Enabled) {
        if (IsDestroying()) return;
        detail::BalancerBroadcast(*ClientLoadBalancer(), aMessage, aChannel, aProtocol, aExclude,
                                  aInclude);
        return;
    }
    DoBroadcast(aMessage, {}, TBroadcastKind::Text, aChannel, aProtocol, aExclude, aInclude, 0,
                stmNone);
}

void TqvtWSServer_Indy_Base::Broadcast(std::span<const std::byte> aStream,
                                       const std::string& aChannel, const std::string& aProtocol,
                                       const std::string& aExclude, const std::string& aInclude,
                                       std::int32_t aSize, TwsStreaming aStreaming) {
    if (FLoadBalancer.Enabled) {
        if (IsDestroying()) return;
        detail::BalancerBroadcast(*ClientLoadBalancer(), aStream, aChannel, aProtocol, aExclude,
                                  aInclude, aSize, aStreaming);
        return;
    }
    DoBroadcast({}, aStream, TBroadcastKind::Binary, aChannel, aProtocol, aExclude, aInclude, aSize,
                aStreaming);
}

void TqvtWSServer_Indy_Base::DoBroadcast(const std::string& aMessage,
                                         std::span<const std::byte> aStream, TBroadcastKind aKind,
                                         const std::string& aChannel, const std::string& aProtocol,
                                         const std::string& aExclude, const std::string& aInclude,
                                         std::int32_t aSize, TwsStreaming aStreaming) {
    std::vector<std::shared_ptr<TqvtWSConnection>> targets;
    bool fromChannelList = false;
    if (!aChannel.empty() && Optimizations().Channels.Enabled && aKind != TBroadcastKind::Ping) {
        Channels().GetConnections(aChannel, targets);
        fromChannelList = true;
    } else {
        // Taken under the list's lock, written outside it: a slow peer must
        // not hold up every accept and disconnect.
        const auto locked = GetTCPServer().Contexts().Lock();
        for (auto it = locked.Items().rbegin(); it != locked.Items().rend(); ++it) {
            targets.push_back((*it)->DataAs<TqvtWSConnectionServer>());
        }
    }
    detail::TBroadcast broadcast = detail::MakeBroadcast(
        aKind, aMessage, aStream, aSize, aStreaming, aChannel, aProtocol, aExclude, aInclude);
    broadcast.FromChannelList = fromChannelList;
    detail::SendBroadcast(*this, targets, broadcast, OnBeforeHeartBeat);
}

void TqvtWSServer_Indy_Base::DoPing(const std::string& aText) {
    DoBroadcast(aText.empty() ? detail::PingTimeStampText() : aText, {}, TBroadcastKind::Ping, {},
                {}, {}, {}, 0, stmNone);
}

void TqvtWSServer_Indy_Base::Ping(const std::string& aText) {
    DoPing(aText);
}

void TqvtWSServer_Indy_Base::DoServerAuthentication(TqvtWSConnectionServer* aConnection,
                                                    const std::string& aUser,
                                                    const std::string& aPassword,
                                                    bool& Authenticated) {
    if (OnAuthentication) OnAuthentication(aConnection, aUser, aPassword, Authenticated);
}

void TqvtWSServer_Indy_Base::DoSendHTTPResponse(TqvtWSConnectionServer* aConnection,
                                                const std::string& aText,
                                                const std::string& aContentType) {
    aConnection->SendResponseHTTP(aText, aContentType);
}

void TqvtWSServer_Indy_Base::DoSendUnauthorized(TqvtWSConnectionServer* aConnection) {
    aConnection->WriteHTTPStatus(401, "Unauthorized");
}

bool TqvtWSServer_Indy_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
    const auto connection = GetConnectionByGuid(aGuid);
    if (RefuseWriteToHTTP2(connection)) return false;
    if (WriteDataLocal(connection, aMessage)) return true;
    // Not here: the balancer carries it to the server that holds the GUID.
    return FLoadBalancer.Enabled && !IsDestroying() &&
           detail::BalancerWriteData(*ClientLoadBalancer(), aGuid, aMessage);
}

bool TqvtWSServer_Indy_Base::WriteData(const std::string& aGuid, std::span<const std::byte> aStream,
                                       std::int32_t aSize, TwsStreaming aStreaming) {
    const auto connection = GetConnectionByGuid(aGuid);
    if (RefuseWriteToHTTP2(connection)) return false;
    if (WriteDataLocal(connection, aStream, aSize, aStreaming)) return true;
    return FLoadBalancer.Enabled && !IsDestroying() &&
           detail::BalancerWriteData(*ClientLoadBalancer(), aGuid, aStream, aSize, aStreaming);
}

bool TqvtWSServer_Indy_Base::WriteDataLocal(
    const std::shared_ptr<TqvtWSConnectionServer>& aConnection, const std::string& aMessage) {
    return detail::WriteToConnection(
        *this, aConnection, [&](TqvtWSConnection& c) { c.WriteData(aMessage, 0, stmNone); });
}

bool TqvtWSServer_Indy_Base::WriteDataLocal(
    const std::shared_ptr<TqvtWSConnectionServer>& aConnection, std::span<const std::byte> aStream,
    std::int32_t aSize, TwsStreaming aStreaming) {
    return detail::WriteToConnection(
        *this, aConnection, [&](TqvtWSConnection& c) { c.WriteData(aStream, aSize, aStreaming); });
}

// --- heartbeat and watchdog ------------------------------------------------------------------

void TqvtWSServer_Indy_Base::OnHeartBeatEvent() {
    if (IsDestroying()) return;
    DoPing(std::string());
    StartHeartBeatTimeout();
}

void TqvtWSServer_Indy_Base::OnHeartBeatTimeoutEvent() {
    if (IsDestroying()) return;
    std::vector<std::shared_ptr<TqvtWSConnection>> targets;
    {
        // Taken under the list's lock, judged outside it: `OnException`
        // handlers may call back into the server.
        const auto locked = GetTCPServer().Contexts().Lock();
        for (const auto& context : locked.Items()) {
            if (auto connection = context->DataAs<TqvtWSConnectionServer>()) {
                targets.push_back(std::move(connection));
            }
        }
    }
    detail::CheckHeartBeatTimeouts(*this, targets, HeartBeat().Interval, HeartBeat().Timeout);
}

void TqvtWSServer_Indy_Base::OnWatchDogEvent() {
    if (IsDestroying()) return;
    detail::TWatchDogLife::Run(FWatchDogLife, NotifyEvents(), [this] {
        if (IsDestroying()) return;
        detail::WatchDogTick(
            *this, Active(), WatchDog().Monitor.Enabled,
            [this] {
                if (WatchDogEnabled()) RunWatchDogThread(false);
            },
            [this] { return DoMonitorCheck(); },
            [this] { TqvtWSComponent_Server::OnWatchDogEvent(); });
    });
}

void TqvtWSServer_Indy_Base::BeginDestroy() {
    FWatchDogLife->End();
    TqvtWSComponent_Server::BeginDestroy();
    // The balancer client calls into this server from its read thread: it
    // goes before anything of the server does.
    std::shared_ptr<TqvtWSLoadBalancerClient> balancer;
    {
        std::lock_guard guard(FLoadBalancerLock);
        balancer = std::move(FClientLoadBalancer);
    }
    // Waits for its read thread, so that no handler still holds it.
    if (balancer) detail::EndBalancerClient(std::move(balancer));
    // The start and stop threads call the derived class: they end here, and
    // the timers that one of them may have started again go after them.
    JoinServerThreads();
    StopServerTimers();
}

bool TqvtWSServer_Indy_Base::IsMonitorRequest(const std::vector<std::string>& aLines) const {
    return detail::IsMonitorRequest(aLines, WatchDogMonitorSecret(), false);
}

// --- server with dispatcher ----------------------------------------------------------------

TqvtWSServer::TqvtWSServer() {
    static_cast<void>(GetTCPServer());
}

TqvtWSServer::~TqvtWSServer() {
    BeginDestroy();
    FTCPServer.reset();
}

void TqvtWSServer::BeginDestroy() {
    TqvtWSServer_Indy_Base::BeginDestroy();
    // The context threads call the derived class too: they end before any
    // part of the object goes.
    if (FTCPServer) {
        try {
            FTCPServer->SetActive(false);
        } catch (...) {
            // The TCP server's own destructor stops it again.
        }
    }
}

TqvtWebSocketServer::~TqvtWebSocketServer() {
    BeginDestroy();
}

TqvtWSCustomServer& TqvtWSServer::GetTCPServer() {
    if (!FTCPServer) {
        FTCPServer = std::make_unique<TqvtWSCustomServer>();
        FTCPServer->OnConnect = [this](TqvtTCPContext& context) { OnTCPServerConnect(context); };
        FTCPServer->OnExecute = [this](TqvtTCPContext& context) { OnTCPServerExecute(context); };
        FTCPServer->OnDisconnect = [this](TqvtTCPContext& context) {
            OnTCPServerDisconnect(context);
        };
        FTCPServer->OnException = [this](TqvtTCPContext& context, const std::exception& e) {
            NotifyConnectionException(context.DataAs<TqvtWSConnectionServer>(), e.what(),
                                      std::current_exception());
        };
        FTCPServer->OnStartup = [this] { OnTCPServerStartup(); };
        FTCPServer->OnShutdown = [this] { OnTCPServerShutdown(); };
        FTCPServer->OnQuerySSLPort = [this](std::uint16_t aPort, bool& aSSL) {
            DoQuerySSLPort(aPort, aSSL);
        };
    }
    return *FTCPServer;
}

void TqvtWSServer::OnTCPServerExecute(TqvtTCPContext& AContext) {
    if (IsDestroying()) return;
    TqvtIOHandlerSocket& io = AContext.IOHandler();
    if (io.InputBuffer().IsEmpty()) io.CheckForDataOnSource(Options().ReadTimeOut());
    const auto connection = AContext.DataAs<TqvtWSConnectionServer>();
    if (!connection) {
        io.InputBuffer().Clear();
        AContext.Disconnect();
        return;
    }
    if (connection->Disconnected()) {
        // A connection marked with its socket still open has sent its close
        // frame and waits for the peer's. RFC 6455 §7.1.1: once the answer
        // is in, the server closes the TCP connection first; a peer that
        // never answers must not hold the thread either.
        // Bytes of an HTTP/2 connection are no such answer: its closing
        // thread writes the GOAWAY and then closes the socket itself.
        const bool answered = connection->Transport() != trpHTTP2 && !io.InputBuffer().IsEmpty();
        io.InputBuffer().Clear();
        if (answered || connection->MarkedFor() >= CloseReplyTimeOut) {
            connection->DisconnectPeer();
        } else {
            // Wake for the answer or, at the latest, when the limit runs out.
            AContext.SetIdleWait(static_cast<int>(CloseReplyTimeOut - connection->MarkedFor()));
        }
        return;
    }
    // Queue levels may be the component's or one connection's own.
    const auto flushQueued = [&] {
        const TqvtWSQueueServer_Options& queues = QueueOptions();
        if (queues.Text.Level != qmNone || queues.Binary.Level != qmNone ||
            queues.Ping.Level != qmNone || connection->QueuesInUse()) {
            FlushConnectionQueues(connection);
            // Messages queued by other threads go out within one read time-out.
            AContext.SetIdleWait(Options().ReadTimeOut());
        }
    };
    flushQueued();
    if (io.InputBuffer().IsEmpty()) {
        WakeForIdleRelease(AContext, *connection);
        // A client that connects and says nothing is held to the same time
        // limit as one that trickles its request.
        if (!connection->Enabled()) {
            const std::int64_t left = RequestTimeOut() - connection->Age();
            if (left <= 0) {
                NotifyConnectionError(connection, MsgRequestTimeOut);
            } else {
                AContext.SetIdleWait(static_cast<int>(left));
            }
        }
        return;
    }
    try {
        bool goOn = true;
        // A connection whose TLS chose "h2" speaks HTTP/2 from its first byte.
        if (!connection->Enabled() && detail::SelectedHTTP2(io)) {
            DoHTTP2Preface(connection);
            goOn = false;
        } else if (!connection->Enabled()) {
            goOn = DispatchFirstRequest(AContext, connection);
        }
        if (goOn) {
            connection->ReadData(true);
            WakeForIdleRelease(AContext, *connection);
            // What the handlers queued meanwhile goes out now, not a wait later.
            flushQueued();
        }
    } catch (const EqvtSilentException&) {
        throw;
    } catch (const std::exception& e) {
        NotifyConnectionError(connection, e.what());
    }
}

void TqvtWSServer::GatherFirstRequest(TqvtIOHandlerSocket& aIO, detail::TRequestHeadReader& aReader,
                                      std::int64_t aAge) {
    using Clock = std::chrono::steady_clock;
    // The limit counts from the accept: the whole request must be in by then.
    const auto deadline = Clock::now() + std::chrono::milliseconds(RequestTimeOut() - aAge);
    std::size_t fed = 0;  // buffered bytes the reader has seen
    for (;;) {
        const std::string buffered = aIO.InputBuffer().AsString();
        if (buffered.size() > fed) {
            fed += aReader.Feed(std::string_view(buffered).substr(fed)).Consumed;
        }
        switch (aReader.Status()) {
            case detail::TRequestHeadStatus::Complete:
                return;
            case detail::TRequestHeadStatus::Error:
                // Bytes that cannot begin a request line are no HTTP request
                // at all; what they are is for `OnUnknownProtocol` to say.
                if (aReader.Error() == detail::TRequestHeadError::BadRequestLine) return;
                throw TqvtWSException(detail::RequestHeadErrorText(aReader.Error()));
            case detail::TRequestHeadStatus::NeedMore:
                break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A client that trickles its request must not hold the thread for ever.
        if (left <= 0) throw TqvtWSException(MsgRequestTimeOut);
        if (aIO.ReadsInSteps()) {
            // The rest comes with a later step; the request is read again then.
            if (aIO.ClosedGracefully() || aIO.IsClosed() || !aIO.Connected()) {
                throw TqvtWSException(MsgRequestIncomplete);
            }
            aIO.CheckForDataOnSource(0);
            return;
        }
        if (!aIO.CheckForDataOnSource(static_cast<int>(std::min<long long>(left, 100))) &&
            (aIO.ClosedGracefully() || aIO.IsClosed())) {
            throw TqvtWSException(MsgRequestIncomplete);
        }
    }
}

bool TqvtWSServer::DispatchFirstRequest(TqvtTCPContext& AContext,
                                        const TConnectionServer& aConnection) {
    TqvtIOHandlerSocket& io = AContext.IOHandler();
    detail::TRequestHeadReader reader(RequestLimits());
    GatherFirstRequest(io, reader, aConnection->Age());
    if (reader.Status() == detail::TRequestHeadStatus::NeedMore) {
        // The rest comes with a later step, or a step comes at the time-out
        // to close a client that stopped halfway.
        AContext.SetIdleWait(
            static_cast<int>(std::max<std::int64_t>(RequestTimeOut() - aConnection->Age(), 1)));
        return false;
    }
    // A peer that does not speak HTTP keeps all its bytes as its lines.
    const bool http = reader.Status() == detail::TRequestHeadStatus::Complete;
    const std::string buffered = io.InputBuffer().AsString();
    std::vector<std::string>& lines = aConnection->HeadersRequest();
    lines = detail::SplitHeadLines(http ? std::string_view(buffered).substr(0, reader.HeadSize())
                                        : buffered);
    const auto [authenticationOn, sessionOn] = ReadLiveOptions(
        [this] { return std::pair(Authentication().Enabled, Authentication().Session.Enabled); });
    if (http && detail::IsAuthRequestSessionRequest(lines)) {
        // Answered only by session authentication; closed in any case.
        if (authenticationOn && sessionOn) {
            aConnection->AnswerSessionRequest(detail::GETPathItems(lines));
        }
        DoFreeContextData(AContext);
        return false;
    }
    bool goOn = true;
    if (http && reader.Kind() == detail::TRequestKind::Http &&
        detail::IsWebSocketUpgradeRequest(lines)) {
        // The handshake reads the bytes after the head (the Hixie-76 key).
        io.InputBuffer().Remove(reader.HeadSize());
        if (WatchDog().Enabled && WatchDog().Monitor.Enabled && IsMonitorRequest(lines)) {
            aConnection->SetIsInternal(true);
        }
    } else {
        goOn = DoOtherRequest(AContext, aConnection, reader);
    }
    if (goOn && authenticationOn && !aConnection->IsInternal() &&
        !aConnection->Authentication().Authenticated()) {
        goOn = RunAuthenticationChain(AContext, aConnection);
    }
    return goOn;
}

}  // namespace qvt
