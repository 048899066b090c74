// The WAMP version 1 component over the real server: raw clients that
// negotiated the token exchange the protocol's arrays through the socket.
// Where a test shows that nothing was sent, it sends a marker afterwards
// and expects the marker as the client's next frame.
#include "protocols/qvtWebSocket_Protocol_WAMP_Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "server/qvtWebSocket_Server.h"
#include "support/ProtocolServerFixtures.h"
#include "unit/server/ServerClient.h"

namespace qvt {
namespace {

using test::TRawClient;

/// A client that negotiated the protocol, with its connection GUID.
struct TPeer {
    std::unique_ptr<TRawClient> Client;
    std::string Guid;
    std::string Head;

    void Send(const std::string& text) const {
        ASSERT_TRUE(Client->Send(test::ClientFrame(0x81, text)));
    }
    /// The next text frame's payload, or "(none)".
    [[nodiscard]] std::string Next() const {
        const auto frame = Client->ReadFrame();
        if (!frame) return "(none)";
        return frame->Payload;
    }
};

class WAMPServerLive : public test::TProtocolServerTest<TqvtWSProtocol_WAMP_Server> {
protected:
    void SetUp() override {
        CreateServer();
        Protocol = std::make_unique<TqvtWSProtocol_WAMP_Server>();
        Protocol->OnCall = [this](TqvtWSConnection*, const std::string& id, const std::string& proc,
                                  const std::string& arguments) {
            {
                std::lock_guard guard(Lock);
                Calls.push_back(id);
            }
            Record("call " + id + " " + proc + " " + arguments);
            if (OnCallHook) OnCallHook(id);
        };
        Protocol->OnPrefix = [this](TqvtWSConnection*, const std::string& prefix,
                                    const std::string& uri) {
            Record("prefix " + prefix + " " + uri);
        };
        Protocol->OnMessage = [this](TqvtWSConnection*, const std::string& text) {
            Record("message " + text);
        };
        Protocol->OnSubscription = [this](TqvtWSConnection*, const std::string& topic) {
            Record("subscribed " + topic);
        };
        Protocol->OnUnSubscription = [this](TqvtWSConnection*, const std::string& topic) {
            Record("unsubscribed " + topic);
        };
        Protocol->OnError = [this](TqvtWSConnection*, const std::string& error) {
            Record("error " + error);
        };
        Protocol->OnDisconnect = [this](TqvtWSConnection*, std::int32_t) { Record("disconnect"); };
        // The server reports a connection's failure only when it has an error
        // handler; the event then goes to the protocol.
        Server->OnError = [this](TqvtWSConnection*, const std::string& error) {
            Record("server error " + error);
        };
        Protocol->SetServer(Server.get());
        Listen();
    }

    /// Waits for an event that starts with `prefix`; true when it came.
    bool WaitEvent(const std::string& prefix) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, test::ServerWaitBound, [&] {
            return std::any_of(Events.begin(), Events.end(),
                               [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        });
    }
    std::vector<std::string> Recorded() {
        std::lock_guard guard(Lock);
        return Events;
    }
    /// The internal id of the `index`-th call, waiting for it.
    std::string CallAt(std::size_t index) {
        std::unique_lock lock(Lock);
        Changed.wait_for(lock, test::ServerWaitBound, [&] { return Calls.size() > index; });
        return Calls.size() > index ? Calls[index] : std::string();
    }

    /// Connects offering `token`, reads the 101 answer and the WELCOME.
    TPeer Join(const std::string& token = WAMPProtocolToken) {
        TPeer peer;
        peer.Client = test::Negotiate(Port, token, "/", {}, &peer.Head);
        const std::string welcome = peer.Next();
        // [0,"<32 hex>",1,"Teslowen 4.4.6"]
        const std::string start = "[0,\"";
        const std::string end = "\",1,\"Teslowen 4.4.6\"]";
        EXPECT_EQ(welcome.size(), start.size() + 32 + end.size()) << welcome;
        if (welcome.size() == start.size() + 32 + end.size()) {
            EXPECT_EQ(welcome.substr(0, start.size()), start);
            EXPECT_EQ(welcome.substr(start.size() + 32), end);
            peer.Guid = welcome.substr(start.size(), 32);
        }
        return peer;
    }

    /// Sends a CALL and returns the internal id `OnCall` delivered.
    std::string Call(const TPeer& peer, const std::string& callId) {
        std::size_t before = 0;
        {
            std::lock_guard guard(Lock);
            before = Calls.size();
        }
        peer.Send(R"([2,")" + callId + R"(","http://x/p",null])");
        return CallAt(before);
    }
    /// Makes a call and answers it with "marker": the next frame the peer reads.
    void ExpectMarkerNext(const TPeer& peer) {
        Protocol->CallResult(Call(peer, "marker"), "marker");
        EXPECT_EQ(peer.Next(), R"([3,"marker","marker"])");
    }

    std::function<void(const std::string&)> OnCallHook;  // runs inside OnCall
    std::vector<std::string> Calls;
};

// The server's token is "WAMP"; clients offer it in any letters (real WAMP v1
// clients offer "wamp") and are answered with the token as they offered it.
TEST_F(WAMPServerLive, WelcomesClientsOfferingTheTokenInAnyLetters) {
    for (const char* token : {"WAMP", "wamp", "Wamp"}) {
        SCOPED_TRACE(token);
        const TPeer peer = Join(token);
        EXPECT_NE(peer.Head.find(std::string("Sec-WebSocket-Protocol: ") + token + "\r\n"),
                  std::string::npos)
            << peer.Head;
        // The session id is the connection's GUID.
        EXPECT_TRUE(Server->GetConnectionByGuid(peer.Guid) != nullptr);
    }
}

TEST_F(WAMPServerLive, CallIsAnsweredToTheCallerOnly) {
    const TPeer a = Join();
    const TPeer b = Join();
    a.Send(R"([2,"7","http://x/add",[1,2],"ignored"])");
    const std::string id = CallAt(0);
    EXPECT_EQ(id, a.Guid + "_7");
    ASSERT_TRUE(WaitEvent("call "));
    EXPECT_EQ(Recorded().back(), "call " + a.Guid + "_7 http://x/add [1,2]");

    Protocol->CallResult(id, "[1,2]");
    EXPECT_EQ(a.Next(), R"([3,"7",[1,2]])");
    // B's next frame is its own answer: A's result never reached it.
    ExpectMarkerNext(b);
}

// Every answer a call can get, in the order the application gives them; once
// a call is answered with a result or an error, later answers are dropped.
TEST_F(WAMPServerLive, AnswersFollowTheCallsLife) {
    struct Row {
        const char* Name;
        std::function<void(TqvtWSProtocol_WAMP_Server&, const std::string&)> Answer;
        std::vector<std::string> Frames;
    };
    const Row rows[] = {
        {"empty result is the text null",
         [](auto& w, const std::string& id) { w.CallResult(id, ""); },
         {R"([3,"c","null"])"}},
        {"progress twice, result, result again",
         [](auto& w, const std::string& id) {
             w.CallProgressResult(id, "{\"done\":10}");
             w.CallProgressResult(id, "{\"done\":90}");
             w.CallResult(id, "finished");
             w.CallResult(id, "again");
             w.CallProgressResult(id, "late");
         },
         {R"([1000,"c",{"done":10}])", R"([1000,"c",{"done":90}])", R"([3,"c","finished"])"}},
        {"error without details, then a result",
         [](auto& w, const std::string& id) {
             w.CallError(id, "http://x/error#bad", "Bad input", "");
             w.CallResult(id, "dropped");
         },
         {R"([4,"c","http://x/error#bad","Bad input"])"}},
        {"error with details",
         [](auto& w, const std::string& id) {
             w.CallError(id, "http://x/error#bad", "Bad \"input\"", "[1]");
         },
         {R"([4,"c","http://x/error#bad","Bad \"input\"",[1]])"}},
        {"unknown id", [](auto& w, const std::string& id) { w.CallResult(id + "x", "r"); }, {}},
    };
    const TPeer peer = Join();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string id = Call(peer, "c");
        row.Answer(*Protocol, id);
        for (const std::string& frame : row.Frames)
            EXPECT_EQ(peer.Next(), frame);
        if (row.Frames.empty()) {
            // The call is still open: answer it so the next row starts clean.
            Protocol->CallResult(id, "");
            EXPECT_EQ(peer.Next(), R"([3,"c","null"])");
        }
        ExpectMarkerNext(peer);
    }
    EXPECT_EQ(Protocol->CallsId().Count(), 0u);
}

// A cancellation that the handler leaves accepted drops later answers; with
// Cancel cleared the call stays answerable. Nothing goes to the client.
TEST_F(WAMPServerLive, CancellationAsTheHandlerDecides) {
    const TPeer peer = Join();
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "accepted" : "refused");
        std::string seen;
        Protocol->OnBeforeCancelCall = [&](TqvtWSConnection*, const std::string& callId, bool& c) {
            seen = callId;
            EXPECT_TRUE(c);
            c = cancel;
            Record("cancel " + callId);
        };
        const std::string id = Call(peer, "k");
        peer.Send(R"([1001,"k"])");
        // Messages are handled in order: once the marker is answered, so is the cancellation.
        ExpectMarkerNext(peer);
        EXPECT_EQ(seen, "k");
        Protocol->CallResult(id, "r");
        if (!cancel) {
            EXPECT_EQ(peer.Next(), R"([3,"k","r"])");
        }
        ExpectMarkerNext(peer);
        std::lock_guard guard(Lock);
        Events.clear();
    }
    // A cancellation of a call that is not open asks no one.
    Protocol->OnBeforeCancelCall = [this](TqvtWSConnection*, const std::string&, bool&) {
        Record("cancel asked");
    };
    peer.Send(R"([1001,"never"])");
    ExpectMarkerNext(peer);
    for (const std::string& e : Recorded())
        EXPECT_NE(e, "cancel asked");
}

// Handlers may answer from inside the events: the list is not locked while
// they run.
TEST_F(WAMPServerLive, HandlersMayAnswerFromInsideTheEvents) {
    const TPeer peer = Join();
    OnCallHook = [this](const std::string& id) {
        if (id.ends_with("_inside")) Protocol->CallResult(id, "at once");
    };
    peer.Send(R"([2,"inside","http://x/p"])");
    EXPECT_EQ(peer.Next(), R"([3,"inside","at once"])");

    const std::string id = Call(peer, "c");
    Protocol->OnBeforeCancelCall = [this, id](TqvtWSConnection*, const std::string&, bool& cancel) {
        Protocol->CallResult(id, "answered while cancelling");
        cancel = true;
    };
    peer.Send(R"([1001,"c"])");
    EXPECT_EQ(peer.Next(), R"([3,"c","answered while cancelling"])");
    ExpectMarkerNext(peer);
}

// Two threads answering one call at once send one answer.
TEST_F(WAMPServerLive, ConcurrentAnswersSendOne) {
    const TPeer peer = Join();
    for (int round = 0; round < 20; ++round) {
        const std::string id = Call(peer, "r");
        std::thread other([&] { Protocol->CallResult(id, "x"); });
        Protocol->CallResult(id, "x");
        other.join();
        EXPECT_EQ(peer.Next(), R"([3,"r","x"])");
        ExpectMarkerNext(peer);
    }
}

TEST_F(WAMPServerLive, PublishReachesEverySubscriberAsAnEvent) {
    const TPeer a = Join();
    const TPeer b = Join();
    const TPeer c = Join();
    for (const TPeer* peer : {&a, &b}) {
        const std::size_t before = Recorded().size();
        peer->Send(R"([5,"http://x/topic"])");
        std::unique_lock lock(Lock);
        Changed.wait_for(lock, test::ServerWaitBound, [&] { return Events.size() > before; });
    }
    EXPECT_EQ(std::count(Events.begin(), Events.end(), "subscribed http://x/topic"), 2);

    // The publisher is subscribed and gets the event too; the lists are left out.
    a.Send(R"([7,"http://x/topic",{"n":1},["X"],["Y"]])");
    for (const TPeer* peer : {&a, &b})
        EXPECT_EQ(peer->Next(), R"([8,"http://x/topic",{"n":1}])");
    ExpectMarkerNext(c);

    // A publisher that is not subscribed reaches the subscribers only.
    c.Send(R"([7,"http://x/topic","text \"quoted\""])");
    for (const TPeer* peer : {&a, &b})
        EXPECT_EQ(peer->Next(), R"([8,"http://x/topic","text \"quoted\""])");
    ExpectMarkerNext(c);

    b.Send(R"([6,"http://x/topic"])");
    ASSERT_TRUE(WaitEvent("unsubscribed http://x/topic"));
    Protocol->Event("http://x/topic", "after");
    EXPECT_EQ(a.Next(), R"([8,"http://x/topic","after"])");
    ExpectMarkerNext(b);
    ExpectMarkerNext(c);
}

// A refused subscription, or a topic the connection would split into several
// channels, subscribes to nothing and sends nothing.
TEST_F(WAMPServerLive, RefusedTopicsSubscribeNothing) {
    Protocol->OnBeforeSubscription = [](TqvtWSConnection*, const std::string& topic, bool& accept) {
        accept = topic != "refused";
    };
    const TPeer peer = Join();
    for (const char* topic : {"refused", "a,b", R"(\"q\",r)"}) {
        SCOPED_TRACE(topic);
        peer.Send(std::string(R"([5,")") + topic + R"("])");
        ExpectMarkerNext(peer);
        Protocol->Event(topic, "e");
        Protocol->Event("a", "e");
        Protocol->Event("b", "e");
        ExpectMarkerNext(peer);
    }
    const auto connection = Server->GetConnectionByGuid(peer.Guid);
    ASSERT_TRUE(connection);
    for (const char* channel : {"_a", "b", "_refused", "_a,b"})
        EXPECT_FALSE(connection->Subscribed(channel)) << channel;
    for (const std::string& e : Recorded())
        EXPECT_NE(e.rfind("subscribed", 0), 0u) << e;
}

// Messages the server does not handle reach OnMessage as they came.
TEST_F(WAMPServerLive, OtherMessagesReachOnMessageUnchanged) {
    const TPeer peer = Join();
    const std::string texts[] = {
        R"(["x",1])", R"([3,"7","r"])", R"([0,"a",1,"b"])", R"([42])",
        R"([])",      R"({"a":1})",     R"("text")",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        peer.Send(text);
        EXPECT_TRUE(WaitEvent("message " + text));
    }
    peer.Send(R"([1,"calc","http://x/calc#"])");
    EXPECT_TRUE(WaitEvent("prefix calc http://x/calc#"));
}

// A text that is not JSON drops the connection with the decoding error, and
// its calls are forgotten.
TEST_F(WAMPServerLive, TextThatIsNotJSONDropsTheConnection) {
    const char* texts[] = {"hello", "[2,\"c\",\"p\"", "[1] [2]", "{\"a\":}"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        {
            std::lock_guard guard(Lock);
            Events.clear();
        }
        TPeer peer = Join();
        Call(peer, "open");
        peer.Send(text);
        EXPECT_TRUE(peer.Client->ReadToClose().has_value());
        EXPECT_TRUE(WaitEvent(std::string("error ") + MsgErrorDecodingMessage));
        EXPECT_TRUE(WaitEvent("disconnect"));
        EXPECT_EQ(Protocol->CallsId().Count(), 0u);
    }
}

// Regression: calls that are never answered must not pile up without end. A
// connection may keep `MaxPendingCalls` open; a repeated id is not a new call.
TEST_F(WAMPServerLive, PendingCallsAreBoundedPerConnection) {
    Protocol->SetMaxPendingCalls(3);
    const TPeer other = Join();
    Call(other, "o");
    TPeer peer = Join();
    for (const char* id : {"1", "2", "2", "3"})
        Call(peer, id);
    EXPECT_EQ(Protocol->CallsId().CountOf(peer.Guid), 3u);
    peer.Send(R"([2,"4","http://x/p"])");
    EXPECT_TRUE(peer.Client->ReadToClose().has_value());
    EXPECT_TRUE(WaitEvent(std::string("error ") + MsgWAMPTooManyCalls));
    EXPECT_TRUE(WaitEvent("disconnect"));
    // The other connection keeps its call and is still served.
    EXPECT_EQ(Protocol->CallsId().Count(), 1u);
    ExpectMarkerNext(other);
}

// A connection's calls go when it disconnects; a late answer does nothing.
TEST_F(WAMPServerLive, DisconnectForgetsTheConnectionsCalls) {
    TPeer peer = Join();
    const std::string id = Call(peer, "late");
    peer.Client.reset();
    ASSERT_TRUE(WaitEvent("disconnect"));
    EXPECT_EQ(Protocol->CallsId().Count(), 0u);
    Protocol->CallResult(id, "nobody listens");
    Protocol->CallProgressResult(id, "nobody listens");
}

TEST(TqvtWSProtocol_WAMP_Server, CallIdsInsideAndOutside) {
    const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_EQ(TqvtWSProtocol_WAMP_Server::GetInternalCallId(guid, "7"), guid + "_7");
    struct Row {
        std::string Internal;
        std::string External;
    };
    const Row rows[] = {
        {guid + "_7", "7"},
        {"0123456789abcdef0123456789abcdef_7", "7"},  // letter case ignored
        {guid + "_" + guid + "_x", guid + "_x"},      // only the first occurrence
        {guid + "_", ""},
        {"other_7", "other_7"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Internal);
        EXPECT_EQ(TqvtWSProtocol_WAMP_Server::GetExternalCallId(guid, row.Internal), row.External);
    }
}

TEST(TqvtWSMessageWAMP, ReadRefusesTextThatIsNotJSON) {
    TqvtWSMessageWAMP message;
    EXPECT_THROW(message.Read("[2,\"c\""), TqvtWSException);
    EXPECT_FALSE(message.IsReading());
    // The object stays usable and a reused object keeps nothing of the last message.
    message.Read(R"([7,"t","e",["X"],[]])");
    EXPECT_EQ(message.Event(), "e");
    message.Read(R"([8,"u"])");
    EXPECT_EQ(message.TypeId(), 8);
    EXPECT_EQ(message.TopicUri(), "u");
    EXPECT_EQ(message.Event(), "");
    EXPECT_EQ(message.Exclude(), "");
    // Read, retyped and written again: a PUBLISH becomes its EVENT.
    message.Read(R"([7,"t",{"a":1},[],[]])");
    message.SetTypeId(8);
    EXPECT_EQ(message.Write(), R"([8,"t",{"a":1}])");
    // A root that a read made an object is an array again when written.
    message.Read(R"({"a":1})");
    EXPECT_EQ(message.TypeId(), -1);
    message.DoEnterWrite(true);
    message.SetTypeId(5);
    message.SetTopicUri("t");
    EXPECT_EQ(message.Write(), R"([5,"t"])");
}

}  // namespace
}  // namespace qvt
