/*
 * Drives TRawTCPReader, which turns passes of raw bytes into messages under three scan modes. A
 * test feeds passes with a mode and a delimiter, collects messages through the callback, and then
 * looks at the returned status and at Gathered(), the count of bytes still waiting. The reader
 * keeps state between calls, so each row or split gets a fresh one. The later tests cover the size
 * limit, which ends a reader for good, and a callback that throws in the middle of a pass.
 */
#include "core/codec/qvtWebSocket_RawTCP.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/SplitFeed.h"

namespace qvt::detail {
namespace {

using TMessages = std::vector<std::string>;

struct TFeedLog {
    TMessages Messages;
    // Overwritten by every pass, so it tells the outcome of the last one. That is enough to notice
    // an earlier TooBig, since the reader repeats that status on later calls.
    TRawTCPStatus Status = TRawTCPStatus::Ok;
};

/// Feeds each pass in turn and records the messages and the last status.
TFeedLog FeedPasses(TRawTCPReader& reader, const std::vector<std::string>& passes,
                    TtcpEOFScanBuffer mode, std::string_view delimiter) {
    TFeedLog log;
    for (const std::string& pass : passes) {
        // Messages are appended in the order in which the callback gets them, across all passes,
        // so the log does not show which pass completed a message.
        log.Status = reader.Feed(pass, mode, delimiter, [&](const std::string& message) {
            log.Messages.push_back(message);
        });
    }
    return log;
}

// Each mode by the read passes it is given; a message keeps its delimiter.
struct TPassCase {
    const char* Name;
    TtcpEOFScanBuffer Mode;
    std::string Delimiter;
    std::vector<std::string> Passes;
    TMessages Messages;
    std::size_t Gathered;  // bytes left waiting
};

// In the overlap row "xababa" holds "aba" at offsets 1 and 3. The first match ends the message
// after 4 bytes, and the 2 bytes left, "ba", no longer hold a delimiter. In the latest mode only
// the end of a single pass counts: "ab\r" and then "\n" leaves all 4 bytes waiting, while the
// all-bytes mode completes a delimiter cut in the same way.
const TPassCase PassCases[] = {
    {"none: each pass is a message", eofScanNone, "", {"abc", "defgh"}, {"abc", "defgh"}, 0},
    {"all: every delimiter in one pass",
     eofScanAllBytes,
     "\r\n",
     {"a\r\nb\r\nc"},
     {"a\r\n", "b\r\n"},
     1},
    {"all: the rest completes later",
     eofScanAllBytes,
     "\r\n",
     {"a\r\nc", "d\r\n"},
     {"a\r\n", "cd\r\n"},
     0},
    {"all: delimiter cut across passes", eofScanAllBytes, "\r\n", {"ab\r", "\nc"}, {"ab\r\n"}, 1},
    {"all: overlapping delimiter ends at its first match",
     eofScanAllBytes,
     "aba",
     {"xababa"},
     {"xaba"},
     2},
    {"all: empty delimiter never completes", eofScanAllBytes, "", {"a\r\n", "b"}, {}, 4},
    {"latest: pass ends with the delimiter", eofScanLatestBytes, "\n", {"abc\n"}, {"abc\n"}, 0},
    {"latest: delimiter in a pass of its own",
     eofScanLatestBytes,
     "\n",
     {"abc", "\n"},
     {"abc\n"},
     0},
    {"latest: a delimiter inside a pass is not an end",
     eofScanLatestBytes,
     "\n",
     {"ab\nc", "d\n"},
     {"ab\ncd\n"},
     0},
    {"latest: a delimiter cut across passes is not seen",
     eofScanLatestBytes,
     "\r\n",
     {"ab\r", "\n"},
     {},
     4},
    {"latest: empty delimiter never completes", eofScanLatestBytes, "", {"abc"}, {}, 3},
};

TEST(TRawTCPReader, CutsPassesByMode) {
    for (const TPassCase& row : PassCases) {
        SCOPED_TRACE(row.Name);
        // The limit of 1024 is far above what any row gathers, so these rows test cutting alone
        // and the status must stay Ok.
        TRawTCPReader reader(1024);
        const TFeedLog log = FeedPasses(reader, row.Passes, row.Mode, row.Delimiter);
        EXPECT_EQ(log.Status, TRawTCPStatus::Ok);
        EXPECT_EQ(log.Messages, row.Messages);
        // Catches bytes that were lost or kept by mistake, which the message list alone would not
        // show.
        EXPECT_EQ(reader.Gathered(), row.Gathered);
    }
}

// Scanning all bytes does not depend on how the bytes were cut into passes.
TEST(TRawTCPReader, AllBytesModeIgnoresPassBoundaries) {
    // The input has an empty line, a doubled CR and a lone LF near the delimiters. "three\r\r\n"
    // ends at its second CR plus LF, and the next LF has no CR before it, so "\nfour" stays as the
    // 5 waiting bytes.
    const std::string input = "one\r\ntwo\r\n\r\nthree\r\r\n\nfour";
    const TMessages expected = {"one\r\n", "two\r\n", "\r\n", "three\r\r\n"};
    test::ForEachSplit(input, [&](const test::TSplit& split) {
        TRawTCPReader reader(1024);
        TMessages messages;
        test::FeedPieces(input, split, [&](std::string_view piece) {
            // Every piece must return Ok, including one that ends between CR and LF.
            EXPECT_EQ(reader.Feed(piece, eofScanAllBytes, "\r\n",
                                  [&](const std::string& m) { messages.push_back(m); }),
                      TRawTCPStatus::Ok);
        });
        EXPECT_EQ(messages, expected);
        EXPECT_EQ(reader.Gathered(), 5u);
    });
}

// A peer that never sends the delimiter cannot make the reader gather without
// bound: past the limit the reader fails for good.
TEST(TRawTCPReader, GatheringWithoutDelimiterStopsAtTheLimit) {
    struct TCase {
        const char* Name;
        TtcpEOFScanBuffer Mode;
        std::string Delimiter;
    };
    const TCase cases[] = {
        {"all bytes", eofScanAllBytes, "\n"},
        {"latest bytes", eofScanLatestBytes, "\n"},
        {"empty delimiter", eofScanAllBytes, ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        // Eight bytes fill the limit exactly and are accepted. The ninth makes the reader fail,
        // and the gathered bytes are dropped.
        TRawTCPReader reader(8);
        TMessages messages;
        auto deliver = [&](const std::string& m) { messages.push_back(m); };
        EXPECT_EQ(reader.Feed("01234567", row.Mode, row.Delimiter, deliver), TRawTCPStatus::Ok);
        EXPECT_EQ(reader.Feed("8", row.Mode, row.Delimiter, deliver), TRawTCPStatus::TooBig);
        EXPECT_EQ(reader.Gathered(), 0u);
        // A delimiter that comes after the failure must not revive the reader, even though its
        // buffer is empty again.
        EXPECT_EQ(reader.Feed("\n", row.Mode, row.Delimiter, deliver), TRawTCPStatus::TooBig);
        EXPECT_TRUE(messages.empty());
    }
}

TEST(TRawTCPReader, LimitCountsOnlyTheBytesStillWaiting) {
    TRawTCPReader reader(4);
    TMessages messages;
    // The pass has 11 bytes against a limit of 4, yet it succeeds: three messages of 3 bytes
    // leave, and only the final "ab" keeps waiting.
    EXPECT_EQ(reader.Feed("ab\nab\nab\nab", eofScanAllBytes, "\n",
                          [&](const std::string& m) { messages.push_back(m); }),
              TRawTCPStatus::Ok);
    EXPECT_EQ(messages, (TMessages{"ab\n", "ab\n", "ab\n"}));
}

// A handler that throws loses its own message only: the bytes after it stay
// gathered and come out at the next pass, none twice.
TEST(TRawTCPReader, ThrowingHandlerLosesNothingElse) {
    TRawTCPReader reader(1024);
    TMessages messages;
    bool fail = true;
    auto deliver = [&](const std::string& m) {
        if (fail) {
            // Cleared before the throw, so only the first message fails and later calls record
            // theirs.
            fail = false;
            throw std::runtime_error("handler");
        }
        messages.push_back(m);
    };
    // The throw happens on "a\n", which leaves "b\nc" gathered. The single LF of the next pass
    // completes "c\n", and both messages come out in order.
    EXPECT_THROW((void)reader.Feed("a\nb\nc", eofScanAllBytes, "\n", deliver), std::runtime_error);
    EXPECT_EQ(reader.Feed("\n", eofScanAllBytes, "\n", deliver), TRawTCPStatus::Ok);
    EXPECT_EQ(messages, (TMessages{"b\n", "c\n"}));
}

}  // namespace
}  // namespace qvt::detail
