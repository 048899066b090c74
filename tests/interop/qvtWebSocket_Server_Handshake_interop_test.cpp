// The server's answers to opening requests sent over raw Python sockets
// (peers/handshake_checks.py): a key that is not the Base64 of 16 bytes gets
// 400, a version other than 13 gets 426 naming version 13, good RFC 6455 and
// Hixie-76 requests are upgraded; each refusal is also reported as an error.
// Plain and over TLS, on every transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto PeerBound = 100s;  // a whole peer run; reached only on a fault

class TServerHandshakeInterop : public ::testing::TestWithParam<test::TServerTransport> {};

INSTANTIATE_TEST_SUITE_P(Transports, TServerHandshakeInterop,
                         ::testing::ValuesIn(test::ServerTransportsWithTLS),
                         [](const auto& info) { return test::TransportName(info.param); });

TEST_P(TServerHandshakeInterop, RawRequestsGetTheStatusTheirKeyAndVersionCallFor) {
    if (test::IsTLS(GetParam()) && !test::SharedTestCertificates().Ready()) {
        GTEST_SKIP() << test::SharedTestCertificates().Failure();
    }
    std::mutex lock;
    std::vector<std::string> errors;  // under lock; outlives the server's threads
    TqvtWebSocketServer server;
    test::UseLoopbackBinding(server);
    test::UseTransport(server, GetParam());
    server.Specifications().Drafts.Hixie76 = true;
    server.OnError = [&](TqvtWSConnection*, const std::string& error) {
        std::lock_guard guard(lock);
        errors.push_back(error);
    };
    server.SetActive(true);
    const std::uint16_t port = server.ListeningBindings().at(0).Port;

    test::TPeerLauncher peer({{Python, std::string(QVT_INTEROP_PEERS) + "/handshake_checks.py",
                               std::to_string(port), test::SchemeOf(GetParam(), "ws")},
                              test::PeerTrustEnv(GetParam()),
                              {}});
    const int code = peer.WaitForExit(PeerBound).value_or(-1);
    EXPECT_EQ(code, 0) << peer.Transcript();
    server.SetActive(false);

    std::lock_guard guard(lock);
    const auto count = [&](const std::string& text) {
        return std::count(errors.begin(), errors.end(), text);
    };
    EXPECT_EQ(count("Invalid Sec-WebSocket-Key."), 6);
    EXPECT_EQ(count("Error Decoding Header: WebSocket-Version"), 1);
    EXPECT_EQ(count("WebSocket version 8 not supported."), 1);
    EXPECT_EQ(count("WebSocket version 14 not supported."), 1);
    EXPECT_EQ(count("WebSocket version 13, 8 not supported."), 1);
    EXPECT_EQ(count("Error Decoding Header: WebSocket-Key"), 1);
}

}  // namespace
}  // namespace qvt
