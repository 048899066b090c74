// Option classes that only the server component has: dispatcher and
// connection settings, fallbacks, authentication, pooling, TLS, I/O handler,
// load balancer and HTTP/2 settings. Plain value holders with their defaults,
// each with an `Assign` that copies every value, nested objects in place and
// object references as references. Shared option classes are in
// core/qvtWebSocket_Options.h; which change takes effect when is the
// server's business.
//
// Where the server starts from values other than the class defaults, the
// class offers them as `ServerDefaults()`, which the server assigns in its
// constructor. No lock: the server writes its options from one thread and
// reads them when it needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"
#include "core/qvtWebSocket_Options.h"

namespace qvt {

class TqvtHTTPComponentServer_OAuth2;

struct TqvtWSOptionsServer {
    static constexpr std::int32_t DefaultWriteTimeOut = 10000;

    bool CleanDisconnect = false;                              // copied to each connection
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;  // copied to each connection
    bool HTMLFiles = true;        // serve the built-in ".html" and ".css" files
    bool JavascriptFiles = true;  // serve the built-in ".js" files
    /// Milliseconds; above 0: the send time-out of each accepted socket, so
    /// that a write to a peer that stopped reading fails (and drops that
    /// peer) instead of holding up a broadcast for ever. 0: no time-out.
    std::int32_t WriteTimeOut = DefaultWriteTimeOut;
    bool RaiseDisconnectExceptions = true;  // copied to each connection
    bool ValidateUTF8 = false;              // copied to each connection (RFC 6455 text is
                                            // checked as UTF-8 either way)
    /// Largest frame and message (after decompression) a connection reads;
    /// beyond it the connection is closed with 1009. Copied to each connection.
    std::uint64_t MaxMessageSize = DefaultMaxMessageSize;

    /// Milliseconds of quiet that end the gathering of a first request, and
    /// each connection's read wait; never below 1.
    [[nodiscard]] std::int32_t ReadTimeOut() const { return FReadTimeOut; }
    /// A value of 0 or less is stored as 1, so that no reader ever sees it.
    void SetReadTimeOut(std::int32_t value) { FReadTimeOut = value < 1 ? 1 : value; }

    void Assign(const TqvtWSOptionsServer& source) { *this = source; }

private:
    std::int32_t FReadTimeOut = 10;
};

struct TqvtWSSecurity_Options {
    /// Comma-separated origin masks ("*" any run, "?" one character, case
    /// ignored); empty accepts every origin.
    std::string OriginsAllowed;

    void Assign(const TqvtWSSecurity_Options& source) { *this = source; }
};

using TqvtWSQueueServer_Options = TqvtWSQueueOptions;

struct TqvtWSAuthenticationServer_URL : TqvtWSAuthentication_URL {
    void Assign(const TqvtWSAuthenticationServer_URL& source) { *this = source; }
};

struct TqvtWSAuthenticationServer_Session : TqvtWSAuthentication_Session {
    void Assign(const TqvtWSAuthenticationServer_Session& source) { *this = source; }
};

struct TqvtWSAuthenticationServer_Basic : TqvtWSAuthentication_Basic {
    void Assign(const TqvtWSAuthenticationServer_Basic& source) { *this = source; }
};

struct TqvtWSAuthenticationServer_OAuth {
    /// Validates bearer tokens when set; a reference, shared with its owner.
    std::shared_ptr<TqvtHTTPComponentServer_OAuth2> OAuth2;

    void Assign(const TqvtWSAuthenticationServer_OAuth& source) { *this = source; }
};

struct TqvtWSAuthenticationServer_Options : TqvtWSAuthentication_Options {
    bool AllowNonAuth = false;           // kept and copied; the dispatcher does not consult it
    std::vector<std::string> AuthUsers;  // lines "user=password"
    TqvtWSAuthenticationServer_URL URL;
    TqvtWSAuthenticationServer_Session Session;
    TqvtWSAuthenticationServer_Basic Basic;
    TqvtWSAuthenticationServer_OAuth OAuth;

    /// Copies `Enabled`, the methods, the OAuth 2 reference, `AllowNonAuth`
    /// and the lines of `AuthUsers`.
    void Assign(const TqvtWSAuthenticationServer_Options& source) { *this = source; }
    /// What a server starts with: chain off, URL and session methods on.
    [[nodiscard]] static TqvtWSAuthenticationServer_Options ServerDefaults() {
        TqvtWSAuthenticationServer_Options result;
        result.URL.Enabled = true;
        result.Session.Enabled = true;
        return result;
    }
};

struct TqvtWSFallBack_Flash {
    std::string Domain = "*";
    bool Enabled = false;
    std::string Ports = "*";

    void Assign(const TqvtWSFallBack_Flash& source) { *this = source; }
};

struct TqvtWSFallBack_SSE {
    bool Enabled = false;
    /// Seconds; sent as `Retry` x 1000 milliseconds in the "retry: " field.
    std::int32_t Retry = 3000;

    void Assign(const TqvtWSFallBack_SSE& source) { *this = source; }
};

struct TqvtWSFallBack_Options {
    TqvtWSFallBack_Flash Flash;
    TqvtWSFallBack_SSE ServerSentEvents;

    void Assign(const TqvtWSFallBack_Options& source) { *this = source; }
};

struct TqvtWSThreadPool_Options {
    std::int32_t MaxThreads = 0;
    std::int32_t PoolSize = 0;

    void Assign(const TqvtWSThreadPool_Options& source) { *this = source; }
    /// What a server starts with: a pool of 32, no thread limit.
    [[nodiscard]] static TqvtWSThreadPool_Options ServerDefaults() { return {0, 32}; }
};

struct TqvtWSIOHandler_IOCP_Options {
    std::int32_t IOCPThreads = 8;
    std::int32_t TimeOut = 10000;  // milliseconds
    std::int32_t WorkOpThreads = 32;

    void Assign(const TqvtWSIOHandler_IOCP_Options& source) { *this = source; }
};

struct TqvtWSIOHandler_Options {
    TqvtWSIOHandler_IOCP_Options IOCP;
    TwsIOHandler IOHandlerType = iohDefault;

    void Assign(const TqvtWSIOHandler_Options& source) { *this = source; }
};

struct TqvtWSLoadBalancerServer_Options {
    bool AutoRegisterBindings = false;  // report the server's own bindings
    std::int32_t AutoRestart = 0;       // seconds; above 0: the balancer client's watchdog interval
    bool Enabled = false;
    std::string Host;
    std::int32_t Port = 0;
    std::vector<std::string> Bindings;  // extra bindings, one a line: "scheme:host:port"
    std::string Guid;                   // server identity reported to the balancer

    void Assign(const TqvtWSLoadBalancerServer_Options& source) { *this = source; }
};

struct TqvtOpenSSLServer_Options : TqvtTCPOpenSSL_Options {
    bool ECDHE = false;

    void Assign(const TqvtOpenSSLServer_Options& source) { *this = source; }
};

struct TqvtWSSSL_Options : TqvtTCPTLS_Options_Base {
    TqvtOpenSSLServer_Options OpenSSL_Options;
    std::int32_t Port = 0;  // 0: TLS on every binding; else the only TLS port

    void Assign(const TqvtWSSSL_Options& source) { *this = source; }
};

struct TqvtHTTP2ServerEvents {
    bool OnConnect = false;     // an HTTP/2 connection raises the component's OnConnect
    bool OnDisconnect = false;  // ... and its OnDisconnect

    void Assign(const TqvtHTTP2ServerEvents& source) { *this = source; }
};

/// The server's HTTP/2 SETTINGS, copied into every accepted connection.
struct TqvtHTTP2ServerSettings {
    bool EnableConnectProtocol = false;  // not published
    bool EnablePush = true;
    std::int32_t HeaderTableSize = 4096;
    std::int32_t InitialWindowSize = 65535;
    std::int32_t MaxConcurrentStreams = 2147483647;
    std::int32_t MaxFrameSize = 16384;
    std::int32_t MaxHeaderListSize = 2147483647;

    /// Copies all seven values, `EnableConnectProtocol` included.
    void Assign(const TqvtHTTP2ServerSettings& source) { *this = source; }
    bool operator==(const TqvtHTTP2ServerSettings&) const = default;
};

struct TqvtWSHTTP2Server_Options {
    bool Enabled = false;  // answer ALPN "h2"
    TqvtHTTP2ServerEvents Events;
    TqvtHTTP2ServerSettings Settings;

    void Assign(const TqvtWSHTTP2Server_Options& source) { *this = source; }
};

}  // namespace qvt
