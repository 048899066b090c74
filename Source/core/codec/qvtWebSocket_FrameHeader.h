// RFC 6455 section 5.2 frame header pieces: opcode wire codes, the first
// byte, the three payload-length forms, the masking key and masking itself.
// Assembling whole frames is qvtWebSocket_FrameWriter; parsing is
// qvtWebSocket_FrameReader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/codec/qvtWebSocket_Types.h"

namespace qvt {

inline constexpr std::uint8_t FrameFin = 0x80;
inline constexpr std::uint8_t FrameRsv1 = 0x40;
inline constexpr std::uint8_t FrameRsvAll = 0x70;
inline constexpr std::uint8_t FrameOpcodeBits = 0x0F;
inline constexpr std::uint8_t FrameMaskBit = 0x80;
inline constexpr std::size_t MaxControlPayload = 125;
/// Longest header: 2 bytes, 8 bytes of 64-bit length, 4 bytes of key.
inline constexpr std::size_t MaxFrameHeaderSize = 14;

/// The frame's 4-byte masking key, in wire order.
using TMaskKey = std::array<std::uint8_t, 4>;
/// Supplies one fresh masking key per frame. Called from every thread that
/// writes, so it must be thread-safe in production (tests inject fixed keys).
using TMaskGenerator = std::function<TMaskKey()>;

/// `opClose`, `opPing` and `opPong`.
[[nodiscard]] constexpr bool IsControlFrame(TOpcode opCode) {
    return opCode == opClose || opCode == opPing || opCode == opPong;
}

/// Wire value of an opcode (0x0, 0x1, 0x2, 0x8, 0x9, 0xA); `opNone` has none.
[[nodiscard]] std::optional<std::uint8_t> OpcodeToWire(TOpcode opCode);
/// Opcode of a wire value; the reserved values 3-7 and 11-15 have none.
[[nodiscard]] std::optional<TOpcode> WireToOpcode(std::uint8_t wire);

/// First header byte: FIN unless `notFinal`, RSV bits clear, the opcode's
/// wire value. Throws `TqvtWSException` for `opNone`.
[[nodiscard]] std::uint8_t GetHeaderByte(TOpcode opCode, bool notFinal);

/**
 * Writes the length form of `length` (1, 3 or 9 bytes: below 126, up to
 * 65535, otherwise 64-bit big-endian with its top bit 0) to `out`, with the
 * mask bit set when `masked`. Returns the count written. `out` must hold 9
 * bytes. Throws `TqvtWSException` for a length of 2^63 or more.
 */
std::size_t EncodePayloadLength(std::uint8_t* out, std::uint64_t length, bool masked);

/// A key of 4 bytes from OpenSSL's `RAND_bytes`, every value 0-255 possible.
/// Thread-safe. Throws `TqvtWSException` when the generator fails.
[[nodiscard]] TMaskKey GetMaskKey();

/**
 * XORs `size` bytes at `data` with `key`, starting at key byte `offset % 4`
 * (the payload offset of `data` within its frame), a machine word at a time.
 */
void MaskPayload(char* data, std::size_t size, const TMaskKey& key, std::size_t offset = 0);

/// Writes `src` XOR `key` to `dst` (which must not overlap `src`), as
/// `MaskPayload` does in place: masking and copying in one pass.
void MaskCopy(char* dst, const char* src, std::size_t size, const TMaskKey& key,
              std::size_t offset = 0);

}  // namespace qvt
