// Key computations of the opening handshakes: the RFC 6455 accept value and
// the Hixie-76 challenge answer. Pure functions over text; parsing the
// request and writing the reply are left to the handshake classes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvt {

/// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key (RFC 6455 §4.2.2):
/// Base64 of SHA-1 of the key, used unchanged, and the protocol's GUID.
[[nodiscard]] std::string ComputeWebSocketAccept(std::string_view aKey);

/**
 * Hixie-76 key number: the key's decimal digits read as one number (32-bit,
 * wrapping) and the count of its spaces; other characters are skipped.
 * Throws `TqvtWSException` "Error decoding sec-webSocket-key." when the key
 * holds no space.
 */
void DecodeHixieKeyNumber(std::string_view aKey, std::uint32_t& aNumber, std::uint32_t& aSpaces);

/**
 * The 16-byte Hixie-76 answer: MD5 of the two key quotients (number / spaces,
 * big-endian, remainder ignored) and the 8 bytes that follow the request
 * headers, given as 16 hexadecimal digits. Throws as `DecodeHixieKeyNumber`,
 * and `EConvertError` when `aKey3Hex` is not hexadecimal.
 */
[[nodiscard]] std::array<std::uint8_t, 16> HixieChallengeResponse(std::string_view aKey1,
                                                                  std::string_view aKey2,
                                                                  std::string_view aKey3Hex);

}  // namespace qvt
