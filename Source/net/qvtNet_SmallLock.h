// A mutual-exclusion lock of four bytes for objects kept once per connection:
// a std::mutex takes forty, and a connection's handler, its place in the
// scheduler and its record in the completion port each hold some.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace qvt {

/**
 * A lock on a futex word, as fast as a std::mutex when nobody waits: taking
 * it is one compare-exchange, giving it back one exchange; a thread that finds
 * it taken sleeps in the kernel until the holder gives it back, and only a
 * lock that someone sleeps on costs the holder a wake call. Not re-entrant.
 * It meets the standard's Lockable requirements (std::lock_guard,
 * std::unique_lock, std::condition_variable_any).
 */
class TqvtSmallLock {
public:
    TqvtSmallLock() = default;
    TqvtSmallLock(const TqvtSmallLock&) = delete;
    TqvtSmallLock& operator=(const TqvtSmallLock&) = delete;

    void lock() {
        std::uint32_t state = Free;
        if (FState.compare_exchange_strong(state, Taken, std::memory_order_acquire)) return;
        LockSlow(state);
    }
    bool try_lock() {
        std::uint32_t state = Free;
        return FState.compare_exchange_strong(state, Taken, std::memory_order_acquire);
    }
    void unlock() {
        if (FState.exchange(Free, std::memory_order_release) == Waited) Wake();
    }

private:
    // Free; taken with nobody asleep; taken and someone may sleep on it.
    static constexpr std::uint32_t Free = 0;
    static constexpr std::uint32_t Taken = 1;
    static constexpr std::uint32_t Waited = 2;

    void LockSlow(std::uint32_t state) {
        // Whoever takes the lock from here on marks it waited: it cannot tell
        // whether others still sleep, so its unlock wakes one of them.
        if (state != Waited) state = FState.exchange(Waited, std::memory_order_acquire);
        while (state != Free) {
            ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&FState), FUTEX_WAIT_PRIVATE,
                      Waited, nullptr, nullptr, 0);
            state = FState.exchange(Waited, std::memory_order_acquire);
        }
    }
    void Wake() {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&FState), FUTEX_WAKE_PRIVATE, 1,
                  nullptr, nullptr, 0);
    }

    std::atomic<std::uint32_t> FState{Free};
};

static_assert(sizeof(TqvtSmallLock) == 4);

}  // namespace qvt
