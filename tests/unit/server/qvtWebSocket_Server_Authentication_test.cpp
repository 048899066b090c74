// The server's authentication chain over loopback: Basic, URL, one-time
// session identifiers, other "Authorization" values and the application's
// own decision; refusals closed without an answer, or answered by a
// completed handshake and a close frame with the application's code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerClient.h"
#include "core/codec/qvtBase_Helpers.h"
#include "server/qvtHTTP_OAuth2_Server.h"
#include "server/qvtWebSocket_Server.h"
#include "server/qvtWebSocket_Server_SessionList.h"
#include "support/ServerSetup.h"

namespace qvt {
namespace {

using test::TRawClient;
using test::UpgradeRequest;

constexpr char User[] = "alice";
constexpr char Password[] = "s3:cr:et";  // a ":" in a password is the password's

std::string BasicHeader(const std::string& credentials) {
    return "Authorization: Basic " + EncodeBase64Text(credentials) + "\r\n";
}

class TAuthenticationTest : public ::testing::Test {
protected:
    void SetUp() override {
        FServer = std::make_unique<TqvtWebSocketServer>();
        test::UseLoopbackBinding(*FServer);
        TqvtWSAuthenticationServer_Options& auth = FServer->Authentication();
        auth.Enabled = true;
        auth.Basic.Enabled = true;
        auth.AuthUsers = {std::string(User) + "=" + Password};
        FEvents.Attach(*FServer);
    }
    void TearDown() override { FServer.reset(); }

    void Listen() {
        FServer->SetActive(true);
        FPort = FServer->ListeningBindings().at(0).Port;
    }

    /// The answer's head, or "" when the server closed without one.
    std::string UpgradeAnswer(const std::string& request) {
        TRawClient client(FPort);
        EXPECT_TRUE(client.Send(request));
        const auto head = client.ReadHead();
        return head ? head->substr(0, head->find("\r\n")) : std::string();
    }

    test::TEventRecorder FEvents;
    std::unique_ptr<TqvtWebSocketServer> FServer;
    std::uint16_t FPort = 0;
};

constexpr char Switching[] = "HTTP/1.1 101 Switching Protocols";

// Each method on its own, judged against `AuthUsers` with no handler.
TEST_F(TAuthenticationTest, EachMethodAuthenticatesAgainstTheUserList) {
    FServer->OnUnknownAuthentication = [](TqvtWSConnectionServer*, const std::string& type,
                                          const std::string& data, std::string& user, std::string&,
                                          bool& authenticated) {
        authenticated = type == "Token" && data == "let me in";
        if (authenticated) user = "token user";
    };
    Listen();
    const std::string good = std::string(User) + ":" + Password;
    struct TCase {
        const char* Name;
        std::string Request;
        bool Accepted;
    };
    const TCase cases[] = {
        {"Basic, password with colons", UpgradeRequest("/", BasicHeader(good)), true},
        {"Basic, wrong password", UpgradeRequest("/", BasicHeader("alice:s3")), false},
        {"Basic without a colon", UpgradeRequest("/", BasicHeader("alice")), false},
        {"URL", UpgradeRequest("/qvt/auth/url/alice/s3:cr:et"), true},
        {"URL, wrong password", UpgradeRequest("/qvt/auth/url/alice/secret"), false},
        {"URL without a password item", UpgradeRequest("/qvt/auth/url/alice"), false},
        {"another scheme, accepted by its handler",
         UpgradeRequest("/", "Authorization: Token let me in\r\n"), true},
        {"another scheme, refused by its handler",
         UpgradeRequest("/", "Authorization: Token guess\r\n"), false},
        {"no credentials", UpgradeRequest("/"), false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(UpgradeAnswer(row.Request), row.Accepted ? Switching : "");
    }
    // A refused upgrade is closed without an answer and without events.
    EXPECT_EQ(FEvents.WaitConnects(3).size(), 3u);
    EXPECT_TRUE(FEvents.Errors().empty());
}

// With Basic switched off its header is an "other" value: the handler for
// unknown schemes decides, and without one the request fails.
TEST_F(TAuthenticationTest, SwitchedOffMethodsFallThrough) {
    FServer->Authentication().Basic.Enabled = false;
    FServer->Authentication().URL.Enabled = false;
    FServer->Authentication().Session.Enabled = false;
    Listen();
    const std::string good = std::string(User) + ":" + Password;
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/", BasicHeader(good))), "");
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/qvt/auth/url/alice/s3:cr:et")), "");
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/")), "");
}

// The application's handler sees every credential check and has the last
// word, also over a matching line of the user list.
TEST_F(TAuthenticationTest, TheHandlerDecidesLast) {
    std::mutex lock;  // the handler runs in the connections' threads
    std::vector<std::string> seen;
    FServer->OnAuthentication = [&](TqvtWSConnectionServer*, const std::string& user,
                                    const std::string& password, bool& authenticated) {
        std::lock_guard guard(lock);
        seen.push_back(user + "/" + password + "/" + (authenticated ? "listed" : "unlisted"));
        authenticated = user == "bob";
    };
    Listen();
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/qvt/auth/url/alice/s3:cr:et")), "");
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/qvt/auth/url/bob/any")), Switching);
    // Without credentials the handler still decides, with empty texts.
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/")), "");
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"alice/s3:cr:et/listed", "bob/any/unlisted",
                                              "//unlisted"}));
}

// A bearer token the OAuth 2 server issued opens the connection; any other
// token falls through to the next methods, where Basic still decides.
TEST_F(TAuthenticationTest, BearerTokensFromTheOAuth2Server) {
    auto oauth = std::make_shared<TqvtHTTPComponentServer_OAuth2>();
    std::string clientId;
    std::string secret;
    ASSERT_TRUE(oauth->RegisterApp("app", "http://127.0.0.1/back", clientId, secret));
    auto request = std::make_shared<TqvtHTTPOAuth2Request>();
    request->SetApp(oauth->GetApp(clientId));
    request->SetCurrentState(oat2AccessToken);
    request->NewToken();
    oauth->Requests().AddPending(request);
    const std::string token = request->Token().AccessToken();
    FServer->Authentication().OAuth.OAuth2 = oauth;
    Listen();
    const std::string good = std::string(User) + ":" + Password;
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/", "Authorization: Bearer " + token + "\r\n")),
              Switching);
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/", "Authorization: Bearer wrong\r\n")), "");
    EXPECT_EQ(
        UpgradeAnswer(UpgradeRequest("/", "Authorization: Bearer wrong\r\n" + BasicHeader(good))),
        Switching);
}

// A session request trades credentials for an identifier that opens exactly
// one later connection.
TEST_F(TAuthenticationTest, SessionIdentifiersAreGoodForOneConnection) {
    Listen();
    std::string id;
    {
        TRawClient client(FPort);
        ASSERT_TRUE(client.Send("GET /qvt/req/auth/session/alice/s3:cr:et HTTP/1.1\r\n\r\n"));
        const std::string answer = client.ReadToClose().value_or("");
        const std::string head = "HTTP/1.1 200 OK\r\n";
        ASSERT_EQ(answer.substr(0, head.size()), head) << answer;
        const std::size_t body = answer.find("\r\n\r\n") + 4;
        id = answer.substr(body, answer.find("\r\n", body) - body);
        EXPECT_EQ(id.size(), 32u);
        // Then the negotiated extensions and the subprotocols: none here.
        EXPECT_NE(answer.find(id + "\r\n\r\n\r\n"), std::string::npos) << answer;
    }
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/qvt/auth/session/" + id)), Switching);
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/qvt/auth/session/" + id)), "");
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/qvt/auth/session/")), "");

    TRawClient refused(FPort);
    ASSERT_TRUE(refused.Send("GET /qvt/req/auth/session/alice/wrong HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(refused.ReadToClose().value_or(""), "HTTP/1.1 404 Not Found\r\n\r\n");
}

// Identifiers nobody presents do not pile up: each is forgotten after its
// lifetime, and past the cap the oldest go first; one presented in time
// still authenticates.
TEST(TqvtWSSessionList, UnusedIdentifiersExpireAndTheListIsCapped) {
    TqvtCriticalSection lock;
    TqvtWSSessionList sessions(lock);
    sessions.SetLimits(std::chrono::milliseconds(200), 3);
    for (const char* id : {"A", "B", "C", "D"})
        sessions.Add(id, "user", "pw");
    EXPECT_EQ(sessions.Count(), 3U);
    EXPECT_FALSE(sessions.Has("A"));  // the oldest went to make room
    std::string user, password;
    ASSERT_TRUE(sessions.Take("D", user, password));
    EXPECT_EQ(user, "user");
    EXPECT_EQ(password, "pw");
    EXPECT_FALSE(sessions.Take("D", user, password));  // good for one connection

    // The time itself is the point here: past the lifetime, with margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sessions.Count(), 0U);
    EXPECT_FALSE(sessions.Take("B", user, password));
    sessions.Add("E", "u", "p");
    EXPECT_TRUE(sessions.Has("E"));

    // Many requests that never connect leave no more than the cap.
    sessions.SetLimits(TqvtWSSessionList::DefaultLifetime, 100);
    for (int i = 0; i < 10000; ++i) {
        // (Appended rather than "S" + text: g++ 12 warns wrongly on that here.)
        std::string id = "S";
        id += std::to_string(i);
        sessions.Add(id, "u", "p");
    }
    EXPECT_EQ(sessions.Count(), 100U);
    EXPECT_TRUE(sessions.Has("S9999"));
}

// With a close code of its own the refused client completes its handshake
// and then reads why; the connection leaves with its disconnect event.
TEST_F(TAuthenticationTest, ARefusalWithACloseCodeIsToldToTheClient) {
    FServer->OnAuthentication = [](TqvtWSConnectionServer* connection, const std::string&,
                                   const std::string&, bool& authenticated) {
        connection->SetAuthenticationCloseCode(4001);
        authenticated = false;
    };
    Listen();
    TRawClient client(FPort);
    ASSERT_TRUE(client.Send(UpgradeRequest("/")));
    const auto head = client.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->substr(0, head->find("\r\n")), Switching);
    const auto frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Opcode(), 0x8);
    ASSERT_GE(frame->Payload.size(), 2u);
    EXPECT_EQ((static_cast<std::uint8_t>(frame->Payload[0]) << 8) |
                  static_cast<std::uint8_t>(frame->Payload[1]),
              4001);
    EXPECT_EQ(FEvents.WaitConnects(1).size(), 1u);
    client.Send(test::ClientFrame(0x88, frame->Payload));
    EXPECT_EQ(FEvents.WaitDisconnects(1).size(), 1u);
    EXPECT_TRUE(test::WaitUntil([&] { return FServer->Count() == 0; }));
}

// The chain fills the connection's record, which the handler reads through
// GetAuthentication: one record per connection, the same on every call.
TEST_F(TAuthenticationTest, GetAuthenticationHoldsWhatTheChainFound) {
    struct TSeen {
        bool Same = false;
        TwsAuthentication AuthType = authNone;
        std::string User;
    };
    std::mutex lock;
    std::vector<TSeen> seen;
    FServer->OnAuthentication = [&](TqvtWSConnectionServer* connection, const std::string&,
                                    const std::string&, bool& authenticated) {
        TqvtWSConnectionAuthentication& record = connection->GetAuthentication();
        std::lock_guard guard(lock);
        seen.push_back({&record == &connection->Authentication() &&
                            &record == &connection->GetAuthentication(),
                        record.AuthType(), record.User()});
        authenticated = true;
    };
    Listen();
    const std::string good = std::string(User) + ":" + Password;
    struct TRow {
        const char* Name;
        std::string Request;
        TwsAuthentication AuthType;
        std::string User;
    } const rows[] = {
        {"Basic", UpgradeRequest("/", BasicHeader(good)), authBasic, User},
        {"URL", UpgradeRequest("/qvt/auth/url/bob/any"), authURL, "bob"},
        {"none", UpgradeRequest("/"), authNone, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(UpgradeAnswer(row.Request), Switching);
        std::lock_guard guard(lock);
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(seen.back().Same);
        EXPECT_EQ(seen.back().AuthType, row.AuthType);
        EXPECT_EQ(seen.back().User, row.User);
    }
}

// Authentication (with `AuthUsers`), fallbacks and origins changed through
// their setters while clients keep connecting: the connection threads read
// each as one whole value (ThreadSanitizer watches), and a change applies
// at once to the next request.
TEST_F(TAuthenticationTest, OptionsChangedWhileClientsConnect) {
    FServer->FallBack().ServerSentEvents.Enabled = true;
    Listen();
    const std::string requests[] = {
        UpgradeRequest("/", BasicHeader(std::string(User) + ":" + Password)),
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n",
        UpgradeRequest("/", "Origin: http://good.example\r\n" +
                                BasicHeader(std::string(User) + ":" + Password)),
    };
    std::atomic<bool> stop{false};
    std::atomic<int> requestsDone{0};
    std::vector<std::thread> clients;
    for (const std::string& request : requests) {
        clients.emplace_back([&, request] {
            while (!stop) {
                TRawClient client(FPort);
                if (client.Send(request)) static_cast<void>(client.ReadHead());
                ++requestsDone;
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + test::ServerWaitBound;
    for (int change = 0; change < 100 || requestsDone < 60; ++change) {
        if (std::chrono::steady_clock::now() > deadline) break;
        TqvtWSAuthenticationServer_Options auth = FServer->Authentication();
        auth.AuthUsers.assign(static_cast<std::size_t>(change % 7), "somebody=else");
        auth.AuthUsers.push_back(std::string(User) + "=" + Password);
        auth.URL.Enabled = change % 2 == 0;
        FServer->SetAuthentication(auth);
        TqvtWSFallBack_Options fallBack;
        fallBack.ServerSentEvents.Enabled = change % 3 != 0;
        fallBack.ServerSentEvents.Retry = change;
        fallBack.Flash.Domain = std::string(static_cast<std::size_t>(change % 40), 'd');
        FServer->SetFallBack(fallBack);
        TqvtWSSecurity_Options security;
        security.OriginsAllowed = change % 2 == 0 ? "http://good.*" : "http://other.*,*";
        FServer->SetSecurityOptions(security);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& client : clients)
        client.join();
    EXPECT_GE(requestsDone, 60);

    // The next request after a change is judged by the new user list.
    TqvtWSAuthenticationServer_Options auth = FServer->Authentication();
    auth.AuthUsers = {"bob=other"};
    FServer->SetAuthentication(auth);
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/", BasicHeader(std::string(User) + ":" + Password))),
              "");
    EXPECT_EQ(UpgradeAnswer(UpgradeRequest("/", BasicHeader("bob:other"))), Switching);
}

}  // namespace
}  // namespace qvt
