// The AppRTC room server against an independent Python peer
// (peers/apprtc_peer.py, written from the wire format alone): joins and a
// queued offer over HTTP POST, then registering and relaying over WebSocket,
// the bye and its notice, and a connection ended by a text that is not JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "protocols/qvtWebSocket_Protocol_AppRTC_Server.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ProtocolServerFixtures.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto Bound = 60s;  // reached only on a fault

TEST(TAppRTCPeerInterop, PythonBrowsersJoinAndSignal) {
    if (!test::PythonHasModule(Python, "websockets")) {
        GTEST_SKIP() << Python << " with the websockets package is needed for this test";
    }
    TqvtWebSocketServer server;
    test::UseLoopbackBinding(server);
    TqvtWSProtocol_AppRTC_Server apprtc;
    apprtc.BeginLoading();
    apprtc.AppRTC().IceServers = {"stun:127.0.0.1:3478", "turn:127.0.0.1:3479"};
    apprtc.AppRTC().RoomLink = "http://127.0.0.1/r/";
    // The port is known before the server runs, so that the options are
    // settled before any connection thread reads them.
    const std::uint16_t port = test::TPeerLauncher::FreePort();
    server.SetBindings({{"127.0.0.1", port, TqvtIPVersion::IPv4}});
    apprtc.AppRTC().WebSocketURL = "ws://127.0.0.1:" + std::to_string(port) + "/";
    apprtc.SetServer(&server);
    apprtc.Loaded();
    server.SetActive(true);

    {
        test::TPeerLauncher peer(test::TPeerCommand{
            {Python, std::string(QVT_INTEROP_PEERS) + "/apprtc_peer.py", std::to_string(port)},
            {},
            {}});
        EXPECT_TRUE(peer.WaitForLine("done", Bound)) << peer.Transcript();
        EXPECT_EQ(peer.WaitForExit(Bound), 0) << peer.Transcript();
        // The last check ran: the peer did not stop early.
        EXPECT_TRUE(peer.WaitForLine("not JSON ends the connection", 1s)) << peer.Transcript();
    }
    // Alice said bye, and Bob's connection closed when the peer ended: both
    // left their room, and the room went with them.
    EXPECT_TRUE(test::WaitUntil([&apprtc] { return apprtc.GetRoom("abc") == nullptr; }));
    server.SetActive(false);
}

}  // namespace
}  // namespace qvt
