/*
 * Checks HPACK header compression against fixed byte sequences from RFC 7541 and against round
 * trips between a separate encoder and decoder. Helpers turn field lists into table entries,
 * encoded blocks into text, and decoded headers into "name=value" lines, so results can be
 * compared directly. An encoder and its decoder each keep a dynamic table that must change in
 * step. Tests therefore feed blocks to one decoder in the order they were encoded, and often
 * compare table sizes as well as fields. Other tests drive the tables, the integer and string
 * coding, and the errors for malformed or oversized input.
 */
#include "http2/codec/qvtHTTP2_HPACK.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "http2/codec/qvtHTTP2_Classes.h"
#include "support/Hex.h"

namespace qvt {
namespace {

using test::Hex;
using test::ToHex;

using TFields = std::vector<std::pair<std::string, std::string>>;

// Hex accepts blanks at any grouping, so "400a 6375" and "40 0a 63 75" give the same bytes. The
// iterator pair copies each char into an unsigned byte, so values from 0x80 up keep their bit
// pattern.
std::vector<std::uint8_t> Bytes(std::string_view hex) {
    const std::string raw = Hex(hex);
    return {raw.begin(), raw.end()};
}

// Carries raw bytes in a std::string, which may hold zeros and values above 0x7f. It is meant for
// ToHex and for substring searches, not for printing.
std::string AsText(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Sets only name and value. A test that needs a sensitive field builds its entry by hand.
std::vector<TqvtHTTP2_TableEntry> Entries(const TFields& fields) {
    std::vector<TqvtHTTP2_TableEntry> entries;
    for (const auto& [name, value] : fields)
        entries.push_back({name, value});
    return entries;
}

// Gives the form in which Decode returns headers, "name=value", so that expected and decoded lists
// compare with a plain equality.
std::vector<std::string> Lines(const TFields& fields) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : fields)
        lines.push_back(name + "=" + value);
    return lines;
}

/// Encodes one block into a buffer large enough for every field.
std::string EncodeBlock(TqvtHTTP2_HPACK& codec, const TFields& fields) {
    // Encode writes into the space it is given and reports how far it got, so the buffer is sized
    // first and cut to the used bytes afterwards.
    std::vector<std::uint8_t> buffer(65536);
    std::size_t used = 0;
    std::size_t count = 0;
    const auto entries = Entries(fields);
    codec.Encode(buffer, 0, entries, used, count);
    // Encode can stop before the end of the list. Without this check a short block would show up
    // later as a confusing byte mismatch.
    EXPECT_EQ(count, fields.size());
    buffer.resize(used);
    return AsText(buffer);
}

std::vector<std::string> DecodeBlock(TqvtHTTP2_HPACK& codec,
                                     const std::vector<std::uint8_t>& block) {
    std::vector<std::string> headers;
    // This overload takes a complete block, so a field cut off at its end is an error here. The
    // overload that returns a position is the one that can wait for more bytes.
    codec.Decode(block, 0, block.size(), headers);
    return headers;
}

/// The message of the std::runtime_error that `action` throws, or "".
template <typename TAction>
std::string FailureOf(TAction&& action) {
    // Only std::runtime_error is turned into text. An exception of another kind passes through and
    // fails the calling test, and an action that does not throw yields a text that no expected
    // message matches.
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// RFC 7541 Appendix C: each example is a sequence of blocks over one pair of
// tables; the table size after each block is the RFC's too.
struct TBlock {
    std::string Hex;
    TFields Fields;
    // Bytes in use after this block, counting name length, value length and 32 for each entry. For
    // custom-key and custom-header that is 10 + 13 + 32 = 55.
    std::uint32_t TableSize;
};
struct TExample {
    const char* Name;
    TqvtHPackHuffmanStrategy Strategy;
    // Size of the dynamic table for the whole sequence. The 256 used by the response examples is
    // what forces eviction.
    std::uint32_t MaxTableSize;
    std::vector<TBlock> Blocks;
};

const TFields Request1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const TFields Request2 = {{":method", "GET"},
                          {":scheme", "http"},
                          {":path", "/"},
                          {":authority", "www.example.com"},
                          {"cache-control", "no-cache"}};
// Only custom-key is new to the table here; the other fields are indexed. It adds 10 + 12 + 32 =
// 54 to the 110 bytes left by the second request, giving 164.
const TFields Request3 = {{":method", "GET"},
                          {":scheme", "https"},
                          {":path", "/index.html"},
                          {":authority", "www.example.com"},
                          {"custom-key", "custom-value"}};
// The four entries take 42 + 52 + 65 + 63 = 222 bytes, which leaves 34 free in a table of 256, too
// few for another status entry.
const TFields Response1 = {{":status", "302"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
// Only the status differs from Response1. Its 42 bytes would bring the table to 264, so the oldest
// entry, status 302, also 42 bytes, is evicted and the size stays at 222.
const TFields Response2 = {{":status", "307"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
// The new date, content-encoding and set-cookie fields evict entries while the block is still
// being coded. What remains is 65 + 52 + 98 = 215 bytes, so an index late in the block is right
// only if the earlier evictions happened in time.
const TFields Response3 = {
    {":status", "200"},
    {"cache-control", "private"},
    {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
    {"location", "https://www.example.com"},
    {"content-encoding", "gzip"},
    {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};

const std::vector<TExample>& Examples() {
    // Built on the first call, when the field lists copied into it already exist, and then shared
    // by the encoder and decoder tests.
    static const std::vector<TExample> examples = {
        {"C.2.1 literal with indexing",
         h2huNever,
         4096,
         {{"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572",
           {{"custom-key", "custom-header"}},
           55}}},
        {"C.3 requests, raw",
         h2huNever,
         4096,
         {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", Request1, 57},
          {"8286 84be 5808 6e6f 2d63 6163 6865", Request2, 110},
          {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", Request3,
           164}}},
        {"C.4 requests, Huffman",
         h2huAlways,
         4096,
         {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", Request1, 57},
          {"8286 84be 5886 a8eb 1064 9cbf", Request2, 110},
          {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", Request3, 164}}},
        {"C.5 responses with eviction, raw",
         h2huNever,
         256,
         {{"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133"
           "2032 303a 3133 3a32 3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70"
           "6c65 2e63 6f6d",
           Response1, 222},
          {"4803 3330 37c1 c0bf", Response2, 222},
          {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d"
           "54c0 5a04 677a 6970 7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049"
           "5541 5851 5745 4f49 553b 206d 6178 2d61 6765 3d33 3630 303b 2076 6572 7369 6f6e"
           "3d31",
           Response3, 215}}},
        {"C.6 responses with eviction, Huffman",
         h2huAlways,
         256,
         {{"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6"
           "2d1b ff6e 919d 29ad 1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
           Response1, 222},
          {"4883 640e ffc1 c0bf", Response2, 222},
          {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab"
           "77ad 94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f"
           "9587 3160 65c0 03ed 4ee5 b106 3d50 07",
           Response3, 215}}},
    };
    return examples;
}

TEST(HpackRfcExamples, EncoderWritesTheExactBytes) {
    for (const TExample& example : Examples()) {
        SCOPED_TRACE(example.Name);
        // One encoder serves all blocks of an example, because later blocks refer to entries added
        // by earlier ones. The next example starts with an empty table.
        TqvtHTTP2_HPACK encoder;
        encoder.SetHuffmanStrategy(example.Strategy);
        // The RFC's examples assume the size as a setting, not as an update.
        encoder.HeaderTable().SetMaxDynamicTableSize(example.MaxTableSize);
        for (std::size_t i = 0; i < example.Blocks.size(); ++i) {
            SCOPED_TRACE("block " + std::to_string(i + 1));
            const TBlock& block = example.Blocks[i];
            // Passing the expected text through Hex and ToHex removes its grouping, so both sides
            // have the same spacing.
            EXPECT_EQ(ToHex(EncodeBlock(encoder, block.Fields)), ToHex(Hex(block.Hex)));
            EXPECT_EQ(encoder.DynamicTableUsedSize(), block.TableSize);
        }
    }
}

TEST(HpackRfcExamples, DecoderReadsTheFieldsWholeAndSplitAtEveryOffset) {
    for (const TExample& example : Examples()) {
        SCOPED_TRACE(example.Name);
        for (std::size_t k = 0; k < example.Blocks.size(); ++k) {
            const std::vector<std::uint8_t> bytes = Bytes(example.Blocks[k].Hex);
            // split == bytes.size() is the whole block through the block decoder.
            for (std::size_t split = 0; split <= bytes.size(); ++split) {
                SCOPED_TRACE("block " + std::to_string(k + 1) + " split at " +
                             std::to_string(split));
                // Each split needs a fresh decoder, since decoding the block changes the table.
                // The earlier blocks are replayed whole to rebuild the state that block k expects.
                TqvtHTTP2_HPACK decoder;
                decoder.SetDynamicTableSizeLimit(4096);
                decoder.HeaderTable().SetMaxDynamicTableSize(example.MaxTableSize);
                for (std::size_t j = 0; j < k; ++j)
                    DecodeBlock(decoder, Bytes(example.Blocks[j].Hex));
                std::vector<std::string> got;
                if (split == bytes.size()) {
                    got = DecodeBlock(decoder, bytes);
                } else {
                    // At split 0 the first chunk is empty and the second holds the whole block, so
                    // the field-by-field overload also gets an uncut block.
                    const std::vector<std::vector<std::uint8_t>> chunks = {
                        {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(split)},
                        {bytes.begin() + static_cast<std::ptrdiff_t>(split), bytes.end()}};
                    for (const auto& chunk : chunks) {
                        std::size_t pos = 0;
                        while (pos < chunk.size()) {
                            pos += decoder.Decode(chunk, pos);
                            // The chunk ended inside a field. The decoder keeps what it has read,
                            // and the next chunk goes on from there, so nothing is collected yet.
                            if (!decoder.DecoderDone()) break;
                            const auto& field = decoder.DecoderHeaderField();
                            got.push_back(field.Name + "=" + field.Value);
                        }
                        // An unfinished field must still consume the rest of its chunk. Bytes left
                        // behind would be lost, because the next chunk does not repeat them.
                        ASSERT_EQ(pos, chunk.size());
                    }
                }
                EXPECT_EQ(got, Lines(example.Blocks[k].Fields));
                EXPECT_EQ(decoder.DynamicTableUsedSize(), example.Blocks[k].TableSize);
            }
        }
    }
}

TEST(HpackRfcExamples, LiteralRepresentationsWithoutIndexing) {
    struct TRow {
        const char* Hex;
        const char* Line;
        bool Sensitive;
    };
    // The first byte selects the form. 04 is a literal that is not indexed and takes its name from
    // index 4, 10 is a never-indexed literal with a new name, and 82 is a plain reference to index
    // 2. None of them may add to the dynamic table.
    const TRow rows[] = {
        {"040c 2f73 616d 706c 652f 7061 7468", ":path=/sample/path", false},      // C.2.2
        {"1008 7061 7373 776f 7264 0673 6563 7265 74", "password=secret", true},  // C.2.3
        {"82", ":method=GET", false},                                             // C.2.4
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Hex);
        TqvtHTTP2_HPACK decoder;
        EXPECT_EQ(DecodeBlock(decoder, Bytes(row.Hex)), std::vector<std::string>{row.Line});
        EXPECT_EQ(decoder.DecoderHeaderField().Sensitive, row.Sensitive);
        EXPECT_EQ(decoder.DynamicTableLength(), 0U);
    }
    TqvtHTTP2_HPACK encoder;
    encoder.SetHuffmanStrategy(h2huNever);
    // The third member marks the entry sensitive. The encoder must then write marker 10 and keep
    // the field out of its table, giving the same bytes as the second row.
    TqvtHTTP2_TableEntry password{"password", "secret", true};
    std::vector<std::uint8_t> buffer(64);
    std::size_t used = 0;
    std::size_t count = 0;
    encoder.Encode(buffer, 0, {&password, 1}, used, count);
    EXPECT_EQ(
        ToHex(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used))),
        ToHex(Hex(rows[1].Hex)));
    EXPECT_EQ(encoder.DynamicTableLength(), 0U);
}

TEST(HpackPrimitives, IntegersAndStrings) {
    TqvtHTTP2_HPACK codec;
    struct TIntRow {
        std::uint32_t Value;
        std::uint8_t Prefix;
        std::uint8_t Marker;
        const char* Hex;
    };
    // A value below 2^N - 1 fits in the prefix. Otherwise the prefix is all ones and the remainder
    // follows in groups of 7 bits, lowest first. For 1337 with 5 bits, 1337 - 31 = 1306 = 10 * 128
    // + 26, so the bytes are 1f, 9a (26 with the continuation bit) and 0a.
    const TIntRow ints[] = {
        {10, 5, 0, "0a"},          // RFC 7541 C.1.1
        {1337, 5, 0, "1f 9a 0a"},  // C.1.2
        {42, 7, 0x80, "aa"},       // C.1.3 with a 7-bit prefix
        {31, 5, 0x20, "3f 00"},    // exactly 2^N - 1: a second byte 0
        {127, 7, 0x80, "ff 00"},   //
        {15, 4, 0x10, "1f 00"},    //
        {2147483647, 7, 0, "7f 80 ff ff ff 07"},
    };
    for (const TIntRow& row : ints) {
        SCOPED_TRACE(row.Hex);
        EXPECT_EQ(ToHex(AsText(codec.EncodeIntegerToBytes(row.Value, row.Prefix, row.Marker))),
                  row.Hex);
    }
    // "307" codes to 17 bits, three bytes like the raw form: written raw.
    EXPECT_EQ(ToHex(AsText(codec.EncodeStringToBytes("307", h2huIfSmaller))), "03 33 30 37");
    EXPECT_EQ(ToHex(AsText(codec.EncodeStringToBytes("307", h2huAlways))), "83 64 0e ff");
    // "302" codes to 16 bits, two bytes against three raw, so here the Huffman form is chosen and
    // its flag 0x80 is added to the length 2.
    EXPECT_EQ(ToHex(AsText(codec.EncodeStringToBytes("302", h2huIfSmaller))), "82 64 02");
    EXPECT_EQ(ToHex(AsText(codec.EncodeStringToBytes("", h2huAlways))), "80");
}

TEST(HpackTables, IndexSpaceAndDynamicTable) {
    TqvtHTTP2_HeaderTable table;
    // The static table fills indexes 1 to 61 and the dynamic table starts at 62. An index past the
    // newest entries gives a null pointer, while index 0 throws.
    EXPECT_EQ(table.GetItem(61)->Name, "www-authenticate");
    EXPECT_TRUE(table.GetItem(61)->LocalVar);
    EXPECT_EQ(table.GetItem(62), nullptr);
    EXPECT_EQ(FailureOf([&] { (void)table.GetItem(0); }), MsgHpackIndexNotFound);

    table.AddItem("server", "a");
    table.AddItem("server", "b");
    EXPECT_EQ(table.GetItem(62)->Value, "b");  // the newest first
    EXPECT_EQ(table.GetItem(63)->Value, "a");
    bool full = false;
    // A full match in the dynamic table wins over the static entry 54, which matches "server" by
    // name only.
    EXPECT_EQ(table.GetBestMatchingIndex({"server", "a"}, full), 63);
    EXPECT_TRUE(full);
    EXPECT_EQ(table.GetBestMatchingIndex({"server", "zz"}, full), 54);  // static name first
    EXPECT_FALSE(full);
    EXPECT_EQ(table.GetBestMatchingIndex({":status", "200"}, full), 8);
    EXPECT_TRUE(full);
    // With no entry of that name the result is -1, so a caller must test the sign before using it
    // as an index.
    EXPECT_EQ(table.GetBestMatchingIndex({"x-new", "1"}, full), -1);

    TqvtHTTP2_DynamicTable dynamic;
    // Each entry below costs 1 + 1 + 32 = 34 bytes. Two take 68; a third would make 102, more than
    // 100, so the oldest goes first.
    dynamic.SetMaxTableSize(100);
    dynamic.AddItem("a", "1");  // 34
    dynamic.AddItem("b", "2");  // 34
    dynamic.AddItem("c", "3");  // evicts "a"
    EXPECT_EQ(dynamic.Count(), 2U);
    EXPECT_EQ(dynamic.UsedSize(), 68U);
    // This table counts from 0, the newest entry, unlike the combined index space, which counts
    // from 1 and puts the static entries first.
    EXPECT_EQ(dynamic.GetItem(1)->Name, "b");
    dynamic.SetMaxTableSize(40);  // evicts from the oldest end
    EXPECT_EQ(dynamic.Count(), 1U);
    EXPECT_EQ(dynamic.GetItem(0)->Name, "c");
    EXPECT_TRUE(dynamic.DeleteItem(0));
    EXPECT_FALSE(dynamic.DeleteItem(0));
    EXPECT_EQ(dynamic.UsedSize(), 0U);

    // Larger than the maximum: the table empties and the add fails.
    dynamic.AddItem("d", "4");
    // The entry needs 9 + 20 + 32 = 61 bytes and the maximum is still 40. Everything is evicted
    // before the add gives up, so "d" is gone as well.
    EXPECT_EQ(FailureOf([&] { dynamic.AddItem("long-name", std::string(20, 'x')); }),
              MsgHpackFieldTooLarge);
    EXPECT_EQ(dynamic.Count(), 0U);
    EXPECT_EQ(dynamic.UsedSize(), 0U);
    // A table of size 0 stays empty, as the peer's does.
    dynamic.SetMaxTableSize(0);
    // In contrast to the oversized add above, this one must not throw: an exception here would
    // fail the test.
    dynamic.AddItem("e", "5");
    EXPECT_EQ(dynamic.Count(), 0U);
}

TEST(HpackEncoder, BuildsBlocksFromHeaderLines) {
    TqvtHTTP2_HPACK encoder;
    EXPECT_EQ(ToHex(AsText(encoder.BuildHeaderBlock({":status: 200"}))), "88");
    // First time: indexed name 54 and a literal value, entering the table;
    // then, while it is the newest entry, index 62.
    EXPECT_EQ(AsText(encoder.BuildHeaderBlock({"Server: qvt"})).substr(0, 1), "\x76");
    // be is 80 plus 62. It also shows that a different case in the name and a missing blank after
    // the colon lead to the same entry.
    EXPECT_EQ(ToHex(AsText(encoder.BuildHeaderBlock({"server:qvt"}))), "be");

    // Names lower-cased up to ":" or a blank, values trimmed with case kept.
    TqvtHTTP2_HPACK decoder;
    TqvtHTTP2_HPACK lines;
    lines.SetHuffmanStrategy(h2huNever);
    // A leading colon belongs to the name, so the separator is the next one. Later colons stay in
    // the value, and a line without a separator serves as both name and value.
    const auto block = lines.BuildHeaderBlock(
        {":Path:/A", "X-Token :  Mixed Case  ", "x-url: http://h:1/", "bare"});
    EXPECT_EQ(DecodeBlock(decoder, block),
              (std::vector<std::string>{":path=/A", "x-token=Mixed Case", "x-url=http://h:1/",
                                        "bare=bare"}));
}

TEST(HpackEncoder, BlockStopsAtTheFirstFieldThatDoesNotFit) {
    TqvtHTTP2_HPACK encoder;
    TqvtHTTP2_HPACK decoder;
    encoder.SetHuffmanStrategy(h2huNever);
    // Two 1500-byte values fit, the third would pass 4096 bytes. It is left
    // out with the small field after it, and must not enter the table even
    // though the table has room for it.
    const std::vector<std::string> lines = {"x-a: " + std::string(1500, 'a'),
                                            "x-b: " + std::string(1500, 'b'),
                                            "x-c: " + std::string(1500, 'c'), "x-d: small"};
    const auto block = encoder.BuildHeaderBlock(lines);
    EXPECT_LE(block.size(), TqvtHTTP2_HPACK::HeaderBlockSize);
    const auto got = DecodeBlock(decoder, block);
    ASSERT_EQ(got.size(), 2U);
    // If the encoder had stored a field it did not send, its indexes would be one ahead of the
    // decoder's and later references would name the wrong entries.
    EXPECT_EQ(encoder.DynamicTableLength(), decoder.DynamicTableLength());
    // The tables still agree: a later block refers to them correctly.
    const auto next = encoder.BuildHeaderBlock({"x-c: " + std::string(1500, 'c'), "x-d: small"});
    EXPECT_EQ(DecodeBlock(decoder, next),
              (std::vector<std::string>{"x-c=" + std::string(1500, 'c'), "x-d=small"}));
}

TEST(HpackEncoder, ShrinksANearlyFullTableAndGrowsItBack) {
    TqvtHTTP2_HPACK encoder;
    TqvtHTTP2_HPACK decoder;
    // Each name is different, so each line adds its own entry. The character keeps the names of
    // separate calls apart.
    auto fill = [&](char c, std::size_t count) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < count; ++i)
            lines.push_back("x-" + std::string(1, c) + std::to_string(i) + ": " +
                            std::string(60, c));
        return lines;
    };
    // 40 entries of about 96 bytes: more than 90 percent of 4096 used.
    DecodeBlock(decoder, encoder.BuildHeaderBlock(fill('a', 40)));
    ASSERT_GT(encoder.DynamicTableUsedSize(), 3686U);
    auto block = encoder.BuildHeaderBlock({":status: 200"});
    // The update is marker 20 with a 5-bit prefix: 2048 - 31 = 2017 = 15 * 128 + 97, which gives
    // 3f e1 0f. The 88 after it is the status field.
    EXPECT_EQ(ToHex(AsText(block)), "3f e1 0f 88");  // size update to 2048
    DecodeBlock(decoder, block);
    EXPECT_EQ(decoder.DynamicTableSize(), 2048U);

    // Shrinking kept the newest entries, still more than 90 percent of 2048.
    ASSERT_GT(encoder.DynamicTableUsedSize(), 1843U);
    block = encoder.BuildHeaderBlock({":status: 200"});
    EXPECT_EQ(ToHex(AsText(block)), "3f e1 1f 88");  // back to the limit, 4096
    DecodeBlock(decoder, block);
    EXPECT_EQ(decoder.DynamicTableSize(), 4096U);
    EXPECT_EQ(decoder.DynamicTableUsedSize(), encoder.DynamicTableUsedSize());

    // A peer that allows a huge table cannot make our encoder keep one.
    TqvtHTTP2_HPACK big;
    big.SetDynamicTableSizeLimit(2000000000);
    (void)big.BuildHeaderBlock(fill('c', 40));
    (void)big.BuildHeaderBlock({":status: 200"});  // 4096 -> 2048
    (void)big.BuildHeaderBlock({":status: 200"});  // 2048 -> capped limit
    EXPECT_EQ(big.DynamicTableSize(), TqvtHTTP2_HPACK::MaxEncoderTableSize);
}

TEST(HpackEncoder, RepeatedListsStayInStepWithTheDecoder) {
    // A list encoded again is not encoded anew while the table is as it
    // was: every change of the table in between (new fields, eviction, a
    // size update) must still reach the decoder, which sees the same lists.
    const std::vector<std::string> answer = {":status: 200", "content-type: text/html",
                                             "server: qvt"};
    const std::vector<std::string> other = {":status: 404", "server: qvt"};
    TqvtHTTP2_HPACK encoder;
    TqvtHTTP2_HPACK decoder;
    // Encodes and decodes one list, checks fields and table size, and returns the bytes for
    // comparison. Both codecs are shared across the calls, so the order of the calls is part of
    // the test.
    const auto roundTrip = [&](const std::vector<std::string>& lines) {
        const std::string block = AsText(encoder.BuildHeaderBlock(lines));
        std::vector<std::string> expected;
        for (const std::string& line : lines) {
            // The search starts at 1 to skip the colon that opens names such as ":status". Adding
            // 2 skips the colon and one blank, so lines given here must have the form "name:
            // value" with a lower-case name.
            const std::size_t colon = line.find(':', 1);
            expected.push_back(line.substr(0, colon) + "=" + line.substr(colon + 2));
        }
        EXPECT_EQ(DecodeBlock(decoder, std::vector<std::uint8_t>(block.begin(), block.end())),
                  expected);
        EXPECT_EQ(decoder.DynamicTableUsedSize(), encoder.DynamicTableUsedSize());
        return block;
    };
    const std::string first = roundTrip(answer);  // adds its fields to the table
    const std::string indexed = roundTrip(answer);
    EXPECT_NE(indexed, first);
    EXPECT_EQ(roundTrip(answer), indexed);
    (void)roundTrip(other);
    // Coding the other list left the table alone: status 404 is a static entry and the server
    // field was already stored. The indexes are unchanged, so the bytes must be too.
    EXPECT_EQ(roundTrip(answer), indexed);
    // New fields move the entries' indexes.
    (void)roundTrip({":status: 200", "x-new: 1"});
    EXPECT_NE(roundTrip(answer), indexed);
    // A size update goes with the next block, repeated or not.
    encoder.SetDynamicTableSize(0);
    const std::string emptied = roundTrip(answer);
    EXPECT_EQ(ToHex(emptied.substr(0, 1)), "20");
    // The update is sent once. The second block lacks the leading 20, so repeating the remembered
    // bytes of the first would be wrong.
    EXPECT_NE(roundTrip(answer), emptied);
    encoder.SetDynamicTableSize(4096);
    (void)roundTrip(answer);
    // Fields that push the oldest entries out of the table.
    for (char c = 'a'; c <= 'z'; ++c) {
        (void)roundTrip({":status: 200", std::string("x-") + c + ": " + std::string(200, c)});
        (void)roundTrip(answer);
    }
    // With no table, fields go as literals: a changed Huffman choice shows.
    const std::vector<std::string> literal = {"x-plain: " + std::string(30, 'p')};
    encoder.SetDynamicTableSize(0);
    (void)roundTrip(literal);
    // The run of letters is missing from the bytes because it was Huffman coded. After the
    // strategy changes, the same list must be coded anew and the run appears.
    EXPECT_EQ(roundTrip(literal).find(std::string(30, 'p')), std::string::npos);
    encoder.SetHuffmanStrategy(h2huNever);
    EXPECT_NE(roundTrip(literal).find(std::string(30, 'p')), std::string::npos);
}

TEST(HpackEncoder, PendingSizeUpdatesWriteTheSmallestThenTheFinal) {
    TqvtHTTP2_HPACK encoder;
    encoder.SetDynamicTableSize(4096);  // unchanged: nothing pending
    EXPECT_EQ(EncodeBlock(encoder, {{":method", "GET"}}), "\x82");
    // Both changes come before the next block. Sending only 1024 would let the decoder keep
    // entries that the encoder dropped at size 0, so 20 (size 0) precedes 3f e1 07, where 31 + 97
    // + 7 * 128 = 1024.
    encoder.SetDynamicTableSize(0);
    encoder.SetDynamicTableSize(1024);
    EXPECT_EQ(ToHex(EncodeBlock(encoder, {{":method", "GET"}})), "20 3f e1 07 82");
    encoder.SetDynamicTableSize(100);
    // A pending update goes out even with no fields to send: 100 - 31 = 69, hex 45.
    EXPECT_EQ(ToHex(EncodeBlock(encoder, {})), "3f 45");
}

TEST(HpackDecoder, RejectsMalformedBlocks) {
    struct TRow {
        const char* Name;
        const char* Hex;
        const char* Message;
    };
    // The large integer is 127 + 1 + 8 * 2^28 = 2147483776. The size above the limit is 31 + 98 +
    // 31 * 128 = 4097. In the Huffman rows "a" is 00011: 1f ff leaves eleven 1 bits after it,
    // where at most seven may pad, and 1e leaves 110, which has a 0 bit. Four bytes ff contain the
    // thirty 1 bits of EOS.
    const TRow rows[] = {
        {"index 0", "80", MsgHpackIndexNotFound},
        {"index past the newest entry", "be", MsgHpackItemNotFound},
        {"name index past the newest entry", "7f 00 01 61", MsgHpackItemNotFound},
        {"integer above 2^31-1", "ff 81 80 80 80 08", MsgHpackInvalidInteger},
        {"endless zero groups", "ff 80 80 80 80 80 80 80 00", MsgHpackInvalidInteger},
        {"size update after a field", "82 3f e1 1f", MsgHpackTableUpdateNotAllowed},
        {"size update above the limit", "3f e2 1f", MsgHpackTableSizeLimit},
        {"EOS inside a string", "00 01 61 84 ff ff ff ff", MsgHpackHuffmanEOS},
        {"padding of 8 bits", "00 01 61 82 1f ff", MsgHpackPaddingTooLong},
        {"padding with a 0 bit", "00 01 61 81 1e", MsgHpackInvalidPadding},
        {"truncated inside a string", "00 05 61 62", MsgHpackBlockTruncated},
        {"truncated inside an integer", "ff", MsgHpackBlockTruncated},
        {"truncated after a literal's marker", "40", MsgHpackBlockTruncated},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // A new decoder for each row keeps the table empty, which the rows with indexes 62 and 63
        // depend on, and keeps a failed block from affecting the next.
        TqvtHTTP2_HPACK decoder;
        EXPECT_EQ(FailureOf([&] { DecodeBlock(decoder, Bytes(row.Hex)); }), row.Message);
    }
}

TEST(HpackDecoder, SizeUpdatesOnlyBeforeTheFirstField) {
    TqvtHTTP2_HPACK decoder;
    EXPECT_EQ(DecodeBlock(decoder, Bytes("20 3f e1 07 82")),
              std::vector<std::string>{":method=GET"});
    EXPECT_EQ(decoder.DynamicTableSize(), 1024U);
    // A block of nothing but an update is complete.
    EXPECT_TRUE(DecodeBlock(decoder, Bytes("3f e1 1f")).empty());
    EXPECT_EQ(decoder.DynamicTableSize(), 4096U);
}

TEST(HpackDecoder, IndexingAFieldLargerThanTheTableEmptiesIt) {
    // RFC 7541 4.4 makes this legal for the peer: the table ends up empty
    // and the field is still delivered.
    TqvtHTTP2_HPACK decoder;
    DecodeBlock(decoder, Bytes("40 01 61 01 62"));
    ASSERT_EQ(decoder.DynamicTableLength(), 1U);
    const std::string big(5000, 'v');
    // The length is 127 + 9 + 38 * 128 = 5000. With the name and the overhead of 32 the entry
    // needs 5033 bytes, more than the 4096 of the table.
    std::vector<std::uint8_t> block = Bytes("40 01 78 7f 89 26");  // length 5000
    block.insert(block.end(), big.begin(), big.end());
    EXPECT_EQ(DecodeBlock(decoder, block), std::vector<std::string>{"x=" + big});
    EXPECT_EQ(decoder.DynamicTableLength(), 0U);
    EXPECT_EQ(decoder.DynamicTableUsedSize(), 0U);
}

TEST(HpackDecoder, EmptyNameIsACompressionError) {
    TqvtHTTP2_HPACK decoder;
    // Written out instead of using FailureOf, because the code, response and stream are checked
    // too. Stream 0 stands for the connection: a field that cannot be decoded leaves the shared
    // table in doubt for all streams.
    try {
        DecodeBlock(decoder, Bytes("00 00 01 61"));
        FAIL() << "no exception";
    } catch (const TqvtHTTP2Exception& e) {
        EXPECT_EQ(std::string(e.what()), MsgHpackEmptyName);
        EXPECT_EQ(e.ErrorCode(), h2erCOMPRESSION_ERROR);
        EXPECT_EQ(e.ErrorResponse(), h2errGO_AWAY);
        EXPECT_EQ(e.StreamIdentifier(), 0U);
    }
}

TEST(HpackDecoder, HostileSizesAreBounded) {
    // A string longer than allowed fails on its length, before its bytes.
    TqvtHTTP2_HPACK strings;
    strings.SetMaxStringLength(4);
    // The name of 4 bytes is just allowed. The value announces 5 and none follow, so a decoder
    // that looked for the bytes first would report truncation instead.
    EXPECT_EQ(FailureOf([&] { DecodeBlock(strings, Bytes("00 04 61 62 63 64 05")); }),
              MsgHpackMaxStringLength);
    TqvtHTTP2_HPACK announced;
    // The announced length is 127 + 16777215 = 16777342 bytes, and the default limit must already
    // refuse it.
    EXPECT_EQ(FailureOf([&] { DecodeBlock(announced, Bytes("00 7f ff ff ff 07")); }),
              MsgHpackMaxStringLength);

    // One 4 kB table entry repeated by one-byte references: the decoded list
    // is bounded, not the block's size times the entry's.
    TqvtHTTP2_HPACK encoder;
    TqvtHTTP2_HPACK decoder;
    const std::string first = EncodeBlock(encoder, {{"x-big", std::string(4000, 'v')}});
    DecodeBlock(decoder, {first.begin(), first.end()});
    ASSERT_EQ(decoder.DynamicTableLength(), 1U);
    // be refers to index 62, the newest entry. A block of 1000 bytes thus expands to 1000 * 4005 =
    // 4005000 bytes of names and values.
    const std::vector<std::uint8_t> repeats(1000, 0xbe);
    EXPECT_EQ(FailureOf([&] { DecodeBlock(decoder, repeats); }), MsgHpackHeaderListTooLarge);
    // The raised limit, 8388608 bytes, covers the list even with 32 bytes of overhead per field.
    // The same decoder can be used again because the refused block held only references, which add
    // nothing to the table.
    decoder.SetMaxHeaderListSize(8 * 1024 * 1024);
    EXPECT_EQ(DecodeBlock(decoder, repeats).size(), repeats.size());
}

}  // namespace
}  // namespace qvt
