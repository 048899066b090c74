#include "core/codec/qvtWebSocket_FrameHeader.h"

#include <openssl/rand.h>

#include <cstring>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {

namespace {

constexpr std::uint8_t Length16 = 126;
constexpr std::uint8_t Length64 = 127;

// The key repeated over 8 bytes, rotated so that byte 0 lines up with key
// byte `offset % 4`. Loaded with memcpy, so it matches the data's byte order
// whatever the machine's endianness.
std::uint64_t KeyWord(const TMaskKey& key, std::size_t offset) {
    unsigned char pattern[8];
    for (std::size_t i = 0; i < 8; ++i)
        pattern[i] = key[(offset + i) & 3];
    std::uint64_t word = 0;
    std::memcpy(&word, pattern, sizeof word);
    return word;
}

// Unmasking runs over every byte a server receives: on processors that have
// them it uses 32-byte vector registers (chosen once, when the program loads).
// Not under the sanitizers, whose runtimes may not be ready when the choice
// is made.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QVT_UNMASK_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QVT_UNMASK_CLONES
#endif

// `dst` may equal `src` (every word is loaded before it is stored).
QVT_UNMASK_CLONES
void XorWithKey(char* dst, const char* src, std::size_t size, const TMaskKey& key,
                std::size_t offset) {
    const std::uint64_t word = KeyWord(key, offset);
    std::size_t i = 0;
    // The key pattern repeats every 4 bytes, so every 8-byte step reuses the
    // same word; four words a round, each in a variable of its own, which the
    // compiler joins into vector operations.
    for (; i + 32 <= size; i += 32) {
        std::uint64_t w0 = 0;
        std::uint64_t w1 = 0;
        std::uint64_t w2 = 0;
        std::uint64_t w3 = 0;
        std::memcpy(&w0, src + i, 8);
        std::memcpy(&w1, src + i + 8, 8);
        std::memcpy(&w2, src + i + 16, 8);
        std::memcpy(&w3, src + i + 24, 8);
        w0 ^= word;
        w1 ^= word;
        w2 ^= word;
        w3 ^= word;
        std::memcpy(dst + i, &w0, 8);
        std::memcpy(dst + i + 8, &w1, 8);
        std::memcpy(dst + i + 16, &w2, 8);
        std::memcpy(dst + i + 24, &w3, 8);
    }
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, src + i, sizeof w);
        w ^= word;
        std::memcpy(dst + i, &w, sizeof w);
    }
    for (; i < size; ++i) {
        const auto masked = static_cast<unsigned char>(src[i]) ^ key[(offset + i) & 3];
        dst[i] = static_cast<char>(masked);
    }
}

}  // namespace

std::optional<std::uint8_t> OpcodeToWire(TOpcode opCode) {
    switch (opCode) {
        case opContinuation:
            return 0x0;
        case opText:
            return 0x1;
        case opBinary:
            return 0x2;
        case opClose:
            return 0x8;
        case opPing:
            return 0x9;
        case opPong:
            return 0xA;
        case opNone:
            break;
    }
    return std::nullopt;
}

std::optional<TOpcode> WireToOpcode(std::uint8_t wire) {
    switch (wire) {
        case 0x0:
            return opContinuation;
        case 0x1:
            return opText;
        case 0x2:
            return opBinary;
        case 0x8:
            return opClose;
        case 0x9:
            return opPing;
        case 0xA:
            return opPong;
        default:
            return std::nullopt;
    }
}

std::uint8_t GetHeaderByte(TOpcode opCode, bool notFinal) {
    const auto wire = OpcodeToWire(opCode);
    if (!wire) throw TqvtWSException(MsgInvalidOpCode);
    return static_cast<std::uint8_t>(*wire | (notFinal ? 0 : FrameFin));
}

std::size_t EncodePayloadLength(std::uint8_t* out, std::uint64_t length, bool masked) {
    const std::uint8_t maskBit = masked ? FrameMaskBit : 0;
    if (length < Length16) {
        out[0] = static_cast<std::uint8_t>(maskBit | length);
        return 1;
    }
    if (length <= 0xFFFF) {
        out[0] = static_cast<std::uint8_t>(maskBit | Length16);
        out[1] = static_cast<std::uint8_t>(length >> 8);
        out[2] = static_cast<std::uint8_t>(length);
        return 3;
    }
    // RFC 6455 section 5.2: the most significant bit of the 64-bit form MUST be 0.
    if ((length >> 63) != 0) throw TqvtWSException(MsgInvalidPayloadLength);
    out[0] = static_cast<std::uint8_t>(maskBit | Length64);
    for (std::size_t i = 0; i < 8; ++i) {
        out[1 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    }
    return 9;
}

TMaskKey GetMaskKey() {
    TMaskKey key{};
    // RFC 6455 section 5.3: the key must be unpredictable, so it comes from
    // the cryptographic generator, never from a clock-seeded one.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw TqvtWSException(MsgRandomFailed);
    }
    return key;
}

void MaskPayload(char* data, std::size_t size, const TMaskKey& key, std::size_t offset) {
    XorWithKey(data, data, size, key, offset);
}

void MaskCopy(char* dst, const char* src, std::size_t size, const TMaskKey& key,
              std::size_t offset) {
    XorWithKey(dst, src, size, key, offset);
}

}  // namespace qvt
