// Small stateless routines shared by every layer: identity texts, Base64 and
// hex conversions, lenient UTF-8 decoding, wildcard and substring tests, the
// comma-delimited string list and the length-prefixed text header of binary
// payloads. Byte buffers ("streams") are std::string holding raw bytes; text is
// UTF-8. Everything here is reentrant and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

/// Every occurrence of `oldText` replaced by `newText`, case-sensitive. An
/// empty `oldText` leaves the text unchanged.
[[nodiscard]] std::string ReplaceAllText(std::string_view text, std::string_view oldText,
                                         std::string_view newText);

/**
 * A new identity text: a random (version 4) GUID from 16 bytes of the secure
 * generator, as 32 upper-case hexadecimal characters without braces or dashes.
 * Throws `TqvtWSException` when the generator fails; never returns a weak id.
 */
[[nodiscard]] std::string NewGuidText();
/// The 16 bytes of such a GUID, kept where its text is seldom needed.
using TGuidBytes = std::array<unsigned char, 16>;
[[nodiscard]] TGuidBytes NewGuidBytes();
/// The text of `aBytes`, as `NewGuidText` writes it.
[[nodiscard]] std::string GuidText(const TGuidBytes& aBytes);

/// Base64 (standard alphabet, "=" padding, no line breaks) of the bytes.
[[nodiscard]] std::string EncodeBase64Text(std::string_view text);

/**
 * Base64 decoded, one byte per decoded octet. Characters after the last
 * complete group of four are ignored; decoding stops at the first group that
 * holds a character outside the alphabet or misplaced padding, keeping what
 * was decoded before it.
 */
[[nodiscard]] std::string DecodeBase64Text(std::string_view text);

/// The hex digits read as bytes (an odd last digit is ignored), Base64-encoded.
/// Throws `EConvertError` at the first pair that is not hexadecimal.
[[nodiscard]] std::string HexToBase64(std::string_view hex);

/// `hex.size() / 2` bytes, each from two hex digits (either case). Throws
/// `EConvertError` ("'$XY' is not a valid integer value") at the first bad pair.
[[nodiscard]] std::string HexToBytes(std::string_view hex);

/// Same bytes as `HexToBytes`: one character of code 0-255 per pair.
[[nodiscard]] std::string HexToText(std::string_view hex);

/// The bytes decoded as UTF-8 and re-encoded; every ill-formed sequence (maximal
/// subpart) becomes U+FFFD. Never throws on input; no strict validation.
[[nodiscard]] std::string BytesToUTF8Text(std::string_view bytes);

/// The stream keeps only its last `count` bytes (all of them when shorter).
void KeepStreamTail(std::string& stream, std::size_t count);

/// `sub` occurs in `text`, ASCII letters compared without regard to case. An
/// empty `sub` is never found.
[[nodiscard]] bool ContainsTextCI(std::string_view text, std::string_view sub);
/// `text` begins with `sub`, ASCII letters compared without regard to case; an
/// empty `sub` begins every text.
[[nodiscard]] bool StartsTextCI(std::string_view text, std::string_view sub);
/// `a` and `b` are the same text, ASCII letters compared without regard to case.
[[nodiscard]] bool SameTextCI(std::string_view a, std::string_view b);

/**
 * Wildcard match without regard to (ASCII) case, one UTF-8 character per
 * position: "*" any run (also empty), "?" exactly one character, "[set]" one
 * character of the set, where "a-z" is a range and a leading "!" negates.
 * Throws `EMaskError` for a malformed mask (a "[" never closed, a range with
 * no upper end); the position in the message counts bytes from 1.
 */
[[nodiscard]] bool MatchesMaskText(std::string_view text, std::string_view mask);

/**
 * Puts the length-prefixed header in front of the stream: ten ASCII digits
 * (the header's byte count L, zero-padded), the header's UTF-8 bytes, then the
 * previous content. Throws std::length_error for a header of 2^31 bytes or
 * more, which the ten digits could not be read back as.
 */
void WriteStreamTextHeader(std::string_view header, std::string& stream);

/**
 * Takes the length-prefixed header off the stream. L is read from the first
 * ten bytes: leading blanks, one sign, then decimal digits up to the first
 * non-digit. When L <= 0 the header is empty and the stream is unchanged;
 * otherwise the header is bytes 10 .. 10+L-1 and the stream keeps what
 * follows. Throws `EReadError` when the stream is shorter than 10 or 10+L
 * bytes; the header is then empty and the stream unchanged.
 */
void ReadStreamTextHeader(std::string& stream, std::string& header);
/// The same on a view: returns how many bytes the prefix and header take
/// (0 when L <= 0); the bytes after them are the rest of the stream.
std::size_t ReadStreamTextHeader(std::string_view stream, std::string& header);

/**
 * Integer parsing: optional leading blanks, one sign, then decimal digits, or
 * hexadecimal digits behind "$" or "0x" (up to 16, read as a 64-bit pattern).
 * Throws `EConvertError` quoting the whole text for anything else, including
 * trailing characters and values out of the 64-bit range.
 */
[[nodiscard]] std::int64_t TextToInt64(std::string_view text);

/**
 * Splits "scheme:host:port" at every ":". With exactly three parts: `tls` is
 * true when the scheme is "wss" (any case), `host` is the second part without
 * any "/", `port` the third part as an integer, and the result is true
 * (`EConvertError` when the port is not a 32-bit integer). Any other number
 * of parts returns false and leaves the outputs untouched.
 */
[[nodiscard]] bool ParseHostPortURL(std::string_view text, std::string& host, int& port, bool& tls);

/// Appends `source` to `destination`.
void AppendBytes(std::string_view source, std::string& destination);

/**
 * A list of texts joined and split at commas. Reading `DelimitedText` splits
 * only at commas (blanks stay inside items); an item that begins with a double
 * quote is read up to its closing quote, a doubled quote standing for one.
 * Writing it quotes only items that contain a comma or a double quote; a list
 * of one empty item is written as two quotes. Not thread-safe.
 */
class TqvtDelimitedStringList {
public:
    TqvtDelimitedStringList() = default;
    explicit TqvtDelimitedStringList(std::string_view delimitedText) {
        SetDelimitedText(delimitedText);
    }

    [[nodiscard]] std::string DelimitedText() const;
    /// Replaces the items by those of `text`; an empty text gives no item.
    void SetDelimitedText(std::string_view text);

    [[nodiscard]] std::size_t Count() const { return FItems.size(); }
    /// The item at `index`; throws `EListError` outside the list.
    [[nodiscard]] const std::string& operator[](std::size_t index) const;
    [[nodiscard]] const std::vector<std::string>& Items() const { return FItems; }

    void Add(std::string item) { FItems.push_back(std::move(item)); }
    /// Removes the item at `index`; throws `EListError` outside the list.
    void Delete(std::size_t index);
    void Clear() { FItems.clear(); }

    /// Position of the first item equal to `item` (exact case), or -1.
    [[nodiscard]] std::ptrdiff_t IndexOf(std::string_view item) const;
    /// Position of the first "name=value" item whose name equals `name`
    /// without regard to ASCII case, or -1.
    [[nodiscard]] std::ptrdiff_t IndexOfName(std::string_view name) const;
    /// The text after the first "=" of the item at `index` (empty without one).
    [[nodiscard]] std::string ValueFromIndex(std::size_t index) const;

private:
    std::vector<std::string> FItems;
};

namespace detail {

/// printf-style formatting into a std::string (the library's message texts).
[[nodiscard]] std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// `MsgInvalidInteger` with `text` quoted.
[[nodiscard]] std::string InvalidIntegerText(std::string_view text);

/// `text` without the blanks and tabs at either end (RFC 9110 §5.6.3 OWS).
[[nodiscard]] std::string_view TrimBlanks(std::string_view text);

}  // namespace detail

}  // namespace qvt
