// The WebRTC signalling server against an independent Python client
// (peers/webrtc_peer.py, written from the wire format alone): room counts,
// offer, answer and candidates relayed unchanged to the other member only,
// a room broadcast, leaving and re-counting, the protocol request, and a
// connection ended by a text that is not JSON. Afterwards no room count is
// left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/qvtWebSocket_Protocol_WebRTC_Server.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ProtocolServerFixtures.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto Bound = 100s;  // a whole peer run; reached only on a fault

TEST(TWebRTCPeerInterop, PythonClientSignalsThroughARoom) {
    if (!test::PythonHasModule(Python, "websockets")) {
        GTEST_SKIP() << Python << " with the websockets package is needed for this test";
    }
    std::mutex lock;
    std::condition_variable changed;
    int connects = 0;
    int disconnects = 0;

    TqvtWebSocketServer server;
    test::UseLoopbackBinding(server);
    TqvtWSProtocol_WebRTC_Server webrtc;
    webrtc.BeginLoading();
    webrtc.OnConnect = [&](TqvtWSConnection*) {
        std::lock_guard guard(lock);
        ++connects;
    };
    webrtc.OnDisconnect = [&](TqvtWSConnection*, std::int32_t) {
        {
            std::lock_guard guard(lock);
            ++disconnects;
        }
        changed.notify_all();
    };
    webrtc.SetServer(&server);
    webrtc.Loaded();
    server.SetActive(true);

    const auto port = server.ListeningBindings().at(0).Port;
    test::TPeerLauncher peer(
        {{Python, std::string(QVT_INTEROP_PEERS) + "/webrtc_peer.py", std::to_string(port)},
         {},
         {}});
    const int code = peer.WaitForExit(Bound).value_or(-1);
    EXPECT_EQ(code, 0) << peer.Transcript();
    // The last check ran: the peer did not stop early.
    EXPECT_TRUE(peer.WaitForLine("ok bad text ends the connection", 1s).has_value())
        << peer.Transcript();

    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, Bound, [&] { return disconnects == 4; }));
        EXPECT_EQ(connects, 4);
    }
    // The counts are left after each disconnect event has run.
    EXPECT_TRUE(test::WaitUntil([&] { return webrtc.WebRTCSubscriptions().empty(); }));
    server.SetActive(false);
}

}  // namespace
}  // namespace qvt
