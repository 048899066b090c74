#include "core/codec/qvtTLS_ALPN.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvt::detail {
namespace {

using namespace std::string_literals;

// RFC 7301 §3.1: each name is one length byte and 1 to 255 bytes.
TEST(TLS_ALPN, EncodesNamesInOrderAndSkipsEmptyOnes) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Names;
        std::string Wire;
    };
    const TCase cases[] = {
        {"none", {}, ""},
        {"only empty names offer nothing", {"", ""}, ""},
        {"h2 then http/1.1", {"h2", "http/1.1"}, "\x02h2\x08http/1.1"s},
        {"empty name in between", {"h2", "", "x"}, "\x02h2\x01x"s},
        {"longest name", {std::string(255, 'a')}, "\xff"s + std::string(255, 'a')},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const auto wire = EncodeALPNList(row.Names);
        ASSERT_TRUE(wire.has_value());
        EXPECT_EQ(*wire, row.Wire);
        EXPECT_EQ(ParseALPNList(*wire), [&] {
            std::vector<std::string> kept;
            for (const auto& name : row.Names) {
                if (!name.empty()) kept.push_back(name);
            }
            return kept;
        }());
    }
}

TEST(TLS_ALPN, RefusesANameNoLengthByteCanCarry) {
    // A 256-byte name would be sent with length byte 0 and corrupt the list.
    EXPECT_FALSE(EncodeALPNList({"h2", std::string(256, 'a')}).has_value());
}

// A list with a fixed-size area keeps the names that fit, in order; a name
// too long for any length byte never fits such an area.
TEST(TLS_ALPN, LeavesOutNamesBeyondTheRoom) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Names;
        std::size_t Room;
        std::string Wire;
    };
    const TCase cases[] = {
        {"all fit exactly", {"h2", "x"}, 5, "\x02h2\x01x"s},
        {"the last one is left out", {"h2", "xy"}, 5, "\x02h2"s},
        {"a later shorter one still fits", {"h2", "http/1.1", "x"}, 5, "\x02h2\x01x"s},
        {"nothing fits", {"h2"}, 2, ""},
        {"too long for a length byte is left out", {std::string(256, 'a'), "h2"}, 118, "\x02h2"s},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const auto wire = EncodeALPNList(row.Names, row.Room);
        ASSERT_TRUE(wire.has_value());
        EXPECT_EQ(*wire, row.Wire);
    }
}

// A client's list is peer input: reading stops at a zero length and at a name
// that runs past the end, and never reads beyond the given bytes.
TEST(TLS_ALPN, ReadsAClientListUpToItsFirstBrokenEntry) {
    struct TCase {
        const char* Name;
        std::string Wire;
        std::vector<std::string> Names;
    };
    const TCase cases[] = {
        {"empty", "", {}},
        {"two names", "\x02h2\x08http/1.1"s, {"h2", "http/1.1"}},
        {"zero length stops the list",
         "\x02h2\x00\x03"
         "abc"s,
         {"h2"}},
        {"zero length first", "\x00\x02h2"s, {}},
        {"last name truncated", "\x02h2\x08http/1"s, {"h2"}},
        {"length byte alone", "\x05"s, {}},
        {"length 255 with 254 bytes", "\xff"s + std::string(254, 'x'), {}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(ParseALPNList(row.Wire), row.Names);
    }
}

}  // namespace
}  // namespace qvt::detail
