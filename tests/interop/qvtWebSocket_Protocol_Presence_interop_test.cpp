// The presence protocol server against two independent Python clients
// (peers/presence_peer.py, written from the wire format alone), one marking
// its values with Base64 and one not, with acknowledgments on: members,
// channels, publishing, member lists, invitations, errors 11 and 12, and the
// roster emptied when the clients close.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "protocols/qvtWebSocket_Protocol_Presence_Server.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ProtocolServerFixtures.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto Bound = 60s;  // reached only on a fault

TEST(TPresencePeerInterop, TwoPythonClientsSpeakThePresenceProtocol) {
    if (!test::PythonHasModule(Python, "websockets")) {
        GTEST_SKIP() << Python << " with the websockets package is needed for this test";
    }
    TqvtWebSocketServer server;
    test::UseLoopbackBinding(server);
    TqvtWSProtocol_Presence_Server presence;
    presence.BeginLoading();
    presence.Acknowledgment().Enabled = true;
    presence.Acknowledgment().Interval = 3600;  // no resend while the peer runs
    std::atomic<int> joins{0};
    presence.OnNewChannelMember = [&](TqvtWSConnection*, TqvtWSPresenceChannel*,
                                      TqvtWSPresenceMember*) { ++joins; };
    presence.SetServer(&server);
    presence.Loaded();
    server.SetActive(true);
    const auto port = server.ListeningBindings().at(0).Port;
    {
        test::TPeerLauncher peer(test::TPeerCommand{
            {Python, std::string(QVT_INTEROP_PEERS) + "/presence_peer.py", std::to_string(port)},
            {},
            {}});
        EXPECT_TRUE(peer.WaitForLine("done", Bound)) << peer.Transcript();
        EXPECT_EQ(peer.WaitForExit(Bound), 0) << peer.Transcript();
    }
    EXPECT_EQ(joins.load(), 2);
    EXPECT_TRUE(test::WaitUntil([&] { return presence.Members().Count() == 0; }));
    EXPECT_EQ(presence.Channels().Count(), 0U);
    server.SetActive(false);
}

}  // namespace
}  // namespace qvt
