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
#include "unit/server/ServerClient.h"

namespace qvt {
namespace {

using test::TRawClient;

constexpr char Token[] = "qvt.test";
using TConnectionPtr = std::shared_ptr<TqvtWSConnection>;

class ProtocolBaseLive : public ::testing::Test {
protected:
    void SetUp() override {
        Server = std::make_unique<TqvtWebSocketServer>();
        Server->SetNotifyEvents(neNoSync);
        Server->SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        Server->SetPort(0);
        Protocol = std::make_unique<TqvtWSProtocol_Subscription_Server_Base>(Token);
        Protocol->OnConnect = [this](TqvtWSConnection* connection) {
            {
                std::lock_guard guard(Lock);
                Connected.push_back(connection->Guid());
            }
            Changed.notify_all();
        };
        Protocol->SetServer(Server.get());
        Server->SetActive(true);
        Port = Server->ListeningBindings().at(0).Port;
    }
    void TearDown() override {
        Server->SetActive(false);
        Protocol.reset();
        Server.reset();
    }

    /// A client that negotiated the protocol, and its server connection.
    std::unique_ptr<TRawClient> Join(TConnectionPtr& connection) {
        const std::size_t before = ConnectedCount();
        auto client = std::make_unique<TRawClient>(Port);
        EXPECT_TRUE(client->Send(
            test::UpgradeRequest("/", std::string("Sec-WebSocket-Protocol: ") + Token + "\r\n")));
        const auto head = client->ReadHead();
        EXPECT_TRUE(head && head->rfind("HTTP/1.1 101 ", 0) == 0) << head.value_or("(closed)");
        std::unique_lock lock(Lock);
        EXPECT_TRUE(Changed.wait_for(lock, test::ServerWaitBound,
                                     [&] { return Connected.size() > before; }));
        if (Connected.size() > before) {
            connection = Server->GetConnectionByGuid(Connected.back());
        }
        return client;
    }
    std::size_t ConnectedCount() {
        std::lock_guard guard(Lock);
        return Connected.size();
    }

    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::string> Connected;
    std::unique_ptr<TqvtWebSocketServer> Server;
    std::unique_ptr<TqvtWSProtocol_Subscription_Server_Base> Protocol;
    std::uint16_t Port = 0;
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
