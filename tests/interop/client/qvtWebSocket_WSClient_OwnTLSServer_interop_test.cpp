// The client component over TLS against our own server component with SSL
// on, in the test process, with each of the client's two TLS handlers: echo,
// TLS versions, the certificate check, client certificates, a close from the
// server, and the connect steps (session request, balancer) over https.
// Certificates come from TTestCertificates plus a few made here with openssl.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "server/qvtWebSocket_Server.h"
#include "support/FileBytes.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/TestCertificates.h"
#include "tls/qvtSSPI_CertStore.h"
#include "tls/qvtTCP_Client_OpenSSL.h"
#include "unit/client/ClientFixtures.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TClientEvents;
using test::TPeerLauncher;
using test::TPeerStream;
using test::TTestCertificates;

constexpr char Python[] = "/usr/bin/python3";
constexpr char P12Password[] = "p12-s3cret";

/// The shared material plus: a server certificate the CA signed for another
/// name (wrong-name.*), a self-signed server certificate for the right names
/// (self.*), the client key encrypted with `KeyPassword` (client-enc.key),
/// and the client certificate as PKCS#12 with `P12Password` in the
/// "MY" folder of an SChannel store directory whose "ROOT" holds the CA.
class TOwnTLSFiles {
public:
    TOwnTLSFiles() {
        if (!Certs.Ready()) {
            Failure = Certs.Failure();
            return;
        }
        const fs::path dir = fs::path(Certs.File("ca.pem")).parent_path();
        Store = dir / "store";
        fs::create_directories(Store / "MY");
        fs::create_directories(Store / "ROOT");
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(dir / "wrong-name.ext") << "subjectAltName=DNS:wrong.example\n";
        std::error_code copied;
        fs::copy_file(dir / "ca.pem", Store / "ROOT" / "ca.pem", copied);
        Ready =
            !copied &&
            Certs.OpenSSL("req" + ec +
                          " -subj /CN=wrong.example -keyout wrong-name.key -out wrong-name.csr") &&
            Certs.OpenSSL(
                "x509 -req -in wrong-name.csr -CA ca.pem -CAkey ca.key "
                "-CAcreateserial -days 2 -extfile wrong-name.ext -out wrong-name.pem") &&
            Certs.OpenSSL("req -x509" + ec +
                          " -days 2 -subj /CN=localhost -addext "
                          "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout self.key -out "
                          "self.pem") &&
            Certs.OpenSSL(std::string("pkcs12 -export -in client.pem -inkey client.key "
                                      "-passout pass:") +
                          P12Password + " -out store/MY/client.p12") &&
            Certs.OpenSSL(std::string("pkey -in client.key -aes256 -passout pass:") +
                          TTestCertificates::KeyPassword + " -out client-enc.key");
        if (!Ready) Failure = "the extra certificates could not be made: " + Certs.Failure();
    }
    [[nodiscard]] std::string File(const char* name) const { return Certs.File(name); }
    [[nodiscard]] std::string P12() const { return (Store / "MY" / "client.p12").string(); }

    TTestCertificates Certs;
    fs::path Store;
    bool Ready = false;
    std::string Failure;
};

TOwnTLSFiles& Files() {
    // The first load of the TLS library fixes its generation for the
    // process: the one with TLS 1.3, before any server or client loads it.
    static const bool api = (SetOpenSSLAPI(oslAPI_1_1), true);
    static TOwnTLSFiles made;
    static_cast<void>(api);
    return made;
}

#define SKIP_WITHOUT_FILES() \
    if (!Files().Ready) GTEST_SKIP() << Files().Failure

/// Our echo server with SSL on (or off) on one loopback port; "close-me" makes it close
/// the connection (close frame, then the TLS close alert).
class TOwnTLSServer {
public:
    explicit TOwnTLSServer(const char* cert = "srv.pem", const char* key = "srv.key",
                           bool clientCertificate = false, bool sessions = false,
                           TwsTLSVersions version = tlsUndefined, bool ssl = true) {
        test::UseLoopbackBinding(FServer);
        test::UseEchoServer(FServer);
        FServer.OnMessage = [](TqvtWSConnection* connection, const std::string& text) {
            if (text == "close-me") {
                connection->Close(1001);
            } else {
                connection->WriteData(text, 0);
            }
        };
        FServer.SSLOptions().CertFile = Files().File(cert);
        FServer.SSLOptions().KeyFile = Files().File(key);
        FServer.SSLOptions().OpenSSL_Options.APIVersion = oslAPI_1_1;
        FServer.SSLOptions().Version = version;
        if (clientCertificate) {
            FServer.SSLOptions().VerifyCertificate = true;
            FServer.SSLOptions().RootCertFile = Files().File("ca.pem");
        }
        if (sessions) {
            TqvtWSAuthenticationServer_Options& auth = FServer.Authentication();
            auth.Enabled = true;
            auth.Session.Enabled = true;
            auth.AuthUsers = {"alice=s3:cr:et"};
        }
        FServer.SetSSL(ssl);
        FServer.RegisterProtocol("qvt.default");
        FServer.SetActive(true);
        Port = FServer.ListeningBindings().at(0).Port;
    }
    ~TOwnTLSServer() { FServer.SetActive(false); }
    TOwnTLSServer(const TOwnTLSServer&) = delete;
    TOwnTLSServer& operator=(const TOwnTLSServer&) = delete;

    std::uint16_t Port = 0;

private:
    TqvtWebSocketServer FServer;
};

struct THandlerCase {
    const char* Name;
    TwsTLSIOHandler Handler;
};
const THandlerCase Handlers[] = {{"OpenSSL", iohOpenSSL}, {"SChannel", iohSChannel}};

/// A client with `handler` that trusts our CA (both handlers' ways).
struct TTLSSession {
    explicit TTLSSession(TwsTLSIOHandler handler) {
        Client.TLSOptions().IOHandler = handler;
        Client.TLSOptions().VerifyCertificate = true;
        Client.TLSOptions().RootCertFile = Files().File("ca.pem");
        // The SChannel handler reads its stores once per process.
        sspi::SetCertStoreDirectory(Files().Store.string());
        sspi::SetCertStorePassword(P12Password);
        Events.Attach(Client);
    }
    TTLSSession(TwsTLSIOHandler handler, std::uint16_t port, const std::string& host = "127.0.0.1")
        : TTLSSession(handler) {
        Client.SetURL("wss://" + host + ":" + std::to_string(port) + "/");
    }
    ~TTLSSession() {
        Client.SetActive(false);
        while (CheckSynchronize()) {
        }
    }
    TTLSSession(const TTLSSession&) = delete;
    TTLSSession& operator=(const TTLSSession&) = delete;

    void ExpectEcho(const std::string& data, bool binary) {
        test::ExpectEcho(Client, Events, data, binary);
    }
    /// The TLS version the OpenSSL handler negotiated ("" for the other handler).
    std::string NegotiatedVersion() {
        const auto handler =
            std::dynamic_pointer_cast<TqvtIdSSLIOHandlerSocketOpenSSL>(Client.TLSHandler());
        if (!handler || !handler->SSLSocket() || !handler->SSLSocket()->Handle()) return {};
        return SSL_get_version(handler->SSLSocket()->Handle());
    }

    // Declared first, so it outlives the client.
    TClientEvents Events;
    TqvtWebSocketClient Client;
};

// Texts and binaries of 0 B, 64 KiB and 1 MiB, compressed, echo over either
// handler, and a clean disconnect follows.
TEST(TqvtWSClientOwnTLSServer, EchoesOverEitherHandler) {
    SKIP_WITHOUT_FILES();
    TOwnTLSServer server;
    for (const THandlerCase& handler : Handlers) {
        SCOPED_TRACE(handler.Name);
        TTLSSession session(handler.Handler, server.Port);
        session.Client.Options().CleanDisconnect = true;
        session.Client.Extensions().PerMessage_Deflate().SetEnabled(true);
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        ASSERT_TRUE(session.Client.TLSHandler());
        for (const std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{1} << 20}) {
            SCOPED_TRACE(size);
            session.ExpectEcho(std::string(size, 'a') + "\xC3\xA9", false);
            session.ExpectEcho(test::SeededBytes(size, static_cast<std::uint32_t>(size)), true);
        }
        EXPECT_TRUE(session.Client.Disconnect(20000));
        EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
    }
}

// TLSOptions.Version pins the protocol, against a server pinned alike (an
// undefined version on the server's 1.1 API generation means TLS 1.2); the
// OpenSSL handler shows what was negotiated.
TEST(TqvtWSClientOwnTLSServer, PinnedTLSVersions) {
    SKIP_WITHOUT_FILES();
    const struct {
        TwsTLSVersions Version;
        const char* Expected;
    } versions[] = {{tls1_2, "TLSv1.2"}, {tls1_3, "TLSv1.3"}};
    for (const auto& version : versions) {
        TOwnTLSServer server("srv.pem", "srv.key", false, false, version.Version);
        for (const THandlerCase& handler : Handlers) {
            SCOPED_TRACE(std::string(handler.Name) + ", " + version.Expected);
            TTLSSession session(handler.Handler, server.Port);
            session.Client.TLSOptions().Version = version.Version;
            // TLS 1.3 needs the 1.1 API generation of the OpenSSL handler.
            session.Client.TLSOptions().OpenSSL_Options.APIVersion = oslAPI_1_1;
            ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
            session.ExpectEcho("pinned", false);
            if (handler.Handler == iohOpenSSL) {
                EXPECT_EQ(session.NegotiatedVersion(), version.Expected);
            }
        }
    }
    // A client pinned to TLS 1.3 does not fall back to a TLS 1.2 server.
    TOwnTLSServer older("srv.pem", "srv.key", false, false, tls1_2);
    for (const THandlerCase& handler : Handlers) {
        SCOPED_TRACE(std::string(handler.Name) + ", no fallback");
        TTLSSession session(handler.Handler, older.Port);
        session.Client.TLSOptions().Version = tls1_3;
        session.Client.TLSOptions().OpenSSL_Options.APIVersion = oslAPI_1_1;
        EXPECT_FALSE(session.Client.Connect(20000)) << session.Events.Show();
        EXPECT_TRUE(session.Events.WaitFor("exception:")) << session.Events.Show();
    }
}

// With VerifyCertificate, the CA-signed certificate passes at the default
// depth, by address and by name; a self-signed one and one for another name
// fail the connect through OnException.
TEST(TqvtWSClientOwnTLSServer, CertificateCheck) {
    SKIP_WITHOUT_FILES();
    TOwnTLSServer good;
    TOwnTLSServer self("self.pem", "self.key");
    TOwnTLSServer wrongName("wrong-name.pem", "wrong-name.key");
    const struct {
        const char* Name;
        std::uint16_t Port;
        const char* Host;
        bool Connects;
    } servers[] = {{"CA-signed by address", good.Port, "127.0.0.1", true},
                   {"CA-signed by name", good.Port, "localhost", true},
                   {"self-signed", self.Port, "127.0.0.1", false},
                   {"wrongly named", wrongName.Port, "localhost", false}};
    for (const THandlerCase& handler : Handlers) {
        for (const auto& server : servers) {
            SCOPED_TRACE(std::string(handler.Name) + ", " + server.Name);
            TTLSSession session(handler.Handler, server.Port, server.Host);
            EXPECT_EQ(session.Client.TLSOptions().VerifyDepth, 0);
            EXPECT_EQ(session.Client.Connect(20000), server.Connects) << session.Events.Show();
            if (server.Connects) {
                session.ExpectEcho("verified", false);
            } else {
                const auto failure = session.Events.WaitFor("exception:");
                ASSERT_TRUE(failure) << session.Events.Show();
                EXPECT_GT(failure->Text.size(), std::string("exception:").size());
                EXPECT_EQ(session.Events.Count("connect"), 0u);
            }
        }
    }
}

// A server that requires a client certificate and checks it: the OpenSSL
// handler gives one from PEM files (plain and encrypted key) or from a
// PKCS#12 file with its password, the SChannel handler takes it from the
// PKCS#12 file in its "MY" store; without a certificate the connect fails.
TEST(TqvtWSClientOwnTLSServer, ClientCertificates) {
    SKIP_WITHOUT_FILES();
    TOwnTLSServer server("srv.pem", "srv.key", true);
    const struct {
        const char* Name;
        TwsTLSIOHandler Handler;
        std::string Cert;  // empty: none from files
        std::string Key;
        const char* Password;
        bool Connects;
    } cases[] = {{"OpenSSL, PEM", iohOpenSSL, Files().File("client.pem"),
                  Files().File("client.key"), "", true},
                 {"OpenSSL, encrypted PEM key", iohOpenSSL, Files().File("client.pem"),
                  Files().File("client-enc.key"), TTestCertificates::KeyPassword, true},
                 {"OpenSSL, PKCS#12", iohOpenSSL, Files().P12(), Files().P12(), P12Password, true},
                 {"OpenSSL, none", iohOpenSSL, "", "", "", false},
                 {"SChannel, PKCS#12 in its store", iohSChannel, "", "", "", true}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        TTLSSession session(row.Handler, server.Port);
        session.Client.TLSOptions().CertFile = row.Cert;
        session.Client.TLSOptions().KeyFile = row.Key;
        session.Client.TLSOptions().Password = row.Password;
        const bool connected = session.Client.Connect(20000);
        EXPECT_EQ(connected, row.Connects) << session.Events.Show();
        if (row.Connects) {
            if (connected) session.ExpectEcho("with a client certificate", false);
        } else {
            // The refusal may come at the handshake or at the first read.
            if (connected) session.Client.WriteData("refused");
            EXPECT_TRUE(session.Events.WaitFor(connected ? "disconnect" : "exception:"))
                << session.Events.Show();
        }
    }
}

// A close from the server (close frame, then the close alert) ends the
// connection with its code and without an error, whichever handler reads.
TEST(TqvtWSClientOwnTLSServer, ServerCloseEndsTheConnection) {
    SKIP_WITHOUT_FILES();
    TOwnTLSServer server;
    for (const THandlerCase& handler : Handlers) {
        SCOPED_TRACE(handler.Name);
        TTLSSession session(handler.Handler, server.Port);
        session.Client.Options().RaiseDisconnectExceptions = false;
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        session.Client.WriteData("close-me");
        const auto disconnect = session.Events.WaitFor("disconnect:");
        ASSERT_TRUE(disconnect) << session.Events.Show();
        EXPECT_EQ(disconnect->Text, "disconnect:1001");
        EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
    }
}

// The session request over https: our server trades the credentials for an
// identifier, and the connection opens with it; wrong ones fail the connect.
TEST(TqvtWSClientOwnTLSServer, SessionRequestOverHTTPS) {
    SKIP_WITHOUT_FILES();
    TOwnTLSServer server("srv.pem", "srv.key", false, true);
    for (const THandlerCase& handler : Handlers) {
        SCOPED_TRACE(handler.Name);
        TTLSSession session(handler.Handler);
        session.Client.SetHost("127.0.0.1");
        session.Client.SetPort(server.Port);
        session.Client.SetTLS(true);
        TqvtWSAuthenticationClient_Options& auth = session.Client.Authentication();
        auth.Enabled = true;
        auth.Session.Enabled = true;
        auth.User = "alice";
        auth.Password = "s3:cr:et";
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        EXPECT_FALSE(auth.Session.ID.empty());
        EXPECT_EQ(session.Client.Options().Parameters(), "/qvt/auth/session/" + auth.Session.ID);
        session.ExpectEcho("with a session over TLS", false);

        // A refused request fails the connect; its report leaves the
        // credentials of the request's path out.
        session.Client.SetActive(false);
        auth.Password = "wrong-pw-in-path";
        EXPECT_FALSE(session.Client.Connect(20000));
        const auto failure = session.Events.WaitFor("exception:");
        ASSERT_TRUE(failure) << session.Events.Show();
        EXPECT_EQ(failure->Text.find("wrong-pw-in-path"), std::string::npos) << failure->Text;
        EXPECT_EQ(failure->Text.find("/qvt/req/auth/session/"), std::string::npos) << failure->Text;
    }
}

// Answers every GET with the body given as its first argument; over TLS
// when a certificate and key file follow.
constexpr const char* FixedAnswerServer = R"PY(
import http.server, ssl, sys
body = sys.argv[1].encode()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    srv.socket = context.wrap_socket(srv.socket, server_side=True)
print('ready', srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

/// A balancer that names 127.0.0.1:`port` with the SSL flag `ssl`, itself
/// answering over TLS when `overTLS`.
struct TBalancer {
    TBalancer(std::uint16_t port, bool ssl, bool overTLS)
        : Peer(test::TPeerCommand{
              Arguments(R"({"method":"qvt@lb@server@binding","host":"127.0.0.1","port":)" +
                            std::to_string(port) + R"(,"ssl":)" + (ssl ? "true" : "false") + "}",
                        overTLS),
              {},
              {}}) {
        Port = Peer.WaitForPort("ready PORT").value_or(0);
    }
    static std::vector<std::string> Arguments(const std::string& body, bool overTLS) {
        std::vector<std::string> argv{Python, "-c", FixedAnswerServer, body};
        if (overTLS) {
            argv.push_back(Files().File("srv.pem"));
            argv.push_back(Files().File("srv.key"));
        }
        return argv;
    }
    TPeerLauncher Peer;
    std::uint16_t Port = 0;
};

// A balancer answer that switches TLS on or off applies to the same connect:
// the client, with TLS off, is sent to our TLS server and speaks wss; with
// TLS on (its lookup then goes over https), it is sent to a plain server
// and speaks ws. Either handler.
TEST(TqvtWSClientOwnTLSServer, BalancerSwitchesTLSForTheSameConnect) {
    SKIP_WITHOUT_FILES();
    if (TPeerLauncher::Which(Python).empty()) GTEST_SKIP() << Python << " is needed";
    TOwnTLSServer tlsServer;
    TOwnTLSServer plainServer("srv.pem", "srv.key", false, false, tlsUndefined, false);
    TBalancer toTLS(tlsServer.Port, true, false);
    TBalancer toPlain(plainServer.Port, false, true);
    ASSERT_NE(toTLS.Port, 0) << toTLS.Peer.Transcript();
    ASSERT_NE(toPlain.Port, 0) << toPlain.Peer.Transcript();
    const struct {
        const char* Name;
        bool TLSBefore;
        std::uint16_t BalancerPort;
        bool TLSAfter;
    } cases[] = {{"switched on", false, toTLS.Port, true},
                 {"switched off", true, toPlain.Port, false}};
    for (const THandlerCase& handler : Handlers) {
        for (const auto& row : cases) {
            SCOPED_TRACE(std::string(handler.Name) + ", " + row.Name);
            TTLSSession session(handler.Handler);
            session.Client.SetHost("localhost.invalid");
            session.Client.SetPort(test::UnusedPort());
            session.Client.SetTLS(row.TLSBefore);
            session.Client.LoadBalancer().Enabled = true;
            session.Client.LoadBalancer().Host = "127.0.0.1";
            session.Client.LoadBalancer().Port = row.BalancerPort;
            ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
            EXPECT_EQ(session.Client.TLS(), row.TLSAfter);
            EXPECT_EQ(static_cast<bool>(session.Client.TLSHandler()), row.TLSAfter);
            session.ExpectEcho(std::string("balancer: ") + row.Name, false);
            EXPECT_EQ(session.Events.Count("connect"), 1u) << session.Events.Show();
        }
    }
}

}  // namespace
}  // namespace qvt
