// The message-size limit of both components: a message just above the
// default 64 MiB passes where `MaxMessageSize` was raised, and is refused
// with close code 1009 where it was not, by the server and by the client.
// The message is zeros under permessage-deflate, so little crosses the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "client/qvtWebSocket_WSClient.h"
#include "server/qvtWebSocket_Server.h"
#include "support/ServerSetup.h"
#include "support/WaitUntil.h"
#include "unit/client/ClientFixtures.h"

namespace qvt {
namespace {

using test::TClientEvents;

constexpr std::uint64_t Raised = DefaultMaxMessageSize + 1024 * 1024;
constexpr std::size_t Above = static_cast<std::size_t>(DefaultMaxMessageSize) + 1;

TEST(MaxMessageSize, ARaisedLimitLetsLargerMessagesThroughBothWays) {
    struct TCase {
        const char* Name;
        std::uint64_t ServerLimit;
        std::uint64_t ClientLimit;
        bool ServerReceives;
        bool ClientReceives;
        std::int32_t ClientCloseCode;  // disconnect code the client reports; 0: none expected
        std::int32_t ServerCloseCode;  // disconnect code the server reports; 0: none expected
    };
    const TCase cases[] = {
        {"both raised", Raised, Raised, true, true, 0, 0},
        {"server keeps the default", DefaultMaxMessageSize, Raised, false, false, 1009, 0},
        {"client keeps the default", Raised, DefaultMaxMessageSize, true, false, 0, 1009},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        std::atomic<std::size_t> serverReceived{0};
        std::atomic<std::int32_t> serverClose{-1};
        TqvtWebSocketServer server;
        test::UseLoopbackBinding(server);
        server.Options().MaxMessageSize = row.ServerLimit;
        server.Options().CleanDisconnect = true;  // a refusal says why
        server.Extensions().PerMessage_Deflate().SetEnabled(true);
        server.OnBinary = [&](TqvtWSConnection* connection, const std::string& data) {
            serverReceived.store(data.size());
            connection->WriteData(AsBytes(data));
        };
        server.OnDisconnect = [&](TqvtWSConnection*, std::int32_t code) {
            serverClose.store(code);
        };
        server.SetActive(true);

        {
            // Declared first, so that it outlives the client's read thread.
            TClientEvents events;
            TqvtWebSocketClient client;
            client.SetURL(
                "ws://127.0.0.1:" + std::to_string(server.ListeningBindings().at(0).Port) + "/");
            client.Options().MaxMessageSize = row.ClientLimit;
            client.Options().CleanDisconnect = true;
            client.Extensions().PerMessage_Deflate().SetEnabled(true);
            events.Attach(client);
            client.SetActive(true);
            ASSERT_TRUE(events.WaitFor("connect")) << events.Show();

            client.WriteData(AsBytes(std::string(Above, '\0')));
            if (row.ClientReceives) {
                // 64 MiB deflated and inflated both ways: a sanitizer build
                // on a busy machine needs far longer than the usual bound.
                const auto echo = events.WaitFor("binary:", std::chrono::minutes(3));
                ASSERT_TRUE(echo) << events.Show();
                EXPECT_EQ(echo->Text.size(), std::string("binary:").size() + Above);
            }
            if (row.ClientCloseCode != 0) {
                const auto closed = events.WaitFor("disconnect:", std::chrono::minutes(3));
                ASSERT_TRUE(closed) << events.Show();
                EXPECT_EQ(closed->Text, "disconnect:" + std::to_string(row.ClientCloseCode))
                    << events.Show();
            }
            if (row.ServerCloseCode != 0) {
                ASSERT_TRUE(test::WaitUntil([&] { return serverClose.load() >= 0; },
                                            std::chrono::minutes(3)));
                EXPECT_EQ(serverClose.load(), row.ServerCloseCode);
                EXPECT_EQ(events.Count("binary:"), 0u);
            }
            EXPECT_EQ(serverReceived.load(), row.ServerReceives ? Above : 0u);
            client.SetActive(false);
            while (CheckSynchronize()) {
            }
        }
        server.SetActive(false);
    }
}

}  // namespace
}  // namespace qvt
