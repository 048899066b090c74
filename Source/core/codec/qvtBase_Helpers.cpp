/*
 * Converts between text, bytes, hex, Base64 and UTF-8, matches wildcard masks, frames a stream
 * with a length-prefixed header and keeps a comma-delimited list. The free functions share no
 * mutable state. One UTF-8 decoder serves both the text repair and the mask matcher, which turns
 * mask and text into code points before comparing them. Bad input is answered in different ways:
 * Base64 decoding stops and keeps what it has, UTF-8 repair substitutes a character, and hex,
 * integers, masks and stream headers throw. Case-insensitive comparison folds ASCII letters and
 * nothing else.
 */
#include "core/codec/qvtBase_Helpers.h"

#include <openssl/rand.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {

namespace {

constexpr char HexDigitsUpper[] = "0123456789ABCDEF";
constexpr char Base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Independent of the locale. Bytes above 0x7F pass unchanged, so non-ASCII UTF-8 text has to match
// exactly.
constexpr char ToUpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool EqualCI(char a, char b) {
    return ToUpperAscii(a) == ToUpperAscii(b);
}

/// Value of a hex digit, or -1.
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Value of a Base64 character, or -1.
constexpr int Base64Value(char c) {
    // The ranges follow the order of Base64Alphabet, so 'a' is 26 and '0' is 52. The padding sign
    // '=' yields -1, which is why DecodeBase64Text tests for padding before it looks a character
    // up.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E, giving
// 19, 22, 5 and 46, which is "TWFu".
std::string EncodeBase64Bytes(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byteAt = [&bytes](std::size_t at) -> std::uint32_t {
        // Where char is signed, a byte such as 0xFF would widen to a negative number and spill
        // ones over the neighbouring bytes of the group.
        return static_cast<unsigned char>(bytes[at]);
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
        out += Base64Alphabet[(group >> 18) & 0x3F];
        out += Base64Alphabet[(group >> 12) & 0x3F];
        out += Base64Alphabet[(group >> 6) & 0x3F];
        out += Base64Alphabet[group & 0x3F];
    }
    // One or two bytes are left over here. The missing low bits are zero and '=' fills the group
    // up to four characters: "Ma" becomes "TWE=" and "M" becomes "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = byteAt(i) << 16;
        if (rest == 2) group |= byteAt(i + 1) << 8;
        out += Base64Alphabet[(group >> 18) & 0x3F];
        out += Base64Alphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? Base64Alphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

[[noreturn]] void ThrowBadHexPair(char first, char second) {
    const char pair[] = {'$', first, second, '\0'};
    throw EConvertError(detail::InvalidIntegerText(pair));
}

// One UTF-8 character of a mask or a text: a code point, or for an ill-formed
// byte a value above the code-point range so that it matches only itself.
using TCodeUnit = std::uint32_t;
// The byte 0xE9 on its own becomes 0x1100E9, so it cannot be taken for the code point U+00E9.
constexpr TCodeUnit IllFormedBase = 0x110000;

/// One step of UTF-8 decoding at a position: a well-formed sequence and its
/// code point, or the maximal subpart of an ill-formed one (at least a byte).
struct TUtf8Step {
    std::size_t Length;
    bool Valid;
    // Zero when Valid is false, and not to be used then.
    std::uint32_t Point;
};

// The caller must pass a position inside the text, since the lead byte is read without a check.
// Length is at least 1 on every path, so loops that advance by it come to an end.
TUtf8Step DecodeUtf8At(std::string_view bytes, std::size_t at) {
    const auto byteAt = [&bytes](std::size_t i) -> std::uint32_t {
        return static_cast<unsigned char>(bytes[i]);
    };
    const std::uint32_t lead = byteAt(at);
    if (lead < 0x80) return {1, true, lead};
    std::size_t length = 0;
    std::uint32_t low = 0x80;  // range of the second byte (Unicode Table 3-7)
    std::uint32_t high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could start overlong forms only. They end in the
    // last branch, as do stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false, 0};
    }
    // Keeps the payload bits of the lead: five, four or three for lengths 2, 3 and 4. For C3 A9
    // the lead gives 3, and 3 shifted by six with 0x29 added is 0xE9.
    std::uint32_t point = lead & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= bytes.size()) return {k, false, 0};
        const std::uint32_t next = byteAt(at + k);
        // The offending byte is not counted in the length, so the caller examines it again as a
        // possible lead. In E2 82 41 the bad part is two bytes long and the 'A' survives.
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return {k, false, 0};
        point = (point << 6) | (next & 0x3F);
    }
    return {length, true, point};
}

/// The text as characters for the wildcard matcher.
std::vector<TCodeUnit> SplitUnits(std::string_view text) {
    std::vector<TCodeUnit> units;
    units.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const TUtf8Step step = DecodeUtf8At(text, at);
        // An ill-formed byte stands for itself, one character per byte.
        if (step.Valid) {
            units.push_back(step.Point);
            at += step.Length;
        } else {
            units.push_back(IllFormedBase + static_cast<unsigned char>(text[at]));
            ++at;
        }
    }
    return units;
}

// Folds ASCII letters alone, so in a mask "é" does not match "É".
constexpr TCodeUnit FoldUnit(TCodeUnit unit) {
    return (unit >= 'a' && unit <= 'z') ? unit - 'a' + 'A' : unit;
}

// Both ends are included. A single character is stored with Low equal to High, and a range written
// backwards, such as z-a, contains nothing.
struct TMaskRange {
    TCodeUnit Low;
    TCodeUnit High;
};

enum class TMaskKind : std::uint8_t { Literal, AnyOne, AnyRun, Set };

// Kind decides which of the other fields count; the rest hold placeholders.
struct TMaskToken {
    TMaskKind Kind;
    TCodeUnit Literal;               // folded, for Literal
    bool Negated;                    // for Set
    std::vector<TMaskRange> Ranges;  // for Set, as written
};

bool SetContains(const TMaskToken& token, TCodeUnit unit) {
    // Case-insensitive: a letter matches when either of its cases is in a range.
    const TCodeUnit upper = FoldUnit(unit);
    const TCodeUnit lower = (upper >= 'A' && upper <= 'Z') ? upper - 'A' + 'a' : upper;
    bool found = false;
    for (const TMaskRange& range : token.Ranges) {
        if ((upper >= range.Low && upper <= range.High) ||
            (lower >= range.Low && lower <= range.High)) {
            found = true;
            break;
        }
    }
    // Negation flips the result: 'B' lies in "[!a-c]" by its lower case, so found is true and the
    // set rejects it. An empty "[]" therefore matches no character and "[!]" matches any.
    return found != token.Negated;
}

// Turns the mask into tokens in one pass from left to right. A set that is never closed throws
// EMaskError.
std::vector<TMaskToken> ParseMask(std::string_view mask) {
    const std::vector<TCodeUnit> units = SplitUnits(mask);
    const std::size_t count = units.size();
    auto fail = [&mask](std::size_t byteOffset) {
        // The position in the message counts from 1 in bytes, so the unclosed "[abc" is reported
        // at position 5, just past its end.
        throw EMaskError(detail::FormatText(MsgInvalidMask, std::string(mask).c_str(),
                                            static_cast<int>(byteOffset + 1)));
    };
    std::vector<TMaskToken> tokens;
    std::size_t i = 0;
    while (i < count) {
        const TCodeUnit unit = units[i];
        if (unit == '*') {
            // Consecutive stars match the same as one.
            if (tokens.empty() || tokens.back().Kind != TMaskKind::AnyRun) {
                tokens.push_back({TMaskKind::AnyRun, 0, false, {}});
            }
            ++i;
        } else if (unit == '?') {
            tokens.push_back({TMaskKind::AnyOne, 0, false, {}});
            ++i;
        } else if (unit == '[') {
            TMaskToken token{TMaskKind::Set, 0, false, {}};
            ++i;
            // Negates just directly after the bracket; further on, "!" is an ordinary member of
            // the set.
            if (i < count && units[i] == '!') {
                token.Negated = true;
                ++i;
            }
            while (i < count && units[i] != ']') {
                const TCodeUnit low = units[i];
                ++i;
                // Whatever follows the "-" is taken as the upper end, even "]", so "[a-]" counts
                // as unclosed. A "-" in first place, as in "[-a]", is a plain member.
                if (i < count && units[i] == '-') {
                    ++i;
                    if (i >= count) fail(mask.size());
                    const TCodeUnit high = units[i];
                    ++i;
                    token.Ranges.push_back({low, high});
                } else {
                    token.Ranges.push_back({low, low});
                }
            }
            if (i >= count) fail(mask.size());
            ++i;  // the closing "]"
            tokens.push_back(std::move(token));
        } else {
            // A "]" outside a set also lands here and stands for itself. The literal is folded
            // once now, and TokenMatches folds the text's side.
            tokens.push_back({TMaskKind::Literal, FoldUnit(unit), false, {}});
            ++i;
        }
    }
    return tokens;
}

// Tests one character against one token. A star gives false because MatchesMaskText deals with
// stars before it calls this.
bool TokenMatches(const TMaskToken& token, TCodeUnit unit) {
    switch (token.Kind) {
        case TMaskKind::Literal:
            return token.Literal == FoldUnit(unit);
        case TMaskKind::AnyOne:
            return true;
        case TMaskKind::Set:
            return SetContains(token, unit);
        case TMaskKind::AnyRun:
            break;
    }
    return false;
}

}  // namespace

namespace detail {

// Formats twice: the first pass measures, the second writes. The arguments must fit the format as
// for printf, so strings go in as C strings and not as std::string.
std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // A va_list cannot be used again after vsnprintf has walked it, so the measuring pass gets a
    // copy.
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (needed > 0) {
        // One extra byte makes room for the terminating zero that vsnprintf writes, and the second
        // resize takes it off again. An empty result or a formatting error leaves the string
        // empty.
        out.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<std::size_t>(needed));
    }
    va_end(args);
    return out;
}

std::string InvalidIntegerText(std::string_view text) {
    // The view need not end in a zero byte, so it is copied into a string first; the temporary
    // lives until the call returns.
    return FormatText(MsgInvalidInteger, std::string(text).c_str());
}

// Strips spaces and tabs but not line breaks. The result points into the caller's text and is
// valid no longer than that.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace detail

// Works from left to right without overlaps and does not search the inserted text: "aaa" with "aa"
// replaced by "b" gives "ba".
std::string ReplaceAllText(std::string_view text, std::string_view oldText,
                           std::string_view newText) {
    // An empty search text would be found at the same position forever, so it is turned away
    // before the loop.
    if (oldText.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(oldText, from);
        if (at == std::string_view::npos) break;
        out.append(text.substr(from, at - from));
        out.append(newText);
        from = at + oldText.size();
    }
    out.append(text.substr(from));
    return out;
}

TGuidBytes NewGuidBytes() {
    TGuidBytes bytes{};
    // There is no weaker fallback: without random bytes no GUID is made and the caller gets an
    // exception.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw TqvtWSException(MsgRandomFailed);
    }
    // RFC 4122 version 4 (random) and variant bits, as a freshly created GUID has.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // Keeps six random bits and sets the top two to 10, so this byte lies between 0x80 and 0xBF
    // and the 17th digit of GuidText is 8, 9, A or B. The version makes the 13th digit a 4.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

// Writes upper-case digits in array order, without dashes or braces.
std::string GuidText(const TGuidBytes& aBytes) {
    std::string out;
    out.reserve(32);
    for (unsigned char b : aBytes) {
        out += HexDigitsUpper[b >> 4];
        out += HexDigitsUpper[b & 0x0F];
    }
    return out;
}

std::string NewGuidText() {
    return GuidText(NewGuidBytes());
}

std::string EncodeBase64Text(std::string_view text) {
    return EncodeBase64Bytes(text);
}

// Does not throw on bad input: it stops at the first group it cannot read and returns the bytes
// before it. Blanks and line breaks are not skipped, so they end the decoding too, and a last
// group of fewer than four characters is ignored.
std::string DecodeBase64Text(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        const int a = Base64Value(text[i]);
        const int b = Base64Value(text[i + 1]);
        if (a < 0 || b < 0) break;
        const bool pad2 = text[i + 2] == '=';
        const bool pad3 = text[i + 3] == '=';
        // Padding counts as zero bits and its bytes are held back below. "TWE=" makes the group
        // 0x4D6100, of which the first two bytes, "Ma", are written.
        const int c = pad2 ? 0 : Base64Value(text[i + 2]);
        const int d = pad3 ? 0 : Base64Value(text[i + 3]);
        // "=" in third place demands one in fourth place as well.
        if (c < 0 || d < 0 || (pad2 && !pad3)) break;
        const auto group = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        out += static_cast<char>((group >> 16) & 0xFF);
        if (!pad2) out += static_cast<char>((group >> 8) & 0xFF);
        if (!pad3) out += static_cast<char>(group & 0xFF);
        if (pad2 || pad3) break;  // padding ends the encoded data
    }
    return out;
}

// The result is raw bytes and may hold zeros. A last digit without a partner is ignored, so "4A6"
// gives the single byte 0x4A, while a pair that is not hex throws.
std::string HexToBytes(std::string_view hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 2 <= hex.size(); i += 2) {
        const int high = HexValue(hex[i]);
        const int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) ThrowBadHexPair(hex[i], hex[i + 1]);
        out += static_cast<char>((high << 4) | low);
    }
    return out;
}

// The bytes are returned as they are, without a check that they form valid UTF-8; BytesToUTF8Text
// does that.
std::string HexToText(std::string_view hex) {
    return HexToBytes(hex);
}

std::string HexToBase64(std::string_view hex) {
    return EncodeBase64Bytes(HexToBytes(hex));
}

std::string BytesToUTF8Text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const TUtf8Step step = DecodeUtf8At(bytes, at);
        if (step.Valid) {
            out.append(bytes.substr(at, step.Length));
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
        }
        // A malformed part is skipped as a whole, so E2 82 41 becomes one replacement character
        // and "A". SplitUnits differs here, as it moves on by a single byte.
        at += step.Length;
    }
    return out;
}

// Drops bytes from the front: with 10 bytes and a count of 4 the first 6 go. A count at or above
// the size changes nothing, and the cut may fall inside a UTF-8 character.
void KeepStreamTail(std::string& stream, std::size_t count) {
    if (count < stream.size()) stream.erase(0, stream.size() - count);
}

bool ContainsTextCI(std::string_view text, std::string_view sub) {
    // An empty sub is not contained in anything, whereas StartsTextCI accepts an empty prefix. The
    // size test also keeps the loop within the text.
    if (sub.empty() || sub.size() > text.size()) return false;
    for (std::size_t at = 0; at + sub.size() <= text.size(); ++at) {
        if (StartsTextCI(text.substr(at), sub)) return true;
    }
    return false;
}

bool StartsTextCI(std::string_view text, std::string_view sub) {
    if (sub.size() > text.size()) return false;
    for (std::size_t i = 0; i < sub.size(); ++i) {
        if (!EqualCI(text[i], sub[i])) return false;
    }
    return true;
}

bool SameTextCI(std::string_view a, std::string_view b) {
    // With equal lengths, a matching prefix is the whole text.
    return a.size() == b.size() && StartsTextCI(a, b);
}

// The mask must cover the whole text. It is parsed first, so a malformed mask throws even for an
// empty text.
bool MatchesMaskText(std::string_view text, std::string_view mask) {
    const std::vector<TMaskToken> tokens = ParseMask(mask);
    const std::vector<TCodeUnit> units = SplitUnits(text);
    // Greedy match with one backtrack point: the last star seen. Every token
    // other than a star consumes exactly one character, so this is complete.
    std::size_t t = 0;
    std::size_t u = 0;
    // The maximum means that no star has been seen, because 0 is a valid token index.
    std::size_t starToken = std::numeric_limits<std::size_t>::max();
    std::size_t starUnit = 0;
    while (u < units.size()) {
        if (t < tokens.size() && tokens[t].Kind == TMaskKind::AnyRun) {
            starToken = t++;
            starUnit = u;
        } else if (t < tokens.size() && TokenMatches(tokens[t], units[u])) {
            ++t;
            ++u;
        } else if (starToken != std::numeric_limits<std::size_t>::max()) {
            // Lets the last star swallow one more character and tries again right behind it. With
            // "*ab" on "aab", the second 'a' fails against 'b', the star takes the first 'a', and
            // the rest then matches.
            t = starToken + 1;
            u = ++starUnit;
        } else {
            return false;
        }
    }
    // A star at the end may stand for nothing, so "ab*" matches "ab". Any other token left over
    // means that the text was too short.
    while (t < tokens.size() && tokens[t].Kind == TMaskKind::AnyRun)
        ++t;
    return t == tokens.size();
}

// Puts ten decimal digits and the header in front of what the stream already holds: "abc" is
// written as "0000000003abc".
void WriteStreamTextHeader(std::string_view header, std::string& stream) {
    // The size is formatted as an int, and the largest one, 2147483647, fills exactly the ten
    // digits that the reader expects.
    if (header.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error(MsgHeaderTooLong);
    }
    const std::string digits = detail::FormatText("%.10d", static_cast<int>(header.size()));
    std::string buffer;
    buffer.reserve(digits.size() + header.size() + stream.size());
    buffer.append(digits);
    buffer.append(header);
    buffer.append(stream);
    stream = std::move(buffer);
}

// Returns the number of bytes used, prefix included, and fills header. A stream shorter than the
// prefix, or than the length it announces, throws EReadError.
std::size_t ReadStreamTextHeader(std::string_view stream, std::string& header) {
    constexpr std::size_t DigitCount = 10;
    header.clear();
    if (stream.size() < DigitCount) throw EReadError(MsgStreamReadError);
    // Leading blanks, one sign, then digits up to the first non-digit. At most
    // ten digits fit, so the value cannot overflow 64 bits.
    std::size_t i = 0;
    while (i < DigitCount && stream[i] == ' ')
        ++i;
    bool negative = false;
    if (i < DigitCount && (stream[i] == '+' || stream[i] == '-')) {
        negative = stream[i] == '-';
        ++i;
    }
    std::int64_t length = 0;
    while (i < DigitCount && stream[i] >= '0' && stream[i] <= '9') {
        length = length * 10 + (stream[i] - '0');
        ++i;
    }
    // A prefix with no digits also ends up here. Zero tells the caller that nothing was consumed,
    // and header stays empty.
    if (negative || length <= 0) return 0;
    // Compare before any allocation: a hostile prefix must not size a buffer.
    if (static_cast<std::uint64_t>(length) > stream.size() - DigitCount) {
        throw EReadError(MsgStreamReadError);
    }
    const auto headerLength = static_cast<std::size_t>(length);
    header.assign(stream.substr(DigitCount, headerLength));
    return DigitCount + headerLength;
}

void ReadStreamTextHeader(std::string& stream, std::string& header) {
    // The explicit view selects the other overload; passing the string itself would call this
    // function again without end. If the read throws, stream is unchanged but header may already
    // be empty. The two must be different strings, since header is cleared while stream is still
    // being read.
    const std::size_t used = ReadStreamTextHeader(std::string_view(stream), header);
    stream.erase(0, used);
}

// Accepts leading spaces, one sign and then decimal digits, or hex digits after "$" or "0x".
// Anything behind the number, even a space, throws EConvertError.
std::int64_t TextToInt64(std::string_view text) {
    auto fail = [&text]() { throw EConvertError(detail::InvalidIntegerText(text)); };
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && text[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Catches an empty text as well as a bare sign or hex prefix.
    if (i >= text.size()) fail();
    std::uint64_t value = 0;
    if (hex) {
        if (text.size() - i > 16) {
            // Leading zeros aside, more than 16 digits cannot fit.
            while (i < text.size() && text[i] == '0' && text.size() - i > 16)
                ++i;
            if (text.size() - i > 16) fail();
        }
        for (; i < text.size(); ++i) {
            const int digit = HexValue(text[i]);
            if (digit < 0) fail();
            value = (value << 4) | static_cast<std::uint64_t>(digit);
        }
        // Hexadecimal reads the 64-bit pattern, so $FFFFFFFFFFFFFFFF is -1.
        const auto pattern = static_cast<std::int64_t>(value);
        // Negates in unsigned arithmetic, where wrapping is defined, so "-$1" gives -1.
        return negative ? static_cast<std::int64_t>(0 - value) : pattern;
    }
    // The negative side reaches one further, so the lowest 64-bit value can be read.
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') fail();
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, since the product could wrap unnoticed. With
        // 922337203685477580 read so far, a positive number may go on with 7 but not with 8.
        if (value > (limit - digit) / 10) fail();
        value = value * 10 + digit;
    }
    // The lowest value is returned by name, because its magnitude has no positive counterpart in a
    // signed 64-bit integer that could be negated.
    if (negative)
        return value == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

bool ParseHostPortURL(std::string_view text, std::string& host, int& port, bool& tls) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(':', from);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(from));
            break;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    // An address without a port, or one with more colons such as a literal IPv6 host, is turned
    // down with false instead of an exception.
    if (parts.size() != 3) return false;
    // The whole third part must be a number, so a path behind the port throws.
    const std::int64_t value = TextToInt64(parts[2]);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw EConvertError(detail::InvalidIntegerText(parts[2]));
    }
    tls = parts[0].size() == 3 && StartsTextCI(parts[0], "WSS");
    // Removes the two slashes left over from "://", and others in this part as well.
    host = ReplaceAllText(parts[1], "/", "");
    port = static_cast<int>(value);
    return true;
}

void AppendBytes(std::string_view source, std::string& destination) {
    destination.append(source);
}

// TqvtDelimitedStringList

std::string TqvtDelimitedStringList::DelimitedText() const {
    // Without quotes a single empty item would read the same as an empty list; SetDelimitedText
    // turns the two quotes back into one empty item.
    if (FItems.size() == 1 && FItems.front().empty()) return "\"\"";
    std::string out;
    for (std::size_t n = 0; n < FItems.size(); ++n) {
        const std::string& item = FItems[n];
        if (n > 0) out += ',';
        // Items without a comma or quote go out unchanged, blanks included, because the reader
        // does not split at blanks.
        if (item.find_first_of(",\"") == std::string::npos) {
            out += item;
            continue;
        }
        out += '"';
        for (char c : item) {
            // A quote inside the item is doubled, so a"b is written as "a""b".
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

// Replaces the list with the items of text, the reverse of DelimitedText: a,"b,c", gives a, then
// b,c and an empty item. The text must not point into the list's own items, as they are cleared
// first.
void TqvtDelimitedStringList::SetDelimitedText(std::string_view text) {
    FItems.clear();
    std::size_t at = 0;
    while (at < text.size()) {
        std::string item;
        if (text[at] == '"') {
            // Quoted item: up to the closing quote, "" standing for one quote.
            // A quote never closed takes the rest of the text.
            ++at;
            while (at < text.size()) {
                if (text[at] == '"') {
                    if (at + 1 < text.size() && text[at + 1] == '"') {
                        item += '"';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                item += text[at++];
            }
        } else {
            // Without a further comma, find returns npos and the minimum makes the item run to the
            // end of the text.
            const std::size_t end = std::min(text.find(',', at), text.size());
            item.assign(text.substr(at, end - at));
            at = end;
        }
        FItems.push_back(std::move(item));
        // A closing quote followed by something other than a comma simply starts the next item, so
        // "a"b gives a and b.
        if (at < text.size() && text[at] == ',') {
            ++at;
            // A trailing comma ends with an empty last item.
            if (at == text.size()) FItems.emplace_back();
        }
    }
}

// The reference points into the list and must not be kept across a change to it.
const std::string& TqvtDelimitedStringList::operator[](std::size_t index) const {
    if (index >= FItems.size()) {
        throw EListError(detail::FormatText(MsgListIndexOutOfBounds, static_cast<int>(index)));
    }
    return FItems[index];
}

// Later items move down by one, so a loop that deletes while counting upwards has to allow for
// that.
void TqvtDelimitedStringList::Delete(std::size_t index) {
    if (index >= FItems.size()) {
        throw EListError(detail::FormatText(MsgListIndexOutOfBounds, static_cast<int>(index)));
    }
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
}

// Compares with case, unlike IndexOfName, and returns the first of several equal items or -1.
std::ptrdiff_t TqvtDelimitedStringList::IndexOf(std::string_view item) const {
    for (std::size_t n = 0; n < FItems.size(); ++n) {
        if (FItems[n] == item) return static_cast<std::ptrdiff_t>(n);
    }
    return -1;
}

std::ptrdiff_t TqvtDelimitedStringList::IndexOfName(std::string_view name) const {
    for (std::size_t n = 0; n < FItems.size(); ++n) {
        const std::string_view item = FItems[n];
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        // The first "=" must sit exactly where name ends, so "Host" finds "host=x" but not
        // "hostname=x".
        if (eq == name.size() && StartsTextCI(item, name)) return static_cast<std::ptrdiff_t>(n);
    }
    return -1;
}

// Returns what follows the first "=", so "a=b=c" gives "b=c". An item without one gives an empty
// string, and a bad index throws through operator[].
std::string TqvtDelimitedStringList::ValueFromIndex(std::size_t index) const {
    const std::string& item = (*this)[index];
    const std::size_t eq = item.find('=');
    return eq == std::string::npos ? std::string() : item.substr(eq + 1);
}

}  // namespace qvt
