/*
 * Converts between a list of protocol names and its wire form of length-prefixed entries, one
 * function per direction, keeping no state between calls.
 */
#include "core/codec/qvtTLS_ALPN.h"

namespace qvt::detail {

std::optional<std::string> EncodeALPNList(const std::vector<std::string>& names, std::size_t room) {
    std::string wire;
    for (const std::string& name : names) {
        // Only entries that fit are appended, so wire.size() stays within room and the subtraction
        // cannot wrap: with room 5, "h2" takes 3 bytes and a second "h2" is skipped.
        if (name.empty() || name.size() + 1 > room - wire.size()) continue;
        if (name.size() > ALPNMaxNameLength) return std::nullopt;
        wire.push_back(static_cast<char>(static_cast<unsigned char>(name.size())));
        wire.append(name);
    }
    return wire;
}

std::vector<std::string> ParseALPNList(std::string_view wire) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < wire.size()) {
        const std::size_t length = static_cast<unsigned char>(wire[pos]);
        // A zero length ends the list: nothing after it is a name we could trust.
        if (length == 0) break;
        if (length > wire.size() - pos - 1) break;
        names.emplace_back(wire.substr(pos + 1, length));
        pos += 1 + length;
    }
    return names;
}

}  // namespace qvt::detail
