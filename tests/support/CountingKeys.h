// Masking keys for tests that compare wire bytes: a fresh, distinct key per
// call, every byte different, so that a key or a mask phase out of step
// shows in the bytes.
#pragma once

#include <cstdint>

#include "core/codec/qvtWebSocket_FrameHeader.h"

namespace qvt::test {

inline TMaskGenerator CountingKeys() {
    return [next = std::uint8_t{0x10}]() mutable {
        const auto base = next;
        next = static_cast<std::uint8_t>(next + 4);
        return TMaskKey{base, static_cast<std::uint8_t>(base + 1),
                        static_cast<std::uint8_t>(base + 2), static_cast<std::uint8_t>(base + 3)};
    };
}

}  // namespace qvt::test
