#include "core/qvtBase_Timer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/qvtWebSocket_Helpers.h"

namespace qvt {

namespace {

constexpr std::int32_t StepMs = 100;

}  // namespace

struct TqvtTimer::TShared {
    std::mutex Mutex;
    std::condition_variable Cond;  // any field below changed
    std::int32_t Interval = 60000;
    bool Enabled = false;
    bool Terminated = false;
    TwsNotifyEvent Notify = neNoSync;
    std::uint64_t Generation = 0;  // counts enablings; a cycle belongs to one
    bool TickQueued = false;       // a zero-interval tick waits in the main queue
    // One entry per tick running now: its thread, and whether the timer's
    // own thread waits for that tick (it runs there, or synchronized).
    struct TTick {
        std::thread::id Thread;
        bool HoldsTimerThread;
    };
    std::vector<TTick> Ticks;

    /// Under the lock: whether a cycle of `generation` may go on.
    [[nodiscard]] bool Active(std::uint64_t generation) const {
        return !Terminated && Enabled && Generation == generation;
    }

    /// The moment a tick starts: refused once the timer was disabled,
    /// re-enabled or is being destroyed since its cycle began.
    bool BeginTick(std::uint64_t generation, bool holdsTimerThread) {
        std::lock_guard guard(Mutex);
        if (!Active(generation)) return false;
        Ticks.push_back({std::this_thread::get_id(), holdsTimerThread});
        return true;
    }

    /// Under the lock: the tick the calling thread runs, or null.
    TTick* OwnTick() {
        const auto self = std::this_thread::get_id();
        const auto at = std::find_if(Ticks.begin(), Ticks.end(),
                                     [self](const TTick& tick) { return tick.Thread == self; });
        return at == Ticks.end() ? nullptr : &*at;
    }

    /// Under the lock: whether a tick of another thread is running.
    [[nodiscard]] bool OthersTicking() const {
        const auto self = std::this_thread::get_id();
        return std::any_of(Ticks.begin(), Ticks.end(),
                           [self](const TTick& tick) { return tick.Thread != self; });
    }

    void EndTick() {
        {
            std::lock_guard guard(Mutex);
            if (TTick* own = OwnTick()) Ticks.erase(Ticks.begin() + (own - Ticks.data()));
        }
        Cond.notify_all();
    }
};

namespace {

/// Ends the tick on every way out of it, exceptions included.
class TTickScope {
public:
    explicit TTickScope(TqvtTimer::TShared& shared) : FShared(shared) {}
    ~TTickScope() { FShared.EndTick(); }
    TTickScope(const TTickScope&) = delete;
    TTickScope& operator=(const TTickScope&) = delete;

private:
    TqvtTimer::TShared& FShared;
};

}  // namespace

TqvtTimer::TqvtTimer() : FShared(std::make_shared<TShared>()) {
    // Touch the main-thread queue first: it is then destroyed after a timer
    // that lives in static storage, whose destructor still needs it.
    static_cast<void>(IsMainThread());
    // The thread keeps the shared state alive on its own: a timer destroyed
    // from its own tick leaves the thread to end by itself.
    FThread = std::thread([this, shared = FShared] { Run(shared); });
}

TqvtTimer::~TqvtTimer() {
    bool waitedFor = false;  // the timer's thread waits for the tick we are in
    {
        std::lock_guard guard(FShared->Mutex);
        const TShared::TTick* own = FShared->OwnTick();
        waitedFor = std::this_thread::get_id() == FThread.get_id() ||
                    (own != nullptr && own->HoldsTimerThread);
        FShared->Terminated = true;
    }
    FShared->Cond.notify_all();
    if (waitedFor) {
        // Destroyed from its own tick: the thread cannot end before this tick
        // returns. It touches only the shared state from here on and sees
        // `Terminated` as soon as the tick is over.
        FThread.detach();
    } else {
        try {
            // In the main thread this serves the queue, so that a synchronized
            // tick in flight can finish and release the timer's thread.
            WaitForThread(FThread);
        } catch (...) {
            // A queued method of someone else failed while we waited; a
            // destructor has nowhere to report it.
        }
    }
    // A tick queued to the main thread may still be running there when the
    // timer is destroyed elsewhere; it holds `this`, so wait for it. The tick
    // we are in, if any, ends after us and touches nothing of ours.
    std::unique_lock lock(FShared->Mutex);
    FShared->Cond.wait(lock, [this] { return !FShared->OthersTicking(); });
}

std::int32_t TqvtTimer::Interval() const {
    std::lock_guard guard(FShared->Mutex);
    return FShared->Interval;
}

void TqvtTimer::SetInterval(std::int32_t interval) {
    std::lock_guard guard(FShared->Mutex);
    FShared->Interval = interval;
}

bool TqvtTimer::Enabled() const {
    std::lock_guard guard(FShared->Mutex);
    return FShared->Enabled;
}

void TqvtTimer::SetEnabled(bool enabled) {
    {
        std::lock_guard guard(FShared->Mutex);
        if (enabled == FShared->Enabled) return;
        FShared->Enabled = enabled;
        if (enabled) ++FShared->Generation;
    }
    FShared->Cond.notify_all();
}

TwsNotifyEvent TqvtTimer::NotifyEvents() const {
    std::lock_guard guard(FShared->Mutex);
    return FShared->Notify;
}

void TqvtTimer::SetNotifyEvents(TwsNotifyEvent notifyEvents) {
    std::lock_guard guard(FShared->Mutex);
    FShared->Notify = notifyEvents;
}

void TqvtTimer::DoTimer() {
    // Copies: a handler may destroy the timer, and with it these members,
    // while it runs.
    const TqvtTimerEvent onTimer = OnTimer;
    if (!onTimer) return;
    const TqvtTimerOnException onException = OnException;
    try {
        onTimer(this);
    } catch (const std::exception& e) {
        if (!onException) throw;
        try {
            onException(this, e);
        } catch (...) {
            // The exception was handed over once; a handler that fails itself
            // gets no second call, and the timer goes on.
        }
    }
}

void TqvtTimer::RunTick(const std::shared_ptr<TShared>& shared, std::uint64_t generation) {
    if (!shared->BeginTick(generation, true)) return;
    TTickScope scope(*shared);
    DoTimer();
}

void TqvtTimer::Run(const std::shared_ptr<TShared>& sharedRef) {
    TShared& shared = *sharedRef;
    std::unique_lock lock(shared.Mutex);
    for (;;) {
        shared.Cond.wait(lock, [&shared] { return shared.Terminated || shared.Enabled; });
        if (shared.Terminated) return;
        const std::uint64_t generation = shared.Generation;
        const auto stopped = [&shared, generation] { return !shared.Active(generation); };

        // Count down in whole steps from the interval read now, so a changed
        // interval applies from the next cycle and 250 ms becomes 300 ms.
        const std::int32_t interval = shared.Interval;
        std::int32_t remaining = interval;
        if (remaining > 0) {
            auto stepEnd = std::chrono::steady_clock::now();
            bool cancelled = false;
            while (remaining > 0) {
                stepEnd += std::chrono::milliseconds(StepMs);
                if (shared.Cond.wait_until(lock, stepEnd, stopped)) {
                    cancelled = true;
                    break;
                }
                remaining -= StepMs;
            }
            if (cancelled) continue;
        } else {
            // No countdown: tick at once, but give other threads the processor.
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
            if (stopped()) continue;
        }

        const TwsNotifyEvent mode = shared.Notify;
        if (mode == neAsynchronous && interval <= 0) {
            // Without a countdown the queue would grow without bound while the
            // main thread is busy: keep at most one such tick waiting there.
            shared.Cond.wait(lock, [&] { return !shared.TickQueued || stopped(); });
            if (stopped()) continue;
            shared.TickQueued = true;
        }
        lock.unlock();
        try {
            switch (mode) {
                case neNoSync:
                    RunTick(sharedRef, generation);
                    break;
                case neAsynchronous:
                    QueueToMainThread([sharedRef, timer = this, generation] {
                        {
                            std::lock_guard guard(sharedRef->Mutex);
                            sharedRef->TickQueued = false;
                        }
                        sharedRef->Cond.notify_all();
                        // The timer may be gone by now; BeginTick refuses then,
                        // before anything touches it.
                        if (!sharedRef->BeginTick(generation, false)) return;
                        TTickScope scope(*sharedRef);
                        timer->DoTimer();
                    });
                    break;
                case neSynchronous:
                    SynchronizeWithMainThread(
                        [this, &sharedRef, generation] { RunTick(sharedRef, generation); });
                    break;
            }
        } catch (const std::exception& e) {
            // Raised again by the tick (it had no OnException), or by the
            // hand-over to the main thread: the cycle ends and the timer goes
            // on. A timer destroyed by that tick is not touched any more.
            lock.lock();
            if (shared.Terminated) return;
            const TqvtTimerOnException onException = OnException;
            lock.unlock();
            if (onException) {
                try {
                    onException(this, e);
                } catch (...) {
                    // A failing exception handler must not end the timer's thread.
                }
            }
        } catch (...) {
            // Not a std::exception: nothing to hand to OnException.
        }
        if (!lock.owns_lock()) lock.lock();
    }
}

}  // namespace qvt
