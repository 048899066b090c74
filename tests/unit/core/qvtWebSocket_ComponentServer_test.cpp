/*
 * Exercises what a server component does with a connection between its connect and its final
 * release. A connect enters the connection in the registry; a disconnect removes it together with
 * its channel items, raises the event, and then either parks the connection or frees it at once.
 * Parked connections stay owned by the server until the free timer ticks, the timer is stopped or
 * the server is destroyed. The later tests cover subprotocol objects, which register with a
 * server, receive the events of connections using their protocol and may be destroyed before or
 * after it.
 */
#include "core/qvtWebSocket_ComponentServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RoutingFixtures.h"
#include "core/qvtWebSocket_ProtocolServer.h"

namespace qvt {
namespace {

using test::ConnectionWith;
using test::TEventLog;
using test::TRecordingConnection;
using test::TTestServer;

TEST(TqvtWSComponent_Server, Defaults) {
    TTestServer server;
    EXPECT_EQ(server.NotifyEvents(), neAsynchronous);
    EXPECT_TRUE(server.Optimizations().Connections.Enabled);
    EXPECT_EQ(server.Optimizations().Connections.CacheSize, 100);
    EXPECT_EQ(server.Optimizations().Connections.GroupLevel, 1);
    EXPECT_TRUE(server.Optimizations().Channels.Enabled);
    EXPECT_TRUE(server.Optimizations().ConnectionsFree.Enabled);
    EXPECT_EQ(server.Optimizations().ConnectionsFree.Interval, 60);
    EXPECT_FALSE(server.WatchDog().Enabled);
    EXPECT_EQ(server.WatchDog().Interval, 60);
    EXPECT_EQ(server.WatchDog().Monitor.TimeOut, 10);
    EXPECT_EQ(&server.GetWatchDogOptions(), &server.WatchDog());

    // With no handler assigned an unknown protocol is refused. Once a handler exists, the value it
    // leaves in accept becomes the result.
    EXPECT_FALSE(server.DoUnknownProtocol(TRecordingConnection::Make()));
    server.OnUnknownProtocol = [](TqvtWSConnection*, bool& accept) { accept = true; };
    EXPECT_TRUE(server.DoUnknownProtocol(TRecordingConnection::Make()));
}

// Supplies a server whose events are logged under the prefix "S". Tests needing another notify
// mode or a server with a shorter life create their own.
class TServerBase : public ::testing::Test {
protected:
    void SetUp() override {
        // With neNoSync the handlers run inside the DoNotify calls, so the tests can assert on the
        // next line without serving the main-thread queue.
        Server.SetNotifyEvents(neNoSync);
        test::Attach(Server, Log, "S");
    }

    /// Subscribes the connection to `channel` as the server's subscription
    /// handler would.
    void Subscribe(const std::shared_ptr<TRecordingConnection>& connection,
                   const std::string& channel) {
        auto item = std::make_shared<TqvtQueueItemChannel>();
        item->SetQueue(channel);
        item->SetConnection(connection);
        // A failed ASSERT leaves only this helper and not the calling test, which would go on with
        // the failure recorded.
        ASSERT_TRUE(Server.Channels().AddItem(item));
    }

    // Declared before Server so that it is destroyed after it: the attached handlers write to this
    // log, and members are destroyed in reverse order.
    TEventLog Log;
    TTestServer Server;
};

// A connection is in the registry from its connect to its disconnect, and
// its channel items and registry entry are gone when its disconnect event
// runs.
TEST_F(TServerBase, RegistryAndChannelsAtConnectAndDisconnect) {
    auto connection = TRecordingConnection::Make();
    const std::string guid = connection->Guid();
    Server.DoNotifyConnect(connection);
    EXPECT_EQ(Server.Connections().GetConnection(guid), connection);
    Subscribe(connection, "news");
    Subscribe(connection, "sport");

    // Both start values are the opposite of what is expected or out of range, so the checks also
    // fail if the handler does not run.
    bool seenInRegistry = true;
    std::size_t channelItems = 99;
    // Replaces the logging handler from SetUp, since the state has to be sampled while the event
    // is running and not after it.
    Server.OnDisconnect = [&](TqvtWSConnection*, std::int32_t) {
        seenInRegistry = Server.Connections().GetConnection(guid) != nullptr;
        channelItems = Server.Channels().Count();
    };
    Server.DoNotifyDisconnect(connection);
    EXPECT_FALSE(seenInRegistry);
    EXPECT_EQ(channelItems, 0u);
}

TEST_F(TServerBase, InternalConnectionsAreRegisteredSilently) {
    auto connection = TRecordingConnection::Make();
    connection->SetIsInternal(true);
    Server.DoNotifyConnect(connection);
    EXPECT_EQ(Server.Connections().GetConnection(connection->Guid()), connection);
    // Being internal suppresses the event only; the registry entry checked above is made all the
    // same.
    EXPECT_EQ(Log.Count(), 0u);
}

TEST_F(TServerBase, DisabledOptimizationsKeepNoRegistry) {
    Server.Optimizations().Connections.Enabled = false;
    auto connection = TRecordingConnection::Make();
    Server.DoNotifyConnect(connection);
    // Switching the registry off must not cost the event: the count stays 0 while the connect is
    // still logged.
    EXPECT_EQ(Server.Connections().Count(), 0u);
    EXPECT_EQ(Log.Get(), std::vector<std::string>{"S:connect"});
}

// Parking keeps the last owning reference: a connection parked after its
// disconnect outlives its other holders until the free tick.
TEST_F(TServerBase, ParkedConnectionIsReleasedAtTheFreeTick) {
    // The option is in seconds and the timer in milliseconds, so 1 becomes 1000. The short
    // interval also lets the test wait for a real tick.
    Server.Optimizations().ConnectionsFree.Interval = 1;
    Server.StartConnectionsFree();
    EXPECT_EQ(Server.ConnectionsFreeTimerState().Interval, 1000);

    auto connection = TRecordingConnection::Make();
    std::weak_ptr<TRecordingConnection> watch = connection;
    Server.DoNotifyConnect(connection);
    Server.DoNotifyDisconnect(connection);
    // The disconnect has already parked this connection. Asking again must leave one entry, so the
    // count below is 1 and not 2.
    Server.DoDestroyConnection(connection);  // parked once only
    EXPECT_EQ(Server.ParkedConnections(), 1u);
    EXPECT_FALSE(connection->Freed());
    // Drops the test's own reference. The weak pointer stays valid only because the parked entry
    // still owns the connection.
    connection.reset();
    EXPECT_FALSE(watch.expired());

    ASSERT_TRUE(test::WaitUntil([&] { return watch.expired(); }));
    EXPECT_EQ(Server.ParkedConnections(), 0u);
}

TEST_F(TServerBase, StopReleasesParkedConnectionsAtOnce) {
    Server.StartConnectionsFree();  // 60 s: no tick during the test
    auto connection = TRecordingConnection::Make();
    std::weak_ptr<TRecordingConnection> watch = connection;
    Server.DoNotifyDisconnect(connection);
    connection.reset();
    EXPECT_FALSE(watch.expired());

    // Stopping removes the timer, so entries left behind would have no later tick to release them.
    // The list is therefore emptied as part of the stop.
    Server.StopConnectionsFree();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(Server.ConnectionsFreeTimerState().Exists);
}

TEST_F(TServerBase, DestructionReleasesParkedConnections) {
    std::weak_ptr<TRecordingConnection> watch;
    {
        TTestServer server;
        server.SetNotifyEvents(neNoSync);
        server.StartConnectionsFree();
        // A local of the inner block, declared after the server and so released before it. The
        // server's parked entry is then the last owner, and only its destruction can let the weak
        // pointer expire.
        auto connection = TRecordingConnection::Make();
        watch = connection;
        server.DoNotifyDisconnect(connection);
    }
    EXPECT_TRUE(watch.expired());
}

// Without parking the connection is let go right after its disconnect
// event: with the option off, and also while the free timer does not run,
// since no tick would ever release it.
TEST_F(TServerBase, WithoutParkingTheConnectionIsFreedAtOnce) {
    struct TCase {
        const char* Name;
        bool Enabled;
        bool TimerRunning;
    };
    for (const TCase& row :
         {TCase{"option off", false, true}, TCase{"timer not running", true, false}}) {
        SCOPED_TRACE(row.Name);
        TTestServer server;
        server.SetNotifyEvents(neNoSync);
        server.Optimizations().ConnectionsFree.Enabled = row.Enabled;
        // Enabled is switched on just for the start and then put back to the row's value. This
        // produces the state of the first row, a running timer with parking off, which shows that
        // the option is checked at the disconnect and not only when the timer starts.
        if (row.TimerRunning) {
            server.Optimizations().ConnectionsFree.Enabled = true;
            server.StartConnectionsFree();
            server.Optimizations().ConnectionsFree.Enabled = row.Enabled;
        }
        auto connection = TRecordingConnection::Make();
        bool freedInHandler = true;
        server.OnDisconnect = [&](TqvtWSConnection* c, std::int32_t) {
            freedInHandler = c->Freed();
        };
        server.DoNotifyDisconnect(connection);
        // The order matters here too: the handler must still get a connection that is not freed,
        // and the freeing follows as soon as it returns.
        EXPECT_FALSE(freedInHandler);
        EXPECT_TRUE(connection->Freed());
        EXPECT_EQ(server.ParkedConnections(), 0u);
    }
}

// In the default mode the disconnect handler runs in the main thread, and the
// connection is parked after it has run.
TEST(TqvtWSComponent_Server, QueuedDisconnectParksAfterTheHandler) {
    TTestServer server;
    server.StartConnectionsFree();
    std::atomic<bool> handled{false};
    std::size_t parkedInHandler = 99;
    server.OnDisconnect = [&](TqvtWSConnection*, std::int32_t) {
        parkedInHandler = server.ParkedConnections();
        handled.store(true);
    };
    auto connection = TRecordingConnection::Make();
    std::thread worker([&] { server.DoNotifyDisconnect(connection); });
    // Joining before the queue is served makes the next check reliable: the worker has queued the
    // disconnect, but the main thread has not yet had a chance to run the handler.
    worker.join();
    EXPECT_FALSE(handled.load());
    ASSERT_TRUE(test::PumpUntil([&] { return handled.load(); }));
    // Zero inside the handler and one afterwards show that parking waits for the queued handler
    // instead of happening in the worker when the disconnect is reported.
    EXPECT_EQ(parkedInHandler, 0u);
    EXPECT_EQ(server.ParkedConnections(), 1u);
    server.StopConnectionsFree();
}

// --- Subprotocol server objects ---------------------------------------------------

TEST_F(TServerBase, ProtocolObjectParksWithItsServer) {
    TqvtWSProtocol_Server object("t");
    Server.RegisterProtocol(&object);
    ASSERT_EQ(object.Server(), &Server);
    Server.StartConnectionsFree();

    TEventLog objectLog;
    test::Attach(object, objectLog, "O");
    auto connection = ConnectionWith("t");
    Server.DoNotifyConnect(connection);
    Server.DoNotifyDisconnect(connection);
    EXPECT_EQ(objectLog.Get(), (std::vector<std::string>{"O:connect", "O:disconnect"}));
    // The object claims connections of its protocol "t", so their events go to its own log and the
    // server's handlers stay silent. Parking is still done by the server, as the next check shows.
    EXPECT_EQ(Log.Count(), 0u);
    EXPECT_EQ(Server.ParkedConnections(), 1u);
    EXPECT_FALSE(connection->Freed());
    Server.StopConnectionsFree();
    EXPECT_TRUE(connection->Freed());
}

// Over raw TCP (no RFC 6455 on the server) a text subprotocol reads binary
// data as text.
TEST_F(TServerBase, BinaryAsTextOnRawTCP) {
    struct TCase {
        const char* Name;
        TwsProtocolMessage MsgType;
        bool RFC6455;
        const char* Expected;
    };
    const TCase cases[] = {
        {"text protocol on raw TCP", msgText, false, "O:message:abc"},
        {"text protocol on RFC 6455", msgText, true, "O:binary:abc"},
        {"binary protocol on raw TCP", msgBinary, false, "O:binary:abc"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        // A new object takes the name "t" in each round. The previous one was destroyed at the end
        // of its round, which removed its registration from the shared server.
        TqvtWSProtocol_Server object("t");
        object.SetMsgType(row.MsgType);
        Server.RegisterProtocol(&object);
        Server.Specifications().RFC6455 = row.RFC6455;
        TEventLog objectLog;
        test::Attach(object, objectLog, "O");
        auto connection = ConnectionWith("t");
        connection->MsgBinaryReceived() = "abc";
        // The entry is the binary one in every row. Only a text protocol with RFC6455 off turns
        // "abc" into a message event; changing either setting gives a binary event.
        Server.DoNotifyBinary(connection);
        EXPECT_EQ(objectLog.Get(), std::vector<std::string>{row.Expected});
    }
}

TEST(TqvtWSProtocol_Server, ServerPropertyMovesTheRegistration) {
    TTestServer first;
    TTestServer second;
    TqvtWSProtocol_Server object("t");

    object.SetServer(&first);
    EXPECT_EQ(first.ProtocolObjects().size(), 1u);
    // Assigning another server must first leave the old one, otherwise both would list the object
    // and pass it events.
    object.SetServer(&second);
    EXPECT_TRUE(first.ProtocolObjects().empty());
    EXPECT_EQ(second.ProtocolObjects().size(), 1u);
    object.SetServer(&second);  // unchanged: not added twice
    EXPECT_EQ(second.ProtocolObjects().size(), 1u);
    second.UnRegisterProtocol(&object);
    EXPECT_EQ(object.Server(), nullptr);
    EXPECT_TRUE(second.ProtocolObjects().empty());
}

TEST(TqvtWSProtocol_Server, LoadingRegistersOnceAfterLoad) {
    TTestServer server;
    server.SetNotifyEvents(neSynchronous);
    TqvtWSProtocol_Server object("t");
    object.BeginLoading();
    // While the object is loading, the server is only remembered. Loaded then registers it, once,
    // and the object takes over the server's notify mode.
    object.SetServer(&server);
    EXPECT_TRUE(server.ProtocolObjects().empty());
    object.Loaded();
    EXPECT_EQ(server.ProtocolObjects().size(), 1u);
    EXPECT_EQ(object.NotifyEvents(), neSynchronous);
}

TEST(TqvtWSProtocol_Server, EitherSideMayGoFirst) {
    TqvtWSProtocol_Server outliving("t");
    {
        TTestServer server;
        // Takes the object off the server's list while the object still points to the server. The
        // server's destruction must clear that pointer even though the list no longer leads to the
        // object.
        outliving.SetServer(&server);
        // Watching is independent of registration.
        server.RemoveProtocolObject(&outliving);
    }
    EXPECT_EQ(outliving.Server(), nullptr);

    TTestServer server;
    {
        TqvtWSProtocol_Server shortLived("t");
        server.RegisterProtocol(&shortLived);
    }
    EXPECT_TRUE(server.ProtocolObjects().empty());
}

TEST(TqvtWSProtocol_Server, HTTPRequestAnswersEmpty) {
    TqvtWSProtocol_Server object("t");
    // A value left from before shows that the method clears the response itself and does not
    // merely leave it alone.
    std::string response = "stale";
    object.DoHTTPRequest(TRecordingConnection::Make(), "/doc", "body", response);
    EXPECT_TRUE(response.empty());
}

}  // namespace
}  // namespace qvt
