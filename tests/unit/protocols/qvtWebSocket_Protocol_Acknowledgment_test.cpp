// The list of unacknowledged messages (lookup by ID, the resend pass, its
// timer) and the protocol server base that owns one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocols/qvtWebSocket_Protocol_Base_Message.h"
#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "support/RecordingConnection.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TRecordingConnection;
using test::WaitUntil;
using TConnection = std::shared_ptr<TqvtWSConnection>;

/// A list on a clock the test moves, with the resend pass callable by hand.
class TClockedList : public TqvtWSAckMessageList {
public:
    // The timer thread calls Now, which reads FClock. Stopping here ends the passes while this
    // class and its clock still exist; the base destructor would run after both are gone.
    ~TClockedList() override { Stop(); }
    using TqvtWSAckMessageList::DoTimerEvent;

    // The load and the store are two separate steps, so a single thread may move the clock. The
    // timer thread just reads it, and the atomic keeps that read whole.
    void Advance(std::chrono::milliseconds step) { FClock.store(FClock.load() + step); }
    [[nodiscard]] TqvtDateTime Clock() const { return FClock.load(); }

    /// Adds an entry whose text is its ID.
    bool AddEntry(const TConnection& connection, const std::string& id) {
        // Using the ID as the text lets a test tell from the sent texts which entries went out.
        // The result is false when the ID is already listed.
        return Add(std::make_shared<TqvtWSAckMessage>(connection, id, id));
    }

protected:
    // Replaces the time source of the list, so entry dates and ages follow the test's clock and a
    // timeout of minutes is reached without waiting.
    [[nodiscard]] TqvtDateTime Now() const override { return FClock.load(); }

private:
    // The clock starts well after the default time point, so an entry whose date was never set
    // cannot pass for one added just now.
    std::atomic<TqvtDateTime> FClock{TqvtDateTime{} + 1000h};
};

/// Records what `OnMessage` receives; may be read while a timer thread writes.
class TSentLog {
public:
    // Both vectors grow under one lock, so index i in one belongs to index i in the other. The
    // pointer is kept for comparison and is not followed, so it may outlive its connection.
    void Record(TqvtWSConnection* connection, const std::string& text) {
        std::lock_guard guard(FLock);
        FTexts.push_back(text);
        FConnections.push_back(connection);
    }
    // Returns a copy, which stays valid while the timer thread goes on recording. Texts and
    // Connections lock separately, so a record may slip in between the two calls.
    [[nodiscard]] std::vector<std::string> Texts() const {
        std::lock_guard guard(FLock);
        return FTexts;
    }
    [[nodiscard]] std::vector<TqvtWSConnection*> Connections() const {
        std::lock_guard guard(FLock);
        return FConnections;
    }
    [[nodiscard]] bool Holds(const std::string& text) const {
        std::lock_guard guard(FLock);
        return std::find(FTexts.begin(), FTexts.end(), text) != FTexts.end();
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FTexts;
    std::vector<TqvtWSConnection*> FConnections;
};

TEST(TqvtWSAckMessageList, AddDeleteAndLookUpByExactID) {
    TClockedList list;
    EXPECT_EQ(list.Interval(), 60);
    EXPECT_EQ(list.Timeout(), 300);

    TConnection connection = TRecordingConnection::Make();
    ASSERT_TRUE(list.AddEntry(connection, "a"));
    // The date comes from the list's clock, not from the system time.
    EXPECT_EQ(list.GetMessage("a")->Date(), list.Clock());

    // A second message with a listed ID is refused; the first keeps its date.
    list.Advance(5s);
    // The text differs from that of the listed entry, so the checks below can tell which of the
    // two messages stayed.
    auto duplicate = std::make_shared<TqvtWSAckMessage>(connection, "other", "a");
    EXPECT_FALSE(list.Add(duplicate));
    EXPECT_EQ(list.GetMessage("a")->Text(), "a");
    EXPECT_EQ(list.GetMessage("a")->Date(), list.Clock() - 5s);
    EXPECT_FALSE(list.Add(nullptr));

    // IDs are compared exactly.
    ASSERT_TRUE(list.AddEntry(connection, "A"));
    EXPECT_EQ(list.GetMessage("b"), nullptr);
    // Deleting an ID that is not listed has no effect.
    list.Delete("b");
    list.Delete("a");
    EXPECT_EQ(list.GetMessage("a"), nullptr);
    ASSERT_NE(list.GetMessage("A"), nullptr);

    // An entry observes its connection without keeping it alive.
    const auto entry = list.GetMessage("A");
    EXPECT_EQ(entry->Connection(), connection);
    duplicate.reset();
    // The local variable is the one remaining owner, although the entry is still listed and also
    // held by the test. An owning entry would raise the count to two.
    EXPECT_EQ(connection.use_count(), 1);
    connection.reset();
    EXPECT_EQ(entry->Connection(), nullptr);

    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetMessage("A"), nullptr);
}

// An entry is resent once its age in whole seconds (truncated) exceeds
// Timeout; the resend renews its date, so the next one waits Timeout again.
TEST(TqvtWSAckMessageList, ResendsEntriesOlderThanTimeout) {
    struct TRow {
        const char* Name;
        std::chrono::milliseconds Age;
        std::int32_t Timeout;
        bool Resent;
    };
    const TRow rows[] = {
        {"exactly Timeout old waits", 5000ms, 5, false},
        {"a fraction above Timeout still waits", 5999ms, 5, false},
        {"one whole second above Timeout is resent", 6000ms, 5, true},
        {"Timeout 0: under a second waits", 999ms, 0, false},
        {"Timeout 0: one second is resent", 1000ms, 0, true},
        {"the component default of 240 s", 241s, 240, true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TClockedList list;
        TSentLog sent;
        list.OnMessage = [&sent](TqvtWSConnection* c, const std::string& t) { sent.Record(c, t); };
        list.SetTimeout(row.Timeout);
        const auto connection = TRecordingConnection::Make();
        ASSERT_TRUE(list.AddEntry(connection, "m1"));

        list.Advance(row.Age);
        // Runs the pass on the test's own thread. The timer is never started here, so all sends
        // are done when the call returns.
        list.DoTimerEvent(nullptr);
        ASSERT_EQ(sent.Texts().size(), row.Resent ? 1U : 0U);
        ASSERT_NE(list.GetMessage("m1"), nullptr) << "the pass never drops a live entry";
        if (!row.Resent) continue;
        EXPECT_EQ(sent.Connections().front(), connection.get());
        EXPECT_EQ(list.GetMessage("m1")->Date(), list.Clock());

        // Counted again from the resend.
        list.Advance(std::chrono::seconds(row.Timeout));
        // With Timeout 5 the first resend happens at 6 s. At 11 s the age is 5, which does not
        // exceed the timeout, and at 12 s it is 6, so the second resend follows.
        list.DoTimerEvent(nullptr);
        EXPECT_EQ(sent.Texts().size(), 1U);
        list.Advance(1s);
        list.DoTimerEvent(nullptr);
        EXPECT_EQ(sent.Texts().size(), 2U);
    }
}

// Regression: handing out due entries while walking the list let a handler
// that acknowledges (deletes) or sends anew (adds) change the list under the
// walk. The pass collects first and sends after.
TEST(TqvtWSAckMessageList, HandlerMayDeleteAndAddDuringThePass) {
    TClockedList list;
    // With Timeout 0 and the clock moved by 10 s below, all five entries are due in the same pass.
    list.SetTimeout(0);
    const auto connection = TRecordingConnection::Make();
    for (const char* id : {"m1", "m2", "m3", "m4", "m5"}) {
        ASSERT_TRUE(list.AddEntry(connection, id));
    }
    std::vector<std::string> sent;
    // Deletes the entry being sent and adds a new one under another ID, which changes the list
    // five times during one pass. The handler gets a raw pointer, so it asks the connection for a
    // shared one to build the new entry.
    list.OnMessage = [&](TqvtWSConnection* c, const std::string& text) {
        sent.push_back(text);
        list.Delete(text);
        list.AddEntry(c->SharedFromThis(), "new-" + text);
    };
    list.Advance(10s);
    list.DoTimerEvent(nullptr);

    // Each original entry is sent once, in the order of adding. The entries added by the handler
    // are not sent in this pass, as they carry the current date and were not there when the due
    // ones were collected.
    EXPECT_EQ(sent, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
    TqvtWSAckMessageList::TLocked items(list);
    ASSERT_EQ(items->size(), 5U);
    for (const auto& entry : *items) {
        // A search that starts at position 0 and runs backwards can match only there, so this
        // tests for a prefix.
        EXPECT_EQ(entry->ID().rfind("new-", 0), 0U) << entry->ID();
    }
}

// Nothing reaches a freed or disconnected connection and nothing will be
// acknowledged on it: its entries leave at the next pass, unsent.
TEST(TqvtWSAckMessageList, PassDropsEntriesOfGoneConnections) {
    TClockedList list;
    list.SetTimeout(0);
    TSentLog sent;
    list.OnMessage = [&sent](TqvtWSConnection* c, const std::string& t) { sent.Record(c, t); };
    const auto live = TRecordingConnection::Make();
    auto freed = TRecordingConnection::Make();
    const auto disconnected = TRecordingConnection::Make();
    ASSERT_TRUE(list.AddEntry(live, "live"));
    ASSERT_TRUE(list.AddEntry(freed, "freed"));
    ASSERT_TRUE(list.AddEntry(disconnected, "disconnected"));
    // An entry without a connection is accepted by Add and leaves with the pass, just like one
    // whose connection was freed.
    ASSERT_TRUE(list.Add(std::make_shared<TqvtWSAckMessage>(nullptr, "none", "none")));
    freed.reset();
    // This connection still exists, so its entry can be dropped only because of the disconnected
    // state. The one above is really destroyed, since its entry does not own it.
    disconnected->SetDisconnected(true);

    list.Advance(10s);
    list.DoTimerEvent(nullptr);

    EXPECT_EQ(sent.Texts(), std::vector<std::string>{"live"});
    EXPECT_NE(list.GetMessage("live"), nullptr);
    for (const char* gone : {"freed", "disconnected", "none"}) {
        EXPECT_EQ(list.GetMessage(gone), nullptr) << gone;
    }
}

TEST(TqvtWSAckMessageList, StartNeedsAnIntervalAboveZero) {
    TClockedList list;
    list.SetInterval(0);
    list.Start();
    EXPECT_FALSE(list.Running());
    list.SetInterval(1);
    list.Start();
    EXPECT_TRUE(list.Running());
    list.Stop();
    EXPECT_FALSE(list.Running());
    // A stopped list can be started again. It is left running here and the destructor of
    // TClockedList stops it.
    list.Start();
    EXPECT_TRUE(list.Running());
}

// The timer drives the pass; a failing send neither stops the other due
// entries nor escapes: it reaches OnException.
TEST(TqvtWSAckMessageList, TimerResendsAndReportsAFailedSend) {
    TClockedList list;
    list.SetInterval(1);
    list.SetTimeout(0);
    TSentLog sent;
    std::mutex lock;
    std::vector<std::string> failures;
    // The text is recorded before the throw, so the log also shows attempts that failed.
    list.OnMessage = [&sent](TqvtWSConnection* c, const std::string& text) {
        sent.Record(c, text);
        if (text == "bad") throw std::runtime_error("send failed");
    };
    list.OnException = [&](TqvtTimer* sender, const std::exception& e) {
        // The handler runs on the timer thread while the test thread looks at the same vector,
        // hence the lock on both sides.
        std::lock_guard guard(lock);
        failures.push_back(e.what());
        EXPECT_NE(sender, nullptr);
    };
    const auto connection = TRecordingConnection::Make();
    ASSERT_TRUE(list.AddEntry(connection, "bad"));
    ASSERT_TRUE(list.AddEntry(connection, "good"));
    // The clock is moved before the timer starts, so the first tick already finds both entries
    // due.
    list.Advance(10s);
    list.Start();

    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard guard(lock);
        return !failures.empty() && sent.Holds("good");
    }));
    // Stop must come before the lock is taken: it waits for a running pass, and a pass that
    // reports a failure needs that same lock, so stopping under it could hang. It also has to
    // happen before the locals used by the handlers go out of scope.
    list.Stop();
    std::lock_guard guard(lock);
    EXPECT_EQ(failures.front(), "send failed");
}

// Stop waits for a pass in progress, so the owner may go once it returns;
// called from inside the pass it only disables (waiting there would hang).
TEST(TqvtWSAckMessageList, StopWaitsForARunningPass) {
    TClockedList list;
    list.SetInterval(1);
    list.SetTimeout(0);
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    std::atomic<bool> finished{false};
    // Holds the pass open until the test sets release. The wait gives up the lock meanwhile, so
    // the test can get in to set the flag, and its time limit keeps a failing test from blocking
    // forever.
    list.OnMessage = [&](TqvtWSConnection*, const std::string&) {
        std::unique_lock guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait_for(guard, test::WaitUntilBound, [&] { return release; });
        finished = true;
    };
    const auto connection = TRecordingConnection::Make();
    ASSERT_TRUE(list.AddEntry(connection, "m1"));
    list.Advance(10s);
    list.Start();
    {
        // Makes sure the pass is inside the handler before Stop is called; otherwise Stop might
        // find nothing to wait for.
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, test::WaitUntilBound, [&] { return entered; }));
    }

    bool finishedWhenStopReturned = false;
    // Stop blocks until the pass ends, and the pass ends once this thread releases it, so Stop
    // needs a thread of its own. The plain bool it writes is read after join, which orders the two
    // accesses.
    std::thread stopper([&] {
        list.Stop();
        finishedWhenStopReturned = finished.load();
    });
    // Running turns false while the pass is still held, which shows that Stop disables the timer
    // first and waits afterwards. Releasing the handler earlier could let the pass finish before
    // Stop had begun.
    ASSERT_TRUE(WaitUntil([&] { return !list.Running(); }));
    {
        std::lock_guard guard(lock);
        release = true;
    }
    changed.notify_all();
    stopper.join();
    EXPECT_TRUE(finishedWhenStopReturned);

    std::atomic<int> passes{0};
    list.OnMessage = [&](TqvtWSConnection*, const std::string&) {
        ++passes;
        list.Stop();
    };
    // The first resend renewed the entry's date, so the clock has to move again before the entry
    // is due a second time.
    list.Advance(10s);
    list.Start();
    ASSERT_TRUE(WaitUntil([&] { return passes.load() == 1 && !list.Running(); }));
}

/// A protocol that records what the list hands back and fails to send "boom".
class TAckServer : public TqvtWSProtocol_Acknowledgment_Server_Base {
public:
    TAckServer() : TqvtWSProtocol_Acknowledgment_Server_Base("qvt.test") {}
    // Called here because Sent and the override of DoAcknowledgmentMessage exist only until this
    // destructor body ends, and a resend from the timer thread uses both.
    ~TAckServer() override { BeginDestroy(); }

    // Receives the due entries of the list. It records before it throws, so a failed send of boom
    // can still be found in Sent.
    void DoAcknowledgmentMessage(const TConnection& aConnection,
                                 const std::string& aText) override {
        Sent.Record(aConnection.get(), aText);
        if (aText == "boom") throw std::runtime_error("send failed");
    }

    TSentLog Sent;
};

TEST(TqvtWSProtocol_Acknowledgment_Server_Base, LoadedStartsTheListOnlyWhenEnabled) {
    {
        TAckServer server;
        const TqvtWSAckServer_Options& options = server.Acknowledgment();
        EXPECT_FALSE(options.Enabled);
        EXPECT_EQ(options.Interval, 300);
        EXPECT_EQ(options.Timeout, 240);
    }
    struct TRow {
        const char* Name;
        TqvtWSAckServer_Options Options;
        bool Running;
        std::int32_t Interval;
        std::int32_t Timeout;
    };
    // The values differ from the list's own 60 and 300, so it shows whether they were copied. With
    // interval 0 the options are copied but the timer stays off, as Start needs an interval above
    // zero.
    const TRow rows[] = {
        {"disabled: the list keeps its own values and no timer", {false, 1, 7}, false, 60, 300},
        {"enabled: the options reach the list", {true, 1, 7}, true, 1, 7},
        {"enabled with interval 0: no timer", {true, 0, 7}, false, 0, 7},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TAckServer server;
        // The options are set before Loaded, and the list is inspected after it, once they have
        // been applied.
        server.BeginLoading();
        server.SetAcknowledgment(row.Options);
        server.Loaded();
        TqvtWSAckMessageList& list = server.GetAcknowledgmentList();
        EXPECT_EQ(list.Running(), row.Running);
        EXPECT_EQ(list.Interval(), row.Interval);
        EXPECT_EQ(list.Timeout(), row.Timeout);
    }
}

TEST(TqvtWSProtocol_Acknowledgment_Server_Base, DueEntriesReachTheProtocolAndFailuresTheEvent) {
    TAckServer server;
    std::mutex lock;
    std::vector<std::string> exceptions;
    // A failed resend is reported without a connection, although the entry has one. Any other
    // report would store a different text and fail the check on the first exception below.
    server.OnException = [&](TqvtWSConnection* connection, const std::exception& e) {
        std::lock_guard guard(lock);
        exceptions.push_back(connection == nullptr ? e.what() : "with a connection");
    };
    server.SetAcknowledgment({true, 1, 0});
    server.Loaded();

    const auto first = TRecordingConnection::Make();
    const auto second = TRecordingConnection::Make();
    TqvtWSAckMessageList& list = server.GetAcknowledgmentList();
    ASSERT_TRUE(list.Add(std::make_shared<TqvtWSAckMessage>(first, "boom", "1")));
    ASSERT_TRUE(list.Add(std::make_shared<TqvtWSAckMessage>(second, "hello", "2")));
    // Old enough for Timeout 0 at the first tick, without waiting a second.
    for (const char* id : {"1", "2"}) {
        // This list runs on the system clock, so the entries are made old by moving their dates
        // back instead of moving the time.
        list.GetMessage(id)->SetDate(std::chrono::system_clock::now() - 10s);
    }

    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard guard(lock);
        return !exceptions.empty() && server.Sent.Holds("hello");
    }));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(exceptions.front(), "send failed");
    }
    // The texts are copied before the connections. A resend recorded in between can only make the
    // second copy longer, so each index below exists in both.
    const auto texts = server.Sent.Texts();
    const auto connections = server.Sent.Connections();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(connections[i], texts[i] == "hello" ? second.get() : first.get()) << texts[i];
    }
}

TEST(TqvtWSProtocol_Acknowledgment_Server_Base, DisconnectDropsThatConnectionsEntries) {
    TAckServer server;
    std::vector<std::int32_t> disconnects;
    server.OnDisconnect = [&](TqvtWSConnection*, std::int32_t code) {
        disconnects.push_back(code);
    };
    const auto first = TRecordingConnection::Make();
    const auto second = TRecordingConnection::Make();
    TqvtWSAckMessageList& list = server.GetAcknowledgmentList();
    // The entries of the two connections are interleaved, so removal has to go by connection and
    // not by position in the list.
    ASSERT_TRUE(list.Add(std::make_shared<TqvtWSAckMessage>(first, "t", "1a")));
    ASSERT_TRUE(list.Add(std::make_shared<TqvtWSAckMessage>(second, "t", "2a")));
    ASSERT_TRUE(list.Add(std::make_shared<TqvtWSAckMessage>(first, "t", "1b")));

    // One call both drops the entries of the first connection and passes the code on to
    // OnDisconnect, exactly once.
    server.DoEventDisconnect(first, 1000);
    EXPECT_EQ(list.GetMessage("1a"), nullptr);
    EXPECT_EQ(list.GetMessage("1b"), nullptr);
    EXPECT_NE(list.GetMessage("2a"), nullptr);
    EXPECT_EQ(disconnects, std::vector<std::int32_t>{1000});

    // A connection carried by a broker.
    server.DoProtocolDisconnect(second);
    // Only 2a was left after the first disconnect, so an empty list means that this path drops
    // entries as well.
    EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
}  // namespace qvt
