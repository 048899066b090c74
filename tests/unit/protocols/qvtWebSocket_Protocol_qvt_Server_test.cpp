// The default protocol server over the real server component: raw clients
// that negotiated "qvt.default" send JSON-RPC texts and the tests compare the
// exact texts the server writes back, the application events, and what the
// component keeps (stored, pending, retained, awaiting acknowledgment).
#include "protocols/qvtWebSocket_Protocol_qvt_Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "protocols/codec/qvtWebSocket_FilesHeader.h"
#include "server/qvtWebSocket_Server.h"
#include "support/ProtocolServerFixtures.h"
#include "support/WaitUntil.h"
#include "unit/server/ServerClient.h"

namespace qvt {
namespace {

using test::TRawClient;

constexpr char MethodNotFound[] = "Method not found. The method does not exist / is not available.";

/// The component with a clock the tests move forward.
class TClockedServer : public TqvtWSProtocol_qvt_Server {
public:
    std::atomic<std::int64_t> Offset{0};  // seconds added to the real clock

protected:
    TqvtDateTime Now() const override {
        return std::chrono::system_clock::now() + std::chrono::seconds(Offset.load());
    }
};

std::string Ack(const std::string& id) {
    return R"({"jsonrpc":"2.0","result":{"method":"qvt@acknowledgment"},"id":")" + id + "\"}";
}
std::string Session(const std::string& guid, const std::string& qos = "qosLevel0") {
    return R"({"jsonrpc":"2.0","result":{"method":"qvt@session","message":")" + guid +
           R"("},"qos":")" + qos + R"(","id":")" + guid + "\"}";
}
std::string Event(const std::string& channel, const std::string& text) {
    return R"({"jsonrpc":"2.0","result":{"method":"qvt@event","channel":")" + channel +
           R"(","message":")" + text + "\"}}";
}
std::string Request(const std::string& method, const std::string& params = {},
                    const std::string& id = {}, const std::string& qos = {}) {
    std::string text = R"({"jsonrpc":"2.0","method":")" + method + "\"";
    if (!params.empty()) text += R"(,"params":)" + params;
    if (!qos.empty()) text += R"(,"qos":")" + qos + "\"";
    if (!id.empty()) text += R"(,"id":")" + id + "\"";
    return text + "}";
}

/// One client that negotiated the default token.
struct TPeer {
    std::unique_ptr<TRawClient> Client;
    std::string Guid;

    void Send(const std::string& text) const {
        ASSERT_TRUE(Client->Send(test::ClientFrame(0x81, text)));
    }
    /// The next text from the server, or "(none)".
    [[nodiscard]] std::string Next() const {
        const auto frame = Client->ReadFrame();
        if (!frame) return "(none)";
        if (frame->Opcode() == 8) return "(close)";
        return frame->Payload;
    }
    /// Asserts that nothing else came before the answer to "qvt@protocol".
    void ExpectNothingMore() const {
        Send(Request("qvt@protocol"));
        EXPECT_EQ(Next(), "qvt.default");
    }
};

class DefaultServer : public test::TProtocolServerTest<TClockedServer> {
protected:
    void SetUp() override {
        CreateServer();
        Protocol = std::make_unique<TClockedServer>();
        Protocol->BeginLoading();
        Protocol->OnConnect = [this](TqvtWSConnection* c) { Record("connect " + c->Guid()); };
        Protocol->OnMessage = [this](TqvtWSConnection*, const std::string& text) {
            Record("message " + text);
        };
        Protocol->OnError = [this](TqvtWSConnection*, const std::string& error) {
            Record("error " + error);
        };
        Server->OnError = [this](TqvtWSConnection*, const std::string& error) {
            Record("error " + error);
        };
        Protocol->OnNotification = [this](TqvtWSConnection*, const std::string& method,
                                          const std::string& params) {
            Record("notification " + method + " " + params);
        };
    }
    /// Binds the protocol (after the test set its options) and listens.
    void Start() {
        Protocol->SetServer(Server.get());
        Protocol->Loaded();
        Listen();
    }

    std::vector<std::string> TakeEvents() {
        std::lock_guard guard(Lock);
        return std::exchange(Events, {});
    }

    /// Connects, reads the session greeting and returns the client with its GUID.
    TPeer Join(const std::string& path = "/", const std::string& headers = {}) {
        TPeer peer;
        peer.Client = test::Negotiate(Port, "qvt.default", path, headers);
        const std::string session = peer.Next();
        const auto at = session.find(R"("message":")");
        if (at != std::string::npos) peer.Guid = session.substr(at + 11, 32);
        EXPECT_EQ(session, Session(peer.Guid, QoSName(Protocol->QoS().Level)));
        return peer;
    }
};

// The greeting names the connection's GUID as message and id; the
// application's connect event follows it.
TEST_F(DefaultServer, GreetsEachConnectionWithItsSession) {
    Start();
    const TPeer peer = Join();
    ASSERT_EQ(peer.Guid.size(), 32u);
    EXPECT_EQ(WaitEvents(1), std::vector<std::string>{"connect " + peer.Guid});
    EXPECT_TRUE(Server->GetConnectionByGuid(peer.Guid));
    peer.Send(Request("qvt@session", {}, "s1"));
    EXPECT_EQ(peer.Next(), Ack("s1"));
    EXPECT_EQ(peer.Next(), Session(peer.Guid));
    peer.ExpectNothingMore();
}

// One client's requests and the exact texts that answer them, in order.
TEST_F(DefaultServer, AnswersEachRequest) {
    Start();
    struct TCase {
        const char* Name;
        std::vector<std::string> Requests;
        std::vector<std::string> Answers;
    };
    const TCase cases[] = {
        {"subscribe with id: acknowledged first",
         {Request("qvt@subscribe", R"({"channel":"a"})", "1")},
         {Ack("1"),
          R"({"jsonrpc":"2.0","result":{"method":"qvt@subscribe","channel":"a"},"id":"1"})"}},
        {"a channel list: one answer per channel",
         {Request("qvt@subscribe", R"({"channel":"b,c"})")},
         {R"({"jsonrpc":"2.0","result":{"method":"qvt@subscribe","channel":"b"}})",
          R"({"jsonrpc":"2.0","result":{"method":"qvt@subscribe","channel":"c"}})"}},
        {"unsubscribe",
         {Request("qvt@unsubscribe", R"({"channel":"a"})")},
         {R"({"jsonrpc":"2.0","result":{"method":"qvt@unsubscribe","channel":"a"}})"}},
        {"unsubscribe_all has no answer", {Request("qvt@unsubscribe_all")}, {}},
        {"broadcast to the sender's channel reaches the sender",
         {Request("qvt@subscribe", R"({"channel":"d"})"),
          Request("qvt@broadcast", R"({"channel":"d","message":"hi"})")},
         {R"({"jsonrpc":"2.0","result":{"method":"qvt@subscribe","channel":"d"}})",
          R"({"jsonrpc":"2.0","result":{"method":"qvt@message","channel":"d","message":"hi"}})"}},
        {"protocol: the bare token", {Request("qvt@protocol", {}, "p")}, {Ack("p"), "qvt.default"}},
        {"acknowledgment of nothing sent: no answer",
         {Request("qvt@acknowledgment", {}, "zz")},
         {}},
        {"pubrel of nothing stored: acknowledged only",
         {Request("qvt@pubrel", {}, "r1", "qosLevel2")},
         {Ack("r1")}},
        {"transaction and commit without held messages",
         {Request("qvt@transaction", R"({"channel":"t"})"),
          Request("qvt@commit", R"({"channel":"t"})")},
         {}},
    };
    const TPeer peer = Join();
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        for (const std::string& request : row.Requests)
            peer.Send(request);
        for (const std::string& answer : row.Answers)
            EXPECT_EQ(peer.Next(), answer);
        peer.ExpectNothingMore();
    }
}

// A broadcast reaches the channel's subscribers only; the component's own
// broadcast and write use the message shapes of the protocol.
TEST_F(DefaultServer, BroadcastsReachSubscribersOnly) {
    Start();
    const TPeer a = Join(), b = Join(), c = Join();
    for (const TPeer* peer : {&a, &b}) {
        peer->Send(Request("qvt@subscribe", R"({"channel":"news"})"));
        EXPECT_EQ(peer->Next(),
                  R"({"jsonrpc":"2.0","result":{"method":"qvt@subscribe","channel":"news"}})");
    }
    a.Send(Request("qvt@broadcast", R"({"channel":"news","message":"from a"})"));
    const std::string expected =
        R"({"jsonrpc":"2.0","result":{"method":"qvt@message","channel":"news","message":"from a"}})";
    EXPECT_EQ(a.Next(), expected);
    EXPECT_EQ(b.Next(), expected);
    c.ExpectNothingMore();

    Protocol->Broadcast("from the server", "news", a.Guid, "");
    EXPECT_EQ(
        b.Next(),
        R"({"jsonrpc":"2.0","result":{"method":"qvt@message","channel":"news","message":"from the server"}})");
    a.ExpectNothingMore();
    EXPECT_TRUE(Protocol->WriteData(c.Guid, "direct"));
    EXPECT_EQ(c.Next(),
              R"({"jsonrpc":"2.0","method":"qvt@message","params":{"message":"direct"}})");
    // "qvt@message" from a client goes to the application.
    c.Send(Request("qvt@message", R"({"message":"to the app"})"));
    c.ExpectNothingMore();
    EXPECT_EQ(TakeEvents().back(), "message to the app");
}

// A connection holds at most `MaxSubscriptions` channels: a subscription
// beyond them is refused like one the application refuses (no answer), and
// the connection goes on; a channel it already holds is still answered.
TEST_F(DefaultServer, SubscriptionsBeyondTheCapAreRefusedAndTheConnectionGoesOn) {
    Protocol->SetMaxSubscriptions(2);
    Start();
    const TPeer peer = Join();
    const auto answer = [](const std::string& method, const std::string& channel) {
        return R"({"jsonrpc":"2.0","result":{"method":")" + method + R"(","channel":")" + channel +
               "\"}}";
    };
    peer.Send(Request("qvt@subscribe", R"({"channel":"a,b,c"})"));
    EXPECT_EQ(peer.Next(), answer("qvt@subscribe", "a"));
    EXPECT_EQ(peer.Next(), answer("qvt@subscribe", "b"));
    peer.ExpectNothingMore();
    peer.Send(Request("qvt@subscribe", R"({"channel":"a"})"));
    EXPECT_EQ(peer.Next(), answer("qvt@subscribe", "a"));
    peer.Send(Request("qvt@unsubscribe", R"({"channel":"b"})"));
    EXPECT_EQ(peer.Next(), answer("qvt@unsubscribe", "b"));
    peer.Send(Request("qvt@subscribe", R"({"channel":"c"})"));
    EXPECT_EQ(peer.Next(), answer("qvt@subscribe", "c"));
    peer.ExpectNothingMore();
    // Only the subscribers of "c" hear it; the refused "b" stays silent.
    Protocol->Broadcast("hello", "c");
    EXPECT_NE(peer.Next().find("hello"), std::string::npos);
    EXPECT_EQ(Protocol->Subscriptions().CountOf(peer.Guid), 2U);
}

// Retention by queue level, seen by a subscriber that comes later.
TEST_F(DefaultServer, PublishRetainsByQueueLevel) {
    Protocol->Limits().MaxRetainedMessages = 2;
    Protocol->OnBeforePublish = [](TqvtWSConnection*, const std::string& channel,
                                   const std::string&,
                                   bool& accept) { accept = channel != "refused"; };
    Start();
    struct TCase {
        const char* Name;
        const char* Channel;
        std::vector<std::pair<std::string, std::string>> Published;  // message, queue
        std::vector<std::string> Retained;
    };
    const TCase cases[] = {
        {"queueLevel1 keeps the last",
         "one",
         {{"m1", "queueLevel1"}, {"m2", "queueLevel1"}},
         {"m2"}},
        {"queueLevel2 keeps all, oldest first",
         "two",
         {{"m1", "queueLevel2"}, {"m2", "queueLevel2"}},
         {"m1", "m2"}},
        {"beyond the bound the oldest goes",
         "three",
         {{"m1", "queueLevel2"}, {"m2", "queueLevel2"}, {"m3", "queueLevel2"}},
         {"m2", "m3"}},
        {"queueLevel1 after queueLevel2 replaces them",
         "four",
         {{"m1", "queueLevel2"}, {"m2", "queueLevel2"}, {"m3", "queueLevel1"}},
         {"m3"}},
        {"no queue keeps nothing", "five", {{"m1", ""}, {"m2", "queueLevel0"}}, {}},
        {"a refused publish is dropped", "refused", {{"m1", "queueLevel2"}}, {}},
    };
    const TPeer publisher = Join();
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        for (const auto& [text, queue] : row.Published) {
            publisher.Send(Request("qvt@publish", std::string(R"({"channel":")") + row.Channel +
                                                      R"(","message":")" + text + R"(","queue":")" +
                                                      queue + "\"}"));
        }
        publisher.ExpectNothingMore();
        const TPeer late = Join();
        late.Send(Request("qvt@subscribe", std::string(R"({"channel":")") + row.Channel + "\"}"));
        EXPECT_EQ(
            late.Next(),
            std::string(R"({"jsonrpc":"2.0","result":{"method":"qvt@subscribe","channel":")") +
                row.Channel + "\"}}");
        for (const std::string& text : row.Retained)
            EXPECT_EQ(late.Next(), Event(row.Channel, text));
        late.ExpectNothingMore();
    }
    // Retained for the empty channel: delivered right after the greeting.
    Protocol->Publish("to newcomers", "", queueLevel1);
    EXPECT_EQ(publisher.Next(), Event("", "to newcomers"));
    const TPeer newcomer = Join();
    EXPECT_EQ(newcomer.Next(), Event("", "to newcomers"));
    EXPECT_TRUE(Protocol->ClearQueue(""));
    EXPECT_TRUE(Protocol->RetainedMessages("").empty());
}

// Channels are the clients' choice: past the bound nothing more is retained.
TEST_F(DefaultServer, RetainedChannelsAreBounded) {
    Protocol->Limits().MaxRetainedChannels = 1;
    Start();
    Protocol->Publish("kept", "x", queueLevel2);
    Protocol->Publish("not kept", "y", queueLevel2);
    EXPECT_EQ(Protocol->RetainedMessages("x").size(), 1u);
    EXPECT_TRUE(Protocol->RetainedMessages("y").empty());
    EXPECT_TRUE(Protocol->ClearQueue("x"));
    Protocol->Publish("now kept", "y", queueLevel2);
    EXPECT_EQ(Protocol->RetainedMessages("y").size(), 1u);
}

// Messages on a channel between "qvt@transaction" and the commit are acted
// on only at the commit, in arrival order; after a rollback never.
TEST_F(DefaultServer, TransactionsHoldMessagesUntilCommit) {
    Start();
    const TPeer peer = Join();
    WaitEvents(1);
    TakeEvents();
    const auto onChannel = [](const std::string& channel, const std::string& text) {
        return Request("qvt@message",
                       R"({"channel":")" + channel + R"(","message":")" + text + "\"}");
    };
    peer.Send(Request("qvt@transaction", R"({"channel":"t"})"));
    peer.Send(onChannel("t", "1"));
    peer.Send(onChannel("other", "free"));
    peer.Send(onChannel("t", "2"));
    peer.ExpectNothingMore();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"message free"});
    EXPECT_EQ(Protocol->OpenTransactions(), 1u);
    peer.Send(Request("qvt@commit", R"({"channel":"t"})"));
    peer.ExpectNothingMore();
    EXPECT_EQ(TakeEvents(),
              (std::vector<std::string>{"message 1", "message 2",
                                        "notification qvt@commit {\"channel\":\"t\"}"}));
    EXPECT_EQ(Protocol->OpenTransactions(), 0u);

    peer.Send(Request("qvt@transaction", R"({"channel":"t"})"));
    peer.Send(onChannel("t", "never"));
    peer.Send(Request("qvt@rollback", R"({"channel":"t"})"));
    peer.Send(onChannel("t", "after"));
    peer.ExpectNothingMore();
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{
                                "notification qvt@rollback {\"channel\":\"t\"}", "message after"}));
}

// A commit with an id is acknowledged, the held messages are acted on, and
// then the commit itself is an RPC call; not listed, it gets -32601.
TEST_F(DefaultServer, CommitWithAnIdIsThenACall) {
    Protocol->RPCAuthentication().SetEnabled(true);
    Start();
    const TPeer peer = Join();
    peer.Send(Request("qvt@transaction", R"({"channel":"t"})"));
    peer.Send(Request("qvt@subscribe", R"({"channel":"t"})"));
    peer.Send(Request("qvt@commit", R"({"channel":"t"})", "c1"));
    EXPECT_EQ(peer.Next(), Ack("c1"));
    EXPECT_EQ(peer.Next(),
              R"({"jsonrpc":"2.0","result":{"method":"qvt@subscribe","channel":"t"}})");
    EXPECT_EQ(peer.Next(), std::string(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":")") +
                               MethodNotFound + R"("},"qos":"qosLevel0","id":"c1"})");
    peer.ExpectNothingMore();
}

// Calls: allowed ones reach OnRPC and are answered by the application; a
// call not allowed is answered -32601 with its id; a notification has no id.
TEST_F(DefaultServer, CallsAndTheirAnswers) {
    Protocol->OnRPC = [this](TqvtWSConnection* c, const std::string& id, const std::string& method,
                             const std::string& params) {
        Record("rpc " + c->Guid() + " " + id + " " + method + " " + params);
    };
    Start();
    const TPeer peer = Join();
    WaitEvents(1);
    TakeEvents();
    peer.Send(Request("add", R"({"a":1,"b":2})", "7"));
    EXPECT_EQ(peer.Next(), Ack("7"));
    EXPECT_EQ(WaitEvents(1),
              std::vector<std::string>{"rpc " + peer.Guid + R"( 7 add {"a":1,"b":2})"});
    EXPECT_EQ(Protocol->PendingCalls(), 1u);
    Protocol->RPCResult("7", R"({"sum":3})");
    EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","result":{"sum":3},"qos":"qosLevel0","id":"7"})");
    EXPECT_EQ(Protocol->PendingCalls(), 0u);
    Protocol->RPCResult("7", "again");  // answered already: nothing
    peer.Send(Request("fail", {}, "8"));
    EXPECT_EQ(peer.Next(), Ack("8"));
    WaitEvents(2);
    Protocol->RPCError("8", -1, "bad", "why");
    EXPECT_EQ(
        peer.Next(),
        R"({"jsonrpc":"2.0","error":{"code":-1,"message":"bad","data":"why"},"qos":"qosLevel0","id":"8"})");
    peer.Send(Request("tick", R"({"n":1})"));
    peer.ExpectNothingMore();
    EXPECT_EQ(TakeEvents().back(), R"(notification tick {"n":1})");

    // Switched on with no list and no handler: nothing is allowed.
    Protocol->RPCAuthentication().SetEnabled(true);
    peer.Send(Request("add", {}, "9"));
    EXPECT_EQ(peer.Next(), Ack("9"));
    EXPECT_EQ(peer.Next(), std::string(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":")") +
                               MethodNotFound + R"("},"qos":"qosLevel0","id":"9"})");
    EXPECT_EQ(Protocol->PendingCalls(), 0u);
    Protocol->RPCAuthentication().SetMethods({"ADD"});
    peer.Send(Request("add", {}, "10"));
    EXPECT_EQ(peer.Next(), Ack("10"));
    EXPECT_EQ(WaitEvents(1).back(), "rpc " + peer.Guid + " 10 add ");
}

// "method=user" lines admit that authenticated user only; the handler
// decides the rest with the connection's credentials.
TEST_F(DefaultServer, MethodListsByAuthenticatedUser) {
    TqvtWSAuthenticationServer_Options& auth = Server->Authentication();
    auth.Enabled = true;
    auth.Basic.Enabled = true;
    auth.AuthUsers = {"alice=pa", "bob=pb", "carol=pc"};
    Protocol->RPCAuthentication().SetEnabled(true);
    Protocol->RPCAuthentication().SetMethods({"report=alice"});
    Protocol->OnRPCAuthentication = [](TqvtWSConnection*, const std::string& method,
                                       const std::string& user, const std::string& password,
                                       bool& authenticated) {
        authenticated = method == "report" && user == "carol" && password == "pc";
    };
    Protocol->OnRPC = [this](TqvtWSConnection*, const std::string& id, const std::string&,
                             const std::string&) { Protocol->RPCResult(id, "done"); };
    Start();
    struct TCase {
        const char* User;
        bool Allowed;
    };
    for (const TCase row : {TCase{"alice", true}, TCase{"bob", false}, TCase{"carol", true}}) {
        SCOPED_TRACE(row.User);
        const std::string user = row.User;
        const TPeer peer =
            Join("/", "Authorization: Basic " + EncodeBase64Text(user + ":p" + user.substr(0, 1)) +
                          "\r\n");
        peer.Send(Request("report", {}, "r"));
        EXPECT_EQ(peer.Next(), Ack("r"));
        const std::string answer = peer.Next();
        if (row.Allowed) {
            EXPECT_EQ(answer, R"({"jsonrpc":"2.0","result":"done","qos":"qosLevel0","id":"r"})");
        } else {
            EXPECT_NE(answer.find("-32601"), std::string::npos) << answer;
        }
    }
}

// Ids are the clients' choice: two clients using the same id keep their
// own calls and their own level-2 messages.
TEST_F(DefaultServer, OneClientsIdsNeverReachAnother) {
    Protocol->OnRPC = [this](TqvtWSConnection* c, const std::string&, const std::string&,
                             const std::string&) { Record("rpc " + c->Guid()); };
    Start();
    const TPeer a = Join(), b = Join();
    WaitEvents(2);
    TakeEvents();
    a.Send(Request("work", {}, "1"));
    EXPECT_EQ(a.Next(), Ack("1"));
    b.Send(Request("work", {}, "1"));
    EXPECT_EQ(b.Next(), Ack("1"));
    WaitEvents(2);
    TakeEvents();
    EXPECT_EQ(Protocol->PendingCalls(), 2u);
    Protocol->RPCResult(b.Guid, "1", "for b");
    EXPECT_EQ(b.Next(), R"({"jsonrpc":"2.0","result":"for b","qos":"qosLevel0","id":"1"})");
    Protocol->RPCResult("1", "oldest");  // without a GUID: the oldest call with the id
    EXPECT_EQ(a.Next(), R"({"jsonrpc":"2.0","result":"oldest","qos":"qosLevel0","id":"1"})");
    b.ExpectNothingMore();

    a.Send(Request("qvt@message", R"({"message":"a's"})", "5", "qosLevel2"));
    EXPECT_EQ(a.Next(), R"({"jsonrpc":"2.0","result":{"method":"qvt@pubrec"},"id":"5"})");
    // B releasing "5" releases nothing of A's.
    b.Send(Request("qvt@pubrel", {}, "5", "qosLevel2"));
    EXPECT_EQ(b.Next(), Ack("5"));
    b.ExpectNothingMore();
    EXPECT_EQ(Protocol->StoredMessages(), 1u);
    EXPECT_TRUE(TakeEvents().empty());
}

// Level 2: stored and answered "qvt@pubrec", acted on at its release; a
// later message without "qos" is not taken for level 2.
TEST_F(DefaultServer, Level2TwoStepDelivery) {
    Start();
    const TPeer peer = Join();
    WaitEvents(1);
    TakeEvents();
    peer.Send(Request("qvt@message", R"({"message":"m"})", "5", "qosLevel2"));
    EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","result":{"method":"qvt@pubrec"},"id":"5"})");
    peer.ExpectNothingMore();
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(Protocol->StoredMessages(), 1u);
    peer.Send(Request("qvt@pubrel", {}, "5", "qosLevel2"));
    EXPECT_EQ(peer.Next(), Ack("5"));
    peer.ExpectNothingMore();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"message m"});
    EXPECT_EQ(Protocol->StoredMessages(), 0u);
    peer.Send(Request("qvt@pubrel", {}, "5", "qosLevel2"));
    EXPECT_EQ(peer.Next(), Ack("5"));
    peer.ExpectNothingMore();
    EXPECT_TRUE(TakeEvents().empty());

    // The same id stored twice keeps the later text only.
    peer.Send(Request("qvt@message", R"({"message":"old"})", "6", "qosLevel2"));
    peer.Send(Request("qvt@message", R"({"message":"new"})", "6", "qosLevel2"));
    EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","result":{"method":"qvt@pubrec"},"id":"6"})");
    EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","result":{"method":"qvt@pubrec"},"id":"6"})");
    EXPECT_EQ(Protocol->StoredMessages(), 1u);

    // Regression: a message object kept "qos" from the message before, so
    // this level-0 message with an id was stored and never acted on.
    peer.Send(Request("qvt@message", R"({"message":"plain"})", "7"));
    EXPECT_EQ(peer.Next(), Ack("7"));
    peer.ExpectNothingMore();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"message plain"});
}

// Level 1: the session is kept until acknowledged and sent again at every
// pass once it is older than the time-out.
TEST_F(DefaultServer, UnacknowledgedMessagesAreResentAtEveryPass) {
    Protocol->QoS().Level = qosLevel1;
    Protocol->QoS().Interval = 0;  // passes are run by the test
    Protocol->QoS().Timeout = 300;
    Protocol->OnRPC = [this](TqvtWSConnection*, const std::string& id, const std::string&,
                             const std::string&) { Protocol->RPCResult(id, "r"); };
    Start();
    const TPeer peer = Join();
    EXPECT_EQ(Protocol->QoSMessages(), 1u);
    Protocol->Offset = 300;
    Protocol->DoQoSTimer();
    peer.ExpectNothingMore();  // 300 s is not more than the time-out
    Protocol->Offset = 301;
    for (int pass = 0; pass < 2; ++pass) {
        Protocol->DoQoSTimer();
        EXPECT_EQ(peer.Next(), Session(peer.Guid, "qosLevel1"));
    }
    peer.Send(Request("call", {}, "c"));
    EXPECT_EQ(peer.Next(), Ack("c"));
    EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","result":"r","qos":"qosLevel1","id":"c"})");
    EXPECT_EQ(Protocol->QoSMessages(), 2u);
    peer.Send(Request("qvt@acknowledgment", {}, peer.Guid));
    peer.ExpectNothingMore();
    EXPECT_EQ(Protocol->QoSMessages(), 1u);
    Protocol->Offset = 700;
    Protocol->DoQoSTimer();
    EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","result":"r","qos":"qosLevel1","id":"c"})");
    // At level 2 an acknowledgment only forgets the message (no event).
    peer.Send(Request("qvt@acknowledgment", {}, "c", "qosLevel2"));
    peer.ExpectNothingMore();
    EXPECT_EQ(Protocol->QoSMessages(), 0u);
}

// The timer itself runs the passes from `Loaded`.
TEST_F(DefaultServer, ResendTimerRunsFromLoaded) {
    Protocol->QoS().Level = qosLevel2;
    Protocol->QoS().Interval = 1;
    Protocol->QoS().Timeout = -1;  // due at once
    Start();
    const TPeer peer = Join();
    EXPECT_EQ(peer.Next(), Session(peer.Guid, "qosLevel2"));
}

// Whatever a connection left behind goes with it, and an answer to a call
// of a gone connection writes nothing.
TEST_F(DefaultServer, DisconnectDropsTheConnectionsState) {
    Protocol->QoS().Level = qosLevel1;
    Protocol->QoS().Interval = 0;
    Protocol->OnDisconnect = [this](TqvtWSConnection*, std::int32_t) { Record("disconnect"); };
    Start();
    {
        const TPeer peer = Join();
        peer.Send(Request("call", {}, "1"));
        EXPECT_EQ(peer.Next(), Ack("1"));
        peer.Send(Request("qvt@message", R"({"message":"m"})", "2", "qosLevel2"));
        EXPECT_NE(peer.Next().find("qvt@pubrec"), std::string::npos);
        peer.Send(Request("qvt@transaction", R"({"channel":"t"})"));
        peer.Send(Request("qvt@subscribe", R"({"channel":"t"})"));
        peer.ExpectNothingMore();
        // The last requests get no answer: wait until the server has read them.
        ASSERT_TRUE(test::WaitUntil([this] {
            return Protocol->PendingCalls() == 1u && Protocol->StoredMessages() == 1u &&
                   Protocol->OpenTransactions() == 1u && Protocol->QoSMessages() == 1u;
        }));
    }
    ASSERT_TRUE(test::WaitUntil([this] {
        std::lock_guard guard(Lock);
        return std::find(Events.begin(), Events.end(), "disconnect") != Events.end();
    }));
    // The state goes with the disconnect, after the application's event.
    ASSERT_TRUE(test::WaitUntil([this] {
        return Protocol->PendingCalls() == 0u && Protocol->StoredMessages() == 0u &&
               Protocol->OpenTransactions() == 0u && Protocol->QoSMessages() == 0u;
    }));
    Protocol->RPCResult("1", "late");
    EXPECT_EQ(Protocol->QoSMessages(), 0u);
}

// A client past a bound, or sending what does not read, is dropped with the
// error; the component keeps nothing more for it.
TEST_F(DefaultServer, ClientsPastABoundAreDropped) {
    Protocol->QoS().Level = qosLevel1;
    Protocol->QoS().Interval = 0;
    Protocol->Limits() = {1, 1, 1, 1, 2, 1000, 1000};
    Protocol->OnRPC = [this](TqvtWSConnection*, const std::string& id, const std::string&,
                             const std::string&) {
        if (id == "answered") Protocol->RPCResult(id, "x");
    };
    Start();
    struct TCase {
        const char* Name;
        std::vector<std::string> Requests;
        std::string Error;
    };
    const TCase cases[] = {
        {"stored level-2 messages",
         {Request("m", {}, "1", "qosLevel2"), Request("m", {}, "2", "qosLevel2")},
         "Too many messages awaiting release."},
        {"pending calls",
         {Request("m", {}, "1"), Request("m", {}, "2")},
         "Too many calls awaiting an answer."},
        {"open transactions",
         {Request("qvt@transaction", R"({"channel":"a"})"),
          Request("qvt@transaction", R"({"channel":"b"})")},
         "Too many open transactions."},
        {"messages in a transaction",
         {Request("qvt@transaction", R"({"channel":"a"})"),
          Request("qvt@message", R"({"channel":"a","message":"1"})"),
          Request("qvt@message", R"({"channel":"a","message":"2"})")},
         "Too many messages in a transaction."},
        {"unacknowledged answers (the session is the first)",
         {Request("m", {}, "answered"), Request("qvt@session")},
         "Too many messages awaiting acknowledgment."},
        {"not JSON-RPC", {R"({"jsonrpc":"1.0","method":"m"})"}, "Error decoding message."},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TakeEvents();
        const TPeer peer = Join();
        for (const std::string& request : row.Requests)
            peer.Send(request);
        EXPECT_TRUE(test::WaitUntil([&] {
            std::lock_guard guard(Lock);
            return std::find(Events.begin(), Events.end(), "error " + row.Error) != Events.end();
        })) << ::testing::PrintToString(TakeEvents());
        // Whatever was answered before, the socket ends.
        std::string last;
        do {
            last = peer.Next();
        } while (last != "(none)" && last != "(close)");
        ASSERT_TRUE(test::WaitUntil([&] {
            return Protocol->PendingCalls() + Protocol->StoredMessages() +
                       Protocol->OpenTransactions() + Protocol->QoSMessages() ==
                   0;
        }));
    }
}

}  // namespace
}  // namespace qvt
