// The library's HTTP client: plain HTTP and HTTPS over libcurl, with the
// library's TLS options, an optional traffic log and an optional OAuth bearer
// token. The WebSocket client uses it for the session request and the
// load-balancer lookup.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/qvtHTTP_OAuth_Client.h"
#include "core/qvtWebSocket_Options.h"
#include "net/qvtNet_Exception.h"

namespace qvt {

struct TqvtHttpLogFile {
    std::string FileName;

    void Assign(const TqvtHttpLogFile& source) { *this = source; }
};

/// The TLS options of the HTTP client. Assigning from any TLS options copies
/// the certificate, key, password, root certificate, version, verification,
/// I/O handler and ALPN values; `VerifyDepth` and `OpenSSL_Options` stay.
struct TqvtIdHTTPTLS_Options : TqvtTCPTLS_Options {
    void Assign(const TqvtTCPTLS_Options& source);
};

struct TqvtHTTPAuthentication_Token {
    /// The OAuth client that supplies the bearer token (none: no token).
    std::shared_ptr<TqvtHTTPComponentClient_OAuth> OAuth;
    std::int32_t ReadTimeout = 60000;  // milliseconds to wait for the token

    void Assign(const TqvtHTTPAuthentication_Token& source) { *this = source; }
};

struct TqvtIdHTTPAuthentication_Options {
    TqvtHTTPAuthentication_Token Token;

    void Assign(const TqvtIdHTTPAuthentication_Options& source) { *this = source; }
};

/// An HTTP proxy that the requests go through; no `ProxyServer`: none.
struct TqvtHTTPProxyParams {
    std::string ProxyServer;
    std::int32_t ProxyPort = 0;
    std::string ProxyUsername;  // empty: no proxy authorization
    std::string ProxyPassword;

    void Assign(const TqvtHTTPProxyParams& source) { *this = source; }
};

/// What the next requests send besides the method and URL.
struct TqvtHTTPRequestHeaders {
    std::string UserAgent;
    std::string ContentType;                 // of a request body; empty: none sent
    std::vector<std::string> CustomHeaders;  // whole lines "Name: value"
};

/// The HTTP status of a failed request (400 and above).
class EqvtHTTPProtocolException : public EqvtNetException {
public:
    EqvtHTTPProtocolException(std::int32_t errorCode, const std::string& statusLine,
                              std::string errorMessage)
        : EqvtNetException(statusLine),
          FErrorCode(errorCode),
          FErrorMessage(std::move(errorMessage)) {}
    [[nodiscard]] std::int32_t ErrorCode() const noexcept { return FErrorCode; }
    /// The body of the answer.
    [[nodiscard]] const std::string& ErrorMessage() const noexcept { return FErrorMessage; }

private:
    std::int32_t FErrorCode;
    std::string FErrorMessage;
};

/**
 * HTTP client. Every request runs, before it is sent: the bearer token step
 * (`DoRequestAuthToken`), the log set-up and the TLS set-up.
 *
 * A URL that begins with "https" (any case) goes over TLS, done by libcurl's
 * own OpenSSL with the values of `TLSOptions` (either I/O handler choice);
 * ALPN is negotiated by libcurl for HTTP/1.1 and cannot be set from the
 * options' list. Redirects are not followed. An answer of 400 and above
 * raises `EqvtHTTPProtocolException`; a connection or TLS failure raises
 * `EqvtNetException` with libcurl's text; an answer body above
 * `MaxResponseSize` is refused.
 *
 * One request at a time per object; the OAuth component may deliver its token
 * from any thread, also after this object is gone.
 */
class TqvtIdHTTP {
public:
    static constexpr std::size_t MaxResponseSize = std::size_t{16} * 1024 * 1024;

    TqvtIdHTTP();
    virtual ~TqvtIdHTTP();
    TqvtIdHTTP(const TqvtIdHTTP&) = delete;
    TqvtIdHTTP& operator=(const TqvtIdHTTP&) = delete;

    [[nodiscard]] bool Log() const { return FLog; }
    /// Turning the log off closes the log file at once.
    void SetLog(bool value);
    [[nodiscard]] const TqvtHttpLogFile& LogOptions() const { return FLogOptions; }
    void SetLogOptions(const TqvtHttpLogFile& value) { FLogOptions.Assign(value); }
    [[nodiscard]] TqvtIdHTTPTLS_Options& TLSOptions() { return FTLSOptions; }
    void SetTLSOptions(const TqvtTCPTLS_Options& value) { FTLSOptions.Assign(value); }
    [[nodiscard]] TqvtIdHTTPAuthentication_Options& Authentication() { return FAuthentication; }
    void SetAuthentication(const TqvtIdHTTPAuthentication_Options& value) {
        FAuthentication.Assign(value);
    }

    [[nodiscard]] TqvtHTTPRequestHeaders& Request() { return FRequest; }
    [[nodiscard]] TqvtHTTPProxyParams& ProxyParams() { return FProxyParams; }
    /// Milliseconds a request may go without receiving anything before it
    /// fails (counted in whole seconds, rounded up); 0 or less: no limit.
    [[nodiscard]] std::int32_t ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(std::int32_t value) { FReadTimeout = value; }

    /// Each returns the answer's body (`Head` none).
    std::string Get(const std::string& url);
    std::string Post(const std::string& url, const std::string& body);
    std::string Put(const std::string& url, const std::string& body);
    std::string Delete(const std::string& url);
    void Head(const std::string& url);

    /// Of the last answer: status code (0 before any), status line, header lines.
    [[nodiscard]] std::int32_t ResponseCode() const { return FResponseCode; }
    [[nodiscard]] const std::string& ResponseText() const { return FResponseText; }
    [[nodiscard]] const std::vector<std::string>& ResponseHeaders() const {
        return FResponseHeaders;
    }

    /// A TLS set-up is held (made by an HTTPS request, dropped by any other).
    [[nodiscard]] bool HasTLSHandler() const { return FTLSHandler.has_value(); }

protected:
    /// The private key's password; `TLSOptions.Password` here.
    virtual std::string OnGetTLSPassword();
    /// Stores the token that the OAuth component delivers (any thread).
    virtual void OnAuthTokenEvent(const std::string& tokenType, const std::string& token);
    /// Records the error (any thread); the request waiting for a token
    /// raises it as "Error %s. %s". Raised in the reporting thread instead,
    /// it would end the process from a thread that cannot catch it.
    virtual void OnAuthTokenErrorEvent(const std::string& error,
                                       const std::string& errorDescription);
    /// With an OAuth component: obtains a token when none is held (waiting up
    /// to `Token.ReadTimeout`), then adds its authorization line once.
    virtual void DoRequestAuthToken();
    /// The step every method goes through.
    virtual std::string DoRequest(const std::string& method, const std::string& url,
                                  const std::string* body);

private:
    struct TLogFile;
    /// Reaches this object from the OAuth component's thread while it lives.
    struct TOwnerLink {
        std::mutex Lock;
        TqvtIdHTTP* Owner = nullptr;
    };

    void SetUpLog();
    void SetUpTLS(const std::string& url);

    bool FLog = false;
    TqvtHttpLogFile FLogOptions;
    TqvtIdHTTPTLS_Options FTLSOptions;
    TqvtIdHTTPAuthentication_Options FAuthentication;
    TqvtHTTPRequestHeaders FRequest;
    TqvtHTTPProxyParams FProxyParams;
    std::int32_t FReadTimeout = 0;
    std::unique_ptr<TLogFile> FLogFile;                // the log intercept, while `Log`
    std::optional<TqvtIdHTTPTLS_Options> FTLSHandler;  // the TLS set-up in use

    mutable std::mutex FTokenLock;  // guards the token fields below
    std::condition_variable FTokenChanged;
    std::string FTokenType;
    std::string FToken;
    std::string FTokenError;     // reported and not yet raised by a request
    std::string FAddedAuthLine;  // the authorization line this client added last
    std::shared_ptr<TOwnerLink> FOwnerLink;

    std::int32_t FResponseCode = 0;
    std::string FResponseText;
    std::vector<std::string> FResponseHeaders;
};

}  // namespace qvt
