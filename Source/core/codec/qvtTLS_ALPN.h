// The protocol name list of TLS application-layer protocol negotiation
// (RFC 7301 §3.1): encoding the list a client offers and reading the list a
// client sent. Bytes only; the TLS layer hands these to and from OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::detail {

/// Longest protocol name: its length travels in one byte.
inline constexpr std::size_t ALPNMaxNameLength = 255;

/// No limit on the encoded list beyond what each name's length byte allows.
inline constexpr std::size_t ALPNUnlimitedRoom = static_cast<std::size_t>(-1);

/**
 * The wire list for `names`, in their order: one length byte, then the name.
 * Empty names are left out (an empty result offers nothing), and so is a
 * name that would take the list past `room` bytes: a caller whose list has a
 * fixed-size area still offers every name that fits. nullopt when a name
 * within `room` is longer than `ALPNMaxNameLength`, which no length byte can
 * carry.
 */
[[nodiscard]] std::optional<std::string> EncodeALPNList(const std::vector<std::string>& names,
                                                        std::size_t room = ALPNUnlimitedRoom);

/**
 * The names of a wire list, in order. Reading stops at the end of `wire`, at a
 * length byte of 0 and at a name that would run past the end (that name is
 * dropped), so every name returned is 1 to 255 bytes and the result never
 * holds more bytes than `wire`.
 */
[[nodiscard]] std::vector<std::string> ParseALPNList(std::string_view wire);

}  // namespace qvt::detail
