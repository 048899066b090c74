#include "net/qvtNet_TCPClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TcpPeer.h"
#include "net/qvtNet_Intercept.h"
#include "support/Hex.h"
#include "support/PeerLauncher.h"
#include "support/ProxyDaemon.h"

namespace qvt {
namespace {

using test::ExpectBytesBothWays;
using test::HttpPassword;
using test::ProxyUser;
using test::SocksPassword;
using test::TProxyDaemon;
using test::TTcpListener;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

/// Runs `connect` and returns what it raised as T, or nothing (a failure).
template <class T, class F>
std::optional<std::string> RaisedText(F&& connect) {
    try {
        connect();
    } catch (const T& e) {
        return std::string(e.what());
    } catch (const std::exception& e) {
        ADD_FAILURE() << "raised another failure: " << e.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "connected, but should have failed";
    return std::nullopt;
}

// --- direct connections ------------------------------------------------------

struct TAddressCase {
    const char* Name;
    const char* Listen;  // where the peer listens
    const char* Host;    // what the client is given
    TqvtIPVersion Version;
};

// Names resolve within the chosen family; literals stand for themselves.
constexpr TAddressCase AddressCases[] = {
    {"IPv4 literal", "127.0.0.1", "127.0.0.1", TqvtIPVersion::IPv4},
    {"name", "127.0.0.1", "localhost", TqvtIPVersion::IPv4},
    {"IPv6 literal", "::1", "::1", TqvtIPVersion::IPv6},
    {"IPv6 literal, IPv4 chosen", "::1", "::1", TqvtIPVersion::IPv4},
};

TEST(TqvtTCPClient, ConnectsByAddressOrNameAndCarriesBytesBothWays) {
    for (const auto& row : AddressCases) {
        SCOPED_TRACE(row.Name);
        TTcpListener listener(row.Listen);
        TqvtTCPClient client;
        client.SetHost(row.Host);
        client.SetPort(listener.Port());
        client.SetIPVersion(row.Version);
        client.SetConnectTimeout(30000);
        ASSERT_NO_THROW(client.Connect());
        auto peer = listener.Accept();
        ASSERT_TRUE(peer.is_open());
        ASSERT_TRUE(client.Connected());
        const auto handler = client.IOHandler();
        ASSERT_TRUE(handler);
        EXPECT_EQ(handler->PeerPort(), listener.Port());
        EXPECT_EQ(handler->PeerIP(), row.Listen);
        ExpectBytesBothWays(*handler, peer);
    }
}

TEST(TqvtTCPClient, RefusedPortFailsWithRefusalNotTimeOut) {
    const std::uint16_t port = test::TPeerLauncher::FreePort();  // nothing listens there
    TqvtTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    client.SetConnectTimeout(30000);
    const auto text = RaisedText<EqvtConnectRefused>([&] { client.Connect(); });
    ASSERT_TRUE(text);
    EXPECT_TRUE(Contains(*text, "refused")) << *text;
    EXPECT_TRUE(Contains(*text, "127.0.0.1 port " + std::to_string(port))) << *text;
    EXPECT_FALSE(client.Connected());
    EXPECT_FALSE(client.IOHandler());
}

// A listener whose accept queue is full drops further SYNs, so a connect to it
// neither succeeds nor fails: only the time-out ends it. All on loopback.
TEST(TqvtTCPClient, BlackHoleConnectTimesOut) {
    TTcpListener listener;
    listener.Acceptor().listen(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener.Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    TqvtTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    client.SetConnectTimeout(300);
    const auto text = RaisedText<EqvtConnectTimeout>([&] { client.Connect(); });
    for (const int fd : fillers)
        ::close(fd);
    ASSERT_TRUE(text);
    EXPECT_TRUE(Contains(*text, "timed out after 300 ms")) << *text;
}

TEST(TqvtTCPClient, UnknownOrMissingHostFails) {
    struct TCase {
        const char* Name;
        const char* Host;
        const char* Text;
    };
    const TCase cases[] = {
        {"reserved name that never resolves", "no-such-host.invalid", "no-such-host.invalid"},
        {"empty", "", "No host"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        TqvtTCPClient client;
        client.SetHost(row.Host);
        client.SetPort(80);
        client.SetConnectTimeout(30000);
        const auto text = RaisedText<EqvtHostNotFound>([&] { client.Connect(); });
        ASSERT_TRUE(text);
        EXPECT_TRUE(Contains(*text, row.Text)) << *text;
    }
}

/// Records what the handler sends, to show the intercept was in place.
class TRecordingIntercept : public TqvtConnectionIntercept {
public:
    std::string Sent;

protected:
    void Send(const TqvtIOHandlerSocket&, std::span<const std::byte> data) override {
        Sent.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
};

// The owner writes its first bytes in OnConnected: by then the handler, its
// intercept and its socket options are in place.
TEST(TqvtTCPClient, OnConnectedFindsTheHandlerReady) {
    for (const bool nagle : {false, true}) {
        SCOPED_TRACE(nagle ? "Nagle on" : "Nagle off");
        TTcpListener listener;
        TqvtTCPClient client;
        const auto intercept = std::make_shared<TRecordingIntercept>();
        client.SetHost("127.0.0.1");
        client.SetPort(listener.Port());
        client.SetUseNagle(nagle);
        client.SetIntercept(intercept);
        int fd = -1;  // the handler's descriptor, to read the option back
        client.SetIOHandlerFactory(
            [&](std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
                fd = socket.native_handle();
                return std::make_shared<TqvtIOHandlerSocket>(std::move(context), std::move(socket));
            });
        int noDelay = -1;
        client.OnConnected = [&] {
            const auto handler = client.IOHandler();
            ASSERT_TRUE(handler);
            socklen_t size = sizeof noDelay;
            ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size);
            handler->Write(std::string_view("GET / HTTP/1.1\r\n\r\n"));
        };
        ASSERT_NO_THROW(client.Connect());
        auto peer = listener.Accept();
        EXPECT_EQ(test::ReceiveExactly(peer, 18), "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(intercept->Sent, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(noDelay != 0, !nagle);
    }
}

TEST(TqvtTCPClient, RefusesASecondConnectUntilDisconnected) {
    TTcpListener listener;
    TqvtTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    client.Connect();
    auto first = listener.Accept();
    const auto firstHandler = client.IOHandler();
    EXPECT_THROW(client.Connect(), EqvtAlreadyConnected);
    EXPECT_EQ(client.IOHandler(), firstHandler) << "a refused connect replaced the handler";

    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    EXPECT_TRUE(test::SeesEnd(first));
    ASSERT_NO_THROW(client.Connect());
    auto second = listener.Accept();
    EXPECT_TRUE(second.is_open());
    EXPECT_NE(client.IOHandler(), firstHandler);
    EXPECT_TRUE(client.Connected());
}

// OnDisconnected tells the end of each connection once, whether this side
// ended it or the peer did; bytes the peer sent before closing stay readable.
TEST(TqvtTCPClient, TellsTheEndOfEachConnectionOnce) {
    TTcpListener listener;
    TqvtTCPClient client;
    int ends = 0;
    client.OnDisconnected = [&] { ++ends; };
    // The status follows the events one for one.
    std::vector<TqvtStatus> statuses;
    client.OnStatus = [&](TqvtStatus status) { statuses.push_back(status); };
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());

    client.Disconnect();  // never connected: nothing to tell
    EXPECT_EQ(ends, 0);

    client.Connect();
    auto first = listener.Accept();
    client.Disconnect();
    client.Disconnect();
    EXPECT_EQ(ends, 1);

    client.Connect();
    auto second = listener.Accept();
    asio::write(second, asio::buffer(std::string_view("bye")));
    second.close();
    const auto handler = client.IOHandler();
    const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
    while (!handler->ClosedGracefully() && std::chrono::steady_clock::now() < deadline) {
        handler->CheckForDataOnSource(100);
    }
    ASSERT_TRUE(handler->ClosedGracefully());
    EXPECT_NO_THROW(client.CheckForDisconnect()) << "raised while bytes were still unread";
    EXPECT_EQ(ends, 2);
    EXPECT_TRUE(client.Connected()) << "unread bytes keep the connection readable";
    std::string rest;
    handler->ReadBytes(rest, 10);
    EXPECT_EQ(rest, "bye");
    EXPECT_THROW(client.CheckForDisconnect(), EqvtConnClosedGracefully);
    client.Disconnect();
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(statuses,
              (std::vector<TqvtStatus>{hsConnected, hsDisconnected, hsConnected, hsDisconnected}));
}

TEST(TqvtTCPClient, FailingOnConnectClosesTheNewSocket) {
    TTcpListener listener;
    TqvtTCPClient client;
    int ends = 0;
    client.OnConnected = [] { throw std::runtime_error("owner failed"); };
    client.OnDisconnected = [&] { ++ends; };
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    EXPECT_THROW(client.Connect(), std::runtime_error);
    auto peer = listener.Accept();
    EXPECT_TRUE(test::SeesEnd(peer));
    EXPECT_FALSE(client.Connected());
    client.Disconnect();
    EXPECT_EQ(ends, 0) << "a connection the owner never took was reported as ended";

    client.OnConnected = nullptr;
    EXPECT_NO_THROW(client.Connect());
}

class TMarkedHandler : public TqvtIOHandlerSocket {
public:
    using TqvtIOHandlerSocket::TqvtIOHandlerSocket;
};

TEST(TqvtTCPClient, MakesTheHandlerWithTheGivenFactory) {
    TTcpListener listener;
    TqvtTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    client.SetIOHandlerFactory(
        [](std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
            return std::make_shared<TMarkedHandler>(std::move(context), std::move(socket));
        });
    client.Connect();
    EXPECT_TRUE(std::dynamic_pointer_cast<TMarkedHandler>(client.IOHandler()));
}

// --- proxy tunnels -------------------------------------------------------------
//
// Real proxies, started here on 127.0.0.1 and stopped by the test: tinyproxy
// for HTTP CONNECT, microsocks for SOCKS5. SOCKS4 and SOCKS4a have no such
// peer in the distribution, so a scripted proxy checks their request bytes
// (and those of SOCKS5, to tell local from remote name resolution).

struct TProxyCase {
    const char* Name;
    const char* Program;
    TqvtProxyKind Kind;
    const char* Password;    // empty: the proxy asks for no credentials
    const char* TargetHost;  // "localhost" with a remote-resolving kind: the proxy resolves it
};

constexpr TProxyCase ProxyCases[] = {
    {"HTTP CONNECT", "tinyproxy", TqvtProxyKind::HTTP, "", "127.0.0.1"},
    {"HTTP CONNECT, Basic credentials", "tinyproxy", TqvtProxyKind::HTTP, HttpPassword,
     "127.0.0.1"},
    {"SOCKS5", "microsocks", TqvtProxyKind::SOCKS5, "", "localhost"},
    {"SOCKS5, user and password", "microsocks", TqvtProxyKind::SOCKS5, SocksPassword, "localhost"},
    {"SOCKS5 remote names", "microsocks", TqvtProxyKind::SOCKS5Hostname, "", "localhost"},
    {"SOCKS5 remote names, user and password", "microsocks", TqvtProxyKind::SOCKS5Hostname,
     SocksPassword, "localhost"},
};

class TqvtTCPClientProxy : public ::testing::TestWithParam<TProxyCase> {};

TEST_P(TqvtTCPClientProxy, TunnelsBytesBothWays) {
    const auto& row = GetParam();
    TProxyDaemon daemon;
    if (const auto reason = daemon.Start(row.Program, row.Password)) GTEST_SKIP() << *reason;
    ASSERT_TRUE(daemon.Listening) << row.Program << " did not listen\n" << daemon.Log();
    TTcpListener target;
    TqvtTCPClient client;
    client.SetHost(row.TargetHost);
    client.SetPort(target.Port());
    client.SetConnectTimeout(30000);
    TqvtTCPProxy proxy;
    proxy.Kind = row.Kind;
    proxy.Host = "127.0.0.1";
    proxy.Port = daemon.Port;
    if (*row.Password != '\0') {
        proxy.Username = ProxyUser;
        proxy.Password = row.Password;
    }
    client.SetProxy(proxy);
    bool sawHandler = false;
    client.OnConnected = [&] { sawHandler = client.IOHandler() != nullptr; };

    ASSERT_NO_THROW(client.Connect()) << daemon.Log();
    EXPECT_TRUE(sawHandler);
    auto peer = target.Accept();
    ASSERT_TRUE(peer.is_open()) << "the proxy never reached the target";
    ExpectBytesBothWays(*client.IOHandler(), peer);

    client.Disconnect();
    EXPECT_TRUE(test::SeesEnd(peer)) << "closing the tunnel did not reach the target";
}

INSTANTIATE_TEST_SUITE_P(Proxies, TqvtTCPClientProxy, ::testing::ValuesIn(ProxyCases),
                         [](const auto& info) {
                             std::string name = info.param.Name;
                             for (auto& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// A proxy that wants credentials and does not get the right ones opens no
// tunnel; the failure names the proxy and never shows the password.
TEST(TqvtTCPClientProxyRefusal, WrongOrMissingCredentialsFail) {
    struct TCase {
        const char* Name;
        const char* Program;
        TqvtProxyKind Kind;
        const char* Expected;  // the password the proxy wants
        const char* Username;
        const char* Password;
    };
    const TCase cases[] = {
        {"HTTP, wrong password", "tinyproxy", TqvtProxyKind::HTTP, HttpPassword, ProxyUser,
         "wrong-pw"},
        {"HTTP, no credentials", "tinyproxy", TqvtProxyKind::HTTP, HttpPassword, "", ""},
        {"SOCKS5, wrong password", "microsocks", TqvtProxyKind::SOCKS5, SocksPassword, ProxyUser,
         "wrong-pw"},
        {"SOCKS5, no credentials", "microsocks", TqvtProxyKind::SOCKS5, SocksPassword, "", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        TProxyDaemon daemon;
        if (const auto reason = daemon.Start(row.Program, row.Expected)) GTEST_SKIP() << *reason;
        ASSERT_TRUE(daemon.Listening) << row.Program << " did not listen\n" << daemon.Log();
        TTcpListener target;
        TqvtTCPClient client;
        client.SetHost("127.0.0.1");
        client.SetPort(target.Port());
        client.SetConnectTimeout(30000);
        client.SetProxy({row.Kind, "127.0.0.1", daemon.Port, row.Username, row.Password});
        const auto text = RaisedText<EqvtProxyError>([&] { client.Connect(); });
        ASSERT_TRUE(text);
        EXPECT_TRUE(Contains(*text, "127.0.0.1 port " + std::to_string(daemon.Port))) << *text;
        EXPECT_FALSE(Contains(*text, "wrong-pw")) << *text;
        EXPECT_FALSE(client.Connected());
    }
}

/// Sets an environment variable for the life of the object.
class TEnvironmentVariable {
public:
    TEnvironmentVariable(const char* name, const char* value) : FName(name) {
        if (const char* old = std::getenv(name)) FOld = old;
        ::setenv(name, value, 1);
    }
    ~TEnvironmentVariable() {
        if (FOld) {
            ::setenv(FName, FOld->c_str(), 1);
        } else {
            ::unsetenv(FName);
        }
    }
    TEnvironmentVariable(const TEnvironmentVariable&) = delete;
    TEnvironmentVariable& operator=(const TEnvironmentVariable&) = delete;

private:
    const char* FName;
    std::optional<std::string> FOld;
};

/**
 * Plays a SOCKS proxy for one connection: accepts a SOCKS5 greeting, records
 * the connect request, grants it, and is then the target itself.
 */
asio::ip::tcp::socket ServeSocks(TTcpListener& proxy, TqvtProxyKind kind, std::string& request) {
    using test::ReceiveExactly;
    auto socket = proxy.Accept();
    if (!socket.is_open()) return socket;
    if (kind == TqvtProxyKind::SOCKS4 || kind == TqvtProxyKind::SOCKS4a) {
        // Version, command, port, address; then the user id and, when the
        // address is 0.0.0.x, the host name, each ending in NUL.
        request = ReceiveExactly(socket, 8);
        const bool named = request.size() == 8 && request.compare(4, 3, std::string(3, '\0')) == 0;
        for (int ends = named ? 2 : 1; ends > 0 && request.size() < 1024;) {
            const std::string next = ReceiveExactly(socket, 1);
            if (next.empty()) break;
            request += next;
            if (next[0] == '\0') --ends;
        }
        asio::write(socket, asio::buffer(test::Hex("00 5a 0000 00000000")));
        return socket;
    }
    const std::string greeting = ReceiveExactly(socket, 2);
    if (greeting.size() == 2) ReceiveExactly(socket, static_cast<unsigned char>(greeting[1]));
    asio::write(socket, asio::buffer(test::Hex("05 00")));  // no authentication
    request = ReceiveExactly(socket, 4);
    if (request.size() < 4) return socket;
    switch (request[3]) {
        case 1:
            request += ReceiveExactly(socket, 4 + 2);
            break;
        case 4:
            request += ReceiveExactly(socket, 16 + 2);
            break;
        case 3: {
            const std::string length = ReceiveExactly(socket, 1);
            request += length;
            if (!length.empty()) {
                request += ReceiveExactly(socket, static_cast<unsigned char>(length[0]) + 2u);
            }
            break;
        }
        default:
            break;
    }
    asio::write(socket, asio::buffer(test::Hex("05 00 00 01 00000000 0000")));
    return socket;
}

// Each kind asks its proxy in its own way, and resolves the target's name
// where it should: SOCKS4 and SOCKS5 here, SOCKS4a and SOCKS5 with remote
// names at the proxy. A no_proxy variable must not route around the proxy.
TEST(TqvtTCPClientProxyRequest, SendsTheRequestOfItsKind) {
    constexpr std::uint16_t TargetPort = 0x1234;  // reached only through the proxy
    struct TCase {
        const char* Name;
        TqvtProxyKind Kind;
        const char* Username;
        std::string Expected;
    };
    using namespace std::string_literals;
    const std::string localhost = "localhost"s;
    const TCase cases[] = {
        {"SOCKS4", TqvtProxyKind::SOCKS4, "", test::Hex("04 01 1234 7f000001 00")},
        {"SOCKS4a", TqvtProxyKind::SOCKS4a, "alice",
         test::Hex("04 01 1234 00000001") + "alice"s + '\0' + localhost + '\0'},
        {"SOCKS5", TqvtProxyKind::SOCKS5, "", test::Hex("05 01 00 01 7f000001 1234")},
        {"SOCKS5 remote names", TqvtProxyKind::SOCKS5Hostname, "",
         test::Hex("05 01 00 03 09") + localhost + test::Hex("1234")},
    };
    const TEnvironmentVariable noProxy("no_proxy", "*");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        TTcpListener proxy;
        std::string received;
        auto serving =
            std::async(std::launch::async, [&] { return ServeSocks(proxy, row.Kind, received); });
        TqvtTCPClient client;
        client.SetHost("localhost");
        client.SetPort(TargetPort);
        client.SetConnectTimeout(30000);
        client.SetProxy({row.Kind, "127.0.0.1", proxy.Port(), row.Username, ""});
        EXPECT_NO_THROW(client.Connect());
        auto peer = serving.get();
        EXPECT_EQ(test::ToHex(received), test::ToHex(row.Expected));
        if (!client.Connected() || !peer.is_open()) continue;
        ExpectBytesBothWays(*client.IOHandler(), peer);
    }
}

// A proxy that accepts the connection but never answers must not hold the
// connect past its time-out; a proxy port nobody listens on is a refusal.
TEST(TqvtTCPClientProxyRefusal, SilentProxyTimesOutAndClosedPortIsRefused) {
    for (const auto kind : {TqvtProxyKind::HTTP, TqvtProxyKind::SOCKS5}) {
        SCOPED_TRACE(kind == TqvtProxyKind::HTTP ? "HTTP" : "SOCKS5");
        TTcpListener silent;  // the system completes the handshake; nobody reads
        TqvtTCPClient client;
        client.SetHost("127.0.0.1");
        client.SetPort(80);
        client.SetConnectTimeout(300);
        client.SetProxy({kind, "127.0.0.1", silent.Port(), "", ""});
        const auto text = RaisedText<EqvtConnectTimeout>([&] { client.Connect(); });
        ASSERT_TRUE(text);

        const std::uint16_t closed = test::TPeerLauncher::FreePort();
        client.SetConnectTimeout(30000);
        client.SetProxy({kind, "127.0.0.1", closed, "", ""});
        const auto refused = RaisedText<EqvtConnectRefused>([&] { client.Connect(); });
        ASSERT_TRUE(refused);
        EXPECT_TRUE(Contains(*refused, "127.0.0.1 port " + std::to_string(closed))) << *refused;
    }
}

// Host texts go into the proxy's request: anything that is no host name
// (a path, user info, a second port, spaces) is refused before any traffic.
TEST(TqvtTCPClientProxyRefusal, RejectsHostTextsThatAreNoHostNames) {
    TTcpListener proxy;
    for (const char* host :
         {"evil.example/path", "user@target", "target:99", "two words", "line\r\nbreak"}) {
        SCOPED_TRACE(host);
        TqvtTCPClient client;
        client.SetHost(host);
        client.SetPort(80);
        client.SetConnectTimeout(30000);
        client.SetProxy({TqvtProxyKind::HTTP, "127.0.0.1", proxy.Port(), "", ""});
        EXPECT_THROW(client.Connect(), EqvtHostNotFound);

        client.SetHost("127.0.0.1");
        client.SetProxy({TqvtProxyKind::SOCKS5, host, 1080, "", ""});
        EXPECT_THROW(client.Connect(), EqvtHostNotFound);
    }
    pollfd entry{proxy.Acceptor().native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "a refused host still reached the proxy";
}

}  // namespace
}  // namespace qvt
