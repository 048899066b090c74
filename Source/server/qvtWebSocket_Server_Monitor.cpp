// The watchdog's self-monitor: the server connects to itself with the
// library's own client component and restarts when the handshake does not
// complete in time, over TLS when the binding it checks speaks TLS. The only
// place where the server uses the client.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "server/qvtWebSocket_Server.h"
#include "server/qvtWebSocket_Server_Shared.h"

namespace qvt {

bool TqvtWSServer_Indy_Base::DoMonitorCheck() {
    const std::string secret = WatchDogMonitorSecret();
    if (secret.empty() || IsDestroying()) return true;
    // A check in the main thread serves the main-thread queue while it
    // waits, where the next tick's check may be waiting already.
    if (FMonitorRunning.exchange(true)) return true;
    struct TRunning {
        std::atomic<bool>& Flag;
        ~TRunning() { Flag.store(false); }
    } running{FMonitorRunning};

    // The binding that listens now, with the port the system gave it: the
    // configured port may be 0 or differ from `Port`.
    const std::vector<TqvtSocketBinding> listening = ListeningBindings();
    if (listening.empty()) return true;  // stopped meanwhile: the next tick starts it
    // With TLS on one port only, that port is the one to check.
    const std::int32_t sslPort = FSSLOptions.Port;
    const auto tlsBinding = std::find_if(
        listening.begin(), listening.end(),
        [&](const TqvtSocketBinding& b) { return FSSL && sslPort != 0 && b.Port == sslPort; });
    const TqvtSocketBinding& binding =
        tlsBinding != listening.end() ? *tlsBinding : listening.front();

    // A zero time-out would fail every check and restart the server at every tick.
    const std::int32_t timeOut = SecondsToMs(std::max(WatchDog().Monitor.TimeOut, 1));
    detail::TMonitorTarget target;
    target.Host = binding.IP;
    target.IPVersion = binding.IPVersion;
    target.Port = binding.Port;
    target.Path = "/" + secret;
    target.TLS = IsSSLPort(binding.Port);
    target.Version = FSSLOptions.Version;
    target.APIVersion = FSSLOptions.OpenSSL_Options.APIVersion;
    const bool answered = detail::MonitorConnects(target, timeOut);
    // Not when the server was stopped or restarted during the check: that
    // stop was meant, or the restart already happened.
    if (!answered && !IsDestroying() && WatchDogMonitorSecret() == secret) {
        RunWatchDogThread(true);
    }
    return answered;
}

}  // namespace qvt
