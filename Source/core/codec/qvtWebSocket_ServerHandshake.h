// The server's reading of an opening request: the upgrade request's fields
// from its header lines, the choice of subprotocol and the origin check.
// Pure text work; writing the answer is left to the server connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_Handshake.h"
#include "core/codec/qvtWebSocket_Types.h"

namespace qvt {

/**
 * An upgrade request read from its header lines. Each line is recognised by
 * a case-insensitive prefix (the first that fits); a value runs from after
 * the prefix to the end of the line. The constructor raises
 * `TqvtWSException` with the fixed message of the first failed check.
 */
class TqvtWSHandShakeServer : public TqvtWSHandshake {
public:
    explicit TqvtWSHandShakeServer(const std::vector<std::string>& aLines);

    /// Hixie-76 exactly when the request carried `Sec-WebSocket-Key1`.
    [[nodiscard]] TwsSpecification GetSpecification() const {
        return FKey1.empty() ? spRFC6455 : spHixie76;
    }
    /// Both Hixie-76 keys were sent, so eight key bytes follow the head.
    [[nodiscard]] bool NeedsKey3() const { return FIsKey1 && FIsKey2; }
    /// The eight key bytes that followed the head, kept as 16 hex digits.
    void SetKey3(std::string_view aBytes);

    std::string FGet;  // the request path
    std::string FHost;
    std::string FOrigin;
    std::string FKey;
    std::string FVersion;
    bool FIsConnection = false;
    bool FIsGET = false;
    bool FIsHost = false;
    bool FIsKey = false;
    bool FIsOrigin = false;
    bool FIsProtocols = false;
    bool FIsUpgrade = false;
    bool FIsVersion = false;
    bool FIsExtensions = false;
    bool FIsKey1 = false;
    bool FIsKey2 = false;
    std::string FKey1;
    std::string FKey2;
    std::string FKey3;  // hexadecimal text of the eight key bytes
};

/**
 * Whether an RFC 6455 request may be answered with an upgrade (RFC 6455
 * 4.2.1, 4.2.2): its `Sec-WebSocket-Key` must be the Base64 of exactly 16
 * bytes and its `Sec-WebSocket-Version` one the server speaks (13). A
 * refusal carries the HTTP answer to send before the socket is closed and
 * the message to report. Hixie-76 requests are never refused here.
 */
struct TUpgradeRefusal {
    std::int32_t Status = 0;  // 0: the request may be upgraded
    std::string Answer;       // status line, headers and the blank line
    std::string Message;
};
[[nodiscard]] TUpgradeRefusal CheckUpgradeRequest(const TqvtWSHandShakeServer& aRequest);

/// Whether `aKey` is the Base64 (with its "==" padding) of exactly 16 bytes.
[[nodiscard]] bool IsWebSocketKey(std::string_view aKey);

/**
 * The first offered token (blanks around it dropped) that the server's comma
 * list holds, letters compared without regard to case; empty when nothing is
 * offered. Raises "Error Protocol: %s not supported." (each offered token
 * followed by a line break) when tokens are offered and none is held.
 */
[[nodiscard]] std::string ChooseServerProtocol(std::string_view aOffered,
                                               std::string_view aServerList);

/// Whether `aOrigin` may connect: true when either text is empty, else when
/// it matches one comma-separated mask of `aAllowed` (case ignored).
[[nodiscard]] bool OriginAllowed(std::string_view aOrigin, std::string_view aAllowed);

}  // namespace qvt
