// What both server lines share for keeping themselves alive: the heartbeat
// time-out test, the self-monitor's client, the watchdog's hold on its
// server and tick, and the threads of Start, Stop and ReStart.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"
#include "net/qvtNet_Types.h"

namespace qvt {

class TqvtWSComponent_Server;
class TqvtWSConnection;

namespace detail {

// --- heartbeat, monitor, watchdog, threads --------------------------------------------

/**
 * Reports "HeartBeat Timeout exceeded." for each WebSocket connection (RFC
 * 6455, Hixie-76, Flash, RFC 8441) whose pongs stopped; see the TCP server's
 * `OnHeartBeatTimeoutEvent` for the rule. Other transports, connections whose
 * heartbeat a handler took over and connections never pinged are left alone.
 */
void CheckHeartBeatTimeouts(TqvtWSComponent_Server& aServer,
                            const std::vector<std::shared_ptr<TqvtWSConnection>>& aTargets,
                            std::int64_t aInterval, std::int64_t aTimeout);

/// Where the self-monitor connects.
struct TMonitorTarget {
    std::string Host;  // an any-address is reached through the loopback of its family
    TqvtIPVersion IPVersion = TqvtIPVersion::IPv4;  // the binding's, for an empty Host
    std::uint16_t Port = 0;
    std::string Path;  // the request path, with the secret
    bool TLS = false;  // the binding speaks TLS: so does the client, unverified
    TwsTLSVersions Version = tlsUndefined;
    TwsOpenSSLAPI APIVersion = oslAPI_1_0;
};

/**
 * Connects a client component of the library's own (`neNoSync`, no
 * handlers) and waits up to `aTimeOut` milliseconds for the handshake; the
 * client is closed and freed in every case. True when the handshake completed.
 */
[[nodiscard]] bool MonitorConnects(const TMonitorTarget& aTarget, std::int32_t aTimeOut);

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

/**
 * The threads of `Start`, `Stop` and `ReStart`: each runs its work once;
 * finished ones are joined when the next one starts, the rest by `JoinAll`
 * (and the destructor). Any thread may start one.
 */
class TServerThreads {
public:
    TServerThreads() = default;
    ~TServerThreads() { JoinAll(); }
    TServerThreads(const TServerThreads&) = delete;
    TServerThreads& operator=(const TServerThreads&) = delete;

    void Run(std::function<void()> aWork);
    void JoinAll();

private:
    struct TThread {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    std::mutex FLock;
    std::vector<TThread> FThreads;  // under FLock
};

}  // namespace detail

}  // namespace qvt
