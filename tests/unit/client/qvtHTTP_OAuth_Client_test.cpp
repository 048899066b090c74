#include "client/qvtHTTP_OAuth_Client.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "client/qvtHTTP_Client.h"
#include "support/PeerLauncher.h"

namespace qvt {
namespace {

/// Answers the redirect with what it saw; "/fail" makes the handler throw.
class TEchoOAuth : public TqvtHTTPComponentClient_OAuth {
public:
    ~TEchoOAuth() override { Stop(); }
    void Start() override { DoStartLocalServer(); }

protected:
    void OnCommandGetEvent(const TqvtHTTPRequestInfo& request,
                           TqvtHTTPResponseInfo& response) override {
        if (request.Document == "/fail") throw std::runtime_error("handler failed");
        response.ContentType = "text/plain";
        response.ContentText = request.Command + "|" + request.Document + "|" + request.QueryParams;
        response.CustomHeaders.emplace_back("X-Seen", "yes\r\nX-Split: 1");
    }
};

TEST(TqvtHTTPComponentClient_OAuth, OptionDefaultsAndTexts) {
    TEchoOAuth oauth;
    EXPECT_EQ(oauth.LocalServerOptions().IP, "127.0.0.1");
    EXPECT_EQ(oauth.LocalServerOptions().Port, 8080);
    EXPECT_EQ(oauth.LocalServerOptions().URL(), "http://127.0.0.1:8080");
    oauth.LocalServerOptions().RedirectURL = "http://localhost/cb";
    EXPECT_EQ(oauth.LocalServerOptions().URL(), "http://localhost/cb");
    oauth.AuthorizationServerOptions().Scope = {" read ", "write"};
    EXPECT_EQ(oauth.AuthorizationServerOptions().ScopeText(), "read write");
    EXPECT_FALSE(oauth.LocalServerActive());
}

// The listener answers the redirect through the handler, maps a handler's
// exception to 500 and a malformed or oversized request to 400, and `Stop`
// ends it.
TEST(TqvtHTTPComponentClient_OAuth, LocalListenerServesRedirectUntilStopped) {
    TEchoOAuth oauth;
    oauth.LocalServerOptions().Port = test::TPeerLauncher::FreePort();
    oauth.Start();
    ASSERT_TRUE(oauth.LocalServerActive());
    oauth.Start();  // already listening: nothing changes
    const std::string base = oauth.LocalServerOptions().URL();

    TqvtIdHTTP http;
    EXPECT_EQ(http.Get(base + "/cb?code=abc&state=1"), "GET|/cb|code=abc&state=1");
    bool sawSplit = false;
    for (const std::string& line : http.ResponseHeaders()) {
        if (line.rfind("X-Split", 0) == 0) sawSplit = true;
    }
    EXPECT_FALSE(sawSplit);

    struct TRow {
        const char* Name;
        std::string Path;
        std::string ExtraHeader;
        std::int32_t Status;
    };
    const TRow rows[] = {
        {"handler throws", "/fail", "", 500},
        {"head above the limit", "/cb",
         "X-Big: " + std::string(TqvtHTTPComponentClient_OAuth::MaxRequestHead, 'a'), 400},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtIdHTTP client;
        if (!row.ExtraHeader.empty()) client.Request().CustomHeaders.push_back(row.ExtraHeader);
        try {
            (void)client.Get(base + row.Path);
            ADD_FAILURE() << "no exception";
        } catch (const EqvtHTTPProtocolException& error) {
            EXPECT_EQ(error.ErrorCode(), row.Status);
        } catch (const EqvtNetException& error) {
            // The listener may close before the client has sent the whole head.
            EXPECT_EQ(row.Status, 400) << error.what();
        }
    }

    oauth.Stop();
    EXPECT_FALSE(oauth.LocalServerActive());
    EXPECT_THROW((void)http.Get(base + "/cb"), EqvtNetException);
    oauth.Start();  // a stopped listener starts again on the same options
    EXPECT_EQ(http.Get(base + "/again"), "GET|/again|");
}

}  // namespace
}  // namespace qvt
