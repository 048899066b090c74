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
class TRecvRecord : public TIdOverLapped {
public:
    explicit TRecvRecord(int fd) : FFd(fd) {}
    TReady OnReady() override {
        HeldBufferWhileWaiting = !Data.empty();
        Data.resize(16384);
        const ssize_t got = ::recv(FFd, Data.data(), Data.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN) return {true, 0, 0, false};
            return {false, errno, 0, false};
        }
        Data.resize(static_cast<std::size_t>(got));
        return {false, 0, static_cast<std::size_t>(got), false};
    }
    std::vector<char> Data;
    bool HeldBufferWhileWaiting = false;

private:
    int FFd;
};

struct TPortPair {
    test::TLoopback Net;
    TqvtCompletionPort Port;
    std::uint64_t Association = Port.Associate(Net.HandlerFd, 7);

    void ArmRead() {
        ASSERT_TRUE(Port.Arm(Association, TqvtCompletionPort::TOperation::Read,
                             std::make_unique<TRecvRecord>(Net.HandlerFd)));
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
