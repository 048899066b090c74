#include "net/qvtNet_Scheduler.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "net/qvtNet_Const.h"
#include "net/qvtNet_Exception.h"
#include "net/qvtNet_ThreadWait.h"

namespace qvt {

namespace {

// The scheduler whose worker the current thread is, so that a shutdown from
// inside a task is refused instead of waiting for itself.
thread_local const TqvtSchedulerOfThread* tlsWorkerOf = nullptr;

}  // namespace

TqvtSchedulerOfThread::~TqvtSchedulerOfThread() {
    // Called from one of our own threads this would wait for itself; nothing
    // sound can follow, so the failure is loud.
    Shutdown();
}

void TqvtSchedulerOfThread::Init() {
    std::lock_guard guard(FLock);
    FShuttingDown = false;
}

bool TqvtSchedulerOfThread::Schedule(std::function<void()> task) {
    if (!task) return false;
    std::lock_guard guard(FLock);
    if (FShuttingDown) return false;
    if (FIdle > 0) {
        --FIdle;
        FPending.push_back(std::move(task));
        FWork.notify_one();
        return true;
    }
    if (FMaxThreads > 0 && FWorkers.size() >= static_cast<std::size_t>(FMaxThreads)) return false;
    try {
        StartWorker(std::move(task));
    } catch (const std::system_error&) {
        return false;  // the system has no thread to give
    }
    return true;
}

void TqvtSchedulerOfThread::Shutdown() {
    if (tlsWorkerOf == this) throw EqvtNetException(NetText::ShutdownFromOwnThread);
    std::vector<std::thread> finished;
    {
        std::unique_lock lock(FLock);
        FShuttingDown = true;
        FWork.notify_all();
        // A task may be waiting for the main thread to deliver an event: the
        // main thread serves its queue while it waits here.
        WaitServing(lock, FDone, [this] { return FWorkers.empty(); });
        finished.swap(FFinished);
    }
    // A thread in FFinished joins the ones it took over before it ends, so
    // joining these ends every thread this scheduler made.
    for (auto& thread : finished)
        thread.join();
}

int TqvtSchedulerOfThread::MaxThreads() const {
    std::lock_guard guard(FLock);
    return FMaxThreads;
}

void TqvtSchedulerOfThread::SetMaxThreads(int maxThreads) {
    std::lock_guard guard(FLock);
    FMaxThreads = std::max(maxThreads, 0);
}

std::size_t TqvtSchedulerOfThread::ThreadCount() const {
    std::lock_guard guard(FLock);
    return FWorkers.size();
}

std::size_t TqvtSchedulerOfThread::IdleCount() const {
    std::lock_guard guard(FLock);
    return FIdle;
}

void TqvtSchedulerOfThread::SetReadyLimit(std::size_t limit) {
    std::lock_guard guard(FLock);
    FReadyLimit = limit;
}

void TqvtSchedulerOfThread::FillReady() {
    std::lock_guard guard(FLock);
    std::size_t target = FReadyLimit;
    if (FMaxThreads > 0) target = std::min(target, static_cast<std::size_t>(FMaxThreads));
    try {
        while (!FShuttingDown && FIdle < target) {
            if (FMaxThreads > 0 && FWorkers.size() >= static_cast<std::size_t>(FMaxThreads)) break;
            // Counted ready before it runs, so that a task scheduled at once
            // goes to it rather than to a new thread.
            ++FIdle;
            try {
                StartWorker({});
            } catch (...) {
                --FIdle;
                throw;
            }
        }
    } catch (const std::system_error&) {
        // Fewer threads ready than asked; tasks still get threads on demand.
    }
}

void TqvtSchedulerOfThread::StartWorker(std::function<void()> task) {
    FWorkers.emplace_back();
    const auto self = std::prev(FWorkers.end());
    try {
        // The thread takes FLock before it reads its own entry, and we hold
        // FLock until the handle is stored.
        *self = std::thread(&TqvtSchedulerOfThread::WorkerLoop, this, self, std::move(task));
    } catch (...) {
        FWorkers.erase(self);
        throw;
    }
}

void TqvtSchedulerOfThread::WorkerLoop(TWorkers::iterator self, std::function<void()> task) {
    tlsWorkerOf = this;
    std::unique_lock lock(FLock, std::defer_lock);
    for (;;) {
        if (task) {
            try {
                task();
            } catch (...) {
                // Tasks report their own failures; one that escapes must not
                // end the process.
            }
            task = nullptr;
            lock.lock();
            if (FShuttingDown || FIdle >= FReadyLimit) break;
            ++FIdle;
        } else {
            lock.lock();
        }
        FWork.wait(lock, [this] { return !FPending.empty() || FShuttingDown; });
        if (!FPending.empty()) {
            // Queued tasks run even during shutdown: each belongs to a
            // connection that is waiting to be ended by its own task.
            task = std::move(FPending.front());
            FPending.pop_front();
            lock.unlock();
            continue;
        }
        --FIdle;
        break;
    }
    // FLock held. Hand our own handle to whoever joins next and join the ones
    // handed over before us: they are past their loop, so this cannot wait
    // long, and finished threads never pile up.
    std::vector<std::thread> earlier;
    earlier.swap(FFinished);
    FFinished.push_back(std::move(*self));
    FWorkers.erase(self);
    const bool last = FWorkers.empty();
    if (last) FDone.notify_all();
    lock.unlock();
    if (last) WakeThreadWaiter();
    for (auto& thread : earlier)
        thread.join();
    tlsWorkerOf = nullptr;
}

// --- TqvtSchedulerOfThreadPool -----------------------------------------------

TqvtSchedulerOfThreadPool::TqvtSchedulerOfThreadPool() {
    SetReadyLimit(DefaultPoolSize);
}

void TqvtSchedulerOfThreadPool::Init() {
    TqvtSchedulerOfThread::Init();
    FillReady();
}

int TqvtSchedulerOfThreadPool::PoolSize() const {
    std::lock_guard guard(FSizeLock);
    return FPoolSize;
}

void TqvtSchedulerOfThreadPool::SetPoolSize(int poolSize) {
    std::lock_guard guard(FSizeLock);
    FPoolSize = std::max(poolSize, 0);
    SetReadyLimit(static_cast<std::size_t>(FPoolSize));
}

}  // namespace qvt
