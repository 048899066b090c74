// HPACK against an independent codec (Debian's python3-hpack): header lists
// that our encoder writes must decode there to the same fields, and blocks
// that it writes must decode here to the same fields, block after block, so
// both dynamic tables are exercised with evictions and size updates.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "http2/codec/qvtHTTP2_HPACK.h"
#include "support/Hex.h"
#include "support/PeerLauncher.h"

namespace qvt {
namespace {

using test::Hex;
using test::ToHex;

// Random but repeatable header lists go through one codec on our side and the other in a peer
// process, and the fields that come out are compared with those that went in. Ask carries numbered
// commands and answers, and PeerDecodes uses it to have a block decoded there. Within a test our
// codec and the peer live through all the lists, so every block must be decoded once and in order;
// after a mismatch the tables may differ, which is why the tests stop at the first one.
const char* const Python = "/usr/bin/python3";

// Equality takes in Sensitive, so a field that arrives with the right text but without its
// never-indexed mark still counts as different.
struct TField {
    std::string Name;
    std::string Value;
    bool Sensitive = false;
    bool operator==(const TField&) const = default;
};
using TList = std::vector<TField>;

// The peer's commands are split at spaces, so the ones that ToHex puts between bytes have to go.
std::string PlainHex(std::string_view bytes) {
    std::string hex = ToHex(bytes);
    std::erase(hex, ' ');
    return hex;
}

/// Header lists that mix static-table hits, names and values that repeat
/// (dynamic-table hits), binary values, values too large for the table and
/// never-indexed fields. Deterministic, so a failure repeats.
std::vector<TList> MakeLists(std::size_t count, bool printable) {
    std::mt19937 random(20260);
    // Gives 0 to n - 1, so n must not be 0. The plain remainder keeps the lists the same with
    // every standard library, which the standard's distributions do not promise.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto text = [&](std::size_t length) {
        std::string value;
        for (std::size_t i = 0; i < length; ++i) {
            // Printable text runs from '!' to '~' and so has no space, CR or LF that could upset a
            // "name: value" line. Otherwise any byte from 0 to 255 may occur.
            value.push_back(printable ? static_cast<char>('!' + pick(94))
                                      : static_cast<char>(pick(256)));
        }
        return value;
    };
    // Five names and eight values give only 40 pairs, so the same pair soon comes up again and can
    // be found in the dynamic table.
    const std::vector<std::string> names = {"x-trace", "x-user", "cookie", "accept", "x-id"};
    std::vector<std::string> values;
    for (int i = 0; i < 8; ++i)
        values.push_back(text(1 + pick(30)));
    std::vector<TList> lists;
    for (std::size_t n = 0; n < count; ++n) {
        TList list;
        // From 1 to 12 fields, so no list is empty.
        const std::size_t fields = 1 + pick(12);
        for (std::size_t f = 0; f < fields; ++f) {
            switch (pick(7)) {
                case 0:
                    list.push_back({":method", "GET"});
                    break;
                case 1:
                    list.push_back({":path", std::string("/").append(text(pick(20)))});
                    break;
                case 2:
                case 3:
                    list.push_back({names[pick(names.size())], values[pick(values.size())]});
                    break;
                case 4:
                    // Up to a thousand different names push older entries out of the table; the
                    // value may be empty.
                    list.push_back(
                        {std::string("x-n").append(std::to_string(pick(1000))), text(pick(60))});
                    break;
                case 5:
                    list.push_back({"authorization", text(10 + pick(30)), true});
                    break;
                default:
                    // HPACK counts an entry as name plus value plus 32 bytes. The short value
                    // makes 7 + 300 + 32 = 339, which fits a table of 4096, and the long one makes
                    // 5039, which does not fit.
                    list.push_back({"x-large", text(pick(2) == 0 ? 300 : 5000)});
                    break;
            }
        }
        lists.push_back(std::move(list));
    }
    return lists;
}

// Holds one peer process per test along with the number of the last command sent to it.
class HpackInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PythonHasModule(Python, "hpack")) {
            GTEST_SKIP() << "python3-hpack is not installed (scripts/setup-deps.sh)";
        }
        const auto script = std::filesystem::path(QVT_INTEROP_PEERS) / "hpack_peer.py";
        FPeer = std::make_unique<test::TPeerLauncher>(
            test::TPeerCommand{{Python, script.string()}, {}, {}});
        ASSERT_TRUE(FPeer->WaitForLine("ready")) << FPeer->Transcript();
    }

    /// Sends one command and returns the peer's answer without its number.
    std::string Ask(const std::string& command) {
        const std::string id = std::to_string(++FRequest);
        EXPECT_TRUE(FPeer->Send(id + " " + command + "\n"));
        // The space after the number keeps "R1 " from matching the answer "R12 ...".
        const auto line = FPeer->WaitForLine("R" + id + " ");
        if (!line) {
            // Only the start of the command is shown, since one with large values runs to many
            // thousands of digits. The empty result then fails the caller's own check.
            ADD_FAILURE() << "no answer to " << command.substr(0, 80) << "\n"
                          << FPeer->Transcript();
            return "";
        }
        // Drops the "R", the number and the space: for "R12 FIELDS" the answer starts at index 4.
        const std::string answer = line->substr(id.size() + 2);
        EXPECT_EQ(answer.rfind("ERROR", 0), std::string::npos) << answer;
        return answer;
    }

    // Each word of the answer is "name:value" in hex, with a third part after another colon when
    // the field is never indexed.
    TList PeerDecodes(std::string_view block) {
        std::istringstream words(Ask("DEC " + PlainHex(block)));
        std::string word;
        words >> word;
        EXPECT_EQ(word, "FIELDS");
        TList fields;
        while (words >> word) {
            const auto first = word.find(':');
            // Without a second colon this is npos, and the length computed from it below is so
            // large that substr stops at the end of the word. In "61:62" the value is "62"; in
            // "61::s" it is empty and the field is sensitive.
            const auto second = word.find(':', first + 1);
            fields.push_back({Hex(word.substr(0, first)),
                              Hex(word.substr(first + 1, second - first - 1)),
                              second != std::string::npos});
        }
        return fields;
    }

    std::unique_ptr<test::TPeerLauncher> FPeer;
    int FRequest = 0;
};

TEST_F(HpackInterop, PeerDecodesWhatWeEncode) {
    TqvtHTTP2_HPACK encoder;
    const std::uint32_t sizes[] = {256, 0, 4096, 1024, 4096};
    const TqvtHPackHuffmanStrategy strategies[] = {h2huIfSmaller, h2huAlways, h2huNever};
    const auto lists = MakeLists(120, false);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE("list " + std::to_string(i));
        // Resizes before lists 10, 30, 50, 70, 90 and 110, to 256, 0, 4096, 1024, 4096 and 256.
        // The peer learns of a new size only from the next block, so a missing or wrong size
        // update makes the two tables drift apart.
        if (i % 20 == 10) encoder.SetDynamicTableSize(sizes[(i / 20) % 5]);
        encoder.SetHuffmanStrategy(strategies[i % 3]);
        std::vector<TqvtHTTP2_TableEntry> entries;
        for (const TField& f : lists[i])
            entries.push_back({f.Name, f.Value, f.Sensitive});
        std::vector<std::uint8_t> buffer(65536);
        std::size_t used = 0;
        std::size_t count = 0;
        encoder.Encode(buffer, 0, entries, used, count);
        // Encode reports how many entries it wrote; a block cut short is caught here, before the
        // peer sees it.
        ASSERT_EQ(count, entries.size());
        const TList got = PeerDecodes({reinterpret_cast<const char*>(buffer.data()), used});
        ASSERT_EQ(got, lists[i]);
    }
}

TEST_F(HpackInterop, PeerDecodesBlocksBuiltFromHeaderLines) {
    // Many distinct fields: the builder's table fills, shrinks and grows back.
    TqvtHTTP2_HPACK encoder;
    const auto lists = MakeLists(200, true);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE("list " + std::to_string(i));
        std::vector<std::string> lines;
        TList expected;
        std::size_t bytes = 0;
        for (const TField& f : lists[i]) {
            if (f.Value.size() > 1000) continue;  // the block is 4096 bytes at most
            lines.push_back(f.Name + ": " + f.Value);
            // A header line has no place for the sensitive mark, so the peer is expected to see
            // plain fields only.
            expected.push_back({f.Name, f.Value, false});
            // Eight bytes per field allow for the prefix and the two lengths. The worst case,
            // twelve "x-large" fields of 300 bytes, comes to 12 * 315 = 3780.
            bytes += f.Name.size() + f.Value.size() + 8;
        }
        ASSERT_LT(bytes, TqvtHTTP2_HPACK::HeaderBlockSize);
        const auto block = encoder.BuildHeaderBlock(lines);
        ASSERT_EQ(PeerDecodes({reinterpret_cast<const char*>(block.data()), block.size()}),
                  expected);
    }
}

TEST_F(HpackInterop, WeDecodeWhatThePeerEncodes) {
    TqvtHTTP2_HPACK decoder;
    // Used at lists 5, 15, 25 and so on: list 25 asks for 512, list 45 for 0 and list 55 for 4096.
    // The other lists send "-".
    const char* const sizes[] = {"-", "-", "512", "-", "0", "4096", "-"};
    const auto lists = MakeLists(120, false);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE("list " + std::to_string(i));
        std::string command = std::string("ENC ") + (i % 2 == 0 ? "1 " : "0 ") +
                              (i % 10 == 5 ? sizes[(i / 10) % 7] : "-");
        std::vector<std::string> expected;
        for (const TField& f : lists[i]) {
            command.append(" ").append(PlainHex(f.Name)).append(":").append(PlainHex(f.Value));
            if (f.Sensitive) command.append(":s");
            // Our decoder returns each field as "name=value", unlike the "name: value" lines the
            // builder takes.
            expected.push_back(f.Name + "=" + f.Value);
        }
        const std::string answer = Ask(command);
        ASSERT_EQ(answer.rfind("BLOCK ", 0), 0U) << answer;
        const std::string block = Hex(answer.substr(6));
        std::vector<std::string> got;
        decoder.Decode({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, 0,
                       block.size(), got);
        ASSERT_EQ(got, expected);
        if (!lists[i].empty()) {
            // After Decode the decoder still holds the last field it read, so the mark can be
            // compared for that one only.
            EXPECT_EQ(decoder.DecoderHeaderField().Sensitive, lists[i].back().Sensitive);
        }
    }
}

}  // namespace
}  // namespace qvt
