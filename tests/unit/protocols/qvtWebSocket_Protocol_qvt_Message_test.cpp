/*
 * Drives the JSON-RPC message classes from both ends: JSON texts go in through Read and the
 * decoded fields are compared, then fields go in through setters and the exact text of Write is
 * compared. The expected strings fix member order as well as content, so reordering the output
 * fails these tests. The message object moves between a read phase and a write phase, and much of
 * what is checked is which fields survive each change. Reads leave earlier fields in place, while
 * a write or a forced write start empties them. The last two tests use the base class directly and
 * swap the process-wide JSON factory.
 */
#include "protocols/qvtWebSocket_Protocol_qvt_Message.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {
namespace {

// Requires the exact error text as well as the type. An exception not derived from TqvtWSException
// passes through this helper and fails the calling test, so a conversion error is not mistaken for
// a decoding error.
void ExpectDecodingError(TqvtWSMessage& m, const std::string& text) {
    try {
        m.Read(text);
        ADD_FAILURE() << "no exception for " << text;
    } catch (const TqvtWSException& e) {
        EXPECT_STREQ(e.what(), "Error decoding message.");
    }
}

TEST(TqvtWSMessage, ReadsASubscribeRequest) {
    TqvtWSMessage m;
    m.Read(R"({"jsonrpc":"2.0","method":"qvt@subscribe","params":{"channel":"test"}})");
    EXPECT_EQ(m.method(), "qvt@subscribe");
    EXPECT_EQ(m.Channel(), "test");
    EXPECT_EQ(m.params(), R"({"channel":"test"})");
    EXPECT_EQ(m.id(), "");
    // A successful read closes its own phase; RefusesOtherVersions shows that a refused one leaves
    // it open.
    EXPECT_FALSE(m.IsReading());
}

TEST(TqvtWSMessage, ReadsResultsErrorsAndIds) {
    TqvtWSMessage m;
    // Method, channel and message sit inside the result object here, while qos and id are at the
    // root. The reader must look in both places and still keep the whole result as JSON text.
    m.Read(R"({"jsonrpc":"2.0","result":{"method":"qvt@message","channel":"c","message":"hi"},)"
           R"("qos":"qosLevel1","id":12})");
    EXPECT_EQ(m.result(), R"({"method":"qvt@message","channel":"c","message":"hi"})");
    EXPECT_EQ(m.method(), "qvt@message");
    EXPECT_EQ(m.Channel(), "c");
    EXPECT_EQ(m.Text(), "hi");
    EXPECT_EQ(m.QoS(), "qosLevel1");
    EXPECT_EQ(m.id(), "12");  // a number id is held as its text

    TqvtWSMessage e;
    // The "message" inside an error fills errormessage. With no method anywhere in the text,
    // method stays empty.
    e.Read(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":"x"},)"
           R"("id":"7"})");
    EXPECT_EQ(e.errorcode(), -32601);
    EXPECT_EQ(e.errormessage(), "Method not found");
    EXPECT_EQ(e.errordata(), "x");
    EXPECT_EQ(e.method(), "");
    EXPECT_EQ(e.id(), "7");

    TqvtWSMessage plain;
    // A result that is a plain string has no members to decode, so only the result text is filled.
    plain.Read(R"({"jsonrpc":"2.0","result":"42","id":"1"})");
    EXPECT_EQ(plain.result(), "42");
    EXPECT_EQ(plain.method(), "");
}

TEST(TqvtWSMessage, RefusesOtherVersions) {
    // Wrong version, no version, unparsable text, empty text and an array at the root all end in
    // the same decoding error.
    const char* rows[] = {
        R"({"jsonrpc":"1.0","method":"qvt@message"})",
        R"({"method":"qvt@message"})",
        "not json at all",
        "",
        R"(["jsonrpc","2.0"])",
    };
    for (const char* text : rows) {
        SCOPED_TRACE(text);
        TqvtWSMessage m;
        ExpectDecodingError(m, text);
        // The object stays in its read phase and refuses the next text the same way.
        EXPECT_TRUE(m.IsReading());
        ExpectDecodingError(m, R"({"jsonrpc":"2.0","method":"qvt@message"})");
    }
}

// Malformed JSON keeps the members read before the fault.
TEST(TqvtWSMessage, TruncatedTextKeepsTheMembersBeforeTheFault) {
    TqvtWSMessage m;
    // The text stops right after the "id" name. The version was read before that point, so the
    // version check passes and Read does not throw, unlike "not json at all", where no version is
    // found.
    m.Read(R"({"jsonrpc":"2.0","method":"qvt@message","params":{"message":"a"},"id":)");
    EXPECT_EQ(m.method(), "qvt@message");
    EXPECT_EQ(m.Text(), "a");
    EXPECT_EQ(m.id(), "");
}

TEST(TqvtWSMessage, ErrorCodeThatIsNotANumber) {
    TqvtWSMessage m;
    // The code is converted to a number during Read, and a failed conversion surfaces as
    // EConvertError instead of the decoding error.
    EXPECT_THROW(m.Read(R"({"jsonrpc":"2.0","error":{"code":"abc","message":"m"}})"),
                 EConvertError);
    TqvtWSMessage big;
    // 4294967296 is 2^32. Cut to 32 bits it would become 0, the value errorcode has in an emptied
    // message, so the error would vanish; the read must throw instead.
    EXPECT_THROW(big.Read(R"({"jsonrpc":"2.0","error":{"code":4294967296}})"), EConvertError);
}

TEST(TqvtWSMessage, DecodesParamsByMethod) {
    struct Row {
        const char* Method;
        const char* Text;  // expected fields after the read
        const char* Channel;
        const char* QoS;
        const char* Queue;
    };
    // Every row sends all four members. An empty expected field therefore means that the method
    // does not take that member, not that it was missing.
    const std::string params =
        R"({"message":"m","channel":"c","qos":"qosLevel2","queue":"queueLevel1"})";
    const Row rows[] = {
        {"qvt@message", "m", "c", "", ""},
        {"qvt@broadcast", "m", "c", "", ""},
        {"qvt@publish", "m", "c", "qosLevel2", "queueLevel1"},
        {"qvt@event", "m", "c", "qosLevel2", "queueLevel1"},
        {"qvt@subscribe", "", "c", "", ""},
        {"qvt@unsubscribe", "", "c", "", ""},
        {"qvt@unsubscribe_all", "", "c", "", ""},
        {"qvt@transaction", "", "c", "", ""},
        {"qvt@commit", "", "c", "", ""},
        {"qvt@rollback", "", "c", "", ""},
        {"application.sum", "", "", "qosLevel2", "queueLevel1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Method);
        // A fresh object per row is needed because reads keep fields the next text does not set; a
        // shared one would carry "m" from the first rows into the subscribe row.
        TqvtWSMessage m;
        m.Read(std::string(R"({"jsonrpc":"2.0","method":")") + row.Method + R"(","params":)" +
               params + "}");
        EXPECT_EQ(m.method(), row.Method);
        // The raw params text is kept whole, including members the method does not decode.
        EXPECT_EQ(m.params(), params);
        EXPECT_EQ(m.Text(), row.Text);
        EXPECT_EQ(m.Channel(), row.Channel);
        EXPECT_EQ(m.QoS(), row.QoS);
        EXPECT_EQ(m.Queue(), row.Queue);
    }
}

TEST(TqvtWSMessage, Writes) {
    struct Row {
        const char* Name;
        std::function<void(TqvtWSMessage&)> Fill;
        const char* Text;
    };
    // Setting a result turns the message into an answer: for the qvt methods here the method moves
    // inside the result object and the text "ok" is not written. Without a result, method and
    // params are written at the root.
    const Row rows[] = {
        {"notification",
         [](TqvtWSMessage& m) {
             m.Setmethod("qvt@message");
             m.SetText("hi");
         },
         R"({"jsonrpc":"2.0","method":"qvt@message","params":{"message":"hi"}})"},
        {"subscription answer",
         [](TqvtWSMessage& m) {
             m.Setmethod("qvt@subscribe");
             m.SetChannel("test");
             m.Setresult("ok");
         },
         R"({"jsonrpc":"2.0","result":{"method":"qvt@subscribe","channel":"test"}})"},
        {"broadcast is delivered as a message",
         [](TqvtWSMessage& m) {
             m.Setmethod("qvt@broadcast");
             m.SetChannel("c");
             m.SetText("t");
             m.Setresult("ok");
         },
         R"({"jsonrpc":"2.0","result":{"method":"qvt@message","channel":"c","message":"t"}})"},
        {"unsubscribe_all always names no channel",
         [](TqvtWSMessage& m) {
             m.Setmethod("qvt@unsubscribe_all");
             m.SetChannel("c");
             m.Setresult("ok");
         },
         R"({"jsonrpc":"2.0","result":{"method":"qvt@unsubscribe_all","channel":""}})"},
        {"published message with qos and queue",
         [](TqvtWSMessage& m) {
             m.Setmethod("qvt@publish");
             m.SetChannel("c");
             m.SetText("t");
             // In an answer qos is written twice, inside the result and at the root, while queue
             // appears only inside.
             m.SetQoS("qosLevel1");
             m.SetQueue("queueLevel2");
             m.Setresult("ok");
         },
         R"({"jsonrpc":"2.0","result":{"method":"qvt@publish","channel":"c","message":"t",)"
         R"("qos":"qosLevel1","queue":"queueLevel2"},"qos":"qosLevel1"})"},
        {"session",
         [](TqvtWSMessage& m) {
             m.Setmethod("qvt@session");
             m.SetText("S");
             m.Setresult("ok");
         },
         R"({"jsonrpc":"2.0","result":{"method":"qvt@session","message":"S"}})"},
        {"pubrec",
         [](TqvtWSMessage& m) {
             m.Setmethod("qvt@pubrec");
             m.SetChannel("ignored");
             m.Setresult("ok");
         },
         R"({"jsonrpc":"2.0","result":{"method":"qvt@pubrec"}})"},
        {"RPC result as text",
         [](TqvtWSMessage& m) {
             m.Setmethod("sum");
             // The text 42 is written as the JSON string "42", not as a number; the next row shows
             // that object text is embedded as JSON.
             m.Setresult("42");
             m.Setid("1");
         },
         R"({"jsonrpc":"2.0","result":"42","id":"1"})"},
        {"RPC result as JSON",
         [](TqvtWSMessage& m) {
             m.Setmethod("sum");
             m.Setresult(R"({"a":[1,2]})");
         },
         R"({"jsonrpc":"2.0","result":{"a":[1,2]}})"},
        {"error ignores result, params and method",
         [](TqvtWSMessage& m) {
             m.Seterrorcode(-32601);
             m.Seterrormessage("Method not found");
             m.Setresult("ok");
             m.Setparams(R"({"x":1})");
             m.Setmethod("qvt@subscribe");
             m.SetQoS("qosLevel1");
             m.Setid("7");
         },
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},)"
         R"("qos":"qosLevel1","id":"7"})"},
        {"error with data",
         [](TqvtWSMessage& m) {
             m.Seterrorcode(5);
             m.Seterrormessage("m");
             m.Seterrordata("d");
         },
         R"({"jsonrpc":"2.0","error":{"code":5,"message":"m","data":"d"}})"},
        {"result document wins over result text",
         [](TqvtWSMessage& m) {
             m.JSONResult().AddPair("sum", std::int32_t{3});
             m.Setmethod("qvt@subscribe");
             m.Setresult("ignored");
             m.Setid("2");
         },
         R"({"jsonrpc":"2.0","result":{"sum":3},"id":"2"})"},
        {"params text is embedded",
         [](TqvtWSMessage& m) {
             m.Setmethod("sum");
             m.Setparams("[1,2]");
             // Params given as text win over params built from the single fields, so this message
             // text is dropped.
             m.SetText("not written");
         },
         R"({"jsonrpc":"2.0","method":"sum","params":[1,2]})"},
        {"queue alone writes no params",
         [](TqvtWSMessage& m) {
             m.Setmethod("m");
             // Queue does not start a params object by itself. In the next row, where a channel is
             // set too, the same queue value is written.
             m.SetQueue("queueLevel1");
         },
         R"({"jsonrpc":"2.0","method":"m"})"},
        {"qos inside params and at the root",
         [](TqvtWSMessage& m) {
             m.Setmethod("qvt@publish");
             m.SetChannel("c");
             m.SetQoS("qosLevel2");
             m.SetQueue("queueLevel1");
         },
         R"({"jsonrpc":"2.0","method":"qvt@publish","params":{"channel":"c","qos":"qosLevel2",)"
         R"("queue":"queueLevel1"},"qos":"qosLevel2"})"},
        {"Guid is never written",
         [](TqvtWSMessage& m) {
             m.Setmethod("qvt@message");
             m.SetGuid("ABC");
         },
         R"({"jsonrpc":"2.0","method":"qvt@message"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtWSMessage m;
        // The write phase must be opened before Fill runs, since a forced start empties the fields
        // and would discard what Fill had set.
        m.DoEnterWrite(true);
        row.Fill(m);
        EXPECT_EQ(m.Write(), row.Text);
        // A write leaves every field empty, ready for the next message.
        EXPECT_EQ(m.method(), "");
        EXPECT_EQ(m.result(), "");
        EXPECT_EQ(m.errorcode(), 0);
        EXPECT_EQ(m.Guid(), "");
        // A leftover result document would win over the result text of the next message, so it has
        // to be emptied too.
        EXPECT_EQ(m.JSONResult().GetCount(), 0u);
        // The version is the exception to the emptying: it is "2.0" again for the next message.
        EXPECT_EQ(m.version(), "2.0");
    }
}

TEST(TqvtWSMessage, ReadWriteRoundTrip) {
    TqvtWSMessage out;
    out.DoEnterWrite(true);
    out.Setmethod("qvt@publish");
    out.SetChannel("news");
    out.SetText("hello \\\"world\\\"");  // held in escaped JSON form
    out.SetQoS("qosLevel1");
    out.SetQueue("queueLevel2");
    out.Setid("9");
    const std::string text = out.Write();

    TqvtWSMessage in;
    in.Read(text);
    EXPECT_EQ(in.method(), "qvt@publish");
    EXPECT_EQ(in.Channel(), "news");
    // The backslashes come back unchanged, so a caller who wants the plain text has to unescape
    // it.
    EXPECT_EQ(in.Text(), "hello \\\"world\\\"");
    EXPECT_EQ(in.QoS(), "qosLevel1");
    EXPECT_EQ(in.Queue(), "queueLevel2");
    EXPECT_EQ(in.id(), "9");
}

// A reused object: reads keep what the next message does not carry, and an
// answer written after a read carries the request's id.
TEST(TqvtWSMessage, PhasesOfAReusedObject) {
    TqvtWSMessage m;
    m.Read(
        R"({"jsonrpc":"2.0","method":"qvt@publish","params":{"channel":"a"},"qos":"qosLevel2"})");
    m.Read(R"({"jsonrpc":"2.0","method":"qvt@message","params":{"message":"x"}})");
    // The second text has neither qos nor channel, so both values are still those of the first
    // read.
    EXPECT_EQ(m.QoS(), "qosLevel2");
    EXPECT_EQ(m.Channel(), "a");
    EXPECT_EQ(m.Text(), "x");

    TqvtWSMessage answer;
    answer.Read(R"({"jsonrpc":"2.0","method":"sum","params":[1,2],"id":4})");
    answer.Setresult("3");
    // The numeric id 4 was held as text, so the answer carries it as "4" in quotes. The request's
    // params are not repeated.
    EXPECT_EQ(answer.Write(), R"({"jsonrpc":"2.0","result":"3","id":"4"})");
    answer.Read(R"({"jsonrpc":"2.0","method":"qvt@message","params":{"message":"y"}})");
    // Although reads keep old fields, id and result are empty here because the Write before this
    // read cleared them.
    EXPECT_EQ(answer.id(), "");
    EXPECT_EQ(answer.result(), "");

    // A forced write start drops what the reads left.
    m.DoEnterWrite(true);
    EXPECT_EQ(m.QoS(), "");
    EXPECT_EQ(m.Channel(), "");
}

TEST(TqvtWSMessage_Base, TypedAccessToMembers) {
    TqvtWSMessage_Base m;
    m.DoEnterWrite(true);
    m.DoWriteJSONValue("s", "x");
    m.DoWriteJSONValue("i", std::int32_t{-5});
    // 2^40 is 1099511627776, beyond 32 bits, so a narrowed value would show in the output.
    m.DoWriteJSONValue("l", std::int64_t{1} << 40);
    m.DoWriteJSONValue("d", 1.5);
    m.DoWriteJSONValue("b", true);
    auto o = m.DoWriteJSONObject("o", R"({"k":"v"})");
    m.DoWriteJSONValue("n", std::int32_t{2}, o);
    m.DoWriteJSONValue("s", "y");  // an existing name keeps its place
    // Writing "o" again replaces the whole object: both "k" and the "n" added through the handle
    // are gone, leaving only "z".
    m.DoWriteJSONObject("o", R"({"z":0})");
    EXPECT_EQ(m.Write(), R"({"s":"y","i":-5,"l":1099511627776,"d":1.5,"b":true,"o":{"z":0}})");
    EXPECT_FALSE(m.IsWriting() && m.IsReading());

    m.DoEnterRead(R"({"a":{"b":[1,2]},"c":[3,{"d":4}],"e":"t","f":7})");
    // Objects and arrays are returned as JSON text, strings without their quotes, and an unknown
    // name gives an empty string.
    EXPECT_EQ(m.DoReadJSONValue("a"), R"({"b":[1,2]})");
    EXPECT_EQ(m.DoReadJSONValue("c"), R"([3,{"d":4}])");
    EXPECT_EQ(m.DoReadJSONValue("e"), "t");
    EXPECT_EQ(m.DoReadJSONValue("f"), "7");
    EXPECT_EQ(m.DoReadJSONValue("missing"), "");
    // Items count from zero in text order: a is 0, c is 1, e is 2 and f is 3. Index 4 is past the
    // end and gives an empty string.
    EXPECT_EQ(m.DoReadJSONItem(3), "7");
    EXPECT_EQ(m.DoReadJSONItem(4), "");
    m.DoEnterRead("{}");  // ignored while a read is in progress
    EXPECT_EQ(m.DoReadJSONValue("e"), "t");
    // An empty text ends the read in progress and drops its members. The base class does not throw
    // here, whereas TqvtWSMessage refuses the same text.
    m.Read("");
    EXPECT_FALSE(m.IsReading());
    EXPECT_EQ(m.DoReadJSONValue("e"), "");
}

// A JSON factory that makes no document must not leave the message without one.
TEST(TqvtWSMessage_Base, FactoryWithoutDocuments) {
    // The factory is shared by the whole process, so the current one is kept for restoring.
    const TqvtJSONFactory previous = GetJSONFactory();
    SetJSONFactory([]() { return std::shared_ptr<IqvtJSON>(); });
    TqvtWSMessage m;
    m.Read(R"({"jsonrpc":"2.0","method":"qvt@message","params":{"message":"x"}})");
    EXPECT_EQ(m.Text(), "x");
    m.Setresult("ok");
    const std::string text = m.Write();
    // Restored before the comparison, so that later tests get the usual factory even when the
    // texts differ.
    SetJSONFactory(previous);
    // An answer for "qvt@message" names its channel even when none was set, hence the empty
    // string; the notification form leaves an unset channel out.
    EXPECT_EQ(text,
              R"({"jsonrpc":"2.0","result":{"method":"qvt@message","channel":"","message":"x"}})");
}

}  // namespace
}  // namespace qvt
