// The completion-port engine: the port, the completion threads that wait on
// it, and the pool of worker threads in which all connection work runs, each
// connection always in the same worker.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "iocp/qvtIOCP_Port.h"
#include "iocp/qvtIOCP_ShortLock.h"
#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnit.h"

namespace qvt {

class TqvtIndy_IOHandler_IOCP;
class TqvtIndy_IOCP_Engine;

/**
 * A worker's units, in the order they came, under the list's own lock (never
 * held while a unit runs). Once terminated it takes no more units; the units
 * still listed go with it. An empty list's waiter sleeps on a futex that
 * `Add` wakes only when someone sleeps: a hand-over costs one wake and one
 * wait, where a condition variable also makes the woken thread's unlock a
 * system call.
 */
class TqvtIndy_IOCP_WorkOpList {
public:
    /// Appends; false once the list is terminated (the unit is not kept).
    bool Add(std::shared_ptr<TqvtIdWorkOpUnit> AWorkOpUnit);
    /// Waits for the first unit and takes it out; nullptr once terminated.
    std::shared_ptr<TqvtIdWorkOpUnit> WaitFirst();
    /// Wakes the waiter; `WaitFirst` answers nullptr from now on.
    void Terminate();
    [[nodiscard]] std::size_t Count() const;

private:
    mutable TqvtShortLock FLock;
    std::deque<std::shared_ptr<TqvtIdWorkOpUnit>> FUnits;
    bool FTerminated = false;
    bool FWaiting = false;                  // the waiter sleeps, or is about to
    std::atomic<std::uint32_t> FSignal{0};  // the futex word: one more per wake
};

/**
 * One worker: runs the units of its list one at a time, in the order they
 * came. It sleeps while its list is empty; its thread starts
 * with its first unit.
 */
class TqvtIndy_IOCP_WorkOpThread {
public:
    TqvtIndy_IOCP_WorkOpThread(std::int32_t index);
    TqvtIndy_IOCP_WorkOpThread(const TqvtIndy_IOCP_WorkOpThread&) = delete;
    TqvtIndy_IOCP_WorkOpThread& operator=(const TqvtIndy_IOCP_WorkOpThread&) = delete;
    /// Ends the thread after the unit it runs; frees the units still listed.
    ~TqvtIndy_IOCP_WorkOpThread();

    void AddWorkOp(std::shared_ptr<TqvtIdWorkOpUnit> AWorkOpUnit);
    [[nodiscard]] bool Started() const;
    /// The thread takes no more units and ends after the one it runs.
    void Terminate() { FList.Terminate(); }
    /// Waits for the thread's end (after `Terminate`).
    void WaitFor();

private:
    void Execute();
    static void RunUnit(const std::shared_ptr<TqvtIdWorkOpUnit>& unit);

    const std::int32_t FIndex;
    TqvtIndy_IOCP_WorkOpList FList;
    mutable std::mutex FThreadLock;
    std::atomic<bool> FThreadStarted{false};  // spares adders the lock once started
    std::thread FThread;
};

/**
 * A completion thread, named "Thread IOCP " and its index: it runs passes of
 * its engine's completion loop from its creation until it is told to
 * terminate or takes the stop key from the port.
 */
class TqvtIndy_IOCP_EngineThread {
public:
    TqvtIndy_IOCP_EngineThread(TqvtIndy_IOCP_Engine& AEngine, std::int32_t AIndex);
    TqvtIndy_IOCP_EngineThread(const TqvtIndy_IOCP_EngineThread&) = delete;
    TqvtIndy_IOCP_EngineThread& operator=(const TqvtIndy_IOCP_EngineThread&) = delete;
    /// Terminates and waits for the thread.
    ~TqvtIndy_IOCP_EngineThread();

    /// The thread ends after its current pass.
    void Terminate() { FTerminated.store(true); }
    void WaitFor();
    [[nodiscard]] std::thread::id ThreadId() const { return FThreadId; }

private:
    void Execute(std::int32_t AIndex);

    TqvtIndy_IOCP_Engine& FEngine;
    std::atomic<bool> FTerminated{false};
    std::thread FThread;
    std::thread::id FThreadId;
};

/// The workers. A connection gets a random worker at its first unit and
/// keeps it for its life.
class TqvtIndy_IOCP_WorkOpThreads {
public:
    explicit TqvtIndy_IOCP_WorkOpThreads(std::int32_t count);
    /// Ends the workers (`Stop`) and frees them.
    ~TqvtIndy_IOCP_WorkOpThreads();

    /// Every worker stops taking units, then each one's running unit ends;
    /// the workers stay, refusing what is added. Safe to call again.
    void Stop();

    void AddWorkOp(std::shared_ptr<TqvtIdWorkOpUnit> AWorkOpUnit);
    [[nodiscard]] std::int32_t Count() const { return static_cast<std::int32_t>(FWorkers.size()); }
    /// Workers whose thread runs.
    [[nodiscard]] std::int32_t StartedCount() const;
    /// True in a worker's thread.
    [[nodiscard]] static bool InWorker();

private:
    std::mutex FLock;
    std::vector<std::unique_ptr<TqvtIndy_IOCP_WorkOpThread>> FWorkers;
};

/**
 * The engine. Configure, then `Initialize`; destruction (or `Finalize`)
 * stops it. Thread-safe once initialised.
 */
class TqvtIndy_IOCP_Engine {
public:
    static constexpr std::uintptr_t StopKey = 0xF0F0F0F0;

    TqvtIndy_IOCP_Engine() = default;
    TqvtIndy_IOCP_Engine(const TqvtIndy_IOCP_Engine&) = delete;
    TqvtIndy_IOCP_Engine& operator=(const TqvtIndy_IOCP_Engine&) = delete;
    virtual ~TqvtIndy_IOCP_Engine();

    /// Completion threads: a stored 0 reads as 8; read values are clamped to
    /// 1..64 and stored back.
    [[nodiscard]] std::int32_t IOCPThreads();
    void SetIOCPThreads(std::int32_t value) { FIOCPThreads.store(value); }
    /// Workers: a stored 0 reads as 32; clamped to 1..64 and stored back.
    [[nodiscard]] std::int32_t WorkOpThreads();
    void SetWorkOpThreads(std::int32_t value) { FWorkOpThreads.store(value); }
    /// Milliseconds a completion thread waits on the port in one pass; 0
    /// reads as 10000.
    [[nodiscard]] std::int32_t TimeOut();
    void SetTimeOut(std::int32_t value) { FTimeOut.store(value); }

    /// Makes the port and starts the completion threads.
    void Initialize();
    /// Ends the completion threads (through the stop key), closes the port
    /// and frees the workers. Safe to call more than once.
    void Finalize();

    /// Hands a unit to the workers (a wait-connected unit is associated
    /// first).
    void AddWork(std::shared_ptr<TqvtIdWorkOpUnit> AWorkOpUnit);
    /// Associates the handler's socket with the port.
    void SocketAccepted(TqvtIndy_IOHandler_IOCP& AIOHandler);
    void RemoveSocket(TqvtIndy_IOHandler_IOCP& /*AIOHandler*/) {}

    /**
     * The engine keeps a read unit from its posting until its completion has
     * been handled (`ReleaseWorkOp`) or its handler or the engine goes
     * (`FreePendingReads`), so a read that the port may still complete never
     * outlives its record and is let go exactly once. The unit's `IOHandler`
     * must be set.
     */
    void AddPendingRead(const std::shared_ptr<TqvtIdWorkOpUnit>& AWorkOpUnit);
    /// Lets go of the pending reads of `AIOHandler`, or of all of them
    /// (nullptr).
    void FreePendingReads(const TqvtIndy_IOHandler_IOCP* AIOHandler = nullptr);
    /// The unit's completion has been handled: the engine lets go of it (a
    /// unit it does not hold, or no longer holds, stays with its caller).
    void ReleaseWorkOp(const TqvtIdWorkOpUnit& AWorkOpUnit);
    /// Read units the engine holds.
    [[nodiscard]] std::size_t PendingReadCount() const;

    [[nodiscard]] TqvtCompletionPort& Port() { return *FPort; }
    /// The port, or nullptr before `Initialize` and after `Finalize`.
    [[nodiscard]] TqvtCompletionPort* PortPtr() { return FPort.get(); }
    /// Watches a handler whose writes wait for the socket: one that waits
    /// longer than its send time-out is closed.
    void WatchWrites(const std::shared_ptr<TqvtIndy_IOHandler_IOCP>& AIOHandler);
    [[nodiscard]] TqvtIndy_IOCP_WorkOpThreads& WorkOps();
    /**
     * Runs a step of the handler's connection after `AMilliseconds`, unless
     * the handler asked for data again meanwhile (`AGeneration` is then
     * stale): how a connection with timed work on a silent socket wakes.
     */
    void WakeAfter(const std::shared_ptr<TqvtIndy_IOHandler_IOCP>& AIOHandler, int AMilliseconds,
                   std::uint64_t AGeneration);
    /// Completion threads running.
    [[nodiscard]] std::size_t CompletionThreadCount() const { return FThreads.size(); }
    /// The identities of the completion threads, one per thread.
    [[nodiscard]] const std::vector<std::thread::id>& CompletionThreadIds() const {
        return FThreadIds;
    }

    /// One pass of the completion loop: waits on the port (on the sockets of
    /// wait set `AWaitSet`, the completion thread's own) for up to `TimeOut`
    /// and hands what completed to the workers. False once the stop key was
    /// taken.
    bool CompletionPass(std::uint32_t AWaitSet = 0);

private:
    // Closes the watched writers stalled past their send time-out; true while
    // some are still watched.
    bool CloseStalledWriters(std::chrono::steady_clock::time_point now);
    void TimerLoop();

    std::atomic<std::int32_t> FIOCPThreads{0};
    std::atomic<std::int32_t> FWorkOpThreads{0};
    std::atomic<std::int32_t> FTimeOut{0};
    std::unique_ptr<TqvtCompletionPort> FPort;
    std::vector<std::unique_ptr<TqvtIndy_IOCP_EngineThread>> FThreads;
    std::vector<std::thread::id> FThreadIds;
    std::atomic<bool> FStopping{false};
    // The pending reads, spread over shards by handler, each with its own
    // lock: every message adds and removes one, from every worker at once.
    struct TPendingReads {
        mutable std::mutex Lock;
        std::unordered_multimap<const TqvtIndy_IOHandler_IOCP*, std::shared_ptr<TqvtIdWorkOpUnit>>
            Units;
    };
    static constexpr std::size_t PendingReadShards = 64;
    [[nodiscard]] TPendingReads& PendingReadsOf(const TqvtIndy_IOHandler_IOCP* AIOHandler);
    std::array<TPendingReads, PendingReadShards> FPendingReads;
    std::mutex FWorkOpsLock;
    std::unique_ptr<TqvtIndy_IOCP_WorkOpThreads> FWorkOps;
    // FWorkOps once made, read without the lock by every completion.
    std::atomic<TqvtIndy_IOCP_WorkOpThreads*> FWorkOpsMade{nullptr};
    std::mutex FWritersLock;
    std::vector<std::weak_ptr<TqvtIndy_IOHandler_IOCP>> FWriters;

    struct TWake {
        std::chrono::steady_clock::time_point When;
        std::weak_ptr<TqvtIndy_IOHandler_IOCP> Handler;
        std::uint64_t Generation = 0;
    };
    std::mutex FTimerLock;
    std::condition_variable FTimerChanged;
    // A heap with the earliest wake in front: most idle connections have one
    // waiting, and a heap keeps it in 32 bytes where a tree's node takes 80.
    std::vector<TWake> FWakes;
    bool FTimerStopping = false;
    // FTimerLock held: writers are watched, and the timer looks at them next
    // at FNextSweep.
    bool FSweeping = false;
    std::chrono::steady_clock::time_point FNextSweep;
    std::thread FTimer;  // started with the first wake
};

/// The same engine, under the name the TLS handler uses.
class TqvtIndy_IOCP_Engine_OpenSSL : public TqvtIndy_IOCP_Engine {};

}  // namespace qvt
