#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RoutingFixtures.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/qvtWebSocket_WSComponent.h"

namespace qvt {
namespace {

using test::TEventLog;
using test::TRecordingConnection;
using test::TTestComponent;
using namespace std::chrono_literals;

TEST(TqvtWSComponentOptions, DefaultsAndCopies) {
    TTestComponent component;
    EXPECT_TRUE(component.Specifications().RFC6455);
    EXPECT_TRUE(component.Specifications().Drafts.Hixie76);
    EXPECT_FALSE(component.Specifications().RFC8441);
    EXPECT_FALSE(component.HeartBeat().Enabled);
    EXPECT_EQ(component.HeartBeat().Interval, 300);
    EXPECT_EQ(component.HeartBeat().Timeout, 0);
    EXPECT_FALSE(component.TCPKeepAlive().Enabled);
    EXPECT_EQ(component.TCPKeepAlive().Time, 7200000);
    EXPECT_EQ(component.TCPKeepAlive().Interval, 1000);
    EXPECT_FALSE(component.LogFile().Enabled);

    // Setting copies into the component's own object, which stays in place.
    TqvtWSSpecifications* own = &component.Specifications();
    TqvtWSSpecifications given;
    given.RFC8441 = true;
    component.SetSpecifications(given);
    EXPECT_EQ(&component.Specifications(), own);
    EXPECT_TRUE(own->RFC8441);
    EXPECT_FALSE(own->RFC6455);
    EXPECT_FALSE(own->Drafts.Hixie76);
}

// Which timers a start creates and runs, with what interval and mode.
TEST(TqvtWSComponentTimers, StartAndStopFollowTheOptions) {
    TTestComponent component;
    component.SetNotifyEvents(neNoSync);

    component.StartHeartBeat();  // not enabled
    EXPECT_FALSE(component.HeartBeatTimerState().Exists);

    component.HeartBeat().Enabled = true;
    component.HeartBeat().Interval = 0;
    component.StartHeartBeat();
    EXPECT_FALSE(component.HeartBeatTimerState().Enabled);

    component.HeartBeat().Interval = 30;
    component.StartHeartBeat();
    auto state = component.HeartBeatTimerState();
    EXPECT_TRUE(state.Enabled);
    EXPECT_EQ(state.Interval, 30000);
    EXPECT_EQ(state.NotifyEvents, neNoSync);

    // A running timer takes a new interval; an interval of 0 would tick
    // without pause, so it stops the timer instead.
    component.HeartBeat().Interval = 45;
    component.StartHeartBeat();
    EXPECT_EQ(component.HeartBeatTimerState().Interval, 45000);
    component.HeartBeat().Interval = 0;
    component.StartHeartBeat();
    EXPECT_FALSE(component.HeartBeatTimerState().Enabled);

    component.HeartBeat().Interval = 45;
    component.StartHeartBeat();
    component.StopHeartBeat();
    state = component.HeartBeatTimerState();
    EXPECT_TRUE(state.Exists);
    EXPECT_FALSE(state.Enabled);

    component.StartHeartBeatTimeout();  // Timeout 0: nothing
    EXPECT_FALSE(component.HeartBeatTimeoutTimerState().Exists);
    component.HeartBeat().Timeout = 10;
    component.StartHeartBeatTimeout();
    EXPECT_TRUE(component.HeartBeatTimeoutTimerState().Enabled);
    EXPECT_EQ(component.HeartBeatTimeoutTimerState().Interval, 10000);
    component.StopHeartBeatTimeout();
    EXPECT_FALSE(component.HeartBeatTimeoutTimerState().Enabled);

    component.StartWatchDog();  // not enabled
    EXPECT_FALSE(component.WatchDogTimerState().Exists);
    component.FWatchDog.Enabled = true;
    component.FWatchDog.Interval = 60;
    component.StartWatchDog();
    EXPECT_TRUE(component.WatchDogTimerState().Enabled);
    EXPECT_EQ(component.WatchDogTimerState().Interval, 60000);

    // The mode reaches the timers that exist; a stopped watchdog is gone.
    component.SetNotifyEvents(neAsynchronous);
    EXPECT_EQ(component.HeartBeatTimerState().NotifyEvents, neAsynchronous);
    EXPECT_EQ(component.WatchDogTimerState().NotifyEvents, neAsynchronous);
    component.StopWatchDog();
    EXPECT_FALSE(component.WatchDogTimerState().Exists);
    component.ReleaseHeartBeatTimers();
    EXPECT_FALSE(component.HeartBeatTimerState().Exists);
    EXPECT_FALSE(component.HeartBeatTimeoutTimerState().Exists);
}

TEST(TqvtWSComponentTimers, HeartBeatTicksInTheTimerThread) {
    TTestComponent component;
    component.SetNotifyEvents(neNoSync);
    component.HeartBeat().Enabled = true;
    component.HeartBeat().Interval = 1;
    // Set by the tick itself: the tick counter goes up before the handler runs.
    std::atomic<int> inMain{-1};
    component.HeartBeatTick = [&] { inMain.store(IsMainThread() ? 1 : 0); };
    component.StartHeartBeat();
    ASSERT_TRUE(test::WaitUntil([&] { return inMain.load() != -1; }));
    EXPECT_EQ(inMain.load(), 0);
    component.StopHeartBeat();
}

// With `Attempts` 2 the watchdog stops itself inside its second tick; that
// works whichever thread the tick runs in.
class TWatchDogModes : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(TWatchDogModes, StopsItselfAfterItsAttempts) {
    TTestComponent component;
    component.SetNotifyEvents(GetParam());
    component.FWatchDog.Enabled = true;
    component.FWatchDog.Interval = 1;
    component.FWatchDog.Attempts = 2;
    component.StartWatchDog();
    ASSERT_TRUE(test::PumpUntil([&] { return !component.WatchDogTimerState().Exists; }));
    EXPECT_EQ(component.Ticks.WatchDog.load(), 2);
    EXPECT_EQ(component.WatchDogAttempts(), 2);

    // A new start makes a new timer.
    component.SetWatchDogAttempts(0);
    component.StartWatchDog();
    EXPECT_TRUE(component.WatchDogTimerState().Enabled);
}

INSTANTIATE_TEST_SUITE_P(Modes, TWatchDogModes,
                         ::testing::Values(neNoSync, neAsynchronous, neSynchronous));

TEST(TqvtWSComponentTimers, UnlimitedWatchDogCountsNothing) {
    TTestComponent component;
    component.SetNotifyEvents(neNoSync);
    component.FWatchDog.Enabled = true;
    component.FWatchDog.Attempts = 0;
    component.OnWatchDogEvent();
    component.OnWatchDogEvent();
    EXPECT_EQ(component.WatchDogAttempts(), 0);
}

// What a server's heartbeat does with these timers: each heartbeat pings
// and starts the time-out timer, whose tick drops a connection that has not
// answered its last ping with "HeartBeat Timeout exceeded.".
TEST(TqvtWSComponentTimers, HeartBeatTimeoutDropsASilentConnection) {
    TTestComponent component;
    component.SetNotifyEvents(neNoSync);
    component.HeartBeat().Enabled = true;
    component.HeartBeat().Interval = 1;
    component.HeartBeat().Timeout = 1;
    TEventLog log;
    test::Attach(component, log, "C");

    auto silent = TRecordingConnection::Make();
    auto answering = TRecordingConnection::Make();
    answering->OnWrite = [&](const TRecordingConnection::TWrite& write) {
        if (write.Kind == opPing) {
            answering->SetLastPong(std::chrono::system_clock::now());
        }
    };
    const std::vector<std::shared_ptr<TRecordingConnection>> connections = {silent, answering};
    component.HeartBeatTick = [&] {
        for (const auto& connection : connections) {
            connection->Ping("beat");
        }
        component.StartHeartBeatTimeout();
    };
    component.HeartBeatTimeoutTick = [&] {
        for (const auto& connection : connections) {
            if (!connection->Disconnected() && connection->LastPong() < connection->LastPing()) {
                component.NotifyConnectionException(connection, MsgHeartBeatTimeout, nullptr);
            }
        }
    };
    component.StartHeartBeat();
    ASSERT_TRUE(test::WaitUntil([&] { return silent->ErrorDisconnects() > 0; }));
    component.StopHeartBeat();
    component.StopHeartBeatTimeout();
    EXPECT_EQ(answering->ErrorDisconnects(), 0);
    EXPECT_EQ(log.Get().front(), "C:exception:HeartBeat Timeout exceeded.");
}

}  // namespace
}  // namespace qvt
