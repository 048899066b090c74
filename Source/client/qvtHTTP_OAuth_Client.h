// Base of OAuth client components: the authorization server's settings, a
// local HTTP listener for the redirect, and the token events. How a token is
// obtained (`Start`, the listener's requests) is left to a concrete client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/qvtWebSocket_Component.h"

namespace qvt {

class TqvtTCPServer;
class TqvtTCPContext;
class TqvtHTTPComponentClient_OAuth;

struct TqvtHTTPOAuth_AuthorizationServer {
    std::string AuthURL;
    std::vector<std::string> Scope;  // one scope per line
    std::string TokenURL;

    void Assign(const TqvtHTTPOAuth_AuthorizationServer& source) { *this = source; }
    /// The scope lines, each trimmed, joined by single blanks (empty lines left out).
    [[nodiscard]] std::string ScopeText() const;
};

struct TqvtHTTPOAuth_LocalServerOptions {
    std::string IP = "127.0.0.1";
    std::int32_t Port = 8080;
    std::string RedirectURL;  // empty: built from `IP` and `Port`

    void Assign(const TqvtHTTPOAuth_LocalServerOptions& source) { *this = source; }
    /// `RedirectURL` when set, else "http://" + `IP` + ":" + `Port`.
    [[nodiscard]] std::string URL() const;
};

/// One request to the local listener, as read.
struct TqvtHTTPRequestInfo {
    std::string Command;      // the method, e.g. "GET"
    std::string URI;          // the request target as sent
    std::string Document;     // the target up to "?"
    std::string QueryParams;  // the target after "?", undecoded
    std::string Version;
    std::vector<std::pair<std::string, std::string>> Headers;  // in order received
    std::string Body;
    std::string RemoteIP;
};

/// The answer the listener writes; the defaults make an empty 200 page.
struct TqvtHTTPResponseInfo {
    std::int32_t ResponseNo = 200;
    std::string ContentType = "text/html; charset=utf-8";
    std::string ContentText;
    std::vector<std::pair<std::string, std::string>> CustomHeaders;  // e.g. Location
};

using TqvtOnAuthTokenError =
    std::function<void(TqvtHTTPComponentClient_OAuth* Sender, const std::string& Error,
                       const std::string& ErrorDescription, const std::string& Data)>;
using TqvtOnAuthToken =
    std::function<void(TqvtHTTPComponentClient_OAuth* Sender, const std::string& TokenType,
                       const std::string& Token, const std::string& Data)>;

class TqvtHTTPComponentClient_Base : public TqvtComponent_Base {};

/**
 * Base of OAuth clients. A concrete client's `Start` returns at once; later
 * exactly one of `OnAuthToken` or `OnAuthTokenError` is raised, from any
 * thread. `Stop` ends the local listener.
 *
 * Threads: the options are set before `Start`. The events may be assigned
 * while an exchange runs only through `SetAuthTokenEvents`; the raisers copy
 * them under the same lock and call them outside it. The listener's requests
 * reach `OnCommandGetEvent` in the listener's connection threads, one thread
 * per request; `Stop` must not be called from there (the listener cannot
 * wait for its own thread), so a client that ends the listener after the
 * redirect does so from a thread of its own.
 */
class TqvtHTTPComponentClient_OAuth : public TqvtHTTPComponentClient_Base {
public:
    /// Bounds of the listener, so that a hostile local peer costs little.
    static constexpr std::size_t MaxRequestHead = std::size_t{16} * 1024;
    static constexpr std::size_t MaxRequestBody = std::size_t{64} * 1024;
    static constexpr int RequestTimeoutMs = 10000;  // a request must be complete by then
    static constexpr int MaxListenerConnections = 16;

    TqvtHTTPComponentClient_OAuth();
    /// Stops the listener. A concrete client whose exchange runs in a thread
    /// of its own ends that thread in its own destructor.
    ~TqvtHTTPComponentClient_OAuth() override;

    TqvtOnAuthTokenError OnAuthTokenError;
    TqvtOnAuthToken OnAuthToken;
    /// Assigns both events under the lock that the raisers take.
    void SetAuthTokenEvents(TqvtOnAuthToken onAuthToken, TqvtOnAuthTokenError onAuthTokenError);

    [[nodiscard]] const TqvtHTTPOAuth_AuthorizationServer& AuthorizationServerOptions() const {
        return FAuthorizationServerOptions;
    }
    [[nodiscard]] TqvtHTTPOAuth_AuthorizationServer& AuthorizationServerOptions() {
        return FAuthorizationServerOptions;
    }
    void SetAuthorizationServerOptions(const TqvtHTTPOAuth_AuthorizationServer& value) {
        FAuthorizationServerOptions.Assign(value);
    }
    [[nodiscard]] const TqvtHTTPOAuth_LocalServerOptions& LocalServerOptions() const {
        return FLocalServerOptions;
    }
    [[nodiscard]] TqvtHTTPOAuth_LocalServerOptions& LocalServerOptions() {
        return FLocalServerOptions;
    }
    void SetLocalServerOptions(const TqvtHTTPOAuth_LocalServerOptions& value) {
        FLocalServerOptions.Assign(value);
    }

    /// The local listener is listening.
    [[nodiscard]] bool LocalServerActive() const;

    /// Begins obtaining a token; returns at once.
    virtual void Start() = 0;
    /// Ends the local listener.
    virtual void Stop();

protected:
    /// A request to the local listener; fill `response`. An exception here is
    /// answered with status 500.
    virtual void OnCommandGetEvent(const TqvtHTTPRequestInfo& request,
                                   TqvtHTTPResponseInfo& response) = 0;
    /// When not listening: binds `LocalServerOptions.IP` and `Port` and
    /// listens. Raises `EqvtCouldNotBindSocket` when it cannot.
    virtual void DoStartLocalServer();
    /// When listening: stops and forgets the binding.
    virtual void DoStopLocalServer();
    /// Raises `OnAuthToken`.
    virtual void DoAuthToken(const std::string& tokenType, const std::string& token,
                             const std::string& data);
    /// Raises `OnAuthTokenError`.
    virtual void DoAuthTokenError(const std::string& error, const std::string& errorDescription,
                                  const std::string& data);

private:
    void ServeRequest(TqvtTCPContext& context);

    TqvtHTTPOAuth_AuthorizationServer FAuthorizationServerOptions;
    TqvtHTTPOAuth_LocalServerOptions FLocalServerOptions;
    std::mutex FEventLock;                   // guards the two events against `SetAuthTokenEvents`
    mutable std::mutex FServerLock;          // one start or stop of the listener at a time
    std::unique_ptr<TqvtTCPServer> FServer;  // made on first use
};

}  // namespace qvt
