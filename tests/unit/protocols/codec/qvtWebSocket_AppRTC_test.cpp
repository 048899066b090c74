// The AppRTC room server's texts: which HTTP document is which (and the
// index error of a short one), the browser commands, the queued-message
// list a second browser reads back as JSON strings, the media constraints
// and the exact join reply.
#include "protocols/codec/qvtWebSocket_AppRTC.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/qvtJSON.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt::detail {
namespace {

// The first item picks the kind, the second is the room and the third the client. "join/abc/x/y"
// splits into four items, yet a join takes only "abc", so ClientId stays empty. A name that is not
// known leaves both ids empty even when items follow it, as "leave/abc" shows.
TEST(TAppRTCDocument, SplitsTheDocumentAtSlashes) {
    struct Row {
        const char* Name;
        const char* Document;
        TAppRTCDocumentKind Kind;
        const char* RoomId;
        const char* ClientId;
    };
    const Row rows[] = {
        {"ice servers", "iceservers", TAppRTCDocumentKind::IceServers, "", ""},
        {"join", "join/abc", TAppRTCDocumentKind::Join, "abc", ""},
        {"join, extra items ignored", "join/abc/x/y", TAppRTCDocumentKind::Join, "abc", ""},
        {"message", "message/abc/123", TAppRTCDocumentKind::Message, "abc", "123"},
        {"unknown", "leave/abc", TAppRTCDocumentKind::Other, "", ""},
        {"names compare exactly", "Join/abc", TAppRTCDocumentKind::Other, "", ""},
        {"empty", "", TAppRTCDocumentKind::Other, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const TAppRTCDocument document = ParseAppRTCDocument(row.Document);
        EXPECT_EQ(document.Kind, row.Kind);
        EXPECT_EQ(document.RoomId, row.RoomId);
        EXPECT_EQ(document.ClientId, row.ClientId);
    }
}

// The number in the error is the index of the first item that is missing. "join" has item 0 alone,
// so fetching the room fails at 1; "message/abc" has items 0 and 1, so the room is found and the
// client fails at 2.
TEST(TAppRTCDocument, ShortDocumentsFailWithTheListIndexError) {
    struct Row {
        const char* Document;
        const char* Error;
    };
    const Row rows[] = {
        {"join", "List index out of bounds (1)"},
        {"message", "List index out of bounds (1)"},
        {"message/abc", "List index out of bounds (2)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Document);
        try {
            (void)ParseAppRTCDocument(row.Document);
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "no error";
        } catch (const EListError& error) {
            EXPECT_STREQ(error.what(), row.Error);
        }
    }
}

TEST(TAppRTCCommand, ReadsTheBrowserCommands) {
    struct Row {
        const char* Name;
        const char* Text;
        TAppRTCCommandKind Kind;
        const char* RoomId;
        const char* ClientId;
    };
    // Four outcomes besides register are kept apart. Other is an object whose "cmd" is not known,
    // None an object without "cmd", and NotJSON a text that is not one whole object, which covers
    // arrays and the row that lacks its closing brace although its "cmd" could be read. A register
    // without ids is still a register, so a caller has to check for empty ids itself.
    const Row rows[] = {
        {"register", R"({"cmd":"register","roomid":"abc","clientid":"123"})",
         TAppRTCCommandKind::Register, "abc", "123"},
        {"register with blanks", R"( { "cmd" : "register" , "clientid" : "9", "roomid":"r" } )",
         TAppRTCCommandKind::Register, "r", "9"},
        {"register without ids", R"({"cmd":"register"})", TAppRTCCommandKind::Register, "", ""},
        {"send", R"({"cmd":"send","msg":"{\"type\":\"offer\"}"})", TAppRTCCommandKind::Send, "",
         ""},
        {"other command", R"({"cmd":"leave"})", TAppRTCCommandKind::Other, "", ""},
        {"no command", R"({"msg":"x"})", TAppRTCCommandKind::None, "", ""},
        {"empty object", "{}", TAppRTCCommandKind::None, "", ""},
        {"plain text", "hello", TAppRTCCommandKind::NotJSON, "", ""},
        {"array", R"(["cmd"])", TAppRTCCommandKind::NotJSON, "", ""},
        {"cut short", R"({"cmd":"send")", TAppRTCCommandKind::NotJSON, "", ""},
        {"empty", "", TAppRTCCommandKind::NotJSON, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const TAppRTCCommand command = ParseAppRTCCommand(row.Text);
        EXPECT_EQ(command.Kind, row.Kind);
        EXPECT_EQ(command.RoomId, row.RoomId);
        EXPECT_EQ(command.ClientId, row.ClientId);
    }
}

// The bye is matched as text, not as parsed JSON. The two false cases mean the same to a JSON
// parser: one has blanks after the colons, the other a single blank after the last brace.
TEST(TAppRTCCommand, OnlyTheExactByeIsABye) {
    EXPECT_TRUE(IsAppRTCByeCommand(R"({"cmd":"send","msg":"{\"type\":\"bye\"}"})"));
    EXPECT_FALSE(IsAppRTCByeCommand(R"({"cmd": "send", "msg": "{\"type\": \"bye\"}"})"));
    EXPECT_FALSE(IsAppRTCByeCommand(R"({"cmd":"send","msg":"{\"type\":\"bye\"}"} )"));
    EXPECT_STREQ(MsgAppRTCByeNotice, R"({"msg":"{\"type\":\"bye\"}","error":""})");
}

TEST(TAppRTCMessages, ListsReadBackAsTheQueuedStrings) {
    const std::vector<std::vector<std::string>> rows = {
        {},
        {R"({"type":"offer","sdp":"v=0\r\n"})"},
        {"a", R"(back\slash)", "quote\"d", "line\nbreak\x01"},
    };
    // This loop proves that each list parses and keeps its count, the empty list included. The
    // exact escaping is checked by the comparisons after the loop.
    for (const auto& items : rows) {
        const std::string list = AppRTCMessagesJSONList(items);
        SCOPED_TRACE(list);
        TqvtJSON document;
        // The list is wrapped in an object so that the array can be fetched by name.
        document.Read(R"({"messages": )" + list + "}");
        const auto member = document.GetNode("messages");
        // ASSERT rather than EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(member);
        const auto array = member->GetJSONObject();
        ASSERT_TRUE(array);
        ASSERT_EQ(array->GetCount(), items.size());
    }
    EXPECT_EQ(AppRTCMessagesJSONList({}), "[]");
    EXPECT_EQ(AppRTCMessagesJSONList({"a\"b", "c\\d"}), R"(["a\"b","c\\d"])");
    // A raw control character would end the second browser's JSON parse.
    EXPECT_EQ(AppRTCMessagesJSONList({"a\nb"}), R"(["a\u000Ab"])");
}

// The line end follows each server, the last one too, so an empty list gives an empty text and not
// a blank line.
TEST(TAppRTCText, IceServersAreLinesEndingInCRLF) {
    EXPECT_EQ(AppRTCIceServersText({"stun:a:3478", "turn:b"}), "stun:a:3478\r\nturn:b\r\n");
    EXPECT_EQ(AppRTCIceServersText({}), "");
}

// The backslashes before the quotes are part of the result: the text is meant to sit inside a JSON
// string, as "media_constraints" in the join reply shows. Width and height appear only with video
// on, so the 1 and 1 of the second call leave no trace.
TEST(TAppRTCText, MediaConstraints) {
    EXPECT_EQ(AppRTCMediaConstraintsText(true, false, 1280, 720),
              R"({\"audio\": true, \"video\": false})");
    EXPECT_EQ(AppRTCMediaConstraintsText(false, false, 1, 1),
              R"({\"audio\": false, \"video\": false})");
    EXPECT_EQ(AppRTCMediaConstraintsText(true, true, 1280, 720),
              R"({\"audio\": true, \"video\": {\"optional\": [{\"minWidth\": \"1280\"}, )"
              R"({\"minHeight\": \"720\"}], \"mandatory\": {}}})");
}

// Hour, minute and second take two digits each and the milliseconds three, padded with zeros: 9,
// 5, 7, 42 becomes 09 05 07 042. The time part is therefore nine characters long, and the suffix
// follows without a separator.
TEST(TAppRTCText, ClientIdIsTheTimeThenTheSuffix) {
    EXPECT_EQ(AppRTCClientIdText(9, 5, 7, 42, ""), "090507042");
    EXPECT_EQ(AppRTCClientIdText(23, 59, 59, 999, "0123"), "2359599990123");
}

TEST(TAppRTCJoinReply, IsTheExactText) {
    TAppRTCJoinValues values;
    values.IsInitiator = true;
    values.RoomLink = "https://h/r/";
    values.RoomId = "abc";
    values.ClientId = "123";
    // Messages is ready-made JSON and lands in the reply without quotes round it, so it must
    // already be a valid array, as AppRTCMessagesJSONList writes it.
    values.Messages = R"(["x\"y"])";
    values.WebSocketURL = "wss://h/ws";
    // The sizes do not matter here because video is off. The result goes between quotes as it
    // stands; escaping it again would double its backslashes.
    values.MediaConstraints = AppRTCMediaConstraintsText(true, false, 0, 0);
    const std::string expected =
        R"({"params": {"is_initiator": "true", "room_link": "https://h/r/abc", )"
        R"("version_info": "{\"gitHash\": \"20cdd7652d58c9cf47ef92ba0190a5505760dc05\", )"
        R"(\"branch\": \"master\", \"time\": \"Fri Mar 9 17:06:42 2019 +0100\"}", )"
        R"("messages": ["x\"y"], "error_messages": [], "client_id": "123", )"
        R"("ice_server_transports": "", "bypass_join_confirmation": "false", )"
        R"("wss_url": "wss://h/ws", "media_constraints": "{\"audio\": true, \"video\": false}", )"
        R"("include_loopback_js": "", "is_loopback": "false", "offer_options": "{}", )"
        R"("pc_constraints": "{\"optional\": []}", )"
        R"("pc_config": "{\"rtcpMuxPolicy\": \"require\", \"bundlePolicy\": \"max-bundle\", )"
        R"(\"iceServers\": []}", "wss_post_url": "", "ice_server_url": "/iceservers", )"
        R"("warning_messages": [], "room_id": "abc", "include_rtstats_js": ""}, )"
        R"("result": "SUCCESS"})";
    EXPECT_EQ(AppRTCJoinReplyText(values), expected);
}

TEST(TAppRTCJoinReply, HostileRoomIdCannotAddMembers) {
    TAppRTCJoinValues values;
    // Written without escaping, the quote after the "a" would end the room id and the rest would
    // become a second "is_initiator" member.
    values.RoomId = R"(a", "is_initiator": "true)";
    const std::string reply = AppRTCJoinReplyText(values);
    EXPECT_NE(reply.find(R"("room_id": "a\", \"is_initiator\": \"true")"), std::string::npos)
        << reply;
    TqvtJSON document;
    document.Read(reply);
    const auto params = document.GetNode("params");
    ASSERT_TRUE(params);
    // Twenty is the number of members under "params" in the exact text of the previous test. A
    // member added to the reply has to be counted here too.
    EXPECT_EQ(params->GetJSONObject()->GetCount(), 20U);
}

}  // namespace
}  // namespace qvt::detail
