/*
 * Walks an in-process server through the authorization-code grant, then through its refusals,
 * expiry, refresh, event handlers and object lifetimes. The fixture registers one application per
 * test, and its helpers build on each other: the page yields a request ID, signing in with that ID
 * yields a redirect holding a code, and exchanging the code yields the tokens that are validated
 * or refreshed. Replies are judged by the bytes the peer received, while the server's own request
 * list is read to check state and to see what was dropped. The two tests at the end use the
 * application registry and the request list directly, without HTTP.
 */
#include "server/qvtHTTP_OAuth2_Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "unit/server/OAuth2Fixtures.h"

namespace qvt {
namespace {

using test::NotFoundReply;
using test::TOAuth2Reply;

// Put into queries and form bodies without percent-encoding, which works because it holds no `&`,
// `%` or `+`. Replies are compared with this exact text.
constexpr char Redirect[] = "https://app.example/cb";

// The length is part of the check, so an empty or truncated value fails instead of passing for
// lack of a bad character. Request IDs and tokens are checked with 64, authorization codes with
// 32.
bool IsLowerHex(const std::string& text, std::size_t size) {
    return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Holds one server with one registered application. GoogleTest builds a new fixture object for
// each test, so requests, options and handlers never carry over from one test to the next.
class TOAuth2Server : public ::testing::Test {
protected:
    // Registration fills `ClientId` and `Secret`, which the helpers below paste into their
    // requests. A fatal failure here keeps the test body from running with empty credentials.
    void SetUp() override {
        ASSERT_TRUE(Server->RegisterApp("Demo App", Redirect, ClientId, Secret));
        // The handler reads `Accept` at the time of each sign-in and captures the fixture by
        // pointer. Tests may replace the handler or set it to null.
        Server->OnOAuth2Authentication = [this](TqvtWSConnection_Base_Indy*, TqvtHTTPOAuth2Request*,
                                                const std::string& user,
                                                const std::string& password, bool& ok) {
            ok = Accept && user == "alice" && password == "pw";
        };
    }

    // An empty query leaves out the `?` as well, so the bare URL can be requested too.
    TOAuth2Reply Get(const std::string& query) {
        return test::ProcessOAuth2(*Server, std::string("GET /qvt/oauth2/auth") +
                                                (query.empty() ? "" : "?") + query +
                                                " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // The body starts right after the empty line and no Content-Length is sent. Values go in
    // unescaped, so a caller must not pass text holding `&` or `=` unless it means to add a field.
    TOAuth2Reply Post(const std::string& body) {
        return test::ProcessOAuth2(*Server,
                                   "POST /qvt/oauth2/token HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                   "application/x-www-form-urlencoded\r\n\r\n" +
                                       body);
    }

    /// Serves the page; returns the request's ID taken from the page.
    std::string OpenPage(const std::string& scope = "read") {
        // The parameters are complete and valid, so a missing ID in the result means that the page
        // was not served.
        const TOAuth2Reply page =
            Get("response_type=code&client_id=" + ClientId + "&redirect_uri=" + Redirect +
                "&scope=" + scope + "&state=s1");
        // The ID is cut out of the hidden form field as a browser would send it back: the 64
        // characters after this marker. Changing the field's markup or the ID's length breaks the
        // helpers that start from the page.
        const std::string marker = "name=\"id\" value=\"";
        const std::size_t at = page.Body().find(marker);
        if (at == std::string::npos) return {};
        return page.Body().substr(at + marker.size(), 64);
    }
    // Signing in is a GET on the same URL as the page; `request_type=sign-in` tells the two apart.
    // The user is fixed, so a test makes the sign-in fail through the password or the handler.
    TOAuth2Reply SignIn(const std::string& id, const std::string& password = "pw") {
        return Get("request_type=sign-in&username=alice&password=" + password + "&id=" + id);
    }
    /// Page and sign-in; returns the code of the redirect.
    std::string Authorize(const std::string& scope = "read") {
        const std::string location = SignIn(OpenPage(scope)).Header("Location");
        const std::size_t at = location.find("?code=");
        return at == std::string::npos ? std::string() : location.substr(at + 6, 32);
    }
    // Sends the right client ID and secret. Tests that need wrong ones write their own body and
    // use `Post`.
    TOAuth2Reply Exchange(const std::string& code, const std::string& redirect = Redirect) {
        return Post("grant_type=authorization_code&code=" + code + "&redirect_uri=" + redirect +
                    "&client_id=" + ClientId + "&client_secret=" + Secret);
    }
    // The scope must be the one the request was opened with; the default matches the default of
    // `OpenPage` and `Authorize`.
    TOAuth2Reply Refresh(const std::string& token, const std::string& scope = "read") {
        return Post("grant_type=refresh_token&refresh_token=" + token + "&scope=" + scope +
                    "&client_id=" + ClientId + "&client_secret=" + Secret);
    }
    // Passes the token inside header lines, as a protected request would carry it. The overload
    // that takes a string expects the bare token instead. No connection is needed for either.
    bool Valid(const std::string& token) {
        return Server->IsOAuth2TokenValid(
            nullptr, TqvtHeaderLines{"GET / HTTP/1.1", "Authorization: Bearer " + token});
    }
    // Relies on new requests being appended to the list. The shared pointer returned keeps the
    // request readable after the server has dropped it, which several tests depend on. The cast is
    // needed because the list hands out a base type; an empty list gives null.
    std::shared_ptr<TqvtHTTPOAuth2Request> Newest() {
        const std::size_t count = Server->Requests().Count();
        if (count == 0) return nullptr;
        return std::dynamic_pointer_cast<TqvtHTTPOAuth2Request>(
            Server->Requests().GetItem(count - 1));
    }

    std::shared_ptr<TqvtHTTPComponentServer_OAuth2> Server =
        std::make_shared<TqvtHTTPComponentServer_OAuth2>();
    std::string ClientId;
    std::string Secret;
    bool Accept = true;
};

// The whole grant: page, sign-in, code exchange, validation until expiry.
TEST_F(TOAuth2Server, IssuesABearerTokenThatValidatesUntilItExpires) {
    const TOAuth2Reply page = Get("response_type=code&client_id=" + ClientId +
                                  "&redirect_uri=" + Redirect + "&scope=read&state=s1");
    EXPECT_TRUE(page.Handled);
    EXPECT_TRUE(page.Wire.starts_with("HTTP/1.1 200 OK\r\n")) << page.Wire;
    EXPECT_EQ(page.Header("Content-Type"), "text/html");
    EXPECT_NE(page.Body().find("Demo App"), std::string::npos);
    // No `{%` may be left in the page once the server has filled it in.
    EXPECT_EQ(page.Body().find("{%"), std::string::npos);
    for (const char* field : {"name=\"request_type\" value=\"sign-in\"", "name=\"username\"",
                              "name=\"password\"", "method=\"get\""}) {
        EXPECT_NE(page.Body().find(field), std::string::npos) << field;
    }
    // Taken now and held to the end, because the last step removes the request from the list while
    // the test still uses it.
    auto request = Newest();
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(IsLowerHex(request->ID(), 64));
    EXPECT_NE(page.Body().find("value=\"" + request->ID() + "\""), std::string::npos);
    EXPECT_EQ(request->CurrentState(), oat2RequestAuthorization);
    EXPECT_EQ(request->Scope(), "read");
    EXPECT_EQ(request->App(), Server->GetApp(ClientId));

    const TOAuth2Reply signIn = SignIn(request->ID());
    EXPECT_TRUE(signIn.Handled);
    EXPECT_TRUE(signIn.Wire.starts_with("HTTP/1.1 302 ")) << signIn.Wire;
    EXPECT_TRUE(IsLowerHex(request->AuthorizationCode(), 32));
    // Compares the whole address: the registered redirect, the code, then the `state` that came
    // with the page request, returned unchanged.
    EXPECT_EQ(signIn.Header("Location"),
              std::string(Redirect) + "?code=" + request->AuthorizationCode() + "&state=s1");
    EXPECT_EQ(request->Authentication().User, "alice");
    EXPECT_EQ(request->CurrentState(), oat2AuthorizationCode);

    const TOAuth2Reply token = Exchange(request->AuthorizationCode());
    EXPECT_TRUE(token.Handled);
    EXPECT_EQ(token.Header("Content-Type"), "application/json");
    EXPECT_EQ(token.Json("token_type"), "Bearer");
    const std::string accessToken = token.Json("access_token");
    EXPECT_TRUE(IsLowerHex(accessToken, 64));
    EXPECT_TRUE(IsLowerHex(token.Json("refresh_token"), 64));
    EXPECT_NE(accessToken, token.Json("refresh_token"));
    // The application's default life is 3600 seconds. The reply gives what is left of it, so a
    // whole second may already be missing.
    EXPECT_TRUE(token.Json("expires_in") == "3599" || token.Json("expires_in") == "3600")
        << token.Body();
    EXPECT_EQ(token.Json("scope"), "read");
    EXPECT_EQ(request->CurrentState(), oat2AccessToken);

    EXPECT_TRUE(Valid(accessToken));
    EXPECT_TRUE(Valid(accessToken));  // validating does not use the token up
    EXPECT_TRUE(Server->IsOAuth2TokenValid(nullptr, accessToken));
    // One extra digit must be enough to refuse the token; a comparison by prefix would let it
    // pass.
    EXPECT_FALSE(Valid(accessToken + "0"));
    EXPECT_FALSE(Valid(token.Json("refresh_token")));
    // The marker must start the line.
    EXPECT_FALSE(Server->IsOAuth2TokenValid(
        nullptr, TqvtHeaderLines{"X-Authorization: Bearer " + accessToken}));

    // As if its life had run out: refused, and the request leaves the list.
    request->Token().SetExpires(std::chrono::system_clock::now() - std::chrono::seconds(1));
    // The failing check itself drops the request, so the count below is 0 without any separate
    // clean-up call.
    EXPECT_FALSE(Valid(accessToken));
    EXPECT_EQ(Server->Requests().Count(), 0U);
}

// Covers a missing client ID, an unknown one and a real one with a character added. Each gets the
// plain 404, and none may leave an entry in the request list.
TEST_F(TOAuth2Server, AuthorizationPageNeedsARegisteredClient) {
    for (const std::string& query :
         std::vector<std::string>{"", "foo=1&bar=2", "scope=read&state=x",
                                  "client_id=UNKNOWN&scope=read", "client_id=" + ClientId + "x"}) {
        SCOPED_TRACE(query);
        const TOAuth2Reply reply = Get(query);
        EXPECT_TRUE(reply.Handled);
        EXPECT_EQ(reply.Wire, NotFoundReply);
    }
    EXPECT_EQ(Server->Requests().Count(), 0U);
}

// Each refused exchange names the first check that failed, never quoting
// the stored secret, and ends the code: whoever guesses at the other values
// gets one try, and the right values do not bring the code back.
TEST_F(TOAuth2Server, RefusedCodeExchangeEndsTheCode) {
    struct TCase {
        const char* Name;
        std::string Body;  // "CODE" stands for a fresh code
        std::string Description;
    };
    // The rows break one value each and follow the order of the checks: redirect, client ID,
    // secret. In the descriptions the registered value comes first and the posted one is called
    // the "previous value". The second row spells the grant type in mixed case to show that case
    // does not matter there.
    const TCase cases[] = {
        {"redirect",
         "grant_type=authorization_code&code=CODE&redirect_uri=https://evil&client_id=" + ClientId +
             "&client_secret=" + Secret,
         "Redirect_URI " + std::string(Redirect) +
             " is different from previous value https://evil"},
        {"client id",
         "grant_type=Authorization_Code&code=CODE&redirect_uri=" + std::string(Redirect) +
             "&client_id=X&client_secret=" + Secret,
         "Client_Id " + ClientId + " is different from previous value X"},
        {"secret",
         "grant_type=authorization_code&code=CODE&redirect_uri=" + std::string(Redirect) +
             "&client_id=" + ClientId + "&client_secret=" + Secret + "0",
         "ClientSecret is different from the registered one"},
        {"no secret",
         "grant_type=authorization_code&code=CODE&redirect_uri=" + std::string(Redirect) +
             "&client_id=" + ClientId,
         "ClientSecret is different from the registered one"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::string code = Authorize();
        // Held before the refused exchange so that `CodeEnded` can still be read once the code no
        // longer finds the request.
        auto request = Newest();
        std::string body = row.Body;
        // Replaces the first upper-case `CODE`. The grant type does not match since the search is
        // case-sensitive, and the placeholder stands before the client ID and the secret.
        body.replace(body.find("CODE"), 4, code);
        const TOAuth2Reply reply = Post(body);
        EXPECT_TRUE(reply.Handled);
        // A refusal still has status 200; the error is told by the JSON body alone, so clients
        // cannot go by the status.
        EXPECT_TRUE(reply.Wire.starts_with("HTTP/1.1 200 OK\r\n")) << reply.Wire;
        EXPECT_EQ(reply.Json("error"), "invalid_request");
        EXPECT_EQ(reply.Json("error_description"), detail::EscapeJSONText(row.Description));
        // Searches headers and body. In the "secret" row the posted value is the stored secret
        // plus `0`, so a reply that merely echoed the posted value would fail here as well.
        EXPECT_EQ(reply.Wire.find(Secret), std::string::npos) << reply.Wire;
        // The code is gone: the right values find nothing.
        EXPECT_EQ(Exchange(code).Json("error_description"), "Authorization Code not found " + code);
        EXPECT_TRUE(request->CodeEnded());
    }
    // Codes nobody issued, and refresh tokens where codes belong.
    const std::string code = Authorize();
    // These bodies carry no client ID or secret and still get "not found", so the lookup of the
    // code or refresh token comes before the credential checks.
    const TCase unknown[] = {
        {"unknown code", "grant_type=authorization_code&code=abc",
         "Authorization Code not found abc"},
        // An empty code gets the JSON answer; no 404 follows it.
        {"empty code", "grant_type=authorization_code&code=", "Authorization Code not found "},
        {"empty refresh token",
         "grant_type=refresh_token&refresh_token=", "Refresh Token not found "},
        {"code as refresh token", "grant_type=refresh_token&refresh_token=" + code,
         "Refresh Token not found " + code},
    };
    for (const TCase& row : unknown) {
        SCOPED_TRACE(row.Name);
        const TOAuth2Reply reply = Post(row.Body);
        EXPECT_TRUE(reply.Handled);
        EXPECT_EQ(reply.Wire.find("HTTP/1.1 404"), std::string::npos);
        EXPECT_EQ(reply.Json("error_description"), detail::EscapeJSONText(row.Description));
    }
    // None of those touched the code they did not name.
    EXPECT_FALSE(Exchange(code).Json("access_token").empty());
    // A code is exchanged once.
    const TOAuth2Reply again = Exchange(code);
    // Unlike a refused exchange, a successful one leaves the code findable. The request is found
    // but is already in its token state, hence "Invalid request" and not "not found".
    EXPECT_EQ(again.Body(), R"({"error":"invalid_request","error_description":"Invalid request"})");
}

// A code waits for its exchange no longer than the token options say.
TEST_F(TOAuth2Server, ExpiredCodeIsRefusedAndEnded) {
    // Counted in seconds. Set before the sign-in, so the code is issued under the short lifetime.
    Server->OAuth2Options().Token.CodeLifetime = 1;
    const std::string code = Authorize();
    // With an empty code the exchange would answer "not found", and the expiry check below would
    // fail for a misleading reason.
    ASSERT_FALSE(code.empty());
    // The time itself is the point here: past the lifetime, with margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The first try reports the expiry and ends the code, so the second one no longer finds it.
    // The order of these two lines matters.
    EXPECT_EQ(Exchange(code).Json("error_description"), "Authorization Code expired");
    EXPECT_EQ(Exchange(code).Json("error_description"), "Authorization Code not found " + code);
    // With a normal lifetime again the same server issues tokens, which shows that the refusal
    // belonged to that code and not to the server.
    Server->OAuth2Options().Token.CodeLifetime = 600;
    EXPECT_FALSE(Exchange(Authorize()).Json("access_token").empty());
}

// The authorization redirects only to the address the application
// registered: another one is refused with 400 before any sign-in, and a
// request that names none is sent to the registered one.
TEST_F(TOAuth2Server, AuthorizationTakesOnlyTheRegisteredRedirect) {
    const std::size_t before = Server->Requests().Count();
    // Another host, a longer path and an added query. The last two begin with the registered
    // address, so a comparison by prefix would accept them.
    for (const std::string foreign :
         {"https://evil.example/cb", "https://app.example/cb/x", "https://app.example/cb?x=1"}) {
        SCOPED_TRACE(foreign);
        const TOAuth2Reply page = Get("response_type=code&client_id=" + ClientId +
                                      "&redirect_uri=" + foreign + "&scope=read&state=s1");
        EXPECT_TRUE(page.Handled);
        EXPECT_TRUE(page.Wire.starts_with("HTTP/1.1 400 ")) << page.Wire;
    }
    EXPECT_EQ(Server->Requests().Count(), before);

    // Built by hand because `OpenPage` always names a redirect.
    const TOAuth2Reply page =
        Get("response_type=code&client_id=" + ClientId + "&scope=read&state=s2");
    const std::string marker = "name=\"id\" value=\"";
    const std::size_t at = page.Body().find(marker);
    ASSERT_NE(at, std::string::npos) << page.Wire;
    const std::string location =
        SignIn(page.Body().substr(at + marker.size(), 64)).Header("Location");
    EXPECT_TRUE(location.starts_with(std::string(Redirect) + "?code=")) << location;
}

// No answer of the token endpoint carries a stored secret, whatever is posted.
TEST_F(TOAuth2Server, NoAnswerCarriesTheStoredSecret) {
    // Replies are gathered first and searched together at the end, so one loop covers the code
    // exchange, the refresh and the page.
    std::vector<std::string> wires;
    const std::string code = Authorize();
    wires.push_back(Post("grant_type=authorization_code&code=" + code + "&redirect_uri=" +
                         Redirect + "&client_id=" + ClientId + "&client_secret=wrong")
                        .Wire);
    // Needs a new code, since the wrong secret above has ended the first one.
    const TOAuth2Reply issued = Exchange(Authorize());
    const std::string refreshToken = issued.Json("refresh_token");
    // Each refresh posts a wrong secret, the empty one included. A refusal must not reveal what
    // the right value would have been.
    for (const std::string posted : {"wrong", "", "x"}) {
        wires.push_back(Post("grant_type=refresh_token&refresh_token=" + refreshToken +
                             "&scope=read&client_id=" + ClientId + "&client_secret=" + posted)
                            .Wire);
    }
    wires.push_back(Get("response_type=code&client_id=" + ClientId).Wire);
    for (const std::string& wire : wires) {
        EXPECT_EQ(wire.find(Secret), std::string::npos) << wire;
    }
}

// A refresh swaps the access token in place: the old one stops working at once, while the refresh
// token stays the same and can be used again.
TEST_F(TOAuth2Server, RefreshRenewsTheAccessTokenAndKeepsTheRefreshToken) {
    const TOAuth2Reply first = Exchange(Authorize("read"));
    const std::string refreshToken = first.Json("refresh_token");
    const std::string oldToken = first.Json("access_token");

    // A refused refresh changes nothing, so the old access token must still validate afterwards.
    // This differs from a refused code exchange, which ends the code.
    const TOAuth2Reply wrongScope = Refresh(refreshToken, "write");
    EXPECT_EQ(wrongScope.Json("error_description"),
              "Scope read is different from previous value write");
    EXPECT_TRUE(Valid(oldToken));

    const TOAuth2Reply renewed = Refresh(refreshToken);
    EXPECT_EQ(renewed.Json("token_type"), "Bearer");
    // The client already has the refresh token, so the reply does not repeat it.
    EXPECT_FALSE(renewed.JsonHas("refresh_token"));
    EXPECT_EQ(renewed.Json("scope"), "read");
    const std::string newToken = renewed.Json("access_token");
    EXPECT_TRUE(IsLowerHex(newToken, 64));
    EXPECT_FALSE(Valid(oldToken));
    EXPECT_TRUE(Valid(newToken));
    EXPECT_FALSE(
        Refresh(refreshToken).Json("access_token").empty());  // the same refresh token again

    // Before the exchange a request cannot be refreshed.
    Authorize();
    // The refresh token already exists at this point but has not been sent to anyone. The request
    // is found by it, and its state is what refuses the refresh; an unknown or empty token would
    // give "Refresh Token not found".
    EXPECT_EQ(Refresh(Newest()->Token().RefreshToken()).Json("error_description"),
              "Invalid request");
}

// The setting is changed on the registered application before the exchange, and the reply must
// then lack the member altogether, not carry an empty one.
TEST_F(TOAuth2Server, AppWithoutRefreshTokensGetsRepliesWithoutOne) {
    Server->GetApp(ClientId)->SetRefreshToken(false);
    const TOAuth2Reply reply = Exchange(Authorize());
    EXPECT_FALSE(reply.Json("access_token").empty());
    EXPECT_FALSE(reply.JsonHas("refresh_token"));
}

// A refused sign-in is answered 404 yet takes the request on; the retry is
// sent back with an error and ends the request.
TEST_F(TOAuth2Server, SecondSignInIsRedirectedWithAnErrorAndEndsTheRequest) {
    // The wrong password already moves the request to its next state, so even the right password
    // comes too late on the second try. The error redirect carries no `state`, and the request is
    // gone from the list afterwards.
    const std::string id = OpenPage();
    EXPECT_EQ(SignIn(id, "wrong").Wire, NotFoundReply);
    EXPECT_EQ(Newest()->CurrentState(), oat2AuthorizationCode);
    const TOAuth2Reply retry = SignIn(id);
    EXPECT_TRUE(retry.Handled);
    EXPECT_EQ(retry.Header("Location"), std::string(Redirect) + "?error=invalid_request");
    EXPECT_EQ(Server->Requests().Count(), 0U);

    EXPECT_EQ(SignIn(id).Wire, NotFoundReply);  // unknown id
    const std::string other = OpenPage();
    // Without a handler the sign-in is refused like a wrong password: answered with 404, and still
    // counted as handled.
    Server->OnOAuth2Authentication = nullptr;  // nobody can sign in
    const TOAuth2Reply refused = SignIn(other);
    EXPECT_TRUE(refused.Handled);
    EXPECT_EQ(refused.Wire, NotFoundReply);
}

// `Handled` false with no bytes written means that the request was left to others. A wrong method
// on either URL falls in that group, whereas an unusable body on the token URL is claimed and
// answered with 404.
TEST_F(TOAuth2Server, LeavesOtherRequestsAlone) {
    struct TCase {
        const char* Name;
        std::string Request;
        bool Handled;
        std::string Wire;
    };
    // The last request ends after its headers without the empty line, so there is no body to read
    // a grant type from.
    const TCase cases[] = {
        {"other path", "GET /index.html HTTP/1.1\r\n\r\n", false, ""},
        {"post to the page", "POST /qvt/oauth2/auth HTTP/1.1\r\n\r\ncode=1", false, ""},
        {"get on the token url", "GET /qvt/oauth2/token HTTP/1.1\r\n\r\n", false, ""},
        {"unknown grant", "POST /qvt/oauth2/token HTTP/1.1\r\n\r\ngrant_type=password", true,
         NotFoundReply},
        {"no body", "POST /qvt/oauth2/token HTTP/1.1\r\nHost: x\r\n", true, NotFoundReply},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const TOAuth2Reply reply = test::ProcessOAuth2(*Server, row.Request);
        EXPECT_EQ(reply.Handled, row.Handled);
        EXPECT_EQ(reply.Wire, row.Wire);
    }
    // Replaces the options as a whole. With the page disabled, a request with a valid client ID is
    // not handled any more, and the token endpoint answers at its new URL.
    TqvtHTTPOAuth2Server_Options options;
    options.Authorization.Enabled = false;
    options.Token.URL = "/t";
    Server->SetOAuth2Options(options);
    EXPECT_FALSE(Server->OAuth2Options().Authorization.Enabled);
    EXPECT_FALSE(Get("client_id=" + ClientId).Handled);
    EXPECT_EQ(test::ProcessOAuth2(*Server, "POST /t HTTP/1.1\r\n\r\ngrant_type=x").Wire,
              NotFoundReply);
}

// The handlers capture local variables by reference, so the test changes their behaviour between
// requests without installing them again.
TEST_F(TOAuth2Server, HandlersCancelRewriteAndRefuse) {
    int cancelled = 0;
    Server->OnOAuth2BeforeRequest = [&](TqvtHTTPComponentServer_OAuth2* sender,
                                        TqvtWSConnection_Base_Indy*, const TqvtHeaderLines& lines,
                                        bool& cancel) {
        EXPECT_EQ(sender, Server.get());
        // The first line is the request line, query included, which is why `cancel=1` in the query
        // is seen here. The emptiness test must come first, since `front()` on an empty list is
        // undefined.
        cancel = !lines.empty() && lines.front().find("cancel") != std::string::npos;
        cancelled += cancel ? 1 : 0;
    };
    const TOAuth2Reply cancelledReply = Get("cancel=1&client_id=" + ClientId);
    // A cancelled request counts as handled although nothing is written, so any answer is up to
    // the handler. No pending request is created.
    EXPECT_TRUE(cancelledReply.Handled);
    EXPECT_EQ(cancelledReply.Wire, "");
    EXPECT_EQ(Server->Requests().Count(), 0U);

    std::string shown;
    Server->OnOAuth2BeforeDispatchPage = [&](TqvtHTTPComponentServer_OAuth2*,
                                             TqvtHTTPOAuth2Request* request, std::string& html) {
        // Clearing the page makes the server answer 404. Otherwise the handler's text replaces the
        // page completely: `scope:` and the scope `x` give `scope:x`.
        html = shown.empty() ? std::string() : shown + request->Scope();
    };
    EXPECT_EQ(Get("client_id=" + ClientId).Wire, NotFoundReply);
    shown = "scope:";
    EXPECT_EQ(Get("client_id=" + ClientId + "&scope=x").Body(), "scope:x");

    // Must be removed before `Authorize`, which looks for the ID field in the standard page.
    Server->OnOAuth2BeforeDispatchPage = nullptr;
    TqvtHTTPOAuth2Request* exchanged = nullptr;
    std::string sent;
    Server->OnOAuth2AfterAccessToken =
        [&](TqvtHTTPComponentServer_OAuth2*, TqvtWSConnection_Base_Indy*,
            TqvtHTTPOAuth2Request* request, const std::string& reply) {
            exchanged = request;
            sent = reply;
        };
    const TOAuth2Reply token = Exchange(Authorize());
    EXPECT_EQ(exchanged, Newest().get());
    EXPECT_EQ(sent, token.Body());
    // A failed exchange raises the event as well, but with a null request. Handlers must check the
    // pointer before using it.
    Exchange("unknown");
    EXPECT_EQ(exchanged, nullptr);

    bool refuse = true;
    Server->OnOAuth2AfterValidateAccessToken = [&](TqvtHTTPComponentServer_OAuth2*,
                                                   TqvtWSConnection_Base_Indy*,
                                                   TqvtHTTPOAuth2Request*, bool& valid) {
        // The handler can overrule a token that passed the checks. Doing so does not end the
        // token: it validates again below once the handler agrees.
        if (refuse) valid = false;
    };
    EXPECT_FALSE(Valid(token.Json("access_token")));
    refuse = false;
    EXPECT_TRUE(Valid(token.Json("access_token")));
    // A cancelling handler makes any token valid, without a check.
    Server->OnOAuth2BeforeRequest = [](auto*, auto*, const TqvtHeaderLines&, bool& cancel) {
        cancel = true;
    };
    // Cancelling skips the check of the token, not the search for one: header lines without a
    // bearer token are still refused on the next line.
    EXPECT_TRUE(Server->IsOAuth2TokenValid(nullptr, std::string("anything")));
    EXPECT_FALSE(Server->IsOAuth2TokenValid(nullptr, TqvtHeaderLines{"Host: x"}));
}

// Regression: requests refer to their app and lookups hand out requests that
// another thread may drop; neither may leave a dangling reference.
TEST_F(TOAuth2Server, AppsAndRequestsStayValidWhileInUse) {
    const std::string code = Authorize();
    // The application is removed between sign-in and exchange. The exchange still succeeds because
    // the request keeps its own reference to the application.
    EXPECT_TRUE(Server->UnRegisterApp(ClientId));
    EXPECT_EQ(Server->GetApp(ClientId), nullptr);
    const TOAuth2Reply token = Exchange(code);
    EXPECT_FALSE(token.Json("access_token").empty()) << token.Body();

    // Plays the part of another thread that holds the request while a failed validation drops it
    // from the list. Its code and application must remain readable afterwards.
    auto held = Server->Requests().GetRequestByAuthorizationCode(code);
    ASSERT_NE(held, nullptr);
    held->Token().SetExpires(std::chrono::system_clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(Valid(token.Json("access_token")));  // purges it
    EXPECT_EQ(Server->Requests().Count(), 0U);
    EXPECT_EQ(held->AuthorizationCode(), code);
    EXPECT_EQ(held->App()->AppName(), "Demo App");

    // A request that belongs to no application cannot issue a token, and says so with an
    // exception.
    TqvtHTTPOAuth2Request orphan;
    EXPECT_THROW(orphan.NewToken(), TqvtWSException);
}

// Two threads exchanging one code: only one gets a token.
TEST_F(TOAuth2Server, ACodeRacedByTwoThreadsIsExchangedOnce) {
    // One round could pass by luck if the threads never overlapped, so the race is run 20 times,
    // each with a new code.
    for (int round = 0; round < 20; ++round) {
        const std::string code = Authorize();
        // Sized before the threads start, so the references they hold stay valid. Each thread
        // writes its own element, and the elements are read after both joins, so no lock is
        // needed.
        std::vector<TOAuth2Reply> replies(2);
        std::vector<std::thread> threads;
        for (auto& reply : replies)
            threads.emplace_back([&, code] { reply = Exchange(code); });
        for (auto& thread : threads)
            thread.join();
        const auto issued = std::count_if(replies.begin(), replies.end(), [](const auto& reply) {
            return reply.JsonHas("access_token");
        });
        ASSERT_EQ(issued, 1) << replies[0].Body() << "\n" << replies[1].Body();
    }
}

// Uses the registry by itself. Client IDs are 32 upper-case hexadecimal digits, unlike the
// lower-case request IDs and tokens above.
TEST(TqvtHTTPComponentServer_OAuth, RegistersUniqueNamesWithGuidCredentials) {
    TqvtHTTPComponentServer_OAuth server;
    std::string id;
    std::string secret;
    ASSERT_TRUE(server.RegisterApp("A", "https://a/cb", id, secret));
    EXPECT_EQ(id.size(), 32U);
    // The casts to `unsigned char` are required: the character functions are undefined for
    // negative values of `char`.
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) &&
               !std::islower(static_cast<unsigned char>(c));
    }));
    EXPECT_NE(id, secret);
    const auto app = server.GetApp(id);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->AppName(), "A");
    EXPECT_EQ(app->ClientSecret(), secret);
    EXPECT_EQ(app->RedirectURI(), "https://a/cb");
    // This default is where the 3599 or 3600 of `expires_in` in the token reply comes from.
    EXPECT_EQ(app->ExpiresIn(), 3600);
    EXPECT_TRUE(app->RefreshToken());

    // A refused registration must leave the caller's variables alone; the marker text would show a
    // write.
    std::string otherId = "unchanged";
    std::string otherSecret;
    EXPECT_FALSE(server.RegisterApp("A", "x", otherId, otherSecret));  // the name is taken
    // An existing client ID is refused as a name too, so a name can never be confused with another
    // application's key.
    EXPECT_FALSE(server.RegisterApp(id, "x", otherId, otherSecret));   // a key
    EXPECT_EQ(otherId, "unchanged");
    EXPECT_EQ(server.Apps().Count(), 1U);
    EXPECT_FALSE(server.UnRegisterApp("A"));  // by client identifier only
    EXPECT_TRUE(server.UnRegisterApp(id));
    EXPECT_EQ(server.Apps().Count(), 0U);
}

// Page requests need only a public client id, so the ones that never get
// their token are bounded: beyond the limit the oldest go, while issued
// tokens stay whatever their number.
TEST(TqvtHTTPOAuth2Requests, PendingRequestsAreBounded) {
    TqvtHTTPOAuth2Requests requests;
    // Added first and therefore the oldest entry. Dropping by age alone would remove it, so its
    // survival shows that issued tokens are exempt from the limit.
    auto issued = std::make_shared<TqvtHTTPOAuth2Request>();
    issued->SetCurrentState(oat2AccessToken);
    requests.AddPending(issued);
    std::vector<std::shared_ptr<TqvtHTTPOAuth2Request>> pending;
    // Ten more than the limit are added, so the ten oldest pending ones go. What stays is
    // `MaxPending` plus the issued request, hence the `+ 1` in the count. The vector keeps the
    // dropped requests alive so that their IDs can still be looked up.
    for (std::size_t i = 0; i < TqvtHTTPOAuth2Requests::MaxPending + 10; ++i) {
        pending.push_back(std::make_shared<TqvtHTTPOAuth2Request>());
        requests.AddPending(pending.back());
    }
    EXPECT_EQ(requests.Count(), TqvtHTTPOAuth2Requests::MaxPending + 1);
    EXPECT_NE(requests.GetRequest(issued->ID()), nullptr);
    EXPECT_EQ(requests.GetRequest(pending.front()->ID()), nullptr);
    EXPECT_NE(requests.GetRequest(pending.back()->ID()), nullptr);
}

}  // namespace
}  // namespace qvt
