// Option classes that the server and the client components share: plain value
// holders with their defaults, each with an `Assign` that copies every value,
// nested option objects included. The server-only and client-only options
// derive from these in their own units.
//
// A component owns each option object by value and never replaces it: its
// setter calls `Assign`, so references to a nested object stay valid. Where a
// component starts from values other than the class defaults, the class
// offers them as `ComponentDefaults()` (or `ServerDefaults()`), which the
// component assigns in its constructor.
//
// None of these holders has a lock: a component writes its options from one
// thread (normally before it is activated) and reads them when it needs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"

namespace qvt {

/// Largest frame or message a connection reads unless its component's
/// `MaxMessageSize` option says otherwise.
inline constexpr std::uint64_t DefaultMaxMessageSize = std::uint64_t{64} * 1024 * 1024;

struct TqvtTCPKeepAlive {
    bool Enabled = false;
    std::int32_t Interval = 0;  // milliseconds between probes
    std::int32_t Time = 0;      // milliseconds of silence before the first probe

    void Assign(const TqvtTCPKeepAlive& source) { *this = source; }
    /// What a server or client component starts with: off, 1 s, 2 h.
    [[nodiscard]] static TqvtTCPKeepAlive ComponentDefaults() { return {false, 1000, 7200000}; }
};

struct TqvtTCPLogFile {
    bool Enabled = false;
    std::string FileName;

    void Assign(const TqvtTCPLogFile& source) { *this = source; }
};
using TqvtWSLogFile = TqvtTCPLogFile;

struct TqvtTCPThrottle {
    std::int32_t BitsPerSec = 0;
    bool Enabled = false;

    void Assign(const TqvtTCPThrottle& source) { *this = source; }
};
using TqvtWSThrottle = TqvtTCPThrottle;

struct TqvtTCPOpenSSL_Options {
    TwsOpenSSLAPI APIVersion = oslAPI_1_0;

    void Assign(const TqvtTCPOpenSSL_Options& source) { *this = source; }
};
using TqvtOpenSSLClient_Options = TqvtTCPOpenSSL_Options;

struct TqvtTCPTLS_Options_Base {
    std::string CertFile;
    std::string KeyFile;
    std::string Password;
    std::string RootCertFile;
    bool VerifyCertificate = false;
    std::int32_t VerifyDepth = 0;
    TwsTLSVersions Version = tlsUndefined;

    void Assign(const TqvtTCPTLS_Options_Base& source) { *this = source; }
};

struct TqvtTCPTLS_Options : TqvtTCPTLS_Options_Base {
    std::vector<std::string> ALPNProtocols;  // offered in this order
    TwsTLSIOHandler IOHandler = iohOpenSSL;
    TqvtOpenSSLClient_Options OpenSSL_Options;

    /// Copies the base's values as well as the ALPN list and the OpenSSL options.
    void Assign(const TqvtTCPTLS_Options& source) { *this = source; }
};
using TqvtWSTLS_Options = TqvtTCPTLS_Options;

struct TqvtTCPProxy_Options {
    bool Enabled = false;
    std::string Host;
    std::string Password;
    std::int32_t Port = 0;
    TwsProxy ProxyType = pxyHTTP;
    std::string Username;

    void Assign(const TqvtTCPProxy_Options& source) { *this = source; }
};

struct TqvtTCPWatchDog_Options {
    std::int32_t Attempts = 0;  // 0 = unlimited
    bool Enabled = false;
    std::int32_t Interval = 60;  // seconds

    void Assign(const TqvtTCPWatchDog_Options& source) { *this = source; }
};
using TqvtWSWatchDog_Options = TqvtTCPWatchDog_Options;

/// A client retries sooner than a server restarts, hence its own interval.
struct TqvtWSWatchDogClient_Options : TqvtWSWatchDog_Options {
    TqvtWSWatchDogClient_Options() { Interval = 10; }

    void Assign(const TqvtWSWatchDogClient_Options& source) { *this = source; }
};

struct TqvtWSWatchDogMonitorServer_Options {
    bool Enabled = false;
    std::int32_t TimeOut = 10;  // seconds

    void Assign(const TqvtWSWatchDogMonitorServer_Options& source) { *this = source; }
};

struct TqvtWSWatchDogServer_Options : TqvtWSWatchDog_Options {
    TqvtWSWatchDogMonitorServer_Options Monitor;

    void Assign(const TqvtWSWatchDogServer_Options& source) { *this = source; }
};

struct TqvtWSHeartBeat_Options {
    bool Enabled = false;
    std::int32_t Interval = 0;  // seconds
    std::int32_t Timeout = 0;   // seconds; 0 = no time-out

    void Assign(const TqvtWSHeartBeat_Options& source) { *this = source; }
    /// What a server or client component starts with: off, every 300 s, no time-out.
    [[nodiscard]] static TqvtWSHeartBeat_Options ComponentDefaults() { return {false, 300, 0}; }
};

struct TqvtWSDrafts {
    bool Hixie76 = false;

    void Assign(const TqvtWSDrafts& source) { *this = source; }
};

struct TqvtWSSpecifications {
    TqvtWSDrafts Drafts;
    bool RFC6455 = false;
    bool RFC8441 = false;  // public but not part of a stored form

    void Assign(const TqvtWSSpecifications& source) { *this = source; }
    /// What a server or client component accepts from the start: RFC 6455
    /// and Hixie-76, not RFC 8441.
    [[nodiscard]] static TqvtWSSpecifications ComponentDefaults() {
        TqvtWSSpecifications result;
        result.Drafts.Hixie76 = true;
        result.RFC6455 = true;
        return result;
    }
};

struct TqvtWSQueue {
    TwsQueueMsgLevels Level = qmNone;

    void Assign(const TqvtWSQueue& source) { *this = source; }
};

struct TqvtWSQueueOptions {
    TqvtWSQueue Binary;
    TqvtWSQueue Ping;
    TqvtWSQueue Text;

    void Assign(const TqvtWSQueueOptions& source) { *this = source; }
};

struct TqvtWSAuthentication_Options {
    bool Enabled = false;

    void Assign(const TqvtWSAuthentication_Options& source) { *this = source; }
};

struct TqvtWSAuthentication_Session {
    bool Enabled = false;

    void Assign(const TqvtWSAuthentication_Session& source) { *this = source; }
};

struct TqvtWSAuthentication_URL {
    bool Enabled = false;

    void Assign(const TqvtWSAuthentication_URL& source) { *this = source; }
};

struct TqvtWSAuthentication_Basic {
    bool Enabled = false;

    void Assign(const TqvtWSAuthentication_Basic& source) { *this = source; }
};

struct TqvtWSAuthentication_Token {
    bool Enabled = false;
    std::string AuthName = "Bearer";  // scheme word of the "Authorization" header
    std::string AuthToken;

    void Assign(const TqvtWSAuthentication_Token& source) { *this = source; }
};

struct TqvtWSConnections_Options {
    bool Enabled = false;
    std::int32_t CacheSize = 0;   // remembered look-ups per bucket
    std::int32_t GroupLevel = 0;  // leading GUID characters that pick the bucket

    void Assign(const TqvtWSConnections_Options& source) { *this = source; }
};

struct TqvtWSChannels_Options {
    bool Enabled = false;

    void Assign(const TqvtWSChannels_Options& source) { *this = source; }
};

struct TqvtWSConnectionsFree_Options {
    bool Enabled = true;
    std::int32_t Interval = 60;  // seconds

    void Assign(const TqvtWSConnectionsFree_Options& source) { *this = source; }
};

struct TqvtWSOptimization_Options {
    TqvtWSConnections_Options Connections;
    TqvtWSChannels_Options Channels;
    TqvtWSConnectionsFree_Options ConnectionsFree;

    void Assign(const TqvtWSOptimization_Options& source) { *this = source; }
    /// What a server starts with: connection registry (100 cached look-ups
    /// per bucket, buckets by the first GUID character) and channel list on.
    [[nodiscard]] static TqvtWSOptimization_Options ServerDefaults() {
        TqvtWSOptimization_Options result;
        result.Connections = {true, 100, 1};
        result.Channels.Enabled = true;
        return result;
    }
};

}  // namespace qvt
