#include "net/qvtNet_TCPServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "net/qvtNet_Const.h"
#include "net/qvtNet_Intercept.h"
#include "net/qvtNet_Linger.h"
#include "net/qvtNet_ThreadWait.h"

namespace qvt {

namespace {

// The server whose listener or connection thread the current thread is. A
// start or stop from there would wait for the calling thread itself.
thread_local const TqvtTCPServer* tlsServer = nullptr;

class TThreadMark {
public:
    explicit TThreadMark(const TqvtTCPServer* server) { tlsServer = server; }
    ~TThreadMark() { tlsServer = nullptr; }
    TThreadMark(const TThreadMark&) = delete;
    TThreadMark& operator=(const TThreadMark&) = delete;
};

std::string BindErrorText(const std::string& ip, std::uint16_t port, const std::string& reason) {
    char text[512];
    std::snprintf(text, sizeof text, NetText::CouldNotBind, ip.c_str(), static_cast<unsigned>(port),
                  reason.c_str());
    return text;
}

}  // namespace

EqvtCouldNotBindSocket::EqvtCouldNotBindSocket(const std::string& ip, std::uint16_t port,
                                               int errorCode, const std::string& reason)
    : EqvtNetException(BindErrorText(ip, port, reason)), FErrorCode(errorCode) {}

std::shared_ptr<TqvtIOHandlerSocket> TqvtServerIOHandler::MakeIOHandler(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    return std::make_shared<TqvtIOHandlerSocket>(std::move(context), std::move(socket));
}

// --- TqvtTCPContext ----------------------------------------------------------

TqvtTCPContext::TqvtTCPContext(std::shared_ptr<TqvtIOHandlerSocket> ioHandler,
                               std::shared_ptr<const TqvtSocketBinding> binding)
    : FIOHandler(std::move(ioHandler)), FBinding(std::move(binding)) {
    if (!FIOHandler || !FBinding) throw std::invalid_argument(NetText::BadSocket);
}

std::thread::id TqvtTCPContext::ThreadId() const {
    std::lock_guard guard(FLock);
    return FThreadId;
}

std::shared_ptr<void> TqvtTCPContext::Data() const {
    std::lock_guard guard(FLock);
    return FData;
}

void TqvtTCPContext::SetData(std::shared_ptr<void> data) {
    ExchangeData(std::move(data));
}

std::shared_ptr<void> TqvtTCPContext::ExchangeData(std::shared_ptr<void> data) {
    std::lock_guard guard(FLock);
    FData.swap(data);
    return data;
}

void TqvtTCPContext::Disconnect() {
    FIOHandler->Close();
}

// --- TqvtContextList ---------------------------------------------------------

const TqvtContextList::TItems& TqvtContextList::LockList() {
    FLock.lock();
    return FItems;
}

void TqvtContextList::UnlockList() {
    FLock.unlock();
}

std::size_t TqvtContextList::Count() const {
    std::lock_guard guard(FLock);
    return FItems.size();
}

TqvtContextList::TItems TqvtContextList::Snapshot() const {
    std::lock_guard guard(FLock);
    return FItems;
}

bool TqvtContextList::AddWithin(std::shared_ptr<TqvtTCPContext> context, int limit) {
    std::lock_guard guard(FLock);
    if (limit > 0 && FItems.size() >= static_cast<std::size_t>(limit)) return false;
    FItems.push_back(std::move(context));
    return true;
}

void TqvtContextList::Remove(const TqvtTCPContext* context) {
    std::lock_guard guard(FLock);
    std::erase_if(FItems, [context](const auto& item) { return item.get() == context; });
}

// --- TqvtTCPServer -----------------------------------------------------------

struct TqvtTCPServer::TListener {
    explicit TListener(asio::ip::tcp::acceptor acceptor) : Acceptor(std::move(acceptor)) {}
    asio::ip::tcp::acceptor Acceptor;
    // As listening: actual address and port; shared by its connections.
    std::shared_ptr<const TqvtSocketBinding> Binding;
    std::thread Thread;
};

// Everything one activation holds. The I/O context is declared first so that
// the acceptors, which use it, go before it.
struct TqvtTCPServer::TRun {
    TRun() = default;
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;
    ~TRun() {
        if (WakeFd >= 0) ::close(WakeFd);
    }

    std::shared_ptr<asio::io_context> Context = std::make_shared<asio::io_context>();
    int WakeFd = -1;  // written once at stop: wakes every listener's poll
    std::vector<std::unique_ptr<TListener>> Listeners;
    std::shared_ptr<TqvtServerIOHandler> IOHandler;
    std::shared_ptr<TqvtScheduler> Scheduler;
    bool IOHandlerReady = false;  // Init done: Shutdown due
    bool SchedulerReady = false;
};

namespace {

asio::ip::tcp::acceptor OpenAcceptor(asio::io_context& context, const TqvtSocketBinding& binding,
                                     std::uint16_t defaultPort) {
    asio::ip::address address;
    if (binding.IP.empty()) {
        address = binding.IPVersion == TqvtIPVersion::IPv6
                      ? asio::ip::address(asio::ip::address_v6::any())
                      : asio::ip::address(asio::ip::address_v4::any());
    } else {
        asio::error_code error;
        address = asio::ip::make_address(binding.IP, error);
        if (error) {
            char text[512];
            std::snprintf(text, sizeof text, NetText::BadBindingAddress, binding.IP.c_str());
            throw EqvtNetException(text);
        }
    }
    const asio::ip::tcp::endpoint endpoint(address, binding.Port != 0 ? binding.Port : defaultPort);
    const auto fail = [&](const asio::error_code& error) {
        throw EqvtCouldNotBindSocket(address.to_string(), endpoint.port(), error.value(),
                                     error.message());
    };

    asio::ip::tcp::acceptor acceptor(context);
    asio::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (error) fail(error);
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // An IPv6 socket that also took IPv4 would keep the IPv4 binding of the
    // same port from listening.
    if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (error) fail(error);
    // Lets a restarted server listen again while old connections linger in
    // TIME_WAIT; a port that another socket listens on still fails.
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (error) fail(error);
    acceptor.bind(endpoint, error);
    if (error) fail(error);
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) fail(error);
    // The listener polls before it accepts; a client that gives up in between
    // must not leave accept() waiting.
    acceptor.non_blocking(true, error);
    if (error) fail(error);
    return acceptor;
}

}  // namespace

TqvtTCPServer::TqvtTCPServer() = default;

TqvtTCPServer::~TqvtTCPServer() {
    if (IsOwnThread()) {
        std::fputs(NetText::DestroyedFromOwnThread, stderr);
        std::terminate();
    }
    if (FDestroyWithoutEvents.load()) FEventsEnabled.store(false);
    std::lock_guard guard(FActiveLock);
    StopServing();
    FActive.store(false);
}

bool TqvtTCPServer::IsOwnThread() const {
    return tlsServer == this;
}

void TqvtTCPServer::SetActive(bool active) {
    if (IsOwnThread()) throw EqvtNetException(NetText::ActiveFromOwnThread);
    std::lock_guard guard(FActiveLock);
    if (active == FActive.load()) return;
    if (active) {
        try {
            Startup();
        } catch (...) {
            StopServing();
            throw;
        }
        FActive.store(true);
    } else {
        try {
            Shutdown();
        } catch (...) {
            StopServing();
            FActive.store(false);
            throw;
        }
        FActive.store(false);
    }
}

std::vector<TqvtSocketBinding> TqvtTCPServer::Bindings() const {
    std::lock_guard guard(FSettingsLock);
    return FBindings;
}

void TqvtTCPServer::SetBindings(std::vector<TqvtSocketBinding> bindings) {
    std::lock_guard guard(FSettingsLock);
    FBindings = std::move(bindings);
}

std::uint16_t TqvtTCPServer::DefaultPort() const {
    std::lock_guard guard(FSettingsLock);
    return FDefaultPort;
}

void TqvtTCPServer::SetDefaultPort(std::uint16_t port) {
    std::lock_guard guard(FSettingsLock);
    FDefaultPort = port;
}

std::vector<TqvtSocketBinding> TqvtTCPServer::ListeningBindings() const {
    std::lock_guard guard(FSettingsLock);
    return FListening;
}

void TqvtTCPServer::SetMaxConnections(int maxConnections) {
    FMaxConnections.store(std::max(maxConnections, 0));
}

std::shared_ptr<TqvtConnectionIntercept> TqvtTCPServer::Intercept() const {
    std::lock_guard guard(FSettingsLock);
    return FIntercept;
}

void TqvtTCPServer::SetIntercept(std::shared_ptr<TqvtConnectionIntercept> intercept) {
    std::lock_guard guard(FSettingsLock);
    FIntercept = std::move(intercept);
}

std::shared_ptr<TqvtScheduler> TqvtTCPServer::Scheduler() const {
    std::lock_guard guard(FSettingsLock);
    return FScheduler;
}

void TqvtTCPServer::SetScheduler(std::shared_ptr<TqvtScheduler> scheduler) {
    std::lock_guard guard(FSettingsLock);
    FScheduler = std::move(scheduler);
}

std::shared_ptr<TqvtServerIOHandler> TqvtTCPServer::IOHandler() const {
    std::lock_guard guard(FSettingsLock);
    return FIOHandler;
}

void TqvtTCPServer::SetIOHandler(std::shared_ptr<TqvtServerIOHandler> ioHandler) {
    std::lock_guard guard(FSettingsLock);
    FIOHandler = std::move(ioHandler);
}

void TqvtTCPServer::Startup() {
    if (!OnExecute) throw EqvtNetException(NetText::NoOnExecute);

    std::vector<TqvtSocketBinding> bindings;
    std::uint16_t defaultPort = 0;
    {
        std::lock_guard guard(FSettingsLock);
        bindings = FBindings;
        defaultPort = FDefaultPort;
        FRun = std::make_unique<TRun>();
        FRun->IOHandler = FIOHandler ? FIOHandler : std::make_shared<TqvtServerIOHandler>();
        FRun->Scheduler = FScheduler ? FScheduler : std::make_shared<TqvtSchedulerOfThread>();
    }
    // From here on a failure leaves FRun to StopServing, which undoes each
    // step that was done.
    TRun& run = *FRun;
    FStopping.store(false);

    run.WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (run.WakeFd < 0) throw EqvtSocketError(errno);

    const bool defaults = bindings.empty();
    if (defaults) {
        bindings = {{"", 0, TqvtIPVersion::IPv4}, {"", 0, TqvtIPVersion::IPv6}};
    }
    for (const auto& binding : bindings) {
        std::optional<asio::ip::tcp::acceptor> acceptor;
        try {
            acceptor.emplace(OpenAcceptor(*run.Context, binding, defaultPort));
        } catch (const EqvtCouldNotBindSocket& error) {
            // A system without IPv6 still serves IPv4 when no binding was asked for.
            const bool noIPv6 = error.ErrorCode() == EAFNOSUPPORT ||
                                error.ErrorCode() == EADDRNOTAVAIL ||
                                error.ErrorCode() == EPROTONOSUPPORT;
            if (defaults && binding.IPVersion == TqvtIPVersion::IPv6 && noIPv6) continue;
            throw;
        }
        auto listener = std::make_unique<TListener>(std::move(*acceptor));
        const auto local = listener->Acceptor.local_endpoint();
        listener->Binding = std::make_shared<const TqvtSocketBinding>(
            TqvtSocketBinding{local.address().to_string(), local.port(),
                              local.address().is_v6() ? TqvtIPVersion::IPv6 : TqvtIPVersion::IPv4});
        run.Listeners.push_back(std::move(listener));
    }

    run.IOHandler->SetScheduler(run.Scheduler);
    run.IOHandler->Init();
    run.IOHandlerReady = true;
    run.Scheduler->Init();
    run.SchedulerReady = true;

    {
        std::lock_guard guard(FSettingsLock);
        FListening.clear();
        for (const auto& listener : run.Listeners)
            FListening.push_back(*listener->Binding);
    }
    for (auto& listener : run.Listeners) {
        listener->Thread = std::thread(&TqvtTCPServer::ListenLoop, this, std::ref(*listener));
    }
}

void TqvtTCPServer::Shutdown() {
    StopServing();
}

void TqvtTCPServer::StopServing() {
    if (!FRun) return;
    TRun& run = *FRun;
    FStopping.store(true);

    // 1. No new connections: wake the listeners and wait for them.
    if (run.WakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(run.WakeFd, &one, sizeof one);
    }
    for (auto& listener : run.Listeners) {
        JoinServing(listener->Thread);
        asio::error_code ignored;
        listener->Acceptor.close(ignored);
    }
    {
        std::lock_guard guard(FSettingsLock);
        FListening.clear();
    }

    // 2. Close every connection, so that reads and writes in their threads
    // return. Only the listeners add contexts, and they have ended. The
    // closes wait for their peers one after the other, all within one
    // linger time-out.
    const auto lingerUntil = LingerDeadline();
    for (const auto& context : FContexts.Snapshot()) {
        context->IOHandler().LimitLinger(lingerUntil);
        context->Disconnect();
    }

    // 3. Wait for every connection's thread.
    if (run.SchedulerReady) run.Scheduler->Shutdown();
    if (run.IOHandlerReady) {
        try {
            run.IOHandler->Shutdown();
        } catch (...) {
            // The stop goes on: nothing of the transport is used any more.
        }
    }
    FRun.reset();
}

void TqvtTCPServer::ListenLoop(TListener& listener) {
    const TThreadMark mark(this);
    const int listenFd = listener.Acceptor.native_handle();
    const int wakeFd = FRun->WakeFd;
    const auto protocol = listener.Acceptor.local_endpoint().protocol();
    try {
        while (!FStopping.load()) {
            pollfd entries[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::poll(entries, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (entries[1].revents != 0) break;
            if ((entries[0].revents & (POLLERR | POLLNVAL)) != 0) break;
            if ((entries[0].revents & POLLIN) == 0) continue;

            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                    // Out of descriptors or memory: the pending client stays
                    // queued; try again shortly, still watching for the stop.
                    pollfd wake{wakeFd, POLLIN, 0};
                    ::poll(&wake, 1, 100);
                } else if (error == EBADF || error == EINVAL || error == ENOTSOCK) {
                    break;
                }
                // Anything else is the failure of one pending client (it gave
                // up, or its network went away): serve the next.
                continue;
            }
            asio::ip::tcp::socket socket(*FRun->Context);
            asio::error_code error;
            socket.assign(protocol, fd, error);
            if (error) {
                ::close(fd);
                continue;
            }
            HandleAccepted(listener, std::move(socket));
        }
    } catch (...) {
        // Nothing may leave a thread; the listener ends and the stop joins it.
    }
}

// A connection's context that is also its task for a scheduler that runs it
// in steps: one allocation per connection where the two were kept apart.
class TqvtTCPServer::TSteps final : public TqvtTCPContext, public TqvtSteppedTask {
public:
    TSteps(TqvtTCPServer& server, std::shared_ptr<TqvtIOHandlerSocket> ioHandler,
           std::shared_ptr<const TqvtSocketBinding> binding)
        : TqvtTCPContext(std::move(ioHandler), std::move(binding)), FServer(server) {}

    bool BeforeRun() override {
        const TThreadMark mark(&FServer);
        return FServer.BeginContext(shared_from_this());
    }
    bool Run() override {
        const TThreadMark mark(&FServer);
        return FServer.StepContext(*this);
    }
    void AfterRun() override {
        const TThreadMark mark(&FServer);
        FServer.EndContext(shared_from_this());
    }
    // The task's handler (the context's is reached through `TqvtTCPContext`).
    [[nodiscard]] std::shared_ptr<TqvtIOHandlerSocket> IOHandler() const override {
        return IOHandlerPtr();
    }

private:
    TqvtTCPServer& FServer;
};

void TqvtTCPServer::HandleAccepted(TListener& listener, asio::ip::tcp::socket socket) {
    std::shared_ptr<TqvtTCPContext> context;
    std::shared_ptr<TSteps> steps;  // the same object, when the scheduler runs steps
    TqvtScheduler& scheduler = *FRun->Scheduler;
    try {
        auto handler = FRun->IOHandler->MakeIOHandler(FRun->Context, std::move(socket));
        if (!handler) return;
        if (!FUseNagle.load()) {
            try {
                handler->SetUseNagle(false);
            } catch (const EqvtNetException&) {
                // The peer may be gone already; its thread will find out.
            }
        }
        if (auto intercept = Intercept()) handler->SetIntercept(std::move(intercept));
        if (scheduler.RunsSteps()) {
            steps = std::make_shared<TSteps>(*this, std::move(handler), listener.Binding);
            context = steps;
        } else {
            context = std::make_shared<TqvtTCPContext>(std::move(handler), listener.Binding);
        }
    } catch (...) {
        return;  // the socket closes with whatever held it
    }

    // Refused connections are closed at once and raise no event.
    if (!FContexts.AddWithin(context, FMaxConnections.load())) {
        context->Disconnect();
        return;
    }
    bool scheduled = false;
    try {
        scheduled = steps ? scheduler.ScheduleSteps(std::move(steps))
                          : scheduler.Schedule([this, context] { RunContext(context); });
    } catch (...) {
        scheduled = false;
    }
    if (!scheduled) {
        FContexts.Remove(context.get());
        context->Disconnect();
    }
}

void TqvtTCPServer::RunContext(const std::shared_ptr<TqvtTCPContext>& context) {
    const TThreadMark mark(this);
    if (BeginContext(context)) {
        while (StepContext(*context)) {
        }
    }
    EndContext(context);
}

bool TqvtTCPServer::BeginContext(const std::shared_ptr<TqvtTCPContext>& context) {
    TqvtIOHandlerSocket& io = context->IOHandler();
    // A connection whose thread starts only after the stop began was never
    // announced; it ends without events.
    const bool started = !FStopping.load() && !io.IsClosed() && EventsEnabled();
    {
        std::lock_guard guard(context->FLock);
        context->FThreadId = std::this_thread::get_id();
        context->FStarted = started;
    }
    if (!started) return false;
    try {
        DoConnect(*context);
        return true;
    } catch (const EqvtSilentException&) {
        // The connection ended quietly (the peer closed).
    } catch (const std::exception& error) {
        RaiseException(*context, error);
    } catch (...) {
        RaiseException(*context, EqvtNetException(NetText::UnknownException));
    }
    return false;
}

bool TqvtTCPServer::StepContext(TqvtTCPContext& context) {
    TqvtIOHandlerSocket& io = context.IOHandler();
    try {
        if (FStopping.load() || !EventsEnabled() || io.IsClosed() || !io.Connected()) return false;
        if (!OnExecute) return false;
        OnExecute(context);
        // Block until bytes come or the socket closes: an idle connection
        // wakes nobody. This read is also how a handler that does not read
        // sees the peer leave. A stepping handler only asks for the next
        // read (bytes left unread wait for more) and returns at once.
        const int wait = context.FIdleWait.exchange(-1);
        if ((io.ReadsInSteps() || io.InputBuffer().IsEmpty()) && !io.IsClosed() &&
            !FStopping.load()) {
            io.CheckForDataOnSource(wait);
        }
        return true;
    } catch (const EqvtSilentException&) {
        // The connection ended quietly (the peer closed).
    } catch (const std::exception& error) {
        RaiseException(context, error);
    } catch (...) {
        RaiseException(context, EqvtNetException(NetText::UnknownException));
    }
    return false;
}

void TqvtTCPServer::EndContext(const std::shared_ptr<TqvtTCPContext>& context) {
    bool started = false;
    {
        std::lock_guard guard(context->FLock);
        started = context->FStarted;
    }
    if (started && EventsEnabled() && OnDisconnect) {
        try {
            OnDisconnect(*context);
        } catch (const EqvtSilentException&) {
        } catch (const std::exception& error) {
            RaiseException(*context, error);
        } catch (...) {
            RaiseException(*context, EqvtNetException(NetText::UnknownException));
        }
    }
    context->Disconnect();
    FContexts.Remove(context.get());
    // The owner's object goes with the connection, even if it holds the context.
    context->ExchangeData({});
}

void TqvtTCPServer::DoConnect(TqvtTCPContext& context) {
    if (EventsEnabled() && OnConnect) OnConnect(context);
}

void TqvtTCPServer::RaiseException(TqvtTCPContext& context, const std::exception& error) {
    if (!EventsEnabled() || !OnException) return;
    try {
        OnException(context, error);
    } catch (...) {
        // A failing report must not take the connection's thread down.
    }
}

}  // namespace qvt
