// The protocol server bases over the real server component: broadcast
// targets come from the server's own list of live connections, and channel
// broadcasts reach the subscribed sockets only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "server/qvtWebSocket_Server.h"
#include "support/ProtocolServerFixtures.h"
#include "unit/server/ServerClient.h"

namespace qvt {
namespace {

using test::TRawClient;

constexpr char Token[] = "qvt.test";
using TConnectionPtr = std::shared_ptr<TqvtWSConnection>;

class ProtocolBaseLive : public test::TProtocolServerTest<TqvtWSProtocol_Subscription_Server_Base> {
protected:
    void SetUp() override {
        CreateServer();
        Protocol = std::make_unique<TqvtWSProtocol_Subscription_Server_Base>(Token);
        Protocol->OnConnect = [this](TqvtWSConnection* connection) {
            Record(Connected, connection->Guid());
        };
        Protocol->SetServer(Server.get());
        Listen();
    }

    /// A client that negotiated the protocol, and its server connection.
    std::unique_ptr<TRawClient> Join(TConnectionPtr& connection) {
        const std::size_t before = WaitFor(Connected, 0).size();
        auto client = test::Negotiate(Port, Token);
        const std::vector<std::string> connected = WaitFor(Connected, before + 1);
        if (connected.size() > before) {
            connection = Server->GetConnectionByGuid(connected.back());
        }
        return client;
    }

    std::vector<std::string> Connected;
};

TEST_F(ProtocolBaseLive, ChannelBroadcastReachesTheSubscribedSocketsOnly) {
    TConnectionPtr a, b, c;
    auto clientA = Join(a);
    auto clientB = Join(b);
    auto clientC = Join(c);
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(Protocol->SubscribeConnection(a, "news"));
    ASSERT_TRUE(Protocol->SubscribeConnection(c, "news"));
    ASSERT_TRUE(Protocol->SubscribeConnection(b, "sport"));

    std::vector<TConnectionPtr> targets;
    Protocol->GetBroadcastTargets("news", "", "", targets);
    std::vector<std::string> guids;
    for (const auto& target : targets)
        guids.push_back(target->Guid());
    std::sort(guids.begin(), guids.end());
    std::vector<std::string> expected{a->Guid(), c->Guid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(guids, expected);

    Protocol->Broadcast("to news", "_news");
    Protocol->Broadcast("to all");
    for (TRawClient* client : {clientA.get(), clientC.get()}) {
        const auto first = client->ReadFrame();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->Payload, "to news");
    }
    // B is not on the channel: the first thing it receives is the broadcast to all.
    for (TRawClient* client : {clientA.get(), clientB.get(), clientC.get()}) {
        const auto next = client->ReadFrame();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->Payload, "to all");
    }
}

}  // namespace
}  // namespace qvt
