// The AppRTC room server's rooms, driven through its HTTP and WebSocket
// entry points with the writes to peers recorded: joining a room of two,
// queued messages, registering, relaying, the bye, the limits on what peers
// can make it keep, and rooms changed from many threads at once.
#include "protocols/qvtWebSocket_Protocol_AppRTC_Server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/codec/qvtJSON.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_AppRTC.h"

namespace qvt {
namespace {

using Writes = std::vector<std::pair<std::string, std::string>>;  // GUID, text

/// Records what would be written to each connection.
class TRecordingAppRTC : public TqvtWSProtocol_AppRTC_Server {
public:
    bool WriteData(const std::string& aGuid, const std::string& aMessage) override {
        std::lock_guard guard(FLock);
        FWrites.emplace_back(aGuid, aMessage);
        return true;
    }
    Writes Taken() {
        std::lock_guard guard(FLock);
        return std::exchange(FWrites, {});
    }

private:
    std::mutex FLock;
    Writes FWrites;
};

/// A connection without a socket, for its GUID and disconnect.
class TSilentConnection : public TqvtWSConnection {
protected:
    bool GetActive() override { return true; }
    std::string GetIP() override { return "127.0.0.1"; }
    std::string GetLocalIP() override { return "127.0.0.1"; }
    std::int32_t GetLocalPort() override { return 0; }
    std::int32_t GetPort() override { return 0; }
    std::string GetURL() override { return "/"; }
    void DoWriteData(const std::string&, std::int32_t, TwsStreaming) override {}
    void DoWriteData(std::span<const std::byte>, std::int32_t, TwsStreaming) override {}
};

/// A member of the join reply's "params", as written (strings without quotes).
std::string Param(const std::string& reply, const std::string& name) {
    TqvtJSON document;
    document.Read(reply);
    const auto params = document.GetNode("params");
    if (!params) return "(no params)";
    const auto member = params->GetJSONObject()->GetNode(name);
    return member ? member->GetValue() : "(none)";
}

class AppRTCServer : public ::testing::Test {
protected:
    std::string Http(const std::string& document, const std::string& body = {}) {
        std::string response = "(untouched)";
        Server.DoHTTPRequest(nullptr, document, body, response);
        return response;
    }
    void Register(const std::string& guid, const std::string& room, const std::string& client) {
        Server.DoRegisterClient(guid, room, client);
    }
    /// Both browsers joined "abc" and registered as "A" and "B".
    void JoinAndRegisterBoth() {
        ClientA = Param(Http("join/abc"), "client_id");
        ClientB = Param(Http("join/abc"), "client_id");
        Register("A", "abc", ClientA);
        Register("B", "abc", ClientB);
    }

    TRecordingAppRTC Server;
    std::string ClientA;
    std::string ClientB;
};

TEST_F(AppRTCServer, SecondJoinGetsTheFirstClientsQueuedMessages) {
    const std::string first = Http("join/abc");
    EXPECT_EQ(Param(first, "is_initiator"), "true");
    EXPECT_EQ(Param(first, "messages"), "[]");
    EXPECT_EQ(Param(first, "result"), "(none)");
    const std::string idA = Param(first, "client_id");
    // Nine digits of the time of day, then random digits.
    EXPECT_EQ(idA.size(), 25U);
    EXPECT_EQ(idA.find_first_not_of("0123456789"), std::string::npos) << idA;

    EXPECT_EQ(Http("message/abc/" + idA, R"({"type":"offer"})"), MsgAppRTCSuccess);
    EXPECT_EQ(Http("message/abc/" + idA, "say \"hi\""), MsgAppRTCSuccess);

    const std::string second = Http("join/abc");
    EXPECT_EQ(Param(second, "is_initiator"), "false");
    EXPECT_EQ(Param(second, "messages"), R"(["{\"type\":\"offer\"}","say \"hi\""])");
    EXPECT_NE(Param(second, "client_id"), idA);
    EXPECT_EQ(Param(second, "room_id"), "abc");
}

TEST_F(AppRTCServer, DocumentsOtherThanJoin) {
    Server.AppRTC().IceServers = {"stun:127.0.0.1:3478", "turn:127.0.0.1:3478"};
    EXPECT_EQ(Http("iceservers"), "stun:127.0.0.1:3478\r\nturn:127.0.0.1:3478\r\n");
    EXPECT_EQ(Http("leave/abc"), "");
    // Unknown room or client: dropped, still reported as queued.
    EXPECT_EQ(Http("message/nowhere/1", "x"), MsgAppRTCSuccess);
    const std::string id = Param(Http("join/abc"), "client_id");
    EXPECT_EQ(Http("message/abc/someone-else", "x"), MsgAppRTCSuccess);
    TqvtRoom* room = Server.GetRoom("abc");
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->Client1().ClientId, id);
    EXPECT_EQ(room->Client1().Messages.Count(), 0U);
    EXPECT_EQ(Server.GetRoom("nowhere"), nullptr);

    EXPECT_THROW((void)Http("join"), EListError);
    EXPECT_THROW((void)Http("message/abc"), EListError);
}

TEST_F(AppRTCServer, RoomLinkAndOptionsGoIntoTheReply) {
    Server.AppRTC().RoomLink = "https://example.test/r/";
    Server.AppRTC().WebSocketURL = "wss://example.test/ws";
    Server.AppRTC().MediaConstraints.Video.Enabled = false;
    const std::string reply = Http("join/abc");
    EXPECT_EQ(Param(reply, "room_link"), "https://example.test/r/abc");
    EXPECT_EQ(Param(reply, "wss_url"), "wss://example.test/ws");
    EXPECT_EQ(Param(reply, "media_constraints"), R"({\"audio\": true, \"video\": false})");
}

TEST_F(AppRTCServer, SendReachesThePeerOnlyAfterBothRegistered) {
    ClientA = Param(Http("join/abc"), "client_id");
    ClientB = Param(Http("join/abc"), "client_id");
    Register("A", "abc", ClientA);
    const std::string offer = R"({"cmd":"send","msg":"{\"type\":\"offer\"}"})";
    Server.DoEventMessage(nullptr, offer);  // no connection: no sender
    Server.DoSendMessage("A", offer);       // B has not registered yet
    Server.DoSendMessage("stranger", offer);
    EXPECT_TRUE(Server.Taken().empty());

    Register("B", "abc", ClientB);
    Server.DoSendMessage("A", offer);
    Server.DoSendMessage("B", R"({"cmd":"send","msg":"answer"})");
    EXPECT_EQ(Server.Taken(), (Writes{{"B", offer}, {"A", R"({"cmd":"send","msg":"answer"})"}}));
    EXPECT_EQ(Server.GetPeerGuid("A"), "B");
    EXPECT_EQ(Server.GetPeerGuid("B"), "A");
    EXPECT_EQ(Server.GetPeerGuid(""), "");
}

TEST_F(AppRTCServer, ByeNotifiesThePeerFreesTheSenderAndEmptiesThePeersQueue) {
    JoinAndRegisterBoth();
    TqvtRoom* room = Server.GetRoom("abc");
    ASSERT_NE(room, nullptr);
    room->Client2().Messages.Add("left over");

    // Differently spaced: an ordinary message.
    const std::string spaced = R"({"cmd": "send", "msg": "{\"type\": \"bye\"}"})";
    Server.DoSendMessage("A", spaced);
    EXPECT_EQ(Server.Taken(), (Writes{{"B", spaced}}));
    EXPECT_NE(room->ExistingClient1(), nullptr);

    Server.DoSendMessage("A", MsgAppRTCByeCommand);
    EXPECT_EQ(Server.Taken(), (Writes{{"B", MsgAppRTCByeNotice}}));
    EXPECT_EQ(room->ExistingClient1(), nullptr);
    ASSERT_NE(room->ExistingClient2(), nullptr);
    EXPECT_EQ(room->ExistingClient2()->Messages.Count(), 0U);
    EXPECT_EQ(Server.GetRoom("abc"), room);  // the room stays
    EXPECT_EQ(Server.GetPeerGuid("B"), "");

    // The next join takes the emptied first place; the other browser is
    // still there, so it does not start the call.
    const std::string again = Http("join/abc");
    EXPECT_EQ(Param(again, "is_initiator"), "false");
}

TEST_F(AppRTCServer, WebSocketCommands) {
    ClientA = Param(Http("join/abc"), "client_id");
    EXPECT_THROW(Server.DoEventMessage(nullptr, "not json"), TqvtWSException);
    EXPECT_NO_THROW(Server.DoEventMessage(nullptr, R"({"cmd":"other"})"));
    EXPECT_NO_THROW(Server.DoEventMessage(nullptr, R"({"nocmd":1})"));
    // A register naming a room that does not exist makes none: nobody joined it.
    Register("Z", "fresh", "1");
    EXPECT_EQ(Server.GetRoom("fresh"), nullptr);
    // An empty client id matches no place, not even one nobody joined.
    Register("A", "abc", "");
    EXPECT_EQ(Server.GetRoom("abc")->Client1().GUID, "");
    Register("A", "abc", ClientA);
    EXPECT_EQ(Server.GetRoom("abc")->Client1().GUID, "A");
}

TEST_F(AppRTCServer, PeersCannotGrowTheQueuesOrTheRoomListWithoutEnd) {
    ClientA = Param(Http("join/abc"), "client_id");
    const std::string path = "message/abc/" + ClientA;
    for (std::size_t i = 0; i < detail::MaxAppRTCQueuedMessages; ++i) {
        ASSERT_EQ(Http(path, "m"), MsgAppRTCSuccess) << i;
    }
    // Refused, and said so: the browser must not think it was queued.
    EXPECT_EQ(Http(path, "m"), MsgAppRTCFull);
    Server.GetRoom("abc")->Client1().Messages.Clear();
    EXPECT_EQ(Http(path, std::string(detail::MaxAppRTCQueuedBytes + 1, 'x')), MsgAppRTCFull);
    EXPECT_EQ(Http(path, std::string(detail::MaxAppRTCQueuedBytes, 'x')), MsgAppRTCSuccess);
    EXPECT_EQ(Http(path, "x"), MsgAppRTCFull);

    // "abc" is the first room; the limit counts rooms with members.
    constexpr std::int32_t Limit = 8;
    Server.AppRTC().MaxRooms = Limit;
    std::vector<std::string> joined(Limit);  // the client id of each room's one browser
    for (std::int32_t i = 1; i < Limit; ++i) {
        const std::string reply = Http("join/room" + std::to_string(i));
        ASSERT_NE(reply, MsgAppRTCFull) << i;
        joined[static_cast<std::size_t>(i)] = Param(reply, "client_id");
    }
    EXPECT_EQ(Http("join/one-too-many"), MsgAppRTCFull);
    Register("G", "one-too-many", "1");
    EXPECT_EQ(Server.GetRoom("one-too-many"), nullptr);
    // Rooms that exist still take their browsers.
    EXPECT_EQ(Param(Http("join/abc"), "is_initiator"), "false");
    // A room whose only member leaves goes, and makes room for another.
    Register("L", "room1", joined[1]);
    Server.DoSendMessage("L", MsgAppRTCByeCommand);
    EXPECT_EQ(Server.GetRoom("room1"), nullptr);
    EXPECT_NE(Http("join/one-too-many"), MsgAppRTCFull);
}

// Ten thousand rooms, each joined by two browsers that register and then
// leave (a bye from one and a disconnect of the other, or both
// disconnecting): none stays, and a new room can still be joined under the
// default limit.
TEST_F(AppRTCServer, RoomsMadeAndLeftAreFreed) {
    constexpr int Rooms = 10000;
    for (int i = 0; i < Rooms; ++i) {
        const std::string room = "room" + std::to_string(i);
        const std::string first = Param(Http("join/" + room), "client_id");
        const std::string second = Param(Http("join/" + room), "client_id");
        ASSERT_NE(first, "(no params)") << i;
        ASSERT_NE(second, "(no params)") << i;
        const std::shared_ptr<TqvtWSConnection> a = std::make_shared<TSilentConnection>();
        const std::shared_ptr<TqvtWSConnection> b = std::make_shared<TSilentConnection>();
        Register(a->Guid(), room, first);
        Register(b->Guid(), room, second);
        if (i % 2 == 0) Server.DoSendMessage(a->Guid(), MsgAppRTCByeCommand);
        Server.DoEventDisconnect(a, 1000);
        Server.DoEventDisconnect(b, 1000);
    }
    {
        TqvtRoomList::TLocked rooms(Server.Rooms());
        EXPECT_EQ(rooms->size(), 0U);
    }
    EXPECT_EQ(Param(Http("join/new"), "is_initiator"), "true");
}

// Joins alone, whose browsers never register a WebSocket, keep no room once
// the list is full and their time to register has passed; registered ones stay.
TEST_F(AppRTCServer, JoinsThatNeverRegisterDoNotKeepTheListFull) {
    constexpr std::int32_t Limit = 4;
    Server.AppRTC().MaxRooms = Limit;
    Server.AppRTC().RegisterTimeOut = 50;
    const std::string kept = Param(Http("join/kept"), "client_id");
    Register("K", "kept", kept);
    for (std::int32_t i = 1; i < Limit; ++i) {
        ASSERT_NE(Http("join/flood" + std::to_string(i)), MsgAppRTCFull) << i;
    }
    EXPECT_EQ(Http("join/next"), MsgAppRTCFull);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(Http("join/next"), MsgAppRTCFull);
    EXPECT_NE(Server.GetRoom("kept"), nullptr);
    EXPECT_EQ(Server.GetRoom("flood1"), nullptr);
}

// Joins, queued messages, registers, relays and byes of many rooms from many
// threads at once: room clients are freed by a bye while other threads look
// them up (run under the sanitizers to see a use after free).
TEST_F(AppRTCServer, RoomsChangedFromManyThreadsAtOnce) {
    constexpr int Threads = 8;
    constexpr int Rounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([this, t] {
            const std::string guid = "G" + std::to_string(t);
            for (int i = 0; i < Rounds; ++i) {
                // (Appended rather than "r" + text: g++ 12 warns wrongly on that here.)
                std::string room = "r";
                room += std::to_string(i % 3);
                std::string response;
                Server.DoHTTPRequest(nullptr, "join/" + room, {}, response);
                const std::string id = Param(response, "client_id");
                Server.DoHTTPRequest(nullptr, "message/" + room + "/" + id, "m", response);
                Server.DoRegisterClient(guid, room, id);
                Server.DoSendMessage(guid, R"({"cmd":"send","msg":"x"})");
                if (i % 5 == 0) Server.DoSendMessage(guid, MsgAppRTCByeCommand);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Rooms left empty by a bye go; the others stay.
    TqvtRoomList::TLocked rooms(Server.Rooms());
    EXPECT_LE(rooms->size(), 3U);
}

}  // namespace
}  // namespace qvt
