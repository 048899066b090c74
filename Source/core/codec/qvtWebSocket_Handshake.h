// The root of the opening-handshake classes of both ends: what every
// handshake carries, and the key computations they answer and check with.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/qvtWebSocket_HandshakeKeys.h"

namespace qvt {

/// What every opening handshake carries.
class TqvtWSHandshake_Base {
public:
    virtual ~TqvtWSHandshake_Base() = default;

    std::string FProtocols;  // subprotocols, as sent
    std::string FExtensions;
};

/// Adds the key computations, which use nothing of the handshake object.
class TqvtWSHandshake : public TqvtWSHandshake_Base {
public:
    [[nodiscard]] static std::string ComputeWebSocketAccept(std::string_view aKey) {
        return qvt::ComputeWebSocketAccept(aKey);
    }
    static void DecodeHixieKeyNumber(std::string_view aKey, std::uint32_t& aNumber,
                                     std::uint32_t& aSpaces) {
        qvt::DecodeHixieKeyNumber(aKey, aNumber, aSpaces);
    }
    [[nodiscard]] static std::array<std::uint8_t, 16> HixieChallengeResponse(
        std::string_view aKey1, std::string_view aKey2, std::string_view aKey3Hex) {
        return qvt::HixieChallengeResponse(aKey1, aKey2, aKey3Hex);
    }
};

}  // namespace qvt
