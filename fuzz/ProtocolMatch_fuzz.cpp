// Hostile subprotocol texts through the token match and the offer list.
// What must always hold: a token answers itself and its GUID-prefixed form
// in any letter case, and an offer written from registered tokens reads back
// as the same entries.
//
// Input: up to three texts separated by 0xFF bytes: negotiated, token, GUID;
// any further parts are more tokens for the offer round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_ProtocolMatch.h"

namespace {

using namespace qvt::detail;

void Check(bool condition) {
    if (!condition) std::abort();
}

std::string FlipCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\xff') {
            parts.emplace_back(input.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.resize(std::max<std::size_t>(parts.size(), 3));
    const std::string& negotiated = parts[0];
    const std::string& token = parts[1];
    const std::string& guid = parts[2];

    const bool match = ProtocolMatches(negotiated, token, guid);
    Check(match == ProtocolMatches(FlipCase(negotiated), token, guid));
    Check(ProtocolMatches(token, token, guid));
    Check(ProtocolMatches(FlipCase(guid + "." + token), token, guid));

    // Tokens without a comma are offered as they stand and read back so.
    std::vector<TOfferedProtocol> objects;
    std::vector<std::string> expected;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].find(',') != std::string::npos || parts[i] == qvt::BrokerProtocol) continue;
        objects.push_back({parts[i], ""});
        expected.push_back(parts[i]);
    }
    Check(SplitProtocolOffer(BuildProtocolOffer(objects)) == expected);
    static_cast<void>(SplitProtocolOffer(negotiated));
    return 0;
}
