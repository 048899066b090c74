// The option holders of the WebSocket client component: request options,
// authentication, load balancer, proxy and outgoing queues. Plain values,
// each with an `Assign` that copies every value; the component owns one of
// each and copies into it from its setters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/qvtWebSocket_Options.h"

namespace qvt {

class TqvtHTTPComponentClient_OAuth;

/// How the client asks for its connection and treats it afterwards.
class TqvtWSOptionsClient {
public:
    /// Deactivating sends a close frame first.
    bool CleanDisconnect = false;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    /// The Origin header; empty sends the host name.
    std::string Origin;
    bool RaiseDisconnectExceptions = true;
    /// Copied to the connection; RFC 6455 text is checked as UTF-8 either way.
    bool ValidateUTF8 = false;
    /// Largest frame and message (after decompression) the connection reads;
    /// beyond it the connection is closed with 1009.
    std::uint64_t MaxMessageSize = DefaultMaxMessageSize;

    /// The request path and query; always begins with "/" (an empty value
    /// reads as "/"), and the prefixed form is kept.
    [[nodiscard]] const std::string& Parameters() {
        if (FParameters.empty() || FParameters.front() != '/') FParameters = "/" + FParameters;
        return FParameters;
    }
    void SetParameters(std::string value) { FParameters = std::move(value); }

    void Assign(const TqvtWSOptionsClient& source) { *this = source; }

private:
    std::string FParameters;
};

struct TqvtWSAuthenticationClient_Session : TqvtWSAuthentication_Session {
    // Filled by the session request.
    std::string ID;
    std::string Extensions;
    std::string Protocols;

    void Assign(const TqvtWSAuthenticationClient_Session& source) { *this = source; }
};

struct TqvtWSAuthenticationClient_URL : TqvtWSAuthentication_URL {
    TqvtWSAuthenticationClient_URL() { Enabled = true; }

    void Assign(const TqvtWSAuthenticationClient_URL& source) { *this = source; }
};

/// A token sent in the request; with `OAuth` the connect first obtains it
/// from that component.
struct TqvtWSAuthenticationClient_Token : TqvtWSAuthentication_Token {
    std::shared_ptr<TqvtHTTPComponentClient_OAuth> OAuth;

    void Assign(const TqvtWSAuthenticationClient_Token& source) { *this = source; }
};

/// What the client sends to prove who it is.
struct TqvtWSAuthenticationClient_Options : TqvtWSAuthentication_Options {
    TqvtWSAuthenticationClient_URL URL;
    std::string Password;
    TqvtWSAuthenticationClient_Session Session;
    TqvtWSAuthentication_Basic Basic;
    TqvtWSAuthenticationClient_Token Token;
    std::string User;

    void Assign(const TqvtWSAuthenticationClient_Options& source) { *this = source; }
};

/// A balancer that names the server to connect to.
struct TqvtWSLoadBalancerClient_Options {
    bool Enabled = false;
    std::string Host;
    std::int32_t Port = 0;
    std::vector<std::string> Servers;

    void Assign(const TqvtWSLoadBalancerClient_Options& source) { *this = source; }
};

/// An HTTP CONNECT or SOCKS proxy to reach the server through.
struct TqvtWSProxy_Options : TqvtTCPProxy_Options {
    TqvtWSProxy_Options() { Port = 8080; }

    void Assign(const TqvtWSProxy_Options& source) { *this = source; }
};

/// Levels of the client's outgoing queues; `qmNone` sends at once.
struct TqvtWSQueueClient_Options : TqvtWSQueueOptions {
    void Assign(const TqvtWSQueueClient_Options& source) { *this = source; }
};

}  // namespace qvt
