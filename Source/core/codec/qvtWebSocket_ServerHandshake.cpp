/*
 * Reads a WebSocket opening request and decides whether and how it may be upgraded. The
 * constructor turns header lines into values and presence flags, and throws on lines it cannot
 * accept. `CheckUpgradeRequest` then judges the filled object and reports a refusal as data, with
 * the answer ready to send, instead of throwing. `ChooseServerProtocol` and `OriginAllowed` work
 * on plain strings and need no request object. For a Hixie-76 request, `SetKey3` adds the key
 * bytes that follow the head.
 */
#include "core/codec/qvtWebSocket_ServerHandshake.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_ProtocolMatch.h"

namespace qvt {

namespace {

using detail::TrimBlanks;

std::vector<std::string_view> SplitAtCommas(std::string_view text) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // On the last item `comma` is npos, and substr cuts the oversized count at the end of the
        // text. Empty items are kept, so an empty text gives one empty item. The views point into
        // `text`, which has to outlive them.
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

// The path of a "GET /... HTTP/x" line: from after "GET " up to the blank
// before "HTTP".
std::string RequestPath(const std::string& line) {
    // The caller has already matched "GET /", so the line has at least five characters and any
    // "HTTP" starts at 5 or later; `http - 4` cannot wrap.
    const std::size_t http = line.rfind("HTTP");
    std::string path = line.substr(4, http == std::string::npos ? std::string::npos : http - 4);
    return std::string(TrimBlanks(path));
}

}  // namespace

TqvtWSHandShakeServer::TqvtWSHandShakeServer(const std::vector<std::string>& aLines) {
    const auto valueAfter = [](const std::string& line, std::size_t prefix) {
        return line.substr(prefix);
    };
    // A header that appears twice overwrites the earlier value, so the last one counts. The colon
    // and blank are part of each prefix, so "Sec-WebSocket-Key: " does not catch a Key1 line.
    for (const std::string& line : aLines) {
        if (StartsTextCI(line, "GET /")) {
            FIsGET = true;
            const std::size_t http = line.rfind("HTTP");
            // An HTTP/1.0 client cannot upgrade (RFC 6455 §4.1: HTTP/1.1 or higher).
            if (http == std::string::npos) throw TqvtWSException(MsgErrorDecodingHeaderGET);
            const std::size_t version = line.rfind("HTTP/");
            if (version != std::string::npos && line.substr(version + 5) == "1.0") {
                throw TqvtWSException(MsgErrorDecodingHeaderGET);
            }
            FGet = RequestPath(line);
        } else if (StartsTextCI(line, "Upgrade: ")) {
            FIsUpgrade = true;
            if (!MatchesMaskText(line, "*websocket")) {
                throw TqvtWSException(MsgErrorDecodingHeaderWebSocket);
            }
        } else if (StartsTextCI(line, "Connection: ")) {
            FIsConnection = true;
            // Upgrade may stand among other options, as in "Connection: keep-alive, Upgrade",
            // whereas the Upgrade header above has to end in "websocket".
            if (!MatchesMaskText(line, "*Upgrade*")) {
                throw TqvtWSException(MsgErrorDecodingHeaderUpgrade);
            }
        } else if (StartsTextCI(line, "Host: ")) {
            FIsHost = true;
            FHost = valueAfter(line, 6);
        } else if (StartsTextCI(line, "Sec-WebSocket-Key: ")) {
            FIsKey = true;
            FKey = valueAfter(line, 19);
        } else if (StartsTextCI(line, "Origin: ")) {
            FIsOrigin = true;
            FOrigin = valueAfter(line, 8);
        } else if (StartsTextCI(line, "Sec-WebSocket-Protocol: ")) {
            FIsProtocols = true;
            FProtocols = valueAfter(line, 24);
        } else if (StartsTextCI(line, "Sec-WebSocket-Version: ")) {
            FIsVersion = true;
            FVersion = valueAfter(line, 23);
        } else if (StartsTextCI(line, "Sec-WebSocket-Extensions: ")) {
            FIsExtensions = true;
            FExtensions = valueAfter(line, 26);
        } else if (StartsTextCI(line, "Sec-WebSocket-Key1: ")) {
            FIsKey1 = true;
            FKey1 = valueAfter(line, 20);
        } else if (StartsTextCI(line, "Sec-WebSocket-Key2: ")) {
            FIsKey2 = true;
            FKey2 = valueAfter(line, 20);
        }
    }
    // Either kind of key will do, and only its presence is tested; for an RFC 6455 request
    // `CheckUpgradeRequest` looks at the form.
    if (!FIsKey && !FIsKey1 && !FIsKey2) throw TqvtWSException(MsgErrorDecodingHeaderKey);
}

void TqvtWSHandShakeServer::SetKey3(std::string_view aBytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    // Clearing first makes a second call replace the key. Each byte gives two digits, so 0x0A
    // becomes "0A".
    FKey3.clear();
    for (const char c : aBytes) {
        const auto byte = static_cast<unsigned char>(c);
        FKey3.push_back(Digits[byte >> 4]);
        FKey3.push_back(Digits[byte & 0x0F]);
    }
}

bool IsWebSocketKey(std::string_view aKey) {
    // 16 bytes are 22 Base64 digits (the last carrying 2 bits) and "==".
    constexpr std::size_t Digits = 22;
    // The length test comes first so that the range of 22 characters below stays inside the key.
    if (aKey.size() != Digits + 2 || aKey.substr(Digits) != "==") return false;
    return std::all_of(aKey.begin(), aKey.begin() + Digits, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    });
}

TUpgradeRefusal CheckUpgradeRequest(const TqvtWSHandShakeServer& aRequest) {
    TUpgradeRefusal refusal;
    if (aRequest.GetSpecification() != spRFC6455) return refusal;
    const auto badRequest = [&refusal](const char* message) {
        refusal.Status = 400;
        refusal.Answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
        refusal.Message = message;
        return refusal;
    };
    // The order decides the answer: a bad key gives 400 even when the version is also wrong, and a
    // missing version gives 400 while an unsupported one gives 426.
    if (!aRequest.FIsKey || !IsWebSocketKey(aRequest.FKey)) {
        return badRequest(MsgInvalidWebSocketKey);
    }
    if (!aRequest.FIsVersion) return badRequest(MsgErrorDecodingHeaderVersion);
    const std::string_view version = TrimBlanks(aRequest.FVersion);
    if (version != "13") {
        refusal.Status = 426;
        refusal.Answer =
            "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"
            "Connection: close\r\n\r\n";
        refusal.Message = detail::FormatText(MsgVersionNotSupported, std::string(version).c_str());
    }
    return refusal;
}

std::string ChooseServerProtocol(std::string_view aOffered, std::string_view aServerList) {
    if (TrimBlanks(aOffered).empty()) return {};
    const std::vector<std::string> registered = detail::SplitProtocolOffer(aServerList);
    std::string offeredList;
    for (const std::string_view item : SplitAtCommas(aOffered)) {
        const std::string_view token = TrimBlanks(item);
        for (const std::string& known : registered) {
            // The client's order wins: an offer of "b, A" against the server list "a,b" returns
            // "b". The token is returned as the client spelled it.
            if (!token.empty() && SameTextCI(token, known)) return std::string(token);
        }
        offeredList.append(token);
        offeredList.push_back('\n');
    }
    throw TqvtWSException(detail::FormatText(MsgProtocolNotSupported, offeredList.c_str()));
}

bool OriginAllowed(std::string_view aOrigin, std::string_view aAllowed) {
    // This comes before the masks, so a request without an Origin header passes even when a list
    // is set.
    if (aOrigin.empty() || aAllowed.empty()) return true;
    for (const std::string_view mask : SplitAtCommas(aAllowed)) {
        if (MatchesMaskText(aOrigin, mask)) return true;
    }
    return false;
}

}  // namespace qvt
