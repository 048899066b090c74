// The text rules of the default protocol: routing by level, id and method,
// the allowed-methods list, the answers written without a message object,
// and when an unacknowledged message is due again.
#include "protocols/codec/qvtWebSocket_DefaultProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/codec/qvtJSON.h"

namespace qvt::detail {
namespace {

// Only level 2 with an id takes the two-step road; pubrel and acknowledgment
// at level 2 are steps of it, not messages to store.
TEST(TDefaultProtocol, DeliveryByLevelIdAndMethod) {
    struct TCase {
        const char* QoS;
        const char* Id;
        const char* Method;
        TDefaultDelivery Expected;
    };
    // Level and id are looked at before the method: "qvt@pubrel" releases a stored message only at
    // level 2 with an id, and in the other rows it is processed like any message. An unknown or
    // empty level is no error; it falls to Process.
    const TCase cases[] = {
        {"qosLevel2", "1", "qvt@message", TDefaultDelivery::Store},
        {"qosLevel2", "1", "add", TDefaultDelivery::Store},
        {"qosLevel2", "1", "qvt@pubrel", TDefaultDelivery::Release},
        {"qosLevel2", "1", "qvt@acknowledgment", TDefaultDelivery::Forget},
        {"qosLevel2", "", "qvt@message", TDefaultDelivery::Process},
        {"qosLevel2", "", "qvt@pubrel", TDefaultDelivery::Process},
        {"qosLevel1", "1", "qvt@message", TDefaultDelivery::Process},
        {"qosLevel1", "1", "qvt@pubrel", TDefaultDelivery::Process},
        {"", "1", "qvt@message", TDefaultDelivery::Process},
        {"QOSLEVEL2", "1", "qvt@message", TDefaultDelivery::Process},  // names are exact
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(std::string(row.QoS) + "/" + row.Id + "/" + row.Method);
        EXPECT_EQ(DeliveryOf(row.QoS, row.Id, row.Method), row.Expected);
    }
    // An arrival is acknowledged when it has an id and is not itself an acknowledgment. Without
    // the second condition two peers would go on acknowledging each other's acknowledgments.
    EXPECT_TRUE(AcknowledgesOnArrival("1", "qvt@message"));
    EXPECT_TRUE(AcknowledgesOnArrival("1", "qvt@commit"));
    EXPECT_FALSE(AcknowledgesOnArrival("1", "qvt@acknowledgment"));
    EXPECT_FALSE(AcknowledgesOnArrival("", "qvt@message"));
}

TEST(TDefaultProtocol, ActionByMethod) {
    struct TCase {
        const char* Method;
        bool HasId;
        TDefaultAction Expected;
    };
    // For methods without an action of their own the id decides: "add" with an id expects an
    // answer and is a Call, without one it is a Notification. Names have to be compared whole,
    // since "qvt@unsubscribe" is also the beginning of "qvt@unsubscribe_all".
    const TCase cases[] = {
        {"qvt@message", false, TDefaultAction::Message},
        {"qvt@transaction", true, TDefaultAction::Transaction},
        {"qvt@session", false, TDefaultAction::Session},
        {"qvt@acknowledgment", true, TDefaultAction::Acknowledgment},
        {"qvt@publish", false, TDefaultAction::Publish},
        {"qvt@broadcast", true, TDefaultAction::Broadcast},
        {"qvt@protocol", false, TDefaultAction::Protocol},
        {"qvt@subscribe", true, TDefaultAction::Subscribe},
        {"qvt@unsubscribe_all", false, TDefaultAction::UnSubscribeAll},
        {"qvt@unsubscribe", false, TDefaultAction::UnSubscribe},
        // Commit and rollback are dispatched like any method of the application.
        {"qvt@commit", true, TDefaultAction::Call},
        {"qvt@rollback", false, TDefaultAction::Notification},
        {"add", true, TDefaultAction::Call},
        {"add", false, TDefaultAction::Notification},
        {"QVT@MESSAGE", false, TDefaultAction::Notification},  // methods are exact
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Method);
        EXPECT_EQ(ActionOf(row.Method, row.HasId), row.Expected);
    }
    EXPECT_EQ(TransactionStepOf("qvt@commit"), TDefaultTransactionStep::Commit);
    EXPECT_EQ(TransactionStepOf("qvt@rollback"), TDefaultTransactionStep::Rollback);
    // The method that opens a transaction is not one of the steps that end it.
    EXPECT_EQ(TransactionStepOf("qvt@transaction"), TDefaultTransactionStep::Other);
    EXPECT_EQ(TransactionID("AB", "news"), "AB_news");
    // The underscore stays when the second part is empty, so the result is never just the first
    // part.
    EXPECT_EQ(TransactionID("AB", ""), "AB_");
}

TEST(TDefaultProtocol, QueueLevelNames) {
    EXPECT_EQ(QueueLevelOf("queueLevel1"), queueLevel1);
    EXPECT_EQ(QueueLevelOf("queueLevel2"), queueLevel2);
    // A name that does not match exactly is no error but means queueLevel0, even if only the
    // letter case or a trailing blank differs.
    for (const char* other : {"", "queueLevel0", "queueLevel3", "QUEUELEVEL1", "queueLevel1 "}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(QueueLevelOf(other), queueLevel0);
    }
}

// A line names the method for everyone, or "method=user" for that user only.
TEST(TDefaultProtocol, MethodListLines) {
    const std::vector<std::string> lines{"add", "Report=alice", "wipe=root"};
    struct TCase {
        const char* Method;
        const char* User;
        bool Listed;
    };
    // A row is listed when some line equals the method, or equals the method, "=" and the user,
    // with case ignored. "report" by "bob" gives "report=bob", which matches no line; "report" by
    // "ALICE" matches "Report=alice". The comparison covers the whole line, so "ad" does not match
    // "add", and "add=" does not match it either.
    const TCase cases[] = {
        {"add", "", true},
        {"ADD", "bob", true},  // letter case ignored
        {"report", "alice", true},
        {"report", "ALICE", true},
        {"report", "bob", false},
        {"report", "", false},
        {"wipe", "root", true},
        {"wipe=root", "", true},  // the line itself, taken as a method name
        {"ad", "", false},
        {"add=", "", false},
        {"", "", false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(std::string(row.Method) + " by " + row.User);
        EXPECT_EQ(IsMethodListed(lines, row.Method, row.User), row.Listed);
    }
    // An empty list names no method, for any user. Whether that allows or forbids a call is not
    // settled by this function.
    EXPECT_FALSE(IsMethodListed({}, "add", "alice"));
}

TEST(TDefaultProtocol, AnswersWithoutAMessageObject) {
    struct TCase {
        const char* Name;
        std::string Text;
        std::string Expected;
    };
    // The members come in a fixed order: version, result or error, "qos", then "id". An empty
    // level or empty error data leaves its member out, while an empty result and code 0 are
    // written, so an answer always has its result or error. A result that is an object or array in
    // JSON form is nested as it is; other text, such as three, becomes a quoted string.
    const TCase cases[] = {
        {"acknowledgment", WriteAcknowledgment("7"),
         R"({"jsonrpc":"2.0","result":{"method":"qvt@acknowledgment"},"id":"7"})"},
        {"result text", WriteRPCResult("7", "three", "qosLevel1"),
         R"({"jsonrpc":"2.0","result":"three","qos":"qosLevel1","id":"7"})"},
        {"result object nested", WriteRPCResult("x", R"({"sum":3})", "qosLevel0"),
         R"({"jsonrpc":"2.0","result":{"sum":3},"qos":"qosLevel0","id":"x"})"},
        {"result array nested", WriteRPCResult("x", "[1,2]", ""),
         R"({"jsonrpc":"2.0","result":[1,2],"id":"x"})"},
        {"empty result is still a result", WriteRPCResult("x", "", "qosLevel0"),
         R"({"jsonrpc":"2.0","result":"","qos":"qosLevel0","id":"x"})"},
        {"error", WriteRPCError("7", -32601, "no", "", "qosLevel0"),
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"no"},"qos":"qosLevel0","id":"7"})"},
        {"error with data", WriteRPCError("7", 5, "m", "d", "qosLevel2"),
         R"({"jsonrpc":"2.0","error":{"code":5,"message":"m","data":"d"},"qos":"qosLevel2","id":"7"})"},
        {"error code 0 is still an error", WriteRPCError("7", 0, "m", "", ""),
         R"({"jsonrpc":"2.0","error":{"code":0,"message":"m"},"id":"7"})"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(row.Text, row.Expected);
    }
}

// Ids come back as they were read: a read id written out reads back equal.
TEST(TDefaultProtocol, AcknowledgmentEchoesTheIdAsRead) {
    for (const char* id : {R"("7")", "7", R"("a\"b")", R"("\u00e9")", R"("x y")"}) {
        SCOPED_TRACE(id);
        TqvtJSON in;
        in.Read(std::string(R"({"jsonrpc":"2.0","method":"m","id":)") + id + "}");
        TJSONRPCFields fields;
        ReadJSONRPC(in, fields, nullptr);
        TqvtJSON back;
        back.Read(WriteAcknowledgment(fields.Fid));
        TJSONRPCFields echoed;
        ReadJSONRPC(back, echoed, nullptr);
        // The parsed ids are compared, not the texts, because the acknowledgment writes its id in
        // quotes: the number 7 goes out as "7", and both read as the same Fid.
        EXPECT_EQ(echoed.Fid, fields.Fid);
        // The acknowledgment has no "method" at its top level, only inside "result". ReadJSONRPC
        // has to look there for this to hold.
        EXPECT_EQ(echoed.Fmethod, MethodAcknowledgment);
    }
}

// Whole seconds, truncated, must exceed the time-out.
TEST(TDefaultProtocol, ResendDueAfterTheTimeout) {
    using namespace std::chrono;
    // A fixed moment instead of the clock, so the rows give the same outcome on each run.
    const system_clock::time_point sent{seconds(1000)};
    struct TCase {
        milliseconds Age;
        std::int32_t Timeout;
        bool Due;
    };
    // 300999 ms truncates to 300 s, which does not exceed 300; 301 s does. With time-out 0 a
    // message is due after one full second, so 999 ms is too early. With -1 it is due at once,
    // because 0 exceeds -1. A negative age is below 0 and not due.
    const TCase cases[] = {
        {seconds(300), 300, false},    {milliseconds(300999), 300, false},
        {seconds(301), 300, true},     {seconds(0), 0, false},
        {milliseconds(999), 0, false}, {seconds(1), 0, true},
        {seconds(0), -1, true},        {seconds(-5), 0, false},  // a clock set back
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(std::to_string(row.Age.count()) + " ms, time-out " +
                     std::to_string(row.Timeout));
        EXPECT_EQ(IsResendDue(sent, sent + row.Age, row.Timeout), row.Due);
    }
}

}  // namespace
}  // namespace qvt::detail
