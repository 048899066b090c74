// A derived client takes over the client's ping step: the heartbeat and both
// `Ping` forms run it, and the base step (called by the override) still
// sends the ping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ClientFixtures.h"
#include "client/qvtWebSocket_WSClient.h"

namespace qvt {
namespace {

using test::TClientEvents;
using test::TRawServer;

/// The heartbeat's time stamp ("yyyymmddhhnnsszzz") reads as "stamp".
std::string Shown(const std::string& text) {
    const bool stamp = text.size() == 17 && std::all_of(text.begin(), text.end(), [](char c) {
                           return std::isdigit(static_cast<unsigned char>(c)) != 0;
                       });
    return stamp ? "stamp" : text;
}

/// Points `client` at `server`, with its events recorded as they happen.
void Prepare(TqvtWebSocketClient& client, TRawServer& server, TClientEvents& events) {
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.SetNotifyEvents(neNoSync);
    events.Attach(client);
}

/// Connects `client` and answers its handshake; none when that fails.
std::unique_ptr<test::TRawPeer> ConnectAccepted(TqvtWebSocketClient& client, TRawServer& server,
                                                TClientEvents& events) {
    client.SetActive(true);
    auto peer = server.AcceptPeer();
    if (!peer) return nullptr;
    const auto head = peer->ReadHead();
    if (!head) return nullptr;
    peer->Accept(*head);
    if (!events.WaitFor("connect")) return nullptr;
    return peer;
}

class TPingRecordingClient : public TqvtWebSocketClient {
public:
    explicit TPingRecordingClient(TClientEvents& events) : FEvents(events) {}
    // The client's threads call the overrides below: they end first.
    ~TPingRecordingClient() override { BeginDestroy(); }

protected:
    void DoPing(const std::string& aText) override {
        FEvents.Add("DoPing:" + Shown(aText));
        TqvtWebSocketClient::DoPing(aText);
    }
    bool DoPing(const std::string& aText, std::int32_t aTimeout) override {
        FEvents.Add("DoPing:" + Shown(aText) + ":" + std::to_string(aTimeout));
        return TqvtWebSocketClient::DoPing(aText, aTimeout);
    }

private:
    TClientEvents& FEvents;
};

std::vector<std::string> Texts(TClientEvents& events) {
    std::vector<std::string> texts;
    for (const auto& event : events.All())
        texts.push_back(event.Text);
    return texts;
}

TEST(TqvtWSClientOverrides, HeartBeatAndPingsRunTheDerivedPingStep) {
    TRawServer server;
    TClientEvents events;  // outlives the client, whose threads record into it
    auto client = std::make_unique<TPingRecordingClient>(events);
    Prepare(*client, server, events);
    bool handled = false;
    client->OnBeforeHeartBeat = [&](TqvtWSComponent*, TqvtWSConnection*, bool& Handled) {
        events.Add("OnBeforeHeartBeat");
        Handled = handled;
    };
    auto peer = ConnectAccepted(*client, server, events);
    ASSERT_TRUE(peer);

    // One heartbeat tick offers the connection first; unless the handler
    // takes it, the ping step sends the time stamp.
    client->OnHeartBeatEvent();
    const auto stamp = peer->ReadFrame();
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->Opcode(), 9);
    EXPECT_EQ(Shown(stamp->Payload), "stamp");
    handled = true;
    client->OnHeartBeatEvent();

    client->Ping("abc");
    const auto ping = peer->ReadFrame();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->Opcode(), 9);
    EXPECT_EQ(ping->Payload, "abc");

    // The waiting form: the pong comes back while the ping step waits.
    auto waited = std::async(std::launch::async, [&] { return client->Ping(20000, "xyz"); });
    const auto waitedPing = peer->ReadFrame();
    ASSERT_TRUE(waitedPing);
    EXPECT_EQ(waitedPing->Payload, "xyz");
    peer->Write(test::WireFrame(0x8A, "xyz"));
    EXPECT_TRUE(waited.get());

    EXPECT_EQ(Texts(events),
              (std::vector<std::string>{"connect", "OnBeforeHeartBeat", "DoPing:stamp",
                                        "OnBeforeHeartBeat", "DoPing:abc", "DoPing:xyz:20000"}));
    client.reset();
}

class TStatusRecordingClient : public TqvtWebSocketClient {
public:
    explicit TStatusRecordingClient(TClientEvents& events) : FEvents(events) {}
    ~TStatusRecordingClient() override { BeginDestroy(); }

protected:
    void OnStatusEvent(TqvtWSCustomClient& sender, TqvtStatus status) override {
        FEvents.Add(status == hsDisconnected ? "status:disconnected" : "status:connected");
        TqvtWebSocketClient::OnStatusEvent(sender, status);
    }
    void OnDisconnectedEvent(TqvtWSCustomClient& sender) override {
        FEvents.Add("OnDisconnectedEvent");
        TqvtWebSocketClient::OnDisconnectedEvent(sender);
    }

private:
    TClientEvents& FEvents;
};

// The status of the end runs the disconnect step a second time, which finds
// the end already told: the application hears of it once.
TEST(TqvtWSClientOverrides, TheDisconnectedStatusRunsTheDisconnectStepAgain) {
    TRawServer server;
    TClientEvents events;
    auto client = std::make_unique<TStatusRecordingClient>(events);
    Prepare(*client, server, events);
    auto peer = ConnectAccepted(*client, server, events);
    ASSERT_TRUE(peer);
    EXPECT_EQ(events.Count("status:connected"), 1u) << events.Show();

    peer->Close();
    ASSERT_TRUE(events.WaitFor("status:disconnected")) << events.Show();
    EXPECT_EQ(events.Count("status:disconnected"), 1u) << events.Show();
    EXPECT_EQ(events.Count("disconnect:"), 1u) << events.Show();
    EXPECT_EQ(events.Count("OnDisconnectedEvent"), 2u) << events.Show();
    client.reset();
    EXPECT_EQ(events.Count("disconnect:"), 1u) << events.Show();
}

}  // namespace
}  // namespace qvt
