#include "core/codec/qvtWebSocket_MessageReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "support/FrameConformance.h"
#include "support/Hex.h"
#include "support/SplitFeed.h"
#include "support/Utf8Cases.h"
#include "support/WireFrames.h"

namespace qvt::detail {
namespace {

using test::Hex;
using test::ToHex;
using namespace test::conformance;
using TReadRow = test::conformance::TConformanceRow;

constexpr TMaskKey OwnKey{0x0a, 0x0b, 0x0c, 0x0d};

class TRecordingSink final : public IMessageSink {
public:
    TLog Log;
    std::string LastData;  // the last message or fragment, whole
    std::function<void()> OnEvent;

    void OnMessage(const std::string& text) override { Record(Text(text), text); }
    void OnBinary(std::string& data) override { Record(Binary(data), data); }
    void OnFragmented(const std::string& data, TOpcode opCode, bool continuation) override {
        Record(Fragment(opCode, continuation, data), data);
    }
    void OnSend(const std::string& frame) override { Record(Send(frame), frame); }
    void OnPong(const std::string& payload) override { Record(Pong(payload), payload); }
    void OnClose(std::uint16_t code, const std::string& reason) override {
        Record(Close(code, reason), reason);
    }
    void OnProtocolError(TWsError error) override {
        Record(Error(CloseCodeOf(error), ErrorText(error)), {});
    }

private:
    void Record(std::string entry, const std::string& data) {
        Log.push_back(std::move(entry));
        LastData = data;
        if (OnEvent) OnEvent();
    }
};

// A reader with its writer and sink: the side says which end reads.
struct THarness {
    explicit THarness(TFrameSide side, TMessageReaderOptions options = {})
        : Writer(side, [] { return OwnKey; }), Reader(Writer, Sink, options) {}

    TReadResult Feed(std::string_view bytes) {
        const TReadResult result = Reader.Feed(bytes);
        Consumed += result.Consumed;
        return result;
    }

    TFrameWriter Writer;
    TRecordingSink Sink;
    TqvtWSMsg Reader;
    std::size_t Consumed = 0;
};

// Every row is fed whole, byte by byte and cut at every offset; the events
// must be the same each time.
void RunRows(const std::vector<TReadRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        test::ForEachSplit(row.Input, [&](const test::TSplit& split) {
            TMessageReaderOptions options;
            options.FragmentedMessages = row.Mode;
            options.MaxFrameSize = row.MaxFrameSize;
            options.MaxMessageSize = row.MaxMessageSize;
            THarness harness(row.Side, options);
            test::FeedPieces(row.Input, split,
                             [&](std::string_view piece) { (void)harness.Feed(piece); });
            EXPECT_EQ(harness.Sink.Log, row.Expected);
        });
    }
}

// 1.x: text and binary messages at every length form, read on both sides.
TEST(TqvtWSMsg, Case1_ReadsTextAndBinaryAtEveryLengthForm) {
    RunRows(Case1LengthFormRows());
}

// A length field that is not in minimal form is still a length: an
// unmasked 16-bit zero must give an empty message, not a silent disconnect.
TEST(TqvtWSMsg, Case1_AcceptsLengthsNotInMinimalForm) {
    RunRows(Case1NonMinimalLengthRows());
}

// 2.x: pings are answered with their payload, pongs are reported.
TEST(TqvtWSMsg, Case2_AnswersPingsAndReportsPongs) {
    RunRows(Case2Rows());
}

// 3.x: RSV bits without a negotiated extension fail the connection, and
// nothing after the bad frame is handled.
TEST(TqvtWSMsg, Case3_RefusesReservedBitsWithoutAnExtension) {
    RunRows(Case3Rows());
}

// 4.x: reserved opcodes fail the connection.
TEST(TqvtWSMsg, Case4_RefusesReservedOpcodes) {
    RunRows(Case4Rows());
}

// 5.x: fragment order, control frames between fragments.
TEST(TqvtWSMsg, Case5_ReassemblesFragmentsAndEnforcesTheirOrder) {
    RunRows(Case5OrderRows());
}

TEST(TqvtWSMsg, Case5_DeliversFragmentsByTheFragmentedMessagesMode) {
    RunRows(Case5ModeRows());
}

// 6.x: text messages must be UTF-8, on both sides and with the default
// options: there is no mode that hands on a text with its bad bytes
// replaced. A message cut one byte per frame fails at the frame that holds
// the first bad byte; no fragment with it is ever delivered.
TEST(TqvtWSMsg, Case6_FailsTextThatIsNotUTF8AsItArrives) {
    for (const test::TUtf8Case& row : test::Utf8Cases) {
        EXPECT_EQ(FirstBadByte(Hex(row.Bytes)) == std::string_view::npos, row.Valid) << row.Name;
    }
    RunRows(Case6Rows());
}

// 7.x: the peer's close frame, its code and reason.
TEST(TqvtWSMsg, Case7_ChecksClosePayloads) {
    RunRows(Case7Rows());
}

TEST(TqvtWSMsg, EnforcesMaskingBySideAndTheSizeLimits) {
    const std::string unmasked = test::WireFrame(0x81, "Hello");
    RunRows({
        {"a server refuses an unmasked frame", unmasked, {Error(1002, NotMasked)}},
        {"a client refuses a masked frame",
         C(0x81, "Hello"),
         {Error(1002, "Message is masked")},
         frgOnlyBuffer,
         TFrameSide::Client},
        {"a frame above the limit",
         C(0x82, Bytes(1001)),
         {Error(1009, "Frame too big")},
         frgOnlyBuffer,
         TFrameSide::Server,
         1000},
        {"a frame at the limit",
         C(0x82, Bytes(1000)),
         {Binary(Bytes(1000))},
         frgOnlyBuffer,
         TFrameSide::Server,
         1000},
        {"a message above the limit",
         C(0x02, "123456") + C(0x80, "789012"),
         {Error(1009, "Message too big")},
         frgOnlyBuffer,
         TFrameSide::Server,
         DefaultMaxFrameSize,
         10},
        {"a message at the limit",
         C(0x02, "12345") + C(0x80, "67890"),
         {Binary("1234567890")},
         frgOnlyBuffer,
         TFrameSide::Server,
         DefaultMaxFrameSize,
         10},
        {"fragments are not held to the message limit",
         C(0x02, "123456") + C(0x80, "789012"),
         {Fragment(opBinary, true, "123456"), Fragment(opBinary, false, "789012")},
         frgOnlyFragmented,
         TFrameSide::Server,
         DefaultMaxFrameSize,
         10},
        {"64-bit length with its top bit set",
         Hex("82 ff 80 00 00 00 00 00 00 00 37 fa 21 3d"),
         {Error(1002, "Invalid payload length")}},
        {"2^62 bytes announced",
         Hex("82 ff 40 00 00 00 00 00 00 00 37 fa 21 3d"),
         {Error(1009, "Frame too big")}},
    });
}

// The limits hold before any payload is buffered: the header alone fails.
TEST(TqvtWSMsg, RefusesAnOversizedFrameFromItsHeaderAlone) {
    THarness harness(TFrameSide::Server);
    const std::string header = Hex("82 ff 00 00 00 01 00 00 00 00");  // 4 GiB, key not yet sent
    const TReadResult result = harness.Feed(header);
    EXPECT_EQ(result.Status, TReadStatus::Failed);
    EXPECT_EQ(result.Error, TWsError::FrameTooBig);
    EXPECT_EQ(result.Consumed, header.size());
    EXPECT_EQ(harness.Sink.Log, TLog({Error(1009, "Frame too big")}));
}

TEST(TqvtWSMsg, FailsAtTheFirstBadByteBeforeTheFrameEnds) {
    THarness harness(TFrameSide::Server);
    const std::string frame = C(0x81, "abc\xC0" + std::string(100, 'x'));
    const std::size_t header = 2 + 4;  // 104 bytes: 7-bit length, then the key
    EXPECT_EQ(harness.Feed(frame.substr(0, header + 3)).Status, TReadStatus::Reading);
    EXPECT_EQ(harness.Feed(frame.substr(header + 3, 1)).Status, TReadStatus::Failed);
    EXPECT_EQ(harness.Sink.Log, TLog({Error(1007, BadUtf8)}));
}

// After a close or an error the reader takes no more bytes and raises no
// more events: the rest of the input is not the reader's.
TEST(TqvtWSMsg, StopsForGoodAfterACloseOrAnError) {
    struct TRow {
        const char* Name;
        std::string Input;
        std::size_t Consumed;
        TReadStatus Status;
        TWsError Error;
    } const rows[] = {
        {"close", CloseFrame(1000) + C(0x81, "late"), 8, TReadStatus::Closed, TWsError::None},
        {"error", C(0x83) + C(0x81, "late"), 1, TReadStatus::Failed, TWsError::ReservedOpcode},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        THarness harness(TFrameSide::Server);
        const TReadResult result = harness.Feed(row.Input);
        EXPECT_EQ(result.Consumed, row.Consumed);
        EXPECT_EQ(result.Status, row.Status);
        EXPECT_EQ(result.Error, row.Error);
        const TLog log = harness.Sink.Log;
        const TReadResult again = harness.Feed(C(0x81, "more"));
        EXPECT_EQ(again.Consumed, 0u);
        EXPECT_EQ(again.Status, row.Status);
        EXPECT_EQ(harness.Sink.Log, log);
    }
}

TEST(TqvtWSMsg, PassesASinkExceptionOnAndStaysFailed) {
    THarness harness(TFrameSide::Server);
    harness.Sink.OnEvent = [] { throw std::runtime_error("handler failed"); };
    EXPECT_THROW((void)harness.Feed(C(0x81, "a") + C(0x81, "b")), std::runtime_error);
    EXPECT_EQ(harness.Reader.Status(), TReadStatus::Failed);
    harness.Sink.OnEvent = nullptr;
    EXPECT_EQ(harness.Feed(C(0x81, "c")).Consumed, 0u);
    EXPECT_EQ(harness.Sink.Log, TLog({Text("a")}));
}

// A handler may send (here: reads the writer) and the reader's own state is
// already past the frame; options changed in a handler apply to the next message.
TEST(TqvtWSMsg, AppliesOptionChangesAtTheNextMessage) {
    THarness harness(TFrameSide::Server);
    harness.Sink.OnEvent = [&] { harness.Reader.Options().FragmentedMessages = frgOnlyFragmented; };
    (void)harness.Feed(C(0x01, "a"));
    (void)harness.Feed(C(0x89));
    (void)harness.Feed(C(0x80, "b") + C(0x81, "c"));
    EXPECT_EQ(harness.Sink.Log,
              TLog({Send(PongFrame("")), Text("ab"), Fragment(opText, false, "c")}));
}

// 9.x: large messages, whole and fragmented, fed in socket-sized pieces.
TEST(TqvtWSMsg, Case9_ReadsLargeMessages) {
    for (const auto& row : LargeMessageCases) {
        SCOPED_TRACE(row.Name);
        const std::string payload = Bytes(row.Size);
        const std::string input = LargeMessageInput(row, payload);
        for (const std::size_t piece : {std::size_t{16384}, std::size_t{1000003}}) {
            SCOPED_TRACE(piece);
            THarness harness(TFrameSide::Server);
            for (std::size_t at = 0; at < input.size(); at += piece) {
                ASSERT_EQ(harness.Feed(std::string_view(input).substr(at, piece)).Status,
                          TReadStatus::Reading);
            }
            ASSERT_EQ(harness.Sink.Log.size(), 1u);
            EXPECT_EQ(harness.Sink.LastData.size(), payload.size());
            EXPECT_TRUE(harness.Sink.LastData == payload);
        }
    }
}

// Hooks that "decompress" by stripping a "z(...)" wrapper, so that calls and
// their arguments show in the events.
class TUnwrappingCompression final : public IFrameCompression {
public:
    bool Allowed = true;
    std::vector<std::tuple<std::string, bool, bool, std::size_t>> Calls;

    bool Rsv1Allowed() const override { return Allowed; }
    bool CompressFrame(std::string& payload, bool, bool) override {
        payload = "z(" + payload + ")";
        return true;
    }
    TDecompressResult DecompressFrame(std::string& payload, bool firstFrame, bool finalFrame,
                                      std::size_t maxSize) override {
        Calls.emplace_back(payload, firstFrame, finalFrame, maxSize);
        if (payload.size() < 3 || payload.compare(0, 2, "z(") != 0 || payload.back() != ')') {
            return TDecompressResult::Failed;
        }
        payload = payload.substr(2, payload.size() - 3);
        if (payload == "bomb") payload = std::string(100, 'b');
        return payload.size() > maxSize ? TDecompressResult::TooBig : TDecompressResult::Ok;
    }
};

TEST(TqvtWSMsg, InflatesMessagesWhoseFirstFrameHasRsv1) {
    struct TRow {
        const char* Name;
        std::string Input;
        TLog Expected;
        TwsFragmentedMessages Mode = frgOnlyBuffer;
    } const rows[] = {
        {"compressed text", C(0xC1, "z(abc)"), {Text("abc")}},
        {"uncompressed text", C(0x81, "z(abc)"), {Text("z(abc)")}},
        {"compressed fragments, flag on the first only",
         C(0x41, "z(ab)") + C(0x80, "z(cd)"),
         {Text("abcd")}},
        {"compressed fragments, flag on each", C(0x41, "z(ab)") + C(0xC0, "z(cd)"), {Text("abcd")}},
        {"each fragment inflated",
         C(0x42, "z(ab)") + C(0x80, "z(cd)"),
         {Fragment(opBinary, true, "ab"), Fragment(opBinary, false, "cd")},
         frgOnlyFragmented},
        {"inflated bytes gathered",
         C(0x42, "z(ab)") + C(0x80, "z(cd)"),
         {Fragment(opBinary, true, "ab"), Fragment(opBinary, false, "abcd"), Binary("abcd")},
         frgAll},
        {"corrupt data", C(0xC2, "garbage"), {Error(1007, "Error Deflating Frame.")}},
        {"inflated beyond the limit", C(0xC2, "z(bomb)"), {Error(1009, "Message too big")}},
        {"inflated text is checked", C(0xC1, "z(\xC0\xAF)"), {Error(1007, BadUtf8)}},
        {"an inflated fragment with a bad byte is not delivered",
         C(0x41, "z(ab)") + C(0x80, "z(\xC0)"),
         {Fragment(opText, true, "ab"), Error(1007, BadUtf8)},
         frgOnlyFragmented},
        {"RSV1 on a ping", C(0xC9, "p"), {Error(1002, RsvError)}},
        {"RSV2 on a text", C(0xA1, "z(a)"), {Error(1002, RsvError)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        test::ForEachSplit(row.Input, [&](const test::TSplit& split) {
            TUnwrappingCompression compression;
            TMessageReaderOptions options;
            options.FragmentedMessages = row.Mode;
            options.MaxMessageSize = 50;
            THarness harness(TFrameSide::Server, options);
            harness.Reader.SetCompression(&compression);
            test::FeedPieces(row.Input, split,
                             [&](std::string_view piece) { (void)harness.Feed(piece); });
            EXPECT_EQ(harness.Sink.Log, row.Expected);
        });
    }
}

TEST(TqvtWSMsg, GivesTheInflaterTheFramePositionAndTheRoomLeft) {
    TUnwrappingCompression compression;
    TMessageReaderOptions options;
    options.MaxMessageSize = 50;
    THarness harness(TFrameSide::Server, options);
    harness.Reader.SetCompression(&compression);
    (void)harness.Feed(C(0x41, "z(0123456789)") + C(0x00, "z(ab)") + C(0x80, "z(c)"));
    using TCall = std::tuple<std::string, bool, bool, std::size_t>;
    EXPECT_EQ(compression.Calls, (std::vector<TCall>{{"z(0123456789)", true, false, 50},
                                                     {"z(ab)", false, false, 40},
                                                     {"z(c)", false, true, 38}}));
    compression.Allowed = false;
    (void)harness.Feed(C(0xC1, "z(x)"));
    EXPECT_EQ(harness.Sink.Log, TLog({Text("0123456789abc"), Error(1002, RsvError)}));
}

// Whatever the writer builds, the reader of the other side reads back.
TEST(TqvtWSMsg, ReadsBackWhatTheWriterWrites) {
    struct TRow {
        std::size_t Size;
        std::int64_t FragmentSize;
        TwsMessageType Type;
    } const rows[] = {{0, 0, mtText},     {1, 0, mtBinary},     {125, 0, mtText},
                      {126, 7, mtBinary}, {70000, 0, mtBinary}, {70000, 4096, mtText}};
    for (const auto side : {TFrameSide::Server, TFrameSide::Client}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << row.Size << "/" << row.FragmentSize);
            TFrameWriter writer(side == TFrameSide::Server ? TFrameSide::Client
                                                           : TFrameSide::Server);
            std::string wire;
            const std::string payload = Bytes(row.Size);
            writer.WriteData(wire, payload, row.Type, row.FragmentSize, stmNone);
            writer.WritePing(wire, "between");
            writer.WriteClose(wire, 1001, "done");
            THarness harness(side);
            const TReadResult result = harness.Feed(wire);
            EXPECT_EQ(result.Status, TReadStatus::Closed);
            EXPECT_EQ(result.Consumed, wire.size());
            const std::string pong = harness.Sink.Log.at(1);
            EXPECT_EQ(harness.Sink.Log.at(0), row.Type == mtText ? Text(payload) : Binary(payload));
            EXPECT_EQ(pong.substr(0, 8), "send 8a ");
            EXPECT_EQ(harness.Sink.Log.at(2), Close(1001, "done"));
        }
    }
}

/// Takes every binary message by swapping in a junk-filled buffer of its own
/// (a different size each time); all events are logged as TRecordingSink does.
class TTakingSink final : public IMessageSink {
public:
    TRecordingSink Inner;
    std::size_t JunkSize = 5;

    void OnMessage(const std::string& text) override { Inner.OnMessage(text); }
    void OnBinary(std::string& data) override {
        std::string junk(JunkSize, '#');
        JunkSize = JunkSize * 31 + 7;
        data.swap(junk);
        Inner.OnBinary(junk);
    }
    void OnFragmented(const std::string& data, TOpcode opCode, bool continuation) override {
        Inner.OnFragmented(data, opCode, continuation);
    }
    void OnSend(const std::string& frame) override { Inner.OnSend(frame); }
    void OnPong(const std::string& payload) override { Inner.OnPong(payload); }
    void OnClose(std::uint16_t code, const std::string& reason) override {
        Inner.OnClose(code, reason);
    }
    void OnProtocolError(TWsError error) override { Inner.OnProtocolError(error); }
};

// A sink may take a binary message's buffer and hand back one of its own: the
// reader must clear it, so no junk reaches a later message or fragment.
TEST(TqvtWSMsg, ASinkThatTakesTheBufferLeavesLaterMessagesExact) {
    const std::string big = Bytes(70000);
    const std::string input = C(0x82, "abc") + C(0x02, big.substr(0, 30000)) + C(0x89, "p") +
                              C(0x00, big.substr(30000, 30000)) + C(0x80, big.substr(60000)) +
                              C(0x81, "hi") + C(0x82) + C(0x02, "de") + C(0x80, "f") +
                              C(0x82, big.substr(0, 1));
    for (const auto mode : {frgOnlyBuffer, frgAll}) {
        for (const std::size_t piece : {input.size(), std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(testing::Message()
                         << "mode " << static_cast<int>(mode) << ", pieces of " << piece);
            TMessageReaderOptions options;
            options.FragmentedMessages = mode;
            THarness reference(TFrameSide::Server, options);
            ASSERT_EQ(reference.Feed(input).Status, TReadStatus::Reading);
            ASSERT_EQ(reference.Sink.Log.size(), mode == frgAll ? 16u : 7u);

            const TFrameWriter writer(TFrameSide::Server);
            TTakingSink sink;
            TqvtWSMsg reader(writer, sink, options);
            for (std::size_t at = 0; at < input.size(); at += piece) {
                ASSERT_EQ(reader.Feed(std::string_view(input).substr(at, piece)).Status,
                          TReadStatus::Reading);
            }
            EXPECT_EQ(sink.Inner.Log, reference.Sink.Log);
        }
    }
}

// ReleaseBuffers may come at any point (the owner calls it when the input goes
// quiet): a large fragmented message in progress, with a ping between its
// frames and pieces that end mid-header and mid-payload, still arrives whole.
TEST(TqvtWSMsg, ReleaseBuffersKeepsAMessageInProgress) {
    const std::string head = Bytes(5 * 1024 * 1024 + 3, 'a');
    const std::string tail = Bytes(5 * 1024 * 1024 + 3, 'A');
    const std::string input = C(0x02, head) + C(0x89, "p") + C(0x00, "mid") + C(0x80, tail) +
                              C(0x82, "after") + C(0x01, "te") + C(0x80, "xt");
    for (const auto mode : {frgOnlyBuffer, frgAll}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TMessageReaderOptions options;
        options.FragmentedMessages = mode;
        THarness reference(TFrameSide::Server, options);
        ASSERT_EQ(reference.Feed(input).Status, TReadStatus::Reading);
        if (mode == frgOnlyBuffer) {
            ASSERT_EQ(reference.Sink.Log.at(1), Binary(head + "mid" + tail));
        }

        THarness harness(TFrameSide::Server, options);
        harness.Reader.ReleaseBuffers();
        // Byte by byte through the first header, then pieces of about 1 MiB.
        std::size_t at = 0;
        while (at < input.size()) {
            const std::size_t count = at < 8 ? 1 : std::size_t{1024 * 1024 + 7};
            ASSERT_EQ(harness.Feed(std::string_view(input).substr(at, count)).Status,
                      TReadStatus::Reading);
            harness.Reader.ReleaseBuffers();
            at += count;
        }
        EXPECT_EQ(harness.Sink.Log, reference.Sink.Log);
    }
}

// A run of large messages, each a little larger than the one before (a file's
// fragments whose header grows by a digit), keeps buffers near the message
// size: none grows to the double of the last one.
TEST(TqvtWSMsg, GrowingLargeMessagesKeepBuffersNearTheirSize) {
    THarness harness(TFrameSide::Server);
    std::size_t size = 6 * 1024 * 1024;
    for (int i = 0; i < 4; ++i, size += 1) {
        const std::string payload = Bytes(size, static_cast<char>('a' + i));
        ASSERT_EQ(harness.Feed(C(0x82, payload)).Status, TReadStatus::Reading);
        ASSERT_EQ(harness.Sink.LastData, payload);
        EXPECT_LT(harness.Reader.BufferCapacity(), size + 2 * 1024 * 1024);
    }
}
}  // namespace
}  // namespace qvt::detail

namespace qvt::detail {
namespace {

// The length still to read follows the frame through header and payload and
// is 0 once the frame has been dispatched.
TEST(TqvtWSMsg, GetPayloadLengthTellsWhatTheFrameStillOwes) {
    const std::string big = Bytes(300);
    const std::string bigFrame = C(0x82, big);  // 2 + 2 + 4 header bytes
    const std::string smallFrame = C(0x81, "hello");
    struct TRow {
        const char* Name;
        std::string Input;
        std::uint64_t Expected;
    } const rows[] = {
        {"nothing read", "", 0},
        {"first byte only", bigFrame.substr(0, 1), 0},
        {"16-bit length half read", bigFrame.substr(0, 3), 0x01},
        {"length read, key on its way", bigFrame.substr(0, 6), 300},
        {"header complete", bigFrame.substr(0, 8), 300},
        {"100 payload bytes in", bigFrame.substr(0, 108), 200},
        {"frame complete", bigFrame, 0},
        {"7-bit length, two bytes in", smallFrame.substr(0, 8), 3},
        {"a non-final frame, complete", C(0x01, "abc"), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        THarness harness(TFrameSide::Server);
        (void)harness.Feed(row.Input);
        EXPECT_EQ(harness.Reader.GetPayloadLength(), row.Expected);
    }
}

}  // namespace
}  // namespace qvt::detail
