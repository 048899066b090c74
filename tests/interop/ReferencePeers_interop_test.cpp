// The reference peers checked against each other, so that a failure in a
// later interop test points at our library and not at the harness: the Node
// `ws` echo server answers the Python websockets client and the Node client,
// both clients notice a wrong echo, and headless Chromium, loading a page from
// a static HTTP server, exchanges messages with the echo server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/PeerLauncher.h"

namespace qvt::test {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";  // Debian's, which has websockets
constexpr char Chromium[] = "/usr/bin/chromium";
constexpr auto StartBound = 20s;  // until a server announces its port
constexpr auto RunBound = 100s;   // a whole client run; reached only on a fault

// The build names the peers folder that sits in the interop folder.
const std::filesystem::path InteropDir = std::filesystem::path(QVT_INTEROP_PEERS).parent_path();

std::string Script(const char* relative) {
    return (InteropDir / relative).string();
}

class ReferencePeers : public ::testing::Test {
protected:
    void SetUp() override {
        FNode = TPeerLauncher::Which("node");
        if (FNode.empty()) GTEST_SKIP() << "node is not installed (scripts/setup-deps.sh)";
        ASSERT_TRUE(std::filesystem::exists(InteropDir / "node/node_modules/ws/package.json"))
            << "the Node peers' packages are missing: run scripts/setup-node-peers.sh";
    }

    /// Starts the Node echo server on `port` (0: a port of the system's choice).
    void StartEchoServer(std::uint16_t port = 0, const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{FNode, Script("node/echo_server.js"), std::to_string(port)};
        argv.insert(argv.end(), options.begin(), options.end());
        FServer.emplace(TPeerCommand{argv, {}, {}});
        const auto ready = FServer->WaitForPort("ready PORT", StartBound);
        ASSERT_TRUE(ready) << FServer->Transcript();
        if (port != 0) {
            ASSERT_EQ(*ready, port);
        }
        FUrl = "ws://127.0.0.1:" + std::to_string(*ready) + "/";
    }

    std::string FNode;
    std::optional<TPeerLauncher> FServer;
    std::string FUrl;
};

/// The JSON check lines of a client run, failed ones apart.
struct TChecks {
    std::vector<std::string> Passed;
    std::vector<std::string> Failed;
};

TChecks ReadChecks(const TPeerLauncher& client) {
    TChecks checks;
    for (const auto& line : client.Lines(TPeerStream::Stdout)) {
        if (line.find("\"ok\":true") != std::string::npos) checks.Passed.push_back(line);
        if (line.find("\"ok\":false") != std::string::npos) checks.Failed.push_back(line);
    }
    return checks;
}

struct TClient {
    const char* Name;
    bool NeedsPythonWebsockets;
    std::vector<std::string> (*Argv)(const std::string& node, const std::string& url);
};

const TClient Clients[] = {
    {"PythonWebsockets", true,
     [](const std::string&, const std::string& url) {
         return std::vector<std::string>{Python, Script("python/client.py"), url};
     }},
    {"NodeWs", false,
     [](const std::string& node, const std::string& url) {
         return std::vector<std::string>{node, Script("node/client.js"), url};
     }},
};

void PrintTo(const TClient& client, std::ostream* out) {
    *out << client.Name;
}

class ReferenceClients : public ReferencePeers, public ::testing::WithParamInterface<TClient> {
protected:
    void SetUp() override {
        ReferencePeers::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (GetParam().NeedsPythonWebsockets && !PythonHasModule(Python, "websockets")) {
            GTEST_SKIP() << Python << " lacks the websockets package (scripts/setup-deps.sh)";
        }
    }
};

// Three sessions (plain, deflate, subprotocol) with 22 echoes and pings in
// each of the first two.
TEST_P(ReferenceClients, PassAgainstTheNodeEchoServer) {
    ASSERT_NO_FATAL_FAILURE(StartEchoServer());
    TPeerLauncher client({GetParam().Argv(FNode, FUrl), {}, {}});
    EXPECT_EQ(client.WaitForExit(RunBound), 0) << client.Transcript();
    const auto checks = ReadChecks(client);
    EXPECT_TRUE(checks.Failed.empty()) << client.Transcript();
    EXPECT_GE(checks.Passed.size(), 40u) << client.Transcript();
    EXPECT_EQ(FServer->WaitForExit(0ms), std::nullopt) << FServer->Transcript();
}

// A client that reports success whatever it receives would prove nothing.
TEST_P(ReferenceClients, FailOnAWrongEcho) {
    ASSERT_NO_FATAL_FAILURE(StartEchoServer(TPeerLauncher::FreePort(), {"--mangle"}));
    TPeerLauncher client({GetParam().Argv(FNode, FUrl), {}, {}});
    EXPECT_EQ(client.WaitForExit(RunBound), 1) << client.Transcript();
    const auto checks = ReadChecks(client);
    // Every non-empty echo is wrong (17 in each of two sessions); empty
    // echoes, pings and closes are not.
    EXPECT_EQ(checks.Failed.size(), 34u) << client.Transcript();
    EXPECT_FALSE(checks.Passed.empty()) << client.Transcript();
}

INSTANTIATE_TEST_SUITE_P(, ReferenceClients, ::testing::ValuesIn(Clients),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ReferencePeers, ChromiumExchangesMessagesWithTheNodeEchoServer) {
    if (TPeerLauncher::Which(Chromium).empty()) {
        GTEST_SKIP() << Chromium << " is not installed (scripts/setup-deps.sh)";
    }
    ASSERT_NO_FATAL_FAILURE(StartEchoServer());
    // Unbuffered, so that the "Serving HTTP" line arrives while it serves.
    TPeerLauncher pages({{Python, "-m", "http.server", "0", "--bind", "127.0.0.1"},
                         {{"PYTHONUNBUFFERED", "1"}},
                         InteropDir / "browser"});
    const auto httpPort = pages.WaitForPort("Serving HTTP on 127.0.0.1 port PORT ", StartBound);
    ASSERT_TRUE(httpPort) << pages.Transcript();

    const std::string page = "http://127.0.0.1:" + std::to_string(*httpPort) +
                             "/echo_page.html?ws=" + FUrl + "&protocol=qvt.default";
    TPeerLauncher browser(
        {{FNode, Script("browser/load_page.js"), page, "--chromium", Chromium}, {}, {}});
    ASSERT_EQ(browser.WaitForExit(RunBound), 0) << browser.Transcript();
    EXPECT_EQ(
        browser.Lines(TPeerStream::Stdout),
        std::vector<std::string>{R"({"result":{"text":"hello from the browser ✓","binary":true,)"
                                 R"("protocol":"qvt.default","deflate":true}})"})
        << browser.Transcript();
    // The page came from the static server, the socket went to the echo server.
    EXPECT_TRUE(pages.WaitForLine("GET /echo_page.html", StartBound)) << pages.Transcript();
    EXPECT_TRUE(FServer->WaitForLine("protocol=\"qvt.default\"", StartBound))
        << FServer->Transcript();
}

}  // namespace
}  // namespace qvt::test
