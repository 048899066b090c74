// The client subscription base's list of confirmed channels: no duplicates,
// confirmation order, and the disconnect that leaves every channel last
// first, also with twenty thousand of them.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "protocols/qvtWebSocket_Protocol_Base_Client.h"

namespace qvt {
namespace {

class TListClient : public TqvtWSProtocol_Subscription_Client_Base {
public:
    TListClient() : TqvtWSProtocol_Subscription_Client_Base("list.test") {}
    ~TListClient() override { BeginDestroy(); }

    void Subscribe(const std::string&, const std::string&) override {}
    void UnSubscribe(const std::string&, const std::string&) override {}
};

TEST(TqvtWSProtocol_Subscription_Client_Base, KeepsEachChannelOnceInConfirmationOrder) {
    TListClient client;
    for (const char* channel : {"a", "b", "a", "c", "B"})
        client.AddSubscription(channel);
    EXPECT_EQ(client.Subscriptions(), (std::vector<std::string>{"a", "b", "c", "B"}));
    client.DeleteSubscription("b");
    client.DeleteSubscription("x");
    client.AddSubscription("b");  // back at the end
    EXPECT_EQ(client.Subscriptions(), (std::vector<std::string>{"a", "c", "B", "b"}));
}

TEST(TqvtWSProtocol_Subscription_Client_Base, DisconnectLeavesTwentyThousandChannelsLastFirst) {
    constexpr int Channels = 20000;
    TListClient client;
    std::vector<std::string> left;
    client.OnUnSubscription = [&](TqvtWSConnection*, const std::string& channel) {
        left.push_back(channel);
    };
    for (int i = 0; i < Channels; ++i)
        client.AddSubscription("ch" + std::to_string(i));
    for (int i = 0; i < Channels; ++i)
        client.AddSubscription("ch" + std::to_string(i));  // confirmed again: kept once
    ASSERT_EQ(client.Subscriptions().size(), static_cast<std::size_t>(Channels));

    client.UnSubscribeAll(nullptr);

    ASSERT_EQ(left.size(), static_cast<std::size_t>(Channels));
    EXPECT_EQ(left.front(), "ch" + std::to_string(Channels - 1));
    EXPECT_EQ(left.back(), "ch0");
    EXPECT_TRUE(client.Subscriptions().empty());
    client.AddSubscription("ch0");  // the set was emptied with the list
    EXPECT_EQ(client.Subscriptions(), std::vector<std::string>{"ch0"});
}

}  // namespace
}  // namespace qvt
