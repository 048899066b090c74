/*
 * Checks the Hixie-76 framing in both directions: the encoder that appends a frame to a buffer,
 * and the reader that turns wire bytes back into messages, closes and errors. A text frame is 00,
 * the text and FF; a close is FF 00. The reader tests go through TEventLog, which feeds a piece
 * until the reader wants more and records each result as a short string, so one expected list fits
 * however the input is cut. The last two tests also call the reader directly, to check its size
 * limit and its lasting error state.
 */
#include "core/codec/qvtWebSocket_Hixie76.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/SplitFeed.h"

namespace qvt {
namespace {

using detail::THixie76Error;
using detail::THixie76Reader;
using detail::THixie76Status;

TEST(EncodeHixie76Text, WritesTextAndCloseFramesOnly) {
    struct TCase {
        const char* Name;
        std::string Text;
        TOpcode OpCode;
        std::string Wire;
    };
    // Wire literals that hold a 00 byte are given with their length, since a plain C string would
    // end at that byte.
    const TCase cases[] = {
        {"text", "hi", opText, std::string("\x00hi\xFF", 4)},
        {"empty text", "", opText, std::string("\x00\xFF", 2)},
        {"UTF-8 bytes as they are", "\xC3\xA9", opText, std::string("\x00\xC3\xA9\xFF", 4)},
        {"close", "ignored", opClose, std::string("\xFF\x00", 2)},
        {"binary has no frame", "x", opBinary, ""},
        {"ping has no frame", "x", opPing, ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        // Starting from a filled buffer shows that the encoder appends; for opcodes without a
        // frame the buffer must stay as it was.
        std::string out = "prefix";
        EncodeHixie76Text(row.Text, row.OpCode, out);
        EXPECT_EQ(out, "prefix" + row.Wire);
    }
}

/// Feeds a reader piece by piece and records what it reported: "M:<text>",
/// "C" for a close, "E" for an error (after which nothing more is fed).
struct TEventLog {
    explicit TEventLog(THixie76Reader& reader) : Reader(reader) {}

    // One piece may hold several events, and the reader reports one per call, so the rest is fed
    // again until it asks for more. With "two frames" fed whole, the first call takes 3 bytes and
    // gives "M:a", the second takes 4 and gives "M:bc", and a third with nothing left ends the
    // loop.
    void Feed(std::string_view piece) {
        while (!Failed) {
            const detail::THixie76Result result = Reader.Feed(piece);
            ASSERT_LE(result.Consumed, piece.size());
            piece.remove_prefix(result.Consumed);
            if (result.Status == THixie76Status::Message) {
                // The text is copied now, before another Feed call can change the reader's
                // message.
                Events.push_back("M:" + Reader.Message());
            } else if (result.Status == THixie76Status::Close) {
                Events.emplace_back("C");
            } else if (result.Status == THixie76Status::Error) {
                Events.emplace_back("E");
                Failed = true;
            } else {
                // When the reader asks for more it must have taken the whole piece, because what
                // is left of it is not fed again.
                EXPECT_TRUE(piece.empty());
                return;
            }
        }
    }

    THixie76Reader& Reader;
    std::vector<std::string> Events;
    bool Failed = false;
};

struct TReaderCase {
    const char* Name;
    std::string Wire;
    std::vector<std::string> Events;
    std::size_t Limit = THixie76Reader::DefaultMaxMessageSize;
};

TEST(THixie76Reader, DeliversFramesHowEverTheBytesArrive) {
    // Literals are split after \x00 or \xFF where the next character is a hex digit, as "\x00a"
    // would otherwise be read as one escape.
    const TReaderCase cases[] = {
        {"text frame", std::string("\x00hi\xFF", 4), {"M:hi"}},
        {"empty frame", std::string("\x00\xFF", 2), {"M:"}},
        {"two frames",
         std::string("\x00"
                     "a\xFF\x00"
                     "bc\xFF",
                     7),
         {"M:a", "M:bc"}},
        {"unfinished frame",
         std::string("\x00"
                     "abc",
                     4),
         {}},
        {"bytes between frames skipped",
         std::string("xy\x00"
                     "a\xFFz",
                     6),
         {"M:a"}},
        {"closing handshake",
         std::string("\x00"
                     "a\xFF\xFF\x00",
                     5),
         {"M:a", "C"}},
        {"reading goes on after close",
         std::string("\xFF\x00\x00"
                     "b\xFF",
                     5),
         {"C", "M:b"}},
        // FF not followed by 00: both bytes are skipped, so the 00 after them
        // starts a frame.
        {"FF then other byte skipped",
         std::string("\xFF"
                     "a\x00"
                     "b\xFF",
                     5),
         {"M:b"}},
        {"FF FF then 00",
         std::string("\xFF\xFF\x00"
                     "c\xFF",
                     5),
         {"M:c"}},
        {"UTF-8 passes unchanged", std::string("\x00\xE2\x82\xAC\xFF", 5), {"M:\xE2\x82\xAC"}},
        {"frame at the limit",
         std::string("\x00"
                     "abcd\xFF",
                     6),
         {"M:abcd"},
         4},
        {"frame over the limit",
         std::string("\x00"
                     "abcde\xFF\x00"
                     "a\xFF",
                     9),
         {"E"},
         4},
        {"zero limit allows empty frames",
         std::string("\x00\xFF\x00"
                     "a\xFF",
                     5),
         {"M:", "E"},
         0},
    };
    for (const TReaderCase& row : cases) {
        SCOPED_TRACE(row.Name);
        test::ForEachSplit(row.Wire, [&](const test::TSplit& split) {
            // Each split gets a new reader and log, so no half-read frame carries over from the
            // split before.
            THixie76Reader reader(row.Limit);
            TEventLog log(reader);
            test::FeedPieces(row.Wire, split, [&](std::string_view piece) { log.Feed(piece); });
            EXPECT_EQ(log.Events, row.Events);
        });
    }
}

TEST(THixie76Reader, ErrorIsStickyUntilReset) {
    // With a limit of 2, the third text byte of "abc" is already too many, though no FF has come.
    THixie76Reader reader(2);
    const detail::THixie76Result first =
        reader.Feed(std::string("\x00"
                                "abc",
                                4));
    EXPECT_EQ(first.Status, THixie76Status::Error);
    EXPECT_EQ(first.Error, THixie76Error::MessageTooBig);
    // This frame would fit the limit by itself; it is refused, with no byte consumed, because the
    // error before it still holds.
    const detail::THixie76Result again =
        reader.Feed(std::string("\x00"
                                "a\xFF",
                                3));
    EXPECT_EQ(again.Status, THixie76Status::Error);
    EXPECT_EQ(again.Consumed, 0u);
    reader.Reset();
    TEventLog log(reader);
    log.Feed(
        std::string("\x00"
                    "a\xFF",
                    3));
    EXPECT_EQ(log.Events, std::vector<std::string>{"M:a"});
}

// A peer that never ends its frame must not make the reader buffer more than
// the limit, however the bytes are cut.
TEST(THixie76Reader, EndlessFrameStopsAtLimit) {
    THixie76Reader reader(1000);
    // The opening byte goes in alone, so that the chunks below are pure text.
    ASSERT_EQ(reader.Feed(std::string(1, '\x00')).Status, THixie76Status::NeedMore);
    const std::string chunk(300, 'x');
    std::size_t fed = 0;
    detail::THixie76Result result{};
    do {
        // The bound of 10000 only ends the loop if the reader never fails.
        result = reader.Feed(chunk);
        fed += chunk.size();
    } while (result.Status == THixie76Status::NeedMore && fed < 10000);
    EXPECT_EQ(result.Status, THixie76Status::Error);
    // Three chunks make 900 bytes and still fit; the fourth crosses 1000. The sum counts whole
    // chunks offered, not bytes consumed, hence 1200.
    EXPECT_EQ(fed, 1200u);
    EXPECT_TRUE(reader.Message().empty());
}

}  // namespace
}  // namespace qvt
