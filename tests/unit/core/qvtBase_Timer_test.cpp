#include "core/qvtBase_Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/qvtWebSocket_Helpers.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Generous bound for waits on a condition; reaching it means the test failed.
constexpr auto Bound = 20s;

/// Serves the main-thread queue until `done()` holds or the bound passes.
template <class TDone>
bool PumpUntil(TDone done) {
    const auto deadline = TClock::now() + Bound;
    while (!done()) {
        if (TClock::now() > deadline) return false;
        CheckSynchronize(10ms);
    }
    return true;
}

/// Serves the main-thread queue for a while: for checks that something does
/// not happen. Passing never depends on how long this takes.
void PumpFor(std::chrono::milliseconds span) {
    const auto end = TClock::now() + span;
    while (TClock::now() < end)
        CheckSynchronize(10ms);
}

void Drain() {
    for (;;) {
        try {
            if (!CheckSynchronize()) return;
        } catch (...) {
            // Left over from a failed test; keep draining.
        }
    }
}

/// What a timer's ticks did, readable from the test thread.
struct TTickLog {
    std::mutex Mutex;
    std::vector<TClock::time_point> Times;
    std::vector<bool> InMain;
    std::vector<TqvtTimer*> Senders;

    void Record(TqvtTimer* sender) {
        std::lock_guard guard(Mutex);
        Times.push_back(TClock::now());
        InMain.push_back(IsMainThread());
        Senders.push_back(sender);
    }
    std::size_t Count() {
        std::lock_guard guard(Mutex);
        return Times.size();
    }
};

class TqvtTimerTest : public ::testing::Test {
protected:
    void SetUp() override { Drain(); }
    void TearDown() override {
        SetMainThreadWakeHook({});
        Drain();
    }
};

TEST_F(TqvtTimerTest, StartsIdleWithItsDefaults) {
    TqvtTimer timer;
    EXPECT_EQ(timer.Interval(), 60000);
    EXPECT_FALSE(timer.Enabled());
    EXPECT_EQ(timer.NotifyEvents(), neNoSync);
}

TEST_F(TqvtTimerTest, NeverTicksUntilEnabled) {
    TTickLog log;
    TqvtTimer timer;
    timer.SetInterval(100);
    timer.OnTimer = [&](TqvtTimer* sender) { log.Record(sender); };
    PumpFor(400ms);
    EXPECT_EQ(log.Count(), 0u);
}

// Each mode runs its ticks in its own place: the timer's thread, or the main
// thread (which runs them only while it serves its queue).
TEST_F(TqvtTimerTest, RunsTicksWhereTheNotifyModeSays) {
    const std::pair<TwsNotifyEvent, bool> rows[] = {
        {neNoSync, false}, {neAsynchronous, true}, {neSynchronous, true}};
    for (const auto& [mode, inMain] : rows) {
        SCOPED_TRACE(static_cast<int>(mode));
        TTickLog log;
        TqvtTimer timer;
        timer.SetInterval(100);
        timer.SetNotifyEvents(mode);
        timer.OnTimer = [&](TqvtTimer* sender) { log.Record(sender); };
        timer.SetEnabled(true);
        ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 3; }));
        timer.SetEnabled(false);
        std::lock_guard guard(log.Mutex);
        for (std::size_t n = 0; n < 3; ++n) {
            EXPECT_EQ(log.InMain[n], inMain);
            EXPECT_EQ(log.Senders[n], &timer);
        }
    }
}

// A synchronized tick holds the timer's thread until the main thread has run
// it, so a main thread that is busy for many intervals finds only one waiting.
TEST_F(TqvtTimerTest, SynchronousTickWaitsForTheMainThread) {
    std::atomic<int> wakes{0};
    SetMainThreadWakeHook([&] { ++wakes; });
    TTickLog log;
    TqvtTimer timer;
    timer.SetInterval(100);
    timer.SetNotifyEvents(neSynchronous);
    timer.OnTimer = [&](TqvtTimer* sender) { log.Record(sender); };
    timer.SetEnabled(true);
    const auto deadline = TClock::now() + Bound;
    while (wakes == 0 && TClock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(wakes, 1);
    std::this_thread::sleep_for(500ms);  // five intervals without serving the queue
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(log.Count(), 1u);
    timer.SetEnabled(false);
}

// Without a countdown a queued tick would pile up while the main thread is
// busy; at most one waits.
TEST_F(TqvtTimerTest, ZeroIntervalKeepsOneAsynchronousTickWaiting) {
    TTickLog log;
    TqvtTimer timer;
    timer.SetInterval(0);
    timer.SetNotifyEvents(neAsynchronous);
    timer.OnTimer = [&](TqvtTimer* sender) { log.Record(sender); };
    std::atomic<int> wakes{0};
    SetMainThreadWakeHook([&] { ++wakes; });
    timer.SetEnabled(true);
    ASSERT_TRUE(CheckSynchronize(Bound));
    // The next tick is queued once the first has run; then the main thread
    // stays busy for a while without serving its queue.
    const auto deadline = TClock::now() + Bound;
    while (wakes < 2 && TClock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(wakes, 2);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(log.Count(), 2u);
    timer.SetEnabled(false);
}

TEST_F(TqvtTimerTest, ZeroIntervalTicksWithoutCountdown) {
    std::atomic<int> ticks{0};
    TqvtTimer timer;
    timer.SetInterval(-5);
    timer.OnTimer = [&](TqvtTimer* sender) {
        if (++ticks == 1000) sender->SetEnabled(false);
    };
    timer.SetEnabled(true);
    EXPECT_TRUE(PumpUntil([&] { return !timer.Enabled(); }));
    EXPECT_EQ(ticks, 1000);
}

// 250 ms is counted in 100 ms steps: a tick every 300 ms at the earliest.
TEST_F(TqvtTimerTest, RoundsTheIntervalUpToWholeSteps) {
    TTickLog log;
    TqvtTimer timer;
    timer.SetInterval(250);
    timer.OnTimer = [&](TqvtTimer* sender) { log.Record(sender); };
    const auto enabledAt = TClock::now();
    timer.SetEnabled(true);
    ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 4; }));
    timer.SetEnabled(false);
    std::lock_guard guard(log.Mutex);
    EXPECT_GE(log.Times[0] - enabledAt, 280ms);
    for (std::size_t n = 1; n < 4; ++n) {
        EXPECT_GE(log.Times[n] - log.Times[n - 1], 280ms) << "tick " << n;
    }
}

TEST_F(TqvtTimerTest, NoTickStartsAfterDisabling) {
    // Disabled from the main thread between two synchronized ticks: a tick
    // already waiting for the main thread is dropped.
    {
        TTickLog log;
        TqvtTimer timer;
        timer.SetInterval(100);
        timer.SetNotifyEvents(neSynchronous);
        timer.OnTimer = [&](TqvtTimer* sender) { log.Record(sender); };
        timer.SetEnabled(true);
        ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 2; }));
        std::this_thread::sleep_for(150ms);  // let the next tick wait in the queue
        timer.SetEnabled(false);
        PumpFor(400ms);
        EXPECT_EQ(log.Count(), 2u);
    }
    // Disabled from inside its own tick, in the timer's thread.
    {
        std::atomic<int> ticks{0};
        TqvtTimer timer;
        timer.SetInterval(100);
        timer.OnTimer = [&](TqvtTimer* sender) {
            if (++ticks == 2) sender->SetEnabled(false);
        };
        timer.SetEnabled(true);
        ASSERT_TRUE(PumpUntil([&] { return ticks >= 2; }));
        PumpFor(400ms);
        EXPECT_EQ(ticks, 2);
        EXPECT_FALSE(timer.Enabled());
    }
}

TEST_F(TqvtTimerTest, ReenablingStartsAFreshFullCountdown) {
    TTickLog log;
    TqvtTimer timer;
    timer.SetInterval(300);
    timer.OnTimer = [&](TqvtTimer* sender) { log.Record(sender); };
    timer.SetEnabled(true);
    ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 1; }));
    timer.SetEnabled(false);
    std::this_thread::sleep_for(150ms);  // halfway through the next countdown
    const std::size_t before = log.Count();
    const auto enabledAt = TClock::now();
    timer.SetEnabled(true);
    timer.SetEnabled(true);  // no change when already enabled
    ASSERT_TRUE(PumpUntil([&] { return log.Count() > before; }));
    timer.SetEnabled(false);
    std::lock_guard guard(log.Mutex);
    EXPECT_GE(log.Times[before] - enabledAt, 280ms);
}

TEST_F(TqvtTimerTest, IntervalChangeAppliesFromTheNextCycle) {
    TTickLog log;
    TqvtTimer timer;
    timer.SetInterval(100);
    timer.OnTimer = [&](TqvtTimer* sender) {
        log.Record(sender);
        sender->SetInterval(500);
    };
    timer.SetEnabled(true);
    ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 2; }));
    timer.SetEnabled(false);
    std::lock_guard guard(log.Mutex);
    EXPECT_GE(log.Times[1] - log.Times[0], 480ms);
}

// A failing tick never stops the timer. With OnException the exception goes
// there (in the thread that ran the tick); without it, it is swallowed in the
// timer's thread, except in neAsynchronous mode, where it reaches the main
// thread's CheckSynchronize.
TEST_F(TqvtTimerTest, TickExceptionsGoToOnExceptionOrTheirModesDefault) {
    struct Row {
        TwsNotifyEvent Mode;
        bool WithHandler;
        bool EscapesToMain;
        bool HandlerInMain;
    };
    const Row rows[] = {
        {neNoSync, false, false, false},      {neNoSync, true, false, false},
        {neAsynchronous, false, true, false}, {neAsynchronous, true, false, true},
        {neSynchronous, false, false, false}, {neSynchronous, true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.Mode)) +
                     (row.WithHandler ? " with" : " without"));
        std::atomic<int> ticks{0};
        std::atomic<int> escaped{0};
        std::mutex mutex;
        std::vector<std::string> handled;
        std::vector<bool> handledInMain;
        TqvtTimer timer;
        timer.SetInterval(100);
        timer.SetNotifyEvents(row.Mode);
        timer.OnTimer = [&](TqvtTimer*) {
            ++ticks;
            throw std::runtime_error("tick failed");
        };
        if (row.WithHandler) {
            timer.OnException = [&](TqvtTimer* sender, const std::exception& e) {
                EXPECT_EQ(sender, &timer);
                std::lock_guard guard(mutex);
                handled.push_back(e.what());
                handledInMain.push_back(IsMainThread());
            };
        }
        timer.SetEnabled(true);
        const auto deadline = TClock::now() + Bound;
        while (ticks < 3 && TClock::now() < deadline) {
            try {
                CheckSynchronize(10ms);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "tick failed");
                ++escaped;
            }
        }
        const bool reached = ticks >= 3;
        timer.SetEnabled(false);
        ASSERT_TRUE(reached);
        std::lock_guard guard(mutex);
        if (row.EscapesToMain) {
            EXPECT_EQ(escaped, ticks.load());
        } else {
            EXPECT_EQ(escaped, 0);
        }
        if (row.WithHandler) {
            ASSERT_GE(handled.size(), 2u);
            EXPECT_EQ(handled[0], "tick failed");
            EXPECT_EQ(handledInMain[0], row.HandlerInMain);
        }
    }
}

// Destroying a timer whose thread waits for the main thread to run a
// synchronized tick: the destroying main thread serves its queue meanwhile,
// and the tick, begun after the timer started dying, is dropped.
TEST_F(TqvtTimerTest, DestroyedInTheMainThreadWhileASynchronousTickWaits) {
    std::atomic<int> wakes{0};
    SetMainThreadWakeHook([&] { ++wakes; });
    std::atomic<int> ticks{0};
    auto timer = std::make_unique<TqvtTimer>();
    timer->SetInterval(100);
    timer->SetNotifyEvents(neSynchronous);
    timer->OnTimer = [&](TqvtTimer*) { ++ticks; };
    timer->SetEnabled(true);
    const auto deadline = TClock::now() + Bound;
    while (wakes == 0 && TClock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(wakes, 1);
    timer.reset();
    EXPECT_EQ(ticks, 0);
}

// Regression: a tick queued to the main thread outlived its timer and ran
// against freed memory. It is now dropped.
TEST_F(TqvtTimerTest, QueuedTickOfADestroyedTimerIsDropped) {
    std::atomic<int> wakes{0};
    SetMainThreadWakeHook([&] { ++wakes; });
    std::atomic<int> ticks{0};
    std::thread owner([&] {
        TqvtTimer timer;
        timer.SetInterval(100);
        timer.SetNotifyEvents(neAsynchronous);
        timer.OnTimer = [&](TqvtTimer*) { ++ticks; };
        timer.SetEnabled(true);
        const auto deadline = TClock::now() + Bound;
        while (wakes == 0 && TClock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    });  // destroyed in a worker while its tick waits in the main queue
    owner.join();
    ASSERT_EQ(wakes, 1);
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(ticks, 0);
}

// A tick may stop and free its own timer (an owner's disconnect inside the
// tick does so): nothing aborts, nothing touches the freed timer (ASan), and
// no tick follows.
TEST_F(TqvtTimerTest, FreedFromItsOwnTickInEachMode) {
    for (const TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::atomic<int> ticks{0};
        std::atomic<bool> enabled{false};
        auto timer = std::make_unique<TqvtTimer>();
        timer->SetInterval(100);
        timer->SetNotifyEvents(mode);
        timer->OnTimer = [&timer, &ticks, &enabled](TqvtTimer* sender) {
            // The owner is done with the timer once SetEnabled has returned.
            while (!enabled)
                std::this_thread::yield();
            sender->SetEnabled(false);
            timer.reset();
            ++ticks;
        };
        timer->SetEnabled(true);
        enabled = true;
        ASSERT_TRUE(PumpUntil([&] { return ticks >= 1; }));
        PumpFor(300ms);
        EXPECT_EQ(ticks, 1);
        EXPECT_EQ(timer, nullptr);
    }
}

// An OnException handler that fails itself is called once per failed tick.
TEST_F(TqvtTimerTest, FailingExceptionHandlerIsCalledOncePerTick) {
    for (const TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::atomic<int> ticks{0};
        std::atomic<int> handled{0};
        TqvtTimer timer;
        timer.SetInterval(100);
        timer.SetNotifyEvents(mode);
        timer.OnTimer = [&](TqvtTimer* sender) {
            if (++ticks == 3) sender->SetEnabled(false);
            throw std::runtime_error("tick failed");
        };
        timer.OnException = [&](TqvtTimer*, const std::exception&) {
            ++handled;
            throw std::runtime_error("handler failed");
        };
        timer.SetEnabled(true);
        const auto deadline = TClock::now() + Bound;
        while (timer.Enabled() && TClock::now() < deadline) {
            try {
                CheckSynchronize(10ms);
            } catch (const std::runtime_error&) {
                // neAsynchronous: what the handler raised reaches the main thread.
            }
        }
        ASSERT_FALSE(timer.Enabled());
        EXPECT_EQ(ticks, 3);
        EXPECT_EQ(handled, 3);
    }
}

}  // namespace
}  // namespace qvt
