/*
 * Checks the text work behind an OAuth2 endpoint: requests are taken apart into query, token, form
 * body and parameters, and replies and pages are put together from values. The request helpers
 * work on a list of lines, either HTTP/1 lines or HTTP/2 pseudo headers such as :path.
 * SplitRequestLines makes such a list from raw text for GetRequestFormBody, and SplitOAuth2Params
 * makes the list that OAuth2ParamValue searches. Values from a request must come out as plain
 * content, so the page, format and reply tests feed in values that look like markup, placeholders
 * or JSON.
 */
#include "core/codec/qvtHTTP_OAuth2_Request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/qvtJSON.h"

namespace qvt {
namespace {

using detail::TOAuth2Params;

// The path is a prefix that needs at least one more character after it, whichever that is: a
// blank, a question mark or the x of authx. In HTTP/1 form, method and path are looked for
// together, anywhere in a line. A :path line is enough by itself, which is why a POST row matches
// although GET is asked for.
TEST(HeadersMatchRequest, MatchesMethodAndPathFollowedByOneCharacter) {
    struct TCase {
        const char* Name;
        TqvtHeaderLines Lines;
        const char* URL;
        const char* Method;
        bool Expected;
    };
    const TCase cases[] = {
        {"get line",
         {"GET /qvt/oauth2/auth?client_id=a HTTP/1.1"},
         "/qvt/oauth2/auth",
         "GET",
         true},
        {"blank after path", {"GET /qvt/oauth2/auth HTTP/1.1"}, "/qvt/oauth2/auth", "GET", true},
        {"case ignored", {"get /QVT/OAuth2/Auth HTTP/1.1"}, "/qvt/oauth2/auth", "GET", true},
        {"nothing after path", {"GET /qvt/oauth2/auth"}, "/qvt/oauth2/auth", "GET", false},
        {"other method", {"POST /qvt/oauth2/auth HTTP/1.1"}, "/qvt/oauth2/auth", "GET", false},
        {"longer path matches too",
         {"GET /qvt/oauth2/authx HTTP/1.1"},
         "/qvt/oauth2/auth",
         "GET",
         true},
        {"any line counts",
         {"POST /x HTTP/1.1", "X: GET /qvt/oauth2/auth ?"},
         "/qvt/oauth2/auth",
         "GET",
         true},
        {"http2 path, method not tested",
         {":method=POST", ":path=/qvt/oauth2/auth?a=1"},
         "/qvt/oauth2/auth",
         "GET",
         true},
        {"http2 path with colon",
         {":method: GET", ":path: /qvt/oauth2/auth?"},
         "/qvt/oauth2/auth",
         "GET",
         true},
        {"http2 path without more",
         {":method=GET", ":path=/qvt/oauth2/auth"},
         "/qvt/oauth2/auth",
         "GET",
         false},
        {"empty list", {}, "/qvt/oauth2/auth", "GET", false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(HeadersMatchRequest(row.Lines, row.URL, row.Method), row.Expected);
    }
}

// The query comes from the request line or the :path line alone. A question mark in Host or
// Referer does not count, so a request without a query gives an empty text and not b's c=1.
TEST(GetRequestQueryString, TextAfterFirstQuestionMarkUpToTheBlank) {
    struct TCase {
        const char* Name;
        TqvtHeaderLines Lines;
        const char* Expected;
    };
    const TCase cases[] = {
        {"request line", {"GET /a?x=1&y=2 HTTP/1.1", "Host: h?z"}, "x=1&y=2"},
        {"first question mark", {"GET /a?x=?&y HTTP/1.1"}, "x=?&y"},
        {"no question mark", {"GET /a HTTP/1.1", "Referer: /b?c=1"}, ""},
        {"no blank after", {"GET /a?x=1"}, "x=1"},
        {"empty query", {"GET /a? HTTP/1.1"}, ""},
        {"http2 path", {":method=GET", ":scheme=https", ":path=/a?q=2"}, "q=2"},
        {"http2 without path", {":method=GET"}, ""},
        {"empty list", {}, ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(GetRequestQueryString(row.Lines), row.Expected);
    }
}

// HasAuthorizationLine tells apart two cases in which the token is empty: no such header at all,
// and a header that carries no bearer token, such as Basic.
TEST(GetBearerToken, TakesTheTextAfterTheMarkerAtTheLineStart) {
    struct TCase {
        const char* Name;
        TqvtHeaderLines Lines;
        const char* Token;
        bool HasAuthorization;
    };
    const TCase cases[] = {
        {"header", {"GET / HTTP/1.1", "Authorization: Bearer abc"}, "abc", true},
        {"any case", {"authorization: bearer abc"}, "abc", true},
        {"query form", {"authorization=bearer&abc"}, "abc", true},
        {"first line wins",
         {"Authorization: Bearer one", "Authorization: Bearer two"},
         "one",
         true},
        {"marker not at line start", {"X-Authorization: Bearer abc"}, "r abc", true},
        {"marker only", {"Authorization: Bearer"}, "", true},
        {"basic", {"Authorization: Basic eA=="}, "", true},
        {"none", {"GET / HTTP/1.1", "Host: x"}, "", false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(GetBearerToken(row.Lines), row.Token);
        EXPECT_EQ(detail::HasAuthorizationLine(row.Lines), row.HasAuthorization);
    }
}

TEST(SplitOAuth2Params, SplitsAtAmpersandAndKeepsValuesAsTheyStand) {
    // Six pieces lie between the ampersands, and the empty one is dropped, which leaves five. The
    // first = divides name from value, so c=d=e gives d=e, and =v stays as a parameter with an
    // empty name.
    const TOAuth2Params params = detail::SplitOAuth2Params("a=1&&B=x%20y&flag&c=d=e&=v");
    ASSERT_EQ(params.size(), 5U);
    EXPECT_EQ(params[1].Name, "B");
    EXPECT_EQ(params[1].Value, "x%20y");
    EXPECT_EQ(params[2].Name, "flag");
    EXPECT_EQ(params[2].Value, "");
    EXPECT_EQ(params[3].Value, "d=e");
    EXPECT_EQ(detail::OAuth2ParamValue(params, "b"), "x%20y");  // names ignore case
    EXPECT_EQ(detail::OAuth2ParamValue(params, "A"), "1");
    EXPECT_EQ(detail::OAuth2ParamValue(params, "missing"), "");
    // With a name given twice, in whatever case, the first value counts.
    EXPECT_EQ(detail::OAuth2ParamValue(detail::SplitOAuth2Params("x=1&X=2"), "x"), "1");
    EXPECT_TRUE(detail::SplitOAuth2Params("").empty());
    EXPECT_TRUE(detail::SplitOAuth2Params("&&").empty());
}

TEST(GetRequestFormBody, JoinsTheLinesAfterTheFirstEmptyLine) {
    // CRLF and a lone line feed both end a line. The seven lines are the request line, Host, an
    // empty one, a=1&b=, 2, another empty one and c=3. Only the first empty line ends the headers;
    // the body lines after it are joined with nothing between them.
    const TqvtHeaderLines lines =
        detail::SplitRequestLines("POST /t HTTP/1.1\r\nHost: h\r\n\r\na=1&b=\r\n2\n\nc=3");
    ASSERT_EQ(lines.size(), 7U);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(detail::GetRequestFormBody(lines), "a=1&b=2c=3");
    EXPECT_EQ(detail::GetRequestFormBody({"POST /t HTTP/1.1", "Host: h"}), "");
}

TEST(ReplaceOAuth2PagePlaceholders, ReplacesInOnePassAndEscapesHTML) {
    // Placeholder names must match in exact case; unknown ones stay in the page as they are.
    EXPECT_EQ(
        detail::ReplaceOAuth2PagePlaceholders(
            "{%app.name%}|{%app.scope%}|{%request.id%}|{%APP.NAME%}|{%x%}", "App", "read", "id1"),
        "App|read|id1|{%APP.NAME%}|{%x%}");
    // A scope from the request can neither add markup nor pull in another value.
    EXPECT_EQ(detail::ReplaceOAuth2PagePlaceholders("<p>{%app.scope%}</p>", "A",
                                                    "<script>'\"&{%request.id%}", "id1"),
              "<p>&lt;script&gt;&#39;&quot;&amp;{%request.id%}</p>");
}

TEST(FormatOAuth2Text, PutsTheValuesInOrderWithoutReading) {
    // The first value is itself %s, yet b goes to the second place of the format: inserted text is
    // not searched again. A value without a place is dropped.
    EXPECT_EQ(detail::FormatOAuth2Text("A %s is not %s", "%s", "b"), "A %s is not b");
    EXPECT_EQ(detail::FormatOAuth2Text("not found %s", "x"), "not found x");
    EXPECT_EQ(detail::FormatOAuth2Text("plain", "x"), "plain");
}

// The third argument alone decides whether refresh_token is written: with false, the given rt is
// left out. The scope member is written even when it is empty.
TEST(OAuth2Replies, MembersInOrderAndEveryTextQuoted) {
    EXPECT_EQ(detail::OAuth2TokenReply("at", 3600, true, "rt", "read"),
              R"({"token_type":"Bearer","access_token":"at","expires_in":3600,)"
              R"("refresh_token":"rt","scope":"read"})");
    EXPECT_EQ(detail::OAuth2TokenReply("at", 5, false, "rt", ""),
              R"({"token_type":"Bearer","access_token":"at","expires_in":5,"scope":""})");
    EXPECT_EQ(detail::OAuth2ErrorReply("Invalid request"),
              R"({"error":"invalid_request","error_description":"Invalid request"})");
    // Texts from requests that look like JSON stay strings.
    for (const char* scope : {"{\"a\":1}", "[1,2]", "\"},\"x\":{", "a\\b\n"}) {
        SCOPED_TRACE(scope);
        TqvtJSON json;
        json.Read(detail::OAuth2TokenReply("at", 1, false, {}, scope));
        // Four members are token_type, access_token, expires_in and scope. A scope that broke out
        // of its quotes would change this count or the type checked next.
        ASSERT_EQ(json.GetCount(), 4U);
        EXPECT_EQ(json.GetNode("scope")->GetJSONType(), qvtJSONString);
        EXPECT_EQ(json.GetNode("scope")->GetValue(), detail::EscapeJSONText(scope));
    }
}

}  // namespace
}  // namespace qvt
