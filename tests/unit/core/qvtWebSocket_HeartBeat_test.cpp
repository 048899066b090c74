/*
 * Checks the verdict on a heartbeat from plain times, without a clock or a connection. Each row
 * gives the interval, the time-out and the ping and pong times as second offsets, which At turns
 * into time points before the judgement is compared.
 */
#include "core/qvtWebSocket_HeartBeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace qvt {
namespace {

using TTime = std::chrono::system_clock::time_point;

// Times are seconds from one base; "none" is the epoch (never happened).
TTime At(std::optional<int> aSeconds) {
    // One fixed base for all calls keeps the offsets comparable and the results independent of the
    // real time.
    static const TTime base = std::chrono::system_clock::from_time_t(1'700'000'000);
    return aSeconds ? base + std::chrono::seconds(*aSeconds) : TTime{};
}

// A pong less than a time-out older than the last ping still answers it: -9 passes, -10 does not.
// Otherwise an interval above the time-out counts from the last ping, a shorter one from the first
// ping, and an equal one expires if either is old enough. In the last row the first ping is 1 -
// (-8) = 9 seconds old, below 10, so it waits.
TEST(JudgeHeartBeat, FollowsTheTimeOutRule) {
    constexpr std::optional<int> none;
    struct TRow {
        const char* Case;
        std::int64_t Interval;
        std::int64_t Timeout;
        std::optional<int> LastPing, LastPong, FirstPing;
        int Now;
        THeartBeatVerdict Verdict;
    } const rows[] = {
        {"pong after the ping", 30, 10, 0, 1, none, 50, THeartBeatVerdict::Answered},
        {"pong just before the ping", 30, 10, 0, -9, none, 50, THeartBeatVerdict::Answered},
        {"pong a time-out before the ping", 30, 10, 0, -10, none, 10, THeartBeatVerdict::Expired},
        {"sparse pings: last one a time-out old", 30, 10, 0, none, none, 10,
         THeartBeatVerdict::Expired},
        {"sparse pings: last one younger", 30, 10, 0, none, none, 9, THeartBeatVerdict::Waiting},
        {"dense pings: no first ping known", 5, 10, 0, none, none, 100, THeartBeatVerdict::Waiting},
        {"dense pings: first one a time-out old", 5, 10, 0, none, -10, 0,
         THeartBeatVerdict::Expired},
        {"dense pings: first one younger", 5, 10, 0, none, -9, 0, THeartBeatVerdict::Waiting},
        {"equal: the last ping decides", 10, 10, 0, none, none, 10, THeartBeatVerdict::Expired},
        {"equal: else the first ping", 10, 10, 0, none, -10, 5, THeartBeatVerdict::Expired},
        {"equal: both younger", 10, 10, 0, none, -4, 5, THeartBeatVerdict::Waiting},
        {"old pong, the count on the first ping", 5, 10, 0, -40, -8, 1, THeartBeatVerdict::Waiting},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Case);
        THeartBeatTimes times;
        times.Interval = row.Interval;
        times.Timeout = row.Timeout;
        times.LastPing = At(row.LastPing);
        times.LastPong = At(row.LastPong);
        times.FirstPing = At(row.FirstPing);
        times.Now = At(row.Now);
        EXPECT_EQ(JudgeHeartBeat(times), row.Verdict);
    }
}

}  // namespace
}  // namespace qvt
