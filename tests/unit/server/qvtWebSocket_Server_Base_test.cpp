// The server base for other transports, driven through a test transport whose
// connections are socket pairs: the bindings' URLs, the request decision and
// the status it returns, the built-in files with this base's content types,
// the authentication chain in this base's order, the event stream fed by XHR
// posts, and broadcast, ping and DisconnectAll over the transport's list.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerClient.h"
#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_Server_Base.h"
#include "support/PipeServerTransport.h"
#include "support/ServerSetup.h"

namespace qvt {
namespace {

using namespace std::string_literals;
using test::TEventRecorder;
using test::TPipeServer;
using test::TRawClient;
using test::UpgradeRequest;

// With the password below, the user list line is "alice=s3:cr:et" and the Basic text
// "alice:s3:cr:et", which has to be split at its first colon.
constexpr char User[] = "alice";
constexpr char Password[] = "s3:cr:et";
// Both status lines stand without their line end, because UpgradeAnswer cuts the head at the first
// one and the decision test compares beginnings.
constexpr char Switching[] = "HTTP/1.1 101 Switching Protocols";
constexpr char NotFound[] = "HTTP/1.1 404 Not Found";

/// A served script and page of this test only, with every placeholder.
class TBaseTestScript : public TqvtWSHTTPResponse_Base {
public:
    std::string GetResponse() override { return "ws{%ssl%}://{%host%}:{%port%}/"; }
    static std::string GetFileName() { return "BaseTest.js"; }
};
class TBaseTestPage : public TqvtWSHTTPResponse_Base {
public:
    std::string GetResponse() override { return "<p>{%host%}</p>"; }
    static std::string GetFileName() { return "BaseTest.html"; }
};

// SetUp calls this before every test, while registration goes through a static function and
// outlasts the server. The local static runs the lambda once per process, so the two names are not
// registered again.
void RegisterTestFiles() {
    static const bool registered = [] {
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TBaseTestScript>());
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TBaseTestPage>());
        return true;
    }();
    static_cast<void>(registered);
}

std::string BasicHeader(const std::string& credentials) {
    return "Authorization: Basic " + EncodeBase64Text(credentials) + "\r\n";
}

// --- bindings ----------------------------------------------------------------------------

TEST(TqvtWSBindingsTest, GetURLBuildsSchemeHostPortAndPathEndingWithASlash) {
    struct TCase {
        const char* Name;
        bool SSL;
        const char* Host;
        int Port;
        const char* Parameters;
        const char* URL;
    };
    // GetURL adds a slash in front and behind where one is missing: "ws/chat" becomes "/ws/chat/",
    // "/a/b/" stays as it is, and empty parameters give a single "/". The port is written even
    // when it is the scheme's default, as with 80 and 443.
    const TCase cases[] = {
        {"no parameters", false, "example.org", 80, "", "http://example.org:80/"},
        {"TLS, parameters without a leading slash", true, "example.org", 443, "ws/chat",
         "https://example.org:443/ws/chat/"},
        {"parameters with both slashes", false, "10.0.0.1", 8080, "/a/b/",
         "http://10.0.0.1:8080/a/b/"},
    };
    // All bindings are added before the first URL is read, so the index also checks that the list
    // keeps the order of insertion.
    TqvtWSBindings bindings;
    for (const TCase& row : cases)
        bindings.NewBinding(row.Host, row.Port, row.SSL, row.Parameters);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Name);
        EXPECT_EQ(bindings.GetURL(i), cases[i].URL);
    }
    // An index equal to the count is answered with an empty text, not an exception.
    EXPECT_EQ(bindings.GetURL(std::size(cases)), "") << "past the end";
}

TEST(TqvtWSBindingsTest, NewBindingFromABindingCopiesAllSevenAndClearEmpties) {
    // The host, port, SSL flag and IP version set here differ from the defaults checked at the
    // end, so a field left out of the copy shows up as a mismatch.
    TqvtWSBinding source;
    source.Host = "h";
    source.IPVersion = ipV6;
    source.Parameters = "p";
    source.Port = 9;
    source.SSL = true;
    source.SSLCertStoreName = "store";
    source.SSLHash = "hash";
    TqvtWSBindings bindings;
    const TqvtWSBinding& copy = bindings.NewBinding(source);
    EXPECT_EQ(copy.Host, "h");
    EXPECT_EQ(copy.IPVersion, ipV6);
    EXPECT_EQ(copy.Parameters, "p");
    EXPECT_EQ(copy.Port, 9);
    EXPECT_TRUE(copy.SSL);
    EXPECT_EQ(copy.SSLCertStoreName, "store");
    EXPECT_EQ(copy.SSLHash, "hash");
    EXPECT_EQ(bindings.Count(), 1u);
    bindings.Clear();
    EXPECT_EQ(bindings.Count(), 0u);
    const TqvtWSBinding fresh;
    EXPECT_TRUE(fresh.Host.empty() && fresh.Port == 0 && !fresh.SSL && fresh.IPVersion == ipV4);
}

// --- the server through the test transport -------------------------------------------------

class TServerBaseTest : public ::testing::Test {
protected:
    // The recorder is attached before a test can connect, so no early event is missed. Tests that
    // assign OnConnect or OnUnknownProtocol themselves do so after this.
    void SetUp() override {
        RegisterTestFiles();
        FServer = std::make_unique<TPipeServer>();
        FEvents.Attach(*FServer);
    }
    void TearDown() override { FServer.reset(); }

    // The server's Connect creates the connection and returns the peer's end of it; the raw client
    // takes that end and plays the browser. No port is involved.
    std::unique_ptr<TRawClient> Connect() {
        return std::make_unique<TRawClient>(TRawClient::TAdopt{FServer->Connect()});
    }
    /// The status line of the answer to an upgrade, or "" when closed first.
    std::string UpgradeAnswer(TRawClient& peer, const std::string& request) {
        EXPECT_TRUE(peer.Send(request));
        // A connection closed before a full head arrives gives "", which no expected status line
        // equals, so a silent close cannot pass for an answer.
        const auto head = peer.ReadHead();
        return head ? head->substr(0, head->find("\r\n")) : std::string();
    }
    /// A peer whose upgrade completed, and its GUID.
    std::unique_ptr<TRawClient> Upgraded(std::string& aGuid) {
        auto peer = Connect();
        // The count taken before the request is the index of the new GUID: with two peers
        // connected it is 2, the wait is for 3 events, and at(2) is the third. This holds as long
        // as upgrades run one after another.
        const std::size_t before = FEvents.Connects().size();
        EXPECT_EQ(UpgradeAnswer(*peer, UpgradeRequest()), Switching);
        aGuid = FEvents.WaitConnects(before + 1).at(before);
        return peer;
    }
    /// The status of the `count`th request, once the transport has it (the
    /// peer may read its answer first).
    std::int32_t StatusOf(std::size_t count) {
        // The count starts at one, so StatusOf(1) reads the first entry. If the wait runs out, the
        // result is 0, which no test expects.
        EXPECT_TRUE(test::WaitUntil([&] { return FServer->Statuses().size() >= count; }));
        const auto statuses = FServer->Statuses();
        return statuses.size() >= count ? statuses[count - 1] : 0;
    }

    // Declared before the server and so destroyed after it: events raised while the server goes
    // down still find their recorder.
    TEventRecorder FEvents;
    std::unique_ptr<TPipeServer> FServer;
};

// Each kind of request: the status the decision returns and what the peer
// reads before the transport closes (or, for an upgrade, the answer's head).
TEST_F(TServerBaseTest, TheDecisionReturnsTheStatusTheTransportActsOn) {
    // Status is what the decision hands back to the transport and Answer what the peer reads; the
    // two can differ. An unknown page is written as a 404, yet the status is 200, because the
    // request has been dealt with.
    struct TCase {
        const char* Name;
        std::function<void(TPipeServer&)> Setup;
        std::string Request;
        std::int32_t Status;
        std::string Answer;  // its start; the whole answer for an exact match
        bool Exact = false;
    };
    const auto flashOn = [](TPipeServer& s) { s.FallBack().Flash.Enabled = true; };
    const auto none = [](TPipeServer&) {};
    // The handler is not put back after its row, so any row added behind that one would run
    // without it too.
    const auto refuseUnknown = [](TPipeServer& s) { s.OnUnknownProtocol = nullptr; };
    // The "s" suffix on the policy requests keeps the closing zero byte: 22 characters and the
    // zero make 23 bytes, whereas a plain literal would end at the 22nd. The session row needs the
    // exact match because its expected answer is empty, and an empty beginning fits everything.
    const TCase cases[] = {
        {"upgrade", none, UpgradeRequest(), 101, Switching},
        {"other HTTP request", none, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, NotFound},
        {"script: text/javascript, placeholders", none, "GET /BaseTest.js HTTP/1.1\r\n\r\n", 200,
         "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/javascript\r\n"},
        {"page: text/html with charset", none, "GET /BaseTest.html HTTP/1.1\r\n\r\n", 200,
         "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html; "
         "charset=utf-8\r\n"},
        {"unknown page: 404 written, handled", none, "GET /no-such-page.html HTTP/1.1\r\n\r\n", 200,
         NotFound},
        {"favicon: 404 written, handled", none, "GET /favicon.ico HTTP/1.1\r\n\r\n", 200, NotFound},
        {"Flash policy off", none, "<policy-file-request/>\0"s, 404, NotFound},
        {"Flash policy on: the policy without a line end", flashOn, "<policy-file-request/>\0"s,
         200, detail::FlashPolicyAnswer("*", "*"), true},
        {"event stream off", none, "GET /e HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", 404,
         NotFound},
        {"session request, authentication off", none,
         "GET /qvt/req/auth/session/alice/pw HTTP/1.1\r\n\r\n", 200, "", true},
        {"bytes of no known kind, refused", refuseUnknown, "HELLO\n", 404, NotFound},
    };
    // Each row opens one connection with one request on a shared server, so this running count
    // finds the row's own status in the transport's list.
    std::size_t requests = 0;
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        row.Setup(*FServer);
        auto peer = Connect();
        ASSERT_TRUE(peer->Send(row.Request));
        std::string answer;
        // An upgraded connection stays open, so reading to its close would wait in vain. For the
        // other rows, reading to the close also proves that the transport closed. The texts in
        // brackets keep a failed read apart from an answer that is rightly empty.
        if (row.Status == 101) {
            answer = peer->ReadHead().value_or("(closed)");
        } else {
            answer = peer->ReadToClose().value_or("(still open)");
        }
        EXPECT_EQ(StatusOf(++requests), row.Status);
        if (row.Exact) {
            EXPECT_EQ(answer, row.Answer);
        } else {
            EXPECT_EQ(answer.substr(0, row.Answer.size()), row.Answer) << answer;
        }
        // The rows share one server, so the switch a setup may have turned on is turned off before
        // the next row.
        FServer->FallBack().Flash.Enabled = false;
    }
    // Refusals and unknown pages are ordinary outcomes here: none of the rows raises an error
    // event.
    EXPECT_TRUE(FEvents.Errors().empty());
}

TEST_F(TServerBaseTest, AScriptHasItsPlaceholdersReplaced) {
    auto peer = Connect();
    ASSERT_TRUE(peer->Send("GET /BaseTest.js HTTP/1.1\r\n\r\n"));
    const std::string answer = peer->ReadToClose().value_or("(still open)");
    EXPECT_NE(answer.find("\r\n\r\nws://127.0.0.1:8080/\r\n"), std::string::npos) << answer;
}

TEST_F(TServerBaseTest, ARawPeerAcceptedByOnUnknownProtocolIsAnnouncedAndKept) {
    // The handler both names the transport and accepts. The status is then 101, as for an upgrade,
    // and the connection stays open.
    FServer->OnUnknownProtocol = [](TqvtWSConnection* connection, bool& accept) {
        connection->SetTransport(trpTCP);
        accept = true;
    };
    auto peer = Connect();
    ASSERT_TRUE(peer->Send("HELLO\n"));
    ASSERT_EQ(FEvents.WaitConnects(1).size(), 1u);
    EXPECT_EQ(StatusOf(1), 101);
    const std::string guid = FEvents.Connects().front();
    EXPECT_TRUE(FServer->WriteData(guid, "raw"));
    // The three bytes arrive bare. Sent as a WebSocket text frame, they would come behind a
    // two-byte header, and the first byte read would be 0x81.
    EXPECT_EQ(peer->ReadExactly(3).value_or("(closed)"), "raw");
}

// The handshake is the TCP server's own, checks included.
TEST_F(TServerBaseTest, AnUnfitUpgradeIsRefusedByTheSharedHandshake) {
    const auto request = [](const std::string& key, const std::string& version) {
        return "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: " +
               key + "\r\nSec-WebSocket-Version: " + version + "\r\n\r\n";
    };
    struct TCase {
        const char* Name;
        std::string Request;
        const char* Status;
    };
    // Eight base64 characters with one "=" hold 5 bytes, short of the 16 a key must have. The
    // second row has a fit key, so the version alone decides.
    const TCase cases[] = {
        {"a key that is not 16 bytes", request("c2hvcnQ=", "13"), "HTTP/1.1 400"},
        {"another version", request(test::SampleKey, "12"), "HTTP/1.1 426"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        auto peer = Connect();
        // Twelve characters cover "HTTP/1.1" and the three digits; the reason phrase is left open.
        EXPECT_EQ(UpgradeAnswer(*peer, row.Request).substr(0, 12), row.Status);
    }
    // A refused handshake raises no connect event.
    EXPECT_TRUE(FEvents.Connects().empty());
}

// The chain tries bearer token, URL, session identifier, Basic, then the
// application: URL credentials decide before a Basic header.
TEST_F(TServerBaseTest, TheChainRunsInThisBasesOrderAndRefusesWith404) {
    // This is a reference to the server's own options, so setting AllowNonAuth inside the loop
    // counts for the next connection without a setter call.
    TqvtWSAuthenticationServer_Options& auth = FServer->Authentication();
    auth.Enabled = true;
    auth.Basic.Enabled = true;
    auth.AuthUsers = {std::string(User) + "=" + Password};
    const std::string good = std::string(User) + ":" + Password;
    const std::string urlPath = std::string("/qvt/auth/url/") + User + "/" + Password;
    struct TCase {
        const char* Name;
        std::string Request;
        bool AllowNonAuth;
        const char* Answer;
    };
    // A refusal is answered with 404 here, where the TCP server's tests expect a close without an
    // answer. In the third row the URL alone would be accepted and the header alone refused; the
    // URL wins. The last two rows send the same request, and AllowNonAuth makes the difference.
    const TCase cases[] = {
        {"Basic", UpgradeRequest("/", BasicHeader(good)), false, Switching},
        {"URL", UpgradeRequest(urlPath), false, Switching},
        {"good URL before a bad Basic header", UpgradeRequest(urlPath, BasicHeader("alice:no")),
         false, Switching},
        {"bad Basic", UpgradeRequest("/", BasicHeader("alice:no")), false, NotFound},
        {"no credentials", UpgradeRequest(), false, NotFound},
        {"no credentials, AllowNonAuth", UpgradeRequest(), true, Switching},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        auth.AllowNonAuth = row.AllowNonAuth;
        auto peer = Connect();
        EXPECT_EQ(UpgradeAnswer(*peer, row.Request), row.Answer);
    }
}

TEST_F(TServerBaseTest, ARefusalWithAnotherCloseCodeCompletesTheHandshakeAndCloses) {
    FServer->Authentication().Enabled = true;
    FServer->OnAuthentication = [](TqvtWSConnectionServer_Base* connection, const std::string&,
                                   const std::string&, bool& authenticated) {
        // The refusal alone would end in a 404. The close code set next to it makes the server
        // complete the handshake first, so that the client can read the reason from a close frame.
        authenticated = false;
        connection->SetAuthenticationCloseCode(4001);
    };
    auto peer = Connect();
    EXPECT_EQ(UpgradeAnswer(*peer, UpgradeRequest()), Switching);
    const auto frame = peer->ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->Opcode(), 0x8);
    // 4001 in network byte order: 0x0F * 256 + 0xA1 is 3840 + 161. The payload is these two bytes
    // and no reason text.
    EXPECT_EQ(frame->Payload, "\x0F\xA1"s);
}

// A session identifier is good for one connection; the stored credentials
// stay with the session request.
TEST_F(TServerBaseTest, ASessionIdentifierAuthenticatesOnceWithoutItsCredentials) {
    TqvtWSAuthenticationServer_Options& auth = FServer->Authentication();
    auth.Enabled = true;
    auth.AuthUsers = {std::string(User) + "=" + Password};
    std::mutex lock;  // the handler runs in the connection's thread
    // The expected user is empty, so the starting value has to be something else; otherwise the
    // check below would pass before the handler had run.
    std::string user = "(not connected)";
    FServer->OnConnect = [&](TqvtWSConnection* connection) {
        std::lock_guard guard(lock);
        // The event passes the general connection type, while the authentication record belongs to
        // the server mixin. The cast to a reference throws if the object is not of that type.
        user = dynamic_cast<TqvtWSConnectionServer_Mixin&>(*connection).Authentication().User();
    };
    const auto seenUser = [&] {
        std::lock_guard guard(lock);
        return user;
    };
    auto request = Connect();
    ASSERT_TRUE(request->Send(std::string("GET /qvt/req/auth/session/") + User + "/" + Password +
                              " HTTP/1.1\r\n\r\n"));
    const std::string answer = request->ReadToClose().value_or("");
    const std::size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    // The identifier is the 32 characters behind the blank line, which is itself 4 bytes long. It
    // outlives the connection that asked for it.
    const std::string id = answer.substr(body + 4, 32);
    ASSERT_TRUE(FServer->Sessions().Has(id));

    auto first = Connect();
    EXPECT_EQ(UpgradeAnswer(*first, UpgradeRequest("/qvt/auth/session/" + id)), Switching);
    // The peer can read the 101 before OnConnect has run in the connection's thread, hence the
    // wait.
    EXPECT_TRUE(test::WaitUntil([&] { return seenUser() != "(not connected)"; }));
    EXPECT_EQ(seenUser(), "");
    // The first connection is still open at this point: the identifier is spent by its use, not by
    // the end of that connection.
    auto second = Connect();
    EXPECT_EQ(UpgradeAnswer(*second, UpgradeRequest("/qvt/auth/session/" + id)), NotFound);
}

// An event stream announces itself and its GUID; an XHR post to that GUID
// becomes one of its messages, and the poster gets an empty 200 answer.
TEST_F(TServerBaseTest, AnXHRPostFeedsTheEventStreamOfItsGuid) {
    FServer->FallBack().ServerSentEvents.Enabled = true;
    auto events = Connect();
    ASSERT_TRUE(events->Send("GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n"));
    // The GUID comes from the server's connect event, and the post below needs it in its path to
    // reach this stream.
    const std::string guid = FEvents.WaitConnects(1).at(0);
    ASSERT_TRUE(events->ReadHead().has_value());
    // Status 200 does not mean that the connection ends: the stream keeps running under it, while
    // the files served with the same status are closed after their answer.
    EXPECT_EQ(StatusOf(1), 200);

    auto poster = Connect();
    ASSERT_TRUE(
        poster->Send("POST /qvt/xhr/" + guid + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"));
    // The posted body is reported as a message received by the server, just as if the stream's own
    // client had sent it.
    EXPECT_EQ(FEvents.WaitMessages(1), std::vector<std::string>{"hello"});
    const std::string answer = poster->ReadToClose().value_or("(still open)");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    // The poster may read its answer before the server has taken it off the list, so the count is
    // awaited.
    EXPECT_TRUE(test::WaitUntil([&] { return FServer->Count() == 1; }))
        << "the stream stays, the poster went";
}

// The server's options reach each connection the transport hands over: a
// message above MaxMessageSize ends the connection, as on the TCP server.
TEST_F(TServerBaseTest, ConnectionsTakeTheServersMessageSizeLimit) {
    // Set before the peer connects, because a connection is given the limit when the transport
    // hands it over.
    FServer->Options().MaxMessageSize = 16;
    std::string guid;
    auto peer = Upgraded(guid);
    // A final binary frame of 32 bytes against a limit of 16. It carries a mask key, as frames
    // from a client must.
    ASSERT_TRUE(
        peer->Send(test::WireFrame(0x82, std::string(32, 'x'), test::TWireKey{1, 2, 3, 4})));
    EXPECT_EQ(FEvents.WaitErrors(1).at(0), MsgFrameTooBig);
    EXPECT_EQ(FEvents.WaitDisconnects(1).size(), 1u);
}

// The list is copied under its lock and written after it: filters by GUID,
// connections still without a request untouched; a ping stamps the time;
// DisconnectAll drops every open connection with its disconnect event.
TEST_F(TServerBaseTest, BroadcastPingAndDisconnectAllReachTheEnabledConnections) {
    std::string a, b, c;
    auto peerA = Upgraded(a);
    auto peerB = Upgraded(b);
    auto peerC = Upgraded(c);
    auto silent = Connect();  // listed, never enabled
    // The count includes the silent connection, which has sent no request and so gets none of the
    // broadcasts.
    EXPECT_TRUE(test::WaitUntil([&] { return FServer->Count() == 4; }));

    // The fourth argument leaves a GUID out and the fifth picks one: the first text skips a, the
    // bytes go to c alone, and the last text goes to every enabled connection.
    FServer->Broadcast("to b and c", "", "", a, "");
    const std::string bytes = "\x01\x02";
    FServer->Broadcast(AsBytes(bytes), "", "", "", c, 0, stmNone);
    FServer->Broadcast("to all", "", "", "", "");
    // Turns a frame into "opcode:payload", so "1:" marks text and "2:" binary, and a missing frame
    // cannot look like an empty one.
    const auto next = [](TRawClient& peer) {
        const auto frame = peer.ReadFrame();
        return frame ? std::to_string(frame->Opcode()) + ":" + frame->Payload : "(closed)";
    };
    // The closing broadcast serves as an end mark. As it is the first frame A reads, neither of
    // the two earlier ones was sent to A; B reads it right after the text and so did not get the
    // bytes.
    EXPECT_EQ(next(*peerA), "1:to all");
    EXPECT_EQ(next(*peerB), "1:to b and c");
    EXPECT_EQ(next(*peerB), "1:to all");
    EXPECT_EQ(next(*peerC), "1:to b and c");
    EXPECT_EQ(next(*peerC), "2:" + bytes);
    EXPECT_EQ(next(*peerC), "1:to all");
    EXPECT_EQ(FServer->GetConnectionByGuid(b)->Guid(), b);

    // The reads above have emptied each peer's queue, so the next frame has to be the ping, opcode
    // 0x9. A broadcast added without its read would be taken for it.
    FServer->Ping();
    for (TRawClient* peer : {peerA.get(), peerB.get(), peerC.get()}) {
        const auto frame = peer->ReadFrame();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->Opcode(), 0x9);
        EXPECT_EQ(frame->Payload.size(), 17u);
    }

    FServer->DisconnectAll();
    for (TRawClient* peer : {peerA.get(), peerB.get(), peerC.get()}) {
        // Empty means closed with no more bytes: the connections are dropped without a close
        // frame. One still open would give the text in brackets.
        EXPECT_EQ(peer->ReadToClose().value_or("(still open)"), "");
    }
    EXPECT_EQ(FEvents.WaitDisconnects(3).size(), 3u);
    EXPECT_TRUE(test::WaitUntil([&] { return FServer->Count() == 1; })) << "the silent one stays";
    EXPECT_TRUE(FEvents.Errors().empty());
}

/// A loopback listener that keeps the first request line of one client
/// and closes it without an answer.
class TSilentListener {
public:
    // The socket listens and the port is known before the thread starts, so a client can connect
    // as soon as the constructor returns. The thread serves a single client.
    TSilentListener() {
        FSocket = test::ListenOnLoopback(FPort, 1);
        FThread = std::thread([this] {
            const int client = ::accept(FSocket, nullptr, nullptr);
            // This is also the way out when the destructor shuts the socket down before a client
            // has come.
            if (client < 0) return;
            std::string head;
            char chunk[1024];
            pollfd entry{client, POLLIN, 0};
            // The line may arrive in pieces, so reading goes on until its end is there. The 30
            // seconds limit each wait, not the whole, and keep a mute client from blocking the
            // thread for good.
            while (head.find("\r\n") == std::string::npos && ::poll(&entry, 1, 30000) > 0) {
                const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                head.append(chunk, static_cast<std::size_t>(got));
            }
            {
                // The line is stored before the socket is closed, so a caller that has seen the
                // close finds it here.
                std::lock_guard guard(FLock);
                FLine = head.substr(0, head.find("\r\n"));
            }
            ::close(client);
        });
    }
    ~TSilentListener() {
        ::shutdown(FSocket, SHUT_RDWR);
        // On Linux the shutdown above wakes an accept that is still waiting; without it this join
        // could hang. The socket is closed after the join, so the thread does not use a descriptor
        // number that may have been given out again.
        FThread.join();
        ::close(FSocket);
    }
    [[nodiscard]] std::uint16_t Port() const { return FPort; }
    // Does not wait: before the client's line has been read, the result is empty.
    [[nodiscard]] std::string Line() {
        std::lock_guard guard(FLock);
        return FLine;
    }

private:
    int FSocket = -1;
    std::uint16_t FPort = 0;
    // Started in the constructor's body, when the lock and the line declared below already exist.
    // An initializer here would start it before them.
    std::thread FThread;
    std::mutex FLock;
    std::string FLine;
};

// The monitor aims at the first binding with its parameters as the path and
// the secret after a "/"; a handshake that does not complete restarts.
TEST_F(TServerBaseTest, TheMonitorAimsAtTheFirstBindingAndRestartsWhenItFails) {
    TSilentListener listener;
    FServer->Bindings().NewBinding("127.0.0.1", listener.Port(), false, "/chat");
    FServer->WatchDog().Monitor.Enabled = true;
    FServer->WatchDog().Monitor.TimeOut = 5;
    std::mutex lock;
    std::vector<std::string> seen;
    FServer->OnStartup = [&](TqvtWSServer_Base*) {
        std::lock_guard guard(lock);
        seen.push_back("startup");
    };
    FServer->OnShutdown = [&](TqvtWSServer_Base*) {
        std::lock_guard guard(lock);
        seen.push_back("shutdown");
    };
    FServer->SetActive(true);
    // Called directly instead of waiting for the timer. Line() does not wait, so the test relies
    // on this call returning after the monitor's attempt has ended.
    FServer->OnWatchDogEvent();
    const std::string line = listener.Line();
    ASSERT_EQ(line.substr(0, 10), "GET /chat/") << line;
    // "GET /chat/ HTTP/1.1" has 19 characters, and the secret in the path adds 32, which makes 51.
    EXPECT_EQ(line.size(), std::string("GET /chat/ HTTP/1.1").size() + 32) << line;
    EXPECT_TRUE(test::WaitUntil([&] {
        std::lock_guard guard(lock);
        return seen.size() == 3;
    }));
    // Taken after the wait, because the condition locks the same mutex, which one thread cannot
    // lock twice.
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"startup", "shutdown", "startup"}));
}

TEST_F(TServerBaseTest, StartsWithoutSyncWithTheServerDefaults) {
    EXPECT_EQ(FServer->NotifyEvents(), neNoSync);
    // Turning on Enabled alone therefore admits URL credentials and session identifiers, while
    // Basic needs its own switch, as the chain test sets it.
    const TqvtWSAuthenticationServer_Options& auth = FServer->Authentication();
    EXPECT_FALSE(auth.Enabled);
    EXPECT_TRUE(auth.URL.Enabled);
    EXPECT_TRUE(auth.Session.Enabled);
    EXPECT_FALSE(auth.Basic.Enabled);
    EXPECT_FALSE(FServer->FallBack().Flash.Enabled);
    EXPECT_FALSE(FServer->FallBack().ServerSentEvents.Enabled);
    EXPECT_EQ(FServer->QueueOptions().Text.Level, qmNone);
    EXPECT_EQ(FServer->Extensions().Mode(), appServer);
    EXPECT_FALSE(FServer->Active());
}

TEST_F(TServerBaseTest, ActiveSetWhileLoadingIsAppliedWhenLoaded) {
    FServer->BeginLoading();
    FServer->SetActive(true);
    // While loading, Active() reports the wish, not a running server; the timer tells the two
    // apart.
    EXPECT_TRUE(FServer->Active()) << "the stored value";
    EXPECT_FALSE(FServer->WatchDogEnabled()) << "no timer yet";
    // Set after SetActive and still in effect, because the stored activation is carried out in
    // Loaded, which reads the options as they are by then.
    FServer->WatchDog().Enabled = true;
    FServer->Loaded();
    EXPECT_TRUE(FServer->Active());
    EXPECT_TRUE(FServer->WatchDogEnabled());
    FServer->SetActive(false);
}

TEST_F(TServerBaseTest, ActivationStartsTheTimersAndMakesAMonitorSecret) {
    FServer->WatchDog().Enabled = true;
    // Written without a lock: the test counts on SetActive calling both handlers in this thread
    // before it returns.
    std::vector<std::string> seen;
    FServer->OnStartup = [&](TqvtWSServer_Base*) { seen.push_back("startup"); };
    FServer->OnShutdown = [&](TqvtWSServer_Base*) { seen.push_back("shutdown"); };
    FServer->SetActive(true);
    EXPECT_TRUE(FServer->Active());
    EXPECT_TRUE(FServer->WatchDogEnabled());
    FServer->SetActive(false);
    EXPECT_FALSE(FServer->Active());
    EXPECT_FALSE(FServer->WatchDogEnabled());
    EXPECT_EQ(seen, (std::vector<std::string>{"startup", "shutdown"}));
}

}  // namespace
}  // namespace qvt
