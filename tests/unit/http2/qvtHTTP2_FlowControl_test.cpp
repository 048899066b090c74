// The DATA send queue against exact frames on the wire (RFC 7540 §6.9):
// what each window lets out, when the rest follows, the error answers and
// the bound; and the stream list's states, limits and forgetting.
#include "http2/qvtHTTP2_FlowControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "support/Raised.h"

namespace qvt {
namespace {

/// Runs `action`; the HTTP/2 error it raised, or nothing.
std::optional<TqvtHTTP2Exception> Raised(const std::function<void()>& action) {
    return test::Raised<TqvtHTTP2Exception>(action);
}

struct TWireFrame {
    std::uint32_t Length;
    std::uint8_t Flags;
    std::uint32_t Stream;
    std::string Payload;
};

/// Gathers what the queue writes: one entry per write call, cut into frames.
class TWire {
public:
    void Bind(TqvtHTTP2_Frame_Data& frame) {
        frame.OnWriteBytes = [this](TqvtHTTP2_Frame_Base*, std::string_view bytes) {
            std::lock_guard lock(FLock);
            std::vector<TWireFrame> call;
            while (bytes.size() >= H2FrameHeaderSize) {
                TWireFrame f{ReadBigEndian(bytes, 3, 0),
                             static_cast<std::uint8_t>(bytes[4]),
                             ReadBigEndian(bytes, 4, 5) & 0x7FFFFFFFU,
                             {}};
                EXPECT_EQ(static_cast<std::uint8_t>(bytes[3]), 0) << "DATA type";
                f.Payload.assign(bytes.substr(H2FrameHeaderSize, f.Length));
                bytes.remove_prefix(H2FrameHeaderSize + f.Length);
                call.push_back(std::move(f));
            }
            EXPECT_TRUE(bytes.empty()) << "a write ends on a frame boundary";
            Calls.push_back(std::move(call));
        };
    }
    /// Payload bytes written on `stream` (all streams for 0).
    std::size_t Bytes(std::uint32_t stream = 0) const {
        std::lock_guard lock(FLock);
        std::size_t total = 0;
        for (const auto& call : Calls) {
            for (const auto& f : call) {
                if (stream == 0 || f.Stream == stream) total += f.Length;
            }
        }
        return total;
    }
    std::string Body(std::uint32_t stream) const {
        std::lock_guard lock(FLock);
        std::string body;
        for (const auto& call : Calls) {
            for (const auto& f : call) {
                if (f.Stream == stream) body += f.Payload;
            }
        }
        return body;
    }
    std::vector<std::vector<TWireFrame>> Calls;

private:
    mutable std::mutex FLock;
};

constexpr std::uint8_t EndStreamFlag = 0x1;

class WriteDataFramesTest : public ::testing::Test {
protected:
    /// Queues `size` bytes on `stream` with the default initial window.
    void Queue(std::uint32_t stream, std::size_t size, bool endStream = true,
               std::uint32_t initialWindow = H2DefaultWindowSize) {
        TqvtHTTP2_Frame_Data frame(h2frServerWrite);
        FWire.Bind(frame);
        frame.SetStreamIdentifier(stream);
        frame.Data = Body(stream, size);
        frame.EndStream = endStream;
        FQueue.AddFrame(frame, initialWindow);
    }
    static std::string Body(std::uint32_t stream, std::size_t size) {
        std::string body(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            body[i] = static_cast<char>('a' + (i + stream) % 26);
        return body;
    }

    TWire FWire;
    TqvtHTTP2_Write_Data_Frames FQueue;
};

// 65535 = 3 * 16384 + 16383: one write call, four frames, no END_STREAM yet.
TEST_F(WriteDataFramesTest, LargePayloadWaitsForBothWindows) {
    Queue(1, 100000);
    ASSERT_EQ(FWire.Calls.size(), 1U);
    const auto& first = FWire.Calls[0];
    ASSERT_EQ(first.size(), 4U);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(first[i].Length, 16384U);
    EXPECT_EQ(first[3].Length, 16383U);
    for (const auto& f : first)
        EXPECT_EQ(f.Flags & EndStreamFlag, 0);
    EXPECT_EQ(FQueue.ConnectionWindowSize(), 0);
    EXPECT_EQ(FQueue.StreamWindowSize(1), 0);
    EXPECT_EQ(FQueue.Count(), 1U);

    // The connection window alone does not release the stream's bytes.
    FQueue.ApplyWindowUpdate(0, 100000);
    EXPECT_EQ(FWire.Calls.size(), 1U);
    // Then the stream window: only what is left goes, and ends the stream.
    FQueue.ApplyWindowUpdate(1, 100000);
    EXPECT_EQ(FWire.Bytes(), 100000U);
    EXPECT_EQ(FWire.Body(1), Body(1, 100000));
    EXPECT_EQ(FWire.Calls.back().back().Flags & EndStreamFlag, EndStreamFlag);
    EXPECT_EQ(FQueue.Count(), 0U);
    EXPECT_EQ(FQueue.ConnectionWindowSize(), 100000 - (100000 - 65535));
    EXPECT_EQ(FQueue.QueuedBytes(), 0U);
    EXPECT_FALSE(FQueue.StreamWindowSize(1).has_value()) << "an ended stream keeps no window";
}

TEST_F(WriteDataFramesTest, ConnectionWindowUpdateLeavesStreamWindowsAlone) {
    Queue(1, 70000, false);
    Queue(3, 10);
    EXPECT_EQ(FQueue.StreamWindowSize(3), 65535) << "no connection window left for stream 3";
    FQueue.ApplyWindowUpdate(0, 5000);
    EXPECT_EQ(FQueue.StreamWindowSize(1), 0);
    EXPECT_FALSE(FQueue.StreamWindowSize(3).has_value()) << "stream 3 went past blocked stream 1";
    EXPECT_EQ(FQueue.ConnectionWindowSize(), 4990);
    EXPECT_EQ(FWire.Bytes(), 65545U);
}

// A peer SETTINGS INITIAL_WINDOW_SIZE of 0 stops DATA; a later value lets it
// run, less what the stream has already used (RFC 7540 §6.9.2).
TEST_F(WriteDataFramesTest, InitialWindowSizeZeroStopsAndALaterValueResumes) {
    FQueue.ApplyWindowUpdate(0, 1000000);
    FQueue.SetInitialWindowSize(0);
    Queue(1, 10, true, 0);
    EXPECT_TRUE(FWire.Calls.empty());
    FQueue.SetInitialWindowSize(4);
    EXPECT_EQ(FWire.Bytes(1), 4U);
    EXPECT_EQ(FQueue.StreamWindowSize(1), 0);
    FQueue.SetInitialWindowSize(0);
    EXPECT_EQ(FQueue.StreamWindowSize(1), -4) << "the window may go negative";
    FQueue.SetInitialWindowSize(10);
    EXPECT_EQ(FWire.Bytes(1), 10U);
    EXPECT_EQ(FWire.Body(1), Body(1, 10));
    EXPECT_EQ(FQueue.Count(), 0U);
}

// Applying a new initial window moves the windows of the streams that have
// sent by the difference but sends nothing; setting it also sends.
TEST_F(WriteDataFramesTest, ApplyingAnInitialWindowMovesWindowsWithoutSending) {
    FQueue.ApplyWindowUpdate(0, 1000000);
    FQueue.SetInitialWindowSize(0);
    Queue(1, 10, true, 0);
    FQueue.ApplyInitialWindowSize(6);
    EXPECT_EQ(FQueue.InitialWindowSize(), 6U);
    EXPECT_EQ(FQueue.StreamWindowSize(1), 6);
    EXPECT_TRUE(FWire.Calls.empty());
    FQueue.SetInitialWindowSize(10);
    EXPECT_EQ(FWire.Body(1), Body(1, 10));
    EXPECT_EQ(FQueue.Count(), 0U);
}

// A stream whose window is closed never holds back the others; its own
// later frames keep their order behind it.
TEST_F(WriteDataFramesTest, BlockedStreamDoesNotHoldBackOthers) {
    Queue(1, 65535 + 10, false);  // stream 1's window is now 0
    FQueue.ApplyWindowUpdate(0, 100);
    Queue(3, 5);  // behind stream 1, and goes at once
    EXPECT_EQ(FWire.Body(3), Body(3, 5));
    Queue(1, 7);  // stream 1's next frame waits behind its first
    FQueue.ApplyWindowUpdate(3, 50);
    EXPECT_EQ(FWire.Bytes(1), 65535U);
    FQueue.ApplyWindowUpdate(1, 17);  // both frames of stream 1 finish, in order
    EXPECT_EQ(FWire.Bytes(1), 65552U);
    EXPECT_EQ(FWire.Calls.back().back().Length, 7U);
    EXPECT_EQ(FQueue.Count(), 0U);
}

// Regression: each queued frame used to get a fresh window of its own, so
// two frames of one stream could send twice the peer's stream window.
TEST_F(WriteDataFramesTest, FramesOfOneStreamShareItsWindow) {
    FQueue.ApplyWindowUpdate(0, 1000000);
    Queue(1, 40000, false);
    Queue(1, 40000, true);
    EXPECT_EQ(FWire.Bytes(1), 65535U);
    FQueue.ApplyWindowUpdate(1, 14465);
    EXPECT_EQ(FWire.Bytes(1), 80000U);
    EXPECT_EQ(FWire.Body(1), Body(1, 40000) + Body(1, 40000));
}

TEST_F(WriteDataFramesTest, WindowUpdateBeforeTheNextFrameIsKept) {
    FQueue.ApplyWindowUpdate(0, 1000000);
    Queue(1, 65535, false);
    FQueue.ApplyWindowUpdate(1, 100);  // nothing queued: still counts
    Queue(1, 100, true);
    EXPECT_EQ(FWire.Bytes(1), 65635U);
}

// A stream's credit that comes before its first DATA waits for it when the
// stream is open; for a stream that is over it is dropped, and forgetting a
// stream keeps the window of frames still queued on it.
TEST_F(WriteDataFramesTest, WindowUpdateBeforeTheFirstFrameIsKeptForAnOpenStream) {
    FQueue.ApplyWindowUpdate(0, 1000000);
    FQueue.ApplyWindowUpdate(1, 100000, true);
    FQueue.ApplyWindowUpdate(3, 100000, false);
    EXPECT_EQ(FQueue.StreamWindowSize(1), 65535 + 100000);
    EXPECT_FALSE(FQueue.StreamWindowSize(3));
    Queue(1, 150000);
    Queue(3, 150000);
    EXPECT_EQ(FWire.Bytes(1), 150000U);
    EXPECT_EQ(FWire.Bytes(3), 65535U);
    EXPECT_FALSE(FQueue.ForgetStream(3));
    EXPECT_TRUE(FQueue.StreamWindowSize(3));
    FQueue.ApplyWindowUpdate(5, 10, true);
    EXPECT_TRUE(FQueue.ForgetStream(5));
    EXPECT_FALSE(FQueue.StreamWindowSize(5));
}

// RFC 7540 §6.9.1: only the payload is flow controlled.
TEST_F(WriteDataFramesTest, EmptyEndStreamFramePassesAClosedWindow) {
    Queue(1, 65535, false);
    Queue(1, 0, true);
    ASSERT_EQ(FWire.Calls.size(), 2U);
    ASSERT_EQ(FWire.Calls[1].size(), 1U);
    EXPECT_EQ(FWire.Calls[1][0].Length, 0U);
    EXPECT_EQ(FWire.Calls[1][0].Flags & EndStreamFlag, EndStreamFlag);
    EXPECT_EQ(FQueue.Count(), 0U);
}

TEST_F(WriteDataFramesTest, PaddingCountsAgainstTheWindows) {
    TqvtHTTP2_Frame_Data frame(h2frServerWrite);
    FWire.Bind(frame);
    frame.SetStreamIdentifier(1);
    frame.Data = "abc";
    frame.Padded = true;
    frame.PadLength = 6;
    frame.EndStream = true;
    FQueue.AddFrame(frame, H2DefaultWindowSize);
    ASSERT_EQ(FWire.Calls.size(), 1U);
    EXPECT_EQ(FWire.Calls[0][0].Length, 10U) << "pad length byte + 3 + 6";
    EXPECT_EQ(FQueue.ConnectionWindowSize(), 65535 - 10);
}

TEST_F(WriteDataFramesTest, WindowOverflowIsAFlowControlErrorAndChangesNothing) {
    Queue(1, 65535 + 1, false);
    struct TRow {
        const char* Name;
        std::uint32_t Stream;
        std::uint32_t Increment;
        Th2ErrorResponse Response;
    };
    const TRow rows[] = {
        {"connection", 0, 2147483647U, h2errGO_AWAY},
        {"stream", 1, 2147483647U, h2errRST_STREAM},
    };
    FQueue.ApplyWindowUpdate(0, 2147483647U);  // 0 -> the limit exactly
    EXPECT_EQ(FQueue.ConnectionWindowSize(), H2MaxWindowSize);
    FQueue.ApplyWindowUpdate(1, 2147483647U);  // sends the last byte
    EXPECT_EQ(FQueue.StreamWindowSize(1), H2MaxWindowSize - 1);
    EXPECT_EQ(FQueue.Count(), 0U);
    Queue(3, 1, false);
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::uint32_t stream = row.Stream == 0 ? 0 : 3;
        const auto before =
            stream == 0 ? FQueue.ConnectionWindowSize() : *FQueue.StreamWindowSize(3);
        const auto e = Raised([&] { FQueue.ApplyWindowUpdate(stream, row.Increment); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->ErrorCode(), h2erFLOW_CONTROL_ERROR);
        EXPECT_EQ(e->ErrorResponse(), row.Response);
        EXPECT_EQ(e->StreamIdentifier(), stream);
        EXPECT_STREQ(e->what(), MsgH2WindowIncrementExceeded);
        EXPECT_EQ(stream == 0 ? FQueue.ConnectionWindowSize() : *FQueue.StreamWindowSize(3),
                  before);
    }
    // RFC 7540 §6.9.2: a SETTINGS change that overflows a stream window.
    const auto e = Raised([&] { FQueue.SetInitialWindowSize(2147483647U); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(FQueue.InitialWindowSize(), 65535U);
    // The queue still works after the failures.
    Queue(3, 1, true);
    EXPECT_EQ(FWire.Bytes(3), 2U);
    EXPECT_EQ(FQueue.Count(), 0U);
}

// A peer that never opens its window must not make the queue grow without end.
TEST(TqvtHTTP2_Write_Data_Frames, QueueIsBounded) {
    TqvtHTTP2_Write_Data_Frames queue(100);
    TqvtHTTP2_Frame_Data frame(h2frServerWrite);
    frame.SetStreamIdentifier(1);
    frame.Data.assign(60, 'x');
    queue.SetInitialWindowSize(0);
    queue.AddFrame(frame, 0);
    frame.Data.assign(40, 'y');
    queue.AddFrame(frame, 0);
    frame.SetStreamIdentifier(3);
    frame.Data.assign(1, 'z');
    const auto e = Raised([&] { queue.AddFrame(frame, 0); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), h2erINTERNAL_ERROR);
    EXPECT_EQ(e->ErrorResponse(), h2errRST_STREAM);
    EXPECT_EQ(e->StreamIdentifier(), 3U);
    EXPECT_STREQ(e->what(), MsgH2SendQueueFull);
    EXPECT_EQ(queue.Count(), 2U);
    EXPECT_EQ(queue.QueuedBytes(), 100U);
}

// Writers on several threads while another thread opens windows as a peer
// would: every byte arrives once, in order per stream, and the queue drains.
TEST(TqvtHTTP2_Write_Data_Frames, ConcurrentWritersAndWindowUpdates) {
    TWire wire;
    TqvtHTTP2_Write_Data_Frames queue;
    constexpr int Writers = 4;
    constexpr int FramesEach = 50;
    constexpr std::size_t FrameSize = 3000;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < Writers; ++w) {
        threads.emplace_back([&, w] {
            const auto stream = static_cast<std::uint32_t>(2 * w + 1);
            for (int i = 0; i < FramesEach; ++i) {
                TqvtHTTP2_Frame_Data frame(h2frServerWrite);
                wire.Bind(frame);
                frame.SetStreamIdentifier(stream);
                frame.Data.assign(FrameSize, static_cast<char>('a' + i % 26));
                frame.EndStream = i == FramesEach - 1;
                queue.AddFrame(frame, H2DefaultWindowSize);
            }
            ++finished;
        });
    }
    // Top windows up only while they are low, so none can overflow however
    // long the writers take; the bound is reached only on a fault.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(finished == Writers && queue.Count() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        if (queue.ConnectionWindowSize() < 100000) queue.ApplyWindowUpdate(0, 20000);
        for (int w = 0; w < Writers; ++w) {
            const auto stream = static_cast<std::uint32_t>(2 * w + 1);
            const auto window = queue.StreamWindowSize(stream);
            if (window && *window < 100000) queue.ApplyWindowUpdate(stream, 20000);
        }
        std::this_thread::yield();
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(queue.Count(), 0U);
    for (int w = 0; w < Writers; ++w) {
        std::string expected;
        for (int i = 0; i < FramesEach; ++i) {
            expected.append(FrameSize, static_cast<char>('a' + i % 26));
        }
        EXPECT_EQ(wire.Body(static_cast<std::uint32_t>(2 * w + 1)), expected);
    }
    EXPECT_GE(queue.ConnectionWindowSize(), 0);
}

// ---------------------------------------------------------------- stream list

class StreamResponsesTest : public ::testing::Test {
protected:
    TqvtHTTP2_StreamResponses::TStream Send(TqvtHTTP2_StreamResponses& list, Th2FrameType type,
                                            std::uint32_t stream, bool endStream = false) {
        switch (type) {
            case h2ftHEADERS: {
                TqvtHTTP2_Frame_Headers f(nullptr, nullptr, h2frServerRead);
                f.SetStreamIdentifier(stream);
                f.EndHeaders = true;
                f.EndStream = endStream;
                return list.AddFrame(type, &f);
            }
            case h2ftDATA: {
                TqvtHTTP2_Frame_Data f(h2frServerRead);
                f.SetStreamIdentifier(stream);
                f.EndStream = endStream;
                return list.AddFrame(type, &f);
            }
            default: {
                auto f = detail::MakeFrame(type, h2frServerRead);
                f->SetStreamIdentifier(stream);
                return list.AddFrame(type, f.get());
            }
        }
    }
};

TEST_F(StreamResponsesTest, CountsConcurrentStreamsAndKeepsFailedNewStreamsOut) {
    TqvtHTTP2_StreamResponses list;
    Send(list, h2ftHEADERS, 1, true);
    Send(list, h2ftHEADERS, 3);
    EXPECT_EQ(list.ConcurrentStreams(), 2U);
    EXPECT_EQ(list.GetStream(1)->StreamState(), h2ssHalfClosedRemote);
    Send(list, h2ftRST_STREAM, 1);
    EXPECT_EQ(list.ConcurrentStreams(), 1U);
    EXPECT_EQ(list.Count(), 2U) << "closed streams are kept";

    const auto e = Raised([&] { Send(list, h2ftDATA, 5); });
    ASSERT_TRUE(e.has_value());
    EXPECT_STREQ(e->what(), MsgH2IdleStream);
    EXPECT_EQ(list.GetStream(5), nullptr);
    EXPECT_EQ(list.GetStream(99), nullptr);
}

TEST_F(StreamResponsesTest, AddRequestKeepsAnExistingStream) {
    TqvtHTTP2_StreamResponses list;
    Send(list, h2ftHEADERS, 1);
    TqvtHTTP2Request request;
    request.URL = "/pushed.js";
    EXPECT_FALSE(list.AddRequest(1, request)->HasRequest());
    auto pushed = list.AddRequest(2, request);
    EXPECT_EQ(pushed->StreamState(), h2ssOpen);
    EXPECT_EQ(pushed->Request().URL, "/pushed.js");
    EXPECT_EQ(list.GetStream(2), pushed);
}

// A peer opening stream after stream without closing them is refused
// beyond the bound, on that stream only.
TEST_F(StreamResponsesTest, RefusesStreamsBeyondTheBound) {
    TqvtHTTP2_StreamResponses list(3, 10);
    for (std::uint32_t id : {1U, 3U, 5U})
        Send(list, h2ftHEADERS, id);
    const auto e = Raised([&] { Send(list, h2ftHEADERS, 7); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), h2erREFUSED_STREAM);
    EXPECT_EQ(e->ErrorResponse(), h2errRST_STREAM);
    EXPECT_EQ(e->StreamIdentifier(), 7U);
    EXPECT_STREQ(e->what(), MsgH2TooManyStreams);
    Send(list, h2ftRST_STREAM, 1);
    EXPECT_NO_THROW(Send(list, h2ftHEADERS, 9)) << "a closed stream makes room";
}

// The bound and the count of concurrent streams follow every way a stream
// closes: our own close, the peer's reset, a frame that fails on it, and
// being forgotten; a closed stream always makes room for a new one.
TEST_F(StreamResponsesTest, CountsFollowEveryWayAStreamCloses) {
    TqvtHTTP2_StreamResponses list(3, 2);
    std::uint32_t next = 1;
    const auto counted = [&list, &next] {
        std::size_t concurrent = 0;
        for (std::uint32_t id = 1; id < next; id += 2) {
            if (const auto stream = list.GetStream(id); stream && stream->IsConcurrent())
                ++concurrent;
        }
        return concurrent;
    };
    for (int round = 0; round < 50; ++round) {
        const std::uint32_t ours = next, reset = next + 2, failed = next + 4;
        next += 6;
        Send(list, h2ftHEADERS, ours);
        Send(list, h2ftHEADERS, reset, true);
        Send(list, h2ftHEADERS, failed, true);
        ASSERT_EQ(list.ConcurrentStreams(), 3U);
        ASSERT_TRUE(Raised([&] { Send(list, h2ftHEADERS, next); }).has_value())
            << "round " << round << ": three streams fill the list";
        next += 2;  // the refused identifier is used up
        list.CloseStream(ours);
        Send(list, h2ftRST_STREAM, reset);
        // DATA after the peer ended its side fails on that stream.
        ASSERT_TRUE(Raised([&] { Send(list, h2ftDATA, failed); }).has_value());
        ASSERT_EQ(list.ConcurrentStreams(), counted()) << "round " << round;
        if (list.ConcurrentStreams() > 0) list.CloseStream(failed);
        ASSERT_EQ(list.ConcurrentStreams(), 0U) << "round " << round;
    }
    EXPECT_EQ(list.Count(), 2U);
}

// Closed streams are forgotten beyond the bound; a frame for a forgotten
// (or skipped) stream finds it closed (RFC 7540 §5.1.1).
TEST_F(StreamResponsesTest, ForgetsOldClosedStreamsButStillTreatsThemAsClosed) {
    TqvtHTTP2_StreamResponses list(10, 4);
    for (std::uint32_t id = 1; id < 2000; id += 2) {
        Send(list, h2ftHEADERS, id, true);
        Send(list, h2ftRST_STREAM, id);
    }
    EXPECT_EQ(list.Count(), 4U);
    EXPECT_EQ(list.GetStream(1), nullptr);
    EXPECT_NE(list.GetStream(1999), nullptr);
    struct TRow {
        const char* Name;
        Th2FrameType Type;
        std::uint32_t Stream;
    };
    const TRow rows[] = {{"DATA on a forgotten stream", h2ftDATA, 1},
                         {"HEADERS on a forgotten stream", h2ftHEADERS, 3},
                         {"HEADERS on a kept closed stream", h2ftHEADERS, 1999}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto e = Raised([&] { Send(list, row.Type, row.Stream); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->ErrorCode(), h2erSTREAM_CLOSED);
        EXPECT_STREQ(e->what(), MsgH2ClosedStream);
    }
    EXPECT_EQ(Send(list, h2ftPRIORITY, 1), nullptr) << "PRIORITY is accepted and ignored";
    EXPECT_EQ(list.Count(), 4U);
}

}  // namespace
}  // namespace qvt
