// The default protocol server against an independent Python client
// (peers/default_peer.py, written from the JSON-RPC messages alone): session,
// subscribe, retained publish, broadcast, allowed and refused calls, level-2
// delivery, a transaction and a late subscriber. The peer checks what it
// receives; this side checks what the application saw, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/qvtWebSocket_Protocol_qvt_Server.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ProtocolServerFixtures.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto Bound = 60s;  // reached only on a fault

TEST(TDefaultPeerInterop, PythonClientSpeaksTheProtocol) {
    if (!test::PythonHasModule(Python, "websockets")) {
        GTEST_SKIP() << Python << " with the websockets package is needed for this test";
    }
    std::mutex lock;
    std::vector<std::string> events;
    const auto record = [&](std::string event) {
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
    };

    TqvtWebSocketServer server;
    test::UseLoopbackBinding(server);
    TqvtWSProtocol_qvt_Server protocol;
    protocol.BeginLoading();
    protocol.RPCAuthentication().SetEnabled(true);
    protocol.RPCAuthentication().SetMethods({"add"});
    protocol.OnRPC = [&](TqvtWSConnection* connection, const std::string& id,
                         const std::string& method, const std::string& params) {
        record("rpc " + method);
        protocol.RPCResult(connection->Guid(), id, params);
    };
    protocol.OnMessage = [&](TqvtWSConnection*, const std::string& text) {
        record("message " + text);
    };
    protocol.OnSubscription = [&](TqvtWSConnection*, const std::string& channel) {
        record("subscribed " + channel);
    };
    protocol.SetServer(&server);
    protocol.Loaded();
    server.SetActive(true);
    const auto port = server.ListeningBindings().at(0).Port;

    test::TPeerLauncher peer(test::TPeerCommand{
        {Python, std::string(QVT_INTEROP_PEERS) + "/default_peer.py", std::to_string(port)},
        {},
        {}});
    EXPECT_EQ(peer.WaitForExit(Bound), 0) << peer.Transcript();
    EXPECT_TRUE(peer.WaitForLine("all checks passed", 1s)) << peer.Transcript();
    server.SetActive(false);

    std::lock_guard guard(lock);
    EXPECT_EQ(events, (std::vector<std::string>{"subscribed news", "rpc add", "message level 2",
                                                "message held", "subscribed news"}));
    EXPECT_EQ(protocol.PendingCalls(), 0u);
    EXPECT_EQ(protocol.StoredMessages(), 0u);
    EXPECT_EQ(protocol.RetainedMessages("news").size(), 1u);
}

}  // namespace
}  // namespace qvt
