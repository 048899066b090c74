// The completion port over epoll: armed reads complete when the socket is
// ready and take their buffer only then; a peer that closes gives a zero-byte
// completion and a reset a failed one; posted completions and the time-out.
#include "iocp/qvtIOCP_Port.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <memory>
#include <string>
#include <vector>

#include "NetLoopback.h"

namespace qvt {
namespace {

// Reads with recv when ready, and records whether it held a buffer before.
// A read of at most `limit` bytes that fills its room says bytes may be left.
class TRecvRecord : public TIdOverLapped {
public:
    explicit TRecvRecord(int fd, std::size_t limit = 16384) : FFd(fd), FLimit(limit) {}
    TReady OnReady() override {
        HeldBufferWhileWaiting = !Data.empty();
        Data.resize(FLimit);
        const ssize_t got = ::recv(FFd, Data.data(), Data.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN) return {true, 0, 0, false};
            return {false, errno, 0, false};
        }
        Data.resize(static_cast<std::size_t>(got));
        return {false, 0, static_cast<std::size_t>(got), false, Data.size() == FLimit};
    }
    std::vector<char> Data;
    bool HeldBufferWhileWaiting = false;

private:
    int FFd;
    std::size_t FLimit;
};

struct TPortPair {
    test::TLoopback Net;
    TqvtCompletionPort Port;
    std::uint64_t Association = Port.Associate(Net.HandlerFd, 7);

    void ArmRead(std::size_t limit = 16384) {
        ASSERT_TRUE(Port.Arm(Association, TqvtCompletionPort::TOperation::Read,
                             std::make_unique<TRecvRecord>(Net.HandlerFd, limit)));
    }
    TqvtCompletion Take() { return Port.GetQueuedCompletionStatus(30000); }
};

TEST(CompletionPort, ArmedReadCompletesWithTheBytesOnceTheyCome) {
    TPortPair pair;
    pair.ArmRead();
    EXPECT_FALSE(pair.Port.GetQueuedCompletionStatus(0).Dequeued) << "nothing was sent yet";
    pair.Net.PeerSend("hello");
    TqvtCompletion completion = pair.Take();
    ASSERT_TRUE(completion.Dequeued);
    EXPECT_TRUE(completion.Ok);
    EXPECT_EQ(completion.Bytes, 5U);
    EXPECT_EQ(completion.Key, 7U);
    auto* record = dynamic_cast<TRecvRecord*>(completion.Overlapped.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(record->Data.begin(), record->Data.end()), "hello");
    EXPECT_FALSE(record->HeldBufferWhileWaiting);
    EXPECT_FALSE(pair.Port.Armed(pair.Association, TqvtCompletionPort::TOperation::Read));
}

TEST(CompletionPort, PeerCloseAndResetEndAReadWithZeroBytesOrAFailure) {
    struct TCase {
        const char* Name;
        bool Reset;
    };
    for (const TCase& row : {TCase{"close", false}, TCase{"reset", true}}) {
        SCOPED_TRACE(row.Name);
        TPortPair pair;
        pair.ArmRead();
        if (row.Reset) {
            pair.Net.Peer.set_option(asio::socket_base::linger(true, 0));
        }
        pair.Net.Peer.close();
        TqvtCompletion completion = pair.Take();
        ASSERT_TRUE(completion.Dequeued);
        EXPECT_EQ(completion.Bytes, 0U);
        EXPECT_EQ(completion.Ok, !row.Reset);
        if (row.Reset) {
            EXPECT_EQ(completion.Error, ECONNRESET);
        }
    }
}

// The socket is watched by edges: bytes or a close that came while no read
// was armed, and bytes a read left behind, must still reach the next read.
TEST(CompletionPort, ReadArmedLaterGetsWhatCameOrWasLeftWhileNoneWasArmed) {
    struct TCase {
        const char* Name;
        std::size_t FirstLimit;  // 0: no read before the wait
        bool Close;              // the peer closes after sending
        const char* Rest;        // what the read armed after the wait gets
    };
    for (const TCase& row : {TCase{"bytes before the read", 0, false, "hello"},
                             TCase{"bytes and close before the read", 0, true, "hello"},
                             TCase{"bytes left by a short read", 2, false, "llo"},
                             TCase{"bytes left, then the close", 2, true, "llo"}}) {
        SCOPED_TRACE(row.Name);
        TPortPair pair;
        pair.Net.PeerSend("hello");
        if (row.FirstLimit > 0) {
            pair.ArmRead(row.FirstLimit);
            const TqvtCompletion first = pair.Take();
            ASSERT_TRUE(first.Dequeued);
            ASSERT_EQ(first.Bytes, row.FirstLimit);
        }
        if (row.Close) pair.Net.Peer.close();
        // The news comes and goes while no read is armed.
        EXPECT_FALSE(pair.Port.GetQueuedCompletionStatus(50).Dequeued);
        pair.ArmRead();
        const TqvtCompletion rest = pair.Take();
        ASSERT_TRUE(rest.Dequeued) << "the armed read never completed";
        auto* record = dynamic_cast<TRecvRecord*>(rest.Overlapped.get());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(std::string(record->Data.begin(), record->Data.end()), row.Rest);
        if (row.Close) {
            pair.ArmRead();
            const TqvtCompletion end = pair.Take();
            ASSERT_TRUE(end.Dequeued) << "the close was never seen";
            EXPECT_TRUE(end.Ok);
            EXPECT_EQ(end.Bytes, 0U);
        }
    }
}

// A read armed unless ready: news that came while none was armed hands the
// record back for a read at once (no second look by epoll); a socket with
// nothing then gets the read armed, which completes when bytes come.
TEST(CompletionPort, ReadArmedUnlessReadyIsDoneAtOnceAfterNewsThatCameWhileNoneWasArmed) {
    using TArmed = TqvtCompletionPort::TArmed;
    constexpr auto Read = TqvtCompletionPort::TOperation::Read;
    TPortPair pair;
    pair.Net.PeerSend("hello");
    EXPECT_FALSE(pair.Port.GetQueuedCompletionStatus(50).Dequeued);
    std::unique_ptr<TIdOverLapped> record = std::make_unique<TRecvRecord>(pair.Net.HandlerFd);
    ASSERT_EQ(pair.Port.ArmUnlessReady(pair.Association, Read, record), TArmed::Ready);
    ASSERT_NE(record, nullptr) << "the record must come back to the caller";
    EXPECT_FALSE(pair.Port.Armed(pair.Association, Read));
    const TIdOverLapped::TReady now = record->OnReady();
    EXPECT_EQ(now.Bytes, 5U);

    // The news was used: the next read waits for bytes of its own.
    record = std::make_unique<TRecvRecord>(pair.Net.HandlerFd);
    ASSERT_EQ(pair.Port.ArmUnlessReady(pair.Association, Read, record), TArmed::Armed);
    EXPECT_EQ(record, nullptr);
    EXPECT_TRUE(pair.Port.Armed(pair.Association, Read));
    EXPECT_FALSE(pair.Port.GetQueuedCompletionStatus(50).Dequeued) << "nothing new was sent";
    pair.Net.PeerSend("again");
    const TqvtCompletion later = pair.Take();
    ASSERT_TRUE(later.Dequeued) << "the armed read never completed";
    auto* done = dynamic_cast<TRecvRecord*>(later.Overlapped.get());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(std::string(done->Data.begin(), done->Data.end()), "again");

    pair.Port.Dissociate(pair.Association);
    record = std::make_unique<TRecvRecord>(pair.Net.HandlerFd);
    EXPECT_EQ(pair.Port.ArmUnlessReady(pair.Association, Read, record), TArmed::Gone);
    EXPECT_EQ(record, nullptr);
}

// The peer's end is told once, often with its last bytes. A reader may stop
// on a short receive before meeting it, so the port keeps it apart from plain
// readiness and for good: every read armed unless ready after it comes back
// as ended, however the news came (while a read was armed or none was).
TEST(CompletionPort, AnEndToldOnceHandsEveryLaterReadBackAsEnded) {
    using TArmed = TqvtCompletionPort::TArmed;
    constexpr auto Read = TqvtCompletionPort::TOperation::Read;
    for (const bool armedBefore : {false, true}) {
        SCOPED_TRACE(armedBefore ? "a read was armed" : "no read was armed");
        TPortPair pair;
        // A read that takes two bytes only, as a pass that stops early would.
        if (armedBefore) pair.ArmRead(2);
        pair.Net.PeerSend("hello");
        pair.Net.Peer.shutdown(asio::socket_base::shutdown_send);
        if (armedBefore) {
            const TqvtCompletion first = pair.Take();
            ASSERT_TRUE(first.Dequeued);
            EXPECT_EQ(first.Bytes, 2U);
        }
        EXPECT_FALSE(pair.Port.GetQueuedCompletionStatus(50).Dequeued) << "told once only";
        std::string rest;
        for (int round = 0; round < 5; ++round) {
            std::unique_ptr<TIdOverLapped> record =
                std::make_unique<TRecvRecord>(pair.Net.HandlerFd, 2);
            ASSERT_EQ(pair.Port.ArmUnlessReady(pair.Association, Read, record), TArmed::Ended)
                << "round " << round;
            ASSERT_NE(record, nullptr);
            const TIdOverLapped::TReady now = record->OnReady();
            auto* taken = dynamic_cast<TRecvRecord*>(record.get());
            rest.append(taken->Data.begin(), taken->Data.end());
            if (now.Bytes == 0) break;
        }
        EXPECT_EQ(rest, armedBefore ? "llo" : "hello");
    }
}

// While a reader reads on without a read armed, the port takes the socket's
// read interest out of epoll: when the reader says so, or by itself when news
// comes twice while no read is armed. Nothing may be lost by it: the bytes
// that came meanwhile reach the next read armed, later bytes bring news
// again, the end is still told, and a write armed meanwhile still completes.
TEST(CompletionPort, QuietReadsLoseNothingAndTheNextReadArmedBringsTheNewsBack) {
    using TArmed = TqvtCompletionPort::TArmed;
    constexpr auto Read = TqvtCompletionPort::TOperation::Read;
    struct TCase {
        const char* Name;
        bool QuietByReader;  // else by the port, on news that came twice
        bool EndWhileQuiet;
        bool WriteWhileQuiet;
    };
    for (const TCase& row : {TCase{"quieted by the reader", true, false, false},
                             TCase{"quieted by the port", false, false, false},
                             TCase{"the end while quiet", false, true, false},
                             TCase{"a write armed while quiet", true, false, true}}) {
        SCOPED_TRACE(row.Name);
        TPortPair pair;
        std::string got;
        const auto readNow = [&](TIdOverLapped& record) {
            const TIdOverLapped::TReady now = record.OnReady();
            auto* taken = dynamic_cast<TRecvRecord*>(&record);
            got.append(taken->Data.begin(), taken->Data.end());
            return now;
        };
        pair.Net.PeerSend("one");
        EXPECT_FALSE(pair.Port.GetQueuedCompletionStatus(50).Dequeued);
        if (row.QuietByReader) {
            // The reader takes the bytes without a read armed, and reads on.
            TRecvRecord reader(pair.Net.HandlerFd);
            readNow(reader);
            pair.Port.QuietReads(pair.Association);
        } else {
            pair.Net.PeerSend("two");
            EXPECT_FALSE(pair.Port.GetQueuedCompletionStatus(50).Dequeued);
        }
        pair.Net.PeerSend("three");
        if (row.EndWhileQuiet) pair.Net.Peer.shutdown(asio::socket_base::shutdown_send);
        if (row.WriteWhileQuiet) {
            ASSERT_TRUE(pair.Port.Arm(pair.Association, TqvtCompletionPort::TOperation::Write,
                                      std::make_unique<TIdOverLapped>()));
            const TqvtCompletion written = pair.Take();
            ASSERT_TRUE(written.Dequeued) << "the writable socket was never reported";
        }
        EXPECT_FALSE(pair.Port.GetQueuedCompletionStatus(50).Dequeued);
        const std::string sent = row.QuietByReader ? "onethree" : "onetwothree";

        // Reads handed back at once, then one armed to wait.
        TArmed armed = TArmed::Ready;
        while (armed != TArmed::Armed) {
            std::unique_ptr<TIdOverLapped> record =
                std::make_unique<TRecvRecord>(pair.Net.HandlerFd);
            armed = pair.Port.ArmUnlessReady(pair.Association, Read, record);
            ASSERT_NE(armed, TArmed::Gone);
            if (armed == TArmed::Armed) break;
            const TIdOverLapped::TReady now = readNow(*record);
            if (armed == TArmed::Ended && now.Bytes == 0) break;
        }
        if (row.EndWhileQuiet) {
            EXPECT_EQ(armed, TArmed::Ended) << "the end told while quiet was lost";
            EXPECT_EQ(got, sent);
            continue;
        }
        if (got != sent) {
            const TqvtCompletion rest = pair.Take();
            ASSERT_TRUE(rest.Dequeued) << "bytes that came while quiet were never told";
            const auto* record = dynamic_cast<TRecvRecord*>(rest.Overlapped.get());
            ASSERT_NE(record, nullptr);
            got.append(record->Data.begin(), record->Data.end());
        }
        EXPECT_EQ(got, sent);

        // News comes again: for the next bytes and for the end.
        if (!pair.Port.Armed(pair.Association, Read)) pair.ArmRead();
        EXPECT_FALSE(pair.Port.GetQueuedCompletionStatus(50).Dequeued) << "nothing new was sent";
        pair.Net.PeerSend("four");
        const TqvtCompletion later = pair.Take();
        ASSERT_TRUE(later.Dequeued) << "no news came after quiet reads";
        const auto* record = dynamic_cast<TRecvRecord*>(later.Overlapped.get());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(std::string(record->Data.begin(), record->Data.end()), "four");
        pair.ArmRead();
        pair.Net.Peer.shutdown(asio::socket_base::shutdown_send);
        const TqvtCompletion end = pair.Take();
        ASSERT_TRUE(end.Dequeued) << "the end was never told";
        EXPECT_EQ(end.Bytes, 0U);
    }
}

TEST(CompletionPort, PostedCompletionsComeBackInOrderAndAnEmptyPortTimesOut) {
    TqvtCompletionPort port;
    EXPECT_FALSE(port.GetQueuedCompletionStatus(10).Dequeued);
    port.Post(3, 0xF0F0F0F0, nullptr);
    port.Post(4, 1, std::make_unique<TIdOverLapped>());
    TqvtCompletion first = port.GetQueuedCompletionStatus(1000);
    TqvtCompletion second = port.GetQueuedCompletionStatus(1000);
    EXPECT_EQ(first.Key, 0xF0F0F0F0U);
    EXPECT_EQ(first.Bytes, 3U);
    EXPECT_EQ(first.Overlapped, nullptr);
    EXPECT_EQ(second.Key, 1U);
    EXPECT_NE(second.Overlapped, nullptr);
    EXPECT_FALSE(port.GetQueuedCompletionStatus(0).Dequeued);
}

TEST(CompletionPort, EachWaitSetTellsOnlyItsOwnSocketsAndAnyWaiterTakesWhatIsPosted) {
    constexpr std::uint32_t Sets = 3;
    TqvtCompletionPort port(Sets);
    // Associations are dealt out over the sets in turn: four sockets put two
    // in the first set and one in each of the others.
    std::vector<std::unique_ptr<test::TLoopback>> nets;
    std::vector<std::uint64_t> associations;
    for (std::uintptr_t key = 0; key < 4; ++key) {
        nets.push_back(std::make_unique<test::TLoopback>());
        associations.push_back(port.Associate(nets.back()->HandlerFd, 100 + key));
        ASSERT_TRUE(port.Arm(associations.back(), TqvtCompletionPort::TOperation::Read,
                             std::make_unique<TRecvRecord>(nets.back()->HandlerFd)));
        nets.back()->PeerSend("x");
    }
    std::vector<std::vector<std::uintptr_t>> told(Sets);
    for (std::uint32_t set = 0; set < Sets; ++set) {
        for (TqvtCompletion c = port.GetQueuedCompletionStatus(200, set); c.Dequeued;
             c = port.GetQueuedCompletionStatus(50, set)) {
            told[set].push_back(c.Key);
        }
    }
    EXPECT_EQ(told[0], (std::vector<std::uintptr_t>{100, 103}));
    EXPECT_EQ(told[1], (std::vector<std::uintptr_t>{101}));
    EXPECT_EQ(told[2], (std::vector<std::uintptr_t>{102}));
    // A set number beyond the sets wraps around instead of failing.
    ASSERT_TRUE(port.Arm(associations[1], TqvtCompletionPort::TOperation::Read,
                         std::make_unique<TRecvRecord>(nets[1]->HandlerFd)));
    nets[1]->PeerSend("y");
    EXPECT_EQ(port.GetQueuedCompletionStatus(1000, 1 + Sets).Key, 101U);
    // Posted completions (the engine's stop keys) reach a waiter of any set.
    port.Post(0, 0xF0F0F0F0, nullptr);
    port.Post(0, 0xF0F0F0F0, nullptr);
    EXPECT_EQ(port.GetQueuedCompletionStatus(1000, 2).Key, 0xF0F0F0F0U);
    EXPECT_EQ(port.GetQueuedCompletionStatus(1000, 0).Key, 0xF0F0F0F0U);
    EXPECT_FALSE(port.GetQueuedCompletionStatus(0, 1).Dequeued);
}

TEST(CompletionPort, DissociatedSocketFreesItsArmedReadAndRefusesNewOnes) {
    TPortPair pair;
    pair.ArmRead();
    pair.Port.Dissociate(pair.Association);
    EXPECT_FALSE(pair.Port.Armed(pair.Association, TqvtCompletionPort::TOperation::Read));
    EXPECT_FALSE(pair.Port.Arm(pair.Association, TqvtCompletionPort::TOperation::Read,
                               std::make_unique<TRecvRecord>(pair.Net.HandlerFd)));
    pair.Net.PeerSend("late");
    EXPECT_FALSE(pair.Port.GetQueuedCompletionStatus(50).Dequeued);
}

}  // namespace
}  // namespace qvt
