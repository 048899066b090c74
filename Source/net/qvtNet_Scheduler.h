// Schedulers of the TCP server: they give each accepted connection a thread
// that serves it, and nothing else, until its task returns. One makes a thread
// per connection; the pool keeps threads ready and reuses them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qvt {

class TqvtIOHandlerSocket;

/**
 * A connection's task cut into steps, for a scheduler whose threads serve many
 * connections: each step returns quickly and never waits for the peer. The
 * scheduler runs `BeforeRun` once, then `Run` whenever the connection's I/O
 * handler has news, until `Run` answers false; then `AfterRun` once. Steps of
 * one task never run at the same time.
 */
class TqvtSteppedTask {
public:
    virtual ~TqvtSteppedTask() = default;
    /// The connection's first step; false: it ended already.
    virtual bool BeforeRun() = 0;
    /// One step; false: the task is over.
    virtual bool Run() = 0;
    /// The last step, once.
    virtual void AfterRun() = 0;
    /// The handler whose completed operations drive the steps.
    [[nodiscard]] virtual std::shared_ptr<TqvtIOHandlerSocket> IOHandler() const = 0;
};

/**
 * Base of the schedulers. A scheduler serves one server at a time: the server
 * calls `Init` when it starts, `Schedule` for every connection and `Shutdown`
 * once every connection has been told to end.
 */
class TqvtScheduler {
public:
    TqvtScheduler() = default;
    TqvtScheduler(const TqvtScheduler&) = delete;
    TqvtScheduler& operator=(const TqvtScheduler&) = delete;
    virtual ~TqvtScheduler() = default;

    /// Prepares for a start of the server; `Schedule` accepts tasks again.
    virtual void Init() = 0;
    /**
     * Runs `task` in a thread that serves nothing else until `task` returns.
     * False, and `task` never runs, when no thread can be had (a limit, or
     * `Shutdown` has begun). An exception that leaves `task` is dropped: the
     * task must report its own failures. Any thread.
     */
    [[nodiscard]] virtual bool Schedule(std::function<void()> task) = 0;
    /**
     * Refuses new tasks, waits until every task has returned and ends every
     * thread. Tasks must be able to end (their sockets closed). Raises
     * `EqvtNetException` when called from one of the scheduler's own threads,
     * which would wait for itself.
     */
    virtual void Shutdown() = 0;

    /// True for a scheduler that runs tasks in steps (`ScheduleSteps`)
    /// rather than a thread each (`Schedule`).
    [[nodiscard]] virtual bool RunsSteps() const { return false; }
    /// Takes a stepped task; false when it cannot (`Schedule`'s rules).
    [[nodiscard]] virtual bool ScheduleSteps(std::shared_ptr<TqvtSteppedTask> /*task*/) {
        return false;
    }
};

/**
 * A thread per task: the thread ends with its task. Thread-safe.
 */
class TqvtSchedulerOfThread : public TqvtScheduler {
public:
    TqvtSchedulerOfThread() = default;
    /// Shuts down (waits for running tasks).
    ~TqvtSchedulerOfThread() override;

    void Init() override;
    [[nodiscard]] bool Schedule(std::function<void()> task) override;
    void Shutdown() override;

    /// Most threads alive at once (0: no limit). A task beyond it is refused.
    [[nodiscard]] int MaxThreads() const;
    void SetMaxThreads(int maxThreads);

    /// Threads alive: serving a task or kept ready.
    [[nodiscard]] std::size_t ThreadCount() const;
    /// Threads kept ready and not yet given a task.
    [[nodiscard]] std::size_t IdleCount() const;

protected:
    /// How many threads, once their task is done, stay ready for the next one
    /// instead of ending (0 here; the pool's `PoolSize`).
    void SetReadyLimit(std::size_t limit);
    /// Starts threads until `ReadyLimit` of them are ready (within
    /// `MaxThreads`). Called by `Init` of a pool.
    void FillReady();

private:
    using TWorkers = std::list<std::thread>;

    // FLock held: starts a thread that runs `task`, or (empty task) waits
    // ready, already counted in FIdle.
    void StartWorker(std::function<void()> task);
    void WorkerLoop(TWorkers::iterator self, std::function<void()> task);

    mutable std::mutex FLock;
    std::condition_variable FWork;               // a task was queued, or shutdown began
    std::condition_variable FDone;               // the last worker left
    TWorkers FWorkers;                           // every live thread, serving or ready
    std::vector<std::thread> FFinished;          // threads past their loop, to be joined
    std::deque<std::function<void()>> FPending;  // tasks handed to ready threads
    // Ready threads minus queued tasks: threads a new task can still have.
    std::size_t FIdle = 0;
    std::size_t FReadyLimit = 0;
    int FMaxThreads = 0;
    bool FShuttingDown = false;
};

/**
 * A pool: `PoolSize` threads are started by `Init` and kept ready; a task gets
 * a ready thread, or a new one while `MaxThreads` allows (0: no limit). A
 * thread whose task ended goes back to the pool while fewer than `PoolSize`
 * are ready, else it ends. `Shutdown` ends them all. Thread-safe; sizes
 * changed while running apply to later decisions, and the number started
 * ready applies at the next `Init`.
 */
class TqvtSchedulerOfThreadPool : public TqvtSchedulerOfThread {
public:
    static constexpr int DefaultPoolSize = 32;

    TqvtSchedulerOfThreadPool();

    void Init() override;

    [[nodiscard]] int PoolSize() const;
    void SetPoolSize(int poolSize);

private:
    mutable std::mutex FSizeLock;
    int FPoolSize = DefaultPoolSize;
};

}  // namespace qvt
