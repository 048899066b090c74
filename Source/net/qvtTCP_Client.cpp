#include "net/qvtTCP_Client.h"

#include <chrono>
#include <utility>

namespace qvt {

namespace {

using namespace std::chrono_literals;

/// How long a pass waits for bytes, and how long a pass sleeps while reading
/// is off.
constexpr auto ReadWait = 10ms;
constexpr auto IdleStep = 1ms;
/// Slices in which `WaitFor` runs its `whileWaiting` callback.
constexpr auto WaitSlice = 5ms;

}  // namespace

// --- TqvtTCPReadThread -----------------------------------------------------------

TqvtTCPReadThread::TqvtTCPReadThread(TqvtIdTCPClient& client, TqvtTCPMode mode)
    : FClient(&client), FTCPMode(mode) {}

TqvtTCPReadThread::~TqvtTCPReadThread() {
    if (!FThread.joinable()) return;
    if (FThread.get_id() == std::this_thread::get_id()) {
        FThread.detach();
    } else {
        FThread.join();
    }
}

void TqvtTCPReadThread::Start() {
    std::lock_guard guard(FLock);
    if (FStarted) return;
    // The thread keeps this object alive until its loop has ended, also when
    // the owner lets go of it from inside a callback.
    FThread = std::thread([self = shared_from_this()] { self->Execute(); });
    FThreadId.store(FThread.get_id());
    FStarted = true;
}

void TqvtTCPReadThread::SetTerminated() {
    {
        std::lock_guard guard(FLock);
        FTerminated.store(true);
    }
    FChanged.notify_all();
}

void TqvtTCPReadThread::Terminate(bool force) {
    if (force || FTCPMode == tcpmCommands || FExecuted.load()) {
        SetTerminated();
    } else {
        // Not lost: the loop honours it after the pass that is about to run.
        FStopPending.store(true);
    }
}

void TqvtTCPReadThread::SetReadSocket(bool readSocket) {
    {
        std::lock_guard guard(FLock);
        FReadSocket.store(readSocket);
    }
    FChanged.notify_all();
}

bool TqvtTCPReadThread::IsCurrentThread() const {
    return FThreadId.load() == std::this_thread::get_id();
}

bool TqvtTCPReadThread::Finished() const {
    std::lock_guard guard(FLock);
    return FFinished;
}

void TqvtTCPReadThread::WaitFor(const std::function<void()>& whileWaiting) {
    if (IsCurrentThread()) return;
    {
        std::unique_lock lock(FLock);
        if (!FStarted) return;
        const auto finished = [this] { return FFinished; };
        while (!FFinished) {
            if (!whileWaiting) {
                FChanged.wait(lock, finished);
                break;
            }
            if (FChanged.wait_for(lock, WaitSlice, finished)) break;
            lock.unlock();
            whileWaiting();
            lock.lock();
        }
    }
    std::lock_guard join(FJoinLock);
    if (FThread.joinable()) FThread.join();
}

void TqvtTCPReadThread::ForgetClient() {
    FClient = nullptr;
}

void TqvtTCPReadThread::Execute() {
    FThreadId.store(std::this_thread::get_id());
    while (!FTerminated.load()) {
        try {
            Run();
        } catch (...) {
            // A re-raised graceful close, or something that is no exception.
            SetTerminated();
        }
        if (FStopPending.load()) SetTerminated();
    }
    {
        std::lock_guard guard(FLock);
        FFinished = true;
    }
    FChanged.notify_all();
}

void TqvtTCPReadThread::Run() {
    FPassHandler.reset();
    try {
        Pass();
    } catch (const EqvtSilentException& e) {
        HandleException(e);
        // Ends the loop: the connection is over.
        if (FTCPMode == tcpmDefault) throw;
    } catch (const std::exception& e) {
        HandleException(e);
    }
}

void TqvtTCPReadThread::HandleException(const std::exception& e) {
    if (FTCPMode == tcpmCommands) {
        // The failure belongs to the connection this pass read. When the owner
        // has connected anew meanwhile, reading goes on for the new one. The
        // lock orders this against the reconnect's SetReadSocket, which
        // follows its new handler.
        std::lock_guard guard(FLock);
        if (!FClient || !FPassHandler || FClient->IOHandler() == FPassHandler) {
            FReadSocket.store(false);
        }
    } else if (!FTerminated.load()) {
        SetTerminated();
    }
    if (OnReadException && FClient) OnReadException(e);
}

void TqvtTCPReadThread::Pass() {
    FExecuted.store(true);
    if (!FTerminated.load() && OnReadThread && FClient) OnReadThread();
    if (!FReadSocket.load() || !FClient) {
        std::unique_lock lock(FLock);
        FChanged.wait_for(lock, IdleStep,
                          [this] { return FTerminated.load() || FReadSocket.load(); });
        return;
    }
    FPassHandler = FClient->IOHandler();
    const auto handler = FPassHandler;
    if (!handler) return;
    // Bytes that the owner left in the buffer last time (a partial frame)
    // make this pass wait for more as well, instead of offering the same
    // bytes again at once, over and over.
    if (!FTerminated.load() && (handler->InputBuffer().IsEmpty() || FLastReadTookNothing)) {
        handler->CheckForDataOnSource(static_cast<int>(ReadWait.count()));
    }
    FLastReadTookNothing = false;
    if (!FTerminated.load() && !handler->InputBuffer().IsEmpty()) {
        const std::size_t before = handler->InputBuffer().Size();
        if (OnReadMessage && FClient) OnReadMessage();
        FLastReadTookNothing = handler->InputBuffer().Size() == before;
    }
    if (FTerminated.load() || !FClient) return;
    FClient->CheckForDisconnect();
}

// --- TqvtIdTCPClient -------------------------------------------------------------

TqvtIdTCPClient::~TqvtIdTCPClient() {
    EndReadThread();
}

void TqvtIdTCPClient::EndReadThread() {
    std::shared_ptr<TqvtTCPReadThread> thread;
    {
        std::lock_guard guard(FThreadLock);
        thread = std::move(FReadThread);
    }
    if (thread) FreeReadThread(thread);
}

std::shared_ptr<TqvtTCPReadThread> TqvtIdTCPClient::ReadThread() const {
    std::lock_guard guard(FThreadLock);
    return FReadThread;
}

std::shared_ptr<TqvtTCPReadThread> TqvtIdTCPClient::CreateReadThread() {
    auto thread = std::make_shared<TqvtTCPReadThread>(*this, FTCPMode);
    thread->OnReadMessage = [this] { DoRead(); };
    thread->OnReadThread = [this] { DoThread(); };
    thread->OnReadException = [this](const std::exception& e) { DoReadException(e); };
    return thread;
}

void TqvtIdTCPClient::FreeReadThread(const std::shared_ptr<TqvtTCPReadThread>& thread) {
    thread->Terminate(/*force=*/true);
    if (thread->IsCurrentThread()) {
        thread->ForgetClient();
        return;
    }
    thread->WaitFor(OnWaiting);
}

void TqvtIdTCPClient::Connect() {
    if (FTCPMode == tcpmCommands) {
        TqvtTCPClient::Connect();
        std::shared_ptr<TqvtTCPReadThread> thread;
        bool created = false;
        {
            std::lock_guard guard(FThreadLock);
            if (!FReadThread) {
                FReadThread = CreateReadThread();
                created = true;
            }
            thread = FReadThread;
        }
        thread->SetReadSocket(true);
        if (!created) return;
        try {
            thread->Start();
        } catch (...) {
            std::lock_guard guard(FThreadLock);
            FReadThread.reset();
            throw;
        }
        return;
    }

    std::shared_ptr<TqvtTCPReadThread> previous;
    {
        std::lock_guard guard(FThreadLock);
        previous = std::move(FReadThread);
    }
    if (previous) FreeReadThread(previous);
    TqvtTCPClient::Connect();
    try {
        auto thread = CreateReadThread();
        thread->SetReadSocket(true);
        {
            std::lock_guard guard(FThreadLock);
            FReadThread = thread;
        }
        thread->Start();
    } catch (const std::exception&) {
        // Without a reader the connection is of no use.
        Disconnect(true);
    }
}

void TqvtIdTCPClient::Disconnect(bool notifyPeer) {
    const auto thread = ReadThread();
    if (thread) {
        if (thread->TCPMode() == tcpmCommands) {
            thread->SetReadSocket(false);
        } else if (!thread->Terminated()) {
            thread->Terminate();
            // Gives the running pass time to finish before the socket closes.
            if (!thread->IsCurrentThread()) std::this_thread::sleep_for(ReadWait);
        }
    }
    TqvtTCPClient::Disconnect(notifyPeer);
    if (const auto handler = IOHandler(); handler && !handler->InputBuffer().IsEmpty()) {
        handler->InputBuffer().Clear();
    }
    if (thread && thread->TCPMode() == tcpmDefault && !thread->Terminated()) {
        thread->Terminate();
        thread->WaitFor(OnWaiting);
    }
}

void TqvtIdTCPClient::DoThread() {
    if (OnThread) OnThread(this);
}

void TqvtIdTCPClient::DoRead() {
    if (OnRead) OnRead(this);
}

void TqvtIdTCPClient::DoReadException(const std::exception& e) {
    if (OnReadException) OnReadException(e);
}

}  // namespace qvt
