#include "net/qvtNet_Scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "net/qvtNet_Exception.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using test::WaitUntil;

constexpr std::chrono::seconds WaitBound{30};

/// A gate that tasks wait at until the test opens it, and that counts the
/// tasks which have arrived and the distinct threads they ran in.
class TGate {
public:
    void Pass() {
        std::unique_lock lock(FLock);
        ++FArrived;
        FThreads.insert(std::this_thread::get_id());
        FChanged.notify_all();
        FChanged.wait_for(lock, WaitBound, [this] { return FOpen; });
    }
    bool WaitArrived(int count) {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, WaitBound, [&] { return FArrived >= count; });
    }
    void Open() {
        std::lock_guard guard(FLock);
        FOpen = true;
        FChanged.notify_all();
    }
    std::size_t Threads() {
        std::lock_guard guard(FLock);
        return FThreads.size();
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FArrived = 0;
    bool FOpen = false;
    std::set<std::thread::id> FThreads;
};

// A thread per task: tasks run side by side, each in a thread of its own,
// MaxThreads refuses beyond the limit, and every thread ends with its task.
TEST(TqvtSchedulerOfThread, RunsEachTaskInItsOwnThread) {
    TqvtSchedulerOfThread scheduler;
    scheduler.SetMaxThreads(3);
    scheduler.Init();
    TGate gate;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(scheduler.Schedule([&] { gate.Pass(); }));
    ASSERT_TRUE(gate.WaitArrived(3));
    EXPECT_EQ(gate.Threads(), 3u);
    EXPECT_FALSE(scheduler.Schedule([] {}));
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return scheduler.ThreadCount() == 0; }));
    scheduler.Shutdown();
}

// The pool starts PoolSize threads ready, gives tasks to them before it makes
// more, grows up to MaxThreads, and shrinks back to PoolSize.
TEST(TqvtSchedulerOfThreadPool, KeepsPoolSizeReadyAndGrowsToMaxThreads) {
    TqvtSchedulerOfThreadPool pool;
    EXPECT_EQ(pool.PoolSize(), 32);
    pool.SetPoolSize(2);
    pool.SetMaxThreads(3);
    pool.Init();
    EXPECT_EQ(pool.ThreadCount(), 2u);
    EXPECT_EQ(pool.IdleCount(), 2u);

    TGate gate;
    ASSERT_TRUE(pool.Schedule([&] { gate.Pass(); }));
    ASSERT_TRUE(pool.Schedule([&] { gate.Pass(); }));
    ASSERT_TRUE(gate.WaitArrived(2));
    EXPECT_EQ(pool.ThreadCount(), 2u);  // the ready threads took them
    ASSERT_TRUE(pool.Schedule([&] { gate.Pass(); }));
    ASSERT_TRUE(gate.WaitArrived(3));
    EXPECT_EQ(pool.ThreadCount(), 3u);
    EXPECT_FALSE(pool.Schedule([] {}));
    EXPECT_EQ(gate.Threads(), 3u);

    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return pool.ThreadCount() == 2 && pool.IdleCount() == 2; }));
    pool.Shutdown();
    EXPECT_EQ(pool.ThreadCount(), 0u);
    EXPECT_FALSE(pool.Schedule([] {}));

    // A new start makes the pool ready again.
    pool.Init();
    EXPECT_EQ(pool.ThreadCount(), 2u);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.Schedule([&] { ran = true; }));
    EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

// Shutdown waits for the running tasks; a task that shuts down its own
// scheduler is refused instead of waiting for itself; a task that throws does
// not take its thread down.
TEST(TqvtSchedulerOfThreadPool, ShutdownWaitsForTasksAndRefusesItsOwnThreads) {
    TqvtSchedulerOfThreadPool pool;
    pool.SetPoolSize(1);
    pool.Init();
    std::atomic<bool> refused{false};
    ASSERT_TRUE(pool.Schedule([&] {
        try {
            pool.Shutdown();
        } catch (const EqvtNetException&) {
            refused = true;
        }
    }));
    EXPECT_TRUE(WaitUntil([&] { return refused.load(); }));
    ASSERT_TRUE(WaitUntil([&] { return pool.IdleCount() == 1; }));
    ASSERT_TRUE(pool.Schedule([] { throw std::runtime_error("escaped"); }));
    ASSERT_TRUE(WaitUntil([&] { return pool.IdleCount() == 1; }));

    TGate gate;
    std::atomic<bool> finished{false};
    ASSERT_TRUE(pool.Schedule([&] {
        gate.Pass();
        finished = true;
    }));
    ASSERT_TRUE(gate.WaitArrived(1));
    // Opened from elsewhere while Shutdown waits: it may return only after.
    std::thread opener([&] { gate.Open(); });
    pool.Shutdown();
    EXPECT_TRUE(finished.load());
    opener.join();
}

}  // namespace
}  // namespace qvt
