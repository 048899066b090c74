// The server over TLS against real peers, on a thread per connection, the
// thread pool and the completion-port transport: the Python
// websockets and Node ws clients echo over wss:// (every size up to 1 MiB,
// with and without permessage-deflate), curl fetches the same built-in file
// over https:// as over http:// from one server with a plain and a TLS
// binding, served pages name https and wss where they are fetched over TLS,
// openssl s_client sees and verifies the certificate, fetches a built-in
// file and opens a WebSocket, a client that opens
// the TLS port and says nothing holds up nobody else, and records that come
// in one segment are each read as they are held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_Server.h"
#include "support/FileBytes.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"
#include "support/TestCertificates.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TPeerLauncher;
using test::TTestCertificates;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto RunBound = 100s;  // a whole client run; reached only on a fault

// The reference clients, in the interop folder above the peers.
const std::string PythonClient =
    (std::filesystem::path(QVT_INTEROP_PEERS).parent_path() / "python/client.py").string();
const std::string NodeClient =
    (std::filesystem::path(QVT_INTEROP_PEERS).parent_path() / "node/client.js").string();

// A served file of these tests with the address placeholders.
class TTLSInteropPage : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "TLSInterop.html"; }
    std::string GetResponse() override {
        return "<script src=\"http{%ssl%}://{%host%}:{%port%}/Teslowen.js\"></script>"
               "<script>var url = 'ws{%ssl%}://{%host%}:{%port%}/';</script>";
    }
};

/// Runs a peer to its end; its transcript is printed when it failed.
int RunPeer(TPeerLauncher& peer) {
    const int code = peer.WaitForExit(RunBound).value_or(-1);
    if (code != 0) std::cerr << peer.Transcript();
    return code;
}

class TServerTLSInterop : public ::testing::TestWithParam<test::TServerTransport> {
protected:
    static void SetUpTestSuite() {
        FCerts = std::make_unique<TTestCertificates>();
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TTLSInteropPage>());
    }
    static void TearDownTestSuite() { FCerts.reset(); }

    void SetUp() override {
        ASSERT_TRUE(FCerts->Ready()) << FCerts->Failure();
        test::UseLoopbackBinding(FServer);
        test::UseTransport(FServer, GetParam());
        test::UseEchoServer(FServer);
        FServer.OnError = [this](TqvtWSConnection*, const std::string& error) {
            std::lock_guard guard(FLock);
            FErrors.push_back(error);
        };
        FServer.SSLOptions().CertFile = File("srv.pem");
        FServer.SSLOptions().KeyFile = File("srv.key");
        FServer.SetSSL(true);
    }

    static std::string File(const char* name) { return FCerts->File(name); }

    std::uint16_t Listen() {
        // Copies the echo handlers above.
        FServer.RegisterProtocol("qvt.default");
        FServer.SetActive(true);
        return FServer.ListeningBindings().at(0).Port;
    }

    std::vector<std::string> Errors() {
        std::lock_guard guard(FLock);
        return FErrors;
    }

    /// curl's exit code for a GET of `aURL` into `aBody`, trusting our CA.
    static int Fetch(const std::string& aURL, std::string& aBody) {
        const std::string curl = TPeerLauncher::Which("curl");
        const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                          ("qvt-tls-fetch-" + std::to_string(::getpid()));
        TPeerLauncher fetch({{curl, "-s", "-S", "--max-time", "30", "--cacert", File("ca.pem"),
                              "-o", out.string(), aURL},
                             {},
                             {}});
        const int code = fetch.WaitForExit(RunBound).value_or(-1);
        aBody = test::ReadWholeFile(out);
        std::filesystem::remove(out);
        return code;
    }

    static std::unique_ptr<TTestCertificates> FCerts;
    std::mutex FLock;
    std::vector<std::string> FErrors;  // under FLock; outlives the server's threads
    TqvtWebSocketServer FServer;
};

std::unique_ptr<TTestCertificates> TServerTLSInterop::FCerts;

// The reference clients' sessions (plain, deflate, subprotocol), each
// trusting our CA, over wss://.
TEST_P(TServerTLSInterop, PythonAndNodeClientsEchoOverWss) {
    const std::string url = "wss://127.0.0.1:" + std::to_string(Listen()) + "/";
    const bool python = test::PythonHasModule(Python, "websockets");
    const std::string node = TPeerLauncher::Which("node");
    if (python) {
        SCOPED_TRACE("python websockets");
        TPeerLauncher client(
            {{Python, PythonClient, url}, {{"SSL_CERT_FILE", File("ca.pem")}}, {}});
        EXPECT_EQ(RunPeer(client), 0);
    }
    if (!node.empty()) {
        SCOPED_TRACE("node ws");
        TPeerLauncher client(
            {{node, NodeClient, url}, {{"NODE_EXTRA_CA_CERTS", File("ca.pem")}}, {}});
        EXPECT_EQ(RunPeer(client), 0);
    }
    if (!python && node.empty()) GTEST_SKIP() << "neither node nor Python websockets is installed";
    EXPECT_TRUE(Errors().empty());
}

// One server, a plain and a TLS binding: each answers its own way, the same
// script comes over both, and a served page names the scheme it came by.
TEST_P(TServerTLSInterop, APlainAndATLSBindingEachAnswerTheirOwnWay) {
    if (TPeerLauncher::Which("curl").empty()) GTEST_SKIP() << "curl is not installed";
    const std::uint16_t plain = TPeerLauncher::FreePort();
    const std::uint16_t tls = TPeerLauncher::FreePort();
    FServer.SetBindings(
        {{"127.0.0.1", plain, TqvtIPVersion::IPv4}, {"127.0.0.1", tls, TqvtIPVersion::IPv4}});
    FServer.SSLOptions().Port = tls;
    Listen();
    const std::string http = "http://127.0.0.1:" + std::to_string(plain);
    const std::string https = "https://127.0.0.1:" + std::to_string(tls);

    std::string overHTTP, overHTTPS;
    ASSERT_EQ(Fetch(http + "/Teslowen.js", overHTTP), 0);
    ASSERT_EQ(Fetch(https + "/Teslowen.js", overHTTPS), 0);
    EXPECT_GT(overHTTP.size(), 1000u);
    EXPECT_EQ(overHTTPS, overHTTP);

    std::string page;
    ASSERT_EQ(Fetch(https + "/TLSInterop.html", page), 0);
    EXPECT_TRUE(page.starts_with("<script src=\"" + https +
                                 "/Teslowen.js\"></script><script>var url = 'wss://127.0.0.1:" +
                                 std::to_string(tls) + "/';</script>"))
        << page;
    ASSERT_EQ(Fetch(http + "/TLSInterop.html", page), 0);
    EXPECT_TRUE(page.starts_with("<script src=\"" + http +
                                 "/Teslowen.js\"></script><script>var url = 'ws://127.0.0.1:" +
                                 std::to_string(plain) + "/';</script>"))
        << page;

    // Each port refuses the other's way of speaking.
    std::string refused;
    EXPECT_NE(Fetch("https://127.0.0.1:" + std::to_string(plain) + "/Teslowen.js", refused), 0);
    EXPECT_NE(Fetch("http://127.0.0.1:" + std::to_string(tls) + "/Teslowen.js", refused), 0);
    EXPECT_TRUE(refused.empty());
}

TEST_P(TServerTLSInterop, OpenSSLClientSeesAndVerifiesTheCertificate) {
    const std::string port = std::to_string(Listen());
    TPeerLauncher client({{"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-CAfile",
                           File("ca.pem"), "-servername", "localhost", "-verify_return_error"},
                          {},
                          {}});
    client.CloseInput();
    EXPECT_EQ(RunPeer(client), 0);
    EXPECT_TRUE(client.WaitForLine("CN = localhost", 1s)) << client.Transcript();
    EXPECT_TRUE(client.WaitForLine("Verify return code: 0 (ok)", 1s)) << client.Transcript();
}

// openssl s_client as the peer: the handshake, an HTTP/1.1 request for a
// built-in file, and on a second connection the opening handshake of a
// WebSocket.
TEST_P(TServerTLSInterop, OpenSSLClientFetchesABuiltInFileAndUpgrades) {
    const std::string port = std::to_string(Listen());
    const auto client = [&] {
        return std::make_unique<TPeerLauncher>(test::TPeerCommand{
            {"openssl", "s_client", "-quiet", "-no_ign_eof", "-connect", "127.0.0.1:" + port,
             "-CAfile", File("ca.pem"), "-servername", "localhost", "-verify_return_error"},
            {},
            {}});
    };
    {
        auto fetch = client();
        ASSERT_TRUE(fetch->Send("GET /Teslowen.js HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                "\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(fetch->WaitForLine("HTTP/1.1 200 OK", RunBound)) << fetch->Transcript();
        EXPECT_TRUE(fetch->WaitForLine("Content-Type: text/javascript", 1s)) << fetch->Transcript();
        fetch->CloseInput();
        EXPECT_EQ(RunPeer(*fetch), 0);
    }
    {
        auto upgrade = client();
        ASSERT_TRUE(upgrade->Send(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
        ASSERT_TRUE(upgrade->WaitForLine("HTTP/1.1 101 Switching Protocols", RunBound))
            << upgrade->Transcript();
        EXPECT_TRUE(upgrade->WaitForLine("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", 1s))
            << upgrade->Transcript();
        upgrade->CloseInput();
        EXPECT_EQ(RunPeer(*upgrade), 0);
    }
    EXPECT_TRUE(Errors().empty());
}

// A client that opens the TLS port and sends nothing waits out its own
// handshake time alone: another client's echo goes through meanwhile.
TEST_P(TServerTLSInterop, ASilentClientDoesNotStopAnotherClientsEcho) {
    if (!test::PythonHasModule(Python, "websockets")) {
        GTEST_SKIP() << Python << " with the websockets package is needed for this test";
    }
    const std::uint16_t port = Listen();
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    TPeerLauncher client({{Python, PythonClient, "wss://127.0.0.1:" + std::to_string(port) + "/"},
                          {{"SSL_CERT_FILE", File("ca.pem")}},
                          {}});
    EXPECT_EQ(RunPeer(client), 0);
    ::close(silent);
}

// argv: port, CA file, message count per burst. Prints "upgraded" after the
// answer to the upgrade and "echo N" for each echo, then "done".
constexpr const char* BurstClient = R"PY(
import os, socket, ssl, struct, sys
port, ca, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.load_verify_locations(ca)
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_hostname='localhost')
sock = socket.create_connection(('127.0.0.1', port), timeout=30)
def send_held():
    data = outgoing.read()
    if data: sock.sendall(data)
def receive():
    data = sock.recv(65536)
    if not data: raise SystemExit('server closed')
    incoming.write(data)
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        send_held()
        receive()
# The client's last handshake message is still held: the request joins it.
tls.write(b'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n'
          b'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n'
          b'Sec-WebSocket-Version: 13\r\n\r\n')
send_held()
plain = b''
def read_plain():
    global plain
    while True:
        try:
            plain += tls.read(65536)
            return
        except ssl.SSLWantReadError:
            receive()
while b'\r\n\r\n' not in plain:
    read_plain()
head, plain = plain.split(b'\r\n\r\n', 1)
if b' 101 ' not in head.split(b'\r\n')[0]: raise SystemExit('no upgrade: %r' % head)
print('upgraded', flush=True)
def frame(payload):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    size = len(payload)
    if size < 126: head = struct.pack('!BB', 0x82, 0x80 | size)
    else: head = struct.pack('!BBH', 0x82, 0x80 | 126, size)
    return head + mask + masked
# Each message is a record of its own; all of them leave in one write.
payloads = [bytes([n]) * (100 + 1000 * n) for n in range(count)]
for payload in payloads: tls.write(frame(payload))
send_held()
for n, payload in enumerate(payloads):
    while True:
        if len(plain) >= 2:
            size, at = plain[1] & 0x7f, 2
            if size == 126 and len(plain) >= 4: size, at = struct.unpack('!H', plain[2:4])[0], 4
            if size != 126 and len(plain) >= at + size: break
        read_plain()
    if plain[at:at + size] != payload: raise SystemExit('echo %d differs' % n)
    plain = plain[at + size:]
    print('echo', n, flush=True)
print('done', flush=True)
)PY";

// A Python client whose TLS runs over memory buffers, so that it decides what
// leaves together, sends its last handshake message with the upgrade request
// in one write, then several messages in one write, and nothing else until
// every answer is in: each record must be read as it is held, not only once
// more bytes come.
TEST_P(TServerTLSInterop, RecordsHeldTogetherAreReadWithoutWaitingForMore) {
    if (TPeerLauncher::Which(Python).empty()) GTEST_SKIP() << Python << " is needed";
    TPeerLauncher client(
        {{Python, "-c", BurstClient, std::to_string(Listen()), File("ca.pem"), "8"}, {}, {}});
    EXPECT_EQ(RunPeer(client), 0);
    EXPECT_TRUE(client.WaitForLine("upgraded", 0ms)) << client.Transcript();
    EXPECT_TRUE(client.WaitForLine("echo 7", 0ms)) << client.Transcript();
}

// The thread pool row speaks TLS too (the fixture turns it on).
INSTANTIATE_TEST_SUITE_P(Transports, TServerTLSInterop,
                         ::testing::Values(test::TServerTransport::ThreadTLS,
                                           test::TServerTransport::ThreadPool,
                                           test::TServerTransport::IOCP1TLS,
                                           test::TServerTransport::IOCP4TLS),
                         [](const auto& info) {
                             return info.param == test::TServerTransport::ThreadPool
                                        ? std::string("ThreadPoolTLS")
                                        : test::TransportName(info.param);
                         });

}  // namespace
}  // namespace qvt
