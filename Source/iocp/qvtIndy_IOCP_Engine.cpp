#include "iocp/qvtIndy_IOCP_Engine.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <utility>

#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnits.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"

namespace qvt {

namespace {

thread_local bool tlsInWorker = false;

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
    {
        std::lock_guard guard(FLock);
        if (FTerminated) return false;
        FUnits.push_back(std::move(AWorkOpUnit));
    }
    FChanged.notify_one();
    return true;
}

std::shared_ptr<TqvtIdWorkOpUnit> TqvtIndy_IOCP_WorkOpList::WaitFirst() {
    std::unique_lock guard(FLock);
    FChanged.wait(guard, [this] { return FTerminated || !FUnits.empty(); });
    if (FTerminated) return nullptr;
    auto unit = std::move(FUnits.front());
    FUnits.pop_front();
    return unit;
}

void TqvtIndy_IOCP_WorkOpList::Terminate() {
    {
        std::lock_guard guard(FLock);
        FTerminated = true;
    }
    FChanged.notify_all();
}

std::size_t TqvtIndy_IOCP_WorkOpList::Count() const {
    std::lock_guard guard(FLock);
    return FUnits.size();
}

TqvtIndy_IOCP_WorkOpThread::TqvtIndy_IOCP_WorkOpThread(std::int32_t index) : FIndex(index) {}

TqvtIndy_IOCP_WorkOpThread::~TqvtIndy_IOCP_WorkOpThread() {
    FList.Terminate();
    std::lock_guard guard(FThreadLock);
    if (FThread.joinable()) FThread.join();
    // The units still listed go with the list.
}

bool TqvtIndy_IOCP_WorkOpThread::Started() const {
    std::lock_guard guard(FThreadLock);
    return FThread.joinable();
}

void TqvtIndy_IOCP_WorkOpThread::AddWorkOp(std::shared_ptr<TqvtIdWorkOpUnit> AWorkOpUnit) {
    if (!FList.Add(std::move(AWorkOpUnit))) return;
    std::lock_guard guard(FThreadLock);
    if (!FThread.joinable()) FThread = std::thread(&TqvtIndy_IOCP_WorkOpThread::Execute, this);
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
    while (!FWorkers.empty())
        FWorkers.pop_back();
}

bool TqvtIndy_IOCP_WorkOpThreads::InWorker() {
    return tlsInWorker;
}

std::int32_t TqvtIndy_IOCP_WorkOpThreads::StartedCount() const {
    return static_cast<std::int32_t>(std::count_if(
        FWorkers.begin(), FWorkers.end(), [](const auto& worker) { return worker->Started(); }));
}

void TqvtIndy_IOCP_WorkOpThreads::AddWorkOp(std::shared_ptr<TqvtIdWorkOpUnit> AWorkOpUnit) {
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
    while (!FTerminated.load() && FEngine.CompletionPass()) {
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
    FPort = std::make_unique<TqvtCompletionPort>();
    FStopping.store(false);
    const std::int32_t count = IOCPThreads();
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
        FWakes.clear();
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
    {
        std::lock_guard guard(FWorkOpsLock);
        FWorkOps.reset();
    }
    FreePendingReads();
    FPort.reset();
}

TqvtIndy_IOCP_WorkOpThreads& TqvtIndy_IOCP_Engine::WorkOps() {
    std::lock_guard guard(FWorkOpsLock);
    if (!FWorkOps) FWorkOps = std::make_unique<TqvtIndy_IOCP_WorkOpThreads>(WorkOpThreads());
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

void TqvtIndy_IOCP_Engine::AddPendingRead(const std::shared_ptr<TqvtIdWorkOpUnit>& AWorkOpUnit) {
    std::lock_guard guard(FPendingReadsLock);
    FPendingReads.emplace(AWorkOpUnit->IOHandler.get(), AWorkOpUnit);
}

void TqvtIndy_IOCP_Engine::FreePendingReads(const TqvtIndy_IOHandler_IOCP* AIOHandler) {
    // The units go outside the lock: letting go of one may free its handler,
    // whose destruction comes back here.
    std::vector<std::shared_ptr<TqvtIdWorkOpUnit>> gone;
    {
        std::lock_guard guard(FPendingReadsLock);
        if (!AIOHandler) {
            for (auto& entry : FPendingReads)
                gone.push_back(std::move(entry.second));
            FPendingReads.clear();
        } else {
            const auto [first, last] = FPendingReads.equal_range(AIOHandler);
            for (auto it = first; it != last; ++it)
                gone.push_back(std::move(it->second));
            FPendingReads.erase(first, last);
        }
    }
}

void TqvtIndy_IOCP_Engine::ReleaseWorkOp(const TqvtIdWorkOpUnit& AWorkOpUnit) {
    std::shared_ptr<TqvtIdWorkOpUnit> gone;
    {
        std::lock_guard guard(FPendingReadsLock);
        const auto [first, last] = FPendingReads.equal_range(AWorkOpUnit.IOHandler.get());
        const auto found = std::find_if(
            first, last, [&](const auto& entry) { return entry.second.get() == &AWorkOpUnit; });
        if (found == last) return;
        gone = std::move(found->second);
        FPendingReads.erase(found);
    }
}

std::size_t TqvtIndy_IOCP_Engine::PendingReadCount() const {
    std::lock_guard guard(FPendingReadsLock);
    return FPendingReads.size();
}

void TqvtIndy_IOCP_Engine::WatchWrites(const std::shared_ptr<TqvtIndy_IOHandler_IOCP>& AIOHandler) {
    std::lock_guard guard(FWritersLock);
    FWriters.push_back(AIOHandler);
}

void TqvtIndy_IOCP_Engine::CloseStalledWriters() {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const std::int64_t nowMs = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::int64_t last = FLastSweep.load();
    if (nowMs - last < SweepInterval || !FLastSweep.compare_exchange_strong(last, nowMs)) return;
    std::vector<std::shared_ptr<TqvtIndy_IOHandler_IOCP>> stalled;
    {
        std::lock_guard guard(FWritersLock);
        std::erase_if(FWriters, [&](const std::weak_ptr<TqvtIndy_IOHandler_IOCP>& weak) {
            const auto handler = weak.lock();
            if (!handler || handler->IsClosed() || handler->PendingWriteBytes() == 0) return true;
            if (!handler->SendTimedOut(now)) return false;
            stalled.push_back(handler);
            return true;
        });
    }
    for (const auto& handler : stalled)
        handler->Close();
}

void TqvtIndy_IOCP_Engine::WakeAfter(const std::shared_ptr<TqvtIndy_IOHandler_IOCP>& AIOHandler,
                                     int AMilliseconds, std::uint64_t AGeneration) {
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    {
        std::lock_guard guard(FTimerLock);
        if (FTimerStopping) return;
        FWakes.emplace(when, TWake{AIOHandler, AGeneration});
        if (!FTimer.joinable()) FTimer = std::thread(&TqvtIndy_IOCP_Engine::TimerLoop, this);
    }
    FTimerChanged.notify_all();
}

void TqvtIndy_IOCP_Engine::TimerLoop() {
    NameThread("Thread IOCP tim");
    std::unique_lock guard(FTimerLock);
    while (!FTimerStopping) {
        if (FWakes.empty()) {
            FTimerChanged.wait(guard);
            continue;
        }
        const auto first = FWakes.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            FTimerChanged.wait_until(guard, first->first);
            continue;
        }
        const TWake wake = first->second;
        FWakes.erase(first);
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

bool TqvtIndy_IOCP_Engine::CompletionPass() {
    if (FStopping.load()) return false;
    // Passes end at least every sweep interval, so stalled writers are seen.
    TqvtCompletion completion =
        FPort->GetQueuedCompletionStatus(std::min<int>(TimeOut(), SweepInterval));
    CloseStalledWriters();
    if (!completion.Dequeued) return true;
    if (completion.Key == StopKey) return false;
    auto* read = dynamic_cast<TqvtIdReadReady*>(completion.Overlapped.get());
    if (!read) return true;
    std::shared_ptr<TqvtIdWorkOpUnitRead> unit = std::move(read->WorkOpUnit);
    if (!unit) return true;
    unit->BytesCount = completion.Ok ? completion.Bytes : 0;
    if (!completion.Ok || completion.Bytes == 0) {
        // The peer closed or the connection failed: the connection is marked
        // closed and its worker runs the step that ends it.
        unit->Failed = true;
        if (unit->IOHandler) unit->IOHandler->MarkClosedGracefully();
    }
    WorkOps().AddWorkOp(std::move(unit));
    return true;
}

}  // namespace qvt
