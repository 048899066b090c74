// The scheduler of the completion-port transport: its yarns have no thread of
// their own; a connection's task runs one step each time one of its
// operations completes, in the engine's worker that serves the connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/qvtNet_Scheduler.h"
#include "net/qvtNet_SmallLock.h"

namespace qvt {

class TqvtIdSchedulerOfIOCP;

/**
 * A connection's place in the completion-port scheduler. `ExecuteTask` runs
 * the task's first step once, then one step per call, and its last step once
 * the task is over; later calls do nothing. Calls come from the connection's
 * worker, one at a time.
 */
class TIdYarnOfIOCP : public std::enable_shared_from_this<TIdYarnOfIOCP> {
public:
    explicit TIdYarnOfIOCP(TqvtIdSchedulerOfIOCP* scheduler) : FScheduler(scheduler) {}

    void ExecuteTask();
    [[nodiscard]] std::shared_ptr<TqvtSteppedTask> Task() const;
    void SetTask(std::shared_ptr<TqvtSteppedTask> task);
    /// Worker index serving the connection; -1 until its first unit.
    [[nodiscard]] std::int32_t ThreadId() const;
    void SetThreadId(std::int32_t id);
    /// The task is over (its last step ran, or it never got one).
    [[nodiscard]] bool Finished() const;

private:
    friend class TqvtIdSchedulerOfIOCP;
    void Finish(const std::shared_ptr<TqvtSteppedTask>& task);

    TqvtIdSchedulerOfIOCP* FScheduler;
    std::shared_ptr<TqvtSteppedTask> FTask;
    // Four-byte locks: a yarn is kept per connection.
    mutable TqvtSmallLock FLock;
    TqvtSmallLock FStepLock;  // one step at a time
    std::int32_t FThreadId = -1;
    bool FStarted = false;
    bool FFinished = false;
    bool FActive = false;  // counted by the scheduler; under the scheduler's lock
};

/**
 * Completion-port scheduler: `ScheduleSteps` gives a connection a yarn, ties
 * it to the connection's completion-port handler and posts its first step;
 * `Shutdown` waits until every yarn's task is over. Thread-safe.
 */
class TqvtIdSchedulerOfIOCP : public TqvtScheduler {
public:
    TqvtIdSchedulerOfIOCP() = default;
    ~TqvtIdSchedulerOfIOCP() override;

    void Init() override;
    /// Whole-thread tasks are not run here: false.
    [[nodiscard]] bool Schedule(std::function<void()> task) override;
    void Shutdown() override;
    [[nodiscard]] bool RunsSteps() const override { return true; }
    [[nodiscard]] bool ScheduleSteps(std::shared_ptr<TqvtSteppedTask> task) override;

    std::shared_ptr<TIdYarnOfIOCP> AcquireYarn();
    void StartYarn(const std::shared_ptr<TIdYarnOfIOCP>& AYarn,
                   std::shared_ptr<TqvtSteppedTask> ATask);
    /// Takes the yarn off the active list (its task has had its last step).
    void ReleaseYarn(TIdYarnOfIOCP* AYarn);
    void TerminateYarn(const std::shared_ptr<TIdYarnOfIOCP>& AYarn);
    /// Yarns whose task is not over.
    [[nodiscard]] std::size_t ActiveYarns() const;

private:
    mutable std::mutex FLock;
    std::condition_variable FIdle;
    // The yarns whose task is not over are counted, not listed: each one is
    // held by its connection's handler anyway, and a count costs a connection
    // nothing and its end no search.
    std::size_t FActiveYarns = 0;
    bool FShuttingDown = false;
};

}  // namespace qvt
