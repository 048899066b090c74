#include "core/qvtWebSocket_Helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qvt {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits on a condition; reaching it means the test failed.
constexpr auto Bound = 20s;

/// Serves the main-thread queue until `done()` holds or the bound passes.
template <class TDone>
bool PumpUntil(TDone done) {
    const auto deadline = std::chrono::steady_clock::now() + Bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        CheckSynchronize(10ms);
    }
    return true;
}

/// Every test starts and ends with an empty queue and no wake hook.
class MainThreadQueue : public ::testing::Test {
protected:
    void SetUp() override { Drain(); }
    void TearDown() override {
        SetMainThreadWakeHook({});
        Drain();
    }
    static void Drain() {
        for (;;) {
            try {
                if (!CheckSynchronize()) return;
            } catch (...) {
                // Left over from a failed test; keep draining.
            }
        }
    }
};

TEST(TicksElapsed, MeasuresAcrossTheWrapOfThe32BitCounter) {
    struct Row {
        std::uint32_t Start, Now, Elapsed;
    };
    const Row rows[] = {
        {100, 250, 150},
        {0, 0, 0},
        {0xFFFFFFF0u, 0x10u, 32},  // 16 ms before the wrap to 16 ms after it
        {0xFFFFFFFFu, 0u, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Start);
        EXPECT_EQ(TicksElapsed(row.Start, row.Now), row.Elapsed);
    }
}

// The ping text is seventeen digits: date, time and milliseconds of the local time.
TEST(PingTimeStampText, IsSeventeenDigitsOfTheLocalTime) {
    const std::string text = detail::PingTimeStampText();
    ASSERT_EQ(text.size(), 17u);
    for (const char c : text)
        EXPECT_TRUE(c >= '0' && c <= '9') << text;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Only the year is compared, so a second boundary between the two reads cannot fail the test.
    EXPECT_EQ(std::stoi(text.substr(0, 4)), local.tm_year + 1900) << text;
}

// The traffic log's stamp: the separator stands between the seconds and three
// digits of milliseconds.
TEST(LocalTimeMillisText, PutsTheSeparatorBeforeThreeDigitsOfMilliseconds) {
    const std::string text = detail::LocalTimeMillisText("%Y-%m-%d %H:%M:%S", ".");
    ASSERT_EQ(text.size(), 23u) << text;
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') {
            EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
        } else {
            EXPECT_EQ(text[i], shape[i]) << text;
        }
    }
}

TEST(GetTicks, NeverGoesBackwards) {
    std::uint64_t last = GetTicks();
    for (int n = 0; n < 1000; ++n) {
        const std::uint64_t now = GetTicks();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST_F(MainThreadQueue, RunsInlineWhenCalledFromTheMainThread) {
    ASSERT_TRUE(IsMainThread());
    int ran = 0;
    QueueToMainThread([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    SynchronizeWithMainThread([&] { ++ran; });
    EXPECT_EQ(ran, 2);
    EXPECT_THROW(SynchronizeWithMainThread([] { throw std::runtime_error("inline"); }),
                 std::runtime_error);
    EXPECT_FALSE(CheckSynchronize());
}

TEST_F(MainThreadQueue, WorkerCallsRunInTheMainThreadInOrder) {
    constexpr int Workers = 4;
    constexpr int PerWorker = 200;
    const auto mainId = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(Workers);  // touched only in the main thread
    std::atomic<int> wrongThread{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < Workers; ++w) {
        threads.emplace_back([&, w] {
            EXPECT_FALSE(IsMainThread());
            for (int n = 0; n < PerWorker; ++n) {
                auto record = [&, w, n] {
                    if (std::this_thread::get_id() != mainId) ++wrongThread;
                    seen[static_cast<std::size_t>(w)].push_back(n);
                };
                // Mixed on purpose: queued and synchronized calls share one order.
                if (n % 10 == 9) {
                    SynchronizeWithMainThread(record);
                } else {
                    QueueToMainThread(record);
                }
            }
            ++done;
        });
    }
    EXPECT_TRUE(PumpUntil([&] {
        if (done < Workers) return false;
        for (const auto& list : seen) {
            if (list.size() < PerWorker) return false;
        }
        return true;
    }));
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrongThread, 0);
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), static_cast<std::size_t>(PerWorker));
        for (int n = 0; n < PerWorker; ++n)
            EXPECT_EQ(list[static_cast<std::size_t>(n)], n);
    }
}

TEST_F(MainThreadQueue, SynchronizeWaitsAndRaisesTheMethodsExceptionInTheCaller) {
    std::atomic<bool> finished{false};
    std::string caught;
    int value = 0;
    int valueSeenAfterReturn = -1;
    std::thread worker([&] {
        SynchronizeWithMainThread([&] { value = 42; });
        valueSeenAfterReturn = value;  // the method has run by the time we return
        try {
            SynchronizeWithMainThread([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        finished = true;
    });
    // The exception goes to the worker, never out of the main thread's pump.
    EXPECT_TRUE(PumpUntil([&] { return finished.load(); }));
    worker.join();
    EXPECT_EQ(valueSeenAfterReturn, 42);
    EXPECT_EQ(caught, "boom");
}

TEST_F(MainThreadQueue, QueuedExceptionLeavesTheLaterCallsQueued) {
    std::vector<std::string> order;
    std::thread worker([&] {
        QueueToMainThread([&] { order.push_back("first"); });
        QueueToMainThread([] { throw std::runtime_error("queued"); });
        QueueToMainThread([&] { order.push_back("third"); });
    });
    worker.join();  // only queued, never waits: a plain join is safe
    EXPECT_THROW(CheckSynchronize(), std::runtime_error);
    EXPECT_EQ(order, std::vector<std::string>{"first"});
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
}

TEST_F(MainThreadQueue, DrainedMethodsMayQueueSynchronizeAndPumpAgain) {
    std::vector<std::string> order;
    std::thread worker([&] {
        QueueToMainThread([&] {
            order.push_back("a");
            QueueToMainThread([&] { order.push_back("a-inner"); });  // inline in main
            SynchronizeWithMainThread([&] { order.push_back("a-sync"); });
            CheckSynchronize();  // re-entered: serves the calls behind this one
            order.push_back("a-end");
        });
        QueueToMainThread([&] { order.push_back("b"); });
    });
    worker.join();
    CheckSynchronize();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a-inner", "a-sync", "b", "a-end"}));
}

TEST_F(MainThreadQueue, WakeHookFiresWhenTheQueueBecomesNonEmpty) {
    std::atomic<int> wakes{0};
    SetMainThreadWakeHook([&] { ++wakes; });
    auto queueThree = [] {
        std::thread worker([] {
            for (int n = 0; n < 3; ++n)
                QueueToMainThread([] {});
        });
        worker.join();
    };
    queueThree();
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(CheckSynchronize());
    queueThree();
    EXPECT_EQ(wakes, 2);
    SetMainThreadWakeHook({});
    queueThree();
    EXPECT_EQ(wakes, 2);
}

TEST_F(MainThreadQueue, CheckSynchronizeWaitsForTheFirstCall) {
    std::atomic<bool> ran{false};
    std::thread worker([&] { QueueToMainThread([&] { ran = true; }); });
    EXPECT_TRUE(CheckSynchronize(Bound));
    EXPECT_TRUE(ran);
    worker.join();
}

TEST_F(MainThreadQueue, CheckSynchronizeRefusesOtherThreads) {
    std::thread worker([] { EXPECT_THROW(CheckSynchronize(), std::logic_error); });
    worker.join();
}

// A main thread that waits for a worker must serve that worker's
// synchronized calls, or both would wait for ever.
TEST_F(MainThreadQueue, WaitForThreadServesAWorkerBlockedInSynchronize) {
    int calls = 0;
    std::thread worker([&] {
        for (int n = 0; n < 5; ++n)
            SynchronizeWithMainThread([&] { ++calls; });
    });
    WaitForThread(worker);
    EXPECT_FALSE(worker.joinable());
    EXPECT_EQ(calls, 5);
    WaitForThread(worker);  // not joinable any more: nothing to do
}

TEST_F(MainThreadQueue, WaitForThreadRaisesAQueuedExceptionAfterTheJoin) {
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        QueueToMainThread([] { throw std::runtime_error("late"); });
        SynchronizeWithMainThread([] {});
        workerDone = true;
    });
    EXPECT_THROW(WaitForThread(worker), std::runtime_error);
    EXPECT_FALSE(worker.joinable());
    EXPECT_TRUE(workerDone);
}

TEST_F(MainThreadQueue, WaitForThreadInAWorkerIsAPlainJoin) {
    std::atomic<bool> innerDone{false};
    std::thread outer([&] {
        std::thread inner([&] { innerDone = true; });
        WaitForThread(inner);
        EXPECT_FALSE(inner.joinable());
    });
    outer.join();
    EXPECT_TRUE(innerDone);
}

}  // namespace
}  // namespace qvt
