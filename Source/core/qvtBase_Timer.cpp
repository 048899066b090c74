#include "core/qvtBase_Timer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/qvtWebSocket_Helpers.h"

namespace qvt {

namespace {

constexpr std::int32_t StepMs = 100;

[[noreturn]] void AbortDestroyedInOwnTick() {
    std::fputs(
        "TqvtTimer destroyed from inside its own tick; disable it there and destroy it "
        "after the tick has returned\n",
        stderr);
    std::abort();
}

}  // namespace

struct TqvtTimer::TShared {
    std::mutex Mutex;
    std::condition_variable Cond;  // any field below changed
    std::int32_t Interval = 60000;
    bool Enabled = false;
    bool Terminated = false;
    TwsNotifyEvent Notify = neNoSync;
    std::uint64_t Generation = 0;              // counts enablings; a cycle belongs to one
    bool TickQueued = false;                   // a zero-interval tick waits in the main queue
    std::vector<std::thread::id> TickThreads;  // one entry per tick running now

    /// Under the lock: whether a cycle of `generation` may go on.
    [[nodiscard]] bool Active(std::uint64_t generation) const {
        return !Terminated && Enabled && Generation == generation;
    }

    /// The moment a tick starts: refused once the timer was disabled,
    /// re-enabled or is being destroyed since its cycle began.
    bool BeginTick(std::uint64_t generation) {
        std::lock_guard guard(Mutex);
        if (!Active(generation)) return false;
        TickThreads.push_back(std::this_thread::get_id());
        return true;
    }

    void EndTick() {
        {
            std::lock_guard guard(Mutex);
            const auto at =
                std::find(TickThreads.begin(), TickThreads.end(), std::this_thread::get_id());
            if (at != TickThreads.end()) TickThreads.erase(at);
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
    FThread = std::thread([this] { Run(); });
}

TqvtTimer::~TqvtTimer() {
    {
        std::lock_guard guard(FShared->Mutex);
        const auto self = std::this_thread::get_id();
        if (self == FThread.get_id() ||
            std::find(FShared->TickThreads.begin(), FShared->TickThreads.end(), self) !=
                FShared->TickThreads.end()) {
            AbortDestroyedInOwnTick();
        }
        FShared->Terminated = true;
    }
    FShared->Cond.notify_all();
    try {
        // In the main thread this serves the queue, so that a synchronized
        // tick in flight can finish and release the timer's thread.
        WaitForThread(FThread);
    } catch (...) {
        // A queued method of someone else failed while we waited; a
        // destructor has nowhere to report it.
    }
    // A tick queued to the main thread may still be running there when the
    // timer is destroyed elsewhere; it holds `this`, so wait for it.
    std::unique_lock lock(FShared->Mutex);
    FShared->Cond.wait(lock, [this] { return FShared->TickThreads.empty(); });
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
    if (!OnTimer) return;
    try {
        OnTimer(this);
    } catch (const std::exception& e) {
        if (!OnException) throw;
        OnException(this, e);
    }
}

void TqvtTimer::RunTick(std::uint64_t generation) {
    if (!FShared->BeginTick(generation)) return;
    TTickScope scope(*FShared);
    DoTimer();
}

void TqvtTimer::Run() {
    TShared& shared = *FShared;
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
                    RunTick(generation);
                    break;
                case neAsynchronous:
                    QueueToMainThread([sharedRef = FShared, timer = this, generation] {
                        {
                            std::lock_guard guard(sharedRef->Mutex);
                            sharedRef->TickQueued = false;
                        }
                        sharedRef->Cond.notify_all();
                        // The timer may be gone by now; BeginTick refuses then,
                        // before anything touches it.
                        if (!sharedRef->BeginTick(generation)) return;
                        TTickScope scope(*sharedRef);
                        timer->DoTimer();
                    });
                    break;
                case neSynchronous:
                    SynchronizeWithMainThread([this, generation] { RunTick(generation); });
                    break;
            }
        } catch (const std::exception& e) {
            // Raised again by the tick: the cycle ends and the timer goes on.
            if (OnException) {
                try {
                    OnException(this, e);
                } catch (...) {
                    // A failing exception handler must not end the timer's thread.
                }
            }
        } catch (...) {
            // Not a std::exception: nothing to hand to OnException.
        }
        lock.lock();
    }
}

}  // namespace qvt
