#include "core/codec/qvtWebSocket_UTF8.h"

#include <gtest/gtest.h>

#include <string>

#include "support/Hex.h"
#include "support/SplitFeed.h"

namespace qvt {
namespace {

using test::Hex;

struct TUtf8Row {
    const char* Name;
    const char* Bytes;  // hex
    bool Valid;
};

// Well-formed sequences by Table 3-7 of the Unicode Standard, the boundary
// of each length, and the ill-formed kinds a strict check must refuse
// (groups after the conformance suite's 6.x cases).
const TUtf8Row Utf8Rows[] = {
    {"6.1 empty", "", true},
    {"6.2 kosme", "ce ba e1 bd b9 cf 83 ce bc ce b5", true},
    {"6.5 one ASCII byte", "41", true},
    {"6.6 U+0080 lowest 2-byte", "c2 80", true},
    {"6.6 U+07FF highest 2-byte", "df bf", true},
    {"6.6 U+0800 lowest 3-byte", "e0 a0 80", true},
    {"6.6 U+D7FF below the surrogates", "ed 9f bf", true},
    {"6.6 U+E000 above the surrogates", "ee 80 80", true},
    {"6.6 U+FFFF highest 3-byte", "ef bf bf", true},
    {"6.6 U+10000 lowest 4-byte", "f0 90 80 80", true},
    {"6.6 U+10FFFF highest code point", "f4 8f bf bf", true},
    {"6.6 U+FFFE noncharacter is well-formed", "ef bf be", true},
    {"6.3 kosme with a lone continuation", "ce ba e1 bd b9 cf 83 ce bc ce b5 80", false},
    {"6.8 U+110000 above the range", "f4 90 80 80", false},
    {"6.8 lead F5", "f5 80 80 80", false},
    {"6.8 lead FF", "ff", false},
    {"6.8 lead FE", "fe", false},
    {"6.9 overlong slash 2-byte", "c0 af", false},
    {"6.9 overlong C1", "c1 bf", false},
    {"6.9 overlong slash 3-byte", "e0 80 af", false},
    {"6.9 overlong U+07FF in 3 bytes", "e0 9f bf", false},
    {"6.9 overlong slash 4-byte", "f0 80 80 af", false},
    {"6.9 overlong U+FFFF in 4 bytes", "f0 8f bf bf", false},
    {"6.10 surrogate D800", "ed a0 80", false},
    {"6.10 surrogate DFFF", "ed bf bf", false},
    {"6.10 surrogate pair", "ed a0 80 ed b0 80", false},
    {"6.11 lone continuation 80", "80", false},
    {"6.11 lone continuation BF", "bf", false},
    {"6.12 2-byte lead then ASCII", "c2 41", false},
    {"6.12 3-byte lead, one continuation, ASCII", "e1 80 41", false},
    {"6.13 truncated 2-byte", "c2", false},
    {"6.13 truncated 3-byte", "e1 80", false},
    {"6.13 truncated 4-byte", "f0 90 80", false},
    {"6.14 4-byte lead then 2-byte lead", "f0 c2 80", false},
};

TEST(IsValidUTF8, FollowsTheWellFormedByteSequences) {
    for (const auto& row : Utf8Rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(IsValidUTF8(Hex(row.Bytes)), row.Valid);
    }
}

TEST(TUtf8Validator, GivesTheSameAnswerForEverySplit) {
    for (const auto& row : Utf8Rows) {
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
