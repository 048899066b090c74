// The WebRTC signalling message (the "webrtc" member beside the JSON-RPC
// members) and the room counts kept by the signalling server.
#include "protocols/qvtWebSocket_Protocol_WebRTC_Message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_WebRTC.h"

namespace qvt {
namespace {

using Lines = std::vector<std::string>;

TEST(TqvtWSMessageWebRTC, ReadsThePayloadAndTheRoomOfARelay) {
    TqvtWSMessageWebRTC m;
    m.Read(R"({"jsonrpc":"2.0","method":"qvt@webrtc","params":{"channel":"room1","message":"m"},)"
           R"("webrtc":{"type":"offer","sdp":"v=0"},"id":3})");
    EXPECT_EQ(m.WebRTC(), R"({"type":"offer","sdp":"v=0"})");
    EXPECT_EQ(m.method(), "qvt@webrtc");
    EXPECT_EQ(m.Channel(), "room1");
    EXPECT_EQ(m.Text(), "m");
    EXPECT_EQ(m.id(), "3");
    EXPECT_FALSE(m.IsReading());
}

// Only a relay takes its room from "params": other methods decode as the
// default message does.
TEST(TqvtWSMessageWebRTC, DecodesParamsByMethod) {
    struct Row {
        const char* Method;
        const char* Channel;
        const char* Text;
    };
    const Row rows[] = {
        {"qvt@webrtc", "r", "t"},
        {"qvt@broadcast", "r", "t"},
        {"qvt@subscribe", "r", ""},
        {"app.call", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Method);
        TqvtWSMessageWebRTC m;
        m.Read(std::string(R"({"jsonrpc":"2.0","method":")") + row.Method +
               R"(","params":{"channel":"r","message":"t"}})");
        EXPECT_EQ(m.Channel(), row.Channel);
        EXPECT_EQ(m.Text(), row.Text);
        EXPECT_EQ(m.WebRTC(), "");
    }
}

// A second read on the same object empties the payload of the first.
TEST(TqvtWSMessageWebRTC, EachReadTakesItsOwnPayload) {
    TqvtWSMessageWebRTC m;
    m.Read(R"({"jsonrpc":"2.0","method":"qvt@webrtc","webrtc":{"candidate":"c1"}})");
    EXPECT_EQ(m.WebRTC(), R"({"candidate":"c1"})");
    m.Read(R"({"jsonrpc":"2.0","method":"qvt@webrtc"})");
    EXPECT_EQ(m.WebRTC(), "");
}

TEST(TqvtWSMessageWebRTC, RefusesTextThatIsNotJSONRPC) {
    for (const char* text : {"not json", R"({"webrtc":{"a":1}})", R"({"jsonrpc":"1.0"})"}) {
        SCOPED_TRACE(text);
        TqvtWSMessageWebRTC m;
        try {
            m.Read(text);
            ADD_FAILURE() << "no exception";
        } catch (const TqvtWSException& e) {
            EXPECT_STREQ(e.what(), "Error decoding message.");
        }
    }
}

// The payload comes first and makes the message a relay; an empty one, or
// "{}", is left out and leaves the method alone.
TEST(TqvtWSMessageWebRTC, WritesThePayloadFirst) {
    struct Row {
        const char* Name;
        const char* Method;
        const char* WebRTC;
        const char* Expected;
    };
    const Row rows[] = {
        {"payload", "qvt@webrtc", R"({"type":"answer","sdp":"v=0"})",
         R"({"webrtc":{"type":"answer","sdp":"v=0"},"jsonrpc":"2.0","method":"qvt@webrtc",)"
         R"("params":{"channel":"r"}})"},
        {"payload makes a relay", "qvt@other", R"({"candidate":"x"})",
         R"({"webrtc":{"candidate":"x"},"jsonrpc":"2.0","method":"qvt@webrtc",)"
         R"("params":{"channel":"r"}})"},
        {"empty object", "qvt@webrtc", "{}",
         R"({"jsonrpc":"2.0","method":"qvt@webrtc","params":{"channel":"r"}})"},
        {"no payload", "qvt@broadcast", "",
         R"({"jsonrpc":"2.0","method":"qvt@broadcast","params":{"channel":"r"}})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtWSMessageWebRTC m;
        m.DoEnterWrite(true);
        m.Setmethod(row.Method);
        m.SetChannel("r");
        m.SetWebRTC(row.WebRTC);
        EXPECT_EQ(m.Write(), row.Expected);
        // A write empties every field, the payload too.
        EXPECT_EQ(m.WebRTC(), "");
        EXPECT_EQ(m.method(), "");
    }
}

// What a relay reads is what the server writes on: the payload survives the
// trip unchanged.
TEST(TqvtWSMessageWebRTC, PayloadRoundTrips) {
    const std::string payload =
        R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n","list":[1,2,{"a":null}]})";
    TqvtWSMessageWebRTC in;
    in.Read(R"({"jsonrpc":"2.0","method":"qvt@webrtc","params":{"channel":"r"},"webrtc":)" +
            payload + "}");
    ASSERT_EQ(in.WebRTC(), payload);
    TqvtWSMessageWebRTC out;
    out.DoEnterWrite(true);
    out.SetChannel(in.Channel());
    out.SetWebRTC(in.WebRTC());
    TqvtWSMessageWebRTC back;
    back.Read(out.Write());
    EXPECT_EQ(back.WebRTC(), payload);
    EXPECT_EQ(back.method(), "qvt@webrtc");
    EXPECT_EQ(back.Channel(), "r");
}

// --- room counts ------------------------------------------------------------------

TEST(TWebRTCRooms, CountsEverySubscriptionOfARoom) {
    detail::TWebRTCRooms rooms;
    EXPECT_EQ(rooms.Join("_r", "A"), 1u);
    EXPECT_EQ(rooms.Join("_r", "B"), 2u);
    EXPECT_EQ(rooms.Join("_r", "C"), 3u);
    // Subscribing again raises the count again.
    EXPECT_EQ(rooms.Join("_r", "A"), 4u);
    EXPECT_EQ(rooms.Join("_s", "A"), 1u);
    EXPECT_EQ(rooms.Lines(), (Lines{"_r=4", "_s=1"}));
    EXPECT_EQ(rooms.MemberCount(), 3u);
}

TEST(TWebRTCRooms, DeleteDropsTheWholeEntry) {
    detail::TWebRTCRooms rooms;
    rooms.Join("_r", "A");
    rooms.Join("_r", "B");
    rooms.Delete("_r");
    rooms.Delete("_absent");
    EXPECT_EQ(rooms.Count("_r"), 0u);
    EXPECT_EQ(rooms.MemberCount(), 0u);
    EXPECT_EQ(rooms.Join("_r", "C"), 1u);
}

// A member that leaves deletes the entry of its last room and is taken out
// of its other rooms; a room it leaves empty loses its entry.
TEST(TWebRTCRooms, LeavingMembers) {
    struct Row {
        const char* Name;
        void (*Setup)(detail::TWebRTCRooms&);
        const char* Member;
        const char* LastRoom;
        Lines Expected;
    };
    const Row rows[] = {
        {"last room deleted though others are in it",
         [](detail::TWebRTCRooms& r) {
             r.Join("_r", "A");
             r.Join("_r", "B");
         },
         "A", "_r", Lines{}},
        {"other rooms keep their count while members stay",
         [](detail::TWebRTCRooms& r) {
             r.Join("_s", "A");
             r.Join("_s", "B");
             r.Join("_r", "A");
         },
         "A", "_r", Lines{"_s=2"}},
        {"a room left empty goes",
         [](detail::TWebRTCRooms& r) {
             r.Join("_s", "A");
             r.Join("_t", "A");
             r.Join("_r", "A");
         },
         "A", "_r", Lines{}},
        {"a room re-made after the member left it stays",
         [](detail::TWebRTCRooms& r) {
             r.Join("_r", "A");
             r.Delete("_r");
             r.Join("_r", "B");
         },
         "A", "_r", Lines{"_r=1"}},
        {"a member that never joined changes nothing",
         [](detail::TWebRTCRooms& r) { r.Join("_r", "B"); }, "A", "_r", Lines{"_r=1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        detail::TWebRTCRooms rooms;
        row.Setup(rooms);
        rooms.Leave(row.Member, row.LastRoom);
        EXPECT_EQ(rooms.Lines(), row.Expected);
        // Nothing is kept for the member that left.
        rooms.Leave("B", "");
        EXPECT_EQ(rooms.RoomCount(), 0u);
        EXPECT_EQ(rooms.MemberCount(), 0u);
    }
}

}  // namespace
}  // namespace qvt
