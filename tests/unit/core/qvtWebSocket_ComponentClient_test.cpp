/*
 * Exercises a client component's connection lifetime, its watchdog and its pairing with an API
 * object. The tests call the DoNotify entries directly with recording connections, then read
 * handler logs, timer states or the connection's Freed flag. SetClient and RegisterAPI link the
 * two objects in both directions, and the destruction of either one must clear the link held by
 * the other. Tests that choose neNoSync can assert right after an entry returns, because the
 * handlers have already run in the calling thread.
 */
#include "core/qvtWebSocket_ComponentClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RoutingFixtures.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtWebSocket_API.h"

namespace qvt {
namespace {

using test::ConnectionWith;
using test::TEventLog;
using test::TRecordingConnection;
using test::TTestClient;
using test::TTestComponent;

TEST(TqvtWSComponent_Client, Defaults) {
    TTestClient client;
    EXPECT_EQ(client.NotifyEvents(), neAsynchronous);
    EXPECT_FALSE(client.FreeConnectionOnDestroy());
    EXPECT_EQ(client.WatchDog().Interval, 10);
    EXPECT_FALSE(client.WatchDog().Enabled);
    EXPECT_EQ(client.Port(), 80);
    EXPECT_TRUE(client.Host().empty());

    // FreeConnectionOnDestroy follows the notify mode: neNoSync turns it on and going back to
    // neSynchronous turns it off again, so it is not a setting that sticks once made.
    client.SetNotifyEvents(neNoSync);
    EXPECT_TRUE(client.FreeConnectionOnDestroy());
    client.SetNotifyEvents(neSynchronous);
    EXPECT_FALSE(client.FreeConnectionOnDestroy());
}

// In neNoSync mode the connection handed to the disconnect handler stays
// valid after it returns, until the next disconnect or the client's end.
TEST(TqvtWSComponent_Client, NoSyncKeepsTheLastConnection) {
    auto first = TRecordingConnection::Make();
    auto second = TRecordingConnection::Make();
    {
        TTestClient client;
        client.SetNotifyEvents(neNoSync);
        client.DoNotifyDisconnect(first);
        EXPECT_FALSE(first->Freed());
        EXPECT_EQ(client.DelayedConnection(), first);

        // The client holds one delayed connection at a time, so storing the second one is what
        // frees the first.
        client.DoNotifyDisconnect(second);
        EXPECT_TRUE(first->Freed());
        EXPECT_FALSE(second->Freed());
        EXPECT_EQ(client.DelayedConnection(), second);
    }
    // The inner scope has ended the client, and its destruction frees the connection it still
    // held.
    EXPECT_TRUE(second->Freed());
}

TEST(TqvtWSComponent_Client, QueuedModesFreeAfterTheHandler) {
    TTestClient client;
    // Starts as true so that the later check for false also fails if the handler never runs.
    bool freedInHandler = true;
    client.OnDisconnect = [&](TqvtWSConnection* connection, std::int32_t) {
        freedInHandler = connection->Freed();
    };
    auto connection = TRecordingConnection::Make();
    client.DoNotifyDisconnect(connection);  // main thread: delivered at once
    EXPECT_FALSE(freedInHandler);
    EXPECT_TRUE(connection->Freed());
    EXPECT_EQ(client.DelayedConnection(), nullptr);
}

TEST(TqvtWSComponent_Client, ConnectStopsTheWatchDogAndResetsItsCount) {
    TTestClient client;
    client.SetNotifyEvents(neNoSync);
    client.WatchDog().Enabled = true;
    client.StartWatchDog();
    client.SetWatchDogAttempts(2);
    std::int32_t attemptsInHandler = -1;
    // The count is read inside the handler to fix the order: it is still 2 while OnConnect runs
    // and is 0 once the entry has returned, so a handler can tell how many attempts the connection
    // took.
    client.OnConnect = [&](TqvtWSConnection*) { attemptsInHandler = client.WatchDogAttempts(); };
    client.DoNotifyConnect(TRecordingConnection::Make());
    EXPECT_EQ(attemptsInHandler, 2);
    EXPECT_EQ(client.WatchDogAttempts(), 0);
    EXPECT_FALSE(client.WatchDogTimerState().Exists);
}

// --- API objects ------------------------------------------------------------------

class TURLAPI : public TqvtWSAPI_client {
public:
    // BeginDestroy is called from this destructor because the object is still a TURLAPI here. Once
    // the base destructor runs, virtual calls no longer reach the overrides of this class.
    ~TURLAPI() override { BeginDestroy(); }
    void DoBeforeConnect() override { ++BeforeConnect; }
    int BeforeConnect = 0;

protected:
    std::string GetURL() override { return "ws://example.test/api"; }
};

TEST(TqvtWSAPI_client, RegisteringWithAClientBindsBoth) {
    TTestClient client;
    TURLAPI api;
    // One call sets both pointers and also copies the result of GetURL into the client's URL.
    api.SetClient(&client);
    EXPECT_EQ(client.API(), &api);
    EXPECT_EQ(api.Client(), &client);
    EXPECT_EQ(client.URL, "ws://example.test/api");

    api.SetClient(nullptr);
    EXPECT_EQ(client.API(), nullptr);
    EXPECT_EQ(api.Client(), nullptr);
}

TEST(TqvtWSAPI_client, ClientAcceptsOnlyClientAPIObjects) {
    TTestClient client;
    TqvtWSAPI_client accepted;
    client.RegisterAPI(&accepted);
    TqvtWSAPI plain;
    try {
        // The refusal must come before the old registration is touched: after the exception the
        // client still has the API object accepted earlier.
        client.RegisterAPI(&plain);
        FAIL() << "a plain API object was accepted";
    } catch (const TqvtWSException& e) {
        EXPECT_STREQ(e.what(), "Error API: TqvtWSAPI not supported.");
    }
    EXPECT_EQ(client.API(), &accepted);
}

TEST(TqvtWSAPI_client, WithoutClientConnectAndDisconnectRaiseNothing) {
    TTestComponent component;  // not a client: the API object gets no Client
    component.SetNotifyEvents(neNoSync);
    TqvtWSAPI_client api;
    component.RegisterAPI(&api);
    ASSERT_EQ(api.Client(), nullptr);
    TEventLog log;
    test::Attach(api, log, "API");
    test::Attach(component, log, "C");
    auto connection = ConnectionWith("");
    component.DoNotifyConnect(connection);
    component.DoNotifyDisconnect(connection);
    EXPECT_EQ(log.Count(), 0u);
}

TEST(TqvtWSAPI_client, KeepsTheClientsWatchDogInStep) {
    TTestClient client;
    client.SetNotifyEvents(neNoSync);
    client.WatchDog().Enabled = true;
    client.WatchDog().Attempts = 2;
    client.HeartBeat().Enabled = true;
    TqvtWSAPI_client api;
    api.SetClient(&client);
    TEventLog log;
    test::Attach(api, log, "API");

    client.StartWatchDog();
    // The limit is 2 attempts and 1 is used. The connect below sets the count back to 0, so the
    // following disconnect finds 0 of 2 used and may start the watchdog again.
    client.SetWatchDogAttempts(1);
    client.StartHeartBeat();
    client.DoNotifyConnect(ConnectionWith(""));
    EXPECT_FALSE(client.WatchDogTimerState().Exists);
    EXPECT_EQ(client.WatchDogAttempts(), 0);

    // A disconnect stops the heartbeat and restarts the watchdog while
    // attempts are left.
    client.DoNotifyDisconnect(ConnectionWith(""));
    EXPECT_FALSE(client.HeartBeatTimerState().Enabled);
    EXPECT_TRUE(client.WatchDogTimerState().Enabled);

    // The timer is removed first, so the check after the next disconnect shows only what that
    // disconnect does. With the count at 2 of 2 no attempt is left and no timer may appear.
    client.StopWatchDog();
    client.SetWatchDogAttempts(2);
    client.DoNotifyDisconnect(ConnectionWith(""));
    EXPECT_FALSE(client.WatchDogTimerState().Exists);
    EXPECT_EQ(log.Get(),
              (std::vector<std::string>{"API:connect", "API:disconnect", "API:disconnect"}));
}

// With raw messages the client raises its own events and the API object's
// hook decides whether the client's OnMessage runs.
TEST(TqvtWSAPI_client, RawMessagesLeaveTheEventsToTheClient) {
    class THookAPI : public TqvtWSAPI_client {
    public:
        ~THookAPI() override { BeginDestroy(); }
        // Returning true means the hook has consumed the text, so "mine" never reaches the
        // client's log, while "yours" returns false and does.
        bool DoAPIRawMessage(const std::string& text) override { return text == "mine"; }
    };
    TTestClient client;
    client.SetNotifyEvents(neNoSync);
    THookAPI api;
    api.SetRawMessages(true);
    api.SetClient(&client);
    TEventLog log;
    test::Attach(api, log, "API");
    test::Attach(client, log, "C");

    auto connection = ConnectionWith("");
    client.DoNotifyConnect(connection);
    connection->SetMsgReceived("mine");
    client.DoNotifyMessage(connection);
    connection->SetMsgReceived("yours");
    client.DoNotifyMessage(connection);
    client.DoNotifyDisconnect(connection);
    EXPECT_EQ(log.Get(),
              (std::vector<std::string>{"C:connect", "C:message:yours", "C:disconnect"}));
}

TEST(TqvtWSAPI_client, ActivationCallsBeforeConnectOnlyWhenInactive) {
    TTestClient client;
    TURLAPI api;
    api.SetClient(&client);
    client.SetActive(true);
    EXPECT_EQ(api.BeforeConnect, 1);
    // The active state is set by hand, so the next SetActive(true) meets a client that is already
    // active and must not call DoBeforeConnect again. Deactivating must not call it either, which
    // leaves the count at 1.
    client.IsActive = true;
    client.SetActive(true);
    client.SetActive(false);
    EXPECT_EQ(api.BeforeConnect, 1);
}

TEST(TqvtWSAPI_client, EitherSideMayGoFirst) {
    // Declared outside the block so that it outlives the first client. The second half reverses
    // the order, and in both cases the survivor must be left with a null pointer and not a
    // dangling one.
    TqvtWSAPI_client api;
    {
        TTestClient client;
        api.SetClient(&client);
    }
    EXPECT_EQ(api.Client(), nullptr);

    TTestClient client;
    {
        TqvtWSAPI_client shortLived;
        shortLived.SetClient(&client);
    }
    EXPECT_EQ(client.API(), nullptr);
}

}  // namespace
}  // namespace qvt
