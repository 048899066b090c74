#include "core/codec/qvtJSON.h"

#include "core/codec/qvtJSON_Check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace qvt {
namespace detail {

namespace {

constexpr bool IsBlank(char c) {
    return c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}
constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
constexpr char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// A string value written as it stands, so that JSON text can be embedded;
/// only real JSON is: a text that merely starts like it (a client's message,
/// say) would otherwise corrupt the document it is written into.
bool IsRawJSON(const std::string& value) {
    return !value.empty() && (value.front() == '{' || value.front() == '[') && IsJSONText(value);
}

void AppendCodeUnit(std::string& out, std::uint32_t unit) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += Hex[(unit >> static_cast<unsigned>(shift)) & 0xFU];
    }
}

/**
 * Decodes one UTF-8 sequence at `text[i]` (a byte of 0x80 or more). Returns
 * the bytes consumed; overlong forms, surrogates, values above U+10FFFF and
 * truncated sequences give U+FFFD for their first byte alone.
 */
std::size_t DecodeUTF8(std::string_view text, std::size_t i, std::uint32_t& codePoint) {
    const auto byteAt = [&](std::size_t k) -> std::uint32_t {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0U;
    };
    const auto isTail = [](std::uint32_t b) { return (b & 0xC0U) == 0x80U; };
    const std::uint32_t lead = byteAt(i);
    codePoint = 0xFFFD;
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (!isTail(byteAt(i + 1))) return 1;
        codePoint = ((lead & 0x1FU) << 6) | (byteAt(i + 1) & 0x3FU);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const std::uint32_t b1 = byteAt(i + 1);
        const std::uint32_t low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        const std::uint32_t high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        if (b1 < low || b1 > high || !isTail(byteAt(i + 2))) return 1;
        codePoint = ((lead & 0x0FU) << 12) | ((b1 & 0x3FU) << 6) | (byteAt(i + 2) & 0x3FU);
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const std::uint32_t b1 = byteAt(i + 1);
        const std::uint32_t low = lead == 0xF0 ? 0x90 : 0x80;
        const std::uint32_t high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        if (b1 < low || b1 > high || !isTail(byteAt(i + 2)) || !isTail(byteAt(i + 3))) return 1;
        codePoint = ((lead & 0x07U) << 18) | ((b1 & 0x3FU) << 12) | ((byteAt(i + 2) & 0x3FU) << 6) |
                    (byteAt(i + 3) & 0x3FU);
        return 4;
    }
    return 1;
}

/// Whether a byte must be escaped inside a JSON string (RFC 8259 §7).
constexpr bool NeedsEscape(char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// The writer looks through every name and value it writes, and most need no
// escape: eight bytes at a time keeps that look from costing more than the copy.
constexpr std::uint64_t EachByte = 0x0101010101010101ULL;
constexpr std::uint64_t HighBits = 0x8080808080808080ULL;

/// The high bit of some byte is set when that byte of `word` is below `limit`
/// (at most 0x80); none is set when no byte is.
constexpr std::uint64_t BytesBelow(std::uint64_t word, std::uint64_t limit) {
    return (word - EachByte * limit) & ~word & HighBits;
}

/// `NeedsEscape` for any of the eight bytes of `word`.
constexpr bool WordNeedsEscape(std::uint64_t word) {
    return (BytesBelow(word ^ (EachByte * '"'), 1) | BytesBelow(word ^ (EachByte * '\\'), 1) |
            BytesBelow(word, 0x20)) != 0;
}

template <class T>
T Load(const char* at) {
    T word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

/// Whether any byte of `text` must be escaped.
bool HasByteToEscape(std::string_view text) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    if (size < sizeof(std::uint32_t)) {
        return std::any_of(text.begin(), text.end(), NeedsEscape);
    }
    if (size < sizeof(std::uint64_t)) {
        // Two words of four that overlap cover the whole text.
        const std::uint64_t word = (std::uint64_t{Load<std::uint32_t>(data)} << 32) |
                                   Load<std::uint32_t>(data + size - sizeof(std::uint32_t));
        return WordNeedsEscape(word);
    }
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= size; at += sizeof(std::uint64_t)) {
        if (WordNeedsEscape(Load<std::uint64_t>(data + at))) return true;
    }
    // The last word overlaps the one before: the tail needs no loop of its own.
    return at < size && WordNeedsEscape(Load<std::uint64_t>(data + size - sizeof(std::uint64_t)));
}

/**
 * Appends a stored name or string value as the content between two quotes.
 * Values are kept in their escaped form, as the reader hands them on, so one
 * that is string content already goes as it stands; any other (a quote, a
 * stray backslash, a control character) is escaped, so that the text reads
 * back with every member instead of ending its string early.
 */
void AppendStringContent(std::string& out, std::string_view text) {
    if (!HasByteToEscape(text) || IsJSONStringContent(text)) {
        out += text;
        return;
    }
    AppendJSONEscaped(out, text);
}

template <class T>
std::string FormatNumber(T value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

constexpr std::uint32_t Replacement = 0xFFFD;

void AppendUTF8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

/// The four hex digits at `at` as a code unit; false when there are not four.
bool HexUnit(std::string_view text, std::size_t at, std::uint32_t& unit) {
    if (at + 4 > text.size()) return false;
    unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        unit = (unit << 4) | digit;
    }
    return true;
}

}  // namespace

void AppendJSONEscaped(std::string& aOut, std::string_view aText) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    for (const char c : aText) {
        if (!NeedsEscape(c)) {
            aOut += c;
            continue;
        }
        aOut += '\\';
        switch (c) {
            case '"':
            case '\\':
                aOut += c;
                break;
            case '\b':
                aOut += 'b';
                break;
            case '\t':
                aOut += 't';
                break;
            case '\n':
                aOut += 'n';
                break;
            case '\f':
                aOut += 'f';
                break;
            case '\r':
                aOut += 'r';
                break;
            default:
                aOut += "u00";
                aOut += Hex[(static_cast<unsigned char>(c) >> 4) & 0xFU];
                aOut += Hex[static_cast<unsigned char>(c) & 0xFU];
        }
    }
}

std::string EscapeJSONText(std::string_view aText) {
    std::string out;
    out.reserve(aText.size());
    std::size_t i = 0;
    while (i < aText.size()) {
        const char c = aText[i];
        const auto code = static_cast<unsigned char>(c);
        if (code >= 0x80) {
            std::uint32_t codePoint = 0;
            i += DecodeUTF8(aText, i, codePoint);
            if (codePoint >= 0x10000) {
                // Outside the BMP: two UTF-16 code units, a surrogate pair.
                codePoint -= 0x10000;
                AppendCodeUnit(out, 0xD800 + (codePoint >> 10));
                AppendCodeUnit(out, 0xDC00 + (codePoint & 0x3FFU));
            } else {
                AppendCodeUnit(out, codePoint);
            }
            continue;
        }
        ++i;
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '/':
                out += "\\/";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (code < 32) {
                    AppendCodeUnit(out, code);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string UnescapeJSONText(std::string_view aText) {
    if (aText.find('\\') == std::string_view::npos) return std::string(aText);
    std::string out;
    out.reserve(aText.size());
    std::size_t i = 0;
    while (i < aText.size()) {
        const char c = aText[i];
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= aText.size()) {
            AppendUTF8(out, Replacement);
            break;
        }
        const char kind = aText[i + 1];
        i += 2;
        switch (kind) {
            case '"':
            case '\\':
            case '/':
                out += kind;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!HexUnit(aText, i, unit)) {
                    AppendUTF8(out, Replacement);
                    break;
                }
                i += 4;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // RFC 8259 §7: a character outside the BMP is a surrogate pair.
                    std::uint32_t low = 0;
                    if (i + 1 < aText.size() && aText[i] == '\\' && aText[i + 1] == 'u' &&
                        HexUnit(aText, i + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
                        i += 6;
                        AppendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    } else {
                        AppendUTF8(out, Replacement);
                    }
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    AppendUTF8(out, Replacement);
                } else {
                    AppendUTF8(out, unit);
                }
                break;
            }
            default:
                AppendUTF8(out, Replacement);
        }
    }
    return out;
}

/**
 * The lenient reader. It works on positions in the caller's text and copies
 * only token texts. Every construct returns false on malformed text; its
 * caller then gives up as well, so a fault ends the whole read and the
 * members appended before it stay. Nesting is bounded by `MaxDepth`, so
 * hostile input cannot exhaust the stack.
 */
class TJSONReader {
public:
    explicit TJSONReader(std::string_view text) : FText(text) {}

    void ReadDocument(TqvtJSON& doc) {
        if (!FText.empty() && FText.front() == '[') {
            doc.FIsArray = true;
            static_cast<void>(ReadArray(doc, 1));
        } else {
            static_cast<void>(ReadObject(doc, 1));
        }
    }

private:
    void SkipBlanks() {
        while (FPos < FText.size()) {
            const char c = FText[FPos];
            if (IsBlank(c)) {
                ++FPos;
            } else if (c == '#') {
                const auto lineFeed = FText.find('\n', FPos);
                FPos = lineFeed == std::string_view::npos ? FText.size() : lineFeed + 1;
            } else {
                break;
            }
        }
    }

    bool Eat(char c) {
        SkipBlanks();
        if (FPos < FText.size() && FText[FPos] == c) {
            ++FPos;
            return true;
        }
        return false;
    }

    bool ReadObject(TqvtJSON& doc, std::size_t depth) {
        if (!Eat('{')) return false;
        for (;;) {
            if (Eat('}')) return true;
            const std::size_t start = FPos;
            std::string_view name;
            if (!ReadString(name) || !Eat(':') || !ReadValue(doc, name, depth)) {
                FPos = start;
                return false;
            }
            // The comma between members is optional.
            static_cast<void>(Eat(','));
        }
    }

    bool ReadArray(TqvtJSON& doc, std::size_t depth) {
        if (!Eat('[')) return false;
        for (;;) {
            if (Eat(']')) return true;
            const std::size_t start = FPos;
            if (!ReadValue(doc, {}, depth)) {
                FPos = start;
                return false;
            }
            static_cast<void>(Eat(','));
        }
    }

    bool ReadValue(TqvtJSON& doc, std::string_view name, std::size_t depth) {
        SkipBlanks();
        if (FPos >= FText.size()) return false;
        std::string_view token;
        switch (FText[FPos]) {
            case '"':
                if (!ReadString(token)) return false;
                Append(doc, name, token, qvtJSONString);
                return true;
            case '+':
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                if (!ReadNumber(token)) return false;
                Append(doc, name, token, qvtJSONNumber);
                return true;
            case 'f':
            case 'F':
                return ReadWord(doc, name, "false", qvtJSONBoolean);
            case 't':
            case 'T':
                return ReadWord(doc, name, "true", qvtJSONBoolean);
            case 'n':
            case 'N':
                return ReadWord(doc, name, "null", qvtJSONNull);
            case '[':
            case '{': {
                if (depth >= TqvtJSON::MaxDepth) return false;
                const bool isArray = FText[FPos] == '[';
                // The member is in place before its content is read, so a
                // fault inside keeps what was read of it.
                auto& member = Append(doc, name, {}, isArray ? qvtJSONList : qvtJSONObject);
                auto child = std::make_shared<TqvtJSON>();
                member.FJSONObject = child;
                if (isArray) {
                    child->FIsArray = true;
                    return ReadArray(*child, depth + 1);
                }
                return ReadObject(*child, depth + 1);
            }
            default:
                return false;
        }
    }

    /**
     * The raw text between the quotes; escapes stay as written. A backslash
     * skips the next character (\u four more).
     */
    bool ReadString(std::string_view& out) {
        SkipBlanks();
        if (FPos >= FText.size() || FText[FPos] != '"') return false;
        const std::size_t first = FPos + 1;
        std::size_t i = first;
        while (i < FText.size()) {
            const char c = FText[i];
            if (c == '"') {
                out = FText.substr(first, i - first);
                FPos = i + 1;
                return true;
            }
            if (c != '\\') {
                ++i;
                continue;
            }
            // An escaped quote is always content, also before a comma or a
            // closing bracket: browsers send "say \"hi\", ok" and the rest of
            // their message must not be cut off.
            i += (i + 1 < FText.size() && FText[i + 1] == 'u') ? 6U : 2U;
        }
        return false;
    }

    /// Optional sign, digits, optionally a point and digits, optionally an
    /// exponent: e or E, optional sign, digits.
    bool ReadNumber(std::string_view& out) {
        std::size_t i = FPos;
        const auto digits = [&] {
            const std::size_t from = i;
            while (i < FText.size() && IsDigit(FText[i]))
                ++i;
            return i > from;
        };
        if (i < FText.size() && (FText[i] == '+' || FText[i] == '-')) ++i;
        if (!digits()) return false;
        if (i < FText.size() && FText[i] == '.') {
            ++i;
            if (!digits()) return false;
        }
        if (i < FText.size() && (FText[i] == 'e' || FText[i] == 'E')) {
            ++i;
            if (i < FText.size() && (FText[i] == '+' || FText[i] == '-')) ++i;
            if (!digits()) return false;
        }
        out = FText.substr(FPos, i - FPos);
        FPos = i;
        return true;
    }

    /// A word compared without regard to case; stored in lower case.
    bool ReadWord(TqvtJSON& doc, std::string_view name, std::string_view word, TqvtJSONtype type) {
        if (FText.size() - FPos < word.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (LowerAscii(FText[FPos + k]) != word[k]) return false;
        }
        FPos += word.size();
        Append(doc, name, word, type);
        return true;
    }

    static TqvtObjectJSON& Append(TqvtJSON& doc, std::string_view name, std::string_view value,
                                  TqvtJSONtype type) {
        auto member = std::make_shared<TqvtObjectJSON>();
        member->FName = name;
        member->FValue = value;
        member->FJSONType = type;
        auto& result = *member;
        doc.FData.push_back(std::move(member));
        return result;
    }

    std::string_view FText;
    std::size_t FPos = 0;
};

/**
 * Writes into one buffer, so nested documents are not copied once per
 * level. Members and documents of other classes are written through their
 * interfaces.
 */
struct TJSONWriter {
    /// Also used by lookups: compares without copying the library's own names.
    static bool HasName(const IqvtObjectJSON& member, const std::string& name) {
        if (const auto* own = dynamic_cast<const TqvtObjectJSON*>(&member)) {
            return own->FName == name;
        }
        return member.GetName() == name;
    }

    static bool IsWritten(TqvtJSONtype type) {
        return type != qvtJSONUndefined && type <= qvtJSONNull;
    }

    static void Document(std::string& out, const IqvtJSON& doc) {
        const auto* own = dynamic_cast<const TqvtJSON*>(&doc);
        if (own == nullptr) {
            out += doc.GetText();
            return;
        }
        out += own->FIsArray ? '[' : '{';
        Members(out, doc, own->FIsArray);
        out += own->FIsArray ? ']' : '}';
    }

    static void Members(std::string& out, const IqvtJSON& doc, bool asItems) {
        bool first = true;
        const auto emit = [&](const std::shared_ptr<IqvtObjectJSON>& member) {
            if (!member || !IsWritten(member->GetJSONType())) return;
            if (!first) out += ',';
            first = false;
            Member(out, *member, asItems);
        };
        if (const auto* own = dynamic_cast<const TqvtJSON*>(&doc)) {
            for (const auto& member : own->FData)
                emit(member);
        } else {
            for (std::size_t i = 0; i < doc.GetCount(); ++i)
                emit(doc.GetItem(i));
        }
    }

    static void NamePrefix(std::string& out, const std::string& name) {
        out += '"';
        AppendStringContent(out, name);
        out += "\":";
    }

    static void Member(std::string& out, IqvtObjectJSON& member, bool asItem) {
        auto* own = dynamic_cast<TqvtObjectJSON*>(&member);
        const TqvtJSONtype type = member.GetJSONType();
        std::string foreignName;
        std::string foreignValue;
        const std::string& name = own ? own->FName : (foreignName = member.GetName());
        // Lists too are named by where they stand, not by whether the name is
        // empty: a named list inside an array, or an unnamed one in an object,
        // would otherwise make text that no reader accepts.
        if (!asItem) NamePrefix(out, name);
        if (type == qvtJSONList) {
            out += '[';
            const auto child = own ? own->FJSONObject : member.GetJSONObject();
            if (child) Members(out, *child, true);
            out += ']';
            return;
        }
        if (type == qvtJSONObject) {
            const auto child = own ? own->FJSONObject : member.GetJSONObject();
            if (child) {
                Document(out, *child);
            } else {
                out += "{}";
            }
            return;
        }
        const std::string& value = own ? own->FValue : (foreignValue = member.GetValue());
        switch (type) {
            case qvtJSONString:
                // Embedded JSON, and a value that is a whole JSON string with
                // its quotes, go as they stand.
                if ((own != nullptr && !own->FQuoted) ||
                    (!value.empty() && value.front() == '"' && IsJSONText(value))) {
                    out += value;
                } else {
                    out += '"';
                    AppendStringContent(out, value);
                    out += '"';
                }
                break;
            case qvtJSONNumber:
                // A decimal comma from a locale-formatted text becomes a point.
                for (const char c : value)
                    out += c == ',' ? '.' : c;
                break;
            default:
                out += value;
        }
    }
};

}  // namespace detail

namespace {

std::mutex& FactoryLock() {
    static std::mutex lock;
    return lock;
}

TqvtJSONFactory& Factory() {
    static TqvtJSONFactory factory = [] { return std::make_shared<TqvtJSON>(); };
    return factory;
}

}  // namespace

// ---- TqvtJSON ----

std::shared_ptr<IqvtObjectJSON> TqvtJSON::GetNode(const std::string& aName) const {
    for (const auto& member : FData) {
        if (member && detail::TJSONWriter::HasName(*member, aName)) return member;
    }
    return nullptr;
}

void TqvtJSON::SetNode(const std::string& aName, std::shared_ptr<IqvtObjectJSON> aValue) {
    if (!aValue) return;
    for (auto& member : FData) {
        if (member && detail::TJSONWriter::HasName(*member, aName)) {
            member = std::move(aValue);
            return;
        }
    }
}

std::shared_ptr<IqvtObjectJSON> TqvtJSON::GetItem(std::size_t i) const {
    return i < FData.size() ? FData[i] : nullptr;
}

void TqvtJSON::SetItem(std::size_t i, std::shared_ptr<IqvtObjectJSON> aValue) {
    if (aValue && i < FData.size()) FData[i] = std::move(aValue);
}

std::shared_ptr<IqvtObjectJSON> TqvtJSON::AddMember(const std::string& aName, std::string aValue,
                                                    TqvtJSONtype aType) {
    const std::string name = FEscapeStrings ? detail::EscapeJSONText(aName) : aName;
    if (auto existing = GetNode(name)) {
        // Only the value changes; the member keeps its type and place.
        if (auto* own = dynamic_cast<TqvtObjectJSON*>(existing.get());
            own != nullptr && aType == qvtJSONString) {
            own->FQuoted = !detail::IsRawJSON(aValue);
        }
        existing->SetValue(aValue);
        return existing;
    }
    auto member = std::make_shared<TqvtObjectJSON>();
    member->FName = name;
    member->FJSONType = aType;
    if (aType == qvtJSONObject || aType == qvtJSONList) {
        auto child = std::make_shared<TqvtJSON>();
        child->Read(aValue);
        member->FJSONObject = std::move(child);
    } else {
        member->FQuoted = !(aType == qvtJSONString && detail::IsRawJSON(aValue));
        member->FValue = std::move(aValue);
    }
    FData.push_back(member);
    return member;
}

std::shared_ptr<IqvtObjectJSON> TqvtJSON::AddPair(const std::string& aName,
                                                  const std::string& aValue) {
    return AddMember(aName, FEscapeStrings ? detail::EscapeJSONText(aValue) : aValue,
                     qvtJSONString);
}

std::shared_ptr<IqvtObjectJSON> TqvtJSON::AddPair(const std::string& aName, std::int32_t aValue) {
    return AddMember(aName, detail::FormatNumber(aValue), qvtJSONNumber);
}

std::shared_ptr<IqvtObjectJSON> TqvtJSON::AddPair(const std::string& aName, std::int64_t aValue) {
    return AddMember(aName, detail::FormatNumber(aValue), qvtJSONNumber);
}

std::shared_ptr<IqvtObjectJSON> TqvtJSON::AddPair(const std::string& aName, double aValue) {
    // JSON has no NaN or infinity; null keeps the document readable.
    return AddMember(aName, std::isfinite(aValue) ? detail::FormatNumber(aValue) : "null",
                     qvtJSONNumber);
}

std::shared_ptr<IqvtObjectJSON> TqvtJSON::AddPair(const std::string& aName, bool aValue) {
    return AddMember(aName, aValue ? "true" : "false", qvtJSONBoolean);
}

std::shared_ptr<IqvtObjectJSON> TqvtJSON::AddObject(const std::string& aName,
                                                    const std::string& aValue) {
    return AddMember(aName, aValue, qvtJSONObject);
}

std::shared_ptr<IqvtObjectJSON> TqvtJSON::AddArray(const std::string& aName,
                                                   const std::string& aValue) {
    return AddMember(aName, aValue, qvtJSONList);
}

void TqvtJSON::Read(std::string_view aText) {
    Clear();
    FIsArray = false;
    detail::TJSONReader(aText).ReadDocument(*this);
}

std::string TqvtJSON::GetText() const {
    std::string out;
    WriteTo(out);
    return out;
}

void TqvtJSON::WriteTo(std::string& out) const {
    detail::TJSONWriter::Document(out, *this);
}

// ---- TqvtObjectJSON ----

std::shared_ptr<IqvtJSON> TqvtObjectJSON::GetJSONObject() {
    if (!FJSONObject) FJSONObject = std::make_shared<TqvtJSON>();
    return FJSONObject;
}

std::shared_ptr<IqvtObjectJSON> TqvtObjectJSON::GetNode(const std::string& aName) const {
    return FJSONObject ? FJSONObject->GetNode(aName) : nullptr;
}

void TqvtObjectJSON::SetNode(const std::string& aName, std::shared_ptr<IqvtObjectJSON> aValue) {
    if (FJSONObject) FJSONObject->SetNode(aName, std::move(aValue));
}

std::shared_ptr<IqvtObjectJSON> TqvtObjectJSON::GetItem(std::size_t i) const {
    return FJSONObject ? FJSONObject->GetItem(i) : nullptr;
}

void TqvtObjectJSON::SetItem(std::size_t i, std::shared_ptr<IqvtObjectJSON> aValue) {
    if (FJSONObject) FJSONObject->SetItem(i, std::move(aValue));
}

std::string TqvtObjectJSON::GetValue() const {
    switch (FJSONType) {
        case qvtJSONObject:
            return FJSONObject ? FJSONObject->GetText() : "{}";
        case qvtJSONList:
            if (!FJSONObject) return "[]";
            FJSONObject->SetIsArray(true);
            return FJSONObject->GetText();
        default:
            return FValue;
    }
}

void TqvtObjectJSON::SetValue(const std::string& aValue) {
    if (FJSONType == qvtJSONObject || FJSONType == qvtJSONList) {
        GetJSONObject()->Read(aValue);
    } else {
        FValue = aValue;
    }
}

std::size_t TqvtObjectJSON::GetCount() const {
    return FJSONObject ? FJSONObject->GetCount() : 0;
}

// ---- factory ----

std::shared_ptr<IqvtJSON> GetJSONInstance() {
    TqvtJSONFactory factory = GetJSONFactory();
    return factory ? factory() : nullptr;
}

void SetJSONFactory(TqvtJSONFactory aFactory) {
    std::lock_guard guard(FactoryLock());
    Factory() = std::move(aFactory);
}

TqvtJSONFactory GetJSONFactory() {
    std::lock_guard guard(FactoryLock());
    return Factory();
}

}  // namespace qvt
