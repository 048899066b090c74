// How the networking layer waits for its own threads. The layer above owns a
// main-thread queue that a thread of the networking layer may be waiting on
// (an event delivered synchronously); the main thread must then keep serving
// that queue while it waits, or neither side could go on. That layer
// installs a waiter here; without one, every wait blocks plainly.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qvt {

struct TqvtThreadWaiter {
    /// True in a thread that must serve while it waits (the main thread).
    std::function<bool()> MustServe;
    /// Serves until `done()` holds. `done` is called under the waiter's own
    /// lock: it may take a short lock of its own, never wait.
    std::function<void(const std::function<bool()>& done)> ServeUntil;
    /// Wakes a `ServeUntil` so that it checks its `done` again.
    std::function<void()> Wake;
};

/// Installs the waiter (once, at start-up); an empty one removes it.
void SetThreadWaiter(TqvtThreadWaiter waiter);

/**
 * `cond.wait(lock, pred)`, except in a thread that must serve: there `lock`
 * is released while the waiter serves, and `pred` is checked under it. The
 * thread that makes `pred` true notifies `cond` and then calls
 * `WakeThreadWaiter` (outside `lock`).
 */
void WaitServing(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                 const std::function<bool()>& pred);

/// Wakes a main thread in `WaitServing` or `JoinServing` to check again.
void WakeThreadWaiter();

/// Joins `thread` (when joinable), serving meanwhile in a thread that must.
void JoinServing(std::thread& thread);

}  // namespace qvt
