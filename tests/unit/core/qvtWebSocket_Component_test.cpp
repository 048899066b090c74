/*
 * Exercises the event path of the base component, from a DoNotify entry through the notify mode to
 * the user's handler, with connections that record what was done to them. In neNoSync an event
 * runs in the calling thread; in the other two modes it goes into a list for its kind, which the
 * main thread drains when CheckSynchronize is called. Worker threads therefore raise events while
 * the test thread pumps, and the order of joining and pumping depends on the mode. Further tests
 * cover message buffering, failing handlers, error reports and objects that are destroyed while
 * events are queued.
 */
#include "core/qvtWebSocket_Component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtWebSocket_Helpers.h"
#include "support/RecordingConnection.h"

namespace qvt {
namespace {

using test::TRecordingConnection;
using namespace std::chrono_literals;

/// Serves the main-thread queue until `done` holds (or a generous bound
/// passes, which only a failing test reaches). Exceptions of queued handlers
/// are counted, not raised.
template <class TDone>
bool PumpUntil(TDone done, int* failures = nullptr) {
    // The steady clock is used because a change of the system time cannot shorten or stretch the
    // bound.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before the queue is served, so nothing is drained if it already
    // holds. It is tested again only after CheckSynchronize has returned, when the drain that made
    // it true has finished its remaining work as well.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        try {
            CheckSynchronize(5ms);
        } catch (...) {
            if (failures != nullptr) {
                ++*failures;
            }
        }
    }
    return true;
}

/// Runs what is queued now (a drain that must do nothing, for instance).
void PumpPending() {
    // Several passes also pick up work that a handler queues during an earlier pass.
    for (int i = 0; i < 3; ++i) {
        CheckSynchronize(0ms);
    }
}

// Collects events from whichever thread runs the handlers. Events and Threads grow together under
// one lock, so entry i of one belongs to entry i of the other, and the getters return copies that
// stay valid while other threads go on logging.
struct TEventLog {
    void Add(std::string event) {
        std::lock_guard guard(Lock);
        Events.push_back(std::move(event));
        Threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Get() {
        std::lock_guard guard(Lock);
        return Events;
    }
    std::vector<std::thread::id> GetThreads() {
        std::lock_guard guard(Lock);
        return Threads;
    }
    std::size_t Count() {
        std::lock_guard guard(Lock);
        return Events.size();
    }

    std::mutex Lock;
    std::vector<std::string> Events;
    std::vector<std::thread::id> Threads;
};

class TTestComponent : public TqvtWSComponent_Base {
public:
    void DoDestroyConnection(const TConnection& connection) override {
        // Counts the requests to destroy a connection, then lets the base class act on them. A
        // test can thus tell "destroyed twice" from "destroyed once", which the connection's Freed
        // flag alone cannot show.
        ++Destroyed;
        TqvtWSComponent_Base::DoDestroyConnection(connection);
    }
    std::atomic<int> Destroyed{0};
};

/// Every handler logs "<kind>:<data>".
void Attach(TqvtWSComponent_Base& component, TEventLog& log) {
    // The handlers keep a reference to the log, so it must exist for as long as the component can
    // still raise events.
    component.OnConnect = [&log](TqvtWSConnection*) { log.Add("connect"); };
    component.OnDisconnect = [&log](TqvtWSConnection*, std::int32_t code) {
        log.Add("disconnect:" + std::to_string(code));
    };
    component.OnMessage = [&log](TqvtWSConnection*, const std::string& text) {
        log.Add("message:" + text);
    };
    component.OnBinary = [&log](TqvtWSConnection*, const std::string& data) {
        log.Add("binary:" + data);
    };
    component.OnFragmented = [&log](TqvtWSConnection*, const std::string& data, TOpcode opCode,
                                    bool continuation) {
        // The opcode and the flag are written as numbers: "frag" with opText and true gives
        // "fragment:frag/1/1", and "f1" with opBinary and false gives "fragment:f1/2/0".
        log.Add("fragment:" + data + "/" + std::to_string(opCode) + "/" +
                std::to_string(continuation));
    };
    component.OnError = [&log](TqvtWSConnection*, const std::string& error) {
        log.Add("error:" + error);
    };
    component.OnException = [&log](TqvtWSConnection*, const std::exception& e) {
        log.Add(std::string("exception:") + e.what());
    };
}

void Message(TqvtWSComponent_Base& component, const std::shared_ptr<TRecordingConnection>& c,
             const std::string& text) {
    // The text travels in the connection, and the next call overwrites it. The entry must
    // therefore take its own copy when it queues an event; otherwise three queued messages "1",
    // "2" and "3" would all be delivered as "3".
    c->SetMsgReceived(text);
    component.DoNotifyMessage(c);
}

TEST(TqvtComponent_Base, VersionAndDefaults) {
    TTestComponent component;
    EXPECT_EQ(TqvtComponent_Base::Version(), "4.4.6");
    // The base component starts in neNoSync, so tests that set no mode get their handlers run
    // directly in the calling thread.
    EXPECT_EQ(component.NotifyEvents(), neNoSync);
    EXPECT_FALSE(component.IsDestroying());
    EXPECT_FALSE(component.QueueMessages());
    component.BeginLoading();
    EXPECT_TRUE(component.IsLoading());
    component.Loaded();
    EXPECT_FALSE(component.IsLoading());
}

// --- Notify modes -------------------------------------------------------------

class TNotifyModes : public ::testing::TestWithParam<TwsNotifyEvent> {};

// Events raised by a worker keep their order (across kinds too, except that a
// queued drain takes every pending event of its kind). neNoSync runs the
// handlers in the worker before each entry returns, neAsynchronous returns
// before any handler ran (the main thread is not serving meanwhile) and
// neSynchronous returns after the main thread ran them.
TEST_P(TNotifyModes, WorkerEventsReachTheHandlersInOrder) {
    const TwsNotifyEvent mode = GetParam();
    TTestComponent component;
    TEventLog log;
    Attach(component, log);
    component.SetNotifyEvents(mode);
    auto connection = TRecordingConnection::Make();
    connection->SetCloseCode(1001);

    std::thread::id workerId;
    // An impossible count, so a worker that never reached the assignment cannot pass for one that
    // saw no events.
    std::size_t seenWhenReturned = 99;
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        component.DoNotifyConnect(connection);
        Message(component, connection, "1");
        Message(component, connection, "2");
        connection->MsgBinaryReceived() = "bin";
        component.DoNotifyBinary(connection);
        component.DoNotifyFragmented(connection, "frag", opText, true);
        Message(component, connection, "3");
        component.DoNotifyDisconnect(connection);
        seenWhenReturned = log.Count();
        workerDone.store(true);
    });
    if (mode == neSynchronous) {
        // A synchronous worker blocks until the main thread has run its handler, so the queue must
        // be served before the join. Joining first would leave the two threads waiting for each
        // other.
        ASSERT_TRUE(PumpUntil([&] { return workerDone.load(); }));
        worker.join();
    } else {
        // The other two modes do not wait for the main thread. In neAsynchronous the join also
        // guarantees that all seven events are queued before the first drain starts.
        worker.join();
    }

    std::vector<std::string> expected{"connect",        "message:1",         "message:2",
                                      "binary:bin",     "fragment:frag/1/1", "message:3",
                                      "disconnect:1001"};
    if (mode == neAsynchronous) {
        // All were pending when the main thread got to them, and the first
        // message drain delivers every pending message.
        expected = {"connect",    "message:1",         "message:2",      "message:3",
                    "binary:bin", "fragment:frag/1/1", "disconnect:1001"};
        EXPECT_EQ(seenWhenReturned, 0u);
        // A queued disconnect must leave the connection alone until its handler has run, as the
        // handler still receives it.
        EXPECT_FALSE(connection->Freed());
        ASSERT_TRUE(PumpUntil([&] { return log.Count() == expected.size(); }));
    } else {
        EXPECT_EQ(seenWhenReturned, expected.size());
    }
    EXPECT_EQ(log.Get(), expected);
    // Reading workerId is free of a race, because the worker has been joined in either branch
    // above.
    const std::thread::id handlerThread = mode == neNoSync ? workerId : std::this_thread::get_id();
    for (const auto& id : log.GetThreads()) {
        EXPECT_EQ(id, handlerThread);
    }
    EXPECT_TRUE(connection->Freed());
    // Counted as well as checked through Freed, so a second destruction of the same connection
    // would be noticed.
    EXPECT_EQ(component.Destroyed.load(), 1);
}

// Called in the main thread, the queued modes deliver before the entry returns.
TEST_P(TNotifyModes, MainThreadEntryDeliversAtOnce) {
    TTestComponent component;
    TEventLog log;
    Attach(component, log);
    component.SetNotifyEvents(GetParam());
    auto connection = TRecordingConnection::Make();
    Message(component, connection, "now");
    EXPECT_EQ(log.Get(), std::vector<std::string>{"message:now"});
    // In each of the three modes this thread is the one that must run the handler: neNoSync uses
    // the caller, and the queued modes use the main thread, which here is the caller.
    EXPECT_EQ(log.GetThreads(), std::vector<std::thread::id>{std::this_thread::get_id()});
}

// The result becomes part of the test's name, so each value needs a distinct name, and GoogleTest
// accepts only letters, digits and underscores there.
std::string ModeName(const ::testing::TestParamInfo<TwsNotifyEvent>& info) {
    switch (info.param) {
        case neNoSync:
            return "NoSync";
        case neAsynchronous:
            return "Asynchronous";
        case neSynchronous:
            return "Synchronous";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Modes, TNotifyModes,
                         ::testing::Values(neNoSync, neAsynchronous, neSynchronous), ModeName);

// A handler's exception reaches the waiting worker; the failed message stays
// first in its list and is delivered again, before the next one.
TEST(TqvtWSComponent_Base, SynchronousReRaisesInTheWorkerAndKeepsTheFailedItemFirst) {
    TTestComponent component;
    TEventLog log;
    component.SetNotifyEvents(neSynchronous);
    bool fail = true;
    component.OnMessage = [&](TqvtWSConnection*, const std::string& text) {
        // Fails on the first delivery only, so the same message can succeed when it is delivered
        // again.
        if (fail) {
            fail = false;
            throw std::runtime_error("boom");
        }
        log.Add(text);
    };
    auto connection = TRecordingConnection::Make();
    std::string caught;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // The catch belongs inside the thread function: an exception that leaves it ends the
        // program through std::terminate.
        try {
            Message(component, connection, "first");
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        done.store(true);
    });
    // No failure counter is passed, since the exception is expected in the waiting worker, where
    // it lands in the caught string.
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(caught, "boom");
    EXPECT_EQ(log.Count(), 0u);

    // Raised in the main thread, this drains the list at once. "first" is still at its head, so
    // the log shows both texts although only "second" was sent here.
    Message(component, connection, "second");
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"first", "second"}));
}

// Regression: a raising disconnect handler must not free the connection,
// and a failed queued disconnect is not delivered again.
TEST(TqvtWSComponent_Base, RaisingDisconnectHandlerLeavesTheConnectionNotDestroyed) {
    for (const TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TTestComponent component;
        component.SetNotifyEvents(mode);
        int calls = 0;
        component.OnDisconnect = [&](TqvtWSConnection*, std::int32_t) {
            ++calls;
            throw std::runtime_error("handler failed");
        };
        auto connection = TRecordingConnection::Make();
        // Even in neAsynchronous the exception comes out of the entry itself, because a call from
        // the main thread drains the queue before it returns.
        EXPECT_THROW(component.DoNotifyDisconnect(connection), std::runtime_error);
        EXPECT_FALSE(connection->Freed());
        EXPECT_EQ(component.Destroyed.load(), 0);

        component.OnDisconnect = [&](TqvtWSConnection*, std::int32_t) { ++calls; };
        auto next = TRecordingConnection::Make();
        component.DoNotifyDisconnect(next);
        // One call came from the raising handler and one from the next connection. A third would
        // mean that the failed disconnect had been kept and delivered again.
        EXPECT_EQ(calls, 2);
        EXPECT_TRUE(next->Freed());
        EXPECT_FALSE(connection->Freed());
    }
}

TEST(TqvtWSComponent_Base, QueuedDisconnectOfAFreedConnectionIsNotDestroyedTwice) {
    TTestComponent component;
    TEventLog log;
    Attach(component, log);
    component.SetNotifyEvents(neAsynchronous);
    auto connection = TRecordingConnection::Make();
    std::thread worker([&] { component.DoNotifyDisconnect(connection); });
    worker.join();
    // Marks the connection as freed between the queueing and the drain. The event must still
    // arrive, but the component must see the flag and not destroy the connection again.
    connection->SetFreed(true);
    ASSERT_TRUE(PumpUntil([&] { return log.Count() == 1; }));
    EXPECT_EQ(component.Destroyed.load(), 0);
}

// A handler that raises an event of its own kind in the main thread does not
// nest: the running drain delivers the new event after the handler returns.
TEST(TqvtWSComponent_Base, DrainIsNotReEntered) {
    TTestComponent component;
    component.SetNotifyEvents(neAsynchronous);
    auto connection = TRecordingConnection::Make();
    std::vector<std::string> seen;
    int depth = 0;
    int maxDepth = 0;
    component.OnMessage = [&](TqvtWSConnection*, const std::string& text) {
        // Records the deepest nesting of handler calls. A nested drain would raise it to 2.
        maxDepth = std::max(maxDepth, ++depth);
        seen.push_back(text);
        if (text == "outer") {
            Message(component, connection, "inner");
            // Checked right after the inner entry has returned: it has only queued "inner", which
            // runs once this handler is done. An entry called from a handler of the same kind thus
            // gives no promise that its event has been delivered.
            EXPECT_EQ(seen, std::vector<std::string>{"outer"});
        }
        --depth;
    };
    Message(component, connection, "outer");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
    EXPECT_EQ(maxDepth, 1);
}

// --- Connection switches ------------------------------------------------------

struct TSwitchCase {
    const char* Name;
    bool Internal, NotifyConnection, NotifyDisconnection;
    std::vector<std::string> Expected;
};

TEST(TqvtWSComponent_Base, InternalConnectionsAndNotificationSwitches) {
    const TSwitchCase cases[] = {
        {"Plain", false, true, true, {"connect", "message:m", "error:e", "disconnect:0"}},
        {"Internal", true, true, true, {}},
        {"NoConnectNotification", false, false, true, {"message:m", "error:e", "disconnect:0"}},
        {"NoDisconnectNotification", false, true, false, {"connect", "message:m", "error:e"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        TTestComponent component;
        TEventLog log;
        Attach(component, log);
        auto connection = TRecordingConnection::Make();
        // An internal connection logs nothing even with both notifications on, so this switch
        // outranks them. The other two each silence just their own event and leave messages and
        // errors alone.
        connection->SetIsInternal(row.Internal);
        connection->SetNotifyConnection(row.NotifyConnection);
        connection->SetNotifyDisconnection(row.NotifyDisconnection);
        component.DoNotifyConnect(connection);
        Message(component, connection, "m");
        connection->SetMsgError("e");
        component.DoNotifyError(connection);
        component.DoNotifyDisconnect(connection);
        EXPECT_EQ(log.Get(), row.Expected);
        // The disconnect destroys the connection whether or not it raised.
        EXPECT_EQ(component.Destroyed.load(), 1);
        EXPECT_TRUE(connection->Freed());
    }
}

TEST(TqvtWSComponent_Base, EntriesWithoutConnectionDoNothing) {
    TTestComponent component;
    TEventLog log;
    Attach(component, log);
    // A null connection is a valid argument and is ignored. The destroy count checked below shows
    // that a null disconnect does not reach DoDestroyConnection either.
    component.DoNotifyConnect(nullptr);
    component.DoNotifyMessage(nullptr);
    component.DoNotifyFragmented(nullptr, "x", opBinary, false);
    component.DoNotifyDisconnect(nullptr);
    EXPECT_EQ(log.Count(), 0u);
    EXPECT_EQ(component.Destroyed.load(), 0);
}

// --- Message buffering --------------------------------------------------------

TEST(TqvtWSComponent_Base, QueueMessagesBuffersMessagesThenBinariesThenFragments) {
    TTestComponent component;
    TEventLog log;
    Attach(component, log);
    auto connection = TRecordingConnection::Make();
    // From here on message, binary and fragment events are held back in one buffer per kind. Order
    // is kept within a kind but not across kinds, which is why "m2" and "m3" come out before "b1"
    // although they were raised after it.
    component.SetQueueMessages(true);
    Message(component, connection, "m1");
    connection->MsgBinaryReceived() = "b1";
    component.DoNotifyBinary(connection);
    component.DoNotifyFragmented(connection, "f1", opBinary, false);
    Message(component, connection, "m2");
    component.DoNotifyConnect(connection);  // not a message event: never buffered
    Message(component, connection, "m3");
    EXPECT_EQ(log.Get(), std::vector<std::string>{"connect"});

    // Switching the option off is what delivers the buffers, and this happens before the call
    // returns.
    component.SetQueueMessages(false);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"connect", "message:m1", "message:m2",
                                                   "message:m3", "binary:b1", "fragment:f1/2/0"}));
}

TEST(TqvtWSComponent_Base, QueueMessagesWithoutHandlerNeitherBuffersNorDelivers) {
    TTestComponent component;
    TEventLog log;
    Attach(component, log);
    component.OnMessage = nullptr;
    auto connection = TRecordingConnection::Make();
    component.SetQueueMessages(true);
    Message(component, connection, "lost");
    // The handler is put back before the buffer is released. If "lost" had been stored it would
    // now be logged, so the empty log shows that it was dropped on arrival and not merely left
    // undelivered.
    Attach(component, log);
    component.SetQueueMessages(false);
    EXPECT_EQ(log.Count(), 0u);
}

TEST(TqvtWSComponent_Base, QueueClearDropsTheBufferedEvents) {
    TTestComponent component;
    TEventLog log;
    Attach(component, log);
    auto connection = TRecordingConnection::Make();
    component.SetQueueMessages(true);
    Message(component, connection, "m1");
    component.DoNotifyFragmented(connection, "f1", opText, true);
    // Empties the buffers without delivering them. The option itself stays on, so the next line
    // performs a release that finds nothing.
    component.QueueClear();
    component.SetQueueMessages(false);
    EXPECT_EQ(log.Count(), 0u);
}

TEST(TqvtWSComponent_Base, SettingQueueMessagesWhileDeliveringHasNoEffect) {
    TTestComponent component;
    auto connection = TRecordingConnection::Make();
    std::vector<std::string> seen;
    component.OnMessage = [&](TqvtWSConnection*, const std::string& text) {
        seen.push_back(text);
        // Called during the release that the outer SetQueueMessages(false) started. If it took
        // effect, "2" and "3" would be buffered again instead of delivered, and the option would
        // be left on.
        component.SetQueueMessages(true);
    };
    component.SetQueueMessages(true);
    Message(component, connection, "1");
    Message(component, connection, "2");
    Message(component, connection, "3");
    component.SetQueueMessages(false);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_FALSE(component.QueueMessages());
}

// Regression: delivering while QueueMessages is still set buffers each item
// again; the delivery must end instead of cycling through them forever.
TEST(TqvtWSComponent_Base, ProcessQueuedMessagesWhileStillQueueingEnds) {
    TTestComponent component;
    TEventLog log;
    Attach(component, log);
    auto connection = TRecordingConnection::Make();
    component.SetQueueMessages(true);
    Message(component, connection, "1");
    Message(component, connection, "2");
    // One pass takes each item out and, as the option is still on, puts it back. The pass has to
    // be limited to the items present at its start, and it must keep their order, as the final
    // check shows.
    component.ProcessQueuedMessages();
    EXPECT_EQ(log.Count(), 0u);
    component.SetQueueMessages(false);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"message:1", "message:2"}));
}

// --- Error and exception reports -----------------------------------------------

struct TErrorCase {
    const char* Name;
    bool Handler, Connection;
    std::vector<std::string> Expected;
    int ErrorDisconnects;
};

TEST(TqvtWSComponent_Base, NotifyConnectionError) {
    const TErrorCase cases[] = {
        {"HandlerAndConnection", true, true, {"error:bad"}, 1},
        {"ConnectionOnly", false, true, {}, 1},
        {"HandlerOnly", true, false, {"error:bad"}, 0},
        {"Neither", false, false, {}, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        TTestComponent component;
        TEventLog log;
        Attach(component, log);
        if (!row.Handler) {
            component.OnError = nullptr;
        }
        auto connection = TRecordingConnection::Make();
        // The two parts of the report are independent: the handler runs if there is one, and the
        // connection is dropped if one was given, whether or not a handler exists.
        component.NotifyConnectionError(row.Connection ? connection : nullptr, "bad");
        EXPECT_EQ(log.Get(), row.Expected);
        // Checked in every row: where the connection was not passed, its count must stay 0.
        EXPECT_EQ(connection->ErrorDisconnects(), row.ErrorDisconnects);
        EXPECT_EQ(connection->Disconnected(), row.ErrorDisconnects > 0);
    }
}

// Without a connection the handler runs at once in the reporting thread,
// even when events would otherwise wait for the main thread.
TEST(TqvtWSComponent_Base, ErrorWithoutConnectionRunsInTheCallingThread) {
    TTestComponent component;
    TEventLog log;
    Attach(component, log);
    component.SetNotifyEvents(neSynchronous);
    std::thread::id workerId;
    auto report = std::async(std::launch::async, [&] {
        workerId = std::this_thread::get_id();
        component.NotifyConnectionError(nullptr, "no socket");
    });
    // The worker must finish while the main thread serves nothing, which shows that the handler
    // did not wait for the queue. EXPECT is used and not ASSERT, so that the pumping below still
    // takes place after a failure.
    EXPECT_EQ(report.wait_for(10s), std::future_status::ready);
    // Releases the worker should it be waiting for the main thread after all. The destructor of a
    // future from std::async blocks until its thread ends, so without this a failing test would
    // hang instead of reporting.
    PumpUntil([&] { return report.wait_for(0s) == std::future_status::ready; });
    EXPECT_EQ(log.Get(), std::vector<std::string>{"error:no socket"});
    EXPECT_EQ(log.GetThreads(), std::vector<std::thread::id>{workerId});
}

// Regression: a raising error handler is swallowed and the connection is
// still dropped, so a failed connection never stays open.
TEST(TqvtWSComponent_Base, RaisingErrorHandlerStillDropsTheConnection) {
    TTestComponent component;
    // Both handlers raise, as an exception report could otherwise be guarded less well than an
    // error report without any test noticing.
    component.OnError = [](TqvtWSConnection*, const std::string&) {
        throw std::runtime_error("handler failed");
    };
    component.OnException = [](TqvtWSConnection*, const std::exception&) {
        throw std::runtime_error("handler failed");
    };
    // Both are declared never to throw; a handler's exception escaping them
    // would end the program.
    const TqvtWSComponent_Base::TConnection connection;
    const std::string text;
    // The noexcept operator looks at the whole expression, including the conversion of arguments.
    // Ready-made constants of the right types are passed, because building a string from a literal
    // here could throw and would make the result false. The calls are not executed.
    static_assert(noexcept(component.NotifyConnectionError(connection, text)));
    static_assert(noexcept(component.NotifyConnectionException(connection, text, nullptr)));
    auto first = TRecordingConnection::Make();
    component.NotifyConnectionError(first, "bad");
    // Exactly one disconnect: the exception from the handler neither prevents the drop nor causes
    // a second one.
    EXPECT_EQ(first->ErrorDisconnects(), 1);
    auto second = TRecordingConnection::Make();
    component.NotifyConnectionException(second, "bad", nullptr);
    EXPECT_EQ(second->ErrorDisconnects(), 1);
}

// One kind of reported exception, with the text the handler should then read. "report" is the text
// passed along by the caller, and it stands in when the exception has no usable message of its
// own.
struct TExceptionCase {
    const char* Name;
    std::exception_ptr Exception;
    std::string ExpectedText;
    bool KeepsType;  // the handler sees the original std::out_of_range
};

TEST(TqvtWSComponent_Base, NotifyConnectionExceptionMessages) {
    const TExceptionCase cases[] = {
        {"EmptyMessageReplaced", std::make_exception_ptr(TqvtWSException("")), "report", false},
        {"OwnMessageKept", std::make_exception_ptr(std::out_of_range("range")), "range", true},
        {"NoException", nullptr, "report", false},
        {"NotAStdException", std::make_exception_ptr(42), "report", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        // Each row runs with and without a connection, since the exception given to the handler
        // must be the same on both paths.
        for (const bool withConnection : {true, false}) {
            TTestComponent component;
            std::string text;
            bool keptType = false;
            component.OnException = [&](TqvtWSConnection*, const std::exception& e) {
                text = e.what();
                // The pointer form of dynamic_cast yields null for another type and does not
                // throw, so it can serve as a test that the exception was handed over without
                // being sliced or replaced.
                keptType = dynamic_cast<const std::out_of_range*>(&e) != nullptr;
            };
            auto connection = TRecordingConnection::Make();
            component.NotifyConnectionException(withConnection ? connection : nullptr, "report",
                                                row.Exception);
            EXPECT_EQ(text, row.ExpectedText);
            EXPECT_EQ(keptType, row.KeepsType);
            if (withConnection) {
                // The connection keeps the caller's text even in the row where the handler sees
                // "range", so the two texts must not be taken for the same thing.
                EXPECT_EQ(connection->MsgException(), "report");
                EXPECT_EQ(connection->ErrorDisconnects(), 1);
            }
        }
    }
}

// The exception handed to OnException from the main thread is the notify
// object's own: it is valid after the reporter and the connection let go.
TEST(TqvtWSComponent_Base, QueuedExceptionOutlivesTheReporter) {
    TTestComponent component;
    TEventLog log;
    Attach(component, log);
    component.SetNotifyEvents(neAsynchronous);
    auto connection = TRecordingConnection::Make();
    std::thread worker([&] {
        try {
            throw std::out_of_range(std::string(64, 'x'));
        } catch (const std::exception& e) {
            // The text and the exception are passed on from inside the catch block, where
            // std::current_exception still yields a pointer. Once the worker leaves the block, the
            // queued event must hold its own reference.
            component.NotifyConnectionException(connection, e.what(), std::current_exception());
        }
    });
    worker.join();
    // Takes away the connection's reference too, so that only the queued event can still keep the
    // exception alive when the handler reads its message.
    connection->SetRawException(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return log.Count() == 1; }));
    EXPECT_EQ(log.Get(), std::vector<std::string>{"exception:" + std::string(64, 'x')});
}

// --- Lifetimes ----------------------------------------------------------------

TEST(TqvtWSComponent_Base, QueuedEventKeepsItsConnectionAlive) {
    TTestComponent component;
    component.SetNotifyEvents(neAsynchronous);
    std::string guidSeen;
    // Reads the connection through the raw pointer, which is valid only because the queued event
    // owns the connection during the call.
    component.OnMessage = [&](TqvtWSConnection* c, const std::string&) { guidSeen = c->Guid(); };
    std::weak_ptr<TRecordingConnection> weak;
    std::string guid;
    {
        auto connection = TRecordingConnection::Make();
        weak = connection;
        guid = connection->Guid();
        std::thread worker([&] { Message(component, connection, "x"); });
        // The lambda refers to the local connection, so the thread has to end before the block
        // does.
        worker.join();
    }
    // The local owner is gone, and the queued message is now what holds the connection. Once that
    // message is delivered the last reference goes with it, which the final check confirms.
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(PumpUntil([&] { return !guidSeen.empty(); }));
    EXPECT_EQ(guidSeen, guid);
    EXPECT_TRUE(weak.expired());
}

// Regression: drains queued for a component that is gone must not touch it.
TEST(TqvtWSComponent_Base, DrainQueuedForADestroyedComponentDoesNothing) {
    TEventLog log;
    auto connection = TRecordingConnection::Make();
    {
        auto component = std::make_unique<TTestComponent>();
        Attach(*component, log);
        component->SetNotifyEvents(neAsynchronous);
        std::thread worker([&] {
            Message(*component, connection, "late");
            // Leaves two kinds of work queued, a message and a disconnect, when the block destroys
            // the component without the main thread having served either.
            component->DoNotifyDisconnect(connection);
        });
        worker.join();
    }
    // The drains are still run, but they must notice that their component is gone. The handlers
    // stay silent, and the connection is not freed because its disconnect was never carried out.
    PumpPending();
    EXPECT_EQ(log.Count(), 0u);
    EXPECT_FALSE(connection->Freed());
}

}  // namespace
}  // namespace qvt
