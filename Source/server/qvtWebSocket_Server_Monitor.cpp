// The watchdog's self-monitor: the server connects to itself with the
// library's own client component and restarts when the handshake does not
// complete in time, over TLS when the binding it checks speaks TLS. Besides
// the load balancer's unit, the only place where the server uses the client.
#include "server/qvtWebSocket_Server_Monitor.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "server/qvtWebSocket_Server.h"

namespace qvt {

namespace detail {

namespace {

/// An address that listens everywhere is reached through the loopback.
bool IsAnyAddress(const std::string& ip) {
    return ip.empty() || ip == "0.0.0.0" || ip == "::" || ip == "0:0:0:0:0:0:0:0";
}

}  // namespace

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

bool RunMonitorCheck(TqvtWSComponent_Server& aServer, const TMonitorCheck& aCheck) {
    const std::string secret = aCheck.Secret();
    if (secret.empty() || aServer.IsDestroying()) return true;
    // A check in the main thread serves the main-thread queue while it
    // waits, where the next tick's check may be waiting already.
    if (aCheck.Running != nullptr && aCheck.Running->exchange(true)) return true;
    struct TRunning {
        std::atomic<bool>* Flag;
        ~TRunning() {
            if (Flag != nullptr) Flag->store(false);
        }
    } running{aCheck.Running};

    const std::optional<TMonitorTarget> target = aCheck.Target(secret);
    if (!target) return true;
    const bool answered = MonitorConnects(*target, aCheck.TimeOut);
    // Not when the server was stopped or restarted during the check: that
    // stop was meant, or the restart already happened.
    if (!answered && !aServer.IsDestroying() && aCheck.Secret() == secret) aCheck.Restart();
    return answered;
}

}  // namespace detail

bool TqvtWSServer_Indy_Base::DoMonitorCheck() {
    detail::TMonitorCheck check;
    check.Secret = [this] { return WatchDogMonitorSecret(); };
    // A zero time-out would fail every check and restart the server at every tick.
    check.TimeOut = SecondsToMs(std::max(WatchDog().Monitor.TimeOut, 1));
    check.Running = &FMonitorRunning;
    check.Restart = [this] { RunWatchDogThread(true); };
    check.Target = [this](const std::string& aSecret) -> std::optional<detail::TMonitorTarget> {
        // The binding that listens now, with the port the system gave it: the
        // configured port may be 0 or differ from `Port`.
        const std::vector<TqvtSocketBinding> listening = ListeningBindings();
        if (listening.empty()) return std::nullopt;  // stopped meanwhile: the next tick starts it
        // With TLS on one port only, that port is the one to check.
        const std::int32_t sslPort = FSSLOptions.Port;
        const auto tlsBinding = std::find_if(
            listening.begin(), listening.end(),
            [&](const TqvtSocketBinding& b) { return FSSL && sslPort != 0 && b.Port == sslPort; });
        const TqvtSocketBinding& binding =
            tlsBinding != listening.end() ? *tlsBinding : listening.front();
        detail::TMonitorTarget target;
        target.Host = binding.IP;
        target.IPVersion = binding.IPVersion;
        target.Port = binding.Port;
        target.Path = "/" + aSecret;
        target.TLS = IsSSLPort(binding.Port);
        target.Version = FSSLOptions.Version;
        target.APIVersion = FSSLOptions.OpenSSL_Options.APIVersion;
        return target;
    };
    return detail::RunMonitorCheck(*this, check);
}

}  // namespace qvt
