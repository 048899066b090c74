#include "core/codec/qvtHTTP_ClientText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvt::detail {
namespace {

// Any URL whose first five letters spell HTTPS, in any case, needs TLS.
TEST(HTTPClientText, IsHTTPSURLIgnoresCaseOfTheScheme) {
    struct TRow {
        const char* Url;
        bool Expected;
    };
    const TRow rows[] = {
        {"https://host/", true}, {"HTTPS://host/", true}, {"hTtPs://h", true},
        {"http://host/", false}, {"HTTP://host/", false}, {"", false},
        {"http", false},         {" https://h", false},   {"ftps://h", false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Url);
        EXPECT_EQ(IsHTTPSURL(row.Url), row.Expected);
    }
}

TEST(HTTPClientText, ScopeLinesAreTrimmedAndJoinedBySingleBlanks) {
    EXPECT_EQ(JoinScopeText({}), "");
    EXPECT_EQ(JoinScopeText({"  openid ", "\temail\r", "", "   ", "profile"}),
              "openid email profile");
}

// Without a redirect URL the listener's own address is the redirect target.
TEST(HTTPClientText, LocalRedirectURLFallsBackToIPAndPort) {
    EXPECT_EQ(LocalRedirectURL("127.0.0.1", 8080, ""), "http://127.0.0.1:8080");
    EXPECT_EQ(LocalRedirectURL("10.0.0.2", 0, ""), "http://10.0.0.2:0");
    EXPECT_EQ(LocalRedirectURL("127.0.0.1", 8080, "https://app/cb"), "https://app/cb");
}

// A token with a line break would smuggle header lines into the request.
TEST(HTTPClientText, AuthorizationLineRefusesLineBreaksAndNul) {
    EXPECT_EQ(AuthorizationLine("Bearer", "abc"), "Authorization: Bearer abc");
    const std::string bad[][2] = {{"Bearer", "abc\r\nX-Injected: 1"},
                                  {"Bearer", "abc\n"},
                                  {"Bea\rrer", "abc"},
                                  {"Bearer", std::string("a\0b", 3)}};
    for (const auto& row : bad) {
        SCOPED_TRACE(row[1]);
        EXPECT_EQ(AuthorizationLine(row[0], row[1]), "");
    }
}

}  // namespace
}  // namespace qvt::detail
