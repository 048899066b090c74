#include "core/codec/qvtWebSocket_UTF8.h"

#include <cstring>

namespace qvt {

namespace detail {

namespace {

constexpr std::uint64_t HighBits = 0x8080808080808080ULL;

// Skips the ASCII run at the front of [p, end), a word at a time.
const unsigned char* SkipAscii(const unsigned char* p, const unsigned char* end) {
    while (end - p >= 16) {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        if (((a | b) & HighBits) != 0) break;
        p += 16;
    }
    while (p != end && *p < 0x80)
        ++p;
    return p;
}

}  // namespace

bool TUtf8Validator::Feed(std::string_view bytes) {
    if (FFailed) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    std::uint8_t need = FNeed;
    std::uint8_t low = FLow;
    std::uint8_t high = FHigh;
    while (p != end) {
        if (need == 0) {
            p = SkipAscii(p, end);
            if (p == end) break;
            const unsigned char lead = *p++;
            // Table 3-7 of the Unicode Standard: the lead byte fixes the
            // length and the range of the first continuation byte.
            if (lead >= 0xC2 && lead <= 0xDF) {
                need = 1;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                need = 2;
                if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
                if (lead == 0xED) high = 0x9F;  // surrogates D800-DFFF
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                need = 3;
                if (lead == 0xF0) low = 0x90;   // overlong below U+10000
                if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
            } else {
                // 80-BF without a lead, C0/C1 (overlong ASCII), F5-FF.
                FFailed = true;
                return false;
            }
            continue;
        }
        const unsigned char next = *p++;
        if (next < low || next > high) {
            FFailed = true;
            return false;
        }
        low = 0x80;
        high = 0xBF;
        --need;
    }
    FNeed = need;
    FLow = low;
    FHigh = high;
    return true;
}

}  // namespace detail

bool IsValidUTF8(std::string_view bytes) {
    detail::TUtf8Validator validator;
    return validator.Feed(bytes) && validator.Complete();
}

std::size_t Utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;  // every byte but a continuation starts a character
        if (byte >= 0xF0) ++units;           // four-byte sequences need a surrogate pair
    }
    return units;
}

namespace detail {

std::size_t Utf16PrefixBytes(std::string_view text, std::size_t units) {
    std::size_t taken = 0;
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if ((byte & 0xC0) == 0x80) continue;  // continuation bytes add no unit
        const std::size_t need = byte >= 0xF0 ? 2 : 1;
        if (taken + need > units) break;
        taken += need;
    }
    return at;
}

}  // namespace detail

}  // namespace qvt
