// The watchdog's self-monitor, shared by both server lines: where it
// connects and one check's steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/codec/qvtWebSocket_Types.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "net/qvtNet_Types.h"

namespace qvt {

namespace detail {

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

/// What one self-monitor check asks of its server.
struct TMonitorCheck {
    /// The monitor secret as it stands; empty while stopped.
    std::function<std::string()> Secret;
    /// Where the check connects with `aSecret`; none: nothing to check now.
    std::function<std::optional<TMonitorTarget>(const std::string& aSecret)> Target;
    /// Restarts the server after a failed check.
    std::function<void()> Restart;
    /// Milliseconds the handshake may take.
    std::int32_t TimeOut = 0;
    /// With it, a check that starts while another is under way passes at once.
    std::atomic<bool>* Running = nullptr;
};

/**
 * One check of `DoMonitorCheck`: none without a secret or while the server
 * is destroyed (true); else connects to the target, waiting up to
 * `TimeOut`, and restarts the server
 * when that fails, unless it was destroyed, stopped or restarted meanwhile.
 * True when the server answered.
 */
[[nodiscard]] bool RunMonitorCheck(TqvtWSComponent_Server& aServer, const TMonitorCheck& aCheck);

}  // namespace detail

}  // namespace qvt
