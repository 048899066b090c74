#include "server/qvtWebSocket_Server_Shared.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "client/qvtWebSocket_WSClient.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "core/qvtWebSocket_Helpers.h"
#include "server/qvtWebSocket_Server_ConnectionMixin.h"

namespace qvt {

namespace {

/// An address that listens everywhere is reached through the loopback.
bool IsAnyAddress(const std::string& ip) {
    return ip.empty() || ip == "0.0.0.0" || ip == "::" || ip == "0:0:0:0:0:0:0:0";
}

}  // namespace

namespace detail {

// --- heartbeat ------------------------------------------------------------------------------

void CheckHeartBeatTimeouts(TqvtWSComponent_Server& aServer,
                            const std::vector<std::shared_ptr<TqvtWSConnection>>& aTargets,
                            std::int64_t aInterval, std::int64_t aTimeout) {
    using std::chrono::system_clock;
    // Whole seconds between two times, without sign.
    const auto secondsBetween = [](system_clock::time_point a, system_clock::time_point b) {
        return std::chrono::duration_cast<std::chrono::seconds>(a > b ? a - b : b - a).count();
    };
    const auto now = system_clock::now();
    for (const auto& connection : aTargets) {
        if (!connection) continue;
        const TwsTransport transport = connection->Transport();
        if (transport != trpRFC6455 && transport != trpHixie76 && transport != trpFlash &&
            transport != trpRFC8441) {
            continue;
        }
        const auto* server = dynamic_cast<const TqvtWSConnectionServer_Shared*>(connection.get());
        // Its handler keeps it alive; and one already dropped is reported once only.
        if ((server != nullptr && server->CustomHeartBeat()) || connection->Disconnected()) {
            continue;
        }
        const auto lastPing = connection->LastPing();
        // A connection never pinged has no pong to miss.
        if (lastPing == system_clock::time_point{}) continue;
        if (secondsBetween(lastPing, connection->LastPong()) < aTimeout) {
            connection->SetFirstPing({});
            continue;
        }
        bool expired = aInterval >= aTimeout && secondsBetween(now, lastPing) >= aTimeout;
        if (!expired && aTimeout >= aInterval) {
            const auto firstPing = connection->FirstPing();
            expired = firstPing != system_clock::time_point{} &&
                      secondsBetween(now, firstPing) >= aTimeout;
        }
        if (expired) aServer.NotifyConnectionException(connection, MsgHeartBeatTimeout, nullptr);
    }
}

// --- monitor ----------------------------------------------------------------------------------

bool MonitorConnects(const TMonitorTarget& aTarget, std::int32_t aTimeOut) {
    TqvtWebSocketClient client;
    client.SetNotifyEvents(neNoSync);
    if (IsAnyAddress(aTarget.Host)) {
        // An IPv6 socket listens for IPv6 only: its loopback is ::1.
        const bool v6 = aTarget.Host.find(':') != std::string::npos ||
                        (aTarget.Host.empty() && aTarget.IPVersion == TqvtIPVersion::IPv6);
        client.SetHost(v6 ? "::1" : "127.0.0.1");
        if (v6) client.SetIPVersion(TqvtIPVersion::IPv6);
    } else {
        client.SetHost(aTarget.Host);
        if (aTarget.Host.find(':') != std::string::npos) client.SetIPVersion(TqvtIPVersion::IPv6);
    }
    client.SetPort(aTarget.Port);
    client.Options().SetParameters(aTarget.Path);
    client.SetTLS(aTarget.TLS);
    client.TLSOptions().Version = aTarget.Version;
    client.TLSOptions().OpenSSL_Options.APIVersion = aTarget.APIVersion;
    client.SetConnectTimeout(aTimeOut);
    client.SetReadTimeout(aTimeOut);
    const bool answered = client.Connect(aTimeOut);
    client.SetActive(false);
    return answered;
}

// --- watchdog -------------------------------------------------------------------------------

void TWatchDogLife::Run(const std::shared_ptr<TWatchDogLife>& aLife, TwsNotifyEvent aMode,
                        std::function<void()> aTick) {
    if (aMode == neNoSync) {
        aTick();
        return;
    }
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
        repaired = !aCheck();
    }
    if (repaired) {
        aCount();
    } else {
        aServer.SetWatchDogAttempts(0);
    }
}

// --- server threads ------------------------------------------------------------------------

void TServerThreads::Run(std::function<void()> aWork) {
    std::lock_guard guard(FLock);
    // Threads that finished are joined here, so that none lingers.
    std::erase_if(FThreads, [](TThread& entry) {
        if (!entry.Done->load()) return false;
        entry.Thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(aWork), done] {
        work();
        done->store(true);
    });
    FThreads.push_back({std::move(thread), std::move(done)});
}

void TServerThreads::JoinAll() {
    std::vector<TThread> threads;
    {
        std::lock_guard guard(FLock);
        threads.swap(FThreads);
    }
    // A stop thread waits for connection threads that may be waiting for
    // the main thread: in the main thread the queue is served meanwhile.
    for (auto& entry : threads) {
        try {
            WaitForThread(entry.Thread);
        } catch (...) {
            // A queued method of the application failed meanwhile; the
            // threads are joined all the same, and nobody is left to tell.
        }
    }
}

}  // namespace detail

}  // namespace qvt
