#include "core/codec/qvtWebSocket_ClientHandshake.h"

#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_Extensions.h"
#include "core/codec/qvtWebSocket_Handshake.h"

namespace qvt::detail {

namespace {

bool EndsTextCI(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && SameTextCI(text.substr(text.size() - tail.size()), tail);
}

bool IsControl(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

/// A header value may hold blanks and tabs but no other control character:
/// a CR or LF would end the line early and let the value add lines of its own.
void CheckHeaderValue(std::string_view value) {
    if (std::any_of(value.begin(), value.end(), [](char c) { return IsControl(c) && c != '\t'; }))
        throw TqvtWSException(MsgInvalidHeaderValue);
}

/// RFC 9112 §3.2: the request target is one token of the request line.
void CheckRequestPath(std::string_view path) {
    if (path.empty() ||
        std::any_of(path.begin(), path.end(), [](char c) { return c == ' ' || IsControl(c); }))
        throw TqvtWSException(MsgInvalidRequestPath);
}

/// RFC 9110 §7.2: an IPv6 literal stands in brackets in the Host field.
std::string HostFieldText(const std::string& host) {
    if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) {
        return "[" + host + "]";
    }
    return host;
}

/// RFC 9110 §5.3: repeated fields of one name read as one comma list.
void JoinFieldValue(std::string& joined, bool& seen, std::string_view value) {
    if (seen) joined += ", ";
    joined += value;
    seen = true;
}

}  // namespace

std::string WebSocketKeyFromBytes(const std::array<std::uint8_t, WebSocketKeySize>& bytes) {
    return EncodeBase64Text(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string NewWebSocketKey() {
    std::array<std::uint8_t, WebSocketKeySize> bytes{};
    // RFC 6455 §4.1: the nonce must be randomly selected; a clock-seeded
    // generator would let others predict it.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw TqvtWSException(MsgRandomFailed);
    }
    return WebSocketKeyFromBytes(bytes);
}

std::vector<std::string> BuildClientHandshakeRequest(const TClientHandshakeRequest& request,
                                                     std::string_view key) {
    CheckRequestPath(request.Parameters);
    for (const std::string* value :
         {&request.Host, &request.Origin, &request.Protocols, &request.User, &request.Password,
          &request.TokenAuthName, &request.TokenAuthToken}) {
        CheckHeaderValue(*value);
    }
    CheckHeaderValue(key);
    for (const std::string& line : request.ExtensionLines)
        CheckHeaderValue(line);

    std::vector<std::string> lines;
    lines.push_back("GET " + request.Parameters + " HTTP/1.1");
    std::string host = "Host: " + HostFieldText(request.Host);
    // The default ports of both schemes are left out whatever the transport.
    if (request.Port != 80 && request.Port != 443) host += ":" + std::to_string(request.Port);
    lines.push_back(std::move(host));
    lines.emplace_back("Upgrade: websocket");
    lines.emplace_back("Connection: Upgrade");
    lines.push_back("Sec-WebSocket-Key: " + std::string(key));
    lines.push_back("Origin: " + (request.Origin.empty() ? request.Host : request.Origin));
    if (!request.Protocols.empty()) lines.push_back("Sec-WebSocket-Protocol: " + request.Protocols);
    if (request.AuthenticationEnabled) {
        if (request.BasicEnabled) {
            lines.push_back("Authorization: Basic " +
                            EncodeBase64Text(request.User + ":" + request.Password));
        }
        if (request.TokenEnabled) {
            lines.push_back("Authorization: " + request.TokenAuthName + " " +
                            request.TokenAuthToken);
        }
    }
    lines.insert(lines.end(), request.ExtensionLines.begin(), request.ExtensionLines.end());
    lines.emplace_back("Sec-WebSocket-Version: 13");
    return lines;
}

std::string SerializeRequestLines(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) {
        // An empty line would end the head early and send the rest as data.
        if (line.empty()) continue;
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw TqvtWSException(MsgInvalidHeaderValue);
        bytes += line;
        bytes += "\r\n";
    }
    bytes += "\r\n";
    return bytes;
}

std::vector<std::string> OfferedExtensionNames(const TqvtWSExtensions& extensions) {
    std::vector<std::string> names;
    for (const TqvtWSExtension_Base* extension :
         {static_cast<const TqvtWSExtension_Base*>(&extensions.PerMessage_Deflate()),
          static_cast<const TqvtWSExtension_Base*>(&extensions.DeflateFrame())}) {
        if (!extension->Enabled()) continue;
        // A client's name may carry the parameters it offers ("; ...").
        const std::string name = extension->GetName();
        names.emplace_back(TrimBlanks(std::string_view(name).substr(0, name.find(';'))));
    }
    return names;
}

TClientHandshakeReader::TClientHandshakeReader(TClientHandshakeOffer offer,
                                               const TClientHandshakeLimits& limits)
    : FOffer(std::move(offer)),
      FLimits(limits),
      FExpectedAccept(TqvtWSHandshake::ComputeWebSocketAccept(FOffer.Key)) {}

TClientHandshakeStatus TClientHandshakeReader::Status() const {
    switch (FState) {
        case TState::Complete:
            return TClientHandshakeStatus::Complete;
        case TState::Failed:
            return TClientHandshakeStatus::Error;
        default:
            return TClientHandshakeStatus::NeedMore;
    }
}

TClientHandshakeError TClientHandshakeReader::SetError(TClientHandshakeError error,
                                                       std::string text) {
    FError = error;
    FErrorText = std::move(text);
    return error;
}

TClientHandshakeResult TClientHandshakeReader::Feed(std::string_view input) {
    if (FState == TState::Complete) return {0, TClientHandshakeStatus::Complete, FError};
    if (FState == TState::Failed) return {0, TClientHandshakeStatus::Error, FError};

    std::size_t pos = 0;
    while (pos < input.size()) {
        // Take the rest of the line, but never more than the head may still
        // hold: a server that never ends its header block fails here.
        const std::size_t lineEnd = input.find('\n', pos);
        std::size_t stop = lineEnd == std::string_view::npos ? input.size() : lineEnd + 1;
        const std::size_t room = FLimits.MaxHeadSize - std::min(FHeadSize, FLimits.MaxHeadSize);
        const bool overflow = stop - pos > room;
        if (overflow) stop = pos + room;
        const bool lineDone = !overflow && lineEnd != std::string_view::npos;
        const std::size_t textEnd = lineDone ? stop - 1 : stop;

        FLine.append(input.substr(pos, textEnd - pos));
        FHeadSize += stop - pos;
        pos = stop;
        if (overflow) {
            SetError(TClientHandshakeError::HeadTooLarge, MsgHandshakeAnswerTooLarge);
            FState = TState::Failed;
            return {pos, TClientHandshakeStatus::Error, FError};
        }
        if (lineDone) {
            if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
            const TClientHandshakeError error = TakeLine();
            FLine.clear();
            if (error != TClientHandshakeError::None) {
                FState = TState::Failed;
                return {pos, TClientHandshakeStatus::Error, FError};
            }
            if (FState == TState::Complete) return {pos, TClientHandshakeStatus::Complete, FError};
        }
    }
    return {pos, TClientHandshakeStatus::NeedMore, FError};
}

TClientHandshakeError TClientHandshakeReader::TakeLine() {
    const std::string_view line = FLine;
    if (FState == TState::StatusLine) {
        FStatusLine = line;
        FLines.push_back(FStatusLine);
        FState = TState::FieldLine;
        // RFC 6455 §4.1: anything but 101 is no WebSocket answer. The code is
        // the token after the version, so a reason phrase that merely
        // contains "101" does not pass.
        std::string_view code;
        if (StartsTextCI(line, "HTTP/")) {
            const std::size_t blank = line.find(' ');
            if (blank != std::string_view::npos) {
                code = line.substr(blank + 1);
                code = code.substr(0, code.find(' '));
            }
        }
        if (code != "101") {
            return SetError(
                TClientHandshakeError::NotSwitchingProtocols,
                std::string(MsgErrorDecodingSwitchingProtocols) + " [" + FStatusLine + "]");
        }
        return TClientHandshakeError::None;
    }

    if (line.empty()) {
        const TClientHandshakeError error = CheckAnswer();
        if (error == TClientHandshakeError::None) FState = TState::Complete;
        return error;
    }
    FLines.emplace_back(line);
    // Lines without a colon and fields of other names are no concern of the
    // handshake.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return TClientHandshakeError::None;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));

    if (SameTextCI(name, "Upgrade")) {
        FUpgradeSeen = true;
        // The value ends in the word "websocket" (RFC 6455 §4.1 point 2).
        if (!SameTextCI(value, "websocket") && !EndsTextCI(value, " websocket")) {
            return SetError(TClientHandshakeError::BadUpgrade, MsgErrorDecodingUpgrade);
        }
    } else if (SameTextCI(name, "Connection")) {
        FConnectionSeen = true;
        // RFC 6455 §4.1 point 3: the option list holds "Upgrade".
        if (!ContainsTextCI(value, "upgrade")) {
            return SetError(TClientHandshakeError::BadUpgrade, MsgErrorDecodingUpgrade);
        }
    } else if (SameTextCI(name, "Sec-WebSocket-Accept")) {
        JoinFieldValue(FAccept, FAcceptSeen, value);
    } else if (SameTextCI(name, "Sec-WebSocket-Protocol")) {
        JoinFieldValue(FProtocol, FProtocolSeen, value);
    } else if (SameTextCI(name, "Sec-WebSocket-Extensions")) {
        JoinFieldValue(FExtensions, FExtensionsSeen, value);
    }
    return TClientHandshakeError::None;
}

TClientHandshakeError TClientHandshakeReader::CheckAnswer() {
    // RFC 6455 §4.1 points 2 and 3: an answer without these fields is no
    // WebSocket answer, whatever else it carries.
    if (!FUpgradeSeen || !FConnectionSeen) {
        return SetError(TClientHandshakeError::BadUpgrade, MsgErrorDecodingUpgrade);
    }
    if (FAccept != FExpectedAccept) {
        return SetError(TClientHandshakeError::InvalidAcceptKey, MsgInvalidAcceptKey);
    }
    // The answered subprotocol must be one offered item (split at commas as
    // sent, case ignored); offering some and getting none fails as well.
    if (!FOffer.Protocols.empty() || !FProtocol.empty()) {
        bool offered = false;
        std::string_view rest = FOffer.Protocols;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = rest.substr(0, comma);
            if (!item.empty() && SameTextCI(item, FProtocol)) offered = true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!offered) {
            return SetError(TClientHandshakeError::ProtocolNotSupported,
                            FormatText(MsgProtocolNotSupportedClient, FProtocol.c_str()));
        }
    }
    return CheckExtensions();
}

TClientHandshakeError TClientHandshakeReader::CheckExtensions() {
    std::size_t accepted = 0;
    std::string_view rest = FExtensions;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view element = TrimBlanks(rest.substr(0, comma));
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (element.empty()) continue;
        const std::string_view name = TrimBlanks(element.substr(0, element.find(';')));
        // RFC 6455 §4.1 point 5: an extension the client did not ask for
        // fails the connection.
        const bool offered = std::any_of(
            FOffer.ExtensionNames.begin(), FOffer.ExtensionNames.end(),
            [&](const std::string& offeredName) { return SameTextCI(name, offeredName); });
        if (!offered) {
            return SetError(TClientHandshakeError::ExtensionNotOffered,
                            FormatText(MsgExtensionNotOffered, std::string(name).c_str()));
        }
        ++accepted;
    }
    // RFC 7692 §6: both extensions use RSV1, so a server that accepts two
    // (or one twice) leaves the frames ambiguous and the client must fail.
    if (accepted > 1) {
        return SetError(TClientHandshakeError::ConflictingExtensions, MsgConflictingExtensions);
    }
    return TClientHandshakeError::None;
}

}  // namespace qvt::detail
