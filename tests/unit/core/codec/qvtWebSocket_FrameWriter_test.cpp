/*
 * Checks the bytes a frame writer appends to an output string, for the server side, which sends
 * payloads plain, and the client side, which masks them. Fixed keys or counting keys make masked
 * output predictable. Small messages are compared as hex, larger ones are parsed back into frames.
 * Further tests cover how a message is split and streamed, which control frames are refused, and
 * how compression hooks are called and a failure rolled back. The last two tests build the same
 * bytes by other routes, through the frame plan and the separate header, and require them to equal
 * the ordinary output.
 */
#include "core/codec/qvtWebSocket_FrameWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/codec/qvtWebSocket_Exception.h"
#include "support/CountingKeys.h"
#include "support/Hex.h"
#include "support/WireFrames.h"

namespace qvt::detail {
namespace {

using test::Hex;
using test::ParseWireFrames;
using test::ToHex;

// A fixed key, so that masked bytes can be written down in the tables; it is the one used by the
// RFC examples.
const TMaskKey RfcKey{0x37, 0xfa, 0x21, 0x3d};

// No key source is passed, because server frames carry no key.
TFrameWriter Server() {
    return TFrameWriter(TFrameSide::Server);
}
// The lambda holds its own copy of the key, so it stays valid after this function returns and
// hands out the same key for each frame.
TFrameWriter Client(TMaskKey key = RfcKey) {
    return TFrameWriter(TFrameSide::Client, [key] { return key; });
}

// First byte and payload of every frame, for tables that describe messages.
std::vector<std::pair<int, std::string>> Frames(const std::string& bytes) {
    // The first byte is kept whole, so a comparison covers FIN, the compression bit and the opcode
    // together. The mask key is dropped; tests that care about it use ParseWireFrames directly.
    std::vector<std::pair<int, std::string>> frames;
    for (const auto& frame : ParseWireFrames(bytes))
        frames.emplace_back(frame.First, frame.Payload);
    return frames;
}

// RFC 6455 section 5.7, byte for byte.
TEST(TFrameWriter, WritesTheRfc6455Examples) {
    std::string out;
    Server().WriteFrame(out, "Hello", opText, false);
    EXPECT_EQ(ToHex(out), "81 05 48 65 6c 6c 6f") << "single-frame unmasked text";

    // Writers append to the string, so it is emptied before each example.
    out.clear();
    Client().WriteFrame(out, "Hello", opText, false);
    EXPECT_EQ(ToHex(out), "81 85 37 fa 21 3d 7f 9f 4d 51 58") << "single-frame masked text";

    out.clear();
    auto server = Server();
    // The position is given with each call: stmFirst writes the text opcode without FIN (01), and
    // stmLast writes a continuation with FIN (80).
    server.WriteData(out, "Hel", mtText, 0, stmFirst);
    server.WriteData(out, "lo", mtText, 0, stmLast);
    EXPECT_EQ(ToHex(out), "01 03 48 65 6c 80 02 6c 6f") << "fragmented unmasked text";

    out.clear();
    Server().WritePing(out, "Hello");
    EXPECT_EQ(ToHex(out), "89 05 48 65 6c 6c 6f") << "unmasked ping";

    out.clear();
    Client().WritePong(out, "Hello");
    EXPECT_EQ(ToHex(out), "8a 85 37 fa 21 3d 7f 9f 4d 51 58") << "masked pong";

    out.clear();
    // 256 does not fit the 7-bit form, so 7e and the two bytes 01 00 follow the first byte, which
    // makes a 4-byte header.
    Server().WriteFrame(out, std::string(256, 'x'), opBinary, false);
    EXPECT_EQ(ToHex(out.substr(0, 4)), "82 7e 01 00") << "256-byte binary";
    EXPECT_EQ(out.size(), 4u + 256u);

    out.clear();
    Server().WriteFrame(out, std::string(65536, 'x'), opBinary, false);
    EXPECT_EQ(ToHex(out.substr(0, 10)), "82 7f 00 00 00 00 00 01 00 00") << "64 KiB binary";
    EXPECT_EQ(out.size(), 10u + 65536u);
}

// Client headers differ from server headers only in the mask bit of the length byte, such as 7d
// against fd. The four key bytes come after the part listed in the table.
TEST(TFrameWriter, PicksTheLengthFormAt125And126And65535And65536) {
    struct TRow {
        std::size_t Length;
        const char* ServerHeader;
        const char* ClientHeader;
    } const rows[] = {
        {0, "81 00", "81 80"},
        {125, "81 7d", "81 fd"},
        {126, "81 7e 00 7e", "81 fe 00 7e"},
        {65535, "81 7e ff ff", "81 fe ff ff"},
        {65536, "81 7f 00 00 00 00 00 01 00 00", "81 ff 00 00 00 00 00 01 00 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Length);
        const std::string payload(row.Length, 'a');
        std::string out;
        Server().WriteFrame(out, payload, opText, false);
        // The decoded table entry gives the header size, so "81 7e 00 7e" means that the payload
        // must start at byte 4.
        const std::string header = Hex(row.ServerHeader);
        EXPECT_EQ(ToHex(out.substr(0, header.size())), row.ServerHeader);
        EXPECT_EQ(out.substr(header.size()), payload);

        out.clear();
        Client().WriteFrame(out, payload, opText, false);
        const std::string clientHeader = Hex(row.ClientHeader);
        EXPECT_EQ(ToHex(out.substr(0, clientHeader.size())), row.ClientHeader);
        const auto frames = ParseWireFrames(out);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].Key, test::TWireKey({0x37, 0xfa, 0x21, 0x3d}));
        // The parser returns the payload unmasked, so it is compared with the original text.
        EXPECT_EQ(frames[0].Payload, payload);
    }
}

TEST(TFrameWriter, TakesAFreshKeyForEveryFrame) {
    std::uint8_t next = 0;
    // Each call returns four consecutive numbers and moves on by four, so a key used twice or
    // skipped would show in the parsed frames.
    TFrameWriter writer(TFrameSide::Client, [&next] {
        const auto base = next;
        next = static_cast<std::uint8_t>(next + 4);
        return TMaskKey{base, static_cast<std::uint8_t>(base + 1),
                        static_cast<std::uint8_t>(base + 2), static_cast<std::uint8_t>(base + 3)};
    });
    std::string out;
    // Ten bytes in pieces of 4 give frames of 4, 4 and 2 bytes, and so three calls to the key
    // source.
    writer.WriteData(out, "abcdefghij", mtBinary, 4, stmNone);
    const auto frames = ParseWireFrames(out);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].Key, test::TWireKey({0, 1, 2, 3}));
    EXPECT_EQ(frames[1].Key, test::TWireKey({4, 5, 6, 7}));
    EXPECT_EQ(frames[2].Key, test::TWireKey({8, 9, 10, 11}));
    EXPECT_EQ(frames[0].Payload + frames[1].Payload + frames[2].Payload, "abcdefghij");
}

// What each streaming position writes, for text and binary messages.
TEST(TFrameWriter, WritesEachStreamingPosition) {
    using TFrames = std::vector<std::pair<int, std::string>>;
    // One character of three bytes, used to tell character counts from byte counts.
    const std::string euro = "\xE2\x82\xAC";
    const std::string eightChars = "\xC3\xA9t\xC3\xA9 \xC3\xA0 la";  // 8 characters, 11 bytes
    // Size limits the frames only for stmNone and stmContinueAndLast, and zero or a negative value
    // means no cut. Text is first measured in characters to see whether it fits, but once it must
    // be cut, the pieces are counted in bytes. "a" plus the euro sign has 2 characters, over a
    // size of 1, so its 4 bytes become 4 frames. stmFirst ignores the size: "ab" with size 1 stays
    // one frame.
    struct TRow {
        const char* Name;
        std::string Payload;
        TwsMessageType Type;
        std::int64_t Size;
        TwsStreaming Streaming;
        TFrames Expected;
    } const rows[] = {
        {"empty text", "", mtText, 0, stmNone, {{0x81, ""}}},
        {"whole text", "abc", mtText, 0, stmNone, {{0x81, "abc"}}},
        {"whole binary", "abc", mtBinary, 0, stmNone, {{0x82, "abc"}}},
        {"text that fits its size", "abc", mtText, 3, stmNone, {{0x81, "abc"}}},
        {"binary of 25 in 10",
         std::string(25, 'b'),
         mtBinary,
         10,
         stmNone,
         {{0x02, std::string(10, 'b')}, {0x00, std::string(10, 'b')}, {0x80, std::string(5, 'b')}}},
        {"text of 5 in 2", "abcde", mtText, 2, stmNone, {{0x01, "ab"}, {0x00, "cd"}, {0x80, "e"}}},
        {"8 characters fit size 8 though 11 bytes",
         eightChars,
         mtText,
         8,
         stmNone,
         {{0x81, eightChars}}},
        {"text cut inside a UTF-8 sequence",
         "a" + euro,
         mtText,
         1,
         stmNone,
         {{0x01, "a"}, {0x00, "\xE2"}, {0x00, "\x82"}, {0x80, "\xAC"}}},
        {"negative size means whole", "abcdef", mtText, -1, stmNone, {{0x81, "abcdef"}}},
        {"first text", "ab", mtText, 1, stmFirst, {{0x01, "ab"}}},
        {"first binary", "ab", mtBinary, 0, stmFirst, {{0x02, "ab"}}},
        {"continue", "ab", mtText, 0, stmContinue, {{0x00, "ab"}}},
        {"last", "ab", mtBinary, 0, stmLast, {{0x80, "ab"}}},
        {"continue-and-last that fits", "abc", mtText, 0, stmContinueAndLast, {{0x80, "abc"}}},
        {"continue-and-last cut",
         "abcde",
         mtBinary,
         2,
         stmContinueAndLast,
         {{0x00, "ab"}, {0x00, "cd"}, {0x80, "e"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::string out;
        Server().WriteData(out, row.Payload, row.Type, row.Size, row.Streaming);
        EXPECT_EQ(Frames(out), row.Expected);
    }
}

TEST(TFrameWriter, StreamedPartsGiveOpcodes1Or2ThenContinuations) {
    for (const auto type : {mtText, mtBinary}) {
        SCOPED_TRACE(type == mtText ? "text" : "binary");
        auto writer = Server();
        std::string out;
        writer.WriteData(out, "one", type, 0, stmFirst);
        writer.WriteData(out, "two", type, 0, stmContinue);
        writer.WriteData(out, "six", type, 0, stmLast);
        // Only the first part tells text from binary; the later parts are opcode 0 for both types.
        const int first = type == mtText ? 0x01 : 0x02;
        EXPECT_EQ(Frames(out), (std::vector<std::pair<int, std::string>>{
                                   {first, "one"}, {0x00, "two"}, {0x80, "six"}}));
    }
}

TEST(TFrameWriter, WritesCloseFramesWithTheCodeBigEndian) {
    // The payload is the code in two bytes and then the reason. 1000 is 0x03e8, and "bye" makes
    // the length 2 + 3 = 05.
    struct TRow {
        int Code;
        const char* Reason;
        const char* Bytes;
    } const rows[] = {
        {1000, "", "88 02 03 e8"},
        {1002, "", "88 02 03 ea"},
        {4999, "", "88 02 13 87"},
        {0x10000 + 1000, "", "88 02 03 e8"},  // low 16 bits only
        {1001, "bye", "88 05 03 e9 62 79 65"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Code);
        std::string out;
        Server().WriteClose(out, row.Code, row.Reason);
        EXPECT_EQ(ToHex(out), row.Bytes);
    }
    std::string out;
    // 123 reason bytes and the 2 code bytes reach the limit of 125 exactly; the other 2 bytes are
    // the header.
    Server().WriteClose(out, 1000, std::string(123, 'r'));
    EXPECT_EQ(out.size(), 2u + 125u);
}

// RFC 6455 section 5.5: a control frame longer than 125 bytes or without FIN
// is a protocol error at the peer, so it is never written.
TEST(TFrameWriter, RefusesControlFramesThePeerMustReject) {
    auto writer = Server();
    // Text already in the buffer shows that a refused frame leaves nothing behind, not even a
    // header.
    std::string out = "kept";
    EXPECT_THROW(writer.WritePing(out, std::string(126, 'p')), TqvtWSException);
    EXPECT_THROW(writer.WritePong(out, std::string(126, 'p')), TqvtWSException);
    // The code counts towards the limit, so a reason of 124 bytes makes 126 and is refused.
    EXPECT_THROW(writer.WriteClose(out, 1000, std::string(124, 'r')), TqvtWSException);
    // A ping marked as not final would lack FIN, and opNone on the next line has no wire value at
    // all.
    EXPECT_THROW(writer.WriteFrame(out, "x", opPing, true), TqvtWSException);
    EXPECT_THROW(writer.WriteFrame(out, "x", opNone, false), TqvtWSException);
    EXPECT_EQ(out, "kept");
    // The same writer still works after the refusals, and the largest allowed ping is added after
    // the 4 bytes of "kept".
    writer.WritePing(out, std::string(125, 'p'));
    EXPECT_EQ(out.size(), 4u + 2u + 125u);
}

// Compression hooks that mark payloads instead of deflating them, so that
// each call is visible in the bytes.
class TMarkingCompression final : public IFrameCompression {
public:
    // When false, the writer must leave the hook alone and send the payload as it is.
    bool Allowed = true;
    // When set, only the first frame of a message reports the compression bit, although later
    // payloads are still changed.
    bool FlagFirstOnly = false;
    // Zero-based index of the call that throws; -1 matches no call.
    int FailAtCall = -1;
    // Holds the payload as it was before marking, with the first and final flags of each
    // successful call.
    std::vector<std::tuple<std::string, bool, bool>> Calls;

    bool Rsv1Allowed() const override { return Allowed; }
    bool CompressFrame(std::string& payload, bool firstFrame, bool finalFrame) override {
        // Calls.size() is the index of the current call, because each earlier call added one
        // entry. The throw comes before the entry is added.
        if (static_cast<int>(Calls.size()) == FailAtCall) throw TqvtWSException("deflate failed");
        Calls.emplace_back(payload, firstFrame, finalFrame);
        payload = "z(" + payload + ")";
        // The result tells the writer whether to set the 0x40 bit on this frame.
        return !FlagFirstOnly || firstFrame;
    }
    // These tests only write frames, so this override exists just to complete the interface.
    TDecompressResult DecompressFrame(std::string&, bool, bool, std::size_t) override {
        return TDecompressResult::Failed;
    }
};

TEST(TFrameWriter, PassesDataFramesThroughTheCompressionHooks) {
    TMarkingCompression compression;
    auto writer = Server();
    // The writer is given the address, so the hook object is declared before it and outlives it,
    // and the later flag changes reach it.
    writer.SetCompression(&compression);
    std::string out;
    writer.WriteData(out, "abcde", mtText, 2, stmNone);
    writer.WritePing(out, "p");
    // 0x40 is added to each data frame: 01 becomes 41, 00 becomes 40 and 80 becomes C0. The ping
    // keeps 89 and its payload, since control frames bypass the hook.
    EXPECT_EQ(Frames(out), (std::vector<std::pair<int, std::string>>{
                               {0x41, "z(ab)"}, {0x40, "z(cd)"}, {0xC0, "z(e)"}, {0x89, "p"}}));
    using TCall = std::tuple<std::string, bool, bool>;
    EXPECT_EQ(compression.Calls,
              (std::vector<TCall>{{"ab", true, false}, {"cd", false, false}, {"e", false, true}}));

    compression.FlagFirstOnly = true;
    out.clear();
    writer.WriteData(out, "abc", mtBinary, 2, stmNone);
    // The second frame has no compression bit, yet its payload is still the hook's output: the bit
    // follows the return value, not whether the payload changed.
    EXPECT_EQ(Frames(out),
              (std::vector<std::pair<int, std::string>>{{0x42, "z(ab)"}, {0x80, "z(c)"}}));

    // Turning permission off affects the next message, so the writer asks again while writing and
    // does not remember the earlier answer.
    compression.Allowed = false;
    out.clear();
    writer.WriteData(out, "abc", mtBinary, 0, stmNone);
    EXPECT_EQ(Frames(out), (std::vector<std::pair<int, std::string>>{{0x82, "abc"}}));
}

// A message must never go out in part: a failure at the third frame takes
// back the two frames already built.
TEST(TFrameWriter, LeavesTheBufferAsItWasWhenCompressionFails) {
    TMarkingCompression compression;
    // Calls 0 and 1 succeed for "ab" and "cd"; call 2, for "e", throws.
    compression.FailAtCall = 2;
    auto writer = Server();
    writer.SetCompression(&compression);
    std::string out = "earlier frames";
    EXPECT_THROW(writer.WriteData(out, "abcde", mtText, 2, stmNone), TqvtWSException);
    // Only the new message is taken back; what stood in the buffer before the call must survive.
    EXPECT_EQ(out, "earlier frames");
}

using test::CountingKeys;

// The plan is what a sender without compression sends in place: writing its
// frames one by one must give WriteData's bytes, key for key, and every planned
// payload must be a view into the message itself.
TEST(TFrameWriter, PlannedFramesWrittenOneByOneEqualWriteData) {
    // 1000 characters in 3000 bytes, so fitting by characters and cutting by bytes give clearly
    // different frame counts.
    const std::string euros = [] {
        std::string text;
        for (int i = 0; i < 1000; ++i)
            text += "\xE2\x82\xAC";
        return text;
    }();
    // The i / 256 term shifts the pattern from one 256-byte block to the next, so a piece taken
    // from the wrong block does not look right by chance.
    std::string binary(70000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 7 + i / 256);
    // Frames is the expected number of callbacks. 70000 bytes in 30000s give 30000, 30000 and
    // 10000, while two times 35000 ends without an empty extra frame. 1000 characters exceed a
    // size of 999, so the 3000 bytes are cut into three pieces of 999 and one of 3.
    struct TRow {
        const char* Name;
        std::string_view Payload;
        TwsMessageType Type;
        std::int64_t Size;
        TwsStreaming Streaming;
        std::size_t Frames;
    } const rows[] = {
        {"empty text", "", mtText, 0, stmNone, 1},
        {"whole binary", binary, mtBinary, 0, stmNone, 1},
        {"binary in 30000s", binary, mtBinary, 30000, stmNone, 3},
        {"binary of exactly two sizes", binary, mtBinary, 35000, stmNone, 2},
        {"negative size means whole", binary, mtBinary, -5, stmNone, 1},
        {"1000 characters fit size 1000", euros, mtText, 1000, stmNone, 1},
        {"UTF-8 text cut by bytes", euros, mtText, 999, stmNone, 4},
        {"UTF-8 text cut inside sequences", euros, mtText, 1, stmNone, 3000},
        {"first", binary, mtBinary, 1000, stmFirst, 1},
        {"continue", euros, mtText, 0, stmContinue, 1},
        {"last", binary, mtBinary, 0, stmLast, 1},
        {"continue-and-last whole", euros, mtText, 0, stmContinueAndLast, 1},
        {"continue-and-last cut", binary, mtBinary, 65536, stmContinueAndLast, 2},
    };
    for (const TRow& row : rows) {
        for (const TFrameSide side : {TFrameSide::Server, TFrameSide::Client}) {
            SCOPED_TRACE(std::string(row.Name) +
                         (side == TFrameSide::Server ? " (server)" : " (client)"));
            TFrameWriter whole(side, CountingKeys());
            std::string expected;
            whole.WriteData(expected, row.Payload, row.Type, row.Size, row.Streaming);

            // A second writer with its own CountingKeys() draws the same keys in the same order as
            // the first, which is what makes a byte comparison possible on the client side.
            TFrameWriter framer(side, CountingKeys());
            std::string planned;
            std::string joined;
            std::size_t frames = 0;
            // PlanData needs no writer: it calls back once per frame, in sending order, with the
            // payload, opcode and FIN choice that WriteFrame takes.
            TFrameWriter::PlanData(row.Payload, row.Type, row.Size, row.Streaming,
                                   [&](std::string_view payload, TOpcode opCode, bool notFinal) {
                                       ++frames;
                                       joined += payload;
                                       // An empty view need not point into the message, so only
                                       // views with bytes are checked against its bounds.
                                       if (!payload.empty()) {
                                           EXPECT_GE(payload.data(), row.Payload.data());
                                           EXPECT_LE(payload.data() + payload.size(),
                                                     row.Payload.data() + row.Payload.size());
                                       }
                                       // One writer serves all callbacks, so its key source moves
                                       // on frame by frame just as it does inside WriteData.
                                       framer.WriteFrame(planned, payload, opCode, notFinal);
                                   });
            EXPECT_EQ(frames, row.Frames);
            // The pieces joined in order must give back the message, with no byte lost, repeated
            // or moved.
            EXPECT_EQ(joined, row.Payload);
            // Comparing inside EXPECT_TRUE keeps a failure from printing up to 70000 bytes.
            EXPECT_TRUE(planned == expected) << "planned frames differ from WriteData";
        }
    }
}

// A header from WriteDataHeader and the payload masked with its key, also in
// pieces that carry the mask phase on, is exactly one WriteFrame.
TEST(TFrameWriter, DataHeaderAndMaskCopyEqualOneFrame) {
    // Seven bytes past 65536 allow a 64-bit length that is not a multiple of the 4-byte key.
    const std::string payload = [] {
        std::string bytes(65536 + 7, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 13 + i / 251);
        return bytes;
    }();
    // The lengths lie on both sides of each change of length form, mixed with opcodes and both FIN
    // settings.
    struct TRow {
        std::size_t Length;
        TOpcode OpCode;
        bool NotFinal;
    } const rows[] = {
        {0, opText, false},       {1, opBinary, true},      {125, opContinuation, false},
        {126, opText, true},      {65535, opBinary, false}, {65536, opContinuation, true},
        {65543, opBinary, false},
    };
    for (const TRow& row : rows) {
        for (const TFrameSide side : {TFrameSide::Server, TFrameSide::Client}) {
            SCOPED_TRACE(std::to_string(row.Length) +
                         (side == TFrameSide::Server ? " (server)" : " (client)"));
            const std::string_view data = std::string_view(payload).substr(0, row.Length);
            std::string expected;
            TFrameWriter(side, CountingKeys()).WriteFrame(expected, data, row.OpCode, row.NotFinal);

            const TFrameWriter writer(side, CountingKeys());
            std::uint8_t header[MaxFrameHeaderSize];
            // WriteDataHeader hands back the key for the caller to mask with; it is used below
            // only when the writer masks.
            TMaskKey key{};
            const std::size_t headerSize =
                writer.WriteDataHeader(header, row.OpCode, row.NotFinal, data.size(), key);
            // This must stop the test at once, because the next step reads headerSize bytes from
            // the fixed array.
            ASSERT_LE(headerSize, MaxFrameHeaderSize);
            // Pieces of 5 then 3 bytes: the phase must not restart at a piece.
            std::string built(reinterpret_cast<const char*>(header), headerSize);
            for (std::size_t at = 0; at < data.size();) {
                // Pieces start at 0, 5, 8, 11 and so on, so most of them begin in the middle of
                // the key.
                const std::size_t count = std::min<std::size_t>(data.size() - at, at == 0 ? 5 : 3);
                std::string piece(count, '\0');
                if (writer.Masked()) {
                    // The phase comes from the position in the whole payload: a piece at 5 starts
                    // with key[1], one at 8 with key[0], one at 11 with key[3].
                    MaskCopy(piece.data(), data.data() + at, count, key, at & 3);
                } else {
                    piece.assign(data.substr(at, count));
                }
                built += piece;
                at += count;
            }
            // On failure only the first 20 bytes are printed, enough for the longest header of 2 +
            // 8 + 4 bytes and the start of the payload.
            EXPECT_TRUE(built == expected)
                << ToHex(built.substr(0, 20)) << " / " << ToHex(expected.substr(0, 20));
        }
    }
}

}  // namespace
}  // namespace qvt::detail
