// The tick counter and the main-thread queue.
//
// The main thread is the thread that loaded the library (the one that runs
// `main`). Other threads hand it work with `QueueToMainThread` (no wait) and
// `SynchronizeWithMainThread` (wait, exceptions re-raised in the caller).
// A program drains the queue from its event loop: a GUI installs a wake hook
// that posts a call of `CheckSynchronize` into its own loop; tests and
// headless programs call `CheckSynchronize` themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace qvt {

using TThreadMethod = std::function<void()>;

/// Milliseconds from a monotonic clock (64 bits, never wraps in practice).
[[nodiscard]] std::uint64_t GetTicks();
/// Milliseconds from `start` to `now`, both the low 32 bits of `GetTicks`,
/// across a wrap of the 32-bit counter.
[[nodiscard]] std::uint32_t TicksElapsed(std::uint32_t start, std::uint32_t now);

[[nodiscard]] bool IsMainThread();

/// Runs `method` later in the main thread, in queue order; at once when
/// called from the main thread.
void QueueToMainThread(TThreadMethod method);
/// Runs `method` in the main thread and waits for it; at once when called
/// from the main thread. An exception of the method is raised again here.
void SynchronizeWithMainThread(TThreadMethod method);

/**
 * Main thread only (else throws std::logic_error): runs every method queued
 * so far, in order. When none is queued, waits up to `timeout` for one to
 * arrive. Returns true when it ran any. An exception of a queued method
 * propagates to the caller and the methods after it stay queued; an exception
 * of a synchronized method goes to the thread that waits for it instead.
 * Methods run here may queue, synchronize or call this function again.
 */
bool CheckSynchronize(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

/// Called (from any thread) whenever the main-thread queue goes from empty to
/// non-empty; a GUI posts a `CheckSynchronize` call into its event loop here.
/// An empty function removes the hook.
void SetMainThreadWakeHook(std::function<void()> hook);

/**
 * Joins `thread` (no-op when it is not joinable). In the main thread it keeps
 * serving the queue meanwhile, so that a worker blocked in
 * `SynchronizeWithMainThread` can finish; an exception of a queued method is
 * held until the join is done and then raised (the first one only).
 */
void WaitForThread(std::thread& thread);

namespace detail {

/// The local time now as strftime `format` gives it (at most 63 characters),
/// then `separator` and the milliseconds as three digits.
[[nodiscard]] std::string LocalTimeMillisText(const char* format, const char* separator = "");

/// "yyyymmddhhnnsszzz" of the local time: the text of a heartbeat ping.
[[nodiscard]] std::string PingTimeStampText();

}  // namespace detail

}  // namespace qvt
