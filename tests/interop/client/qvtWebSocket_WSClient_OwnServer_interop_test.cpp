// The client component against our own server component in the same
// process (echo with and without permessage-deflate, the subprotocol chosen
// or refused), and against a Python websockets server that sends pongs
// nobody asked for (peers/pong_peer.py): the connection stays up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "unit/client/ClientFixtures.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TClientEvents;

constexpr char Python[] = "/usr/bin/python3";

/// Our echo server on a loopback port the system chooses.
class TOwnServer {
public:
    explicit TOwnServer(bool deflate, const char* protocol = nullptr) {
        test::UseLoopbackBinding(FServer);
        FServer.Options().CleanDisconnect = true;
        FServer.Extensions().PerMessage_Deflate().SetEnabled(deflate);
        FServer.OnMessage = [](TqvtWSConnection* connection, const std::string& text) {
            connection->WriteData(text);
        };
        FServer.OnBinary = [](TqvtWSConnection* connection, const std::string& data) {
            connection->WriteData(AsBytes(data));
        };
        if (protocol != nullptr) FServer.RegisterProtocol(protocol);  // copies the handlers
        FServer.SetActive(true);
        Port = FServer.ListeningBindings().at(0).Port;
    }
    ~TOwnServer() { FServer.SetActive(false); }
    TOwnServer(const TOwnServer&) = delete;
    TOwnServer& operator=(const TOwnServer&) = delete;

    /// Options read at each accept (authentication among them).
    TqvtWebSocketServer& Server() { return FServer; }

    std::uint16_t Port = 0;

private:
    TqvtWebSocketServer FServer;
};

/// A client in the default notify mode (events in the main thread).
struct TSession {
    explicit TSession(std::uint16_t port) {
        Client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
        Events.Attach(Client);
    }
    ~TSession() {
        Client.SetActive(false);
        while (CheckSynchronize()) {
        }
    }
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    /// Writes `data` and waits for the echo; checks it is the same, whole.
    void ExpectEcho(const std::string& data, bool binary) {
        test::ExpectEcho(Client, Events, data, binary);
    }

    // Declared first, so it outlives the client: a read thread that ends
    // only with the client may still report to it.
    TClientEvents Events;
    TqvtWebSocketClient Client;
};

std::string PatternOf(std::size_t size, bool binary) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = binary ? static_cast<char>((i * 131 + 7) % 256) : static_cast<char>('a' + i % 26);
    return data;
}

// Texts and binaries of every length form, compressed when both sides
// agree, and the same large text again so that context takeover is used
// both ways.
TEST(TqvtWSClientOwnServer, EchoesWithAndWithoutDeflate) {
    struct TCase {
        const char* Name;
        bool ServerDeflate;
        bool ClientOffer;
        bool Compressed;
    };
    const TCase cases[] = {
        {"both deflate", true, true, true},
        {"offer to a plain server", false, true, false},
        {"no offer", true, false, false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TOwnServer server(row.ServerDeflate);
        TSession session(server.Port);
        session.Client.Extensions().PerMessage_Deflate().SetEnabled(row.ClientOffer);
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        EXPECT_EQ(session.Client.Connection()->Extensions().Compression(), row.Compressed);
        for (const std::size_t size :
             {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535},
              std::size_t{65536}, std::size_t{1} << 20}) {
            SCOPED_TRACE(size);
            session.ExpectEcho(PatternOf(size, false) + "\xC3\xA9", false);
            session.ExpectEcho(PatternOf(size, true), true);
        }
        for (int i = 0; i < 3; ++i)
            session.ExpectEcho(std::string(50000, 'r'), false);
        EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
        EXPECT_EQ(session.Events.Count("error:"), 0u) << session.Events.Show();
        EXPECT_EQ(session.Events.Count("disconnect:"), 0u) << session.Events.Show();
    }
}

// The client's credentials in the URL or as Basic meet the server's user
// list; a wrong password fails the connect without a connection.
TEST(TqvtWSClientOwnServer, AuthenticatesByURLOrBasic) {
    struct TCase {
        const char* Name;
        bool Basic;
        const char* Password;
        bool Accepted;
    };
    const TCase cases[] = {
        {"URL", false, "s3:cr:et", true},
        {"Basic", true, "s3:cr:et", true},
        {"URL, wrong password", false, "guess", false},
        {"Basic, wrong password", true, "guess", false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TOwnServer server(false);
        TqvtWSAuthenticationServer_Options& auth = server.Server().Authentication();
        auth.Enabled = true;
        auth.Basic.Enabled = true;
        auth.AuthUsers = {"alice=s3:cr:et"};
        TSession session(server.Port);
        TqvtWSAuthenticationClient_Options& credentials = session.Client.Authentication();
        credentials.Enabled = true;
        credentials.URL.Enabled = !row.Basic;
        credentials.Basic.Enabled = row.Basic;
        credentials.User = "alice";
        credentials.Password = row.Password;
        EXPECT_EQ(session.Client.Connect(20000), row.Accepted) << session.Events.Show();
        if (row.Accepted) session.ExpectEcho("hello", false);
    }
}

// Our server takes the first offered token it has an object for; when it
// has none it fails the handshake, and the client reports that instead of
// connecting.
TEST(TqvtWSClientOwnServer, SubprotocolChosenOrRefused) {
    struct TCase {
        const char* Name;
        std::vector<const char*> Offer;
        const char* Chosen;  // nullptr: refused
    };
    const TCase cases[] = {
        {"the known one of two", {"other", "chat"}, "chat"},
        {"the only one", {"chat"}, "chat"},
        {"none known", {"other"}, nullptr},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TOwnServer server(false, "chat");
        TSession session(server.Port);
        for (const char* token : row.Offer)
            static_cast<void>(session.Client.AddProtocolByName(token));
        const bool connected = session.Client.Connect(20000);
        if (row.Chosen == nullptr) {
            EXPECT_FALSE(connected);
            EXPECT_TRUE(session.Events.WaitFor("exception:")) << session.Events.Show();
            EXPECT_EQ(session.Events.Count("connect"), 0u) << session.Events.Show();
            continue;
        }
        ASSERT_TRUE(connected) << session.Events.Show();
        EXPECT_EQ(session.Client.Connection()->Protocol(), row.Chosen);
        // Both sides route the events to their protocol objects, which carry
        // copies of the components' handlers.
        session.ExpectEcho("over chat", false);
        session.ExpectEcho(PatternOf(70000, true), true);
    }
}

// Pongs that answer no ping are allowed (a one-way heartbeat); they must
// neither end the connection nor reach the message handlers.
TEST(TqvtWSClientOwnServer, UnsolicitedPongsKeepTheConnection) {
    if (!test::PythonHasModule(Python, "websockets")) {
        GTEST_SKIP() << Python << " with the websockets package is needed for this test";
    }
    test::TPeerLauncher peer({{Python, std::string(QVT_CLIENT_PEERS) + "/pong_peer.py"}, {}, {}});
    const auto port = peer.WaitForPort("listening PORT");
    ASSERT_TRUE(port) << peer.Transcript();
    TSession session(*port);
    ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        session.ExpectEcho("after pong " + std::to_string(i), false);
        session.ExpectEcho(PatternOf(300, true), true);
    }
    // A ping of our own is still answered after all the unasked pongs.
    EXPECT_TRUE(session.Client.Ping(20000, "still there"));
    EXPECT_TRUE(session.Client.Connection() != nullptr);
    EXPECT_EQ(session.Events.Count("message:"), 3u) << session.Events.Show();
    EXPECT_EQ(session.Events.Count("binary:"), 3u) << session.Events.Show();
    EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
    EXPECT_EQ(session.Events.Count("error:"), 0u) << session.Events.Show();
    EXPECT_EQ(session.Events.Count("disconnect:"), 0u) << session.Events.Show();
}

}  // namespace
}  // namespace qvt
