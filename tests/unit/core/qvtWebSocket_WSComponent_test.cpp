/*
 * Checks how a component passes connection events on to its subprotocol objects, an API object or
 * its own handlers, and how it keeps its registry, flushes queues and runs the handshake handler.
 * The routing tests attach handlers that write a receiver's name into a shared log, raise an event
 * on a recording connection and compare the log with the expected receivers in order. Most run
 * without synchronization, so handlers have finished when the call returns and the log can be read
 * at once. The threaded tests instead need the main thread to serve deliveries queued by a worker.
 */
#include "core/qvtWebSocket_WSComponent.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RoutingFixtures.h"
#include "core/qvtWebSocket_API.h"
#include "core/qvtWebSocket_Protocol.h"

namespace qvt {
namespace {

using test::ConnectionWith;
using test::TEventLog;
using test::TRecordingConnection;
using test::TTestComponent;

/// Every handler of `component` logs `name` only.
void AttachName(TqvtWSComponent_Base& component, TEventLog& log, const std::string& name) {
    // Each lambda copies `name` but keeps only a reference to `log`, so the log must outlive the
    // component it is attached to. The tests therefore declare the log before the objects that
    // write to it.
    component.OnConnect = [&log, name](TqvtWSConnection*) { log.Add(name); };
    component.OnDisconnect = [&log, name](TqvtWSConnection*, std::int32_t) { log.Add(name); };
    component.OnMessage = [&log, name](TqvtWSConnection*, const std::string&) { log.Add(name); };
    component.OnBinary = [&log, name](TqvtWSConnection*, const std::string&) { log.Add(name); };
    component.OnFragmented = [&log, name](TqvtWSConnection*, const std::string&, TOpcode, bool) {
        log.Add(name);
    };
    component.OnError = [&log, name](TqvtWSConnection*, const std::string&) { log.Add(name); };
    component.OnException = [&log, name](TqvtWSConnection*, const std::exception&) {
        log.Add(name);
    };
}

// The values double as indexes into `EventNames` and into a row's `Expected`, so a new event needs
// an entry at the same position in both, placed before `EventCount`.
enum TEvent : std::size_t {
    evConnect,
    evDisconnect,
    evMessage,
    evBinary,
    evFragment,
    evError,
    evException,
    EventCount
};

// The array size comes from `EventCount`, so a forgotten name would compile and leave a null
// pointer at the end, which `SCOPED_TRACE` would then receive.
constexpr std::array<const char*, EventCount> EventNames = {
    "connect", "disconnect", "message", "binary", "fragment", "error", "exception"};

// Calls the component's entry directly in the calling thread. The entries for messages, binaries,
// errors and exceptions take only the connection, so their content is stored on it first; a
// fragment travels as arguments.
void Raise(TqvtWSComponent& component, const std::shared_ptr<TRecordingConnection>& connection,
           TEvent event) {
    switch (event) {
        case evConnect:
            component.DoNotifyConnect(connection);
            break;
        case evDisconnect:
            component.DoNotifyDisconnect(connection);
            break;
        case evMessage:
            connection->SetMsgReceived("hello");
            component.DoNotifyMessage(connection);
            break;
        case evBinary:
            connection->MsgBinaryReceived() = "bytes";
            component.DoNotifyBinary(connection);
            break;
        case evFragment:
            component.DoNotifyFragmented(connection, "part", opText, false);
            break;
        case evError:
            connection->SetMsgError("failed");
            component.DoNotifyError(connection);
            break;
        case evException:
            connection->SetMsgException("thrown");
            component.DoNotifyException(connection);
            break;
        // `EventCount` is a bound, not an event, and raises nothing; the case keeps the switch
        // complete over the enum.
        case EventCount:
            break;
    }
}

/// An API object whose raw-message hook answers `Handled` and logs what it saw.
class TTestAPI : public TqvtWSAPI {
public:
    // Runs while this class's part of the object still exists. By the time the base destructor
    // runs, `Handled` and `RawSeen` are gone and the override below can no longer be reached.
    ~TTestAPI() override { BeginDestroy(); }
    // The result decides whether the text goes further: true ends the message here, false lets the
    // component's own `OnMessage` have it.
    bool DoAPIRawMessage(const std::string& text) override {
        RawSeen.push_back(text);
        return Handled;
    }
    bool Handled = false;
    std::vector<std::string> RawSeen;
};

// `None` means no API object is registered and `Plain` one without raw messages. `Raw` and
// `RawHandled` both turn raw messages on and differ only in what the hook answers.
enum class TApiMode { None, Plain, Raw, RawHandled };

using TReceivers = std::vector<std::string>;

// One row of the routing table. An inner list holds receivers in calling order, and an empty list
// says that nobody hears of the event.
struct TRouteCase {
    const char* Name;
    const char* Protocol;
    TApiMode Api;
    std::vector<TReceivers> Expected;  // by TEvent
};

/// Receivers: objects A and B (token "t"), K (token "k", GUID "G"), the
/// broker object, the API object and the component C.
class TRouting : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the objects are added, because an object takes over the component's
        // mode at registration. With a queued mode the log could still be empty when a test reads
        // it.
        Component.SetNotifyEvents(neNoSync);
        AttachName(Component, Log, "C");
        // With the GUID set, K is offered as "G.k" and matches a connection whose subprotocol is
        // "g.K".
        K.SetGuid("G");
        // Registration order is also delivery order: A comes before B, which share token "t", so A
        // is the first match that takes a disconnect.
        for (auto* object : {&A, &B, &K, &Broker}) {
            Component.AddProtocolObject(object);
        }
        AttachName(A, Log, "A");
        AttachName(B, Log, "B");
        AttachName(K, Log, "K");
        AttachName(Broker, Log, "Broker");
        AttachName(Api, Log, "API");
    }

    // Members are destroyed in reverse order, so the API and protocol objects go before the
    // component, and the log goes last, after the handlers that refer to it.
    TEventLog Log;
    TTestComponent Component;
    TqvtWSProtocol A{"t"};
    TqvtWSProtocol B{"t"};
    TqvtWSProtocol K{"k"};
    TqvtWSProtocol Broker{BrokerProtocol};
    TTestAPI Api;
};

// The routing table: with a subprotocol every event but a disconnect goes to
// every matching object and never to the component; a disconnect goes to the
// first match, else to the broker when the subprotocol contains its token,
// else to the component. Without a subprotocol the API object takes the
// component's place, except what `RawMessages` hands back to the component.
TEST_F(TRouting, EachEventReachesItsReceivers) {
    const TReceivers AB = {"A", "B"};
    const std::vector<TRouteCase> cases = {
        {"two objects share a token, the first takes the disconnect",
         "t",
         TApiMode::None,
         {AB, {"A"}, AB, AB, AB, AB, AB}},
        {"an API object does not see subprotocol connections",
         "t",
         TApiMode::Plain,
         {AB, {"A"}, AB, AB, AB, AB, AB}},
        {"guid-prefixed token in other letter case",
         "g.K",
         TApiMode::None,
         {{"K"}, {"K"}, {"K"}, {"K"}, {"K"}, {"K"}, {"K"}}},
        {"no object matches: only the disconnect, to the component",
         "unknown",
         TApiMode::None,
         {{}, {"C"}, {}, {}, {}, {}, {}}},
        {"broker token inside the subprotocol: the broker takes the disconnect",
         "X.qvt.broker",
         TApiMode::None,
         {{}, {"Broker"}, {}, {}, {}, {}, {}}},
        {"the broker's own token",
         "QVT.BROKER",
         TApiMode::None,
         {{"Broker"}, {"Broker"}, {"Broker"}, {"Broker"}, {"Broker"}, {"Broker"}, {"Broker"}}},
        {"no subprotocol, no API object",
         "",
         TApiMode::None,
         {{"C"}, {"C"}, {"C"}, {"C"}, {"C"}, {"C"}, {"C"}}},
        {"no subprotocol, API object",
         "",
         TApiMode::Plain,
         {{"API"}, {"API"}, {"API"}, {"API"}, {"API"}, {"API"}, {"API"}}},
        {"raw messages, hook declines the text",
         "",
         TApiMode::Raw,
         {{"API", "C"}, {"API", "C"}, {"C"}, {"C"}, {"C"}, {"C"}, {"C"}}},
        {"raw messages, hook handles the text",
         "",
         TApiMode::RawHandled,
         {{"API", "C"}, {"API", "C"}, {}, {"C"}, {"C"}, {"C"}, {"C"}}},
    };
    // Rows share one component and one API object, so each row sets its API state anew and doesn't
    // rely on what the row before it left behind.
    for (const TRouteCase& row : cases) {
        SCOPED_TRACE(row.Name);
        // `Expected[event]` below isn't range-checked, so a row with fewer than seven lists must
        // stop the test here.
        ASSERT_EQ(row.Expected.size(), std::size_t{EventCount});
        if (row.Api == TApiMode::None) {
            // The first row gets here with nothing registered, so unregistering an unknown API
            // object has to be harmless.
            Component.UnRegisterAPI(&Api);
        } else {
            // True for `Raw` and `RawHandled`. `Plain` switches the flag off explicitly, since the
            // same object serves several rows.
            Api.SetRawMessages(row.Api != TApiMode::Plain);
            Api.Handled = row.Api == TApiMode::RawHandled;
            Component.RegisterAPI(&Api);
        }
        for (std::size_t event = 0; event < EventCount; ++event) {
            SCOPED_TRACE(EventNames[event]);
            // A new connection for each event keeps stored text from leaking into the next one,
            // and a disconnect destroys its connection anyway.
            auto connection = ConnectionWith(row.Protocol);
            Log.Clear();
            Raise(Component, connection, static_cast<TEvent>(event));
            // Compares order as well as names: a connect with raw messages on must log "API"
            // before "C".
            EXPECT_EQ(Log.Get(), row.Expected[event]);
            if (event == evDisconnect) {
                // Whoever received it destroyed the connection.
                EXPECT_TRUE(connection->Freed());
            }
        }
    }
}

// The hook writes to `RawSeen` and not to the log, so an empty log proves that neither the API
// object's nor the component's `OnMessage` ran.
TEST_F(TRouting, RawMessageHookSeesTheTextFirst) {
    Api.SetRawMessages(true);
    Api.Handled = true;
    Component.RegisterAPI(&Api);
    auto connection = ConnectionWith("");
    Raise(Component, connection, evMessage);
    EXPECT_EQ(Api.RawSeen, std::vector<std::string>{"hello"});
    EXPECT_EQ(Log.Count(), 0u);
}

TEST_F(TRouting, ObjectsDeliverByTheModeTheyWereGiven) {
    // The component's later mode change does not reach registered objects.
    Component.SetNotifyEvents(neAsynchronous);
    EXPECT_EQ(A.NotifyEvents(), neNoSync);
    TqvtWSProtocol late("t");
    Component.AddProtocolObject(&late);
    EXPECT_EQ(late.NotifyEvents(), neAsynchronous);
}

// This handler replaces A's logging one, so an empty log shows that B, registered after A, was
// never called. The exception reaches the caller because the handler runs inside the call.
TEST_F(TRouting, ARaisingObjectStopsTheEventForLaterObjects) {
    A.OnMessage = [](TqvtWSConnection*, const std::string&) {
        throw std::runtime_error("handler failed");
    };
    auto connection = ConnectionWith("t");
    EXPECT_THROW(Raise(Component, connection, evMessage), std::runtime_error);
    EXPECT_EQ(Log.Count(), 0u);
}

// The three subprotocols cover a matching object, the fallback for an unmatched disconnect, and
// the API object. With seven events each, that makes 21 calls that must do nothing; even a
// disconnect leaves its connection undestroyed.
TEST_F(TRouting, DestroyingComponentRoutesNothing) {
    Component.RegisterAPI(&Api);
    Component.StartDestroying();
    for (const char* protocol : {"t", "unknown", ""}) {
        for (std::size_t event = 0; event < EventCount; ++event) {
            auto connection = ConnectionWith(protocol);
            Raise(Component, connection, static_cast<TEvent>(event));
            EXPECT_FALSE(connection->Freed());
        }
    }
    EXPECT_EQ(Log.Count(), 0u);
}

TEST_F(TRouting, OfferListsTheRegisteredTokens) {
    // The broker token comes first although its object was registered last. The others keep
    // registration order, the shared "t" is listed twice, and K's token carries its GUID.
    EXPECT_EQ(Component.GetProtocols(), "qvt.broker,t,t,G.k");
}

// --- Registry -------------------------------------------------------------------

TEST(TqvtWSComponentRegistry, ProtocolByNameCarriesTheComponentHandlers) {
    TEventLog log;
    TTestComponent component;
    component.SetNotifyEvents(neNoSync);
    AttachName(component, log, "C");
    // No handler is set on the returned object, so the two "C" entries below show that the
    // component's handlers answer for it, for a message as well as a disconnect.
    TqvtWSProtocol* object = component.AddProtocolByName("x");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->Protocol(), "x");
    EXPECT_EQ(object->NotifyEvents(), neNoSync);

    auto connection = ConnectionWith("x");
    component.DoNotifyMessage(connection);
    component.DoNotifyDisconnect(connection);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"C", "C"}));
}

TEST(TqvtWSComponentRegistry, RemoveByNameTakesEveryExactMatch) {
    TTestComponent component;
    TqvtWSProtocol application("x");
    component.AddProtocolByName("x");
    // Gives the name "x" two entries with different owners: one object made by the component and
    // one that belongs to the test.
    component.AddProtocolObject(&application);
    component.AddProtocolByName("y");

    component.RemoveProtocolByName("z");
    component.RemoveProtocolByName("X");  // exact case only
    EXPECT_EQ(component.ProtocolObjects().size(), 3u);

    // Both "x" entries go in one call, taking the count from 3 to 1.
    component.RemoveProtocolByName("x");
    const auto left = component.ProtocolObjects();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front()->Protocol(), "y");
    // The application's object was only unregistered; it still works.
    EXPECT_FALSE(application.IsDestroying());
    EXPECT_FALSE(application.DoRawMessage(nullptr, "text"));
}

TEST(TqvtWSComponentRegistry, RemoveObjectTakesOnlyTheFirstEntry) {
    TEventLog log;
    TTestComponent component;
    component.SetNotifyEvents(neNoSync);
    TqvtWSProtocol object("t");
    AttachName(object, log, "O");
    component.AddProtocolObject(&object);
    // The registry accepts the same pointer twice and doesn't merge the entries, so one message is
    // delivered twice until one entry is removed.
    component.AddProtocolObject(&object);
    auto connection = ConnectionWith("t");
    component.DoNotifyMessage(connection);
    EXPECT_EQ(log.Count(), 2u);

    component.RemoveProtocolObject(&object);
    log.Clear();
    component.DoNotifyMessage(connection);
    EXPECT_EQ(log.Count(), 1u);
}

// Either side may go first; ASan checks that nothing is touched after it went.
TEST(TqvtWSComponentRegistry, ObjectDestroyedBeforeItsComponent) {
    TEventLog log;
    TTestComponent component;
    component.SetNotifyEvents(neNoSync);
    AttachName(component, log, "C");
    {
        // Both objects end with this scope while the component lives on, and their destruction has
        // to take them out of its registry.
        TqvtWSProtocol object("t");
        TTestAPI api;
        component.AddProtocolObject(&object);
        component.RegisterAPI(&api);
    }
    EXPECT_TRUE(component.ProtocolObjects().empty());
    EXPECT_EQ(component.API(), nullptr);
    auto connection = ConnectionWith("t");
    component.DoNotifyMessage(connection);
    component.DoNotifyDisconnect(connection);
    // One entry, not two: with no object left for "t" the message reaches nobody, while the
    // disconnect falls back to the component.
    EXPECT_EQ(log.Get(), std::vector<std::string>{"C"});
}

TEST(TqvtWSComponentRegistry, ComponentDestroyedBeforeItsObjects) {
    TqvtWSProtocol object("t");
    TTestAPI api;
    {
        // The reverse order: the component goes first and must leave the registered objects
        // usable, while "owned" is an object the test holds no pointer to.
        TTestComponent component;
        component.AddProtocolObject(&object);
        component.RegisterAPI(&api);
        component.AddProtocolByName("owned");
    }
    // Registering anew with another component still works.
    TTestComponent other;
    other.AddProtocolObject(&object);
    EXPECT_EQ(other.ProtocolObjects().size(), 1u);
}

// An object destroyed in the main thread while a worker is inside its
// synchronized entry: the destruction keeps serving the main thread, the
// queued delivery finds the object gone, and the worker leaves before the
// object's memory does.
TEST(TqvtWSComponentRegistry, ObjectDestroyedWhileAWorkerIsInsideIt) {
    class TEnteringProtocol : public TqvtWSProtocol {
    public:
        using TqvtWSProtocol::TqvtWSProtocol;
        // Must be called in this destructor, while `Entered` and the override still exist, because
        // a worker may still be inside them. Left to the base destructor, the wait would come too
        // late.
        ~TEnteringProtocol() override { BeginDestroy(); }
        void DoNotifyMessage(const TConnection& connection) override {
            // Set before the base call, which blocks in synchronous mode; set afterwards, it would
            // tell the main thread nothing until the delivery was over.
            Entered.store(true);
            TqvtWSProtocol::DoNotifyMessage(connection);
        }
        std::atomic<bool> Entered{false};
    };

    TTestComponent component;
    component.SetNotifyEvents(neSynchronous);
    auto object = std::make_unique<TEnteringProtocol>("t");
    std::atomic<bool> handled{false};
    object->OnMessage = [&](TqvtWSConnection*, const std::string&) { handled.store(true); };
    component.AddProtocolObject(object.get());
    TEnteringProtocol* raw = object.get();

    auto connection = ConnectionWith("t");
    connection->SetMsgReceived("late");
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        component.DoNotifyMessage(connection);
        workerDone.store(true);
    });
    // Destruction may start only once the worker is inside the object. The handler must not have
    // run by then, or `handled` would be true and the case under test missed.
    ASSERT_TRUE(test::WaitUntil([&] { return raw->Entered.load(); }));
    object.reset();
    // Joining before `reset()` would hang: the worker waits for the main thread to serve its
    // delivery, and a main thread blocked in `join` serves nothing.
    worker.join();
    EXPECT_TRUE(workerDone.load());
    EXPECT_FALSE(handled.load());
    EXPECT_TRUE(component.ProtocolObjects().empty());
}

// --- Outgoing queues and handshake ---------------------------------------------

TEST(TqvtWSComponentQueues, FlushSendsLevelZeroFirst) {
    TTestComponent component;
    auto connection = TRecordingConnection::Make();
    // The text gets the later level but is written first, so the result "bin", "text" can come
    // only from level order, not from writing order.
    connection->QueueOptions().Text.Level = qmLevel2;
    connection->QueueOptions().Binary.Level = qmLevel0;
    connection->WriteData("text");
    const std::string bytes = "bin";
    connection->WriteData(AsBytes(bytes));
    // With a queue level set, `WriteData` only stores the data; nothing goes out before the flush.
    EXPECT_TRUE(connection->Writes().empty());

    component.FlushConnectionQueues(connection);
    EXPECT_EQ(connection->WrittenData(), (std::vector<std::string>{"bin", "text"}));
    // A null connection must be accepted and ignored.
    component.FlushConnectionQueues(nullptr);
}

TEST(TqvtWSComponentHandshake, NoSyncRunsInTheCallingThreadAndEditsTheLines) {
    TTestComponent component;
    component.SetNotifyEvents(neNoSync);
    std::thread::id handlerThread;
    component.OnHandshake = [&](TqvtWSConnection*, std::vector<std::string>& headers) {
        handlerThread = std::this_thread::get_id();
        headers.push_back("X-Added: 1");
    };
    auto connection = TRecordingConnection::Make();
    connection->HeadersResponse() = {"GET / HTTP/1.1"};
    std::thread worker([&] { component.DoNotifyHandshake(connection); });
    // Read before `join`, since a joined thread object no longer holds the worker's id.
    const std::thread::id workerId = worker.get_id();
    worker.join();
    EXPECT_EQ(handlerThread, workerId);
    EXPECT_EQ(connection->HeadersResponse(),
              (std::vector<std::string>{"GET / HTTP/1.1", "X-Added: 1"}));
}

// In the queued modes the handshake still waits for the handler, which runs
// in the main thread, so the request is written with the edited lines.
class THandshakeModes : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(THandshakeModes, WorkerWaitsForTheMainThreadHandler) {
    TTestComponent component;
    component.SetNotifyEvents(GetParam());
    std::thread::id handlerThread;
    component.OnHandshake = [&](TqvtWSConnection*, std::vector<std::string>& headers) {
        handlerThread = std::this_thread::get_id();
        headers.push_back("X-Added: 1");
    };
    auto connection = TRecordingConnection::Make();
    // A plain variable is enough: the worker writes it before it ends, and the main thread reads
    // it after `join`.
    std::size_t linesWhenReturned = 0;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        component.DoNotifyHandshake(connection);
        linesWhenReturned = connection->HeadersResponse().size();
        done.store(true);
    });
    // The main thread has to keep serving its queue here, because the handler runs in it and the
    // worker doesn't return until the handler has.
    EXPECT_TRUE(test::PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    // The response lines start out empty, so 1 is the line the handler added; 0 would mean the
    // call returned before the handler ran.
    EXPECT_EQ(linesWhenReturned, 1u);
}

// `neNoSync` is left out because its handler runs in the calling thread, which contradicts the
// thread check above.
INSTANTIATE_TEST_SUITE_P(Queued, THandshakeModes, ::testing::Values(neAsynchronous, neSynchronous));

TEST(TqvtWSComponentHandshake, FailingHandlerIsReportedOnItsConnection) {
    TTestComponent component;
    component.SetNotifyEvents(neAsynchronous);
    std::vector<std::string> errors;
    component.OnError = [&](TqvtWSConnection*, const std::string& error) {
        errors.push_back(error);
    };
    component.OnHandshake = [](TqvtWSConnection*, std::vector<std::string>&) {
        throw std::runtime_error("refused");
    };
    auto connection = TRecordingConnection::Make();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        component.DoNotifyHandshake(connection);
        done.store(true);
    });
    // Waits for both conditions, because the worker's return alone doesn't prove that the error
    // report has been delivered.
    EXPECT_TRUE(test::PumpUntil([&] { return done.load() && !errors.empty(); }));
    worker.join();
    EXPECT_EQ(errors, std::vector<std::string>{"refused"});
    // The failed handshake also drops the connection, exactly once, and the report carries the
    // exception's own text.
    EXPECT_EQ(connection->ErrorDisconnects(), 1);
}

}  // namespace
}  // namespace qvt
