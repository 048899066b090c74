/*
 * Pins down the exact results of the text, byte and stream helpers, including what they do with
 * malformed input. Tests with many cases walk a table of inputs and expected results, and
 * SCOPED_TRACE adds the current row to a failure message. Helpers that edit a string in place get
 * a fresh copy for each row. Some expectations build on other helpers: the hex tests use
 * EncodeBase64Text, which has its own literal vectors, and the view form of ReadStreamTextHeader
 * is held against the string form. No state is shared between tests, so they can run in any order.
 */
#include "core/codec/qvtBase_Helpers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {
namespace {

using namespace std::string_literals;

TEST(ReplaceAllText, ReplacesEveryOccurrenceCaseSensitively) {
    struct Row {
        const char* Name;
        std::string Text, Old, New, Expected;
    };
    // The scan goes on behind the inserted text: replacing "a" by "aa" in "aa" yields four letters
    // and stops, where a rescan would never end. An empty pattern would match at every position
    // without advancing, so it has to leave the text alone.
    const Row rows[] = {
        {"every occurrence", "a/b/c", "/", "", "abc"},
        {"case-sensitive", "aAaA", "a", "x", "xAxA"},
        {"longer replacement", "ab", "b", "bbb", "abbb"},
        {"no rescan of the replacement", "aa", "a", "aa", "aaaa"},
        {"overlapping pattern left to right", "aaa", "aa", "b", "ba"},
        {"empty old leaves the text", "abc", "", "x", "abc"},
        {"absent pattern", "abc", "z", "y", "abc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(ReplaceAllText(row.Text, row.Old, row.New), row.Expected);
    }
}

TEST(NewGuidText, Is32UpperHexCharactersAndNeverRepeats) {
    std::set<std::string> seen;
    for (int n = 0; n < 2000; ++n) {
        const std::string guid = NewGuidText();
        // A fatal assertion, because the fixed positions 12 and 16 are read below and need the
        // full length.
        ASSERT_EQ(guid.size(), 32u) << guid;
        for (char c : guid) {
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << guid;
        }
        // The registry form of a random GUID: version 4, RFC 4122 variant.
        EXPECT_EQ(guid[12], '4') << guid;
        // Without dashes the fourth group starts at index 16. The variant fixes the top two bits
        // of that digit to 10, which leaves binary 1000 to 1011, the digits 8, 9, A and B.
        EXPECT_NE(std::string("89AB").find(guid[16]), std::string::npos) << guid;
        // A set refuses a value it already holds, and insert then returns false in second.
        EXPECT_TRUE(seen.insert(guid).second) << "repeated " << guid;
    }
}

// RFC 4648 section 10 vectors, both ways.
TEST(Base64Text, EncodesAndDecodesTheStandardVectors) {
    // The lengths 0 to 6 cover each remainder modulo three: one byte left over gives two padding
    // signs, two give one, and none gives no padding.
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : rows) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(EncodeBase64Text(plain), encoded);
        EXPECT_EQ(DecodeBase64Text(encoded), plain);
    }
}

TEST(Base64Text, RoundTripsEveryByteValue) {
    std::string all;
    // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // The four cuts leave 256, 255, 254 and 253 bytes, with remainders 1, 0, 2 and 1 modulo three,
    // so every form of padding occurs.
    for (std::size_t cut = 0; cut < 4; ++cut) {
        const std::string bytes = all.substr(cut);
        const std::string encoded = EncodeBase64Text(bytes);
        // The longest input encodes to 344 characters, well past the 76 at which MIME encoders
        // wrap, so an inserted line break would show here.
        EXPECT_EQ(encoded.find('\n'), std::string::npos);
        EXPECT_EQ(DecodeBase64Text(encoded), bytes);
    }
}

TEST(DecodeBase64Text, KeepsWhatPrecedesAnIncompleteOrBadGroup) {
    struct Row {
        const char* Name;
        std::string Encoded, Expected;
    };
    // Decoding works in groups of four and never fails: it returns the bytes gathered so far.
    // "Zm9vYmE" holds the full group "Zm9v", giving "foo", and three left-over characters that are
    // dropped even though they carry two more bytes.
    const Row rows[] = {
        {"characters after the last group of four are ignored", "Zm9vYmE", "foo"},
        {"a lone trailing character", "Zm9vY", "foo"},
        {"group with a foreign character ends decoding", "Zm9v*mFy", "foo"},
        {"padding in the third place only is misplaced", "Zm9vY=E=", "foo"},
        {"padding ends the data", "Zg==Zm9v", "f"},
        {"bytes above 127 decode to single characters", "/w==", "\xFF"s},
        {"Basic credentials", "dXNlcjpwYXNz", "user:pass"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(DecodeBase64Text(row.Encoded), row.Expected);
    }
}

TEST(HexConversions, ReadPairsOfEitherCaseAndIgnoreAnOddDigit) {
    struct Row {
        std::string Hex, Bytes;
    };
    // The s suffix keeps the length of a literal with a NUL in it; built from a plain pointer, the
    // string starting with \x00 would be empty. In "aBcDe" the pairs aB and cD are read and the
    // single e is dropped.
    const Row rows[] = {
        {"", ""}, {"0", ""}, {"00ff7F", "\x00\xFF\x7F"s}, {"aBcDe", "\xAB\xCD"s}, {"414243", "ABC"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Hex);
        EXPECT_EQ(HexToBytes(row.Hex), row.Bytes);
        EXPECT_EQ(HexToText(row.Hex), row.Bytes);
        // The hex digits stand for raw bytes, so the result must equal encoding those bytes
        // directly, not encoding the digits as text.
        EXPECT_EQ(HexToBase64(row.Hex), EncodeBase64Text(row.Bytes));
    }
}

// RFC 6455 section 1.3: SHA-1 of the sample key and GUID, as hex, gives the
// sample Sec-WebSocket-Accept value.
TEST(HexToBase64, GivesTheRfc6455SampleAcceptValue) {
    // Forty digits make 20 bytes and thus 28 characters. The first three bytes, b3 7a 4f, split
    // into the 6-bit values 44, 55, 41 and 15, which are the letters "s3pP".
    EXPECT_EQ(HexToBase64("b37a4f2cc0624f1690f64606cf385945b2bec4ea"),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HexConversions, FailAtTheFirstBadPairQuotingIt) {
    struct Row {
        std::string Hex, Message;
    };
    // Pairs are cut by position, so "00 1" splits into "00" and " 1", and the blank makes the
    // second one bad. In "0011zz22xx" the message names zz, the first bad pair, and not xx. A sign
    // is no digit either, so "-1" fails.
    const Row rows[] = {
        {"G1", "'$G1' is not a valid integer value"},
        {"00 1", "'$ 1' is not a valid integer value"},
        {"0011zz22xx", "'$zz' is not a valid integer value"},
        {"-1", "'$-1' is not a valid integer value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Hex);
        // The three functions share one signature, which lets the list be deduced as function
        // pointers and shows that they fail alike.
        for (auto convert : {&HexToBytes, &HexToText, &HexToBase64}) {
            try {
                static_cast<void>(convert(row.Hex));
                // A non-fatal failure, so the remaining functions and rows are still tried.
                ADD_FAILURE() << "no EConvertError";
            } catch (const EConvertError& e) {
                EXPECT_EQ(e.what(), row.Message);
            }
        }
    }
}

TEST(BytesToUTF8Text, KeepsValidTextAndReplacesEachMaximalBadSubpart) {
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Row {
        const char* Name;
        std::string Bytes, Expected;
    };
    // One replacement stands for the longest run that could still have begun a valid character. E2
    // 82 is such a run and gives one. After E0 only A0 to BF may follow, so in E0 80 AF each byte
    // is bad by itself and gives three. In the same way F4 allows at most 8F next, which makes F4
    // 90 80 80 four replacements.
    const Row rows[] = {
        {"ASCII and NUL", "a\0b"s, "a\0b"s},
        {"two to four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
        {"truncated sequence at the end", "a\xE2\x82", "a" + fffd},
        {"truncated sequence before ASCII", "\xE2\x82z", fffd + "z"},
        {"overlong two-byte NUL", "\xC0\x80", fffd + fffd},
        {"overlong three-byte form", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"UTF-16 surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"invalid lead bytes", "\xF8\xFF", fffd + fffd},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(BytesToUTF8Text(row.Bytes), row.Expected);
    }
}

TEST(KeepStreamTail, KeepsTheLastCountBytes) {
    struct Row {
        std::string Stream;
        std::size_t Count;
        std::string Expected;
    };
    // A count above the length must keep everything: 3 minus 32768 would wrap round in unsigned
    // arithmetic and give a huge offset. A count of zero empties the stream.
    const Row rows[] = {
        {"abcdef", 2, "ef"},
        {"abcdef", 6, "abcdef"},
        {"abc", 32768, "abc"},
        {"abc", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Stream + " " + std::to_string(row.Count));
        std::string stream = row.Stream;
        KeepStreamTail(stream, row.Count);
        EXPECT_EQ(stream, row.Expected);
    }
}

TEST(TextTestsCI, CompareAsciiLettersWithoutRegardToCase) {
    struct Row {
        std::string Text, Sub;
        bool Contains, Starts;
    };
    // Contains finds the text at any position, Starts only at the front, so "websocket" is
    // contained in the header line but does not begin it. A search text longer than the text
    // itself matches neither way.
    const Row rows[] = {
        {"Upgrade: WebSocket", "websocket", true, false},
        {"Upgrade: WebSocket", "UPGRADE", true, true},
        {"keep-alive, Upgrade", "upgrade", true, false},
        {"abc", "abcd", false, false},
        {"abc", "", false, true},  // an empty text is found nowhere but begins everything
        {"", "", false, true},
        {"a-b", "A_B", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Text + " / " + row.Sub);
        EXPECT_EQ(ContainsTextCI(row.Text, row.Sub), row.Contains);
        EXPECT_EQ(StartsTextCI(row.Text, row.Sub), row.Starts);
    }
}

// Whole texts are equal only at equal length; only ASCII letters fold.
TEST(SameTextCI, ComparesWholeTextsWithoutRegardToAsciiCase) {
    struct Row {
        std::string A, B;
        bool Same;
    };
    // The second bytes of the last row, A9 and 89, differ by hex 20, the same distance as between
    // upper and lower case in ASCII. A fold applied to every byte would wrongly make them equal.
    const Row rows[] = {
        {"websocket", "WebSocket", true},
        {"Upgrade", "upgrade ", false},
        {"up", "Upgrade", false},
        {"", "", true},
        {"a-b", "A_B", false},
        {"\xC3\xA9", "\xC3\x89", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.A + " / " + row.B);
        EXPECT_EQ(SameTextCI(row.A, row.B), row.Same);
        // The swapped call catches a comparison that walks only one of the texts: "up" is a prefix
        // of "Upgrade" but not the reverse.
        EXPECT_EQ(SameTextCI(row.B, row.A), row.Same);
    }
}

// Optional whitespace is blanks and tabs only; other controls stay.
TEST(TrimBlanks, DropsBlanksAndTabsAtBothEndsOnly) {
    // The blank between a and b is inside the text and stays.
    EXPECT_EQ(detail::TrimBlanks(" \t a b \t "), "a b");
    EXPECT_EQ(detail::TrimBlanks("\r\nx\r\n"), "\r\nx\r\n");
    // With nothing but blanks the trimming from both ends has to stop where the ends meet.
    EXPECT_EQ(detail::TrimBlanks(" \t "), "");
    EXPECT_EQ(detail::TrimBlanks(""), "");
}

TEST(MatchesMaskText, MatchesWildcardsSetsAndRangesWithoutRegardToCase) {
    struct Row {
        std::string Text, Mask;
        bool Matches;
    };
    // A star must be able to grow after a first match fails. For "*ab?" on "abcabd" an empty star
    // matches "abc" but leaves "abd", so it has to take "abc" instead. An empty set matches no
    // character, and its negation matches any single one. A whole text must be covered, so an
    // empty mask fits only an empty text.
    const Row rows[] = {
        // A request line against a lower-case mask.
        {"GET /x HTTP/1.1", "get *", true},
        {"POST /x HTTP/1.1", "get *", false},
        {"GET", "get *", false},
        {"GET ", "get *", true},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"abbbc", "a*c", true},
        {"abbbd", "a*c", false},
        {"abcabd", "*ab?", true},
        {"mississippi", "m*iss*pi", true},
        {"mississippi", "m*iss*pix", false},
        {"file.TXT", "*.txt", true},
        {"b", "[abc]", true},
        {"B", "[abc]", true},
        {"d", "[abc]", false},
        {"q", "[a-z]", true},
        {"Q", "[a-z]", true},
        {"5", "[a-z]", false},
        {"5", "[!a-z]", true},
        {"q", "[!a-z]", false},
        {"x", "[]", false},
        {"x", "[!]", true},
        {"\xC3\xA9t\xC3\xA9", "?t?", true},  // "?" is one character, not one byte
        {"**", "a**", false},
        {"aXXb", "a**b", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Text + " ~ " + row.Mask);
        EXPECT_EQ(MatchesMaskText(row.Text, row.Mask), row.Matches);
    }
}

TEST(MatchesMaskText, RejectsMalformedMasks) {
    // The position counts from 1 and points just past the end of the mask, where the closing
    // bracket was expected: "[abc" has four characters and reports 5.
    const std::pair<std::string, std::string> rows[] = {
        {"[abc", "'[abc' is an invalid mask at (5)"},
        {"a[", "'a[' is an invalid mask at (3)"},
        {"[a-", "'[a-' is an invalid mask at (4)"},
        {"[!", "'[!' is an invalid mask at (3)"},
    };
    for (const auto& [mask, message] : rows) {
        SCOPED_TRACE(mask);
        try {
            static_cast<void>(MatchesMaskText("abc", mask));
            ADD_FAILURE() << "no EMaskError";
        } catch (const EMaskError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(TqvtDelimitedStringList, SplitsOnlyAtCommasAndReadsQuotedItems) {
    struct Row {
        const char* Name;
        std::string Text;
        std::vector<std::string> Items;
    };
    // A comma separates, so n commas outside quotes give n + 1 items, and "," gives two empty
    // ones; only the empty text gives none. After the closing quote in "a"b,c the b starts a new
    // item although no comma stands between them.
    const Row rows[] = {
        {"empty text", "", {}},
        {"blanks stay inside items", " a , b c", {" a ", " b c"}},
        {"empty items", ",a,,b,", {"", "a", "", "b", ""}},
        {"lone comma", ",", {"", ""}},
        {"quoted item with a comma", "\"a,b\",c", {"a,b", "c"}},
        {"doubled quote inside a quoted item", "\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"quote not at the start is plain", "a\"b,c", {"a\"b", "c"}},
        {"quoted empty item", "\"\"", {""}},
        {"unclosed quote takes the rest", "\"a,b", {"a,b"}},
        {"text after a closing quote starts an item", "\"a\"b,c", {"a", "b", "c"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // A new list for each row, so no items carry over from the row before.
        TqvtDelimitedStringList list;
        list.SetDelimitedText(row.Text);
        EXPECT_EQ(list.Items(), row.Items);
    }
}

TEST(TqvtDelimitedStringList, QuotesOnlyWhatNeedsItAndRoundTrips) {
    struct Row {
        std::vector<std::string> Items;
        std::string Text;
    };
    // One empty item has to be written as a pair of quotes, since empty text reads back as no
    // items. Two empty items need no quotes because the comma already shows them. An item is
    // quoted when it holds a comma or a quote, and its inner quotes are doubled: a lone quote
    // becomes four.
    const Row rows[] = {
        {{}, ""},
        {{""}, "\"\""},
        {{"", ""}, ","},
        {{"a", "b c", " d "}, "a,b c, d "},
        {{"a,b", "c"}, "\"a,b\",c"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"\""}, "\"\"\"\""},
        {{"\"x", "y\""}, "\"\"\"x\",\"y\"\"\""},
        {{"a", ""}, "a,"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Text);
        TqvtDelimitedStringList list;
        for (const std::string& item : row.Items)
            list.Add(item);
        EXPECT_EQ(list.DelimitedText(), row.Text);
        // Reading the written text back proves that the quoting loses nothing, including blanks at
        // the edges of items.
        const TqvtDelimitedStringList back(list.DelimitedText());
        EXPECT_EQ(back.Items(), row.Items);
    }
}

TEST(TqvtDelimitedStringList, FindsItemsAndNamedValues) {
    TqvtDelimitedStringList list("ID1=alice:pw,plain,id2=bob:x=y");
    EXPECT_EQ(list.IndexOf("plain"), 1);
    // IndexOf respects case, while the name lookups below ignore it.
    EXPECT_EQ(list.IndexOf("PLAIN"), -1);
    EXPECT_EQ(list.IndexOfName("id1"), 0);
    EXPECT_EQ(list.IndexOfName("ID2"), 2);
    // An item without an equals sign has no name, so "plain" is found as an item but not as a
    // name. A name must also match whole, which is why "id" finds neither ID1 nor id2.
    EXPECT_EQ(list.IndexOfName("plain"), -1);
    EXPECT_EQ(list.IndexOfName("id"), -1);
    // The value starts after the first equals sign, so later ones belong to it.
    EXPECT_EQ(list.ValueFromIndex(2), "bob:x=y");
    EXPECT_EQ(list.ValueFromIndex(1), "");
    list.Delete(0);
    EXPECT_EQ(list.DelimitedText(), "plain,id2=bob:x=y");
    // Two items are left after the deletion, with indexes 0 and 1, so 2 lies just past the end.
    EXPECT_THROW(list.Delete(2), EListError);
    EXPECT_THROW(static_cast<void>(list[2]), EListError);
}

TEST(StreamTextHeader, WritesTenDigitsThenHeaderThenPayload) {
    std::string stream = "\x01\x02";
    // The header is put in front of what the stream already holds, so the payload has to be there
    // before this call.
    WriteStreamTextHeader("abc", stream);
    EXPECT_EQ(stream, "0000000003abc\x01\x02");

    // The old content shows that reading replaces the header text and does not append to it.
    std::string header = "stale";
    ReadStreamTextHeader(stream, header);
    EXPECT_EQ(header, "abc");
    EXPECT_EQ(stream, "\x01\x02");
}

TEST(StreamTextHeader, EmptyHeaderLeavesTheStreamAsWritten) {
    std::string stream = "payload";
    WriteStreamTextHeader("", stream);
    EXPECT_EQ(stream, "0000000000payload");
    std::string header = "stale";
    // A length of zero counts as no header, so the ten digits are not consumed. Writing an empty
    // header and reading it back therefore does not restore the payload.
    ReadStreamTextHeader(stream, header);
    EXPECT_EQ(header, "");
    EXPECT_EQ(stream, "0000000000payload");
}

TEST(StreamTextHeader, RoundTripsHeadersAndPayloads) {
    // The last header contains a NUL, which is kept because the length comes from the digits and
    // not from a terminator.
    const std::string headers[] = {"x", "{\"name\":\"f\xC3\xA9.txt\"}", std::string(1000, 'h'),
                                   "a\0b"s};
    const std::string payloads[] = {"", "\x00\xFF"s, std::string(70000, 'p')};
    for (const std::string& header : headers) {
        for (const std::string& payload : payloads) {
            SCOPED_TRACE(std::to_string(header.size()) + "/" + std::to_string(payload.size()));
            std::string stream = payload;
            WriteStreamTextHeader(header, stream);
            // The length counts bytes: "é" is two.
            EXPECT_EQ(stream.substr(0, 10), detail::FormatText("%.10zu", header.size()));
            std::string read;
            ReadStreamTextHeader(stream, read);
            EXPECT_EQ(read, header);
            EXPECT_EQ(stream, payload);
        }
    }
}

TEST(StreamTextHeader, ReadsTheLengthDigitsUpToTheFirstNonDigit) {
    struct Row {
        const char* Name;
        std::string Stream, Header, Rest;
    };
    // The length field is always ten bytes wide, whatever it contains. In "12xxxxxxxx" the digits
    // stop at the first x and give 12, and the header still starts at offset 10.
    const Row rows[] = {
        {"ten digits", "0000000012abcdefghijklREST", "abcdefghijkl", "REST"},
        {"digits then letters", "12xxxxxxxxabcdefghijklREST", "abcdefghijkl", "REST"},
        {"leading blanks and a plus", "  +2xxxxxxabREST", "ab", "REST"},
        {"header with nothing behind", "0000000002ab", "ab", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        std::string stream = row.Stream;
        std::string header;
        ReadStreamTextHeader(stream, header);
        EXPECT_EQ(header, row.Header);
        EXPECT_EQ(stream, row.Rest);
    }
}

TEST(StreamTextHeader, ZeroOrNegativeLengthLeavesTheStream) {
    // Each row starts with ten bytes that read as zero or less: "-000000005" is -5, and in
    // "+-12345678" the second sign is not a digit, so the number stays 0. The header is cleared,
    // but no byte is taken from the stream.
    const std::string rows[] = {"xxxxxxxxxxpayload", "-000000005abcdefgh", "0000000000",
                                "          tail", "+-12345678abc"};
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        std::string stream = row;
        std::string header = "stale";
        ReadStreamTextHeader(stream, header);
        EXPECT_EQ(header, "");
        EXPECT_EQ(stream, row);
    }
}

TEST(StreamTextHeader, ShortStreamsFailWithoutChangingAnything) {
    // The length has to be compared in more than 32 bits. 2147483648 is one above the largest
    // signed 32-bit value; wrapped, it would turn negative and pass as a stream without a header
    // instead of failing.
    const std::string rows[] = {
        "",
        "000000000",      // fewer than ten digits
        "0000000004abc",  // one byte short of the header
        "9999999999abc",  // a hostile length, far beyond the stream
        "2147483648",     // beyond 32 bits, nothing behind
    };
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        std::string stream = row;
        std::string header = "stale";
        try {
            ReadStreamTextHeader(stream, header);
            ADD_FAILURE() << "no EReadError";
        } catch (const EReadError& e) {
            EXPECT_STREQ(e.what(), "Stream read error");
        }
        // The header is cleared even on failure, while the stream keeps every byte, so a caller
        // can still use it.
        EXPECT_EQ(header, "");
        EXPECT_EQ(stream, row);
    }
}

// The view overload reads what the string one reads and reports the bytes it
// used instead of erasing them; it never reads past the view (each row lies
// in a longer buffer).
TEST(StreamTextHeader, ViewOverloadAgreesWithTheStringOne) {
    const std::string rows[] = {
        "0000000003abcREST", "0000000002ab",       "  +2xxxxxxabREST",   // valid
        "0000000000payload", "-000000005abcdefgh", "xxxxxxxxxxpayload",  // L <= 0, bad text
        "000000000",         "0000000004abc",      "9999999999abc",      // short
    };
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        // The ten extra digits are the trap: with "0000000004abc" a reader that ignored the end of
        // the view would find a fourth byte and succeed.
        const std::string backing = row + "0123456789";
        // The view points into backing, which must be a named string that lives as long as the
        // view does.
        const std::string_view view = std::string_view(backing).substr(0, row.size());
        std::string stream = row;
        std::string expected = "stale";
        bool expectedError = false;
        try {
            // The string form runs first on its own copy and sets the expectation, both for the
            // header and for whether an error occurs.
            ReadStreamTextHeader(stream, expected);
        } catch (const EReadError&) {
            expectedError = true;
        }
        std::string header = "stale";
        try {
            const std::size_t used = ReadStreamTextHeader(view, header);
            EXPECT_FALSE(expectedError) << "no EReadError";
            // Skipping the used bytes must leave what the string form left: for
            // "0000000003abcREST" that is 13 bytes and "REST". Where the length is zero or
            // negative, used must be 0.
            EXPECT_EQ(row.substr(used), stream);
        } catch (const EReadError& e) {
            EXPECT_TRUE(expectedError) << e.what();
        }
        EXPECT_EQ(header, expected);
    }
}

TEST(TextToInt64, ParsesDecimalAndHexadecimal) {
    struct Row {
        std::string Text;
        std::int64_t Value;
    };
    // Hexadecimal may fill all 64 bits, so sixteen F digits give -1, while decimal stays within
    // the signed range. Leading zeros do not count towards the size. The smallest value has a
    // magnitude one above INT64_MAX, so it cannot be read as a positive number and then negated.
    const Row rows[] = {
        {"0", 0},
        {"443", 443},
        {"  -17", -17},
        {"+8", 8},
        {"$FF", 255},
        {"0x1f", 31},
        {"-$10", -16},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"$FFFFFFFFFFFFFFFF", -1},
        {"$00000000000000000001", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(TextToInt64(row.Text), row.Value);
    }
}

TEST(TextToInt64, RejectsAnythingElseQuotingTheText) {
    // Blanks are skipped only in front, and a tab is not a blank. The two long decimals lie one
    // step outside the signed range at either end, and the hexadecimal one is 2 to the power of
    // 64, the first value that needs more than 64 bits.
    const std::string rows[] = {"",
                                " ",
                                "-",
                                "12a",
                                "1 ",
                                "0x",
                                "$",
                                "$G",
                                "1.5",
                                "--1",
                                "9223372036854775808",
                                "-9223372036854775809",
                                "$10000000000000000",
                                "\t1"};
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        try {
            static_cast<void>(TextToInt64(row));
            ADD_FAILURE() << "no EConvertError";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.what(), "'" + row + "' is not a valid integer value");
        }
    }
}

TEST(ParseHostPortURL, SplitsSchemeHostAndPort) {
    struct Row {
        std::string Text;
        bool Result;
        std::string Host;
        int Port;
        bool Tls;
    };
    // Splitting at colons must give exactly three parts, as in "wss", "//host" and "443"; a
    // missing port gives too few and an IPv6 address too many. Slashes are dropped from the host
    // part, which turns "//a/b/" into "ab". Only the scheme wss, in either case, sets the TLS
    // flag, so https and wssx do not.
    const Row rows[] = {
        {"wss://host:443", true, "host", 443, true},
        {"WSS://host:443", true, "host", 443, true},
        {"ws://127.0.0.1:8750", true, "127.0.0.1", 8750, false},
        {"https://a/b/:80", true, "ab", 80, false},
        {"wssx://h:1", true, "h", 1, false},
        {"ws://host", false, "unset", -1, false},
        {"host", false, "unset", -1, false},
        {"ws://[::1]:80", false, "unset", -1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Text);
        // Values that no row yields on success, so a false result can be seen to leave host and
        // port untouched.
        std::string host = "unset";
        int port = -1;
        bool tls = false;
        EXPECT_EQ(ParseHostPortURL(row.Text, host, port, tls), row.Result);
        EXPECT_EQ(host, row.Host);
        EXPECT_EQ(port, row.Port);
        EXPECT_EQ(tls, row.Tls);
    }
}

TEST(ParseHostPortURL, FailsWhenThePortIsNotAnInteger) {
    // Each text has the three parts, so the failure comes from the port: trailing text, nothing at
    // all, or a number that fits 64 bits but not 32. Such a port throws instead of returning
    // false.
    for (const char* text : {"ws://host:80/path", "ws://host:", "ws://host:99999999999"}) {
        SCOPED_TRACE(text);
        std::string host;
        int port = 0;
        bool tls = false;
        EXPECT_THROW(static_cast<void>(ParseHostPortURL(text, host, port, tls)), EConvertError);
    }
}

TEST(AppendBytes, AppendsTheSourceAndKeepsTheDestinationOnEmpty) {
    std::string destination = "\x01\x02";
    AppendBytes("", destination);
    EXPECT_EQ(destination, "\x01\x02");
    // The source starts with a NUL, and the s suffix keeps both its bytes; as a plain pointer it
    // would count as empty.
    AppendBytes("\x00\x03"s, destination);
    EXPECT_EQ(destination, "\x01\x02\x00\x03"s);
}

}  // namespace
}  // namespace qvt
