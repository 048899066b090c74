// The WebRTC signalling server over the real server: raw clients that
// negotiated the WebRTC token join rooms, relay payloads and broadcasts, and
// see exactly the bytes the server writes. "Nothing else arrived" is shown
// by a "qvt@protocol" request whose answer must be the next frame.
#include "protocols/qvtWebSocket_Protocol_WebRTC_Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/qvtWebSocket_Server.h"
#include "support/ProtocolServerFixtures.h"
#include "support/WaitUntil.h"
#include "unit/server/ServerClient.h"

namespace qvt {
namespace {

using test::TRawClient;
using Lines = std::vector<std::string>;

std::string Request(const std::string& method, const std::string& channel,
                    const std::string& extra = {}) {
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"channel":")" + channel +
           R"("})" + extra + "}";
}

class WebRTCServerLive : public test::TProtocolServerTest<TqvtWSProtocol_WebRTC_Server> {
protected:
    void SetUp() override {
        CreateServer();
        Protocol = std::make_unique<TqvtWSProtocol_WebRTC_Server>();
        Protocol->BeginLoading();
        Protocol->OnConnect = [this](TqvtWSConnection* c) { Record(Connects, c->Guid()); };
        Protocol->OnDisconnect = [this](TqvtWSConnection* c, std::int32_t) {
            Record(Disconnects, c->Guid());
        };
        Protocol->OnSubscription = [this](TqvtWSConnection*, const std::string& channel) {
            Record(Subscriptions, "+" + channel);
        };
        Protocol->OnUnSubscription = [this](TqvtWSConnection*, const std::string& channel) {
            Record(Subscriptions, "-" + channel);
        };
        Protocol->SetServer(Server.get());
        Protocol->Loaded();
        Listen();
    }

    struct TPeer {
        std::unique_ptr<TRawClient> Client;
        std::string Guid;
    };
    /// A client that negotiated the WebRTC token, once its connect event ran.
    TPeer Join() {
        const std::size_t before = WaitFor(Connects, 0).size();
        auto [client, head] = test::OfferToken(Port, WebRTCProtocolToken);
        EXPECT_TRUE(head && head->find("Sec-WebSocket-Protocol: qvt.webrtc") != std::string::npos)
            << head.value_or("(closed)");
        const Lines connects = WaitFor(Connects, before + 1);
        return {std::move(client), connects.size() > before ? connects.at(before) : ""};
    }
    static void Send(TPeer& peer, const std::string& text) {
        ASSERT_TRUE(peer.Client->Send(test::ClientFrame(0x81, text)));
    }
    /// The next text message from the server; "(none)" when none came.
    static std::string Next(TPeer& peer) {
        const auto frame = peer.Client->ReadFrame();
        if (!frame) return "(none)";
        if (frame->Opcode() != 1) return "(opcode " + std::to_string(frame->Opcode()) + ")";
        return frame->Payload;
    }
    /// Whether the answer to a protocol request is the next thing the peer
    /// receives: nothing else was on its way to it.
    static bool NothingPending(TPeer& peer) {
        Send(peer, R"({"jsonrpc":"2.0","method":"qvt@protocol"})");
        return Next(peer) == WebRTCProtocolToken;
    }
    /// Subscribes and returns the answer.
    static std::string Subscribe(TPeer& peer, const std::string& room) {
        Send(peer, Request("qvt@subscribe", room));
        return Next(peer);
    }
    static std::string CountAnswer(const std::string& count, const std::string& room) {
        return R"({"jsonrpc":"2.0","method":"qvt@subscribe","params":{"message":")" + count +
               R"(","channel":")" + room + R"("}})";
    }

    Lines Connects;
    Lines Disconnects;
    Lines Subscriptions;
};

// Each subscription answers with the room's count, also a repeated one.
TEST_F(WebRTCServerLive, SubscriptionAnswersCarryTheRoomCount) {
    TPeer a = Join();
    TPeer b = Join();
    TPeer c = Join();
    Send(a, Request("qvt@subscribe", "r", R"(,"id":7)"));
    EXPECT_EQ(Next(a),
              R"({"jsonrpc":"2.0","method":"qvt@subscribe","params":{"message":"1","channel":"r"},)"
              R"("id":"7"})");
    EXPECT_EQ(Subscribe(b, "r"), CountAnswer("2", "r"));
    EXPECT_EQ(Subscribe(c, "r"), CountAnswer("3", "r"));
    EXPECT_EQ(Subscribe(a, "r"), CountAnswer("4", "r"));
    EXPECT_EQ(Subscribe(c, "other"), CountAnswer("1", "other"));
    EXPECT_EQ(Protocol->WebRTCSubscriptions(), (Lines{"_other=1", "_r=4"}));
    EXPECT_EQ(WaitFor(Subscriptions, 5), (Lines{"+r", "+r", "+r", "+r", "+other"}));
}

// Leaving deletes the room's entry, so the next member counts from 1.
TEST_F(WebRTCServerLive, LeavingARoomStartsItsCountAgain) {
    TPeer a = Join();
    TPeer b = Join();
    TPeer c = Join();
    Subscribe(a, "r");
    Subscribe(b, "r");
    Send(a, Request("qvt@unsubscribe", "r"));
    EXPECT_EQ(Next(a), R"({"jsonrpc":"2.0","method":"qvt@unsubscribe","params":{"channel":"r"}})");
    EXPECT_EQ(Protocol->WebRTCSubscriptions(), Lines{});
    EXPECT_EQ(Subscribe(c, "r"), CountAnswer("1", "r"));
    EXPECT_EQ(WaitFor(Subscriptions, 4), (Lines{"+r", "+r", "-r", "+r"}));
}

// A payload goes to the room's other members, not to the sender nor to other
// rooms; without a room, to every other connection of the protocol.
TEST_F(WebRTCServerLive, RelayReachesTheOtherMembersOnly) {
    TPeer a = Join();
    TPeer b = Join();
    TPeer c = Join();
    TPeer d = Join();
    Subscribe(a, "r");
    Subscribe(b, "r");
    Subscribe(c, "s");
    struct Row {
        const char* Name;
        std::string Sent;
        std::string Relayed;
        bool ToAll;
    };
    const Row rows[] = {
        {"offer", Request("qvt@webrtc", "r", R"(,"webrtc":{"type":"offer","sdp":"v=0"})"),
         R"({"webrtc":{"type":"offer","sdp":"v=0"},"jsonrpc":"2.0","method":"qvt@webrtc",)"
         R"("params":{"channel":"r"}})",
         false},
        {"empty payload", Request("qvt@webrtc", "r", R"(,"webrtc":{})"),
         R"({"jsonrpc":"2.0","method":"qvt@webrtc","params":{"channel":"r"}})", false},
        {"no room", R"({"jsonrpc":"2.0","method":"qvt@webrtc","webrtc":{"candidate":"c"}})",
         R"({"webrtc":{"candidate":"c"},"jsonrpc":"2.0","method":"qvt@webrtc"})", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        Send(a, row.Sent);
        EXPECT_EQ(Next(b), row.Relayed);
        // The relay is written before the sender's next request is handled.
        EXPECT_TRUE(NothingPending(a));
        if (row.ToAll) {
            EXPECT_EQ(Next(c), row.Relayed);
            EXPECT_EQ(Next(d), row.Relayed);
        }
        EXPECT_TRUE(NothingPending(c));
        EXPECT_TRUE(NothingPending(d));
    }
}

// A client's broadcast reaches every member, the sender too, as a message.
TEST_F(WebRTCServerLive, ClientBroadcastReachesEveryMember) {
    TPeer a = Join();
    TPeer b = Join();
    TPeer c = Join();
    Subscribe(a, "r");
    Subscribe(b, "r");
    Subscribe(c, "s");
    Send(a,
         R"({"jsonrpc":"2.0","method":"qvt@broadcast","params":{"channel":"r","message":"hi"}})");
    const std::string expected =
        R"({"jsonrpc":"2.0","result":{"method":"qvt@message","channel":"r","message":"hi"}})";
    EXPECT_EQ(Next(a), expected);
    EXPECT_EQ(Next(b), expected);
    EXPECT_TRUE(NothingPending(c));
}

TEST_F(WebRTCServerLive, ProtocolRequestIsAnsweredWithTheBareToken) {
    TPeer a = Join();
    Send(a, R"({"jsonrpc":"2.0","method":"qvt@protocol","id":1})");
    const auto frame = a.Client->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Opcode(), 1);
    EXPECT_EQ(frame->Payload, "qvt.webrtc");
}

// Another method reaches OnMessage with the raw text while the connection's
// received text is the request's "params"."message"; afterwards it is the
// raw text again.
TEST_F(WebRTCServerLive, OtherMethodsReachTheMessageEvent) {
    Lines seen;
    Protocol->OnMessage = [&](TqvtWSConnection* connection, const std::string& text) {
        Record(seen, text + " | " + connection->MsgReceived());
    };
    TPeer a = Join();
    const std::string text = R"({"jsonrpc":"2.0","method":"app.hello","params":{"message":"m1"}})";
    Send(a, text);
    EXPECT_EQ(WaitFor(seen, 1), Lines{text + " | m1"});
    const auto connection = Server->GetConnectionByGuid(a.Guid);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(test::WaitUntil([&] { return connection->MsgReceived() == text; }));
}

// A refused subscription is not answered and counts nothing.
TEST_F(WebRTCServerLive, RefusedSubscriptionIsNotAnswered) {
    Protocol->OnBeforeSubscription = [](TqvtWSConnection*, const std::string& channel,
                                        bool& accept) { accept = channel != "closed"; };
    TPeer a = Join();
    Send(a, Request("qvt@subscribe", "closed"));
    EXPECT_TRUE(NothingPending(a));
    EXPECT_EQ(Protocol->WebRTCSubscriptions(), Lines{});
    EXPECT_EQ(Subscribe(a, "open"), CountAnswer("1", "open"));
}

// A disconnect deletes the count of the member's last room and takes it out
// of its other rooms; a room it leaves empty loses its entry, so rooms that
// clients join and abandon do not pile up.
TEST_F(WebRTCServerLive, DisconnectLeavesTheRoomCounts) {
    TPeer a = Join();
    TPeer b = Join();
    Subscribe(a, "s");
    Subscribe(a, "t");
    Subscribe(b, "s");
    Subscribe(a, "r");
    Subscribe(b, "r");
    EXPECT_EQ(Protocol->WebRTCSubscriptions(), (Lines{"_r=2", "_s=2", "_t=1"}));
    // The counts are left after the disconnect event has run.
    const auto roomsBecome = [this](const Lines& expected) {
        return test::WaitUntil([&] { return Protocol->WebRTCSubscriptions() == expected; });
    };
    a.Client.reset();
    EXPECT_TRUE(roomsBecome(Lines{"_s=2"}));
    EXPECT_EQ(Protocol->WebRTCSubscriptions(), Lines{"_s=2"});
    b.Client.reset();
    EXPECT_TRUE(roomsBecome(Lines{}));
    EXPECT_EQ(WaitFor(Disconnects, 2).size(), 2u);
}

// A text that is not JSON-RPC ends its connection only.
TEST_F(WebRTCServerLive, BadTextDropsItsConnection) {
    TPeer a = Join();
    TPeer b = Join();
    for (const char* bad : {"not json", R"({"jsonrpc":"1.0","method":"qvt@subscribe"})"}) {
        SCOPED_TRACE(bad);
        TPeer c = Join();
        Send(c, bad);
        EXPECT_TRUE(c.Client->ReadToClose().has_value());
    }
    EXPECT_EQ(WaitFor(Disconnects, 2).size(), 2u);
    EXPECT_TRUE(NothingPending(a));
    EXPECT_TRUE(NothingPending(b));
}

// What the application sends: a broadcast request to a room or to all, a
// relay on its own, and a message to one connection.
TEST_F(WebRTCServerLive, ApplicationSends) {
    TPeer a = Join();
    TPeer b = Join();
    Subscribe(a, "r");

    Protocol->Broadcast("hello", "r");
    EXPECT_EQ(
        Next(a),
        R"({"jsonrpc":"2.0","method":"qvt@broadcast","params":{"message":"hello","channel":"r"}})");
    EXPECT_TRUE(NothingPending(b));

    Protocol->Broadcast("all", "", b.Guid);
    EXPECT_EQ(Next(a), R"({"jsonrpc":"2.0","method":"qvt@broadcast","params":{"message":"all"}})");
    EXPECT_TRUE(NothingPending(b));

    Protocol->DoWebRTCMessage(R"({"type":"bye"})", "r", b.Guid);
    EXPECT_EQ(
        Next(a),
        R"({"webrtc":{"type":"bye"},"jsonrpc":"2.0","method":"qvt@webrtc","params":{"channel":"r"}})");

    EXPECT_TRUE(Protocol->WriteData(b.Guid, "direct"));
    EXPECT_EQ(Next(b), R"({"jsonrpc":"2.0","method":"","params":{"message":"direct"}})");
    EXPECT_FALSE(Protocol->WriteData("00000000000000000000000000000000", "nobody"));
    EXPECT_TRUE(NothingPending(a));
}

// Connections handled at the same time each get a count of their own, and
// every relay reaches every other member once.
TEST_F(WebRTCServerLive, ConcurrentMembersGetDistinctCountsAndEveryRelay) {
    constexpr int Members = 12;
    std::vector<TPeer> peers;
    for (int i = 0; i < Members; ++i)
        peers.push_back(Join());
    std::vector<std::string> answers(Members);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < Members; ++i) {
            threads.emplace_back([&, i] { answers[i] = Subscribe(peers[i], "r"); });
        }
        for (auto& thread : threads)
            thread.join();
    }
    std::set<std::string> counts;
    for (int i = 1; i <= Members; ++i)
        counts.insert(CountAnswer(std::to_string(i), "r"));
    EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()), counts);
    EXPECT_EQ(Protocol->WebRTCSubscriptions(), Lines{"_r=" + std::to_string(Members)});

    std::vector<std::multiset<std::string>> received(Members);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < Members; ++i) {
            threads.emplace_back([&, i] {
                Send(peers[i], Request("qvt@webrtc", "r",
                                       R"(,"webrtc":{"from":")" + std::to_string(i) + R"("})"));
                for (int k = 0; k < Members - 1; ++k)
                    received[i].insert(Next(peers[i]));
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    for (int i = 0; i < Members; ++i) {
        SCOPED_TRACE(i);
        std::multiset<std::string> expected;
        for (int k = 0; k < Members; ++k) {
            if (k == i) continue;
            expected.insert(
                R"({"webrtc":{"from":")" + std::to_string(k) +
                R"("},"jsonrpc":"2.0","method":"qvt@webrtc","params":{"channel":"r"}})");
        }
        EXPECT_EQ(received[i], expected);
    }
}

}  // namespace
}  // namespace qvt
