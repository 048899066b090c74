/*
 * Judges a connection's heartbeat only from the times passed in; it reads no clock and keeps no
 * state between calls.
 */
#include "core/qvtWebSocket_HeartBeat.h"

namespace qvt {

namespace {

/// Whole seconds between two times, whichever comes first.
std::int64_t SecondsBetween(std::chrono::system_clock::time_point a,
                            std::chrono::system_clock::time_point b) {
    const auto span = a < b ? b - a : a - b;
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace

THeartBeatVerdict JudgeHeartBeat(const THeartBeatTimes& aTimes) {
    const std::int64_t interval = aTimes.Interval;
    const std::int64_t timeout = aTimes.Timeout;
    // Whole seconds are truncated, so with a Timeout of 10 a gap of 9.9 s counts as answered and
    // 10.0 s does not. A Timeout of 0 can never be answered.
    if (SecondsBetween(aTimes.LastPing, aTimes.LastPong) < timeout) {
        return THeartBeatVerdict::Answered;
    }
    bool expired = interval >= timeout && SecondsBetween(aTimes.Now, aTimes.LastPing) >= timeout;
    // With Interval 10 and Timeout 30, each new ping renews LastPing before it is 30 s old, so the
    // age is taken from FirstPing. An unset FirstPing must be skipped, as the epoch would look
    // long expired.
    if (!expired && timeout >= interval) {
        expired = aTimes.FirstPing != std::chrono::system_clock::time_point{} &&
                  SecondsBetween(aTimes.Now, aTimes.FirstPing) >= timeout;
    }
    return expired ? THeartBeatVerdict::Expired : THeartBeatVerdict::Waiting;
}

}  // namespace qvt
