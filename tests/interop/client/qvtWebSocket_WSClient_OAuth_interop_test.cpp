// The client's OAuth token step end to end against our own OAuth 2 server,
// over http and over https: our WebSocket server hands every request that is
// no upgrade to the OAuth 2 component and takes an upgrade only with a bearer
// token that the same component issued. The OAuth client here runs the
// authorization-code grant as a browser would (authorization page, sign-in,
// redirect to its local listener) and trades the code for the token.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/qvtHTTP_Client.h"
#include "client/qvtHTTP_OAuth_Client.h"
#include "client/qvtWebSocket_WSClient.h"
#include "core/codec/qvtHTTP_OAuth2_Request.h"
#include "core/codec/qvtJSON.h"
#include "net/qvtNet_IOHandler.h"
#include "server/qvtHTTP_OAuth2_Server.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/TestCertificates.h"
#include "tls/qvtTCP_Client_OpenSSL.h"
#include "unit/client/ClientFixtures.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TClientEvents;
using test::TPeerLauncher;
using test::TTestCertificates;

constexpr char User[] = "alice";
constexpr char Password[] = "wonder:land";

TTestCertificates& Certs() {
    // The first load of the TLS library fixes its generation for the
    // process: the one with TLS 1.3, before any server or client loads it.
    static const bool api = (SetOpenSSLAPI(oslAPI_1_1), true);
    static TTestCertificates made;
    static_cast<void>(api);
    return made;
}

/// Our OAuth 2 server with one application, hosted by our echo server on one
/// loopback port, plain or TLS.
class THostedOAuth2 {
public:
    explicit THostedOAuth2(bool tls) : FTLS(tls) {
        EXPECT_TRUE(OAuth2->RegisterApp("Echo", "", ClientId, Secret));
        OAuth2->OnOAuth2Authentication = [](TqvtWSConnection_Base_Indy*, TqvtHTTPOAuth2Request*,
                                            const std::string& user, const std::string& password,
                                            bool& authenticated) {
            authenticated = user == User && password == Password;
        };
        test::UseLoopbackBinding(FServer);
        FServer.OnMessage = [](TqvtWSConnection* connection, const std::string& text) {
            connection->WriteData(text, 0);
        };
        // The OAuth 2 requests are announced too, as connections the server kept for a while.
        FServer.OnConnect = [this](TqvtWSConnection* connection) {
            if (connection->Transport() == trpRFC6455) Upgrades.fetch_add(1);
        };
        FServer.OnUnknownProtocol = [this](TqvtWSConnection* connection, bool& accept) {
            accept = Answer(connection);
        };
        TqvtWSAuthenticationServer_Options& auth = FServer.Authentication();
        auth.Enabled = true;
        auth.OAuth.OAuth2 = OAuth2;
        if (tls) {
            FServer.SSLOptions().CertFile = Certs().File("srv.pem");
            FServer.SSLOptions().KeyFile = Certs().File("srv.key");
            FServer.SSLOptions().OpenSSL_Options.APIVersion = oslAPI_1_1;
            FServer.SetSSL(true);
        }
        FServer.SetActive(true);
        Port = FServer.ListeningBindings().at(0).Port;
    }
    ~THostedOAuth2() { FServer.SetActive(false); }
    THostedOAuth2(const THostedOAuth2&) = delete;
    THostedOAuth2& operator=(const THostedOAuth2&) = delete;

    [[nodiscard]] std::string Base() const {
        return std::string(FTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port);
    }

    std::shared_ptr<TqvtHTTPComponentServer_OAuth2> OAuth2 =
        std::make_shared<TqvtHTTPComponentServer_OAuth2>();
    std::string ClientId;
    std::string Secret;
    std::uint16_t Port = 0;
    std::atomic<int> Upgrades{0};  // WebSocket connections the server took

private:
    /// The request, head and body as the server holds them, to the OAuth 2
    /// component; an answered request ends its connection, anything else is refused.
    bool Answer(TqvtWSConnection* connection) {
        auto* indy = dynamic_cast<TqvtWSConnection_Indy*>(connection);
        const auto socket = indy ? indy->GetTCPConnection() : nullptr;
        if (!socket) return false;
        const std::string request = socket->InputBuffer().AsString();
        indy->ClearInputBuffer();
        if (!OAuth2->DoProcessHTTP(indy, detail::SplitRequestLines(request))) return false;
        // The answers carry no length: the close ends them.
        indy->DisconnectPeer();
        return true;
    }

    bool FTLS;
    TqvtWebSocketServer FServer;
};

/// Runs the authorization-code grant against `AuthorizationServerOptions`:
/// fetches the authorization page, signs in, follows the redirect to its own
/// local listener, and there trades the code for a token. Errors in the
/// token reply are reported as such unless `TokenMembersOnly`, which reads
/// only "token_type" and "access_token" from any reply.
class TCodeGrantOAuth : public TqvtHTTPComponentClient_OAuth {
public:
    ~TCodeGrantOAuth() override {
        Join();
        Stop();
    }

    std::string ClientId;
    std::string Secret;
    std::string User;
    std::string Password;
    bool TokenMembersOnly = false;
    std::string ForgedToken;  // delivered instead of the token received, when set
    TqvtTCPTLS_Options TLS;   // of the requests to the authorization server

    void Start() override {
        Join();
        DoStartLocalServer();
        FThread = std::thread([this] { SignIn(); });
    }
    void Join() {
        if (FThread.joinable()) FThread.join();
    }
    /// What the local listener was asked, one path per request.
    std::vector<std::string> Redirects() {
        std::lock_guard guard(FLock);
        return FRedirects;
    }

protected:
    void OnCommandGetEvent(const TqvtHTTPRequestInfo& request,
                           TqvtHTTPResponseInfo& response) override {
        {
            std::lock_guard guard(FLock);
            FRedirects.push_back(request.Document);
        }
        try {
            const std::string code = Parameter(request.QueryParams, "code");
            if (Parameter(request.QueryParams, "state") != State) {
                throw std::runtime_error("the state came back changed");
            }
            TqvtIdHTTP http;
            http.SetTLSOptions(TLS);
            http.Request().ContentType = "application/x-www-form-urlencoded";
            TqvtJSON reply;
            reply.Read(http.Post(AuthorizationServerOptions().TokenURL,
                                 "grant_type=authorization_code&code=" + code +
                                     "&redirect_uri=" + RedirectURI() + "&client_id=" + ClientId +
                                     "&client_secret=" + Secret));
            response.ContentText = "signed in";
            const auto member = [&](const char* name) {
                const auto node = reply.GetNode(name);
                return node ? node->GetValue() : std::string();
            };
            if (!TokenMembersOnly && reply.GetNode("error")) {
                DoAuthTokenError(member("error"), member("error_description"), {});
                return;
            }
            DoAuthToken(member("token_type"),
                        ForgedToken.empty() ? member("access_token") : ForgedToken, {});
        } catch (const std::exception& e) {
            DoAuthTokenError("token request failed", e.what(), {});
        }
    }

private:
    static constexpr char State[] = "st4te";

    std::string RedirectURI() const { return LocalServerOptions().URL() + "/callback"; }

    /// The value of `name` in a query text "a=1&b=2".
    static std::string Parameter(const std::string& query, const std::string& name) {
        for (std::size_t at = 0; at <= query.size();) {
            const std::size_t end = std::min(query.find('&', at), query.size());
            const std::string pair = query.substr(at, end - at);
            if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
            at = end + 1;
        }
        return {};
    }

    /// The browser's part: the page, the sign-in and the redirect.
    void SignIn() {
        try {
            TqvtIdHTTP http;
            http.SetTLSOptions(TLS);
            const std::string auth = AuthorizationServerOptions().AuthURL;
            const std::string page =
                http.Get(auth + "?response_type=code&client_id=" + ClientId +
                         "&redirect_uri=" + RedirectURI() +
                         "&scope=" + AuthorizationServerOptions().ScopeText() + "&state=" + State);
            const std::string marker = "name=\"id\" value=\"";
            const std::size_t at = page.find(marker);
            if (at == std::string::npos) throw std::runtime_error("no request id on the page");
            http.Get(auth + "?request_type=sign-in&username=" + User + "&password=" + Password +
                     "&id=" + page.substr(at + marker.size(), 64));
            std::string location;
            for (const std::string& line : http.ResponseHeaders())
                if (line.rfind("Location: ", 0) == 0) location = line.substr(10);
            if (http.ResponseCode() != 302 || location.empty()) {
                throw std::runtime_error("no redirect after the sign-in");
            }
            TqvtIdHTTP browser;
            browser.Get(location);
        } catch (const std::exception& e) {
            DoAuthTokenError("access_denied", e.what(), {});
        }
    }

    std::thread FThread;
    std::mutex FLock;
    std::vector<std::string> FRedirects;  // under FLock
};

class TClientOAuthOwnServer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            ASSERT_TRUE(Certs().Ready()) << Certs().Failure();
        }
    }
};

// The token our server issues opens the WebSocket connection on the same
// server, which checks it; a refused sign-in, an error in the token reply,
// a reply without a token and a token the server never issued each fail the
// connect with their report, and no connection opens.
TEST_P(TClientOAuthOwnServer, TokenFromOurServerOpensTheConnection) {
    const bool tls = GetParam();
    THostedOAuth2 server(tls);
    struct TCase {
        const char* Name;
        const char* Password;
        bool WrongSecret;
        bool TokenMembersOnly;
        const char* ForgedToken;
        std::string Failure;  // the exception's start; empty: connects and echoes
    };
    const TCase cases[] = {
        {"signed in", Password, false, false, "", ""},
        {"wrong password", "guess", false, false, "", "exception:access_denied "},
        {"wrong secret", Password, true, false, "",
         "exception:invalid_request ClientSecret is different from the registered one"},
        {"reply read for its token only", Password, true, true, "",
         "exception:OAuth Error Token is empty"},
        {"token never issued", Password, false, false, "0123456789abcdef", "exception:"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(std::string(tls ? "https: " : "http: ") + row.Name);
        const int upgradesBefore = server.Upgrades.load();
        auto oauth = std::make_shared<TCodeGrantOAuth>();
        oauth->AuthorizationServerOptions().AuthURL = server.Base() + "/qvt/oauth2/auth";
        oauth->AuthorizationServerOptions().TokenURL = server.Base() + "/qvt/oauth2/token";
        oauth->AuthorizationServerOptions().Scope = {"echo"};
        oauth->LocalServerOptions().Port = TPeerLauncher::FreePort();
        oauth->ClientId = server.ClientId;
        oauth->Secret = row.WrongSecret ? "wrong-" + server.Secret : server.Secret;
        oauth->User = User;
        oauth->Password = row.Password;
        oauth->TokenMembersOnly = row.TokenMembersOnly;
        oauth->ForgedToken = row.ForgedToken;
        if (tls) {
            oauth->TLS.VerifyCertificate = true;
            oauth->TLS.RootCertFile = Certs().File("ca.pem");
        }

        TClientEvents events;
        TqvtWebSocketClient client;
        events.Attach(client);
        client.SetHost("127.0.0.1");
        client.SetPort(server.Port);
        if (tls) {
            client.SetTLS(true);
            client.TLSOptions().VerifyCertificate = true;
            client.TLSOptions().RootCertFile = Certs().File("ca.pem");
        }
        TqvtWSAuthenticationClient_Options& auth = client.Authentication();
        auth.Enabled = true;
        auth.Token.Enabled = true;
        auth.Token.OAuth = oauth;
        client.SetActive(true);

        if (row.Failure.empty()) {
            ASSERT_TRUE(events.WaitFor("connect")) << events.Show();
            EXPECT_EQ(auth.Token.AuthName, "Bearer");
            EXPECT_EQ(auth.Token.AuthToken.size(), 64u) << auth.Token.AuthToken;
            test::ExpectEcho(client, events, std::string("with a token over ") + server.Base(),
                             false);
            EXPECT_EQ(server.Upgrades.load(), upgradesBefore + 1);
            EXPECT_EQ(oauth->Redirects(), std::vector<std::string>{"/callback"});
        } else {
            const auto failure = events.WaitFor("exception:");
            ASSERT_TRUE(failure) << events.Show();
            EXPECT_EQ(failure->Text.rfind(row.Failure, 0), 0u) << failure->Text;
            EXPECT_EQ(failure->Text.find(server.Secret), std::string::npos) << failure->Text;
            EXPECT_EQ(events.Count("connect"), 0u) << events.Show();
            EXPECT_EQ(server.Upgrades.load(), upgradesBefore);
        }
        client.SetActive(false);
        oauth->Join();
        while (CheckSynchronize()) {
        }
        EXPECT_FALSE(oauth->LocalServerActive());
    }
}

INSTANTIATE_TEST_SUITE_P(OverHTTPAndHTTPS, TClientOAuthOwnServer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "https" : "http";
                         });

}  // namespace
}  // namespace qvt
