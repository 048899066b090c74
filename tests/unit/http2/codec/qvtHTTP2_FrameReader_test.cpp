// The HTTP/2 reading front: whole frames out of deliveries cut anywhere, the
// frame header checks with their codes and texts, and header-block order.
// Every row is fed whole, byte by byte and split at every offset.
#include "http2/codec/qvtHTTP2_FrameReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Hex.h"
#include "support/SplitFeed.h"

namespace qvt::detail {
namespace {

using test::Hex;

// One expectation for the reader. Frames lists what is handed out before any failure, so a row can
// expect both frames and a Message: a good HEADERS frame followed by a bad one yields the first
// frame and then the error.
struct TRow {
    const char* Name;
    Th2FrameRole Role;
    const char* Bytes;                // hex, frames back to back
    std::vector<std::string> Frames;  // "type/stream/payload hex" of each frame handed out
    const char* Message = "";         // "" when no check fails
    // Compared only when Message is not empty. The default suits the order and stream checks,
    // while the two size rows set h2erFRAME_SIZE_ERROR themselves.
    Th2ErrorCodes Code = h2erPROTOCOL_ERROR;
};

// Gives a frame as decimal type, decimal stream and spaced hex payload, so type 8 on stream 3 with
// four payload bytes becomes "8/3/00 00 00 01". Flags are left out, which means a row cannot
// notice a wrongly reported flag byte.
std::string Describe(const TH2FrameHeader& header, std::string_view payload) {
    return std::to_string(static_cast<int>(header.Type)) + "/" +
           std::to_string(header.StreamIdentifier) + "/" + test::ToHex(payload);
}

// Each frame is written as a 3-byte length, a type byte, a flags byte, a 4-byte stream and the
// payload. The length 004001 is 16385, one above the limit of 16384, and that row carries no
// payload at all, so the header alone has to trigger the check. Stream 80000003 loses its top bit
// and arrives as 3. On the client side, stream 3 is refused as the first stream frame but accepted
// once stream 1 has been seen.
const TRow Rows[] = {
    {"two frames in one delivery, in order",
     h2frServerRead,
     "000000 04 00 00000000  000008 06 00 00000000 0102030405060708",
     {"4/0/", "6/0/01 02 03 04 05 06 07 08"}},
    {"reserved bit of the stream is dropped",
     h2frServerRead,
     "000004 08 00 80000003 00000001",
     {"8/3/00 00 00 01"}},
    {"unknown type outside a block is skipped with its payload",
     h2frServerRead,
     "000000 04 00 00000000  000003 0a 00 00000000 aabbcc  000000 04 01 00000000",
     {"4/0/", "4/0/"}},
    {"unknown type before the first frame",
     h2frServerRead,
     "000000 0b 00 00000000",
     {},
     "UNKNOWN frame must be preceded by Frame with no EndHeaders."},
    {"unknown type inside a header block",
     h2frServerRead,
     "000001 01 00 00000001 82  000000 0a 00 00000000",
     {"1/1/82"},
     "UNKNOWN frame must be preceded by Frame with no EndHeaders."},
    {"payload above MaxFrameSize",
     h2frServerRead,
     "004001 00 00 00000001",
     {},
     "Frame size greater than MaxFrameSize: 16384",
     h2erFRAME_SIZE_ERROR},
    {"PING of 7 bytes",
     h2frServerRead,
     "000007 06 00 00000000 01020304050607",
     {},
     "PING FRAME: Frame size must be 8 octets.",
     h2erFRAME_SIZE_ERROR},
    {"SETTINGS on stream 1",
     h2frServerRead,
     "000000 04 00 00000001",
     {},
     "SETTINGS FRAME: Stream Identifier can not be greater than zero."},
    {"PING on stream 1",
     h2frServerRead,
     "000008 06 00 00000001 0000000000000000",
     {},
     "PING FRAME: Stream Identifier can not be greater than zero."},
    {"GOAWAY on stream 1",
     h2frServerRead,
     "000008 07 00 00000001 0000000000000000",
     {},
     "GO AWAY: Stream Identifier can not be greater than zero."},
    {"DATA on stream 0",
     h2frServerRead,
     "000000 00 00 00000000",
     {},
     "DATA FRAME: Stream Identifier can not be zero."},
    {"HEADERS on stream 0",
     h2frServerRead,
     "000000 01 04 00000000",
     {},
     "HEADER FRAME: Stream Identifier can not be zero."},
    {"PRIORITY on stream 0",
     h2frServerRead,
     "000005 02 00 00000000 0000000010",
     {},
     "PRIORITY FRAME: Stream Identifier can not be zero."},
    {"RST_STREAM on stream 0",
     h2frServerRead,
     "000004 03 00 00000000 00000000",
     {},
     "RST_STREAM FRAME: Stream Identifier can not be zero."},
    {"PUSH_PROMISE on stream 0",
     h2frClientRead,
     "000004 05 04 00000000 00000002",
     {},
     "PUSH PROMISE FRAME: Stream Identifier can not be zero."},
    {"WINDOW_UPDATE on stream 0 passes",
     h2frServerRead,
     "000004 08 00 00000000 00000001",
     {"8/0/00 00 00 01"}},
    {"server: HEADERS on 3, then DATA on 1 (streams interleave)",
     h2frServerRead,
     "000001 01 04 00000003 82  000000 00 00 00000001",
     {"1/3/82", "0/1/"}},
    {"client: the first stream frame above 2",
     h2frClientRead,
     "000001 01 04 00000003 88",
     {},
     "StreamIdentifier is Unexpected."},
    {"client: stream 1 first, then 3",
     h2frClientRead,
     "000001 01 04 00000001 88  000001 01 04 00000003 88",
     {"1/1/88", "1/3/88"}},
    {"DATA while a HEADERS block is open",
     h2frServerRead,
     "000001 01 00 00000001 82  000000 00 00 00000001",
     {"1/1/82"},
     "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
    {"CONTINUATION closes the block",
     h2frServerRead,
     "000001 01 00 00000001 82  000001 09 04 00000001 84  000000 00 01 00000001",
     {"1/1/82", "9/1/84", "0/1/"}},
    {"CONTINUATION on another stream",
     h2frServerRead,
     "000001 01 00 00000001 82  000001 09 04 00000003 84",
     {"1/1/82"},
     "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
    {"CONTINUATION after a closed block",
     h2frServerRead,
     "000001 01 04 00000001 82  000001 09 04 00000001 84",
     {"1/1/82"},
     "CONTINUATION frame must be preceded by Frame with no EndHeaders."},
    {"CONTINUATION as the very first frame",
     h2frServerRead,
     "000001 09 04 00000001 84",
     {},
     "CONTINUATION frame must be preceded by Frame with no EndHeaders."},
};

TEST(TH2FrameReader, FramesAndChecksAtEverySplit) {
    for (const TRow& row : Rows) {
        SCOPED_TRACE(row.Name);
        const std::string bytes = Hex(row.Bytes);
        for (const test::TSplit& split : test::SplitPlans(bytes.size())) {
            SCOPED_TRACE(split.Name);
            // A reader keeps partial frames, the open header block and its failed state between
            // deliveries, so each split needs a new one. Reuse would let one split's leftovers
            // decide the next result.
            TH2FrameReader reader(row.Role);
            std::vector<std::string> frames;
            std::string message;
            Th2ErrorCodes code = h2erNO_ERROR;
            test::FeedPieces(bytes, split, [&](std::string_view piece) {
                // The exception is caught inside the piece handler, so the feed goes on with the
                // pieces after a failure. The reader has to ignore them: one more frame or a
                // second message would break the comparisons below.
                try {
                    reader.Feed(piece, [&](const TH2FrameHeader& header, std::string_view payload) {
                        frames.push_back(Describe(header, payload));
                    });
                } catch (const TqvtHTTP2Exception& e) {
                    message = e.what();
                    code = e.ErrorCode();
                    // Header and order failures concern the whole connection, so they ask for a
                    // GOAWAY and name stream 0, even when the bad frame belongs to a stream.
                    EXPECT_EQ(e.ErrorResponse(), h2errGO_AWAY);
                    EXPECT_EQ(e.StreamIdentifier(), 0U);
                }
            });
            // Compared for failing rows as well, which proves that frames completed before the bad
            // one were still delivered, once each and in order.
            EXPECT_EQ(frames, row.Frames);
            EXPECT_EQ(message, row.Message);
            if (*row.Message != '\0') {
                EXPECT_EQ(code, row.Code);
                EXPECT_TRUE(reader.Failed());
            }
        }
    }
}

TEST(TH2FrameReader, StaysFailedAfterACheck) {
    TH2FrameReader reader(h2frServerRead);
    int frames = 0;
    auto count = [&](const TH2FrameHeader&, std::string_view) { ++frames; };
    // A SETTINGS frame on stream 1 trips the stream check. The next delivery is a valid SETTINGS
    // frame on stream 0, yet it is neither reported nor answered with a second exception.
    EXPECT_THROW(reader.Feed(Hex("000000 04 00 00000001"), count), TqvtHTTP2Exception);
    EXPECT_NO_THROW(reader.Feed(Hex("000000 04 00 00000000"), count));
    EXPECT_EQ(frames, 0);
}

TEST(TH2FrameReader, PayloadInThreeDeliveriesIsHandedOutOnce) {
    TH2FrameReader reader(h2frServerRead);
    std::vector<std::string> payloads;
    auto take = [&](const TH2FrameHeader&, std::string_view payload) {
        payloads.emplace_back(payload);
    };
    // The header announces 6 payload bytes, and the deliveries bring 2, 2 and 2 of them. Nothing
    // may be handed out before the sixth byte, because the handler expects the payload in one
    // piece.
    reader.Feed(Hex("000006 00 01 00000001 6162"), take);
    reader.Feed(Hex("6364"), take);
    EXPECT_TRUE(payloads.empty());
    reader.Feed(Hex("6566 000000"), take);  // the rest starts the next header
    // Still one frame: the three extra zero bytes are only a third of a 9-byte header, so they
    // wait in the reader.
    ASSERT_EQ(payloads.size(), 1U);
    EXPECT_EQ(payloads[0], "abcdef");
}

TEST(TH2FrameReader, MaxFrameSizeFollowsTheSetting) {
    TH2FrameReader reader(h2frServerRead);
    // Has to come before the feed, as the limit is applied to the arriving header. The length
    // 008000 is 32768, which the default limit of 16384 would refuse.
    reader.SetMaxFrameSize(32768);
    const std::string frame = Hex("008000 00 00 00000001") + std::string(32768, 'x');
    std::size_t length = 0;
    reader.Feed(frame,
                [&](const TH2FrameHeader&, std::string_view payload) { length = payload.size(); });
    EXPECT_EQ(length, 32768U);
    // The reader remembers the last frame's type and stream, so they can be asked for after the
    // handler has returned.
    EXPECT_EQ(reader.LastFrame().FrameType, h2ftDATA);
    EXPECT_EQ(reader.LastStreamIdentifierRecv(), 1U);
}

}  // namespace
}  // namespace qvt::detail
