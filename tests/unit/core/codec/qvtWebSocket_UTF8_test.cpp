#include "core/codec/qvtWebSocket_UTF8.h"

#include <gtest/gtest.h>

#include <string>

#include "support/Hex.h"
#include "support/SplitFeed.h"
#include "support/Utf8Cases.h"

namespace qvt {
namespace {

using test::Hex;

TEST(IsValidUTF8, FollowsTheWellFormedByteSequences) {
    for (const auto& row : test::Utf8Cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(IsValidUTF8(Hex(row.Bytes)), row.Valid);
    }
}

TEST(TUtf8Validator, GivesTheSameAnswerForEverySplit) {
    for (const auto& row : test::Utf8Cases) {
        SCOPED_TRACE(row.Name);
        const std::string bytes = Hex(row.Bytes);
        test::ForEachSplit(bytes, [&](const test::TSplit& split) {
            detail::TUtf8Validator validator;
            bool fed = true;
            test::FeedPieces(bytes, split, [&](std::string_view piece) {
                if (fed) fed = validator.Feed(piece);
            });
            EXPECT_EQ(fed && validator.Complete(), row.Valid);
        });
    }
}

// The check must fail on the piece holding the first bad byte, not when the
// message ends: a fragmented message is refused while it is still arriving.
TEST(TUtf8Validator, FailsAtTheFirstByteThatCannotContinue) {
    struct TRow {
        const char* Name;
        const char* GoodPrefix;
        const char* BadByte;
    } const rows[] = {
        {"overlong E0 80", "e0", "80"},          {"surrogate ED A0", "ed", "a0"},
        {"above range F4 90", "f4", "90"},       {"overlong F0 8F", "f0", "8f"},
        {"C0 can begin nothing", "41 42", "c0"}, {"ASCII after a lead", "e2 82", "41"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        detail::TUtf8Validator validator;
        EXPECT_TRUE(validator.Feed(Hex(row.GoodPrefix)));
        EXPECT_FALSE(validator.Feed(Hex(row.BadByte)));
        EXPECT_TRUE(validator.Failed());
        EXPECT_FALSE(validator.Feed("a")) << "a failed validator stays failed";
        validator.Reset();
        EXPECT_TRUE(validator.Feed("a"));
    }
}

// The ASCII fast path reads words: a bad or multi-byte character at any
// alignment inside a long ASCII run must still be seen.
TEST(IsValidUTF8, ChecksEveryPositionOfTheWordAtATimePath) {
    for (std::size_t position = 0; position < 70; ++position) {
        SCOPED_TRACE(position);
        std::string text(72, 'a');
        text[position] = '\x80';
        EXPECT_FALSE(IsValidUTF8(text));
        text[position] = '\xC3';
        text[position + 1] = '\xA9';
        EXPECT_TRUE(IsValidUTF8(text));
        text[position + 1] = 'a';
        EXPECT_FALSE(IsValidUTF8(text));
    }
}

TEST(Utf16Length, CountsSurrogatePairsTwice) {
    struct TRow {
        const char* Text;
        std::size_t Units;
    } const rows[] = {{"", 0},
                      {"abc", 3},
                      {"\xC3\xA9", 1},
                      {"\xE2\x82\xAC", 1},
                      {"\xF0\x9F\x98\x80", 2},
                      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 5}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(Utf16Length(row.Text), row.Units);
    }
}

}  // namespace
}  // namespace qvt
