// Strict UTF-8 validation for WebSocket text payloads (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), incremental so that a text
// message split over frames and reads fails at its first bad byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvt {

namespace detail {

/**
 * Validates a byte sequence fed in pieces of any size. `Feed` returns false
 * at the first byte that cannot begin or continue a well-formed sequence;
 * after that the validator stays failed until `Reset`. `Complete` tells
 * whether the bytes so far end on a character boundary (a message that ends
 * inside a sequence is invalid). One thread at a time.
 */
class TUtf8Validator {
public:
    [[nodiscard]] bool Feed(std::string_view bytes);
    [[nodiscard]] bool Complete() const { return !FFailed && FNeed == 0; }
    [[nodiscard]] bool Failed() const { return FFailed; }
    void Reset() { *this = TUtf8Validator(); }

private:
    std::uint8_t FNeed = 0;     // continuation bytes still due in this sequence
    std::uint8_t FLow = 0x80;   // range allowed for the next continuation byte;
    std::uint8_t FHigh = 0xBF;  // narrower after E0, ED, F0 and F4
    bool FFailed = false;
};

}  // namespace detail

/// True when `bytes` is complete, well-formed UTF-8 (the empty text included).
[[nodiscard]] bool IsValidUTF8(std::string_view bytes);

/// Length of a UTF-8 text in UTF-16 code units (a character above U+FFFF
/// counts two). Counted from the lead bytes alone: exact for well-formed text.
[[nodiscard]] std::size_t Utf16Length(std::string_view text);

namespace detail {
/// Bytes of the longest prefix of `text` that holds at most `units` UTF-16
/// code units, counted as `Utf16Length` counts them.
[[nodiscard]] std::size_t Utf16PrefixBytes(std::string_view text, std::size_t units);
}  // namespace detail

}  // namespace qvt
