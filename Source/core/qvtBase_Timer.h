// A timer with a thread of its own: counts its interval down in 100 ms steps
// and runs each tick in that thread or in the main thread, by its notify mode.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "core/codec/qvtWebSocket_Types.h"

namespace qvt {

class TqvtTimer;

using TqvtTimerEvent = std::function<void(TqvtTimer* sender)>;
using TqvtTimerOnException = std::function<void(TqvtTimer* sender, const std::exception& e)>;

/**
 * Ticks every `Interval` ms, rounded up to whole 100 ms steps (250 gives a
 * tick every 300 ms plus the tick's own run time), while enabled. By
 * `NotifyEvents` a tick runs in the timer's thread (`neNoSync`), is queued to
 * the main thread (`neAsynchronous`), or runs in the main thread while the
 * timer's thread waits (`neSynchronous`). An `Interval` of 0 or less ticks
 * without a countdown; in `neAsynchronous` mode it then keeps at most one
 * tick waiting in the main thread's queue.
 *
 * Exceptions: one that escapes `OnTimer` goes to `OnException` when assigned
 * (once; an exception of `OnException` itself is dropped); otherwise it ends
 * the cycle quietly (`neNoSync`, `neSynchronous`) or escapes into the main
 * thread's `CheckSynchronize` (`neAsynchronous`).
 *
 * Threads: the setters may be called from any thread, also from a tick.
 * Assign `OnTimer` and `OnException` while the timer is disabled. After
 * `SetEnabled(false)` no tick starts (one already running completes, and a
 * tick still waiting in the main thread's queue is skipped).
 *
 * Destruction ends the thread and waits for it (at most one step or the
 * running tick); in the main thread it serves the main-thread queue while it
 * waits. A tick may disable or destroy its own timer: the thread, which
 * waits for that tick, is then left to end by itself once the tick returns,
 * and touches nothing of the destroyed timer.
 */
class TqvtTimer {
public:
    TqvtTimer();
    ~TqvtTimer();
    TqvtTimer(const TqvtTimer&) = delete;
    TqvtTimer& operator=(const TqvtTimer&) = delete;

    TqvtTimerEvent OnTimer;
    TqvtTimerOnException OnException;

    [[nodiscard]] std::int32_t Interval() const;
    /// Takes effect from the next cycle (or the next enabling).
    void SetInterval(std::int32_t interval);

    [[nodiscard]] bool Enabled() const;
    /// True starts a full countdown (no change when already enabled); false
    /// stops counting at the next step and lets no further tick start.
    void SetEnabled(bool enabled);

    [[nodiscard]] TwsNotifyEvent NotifyEvents() const;
    void SetNotifyEvents(TwsNotifyEvent notifyEvents);

    /// State shared with the timer's thread and with ticks queued to the main thread.
    struct TShared;

private:
    void Run(const std::shared_ptr<TShared>& sharedRef);
    void RunTick(const std::shared_ptr<TShared>& shared, std::uint64_t generation);
    void DoTimer();

    std::shared_ptr<TShared> FShared;
    std::thread FThread;
};

}  // namespace qvt
