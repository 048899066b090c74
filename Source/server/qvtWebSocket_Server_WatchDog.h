// The servers' watchdog tick: what it repairs, and its hold on a server
// whose ticks run in the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/codec/qvtWebSocket_Types.h"
#include "core/qvtWebSocket_ComponentServer.h"

namespace qvt {

namespace detail {

/**
 * The watchdog's hold on its server: a tick queued to the main thread runs
 * only while the server lives, under the lock, so `End` (at destruction)
 * waits for a running one and later ones find none.
 */
class TWatchDogLife {
public:
    /// Runs `aTick` at once with `neNoSync`, else queued to the main thread.
    static void Run(const std::shared_ptr<TWatchDogLife>& aLife, TwsNotifyEvent aMode,
                    std::function<void()> aTick);
    void End();

private:
    std::recursive_mutex FLock;
    bool FAlive = true;  // under FLock
};

/**
 * One watchdog tick's work: a stopped server is started (`aStart`), a
 * running one checked by `aCheck` when the monitor is on (false: the check
 * failed and restarted it). Only ticks that had to start or restart the
 * server use up `Attempts` (`aCount`); a healthy tick starts the count
 * afresh, so that a server that runs well keeps its watchdog.
 */
void WatchDogTick(TqvtWSComponent_Server& aServer, bool aActive, bool aMonitor,
                  const std::function<void()>& aStart, const std::function<bool()>& aCheck,
                  const std::function<void()>& aCount);

}  // namespace detail

}  // namespace qvt
