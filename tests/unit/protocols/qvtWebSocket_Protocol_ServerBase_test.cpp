// A subprotocol server bound to the server base for other transports (here
// the socket-pair test transport) instead of the TCP server: it finds its
// broadcast targets among the base's connections and reaches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "support/PipeServerTransport.h"
#include "unit/server/ServerClient.h"

namespace qvt {
namespace {

constexpr char Token[] = "qvt.targets";

class TTargetsProtocol : public TqvtWSProtocol_Server_Base {
public:
    TTargetsProtocol() : TqvtWSProtocol_Server_Base(Token) {}
    ~TTargetsProtocol() override { BeginDestroy(); }

    std::vector<std::string> TargetGuids(const std::string& aExclude) {
        std::vector<TConnection> targets;
        GetBroadcastTargets(std::string(), aExclude, std::string(), targets);
        std::vector<std::string> guids;
        for (const auto& connection : targets)
            guids.push_back(connection->Guid());
        std::sort(guids.begin(), guids.end());
        return guids;
    }
};

TEST(ProtocolOnServerBase, TargetsAreTheBasesConnectionsOfTheProtocol) {
    test::TPipeServer server;
    TTargetsProtocol protocol;
    protocol.SetServer(&server);

    const std::string offer = std::string("Sec-WebSocket-Protocol: ") + Token + "\r\n";
    std::vector<std::unique_ptr<test::TRawClient>> peers;
    for (const std::string& extra : {offer, offer, std::string()}) {
        peers.push_back(
            std::make_unique<test::TRawClient>(test::TRawClient::TAdopt{server.Connect()}));
        ASSERT_TRUE(peers.back()->Send(test::UpgradeRequest("/", extra)));
        ASSERT_TRUE(peers.back()->ReadHead().has_value());
    }
    // The connect events of the two that chose the token go to the protocol:
    // the server's list is what is read.
    ASSERT_TRUE(test::WaitUntil([&] {
        if (server.Count() != 3) return false;
        for (std::size_t i = 0; i < 3; ++i) {
            if (!server.GetConnectionByIndex(i)->Enabled()) return false;
        }
        return true;
    }));
    std::vector<std::string> chose;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto connection = server.GetConnectionByIndex(i);
        if (connection->Protocol() == Token) chose.push_back(connection->Guid());
    }
    std::sort(chose.begin(), chose.end());
    ASSERT_EQ(chose.size(), 2u);
    EXPECT_EQ(protocol.TargetGuids(""), chose);
    EXPECT_EQ(protocol.TargetGuids(chose.front()), std::vector<std::string>{chose.back()});

    protocol.Broadcast("to the protocol", "", "", "");
    server.Broadcast("to no protocol", "", "", "", "");
    const auto next = [](test::TRawClient& peer) {
        const auto frame = peer.ReadFrame();
        return frame ? frame->Payload : std::string("(closed)");
    };
    EXPECT_EQ(next(*peers[0]), "to the protocol");
    EXPECT_EQ(next(*peers[1]), "to the protocol");
    EXPECT_EQ(next(*peers[2]), "to no protocol");
    protocol.SetServer(nullptr);
}

}  // namespace
}  // namespace qvt
