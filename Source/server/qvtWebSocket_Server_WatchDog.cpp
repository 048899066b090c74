/*
 * Runs a watchdog tick at once or through the main thread's queue, and counts or clears attempts
 * by what the tick found.
 */
#include "server/qvtWebSocket_Server_WatchDog.h"

#include <utility>

#include "core/qvtWebSocket_Helpers.h"

namespace qvt {

namespace detail {

void TWatchDogLife::Run(const std::shared_ptr<TWatchDogLife>& aLife, TwsNotifyEvent aMode,
                        std::function<void()> aTick) {
    if (aMode == neNoSync) {
        aTick();
        return;
    }
    // The closure's own shared pointer keeps the lock and the flag alive until it has run, even if
    // the server is gone.
    QueueToMainThread([life = aLife, tick = std::move(aTick)] {
        std::lock_guard guard(life->FLock);
        if (life->FAlive) tick();
    });
}

void TWatchDogLife::End() {
    // Waits for a tick running in the main thread; later ones find none.
    std::lock_guard guard(FLock);
    FAlive = false;
}

void WatchDogTick(TqvtWSComponent_Server& aServer, bool aActive, bool aMonitor,
                  const std::function<void()>& aStart, const std::function<bool()>& aCheck,
                  const std::function<void()>& aCount) {
    bool repaired = false;
    if (!aActive) {
        aStart();
        repaired = true;
    } else if (aMonitor) {
        // With the monitor off, a running server passes unchecked and its attempts return to 0.
        repaired = !aCheck();
    }
    if (repaired) {
        aCount();
    } else {
        aServer.SetWatchDogAttempts(0);
    }
}

}  // namespace detail

}  // namespace qvt
