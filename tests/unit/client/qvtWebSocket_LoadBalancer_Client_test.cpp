// The balancer client against a scripted balancer on 127.0.0.1: the path it
// asks for, the envelopes its writes put on the wire, the four events the
// balancer's messages raise (and nothing else), and a malformed message
// dropping the connection.
#include "client/qvtWebSocket_LoadBalancer_Client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ClientFixtures.h"
#include "core/codec/qvtWebSocket_LoadBalancer_Message.h"

namespace qvt {
namespace {

using test::TClientEvents;
using test::TRawPeer;
using test::TRawServer;

std::span<const std::byte> Bytes(const std::string& text) {
    return std::as_bytes(std::span(text));
}

/// A balancer client connected to a scripted peer, its events recorded.
struct TBalancerFixture {
    explicit TBalancerFixture(TwsFragmentedMessages fragments = frgOnlyBuffer) {
        Client = std::make_unique<TqvtWSLoadBalancerClient>();
        Client->SetHost("127.0.0.1");
        Client->SetPort(Server.Port());
        Client->Options().FragmentedMessages = fragments;
        Events.Attach(*Client);
        Client->OnWriteDataText = [this](const std::string& guid, const std::string& text) {
            Events.Add("writetext:" + guid + ":" + text);
        };
        Client->OnBroadCastText = [this](const std::string& text, const std::string& channel,
                                         const std::string& protocol, const std::string& exclude,
                                         const std::string& include) {
            Events.Add("broadcasttext:" + text + ":" + channel + ":" + protocol + ":" + exclude +
                       ":" + include);
        };
        Client->OnWriteDataBinary = [this](const std::string& guid, const std::string& stream) {
            Events.Add("writebinary:" + guid + ":" + stream);
        };
        Client->OnBroadCastBinary = [this](const std::string& stream, const std::string& channel,
                                           const std::string& protocol, const std::string& exclude,
                                           const std::string& include, std::int32_t size,
                                           TwsStreaming streaming) {
            Events.Add("broadcastbinary:" + stream + ":" + channel + ":" + protocol + ":" +
                       exclude + ":" + include + ":" + std::to_string(size) + ":" +
                       std::to_string(streaming));
        };
    }
    ~TBalancerFixture() {
        Client.reset();
        while (CheckSynchronize()) {
        }
    }

    /// Connects, answers the opening request and returns the request head.
    std::string Open() {
        Client->SetActive(true);
        Peer = Server.AcceptPeer();
        if (!Peer) return {};
        const auto head = Peer->ReadHead();
        if (!head) return {};
        Peer->Accept(*head);
        Events.WaitFor("connect");
        return *head;
    }

    TRawServer Server;
    TClientEvents Events;
    std::unique_ptr<TqvtWSLoadBalancerClient> Client;
    std::unique_ptr<TRawPeer> Peer;
};

TEST(TqvtWSLoadBalancerClient, AsksForItsPathAndRaisesEventsInTheReadThread) {
    TBalancerFixture fixture;
    EXPECT_EQ(fixture.Client->NotifyEvents(), neNoSync);
    const std::string head = fixture.Open();
    EXPECT_EQ(head.rfind("GET /qvt@load_balancer_client HTTP/1.1\r\n", 0), 0u) << head;
    const auto connect = fixture.Events.WaitFor("connect");
    ASSERT_TRUE(connect);
    EXPECT_FALSE(connect->InMain);
}

// Each write is one frame holding the envelope; the other side reads back
// what was written, a binary broadcast with its audience.
TEST(TqvtWSLoadBalancerClient, WritesEachKindInItsEnvelope) {
    TBalancerFixture fixture;
    ASSERT_FALSE(fixture.Open().empty());
    auto& client = *fixture.Client;
    auto& peer = *fixture.Peer;

    client.Broadcast("all", "test", "qvt.files", "EX", "IN");
    client.WriteData("G1", "one");
    client.Broadcast(Bytes("bytes"), "test", "qvt.files", "EX", "IN", 5, stmLast);
    client.WriteData("G2", Bytes("mine"), 4, stmFirst);

    auto frame = peer.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Opcode(), 1);
    TqvtWSLoadBalancerMessage text;
    text.Read(frame->Payload);
    EXPECT_EQ(text.Text, "all");
    EXPECT_EQ(text.Guid, "");
    EXPECT_EQ(text.Channel, "test");
    EXPECT_EQ(text.Protocol, "qvt.files");
    EXPECT_EQ(text.Exclude, "EX");
    EXPECT_EQ(text.Include, "IN");

    frame = peer.ReadFrame();
    ASSERT_TRUE(frame);
    text.Read(frame->Payload);
    EXPECT_EQ(text.Guid, "G1");
    EXPECT_EQ(text.Text, "one");
    EXPECT_EQ(text.Channel, "");

    frame = peer.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Opcode(), 2);
    TqvtWSLoadBalancerBinary binary;
    std::string stream = frame->Payload;
    binary.Read(stream);
    EXPECT_EQ(stream, "bytes");
    EXPECT_EQ(binary.Guid, "");
    EXPECT_EQ(binary.Channel, "test");
    EXPECT_EQ(binary.Exclude, "EX");
    EXPECT_EQ(binary.Include, "IN");
    EXPECT_EQ(binary.Size, 5);
    EXPECT_EQ(binary.Streaming, stmLast);

    frame = peer.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Payload, "0000000002G2mine");

    // A header that three digits cannot announce is refused, and the
    // connection goes on.
    EXPECT_THROW(client.Broadcast("x", std::string(1000, 'c'), "", "", ""), TqvtWSException);
    client.WriteData("G3", "after");
    frame = peer.ReadFrame();
    ASSERT_TRUE(frame);
    text.Read(frame->Payload);
    EXPECT_EQ(text.Text, "after");
}

// The balancer's four kinds of message raise the four events, never the
// client's own message events; the same holds when messages arrive as
// fragments.
TEST(TqvtWSLoadBalancerClient, BalancerMessagesRaiseOnlyTheirEvents) {
    for (const auto fragments : {frgOnlyBuffer, frgOnlyFragmented}) {
        SCOPED_TRACE(static_cast<int>(fragments));
        TBalancerFixture fixture(fragments);
        ASSERT_FALSE(fixture.Open().empty());

        TqvtWSLoadBalancerMessage text;
        text.Guid = "G1";
        text.Text = "for one";
        std::string wire = test::ServerText(text.Write());
        text.Clear();
        text.Text = "for all";
        text.Channel = "ch";
        text.Protocol = "pr";
        text.Exclude = "ex";
        text.Include = "in";
        wire += test::ServerText(text.Write());

        TqvtWSLoadBalancerBinary binary;
        binary.Guid = "G2";
        std::string stream = "raw";
        binary.Write(stream);
        wire += test::WireFrame(0x82, stream);
        binary.Clear();
        binary.Channel = "ch";
        binary.Size = 9;
        binary.Streaming = stmFirst;
        stream = "many";
        binary.Write(stream);
        wire += test::WireFrame(0x82, stream);
        fixture.Peer->Write(wire);

        ASSERT_TRUE(fixture.Events.WaitFor("broadcastbinary:")) << fixture.Events.Show();
        const auto all = fixture.Events.All();
        ASSERT_EQ(all.size(), 5u) << fixture.Events.Show();
        EXPECT_EQ(all[1].Text, "writetext:G1:for one");
        EXPECT_EQ(all[2].Text, "broadcasttext:for all:ch:pr:ex:in");
        EXPECT_EQ(all[3].Text, "writebinary:G2:raw");
        EXPECT_EQ(all[4].Text, "broadcastbinary:many:ch::::9:1");
        EXPECT_FALSE(all[4].InMain);
    }
}

// A text that is not the balancer's format is a read failure: reported
// through OnException, and the connection is dropped.
TEST(TqvtWSLoadBalancerClient, MalformedMessageDropsTheConnection) {
    const char* inputs[] = {"not a balancer message", "005{}xyz"};
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        TBalancerFixture fixture;
        ASSERT_FALSE(fixture.Open().empty());
        fixture.Peer->Write(test::ServerText(input));
        ASSERT_TRUE(fixture.Events.WaitFor("exception:")) << fixture.Events.Show();
        EXPECT_TRUE(fixture.Events.WaitFor("disconnect")) << fixture.Events.Show();
        EXPECT_EQ(fixture.Events.Count("message:"), 0u);
        EXPECT_EQ(fixture.Events.Count("writetext:"), 0u);
    }
}

}  // namespace
}  // namespace qvt
