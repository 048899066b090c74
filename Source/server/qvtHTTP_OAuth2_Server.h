// The OAuth 2 authorization server of the authorization-code grant: the
// authorization endpoint (a sign-in page, then a redirect back to the
// application with a code), the token endpoint (codes and refresh tokens
// exchanged for bearer tokens) and the validation of bearer tokens. It works
// on requests a server connection has already read and answers through that
// connection's HTTP replies; handing requests to it is the caller's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/codec/qvtHTTP_OAuth2_Request.h"
#include "core/qvtWebSocket_Queues.h"
#include "server/qvtHTTP_OAuth_Server.h"

namespace qvt {

class TqvtWSConnection_Base_Indy;

enum TqvtOAuth2CurrentState : std::uint8_t {
    oat2RequestAuthorization,  // the sign-in page was served
    oat2AuthorizationCode,     // a sign-in was attempted; the code may be exchanged
    oat2AccessToken            // the code was exchanged; refreshes keep this state
};

struct TqvtHTTPOAuth2Server_Authorization {
    bool Enabled = true;
    std::string URL = "/qvt/oauth2/auth";
    void Assign(const TqvtHTTPOAuth2Server_Authorization& source) { *this = source; }
};

struct TqvtHTTPOAuth2Server_Token {
    bool Enabled = true;
    std::string URL = "/qvt/oauth2/token";
    /// Seconds an authorization code may wait for its exchange after the sign-in.
    std::int32_t CodeLifetime = 600;
    void Assign(const TqvtHTTPOAuth2Server_Token& source) { *this = source; }
};

struct TqvtHTTPOAuth2Server_Options {
    TqvtHTTPOAuth2Server_Authorization Authorization;
    TqvtHTTPOAuth2Server_Token Token;
    void Assign(const TqvtHTTPOAuth2Server_Options& source) {
        Authorization.Assign(source.Authorization);
        Token.Assign(source.Token);
    }
};

/// The credentials a user signed in with.
struct TqvtHTTPOAuth2Authentication {
    std::string User;
    std::string Password;
};

/**
 * An access token with its refresh token and expiry. Texts are made on first
 * read (two new GUID texts joined, lower case: 64 hexadecimal characters).
 * Locked: any thread may call.
 */
class TqvtHTTPOAuth2AccessToken {
public:
    using TClock = std::chrono::system_clock;

    TqvtHTTPOAuth2AccessToken() = default;
    TqvtHTTPOAuth2AccessToken(const TqvtHTTPOAuth2AccessToken&) = delete;
    TqvtHTTPOAuth2AccessToken& operator=(const TqvtHTTPOAuth2AccessToken&) = delete;
    virtual ~TqvtHTTPOAuth2AccessToken() = default;

    [[nodiscard]] std::string AccessToken();
    [[nodiscard]] std::string RefreshToken();
    [[nodiscard]] TClock::time_point Expires() const;
    void SetExpires(TClock::time_point value);
    /// Whole seconds from now until `Expires` (truncated) when it is later
    /// than now; otherwise -1, also for a token never issued.
    [[nodiscard]] std::int32_t ExpiresIn() const;

    /// Clears both texts (made anew on the next read) and sets `Expires`.
    virtual void DoNewToken(TClock::time_point aExpires);
    /// Clears only the access token and sets `Expires`.
    virtual void DoRefreshToken(TClock::time_point aExpires);

private:
    mutable std::mutex FLock;
    std::string FAccessToken;
    std::string FRefreshToken;
    TClock::time_point FExpires{};  // the epoch: never issued
};

/**
 * One authorization request, keyed by its `ID` (two new GUID texts joined,
 * lower case, made by the constructor). Any thread may call: every field is
 * read and changed under the request's own lock, which a caller may also
 * hold (`Lock`) to make several steps one. Lock order: the requests list,
 * then a request, then its app or token.
 */
class TqvtHTTPOAuth2Request : public TqvtQueueItemBase {
public:
    TqvtHTTPOAuth2Request();

    /// The request's lock (re-entrant); hold it to read or change several fields at once.
    [[nodiscard]] std::recursive_mutex& Lock() const { return FLock; }

    /// The application; held, so it outlives its unregistering while the request lives.
    [[nodiscard]] std::shared_ptr<TqvtHTTPOAuthApp> App() const;
    void SetApp(std::shared_ptr<TqvtHTTPOAuthApp> value);
    [[nodiscard]] TqvtHTTPOAuth2Authentication Authentication() const;
    void SetAuthentication(const TqvtHTTPOAuth2Authentication& value);
    /// One new GUID text in lower case (32 hexadecimal characters), made on first read.
    [[nodiscard]] std::string AuthorizationCode();
    [[nodiscard]] std::string Client_Id() const;
    void SetClient_Id(std::string value);
    [[nodiscard]] std::string Redirect_URI() const;
    void SetRedirect_URI(std::string value);
    [[nodiscard]] std::string Response_Type() const;
    void SetResponse_Type(std::string value);
    [[nodiscard]] std::string Scope() const;
    void SetScope(std::string value);
    [[nodiscard]] std::string State() const;
    void SetState(std::string value);
    [[nodiscard]] TqvtOAuth2CurrentState CurrentState() const;
    void SetCurrentState(TqvtOAuth2CurrentState value);
    /// The token, made on first use; it lives as long as the request.
    [[nodiscard]] TqvtHTTPOAuth2AccessToken& Token();

    /// A new token that expires the app's `ExpiresIn` seconds from now.
    /// Without an app throws `TqvtWSException` ("Application is not Assigned.").
    void NewToken();
    /// A new access token (the refresh token stays), expiring as for `NewToken`.
    void RefreshToken();

    /// When the authorization page made the request.
    [[nodiscard]] std::chrono::steady_clock::time_point Created() const { return FCreated; }
    /// When the code was handed out (the sign-in); the epoch before.
    [[nodiscard]] std::chrono::steady_clock::time_point CodeIssued() const;
    void SetCodeIssued(std::chrono::steady_clock::time_point value);
    /// A refused exchange ends the code for good: no later exchange takes it.
    [[nodiscard]] bool CodeEnded() const;
    void EndCode();

private:
    [[nodiscard]] TqvtHTTPOAuth2AccessToken::TClock::time_point ExpiresFromNow() const;

    mutable std::recursive_mutex FLock;
    std::shared_ptr<TqvtHTTPOAuthApp> FApp;
    TqvtHTTPOAuth2Authentication FAuthentication;
    std::string FAuthorizationCode;
    std::string FClient_Id;
    std::string FRedirect_URI;
    std::string FResponse_Type;
    std::string FScope;
    std::string FState;
    TqvtOAuth2CurrentState FCurrentState = oat2RequestAuthorization;
    std::unique_ptr<TqvtHTTPOAuth2AccessToken> FToken;
    std::chrono::steady_clock::time_point FCodeIssued{};
    bool FCodeEnded = false;
    const std::chrono::steady_clock::time_point FCreated = std::chrono::steady_clock::now();
};

/**
 * The locked keyed list of authorization requests. A request handed out
 * stays valid while held, also after it has left the list.
 */
class TqvtHTTPOAuth2Requests : public TqvtQueue {
public:
    /// The request with that `ID`, or null.
    [[nodiscard]] std::shared_ptr<TqvtHTTPOAuth2Request> GetRequest(const std::string& aID) const;
    /// The first request, from the oldest, whose code equals `aCode`; every
    /// request passed gets its code made.
    [[nodiscard]] std::shared_ptr<TqvtHTTPOAuth2Request> GetRequestByAuthorizationCode(
        const std::string& aCode);
    /// The first request, from the oldest, whose token's refresh token equals
    /// `aRefreshToken`; every request passed gets its token and refresh token made.
    [[nodiscard]] std::shared_ptr<TqvtHTTPOAuth2Request> GetRequestByRefreshToken(
        const std::string& aRefreshToken);

    /// Requests that have not reached their access token are forgotten after
    /// this long, and at most this many are kept (the oldest go first): a
    /// page request needs only a public client id, so without a bound anyone
    /// could grow the list for ever.
    static constexpr std::chrono::minutes PendingLifetime{10};
    static constexpr std::size_t MaxPending = 4096;
    /// Adds a request made by the authorization page, within those bounds.
    void AddPending(const std::shared_ptr<TqvtHTTPOAuth2Request>& aRequest);
};

class TqvtHTTPComponentServer_OAuth2;

using TqvtOAuth2BeforeRequestEvent = std::function<void(
    TqvtHTTPComponentServer_OAuth2* Sender, TqvtWSConnection_Base_Indy* aConnection,
    const TqvtHeaderLines& aHeaders, bool& Cancel)>;
using TqvtOAuth2BeforeDispatchPageEvent = std::function<void(
    TqvtHTTPComponentServer_OAuth2* Sender, TqvtHTTPOAuth2Request* OAuth2, std::string& HTML)>;
using TqvtOAuth2AuthenticationEvent = std::function<void(
    TqvtWSConnection_Base_Indy* Connection, TqvtHTTPOAuth2Request* OAuth2, const std::string& aUser,
    const std::string& aPassword, bool& Authenticated)>;
/// `OAuth2` is null when no request matched the code or refresh token.
using TqvtOAuth2AfterTokenEvent = std::function<void(
    TqvtHTTPComponentServer_OAuth2* Sender, TqvtWSConnection_Base_Indy* Connection,
    TqvtHTTPOAuth2Request* OAuth2, const std::string& aResponse)>;
using TqvtOAuth2AfterValidateAccessTokenEvent = std::function<void(
    TqvtHTTPComponentServer_OAuth2* Sender, TqvtWSConnection_Base_Indy* Connection,
    TqvtHTTPOAuth2Request* OAuth2, bool& IsValid)>;

/**
 * The authorization server. Any connection thread may call `DoProcessHTTP`
 * and `IsOAuth2TokenValid` at once; events run in the calling thread, and a
 * handler's exception reaches the caller. Set the events and options before
 * requests arrive. Pointers handed to events are valid during the call.
 */
class TqvtHTTPComponentServer_OAuth2 : public TqvtHTTPComponentServer_OAuth {
public:
    TqvtHTTPComponentServer_OAuth2();
    ~TqvtHTTPComponentServer_OAuth2() override;

    [[nodiscard]] TqvtHTTPOAuth2Server_Options& OAuth2Options() { return FOAuth2Options; }
    /// Copies the values into the component's own options.
    void SetOAuth2Options(const TqvtHTTPOAuth2Server_Options& value) {
        FOAuth2Options.Assign(value);
    }
    /// The authorization requests; created on first use, freed with the component.
    [[nodiscard]] TqvtHTTPOAuth2Requests& Requests();

    /**
     * Answers the request in `aHeaders` (request line first; a form body
     * after the first empty line) on `aConnection` when it is a GET on the
     * authorization URL or a POST on the token URL. True when it was such a
     * request (answered, also with 404 "Not Found", or cancelled by
     * `OnOAuth2BeforeRequest`); false, with nothing written, otherwise. An
     * empty "code" or "refresh_token" gets the JSON error reply and counts as
     * answered.
     */
    bool DoProcessHTTP(TqvtWSConnection_Base_Indy* aConnection, const TqvtHeaderLines& aHeaders);

    /// The bearer token of `aHeaders` is valid (see the token overload);
    /// false without an "Authorization" line or with an empty token.
    bool IsOAuth2TokenValid(TqvtWSConnection_Base_Indy* aConnection,
                            const TqvtHeaderLines& aHeaders);
    /**
     * True when `OnOAuth2BeforeRequest` cancels, or when a request in state
     * `oat2AccessToken` has that access token and `OnOAuth2AfterValidateAccessToken`
     * leaves it valid. Requests with expired tokens found on the way leave
     * the list. The handler runs under the requests list's lock.
     */
    bool IsOAuth2TokenValid(TqvtWSConnection_Base_Indy* aConnection, const std::string& aToken);

    TqvtOAuth2BeforeRequestEvent OnOAuth2BeforeRequest;
    TqvtOAuth2BeforeDispatchPageEvent OnOAuth2BeforeDispatchPage;
    TqvtOAuth2AuthenticationEvent OnOAuth2Authentication;
    TqvtOAuth2AfterTokenEvent OnOAuth2AfterAccessToken;
    TqvtOAuth2AfterTokenEvent OnOAuth2AfterRefreshToken;
    TqvtOAuth2AfterValidateAccessTokenEvent OnOAuth2AfterValidateAccessToken;

private:
    bool ServeAuthorizationPage(TqvtWSConnection_Base_Indy* aConnection,
                                const detail::TOAuth2Params& aParams);
    bool SignIn(TqvtWSConnection_Base_Indy* aConnection, const detail::TOAuth2Params& aParams);
    bool ProcessTokenRequest(TqvtWSConnection_Base_Indy* aConnection,
                             const TqvtHeaderLines& aHeaders);
    /// `aFailed` tells whether the reply refuses a request that was found.
    [[nodiscard]] std::string AccessTokenReply(TqvtHTTPOAuth2Request* aRequest,
                                               const detail::TOAuth2Params& aParams,
                                               const std::string& aCode, bool& aFailed);
    [[nodiscard]] std::string RefreshTokenReply(TqvtHTTPOAuth2Request* aRequest,
                                                const detail::TOAuth2Params& aParams,
                                                const std::string& aRefreshToken);
    bool BeforeRequest(TqvtWSConnection_Base_Indy* aConnection, const TqvtHeaderLines& aHeaders);

    TqvtHTTPOAuth2Server_Options FOAuth2Options;
    std::mutex FRequestsLock;  // guards the creation of FRequests
    std::unique_ptr<TqvtHTTPOAuth2Requests> FRequests;
};

}  // namespace qvt
