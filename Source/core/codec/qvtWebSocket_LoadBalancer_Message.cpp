/*
 * Turns load-balancer messages into strings and back: a text envelope, a binary envelope and three
 * JSON reports. String values go out through WireText and come back through ValueText, which
 * undoes the escaping, while ReadObject parses the JSON for the readers. The text envelope insists
 * that its five routing members are present, whereas the binary envelope and the reports fall back
 * to defaults for absent ones. Both envelope readers fill a local object and assign it to the
 * target last, so a failed parse leaves the target as it was.
 */
#include "core/codec/qvtWebSocket_LoadBalancer_Message.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtJSON.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_UTF8.h"

namespace qvt {

namespace {

// Write pads to this width and Read cuts at it, so the two sides agree on where the JSON starts.
constexpr std::size_t LengthDigits = 3;
constexpr std::size_t StreamDigits = 10;  // the length prefix of a binary header

/// A string value as the document must hold it: escaped, and a leading { or
/// [ escaped too, so that the document never takes the value for embedded JSON.
std::string WireText(std::string_view text) {
    std::string out = detail::EscapeJSONText(text);
    if (!out.empty() && (out.front() == '{' || out.front() == '[')) {
        out.replace(0, 1, out.front() == '{' ? "\\u007B" : "\\u005B");
    }
    return out;
}

/// A member's value as text: strings unescaped, other values as written.
std::string ValueText(const IqvtObjectJSON& member) {
    // Only strings are unescaped; a number or Boolean comes back as its literal, which
    // MemberInteger and MemberBoolean then interpret.
    const std::string value = member.GetValue();
    return member.GetJSONType() == qvtJSONString ? detail::UnescapeJSONText(value) : value;
}

/// The member's text, or empty when `document` has no member `name`.
std::string MemberText(const TqvtJSON& document, const std::string& name) {
    // An absent member and an empty string look the same to the caller. Code that must tell them
    // apart asks GetNode itself, as the text envelope's Read does.
    const auto member = document.GetNode(name);
    return member ? ValueText(*member) : std::string();
}

// Compares text, so a JSON true and the string "true" both count. An absent member gives empty
// text and therefore false.
bool MemberBoolean(const TqvtJSON& document, const std::string& name) {
    return SameTextCI(MemberText(document, name), "true");
}

/// The member as a 32-bit integer, `fallback` when absent.
std::int32_t MemberInteger(const TqvtJSON& document, const std::string& name,
                           std::int32_t fallback) {
    // The number is parsed as 64 bits and then range-checked, so 2147483648 is refused instead of
    // wrapping to a negative value in the cast.
    const auto member = document.GetNode(name);
    if (!member) return fallback;
    const std::string text = ValueText(*member);
    const std::int64_t value = TextToInt64(text);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw EConvertError(detail::InvalidIntegerText(text));
    }
    return static_cast<std::int32_t>(value);
}

/// An object document read from `text`; an array reads as an empty object.
std::unique_ptr<TqvtJSON> ReadObject(std::string_view text) {
    auto document = std::make_unique<TqvtJSON>();
    document->Read(text);
    // Clearing an array leaves nothing for the later lookups to find: the text envelope then
    // rejects the message, while the other readers get their defaults.
    if (document->GetIsArray()) document->Clear();
    return document;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

/// The members that route a message, in the order both headers write them.
void AddRoutingFields(TqvtJSON& header, const std::string& guid, const std::string& channel,
                      const std::string& protocol, const std::string& include,
                      const std::string& exclude) {
    // Empty values are written too, because the text envelope's Read rejects a header that lacks
    // one of these five members.
    header.AddPair("guid", WireText(guid));
    header.AddPair("channel", WireText(channel));
    header.AddPair("protocol", WireText(protocol));
    header.AddPair("include", WireText(include));
    header.AddPair("exclude", WireText(exclude));
}

}  // namespace

// --- TqvtWSLoadBalancerMessage --------------------------------------------------

std::string TqvtWSLoadBalancerMessage::Write() const {
    TqvtJSON header;
    AddRoutingFields(header, Guid, Channel, Protocol, Include, Exclude);
    const std::string json = header.GetText();
    // The prefix counts UTF-16 units, not bytes: an emoji outside the basic plane takes four bytes
    // in UTF-8 but counts as two.
    const std::size_t length = Utf16Length(json);
    // This check has to precede the formatting. The digit buffer holds three characters and a
    // terminator, so a length of 1000 would be cut to "100" and announce the wrong header end.
    if (length > MaxHeaderLength) throw TqvtWSException(MsgLoadBalancerHeaderTooLong);
    char digits[LengthDigits + 1];
    // Zero padding keeps the prefix at a fixed width: a length of 87 becomes "087".
    std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(length));
    std::string out;
    out.reserve(LengthDigits + json.size() + Text.size());
    out.append(digits, LengthDigits).append(json).append(Text);
    return out;
}

void TqvtWSLoadBalancerMessage::Read(std::string_view aMessage) {
    const std::string_view digits = aMessage.substr(0, LengthDigits);
    // The size test comes first because substr returns a shorter view for a short message; it
    // guards both the indexing here and the substr below, which throws when its start lies past
    // the end.
    if (digits.size() < LengthDigits || !IsDigit(digits[0]) || !IsDigit(digits[1]) ||
        !IsDigit(digits[2])) {
        throw EConvertError(detail::InvalidIntegerText(digits));
    }
    // "087" gives 0 * 100 + 8 * 10 + 7 = 87.
    const auto length = static_cast<std::size_t>((digits[0] - '0') * 100 + (digits[1] - '0') * 10 +
                                                 (digits[2] - '0'));
    const std::string_view rest = aMessage.substr(LengthDigits);
    // Converts the announced UTF-16 count into a byte offset, since the view is cut in bytes. The
    // same offset later marks where the text begins.
    const std::size_t headerBytes = detail::Utf16PrefixBytes(rest, length);
    const std::string_view json = rest.substr(0, headerBytes);
    // A header cut short would hand part of the JSON to the text.
    if (Utf16Length(json) != length) throw TqvtWSException(MsgErrorDecodingMessage);

    const auto header = ReadObject(json);
    TqvtWSLoadBalancerMessage read;
    const std::pair<const char*, std::string*> members[] = {{"guid", &read.Guid},
                                                            {"channel", &read.Channel},
                                                            {"protocol", &read.Protocol},
                                                            {"include", &read.Include},
                                                            {"exclude", &read.Exclude}};
    for (const auto& [name, field] : members) {
        // Presence is what counts here: an empty value is accepted, a missing member fails the
        // whole message.
        const auto member = header->GetNode(name);
        if (!member) throw TqvtWSException(MsgErrorDecodingMessage);
        *field = ValueText(*member);
    }
    read.Text.assign(rest.substr(headerBytes));
    *this = std::move(read);
}

// --- TqvtWSLoadBalancerBinary ---------------------------------------------------

void TqvtWSLoadBalancerBinary::Write(std::string& aStream) const {
    // One non-default field is enough, so an empty Guid with only Size set still gets a JSON
    // header. With everything at its default, the empty Guid is written as the header text.
    const bool broadcastFields = !Channel.empty() || !Protocol.empty() || !Exclude.empty() ||
                                 !Include.empty() || Size != 0 || Streaming != stmNone;
    // A GUID starting with "{" would be read back as a JSON header.
    if ((Guid.empty() && broadcastFields) || (!Guid.empty() && Guid.front() == '{')) {
        TqvtJSON header;
        AddRoutingFields(header, Guid, Channel, Protocol, Include, Exclude);
        header.AddPair("size", Size);
        header.AddPair("streaming", static_cast<std::int32_t>(Streaming));
        WriteStreamTextHeader(header.GetText(), aStream);
    } else {
        // With an ordinary Guid only the Guid travels; the other fields are not written, even when
        // set.
        WriteStreamTextHeader(Guid, aStream);
    }
}

void TqvtWSLoadBalancerBinary::Read(std::string& aStream) {
    std::string text;
    std::size_t taken = ReadStreamTextHeader(std::string_view(aStream), text);
    // An empty header still has its ten digits in front of the data.
    if (taken == 0) taken = StreamDigits;

    TqvtWSLoadBalancerBinary read;
    // The first character alone picks the format, which is why Write wraps a Guid beginning with a
    // brace in JSON.
    if (!text.empty() && text.front() == '{') {
        const auto header = ReadObject(text);
        read.Guid = MemberText(*header, "guid");
        read.Channel = MemberText(*header, "channel");
        read.Protocol = MemberText(*header, "protocol");
        read.Include = MemberText(*header, "include");
        read.Exclude = MemberText(*header, "exclude");
        read.Size = MemberInteger(*header, "size", 0);
        const std::int32_t streaming = MemberInteger(*header, "streaming", stmNone);
        // The range is checked before the cast, so the enum field only receives a value between
        // stmNone and stmContinueAndLast.
        if (streaming < stmNone || streaming > stmContinueAndLast) {
            throw EConvertError(detail::InvalidIntegerText(std::to_string(streaming)));
        }
        read.Streaming = static_cast<TwsStreaming>(streaming);
    } else {
        // A bare header carries just the Guid, so the remaining fields keep the defaults of the
        // fresh object.
        read.Guid = std::move(text);
    }
    // The header is removed only once parsing has succeeded, so an exception above leaves the
    // stream whole. The parsed text is a separate string and does not depend on the erased bytes.
    aStream.erase(0, taken);
    *this = std::move(read);
}

// --- JSON reports -----------------------------------------------------------------

std::string TqvtWSLoadBalancerClientConnection::Write() const {
    TqvtJSON document;
    document.AddPair("method", "qvt@lb@client@connection");
    document.AddPair("active", Active);
    document.AddPair("guid", WireText(Guid));
    document.AddPair("ip", WireText(IP));
    document.AddPair("channel", WireText(Channel));
    document.AddPair("protocol", WireText(Protocol));
    return document.GetText();
}

void TqvtWSLoadBalancerClientConnection::Read(std::string_view aText) {
    const auto document = ReadObject(aText);
    // Each field is overwritten, so a member absent from this report resets its field instead of
    // keeping the value of an earlier one.
    Active = MemberBoolean(*document, "active");
    Guid = MemberText(*document, "guid");
    IP = MemberText(*document, "ip");
    Channel = MemberText(*document, "channel");
    Protocol = MemberText(*document, "protocol");
}

std::string TqvtWSLoadBalancerServerBinding::Write() const {
    TqvtJSON document;
    document.AddPair("method", "qvt@lb@server@binding");
    document.AddPair("host", WireText(Host));
    document.AddPair("port", Port);
    document.AddPair("ssl", SSL);
    return document.GetText();
}

void TqvtWSLoadBalancerServerBinding::Read(std::string_view aText) {
    const auto document = ReadObject(aText);
    // The port is converted before a field is touched: an out-of-range number throws here, while
    // Host and SSL still hold their old values.
    const std::int32_t port = MemberInteger(*document, "port", 0);
    Host = MemberText(*document, "host");
    Port = port;
    SSL = MemberBoolean(*document, "ssl");
}

std::string TqvtWSLoadBalancerServerData::Write() const {
    TqvtJSON document;
    document.AddPair("method", "qvt@lb@server@data");
    document.AddPair("guid", WireText(Guid));
    return document.GetText();
}

void TqvtWSLoadBalancerServerData::Read(std::string_view aText) {
    const auto document = ReadObject(aText);
    // A report without the member empties a Guid that was set before.
    Guid = MemberText(*document, "guid");
}

}  // namespace qvt
