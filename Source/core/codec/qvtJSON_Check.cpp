#include "core/codec/qvtJSON_Check.h"

#include <cstddef>

#include "core/codec/qvtJSON.h"

namespace qvt::detail {

namespace {

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// A strict RFC 8259 checker over a text; it only moves a position on.
class TJSONChecker {
public:
    explicit TJSONChecker(std::string_view text) : FText(text) {}

    bool WholeText() {
        SkipBlanks();
        if (!Value(0)) return false;
        SkipBlanks();
        return FPos == FText.size();
    }

    /// String content up to the end of the text (no closing quote expected).
    bool StringContent() {
        while (FPos < FText.size()) {
            if (!ContentChar()) return false;
        }
        return true;
    }

private:
    [[nodiscard]] bool AtEnd() const { return FPos >= FText.size(); }
    [[nodiscard]] char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }

    void SkipBlanks() {
        // RFC 8259 §2: space, horizontal tab, line feed, carriage return.
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
            ++FPos;
        }
    }

    bool Literal(std::string_view word) {
        if (FText.substr(FPos, word.size()) != word) return false;
        FPos += word.size();
        return true;
    }

    bool Value(std::size_t depth) {
        switch (Peek()) {
            case '{':
                return Object(depth + 1);
            case '[':
                return Array(depth + 1);
            case '"':
                return String();
            case 't':
                return Literal("true");
            case 'f':
                return Literal("false");
            case 'n':
                return Literal("null");
            default:
                return Number();
        }
    }

    bool Object(std::size_t depth) { return Container(depth, '}', true); }
    bool Array(std::size_t depth) { return Container(depth, ']', false); }

    // The items of an object (each a key, ':' and a value) or an array,
    // separated by ',' up to `close`.
    bool Container(std::size_t depth, char close, bool keyed) {
        if (depth > TqvtJSON::MaxDepth) return false;
        ++FPos;
        SkipBlanks();
        if (Peek() == close) {
            ++FPos;
            return true;
        }
        for (;;) {
            SkipBlanks();
            if (keyed) {
                if (Peek() != '"' || !String()) return false;
                SkipBlanks();
                if (Peek() != ':') return false;
                ++FPos;
                SkipBlanks();
            }
            if (!Value(depth)) return false;
            SkipBlanks();
            if (Peek() == ',') {
                ++FPos;
                continue;
            }
            if (Peek() != close) return false;
            ++FPos;
            return true;
        }
    }

    bool String() {
        ++FPos;  // the opening quote
        while (!AtEnd()) {
            if (Peek() == '"') {
                ++FPos;
                return true;
            }
            if (!ContentChar()) return false;
        }
        return false;
    }

    /// One character or escape of string content; a bare quote is not content.
    bool ContentChar() {
        const char c = Peek();
        // RFC 8259 §7: quotation mark, reverse solidus and the control
        // characters (U+0000 to U+001F) must be escaped.
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
        ++FPos;
        if (c != '\\') return true;
        if (AtEnd()) return false;
        const char escape = FText[FPos++];
        switch (escape) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return true;
            case 'u':
                for (int i = 0; i < 4; ++i) {
                    if (!IsHexDigit(Peek())) return false;
                    ++FPos;
                }
                return true;
            default:
                return false;
        }
    }

    bool Digits() {
        const std::size_t start = FPos;
        while (IsDigit(Peek()))
            ++FPos;
        return FPos > start;
    }

    /// RFC 8259 §6: [ minus ] int [ frac ] [ exp ], no leading zeros.
    bool Number() {
        if (Peek() == '-') ++FPos;
        if (Peek() == '0') {
            ++FPos;
        } else if (!Digits()) {
            return false;
        }
        if (Peek() == '.') {
            ++FPos;
            if (!Digits()) return false;
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++FPos;
            if (Peek() == '+' || Peek() == '-') ++FPos;
            if (!Digits()) return false;
        }
        return true;
    }

    std::string_view FText;
    std::size_t FPos = 0;
};

}  // namespace

bool IsJSONText(std::string_view text) {
    return TJSONChecker(text).WholeText();
}

bool IsJSONStringContent(std::string_view text) {
    return TJSONChecker(text).StringContent();
}

}  // namespace qvt::detail
