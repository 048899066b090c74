// The steps before the client's TCP connect against real endpoints on
// 127.0.0.1: the session request answered by our own server and by a small
// Python HTTP server, the balancer lookup answered by a Python balancer (or
// not at all), and the OAuth token fetched from a Python token endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/qvtHTTP_Client.h"
#include "client/qvtHTTP_OAuth_Client.h"
#include "client/qvtWebSocket_WSClient.h"
#include "core/codec/qvtJSON.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/WaitUntil.h"
#include "unit/client/ClientFixtures.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TClientEvents;
using test::TPeerLauncher;
using test::TPeerStream;

constexpr char Python[] = "/usr/bin/python3";

// Answers every GET and POST with the body given as its first argument and
// prints the path and user agent of each request.
constexpr const char* FixedAnswerServer = R"PY(
import http.server, sys
body = sys.argv[1].encode()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        if n: self.rfile.read(n)
        print('path', self.path, flush=True)
        print('agent', self.headers.get('User-Agent'), flush=True)
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print('ready', srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

/// A Python HTTP server that answers `body` to everything.
struct TFixedAnswer {
    explicit TFixedAnswer(const std::string& body)
        : Peer(test::TPeerCommand{{Python, "-c", FixedAnswerServer, body}, {}, {}}) {
        Port = Peer.WaitForPort("ready PORT").value_or(0);
    }
    /// The paths requested, in order, once at least `count` have arrived
    /// (the peer's lines reach us a moment after its answer).
    std::vector<std::string> Paths(std::size_t count) const {
        std::vector<std::string> paths;
        test::WaitUntil([&] {
            paths.clear();
            for (const std::string& line : Peer.Lines(TPeerStream::Stdout))
                if (line.rfind("path ", 0) == 0) paths.push_back(line.substr(5));
            return paths.size() >= count;
        });
        return paths;
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port); }

    TPeerLauncher Peer;
    std::uint16_t Port = 0;
};

/// Our echo server, with session authentication for user "alice".
class TOwnServer {
public:
    explicit TOwnServer(bool sessions) {
        test::UseLoopbackBinding(FServer);
        FServer.OnMessage = [](TqvtWSConnection* connection, const std::string& text) {
            connection->WriteData(text);
        };
        if (sessions) {
            TqvtWSAuthenticationServer_Options& auth = FServer.Authentication();
            auth.Enabled = true;
            auth.Session.Enabled = true;
            auth.AuthUsers = {"alice=s3:cr:et"};
        }
        FServer.SetActive(true);
        Port = FServer.ListeningBindings().at(0).Port;
    }
    ~TOwnServer() { FServer.SetActive(false); }
    TOwnServer(const TOwnServer&) = delete;
    TOwnServer& operator=(const TOwnServer&) = delete;

    std::uint16_t Port = 0;

private:
    TqvtWebSocketServer FServer;
};

/// A client in the default notify mode, its events recorded.
struct TSession {
    TSession() { Events.Attach(Client); }
    ~TSession() {
        Client.SetActive(false);
        while (CheckSynchronize()) {
        }
    }
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    /// Session authentication with these credentials.
    TqvtWSAuthenticationClient_Options& AskForSession(const std::string& user,
                                                      const std::string& password) {
        TqvtWSAuthenticationClient_Options& auth = Client.Authentication();
        auth.Enabled = true;
        auth.Session.Enabled = true;
        auth.User = user;
        auth.Password = password;
        return auth;
    }

    /// Token authentication whose token `oauth` fetches, against `port`.
    TqvtWSAuthenticationClient_Options& AskForOAuthToken(
        std::uint16_t port, std::shared_ptr<TqvtHTTPComponentClient_OAuth> oauth) {
        Client.SetHost("127.0.0.1");
        Client.SetPort(port);
        TqvtWSAuthenticationClient_Options& auth = Client.Authentication();
        auth.Enabled = true;
        auth.Token.Enabled = true;
        auth.Token.OAuth = std::move(oauth);
        return auth;
    }

    /// Sends a text and waits for it to come back.
    bool Echoes(const std::string& text) {
        Client.WriteData(text);
        return Events.WaitFor("message:" + text).has_value();
    }

    // Declared first, so that it outlives the client's threads.
    TClientEvents Events;
    TqvtWebSocketClient Client;
};

bool PythonPresent() {
    return !TPeerLauncher::Which(Python).empty();
}

// --- session request -------------------------------------------------------------------

// Our server trades the credentials for a session identifier, and the
// connection opens with it in the path.
TEST(TqvtWSClientConnectSteps, SessionRequestOpensTheConnectionWithItsIdentifier) {
    TOwnServer server(true);
    TSession session;
    session.Client.SetHost("127.0.0.1");
    session.Client.SetPort(server.Port);
    TqvtWSAuthenticationClient_Options& auth = session.AskForSession("alice", "s3:cr:et");
    ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
    const std::string id = auth.Session.ID;
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(session.Client.Options().Parameters(), "/qvt/auth/session/" + id);
    EXPECT_TRUE(session.Echoes("with a session")) << session.Events.Show();

    // A wrong password gets no session: the request fails and so does the connect.
    session.Client.SetActive(false);
    auth.Password = "guess";
    EXPECT_FALSE(session.Client.Connect(20000));
    const auto failure = session.Events.WaitFor("exception:");
    ASSERT_TRUE(failure) << session.Events.Show();
    EXPECT_NE(failure->Text.find("404"), std::string::npos) << failure->Text;
    EXPECT_EQ(session.Events.Count("connect"), 1u) << session.Events.Show();
}

// An answer of two lines gives no session: the request path stays as it was
// and the server, which is no WebSocket server, fails the handshake.
TEST(TqvtWSClientConnectSteps, TwoLineSessionAnswerLeavesThePathUnchanged) {
    if (!PythonPresent()) GTEST_SKIP() << Python << " is needed for this test";
    TFixedAnswer peer("sid\r\nextensions\r\n");
    ASSERT_NE(peer.Port, 0) << peer.Peer.Transcript();
    TSession session;
    session.Client.SetURL("ws://127.0.0.1:" + std::to_string(peer.Port) + "/start");
    TqvtWSAuthenticationClient_Options& auth = session.AskForSession("bob", "pw");
    EXPECT_FALSE(session.Client.Connect(20000));
    const auto failure = session.Events.WaitFor("exception:");
    ASSERT_TRUE(failure) << session.Events.Show();
    EXPECT_NE(failure->Text.find("Switching Protocols"), std::string::npos) << failure->Text;
    EXPECT_EQ(session.Client.Options().Parameters(), "/start");
    EXPECT_EQ(auth.Session.ID, "");
    EXPECT_EQ(auth.Session.Extensions, "");
    EXPECT_EQ(peer.Paths(2), (std::vector<std::string>{"/qvt/req/auth/session/bob/pw", "/start"}));
    EXPECT_TRUE(peer.Peer.WaitForLine("agent Mozilla/5.0 (Teslowen 4.4.6)"))
        << peer.Peer.Transcript();
}

// With a proxy the session request goes through it too, in absolute form;
// the proxy here answers the request but refuses the tunnel that follows.
TEST(TqvtWSClientConnectSteps, SessionRequestGoesThroughTheProxy) {
    if (!PythonPresent()) GTEST_SKIP() << Python << " is needed for this test";
    TFixedAnswer proxy("sid\r\n\r\n\r\n");
    ASSERT_NE(proxy.Port, 0) << proxy.Peer.Transcript();
    TSession session;
    const std::uint16_t target = test::UnusedPort();
    session.Client.SetHost("127.0.0.1");
    session.Client.SetPort(target);
    session.Client.Proxy().Enabled = true;
    session.Client.Proxy().Host = "127.0.0.1";
    session.Client.Proxy().Port = proxy.Port;
    TqvtWSAuthenticationClient_Options& auth = session.AskForSession("bob", "pw");
    EXPECT_FALSE(session.Client.Connect(20000));
    EXPECT_TRUE(session.Events.WaitFor("exception:")) << session.Events.Show();
    EXPECT_EQ(proxy.Paths(1),
              (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(target) +
                                        "/qvt/req/auth/session/bob/pw"}));
    EXPECT_EQ(auth.Session.ID, "sid");
    EXPECT_EQ(session.Client.Options().Parameters(), "/qvt/auth/session/sid");
}

// --- balancer lookup ---------------------------------------------------------------------

// The balancer names our server, and the client connects there instead of
// to the address it was given. With the balancer down, or answering without
// a host, its failure is reported and the server list names the server.
TEST(TqvtWSClientConnectSteps, BalancerOrServerListNamesTheServer) {
    if (!PythonPresent()) GTEST_SKIP() << Python << " is needed for this test";
    TOwnServer server(false);
    const std::string own = std::to_string(server.Port);
    TFixedAnswer balancer(R"({"method":"qvt@lb@server@binding","host":"127.0.0.1","port":)" + own +
                          R"(,"ssl":false})");
    TFixedAnswer unusable(R"({"method":"qvt@lb@server@binding"})");
    ASSERT_NE(balancer.Port, 0) << balancer.Peer.Transcript();
    ASSERT_NE(unusable.Port, 0) << unusable.Peer.Transcript();
    struct TCase {
        const char* Name;
        std::uint16_t BalancerPort;
        std::string Server;  // the one entry of the list
        std::size_t Errors;
    };
    const TCase cases[] = {
        {"balancer answers", balancer.Port, "ws://127.0.0.1:1", 0},
        {"balancer down", test::UnusedPort(), "ws://127.0.0.1:" + own, 1},
        {"answer without a host", unusable.Port, "ws://127.0.0.1:" + own, 1},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TSession session;
        std::vector<std::string> errors;
        session.Client.OnLoadBalancerError = [&](TqvtWSClient*, const std::string& error) {
            errors.push_back(error);
        };
        session.Client.SetHost("localhost.invalid");
        session.Client.SetPort(test::UnusedPort());
        session.Client.LoadBalancer().Enabled = true;
        session.Client.LoadBalancer().Host = "127.0.0.1";
        session.Client.LoadBalancer().Port = row.BalancerPort;
        session.Client.LoadBalancer().Servers = {row.Server};
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        EXPECT_EQ(errors.size(), row.Errors);
        EXPECT_EQ(session.Client.Host(), "127.0.0.1");
        EXPECT_EQ(session.Client.Port(), server.Port);
        EXPECT_FALSE(session.Client.TLS());
        EXPECT_TRUE(session.Echoes(row.Name)) << session.Events.Show();
    }
    EXPECT_EQ(balancer.Paths(1), (std::vector<std::string>{"/qvt@lb@client@get@binding"}));
}

// --- OAuth token ---------------------------------------------------------------------------

/// Fetches a token from `AuthorizationServerOptions.TokenURL` in a thread of
/// its own (a JSON answer with "token_type" and "access_token"); with
/// `Silent` it only opens its local listener and never answers.
class TTokenEndpointOAuth : public TqvtHTTPComponentClient_OAuth {
public:
    ~TTokenEndpointOAuth() override { Join(); }

    bool Silent = false;

    void Start() override {
        Join();
        if (Silent) {
            DoStartLocalServer();
            return;
        }
        FThread = std::thread([this] {
            try {
                TqvtIdHTTP http;
                TqvtJSON answer;
                answer.Read(http.Post(AuthorizationServerOptions().TokenURL,
                                      "grant_type=client_credentials"));
                const auto type = answer.GetNode("token_type");
                const auto token = answer.GetNode("access_token");
                DoAuthToken(type ? type->GetValue() : "", token ? token->GetValue() : "", {});
            } catch (const std::exception& e) {
                DoAuthTokenError("request failed", e.what(), {});
            }
        });
    }
    /// Delivers a token as a late exchange would.
    void Deliver(const std::string& type, const std::string& token) {
        DoAuthToken(type, token, {});
    }
    void Join() {
        if (FThread.joinable()) FThread.join();
    }

protected:
    void OnCommandGetEvent(const TqvtHTTPRequestInfo&, TqvtHTTPResponseInfo&) override {}

private:
    std::thread FThread;
};

// The token from the endpoint travels in the opening request; an empty one
// is reported and nothing connects.
TEST(TqvtWSClientConnectSteps, OAuthTokenIsFetchedBeforeTheConnect) {
    if (!PythonPresent()) GTEST_SKIP() << Python << " is needed for this test";
    struct TCase {
        const char* Name;
        const char* Answer;
        const char* Authorization;  // nullptr: no connect
    };
    const TCase cases[] = {
        {"token", R"({"token_type":"Bearer","access_token":"tok-123"})", "Bearer tok-123"},
        {"other token type", R"({"token_type":"MAC","access_token":"m4c"})", "MAC m4c"},
        {"empty token", R"({"token_type":"Bearer","access_token":""})", nullptr},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TFixedAnswer endpoint(row.Answer);
        ASSERT_NE(endpoint.Port, 0) << endpoint.Peer.Transcript();
        test::TRawServer server;
        auto oauth = std::make_shared<TTokenEndpointOAuth>();
        oauth->AuthorizationServerOptions().TokenURL = endpoint.Base() + "/token";
        TSession session;
        TqvtWSAuthenticationClient_Options& auth = session.AskForOAuthToken(server.Port(), oauth);
        session.Client.SetActive(true);
        if (row.Authorization == nullptr) {
            const auto failure = session.Events.WaitFor("exception:");
            ASSERT_TRUE(failure) << session.Events.Show();
            EXPECT_EQ(failure->Text, "exception:OAuth Error Token is empty");
            EXPECT_FALSE(server.AcceptPeer(0ms));
            EXPECT_FALSE(session.Client.GetActive());
            continue;
        }
        // The connect runs in the token's thread and hands its request to
        // the handshake handler in this one, which serves its queue meanwhile.
        std::unique_ptr<test::TRawPeer> peer;
        std::optional<std::string> head;
        std::atomic<bool> read{false};
        std::thread reader([&] {
            peer = server.AcceptPeer();
            if (peer) head = peer->ReadHead();
            read.store(true);
        });
        while (!read.load())
            CheckSynchronize(5ms);
        reader.join();
        ASSERT_TRUE(peer) << session.Events.Show();
        ASSERT_TRUE(head);
        EXPECT_EQ(test::TRawPeer::Field(*head, "Authorization"), row.Authorization);
        peer->Accept(*head);
        EXPECT_TRUE(session.Events.WaitFor("connect")) << session.Events.Show();
        EXPECT_EQ(
            auth.Token.AuthToken,
            test::TRawPeer::Field(*head, "Authorization").substr(auth.Token.AuthName.size() + 1));
        EXPECT_EQ(endpoint.Paths(1), (std::vector<std::string>{"/token"}));
    }
}

// Deactivating while the token is awaited stops the OAuth component, and a
// token that comes afterwards no longer connects.
TEST(TqvtWSClientConnectSteps, DeactivationStopsTheOAuthComponent) {
    test::TRawServer server;
    auto oauth = std::make_shared<TTokenEndpointOAuth>();
    oauth->Silent = true;
    oauth->LocalServerOptions().Port = TPeerLauncher::FreePort();
    TSession session;
    session.AskForOAuthToken(server.Port(), oauth);
    session.Client.SetActive(true);
    EXPECT_TRUE(oauth->LocalServerActive());
    EXPECT_FALSE(server.AcceptPeer(0ms));
    session.Client.SetActive(false);
    EXPECT_FALSE(oauth->LocalServerActive());
    // Delivered in this thread: a connect would be made before it returns.
    oauth->Deliver("Bearer", "late");
    EXPECT_FALSE(server.AcceptPeer(0ms));
    EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
}

}  // namespace
}  // namespace qvt
