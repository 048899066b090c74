/*
 * Runs the authorization-code grant on requests that a connection has already read. DoProcessHTTP
 * picks the endpoint: a GET on the authorization URL serves the sign-in page or handles its
 * answer, a POST on the token URL exchanges a code or a refresh token. A request object carries
 * one grant through its states, from page served, through code, to access token, and sits in a
 * shared list that connection threads search and prune. Each step relies on the state left by the
 * one before, so states are tested and changed under the request's lock. IsOAuth2TokenValid later
 * looks for a bearer token in that same list.
 */
#include "server/qvtHTTP_OAuth2_Server.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "server/qvtWebSocket_HTTPResponse.h"

namespace qvt {

namespace {

constexpr char PageResource[] = "QVT_HTML_OAUTH2_AUTHORIZATION";
constexpr char PageContentType[] = "text/html";
constexpr char ReplyContentType[] = "application/json";
// Compared exactly, letter case included, with the "request_type" query parameter; a GET on the
// authorization URL with any other value is treated as a request for the page.
constexpr char SignInMarker[] = "sign-in";

std::string LowerGuidText() {
    std::string text = NewGuidText();
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// Two GUID texts: 256 bits, of which 244 random.
std::string NewLongIdentity() {
    return LowerGuidText() + LowerGuidText();
}

// Does nothing without a connection, so the endpoints can run their whole logic with a null one.
void WriteNotFound(TqvtWSConnection_Base_Indy* aConnection) {
    if (aConnection != nullptr) aConnection->WriteHTTPStatus(404, "Not Found");
}

// Yields null when the list item is of another type or is null itself; the callers test for that
// before using the result. The pointer shares ownership with the list, so the object survives its
// removal while the caller holds it.
template <class T, class TList>
std::shared_ptr<T> ItemAs(const TList& item) {
    return std::dynamic_pointer_cast<T>(item);
}

}  // namespace

// --- access token ---------------------------------------------------------------

std::string TqvtHTTPOAuth2AccessToken::AccessToken() {
    std::lock_guard guard(FLock);
    // An empty text means "not made yet". Test and assignment share one lock, so two threads
    // reading at once get the same token.
    if (FAccessToken.empty()) FAccessToken = NewLongIdentity();
    return FAccessToken;
}

std::string TqvtHTTPOAuth2AccessToken::RefreshToken() {
    std::lock_guard guard(FLock);
    if (FRefreshToken.empty()) FRefreshToken = NewLongIdentity();
    return FRefreshToken;
}

TqvtHTTPOAuth2AccessToken::TClock::time_point TqvtHTTPOAuth2AccessToken::Expires() const {
    std::lock_guard guard(FLock);
    return FExpires;
}

void TqvtHTTPOAuth2AccessToken::SetExpires(TClock::time_point value) {
    std::lock_guard guard(FLock);
    FExpires = value;
}

std::int32_t TqvtHTTPOAuth2AccessToken::ExpiresIn() const {
    // Expires() takes FLock itself and std::mutex is not re-entrant, so this method must not hold
    // the lock when it calls it.
    const TClock::time_point expires = Expires();
    const TClock::time_point now = TClock::now();
    if (expires <= now) return -1;
    // Truncation means a token issued for 3600 seconds can already report 3599 a moment later, and
    // one with 0.4 seconds left reports 0. Callers that need a usable token must therefore test
    // for more than 0, not just for -1. The minimum is taken as long long before the cast, so a
    // far expiry gives 2147483647 instead of overflowing.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
    return static_cast<std::int32_t>(
        std::min<long long>(seconds, std::numeric_limits<std::int32_t>::max()));
}

// The new texts are not made here: the next AccessToken() and RefreshToken() calls do that. Texts
// handed out earlier stop matching at once, since look-ups compare with the current ones.
void TqvtHTTPOAuth2AccessToken::DoNewToken(TClock::time_point aExpires) {
    std::lock_guard guard(FLock);
    FAccessToken.clear();
    FRefreshToken.clear();
    FExpires = aExpires;
}

// Leaving FRefreshToken alone lets the client use the same refresh token again, while the previous
// access token no longer matches anything.
void TqvtHTTPOAuth2AccessToken::DoRefreshToken(TClock::time_point aExpires) {
    std::lock_guard guard(FLock);
    FAccessToken.clear();
    FExpires = aExpires;
}

// --- request --------------------------------------------------------------------

TqvtHTTPOAuth2Request::TqvtHTTPOAuth2Request() {
    // This ID goes into the sign-in page and comes back as the "id" parameter, which is how SignIn
    // finds the request again.
    SetID(NewLongIdentity());
}

// Like the other getters here, returns a copy taken under the lock. Two getters called in a row
// can see different moments unless the caller holds Lock() around both.
std::shared_ptr<TqvtHTTPOAuthApp> TqvtHTTPOAuth2Request::App() const {
    std::lock_guard guard(FLock);
    return FApp;
}

void TqvtHTTPOAuth2Request::SetApp(std::shared_ptr<TqvtHTTPOAuthApp> value) {
    std::lock_guard guard(FLock);
    FApp = std::move(value);
}

TqvtHTTPOAuth2Authentication TqvtHTTPOAuth2Request::Authentication() const {
    std::lock_guard guard(FLock);
    return FAuthentication;
}

void TqvtHTTPOAuth2Request::SetAuthentication(const TqvtHTTPOAuth2Authentication& value) {
    std::lock_guard guard(FLock);
    FAuthentication = value;
}

std::string TqvtHTTPOAuth2Request::AuthorizationCode() {
    std::lock_guard guard(FLock);
    // Made on demand, also when a search by code merely passes this request. Having a code
    // therefore says nothing about progress; CurrentState does.
    if (FAuthorizationCode.empty()) FAuthorizationCode = LowerGuidText();
    return FAuthorizationCode;
}

std::string TqvtHTTPOAuth2Request::Client_Id() const {
    std::lock_guard guard(FLock);
    return FClient_Id;
}

void TqvtHTTPOAuth2Request::SetClient_Id(std::string value) {
    std::lock_guard guard(FLock);
    FClient_Id = std::move(value);
}

std::string TqvtHTTPOAuth2Request::Redirect_URI() const {
    std::lock_guard guard(FLock);
    return FRedirect_URI;
}

void TqvtHTTPOAuth2Request::SetRedirect_URI(std::string value) {
    std::lock_guard guard(FLock);
    FRedirect_URI = std::move(value);
}

std::string TqvtHTTPOAuth2Request::Response_Type() const {
    std::lock_guard guard(FLock);
    return FResponse_Type;
}

void TqvtHTTPOAuth2Request::SetResponse_Type(std::string value) {
    std::lock_guard guard(FLock);
    FResponse_Type = std::move(value);
}

std::string TqvtHTTPOAuth2Request::Scope() const {
    std::lock_guard guard(FLock);
    return FScope;
}

void TqvtHTTPOAuth2Request::SetScope(std::string value) {
    std::lock_guard guard(FLock);
    FScope = std::move(value);
}

std::string TqvtHTTPOAuth2Request::State() const {
    std::lock_guard guard(FLock);
    return FState;
}

void TqvtHTTPOAuth2Request::SetState(std::string value) {
    std::lock_guard guard(FLock);
    FState = std::move(value);
}

TqvtOAuth2CurrentState TqvtHTTPOAuth2Request::CurrentState() const {
    std::lock_guard guard(FLock);
    return FCurrentState;
}

void TqvtHTTPOAuth2Request::SetCurrentState(TqvtOAuth2CurrentState value) {
    std::lock_guard guard(FLock);
    FCurrentState = value;
}

std::chrono::steady_clock::time_point TqvtHTTPOAuth2Request::CodeIssued() const {
    std::lock_guard guard(FLock);
    return FCodeIssued;
}

// The code's age is measured on the steady clock, so setting the system time does not stretch or
// shorten it. Token expiry, by contrast, is kept on the system clock.
void TqvtHTTPOAuth2Request::SetCodeIssued(std::chrono::steady_clock::time_point value) {
    std::lock_guard guard(FLock);
    FCodeIssued = value;
}

bool TqvtHTTPOAuth2Request::CodeEnded() const {
    std::lock_guard guard(FLock);
    return FCodeEnded;
}

void TqvtHTTPOAuth2Request::EndCode() {
    std::lock_guard guard(FLock);
    FCodeEnded = true;
}

TqvtHTTPOAuth2AccessToken& TqvtHTTPOAuth2Request::Token() {
    std::lock_guard guard(FLock);
    // FToken is set once and not replaced afterwards, since renewing changes the texts inside it.
    // That is why the returned reference stays good after the guard is released, for as long as
    // the request lives.
    if (!FToken) FToken = std::make_unique<TqvtHTTPOAuth2AccessToken>();
    return *FToken;
}

TqvtHTTPOAuth2AccessToken::TClock::time_point TqvtHTTPOAuth2Request::ExpiresFromNow() const {
    // Takes its own reference to the app, so the app cannot vanish between the test and the
    // ExpiresIn call.
    const std::shared_ptr<TqvtHTTPOAuthApp> app = App();
    if (!app) throw TqvtWSException(MsgOAuth2AppNotAssigned);
    return TqvtHTTPOAuth2AccessToken::TClock::now() + std::chrono::seconds(app->ExpiresIn());
}

void TqvtHTTPOAuth2Request::NewToken() {
    std::lock_guard guard(FLock);
    // Token() and, through ExpiresFromNow, App() lock FLock again, which works only because it is
    // a recursive mutex. Without an app the exception leaves before DoNewToken runs, so the texts
    // and expiry stay as they were.
    Token().DoNewToken(ExpiresFromNow());
}

void TqvtHTTPOAuth2Request::RefreshToken() {
    std::lock_guard guard(FLock);
    // Same locking and same exception as NewToken; the difference is that DoRefreshToken keeps the
    // refresh token.
    Token().DoRefreshToken(ExpiresFromNow());
}

// --- requests list ----------------------------------------------------------------

std::shared_ptr<TqvtHTTPOAuth2Request> TqvtHTTPOAuth2Requests::GetRequest(
    const std::string& aID) const {
    return ItemAs<TqvtHTTPOAuth2Request>(GetItem(aID));
}

std::shared_ptr<TqvtHTTPOAuth2Request> TqvtHTTPOAuth2Requests::GetRequestByAuthorizationCode(
    const std::string& aCode) {
    // The list stays locked during the search and each request's lock is taken inside it: list
    // first, then request. Taking the list's lock while holding a request's could deadlock against
    // this loop.
    TLocked items(*this);
    for (const TItem& item : *items) {
        auto request = ItemAs<TqvtHTTPOAuth2Request>(item);
        // State is not looked at, so a request still waiting for sign-in or already exchanged can
        // be returned too. AccessTokenReply has to sort those out.
        if (request && request->AuthorizationCode() == aCode) return request;
    }
    return nullptr;
}

std::shared_ptr<TqvtHTTPOAuth2Request> TqvtHTTPOAuth2Requests::GetRequestByRefreshToken(
    const std::string& aRefreshToken) {
    TLocked items(*this);
    for (const TItem& item : *items) {
        auto request = ItemAs<TqvtHTTPOAuth2Request>(item);
        // Requests that have not exchanged their code get a token object and a refresh token here
        // as well, so a match alone does not prove that a token was issued; RefreshTokenReply
        // checks the state.
        if (request && request->Token().RefreshToken() == aRefreshToken) return request;
    }
    return nullptr;
}

void TqvtHTTPOAuth2Requests::AddPending(const std::shared_ptr<TqvtHTTPOAuth2Request>& aRequest) {
    TItems dropped;  // freed after the list's lock is released
    {
        TLocked items(*this);
        const auto now = std::chrono::steady_clock::now();
        std::size_t pending = 0;
        // Counting down keeps erase simple: removing item i shifts only items already visited. The
        // test comes before the decrement, so the unsigned index stops at 0 and an empty list
        // skips the loop.
        for (std::size_t i = items->size(); i-- > 0;) {
            auto request = ItemAs<TqvtHTTPOAuth2Request>((*items)[i]);
            // Requests holding an access token are neither dropped nor counted here; they leave
            // through IsOAuth2TokenValid once expired.
            if (!request || request->CurrentState() == oat2AccessToken) continue;
            // The limit is MaxPending - 1 to leave room for the request added below. With 4096
            // pending, the newest 4095 are kept, the oldest is dropped, and the new one makes 4096
            // again. A request over 10 minutes old goes whatever the count.
            if (now - request->Created() > PendingLifetime || pending >= MaxPending - 1) {
                // From the newest down: what is over the count is the oldest.
                dropped.push_back(std::move((*items)[i]));
                items->erase(items->begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++pending;
        }
        // Appending at the end keeps the list ordered from oldest to newest, which the downward
        // count above depends on.
        items->push_back(aRequest);
    }
}

// --- component --------------------------------------------------------------------

TqvtHTTPComponentServer_OAuth2::TqvtHTTPComponentServer_OAuth2() = default;

TqvtHTTPComponentServer_OAuth2::~TqvtHTTPComponentServer_OAuth2() {
    // Called in this destructor's body, while the events, options and request list of this class
    // still exist; members are destroyed only after the body ends.
    BeginDestroy();
}

TqvtHTTPOAuth2Requests& TqvtHTTPComponentServer_OAuth2::Requests() {
    // Connection threads may arrive here together; the lock makes sure only one list is created.
    // The list is not replaced later, so the reference can be used after the lock is released.
    std::lock_guard guard(FRequestsLock);
    if (!FRequests) {
        FRequests = std::make_unique<TqvtHTTPOAuth2Requests>();
        FRequests->SetOwnObjects(true);
    }
    return *FRequests;
}

bool TqvtHTTPComponentServer_OAuth2::BeforeRequest(TqvtWSConnection_Base_Indy* aConnection,
                                                   const TqvtHeaderLines& aHeaders) {
    bool cancel = false;
    // Without a handler the flag stays false and the request goes on.
    if (OnOAuth2BeforeRequest) OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
    return cancel;
}

bool TqvtHTTPComponentServer_OAuth2::DoProcessHTTP(TqvtWSConnection_Base_Indy* aConnection,
                                                   const TqvtHeaderLines& aHeaders) {
    // Runs before any URL is compared, so the handler also sees requests meant for neither
    // endpoint. When it cancels, nothing is written here: a reply, if one is wanted, is up to the
    // handler.
    if (BeforeRequest(aConnection, aHeaders)) return true;
    // One copy serves the whole dispatch, so the Enabled flags and URLs tested below come from the
    // same snapshot.
    const TqvtHTTPOAuth2Server_Options options = FOAuth2Options;
    if (options.Authorization.Enabled &&
        HeadersMatchRequest(aHeaders, options.Authorization.URL, "GET")) {
        const detail::TOAuth2Params params =
            detail::SplitOAuth2Params(GetRequestQueryString(aHeaders));
        // A refused sign-in is answered here too, so it counts as handled:
        // the caller must not answer the request a second time.
        const bool answered = detail::OAuth2ParamValue(params, "request_type") == SignInMarker
                                  ? SignIn(aConnection, params)
                                  : ServeAuthorizationPage(aConnection, params);
        // The helpers return false only when they have written nothing, which keeps this 404 from
        // becoming a second reply. A helper that answers with an error of its own must return
        // true.
        if (!answered) WriteNotFound(aConnection);
        return true;
    }
    if (options.Token.Enabled && HeadersMatchRequest(aHeaders, options.Token.URL, "POST")) {
        if (!ProcessTokenRequest(aConnection, aHeaders)) WriteNotFound(aConnection);
        return true;
    }
    return false;
}

bool TqvtHTTPComponentServer_OAuth2::ServeAuthorizationPage(TqvtWSConnection_Base_Indy* aConnection,
                                                            const detail::TOAuth2Params& aParams) {
    // Returning false here or for an unknown client makes DoProcessHTTP answer 404; neither case
    // adds a request to the list.
    if (aParams.empty()) return false;
    auto request = std::make_shared<TqvtHTTPOAuth2Request>();
    // Unknown names are skipped, and a repeated name overwrites the earlier value: "scope=a"
    // followed by "scope=b" leaves "b".
    for (const detail::TOAuth2Param& param : aParams) {
        if (SameTextCI(param.Name, "RESPONSE_TYPE")) {
            request->SetResponse_Type(param.Value);
        } else if (SameTextCI(param.Name, "CLIENT_ID")) {
            request->SetClient_Id(param.Value);
        } else if (SameTextCI(param.Name, "REDIRECT_URI")) {
            request->SetRedirect_URI(param.Value);
        } else if (SameTextCI(param.Name, "SCOPE")) {
            request->SetScope(param.Value);
        } else if (SameTextCI(param.Name, "STATE")) {
            request->SetState(param.Value);
        }
    }
    std::shared_ptr<TqvtHTTPOAuthApp> app = GetApp(request->Client_Id());
    if (!app) return false;
    // The code goes where the redirect points: only to the address the
    // application registered (taken when the request names none). An
    // application registered without one is sent wherever the request says.
    const std::string registered = app->RedirectURI();
    if (!registered.empty()) {
        if (request->Redirect_URI().empty()) {
            // Filling in the registered address matters later too: SignIn redirects to it, and the
            // token request must then name exactly this address as its "redirect_uri".
            request->SetRedirect_URI(registered);
        } else if (request->Redirect_URI() != registered) {
            // Returns true although the request is refused, because the 400 is already the reply.
            // The request is not stored, so it cannot be signed in to.
            if (aConnection != nullptr) aConnection->WriteHTTPStatus(400, "Bad Request");
            return true;
        }
    }
    request->SetApp(app);
    // Stored before the page is sent, so that the ID in the page can be found however soon the
    // sign-in arrives.
    Requests().AddPending(request);

    std::string page = detail::ReplaceOAuth2PagePlaceholders(
        GetResourceText(PageResource), app->AppName(), request->Scope(), request->ID());
    // The handler may rewrite the page or empty it. An empty page becomes a 404, but the request
    // stays in the list until it is used or dropped by AddPending.
    if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, request.get(), page);
    if (page.empty()) {
        WriteNotFound(aConnection);
    } else if (aConnection != nullptr) {
        aConnection->WriteHTTPResponseText(page, PageContentType, 0);
    }
    return true;
}

bool TqvtHTTPComponentServer_OAuth2::SignIn(TqvtWSConnection_Base_Indy* aConnection,
                                            const detail::TOAuth2Params& aParams) {
    const std::string user = detail::OAuth2ParamValue(aParams, "username");
    const std::string password = detail::OAuth2ParamValue(aParams, "password");
    const std::shared_ptr<TqvtHTTPOAuth2Request> request =
        Requests().GetRequest(detail::OAuth2ParamValue(aParams, "id"));
    // An ID that was never issued, or whose request has left the list, ends in the caller's 404
    // without the authentication event being raised.
    if (!request) return false;

    std::string target;
    bool secondSignIn = false;
    {
        // Test and change in one step, so that two sign-ins cannot both take the code.
        std::lock_guard guard(request->Lock());
        // The target is put together under the same lock as the change of state, so the code and
        // state value belong to the sign-in that made the change. The code's lifetime starts here,
        // not when the page was served.
        if (request->CurrentState() == oat2RequestAuthorization) {
            request->SetCurrentState(oat2AuthorizationCode);
            request->SetCodeIssued(std::chrono::steady_clock::now());
            target = request->Redirect_URI() + "?code=" + request->AuthorizationCode() +
                     "&state=" + request->State();
        } else {
            target = request->Redirect_URI() + "?error=invalid_request";
            secondSignIn = true;
        }
    }
    // A second sign-in ends the request once it has been answered, whatever the answer.
    struct TRemoveAfter {
        TqvtHTTPOAuth2Requests& List;
        const TqvtHTTPOAuth2Request* Request;
        // Being a destructor, this also runs on the early return and when the authentication
        // handler throws. By then the block holding the request's lock has closed, which keeps the
        // order of list before request, and the outer shared pointer keeps the request alive
        // during the removal.
        ~TRemoveAfter() {
            if (Request != nullptr) List.Remove(Request);
        }
    } removeAfter{Requests(), secondSignIn ? request.get() : nullptr};

    // Stays false unless a handler sets it, so without a handler each sign-in ends in the caller's
    // 404.
    bool authenticated = false;
    if (OnOAuth2Authentication) {
        OnOAuth2Authentication(aConnection, request.get(), user, password, authenticated);
    }
    if (!authenticated) return false;
    // Reached only after the handler has accepted the credentials; those of a refused sign-in are
    // not kept in the request.
    request->SetAuthentication({user, password});
    if (aConnection != nullptr) aConnection->WriteHTTPRedirect(target);
    return true;
}

bool TqvtHTTPComponentServer_OAuth2::ProcessTokenRequest(TqvtWSConnection_Base_Indy* aConnection,
                                                         const TqvtHeaderLines& aHeaders) {
    const detail::TOAuth2Params params =
        detail::SplitOAuth2Params(detail::GetRequestFormBody(aHeaders));
    const std::string grantType = detail::OAuth2ParamValue(params, "grant_type");
    std::shared_ptr<TqvtHTTPOAuth2Request> request;
    std::string reply;
    // Points at the event to raise after the reply. Both accepted grant types set it and the
    // remaining branch returns, so it is not null when it is used below.
    const TqvtOAuth2AfterTokenEvent* after = nullptr;
    if (SameTextCI(grantType, "authorization_code")) {
        const std::string code = detail::OAuth2ParamValue(params, "code");
        request = Requests().GetRequestByAuthorizationCode(code);
        bool failed = false;
        reply = AccessTokenReply(request.get(), params, code, failed);
        // A code is good for one try: whoever guesses at its other values
        // does not get a second one.
        if (failed) Requests().Remove(request.get());
        // The local shared pointer still holds a request that was just removed, so the event below
        // can receive it.
        after = &OnOAuth2AfterAccessToken;
    } else if (SameTextCI(grantType, "refresh_token")) {
        const std::string refreshToken = detail::OAuth2ParamValue(params, "refresh_token");
        request = Requests().GetRequestByRefreshToken(refreshToken);
        // A refused refresh, unlike a refused code, leaves the request in the list, and its tokens
        // go on working.
        reply = RefreshTokenReply(request.get(), params, refreshToken);
        after = &OnOAuth2AfterRefreshToken;
    } else {
        return false;
    }
    // An empty code or refresh token matches no request and gets the JSON
    // error reply like any unknown one; that answers the request.
    if (aConnection != nullptr) aConnection->WriteHTTPResponseText(reply, ReplyContentType, 0);
    // Raised after the reply is written and also for error replies, so a handler can observe the
    // text but not change it.
    if (*after) (*after)(this, aConnection, request.get(), reply);
    return true;
}

std::string TqvtHTTPComponentServer_OAuth2::AccessTokenReply(TqvtHTTPOAuth2Request* aRequest,
                                                             const detail::TOAuth2Params& aParams,
                                                             const std::string& aCode,
                                                             bool& aFailed) {
    if (aRequest == nullptr) {
        return detail::OAuth2ErrorReply(detail::FormatOAuth2Text(MsgOAuth2CodeNotFound, aCode));
    }
    // The checks and the change of state in one step: a code is exchanged once.
    std::lock_guard guard(aRequest->Lock());
    // Returns with aFailed still false, so the caller keeps the request. If two exchanges of one
    // code race, the second waits for the lock, finds oat2AccessToken and is refused, while the
    // token issued to the first stays valid. A code tried before any sign-in likewise leaves the
    // request in place.
    if (aRequest->CurrentState() != oat2AuthorizationCode || aRequest->CodeEnded()) {
        return detail::OAuth2ErrorReply(MsgOAuth2InvalidRequest);
    }
    // From here on every refusal ends the code.
    aFailed = true;
    const auto lifetime = std::chrono::seconds(FOAuth2Options.Token.CodeLifetime);
    // With the default of 600 seconds, a code is still accepted at exactly 600 and refused beyond
    // that.
    if (std::chrono::steady_clock::now() - aRequest->CodeIssued() > lifetime) {
        // Removal from the list happens only after this method has released the lock, and another
        // thread may already have looked the request up. The flag makes that thread's attempt fail
        // as well.
        aRequest->EndCode();
        return detail::OAuth2ErrorReply(MsgOAuth2CodeExpired);
    }
    const std::string redirectURI = detail::OAuth2ParamValue(aParams, "redirect_uri");
    const std::string clientId = detail::OAuth2ParamValue(aParams, "client_id");
    const std::string clientSecret = detail::OAuth2ParamValue(aParams, "client_secret");
    const std::shared_ptr<TqvtHTTPOAuthApp> app = aRequest->App();
    const std::string storedSecret = app ? app->ClientSecret() : std::string();
    // Compared character by character with the stored address, so a difference in case or a
    // trailing slash is enough to refuse.
    if (aRequest->Redirect_URI() != redirectURI) {
        aRequest->EndCode();
        return detail::OAuth2ErrorReply(detail::FormatOAuth2Text(
            MsgOAuth2RedirectURIDiffers, aRequest->Redirect_URI(), redirectURI));
    }
    if (aRequest->Client_Id() != clientId) {
        aRequest->EndCode();
        return detail::OAuth2ErrorReply(
            detail::FormatOAuth2Text(MsgOAuth2ClientIdDiffers, aRequest->Client_Id(), clientId));
    }
    if (storedSecret != clientSecret) {
        aRequest->EndCode();
        return detail::OAuth2ErrorReply(MsgOAuth2ClientSecretDiffers);
    }
    aFailed = false;
    // Comes before the change of state because it throws without an app; the request then does not
    // claim a token it never got. It also means that app is not null where it is used for the
    // reply.
    aRequest->NewToken();
    aRequest->SetCurrentState(oat2AccessToken);
    TqvtHTTPOAuth2AccessToken& token = aRequest->Token();
    return detail::OAuth2TokenReply(token.AccessToken(), token.ExpiresIn(), app->RefreshToken(),
                                    token.RefreshToken(), aRequest->Scope());
}

std::string TqvtHTTPComponentServer_OAuth2::RefreshTokenReply(TqvtHTTPOAuth2Request* aRequest,
                                                              const detail::TOAuth2Params& aParams,
                                                              const std::string& aRefreshToken) {
    if (aRequest == nullptr) {
        return detail::OAuth2ErrorReply(
            detail::FormatOAuth2Text(MsgOAuth2RefreshTokenNotFound, aRefreshToken));
    }
    std::lock_guard guard(aRequest->Lock());
    // Needed because the search makes refresh tokens for requests of every state; only those whose
    // code was exchanged may be refreshed.
    if (aRequest->CurrentState() != oat2AccessToken) {
        return detail::OAuth2ErrorReply(MsgOAuth2InvalidRequest);
    }
    const std::string scope = detail::OAuth2ParamValue(aParams, "scope");
    const std::string clientId = detail::OAuth2ParamValue(aParams, "client_id");
    const std::string clientSecret = detail::OAuth2ParamValue(aParams, "client_secret");
    const std::shared_ptr<TqvtHTTPOAuthApp> app = aRequest->App();
    const std::string storedSecret = app ? app->ClientSecret() : std::string();
    // The scope must equal the granted text in full: for "read write", neither "read" nor "write
    // read" is accepted.
    if (aRequest->Scope() != scope) {
        return detail::OAuth2ErrorReply(
            detail::FormatOAuth2Text(MsgOAuth2ScopeDiffers, aRequest->Scope(), scope));
    }
    if (aRequest->Client_Id() != clientId) {
        return detail::OAuth2ErrorReply(
            detail::FormatOAuth2Text(MsgOAuth2ClientIdDiffers, aRequest->Client_Id(), clientId));
    }
    if (storedSecret != clientSecret) {
        return detail::OAuth2ErrorReply(MsgOAuth2ClientSecretDiffers);
    }
    // Replaces the access token and its expiry while the lock is still held, so the reply below
    // carries the text and lifetime of this very refresh.
    aRequest->RefreshToken();
    TqvtHTTPOAuth2AccessToken& token = aRequest->Token();
    // Passes false and an empty text in place of a refresh token: the client goes on using the one
    // it sent.
    return detail::OAuth2TokenReply(token.AccessToken(), token.ExpiresIn(), false, {},
                                    aRequest->Scope());
}

bool TqvtHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TqvtWSConnection_Base_Indy* aConnection,
                                                        const TqvtHeaderLines& aHeaders) {
    // Both early returns come before the other overload is called, so OnOAuth2BeforeRequest is not
    // raised for them.
    if (!detail::HasAuthorizationLine(aHeaders)) return false;
    const std::string token = GetBearerToken(aHeaders);
    if (token.empty()) return false;
    return IsOAuth2TokenValid(aConnection, token);
}

bool TqvtHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TqvtWSConnection_Base_Indy* aConnection,
                                                        const std::string& aToken) {
    static const TqvtHeaderLines NoHeaders;
    // The event gets the headers kept by the connection, not those passed to the header overload;
    // without a connection it gets an empty list.
    if (BeforeRequest(aConnection,
                      aConnection != nullptr ? aConnection->HeadersRequest() : NoHeaders)) {
        return true;
    }
    bool result = false;
    TqvtHTTPOAuth2Requests::TItems purged;  // freed after the list's lock is released
    TqvtHTTPOAuth2Requests& requests = Requests();
    {
        TqvtHTTPOAuth2Requests::TLocked items(requests);
        // Goes through the entire list even after a match, so one call clears out every expired
        // token. Counting down lets it erase without skipping an item.
        for (std::size_t i = items->size(); i-- > 0;) {
            auto request = ItemAs<TqvtHTTPOAuth2Request>((*items)[i]);
            if (!request) continue;
            std::string accessToken;
            {
                std::lock_guard guard(request->Lock());
                // Tested before Token() is touched, so requests that are not yet exchanged do not
                // get a token made by the validation.
                if (request->CurrentState() != oat2AccessToken) continue;
                // State, expiry and text are read under one lock, so a refresh cannot slip in
                // between. ExpiresIn gives 0 during the last second, so a token is dropped up to a
                // second before its exact expiry.
                if (request->Token().ExpiresIn() <= 0) {
                    purged.push_back(std::move((*items)[i]));
                    items->erase(items->begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                // Copied out so that the request's lock is free again before the handler runs.
                accessToken = request->Token().AccessToken();
            }
            if (accessToken == aToken) {
                result = true;
                if (OnOAuth2AfterValidateAccessToken) {
                    // The result is already true when the handler gets it, so the handler can only
                    // confirm or withdraw it; it is not called for tokens that are unknown or
                    // expired.
                    OnOAuth2AfterValidateAccessToken(this, aConnection, request.get(), result);
                }
            }
        }
    }
    return result;
}

}  // namespace qvt
