#include "iocp/qvtIndy_IOCP_Engine.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <random>
#include <string>
#include <utility>

#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnits.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"

namespace qvt {

namespace {

thread_local bool tlsInWorker = false;

// The futex calls of the workers' lists (private to the process).
void WaitFutex(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
              nullptr, 0);
}

void WakeFutex(std::atomic<std::uint32_t>& word, int count) {
    word.fetch_add(1);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count,
              nullptr, nullptr, 0);
}

// Orders the timer's heap: the earliest wake comes first.
template <class TWake>
bool WakesLater(const TWake& a, const TWake& b) {
    return a.When > b.When;
}

// Milliseconds between two looks for writes that wait too long.
constexpr int SweepInterval = 500;

void NameThread(const std::string& name) {
    // The system keeps 15 characters of a thread's name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// Completion threads read these while the owner may set them: the value read
// is stored back only when nobody changed it meanwhile.
std::int32_t Clamped(std::atomic<std::int32_t>& stored, std::int32_t whenZero) {
    std::int32_t original = stored.load();
    const std::int32_t value = std::clamp(original == 0 ? whenZero : original, 1, 64);
    if (value != original) stored.compare_exchange_strong(original, value);
    return value;
}

}  // namespace

// --- workers -------------------------------------------------------------------------------

bool TqvtIndy_IOCP_WorkOpList::Add(std::shared_ptr<TqvtIdWorkOpUnit> AWorkOpUnit) {
    bool wake = false;
    {
        std::lock_guard guard(FLock);
        if (FTerminated) return false;
        FUnits.push_back(std::move(AWorkOpUnit));
        wake = std::exchange(FWaiting, false);
    }
    if (wake) WakeFutex(FSignal, 1);
    return true;
}

std::shared_ptr<TqvtIdWorkOpUnit> TqvtIndy_IOCP_WorkOpList::WaitFirst() {
    for (int look = 1;; ++look) {
        // On a busy engine the next unit comes within microseconds: an empty
        // list is looked at again a few times, other threads running in
        // between, before the worker sleeps and its next unit must wake it.
        const bool sleep = look >= TqvtCompletionPort::LooksBeforeSleep;
        std::uint32_t seen = 0;
        {
            std::lock_guard guard(FLock);
            if (FTerminated) return nullptr;
            if (!FUnits.empty()) {
                auto unit = std::move(FUnits.front());
                FUnits.pop_front();
                return unit;
            }
            if (sleep) {
                FWaiting = true;
                seen = FSignal.load();
            }
        }
        if (!sleep) {
            ::sched_yield();
            continue;
        }
        // Returns at once when a wake came after the look above.
        WaitFutex(FSignal, seen);
    }
}

void TqvtIndy_IOCP_WorkOpList::Terminate() {
    {
        std::lock_guard guard(FLock);
        FTerminated = true;
        FWaiting = false;
    }
    WakeFutex(FSignal, INT_MAX);
}

std::size_t TqvtIndy_IOCP_WorkOpList::Count() const {
    std::lock_guard guard(FLock);
    return FUnits.size();
}

TqvtIndy_IOCP_WorkOpThread::TqvtIndy_IOCP_WorkOpThread(std::int32_t index) : FIndex(index) {}

TqvtIndy_IOCP_WorkOpThread::~TqvtIndy_IOCP_WorkOpThread() {
    Terminate();
    WaitFor();
    // The units still listed go with the list.
}

void TqvtIndy_IOCP_WorkOpThread::WaitFor() {
    std::lock_guard guard(FThreadLock);
    if (FThread.joinable()) FThread.join();
}

bool TqvtIndy_IOCP_WorkOpThread::Started() const {
    std::lock_guard guard(FThreadLock);
    return FThread.joinable();
}

void TqvtIndy_IOCP_WorkOpThread::AddWorkOp(std::shared_ptr<TqvtIdWorkOpUnit> AWorkOpUnit) {
    if (!FList.Add(std::move(AWorkOpUnit))) return;
    if (FThreadStarted.load(std::memory_order_acquire)) return;
    std::lock_guard guard(FThreadLock);
    if (!FThread.joinable()) FThread = std::thread(&TqvtIndy_IOCP_WorkOpThread::Execute, this);
    FThreadStarted.store(true, std::memory_order_release);
}

void TqvtIndy_IOCP_WorkOpThread::Execute() {
    NameThread("Thread WorkOp " + std::to_string(FIndex));
    tlsInWorker = true;
    while (const auto unit = FList.WaitFirst())
        RunUnit(unit);
}

void TqvtIndy_IOCP_WorkOpThread::RunUnit(const std::shared_ptr<TqvtIdWorkOpUnit>& unit) {
    const auto handler = unit->IOHandler;
    if (!handler) return;
    bool disconnected = false;
    try {
        disconnected = handler->Disconnected();
        if (disconnected) {
            // Nothing more is read or written; the completion runs the step
            // that ends the connection.
            unit->Complete();
        } else if (unit->BytesCount <= 0 && !unit->Failed) {
            unit->Start();
        } else {
            unit->Process();
        }
    } catch (...) {
        // A unit whose work fails is dropped and its connection closed,
        // which runs the connection's last step.
        disconnected = true;
        try {
            handler->Close();
        } catch (...) {
        }
    }
    // A connection that is gone completes nothing more: the engine lets go
    // of the unit here, whether or not its completion did already.
    if (disconnected && handler->Engine()) handler->Engine()->ReleaseWorkOp(*unit);
}

TqvtIndy_IOCP_WorkOpThreads::TqvtIndy_IOCP_WorkOpThreads(std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        FWorkers.push_back(std::make_unique<TqvtIndy_IOCP_WorkOpThread>(i));
    }
}

TqvtIndy_IOCP_WorkOpThreads::~TqvtIndy_IOCP_WorkOpThreads() {
    Stop();
    FWorkers.clear();
}

void TqvtIndy_IOCP_WorkOpThreads::Stop() {
    // Every worker stops taking units and ends before any is freed: a unit
    // still running may hand work to another worker, which must then refuse
    // it, not be gone.
    for (const auto& worker : FWorkers)
        worker->Terminate();
    for (const auto& worker : FWorkers)
        worker->WaitFor();
}

bool TqvtIndy_IOCP_WorkOpThreads::InWorker() {
    return tlsInWorker;
}

std::int32_t TqvtIndy_IOCP_WorkOpThreads::StartedCount() const {
    return static_cast<std::int32_t>(std::count_if(
        FWorkers.begin(), FWorkers.end(), [](const auto& worker) { return worker->Started(); }));
}

void TqvtIndy_IOCP_WorkOpThreads::AddWorkOp(std::shared_ptr<TqvtIdWorkOpUnit> AWorkOpUnit) {
    // A connection that has its worker goes there without the shared lock,
    // which only makes the first choice of each connection once.
    if (AWorkOpUnit->Yarn) {
        const std::int32_t index = AWorkOpUnit->Yarn->ThreadId();
        if (index >= 0 && index < Count()) {
            FWorkers[static_cast<std::size_t>(index)]->AddWorkOp(std::move(AWorkOpUnit));
            return;
        }
    }
    TqvtIndy_IOCP_WorkOpThread* worker = nullptr;
    {
        std::lock_guard guard(FLock);
        std::int32_t index = 0;
        if (AWorkOpUnit->Yarn) {
            index = AWorkOpUnit->Yarn->ThreadId();
            if (index < 0 || index >= Count()) {
                static thread_local std::minstd_rand random{std::random_device{}()};
                index = static_cast<std::int32_t>(random() % static_cast<unsigned>(Count()));
                AWorkOpUnit->Yarn->SetThreadId(index);
            }
        }
        worker = FWorkers[static_cast<std::size_t>(index)].get();
    }
    worker->AddWorkOp(std::move(AWorkOpUnit));
}

// --- completion threads --------------------------------------------------------------------

TqvtIndy_IOCP_EngineThread::TqvtIndy_IOCP_EngineThread(TqvtIndy_IOCP_Engine& AEngine,
                                                       std::int32_t AIndex)
    : FEngine(AEngine), FThread(&TqvtIndy_IOCP_EngineThread::Execute, this, AIndex) {
    FThreadId = FThread.get_id();
}

TqvtIndy_IOCP_EngineThread::~TqvtIndy_IOCP_EngineThread() {
    Terminate();
    WaitFor();
}

void TqvtIndy_IOCP_EngineThread::WaitFor() {
    if (FThread.joinable()) FThread.join();
}

void TqvtIndy_IOCP_EngineThread::Execute(std::int32_t AIndex) {
    NameThread("Thread IOCP " + std::to_string(AIndex));
    while (!FTerminated.load() && FEngine.CompletionPass(static_cast<std::uint32_t>(AIndex))) {
    }
}

// --- engine --------------------------------------------------------------------------------

TqvtIndy_IOCP_Engine::~TqvtIndy_IOCP_Engine() {
    Finalize();
}

std::int32_t TqvtIndy_IOCP_Engine::IOCPThreads() {
    return Clamped(FIOCPThreads, 8);
}

std::int32_t TqvtIndy_IOCP_Engine::WorkOpThreads() {
    return Clamped(FWorkOpThreads, 32);
}

std::int32_t TqvtIndy_IOCP_Engine::TimeOut() {
    std::int32_t original = FTimeOut.load();
    if (original != 0) return original;
    FTimeOut.compare_exchange_strong(original, 10000);
    return 10000;
}

void TqvtIndy_IOCP_Engine::Initialize() {
    if (FPort) return;
    // A wait set per completion thread: the threads never meet in one epoll
    // instance's locks, and each finds more news per wait.
    const std::int32_t count = IOCPThreads();
    FPort = std::make_unique<TqvtCompletionPort>(static_cast<std::uint32_t>(count));
    FStopping.store(false);
    for (std::int32_t i = 0; i < count; ++i) {
        FThreads.push_back(std::make_unique<TqvtIndy_IOCP_EngineThread>(*this, i));
        FThreadIds.push_back(FThreads.back()->ThreadId());
    }
}

void TqvtIndy_IOCP_Engine::Finalize() {
    {
        std::lock_guard guard(FTimerLock);
        FTimerStopping = true;
    }
    FTimerChanged.notify_all();
    if (FTimer.joinable()) FTimer.join();
    {
        std::lock_guard guard(FTimerLock);
        std::vector<TWake>().swap(FWakes);
        FSweeping = false;
        FTimerStopping = false;
    }
    if (!FPort) return;
    FStopping.store(true);
    for (const auto& thread : FThreads) {
        FPort->Post(0, StopKey, nullptr);
        thread->Terminate();
    }
    for (const auto& thread : FThreads)
        thread->WaitFor();
    FThreads.clear();
    FThreadIds.clear();
    // The workers end outside the lock and before the pool is let go: a unit
    // still running may hand on work (`AddWork`), which must find the pool
    // refusing it, not wait for this lock while we wait for that unit.
    if (auto* workOps = FWorkOpsMade.load(std::memory_order_acquire)) workOps->Stop();
    {
        std::lock_guard guard(FWorkOpsLock);
        FWorkOpsMade.store(nullptr);
        FWorkOps.reset();
    }
    FreePendingReads();
    FPort.reset();
}

TqvtIndy_IOCP_WorkOpThreads& TqvtIndy_IOCP_Engine::WorkOps() {
    if (auto* made = FWorkOpsMade.load(std::memory_order_acquire)) return *made;
    std::lock_guard guard(FWorkOpsLock);
    if (!FWorkOps) {
        FWorkOps = std::make_unique<TqvtIndy_IOCP_WorkOpThreads>(WorkOpThreads());
        FWorkOpsMade.store(FWorkOps.get(), std::memory_order_release);
    }
    return *FWorkOps;
}

void TqvtIndy_IOCP_Engine::AddWork(std::shared_ptr<TqvtIdWorkOpUnit> AWorkOpUnit) {
    if (dynamic_cast<TqvtIdWorkOpUnitWaitConnected*>(AWorkOpUnit.get()) && AWorkOpUnit->IOHandler) {
        SocketAccepted(*AWorkOpUnit->IOHandler);
        AWorkOpUnit->Complete();
    }
    WorkOps().AddWorkOp(std::move(AWorkOpUnit));
}

void TqvtIndy_IOCP_Engine::SocketAccepted(TqvtIndy_IOHandler_IOCP& AIOHandler) {
    AIOHandler.Associate(*FPort);
}

TqvtIndy_IOCP_Engine::TPendingReads& TqvtIndy_IOCP_Engine::PendingReadsOf(
    const TqvtIndy_IOHandler_IOCP* AIOHandler) {
    // Handlers are at least 64-byte apart: the low bits say nothing.
    const auto address = reinterpret_cast<std::uintptr_t>(AIOHandler);
    return FPendingReads[(address >> 6 ^ address >> 12) % PendingReadShards];
}

void TqvtIndy_IOCP_Engine::AddPendingRead(const std::shared_ptr<TqvtIdWorkOpUnit>& AWorkOpUnit) {
    TPendingReads& shard = PendingReadsOf(AWorkOpUnit->IOHandler.get());
    std::lock_guard guard(shard.Lock);
    shard.Units.emplace(AWorkOpUnit->IOHandler.get(), AWorkOpUnit);
}

void TqvtIndy_IOCP_Engine::FreePendingReads(const TqvtIndy_IOHandler_IOCP* AIOHandler) {
    // The units go outside the lock: letting go of one may free its handler,
    // whose destruction comes back here.
    std::vector<std::shared_ptr<TqvtIdWorkOpUnit>> gone;
    if (!AIOHandler) {
        for (TPendingReads& shard : FPendingReads) {
            std::lock_guard guard(shard.Lock);
            for (auto& entry : shard.Units)
                gone.push_back(std::move(entry.second));
            shard.Units.clear();
        }
        return;
    }
    TPendingReads& shard = PendingReadsOf(AIOHandler);
    std::lock_guard guard(shard.Lock);
    const auto [first, last] = shard.Units.equal_range(AIOHandler);
    for (auto it = first; it != last; ++it)
        gone.push_back(std::move(it->second));
    shard.Units.erase(first, last);
}

void TqvtIndy_IOCP_Engine::ReleaseWorkOp(const TqvtIdWorkOpUnit& AWorkOpUnit) {
    std::shared_ptr<TqvtIdWorkOpUnit> gone;
    TPendingReads& shard = PendingReadsOf(AWorkOpUnit.IOHandler.get());
    std::lock_guard guard(shard.Lock);
    const auto [first, last] = shard.Units.equal_range(AWorkOpUnit.IOHandler.get());
    const auto found = std::find_if(
        first, last, [&](const auto& entry) { return entry.second.get() == &AWorkOpUnit; });
    if (found == last) return;
    gone = std::move(found->second);
    shard.Units.erase(found);
}

std::size_t TqvtIndy_IOCP_Engine::PendingReadCount() const {
    std::size_t count = 0;
    for (const TPendingReads& shard : FPendingReads) {
        std::lock_guard guard(shard.Lock);
        count += shard.Units.size();
    }
    return count;
}

void TqvtIndy_IOCP_Engine::WatchWrites(const std::shared_ptr<TqvtIndy_IOHandler_IOCP>& AIOHandler) {
    {
        std::lock_guard guard(FWritersLock);
        FWriters.push_back(AIOHandler);
    }
    // The timer looks at the writers while there are any, whatever the
    // completion threads' wait on the port.
    bool started = false;
    {
        std::lock_guard guard(FTimerLock);
        if (FTimerStopping) return;
        if (!FSweeping) {
            FSweeping = true;
            FNextSweep =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(SweepInterval);
            started = true;
        }
        if (!FTimer.joinable()) FTimer = std::thread(&TqvtIndy_IOCP_Engine::TimerLoop, this);
    }
    if (started) FTimerChanged.notify_all();
}

bool TqvtIndy_IOCP_Engine::CloseStalledWriters(std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<TqvtIndy_IOHandler_IOCP>> stalled;
    bool left = false;
    {
        std::lock_guard guard(FWritersLock);
        std::erase_if(FWriters, [&](const std::weak_ptr<TqvtIndy_IOHandler_IOCP>& weak) {
            const auto handler = weak.lock();
            if (!handler || handler->IsClosed() || handler->PendingWriteBytes() == 0) return true;
            if (!handler->SendTimedOut(now)) return false;
            stalled.push_back(handler);
            return true;
        });
        left = !FWriters.empty();
    }
    for (const auto& handler : stalled)
        handler->Close();
    return left;
}

void TqvtIndy_IOCP_Engine::WakeAfter(const std::shared_ptr<TqvtIndy_IOHandler_IOCP>& AIOHandler,
                                     int AMilliseconds, std::uint64_t AGeneration) {
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    bool earliest = false;
    {
        std::lock_guard guard(FTimerLock);
        if (FTimerStopping) return;
        earliest = FWakes.empty() || when < FWakes.front().When;
        FWakes.push_back(TWake{when, AIOHandler, AGeneration});
        std::push_heap(FWakes.begin(), FWakes.end(), WakesLater<TWake>);
        if (!FTimer.joinable()) FTimer = std::thread(&TqvtIndy_IOCP_Engine::TimerLoop, this);
    }
    // The timer sleeps until its earliest wake: only a new earliest one
    // changes that (every step asks for a wake, nearly always a later one).
    if (earliest) FTimerChanged.notify_all();
}

void TqvtIndy_IOCP_Engine::TimerLoop() {
    NameThread("Thread IOCP tim");
    std::unique_lock guard(FTimerLock);
    while (!FTimerStopping) {
        const auto now = std::chrono::steady_clock::now();
        if (FSweeping && FNextSweep <= now) {
            // A writer watched from now on sets the flag again.
            FSweeping = false;
            guard.unlock();
            const bool left = CloseStalledWriters(now);
            guard.lock();
            if (left && !FSweeping) {
                FSweeping = true;
                FNextSweep = now + std::chrono::milliseconds(SweepInterval);
            }
            continue;
        }
        if (FWakes.empty() && !FSweeping) {
            FTimerChanged.wait(guard);
            continue;
        }
        // A copy: the heap may grow while the lock is given up in the wait.
        auto when = FWakes.empty() ? FNextSweep : FWakes.front().When;
        if (FSweeping && FNextSweep < when) when = FNextSweep;
        if (when > now) {
            FTimerChanged.wait_until(guard, when);
            continue;
        }
        std::pop_heap(FWakes.begin(), FWakes.end(), WakesLater<TWake>);
        const TWake wake = std::move(FWakes.back());
        FWakes.pop_back();
        guard.unlock();
        if (const auto handler = wake.Handler.lock()) {
            try {
                handler->Wake(wake.Generation);
            } catch (...) {
                // A connection closing meanwhile has its own last step.
            }
        }
        guard.lock();
    }
}

bool TqvtIndy_IOCP_Engine::CompletionPass(std::uint32_t AWaitSet) {
    if (FStopping.load()) return false;
    TqvtCompletion completion = FPort->GetQueuedCompletionStatus(TimeOut(), AWaitSet);
    if (!completion.Dequeued) return true;
    if (completion.Key == StopKey) return false;
    auto* read = dynamic_cast<TqvtIdReadReady*>(completion.Overlapped.get());
    if (!read) return true;
    std::shared_ptr<TqvtIdWorkOpUnitRead> unit = std::move(read->WorkOpUnit);
    if (!unit) return true;
    if (completion.Ok) {
        // The socket is readable: the connection's worker reads it, straight
        // into the input buffer, and meets the peer's end or a failure there.
        unit->Ready = true;
    } else {
        // The connection failed: it is marked closed and its worker runs the
        // step that ends it.
        unit->Failed = true;
        if (unit->IOHandler) unit->IOHandler->MarkClosedGracefully();
    }
    WorkOps().AddWorkOp(std::move(unit));
    return true;
}

}  // namespace qvt
