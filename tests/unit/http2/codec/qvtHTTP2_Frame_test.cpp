// The HTTP/2 frame classes: exact bytes written for every type (RFC 7540 §6
// layouts), the frame writer's cutting, the payload and header-list checks
// with their error codes, settings, and read-after-write round trips.
#include "http2/codec/qvtHTTP2_Frame.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "http2/codec/qvtHTTP2_HPACK.h"
#include "support/Hex.h"

namespace qvt {
namespace {

using test::Hex;
using test::ToHex;

/// Gathers what a frame object writes, one entry per `OnWriteBytes` call.
struct TWriteSink {
    std::vector<std::string> Calls;
    // The handler captures this sink by address, so the sink must stay in place and alive for as
    // long as the frame may write.
    void Bind(TqvtHTTP2_Frame_Base& frame) {
        frame.OnWriteBytes = [this](TqvtHTTP2_Frame_Base*, std::string_view bytes) {
            // Copies the bytes, since the view is only borrowed for the length of the call.
            Calls.emplace_back(bytes);
        };
    }
    // Joins the calls and so loses where one ended. Tests about batching have to look at Calls
    // instead.
    [[nodiscard]] std::string All() const {
        std::string all;
        for (const std::string& call : Calls)
            all += call;
        return all;
    }
};

/// Reads one whole frame (header and payload) into a fresh object, as the
/// engine does: flags first, then the payload.
std::unique_ptr<TqvtHTTP2_Frame_Base> ReadFrame(std::string_view frame, Th2FrameRole role,
                                                TqvtHTTP2_HPACK* hpack = nullptr) {
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns an object.
    EXPECT_GE(frame.size(), H2FrameHeaderSize);
    // Of the 9 header bytes, 0 to 2 hold the length, 3 the type, 4 the flags and 5 to 8 the
    // stream.
    const auto type = static_cast<Th2FrameType>(frame[3]);
    auto object = detail::MakeFrame(type, role, hpack);
    EXPECT_NE(object, nullptr);
    // The flags must be known before the payload is parsed: PADDED decides whether the first
    // payload byte is a pad length, and the priority flag whether five more bytes precede a header
    // block.
    object->ReadFlags(static_cast<std::uint8_t>(frame[4]));
    // Reads 4 bytes at offset 5 and clears the reserved top bit, so 80000001 on the wire becomes
    // stream 1.
    object->SetStreamIdentifier(ReadBigEndian(frame, 4, 5) & 0x7FFFFFFF);
    object->SetFrameLength(ReadBigEndian(frame, 3, 0));
    object->ReadPayload(frame.substr(H2FrameHeaderSize));
    return object;
}

// Views the frame as its concrete class. The reference still belongs to the unique_ptr, so that
// pointer has to outlive every use of it.
template <class T>
T& As(const std::unique_ptr<TqvtHTTP2_Frame_Base>& frame) {
    auto* typed = dynamic_cast<T*>(frame.get());
    EXPECT_NE(typed, nullptr);
    return *typed;
}

// ---------------------------------------------------------------- the writer

TEST(TqvtHTTP2_Frame_Base, WriteFrameCutsPiecesByBudget) {
    // One piece holds at most 16384 bytes, so 20000 bytes need two: 16384 and 3616.
    const std::string payload(20000, 'x');
    struct TRow {
        const char* Name;
        std::uint32_t Budget;
        // The payload length expected in each frame header. With a budget of 16385 the pieces are
        // 16384 and 1, and 20000 - 16385 = 3615 bytes are left.
        std::vector<std::uint32_t> Pieces;
        std::uint32_t Left;
    };
    // A budget of 0 writes exactly one piece; a budget caps the bytes written.
    const TRow rows[] = {
        {"budget 0: one piece", 0, {16384}, 3616},
        {"budget covers all", 20000, {16384, 3616}, 0},
        {"budget larger than the payload", 50000, {16384, 3616}, 0},
        {"budget below one piece", 100, {100}, 19900},
        {"budget between pieces", 16385, {16384, 1}, 3615},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtHTTP2_Frame_Data frame(h2frServerWrite);
        TWriteSink sink;
        sink.Bind(frame);
        // The first flags value goes on the piece that ends the payload, the second on every other
        // piece. The return value is the number of payload bytes not yet written.
        EXPECT_EQ(frame.WriteFrame(h2ftDATA, 0x1, 0x8, 1, payload, row.Budget), row.Left);
        ASSERT_EQ(sink.Calls.size(), 1U);  // all pieces in one call
        const std::string& out = sink.Calls[0];
        std::size_t at = 0;
        for (std::size_t i = 0; i < row.Pieces.size(); ++i) {
            ASSERT_LE(at + H2FrameHeaderSize, out.size());
            EXPECT_EQ(ReadBigEndian(out, 3, at), row.Pieces[i]);
            // The final piece of a call ends the payload only if nothing is left. With a budget of
            // 100 the single piece still carries 0x8, because 19900 bytes are to follow.
            const bool last = i + 1 == row.Pieces.size() && row.Left == 0;
            EXPECT_EQ(static_cast<std::uint8_t>(out[at + 4]), last ? 0x1 : 0x8);
            at += H2FrameHeaderSize + row.Pieces[i];
        }
        // The walk must stop exactly at the end, or the writer added bytes that belong to no
        // frame.
        EXPECT_EQ(at, out.size());
    }
}

// A large body leaves in batches of whole frames, never more than about
// 64 KiB each, which together are exactly the frames one call would give;
// a body that fits one batch stays one call. A write made from inside the
// handler of another is framed apart and lands whole.
TEST(TqvtHTTP2_Frame_Base, LargeWritesLeaveInBatchesOfWholeFrames) {
    // The three sizes cover a body that fits one batch (65535), one of exactly four batches
    // (262144) and one of sixteen (1048576).
    for (const std::size_t size : {std::size_t{65535}, std::size_t{262144}, std::size_t{1048576}}) {
        SCOPED_TRACE(size);
        // The payload repeats the alphabet. A piece length of 16384 is no multiple of 26, so
        // neighbouring pieces start with different letters and a swapped or repeated piece shows
        // up in the final comparison.
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<char>('a' + i % 26);
        TqvtHTTP2_Frame_Data frame(h2frServerWrite);
        std::vector<std::string> calls;
        TqvtHTTP2_Frame_Ping inner(h2frServerWrite);
        inner.OnWriteBytes = [&calls](TqvtHTTP2_Frame_Base*, std::string_view bytes) {
            calls.emplace_back("inner " + std::string(bytes));
        };
        frame.OnWriteBytes = [&](TqvtHTTP2_Frame_Base*, std::string_view bytes) {
            calls.emplace_back(bytes);
            // The size is 1 only during the first outer call, since the outer bytes are recorded
            // before the nested write. The inner frame therefore lands at index 1 and is written
            // once.
            if (calls.size() == 1) inner.WriteBytes();
        };
        EXPECT_EQ(frame.WriteFrame(h2ftDATA, 0x1, 0, 5, payload, static_cast<std::uint32_t>(size)),
                  0U);
        // Even the smallest size gives two entries, one outer batch and the inner frame, so index
        // 1 can be read below.
        ASSERT_GE(calls.size(), 2U);
        // The inner PING is 17 bytes: a header with length 8, type 6, no flags and stream 0, then
        // eight zero payload bytes. The explicit length 9 is needed because the literal contains
        // zero bytes and would otherwise end at the first one.
        EXPECT_EQ(calls[1],
                  "inner " + std::string(H2FrameHeaderSize + 8, '\0')
                                 .replace(0, 9, std::string("\0\0\x08\x06\0\0\0\0\0", 9)));
        // With the inner frame taken out, the remaining entries are the outer batches alone, and
        // their indexes can be used to find the last one.
        calls.erase(calls.begin() + 1);
        // Division rounded up: 65535 bytes give (65535 + 65535) / 65536 = 1 call, 262144 give 4
        // and 1048576 give 16.
        EXPECT_EQ(calls.size(), (size + 65535) / 65536);
        std::string body;
        for (std::size_t c = 0; c < calls.size(); ++c) {
            const std::string& call = calls[c];
            // The bound is 64 KiB plus one more full piece and eight headers, 81992 bytes in all.
            // It limits the size of a batch without fixing the exact point where the writer cuts.
            EXPECT_LE(call.size(), 65536U + 16384U + 8U * H2FrameHeaderSize);
            std::size_t at = 0;
            while (at < call.size()) {
                const std::uint32_t length = ReadBigEndian(call, 3, at);
                // Every announced payload has to end inside the same call. This is what allows the
                // handler of a batch to put another frame behind it, as the inner PING does,
                // without landing in the middle of a frame.
                ASSERT_LE(at + H2FrameHeaderSize + length, call.size())
                    << "a frame cut between calls";
                EXPECT_EQ(ReadBigEndian(call, 4, at + 5), 5U);
                // The end flag belongs to the last frame of the last call only. On the last frame
                // of an earlier batch it would end the stream while body bytes are still to come.
                const bool last =
                    c + 1 == calls.size() && at + H2FrameHeaderSize + length == call.size();
                EXPECT_EQ(static_cast<std::uint8_t>(call[at + 4]), last ? 0x1 : 0x0);
                body.append(call, at + H2FrameHeaderSize, length);
                at += H2FrameHeaderSize + length;
            }
        }
        EXPECT_EQ(body, payload);
    }
}

// A DATA frame remembers how far it has been written. Ten bytes with a budget of 4 leave as 4, 4
// and 2, and the calls return 6, 2 and 0.
TEST(TqvtHTTP2_Frame_Data, WriteContinuesWhereTheLastBudgetStopped) {
    TqvtHTTP2_Frame_Data frame(h2frServerWrite);
    frame.SetStreamIdentifier(3);
    frame.Data = "abcdefghij";
    frame.EndStream = true;
    TWriteSink sink;
    sink.Bind(frame);
    EXPECT_EQ(frame.WriteDataFrame(4), 6U);
    EXPECT_EQ(frame.WriteDataFrame(4), 2U);
    EXPECT_EQ(frame.WriteDataFrame(4), 0U);
    ASSERT_EQ(sink.Calls.size(), 3U);
    EXPECT_EQ(ToHex(sink.Calls[0]), "00 00 04 00 00 00 00 00 03 61 62 63 64");
    EXPECT_EQ(ToHex(sink.Calls[1]), "00 00 04 00 00 00 00 00 03 65 66 67 68");
    // Only this piece carries END_STREAM, although EndStream was set before the first write. The
    // earlier pieces go out with flags 00.
    EXPECT_EQ(ToHex(sink.Calls[2]), "00 00 02 00 01 00 00 00 03 69 6a");
}

// Unlike DATA, a PING keeps no write position. If it did, the second write would be empty or
// incomplete.
TEST(TqvtHTTP2_Frame_Base, OtherTypesStartEveryWriteAtOffsetZero) {
    TqvtHTTP2_Frame_Ping frame(h2frServerWrite);
    TWriteSink sink;
    sink.Bind(frame);
    frame.WriteBytes();
    frame.WriteBytes();
    ASSERT_EQ(sink.Calls.size(), 2U);
    EXPECT_EQ(sink.Calls[0], sink.Calls[1]);
}

TEST(TqvtHTTP2_Frame_Base, WritesWithoutAHandlerAreDropped) {
    TqvtHTTP2_Frame_GoAway frame(h2frServerWrite);
    frame.WriteBytes();  // nothing bound
    TWriteSink sink;
    sink.Bind(frame);
    frame.WriteBytes();
    // Only the bound write arrives, as a fresh frame writes it: nothing of the
    // unbound one was kept for later.
    TqvtHTTP2_Frame_GoAway fresh(h2frServerWrite);
    TWriteSink expected;
    expected.Bind(fresh);
    fresh.WriteBytes();
    ASSERT_EQ(expected.Calls.size(), 1U);
    // Compares the list of calls and not the joined bytes, so a stray additional call would be
    // noticed too.
    EXPECT_EQ(sink.Calls, expected.Calls);
}

// ---------------------------------------------------------------- exact bytes written

struct TWriteRow {
    const char* Name;
    // A function and not a ready frame: the rows are copied out of an initializer list, which a
    // unique_ptr would not allow. Each call also builds its frame anew.
    std::function<std::unique_ptr<TqvtHTTP2_Frame_Base>()> Make;
    const char* Hex;  // everything written; "" for types that write nothing
};

// The expected bytes show the rules of each type. SETTINGS writes only values that differ from
// their defaults, each as a 2-byte identifier and a 4-byte value. Its payload is thus 6 bytes per
// changed setting, and an unchanged frame is a bare header.
std::vector<TWriteRow> WriteRows() {
    return {
        {"SETTINGS all defaults: empty payload",
         [] { return std::make_unique<TqvtHTTP2_Frame_Settings>(h2frServerWrite); },
         "000000 04 00 00000000"},
        {"SETTINGS ACK",
         [] {
             auto f = std::make_unique<TqvtHTTP2_Frame_Settings>(h2frServerWrite);
             f->ACK = true;
             f->MaxConcurrentStreams = 100;  // not written with ACK
             return f;
         },
         "000000 04 01 00000000"},
        {"SETTINGS connect protocol and 100 streams: id 3 first",
         [] {
             // Identifier 8 is assigned before identifier 3, yet 3 is written first: the order
             // comes from the settings table, not from the assignments. Two settings make 12
             // bytes, the 0c in the length.
             auto f = std::make_unique<TqvtHTTP2_Frame_Settings>(h2frServerWrite);
             f->EnableConnectProtocol = true;
             f->MaxConcurrentStreams = 100;
             return f;
         },
         "00000c 04 00 00000000 0003 00000064 0008 00000001"},
        {"SETTINGS every setting changed, in table order",
         [] {
             auto f = std::make_unique<TqvtHTTP2_Frame_Settings>(h2frServerWrite);
             // Seven settings of 6 bytes give 42, which is the length 2a. Each value differs from
             // its default, as it would otherwise be missing from the output.
             f->HeaderTableSize = 8192;
             f->EnablePush = false;
             f->MaxConcurrentStreams = 250;
             f->InitialWindowSize = 1048576;
             f->MaxFrameSize = 32768;
             f->MaxHeaderListSize = 65536;
             f->EnableConnectProtocol = true;
             return f;
         },
         "00002a 04 00 00000000 0001 00002000 0002 00000000 0003 000000fa 0004 00100000"
         " 0005 00008000 0006 00010000 0008 00000001"},
        {"PING with ACK",
         [] {
             auto f = std::make_unique<TqvtHTTP2_Frame_Ping>(h2frServerWrite);
             f->ACK = true;
             f->SetPayLoad({1, 2, 3, 4, 5, 6, 7, 8});
             return f;
         },
         "000008 06 01 00000000 0102030405060708"},
        {"GOAWAY with debug data, on stream 0",
         [] {
             auto f = std::make_unique<TqvtHTTP2_Frame_GoAway>(h2frServerWrite);
             // GOAWAY speaks for the connection, so the stream set here is not written and the
             // header carries 0. The payload is 4 + 4 + 3 = 11 bytes, the length 0b.
             f->SetStreamIdentifier(9);
             f->LastStreamid = 5;
             f->ErrorCode = h2erINTERNAL_ERROR;
             f->AdditionalDebugData = "bye";
             return f;
         },
         "00000b 07 00 00000000 00000005 00000002 627965"},
        {"WINDOW_UPDATE on its stream",
         [] {
             auto f = std::make_unique<TqvtHTTP2_Frame_WindowUpdate>(h2frServerWrite);
             f->SetStreamIdentifier(3);
             f->WindowSizeIncrement = 0x1000;
             return f;
         },
         "000004 08 00 00000003 00001000"},
        {"RST_STREAM CANCEL",
         [] {
             auto f = std::make_unique<TqvtHTTP2_Frame_RSTStream>(h2frServerWrite);
             f->SetStreamIdentifier(1);
             f->ErrorCode = h2erCANCEL;
             return f;
         },
         "000004 03 00 00000001 00000008"},
        {"RST_STREAM: the reserved bit of the stream is never sent",
         [] {
             auto f = std::make_unique<TqvtHTTP2_Frame_RSTStream>(h2frServerWrite);
             // The frame accepts the top bit, and the writer clears it: 80000001 leaves as
             // 00000001. The untouched error code is written as 0.
             f->SetStreamIdentifier(0x80000001);
             return f;
         },
         "000004 03 00 00000001 00000000"},
        {"PUSH_PROMISE without the promised-stream event: promised stream 0",
         [] {
             // Both pointers may be null here because no headers are set. The payload is then only
             // the 4-byte promised stream.
             auto f =
                 std::make_unique<TqvtHTTP2_Frame_PushPromise>(nullptr, nullptr, h2frServerWrite);
             f->SetStreamIdentifier(1);
             f->EndHeaders = true;
             return f;
         },
         "000004 05 04 00000001 00000000"},
        {"PUSH_PROMISE asks for its promised stream",
         [] {
             auto f =
                 std::make_unique<TqvtHTTP2_Frame_PushPromise>(nullptr, nullptr, h2frServerWrite);
             f->SetStreamIdentifier(1);
             // The event fills in the identifier through the reference while the frame is being
             // written. EndHeaders is left false in this row, so the flags byte is 00 and not 04.
             f->OnRequestPromisedStreamId = [](std::uint32_t& id) { id = 2; };
             return f;
         },
         "000004 05 00 00000001 00000002"},
        {"PRIORITY writes nothing",
         [] { return std::make_unique<TqvtHTTP2_Frame_Priority>(h2frServerWrite); }, ""},
        {"CONTINUATION writes nothing",
         [] { return std::make_unique<TqvtHTTP2_Frame_Continuation>(h2frServerWrite); }, ""},
    };
}

TEST(TqvtHTTP2_Frame, WritesExactBytes) {
    for (const TWriteRow& row : WriteRows()) {
        SCOPED_TRACE(row.Name);
        auto frame = row.Make();
        TWriteSink sink;
        sink.Bind(*frame);
        frame->WriteBytes();
        // Both sides pass through ToHex, which removes the spacing differences of the rows and
        // makes a mismatch readable as bytes.
        EXPECT_EQ(ToHex(sink.All()), ToHex(Hex(row.Hex)));
    }
}

TEST(TqvtHTTP2_Frame_Data, WritesPaddingAndEndStream) {
    struct TRow {
        const char* Name;
        bool Padded;
        std::uint8_t PadLength;
        bool EndStream;
        const char* Data;
        const char* Hex;
    };
    // The padded length counts the pad length byte, the body and the padding: 1 + 2 + 2 = 5 for
    // "hi" padded by 2. Its flags are 0x8 for PADDED and 0x1 for END_STREAM, together 09.
    const TRow rows[] = {
        {"plain", false, 0, false, "hi", "000002 00 00 00000001 6869"},
        {"empty with END_STREAM is one 9-byte frame", false, 0, true, "", "000000 00 01 00000001"},
        {"padded by 2", true, 2, true, "hi", "000005 00 09 00000001 02 6869 0000"},
        // Regression: PADDED announced without its Pad Length byte made the
        // peer read the first body byte as the pad length.
        {"padded by 0 keeps the pad length byte", true, 0, false, "hi",
         "000003 00 08 00000001 00 6869"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtHTTP2_Frame_Data frame(h2frServerWrite);
        frame.SetStreamIdentifier(1);
        frame.Padded = row.Padded;
        frame.PadLength = row.PadLength;
        frame.EndStream = row.EndStream;
        frame.Data = row.Data;
        TWriteSink sink;
        sink.Bind(frame);
        // A budget of 0 allows one piece. Every body here fits into it, so nothing may be left.
        // The empty body still has to produce a frame, or END_STREAM would never reach the peer.
        EXPECT_EQ(frame.WriteDataFrame(0), 0U);
        EXPECT_EQ(ToHex(sink.All()), ToHex(Hex(row.Hex)));
        // What was written reads back as the same body.
        auto back = ReadFrame(sink.All(), h2frClientRead);
        EXPECT_EQ(As<TqvtHTTP2_Frame_Data>(back).Data, row.Data);
        EXPECT_EQ(As<TqvtHTTP2_Frame_Data>(back).EndStream, row.EndStream);
    }
}

// Regression: a padded payload cut into several frames flagged PADDED made
// the peer read the first body byte of every later piece as a pad length.
TEST(TqvtHTTP2_Frame_Data, PaddingIsDroppedWhenThePayloadIsCut) {
    struct TRow {
        const char* Name;
        std::size_t Size;
        std::uint32_t Budget;
    };
    // With its pad length byte and 10 bytes of padding, the first payload would take 20011 bytes
    // and the second 111. Neither fits its limit, so both leave unpadded, as 16384 + 3616 and as
    // 50 + 50.
    const TRow rows[] = {
        {"larger than one piece", 20000, 20000},
        {"budget below the padded length", 100, 50},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtHTTP2_Frame_Data frame(h2frServerWrite);
        frame.SetStreamIdentifier(1);
        for (std::size_t i = 0; i < row.Size; ++i)
            frame.Data.push_back(static_cast<char>(i));
        frame.Padded = true;
        frame.PadLength = 10;
        frame.EndStream = true;
        TWriteSink sink;
        sink.Bind(frame);
        // Each call continues where the previous one stopped, and a return value of 0 means that
        // the whole body has been written.
        while (frame.WriteDataFrame(row.Budget) > 0) {
        }
        std::string body;
        // The joined bytes need a name of their own, because the view below would dangle if it
        // were taken from the temporary string.
        const std::string all = sink.All();
        std::string_view wire = all;
        bool ended = false;
        while (!wire.empty()) {
            const std::uint32_t length = ReadBigEndian(wire, 3, 0);
            // Cuts exactly one frame out of the stream, header included, and parses it as the peer
            // would.
            auto piece = ReadFrame(wire.substr(0, H2FrameHeaderSize + length), h2frClientRead);
            EXPECT_FALSE(As<TqvtHTTP2_Frame_Data>(piece).Padded);
            body += As<TqvtHTTP2_Frame_Data>(piece).Data;
            // Overwritten for each piece, so after the loop it holds the flag of the final piece.
            ended = As<TqvtHTTP2_Frame_Data>(piece).EndStream;
            wire.remove_prefix(H2FrameHeaderSize + length);
        }
        // This also shows that writing does not consume Data: the frame still holds the full body
        // after its last piece has gone.
        EXPECT_EQ(body, frame.Data);
        EXPECT_TRUE(ended);  // only the last piece ends the stream
    }
}

TEST(TqvtHTTP2_Frame_Data, WriteBytesGoesToTheQueueEvent) {
    TqvtHTTP2_Frame_Data frame(h2frServerWrite);
    TWriteSink sink;
    sink.Bind(frame);
    TqvtHTTP2_Frame_Data* queued = nullptr;
    // With this event bound, WriteBytes only announces the frame and passes a pointer to it. The
    // bytes are written when the receiver of the event calls WriteDataFrame, so the frame has to
    // live until then.
    frame.OnWriteDataFrame = [&](TqvtHTTP2_Frame_Data* sender) { queued = sender; };
    frame.WriteBytes();
    EXPECT_EQ(queued, &frame);
    EXPECT_TRUE(sink.Calls.empty());  // the queue writes it as the windows allow
}

TEST(TqvtHTTP2_Frame_Data, SetStreamTakesTheWholeStream) {
    TqvtHTTP2_Frame_Data frame(h2frServerWrite);
    std::istringstream body("0123456789");
    // Moves the read position into the middle of the stream. SetStream must still take all ten
    // characters, not just those from "4" on.
    body.seekg(4);
    frame.SetStream(&body);
    EXPECT_EQ(frame.Data, "0123456789");
    EXPECT_TRUE(frame.EndStream);
    // A null stream is a valid argument and empties the body. Without that, the text of the
    // earlier stream would be sent again.
    frame.SetStream(nullptr);
    EXPECT_TRUE(frame.Data.empty());
    EXPECT_EQ(frame.DataString(), "");
}

// Other payloads may continue in a further frame, but each GOAWAY needs its own two fixed fields.
// The payload is therefore cut to one piece, with the 8 bytes of those fields counted in, and the
// rest of the debug data is dropped.
TEST(TqvtHTTP2_Frame_GoAway, LongDebugDataStaysInOneFrame) {
    TqvtHTTP2_Frame_GoAway frame(h2frServerWrite);
    frame.AdditionalDebugData.assign(40000, 'd');
    TWriteSink sink;
    sink.Bind(frame);
    frame.WriteBytes();
    ASSERT_EQ(sink.Calls.size(), 1U);
    EXPECT_EQ(sink.Calls[0].size(), H2FrameHeaderSize + H2WritePieceSize);
    EXPECT_EQ(ReadBigEndian(sink.Calls[0], 3, 0), H2WritePieceSize);
}

// ---------------------------------------------------------------- checks on reading

struct TCheckRow {
    const char* Name;
    Th2FrameType Type;
    std::uint8_t Flags;
    std::uint32_t Stream;
    const char* Payload;  // hex
    // An int and not the enum, so that -1 can stand for an exception that carries no HTTP/2 code.
    int Code;             // Th2ErrorCodes, or -1 for the general exception
    const char* Message;
    // The stream the exception has to name. It is 0 except for the PRIORITY rows, where the
    // frame's own stream 7 is expected.
    std::uint32_t ErrorStream = 0;
};

// Many rows sit right at a limit. A pad length of 4 in a 4-byte payload fails, since the pad
// length byte itself takes one. In the HEADERS row with priority fields, the 6 bytes are used up
// by the pad length and the 5 priority bytes, which leaves no room for 3 bytes of padding. An
// empty WINDOW_UPDATE passes the test for a multiple of 4 and so needs a check of its own. Frame
// sizes 16383 and 2^24 lie one outside the accepted range.
const TCheckRow CheckRows[] = {
    // RFC 7540 §6.1/§6.2/§6.6: padding must be shorter than the payload.
    {"DATA pad length equals payload", h2ftDATA, 0x8, 1, "04 6869 00", h2erPROTOCOL_ERROR,
     "Padding Length is invalid."},
    {"HEADERS pad length above payload", h2ftHEADERS, 0x8 | 0x4, 1, "05 00", h2erPROTOCOL_ERROR,
     "Padding Length is invalid."},
    {"HEADERS padded but empty", h2ftHEADERS, 0x8 | 0x4, 1, "", h2erPROTOCOL_ERROR,
     "Padding Length is invalid."},
    {"HEADERS padding overlaps the priority fields", h2ftHEADERS, 0x8 | 0x20 | 0x4, 1,
     "03 00000000 10", h2erPROTOCOL_ERROR, "Padding Length is invalid."},
    {"HEADERS priority fields cut short", h2ftHEADERS, 0x20 | 0x4, 1, "000000",
     h2erFRAME_SIZE_ERROR, "Frame Size Error."},
    {"HEADERS depends on its own stream", h2ftHEADERS, 0x20 | 0x4, 3, "00000003 10",
     h2erPROTOCOL_ERROR, "Stream cannot depends on itself."},
    {"PUSH_PROMISE pad length equals payload", h2ftPUSH_PROMISE, 0x8 | 0x4, 1, "05 00000002",
     h2erPROTOCOL_ERROR, "Padding Length is invalid."},
    {"PUSH_PROMISE padding overlaps the promised stream", h2ftPUSH_PROMISE, 0x8 | 0x4, 1,
     "02 000000 02", h2erPROTOCOL_ERROR, "Padding Length is invalid."},
    {"PUSH_PROMISE without a promised stream", h2ftPUSH_PROMISE, 0x4, 1, "0000",
     h2erFRAME_SIZE_ERROR, "Frame Size Error."},
    {"PRIORITY of 4 bytes carries its stream", h2ftPRIORITY, 0, 7, "00000001", h2erFRAME_SIZE_ERROR,
     "Frame Size Error.", 7},
    {"PRIORITY of 6 bytes", h2ftPRIORITY, 0, 7, "00000001 10 00", h2erFRAME_SIZE_ERROR,
     "Frame Size Error.", 7},
    {"RST_STREAM of 3 bytes", h2ftRST_STREAM, 0, 1, "000008", h2erFRAME_SIZE_ERROR,
     "Frame Size Error."},
    {"SETTINGS ACK with a payload", h2ftSETTINGS, 0x1, 0, "0003 00000064", h2erFRAME_SIZE_ERROR,
     "When Settings FRAME has ACK enabled, payload must be empty."},
    {"SETTINGS of 5 bytes", h2ftSETTINGS, 0, 0, "0003 000000", h2erFRAME_SIZE_ERROR,
     "SETTINGS FRAME: Payload must be multiple of 6 octets."},
    {"SETTINGS enable push 2", h2ftSETTINGS, 0, 0, "0002 00000002", h2erPROTOCOL_ERROR,
     "Invalid value Enable Push"},
    {"SETTINGS initial window 2^31", h2ftSETTINGS, 0, 0, "0004 80000000", h2erFLOW_CONTROL_ERROR,
     "Invalid Initial Window Size"},
    {"SETTINGS max frame size 16383", h2ftSETTINGS, 0, 0, "0005 00003fff", h2erPROTOCOL_ERROR,
     "Invalid Max Frame Size"},
    {"SETTINGS max frame size 2^24", h2ftSETTINGS, 0, 0, "0005 01000000", h2erPROTOCOL_ERROR,
     "Invalid Max Frame Size"},
    {"PING of 7 bytes", h2ftPING, 0, 0, "01020304050607", -1, "Invalid Ping Frame Payload."},
    // A GOAWAY without its two fixed fields would be read past its end.
    {"GOAWAY of 7 bytes", h2ftGOAWAY, 0, 0, "00000001 000000", h2erFRAME_SIZE_ERROR,
     "Frame Size Error."},
    {"WINDOW_UPDATE of 5 bytes", h2ftWINDOW_UPDATE, 0, 1, "00000001 00", h2erFRAME_SIZE_ERROR,
     "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets."},
    {"WINDOW_UPDATE empty", h2ftWINDOW_UPDATE, 0, 1, "", h2erFRAME_SIZE_ERROR, "Frame Size Error."},
    {"WINDOW_UPDATE of 0", h2ftWINDOW_UPDATE, 0, 1, "00000000", h2erPROTOCOL_ERROR,
     "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30"},
    {"WINDOW_UPDATE with the top bit", h2ftWINDOW_UPDATE, 0, 1, "80000001", h2erPROTOCOL_ERROR,
     "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30"},
};

TEST(TqvtHTTP2_Frame, PayloadChecksRaiseTheirCodes) {
    for (const TCheckRow& row : CheckRows) {
        SCOPED_TRACE(row.Name);
        // No HPACK object is given, because the HEADERS and PUSH_PROMISE rows must already be
        // refused for their padding or fixed fields.
        auto frame = detail::MakeFrame(row.Type, h2frServerRead);
        ASSERT_NE(frame, nullptr);
        // The flags come first, as in the engine. Without them the pad length rows would be read
        // as plain payloads and raise nothing of the kind expected.
        frame->ReadFlags(row.Flags);
        frame->SetStreamIdentifier(row.Stream);
        const std::string payload = Hex(row.Payload);
        frame->SetFrameLength(static_cast<std::uint32_t>(payload.size()));
        try {
            frame->ReadPayload(payload);
            // Reached when a bad payload was accepted, which would otherwise end the row without
            // any comparison.
            ADD_FAILURE() << "no exception";
        } catch (const TqvtHTTP2Exception& e) {
            EXPECT_EQ(static_cast<int>(e.ErrorCode()), row.Code);
            EXPECT_STREQ(e.what(), row.Message);
            // Payload failures ask for a GOAWAY as well, even where ErrorStream names a single
            // stream.
            EXPECT_EQ(e.ErrorResponse(), h2errGO_AWAY);
            EXPECT_EQ(e.StreamIdentifier(), row.ErrorStream);
        } catch (const std::runtime_error& e) {
            // Only the PING row may end up here. For other rows the general exception means that
            // the error code was lost, and its text is printed to help find the check.
            EXPECT_EQ(row.Code, -1) << e.what();
            EXPECT_STREQ(e.what(), row.Message);
        }
    }
}

TEST(TqvtHTTP2_Frame, ReadsFieldsOfEveryType) {
    {
        SCOPED_TRACE("DATA padded: the body lies between pad length and padding");
        // The length 6 is made of the pad length byte, 3 body bytes and 2 bytes of padding.
        // PadLength reports the 2 and does not count its own byte.
        auto f = ReadFrame(Hex("000006 00 09 00000001 02 616263 0000"), h2frServerRead);
        auto& data = As<TqvtHTTP2_Frame_Data>(f);
        EXPECT_EQ(data.Data, "abc");
        EXPECT_EQ(data.PadLength, 2);
        EXPECT_TRUE(data.EndStream);
        EXPECT_TRUE(data.Padded);
    }
    {
        SCOPED_TRACE("DATA padded and empty");
        // DATA accepts PADDED on an empty payload, while HEADERS refuses the same combination in
        // the check rows.
        auto f = ReadFrame(Hex("000000 00 08 00000001"), h2frServerRead);
        EXPECT_TRUE(As<TqvtHTTP2_Frame_Data>(f).Data.empty());
    }
    {
        SCOPED_TRACE("DATA: unknown flags are ignored");
        // The value f6 sets every flag bit except 0x1 and 0x8, the two that DATA understands.
        auto f = ReadFrame(Hex("000001 00 f6 00000001 7a"), h2frServerRead);
        EXPECT_EQ(As<TqvtHTTP2_Frame_Data>(f).Data, "z");
        EXPECT_FALSE(As<TqvtHTTP2_Frame_Data>(f).EndStream);
        EXPECT_FALSE(As<TqvtHTTP2_Frame_Data>(f).Padded);
    }
    {
        SCOPED_TRACE("PRIORITY: the dependency keeps its top bit");
        // The dependency is stored as it arrives, exclusive bit included, whereas the reserved bit
        // of a frame's stream is dropped. Code that wants only the stream number has to mask it.
        // The weight is also the raw byte, so ff reads as 255.
        auto f = ReadFrame(Hex("000005 02 00 00000003 80000001 ff"), h2frServerRead);
        EXPECT_EQ(As<TqvtHTTP2_Frame_Priority>(f).StreamDependency, 0x80000001U);
        EXPECT_EQ(As<TqvtHTTP2_Frame_Priority>(f).Weight, 255);
    }
    {
        SCOPED_TRACE("RST_STREAM");
        auto f = ReadFrame(Hex("000004 03 00 00000001 00000007"), h2frServerRead);
        EXPECT_EQ(As<TqvtHTTP2_Frame_RSTStream>(f).ErrorCode, 7U);
    }
    {
        SCOPED_TRACE("PING");
        auto f = ReadFrame(Hex("000008 06 01 00000000 0807060504030201"), h2frServerRead);
        auto& ping = As<TqvtHTTP2_Frame_Ping>(f);
        EXPECT_TRUE(ping.ACK);
        EXPECT_EQ(ping.PayLoad, (TqvtHTTP2PingPayload{8, 7, 6, 5, 4, 3, 2, 1}));
    }
    {
        SCOPED_TRACE("GOAWAY of exactly 8 bytes has no debug data");
        // Eight bytes are just the two fixed fields. This is the shortest GOAWAY accepted, and one
        // byte less is refused in the check rows.
        auto f = ReadFrame(Hex("000008 07 00 00000000 00000003 00000001"), h2frServerRead);
        auto& goAway = As<TqvtHTTP2_Frame_GoAway>(f);
        EXPECT_EQ(goAway.LastStreamid, 3U);
        EXPECT_EQ(goAway.ErrorCode, 1U);
        EXPECT_TRUE(goAway.AdditionalDebugData.empty());
    }
    {
        SCOPED_TRACE("GOAWAY with debug data");
        auto f = ReadFrame(Hex("00000a 07 00 00000000 00000000 0000000b 6f6b"), h2frServerRead);
        EXPECT_EQ(As<TqvtHTTP2_Frame_GoAway>(f).AdditionalDebugData, "ok");
    }
    {
        SCOPED_TRACE("WINDOW_UPDATE");
        // The largest increment without the top bit. The value 80000001 is refused in the check
        // rows.
        auto f = ReadFrame(Hex("000004 08 00 00000005 7fffffff"), h2frServerRead);
        EXPECT_EQ(As<TqvtHTTP2_Frame_WindowUpdate>(f).WindowSizeIncrement, 0x7FFFFFFFU);
    }
    {
        SCOPED_TRACE("CONTINUATION stores its payload unchanged");
        // The bytes are part of a header block that began in an earlier frame, so they cannot be
        // decoded on their own and are kept raw.
        auto f = ReadFrame(Hex("000003 09 04 00000001 828486"), h2frServerRead);
        EXPECT_TRUE(As<TqvtHTTP2_Frame_Continuation>(f).EndHeaders);
        EXPECT_EQ(As<TqvtHTTP2_Frame_Continuation>(f).PayLoad, Hex("828486"));
    }
    {
        SCOPED_TRACE("PUSH_PROMISE padded: the promised stream follows the pad length");
        // Its 7 bytes are the pad length, the 4-byte promised stream and 2 bytes of padding. No
        // header bytes remain between them, so the frame can be read without an HPACK object.
        auto f = ReadFrame(Hex("000007 05 0c 00000001 02 00000004 0000"), h2frClientRead);
        auto& promise = As<TqvtHTTP2_Frame_PushPromise>(f);
        EXPECT_EQ(promise.PromisedStreamid, 4U);
        EXPECT_EQ(promise.PadLength, 2);
        EXPECT_TRUE(promise.EndHeaders);
    }
}

TEST(TqvtHTTP2_Frame_Settings, ReadsFromDefaultsAndIgnoresUnknownIdentifiers) {
    TqvtHTTP2_Frame_Settings settings(h2frServerRead);
    // The value 1 does not occur in the payload, so finding 4096 afterwards proves that reading
    // resets the object first.
    settings.HeaderTableSize = 1;  // a read starts from the defaults
    settings.ReadFlags(0);
    // Identifiers 7, 9 and 0x0100 have to be skipped without an error. 0x0100 also shows that both
    // identifier bytes count, as its high byte alone would look like setting 1.
    settings.ReadPayload(
        Hex("0007 00000005  0009 00000005  0100 00000005  0003 00000064"
            "  0002 00000100  0008 00000101"));
    EXPECT_EQ(settings.HeaderTableSize, 4096U);
    EXPECT_EQ(settings.MaxConcurrentStreams, 100U);
    EXPECT_FALSE(settings.EnablePush);            // only the lowest byte counts
    EXPECT_TRUE(settings.EnableConnectProtocol);  // the lowest byte is not 0
    EXPECT_EQ(settings.InitialWindowSize, 65535U);
    EXPECT_EQ(settings.MaxFrameSize, 16384U);
    EXPECT_EQ(settings.MaxHeaderListSize, H2NoLimit);

    // A second read on the same object with the highest accepted window and frame size. Push and
    // the connect protocol are not named this time, so they return to true and false and do not
    // keep the values of the first read.
    settings.ReadPayload(Hex("0001 00000000 0004 7fffffff 0005 00ffffff 0006 00000400"));
    EXPECT_EQ(settings.HeaderTableSize, 0U);
    EXPECT_EQ(settings.InitialWindowSize, 0x7FFFFFFFU);
    EXPECT_EQ(settings.MaxFrameSize, 16777215U);
    EXPECT_EQ(settings.MaxHeaderListSize, 1024U);
    EXPECT_TRUE(settings.EnablePush);
    EXPECT_FALSE(settings.EnableConnectProtocol);
}

TEST(TqvtHTTP2_Frame_Settings, RoundTripsAndAssignCopiesEverySetting) {
    // Every value differs from its default, because an equal one would not be written and the test
    // would only compare defaults. Zero is a real value here: HeaderTableSize and
    // MaxConcurrentStreams must arrive as 0 and not as "not set".
    TqvtHTTP2_Frame_Settings written(h2frServerWrite);
    written.HeaderTableSize = 0;
    written.EnablePush = false;
    written.MaxConcurrentStreams = 0;
    written.InitialWindowSize = 0x7FFFFFFF;
    written.MaxFrameSize = 16777215;
    written.MaxHeaderListSize = 1;
    written.EnableConnectProtocol = true;
    TWriteSink sink;
    sink.Bind(written);
    written.WriteBytes();
    auto read = ReadFrame(sink.All(), h2frClientRead);
    TqvtHTTP2_Frame_Settings copy(h2frServerWrite);
    // The source is passed as its base class, so Assign has to find out for itself that it is also
    // a SETTINGS frame and copy the settings.
    copy.Assign(*read);
    // The parsed frame and its copy pass the same checks, so a failure in the first points to
    // reading or writing, and one in the copy alone to Assign.
    for (const auto* s : {&As<TqvtHTTP2_Frame_Settings>(read), &copy}) {
        EXPECT_EQ(s->HeaderTableSize, 0U);
        EXPECT_FALSE(s->EnablePush);
        EXPECT_EQ(s->MaxConcurrentStreams, 0U);
        EXPECT_EQ(s->InitialWindowSize, 0x7FFFFFFFU);
        EXPECT_EQ(s->MaxFrameSize, 16777215U);
        EXPECT_EQ(s->MaxHeaderListSize, 1U);
        EXPECT_TRUE(s->EnableConnectProtocol);
        EXPECT_FALSE(s->ACK);
    }
    EXPECT_EQ(copy.FrameRole(), h2frClientRead);  // Assign copies the role too
}

TEST(TqvtHTTP2_Frame, AssignCopiesTheListedFields) {
    TqvtHTTP2_Frame_Data data(h2frServerRead);
    data.SetStreamIdentifier(5);
    data.SetFrameLength(3);
    data.Data = "abc";
    data.EndStream = true;
    data.Padded = true;
    data.PadLength = 7;
    TqvtHTTP2_Frame_Data dataCopy(h2frServerWrite);
    // The target begins in another role and with empty fields, so each value compared below can
    // only have come from the source.
    dataCopy.Assign(data);
    EXPECT_EQ(dataCopy.Data, "abc");
    EXPECT_TRUE(dataCopy.EndStream);
    EXPECT_TRUE(dataCopy.Padded);
    // A copy without its pad length would write a padded frame of another size.
    EXPECT_EQ(dataCopy.PadLength, 7);
    EXPECT_EQ(dataCopy.StreamIdentifier(), 5U);
    EXPECT_EQ(dataCopy.FrameLength(), 3U);

    TqvtHTTP2_Frame_GoAway goAway(h2frServerRead);
    goAway.LastStreamid = 9;
    goAway.ErrorCode = 2;
    goAway.AdditionalDebugData = "why";
    TqvtHTTP2_Frame_GoAway goAwayCopy(h2frServerRead);
    goAwayCopy.Assign(goAway);
    EXPECT_EQ(goAwayCopy.LastStreamid, 9U);
    EXPECT_EQ(goAwayCopy.ErrorCode, 2U);
    EXPECT_EQ(goAwayCopy.AdditionalDebugData, "why");

    // Across classes only the base fields travel.
    TqvtHTTP2_Frame_Ping ping(h2frServerRead);
    // The frame classes differ, so the DATA fields have no place to go. EndStream must not turn
    // into ACK, although both use flag bit 0x1 on the wire.
    ping.Assign(data);
    EXPECT_EQ(ping.StreamIdentifier(), 5U);
    EXPECT_FALSE(ping.ACK);
}

// ---------------------------------------------------------------- header lists

struct THeaderListRow {
    const char* Name;
    Th2FrameRole Role;
    // The decoded list with one "name=value" entry per header, in order of arrival. The order
    // matters, because pseudo-headers have to come before regular fields.
    std::vector<std::string> Lines;
    const char* Message;  // "" when the list passes
};

std::vector<THeaderListRow> HeaderListRows() {
    // A list that passes on its own. Rows built on it differ only in the lines they add, so the
    // expected message can come from nothing else.
    const std::vector<std::string> request = {":method=GET", ":scheme=https", ":path=/",
                                              ":authority=example.test"};
    // Works on a copy, which keeps the shared request unchanged for the rows that follow.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> lines = request;
        lines.insert(lines.end(), extra.begin(), extra.end());
        return lines;
    };
    // The role decides which pseudo-headers are known: a reading server expects the request ones,
    // a reading client :status. A writing role knows none, so ":status=200" passes for
    // h2frClientRead and is refused for h2frServerWrite. An empty line is skipped, and te is
    // allowed only with the value "trailers".
    return {
        {"complete request", h2frServerRead, with({"accept=*/*", "", "te=trailers"}), ""},
        {"blanks around name and value are trimmed",
         h2frServerRead,
         {": method = GET ", ":scheme=https", ":path=/", ":authority=a"},
         ""},
        {"response with status", h2frClientRead, {":status=200", "server=x"}, ""},
        {"no authority",
         h2frServerRead,
         {":method=GET", ":scheme=https", ":path=/"},
         "PSEUDO-HEADER :authority not found."},
        {"response without status",
         h2frClientRead,
         {"server=x"},
         "PSEUDO-HEADER :status not found."},
        {"upper-case name", h2frServerRead, with({"Accept=*/*"}),
         "HEADER name cannot contain UPPERCASE letters."},
        {"pseudo after regular",
         h2frServerRead,
         {":method=GET", "accept=*/*", ":scheme=https", ":path=/", ":authority=a"},
         "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field."},
        {"connection", h2frServerRead, with({"connection=close"}),
         "CONNECTION HEADER fields are not allowed."},
        {"keep-alive", h2frServerRead, with({"keep-alive=5"}),
         "CONNECTION HEADER fields are not allowed."},
        {"proxy-connection", h2frServerRead, with({"proxy-connection=x"}),
         "CONNECTION HEADER fields are not allowed."},
        {"transfer-encoding", h2frServerRead, with({"transfer-encoding=chunked"}),
         "CONNECTION HEADER fields are not allowed."},
        {"upgrade", h2frServerRead, with({"upgrade=h2c"}),
         "CONNECTION HEADER fields are not allowed."},
        {"te other than trailers", h2frServerRead, with({"te=gzip"}),
         "TE HEADER must not contain any value other than \"trailers\"."},
        {"method of wrong case",
         h2frServerRead,
         {":method=get", ":scheme=https", ":path=/", ":authority=a"},
         "PSEUDO-HEADER :method value \"get\" is invalid."},
        {"empty path",
         h2frServerRead,
         {":method=GET", ":scheme=https", ":path=", ":authority=a"},
         "PSEUDO-HEADER :path value \"\" is invalid."},
        {"status not a number",
         h2frClientRead,
         {":status=OK"},
         "PSEUDO-HEADER :status value \"OK\" is invalid."},
        {"duplicate method",
         h2frServerRead,
         {":method=GET", ":method=POST", ":scheme=https", ":path=/", ":authority=a"},
         "PSEUDO-HEADER field cannot be duplicated."},
        {"status in a request",
         h2frServerRead,
         {":status=200", ":method=GET", ":scheme=https", ":path=/", ":authority=a"},
         "PSEUDO-HEADER field is Unknown."},
        {"any pseudo-header for a writing role",
         h2frServerWrite,
         {":status=200"},
         "PSEUDO-HEADER field is Unknown."},
    };
}

TEST(TqvtHTTP2_Frame_Headers, HeaderListChecks) {
    for (const THeaderListRow& row : HeaderListRows()) {
        SCOPED_TRACE(row.Name);
        if (*row.Message == '\0') {
            // Passing rows have no exception to inspect, so they end here.
            EXPECT_NO_THROW(detail::CheckHeaderList(row.Lines, row.Role));
            continue;
        }
        try {
            detail::CheckHeaderList(row.Lines, row.Role);
            ADD_FAILURE() << "no exception";
        } catch (const TqvtHTTP2Exception& e) {
            // All list failures share this code and the connection-wide answer. Only the text
            // tells them apart, which is why it is compared in full.
            EXPECT_EQ(e.ErrorCode(), h2erPROTOCOL_ERROR);
            EXPECT_EQ(e.ErrorResponse(), h2errGO_AWAY);
            EXPECT_EQ(e.StreamIdentifier(), 0U);
            EXPECT_STREQ(e.what(), row.Message);
        }
    }
}

// ---------------------------------------------------------------- HEADERS and PUSH_PROMISE through
// HPACK

TEST(TqvtHTTP2_Frame_Headers, WritesABlockAndReadsItBack) {
    // Two objects, as on two ends of a connection. HPACK tables change with every block, so one
    // object used for both directions would mix the states of encoder and decoder.
    TqvtHTTP2_HPACK writer;
    TqvtHTTP2_HPACK reader;
    // Numbers from 1 upwards in steps of 2. The frame takes its stream from here because its own
    // is still 0 when it is written.
    TqvtHTTP2_StreamIdentifierCounter counter(h2frClientWrite);
    TqvtHTTP2_Frame_Headers frame(&writer, &counter, h2frServerWrite);
    // Lines are given in the "name: value" form here, while the reading side lists them as
    // "name=value".
    frame.Headers = {":status: 200", "location: /next",
                     "content-type: text/html; charset=\"utf-8\""};
    frame.EndHeaders = true;
    frame.EndStream = true;
    frame.Padded = true;    // neither pad length nor priority fields are written,
    frame.Priority = true;  // so neither flag may go out
    TWriteSink sink;
    sink.Bind(frame);
    frame.WriteBytes();
    // Taken before the second write below. It holds the first block only, which is the one a fresh
    // decoder can start with.
    const std::string out = sink.All();
    ASSERT_GE(out.size(), H2FrameHeaderSize + 1);
    // ToHex uses three characters per byte, so dropping nine of them skips the 3-byte length,
    // which depends on how HPACK encodes the headers. Flags 05 are END_STREAM and END_HEADERS,
    // without 0x8 and 0x20.
    EXPECT_EQ(ToHex(out.substr(0, H2FrameHeaderSize)).substr(9),
              ToHex(Hex("01 05 00000001")));  // HEADERS, END_STREAM|END_HEADERS, stream 1
    // One byte is enough, since ":status 200" is entry 8 of the HPACK static table and 0x80 marks
    // an indexed field.
    EXPECT_EQ(static_cast<std::uint8_t>(out[H2FrameHeaderSize]), 0x88);  // :status 200
    EXPECT_EQ(frame.StreamIdentifier(), 1U);

    // Stream 0 asks for a new number on the next write. Without the reset the frame would keep
    // stream 1.
    frame.SetStreamIdentifier(0);
    frame.WriteBytes();
    EXPECT_EQ(frame.StreamIdentifier(), 3U);  // the counter goes on by 2

    auto read = ReadFrame(out, h2frClientRead, &reader);
    auto& headers = As<TqvtHTTP2_Frame_Headers>(read);
    EXPECT_EQ(headers.Status(), 200);
    EXPECT_EQ(headers.Location(), "/next");
    // The quotes around the charset are removed, so callers can compare the bare name.
    EXPECT_EQ(headers.Charset(), "utf-8");
    EXPECT_TRUE(headers.EndStream);
    EXPECT_TRUE(headers.EndHeaders);
}

TEST(TqvtHTTP2_Frame_Headers, ReadsPaddingAndPriorityAroundTheBlock) {
    TqvtHTTP2_HPACK reader;
    // Padded by 1, depends on stream 0x80000001 (exclusive), weight 16, then
    // ":method GET" (0x82) ":scheme https" (0x87) ":path /" (0x84) and
    // ":authority" with the literal "a".
    auto read = ReadFrame(Hex("00000d 01 2c 00000003 01 80000001 10 82 87 84 41 01 61 00"),
                          h2frServerRead, &reader);
    // The length 0d is 13: 1 for the pad length, 4 for the dependency, 1 for the weight, 6 for the
    // header block and 1 for the padding. The byte 41 names static entry 1, :authority, and 01 61
    // is its one-character value.
    auto& headers = As<TqvtHTTP2_Frame_Headers>(read);
    EXPECT_EQ(headers.StreamDependency, 0x80000001U);
    EXPECT_EQ(headers.Weight, 16);
    EXPECT_EQ(headers.PadLength, 1);
    // The padding byte must be cut off before decoding, as HPACK would otherwise take the trailing
    // 00 for the start of another field.
    EXPECT_EQ(headers.Headers, (std::vector<std::string>{":method=GET", ":scheme=https", ":path=/",
                                                         ":authority=a"}));
    EXPECT_EQ(headers.Status(), 0);  // a request has none
}

TEST(TqvtHTTP2_Frame_PushPromise, ReadsUrlAndMethod) {
    TqvtHTTP2_HPACK reader;
    // Promised stream 2, then ":method GET" and ":path /index.html" (0x85).
    auto read = ReadFrame(Hex("000006 05 04 00000001 00000002 82 85"), h2frClientRead, &reader);
    // The block has neither :scheme nor :authority and is still accepted, so a promise is not held
    // to the complete request that CheckHeaderList demands of a server's HEADERS.
    auto& promise = As<TqvtHTTP2_Frame_PushPromise>(read);
    EXPECT_EQ(promise.PromisedStreamid, 2U);
    EXPECT_EQ(promise.URL(), "/index.html");
    EXPECT_EQ(promise.Method(), h2meGet);
    // URL and Method look at the current Headers, so replacing the list changes the answer. An
    // unknown name gives h2meHead, which a caller cannot tell from a real match by the result
    // alone.
    promise.Headers = {":method=BREW"};
    EXPECT_EQ(promise.Method(), h2meHead);  // no method of that name
}

// ---------------------------------------------------------------- byte helpers and the counter

TEST(TqvtHTTP2_Frame, BigEndianHelpers) {
    // The filler 55 reveals a write outside the four bytes from offset 1: the first and the last
    // byte have to survive.
    std::string bytes(6, '\x55');
    // Takes the offset before the byte count, whereas ReadBigEndian takes the count first and then
    // the offset. The value needs three bytes, so the fourth is written as a leading 00.
    WriteBigEndian(0x0A0B0C, 1, 4, bytes);
    EXPECT_EQ(ToHex(bytes), "55 00 0a 0b 0c 55");
    EXPECT_EQ(ReadBigEndian(bytes, 4, 1), 0x000A0B0CU);
    EXPECT_EQ(ReadBigEndian(bytes, 1, 5), 0x55U);
    // All bits set must come back as an unsigned value. A byte taken as a signed char would be
    // sign-extended and spoil the bytes above it.
    EXPECT_EQ(ReadBigEndian(Hex("ffffffff"), 4, 0), 0xFFFFFFFFU);
}

TEST(TqvtHTTP2_StreamIdentifierCounter, WritersStartOddReadersEven) {
    // Only reading or writing matters for the first number, not client or server. Odd and even
    // numbers never meet, so two such counters can run side by side without handing out the same
    // stream.
    const std::pair<Th2FrameRole, std::uint32_t> rows[] = {
        {h2frClientWrite, 1}, {h2frServerWrite, 1}, {h2frClientRead, 2}, {h2frServerRead, 2}};
    for (const auto& [role, first] : rows) {
        SCOPED_TRACE(static_cast<int>(role));
        TqvtHTTP2_StreamIdentifierCounter counter(role);
        EXPECT_EQ(counter.GetNewIdentifier(), first);
        EXPECT_EQ(counter.GetNewIdentifier(), first + 2);
        // Reports the number handed out last, not the next one: 3 after 1 and 3, or 4 after 2 and
        // 4.
        EXPECT_EQ(counter.LastStreamIdentifier(), first + 2);
    }
}

TEST(TqvtHTTP2Exception, CarriesCodeAnswerAndStream) {
    try {
        // Uses the other kind of answer: h2errRST_STREAM with stream 7 concerns one stream, while
        // the checks above ask for a GOAWAY. Every argument differs from those checks, so a value
        // that was ignored or swapped would show.
        RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, "m", h2errRST_STREAM, 7);
    } catch (const TqvtHTTP2Exception& e) {
        EXPECT_EQ(e.ErrorCode(), h2erFLOW_CONTROL_ERROR);
        EXPECT_EQ(e.ErrorResponse(), h2errRST_STREAM);
        EXPECT_EQ(e.StreamIdentifier(), 7U);
        EXPECT_STREQ(e.what(), "m");
    }
}

}  // namespace
}  // namespace qvt
