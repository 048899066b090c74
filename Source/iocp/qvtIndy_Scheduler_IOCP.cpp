/*
 * Runs connection tasks step by step and counts those not yet over, so that a shutdown can wait
 * for them. ScheduleSteps acquires a yarn, stores the task in it and lets the handler begin; each
 * ExecuteTask call then runs one step until the task ends. Finish gives the yarn back through
 * ReleaseYarn, and the last one back wakes Shutdown. The scheduler must outlive its yarns' steps,
 * since they call it through a plain pointer.
 */
#include "iocp/qvtIndy_Scheduler_IOCP.h"

#include <utility>

#include "iocp/qvtIndy_IOCP_Engine.h"
#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "net/qvtNet_Const.h"
#include "net/qvtNet_Exception.h"
#include "net/qvtNet_ThreadWait.h"

namespace qvt {

// --- TIdYarnOfIOCP -------------------------------------------------------------------------

std::shared_ptr<TqvtSteppedTask> TIdYarnOfIOCP::Task() const {
    std::lock_guard guard(FLock);
    return FTask;
}

void TIdYarnOfIOCP::SetTask(std::shared_ptr<TqvtSteppedTask> task) {
    std::lock_guard guard(FLock);
    FTask = std::move(task);
}

std::int32_t TIdYarnOfIOCP::ThreadId() const {
    std::lock_guard guard(FLock);
    return FThreadId;
}

void TIdYarnOfIOCP::SetThreadId(std::int32_t id) {
    std::lock_guard guard(FLock);
    FThreadId = id;
}

bool TIdYarnOfIOCP::Finished() const {
    std::lock_guard guard(FLock);
    return FFinished;
}

void TIdYarnOfIOCP::ExecuteTask() {
    // Held for the whole step, while FLock covers only the fields, so the step itself can still
    // ask for the task or the thread id.
    std::lock_guard step(FStepLock);
    std::shared_ptr<TqvtSteppedTask> task;
    bool first = false;
    {
        std::lock_guard guard(FLock);
        if (!FTask || FFinished) return;
        task = FTask;
        first = !FStarted;
        FStarted = true;
    }
    // A refusal here skips Run altogether, but Finish still calls AfterRun.
    if (first && !task->BeforeRun()) {
        Finish(task);
        return;
    }
    if (!task->Run()) Finish(task);
}

void TIdYarnOfIOCP::Finish(const std::shared_ptr<TqvtSteppedTask>& task) {
    {
        std::lock_guard guard(FLock);
        FFinished = true;
    }
    task->AfterRun();
    {
        // The task holds the connection, which holds this yarn: the cycle
        // ends here.
        std::lock_guard guard(FLock);
        FTask.reset();
    }
    // Comes last because Shutdown may return once the count is zero; by then AfterRun has run and
    // the task is dropped.
    if (FScheduler) FScheduler->ReleaseYarn(this);
}

// --- TqvtIdSchedulerOfIOCP -----------------------------------------------------------------

TqvtIdSchedulerOfIOCP::~TqvtIdSchedulerOfIOCP() = default;

void TqvtIdSchedulerOfIOCP::Init() {
    std::lock_guard guard(FLock);
    FShuttingDown = false;
}

bool TqvtIdSchedulerOfIOCP::Schedule(std::function<void()> /*task*/) {
    return false;
}

std::shared_ptr<TIdYarnOfIOCP> TqvtIdSchedulerOfIOCP::AcquireYarn() {
    auto yarn = std::make_shared<TIdYarnOfIOCP>(this);
    std::lock_guard guard(FLock);
    // Checked under the same lock as the count, so a yarn is either counted before Shutdown begins
    // to wait or refused.
    if (FShuttingDown) return nullptr;
    yarn->FActive = true;
    ++FActiveYarns;
    return yarn;
}

void TqvtIdSchedulerOfIOCP::StartYarn(const std::shared_ptr<TIdYarnOfIOCP>& AYarn,
                                      std::shared_ptr<TqvtSteppedTask> ATask) {
    AYarn->SetTask(std::move(ATask));
}

void TqvtIdSchedulerOfIOCP::ReleaseYarn(TIdYarnOfIOCP* AYarn) {
    if (!AYarn) return;
    {
        std::lock_guard guard(FLock);
        // A yarn is let go once, whoever asks first (its last step, or a
        // start that failed).
        if (!std::exchange(AYarn->FActive, false)) return;
        if (--FActiveYarns != 0) return;
        FIdle.notify_all();
    }
    WakeThreadWaiter();
}

void TqvtIdSchedulerOfIOCP::TerminateYarn(const std::shared_ptr<TIdYarnOfIOCP>& AYarn) {
    ReleaseYarn(AYarn.get());
}

std::size_t TqvtIdSchedulerOfIOCP::ActiveYarns() const {
    std::lock_guard guard(FLock);
    return FActiveYarns;
}

bool TqvtIdSchedulerOfIOCP::ScheduleSteps(std::shared_ptr<TqvtSteppedTask> task) {
    if (!task) return false;
    auto handler = std::dynamic_pointer_cast<TqvtIndy_IOHandler_IOCP>(task->IOHandler());
    if (!handler) return false;
    const auto yarn = AcquireYarn();
    if (!yarn) return false;
    // The task is in the yarn before the first step is posted, so that the
    // first step always finds it.
    StartYarn(yarn, std::move(task));
    try {
        handler->SetYarn(yarn);
        handler->AfterAccept();
    } catch (...) {
        // No step may come to end the task, so the cycle is broken here. Without the release the
        // count would stay above zero and Shutdown would wait forever; if a step has already
        // released the yarn, the second release does nothing.
        yarn->SetTask(nullptr);
        TerminateYarn(yarn);
        return false;
    }
    return true;
}

void TqvtIdSchedulerOfIOCP::Shutdown() {
    // A worker waiting here could hold up the very steps that must end before the count reaches
    // zero.
    if (TqvtIndy_IOCP_WorkOpThreads::InWorker()) {
        throw EqvtNetException(NetText::ShutdownFromOwnThread);
    }
    std::unique_lock guard(FLock);
    FShuttingDown = true;
    // A yarn's step may be waiting for the main thread to deliver an event.
    WaitServing(guard, FIdle, [this] { return FActiveYarns == 0; });
}

}  // namespace qvt
