/*
 * Runs one restartable timer behind a lock and puts off its destruction while its own tick is on
 * the calling thread's stack. `Start` creates or re-enables the timer, `Release` moves it to the
 * retired ones, and `Purge` destroys those. A thread-local list, filled by a scope mark around
 * both callbacks, tells `Purge` which timers have to wait.
 */
#include "core/qvtWebSocket_ComponentTimer.h"

#include <algorithm>
#include <utility>

#include "core/qvtBase_Timer.h"

namespace qvt::detail {

namespace {

// Timers whose tick (or tick-exception handler) runs in this thread now,
// innermost last: such a timer must not be destroyed by this thread.
thread_local std::vector<const TqvtTimer*> tTicking;

class TTickMark {
public:
    explicit TTickMark(const TqvtTimer* timer) { tTicking.push_back(timer); }
    ~TTickMark() { tTicking.pop_back(); }
    TTickMark(const TTickMark&) = delete;
    TTickMark& operator=(const TTickMark&) = delete;
};

bool TickingHere(const TqvtTimer* timer) {
    return std::find(tTicking.begin(), tTicking.end(), timer) != tTicking.end();
}

}  // namespace

TComponentTimer::TComponentTimer(TTick onTick, TTickException onException)
    : FOnTick(std::move(onTick)), FOnException(std::move(onException)) {}

// The timer callbacks capture this slot, so no timer may outlive it: whatever `Release` kept back
// is destroyed here too.
TComponentTimer::~TComponentTimer() {
    static_cast<void>(Release());
    std::vector<std::unique_ptr<TqvtTimer>> retired;
    {
        std::lock_guard guard(FLock);
        retired.swap(FRetired);
    }
    // Each timer's destructor waits for its thread.
    retired.clear();
}

void TComponentTimer::Start(std::int32_t intervalMs, TwsNotifyEvent mode, bool updateInterval) {
    // `Purge` takes the same non-recursive lock, so it has to finish before the guard below.
    Purge();
    std::lock_guard guard(FLock);
    if (!FTimer) {
        FTimer = std::make_unique<TqvtTimer>();
        FTimer->SetNotifyEvents(mode);
        FTimer->SetInterval(intervalMs);
        FTimer->OnTimer = [this](TqvtTimer* sender) {
            const TTickMark mark(sender);
            if (FOnTick) FOnTick();
        };
        FTimer->OnException = [this](TqvtTimer* sender, const std::exception& e) {
            const TTickMark mark(sender);
            if (FOnException) FOnException(e);
        };
    } else if (updateInterval) {
        FTimer->SetInterval(intervalMs);
    }
    // Judges the timer's own interval, not the argument. With a timer at 5000 ms, `Start(0, mode,
    // false)` keeps 5000 and enables it; with `updateInterval` true it becomes 0 and the timer is
    // disabled.
    FTimer->SetEnabled(FTimer->Interval() > 0);
}

void TComponentTimer::Disable() {
    std::lock_guard guard(FLock);
    if (FTimer) {
        FTimer->SetEnabled(false);
    }
}

bool TComponentTimer::Release() {
    std::unique_ptr<TqvtTimer> timer;
    {
        std::lock_guard guard(FLock);
        // Of two threads releasing at once, only one gets the timer and returns true.
        timer.swap(FTimer);
    }
    const bool existed = timer != nullptr;
    if (existed) {
        timer->SetEnabled(false);
        Retire(std::move(timer));
    }
    Purge();
    return existed;
}

void TComponentTimer::Retire(std::unique_ptr<TqvtTimer> timer) {
    std::lock_guard guard(FLock);
    FRetired.push_back(std::move(timer));
}

void TComponentTimer::Purge() {
    std::vector<std::unique_ptr<TqvtTimer>> done;
    {
        std::lock_guard guard(FLock);
        for (auto it = FRetired.begin(); it != FRetired.end();) {
            // A timer's destructor waits for its thread; called from that very thread it would
            // wait for itself, so the timer stays for a later purge.
            if (TickingHere(it->get())) {
                ++it;
            } else {
                done.push_back(std::move(*it));
                it = FRetired.erase(it);
            }
        }
    }
    // Outside the lock: a tick still running elsewhere may call this slot
    // while its timer's destructor waits for it.
    done.clear();
}

void TComponentTimer::SetNotifyEvents(TwsNotifyEvent mode) {
    std::lock_guard guard(FLock);
    if (FTimer) {
        FTimer->SetNotifyEvents(mode);
    }
}

bool TComponentTimer::Enabled() const {
    std::lock_guard guard(FLock);
    return FTimer && FTimer->Enabled();
}

TComponentTimer::TState TComponentTimer::State() const {
    std::lock_guard guard(FLock);
    TState state;
    if (FTimer) {
        state.Exists = true;
        state.Enabled = FTimer->Enabled();
        state.Interval = FTimer->Interval();
        state.NotifyEvents = FTimer->NotifyEvents();
    }
    return state;
}

}  // namespace qvt::detail
