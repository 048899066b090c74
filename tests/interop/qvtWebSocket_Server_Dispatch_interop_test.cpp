// The server's first-request dispatcher and its echo against real peers,
// on every transport and over TLS (https:// and wss://): curl for built-in files, 404 for what
// is not served (a favicon too) and the event stream with an XHR post answered on it; a raw socket
// for the Flash policy; the Node ws and Python websockets clients; headless Chromium loading a page
// that our server serves and talking back to it; and a broadcast to 200 Python clients through
// channel, include and exclude filters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TPeerLauncher;
using test::TPeerStream;

constexpr char Python[] = "/usr/bin/python3";
constexpr char Chromium[] = "/usr/bin/chromium";
// Applies to each single wait, so a test with several steps may take longer in total.
constexpr auto StepBound = 20s;  // one exchange; reached only on a fault
constexpr auto RunBound = 100s;  // a whole client run; reached only on a fault

// QVT_INTEROP_PEERS names the peers directory, and its parent also holds node, python and browser.
// The macro must not end in a slash, or parent_path would only strip the slash and stay in peers.
const std::filesystem::path InteropDir = std::filesystem::path(QVT_INTEROP_PEERS).parent_path();

std::string Script(const char* relative) {
    return (InteropDir / relative).string();
}

// Reads in binary so that the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Built-in files of these tests, under names of their own.
class TInteropScript : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "DispatchInterop.js"; }
    // The placeholders are filled in when the file is served. Over TLS the test expects {%ssl%} to
    // turn ws into wss, and otherwise to vanish.
    std::string GetResponse() override { return "var url = 'ws{%ssl%}://{%host%}:{%port%}/';"; }
};
class TInteropPage : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "DispatchInterop.html"; }
    std::string GetResponse() override {
        // Read from disk on each request, so the page is not held in memory between requests.
        return ReadFile(InteropDir / "browser/dispatch_page.html");
    }
};

void RegisterFiles() {
    static std::once_flag once;
    // The registration belongs to the class and not to one server, while SetUp runs for every test
    // and transport; the flag keeps it to once per process.
    std::call_once(once, [] {
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TInteropScript>());
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TInteropPage>());
    });
}

/// Sends `request` on a fresh loopback socket and reads until the server closes.
std::optional<std::string> RawExchange(std::uint16_t port, const std::string& request) {
    // The result stays empty when connecting, sending or waiting fails. Received text is returned
    // only once recv reports the end of the stream or an error, so a server that answers but keeps
    // the connection open yields nullopt and not a partial success.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> result;
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE,
    // which would end the test process. A short send counts as a failure, since the request is not
    // resumed.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        std::string received;
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            // The bound of 20000 ms starts anew for each chunk; it limits silence, not the whole
            // exchange.
            if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(StepBound).count())) <=
                0) {
                break;
            }
            char chunk[4096];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                result = received;
                break;
            }
            received.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return result;
}

/// Waits (bounded) until `condition` holds.
template <class TCondition>
bool WaitUntil(TCondition condition) {
    // The condition is tested before the clock, so it is evaluated at least once. It runs on the
    // calling thread with no lock held and must take whatever lock its data needs.
    const auto deadline = std::chrono::steady_clock::now() + RunBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// SetUp only prepares the server. Each test then changes the options it needs and starts listening
// itself, so no client can connect before the configuration is complete.
class TDispatchInterop : public ::testing::TestWithParam<test::TServerTransport> {
protected:
    void SetUp() override {
        RegisterFiles();
        test::UseLoopbackBinding(FServer);
        test::UseTransport(FServer, GetParam());
        test::UseEchoServer(FServer);
        // Errors are reported from the server's threads, so the list is written under FLock and
        // the tests read it through Errors().
        FServer.OnError = [this](TqvtWSConnection*, const std::string& error) {
            std::lock_guard guard(FLock);
            FErrors.push_back(error);
        };
    }

    void Listen() {
        // Copies the echo handlers above.
        FServer.RegisterProtocol("qvt.default");
        FServer.SetActive(true);
        FPort = FServer.ListeningBindings().at(0).Port;
        FBase = test::SchemeOf(GetParam(), "http") + "://127.0.0.1:" + std::to_string(FPort);
    }

    // Returns a copy, so the caller can compare it without holding the lock while the server goes
    // on reporting.
    std::vector<std::string> Errors() {
        std::lock_guard guard(FLock);
        return FErrors;
    }

    /// curl with `arguments`, trusting the test CA over TLS.
    std::vector<std::string> Curl(const std::string& curl,
                                  const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{curl};
        // Without the test CA, curl would refuse the server's certificate and exit with an error
        // before sending its request.
        if (test::IsTLS(GetParam())) {
            argv.insert(argv.end(), {"--cacert", test::SharedTestCertificates().File("ca.pem")});
        }
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    /// Runs a command to its end and returns its exit code.
    static int Run(TPeerLauncher& peer) {
        // A run that exceeds the bound is reported as -1, which no caller accepts. The transcript
        // goes to stderr here, so callers need not print it for a bad exit code.
        const int code = peer.WaitForExit(RunBound).value_or(-1);
        if (code != 0) std::cerr << peer.Transcript();
        return code;
    }

    std::mutex FLock;
    std::vector<std::string> FErrors;  // under FLock; outlives the server's threads
    TqvtWebSocketServer FServer;
    std::uint16_t FPort = 0;
    std::string FBase;
};

INSTANTIATE_TEST_SUITE_P(Transports, TDispatchInterop,
                         ::testing::ValuesIn(test::ServerTransportsWithTLS),
                         [](const auto& info) { return test::TransportName(info.param); });

TEST_P(TDispatchInterop, CurlGetsBuiltInFilesAnd404ForWhatIsNotServed) {
    const std::string curl = TPeerLauncher::Which("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed";
    Listen();
    {
        // The file is registered as DispatchInterop.js alone; asking for it below /x/ shows that a
        // leading folder does not prevent the match.
        TPeerLauncher file({Curl(curl, {"-s", "-i", FBase + "/x/DispatchInterop.js"}), {}, {}});
        ASSERT_EQ(Run(file), 0);
        const auto lines = file.Lines(TPeerStream::Stdout);
        // Stops the test before front() is called on an empty list.
        ASSERT_FALSE(lines.empty());
        // With -i curl prints the response head before the body, so the status line comes first.
        EXPECT_EQ(lines.front(), "HTTP/1.1 200 OK");
        EXPECT_TRUE(file.WaitForLine("Content-Type: text/javascript; charset=utf-8"));
        EXPECT_TRUE(file.WaitForLine("var url = '" + test::SchemeOf(GetParam(), "ws") +
                                     "://127.0.0.1:" + std::to_string(FPort) + "/';"))
            << file.Transcript();
    }
    for (const char* path : {"/missing.html", "/favicon.ico"}) {
        SCOPED_TRACE(path);
        // The body is discarded and only the status code is printed, so stdout holds a single
        // line. Without -f curl exits with 0 on a 404, which is why Run can still be expected to
        // succeed.
        TPeerLauncher missing(
            {Curl(curl, {"-s", "-o", "/dev/null", "-w", "%{http_code}\n", FBase + path}), {}, {}});
        ASSERT_EQ(Run(missing), 0);
        EXPECT_EQ(missing.Lines(TPeerStream::Stdout), std::vector<std::string>{"404"});
    }
    // Each refusal is reported; the file served is not.
    EXPECT_TRUE(WaitUntil([&] { return Errors().size() >= 2; }));
    // The requests run one after the other, so the order is fixed. Comparing the whole list also
    // fails on any extra error, such as one for the script served first.
    EXPECT_EQ(Errors(), (std::vector<std::string>{"Not Found: GET /missing.html HTTP/1.1",
                                                  "Not Found: GET /favicon.ico HTTP/1.1"}));
}

TEST_P(TDispatchInterop, FlashPolicyOverARawSocket) {
    if (test::IsTLS(GetParam())) GTEST_SKIP() << "the policy request is plain bytes";
    FServer.FallBack().Flash.Enabled = true;
    Listen();
    // The length of 23 is the 22 characters of the request plus its terminating zero byte, which a
    // string built from the literal alone would drop. For the same reason the zero in the expected
    // reply is added as a separate character.
    EXPECT_EQ(RawExchange(FPort, std::string("<policy-file-request/>\0", 23)),
              std::string("<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" />"
                          "</cross-domain-policy>") +
                  '\0' + "\r\n");
}

// curl holds the event stream open; a second curl posts to it by XHR; the
// echo comes back as an event.
TEST_P(TDispatchInterop, CurlEventStreamReceivesTheEchoOfAnXHRPost) {
    const std::string curl = TPeerLauncher::Which("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed";
    // Set before Listen, so the stream's request already meets the enabled option.
    FServer.FallBack().ServerSentEvents.Enabled = true;
    // Given in seconds: 3 appears on the stream as retry: 3000, which is in milliseconds.
    FServer.FallBack().ServerSentEvents.Retry = 3;
    Listen();
    // The option -N turns off curl's output buffering; otherwise events could sit in curl while
    // the waits below run out.
    TPeerLauncher stream(
        {Curl(curl, {"-s", "-N", "-H", "Accept: text/event-stream", FBase + "/events/qvt.default"}),
         {},
         {}});
    ASSERT_TRUE(stream.WaitForLine("retry: 3000", StepBound)) << stream.Transcript();
    // The first data line carries the connection's GUID. The post needs it in its path, so the
    // stream must be open before anything can be sent.
    const auto guidLine = stream.WaitForLine("data: ", StepBound);
    ASSERT_TRUE(guidLine) << stream.Transcript();
    // Skips the 6 characters of the prefix and takes the 32 of the GUID. substr returns less when
    // the line is short, which the next check catches.
    const std::string guid = guidLine->substr(guidLine->find("data: ") + 6, 32);
    ASSERT_EQ(guid.size(), 32U);
    // The GUID read by the client must name a live connection on the server, and its protocol must
    // be the one given in the path after /events/.
    const auto connection = FServer.GetConnectionByGuid(guid);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->Protocol(), "qvt.default");

    TPeerLauncher post({Curl(curl, {"-s", "-X", "POST", "--data-binary", "hello from curl",
                                    FBase + "/qvt/xhr/" + guid}),
                        {},
                        {}});
    // The post has to end by itself with success, while the echo is looked for on the other curl's
    // output.
    EXPECT_EQ(Run(post), 0);
    EXPECT_TRUE(stream.WaitForLine("data: hello from curl", StepBound)) << stream.Transcript();
    // An event stream has no end of its own, so this curl would otherwise keep running.
    stream.Kill();
    EXPECT_TRUE(Errors().empty());
}

// The reference clients' three sessions (plain, deflate, subprotocol) against
// our echo.
TEST_P(TDispatchInterop, NodeAndPythonClientsPassTheirEchoChecks) {
    Listen();
    const std::string url =
        test::SchemeOf(GetParam(), "ws") + "://127.0.0.1:" + std::to_string(FPort) + "/";
    // Hands both clients the environment they need to accept the test certificate; they run the
    // same scripts on every transport.
    const auto trust = test::PeerTrustEnv(GetParam());
    const std::string node = TPeerLauncher::Which("node");
    // Each client is optional on its own, so one missing tool does not hide the result of the
    // other.
    if (!node.empty()) {
        SCOPED_TRACE("node ws");
        TPeerLauncher client({{node, Script("node/client.js"), url}, trust, {}});
        EXPECT_EQ(Run(client), 0);
    }
    if (test::PythonHasModule(Python, "websockets")) {
        SCOPED_TRACE("python websockets");
        TPeerLauncher client({{Python, Script("python/client.py"), url}, trust, {}});
        EXPECT_EQ(Run(client), 0);
    }
    // Reported as skipped only if neither client ran; otherwise the test would pass without having
    // checked anything.
    if (node.empty() && !test::PythonHasModule(Python, "websockets")) {
        GTEST_SKIP() << "neither node nor Python websockets is installed";
    }
}

TEST_P(TDispatchInterop, ChromiumTalksToTheServerThatServedItsPage) {
    const std::string node = TPeerLauncher::Which("node");
    if (node.empty() || TPeerLauncher::Which(Chromium).empty()) {
        GTEST_SKIP() << "node and " << Chromium << " are needed for this test";
    }
    Listen();
    std::vector<std::string> argv{node, Script("browser/load_page.js"),
                                  FBase + "/DispatchInterop.html", "--chromium", Chromium};
    // The browser is not given the test CA, so over TLS it is told to accept the certificate as it
    // is.
    if (test::IsTLS(GetParam())) {
        argv.insert(argv.end(), {"--chromium-arg", "--ignore-certificate-errors"});
    }
    TPeerLauncher browser({argv, {}, {}});
    ASSERT_EQ(browser.WaitForExit(RunBound), 0) << browser.Transcript();
    // The two raw literals join into one string, so exactly one line of output is expected. The
    // check mark in the text also shows that characters outside ASCII survive the round trip.
    EXPECT_EQ(browser.Lines(TPeerStream::Stdout),
              std::vector<std::string>{
                  R"({"result":{"text":"hello from the served page ✓","binary":true,)"
                  R"("protocol":"qvt.default","deflate":true}})"})
        << browser.Transcript();
}

TEST_P(TDispatchInterop, BroadcastToTwoHundredClientsReachesExactlyTheFilteredSet) {
    if (!test::PythonHasModule(Python, "websockets")) {
        GTEST_SKIP() << Python << " lacks the websockets package";
    }
    constexpr int Count = 200;
    std::mutex lock;
    std::map<int, std::string> guids;  // client index -> GUID, under `lock`
    // Every client puts its number at the end of its URL, so /17 gives index 17. This ties the
    // GUIDs, which only the server knows, to the client numbers in the output.
    FServer.OnConnect = [&](TqvtWSConnection* connection) {
        const std::string url = connection->URL();
        const int index = std::stoi(url.substr(url.rfind('/') + 1));
        // Subscribing comes before the GUID is stored. Once the map holds all 200 entries, the 50
        // subscriptions to news are therefore in place too.
        if (index % 4 == 0) connection->DoSubscribe("news");
        std::lock_guard guard(lock);
        guids[index] = connection->Guid();
    };
    // Activated directly and not through Listen(), so no protocol is registered and FBase stays
    // empty; the script receives the port alone.
    FServer.SetActive(true);
    FPort = FServer.ListeningBindings().at(0).Port;
    std::vector<std::string> argv{Python, Script("peers/broadcast_clients.py"),
                                  std::to_string(FPort), std::to_string(Count)};
    if (test::IsTLS(GetParam())) argv.emplace_back("--tls");
    TPeerLauncher clients({argv, test::PeerTrustEnv(GetParam()), {}});
    ASSERT_TRUE(clients.WaitForLine("ready", RunBound)) << clients.Transcript();
    // The clients may report ready before the server has finished its last OnConnect. Broadcasting
    // earlier could miss a subscription or build the filters from an incomplete map.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard guard(lock);
        return guids.size() == Count;
    }));
    // Builds a comma-separated list of the GUIDs whose index satisfies pick, with no comma at
    // either end. The lambdas passed in capture nothing, which lets them convert to a plain
    // function pointer.
    const auto join = [&](bool (*pick)(int)) {
        std::string list;
        std::lock_guard guard(lock);
        for (const auto& [index, guid] : guids) {
            if (!pick(index)) continue;
            if (!list.empty()) list += ",";
            list += guid;
        }
        return list;
    };
    FServer.Broadcast("all", "", "", "", "");
    FServer.Broadcast("news", "news", "", "", "");
    // The fourth argument excludes and the fifth includes. Excluding the odd clients leaves the
    // 100 even ones, while the next call names the 40 multiples of 5 directly.
    FServer.Broadcast("even", "", "", join([](int i) { return i % 2 == 1; }), "");
    FServer.Broadcast("fifth", "", "", "", join([](int i) { return i % 5 == 0; }));
    // Channel and exclusion apply together: of the 50 subscribers, client 0 is left out and 49
    // receive the text.
    FServer.Broadcast("news-but-0", "news", "", join([](int i) { return i == 0; }), "");
    // Goes to every client, but does not appear in the lines expected below.
    FServer.Broadcast("end", "", "", "", "");
    ASSERT_EQ(clients.WaitForExit(RunBound), 0) << clients.Transcript();

    const auto lines = clients.Lines(TPeerStream::Stdout);
    // One line for ready and one for each client, which is why client i is found at index i + 1.
    ASSERT_EQ(lines.size(), std::size_t{Count} + 1) << clients.Transcript();
    // The texts are expected in the order they were broadcast. Client 0 gets all|news|even|fifth,
    // client 5 gets all|fifth, and client 20 gets all five. A missing text, an extra one or a
    // changed order all break the comparison.
    for (int i = 0; i < Count; ++i) {
        std::string expected = "client " + std::to_string(i) + ": all";
        if (i % 4 == 0) expected += "|news";
        if (i % 2 == 0) expected += "|even";
        if (i % 5 == 0) expected += "|fifth";
        if (i % 4 == 0 && i != 0) expected += "|news-but-0";
        EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1], expected);
    }
    EXPECT_TRUE(Errors().empty());
}

}  // namespace
}  // namespace qvt
