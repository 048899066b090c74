/*
 * Checks how WAMP messages, JSON arrays led by a numeric type, turn into a flat set of text fields
 * and back. ReadText parses a text and fills the fields through ReadWAMP, WriteText builds the
 * array through WriteWAMP, and Set lists the filled fields so that a whole message is compared at
 * once. The tests take each direction alone with tables of rows, then the rule that embeds a field
 * as JSON or quotes it, then a read, write and second read in a row. The JSON check applied to
 * written messages has its own table of accepted and refused texts.
 */
#include "protocols/codec/qvtWebSocket_WAMPMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/qvtJSON.h"
#include "protocols/codec/qvtWebSocket_PresenceFields.h"

namespace qvt {
namespace {

using detail::TWAMPFields;

// FEvent is filled before the read, so a reader that merely assigned the positions it finds would
// leave that value behind. A text such as [5,"t"] would then show an extra Event line in the
// comparison.
TWAMPFields ReadText(const std::string& text) {
    TqvtJSON root;
    root.Read(text);
    TWAMPFields fields;
    fields.FEvent = "left over";  // every read starts from empty fields
    detail::ReadWAMP(root, fields);
    return fields;
}

// The document already holds an object when the writer gets it. A writer that added its items to
// the existing content would leave the stale member in the returned text and fail the exact
// comparisons.
std::string WriteText(const TWAMPFields& fields) {
    TqvtJSON root;
    root.Read("{\"stale\":1}");  // the writer replaces what the document held
    detail::WriteWAMP(fields, root);
    return root.GetText();
}

/// The fields as "name=value" lines, only those that are set, for comparison.
std::vector<std::string> Set(const TWAMPFields& f) {
    // Lines come out in the fixed order of the calls below and the vectors are compared item by
    // item, so an expected row has to list its fields in this same order.
    std::vector<std::string> out;
    const auto line = [&out](const char* name, const std::string& value) {
        std::string text(name);
        text += '=';
        text += value;
        out.push_back(std::move(text));
    };
    // The type skips the emptiness check because 0 is a real type, the welcome message, and -1
    // stands for an unreadable one. Both have to be visible in a comparison.
    line("TypeId", std::to_string(f.FTypeId));
    // An empty field counts as unset, so an empty string and a missing position look alike here:
    // [8,"t",""] lists just TypeId and TopicUri.
    const auto put = [&line](const char* name, const std::string& value) {
        if (!value.empty()) line(name, value);
    };
    put("SessionId", f.FSessionId);
    put("ProtocolVersion", f.FProtocolVersion);
    put("ServerIdent", f.FServerIdent);
    put("Prefix", f.FPrefix);
    put("PrefixURI", f.FPrefixURI);
    put("CallId", f.FCallId);
    put("ProcUri", f.FProcUri);
    put("Arguments", f.FArguments);
    put("CallResult", f.FCallResult);
    put("ErrorURI", f.FErrorURI);
    put("ErrorDesc", f.FErrorDesc);
    put("ErrorDetails", f.FErrorDetails);
    put("TopicUri", f.FTopicUri);
    put("Event", f.FEvent);
    put("Exclude", f.FExclude);
    put("Eligible", f.FEligible);
    return out;
}

// Each type reads its positions as texts; objects and arrays give their JSON
// text, string values are decoded.
TEST(WAMPMessage, ReadsThePositionsOfEachType) {
    struct Row {
        const char* Name;
        std::string Text;
        std::vector<std::string> Fields;
    };
    const Row rows[] = {
        {"welcome",
         R"([0,"G",1,"Teslowen 4.4.6"])",
         {"TypeId=0", "SessionId=G", "ProtocolVersion=1", "ServerIdent=Teslowen 4.4.6"}},
        {"prefix",
         R"([1,"calc","http://x/calc#"])",
         {"TypeId=1", "Prefix=calc", "PrefixURI=http://x/calc#"}},
        {"call reads its first argument only",
         R"([2,"7","http://x/add",[1,2],3])",
         {"TypeId=2", "CallId=7", "ProcUri=http://x/add", "Arguments=[1,2]"}},
        {"call without arguments",
         R"([2,"7","http://x/add"])",
         {"TypeId=2", "CallId=7", "ProcUri=http://x/add"}},
        {"call id is decoded",
         R"([2,"a\"b\\c\u00e9","p",null])",
         {"TypeId=2", "CallId=a\"b\\c\xC3\xA9", "ProcUri=p", "Arguments=null"}},
        {"call result", R"([3,"7",{"a":1}])", {"TypeId=3", "CallId=7", "CallResult={\"a\":1}"}},
        {"call error",
         R"([4,"7","u","d",{"x":[]}])",
         {"TypeId=4", "CallId=7", "ErrorURI=u", "ErrorDesc=d", "ErrorDetails={\"x\":[]}"}},
        {"subscribe", R"([5,"t"])", {"TypeId=5", "TopicUri=t"}},
        {"unsubscribe", R"([6,"t"])", {"TypeId=6", "TopicUri=t"}},
        {"publish",
         R"([7,"t","e",["X"],["Y"]])",
         {"TypeId=7", "TopicUri=t", "Event=e", "Exclude=[\"X\"]", "Eligible=[\"Y\"]"}},
        {"event with a number", R"([8,"t",5])", {"TypeId=8", "TopicUri=t", "Event=5"}},
        {"progress result", R"([1000,"7","p"])", {"TypeId=1000", "CallId=7", "CallResult=p"}},
        {"cancellation", R"([1001,"7"])", {"TypeId=1001", "CallId=7"}},
        {"unknown type reads no field", R"([42,"a","b"])", {"TypeId=42"}},
        {"smallest type id", R"([-2147483648,"a"])", {"TypeId=-2147483648"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(Set(ReadText(row.Text)), row.Fields);
    }
}

// Without a leading JSON integer within 32 bits there is no type: -1, no field.
TEST(WAMPMessage, UnreadableTypeIdReadsNothing) {
    // The limits are tight: 2147483648 is one above the largest 32-bit integer, and -2147483649 is
    // one below the smallest, which the table above accepts. 2e0 equals two but is not written as
    // an integer, and the object with the key 0 shows that a member name does not pass for an
    // array index.
    const char* texts[] = {
        R"(["x",1])",
        R"([])",
        R"({"0":2})",
        R"([2.5,"a"])",
        R"([2e0,"a"])",
        R"([true,1])",
        R"([null,"a"])",
        R"([[2],"a"])",
        R"([2147483648,"a"])",
        R"([-2147483649])",
        R"([99999999999999999999999,"a"])",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // A single expected line also proves that the other fields are empty, including the FEvent
        // that ReadText fills beforehand.
        EXPECT_EQ(Set(ReadText(text)), std::vector<std::string>{"TypeId=-1"});
    }
}

TEST(WAMPMessage, WritesTheArrayOfEachType) {
    struct Row {
        const char* Name;
        TWAMPFields Fields;
        std::string Text;
    };
    // Builds the fields of one row: fill sets what the row is about and the rest keeps its
    // default, so the rows also pin down what the writer does with unset fields.
    const auto make = [](std::int32_t type, auto&& fill) {
        TWAMPFields f;
        f.FTypeId = type;
        fill(f);
        return f;
    };
    // Unset fields are not treated alike. Arguments, call result and the event of a publish become
    // the string "null", whereas the event of type 8 and an unset Eligible become an empty string.
    // Error details are the one item left out entirely, which makes that array four items long
    // instead of five.
    const Row rows[] = {
        // The version is always 1 and the identity the library's, whatever the fields hold.
        {"welcome",
         make(0,
              [](TWAMPFields& f) {
                  f.FSessionId = "G";
                  f.FProtocolVersion = "7";
                  f.FServerIdent = "other";
              }),
         R"([0,"G",1,"Teslowen 4.4.6"])"},
        {"prefix",
         make(1,
              [](TWAMPFields& f) {
                  f.FPrefix = "p";
                  f.FPrefixURI = "u";
              }),
         R"([1,"p","u"])"},
        {"call with empty arguments",
         make(2,
              [](TWAMPFields& f) {
                  f.FCallId = "c";
                  f.FProcUri = "p";
              }),
         R"([2,"c","p","null"])"},
        {"call result embeds an array",
         make(3,
              [](TWAMPFields& f) {
                  f.FCallId = "7";
                  f.FCallResult = "[1,2]";
              }),
         R"([3,"7",[1,2]])"},
        {"empty call result is the text null", make(3, [](TWAMPFields& f) { f.FCallId = "7"; }),
         R"([3,"7","null"])"},
        {"progress result",
         make(1000,
              [](TWAMPFields& f) {
                  f.FCallId = "7";
                  f.FCallResult = "{\"p\":1}";
              }),
         R"([1000,"7",{"p":1}])"},
        {"call error without details",
         make(4,
              [](TWAMPFields& f) {
                  f.FCallId = "7";
                  f.FErrorURI = "u";
                  f.FErrorDesc = "d";
              }),
         R"([4,"7","u","d"])"},
        {"call error with details",
         make(4,
              [](TWAMPFields& f) {
                  f.FCallId = "7";
                  f.FErrorURI = "u";
                  // An empty description still takes its place in the array. Were it skipped, the
                  // details would move from index 4 to index 3 and be read back as the
                  // description.
                  f.FErrorDesc = "";
                  f.FErrorDetails = "x";
              }),
         R"([4,"7","u","","x"])"},
        {"subscribe", make(5, [](TWAMPFields& f) { f.FTopicUri = "t"; }), R"([5,"t"])"},
        {"unsubscribe", make(6, [](TWAMPFields& f) { f.FTopicUri = "t"; }), R"([6,"t"])"},
        {"publish",
         make(7,
              [](TWAMPFields& f) {
                  f.FTopicUri = "t";
                  // FExclude holds array text and is embedded as [], while the unset FEligible
                  // after it becomes an empty string.
                  f.FExclude = "[]";
              }),
         R"([7,"t","null",[],""])"},
        {"event",
         make(8,
              [](TWAMPFields& f) {
                  f.FTopicUri = "t";
                  f.FEvent = "{\"x\":1}";
              }),
         R"([8,"t",{"x":1}])"},
        {"event with empty event", make(8, [](TWAMPFields& f) { f.FTopicUri = "t"; }),
         R"([8,"t",""])"},
        {"cancellation", make(1001, [](TWAMPFields& f) { f.FCallId = "c"; }), R"([1001,"c"])"},
        {"unknown type", make(42, [](TWAMPFields& f) { f.FCallId = "c"; }), R"([42])"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(WriteText(row.Fields), row.Text);
    }
}

// The string rule: JSON text is embedded, anything else becomes a string. A
// text that only looks like JSON, or holds quotes, cannot break the array or
// add items to it.
TEST(WAMPMessage, ItemTextKeepsTheMessageWellFormed) {
    struct Row {
        const char* Name;
        std::string Text;
        std::string Item;
    };
    // Being valid JSON is not enough to be embedded: 5 and null are valid and still come out
    // quoted, since embedding is for one complete object or array. The text {},"x" begins like an
    // object but goes on after it, so the whole of it becomes one string instead of adding a
    // second item.
    const Row rows[] = {
        {"object", R"({"a":[1,true,null]})", R"({"a":[1,true,null]})"},
        {"array", "[1,2]", "[1,2]"},
        {"plain", "hello", R"("hello")"},
        {"the word null", "null", R"("null")"},
        {"a number", "5", R"("5")"},
        {"empty", "", R"("")"},
        {"text that looks escaped", R"(a\"b\u00e9)", R"("a\\\"b\\u00e9")"},
        {"bare quotes", R"(say "hi")", R"("say \"hi\"")"},
        {"lone backslash", "a\\", R"("a\\")"},
        {"control character", "a\tb", R"("a\tb")"},
        {"broken object", "{bad", R"("{bad")"},
        {"unterminated array", "[1,", R"("[1,")"},
        {"trailing item", R"({},"x")", R"("{},\"x\"")"},
        {"two values", "[1] [2]", R"("[1] [2]")"},
        {"escaped object from a string", R"({\"x\":1})", R"("{\\\"x\\\":1}")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string item = detail::WAMPItemText(row.Text);
        EXPECT_EQ(item, row.Item);
        EXPECT_TRUE(detail::IsJSONText(item));
        TWAMPFields f;
        // The item is checked inside a message as well as alone, because text can be harmless by
        // itself and still disturb the array around it.
        f.FTypeId = detail::WAMPEvent;
        f.FTopicUri = "t";
        f.FEvent = row.Text;
        const std::string text = WriteText(f);
        EXPECT_TRUE(detail::IsJSONText(text)) << text;
        EXPECT_EQ(ReadText(text).FTopicUri, "t");
    }
}

// What the application answers or publishes is what the client reads: a
// JSON reader decoding the item gets the text back, and so does our own read.
TEST(WAMPMessage, ResultAndEventTextsReachTheClientUnchanged) {
    const std::string texts[] = {
        R"(C:\new)", R"(C:\dir\)",           R"(say "hi")", R"(a\"b)",   "tab\there", "line\nfeed",
        R"(\u0041)", "\xC3\xA9\xE2\x82\xAC", "null",        "{not json", R"(x/y)",
    };
    // The pointer to member lets one loop fill and read back a different field for each type. Both
    // result types share FCallResult.
    struct TKind {
        const char* Name;
        std::int32_t TypeId;
        std::string TWAMPFields::*Field;
    };
    const TKind kinds[] = {
        {"call result", detail::WAMPCallResult, &TWAMPFields::FCallResult},
        {"progress result", detail::WAMPCallProgressResult, &TWAMPFields::FCallResult},
        {"event", detail::WAMPEvent, &TWAMPFields::FEvent},
    };
    const std::string callId = "7";
    const std::string topic = "t";
    for (const TKind& kind : kinds) {
        SCOPED_TRACE(kind.Name);
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            TWAMPFields f;
            f.FTypeId = kind.TypeId;
            // Call ID and topic are both set for each kind. The writer takes the one its type
            // uses, so the array has three items either way.
            f.FCallId = callId;
            f.FTopicUri = topic;
            f.*kind.Field = text;
            const std::string wire = WriteText(f);
            ASSERT_TRUE(detail::IsJSONText(wire)) << wire;
            TqvtJSON root;
            root.Read(wire);
            // A text that escaped from its string would change the item count. This must hold
            // before going on, as the next line reaches for index 2.
            ASSERT_EQ(root.GetCount(), 3U) << wire;
            // Decodes the raw item without ReadWAMP, so a mistake made alike in the writer and in
            // our own reader would still be noticed.
            EXPECT_EQ(detail::UnescapeJSONText(root.GetItem(2)->GetValue()), text) << wire;
            EXPECT_EQ(ReadText(wire).*kind.Field, text) << wire;
        }
    }
}

TEST(WAMPMessage, ChecksJSONTextStrictly) {
    const char* valid[] = {
        "0",         "-0.5e+3",    R"("")", R"("\u00E9\n\/")",
        "true",      " [ ] ",      "{}",    R"({"a":{"b":[1,"x",null]}})",
        "\t\r\n1\n", "[[[[[]]]]]", "-1E-2",
    };
    // Several of these are forms that lenient parsers let through: a leading zero, a trailing
    // comma, a comment, single quotes, or a raw tab inside a string where the escape \t is
    // required.
    const char* invalid[] = {
        "",        " ",          "[1,2",    "[1,]",      "{\"a\":}", "{\"a\" 1}", "{a:1}",
        "01",      "1.",         ".5",      "+1",        "1e",       "tru",       "nul",
        "[1] [2]", "\"a",        "\"\\x\"", "\"\\u12\"", "\"a\tb\"", "# c\n1",    "[1 2]",
        "NaN",     "{\"a\":1,}", "{,}",     "'a'",
    };
    for (const char* text : valid) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(detail::IsJSONText(text));
    }
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(detail::IsJSONText(text));
    }
    // Nesting is bounded like the document reader's.
    const std::size_t depth = TqvtJSON::MaxDepth;
    // Both strings have matching brackets, so depth alone decides: MaxDepth levels pass and one
    // more is refused.
    EXPECT_TRUE(detail::IsJSONText(std::string(depth, '[') + std::string(depth, ']')));
    EXPECT_FALSE(detail::IsJSONText(std::string(depth + 1, '[') + std::string(depth + 1, ']')));
}

// Whatever a well-formed message carries comes back unchanged through a
// write and a read, so a PUBLISH relays its event as it came.
TEST(WAMPMessage, RoundTripsWhatItReads) {
    // No welcome message is listed, because the writer sets its version and identity itself and
    // would not return other values.
    const char* texts[] = {
        R"([2,"c\"1","http://x/p#f",{"deep":[1,{"k":"v\\"}]}])",
        R"([3,"7","a\u00e9\n"])",
        R"([4,"7","u","d",[1,"two"]])",
        R"([7,"t",{"x":1},["A"],[]])",
        R"([8,"t","{not json"])",
        R"([1000,"7",12.5])",
        R"([1,"p","u"])",
        R"([1001,"z"])",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The fields are compared rather than the wire texts, which may differ: 12.5 is read as
        // text and written as "12.5" in quotes, yet the second read gives the same field.
        const TWAMPFields first = ReadText(text);
        const std::string written = WriteText(first);
        EXPECT_TRUE(detail::IsJSONText(written)) << written;
        TWAMPFields second = ReadText(written);
        // Numbers come back as strings of the same text.
        EXPECT_EQ(Set(second), Set(first)) << written;
    }
}

}  // namespace
}  // namespace qvt
