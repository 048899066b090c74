// The client component over TLS (wss://) against real servers started on
// 127.0.0.1 by the tests: the Python websockets package over the ssl module
// (peers/tls_peer.py) and the Node ws package over https
// (../node/tls_echo_server.js), with each of the client's two TLS handlers.
// Certificates are made with the openssl command for each test process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "support/FileBytes.h"
#include "support/NotifyModes.h"
#include "support/PeerLauncher.h"
#include "support/ProxyDaemon.h"
#include "tls/qvtSSPI_CertStore.h"
#include "unit/client/ClientFixtures.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TClientEvents;

constexpr char Python[] = "/usr/bin/python3";
constexpr char KeyPassword[] = "s3cret";

/// A self-signed server certificate for localhost and 127.0.0.1 (its own
/// authority), another self-signed one that vouches for nothing here, and a
/// client certificate whose key is encrypted with `KeyPassword`, issued by
/// an authority of its own. The SChannel handler's authorities are the ROOT
/// folder of a store directory: "trusted" holds the server's certificate,
/// "untrusted" the other one.
class TTLSFiles {
public:
    TTLSFiles() {
        Dir = fs::temp_directory_path() / ("qvt-clitls-" + std::to_string(::getpid()));
        fs::create_directories(Dir / "trusted" / "ROOT");
        fs::create_directories(Dir / "untrusted" / "ROOT");
        const std::string d = Dir.string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        Ok = Run("openssl req -x509" + ec + " -keyout " + d + "/server.key -out " + d +
                 "/server.pem -days 30 -subj /CN=localhost -addext "
                 "subjectAltName=DNS:localhost,IP:127.0.0.1") &&
             Run("openssl req -x509" + ec + " -keyout " + d + "/wrong.key -out " + d +
                 "/wrong.pem -days 30 -subj /CN=localhost -addext "
                 "subjectAltName=DNS:localhost,IP:127.0.0.1") &&
             Run("openssl req -x509" + ec + " -keyout " + d + "/clientca.key -out " + d +
                 "/clientca.pem -days 30 -subj /CN=qvt-client-ca") &&
             Run("openssl req -new" + ec + " -keyout " + d + "/client.key -out " + d +
                 "/client.csr -subj /CN=qvt-client") &&
             Run("openssl x509 -req -in " + d + "/client.csr -CA " + d + "/clientca.pem -CAkey " +
                 d + "/clientca.key -CAcreateserial -days 30 -out " + d + "/client.pem") &&
             Run("openssl pkey -in " + d + "/client.key -aes256 -passout pass:" + KeyPassword +
                 " -out " + d + "/client-locked.key") &&
             Run("cp " + d + "/server.pem " + d + "/trusted/ROOT/") &&
             Run("cp " + d + "/wrong.pem " + d + "/untrusted/ROOT/");
    }
    ~TTLSFiles() {
        std::error_code ignored;
        fs::remove_all(Dir, ignored);
    }
    [[nodiscard]] std::string Path(const std::string& name) const { return (Dir / name).string(); }

    fs::path Dir;
    bool Ok = false;

private:
    static bool Run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
};

TTLSFiles& Files() {
    static TTLSFiles made;
    return made;
}

/// The Python servers: an open one and one that asks for a client certificate.
class PythonTLSPeer {
public:
    PythonTLSPeer() {
        if (!Files().Ok || !test::PythonHasModule(Python, "websockets")) return;
        Peer = std::make_unique<test::TPeerLauncher>(test::TPeerCommand{
            {Python, std::string(QVT_CLIENT_PEERS) + "/tls_peer.py", Files().Path("server.pem"),
             Files().Path("server.key"), Files().Path("clientca.pem")},
            {},
            {}});
        const auto line = Peer->WaitForLine("PORTS");
        if (!line) return;
        std::sscanf(line->c_str(), "PORTS %hu %hu", &Open, &ClientCert);
    }
    [[nodiscard]] bool Ready() const { return ClientCert != 0; }
    std::uint16_t Open = 0;
    std::uint16_t ClientCert = 0;
    std::unique_ptr<test::TPeerLauncher> Peer;
};

/// The Node ws echo server over https.
class NodeTLSPeer {
public:
    NodeTLSPeer() {
        if (!Files().Ok || test::TPeerLauncher::Which("node").empty()) return;
        Peer = std::make_unique<test::TPeerLauncher>(
            test::TPeerCommand{{"node", std::string(QVT_NODE_PEERS) + "/tls_echo_server.js",
                                Files().Path("server.pem"), Files().Path("server.key")},
                               {},
                               {}});
        Port = Peer->WaitForPort("ready PORT").value_or(0);
    }
    [[nodiscard]] bool Ready() const { return Port != 0; }
    std::uint16_t Port = 0;
    std::unique_ptr<test::TPeerLauncher> Peer;
};

#define SKIP_WITHOUT(peer)                                                              \
    if (!(peer).Ready()) {                                                              \
        GTEST_SKIP() << "the peer could not be started (openssl, Python websockets or " \
                        "Node ws)";                                                     \
    }

struct THandlerCase {
    const char* Name;
    TwsTLSIOHandler Handler;
};
const THandlerCase Handlers[] = {{"OpenSSL", iohOpenSSL}, {"SChannel", iohSChannel}};

/// A wss client in the default notify mode, with `handler`, checking the
/// server's certificate against the authority `authority` names ("trusted":
/// the server's own; "untrusted": the other one).
struct TTLSSession {
    TTLSSession(std::uint16_t port, TwsTLSIOHandler handler,
                const std::string& authority = "trusted", const std::string& host = "127.0.0.1") {
        Client.SetURL("wss://" + host + ":" + std::to_string(port) + "/");
        Client.TLSOptions().IOHandler = handler;
        Client.TLSOptions().VerifyCertificate = true;
        Client.TLSOptions().RootCertFile =
            Files().Path(authority == "trusted" ? "server.pem" : "wrong.pem");
        // The SChannel handler's authorities: the ROOT folder of the store directory.
        sspi::SetCertStoreDirectory(Files().Path(authority));
        Events.Attach(Client);
    }
    ~TTLSSession() {
        Client.SetActive(false);
        while (CheckSynchronize()) {
        }
    }
    void ExpectEcho(const std::string& data, bool binary) {
        test::ExpectEcho(Client, Events, data, binary);
    }
    // Declared first, so it outlives the client.
    TClientEvents Events;
    TqvtWebSocketClient Client;
};

std::string BinaryOf(std::size_t size) {
    return test::SeededBytes(size, static_cast<std::uint32_t>(size));
}

class TqvtWSClientTLSInteropModes : public ::testing::TestWithParam<TwsNotifyEvent> {};

INSTANTIATE_TEST_SUITE_P(NotifyModes, TqvtWSClientTLSInteropModes,
                         ::testing::ValuesIn(test::NotifyModes),
                         [](const auto& info) { return test::NotifyModeName(info.param); });

// Both handlers, both servers: texts and binaries of 0 B, 64 KiB and 1 MiB
// compressed both ways, with the server's certificate checked, then a close;
// in each notify mode.
TEST_P(TqvtWSClientTLSInteropModes, EchoesOverEitherHandler) {
    PythonTLSPeer python;
    NodeTLSPeer node;
    SKIP_WITHOUT(python);
    SKIP_WITHOUT(node);
    const struct {
        const char* Name;
        std::uint16_t Port;
    } servers[] = {{"python", python.Open}, {"node", node.Port}};
    for (const auto& server : servers) {
        for (const THandlerCase& handler : Handlers) {
            SCOPED_TRACE(std::string(server.Name) + ", " + handler.Name);
            TTLSSession session(server.Port, handler.Handler);
            session.Client.SetNotifyEvents(GetParam());
            session.Client.Options().CleanDisconnect = true;
            session.Client.Extensions().PerMessage_Deflate().SetEnabled(true);
            ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
            ASSERT_TRUE(session.Client.TLSHandler());
            EXPECT_TRUE(session.Client.Connection()->Extensions().Compression());
            for (const std::size_t size :
                 {std::size_t{0}, std::size_t{65536}, std::size_t{1} << 20}) {
                SCOPED_TRACE(size);
                session.ExpectEcho(std::string(size, 'a') + "\xC3\xA9", false);
                session.ExpectEcho(BinaryOf(size), true);
            }
            EXPECT_TRUE(session.Client.Disconnect(20000));
            EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
            EXPECT_EQ(session.Events.Count("connect"), 1u) << session.Events.Show();
        }
    }
}

// A server that closes (close frame, then the TLS close alert) ends the
// connection with its code and no error, whichever handler reads.
TEST(TqvtWSClientTLSInterop, ServerCloseEndsTheConnection) {
    PythonTLSPeer python;
    SKIP_WITHOUT(python);
    for (const THandlerCase& handler : Handlers) {
        SCOPED_TRACE(handler.Name);
        TTLSSession session(python.Open, handler.Handler);
        session.Client.Options().RaiseDisconnectExceptions = false;
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        session.Client.WriteData("close-me");
        const auto disconnect = session.Events.WaitFor("disconnect:");
        ASSERT_TRUE(disconnect) << session.Events.Show();
        EXPECT_EQ(disconnect->Text, "disconnect:1001");
        EXPECT_TRUE(session.Client.Disconnect(20000));
        EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
    }
}

// Through an HTTP CONNECT or SOCKS5 tunnel the handshake runs with the
// server, not the proxy: the certificate of the host checks out.
TEST(TqvtWSClientTLSInterop, EchoesThroughProxyTunnels) {
    PythonTLSPeer python;
    SKIP_WITHOUT(python);
    const struct {
        const char* Program;
        TwsProxy Type;
    } proxies[] = {{"tinyproxy", pxyHTTP}, {"microsocks", pxySOCKS}};
    for (const auto& proxy : proxies) {
        test::TProxyDaemon daemon;
        if (const auto skip = daemon.Start(proxy.Program, "")) {
            std::printf("skipped %s: %s\n", proxy.Program, skip->c_str());
            continue;
        }
        for (const THandlerCase& handler : Handlers) {
            SCOPED_TRACE(std::string(proxy.Program) + ", " + handler.Name);
            TTLSSession session(python.Open, handler.Handler);
            session.Client.Proxy().Enabled = true;
            session.Client.Proxy().ProxyType = proxy.Type;
            session.Client.Proxy().Host = "127.0.0.1";
            session.Client.Proxy().Port = daemon.Port;
            ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show() << daemon.Log();
            session.ExpectEcho(BinaryOf(70000), true);
            session.ExpectEcho("through the tunnel", false);
        }
    }
}

// The certificate check: a server whose certificate no trusted authority
// vouches for fails the connect through OnException; OnSSLVerifyPeer may
// overrule the library either way (OpenSSL handler).
TEST(TqvtWSClientTLSInterop, CertificateCheckAndItsEvent) {
    PythonTLSPeer python;
    SKIP_WITHOUT(python);
    struct TCase {
        const char* Name;
        TwsTLSIOHandler Handler;
        const char* Authority;
        int Verdict;  // OnSSLVerifyPeer: -1 not assigned, 0 reject, 1 accept
        bool Connects;
        const char* Message;  // the start of the reported failure
    };
    const TCase cases[] = {
        {"OpenSSL, wrong authority", iohOpenSSL, "untrusted", -1, false, ""},
        {"SChannel, wrong authority", iohSChannel, "untrusted", -1, false,
         "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = "},
        {"OpenSSL, the event rejects", iohOpenSSL, "trusted", 0, false, ""},
        {"OpenSSL, the event accepts", iohOpenSSL, "untrusted", 1, true, ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TTLSSession session(python.Open, row.Handler, row.Authority);
        int asked = 0;
        bool libraryVerdict = true;
        if (row.Verdict >= 0) {
            session.Client.OnSSLVerifyPeer = [&](TqvtWSClient*, TIdX509&, bool AOk, int, int,
                                                 bool& Accept) {
                ++asked;
                libraryVerdict = libraryVerdict && AOk;
                Accept = row.Verdict == 1;
            };
        }
        EXPECT_EQ(session.Client.Connect(20000), row.Connects) << session.Events.Show();
        if (row.Connects) {
            session.ExpectEcho("over an accepted certificate", false);
            EXPECT_FALSE(libraryVerdict);
        } else {
            const auto failure = session.Events.WaitFor("exception:");
            ASSERT_TRUE(failure) << session.Events.Show();
            EXPECT_EQ(failure->Text.rfind(std::string("exception:") + row.Message, 0), 0u)
                << failure->Text;
            EXPECT_EQ(session.Events.Count("connect"), 0u);
        }
        if (row.Verdict >= 0) {
            EXPECT_GE(asked, 1);
        }
    }
}

// The client's certificate key opens with the password OnGetTLSPassword
// gives (TLSOptions.Password); a wrong one fails the connect.
TEST(TqvtWSClientTLSInterop, ClientCertificateKeyPassword) {
    PythonTLSPeer python;
    SKIP_WITHOUT(python);
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right);
        TTLSSession session(python.ClientCert, iohOpenSSL);
        session.Client.TLSOptions().CertFile = Files().Path("client.pem");
        session.Client.TLSOptions().KeyFile = Files().Path("client-locked.key");
        session.Client.TLSOptions().Password = right ? KeyPassword : "wrong";
        EXPECT_EQ(session.Client.Connect(20000), right) << session.Events.Show();
        if (right) {
            session.ExpectEcho("with a client certificate", false);
        } else {
            EXPECT_TRUE(session.Events.WaitFor("exception:")) << session.Events.Show();
        }
    }
}

// ALPN: the server sees "h2" in the client's list exactly when RFC8441 is on
// (added once), and the server name asked for is the host of the URL.
TEST(TqvtWSClientTLSInterop, OffersH2ForRFC8441AndNamesTheHost) {
    NodeTLSPeer node;
    SKIP_WITHOUT(node);
    struct TCase {
        const char* Name;
        TwsTLSIOHandler Handler;
        bool RFC8441;
        std::vector<std::string> Listed;
        const char* Seen;  // the "alpn" line the server prints
    };
    const TCase cases[] = {
        {"OpenSSL, plain", iohOpenSSL, false, {"http/1.1"}, "alpn localhost http/1.1"},
        {"SChannel, plain", iohSChannel, false, {"http/1.1"}, "alpn localhost http/1.1"},
        {"OpenSSL, RFC 8441", iohOpenSSL, true, {"http/1.1"}, "alpn localhost http/1.1,h2"},
        {"SChannel, RFC 8441", iohSChannel, true, {"http/1.1"}, "alpn localhost http/1.1,h2"},
        {"OpenSSL, h2 listed", iohOpenSSL, true, {"h2"}, "alpn localhost h2"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::size_t before = node.Peer->Lines(test::TPeerStream::Stdout).size();
        TTLSSession session(node.Port, row.Handler, "trusted", "localhost");
        session.Client.TLSOptions().ALPNProtocols = row.Listed;
        session.Client.Specifications().RFC8441 = row.RFC8441;
        const bool connected = session.Client.Connect(20000);
        std::optional<std::string> seen;
        const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            const auto lines = node.Peer->Lines(test::TPeerStream::Stdout);
            for (std::size_t i = before; i < lines.size(); ++i)
                if (lines[i].rfind("alpn ", 0) == 0) seen = lines[i];
            if (!seen) CheckSynchronize(5ms);
        }
        ASSERT_TRUE(seen) << node.Peer->Transcript();
        EXPECT_EQ(*seen, row.Seen);
        if (!row.RFC8441) {
            // Without RFC 8441 the connection runs over HTTP/1.1 whatever was
            // selected, and the selection is readable.
            ASSERT_TRUE(connected) << session.Events.Show();
            EXPECT_EQ(session.Client.GetALPNProtocol(), "http/1.1");
            session.ExpectEcho("after ALPN", false);
        }
    }
}

}  // namespace
}  // namespace qvt
