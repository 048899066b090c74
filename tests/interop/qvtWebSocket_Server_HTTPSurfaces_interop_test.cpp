// What a server answers over HTTP, driven from outside through the benchmark
// programs: curl over HTTP/1.1 and HTTP/2 against `echo_server --tls --h2`
// gets every built-in file byte for byte as the registry gives it (with
// a query too), and 404 for what is not served, on both; a flood of long
// comma lists of files leaves the server's memory flat; `echo_client
// --rfc8441` echoes through one HTTP/2 stream of Node's http2 server and
// falls back to HTTP/1.1 against our own server, whose HTTP/2 takes no
// WebSocket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "protocols/qvtWebSocket_Protocol_Broker_Server.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_HTTPResponse_Replies.h"
#include "server/qvtWebSocket_ServedFiles.h"
#include "server/qvtWebSocket_Server.h"
#include "server/qvtWebSocket_Server_Handshake.h"
#include "server/qvtWebSocket_Server_Options.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TPeerLauncher;
using test::TPeerStream;

constexpr auto Bound = 120s;  // reached only on a fault
constexpr char Python[] = "/usr/bin/python3";
const fs::path InteropDir = fs::path(QVT_INTEROP_PEERS).parent_path();

[[maybe_unused]] std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#if defined(QVT_ECHO_SERVER) && defined(QVT_ECHO_CLIENT)
#define QVT_HAVE_BENCH 1
#define SKIP_WITHOUT_BENCH()
#else
#define SKIP_WITHOUT_BENCH() \
    GTEST_SKIP() << "the benchmarks (echo_server, echo_client) are not built"
#endif

#ifdef QVT_HAVE_BENCH

/// `echo_server` on a free port with `extra` arguments, announced ready.
class TEchoServer {
public:
    explicit TEchoServer(std::vector<std::string> extra)
        : FPort(TPeerLauncher::FreePort()), FServer(Command(FPort, std::move(extra))) {
        FReady = FServer.WaitForLine("ready").has_value();
    }
    [[nodiscard]] bool Ready() const { return FReady; }
    [[nodiscard]] std::uint16_t Port() const { return FPort; }
    [[nodiscard]] pid_t Pid() const { return FServer.Pid(); }
    TPeerLauncher& Peer() { return FServer; }

private:
    static test::TPeerCommand Command(std::uint16_t port, std::vector<std::string> extra) {
        std::vector<std::string> argv{QVT_ECHO_SERVER, "--port", std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return {argv, {}, {}};
    }
    std::uint16_t FPort;
    TPeerLauncher FServer;
    bool FReady = false;
};

/// The echo server's arguments for TLS with HTTP/2 by ALPN.
std::vector<std::string> HTTP2Arguments() {
    const auto& certificates = test::SharedTestCertificates();
    return {"--tls", certificates.File("srv.pem"), certificates.File("srv.key"), "--h2"};
}

/// The names of every built-in file.
std::vector<std::string> BuiltInFileNames() {
    std::vector<std::string> names;
    for (const TqvtWSHTTPResponse_BaseClass file : detail::BuiltInServedFiles()) {
        names.push_back(file->GetFileName());
    }
    return names;
}

struct TTransfer {
    std::string Status;   // "200"
    std::string Version;  // "1.1", "2"
    std::string Body;
};

/// One curl run fetching `paths` one after the other (over one connection
/// where the protocol keeps it), each body into a file of `dir`.
std::vector<TTransfer> Fetch(const std::string& curl, const std::string& protocol,
                             const std::string& base, const std::vector<std::string>& paths,
                             const fs::path& dir) {
    std::vector<std::string> argv{curl,
                                  "-s",
                                  protocol,
                                  "--cacert",
                                  test::SharedTestCertificates().File("ca.pem"),
                                  "-w",
                                  "%{http_code} %{http_version}\\n"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        argv.insert(argv.end(), {"-o", (dir / std::to_string(i)).string(), base + paths[i]});
    }
    TPeerLauncher run({argv, {}, {}});
    std::vector<TTransfer> transfers;
    if (run.WaitForExit(Bound) != 0) {
        ADD_FAILURE() << run.Transcript();
        return transfers;
    }
    const auto lines = run.Lines(TPeerStream::Stdout);
    for (std::size_t i = 0; i < lines.size() && i < paths.size(); ++i) {
        const std::size_t blank = lines[i].find(' ');
        transfers.push_back({lines[i].substr(0, blank), lines[i].substr(blank + 1),
                             ReadFile(dir / std::to_string(i))});
    }
    EXPECT_EQ(transfers.size(), paths.size()) << run.Transcript();
    return transfers;
}

#endif

// Every built-in file, asked over HTTP/1.1 and over HTTP/2 of one server,
// is the registry's text with the request's address filled in, byte for
// byte on both, also with a query after its name; a name not served is 404
// on both, and a list of more names than one request may ask for is 400 on
// both.
TEST(THTTPSurfacesInterop, CurlGetsTheSameBytesOverHTTP1AndHTTP2) {
    SKIP_WITHOUT_BENCH();
#ifdef QVT_HAVE_BENCH
    const std::string curl = TPeerLauncher::Which("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed";
    if (!test::SharedTestCertificates().Ready())
        GTEST_SKIP() << "openssl could not make certificates";
    TEchoServer server(HTTP2Arguments());
    ASSERT_TRUE(server.Ready()) << server.Peer().Transcript();
    const std::string base = "https://127.0.0.1:" + std::to_string(server.Port());

    std::vector<std::string> paths;
    std::vector<std::string> expected;
    const TqvtWSFallBack_Options fallBack;  // as the echo server keeps them
    for (const std::string& name : BuiltInFileNames()) {
        const std::string names = detail::ScriptFileNames(name, fallBack.Flash.Enabled,
                                                          fallBack.ServerSentEvents.Enabled);
        const std::string body =
            detail::ReplaceServedFilePlaceholders(TqvtWSHTTPResponse().GetResponseMessage(names),
                                                  "127.0.0.1", server.Port(), false, true);
        ASSERT_FALSE(body.empty()) << name;
        paths.push_back("/" + name);
        expected.push_back(body);
        if (name == "Teslowen.html" || name == "Teslowen.js") {
            paths.push_back("/" + name + "?v=2");
            expected.push_back(body);
        }
    }
    std::string tooMany = "/Teslowen.js";
    for (std::size_t i = 0; i < detail::MaxServedFileNames; ++i)
        tooMany += ",Teslowen.js";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"/favicon.ico", "404"}, {"/", "404"}, {"/missing.html", "404"}, {tooMany, "400"}};
    for (const auto& [path, status] : refused) {
        paths.push_back(path);
        expected.push_back(status);
    }

    const fs::path dir = fs::temp_directory_path() / ("qvt-http-surfaces-" + NewGuidText());
    fs::create_directories(dir);
    for (const auto& [protocol, version] :
         {std::pair<std::string, std::string>{"--http1.1", "1.1"}, {"--http2", "2"}}) {
        SCOPED_TRACE(protocol);
        const std::vector<TTransfer> got = Fetch(curl, protocol, base, paths, dir);
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(paths[i].substr(0, 80));
            EXPECT_EQ(got[i].Version, version);
            if (i + refused.size() >= paths.size()) {
                EXPECT_EQ(got[i].Status, expected[i]);
                continue;
            }
            EXPECT_EQ(got[i].Status, "200");
            // Compared whole: a byte more or less is a different file.
            EXPECT_EQ(got[i].Body.size(), expected[i].size());
            EXPECT_TRUE(got[i].Body == expected[i]);
        }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
#endif
}

// A 60 KiB comma list of files, then 300 distinct lists at the names' bound:
// the first is refused with a short answer, each of the others is answered
// with at most that many files, and what the server keeps stays bounded.
TEST(THTTPSurfacesInterop, LongListsOfFilesLeaveTheServersMemoryFlat) {
    SKIP_WITHOUT_BENCH();
#ifdef QVT_HAVE_BENCH
    TEchoServer server({});
    ASSERT_TRUE(server.Ready()) << server.Peer().Transcript();
    TPeerLauncher flood({{Python, (InteropDir / "peers/served_files_flood.py").string(),
                          std::to_string(server.Port()), std::to_string(server.Pid()), "--distinct",
                          "300", "--names", std::to_string(detail::MaxServedFileNames)},
                         {},
                         {}});
    ASSERT_EQ(flood.WaitForExit(Bound), 0) << flood.Transcript();
    long before = -1;
    long after = -1;
    char status[8] = {};
    long bigSize = -1;
    long largest = -1;
    char counts[64] = {};
    for (const std::string& line : flood.Lines(TPeerStream::Stdout)) {
        std::sscanf(line.c_str(), "RSS before %ld", &before);
        std::sscanf(line.c_str(), "RSS after %ld", &after);
        std::sscanf(line.c_str(), "BIG %7s %ld", status, &bigSize);
        std::sscanf(line.c_str(), "LISTS %63s %ld", counts, &largest);
    }
    EXPECT_STREQ(status, "400") << flood.Transcript();
    EXPECT_EQ(bigSize, 0) << flood.Transcript();
    EXPECT_STREQ(counts, "200:300") << flood.Transcript();
    // Fifteen copies of the base script and its line ends, nothing more.
    const std::string script = TqvtWSHTTPResponse().GetResponseMessage("Teslowen.js");
    EXPECT_EQ(largest, static_cast<long>(script.size() * (detail::MaxServedFileNames - 1)));
    ASSERT_GT(before, 0) << flood.Transcript();
    // The kept answers' bound plus the allocator's slack; without bounds
    // this run kept more than 130 MB.
    EXPECT_LT(after - before, 24L * 1024) << flood.Transcript();
#endif
}

#ifdef QVT_HAVE_BENCH

/// Node's http2 server taking WebSockets over extended CONNECT.
struct TNodeConnectServer {
    TNodeConnectServer() {
        const std::string node = TPeerLauncher::Which("node");
        if (node.empty() || !test::SharedTestCertificates().Ready()) return;
        const auto& certificates = test::SharedTestCertificates();
        Peer = std::make_unique<TPeerLauncher>(
            test::TPeerCommand{{node, (InteropDir / "node/h2_connect_server.js").string(),
                                certificates.File("srv.pem"), certificates.File("srv.key")},
                               {},
                               {}});
        Port = Peer->WaitForPort("ready PORT").value_or(0);
    }
    std::unique_ptr<TPeerLauncher> Peer;
    std::uint16_t Port = 0;
};

/// One finished `echo_client --rfc8441` run of one connection.
struct TEchoClientRun {
    std::unique_ptr<TPeerLauncher> Peer;
    int Code = -1;
};

TEchoClientRun RunEchoClient(std::uint16_t port, const std::string& size) {
    TEchoClientRun run;
    run.Peer = std::make_unique<TPeerLauncher>(test::TPeerCommand{
        {QVT_ECHO_CLIENT, "--url", "wss://127.0.0.1:" + std::to_string(port) + "/echo", "-c", "1",
         "-d", "1", "-s", size, "--ca", test::SharedTestCertificates().File("ca.pem"), "--rfc8441"},
        {},
        {}});
    run.Code = run.Peer->WaitForExit(Bound).value_or(-1);
    return run;
}

#endif

// echo_client over one HTTP/2 stream of Node's server: 32 B, 16 KiB and
// 1 MiB messages echoed, each run one extended CONNECT.
TEST(THTTPSurfacesInterop, EchoClientEchoesThroughOneStreamOfNodesHTTP2) {
    SKIP_WITHOUT_BENCH();
#ifdef QVT_HAVE_BENCH
    TNodeConnectServer node;
    if (node.Port == 0) {
        GTEST_SKIP() << "node, its ws package (scripts/setup-node-peers.sh) or openssl is missing";
    }
    std::size_t connects = 0;
    for (const char* size : {"32", "16k", "1m"}) {
        SCOPED_TRACE(size);
        const TEchoClientRun client = RunEchoClient(node.Port, size);
        EXPECT_EQ(client.Code, 0) << client.Peer->Transcript();
        EXPECT_TRUE(client.Peer->WaitForLine("errors=0")) << client.Peer->Transcript();
        ++connects;
        // One stream for the whole run: the server saw one CONNECT more.
        std::size_t seen = 0;
        for (const std::string& line : node.Peer->Lines(TPeerStream::Stdout)) {
            if (line.starts_with("CONNECT ")) {
                ++seen;
                EXPECT_NE(line.find(":protocol=websocket"), std::string::npos) << line;
                EXPECT_NE(line.find("origin=https://127.0.0.1:"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(seen, connects) << node.Peer->Transcript();
    }
#endif
}

// Our own server answers "h2" for its files but takes no WebSocket over
// HTTP/2: the client says so once and echoes over HTTP/1.1 instead.
TEST(THTTPSurfacesInterop, EchoClientFallsBackToHTTP11AgainstOurHTTP2Server) {
    SKIP_WITHOUT_BENCH();
#ifdef QVT_HAVE_BENCH
    if (!test::SharedTestCertificates().Ready())
        GTEST_SKIP() << "openssl could not make certificates";
    TEchoServer server(HTTP2Arguments());
    ASSERT_TRUE(server.Ready()) << server.Peer().Transcript();
    const TEchoClientRun client = RunEchoClient(server.Port(), "16k");
    EXPECT_EQ(client.Code, 0) << client.Peer->Transcript();
    EXPECT_TRUE(client.Peer->WaitForLine("errors=0")) << client.Peer->Transcript();
    std::size_t said = 0;
    for (const std::string& line : client.Peer->Lines(TPeerStream::Stderr)) {
        if (line.find(MsgRFC8441FallBack) != std::string::npos) ++said;
    }
    EXPECT_EQ(said, 1U) << client.Peer->Transcript();
#endif
}

// A write by GUID to a connection that speaks HTTP/2 would put a WebSocket
// frame into its HTTP/2 stream: it is refused (false, `OnError`) whoever
// writes, the server or a subprotocol whose broker takes the connection
// straight from the registry, and the connection goes on as it was (its peer
// sees a well-formed PING and then the GOAWAY of a close, no protocol error).
TEST(THTTPSurfacesInterop, WriteByGuidToAnHTTP2ConnectionIsRefused) {
    if (!test::SharedTestCertificates().Ready())
        GTEST_SKIP() << "openssl could not make certificates";
    std::mutex lock;
    std::shared_ptr<TqvtWSConnection> connection;
    std::vector<std::string> errors;
    TqvtWebSocketServer server;
    test::UseLoopbackBinding(server);
    test::UseTransport(server, test::TServerTransport::ThreadTLS);
    server.HTTP2Options().Enabled = true;
    server.HTTP2Options().Events.OnConnect = true;
    // Puts the HTTP/2 connection in the registry, where a subprotocol with
    // a broker finds it without the server.
    server.Optimizations().Connections.Enabled = true;
    TqvtWSProtocol_Broker_Server broker;
    broker.SetServer(&server);
    TqvtWSProtocol_Server_Base protocol("qvt.test");
    broker.RegisterProtocol(&protocol);
    server.OnConnect = [&](TqvtWSConnection* c) {
        std::lock_guard guard(lock);
        connection = c->SharedFromThis();
    };
    server.OnError = [&](TqvtWSConnection*, const std::string& error) {
        std::lock_guard guard(lock);
        errors.push_back(error);
    };
    server.SetActive(true);
    TPeerLauncher peer({{Python, (InteropDir / "peers/h2_tls_client.py").string(),
                         std::to_string(server.ListeningBindings().at(0).Port),
                         test::SharedTestCertificates().File("ca.pem"), "/Teslowen.js"},
                        {},
                        {}});
    ASSERT_TRUE(peer.WaitForLine("response 1 200")) << peer.Transcript();
    ASSERT_TRUE(test::WaitUntil([&] {
        std::lock_guard guard(lock);
        return connection != nullptr;
    }));
    const std::string guid = connection->Guid();
    ASSERT_EQ(connection->Transport(), trpHTTP2);
    ASSERT_EQ(server.Connections().GetConnection(guid), connection);

    const std::string bytes = "binary";
    const auto stream = std::as_bytes(std::span(bytes));
    struct TWriter {
        const char* Name;
        std::function<bool()> Text;
        std::function<bool()> Stream;
    };
    const TWriter writers[] = {
        {"the server", [&] { return server.WriteData(guid, "a text frame"); },
         [&] { return server.WriteData(guid, stream, 0, stmNone); }},
        {"a subprotocol through its broker",
         [&] { return protocol.WriteData(guid, "a text frame"); },
         [&] { return protocol.WriteDataStream(guid, stream, 0, stmNone); }},
    };
    for (const TWriter& writer : writers) {
        SCOPED_TRACE(writer.Name);
        {
            std::lock_guard guard(lock);
            errors.clear();
        }
        EXPECT_FALSE(writer.Text());
        EXPECT_FALSE(writer.Stream());
        ASSERT_TRUE(test::WaitUntil([&] {
            std::lock_guard guard(lock);
            return errors.size() >= 2;
        }));
        std::lock_guard guard(lock);
        EXPECT_EQ(errors, std::vector<std::string>(2, MsgWriteToHTTP2));
    }
    EXPECT_FALSE(connection->Disconnected());
    connection->Ping("stillok!");
    EXPECT_TRUE(peer.WaitForLine("ping " + std::string("7374696c6c6f6b21"))) << peer.Transcript();
    connection->Close();
    EXPECT_TRUE(peer.WaitForLine("goaway 0 1")) << peer.Transcript();
    EXPECT_EQ(peer.WaitForExit(Bound), 0) << peer.Transcript();
    EXPECT_FALSE(peer.WaitForLine("protocol-error", 0ms)) << peer.Transcript();
    broker.UnRegisterProtocol(&protocol);
    server.SetActive(false);
}

}  // namespace
}  // namespace qvt
