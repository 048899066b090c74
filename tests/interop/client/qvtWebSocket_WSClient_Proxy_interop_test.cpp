// The client component through real proxy daemons, tinyproxy (HTTP CONNECT)
// and microsocks (SOCKS5), to our own echo server on 127.0.0.1: messages
// cross the tunnel whole both ways and the close reaches the server; a proxy
// that refuses the credentials fails the connect with an exception that
// names the proxy. Skips when a daemon is not installed.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "net/qvtNet_IOHandler.h"
#include "server/qvtWebSocket_Server.h"
#include "support/ProxyDaemon.h"
#include "support/ServerSetup.h"
#include "support/WaitUntil.h"
#include "unit/client/ClientFixtures.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TClientEvents;
using test::TProxyDaemon;

/// Our echo server on a loopback port the system chooses; records the close
/// code of each connection that ends.
class TEchoServer {
public:
    TEchoServer() {
        test::UseLoopbackBinding(FServer);
        FServer.OnConnect = [this](TqvtWSConnection*) {
            std::lock_guard guard(FLock);
            ++FConnects;
        };
        FServer.OnDisconnect = [this](TqvtWSConnection*, std::int32_t code) {
            std::lock_guard guard(FLock);
            FCloseCodes.push_back(code);
        };
        FServer.OnMessage = [](TqvtWSConnection* connection, const std::string& text) {
            connection->WriteData(text);
        };
        FServer.OnBinary = [](TqvtWSConnection* connection, const std::string& data) {
            connection->WriteData(AsBytes(data));
        };
        FServer.SetActive(true);
        Port = FServer.ListeningBindings().at(0).Port;
    }
    ~TEchoServer() { FServer.SetActive(false); }
    TEchoServer(const TEchoServer&) = delete;
    TEchoServer& operator=(const TEchoServer&) = delete;

    [[nodiscard]] int Connects() {
        std::lock_guard guard(FLock);
        return FConnects;
    }
    [[nodiscard]] std::vector<std::int32_t> CloseCodes() {
        std::lock_guard guard(FLock);
        return FCloseCodes;
    }

    std::uint16_t Port = 0;

private:
    TqvtWebSocketServer FServer;
    std::mutex FLock;
    int FConnects = 0;
    std::vector<std::int32_t> FCloseCodes;
};

/// A client (events in the main thread) set to reach `serverPort` through
/// the proxy on `proxyPort`.
struct TProxiedSession {
    TProxiedSession(std::uint16_t serverPort, TwsProxy type, std::uint16_t proxyPort,
                    const std::string& username, const std::string& password) {
        Client.SetURL("ws://127.0.0.1:" + std::to_string(serverPort) + "/");
        Client.SetConnectTimeout(20000);  // reached only when a proxy stalls
        Client.Options().CleanDisconnect = true;
        auto& proxy = Client.Proxy();
        proxy.Enabled = true;
        proxy.ProxyType = type;
        proxy.Host = "127.0.0.1";
        proxy.Port = proxyPort;
        proxy.Username = username;
        proxy.Password = password;
        Events.Attach(Client);
    }
    ~TProxiedSession() {
        Client.SetActive(false);
        while (CheckSynchronize()) {
        }
    }
    TProxiedSession(const TProxiedSession&) = delete;
    TProxiedSession& operator=(const TProxiedSession&) = delete;

    /// Writes `data` and waits for the echo; checks it is the same, whole.
    void ExpectEcho(const std::string& data, bool binary) {
        const std::string kind = binary ? "binary:" : "message:";
        const std::size_t before = Events.Count(kind);
        if (binary) {
            Client.WriteData(AsBytes(data));
        } else {
            Client.WriteData(data);
        }
        ASSERT_TRUE(test::WaitUntil([&] {
            CheckSynchronize(5ms);
            return Events.Count(kind) > before;
        })) << Events.Show();
        ASSERT_EQ(Events.Count(kind), before + 1) << Events.Show();
        std::string echoed;
        for (const auto& event : Events.All())
            if (event.Text.rfind(kind, 0) == 0) echoed = event.Text.substr(kind.size());
        EXPECT_EQ(echoed.size(), data.size());
        EXPECT_TRUE(echoed == data) << "the echo differs";
    }

    // Declared first, so it outlives the client: a read thread that ends
    // only with the client may still report to it.
    TClientEvents Events;
    TqvtWebSocketClient Client;
};

std::string BinaryPattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + 7) % 256);
    return data;
}

struct TProxyCase {
    const char* Name;
    const char* Program;
    TwsProxy Type;
    const char* Password;  // empty: the daemon asks for no credentials
};

const TProxyCase ProxyCases[] = {
    {"HTTP CONNECT", "tinyproxy", pxyHTTP, ""},
    {"HTTP CONNECT, Basic credentials", "tinyproxy", pxyHTTP, test::HttpPassword},
    {"SOCKS5", "microsocks", pxySOCKS, ""},
    {"SOCKS5, user and password", "microsocks", pxySOCKS, test::SocksPassword},
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const TProxyCase& row, std::ostream* out) {
    *out << row.Name;
}

class TqvtWSClientProxy : public ::testing::TestWithParam<TProxyCase> {};

// The WebSocket connection runs inside the tunnel: the client's socket ends
// at the proxy, and a text, a 100-KiB binary and the close frame cross it.
TEST_P(TqvtWSClientProxy, EchoesAndClosesThroughTheTunnel) {
    const auto& row = GetParam();
    TProxyDaemon daemon;
    if (const auto reason = daemon.Start(row.Program, row.Password)) GTEST_SKIP() << *reason;
    ASSERT_TRUE(daemon.Listening) << row.Program << " did not listen\n" << daemon.Log();
    TEchoServer server;
    const bool withAuth = *row.Password != '\0';
    TProxiedSession session(server.Port, row.Type, daemon.Port, withAuth ? test::ProxyUser : "",
                            row.Password);

    ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show() << "\n" << daemon.Log();
    const auto tcp = session.Client.TCPClient();
    ASSERT_TRUE(tcp && tcp->IOHandler());
    EXPECT_EQ(tcp->IOHandler()->PeerPort(), daemon.Port) << "the client went around the proxy";

    session.ExpectEcho("through the proxy \xC3\xA9", false);
    session.ExpectEcho(BinaryPattern(100 * 1024), true);

    EXPECT_TRUE(session.Client.Disconnect(20000));
    EXPECT_TRUE(session.Events.WaitFor("disconnect:")) << session.Events.Show();
    EXPECT_TRUE(test::WaitUntil([&] { return !server.CloseCodes().empty(); }));
    EXPECT_EQ(server.CloseCodes(), std::vector<std::int32_t>{1000});
    EXPECT_EQ(server.Connects(), 1);
    EXPECT_FALSE(session.Client.Active());
    EXPECT_EQ(session.Events.Count("connect"), 1u) << session.Events.Show();
    EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
    EXPECT_EQ(session.Events.Count("error:"), 0u) << session.Events.Show();
}

INSTANTIATE_TEST_SUITE_P(Daemons, TqvtWSClientProxy, ::testing::ValuesIn(ProxyCases),
                         [](const auto& info) {
                             std::string name = info.param.Name;
                             for (auto& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// A daemon that wants credentials and gets a wrong password opens no
// tunnel: the connect returns false at once, and the exception event names
// the proxy but never the password; the server sees nobody.
TEST(TqvtWSClientProxyRefusal, WrongPasswordFailsTheConnect) {
    struct TCase {
        const char* Name;
        const char* Program;
        TwsProxy Type;
        const char* Expected;  // the password the daemon wants
        const char* Kind;      // how the failure names the proxy
    };
    const TCase cases[] = {
        {"HTTP CONNECT", "tinyproxy", pxyHTTP, test::HttpPassword, "HTTP proxy"},
        {"SOCKS5", "microsocks", pxySOCKS, test::SocksPassword, "SOCKS5 (remote names) proxy"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        TProxyDaemon daemon;
        if (const auto reason = daemon.Start(row.Program, row.Expected)) GTEST_SKIP() << *reason;
        ASSERT_TRUE(daemon.Listening) << row.Program << " did not listen\n" << daemon.Log();
        TEchoServer server;
        TProxiedSession session(server.Port, row.Type, daemon.Port, test::ProxyUser, "wrong-pw");

        EXPECT_FALSE(session.Client.Connect(20000));
        const auto failure = session.Events.WaitFor("exception:");
        ASSERT_TRUE(failure) << session.Events.Show();
        const std::string where = std::string(row.Kind) + " 127.0.0.1 port " +
                                  std::to_string(daemon.Port) + " could not reach 127.0.0.1 port " +
                                  std::to_string(server.Port) + ": ";
        EXPECT_NE(failure->Text.find(where), std::string::npos) << failure->Text;
        EXPECT_EQ(failure->Text.find("wrong-pw"), std::string::npos) << failure->Text;
        EXPECT_EQ(session.Events.Count("exception:"), 1u) << session.Events.Show();
        EXPECT_EQ(session.Events.Count("connect"), 0u) << session.Events.Show();
        EXPECT_FALSE(session.Client.Active());
        EXPECT_EQ(server.Connects(), 0);
    }
}

}  // namespace
}  // namespace qvt
