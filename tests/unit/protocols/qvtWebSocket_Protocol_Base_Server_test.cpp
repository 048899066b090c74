/*
 * Checks how a subscription protocol names channels, picks the connections a broadcast may reach,
 * wraps messages for a broker and raises its events. A write or broadcast goes from the protocol
 * to a test server, which logs the call, looks through its list of recording connections and
 * writes to the matches, so a test can compare the request with what arrived. Where the protocol
 * selects the targets itself, an override in the test protocol hands it that same list, read under
 * the server's list lock. The fixtures attach one protocol to one server, and a test that gives
 * this protocol a local broker detaches it before the broker goes out of scope. The later tests
 * also log each event with the thread it ran on, and the last one reads the built-in script and
 * page texts.
 */
#include "protocols/qvtWebSocket_Protocol_Base_Server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_ProtocolMatch.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "core/qvtWebSocket_Helpers.h"
#include "protocols/qvtWebSocket_Protocol_Broker_Server.h"
#include "support/RecordingConnection.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TRecordingConnection;
using TConnection = std::shared_ptr<TqvtWSConnection>;

// The envelopes expected below depend on this text: with an empty GUID the ID is ".qvt.test", nine
// characters, which is where the "009" comes from. Another token changes those prefixes too.
constexpr char Token[] = "qvt.test";

/// One call of the server's broadcast, as the server received it.
struct TBroadcastCall {
    // The payload as received, envelope included; bytes of a binary broadcast are copied into the
    // string unchanged.
    std::string Data;
    std::string Channel;
    std::string Protocol;
    // Exclude and Include are kept as the raw delimited GUID lists, before they are split.
    std::string Exclude;
    std::string Include;
    // Tells which overload was called: false for text, true for bytes.
    bool Binary = false;
};

/**
 * A server component whose live connections are recording connections. Its
 * broadcast selects connections by the server's own filters (enabled, not
 * marked, exclude / include, subprotocol, channel) and its writes by GUID
 * look the list up, so tests see which connections a protocol reaches.
 */
class TChannelServer : public TqvtWSComponent_Server {
public:
    TChannelServer() { Optimizations().ConnectionsFree.Enabled = false; }
    // Runs here, while this class's overrides and lists still exist. In the base destructor
    // virtual calls would no longer reach them.
    ~TChannelServer() override { BeginDestroy(); }

    // Puts the connection in Live only. The registry behind Connections() is separate, and a test
    // that needs the connection there adds it itself, as BrokerAwareWritesByGuid does.
    std::shared_ptr<TRecordingConnection> Add(const std::string& protocol) {
        auto connection = TRecordingConnection::Make();
        connection->SetProtocol(protocol);
        std::lock_guard guard(FListLock);
        Live.push_back(connection);
        return connection;
    }

    // The call is logged before the filters run, so Calls has an entry even when no connection
    // matches. Selected returns its own list of shared pointers and has released the list lock by
    // the time the writes start.
    void Broadcast(const std::string& aMessage, const std::string& aChannel,
                   const std::string& aProtocol, const std::string& aExclude,
                   const std::string& aInclude) override {
        Calls.push_back({aMessage, aChannel, aProtocol, aExclude, aInclude, false});
        for (const auto& connection : Selected(aChannel, aProtocol, aExclude, aInclude)) {
            connection->WriteData(aMessage, 0, stmNone);
        }
    }
    // Builds the string from pointer and size, so zero bytes in the stream do not cut it short.
    // Size and streaming mode go on to each connection unchanged but are not part of the logged
    // call.
    void Broadcast(std::span<const std::byte> aStream, const std::string& aChannel,
                   const std::string& aProtocol, const std::string& aExclude,
                   const std::string& aInclude, std::int32_t aSize,
                   TwsStreaming aStreaming) override {
        const std::string data(reinterpret_cast<const char*>(aStream.data()), aStream.size());
        Calls.push_back({data, aChannel, aProtocol, aExclude, aInclude, true});
        for (const auto& connection : Selected(aChannel, aProtocol, aExclude, aInclude)) {
            connection->WriteData(aStream, aSize, aStreaming);
        }
    }
    // Logs "GUID message" first, so a write to an unknown GUID shows up in GuidWrites as well. The
    // result says whether the GUID is in Live; unlike a broadcast, this path does not look at the
    // enabled or disconnected state.
    bool WriteData(const std::string& aGuid, const std::string& aMessage) override {
        GuidWrites.push_back(aGuid + " " + aMessage);
        if (auto connection = Find(aGuid)) {
            connection->WriteData(aMessage, 0, stmNone);
            return true;
        }
        return false;
    }
    bool WriteData(const std::string& aGuid, std::span<const std::byte> aStream, std::int32_t aSize,
                   TwsStreaming aStreaming) override {
        GuidWrites.push_back(
            aGuid + " " +
            std::string(reinterpret_cast<const char*>(aStream.data()), aStream.size()));
        if (auto connection = Find(aGuid)) {
            connection->WriteData(aStream, aSize, aStreaming);
            return true;
        }
        return false;
    }
    // The depth is raised after the lock is taken and lowered before it is released, so the
    // counter changes only while the mutex is held.
    void LockList() override {
        FListLock.lock();
        ++LockDepth;
    }
    void UnLockList() override {
        --LockDepth;
        FListLock.unlock();
    }
    void OnHeartBeatEvent() override {}
    void OnHeartBeatExceptionEvent(const std::exception&) override {}
    void OnHeartBeatTimeoutEvent() override {}
    void OnHeartBeatTimeoutExceptionEvent(const std::exception&) override {}
    void OnWatchDogExceptionEvent(const std::exception&) override {}

    // Copies the list as base class pointers, in the order of addition. It may be called by a
    // thread that already holds the lock through LockList, and it leaves LockDepth as it is.
    std::vector<TConnection> Snapshot() {
        std::lock_guard guard(FListLock);
        return {Live.begin(), Live.end()};
    }

    // In the order of Add calls, which tests rely on: broadcast targets are expected in this
    // order, and the Subscriptions fixture names a connection by its index here.
    std::vector<std::shared_ptr<TRecordingConnection>> Live;
    std::vector<TBroadcastCall> Calls;
    // One "GUID message" entry for each write by GUID that reached the server. A write the
    // protocol makes directly on a connection leaves no entry, which is how tests tell the two
    // routes apart.
    std::vector<std::string> GuidWrites;
    int LockDepth = 0;

private:
    std::shared_ptr<TRecordingConnection> Find(const std::string& guid) {
        std::lock_guard guard(FListLock);
        for (const auto& connection : Live) {
            if (connection->Guid() == guid) return connection;
        }
        return nullptr;
    }
    // A connection must pass all the filters. The channel is compared as it was given, without
    // adding a GUID or "_", so a caller has to pass the qualified name: "_news" finds subscribers
    // of "news", while "news" would not.
    std::vector<std::shared_ptr<TRecordingConnection>> Selected(const std::string& channel,
                                                                const std::string& protocol,
                                                                const std::string& exclude,
                                                                const std::string& include) {
        const TqvtDelimitedStringList excluded(exclude);
        const TqvtDelimitedStringList included(include);
        // Compares whole items with letter case ignored, so a GUID that merely contains another
        // one does not match.
        auto holds = [](const TqvtDelimitedStringList& list, const std::string& guid) {
            for (const auto& item : list.Items()) {
                if (SameTextCI(item, guid)) return true;
            }
            return false;
        };
        std::vector<std::shared_ptr<TRecordingConnection>> result;
        std::lock_guard guard(FListLock);
        for (const auto& connection : Live) {
            if (!connection->Enabled() || connection->Disconnected()) continue;
            // Exclusion is tested before inclusion, so a GUID on both lists is left out.
            if (!exclude.empty() && holds(excluded, connection->Guid())) continue;
            // An empty include string means no restriction. Without the emptiness test no GUID
            // would be found on the empty list and nobody would be reached.
            if (!include.empty() && !holds(included, connection->Guid())) continue;
            if (!SameTextCI(connection->Protocol(), protocol)) continue;
            if (!connection->Subscribed(channel)) continue;
            result.push_back(connection);
        }
        return result;
    }

    // Recursive because GetBroadcastTargets holds it through LockList while DoGetServerConnections
    // calls Snapshot, which locks it again in the same thread; a plain mutex would not allow that.
    std::recursive_mutex FListLock;
};

/// The subscription base with the test server's list as its live connections.
class TTestProtocol : public TqvtWSProtocol_Subscription_Server_Base {
public:
    TTestProtocol() : TqvtWSProtocol_Subscription_Server_Base(Token) {}
    // Begins the teardown while the override below can still be called; once this body ends, a
    // virtual call resolves to the base class.
    ~TTestProtocol() override { BeginDestroy(); }

    // -1 means the override has not run; 0 would mean it ran without the list lock.
    int LockDepthSeen = -1;

protected:
    // The reference cast throws std::bad_cast for any other kind of server, so this protocol has
    // to be used with a TChannelServer. The depth is read before Snapshot takes its own guard and
    // therefore shows the lock held by the caller.
    void DoGetServerConnections(TqvtWSComponent_Server& aServer,
                                std::vector<TConnection>& aList) override {
        auto& server = dynamic_cast<TChannelServer&>(aServer);
        LockDepthSeen = server.LockDepth;
        for (const auto& connection : server.Snapshot())
            aList.push_back(connection);
    }
};

/// A connection whose identity cannot be read.
class TBrokenConnection : public TRecordingConnection {
protected:
    // Any code path that asks for the GUID gets the exception, and its text is what the error
    // event is expected to carry.
    std::string GetGuid() override { throw std::runtime_error("no identity"); }
};

class ProtocolBaseServer : public ::testing::Test {
protected:
    void SetUp() override { Protocol.SetServer(&Server); }

    // Declared before Protocol, so it is destroyed after it: members go in reverse order, and the
    // protocol can still reach its server while it is torn down.
    TChannelServer Server;
    TTestProtocol Protocol;
};

// --- Channel names ------------------------------------------------------------

// A client's channel is held as Guid + "_" + channel on the connection; a
// broadcast qualifies a channel that does not begin with "_", and takes one
// that does as qualified already.
TEST_F(ProtocolBaseServer, QualifiesChannelsTheWayBroadcastsLookThemUp) {
    struct TRow {
        const char* Name;
        const char* Guid;
        const char* Subscribe;
        const char* Held;
        const char* Broadcast;
        bool Reached;
    };
    // With GUID "G", subscribing to "test" is held as "G_test". Broadcasting "test" is qualified
    // to "G_test" and matches, while "_test" is taken as it stands and does not. Subscribing to
    // "_x" with an empty GUID gives "" + "_" + "_x" = "__x", so a broadcast to "_x" misses it and
    // only "__x" hits.
    const TRow rows[] = {
        {"plain channel, empty guid", "", "test", "_test", "test", true},
        {"already qualified", "", "test", "_test", "_test", true},
        {"underscore channel is qualified again", "", "_x", "__x", "_x", false},
        {"underscore channel, its full name", "", "_x", "__x", "__x", true},
        {"guid prefix", "G", "test", "G_test", "test", true},
        {"guid prefix, bare qualified form", "G", "test", "G_test", "_test", false},
        {"empty channel reaches everyone", "", "test", "_test", "", true},
        {"other channel", "", "test", "_test", "news", false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // Set before subscribing, because the name held on the connection gets its prefix from
        // this GUID.
        Protocol.SetGuid(row.Guid);
        // A new connection for each row: the check below compares the whole subscription list, and
        // one left over from an earlier row would fail it.
        auto connection = Server.Add(Token);
        ASSERT_TRUE(Protocol.SubscribeConnection(connection, row.Subscribe));
        EXPECT_EQ(connection->Subscriptions(), std::vector<std::string>{row.Held});
        EXPECT_EQ(Protocol.IsBroadcastTarget(connection, row.Broadcast, nullptr, nullptr),
                  row.Reached);
        // The protocol's own list keeps the channel as the client named it.
        std::vector<std::shared_ptr<TqvtQueueItemChannel>> items;
        Protocol.Subscriptions().GetChannels(connection->Guid(), items);
        ASSERT_EQ(items.size(), 1U);
        EXPECT_EQ(items[0]->Queue(), row.Subscribe);
    }
}

// The subprotocol test compares with the bare token, letter case ignored;
// the GUID-qualified token is not accepted here.
TEST_F(ProtocolBaseServer, BroadcastTargetNeedsTheBareTokenAndAnEnabledConnection) {
    struct TRow {
        const char* Name;
        const char* Negotiated;
        bool Enabled;
        bool Reached;
    };
    const TRow rows[] = {
        {"same token", "qvt.test", true, true},
        {"other letter case", "QVT.Test", true, true},
        {"guid-qualified token", "G.qvt.test", true, false},
        {"other protocol", "qvt.other", true, false},
        {"not enabled", "qvt.test", false, false},
    };
    // Makes "G.qvt.test" the qualified token of this protocol, so the row that negotiates it tests
    // a refusal of the protocol's own full name, not of some unrelated text.
    Protocol.SetGuid("G");
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        auto connection = Server.Add(row.Negotiated);
        connection->SetEnabled(row.Enabled);
        EXPECT_EQ(Protocol.IsBroadcastTarget(connection, "", nullptr, nullptr), row.Reached);
    }
    // An empty pointer is answered with false instead of being dereferenced.
    EXPECT_FALSE(Protocol.IsBroadcastTarget(nullptr, "", nullptr, nullptr));
}

TEST_F(ProtocolBaseServer, ExcludeWinsOverInclude) {
    auto connection = Server.Add(Token);
    const std::string guid = connection->Guid();
    std::string lower = guid;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct TRow {
        const char* Name;
        std::string Exclude;
        std::string Include;
        bool Reached;
    };
    const TRow rows[] = {
        {"no lists", "", "", true},
        {"excluded", "X," + guid, "", false},
        {"excluded in lower case", lower, "", false},
        {"included", "", "X," + guid, true},
        {"not included", "", "X,Y", false},
        {"both lists name it", guid, guid, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const TqvtDelimitedStringList exclude(row.Exclude);
        const TqvtDelimitedStringList include(row.Include);
        // A missing filter is passed as a null pointer, not as an empty list. In the last row the
        // same GUID is on both lists and the answer is false, so the exclude list decides.
        EXPECT_EQ(
            Protocol.IsBroadcastTarget(connection, "", row.Exclude.empty() ? nullptr : &exclude,
                                       row.Include.empty() ? nullptr : &include),
            row.Reached);
    }
}

// The exception does not leave IsBroadcastTarget: its text goes to OnError, the answer is false
// and the connection receives exactly one error disconnect. One bad connection therefore cannot
// end a broadcast to the others with an exception.
TEST_F(ProtocolBaseServer, AFailingTargetTestIsReportedAndDropsThatConnection) {
    std::vector<std::string> errors;
    Protocol.OnError = [&](TqvtWSConnection*, const std::string& error) {
        errors.push_back(error);
    };
    auto broken = std::make_shared<TBrokenConnection>();
    // Enabled and given the right token, so that neither of those filters explains the refusal.
    broken->SetEnabled(true);
    broken->SetProtocol(Token);
    EXPECT_FALSE(Protocol.IsBroadcastTarget(broken, "", nullptr, nullptr));
    EXPECT_EQ(errors, std::vector<std::string>{"no identity"});
    EXPECT_EQ(broken->ErrorDisconnects(), 1);
}

TEST_F(ProtocolBaseServer, BroadcastTargetsAreTakenInListOrderUnderTheListLock) {
    auto a = Server.Add(Token);
    auto b = Server.Add("qvt.other");
    auto c = Server.Add(Token);
    auto d = Server.Add(Token);
    for (const auto& connection : {a, b, c, d}) {
        ASSERT_TRUE(Protocol.SubscribeConnection(connection, "news"));
    }
    std::vector<TConnection> targets;
    // Of four subscribers, d is excluded by GUID and b negotiated another subprotocol, which
    // leaves a and c in the order they were added.
    Protocol.GetBroadcastTargets("news", d->Guid(), "", targets);
    EXPECT_EQ(targets, (std::vector<TConnection>{a, c}));
    // Depth 1 inside the override shows that the list was locked around the read; 0 afterwards
    // shows that each lock was matched by an unlock.
    EXPECT_EQ(Protocol.LockDepthSeen, 1);
    EXPECT_EQ(Server.LockDepth, 0);

    targets.clear();
    // Being on the include list does not override the other filters: b is named but still fails
    // the subprotocol test, so c alone remains.
    Protocol.GetBroadcastTargets("", "", c->Guid() + "," + b->Guid(), targets);
    EXPECT_EQ(targets, std::vector<TConnection>{c});
}

// --- Broadcasts and writes -----------------------------------------------------

// A broadcast on a channel reaches exactly the connections that subscribed to
// it through this protocol.
TEST_F(ProtocolBaseServer, ChannelBroadcastReachesExactlyTheSubscribers) {
    auto news1 = Server.Add(Token);
    auto news2 = Server.Add(Token);
    auto sport = Server.Add(Token);
    auto idle = Server.Add(Token);
    auto stranger = Server.Add("qvt.other");
    ASSERT_TRUE(Protocol.SubscribeConnection(news1, "news"));
    ASSERT_TRUE(Protocol.SubscribeConnection(news2, "news"));
    ASSERT_TRUE(Protocol.SubscribeConnection(sport, "sport"));
    stranger->DoSubscribe("_news");  // same qualified name, other subprotocol

    // The qualified name is needed here. The protocol hands the channel to the server unchanged,
    // and the server compares it with the names held on the connections.
    Protocol.Broadcast("hello", "_news");
    const std::string bytes("\x01\x02", 2);
    Protocol.Broadcast(AsBytes(bytes), "_news", "", "", 0, stmNone);

    const std::vector<TRecordingConnection::TWrite> expected = {{opText, "hello", 0, stmNone},
                                                                {opBinary, bytes, 0, stmNone}};
    EXPECT_EQ(news1->Writes(), expected);
    EXPECT_EQ(news2->Writes(), expected);
    EXPECT_TRUE(sport->Writes().empty());
    EXPECT_TRUE(idle->Writes().empty());
    EXPECT_TRUE(stranger->Writes().empty());
}

// What the server is asked to send: the plain message under the protocol
// filter, or the broker envelope (ID Guid + "." + token) under the broker token.
TEST_F(ProtocolBaseServer, BroadcastFilterAndEnvelope) {
    TqvtWSProtocol_Broker_Server broker;
    // The broker uses the same server as the protocol, so plain and wrapped broadcasts both end up
    // in Server.Calls.
    broker.SetServer(&Server);
    struct TRow {
        const char* Name;
        const char* Guid;
        bool Broker;
        const char* Protocol;
        const char* Text;
        std::string Binary;
    };
    // The envelope is the length of the ID, the ID and then the payload. With no GUID the ID
    // ".qvt.test" has 9 characters, written "009" for text and with ten digits, "0000000009", for
    // binary. With "G" the ID is "G.qvt.test", 10 characters, so the prefixes become "010" and
    // "0000000010".
    const TRow rows[] = {
        {"plain", "", false, "qvt.test", "hi", "hi"},
        {"plain with guid", "G", false, "G.qvt.test", "hi", "hi"},
        {"broker", "", true, "qvt.broker", "009.qvt.testhi", "0000000009.qvt.testhi"},
        {"broker with guid", "G", true, "qvt.broker", "010G.qvt.testhi", "0000000010G.qvt.testhi"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        Protocol.SetGuid(row.Guid);
        Protocol.SetBroker(row.Broker ? &broker : nullptr);
        Server.Calls.clear();
        Protocol.Broadcast("hi", "ch", "E", "I");
        Protocol.Broadcast(AsBytes("hi"), "ch", "E", "I", 4, stmFirst);
        // Must stop the test when it fails, because the lines below index both entries: 0 is the
        // text call, 1 the binary one.
        ASSERT_EQ(Server.Calls.size(), 2U);
        EXPECT_EQ(Server.Calls[0].Protocol, row.Protocol);
        EXPECT_EQ(Server.Calls[0].Data, row.Text);
        EXPECT_EQ(Server.Calls[0].Channel, "ch");
        EXPECT_EQ(Server.Calls[0].Exclude, "E");
        EXPECT_EQ(Server.Calls[0].Include, "I");
        EXPECT_EQ(Server.Calls[1].Protocol, row.Protocol);
        EXPECT_EQ(Server.Calls[1].Data, row.Binary);
    }
    // The broker is local and goes out of scope before the fixture's Protocol, so the protocol
    // must let go of it first.
    Protocol.SetBroker(nullptr);
}

// With a broker, a connection found in the server's registry gets the
// envelope only when it negotiated exactly the broker token.
TEST_F(ProtocolBaseServer, BrokerAwareWritesByGuid) {
    TqvtWSProtocol_Broker_Server broker;
    broker.SetServer(&Server);
    Protocol.SetBroker(&broker);
    // Adds the connection to the server's registry, which the protocol consults for writes by GUID
    // when a broker is set. The underscore is there because register is a reserved word.
    auto register_ = [this](const TConnection& connection) {
        auto item = std::make_shared<TqvtQueueItemConnection>();
        item->SetConnection(connection);
        Server.Connections().AddItem(item);
    };
    auto exact = Server.Add(BrokerProtocol);
    auto otherCase = Server.Add("QVT.Broker");
    auto unregistered = Server.Add(BrokerProtocol);
    register_(exact);
    register_(otherCase);

    EXPECT_TRUE(Protocol.WriteData(exact->Guid(), "m"));
    EXPECT_TRUE(Protocol.WriteData(otherCase->Guid(), "m"));
    EXPECT_TRUE(Protocol.WriteData(unregistered->Guid(), "m"));
    EXPECT_FALSE(Protocol.WriteData("NO-SUCH-GUID", "m"));
    EXPECT_EQ(exact->WrittenData(), std::vector<std::string>{"009.qvt.testm"});
    EXPECT_EQ(otherCase->WrittenData(), std::vector<std::string>{"m"});
    // Not in the registry: the server's own write, with the envelope.
    EXPECT_EQ(unregistered->WrittenData(), std::vector<std::string>{"009.qvt.testm"});
    // The two registered connections were written to directly, so the server's write saw just the
    // unregistered GUID and the unknown one.
    EXPECT_EQ(Server.GuidWrites.size(), 2U);

    // Size 7 and the streaming mode must come through unchanged; the size argument is not adjusted
    // for the envelope added in front of the data.
    EXPECT_TRUE(Protocol.WriteDataStream(exact->Guid(), AsBytes("b"), 7, stmLast));
    EXPECT_TRUE(Protocol.WriteDataStream(otherCase->Guid(), AsBytes("b"), 7, stmLast));
    EXPECT_EQ(exact->Writes().back(),
              (TRecordingConnection::TWrite{opBinary, "0000000009.qvt.testb", 7, stmLast}));
    EXPECT_EQ(otherCase->Writes().back(),
              (TRecordingConnection::TWrite{opBinary, "b", 7, stmLast}));

    // Regression: a registered connection still in its handshake (or
    // closing) got nothing, yet the write was reported as sent.
    auto handshaking = Server.Add(BrokerProtocol);
    handshaking->SetEnabled(false);
    register_(handshaking);
    // False also shows that a registered but unusable connection is not retried through the
    // server: the server's write ignores the enabled state, so it would have delivered the message
    // and returned true.
    EXPECT_FALSE(Protocol.WriteData(handshaking->Guid(), "m"));
    EXPECT_FALSE(Protocol.WriteDataStream(handshaking->Guid(), AsBytes("b"), 0, stmNone));
    otherCase->SetDisconnected(true);
    EXPECT_FALSE(Protocol.WriteData(otherCase->Guid(), "m"));
    // Reset because the connection is written to again below.
    otherCase->SetDisconnected(false);
    EXPECT_TRUE(handshaking->Writes().empty());

    // With the registry off, every write goes through the server, wrapped.
    Server.Optimizations().Connections.Enabled = false;
    Server.GuidWrites.clear();
    // Off the registry route the negotiated token is not compared: the connection that got a bare
    // "m" above now gets the envelope.
    EXPECT_TRUE(Protocol.WriteData(otherCase->Guid(), "n"));
    EXPECT_EQ(Server.GuidWrites, std::vector<std::string>{otherCase->Guid() + " 009.qvt.testn"});
    EXPECT_EQ(otherCase->WrittenData().back(), "009.qvt.testn");
    Protocol.SetBroker(nullptr);
}

// With no broker there is no envelope for either text or bytes, and the server's answer for an
// unknown GUID is passed back to the caller.
TEST_F(ProtocolBaseServer, WritesWithoutBrokerGoStraightThroughTheServer) {
    auto connection = Server.Add(Token);
    EXPECT_TRUE(Protocol.WriteData(connection->Guid(), "plain"));
    EXPECT_FALSE(Protocol.WriteData("NO-SUCH-GUID", "plain"));
    EXPECT_TRUE(Protocol.WriteDataStream(connection->Guid(), AsBytes("xy"), 0, stmNone));
    EXPECT_EQ(connection->WrittenData(), (std::vector<std::string>{"plain", "xy"}));
}

TEST_F(ProtocolBaseServer, WritesToAConnectionObject) {
    TqvtWSProtocol_Broker_Server broker;
    broker.SetServer(&Server);
    auto exact = Server.Add(BrokerProtocol);
    auto otherCase = Server.Add("qvt.BROKER");
    auto direct = Server.Add(Token);

    // The envelope needs both a broker on the protocol and the broker token on the connection.
    // Here the token is present but the broker is not, so "a" arrives bare; "b", after SetBroker,
    // is wrapped.
    EXPECT_TRUE(Protocol.WriteConnectionData(exact, "a"));  // no broker yet
    Protocol.SetBroker(&broker);
    EXPECT_TRUE(Protocol.WriteConnectionData(exact, "b"));
    EXPECT_TRUE(Protocol.WriteConnectionData(otherCase, "c"));
    EXPECT_TRUE(Protocol.WriteConnectionData(direct, "d"));
    EXPECT_FALSE(Protocol.WriteConnectionData(nullptr, "e"));
    Protocol.WriteConnectionStream(exact, AsBytes("f"));
    Protocol.WriteConnectionStream(direct, AsBytes("g"));
    // This call returns nothing, so the test can only show that an empty pointer is tolerated and
    // adds no write.
    Protocol.WriteConnectionStream(nullptr, AsBytes("h"));

    EXPECT_EQ(exact->WrittenData(),
              (std::vector<std::string>{"a", "009.qvt.testb", "0000000009.qvt.testf"}));
    EXPECT_EQ(otherCase->WrittenData(), std::vector<std::string>{"c"});
    EXPECT_EQ(direct->WrittenData(), (std::vector<std::string>{"d", "g"}));
    Protocol.SetBroker(nullptr);
}

// The connection object is valid and could take a write by itself, yet the protocol refuses: each
// sending call returns false or does nothing until a server is set.
TEST(TqvtWSProtocol_Server_Base, SendsNothingWithoutAServer) {
    TTestProtocol protocol;
    auto connection = TRecordingConnection::Make();
    connection->SetProtocol(Token);
    EXPECT_EQ(protocol.GetServer(), nullptr);
    EXPECT_FALSE(protocol.WriteData(connection->Guid(), "x"));
    EXPECT_FALSE(protocol.WriteDataStream(connection->Guid(), AsBytes("x"), 0, stmNone));
    EXPECT_FALSE(protocol.WriteConnectionData(connection, "x"));
    protocol.WriteConnectionStream(connection, AsBytes("x"));
    protocol.Broadcast("x");
    std::vector<TConnection> targets;
    protocol.GetBroadcastTargets("", "", "", targets);
    EXPECT_TRUE(targets.empty());
    EXPECT_TRUE(connection->Writes().empty());
}

// --- Broker attachment -----------------------------------------------------------

TEST_F(ProtocolBaseServer, BrokerAttachmentRegistersAndLeaves) {
    // A second server, different from the fixture's, so that GetServer shows whether the broker's
    // server or the protocol's own is in use.
    TChannelServer brokerServer;
    TqvtWSProtocol_Broker_Server first;
    TqvtWSProtocol_Broker_Server second;
    first.SetServer(&brokerServer);
    using TList = std::vector<TqvtWSProtocol*>;

    Protocol.SetBroker(&first);
    EXPECT_EQ(first.ProtocolObjects(), TList{&Protocol});
    EXPECT_EQ(Protocol.GetServer(), &brokerServer);

    // Regression: a replaced broker kept dispatching to the object after it was gone.
    Protocol.SetBroker(&second);
    EXPECT_TRUE(first.ProtocolObjects().empty());
    EXPECT_EQ(second.ProtocolObjects(), TList{&Protocol});
    EXPECT_EQ(Protocol.GetServer(), nullptr);  // the broker has no server

    Protocol.SetBroker(nullptr);
    EXPECT_TRUE(second.ProtocolObjects().empty());
    // The protocol's own server was kept while a broker was attached and is used again once the
    // broker is gone; SetServer need not be repeated.
    EXPECT_EQ(Protocol.GetServer(), &Server);

    // While loading the value is only stored; `Loaded` registers.
    TTestProtocol loading;
    loading.BeginLoading();
    loading.SetBroker(&first);
    EXPECT_TRUE(first.ProtocolObjects().empty());
    loading.Loaded();
    EXPECT_EQ(first.ProtocolObjects(), TList{&loading});

    // Destroying an attached object leaves the broker's list.
    {
        TTestProtocol shortLived;
        shortLived.SetBroker(&first);
        // Two entries: the loading object and this one. Leaving the block must remove just the
        // second.
        EXPECT_EQ(first.ProtocolObjects().size(), 2U);
    }
    EXPECT_EQ(first.ProtocolObjects(), TList{&loading});

    // A notice about a broker other than the attached one is ignored; the pointer is cleared only
    // when the two are the same.
    loading.DoBrokerFreed(&second);
    EXPECT_EQ(loading.Broker(), &first);
    loading.DoBrokerFreed(&first);
    EXPECT_EQ(loading.Broker(), nullptr);
    // The notice cleared the protocol's pointer, so the broker's side of the attachment is removed
    // by hand before the two objects go.
    first.DoUnRegisterProtocol(&loading);
}

// --- Subscriptions ------------------------------------------------------------

class Subscriptions : public ProtocolBaseServer {
protected:
    // The base SetUp attaches the server. Each handler then writes one line to the shared log, so
    // the order of different kinds of events can be checked in a single list.
    void SetUp() override {
        ProtocolBaseServer::SetUp();
        Protocol.OnSubscription = [this](TqvtWSConnection* connection, const std::string& channel) {
            Log(connection, "sub " + channel);
        };
        Protocol.OnUnSubscription = [this](TqvtWSConnection* connection,
                                           const std::string& channel) {
            Log(connection, "unsub " + channel);
        };
        Protocol.OnDisconnect = [this](TqvtWSConnection* connection, std::int32_t) {
            Log(connection, "disconnect");
        };
    }

    // May run in the main thread or in a worker, depending on NotifyEvents, so both lists are
    // changed under one lock. They grow in step: Threads[i] is the thread that delivered
    // Events[i].
    void Log(TqvtWSConnection* connection, const std::string& text) {
        std::lock_guard guard(FLock);
        Events.push_back(Name(connection) + " " + text);
        Threads.push_back(std::this_thread::get_id());
    }
    // Names a connection by its place in Server.Live: the first one added is "c0", the second
    // "c1". A pointer that is not in the list gives "?".
    std::string Name(TqvtWSConnection* connection) {
        for (std::size_t i = 0; i < Server.Live.size(); ++i) {
            if (Server.Live[i].get() == connection) {
                std::string name(1, 'c');
                name += std::to_string(i);
                return name;
            }
        }
        return "?";
    }
    // Returns a copy and leaves the log as it is. A test that wants only later events clears
    // Events itself.
    std::vector<std::string> Taken() {
        std::lock_guard guard(FLock);
        return Events;
    }
    // Asks the protocol's own list, which goes by the client's name for the channel ("news"), not
    // by the qualified name held on the connection ("_news").
    std::size_t Subscribers(const std::string& channel) {
        std::vector<TConnection> list;
        Protocol.Subscriptions().GetConnections(channel, list);
        return list.size();
    }

    std::mutex FLock;
    std::vector<std::string> Events;
    std::vector<std::thread::id> Threads;
};

// Subscribing twice succeeds twice and raises the event twice, but the channel is held once, so a
// single unsubscribe empties both lists.
TEST_F(Subscriptions, SubscribeAndUnsubscribeKeepBothListsAndRaiseEvents) {
    auto c0 = Server.Add(Token);
    ASSERT_TRUE(Protocol.SubscribeConnection(c0, "news"));
    ASSERT_TRUE(Protocol.SubscribeConnection(c0, "news"));  // answered again, held once
    EXPECT_EQ(Subscribers("news"), 1U);
    EXPECT_EQ(c0->LastSubscription(), "news");

    ASSERT_TRUE(Protocol.UnSubscribeConnection(c0, "news"));
    EXPECT_EQ(Subscribers("news"), 0U);
    EXPECT_TRUE(c0->Subscriptions().empty());
    EXPECT_EQ(c0->LastUnSubscription(), "news");
    EXPECT_EQ(Taken(), (std::vector<std::string>{"c0 sub news", "c0 sub news", "c0 unsub news"}));
}

TEST_F(Subscriptions, RefusedSubscriptionLeavesNoTrace) {
    std::vector<std::string> asked;
    // The application refuses through the by-reference flag. A refused channel must appear neither
    // on the connection, nor in the protocol's list, nor as an event.
    Protocol.OnBeforeSubscription = [&](TqvtWSConnection*, const std::string& channel,
                                        bool& Accept) {
        asked.push_back(channel);
        Accept = channel != "secret";
    };
    auto c0 = Server.Add(Token);
    EXPECT_FALSE(Protocol.SubscribeConnection(c0, "secret"));
    EXPECT_TRUE(Protocol.SubscribeConnection(c0, "open"));
    EXPECT_EQ(asked, (std::vector<std::string>{"secret", "open"}));
    EXPECT_EQ(c0->Subscriptions(), std::vector<std::string>{"_open"});
    EXPECT_EQ(Subscribers("secret"), 0U);
    EXPECT_EQ(Taken(), std::vector<std::string>{"c0 sub open"});
}

// A disconnect unsubscribes the connection from every channel, in the order
// the channels were first used, before the disconnect event; other
// connections keep theirs.
TEST_F(Subscriptions, DisconnectUnsubscribesEverythingFirst) {
    auto c0 = Server.Add(Token);
    auto c1 = Server.Add(Token);
    for (const char* channel : {"a", "b", "c"}) {
        ASSERT_TRUE(Protocol.SubscribeConnection(c0, channel));
    }
    ASSERT_TRUE(Protocol.SubscribeConnection(c1, "a"));
    // Drops the four subscribe events, so that the log below holds just what the disconnect
    // raises.
    Events.clear();

    Protocol.DoNotifyDisconnect(c0);

    EXPECT_EQ(Taken(), (std::vector<std::string>{"c0 unsub a", "c0 unsub b", "c0 unsub c",
                                                 "c0 disconnect"}));
    EXPECT_TRUE(c0->Subscriptions().empty());
    EXPECT_EQ(Subscribers("a"), 1U);
    EXPECT_EQ(Subscribers("b"), 0U);
    EXPECT_EQ(c1->Subscriptions(), std::vector<std::string>{"_a"});
}

// Beyond `MaxSubscriptions` a connection's subscription is refused before
// the application is asked; a channel it holds is never refused, and leaving
// one makes room again. Other connections have their own count.
TEST_F(Subscriptions, CapRefusesTheSubscriptionBeyondIt) {
    EXPECT_EQ(Protocol.MaxSubscriptions(), 1000);
    Protocol.SetMaxSubscriptions(2);
    std::vector<std::string> asked;
    // The flag is left untouched and the subscriptions still go through, so it starts out as
    // accepted.
    Protocol.OnBeforeSubscription = [&](TqvtWSConnection*, const std::string& channel, bool&) {
        asked.push_back(channel);
    };
    auto c0 = Server.Add(Token);
    auto c1 = Server.Add(Token);
    EXPECT_TRUE(Protocol.SubscribeConnection(c0, "a"));
    EXPECT_TRUE(Protocol.SubscribeConnection(c0, "b"));
    EXPECT_FALSE(Protocol.SubscribeConnection(c0, "c"));
    EXPECT_TRUE(Protocol.SubscribeConnection(c0, "a"));  // held already
    EXPECT_TRUE(Protocol.SubscribeConnection(c1, "c"));
    // The refused "c" of c0 is missing here, since the cap is tested before this handler is
    // called; the "c" at the end is c1's. The repeated "a" is asked about again although it is
    // held already.
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "a", "c"}));
    EXPECT_EQ(c0->Subscriptions(), (std::vector<std::string>{"_a", "_b"}));
    EXPECT_EQ(Subscribers("c"), 1U);

    ASSERT_TRUE(Protocol.UnSubscribeConnection(c0, "a"));
    EXPECT_TRUE(Protocol.SubscribeConnection(c0, "c"));
    // "a" was removed and "c" added at the end, so the remaining "_b" moves to the front.
    EXPECT_EQ(c0->Subscriptions(), (std::vector<std::string>{"_b", "_c"}));

    Protocol.SetMaxSubscriptions(0);  // no limit
    // The connection holds two channels at this point, so under the former cap of 2 this one would
    // have been refused.
    EXPECT_TRUE(Protocol.SubscribeConnection(c0, "d"));
    EXPECT_EQ(Protocol.Subscriptions().CountOf(c0->Guid()), 3U);
}

// Twenty thousand channels on one connection (the cap raised): subscribing,
// leaving half and the disconnect keep the order of events and both lists
// right. Each step costs in proportion to the connection's own channels, so
// this runs in well under a second (bench/subscriptions prints the times).
TEST_F(Subscriptions, TwentyThousandChannelsOnOneConnection) {
    constexpr int Channels = 20000;
    // Set to exactly the number of channels, so the last one still fits and the next is refused.
    Protocol.SetMaxSubscriptions(Channels);
    auto c0 = Server.Add(Token);
    auto c1 = Server.Add(Token);
    for (int i = 0; i < Channels; ++i)
        ASSERT_TRUE(Protocol.SubscribeConnection(c0, "ch" + std::to_string(i)));
    EXPECT_FALSE(Protocol.SubscribeConnection(c0, "one too many"));
    ASSERT_TRUE(Protocol.SubscribeConnection(c1, "ch7"));
    EXPECT_EQ(c0->SubscriptionCount(), static_cast<std::size_t>(Channels));
    EXPECT_EQ(Protocol.Subscriptions().CountOf(c0->Guid()), static_cast<std::size_t>(Channels));
    EXPECT_TRUE(c0->Subscribed("_CH19999"));  // letter case ignored

    // Leaves the even numbers and keeps the 10000 odd ones. Removing every second entry would
    // expose a removal that disturbs the order of those that stay.
    for (int i = 0; i < Channels; i += 2)
        ASSERT_TRUE(Protocol.UnSubscribeConnection(c0, "ch" + std::to_string(i)));
    EXPECT_EQ(c0->SubscriptionCount(), static_cast<std::size_t>(Channels / 2));
    EXPECT_FALSE(c0->Subscribed("_ch0"));
    EXPECT_TRUE(c0->Subscribed("_ch1"));
    Events.clear();

    Protocol.DoNotifyDisconnect(c0);

    const std::vector<std::string> events = Taken();
    // One event for each of the 10000 channels left, plus the disconnect.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(Channels / 2 + 1));
    for (int i = 1; i < Channels; i += 2) {
        // Integer division turns the odd channel numbers into consecutive positions: 1 gives 0, 3
        // gives 1 and 19999 gives 9999.
        ASSERT_EQ(events[static_cast<std::size_t>(i / 2)], "c0 unsub ch" + std::to_string(i));
    }
    EXPECT_EQ(events.back(), "c0 disconnect");
    EXPECT_EQ(c0->SubscriptionCount(), 0U);
    EXPECT_EQ(Protocol.Subscriptions().CountOf(c0->Guid()), 0U);
    // What remains is c1's subscription to "ch7", a channel that c0 held as well.
    EXPECT_EQ(Protocol.Subscriptions().Count(), 1U);
    EXPECT_EQ(Subscribers("ch7"), 1U);
}

// Notifications queued for the main thread before it runs are delivered
// newest first, in the main thread.
TEST_F(Subscriptions, AsynchronousNotificationsArriveNewestFirstInTheMainThread) {
    Protocol.SetNotifyEvents(neAsynchronous);
    auto c0 = Server.Add(Token);
    auto c1 = Server.Add(Token);
    auto c2 = Server.Add(Token);
    std::thread worker([&] {
        Protocol.SubscribeConnection(c0, "x");
        Protocol.SubscribeConnection(c1, "y");
        Protocol.SubscribeConnection(c2, "z");
    });
    worker.join();
    // The worker has finished, yet nothing was delivered: the events wait until the main thread
    // calls CheckSynchronize.
    EXPECT_TRUE(Taken().empty());
    // The time limit keeps a lost notification from looping forever; the comparison after the loop
    // then fails instead.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (Taken().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        static_cast<void>(CheckSynchronize(5ms));
    }
    EXPECT_EQ(Taken(), (std::vector<std::string>{"c2 sub z", "c1 sub y", "c0 sub x"}));
    for (const auto id : Threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(Subscribers("x") + Subscribers("y") + Subscribers("z"), 3U);
}

TEST_F(Subscriptions, SynchronousNotificationRunsInTheMainThreadBeforeTheCallerGoesOn) {
    Protocol.SetNotifyEvents(neSynchronous);
    auto c0 = Server.Add(Token);
    std::vector<std::string> seenAfter;
    std::thread worker([&] {
        Protocol.SubscribeConnection(c0, "x");
        // Read in the worker directly after the call returns. The event must be in the log
        // already, because the caller is held until the main thread has run the handler.
        seenAfter = Taken();
        Protocol.UnSubscribeConnection(c0, "x");
    });
    // A plain join would block both sides: the worker waits for the main thread to run its
    // notification while the main thread waits for the worker to end.
    WaitForThread(worker);
    EXPECT_EQ(seenAfter, std::vector<std::string>{"c0 sub x"});
    EXPECT_EQ(Taken(), (std::vector<std::string>{"c0 sub x", "c0 unsub x"}));
    for (const auto id : Threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

// A drain queued for a protocol that is destroyed before the main thread
// runs it delivers nothing and touches nothing.
TEST(TqvtWSProtocol_Subscription_Server_Base, QueuedNotificationOutlivesItsProtocol) {
    TChannelServer server;
    int delivered = 0;
    {
        // The inner block destroys the protocol while its notification is still queued. The
        // counter and the server are declared outside, so they are still there when the queue is
        // run.
        TTestProtocol protocol;
        protocol.SetServer(&server);
        protocol.SetNotifyEvents(neAsynchronous);
        protocol.OnSubscription = [&](TqvtWSConnection*, const std::string&) { ++delivered; };
        auto connection = server.Add(Token);
        std::thread worker([&] { protocol.SubscribeConnection(connection, "x"); });
        worker.join();
    }
    // Runs whatever is queued, without waiting, until nothing is left; the work is done in the
    // condition, so the body stays empty.
    while (CheckSynchronize(0ms)) {
    }
    EXPECT_EQ(delivered, 0);
}

TEST_F(Subscriptions, ExpandChannels) {
    auto c0 = Server.Add(Token);
    // Enters the channel in the protocol's list directly. ExpandChannels matches masks against
    // that list, so no subscribe call is needed here.
    Protocol.AddSubscription("news1", c0);
    Protocol.AddSubscription("news2", c0);
    Protocol.AddSubscription("sport", c0);
    struct TRow {
        const char* Name;
        bool Masks;
        const char* Channel;
        std::vector<std::string> Expected;
    };
    // "news1" was added before "news2", so "news*" gives "news2" first. When no channel matches,
    // the text itself is split: a b,"c d" gives three names, because the quotes keep the blank
    // inside the last one.
    const TRow rows[] = {
        {"mask, newest channel first", true, "news*", {"news2", "news1"}},
        {"mask ignores letter case", true, "NEWS?", {"news2", "news1"}},
        {"no match, comma list", true, "a,b", {"a", "b"}},
        {"no match, blank separates too", true, "a b,\"c d\"", {"a", "b", "c d"}},
        {"malformed mask taken as it stands", true, "[news", {"[news"}},
        {"masks off", false, "news*", {"news*"}},
        {"masks off, comma list", false, "x,y", {"x", "y"}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        Protocol.SetUseMatchesMask(row.Masks);
        std::vector<std::string> list;
        Protocol.ExpandChannels(row.Channel, list);
        EXPECT_EQ(list, row.Expected);
    }
}

// --- Served files -----------------------------------------------------------------

TEST(ProtocolBaseServedFiles, FoundByNameWithPlaceholdersLeftForTheDispatcher) {
    const TqvtWSHTTPResponse registry;
    struct TRow {
        const char* Name;
        const char* Marker;
    };
    const TRow rows[] = {
        {"Teslowen.js", "qvtws_client"},           {"teslowen.JS", "qvtws_client"},
        {"TeslowenFlash.js", "WebSocketMain.swf"}, {"TeslowenEventSource.js", "qvtws_EventSource"},
        {"Teslowen.html", "Teslowen.js"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string text = registry.GetResponseMessage(row.Name);
        EXPECT_NE(text.find(row.Marker), std::string::npos);
        // Each text ends with a line break, which matters because the combined request below joins
        // the texts with nothing between them.
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    }

    const std::string page = registry.GetResponseMessage("Teslowen.html");
    for (const char* placeholder : {"{%host%}", "{%port%}", "{%ssl%}"}) {
        SCOPED_TRACE(placeholder);
        std::size_t count = 0;
        // Counts every occurrence by searching again from one character after the last hit.
        for (auto at = page.find(placeholder); at != std::string::npos;
             at = page.find(placeholder, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 3U);
    }
    EXPECT_NE(page.find("http{%ssl%}://{%host%}:{%port%}/Teslowen.js"), std::string::npos);
    EXPECT_NE(page.find("ws{%ssl%}://{%host%}:{%port%}"), std::string::npos);
    // Scripts carry no placeholders.
    EXPECT_EQ(registry.GetResponseMessage("Teslowen.js").find("{%"), std::string::npos);

    // The dispatcher's combined request: event source, Flash, then the base script.
    const std::string combined =
        registry.GetResponseMessage("TeslowenEventSource.js,TeslowenFlash.js,Teslowen.js");
    // The parts follow the order of the names in the request, not a fixed order, and nothing is
    // inserted between them.
    EXPECT_EQ(combined, registry.GetResponseMessage("TeslowenEventSource.js") +
                            registry.GetResponseMessage("TeslowenFlash.js") +
                            registry.GetResponseMessage("Teslowen.js"));
    // No Flash movie is built in.
    std::string movie;
    EXPECT_FALSE(LoadResourceToStream("QVT_WEBSOCKETMAIN_SWF", movie));
}

}  // namespace
}  // namespace qvt
