// One timer of a component (heartbeat, heartbeat time-out, watchdog,
// connections-free): created by its first start, reconfigured by later
// starts, and released so that a stop issued from inside the timer's own
// tick never destroys the timer under its running tick.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"

namespace qvt {

class TqvtTimer;

namespace detail {

/**
 * A slot that holds at most one `TqvtTimer`. Any thread may call it, also a
 * tick of its own timer. A timer released from inside its own tick (in the
 * tick's thread) is only disabled there and destroyed later: at the next
 * start or release made outside that tick, or with the slot. Timers are
 * never destroyed while the slot's lock is held, so a tick may call back.
 */
class TComponentTimer {
public:
    using TTick = std::function<void()>;
    using TTickException = std::function<void(const std::exception& e)>;

    /// A snapshot of the timer, for inspection.
    struct TState {
        bool Exists = false;
        bool Enabled = false;
        std::int32_t Interval = 0;  // milliseconds
        TwsNotifyEvent NotifyEvents = neNoSync;
    };

    TComponentTimer(TTick onTick, TTickException onException);
    ~TComponentTimer();
    TComponentTimer(const TComponentTimer&) = delete;
    TComponentTimer& operator=(const TComponentTimer&) = delete;

    /**
     * Creates the timer when there is none, with `intervalMs` and `mode`.
     * An existing timer takes `intervalMs` only when `updateInterval` (from
     * its next cycle). Then the timer is enabled when its interval is above
     * zero and disabled otherwise: a timer without an interval would tick
     * without pause.
     */
    void Start(std::int32_t intervalMs, TwsNotifyEvent mode, bool updateInterval);
    /// Disables the timer when there is one; it stays for the next start.
    void Disable();
    /// Disables the timer and lets it go; false when there was none.
    bool Release();
    /// Passes a new notify mode to the timer when there is one.
    void SetNotifyEvents(TwsNotifyEvent mode);
    [[nodiscard]] bool Enabled() const;
    [[nodiscard]] TState State() const;

private:
    /// Destroys the released timers whose tick is not running in this thread.
    void Purge();
    /// Hands `timer` to `Purge` or keeps it back when its tick runs in this thread.
    void Retire(std::unique_ptr<TqvtTimer> timer);

    TTick FOnTick;
    TTickException FOnException;
    mutable std::mutex FLock;  // guards the two fields below
    std::unique_ptr<TqvtTimer> FTimer;
    std::vector<std::unique_ptr<TqvtTimer>> FRetired;
};

}  // namespace detail
}  // namespace qvt
