// The heartbeat time-out rule that the servers and the client share: from a
// connection's ping and pong times it tells whether its peer still answers.
#pragma once

#include <chrono>
#include <cstdint>

namespace qvt {

/// What a heartbeat time-out tick finds on one connection.
enum class THeartBeatVerdict : std::uint8_t {
    Answered,  // a pong came within the time-out of the last ping
    Waiting,   // unanswered, but not for long enough yet
    Expired,   // "HeartBeat Timeout exceeded."
};

/// The times the rule looks at; intervals in whole seconds.
struct THeartBeatTimes {
    std::int64_t Interval = 0;  // between two pings
    std::int64_t Timeout = 0;   // a ping may go unanswered this long
    std::chrono::system_clock::time_point LastPing;
    std::chrono::system_clock::time_point LastPong;
    /// The first ping of the unanswered run; none (the epoch) while unknown.
    std::chrono::system_clock::time_point FirstPing;
    std::chrono::system_clock::time_point Now;
};

/**
 * Answered when the last pong lies within `Timeout` of the last ping (in
 * either order, whole seconds). Otherwise expired when pings come no more
 * often than the time-out and the last one is `Timeout` old, or when they
 * come at least as often and the first unanswered one is `Timeout` old.
 */
[[nodiscard]] THeartBeatVerdict JudgeHeartBeat(const THeartBeatTimes& aTimes);

}  // namespace qvt
