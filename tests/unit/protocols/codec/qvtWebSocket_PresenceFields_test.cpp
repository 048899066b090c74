// The presence wire format: the value marker, JSON escapes, the members each
// method carries and their order, marking of a whole message, and reading
// back what was written (also for values that look like JSON).
#include "protocols/codec/qvtWebSocket_PresenceFields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt::detail {
namespace {

std::string WriteText(const TPresenceFields& fields, bool encode) {
    TqvtJSON root;
    WritePresence(fields, encode, root);
    return root.GetText();
}

// Errors from the JSON parser and from ReadPresence both reach the caller, which the tests of bad
// input rely on.
TPresenceFields ReadText(const std::string& text) {
    TqvtJSON root;
    root.Read(text);
    TPresenceFields fields;
    ReadPresence(root, fields);
    return fields;
}

// Fills everything whatever the method, so an object that a method should not carry would show up
// in the written text. The second member has an empty info, which has to be written as "".
TPresenceFields Full(const std::string& method) {
    TPresenceFields f;
    f.Fmethod = method;
    f.Fid = "7";
    f.Member = {"m1", "Ann", "here"};
    f.ChannelName = "c1";
    f.MsgText = "hello";
    f.ErrorCode = 11;
    f.ErrorText = "Subscription already exists.";
    f.Members = {{"m1", "Ann", "here"}, {"m2", "Bob", ""}};
    return f;
}

TEST(PresenceMarker, EncodesAndDecodesOnlyALeadingExactMarker) {
    struct TRow {
        const char* Name;
        std::string Input;
        std::string Encoded;
        std::string Decoded;
    };
    // Encoding leaves a value alone that already begins with the marker, so encoding twice is the
    // same as once. The price is that plain text with that beginning cannot be told from an
    // encoded value. The marker counts only in its exact case and at the very start; otherwise the
    // value is text, which is encoded whole and decoded to itself.
    const std::vector<TRow> rows = {
        {"plain", "abc", "qvt@b64:YWJj", "abc"},
        {"already marked stays", "qvt@b64:YWJj", "qvt@b64:YWJj", "abc"},
        {"marker in other case is text", "QVT@B64:YWJj", "qvt@b64:UVZUQEI2NDpZV0pq",
         "QVT@B64:YWJj"},
        {"marker further on is text", "x qvt@b64:YWJj",
         "qvt@b64:eCBxdnRAYjY0OllXSmo=", "x qvt@b64:YWJj"},
        {"utf-8 bytes", "\xC3\xA9", "qvt@b64:w6k=", "\xC3\xA9"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(EncodeB64Prefixed(row.Input), row.Encoded);
        EXPECT_EQ(DecodeB64Prefixed(row.Input), row.Decoded);
    }
}

TEST(PresenceFields, UnescapesJSONStrings) {
    struct TRow {
        const char* Name;
        std::string Wire;
        std::string Text;
    };
    const std::vector<TRow> rows = {
        {"no escapes", "plain", "plain"},
        {"simple escapes", R"(a\"b\\c\/d\n\t\r\b\f)", "a\"b\\c/d\n\t\r\b\f"},
        {"bmp code unit", R"(\u00e9\u20AC)", "\xC3\xA9\xE2\x82\xAC"},
        {"surrogate pair", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", R"(\uD83Dx)", "\xEF\xBF\xBDx"},
        {"lone low surrogate", R"(\uDE00)", "\xEF\xBF\xBD"},
        {"short unicode escape", R"(\u12)",
         "\xEF\xBF\xBD"
         "12"},
        {"unknown escape", R"(\q)", "\xEF\xBF\xBD"},
        {"trailing backslash", "a\\", "a\xEF\xBF\xBD"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(UnescapeJSONText(row.Wire), row.Text);
    }
}

// Each method writes its objects in its own order; unknown methods only the envelope.
TEST(PresenceFields, WritesTheObjectsOfEachMethodInOrder) {
    const std::string member = R"("member":{"id":"m1","name":"Ann","info":"here"})";
    const std::string channel = R"("channel":{"name":"c1"})";
    const std::string message = R"("message":{"text":"hello"})";
    const std::string error = R"("error":{"code":11,"text":"Subscription already exists."})";
    const std::string members =
        R"("members":[{"id":"m1","name":"Ann","info":"here"},{"id":"m2","name":"Bob","info":""}])";
    struct TRow {
        const char* Method;
        std::string Body;
    };
    // The order is part of the format and differs by method: the member comes before the channel
    // when a member joins or leaves a channel, and after it elsewhere.
    const std::vector<TRow> rows = {
        {PresenceMethodSession, message},
        {PresenceMethodMemberNew, member},
        {PresenceMethodMemberRemove, member},
        {PresenceMethodChannelMemberNew, member + "," + channel},
        {PresenceMethodChannelMemberRemove, member + "," + channel},
        {PresenceMethodPublishMsg, message + "," + channel + "," + member},
        {PresenceMethodGetMembers, channel + "," + member},
        {PresenceMethodSendMembers, channel + "," + member + "," + members},
        {PresenceMethodChannelInvitation, channel + "," + member + "," + members},
        {PresenceMethodErrorMemberChannel, error + "," + channel + "," + member},
        {PresenceMethodErrorPublishMsg, error + "," + message + "," + channel + "," + member},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Method);
        // The id always closes the text, after the objects of the method.
        EXPECT_EQ(WriteText(Full(row.Method), false),
                  std::string(R"({"jsonrpc":"2.0","method":")") + row.Method + "\"," + row.Body +
                      R"(,"id":"7"})");
    }
    EXPECT_EQ(WriteText(Full(PresenceMethodAcknowledgment), false),
              R"({"jsonrpc":"2.0","method":"qvt@presence@acknowledgment","id":"7"})");
    // An unknown method loses even its "method" member, while the acknowledgment keeps it.
    EXPECT_EQ(WriteText(Full("qvt@presence@other"), false), R"({"jsonrpc":"2.0","id":"7"})");
    TPresenceFields noId = Full(PresenceMethodMemberNew);
    // An empty id leaves the member out, it is not written as "". Clearing the list changes
    // nothing, as this method does not carry one.
    noId.Fid.clear();
    noId.Members.clear();
    EXPECT_EQ(WriteText(noId, false),
              R"({"jsonrpc":"2.0","method":"qvt@presence@member@new",)" + member + "}");
    TPresenceFields empty = Full(PresenceMethodSendMembers);
    empty.Members.clear();
    // A method that carries the list writes it even when it is empty.
    EXPECT_NE(WriteText(empty, false).find(R"("members":[])"), std::string::npos);
}

TEST(PresenceFields, MarkingCoversEveryNonEmptyStringButJsonrpc) {
    TPresenceFields f = Full(PresenceMethodErrorPublishMsg);
    // An empty string stays "" and gets no marker; this info is the case for it.
    f.Member.Info.clear();
    EXPECT_EQ(
        WriteText(f, true),
        R"({"jsonrpc":"2.0","method":"qvt@b64:cXZ0QHByZXNlbmNlQGVycm9yQHB1Ymxpc2hAbXNn",)"
        R"("error":{"code":11,"text":"qvt@b64:U3Vic2NyaXB0aW9uIGFscmVhZHkgZXhpc3RzLg=="},)"
        R"("message":{"text":"qvt@b64:aGVsbG8="},"channel":{"name":"qvt@b64:YzE="},)"
        R"("member":{"id":"qvt@b64:bTE=","name":"qvt@b64:QW5u","info":""},"id":"qvt@b64:Nw=="})");
    // The marked text reads back to the same fields.
    EXPECT_EQ(ReadText(WriteText(f, true)), [&] {
        TPresenceFields expected = f;
        // The error method does not write the member list, so it comes back empty although f has
        // it filled.
        expected.Members.clear();
        return expected;
    }());
}

TEST(PresenceFields, ReadsWhatItWroteAlsoForHostileTexts) {
    const std::vector<std::string> texts = {
        "{\"x\":1}",         "[1,2]",    "\"quoted", "back\\slash", "line\nbreak",
        "\xC3\xA9t\xC3\xA9", "qvt@b64:", "",         "\x01\x1F",    "#not a comment"};
    for (const bool encode : {false, true}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text + (encode ? " marked" : ""));
            // This method carries channel, member and list, so each text is tried in all three
            // places. It carries no error and no message, which is why those are cleared below:
            // they would read back empty and differ from f.
            TPresenceFields f = Full(PresenceMethodSendMembers);
            f.Member = {text, text, text};
            f.ChannelName = text;
            f.Members = {{text, "n", text}};
            f.ErrorCode = 0;
            f.ErrorText.clear();
            f.MsgText.clear();
            // Written and read before the marker case is skipped, so even that text has to pass
            // without an exception.
            TPresenceFields back = ReadText(WriteText(f, encode));
            // A value that begins with the marker is sent as it stands and so
            // reads back decoded: the marker is the protocol's, in either mode.
            if (text.starts_with(PresenceB64Marker)) continue;
            EXPECT_EQ(back, f);
        }
    }
}

TEST(PresenceFields, ReadingNeedsVersion2AndAnIntegerCode) {
    struct TRow {
        const char* Name;
        std::string Text;
    };
    const std::vector<TRow> bad = {
        {"no jsonrpc", R"({"method":"qvt@presence@member@new"})"},
        {"version 1.0", R"({"jsonrpc":"1.0","method":"qvt@presence@member@new"})"},
        {"not json", "hello"},
        {"empty", ""},
    };
    // A missing version, a wrong one and a text that is not JSON end in the same error, so the
    // caller cannot tell them apart by its message.
    for (const TRow& row : bad) {
        SCOPED_TRACE(row.Name);
        try {
            static_cast<void>(ReadText(row.Text));
            ADD_FAILURE() << "read succeeded";
        } catch (const TqvtWSException& e) {
            EXPECT_STREQ(e.what(), "Error decoding message.");
        }
    }
    // A code that is no number fails with the conversion error instead. Neither this text nor the
    // next has a method, and reading does not ask for one.
    EXPECT_THROW(static_cast<void>(ReadText(R"({"jsonrpc":"2.0","error":{"code":"x"}})")),
                 EConvertError);
    EXPECT_EQ(ReadText(R"({"jsonrpc":"2.0","error":{"code":-4,"text":"t"}})").ErrorCode, -4);
}

TEST(PresenceFields, ReadsWhateverIsPresentAndSkipsOddItems) {
    // Reading does not check the method or which objects belong to it. The marker is handled value
    // by value, so a marked id and a plain name can share an object. In the list 1, "x" and null
    // are passed over, and the objects are kept in their order with absent fields empty.
    const TPresenceFields f = ReadText(
        R"({"jsonrpc":"2.0","method":"anything","member":{"id":"qvt@b64:bTE=","name":"N"},)"
        R"("channel":{"name":"c"},"members":[1,"x",{"id":"a"},null,{"id":"qvt@b64:Yg=="}],"id":5})");
    EXPECT_EQ(f.Fmethod, "anything");
    EXPECT_EQ(f.Member, (TPresenceMemberFields{"m1", "N", ""}));
    EXPECT_EQ(f.ChannelName, "c");
    // A numeric id is kept as its text.
    EXPECT_EQ(f.Fid, "5");
    EXPECT_EQ(f.Members, (std::vector<TPresenceMemberFields>{{"a", "", ""}, {"b", "", ""}}));
}

TEST(PresenceFields, AcknowledgmentIsNeverMarked) {
    // Here the method and id stay plain, whereas WritePresence with encoding on would mark both.
    // The quote in the id is still escaped, so the text remains valid JSON.
    EXPECT_EQ(PresenceAcknowledgmentText("a\"b"),
              R"({"jsonrpc":"2.0","method":"qvt@presence@acknowledgment","id":"a\"b"})");
}

TEST(PresenceFields, ErrorTextsByCode) {
    // A code without a text of its own, here 4, 6 and 30, gives an empty string and no error. The
    // texts are compared exactly, and "Channel not exists" has no full stop.
    const std::vector<std::pair<std::int32_t, std::string>> rows = {
        {1, "Member already exists."},
        {2, "Create New Member request has been denied."},
        {3, "Member not exists."},
        {5, "Channel not exists"},
        {6, ""},
        {10, "Create Subscription request has been denied."},
        {11, "Subscription already exists."},
        {12, "Subscription not exists."},
        {20, "Publish Message request has been denied."},
        {30, ""},
        {4, ""},
    };
    for (const auto& [code, text] : rows) {
        SCOPED_TRACE(code);
        EXPECT_EQ(PresenceErrorText(code), text);
    }
}

}  // namespace
}  // namespace qvt::detail
