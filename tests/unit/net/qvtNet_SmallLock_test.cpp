#include "net/qvtNet_SmallLock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qvt {
namespace {

// Many threads change plain (non-atomic) state under the lock at once: a
// lock that let two in together loses updates (and ThreadSanitizer reports
// the race), and one that lost a wake-up hangs.
TEST(TqvtSmallLock, KeepsThreadsOutOfEachOthersWayUnderContention) {
    constexpr int Threads = 8;
    constexpr int Rounds = 20000;
    TqvtSmallLock lock;
    long long counter = 0;
    long long shadow = 0;  // updated apart from counter: a torn section shows
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i) {
                std::lock_guard guard(lock);
                const long long seen = counter;
                ++shadow;
                counter = seen + 1;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, static_cast<long long>(Threads) * Rounds);
    EXPECT_EQ(shadow, counter);
}

TEST(TqvtSmallLock, TryLockFailsWhileHeldAndSucceedsOnceGivenBack) {
    TqvtSmallLock lock;
    ASSERT_TRUE(lock.try_lock());
    bool taken = true;
    std::thread other([&] { taken = lock.try_lock(); });
    other.join();
    EXPECT_FALSE(taken);
    lock.unlock();
    std::thread again([&] {
        taken = lock.try_lock();
        if (taken) lock.unlock();
    });
    again.join();
    EXPECT_TRUE(taken);
}

// A waiter on a condition sleeps with the lock given back and wakes holding
// it: the producer could not have set the flag otherwise.
TEST(TqvtSmallLock, WorksWithAConditionWaitingOnIt) {
    TqvtSmallLock lock;
    std::condition_variable_any changed;
    int stage = 0;
    std::thread consumer([&] {
        std::unique_lock hold(lock);
        for (int expected = 1; expected <= 100; expected += 2) {
            changed.wait(hold, [&] { return stage == expected; });
            ++stage;
            changed.notify_all();
        }
    });
    {
        std::unique_lock hold(lock);
        for (int expected = 0; expected < 100; expected += 2) {
            changed.wait(hold, [&] { return stage == expected; });
            ++stage;
            changed.notify_all();
        }
    }
    consumer.join();
    EXPECT_EQ(stage, 100);
}

}  // namespace
}  // namespace qvt
