/*
 * Tests a negotiated subprotocol against a registered token, and turns registered tokens into one
 * comma list and back. ProtocolMatches compares the whole text before trying the items of a list.
 * BuildProtocolOffer opens each object's list with SplitProtocolOffer, then quotes and joins the
 * entries. Writing and reading share IsBlank, so a blank that would end an item when read also
 * forces quotes when written.
 */
#include "core/codec/qvtWebSocket_ProtocolMatch.h"

#include <algorithm>
#include <cstddef>

#include "core/codec/qvtBase_Helpers.h"

namespace qvt::detail {

namespace {

/// `prefix` + "." + `token` equals `negotiated`, without building the text.
bool PrefixedEquals(std::string_view negotiated, std::string_view prefix, std::string_view token) {
    // The size test runs first, which keeps the index and both cuts after it in range. Prefix "g1"
    // and token "chat" need 2 + 1 + 4 = 7 characters.
    return negotiated.size() == prefix.size() + 1 + token.size() &&
           SameTextCI(negotiated.substr(0, prefix.size()), prefix) &&
           negotiated[prefix.size()] == '.' &&
           SameTextCI(negotiated.substr(prefix.size() + 1), token);
}

// The cast keeps bytes above 0x7F from turning negative where char is signed and passing for
// blanks. NUL is no blank and stays part of an item.
bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ' && c != '\0';
}

}  // namespace

std::vector<std::string> SplitProtocolOffer(std::string_view text) {
    std::vector<std::string> items;
    std::size_t at = 0;
    const auto skipBlanks = [&] {
        while (at < text.size() && IsBlank(text[at]))
            ++at;
    };
    skipBlanks();
    while (at < text.size()) {
        std::string item;
        if (text[at] == '"') {
            ++at;
            while (at < text.size()) {
                if (text[at] == '"') {
                    // A doubled quote adds one quote and reading goes on, so "a""b" in quotes
                    // gives a"b. Without a closing quote the item runs to the end of the text.
                    if (at + 1 < text.size() && text[at + 1] == '"') {
                        item.push_back('"');
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                item.push_back(text[at++]);
            }
            // Text glued to the closing quote is read as the next item.
        } else {
            // Takes nothing when a comma stands here, so "a,,b" gives an empty item between a and
            // b.
            while (at < text.size() && text[at] != ',' && !IsBlank(text[at])) {
                item.push_back(text[at++]);
            }
        }
        items.push_back(std::move(item));
        skipBlanks();
        if (at < text.size() && text[at] == ',') {
            // The loop ends with the text, so the empty item after a final comma is added here:
            // "a," gives two items. A blank after that comma, as in "a, ", leaves just one.
            if (at + 1 == text.size()) {
                items.emplace_back();
            }
            ++at;
            skipBlanks();
        }
    }
    return items;
}

namespace {

bool NeedsQuotes(std::string_view item) {
    return std::any_of(item.begin(), item.end(),
                       [](char c) { return c == ',' || c == '"' || IsBlank(c); });
}

std::string QuoteItem(std::string_view item) {
    std::string quoted = "\"";
    for (const char c : item) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

}  // namespace

bool ProtocolMatches(std::string_view negotiated, std::string_view protocol,
                     std::string_view guid) {
    if (PrefixedEquals(negotiated, guid, protocol) || SameTextCI(negotiated, protocol)) {
        return true;
    }
    // Without a comma the only item is the whole text, which was compared above.
    if (protocol.find(',') == std::string_view::npos) {
        return false;
    }
    const TqvtDelimitedStringList items(protocol);
    return std::any_of(items.Items().begin(), items.Items().end(), [&](const std::string& item) {
        return PrefixedEquals(negotiated, guid, item) || SameTextCI(negotiated, item);
    });
}

std::string BuildProtocolOffer(const std::vector<TOfferedProtocol>& objects) {
    std::vector<std::string> entries;
    const bool hasBroker = std::any_of(objects.begin(), objects.end(), [](const auto& object) {
        return object.Protocol == BrokerProtocol;
    });
    if (hasBroker) {
        entries.emplace_back(BrokerProtocol);
    }
    for (const TOfferedProtocol& object : objects) {
        if (object.Protocol == BrokerProtocol) {
            continue;
        }
        std::vector<std::string> tokens;
        // Only a comma makes a list: "a b" stays one token and is quoted below, while "a b,c"
        // gives a, b and c.
        if (object.Protocol.find(',') != std::string::npos) {
            tokens = SplitProtocolOffer(object.Protocol);
        } else {
            tokens.push_back(object.Protocol);
        }
        for (std::string& token : tokens) {
            entries.push_back(object.Guid.empty() ? std::move(token) : object.Guid + "." + token);
        }
    }
    // A list whose only entry is empty is written as two quotes, so that it
    // reads back as one item.
    if (entries.size() == 1 && entries.front().empty()) {
        return "\"\"";
    }
    std::string offer;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) offer.push_back(',');
        offer += NeedsQuotes(entries[i]) ? QuoteItem(entries[i]) : entries[i];
    }
    return offer;
}

}  // namespace qvt::detail
