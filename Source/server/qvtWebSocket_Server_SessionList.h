// The one-time session identifiers a server issues for its session
// requests: one list per server, which every connection of either server
// line reads and changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace qvt {

class TqvtCriticalSection;

/**
 * The issued one-time session identifiers, one line "id=user:password" each,
 * read and changed only under the lock the server hands in (its indexed
 * lock 1), from any connection thread.
 *
 * An identifier nobody presents is forgotten after `Lifetime`, and at most
 * `MaxSessions` are kept (the oldest go first): each session request adds
 * one, so without a bound the list would grow for as long as the server
 * runs. A client presents its identifier right after the session request.
 */
class TqvtWSSessionList {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds DefaultLifetime{600};
    static constexpr std::size_t DefaultMaxSessions = 10000;

    explicit TqvtWSSessionList(TqvtCriticalSection& aLock) : FLock(aLock) {}

    /// Both bounds; applied from the next identifier added or looked up.
    void SetLimits(std::chrono::milliseconds aLifetime, std::size_t aMaxSessions);
    /// The identifiers listed now, the expired ones not counted.
    [[nodiscard]] std::size_t Count();

    /// Adds the line unless the identifier is listed already.
    void Add(const std::string& aID, const std::string& aUser, const std::string& aPassword);
    [[nodiscard]] bool Has(const std::string& aID);
    /// The stored user (text before the first ":") and password (the rest).
    bool GetCredentials(const std::string& aID, std::string& aUser, std::string& aPassword);
    void Delete(const std::string& aID);
    /// `GetCredentials` and `Delete` under one hold of the lock: an
    /// identifier is good for exactly one connection, also when two present
    /// it at once.
    bool Take(const std::string& aID, std::string& aUser, std::string& aPassword);

private:
    struct TSession {
        std::string Line;
        TClock::time_point Issued;
    };
    using TSessions = std::deque<TSession>;

    /// Drops the expired identifiers (the oldest first); caller holds the lock.
    void ExpireLocked();
    /// The session that holds `aID`, or the end; caller holds the lock.
    TSessions::iterator FindLocked(const std::string& aID);

    TqvtCriticalSection& FLock;
    TSessions FSessions;  // under FLock, oldest first
    std::chrono::milliseconds FLifetime{DefaultLifetime};
    std::size_t FMaxSessions = DefaultMaxSessions;
};

}  // namespace qvt
