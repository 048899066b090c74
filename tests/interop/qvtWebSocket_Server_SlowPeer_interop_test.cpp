// A peer that stops reading cannot hold up a broadcast: with a send time-out
// the write to it gives up, it is reported through `OnException` and
// dropped, and the other client still receives every message
// (peers/stalled_reader.py plays both clients), plain and over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto PeerBound = 100s;  // reached only on a fault

struct TEvents {
    std::mutex Lock;
    std::vector<std::string> Connected;  // URL of each connection
    std::string StalledGuid;
    std::vector<std::string> ExceptionGuids;
    std::vector<std::string> DisconnectGuids;
};

class TServerSlowPeerInterop : public ::testing::TestWithParam<test::TServerTransport> {};

INSTANTIATE_TEST_SUITE_P(Transports, TServerSlowPeerInterop,
                         ::testing::ValuesIn(test::ServerTransportsWithTLS),
                         [](const auto& info) { return test::TransportName(info.param); });

TEST_P(TServerSlowPeerInterop, BroadcastDropsThePeerThatStoppedReading) {
    if (!test::PythonHasModule(Python, "websockets")) {
        GTEST_SKIP() << Python << " with the websockets package is needed for this test";
    }
    if (test::IsTLS(GetParam()) && !test::SharedTestCertificates().Ready()) {
        GTEST_SKIP() << test::SharedTestCertificates().Failure();
    }
    constexpr int Messages = 48;
    constexpr std::size_t Size = 1 << 20;  // far more in all than any socket buffers

    TEvents events;  // outlives the server's threads
    TqvtWebSocketServer server;
    test::UseLoopbackBinding(server);
    test::UseTransport(server, GetParam());
    // Long enough that the reading peer, slowed by a loaded machine, is never
    // taken for the stalled one; the stalled one stays stalled for ever.
    server.Options().WriteTimeOut = 3000;
    server.OnConnect = [&](TqvtWSConnection* connection) {
        std::lock_guard guard(events.Lock);
        events.Connected.push_back(connection->URL());
        if (connection->URL() == "/stalled") events.StalledGuid = connection->Guid();
    };
    server.OnException = [&](TqvtWSConnection* connection, const std::exception&) {
        std::lock_guard guard(events.Lock);
        events.ExceptionGuids.push_back(connection != nullptr ? connection->Guid() : "");
    };
    server.OnDisconnect = [&](TqvtWSConnection* connection, std::int32_t) {
        std::lock_guard guard(events.Lock);
        events.DisconnectGuids.push_back(connection->Guid());
    };
    server.SetActive(true);
    const std::uint16_t port = server.ListeningBindings().at(0).Port;

    test::TPeerLauncher peer(
        {{Python, std::string(QVT_INTEROP_PEERS) + "/stalled_reader.py", std::to_string(port),
          std::to_string(Size), test::SchemeOf(GetParam(), "ws")},
         test::PeerTrustEnv(GetParam()),
         {}});
    ASSERT_TRUE(peer.WaitForLine("ready", PeerBound)) << peer.Transcript();
    ASSERT_TRUE(test::WaitUntil([&] {
        std::lock_guard guard(events.Lock);
        return events.Connected.size() == 2;
    }));

    const std::string message(Size, 'x');
    for (int i = 0; i < Messages; ++i)
        server.Broadcast(message, {}, {}, {}, {});
    server.Broadcast("end", {}, {}, {}, {});

    EXPECT_EQ(peer.WaitForExit(PeerBound).value_or(-1), 0) << peer.Transcript();
    EXPECT_TRUE(peer.WaitForLine("received " + std::to_string(Messages), 1s)) << peer.Transcript();
    // The stalled peer is reported once and leaves through its disconnect.
    EXPECT_TRUE(test::WaitUntil([&] {
        std::lock_guard guard(events.Lock);
        return !events.DisconnectGuids.empty();
    }));
    server.SetActive(false);
    std::lock_guard guard(events.Lock);
    ASSERT_FALSE(events.StalledGuid.empty());
    EXPECT_EQ(events.ExceptionGuids, std::vector<std::string>{events.StalledGuid});
    ASSERT_FALSE(events.DisconnectGuids.empty());
    EXPECT_EQ(events.DisconnectGuids.front(), events.StalledGuid);
}

}  // namespace
}  // namespace qvt
