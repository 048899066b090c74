/*
 * Checks how websocket subprotocol names are matched, offered and parsed, with tables of named
 * rows that each run through one loop. ProtocolMatches decides whether a negotiated name belongs
 * to an object's protocol and GUID, BuildProtocolOffer writes the comma text for a set of objects,
 * and SplitProtocolOffer turns such text back into items. The last test chains the writer and the
 * splitter, so a change to the quoting rules of one has to be made in the other as well.
 */
#include "core/codec/qvtWebSocket_ProtocolMatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvt::detail {
namespace {

// Negotiated, Protocol and Guid are passed to ProtocolMatches in this order. They are all plain
// strings, so swapping two of them in a row still compiles.
struct TMatchCase {
    const char* Name;
    const char* Negotiated;
    const char* Protocol;
    const char* Guid;
    bool Expected;
};

// Guid + "." + token, the token itself, then each comma item with and
// without the prefix; ASCII letters in any case.
constexpr TMatchCase MatchCases[] = {
    {"token", "t", "t", "", true},
    {"token other case", "T", "t", "", true},
    {"guid prefix", "G.t", "t", "G", true},
    {"guid prefix other case", "g.T", "t", "G", true},
    {"token alone with guid set", "t", "t", "G", true},
    {"list first item", "a", "a,b", "", true},
    {"list second item", "b", "a,b", "", true},
    {"whole list text", "a,b", "a,b", "", true},
    {"list item with guid", "G.b", "a,b", "G", true},
    {"list blanks stay in items", " b", "a, b", "", true},
    {"list item without its blank", "b", "a, b", "", false},
    {"not in list", "c", "a,b", "", false},
    {"foreign guid", "H.t", "t", "G", false},
    {"guid given but object has none", "G.t", "t", "", false},
    // Without a GUID the prefixed form is ".t", which no handshake negotiates.
    {"empty guid prefixed form", ".t", "t", "", true},
    {"longer token", "tt", "t", "", false},
    {"token is a prefix", "t", "tt", "", false},
    {"non-ASCII letters compare exactly", "\xc3\xa9", "\xc3\x89", "", false},
};

TEST(ProtocolMatches, TokenRules) {
    for (const TMatchCase& row : MatchCases) {
        // The trace adds the row's name to a failure message, since the expectation below is the
        // same source line for every row.
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(ProtocolMatches(row.Negotiated, row.Protocol, row.Guid), row.Expected);
    }
}

struct TOfferCase {
    const char* Name;
    std::vector<TOfferedProtocol> Objects;
    // An empty string means that nothing is offered. One object with an empty protocol instead
    // expects a pair of quotes, which keeps the two cases apart.
    const char* Expected;
};

TEST(BuildProtocolOffer, HandshakeList) {
    const std::vector<TOfferCase> cases = {
        {"broker first, then guid-prefixed token",
         {{"t", "G"}, {BrokerProtocol, ""}},
         "qvt.broker,G.t"},
        {"broker once and never prefixed",
         {{BrokerProtocol, "G"}, {"a", ""}, {BrokerProtocol, ""}},
         "qvt.broker,a"},
        {"registration order", {{"b", ""}, {"a", ""}}, "b,a"},
        {"list items each prefixed", {{"a,b", "G"}}, "G.a,G.b"},
        {"blanks also separate list items", {{"a b,c", ""}}, "a,b,c"},
        {"quotes group and blanks are quoted again", {{"\"x y\",z", ""}}, "\"x y\",z"},
        {"single empty entry", {{"", ""}}, "\"\""},
        {"no objects", {}, ""},
    };
    for (const TOfferCase& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(BuildProtocolOffer(row.Objects), row.Expected);
    }
}

TEST(SplitProtocolOffer, CommaTextRules) {
    struct TCase {
        const char* Name;
        const char* Text;
        std::vector<std::string> Expected;
    };
    // An empty item survives only where a comma or quotes mark its place: "a," gives two items and
    // a pair of quotes gives one, while empty text gives none.
    const std::vector<TCase> cases = {
        {"commas", "a,b", {"a", "b"}},
        {"blanks around items", " a , b ", {"a", "b"}},
        {"blanks also separate", "a b", {"a", "b"}},
        {"quotes group blanks and commas", "\"x y\",\"p,q\"", {"x y", "p,q"}},
        {"doubled quote", "\"a\"\"b\"", {"a\"b"}},
        {"empty middle item", "a,,b", {"a", "", "b"}},
        {"comma at the end", "a,", {"a", ""}},
        {"comma at the start", ",a", {"", "a"}},
        {"two quotes", "\"\"", {""}},
        {"unterminated quote", "\"open", {"open"}},
        {"nothing", "", {}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(SplitProtocolOffer(row.Text), row.Expected);
    }
}

// What the offer writes, the split reads back item for item.
TEST(SplitProtocolOffer, ReadsBackTheOffer) {
    // The items need different care: "x y" and the tab need quotes, the inner quote must be
    // doubled, and empty items must keep their place. None contains a comma, because a protocol
    // with a comma is taken as a list, as "a b,c" above shows.
    const std::vector<std::vector<std::string>> lists = {{"a", "b"}, {"x y", "z"},  {"q\"uote", ""},
                                                         {""},       {"", "a", ""}, {"tab\there"}};
    for (const auto& items : lists) {
        std::vector<TOfferedProtocol> objects;
        for (const std::string& item : items) {
            // The GUID stays empty because a prefix would be written into the offer, and "a" would
            // then come back as "G.a".
            objects.push_back({item, ""});
        }
        const std::string offer = BuildProtocolOffer(objects);
        SCOPED_TRACE(offer);
        EXPECT_EQ(SplitProtocolOffer(offer), items);
    }
}

}  // namespace
}  // namespace qvt::detail
