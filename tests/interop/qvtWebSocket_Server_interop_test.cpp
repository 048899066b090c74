// The server component against the Python websockets client (10.4), on every
// transport and over TLS: echoes of every size, fragmented and compressed, pings,
// close codes both ways and an unmasked frame (peers/echo_client.py runs
// those checks), and the subprotocol choice (peers/subprotocol_client.py);
// each in the three notify modes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/qvtWebSocket_Helpers.h"
#include "server/qvtWebSocket_Server.h"
#include "support/NotifyModes.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
// A whole Python client run: its 16 MiB echoes under ThreadSanitizer, on
// every transport at once, take over 100 s on a loaded machine.
constexpr auto PeerBound = 240s;  // reached only on a fault

std::string PeerScript(const char* name) {
    return std::string(QVT_INTEROP_PEERS) + "/" + name;
}

/// Fragment size asked for by "?frag=N" in the request path, else 0.
std::int32_t FragmentOf(TqvtWSConnection& connection) {
    const std::string url = connection.URL();
    const auto at = url.find("?frag=");
    return at == std::string::npos ? 0 : std::stoi(url.substr(at + 6));
}

class TServerInterop
    : public ::testing::TestWithParam<std::tuple<test::TServerTransport, TwsNotifyEvent>> {
protected:
    static test::TServerTransport Transport() { return std::get<0>(GetParam()); }

    void SetUp() override {
        if (!test::PythonHasModule(Python, "websockets")) {
            GTEST_SKIP() << Python << " with the websockets package is needed for this test";
        }
        test::UseLoopbackBinding(FServer);
        FServer.SetNotifyEvents(std::get<1>(GetParam()));
        test::UseTransport(FServer, Transport());
        FServer.Options().CleanDisconnect = true;
        FServer.Extensions().PerMessage_Deflate().SetEnabled(true);
        // The echo: "close N" closes with code N; "?frag=N" answers in fragments.
        FServer.OnMessage = [](TqvtWSConnection* connection, const std::string& text) {
            if (text.rfind("close ", 0) == 0) {
                connection->Close(std::stoi(text.substr(6)));
            } else {
                connection->WriteData(text, FragmentOf(*connection));
            }
        };
        FServer.OnBinary = [](TqvtWSConnection* connection, const std::string& data) {
            connection->WriteData(AsBytes(data), FragmentOf(*connection));
        };
        FServer.OnError = [this](TqvtWSConnection*, const std::string& error) {
            std::lock_guard guard(FLock);
            FErrors.push_back(error);
        };
    }

    int RunPeer(const char* script) {
        FServer.SetActive(true);
        const std::uint16_t port = FServer.ListeningBindings().at(0).Port;
        std::vector<std::string> argv{Python, PeerScript(script), std::to_string(port)};
        if (test::IsTLS(Transport())) argv.emplace_back("--tls");
        test::TPeerLauncher peer({argv, test::PeerTrustEnv(Transport()), {}});
        // Events may be the main thread's to deliver: it serves its queue
        // while it waits for the peer, and delivers what is left afterwards.
        const auto deadline = std::chrono::steady_clock::now() + PeerBound;
        std::optional<int> exit;
        while (!(exit = peer.WaitForExit(std::chrono::milliseconds(1))) &&
               std::chrono::steady_clock::now() < deadline) {
            CheckSynchronize(std::chrono::milliseconds(5));
        }
        while (CheckSynchronize()) {
        }
        const int code = exit.value_or(-1);
        // What the peer printed, for the failure the caller reports.
        if (code != 0) std::cerr << script << " printed:\n" << peer.Transcript();
        return code;
    }

    std::vector<std::string> Errors() {
        std::lock_guard guard(FLock);
        return FErrors;
    }

    std::mutex FLock;
    std::vector<std::string> FErrors;  // under FLock; outlives the server's threads
    TqvtWebSocketServer FServer;
};

INSTANTIATE_TEST_SUITE_P(TransportsAndModes, TServerInterop,
                         ::testing::Combine(::testing::ValuesIn(test::ServerTransportsWithTLS),
                                            ::testing::ValuesIn(test::NotifyModes)),
                         [](const auto& info) {
                             return test::TransportName(std::get<0>(info.param)) +
                                    test::NotifyModeName(std::get<1>(info.param));
                         });

TEST_P(TServerInterop, PythonClientEchoChecksPass) {
    EXPECT_EQ(RunPeer("echo_client.py"), 0);
    // The unmasked frame of the last check is the only failure reported.
    EXPECT_EQ(Errors(), std::vector<std::string>{"Message is not masked"});
}

TEST_P(TServerInterop, PythonClientGetsTheRegisteredSubprotocol) {
    FServer.RegisterProtocol("chat");  // copies the echo handlers
    EXPECT_EQ(RunPeer("subprotocol_client.py"), 0);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Error Protocol: nope\n not supported."});
}

}  // namespace
}  // namespace qvt
