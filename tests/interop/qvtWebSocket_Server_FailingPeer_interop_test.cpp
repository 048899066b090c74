// A peer that keeps sending while the server fails its connection still
// receives every echo written before the failure and the close frame: the
// server ends its sending side and reads what the peer still sends before it
// lets go of the socket, so the system does not answer the unread bytes with
// a reset that drops what the peer had not read yet. peers/failing_peer.py
// sends without reading and reads only afterwards, over every transport.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>

#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto PeerBound = 100s;  // reached only on a fault

struct TFailure {
    const char* Kind;  // the failing frame, as failing_peer.py names it
    const char* Code;  // the close code the server answers it with
};

constexpr TFailure Failures[] = {{"utf8", "1007"}, {"size", "1009"}, {"opcode", "1002"}};

void PrintTo(const TFailure& failure, std::ostream* out) {
    *out << failure.Kind;
}

class TServerFailingPeerInterop
    : public ::testing::TestWithParam<std::tuple<test::TServerTransport, TFailure>> {};

INSTANTIATE_TEST_SUITE_P(Transports, TServerFailingPeerInterop,
                         ::testing::Combine(::testing::ValuesIn(test::ServerTransportsWithTLS),
                                            ::testing::ValuesIn(Failures)),
                         [](const auto& info) {
                             return test::TransportName(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).Kind;
                         });

TEST_P(TServerFailingPeerInterop, PeerReadsEveryEchoAndTheCloseFrame) {
    const auto [transport, failure] = GetParam();
    if (test::IsTLS(transport) && !test::SharedTestCertificates().Ready()) {
        GTEST_SKIP() << test::SharedTestCertificates().Failure();
    }
    TqvtWebSocketServer server;
    test::UseLoopbackBinding(server);
    test::UseTransport(server, transport);
    test::UseEchoServer(server);
    server.Options().MaxMessageSize = 64 * 1024;
    server.SetActive(true);
    const std::uint16_t port = server.ListeningBindings().at(0).Port;

    test::TPeerLauncher peer(
        {{Python, std::string(QVT_INTEROP_PEERS) + "/failing_peer.py", "client",
          std::to_string(port), failure.Kind, test::SchemeOf(transport, "ws")},
         test::PeerTrustEnv(transport),
         {}});
    EXPECT_EQ(peer.WaitForExit(PeerBound).value_or(-1), 0) << peer.Transcript();
    EXPECT_TRUE(peer.WaitForLine(std::string("echoes 200 close ") + failure.Code, 1s))
        << peer.Transcript();
    server.SetActive(false);
}

}  // namespace
}  // namespace qvt
