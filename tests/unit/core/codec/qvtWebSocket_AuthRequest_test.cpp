#include "core/codec/qvtWebSocket_AuthRequest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_RequestTests.h"

namespace qvt::detail {
namespace {

TAuthHeaderLines Lines(const std::string& head) {
    return SplitHeadLines(head);
}

TEST(AuthRequest, PathItemsCountFromTheEmptyTextBeforeTheFirstSlash) {
    struct TCase {
        const char* Head;
        std::vector<std::string> Items;
    };
    const TCase cases[] = {
        {"GET /qvt/auth/url/alice/pw HTTP/1.1\r\n\r\n", {"", "qvt", "auth", "url", "alice", "pw"}},
        {"GET /qvt/auth/session/ HTTP/1.1\r\n\r\n", {"", "qvt", "auth", "session", ""}},
        {"GET / HTTP/1.1\r\n\r\n", {"", ""}},
        {"POST /qvt/auth/url/a/b HTTP/1.1\r\n\r\n", {}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Head);
        EXPECT_EQ(GETPathItems(Lines(row.Head)), row.Items);
    }
    EXPECT_TRUE(IsAuthURLRequest(Lines("get /QVT/auth/url/a/b HTTP/1.1\r\n\r\n")));
    EXPECT_TRUE(IsAuthSessionRequest(Lines("GET /qvt/auth/session/x HTTP/1.1\r\n\r\n")));
    EXPECT_FALSE(IsAuthSessionRequest(Lines("GET /qvt/req/auth/session/a/b HTTP/1.1\r\n\r\n")));
}

TEST(AuthRequest, CredentialsAndOtherAuthorizationValues) {
    // "alice:s3:cr:et" in Base64; the header name in any case.
    const auto basic = BasicCredentials(
        Lines("GET / HTTP/1.1\r\nauthorization: basic YWxpY2U6czM6Y3I6ZXQ=\r\n\r\n"));
    ASSERT_TRUE(basic);
    EXPECT_EQ(*basic, "alice:s3:cr:et");
    const auto split = SplitCredentials(*basic);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->User, "alice");
    EXPECT_EQ(split->Password, "s3:cr:et");
    EXPECT_FALSE(SplitCredentials("alice"));
    EXPECT_FALSE(BasicCredentials(Lines("GET / HTTP/1.1\r\nAuthorization: Token x\r\n\r\n")));

    const TAuthHeaderLines other = Lines("GET / HTTP/1.1\r\nAuthorization:  Token a b \r\n\r\n");
    EXPECT_TRUE(HasAuthorizationHeader(other));
    EXPECT_EQ(AuthorizationValue(other), "Token a b");
    const TAuthorizationParts parts = SplitAuthorization(AuthorizationValue(other));
    EXPECT_EQ(parts.AuthType, "Token");
    EXPECT_EQ(parts.AuthData, "a b");
    EXPECT_TRUE(HasAuthorizationHeader(Lines("GET /?authorization=x HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(AuthorizationValue(Lines("GET /?authorization=x HTTP/1.1\r\n\r\n")), "");
    EXPECT_FALSE(HasAuthorizationHeader(Lines("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
}

// Which authorisation a request carries, as the server's chain asks it.
TEST(AuthRequest, HasBasicAuthorizationAndHasAuthorizationHeader) {
    struct TRow {
        const char* Head;
        bool Basic;
        bool Header;
    } const rows[] = {
        {"GET / HTTP/1.1\r\nAuthorization: Basic YTpi\r\n\r\n", true, true},
        {"GET / HTTP/1.1\r\nAUTHORIZATION: BASIC YTpi\r\n\r\n", true, true},
        {"GET / HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n", false, true},
        {"GET / HTTP/1.1\r\nAuthorization: Token a b\r\n\r\n", false, true},
        {"GET /?authorization=Bearer%20x HTTP/1.1\r\n\r\n", false, true},
        {"GET / HTTP/1.1\r\nAuthorization:Basic YTpi\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, false},
        {"", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Head);
        const TAuthHeaderLines lines = Lines(row.Head);
        EXPECT_EQ(HasBasicAuthorization(lines), row.Basic);
        EXPECT_EQ(HasAuthorizationHeader(lines), row.Header);
        // Credentials are read exactly when the Basic test says so.
        EXPECT_EQ(BasicCredentials(lines).has_value(), row.Basic);
    }
}

}  // namespace
}  // namespace qvt::detail
