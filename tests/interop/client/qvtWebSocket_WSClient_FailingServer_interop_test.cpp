// A server that keeps sending while the client fails its connection still
// receives every message the client wrote before and the client's close
// frame: the client ends its sending side and reads what the server still
// sends before it lets go of the socket, so the system does not answer the
// unread bytes with a reset that drops what the server had not read yet.
// tests/interop/peers/failing_peer.py sends without reading and reads only afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/qvtWebSocket_WSClient.h"
#include "support/PeerLauncher.h"
#include "unit/client/ClientFixtures.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto PeerBound = 100s;  // reached only on a fault
constexpr int Messages = 200;

TEST(WSClientFailingServer, ServerReadsEveryMessageAndTheCloseFrame) {
    // The server tests' peer, in its server role.
    test::TPeerLauncher peer(
        {{Python, std::string(QVT_CLIENT_PEERS) + "/../../peers/failing_peer.py", "server"},
         {},
         {}});
    const auto port = peer.WaitForPort("listening PORT");
    ASSERT_TRUE(port) << peer.Transcript();
    {
        // Declared first, so that it outlives the client's read thread.
        test::TClientEvents events;
        TqvtWebSocketClient client;
        client.SetURL("ws://127.0.0.1:" + std::to_string(*port) + "/");
        client.Options().CleanDisconnect = true;
        events.Attach(client);
        client.SetActive(true);
        ASSERT_TRUE(events.WaitFor("connect")) << events.Show();
        for (int i = 0; i < Messages; ++i)
            client.WriteData(std::string(1000, 'm'));
        ASSERT_TRUE(peer.Send("go\n"));
        ASSERT_TRUE(events.WaitFor("disconnect:", std::chrono::minutes(1))) << events.Show();
        EXPECT_EQ(peer.WaitForExit(PeerBound).value_or(-1), 0) << peer.Transcript();
        EXPECT_TRUE(peer.WaitForLine("messages " + std::to_string(Messages) + " close 1007", 1s))
            << peer.Transcript() << events.Show();
        client.SetActive(false);
        while (CheckSynchronize()) {
        }
    }
}

}  // namespace
}  // namespace qvt
