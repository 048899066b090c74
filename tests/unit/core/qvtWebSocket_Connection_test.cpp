#include "core/qvtWebSocket_Connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/qvtWebSocket_Queues.h"
#include "support/RecordingConnection.h"

namespace qvt {
namespace {

using test::TRecordingConnection;
using TWrite = TRecordingConnection::TWrite;

constexpr std::int32_t LongWait = 10000;  // ms; only reached when a test fails

// Eight threads race for the first call, so a guid made more than once would leave differing
// slots.
TEST(TqvtWSConnection, GuidIsMadeOnceAndIsThirtyTwoUpperHexDigits) {
    auto connection = TRecordingConnection::Make();
    // Sized before the threads start, so the references they hold stay valid; each thread writes
    // only its own slot and needs no lock.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&connection, &slot] { slot = connection->Guid(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string guid = connection->Guid();
    ASSERT_EQ(guid.size(), 32u);
    EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << guid;
    for (const auto& other : seen) {
        EXPECT_EQ(other, guid);
    }
    EXPECT_NE(TRecordingConnection::Make()->Guid(), guid);
}

// Queued kinds wait for a flush, which sends level 0, then 1, then 2, each
// level in write order; a kind without a level is sent at once.
struct TQueueCase {
    const char* Name;
    TwsQueueMsgLevels Text, Binary, Ping;
    std::vector<std::string> AtOnce;   // sent by the writes themselves
    std::vector<std::string> AtFlush;  // sent by the flush
};

// In the first row Ping has no level, so p1 leaves during the writes. Binary on level 0 then goes
// ahead of Text on level 2, although t1 was written first: b1, b2, t1, t2.
const TQueueCase QueueCases[] = {
    {"TextLevel2BeforeBinaryLevel0", qmLevel2, qmLevel0, qmNone, {"p1"}, {"b1", "b2", "t1", "t2"}},
    {"AllOnOneLevelKeepWriteOrder",
     qmLevel1,
     qmLevel1,
     qmLevel1,
     {},
     {"t1", "b1", "p1", "t2", "b2"}},
    {"ThreeLevels", qmLevel2, qmLevel1, qmLevel0, {}, {"p1", "b1", "b2", "t1", "t2"}},
    {"NothingQueued", qmNone, qmNone, qmNone, {"t1", "b1", "p1", "t2", "b2"}, {}},
};

TEST(TqvtWSConnection, QueueLevelsAndFlushOrder) {
    for (const auto& row : QueueCases) {
        SCOPED_TRACE(row.Name);
        // Starts not enabled, so the first flush below can show that queued items are kept rather
        // than sent or lost.
        auto connection = TRecordingConnection::Make(false);
        connection->QueueOptions().Text.Level = row.Text;
        connection->QueueOptions().Binary.Level = row.Binary;
        connection->QueueOptions().Ping.Level = row.Ping;

        connection->WriteData("t1", 5, stmFirst);
        connection->WriteData(AsBytes("b1"), 7, stmLast);
        connection->Ping("p1");
        connection->WriteData("t2");
        connection->WriteData(AsBytes("b2"));
        EXPECT_EQ(connection->WrittenData(), row.AtOnce);

        connection->FlushQueues();  // not enabled yet: nothing moves
        EXPECT_EQ(connection->WrittenData(), row.AtOnce);

        // Forgets what the writes sent by themselves, so that the next comparison sees the flush
        // alone.
        connection->ClearWrites();
        connection->SetEnabled(true);
        connection->FlushQueues();
        EXPECT_EQ(connection->WrittenData(), row.AtFlush);
        // The number and the stream mark given to a write must come out of the queue unchanged,
        // not only the data.
        for (const TWrite& write : connection->Writes()) {
            if (write.Data == "t1") {
                EXPECT_EQ(write, (TWrite{opText, "t1", 5, stmFirst}));
            } else if (write.Data == "b1") {
                EXPECT_EQ(write, (TWrite{opBinary, "b1", 7, stmLast}));
            }
        }

        connection->ClearWrites();
        connection->FlushQueues();
        EXPECT_TRUE(connection->Writes().empty());
    }
}

TEST(TqvtWSConnection, QueuedBinaryIsAPrivateCopy) {
    auto connection = TRecordingConnection::Make();
    connection->QueueOptions().Binary.Level = qmLevel0;
    // The length is given because the data starts with a zero byte; without it the string would be
    // empty.
    std::string bytes("\x00\x01\x02", 3);
    connection->WriteData(AsBytes(bytes));
    // Overwrites the caller's buffer while the item is still queued. A queue that kept only a view
    // of it would not send the original three bytes.
    bytes.assign("zzz");
    connection->FlushQueues();
    EXPECT_EQ(connection->WrittenData(), std::vector<std::string>{std::string("\x00\x01\x02", 3)});
}

// A flush sends only what was queued when it reached the level, so a handler that writes on each
// send cannot keep one flush running for ever.
TEST(TqvtWSConnection, ItemQueuedDuringAFlushWaitsForTheNextFlush) {
    auto connection = TRecordingConnection::Make();
    connection->QueueOptions().Text.Level = qmLevel0;
    connection->WriteData("first");
    connection->OnWrite = [&](const TWrite& write) {
        // Without this test, sending "late" would queue another "late".
        if (write.Data == "first") {
            connection->WriteData("late");
        }
    };
    connection->FlushQueues();
    EXPECT_EQ(connection->WrittenData(), std::vector<std::string>{"first"});
    connection->FlushQueues();
    // The record was not cleared, so it holds the writes of both flushes.
    EXPECT_EQ(connection->WrittenData(), (std::vector<std::string>{"first", "late"}));
}

TEST(TqvtWSConnection, FailedSendDropsTheRestOfItsQueueAndPropagates) {
    auto connection = TRecordingConnection::Make();
    connection->QueueOptions().Text.Level = qmLevel0;
    connection->QueueOptions().Binary.Level = qmLevel1;
    connection->WriteData("a");
    connection->WriteData("fails");
    connection->WriteData("dropped");
    connection->WriteData(AsBytes("later"));
    // The hook stays in place for the second flush. If "fails" had been kept in the queue, that
    // flush would throw again.
    connection->OnWrite = [](const TWrite& write) {
        if (write.Data == "fails") {
            throw std::runtime_error("socket gone");
        }
    };
    EXPECT_THROW(connection->FlushQueues(), std::runtime_error);
    connection->ClearWrites();
    connection->FlushQueues();  // level 1 was never reached; level 0's rest is gone
    EXPECT_EQ(connection->WrittenData(), std::vector<std::string>{"later"});
}

// Every way of marking the connection disconnected drops what is queued and
// what is queued afterwards.
TEST(TqvtWSConnection, MarkingDisconnectedDropsQueuedMessages) {
    const std::pair<const char*, std::function<void(TqvtWSConnection&)>> marks[] = {
        {"SetDisconnected", [](TqvtWSConnection& c) { c.SetDisconnected(true); }},
        {"Close", [](TqvtWSConnection& c) { c.Close(); }},
        {"CloseWithCode", [](TqvtWSConnection& c) { c.Close(1001); }},
        {"Disconnect", [](TqvtWSConnection& c) { c.Disconnect(); }},
        {"DisconnectWithCode", [](TqvtWSConnection& c) { c.Disconnect(4000); }},
    };
    for (const auto& [name, mark] : marks) {
        SCOPED_TRACE(name);
        auto connection = TRecordingConnection::Make();
        connection->QueueOptions().Text.Level = qmLevel0;
        connection->QueueOptions().Binary.Level = qmLevel1;
        // One kind on each level, so every mark has three filled queues to empty.
        connection->QueueOptions().Ping.Level = qmLevel2;
        connection->WriteData("t");
        connection->WriteData(AsBytes("b"));
        connection->Ping("p");
        mark(*connection);
        EXPECT_TRUE(connection->Disconnected());
        connection->WriteData("after");
        connection->FlushQueues();
        // Nothing at all was recorded, so neither the queued items nor the later write went out,
        // and the marking call itself added no write.
        EXPECT_TRUE(connection->Writes().empty());
    }
}

// Writers queueing while another thread marks the connection: once the mark
// is set, nothing is left to flush.
TEST(TqvtWSConnection, NoItemSurvivesAConcurrentDisconnectMark) {
    // Repeated because the scheduler decides how the writes and the mark interleave.
    for (int round = 0; round < 20; ++round) {
        auto connection = TRecordingConnection::Make();
        connection->QueueOptions().Text.Level = qmLevel1;
        std::atomic<bool> go{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&] {
                // Holds the writers back until all are created, so that their writes fall close to
                // the mark.
                while (!go.load()) {
                    std::this_thread::yield();
                }
                for (int i = 0; i < 200; ++i) {
                    connection->WriteData("x");
                }
            });
        }
        go.store(true);
        connection->SetDisconnected(true);
        // Joined before the flush, so the last write is over and anything that slipped in behind
        // the mark would be sent and seen.
        for (auto& writer : writers) {
            writer.join();
        }
        connection->FlushQueues();
        ASSERT_TRUE(connection->Writes().empty()) << "round " << round;
    }
}

// Zero and negative time-outs both mean not waiting: the ping still goes out, and the result is
// false because no pong was awaited.
TEST(TqvtWSConnection, PingWithoutTimeOutReturnsFalseAfterSending) {
    auto connection = TRecordingConnection::Make();
    EXPECT_FALSE(connection->Ping("x", 0));
    EXPECT_FALSE(connection->Ping("y", -5));
    EXPECT_EQ(connection->Writes(),
              (std::vector<TWrite>{{opPing, "x", 0, stmNone}, {opPing, "y", 0, stmNone}}));
    // Sending records the times even when nobody waits for the answer.
    EXPECT_NE(connection->FirstPing(), TqvtDateTime{});
    EXPECT_LE(connection->FirstPing(), connection->LastPing());
}

TEST(TqvtWSConnection, PingIsAnsweredByThePongFromTheReadingThread) {
    auto connection = TRecordingConnection::Make();
    std::thread reader;
    // Runs inside Ping, after the caller has begun and before it waits, so the pong may arrive
    // before the wait starts and must still count.
    connection->OnWrite = [&](const TWrite& write) {
        if (write.Kind == opPing) {
            // The thread outlives this hook call, so it takes its own copies of the pointer and
            // the text.
            reader = std::thread([connection, text = write.Data] { connection->SetPong(text); });
        }
    };
    EXPECT_TRUE(connection->Ping("hello", LongWait));
    reader.join();

    // No pong comes from here on. Left in place, the hook would answer "other" too and start a
    // thread that nobody joins.
    connection->OnWrite = nullptr;
    // An earlier pong with the same text answers at once; another text waits
    // for the whole time-out.
    EXPECT_TRUE(connection->Ping("hello", LongWait));
    EXPECT_FALSE(connection->Ping("other", 20));
}

TEST(TqvtWSConnection, WriteAndWaitDataReturnsTheNextReceivedText) {
    auto connection = TRecordingConnection::Make();
    std::thread reader;
    connection->OnWrite = [&](const TWrite& write) {
        // The old text was cleared before the request went out.
        EXPECT_EQ(connection->MsgReceived(), "");
        reader = std::thread(
            [connection, text = write.Data] { connection->SetMsgReceived("re:" + text); });
    };
    // Must not be taken for the reply: the call clears it first and then waits for a new text.
    connection->SetMsgReceived("stale");
    EXPECT_EQ(connection->WriteAndWaitData("q1", LongWait), "re:q1");
    reader.join();
    EXPECT_EQ(connection->Writes(), (std::vector<TWrite>{{opText, "q1", 0, stmNone}}));

    connection->OnWrite = nullptr;
    connection->SetMsgReceived("stale");
    // With a time-out of 0 the request is sent and the result is empty at once, yet the old text
    // is still cleared.
    EXPECT_EQ(connection->WriteAndWaitData("q2", 0), "");
    EXPECT_EQ(connection->MsgReceived(), "");
    EXPECT_EQ(connection->WriteAndWaitData("q3", 20), "");
    EXPECT_EQ(connection->WrittenData(), (std::vector<std::string>{"q1", "q2", "q3"}));
}

TEST(TqvtWSConnection, SubscriptionsIgnoreCaseAndRaiseOncePerChannel) {
    auto connection = TRecordingConnection::Make();
    std::vector<std::string> events;
    connection->OnSubscription = [&](TqvtWSConnection* c, const std::string& channel) {
        EXPECT_EQ(c, connection.get());
        events.push_back("+" + channel);
    };
    connection->OnUnSubscription = [&](TqvtWSConnection*, const std::string& channel) {
        events.push_back("-" + channel);
    };

    connection->DoSubscribe("a");
    connection->DoSubscribe("A");
    // A comma separates channels, and each is judged alone: "a" is already held, so only b and c
    // raise an event.
    connection->DoSubscribe("b,c,a");
    EXPECT_EQ(events, (std::vector<std::string>{"+a", "+b", "+c"}));
    EXPECT_EQ(connection->Subscriptions(), (std::vector<std::string>{"a", "b", "c"}));

    // An empty channel counts as subscribed, and for a list one held channel is enough: "x,B"
    // matches through b.
    EXPECT_TRUE(connection->Subscribed(""));
    EXPECT_TRUE(connection->Subscribed("x,B"));
    EXPECT_FALSE(connection->Subscribed("x,y"));

    events.clear();
    // The event carries the spelling of this call, "C", not the stored "c"; x was not held and
    // raises nothing.
    connection->DoUnSubscribe("C,x");
    EXPECT_EQ(events, std::vector<std::string>{"-C"});
    EXPECT_EQ(connection->Subscriptions(), (std::vector<std::string>{"a", "b"}));
    // Both are empty again once the calls have returned.
    EXPECT_EQ(connection->LastSubscription(), "");
    EXPECT_EQ(connection->LastUnSubscription(), "");

    // A channel left and taken again goes to the end, under its new spelling.
    connection->DoUnSubscribe("A");
    connection->DoSubscribe("d,A");
    EXPECT_EQ(connection->Subscriptions(), (std::vector<std::string>{"b", "d", "A"}));
    EXPECT_EQ(connection->SubscriptionCount(), 3U);
}

// The handler may wait for another thread that reads the subscriptions:
// the lock is not held while it runs.
TEST(TqvtWSConnection, SubscriptionEventsRunOutsideTheLock) {
    auto connection = TRecordingConnection::Make();
    bool seenByOtherThread = false;
    connection->OnSubscription = [&](TqvtWSConnection* c, const std::string& channel) {
        // The explicit policy forces a second thread. A deferred call would run in the handler's
        // own thread and prove nothing about the lock.
        auto other =
            std::async(std::launch::async, [c, channel] { return c->Subscribed(channel); });
        ASSERT_EQ(other.wait_for(std::chrono::milliseconds(LongWait)), std::future_status::ready);
        // True also shows that the channel is already stored when its event is raised.
        seenByOtherThread = other.get();
    };
    connection->DoSubscribe("room");
    EXPECT_TRUE(seenByOtherThread);
}

// Repeated calls hand out the same queue, which owns the objects put into it.
TEST(TqvtWSConnection, ProtocolDataIsOneOwningQueue) {
    auto connection = TRecordingConnection::Make();
    TqvtQueue* first = &connection->ProtocolData();
    EXPECT_EQ(first, &connection->ProtocolData());
    EXPECT_TRUE(first->OwnObjects());
}

}  // namespace
}  // namespace qvt
