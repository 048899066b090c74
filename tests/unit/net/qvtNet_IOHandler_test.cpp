#include "net/qvtNet_IOHandler.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <latch>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "NetLoopback.h"
#include "net/qvtNet_Intercept.h"
#include "net/qvtNet_SendTimeout.h"

namespace qvt {
namespace {

using test::Pattern;
using test::TLoopback;
using test::WaitBound;

int IntOption(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
}

/// Records every piece the handler sends, to show where writes were batched.
class TRecordingIntercept : public TqvtConnectionIntercept {
public:
    std::vector<std::string> Sent;

protected:
    void Send(const TqvtIOHandlerSocket&, std::span<const std::byte> data) override {
        Sent.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    }
};

TEST(TqvtIOHandlerSocket, RejectsMissingContextOrClosedSocket) {
    auto context = std::make_shared<asio::io_context>();
    EXPECT_THROW(TqvtIOHandlerSocket(context, asio::ip::tcp::socket(*context)),
                 std::invalid_argument);
    asio::ip::tcp::socket open(*context);
    open.open(asio::ip::tcp::v4());
    EXPECT_THROW(TqvtIOHandlerSocket(nullptr, std::move(open)), std::invalid_argument);
    // A socket of another context would outlive its reactor.
    auto other = std::make_shared<asio::io_context>();
    asio::ip::tcp::socket foreign(*other);
    foreign.open(asio::ip::tcp::v4());
    EXPECT_THROW(TqvtIOHandlerSocket(context, std::move(foreign)), std::invalid_argument);
}

// ReadBytes takes only what is buffered and never waits for more.
TEST(TqvtIOHandlerSocket, ReadBytesTakesOnlyWhatIsBuffered) {
    TLoopback link;
    std::string text = "kept";
    EXPECT_EQ(link.Handler->ReadBytes(text, 10), 0u);
    EXPECT_EQ(text, "kept");

    link.PeerSend("hello world");
    ASSERT_TRUE(link.HandlerGather(11));
    EXPECT_EQ(link.Handler->ReadBytes(text, 5), 5u);
    EXPECT_EQ(text, "kepthello");
    EXPECT_EQ(link.Handler->InputBuffer().Size(), 6u);
    EXPECT_EQ(link.Handler->InputBuffer().AsString(), " world");

    std::vector<std::byte> bytes{std::byte{'>'}};
    EXPECT_EQ(link.Handler->ReadBytes(bytes, 100), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "> world");
    EXPECT_TRUE(link.Handler->InputBuffer().IsEmpty());

    link.PeerSend("abc");
    ASSERT_TRUE(link.HandlerGather(3));
    EXPECT_EQ(link.Handler->ReadBytes(text, 3, /*append=*/false), 3u);
    EXPECT_EQ(text, "abc");
}

TEST(TqvtInputBuffer, RemoveAndClearDropFromTheFront) {
    TqvtInputBuffer buffer;
    const std::string data = "GET / HTTP/1.1\r\n\r\nframe";
    buffer.Append(std::as_bytes(std::span(data.data(), data.size())));
    buffer.Remove(18);  // the header block; what follows it stays
    EXPECT_EQ(buffer.AsString(), "frame");
    buffer.Remove(100);
    EXPECT_TRUE(buffer.IsEmpty());
    buffer.Append(std::as_bytes(std::span(data.data(), 3)));
    buffer.Clear();
    EXPECT_EQ(buffer.Size(), 0u);
}

// The storage moves and grows under the held bytes while other bytes are
// taken from the front: a model string must always match.
TEST(TqvtInputBuffer, KeepsItsBytesInOrderAcrossGrowthAndMoves) {
    TqvtInputBuffer buffer;
    std::string model;
    const std::string data = Pattern(1 << 16);
    std::size_t next = 0;
    std::string taken;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const std::size_t add = static_cast<std::size_t>((round * 7919) % 3000);
        const auto piece = std::string_view(data).substr(next % 60000, add);
        next += add;
        buffer.Append(std::as_bytes(std::span(piece.data(), piece.size())));
        model += piece;
        const std::size_t take = static_cast<std::size_t>((round * 104729) % 3500);
        std::string out;
        ASSERT_EQ(buffer.ExtractTo(out, take), std::min(take, model.size()));
        ASSERT_EQ(out, model.substr(0, out.size()));
        model.erase(0, out.size());
        ASSERT_EQ(buffer.AsString(), model);
        if (round % 50 == 49) {
            buffer.Clear();
            model.clear();
            buffer.Release();
            ASSERT_EQ(buffer.Capacity(), 0u);
        }
    }
    // Release keeps what is held.
    buffer.Append(std::as_bytes(std::span(data.data(), 10)));
    buffer.Release();
    EXPECT_EQ(buffer.Size(), 10u);
}

// A fill lends room without the lock: a clear or take from another thread in
// between neither loses the filled bytes nor moves the room under the fill.
TEST(TqvtInputBuffer, TakesAndClearsDuringAFillKeepTheFilledBytes) {
    TqvtInputBuffer buffer;
    const std::string held = "held";
    buffer.Append(std::as_bytes(std::span(held.data(), held.size())));
    const std::size_t filled = buffer.Fill(8, [&](std::span<std::byte> room) {
        std::string out;
        EXPECT_EQ(buffer.ExtractTo(out, 2), 2u);
        buffer.Clear();
        EXPECT_TRUE(buffer.IsEmpty());
        buffer.Release();  // refused: the room is lent
        const std::string fresh = "new";
        std::memcpy(room.data(), fresh.data(), fresh.size());
        return fresh.size();
    });
    EXPECT_EQ(filled, 3u);
    EXPECT_EQ(buffer.AsString(), "new");
    // A fill that raises adds nothing.
    EXPECT_THROW(buffer.Fill(4,
                             [](std::span<std::byte>) -> std::size_t {
                                 throw std::runtime_error("read failed");
                             }),
                 std::runtime_error);
    EXPECT_EQ(buffer.AsString(), "new");
}

void AppendText(TqvtInputBuffer& buffer, std::string_view text) {
    buffer.Append(std::as_bytes(std::span(text.data(), text.size())));
}

// Consume lends the held front in place (no copy: the next lend starts where
// the taken bytes ended) and drops what `use` reports, never more than it lent.
TEST(TqvtInputBuffer, ConsumeLendsTheFrontInPlaceAndDropsWhatUseTook) {
    struct TRow {
        const char* Name;
        std::size_t Count;
        std::size_t Reported;  // what `use` returns
        const char* Lent;
        const char* Rest;
    } const rows[] = {
        {"part of what it asked for", 5, 3, "hello", "lo world"},
        {"none", 100, 0, "hello world", "hello world"},
        {"more than it was lent", 4, 1000, "hell", "o world"},
        {"all", 11, 11, "hello world", ""},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtInputBuffer buffer;
        AppendText(buffer, "hello world");
        const char* first = nullptr;
        const std::size_t taken = buffer.Consume(row.Count, [&](std::string_view held) {
            EXPECT_EQ(held, row.Lent);
            first = held.data();
            return row.Reported;
        });
        EXPECT_EQ(taken, std::min(row.Reported, std::string_view(row.Lent).size()));
        EXPECT_EQ(buffer.AsString(), row.Rest);
        if (buffer.IsEmpty()) continue;
        buffer.Consume(100, [&](std::string_view held) {
            EXPECT_EQ(held.data(), first + taken);
            return std::size_t{0};
        });
    }
    TqvtInputBuffer empty;
    EXPECT_EQ(empty.Consume(10,
                            [](std::string_view) -> std::size_t {
                                ADD_FAILURE() << "nothing held: nothing to lend";
                                return 0;
                            }),
              0u);
}

// While bytes are lent nothing may move the storage under them: a fill or a
// nested consume is refused, a release is ignored, and a `use` that raises
// drops nothing and leaves the buffer usable.
TEST(TqvtInputBuffer, ConsumeRefusesFillsMeanwhileAndDropsNothingOnAnException) {
    TqvtInputBuffer buffer;
    AppendText(buffer, "abcdef");
    const std::size_t taken = buffer.Consume(6, [&](std::string_view held) {
        EXPECT_THROW(buffer.Fill(1 << 20, [](std::span<std::byte>) { return std::size_t{0}; }),
                     std::logic_error);
        EXPECT_THROW(AppendText(buffer, std::string(1 << 20, 'x')), std::logic_error);
        EXPECT_THROW(buffer.Consume(1, [](std::string_view) { return std::size_t{1}; }),
                     std::logic_error);
        buffer.Release();
        EXPECT_EQ(held, "abcdef");  // still the same storage (ASan checks the reads)
        return std::size_t{2};
    });
    EXPECT_EQ(taken, 2u);
    EXPECT_EQ(buffer.AsString(), "cdef");

    EXPECT_THROW(
        buffer.Consume(
            4, [](std::string_view) -> std::size_t { throw std::runtime_error("parser failed"); }),
        std::runtime_error);
    EXPECT_EQ(buffer.AsString(), "cdef");
    AppendText(buffer, "gh");
    EXPECT_EQ(buffer.Consume(10, [](std::string_view held) { return held.size(); }), 6u);
    EXPECT_TRUE(buffer.IsEmpty());
    buffer.Release();
    EXPECT_EQ(buffer.Capacity(), 0u);
}

// Another thread clears while the reading thread works on lent bytes: the
// clear wins, the lent bytes stay readable, and what `use` then reports taken
// drops nothing more (the offsets must not run past the end; none counts as
// dropped).
TEST(TqvtInputBuffer, ClearFromAnotherThreadDuringConsumeWins) {
    for (const std::size_t reported : {std::size_t{0}, std::size_t{3}, std::size_t{11}}) {
        SCOPED_TRACE(reported);
        TqvtInputBuffer buffer;
        AppendText(buffer, "hello world");
        std::latch lent(1);
        std::latch cleared(1);
        std::thread other([&] {
            lent.wait();
            buffer.Clear();
            cleared.count_down();
        });
        const std::size_t dropped = buffer.Consume(11, [&](std::string_view held) {
            lent.count_down();
            cleared.wait();
            EXPECT_EQ(held, "hello world");
            return reported;
        });
        other.join();
        EXPECT_EQ(dropped, 0u);
        EXPECT_EQ(buffer.Size(), 0u);
        AppendText(buffer, "next");
        EXPECT_EQ(buffer.AsString(), "next");
        std::string seen;
        buffer.Consume(10, [&](std::string_view held) {
            seen = held;
            return held.size();
        });
        EXPECT_EQ(seen, "next");
        EXPECT_TRUE(buffer.IsEmpty());
    }
}

// The receive storage follows the traffic: nothing is reserved up front, a
// burst grows it, and the end of a burst (a wait that times out, or a wait
// without limit) gives it back.
TEST(TqvtIOHandlerSocket, ReceiveStorageGrowsWithABurstAndIsGivenBack) {
    TLoopback link;
    auto& input = link.Handler->InputBuffer();
    EXPECT_EQ(input.Capacity(), 0u);
    const std::string data = Pattern(256 * 1024);
    std::thread peer([&] { link.PeerSend(data); });
    std::string got;
    std::size_t largest = 0;
    while (got.size() < data.size()) {
        if (!link.Handler->CheckForDataOnSource(30000)) break;
        largest = std::max(largest, input.Size());
        link.Handler->ReadBytes(got, input.Size());
    }
    peer.join();
    ASSERT_TRUE(got == data);
    EXPECT_LE(largest, TqvtIOHandlerSocket::RecvBufferSize);
    EXPECT_FALSE(link.Handler->CheckForDataOnSource(1));
    EXPECT_EQ(input.Capacity(), 0u);

    link.PeerSend("x");
    std::latch started(1);
    auto waiting = std::async(std::launch::async, [&] {
        started.count_down();
        return link.Handler->CheckForDataOnSource(-1);
    });
    ASSERT_EQ(waiting.wait_for(WaitBound), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(input.AsString(), "x");
    input.Clear();
    link.PeerSend("y");
    ASSERT_TRUE(link.Handler->CheckForDataOnSource(-1));
    EXPECT_EQ(input.AsString(), "y");
}

// Close wakes a reader however it waits: with a time-out, without one, and
// without one while bytes are already buffered (a plain blocking receive).
TEST(TqvtIOHandlerSocket, CloseWakesAReaderInEveryKindOfWait) {
    const struct {
        const char* Name;
        int TimeoutMs;
        bool Buffered;
    } cases[] = {
        {"bounded wait", 60000, false},
        {"no limit, buffer empty", -1, false},
        {"no limit, bytes buffered", -1, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        TLoopback link;
        if (row.Buffered) {
            link.PeerSend("a");
            ASSERT_TRUE(link.HandlerGather(1));
        }
        std::latch started(1);
        auto reader = std::async(std::launch::async, [&] {
            started.count_down();
            return link.Handler->CheckForDataOnSource(row.TimeoutMs);
        });
        started.wait();
        // Close may come before the reader waits; either way it must return.
        link.Handler->Close();
        ASSERT_EQ(reader.wait_for(WaitBound), std::future_status::ready);
        EXPECT_FALSE(reader.get());
        EXPECT_FALSE(link.Handler->ClosedGracefully());
    }
}

TEST(TqvtIOHandlerSocket, CheckForDataOnSourceTimesOutWithoutData) {
    TLoopback link;
    EXPECT_FALSE(link.Handler->CheckForDataOnSource(0));
    EXPECT_FALSE(link.Handler->CheckForDataOnSource(20));
    EXPECT_TRUE(link.Handler->Connected());
    EXPECT_FALSE(link.Handler->ClosedGracefully());
}

TEST(TqvtIOHandlerSocket, CheckForDataOnSourceReturnsWhenDataArrives) {
    TLoopback link;
    std::latch waiting(1);
    std::thread peer([&] {
        waiting.wait();
        link.PeerSend("late");
    });
    waiting.count_down();
    // The bound is generous; the call returns as soon as the bytes are there.
    const bool got = link.Handler->CheckForDataOnSource(
        static_cast<int>(std::chrono::milliseconds(WaitBound).count()));
    peer.join();
    ASSERT_TRUE(got);
    ASSERT_TRUE(link.HandlerGather(4));
    EXPECT_EQ(link.Handler->InputBuffer().AsString(), "late");
}

// One wait adds at most one read's worth: a peer that streams without pause
// cannot make a single call buffer without bound.
TEST(TqvtIOHandlerSocket, OneCheckAddsAtMostOneReadAndLosesNothing) {
    TLoopback link;
    const std::string data = Pattern(1 << 20);
    std::thread peer([&] { link.PeerSend(data); });
    ASSERT_TRUE(link.Handler->CheckForDataOnSource(30000));
    EXPECT_LE(link.Handler->InputBuffer().Size(), TqvtIOHandlerSocket::RecvBufferSize);
    const std::string got = link.HandlerReceive(data.size());
    peer.join();
    EXPECT_TRUE(got == data);
}

TEST(TqvtIOHandlerSocket, WriteBufferBatchesUntilFlush) {
    TLoopback link;
    auto recorder = std::make_shared<TRecordingIntercept>();
    link.Handler->SetIntercept(recorder);

    link.Handler->WriteBufferOpen();
    EXPECT_TRUE(link.Handler->WriteBufferingActive());
    link.Handler->Write("ab");
    link.Handler->Write("cd");
    EXPECT_TRUE(recorder->Sent.empty());
    link.Handler->WriteBufferFlush();  // one piece on the socket; still buffering
    EXPECT_EQ(recorder->Sent, (std::vector<std::string>{"abcd"}));
    EXPECT_TRUE(link.Handler->WriteBufferingActive());

    link.Handler->Write("ef");
    link.Handler->WriteBufferClear();  // "ef" never reaches the peer
    link.Handler->Write("gh");
    link.Handler->WriteBufferClose();
    EXPECT_FALSE(link.Handler->WriteBufferingActive());
    link.Handler->Write("ij");  // straight to the socket again
    link.Handler->WriteLn("k");
    link.Handler->WriteLn();

    EXPECT_EQ(recorder->Sent, (std::vector<std::string>{"abcd", "gh", "ij", "k\r\n", "\r\n"}));
    EXPECT_EQ(link.PeerReceive(13), "abcdghijk\r\n\r\n");
}

// Concurrent writers: the bytes of each Write stay together even when a write
// is larger than one send piece.
TEST(TqvtIOHandlerSocket, ConcurrentWritesStayWhole) {
    TLoopback link;
    constexpr int Writers = 4;
    constexpr std::size_t Size = 3 * TqvtIOHandlerSocket::SendBufferSize + 123;
    std::vector<std::thread> writers;
    for (int i = 0; i < Writers; ++i) {
        writers.emplace_back([&, i] { link.Handler->Write(std::string(Size, char('A' + i))); });
    }
    const std::string got = link.PeerReceive(Writers * Size);
    for (auto& writer : writers)
        writer.join();
    ASSERT_EQ(got.size(), Writers * Size);
    std::string seen;
    for (std::size_t block = 0; block < Writers; ++block) {
        const std::string run = got.substr(block * Size, Size);
        EXPECT_EQ(run, std::string(Size, run[0])) << "block " << block << " is interleaved";
        seen += run[0];
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, "ABCD");
}

TEST(TqvtIOHandlerSocket, PeerCloseRaisesClosedGracefullyOnceTheBufferIsEmpty) {
    TLoopback link;
    link.PeerSend("bye");
    link.Peer.close();

    const auto deadline = std::chrono::steady_clock::now() + WaitBound;
    while (!link.Handler->ClosedGracefully() && std::chrono::steady_clock::now() < deadline) {
        link.Handler->CheckForDataOnSource(100);
    }
    ASSERT_TRUE(link.Handler->ClosedGracefully());
    EXPECT_FALSE(link.Handler->CheckForDataOnSource(1000));  // nothing more will come

    // Bytes received before the close are still there to read.
    EXPECT_TRUE(link.Handler->Connected());
    EXPECT_NO_THROW(link.Handler->CheckForDisconnect());
    EXPECT_THROW(link.Handler->CheckForDisconnect(true, /*ignoreBuffer=*/true),
                 EqvtConnClosedGracefully);
    std::string text;
    link.Handler->ReadBytes(text, 10);
    EXPECT_EQ(text, "bye");

    EXPECT_FALSE(link.Handler->Connected());
    EXPECT_NO_THROW(link.Handler->CheckForDisconnect(/*raiseIfDisconnected=*/false));
    EXPECT_THROW(link.Handler->CheckForDisconnect(), EqvtConnClosedGracefully);
    // It belongs to the silent family that ends a connection quietly.
    EXPECT_THROW(link.Handler->CheckForDisconnect(), EqvtSilentException);
    // The disconnect check closed this side too.
    EXPECT_TRUE(link.Handler->IsClosed());
    EXPECT_THROW(link.Handler->Write("late"), EqvtClosedSocket);
}

TEST(TqvtIOHandlerSocket, AddressesAndPortsOutliveTheSocket) {
    TLoopback link;
    const auto peerPort = link.Peer.local_endpoint().port();
    link.Handler->Close();
    EXPECT_EQ(link.Handler->PeerIP(), "127.0.0.1");
    EXPECT_EQ(link.Handler->PeerPort(), peerPort);
    EXPECT_EQ(link.Handler->LocalIP(), "127.0.0.1");
    EXPECT_EQ(link.Handler->LocalPort(), link.ListenPort);
}

TEST(TqvtIOHandlerSocket, CloseFromAnotherThreadWakesAWaitingReader) {
    TLoopback link;
    std::latch started(1);
    auto reader = std::async(std::launch::async, [&] {
        started.count_down();
        return link.Handler->CheckForDataOnSource(-1);  // no time limit of its own
    });
    started.wait();
    link.Handler->Close();
    ASSERT_EQ(reader.wait_for(WaitBound), std::future_status::ready);
    EXPECT_FALSE(reader.get());

    EXPECT_TRUE(link.Handler->IsClosed());
    EXPECT_FALSE(link.Handler->Connected());
    EXPECT_FALSE(link.Handler->ClosedGracefully());  // we closed, not the peer
    EXPECT_THROW(link.Handler->CheckForDisconnect(), EqvtConnClosedGracefully);
    EXPECT_THROW(link.Handler->Write("x"), EqvtClosedSocket);
    EXPECT_NO_THROW(link.Handler->Close());
    EXPECT_TRUE(link.PeerSeesEnd());
}

TEST(TqvtIOHandlerSocket, CloseFromAnotherThreadFailsABlockedWriter) {
    TLoopback link;  // the peer never reads, so the write fills the socket
    const std::string big(64 << 20, 'x');
    std::latch started(1);
    auto writer = std::async(std::launch::async, [&] {
        started.count_down();
        link.Handler->Write(big);
    });
    started.wait();
    link.Handler->Close();
    ASSERT_EQ(writer.wait_for(WaitBound), std::future_status::ready);
    EXPECT_THROW(writer.get(), EqvtClosedSocket);
}

// A write that times out fails and closes the socket: the message may have
// gone out in part, and nothing may be written after a torn message.
TEST(TqvtIOHandlerSocket, SendTimeoutFailsTheWriteAndClosesTheSocket) {
    TLoopback link;
    link.Handler->SetSendTimeout(50);
    const std::string big(64 << 20, 'x');
    try {
        link.Handler->Write(big);
        FAIL() << "a write to a peer that never reads must time out";
    } catch (const EqvtSocketError& error) {
        EXPECT_EQ(error.ErrorCode(), ETIMEDOUT);
    }
    EXPECT_TRUE(link.Handler->IsClosed());
    EXPECT_THROW(link.Handler->Write("next frame"), EqvtClosedSocket);
}

TEST(SocketSendTimeoutMs, ReadsTheSetLimitBackAndNeverTurnsALimitIntoNone) {
    TLoopback link;
    const int fd = link.HandlerFd;
    EXPECT_EQ(SocketSendTimeoutMs(fd), 0);
    link.Handler->SetSendTimeout(1500);
    EXPECT_EQ(SocketSendTimeoutMs(fd), 1500);
    link.Handler->SetSendTimeout(0);
    EXPECT_EQ(SocketSendTimeoutMs(fd), 0);
    // Below a millisecond: the system rounds up to its tick, and so does the reading.
    const timeval tiny{0, 1};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tiny, sizeof tiny), 0);
    EXPECT_GT(SocketSendTimeoutMs(fd), 0);
    EXPECT_EQ(SocketSendTimeoutMs(-1), 0);
}

TEST(TqvtIOHandlerSocket, SocketOptionsReachTheSocket) {
    TLoopback link;
    const int fd = link.HandlerFd;

    link.Handler->SetUseNagle(false);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    link.Handler->SetUseNagle(true);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);

    link.Handler->SetSendTimeout(1500);
    timeval timeout{};
    socklen_t size = sizeof timeout;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size), 0);
    EXPECT_EQ(timeout.tv_sec, 1);
    EXPECT_EQ(timeout.tv_usec, 500000);

    // Keep-alive times in milliseconds become whole seconds, rounded up, at
    // least one.
    struct TRow {
        const char* Name;
        std::int32_t TimeMs, IntervalMs;
        int IdleSeconds, IntervalSeconds;
    };
    const TRow rows[] = {
        {"component defaults", 7200000, 1000, 7200, 1},
        {"parts of a second round up", 1500, 2001, 2, 3},
        {"zero and negative become one second", 0, -5, 1, 1},
        {"beyond the system's limit is capped", 2147483647, 1000, 32767, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        link.Handler->SetKeepAlive(true, row.TimeMs, row.IntervalMs);
        EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), row.IdleSeconds);
        EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), row.IntervalSeconds);
    }
    link.Handler->SetKeepAlive(false, 1000, 1000);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);

    link.Handler->Close();
    EXPECT_THROW(link.Handler->SetUseNagle(false), EqvtClosedSocket);
}

}  // namespace
}  // namespace qvt
