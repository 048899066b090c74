// RFC 6455 frames spelled out for tests, independent of the library's own
// codec: build a frame from its parts, or cut a byte string into frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvt::test {

using TWireKey = std::array<std::uint8_t, 4>;

/// One frame on the wire: first byte (FIN, RSV, opcode), key when masked,
/// payload unmasked.
struct TWireFrame {
    std::uint8_t First = 0;
    std::optional<TWireKey> Key;
    std::string Payload;

    [[nodiscard]] bool Fin() const { return (First & 0x80) != 0; }
    [[nodiscard]] int Opcode() const { return First & 0x0F; }
    bool operator==(const TWireFrame&) const = default;
};

/// Bytes of a frame with the minimal length form; masked when `key` is set.
inline std::string WireFrame(std::uint8_t first, std::string_view payload,
                             std::optional<TWireKey> key = std::nullopt) {
    std::string bytes(1, static_cast<char>(first));
    const std::uint8_t maskBit = key ? 0x80 : 0x00;
    const std::uint64_t length = payload.size();
    if (length < 126) {
        bytes.push_back(static_cast<char>(maskBit | length));
    } else if (length <= 0xFFFF) {
        bytes.push_back(static_cast<char>(maskBit | 126));
        for (int shift = 8; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>(length >> shift));
    } else {
        bytes.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>(length >> shift));
    }
    const std::size_t start = bytes.size() + (key ? 4 : 0);
    if (key) bytes.append(reinterpret_cast<const char*>(key->data()), 4);
    bytes.append(payload);
    if (key) {
        for (std::size_t i = 0; i < payload.size(); ++i) {
            bytes[start + i] = static_cast<char>(bytes[start + i] ^ (*key)[i % 4]);
        }
    }
    return bytes;
}

/// Cuts `bytes` into whole frames; throws std::invalid_argument when they
/// end inside a frame.
inline std::vector<TWireFrame> ParseWireFrames(std::string_view bytes) {
    std::vector<TWireFrame> frames;
    std::size_t at = 0;
    auto need = [&](std::size_t count) {
        if (bytes.size() - at < count) throw std::invalid_argument("truncated frame");
    };
    auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
    while (at < bytes.size()) {
        need(2);
        TWireFrame frame;
        frame.First = byte(at);
        const bool masked = (byte(at + 1) & 0x80) != 0;
        std::uint64_t length = byte(at + 1) & 0x7F;
        at += 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        need(extra);
        if (extra != 0) length = 0;
        for (std::size_t i = 0; i < extra; ++i)
            length = (length << 8) | byte(at++);
        if (masked) {
            need(4);
            frame.Key = TWireKey{byte(at), byte(at + 1), byte(at + 2), byte(at + 3)};
            at += 4;
        }
        need(static_cast<std::size_t>(length));
        frame.Payload.assign(bytes.substr(at, static_cast<std::size_t>(length)));
        if (frame.Key) {
            for (std::size_t i = 0; i < frame.Payload.size(); ++i) {
                frame.Payload[i] = static_cast<char>(frame.Payload[i] ^ (*frame.Key)[i % 4]);
            }
        }
        at += static_cast<std::size_t>(length);
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace qvt::test
