/*
 * Checks the building blocks of a WebSocket frame header one function at a time. The tests are
 * independent of each other. Opcode conversion, the first header byte and the length encoding are
 * compared with fixed wire bytes. Masking is compared with the RFC example and with a plain
 * byte-wise XOR, both in place and copying. The key generator draws random keys, so its result is
 * judged by the range of bytes it covers.
 */
#include "core/codec/qvtWebSocket_FrameHeader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/codec/qvtWebSocket_Exception.h"
#include "support/Hex.h"

namespace qvt {
namespace {

using test::Hex;
using test::ToHex;

TEST(Opcodes, MapToTheirWireValuesAndBack) {
    struct TRow {
        TOpcode OpCode;
        std::uint8_t Wire;
        bool Control;
    } const rows[] = {{opContinuation, 0x0, false}, {opText, 0x1, false}, {opBinary, 0x2, false},
                      {opClose, 0x8, true},         {opPing, 0x9, true},  {opPong, 0xA, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.Wire));
        EXPECT_EQ(OpcodeToWire(row.OpCode), row.Wire);
        EXPECT_EQ(WireToOpcode(row.Wire), row.OpCode);
        EXPECT_EQ(IsControlFrame(row.OpCode), row.Control);
    }
    // opNone stands for no opcode, so the conversion gives an empty result here, as it does below
    // for the reserved nibbles 3 to 7 and 11 to 15.
    EXPECT_FALSE(OpcodeToWire(opNone));
    EXPECT_FALSE(IsControlFrame(opNone));
    for (const std::uint8_t reserved : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
        EXPECT_FALSE(WireToOpcode(reserved)) << static_cast<int>(reserved);
    }
}

// The flag means "not final", so false sets the top bit: opText gives 0x80 | 0x01 = 0x81, and true
// leaves 0x01. An opcode without a wire value throws.
TEST(GetHeaderByte, SetsFinUnlessNotFinal) {
    EXPECT_EQ(GetHeaderByte(opText, false), 0x81);
    EXPECT_EQ(GetHeaderByte(opText, true), 0x01);
    EXPECT_EQ(GetHeaderByte(opBinary, false), 0x82);
    EXPECT_EQ(GetHeaderByte(opContinuation, true), 0x00);
    EXPECT_EQ(GetHeaderByte(opContinuation, false), 0x80);
    EXPECT_EQ(GetHeaderByte(opClose, false), 0x88);
    EXPECT_EQ(GetHeaderByte(opPing, false), 0x89);
    EXPECT_EQ(GetHeaderByte(opPong, false), 0x8A);
    EXPECT_THROW((void)GetHeaderByte(opNone, false), TqvtWSException);
}

// RFC 6455 section 5.2: the minimal form for each length, mask bit in the
// first length byte.
TEST(EncodePayloadLength, UsesTheThreeFormsAtTheirBoundaries) {
    struct TRow {
        std::uint64_t Length;
        const char* Unmasked;
    } const rows[] = {
        {0, "00"},
        {125, "7d"},
        {126, "7e 00 7e"},
        {65535, "7e ff ff"},
        {65536, "7f 00 00 00 00 00 01 00 00"},
        {0x0123456789ABCDEFULL, "7f 01 23 45 67 89 ab cd ef"},
        {0x7FFFFFFFFFFFFFFFULL, "7f 7f ff ff ff ff ff ff ff"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Length);
        // Nine bytes hold the longest form: the marker byte 7f and a 64-bit big-endian length.
        std::uint8_t out[9];
        const std::size_t size = EncodePayloadLength(out, row.Length, false);
        const std::string unmasked(reinterpret_cast<const char*>(out), size);
        EXPECT_EQ(ToHex(unmasked), row.Unmasked);
        // Masking changes only the top bit of the first byte, never the size, so 7e 00 7e becomes
        // fe 00 7e.
        EXPECT_EQ(EncodePayloadLength(out, row.Length, true), size);
        std::string masked = Hex(row.Unmasked);
        masked[0] = static_cast<char>(masked[0] | 0x80);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), size), masked);
    }
    std::uint8_t out[9];
    // The 64-bit form must keep its top bit clear, so 2^63 is the first length refused; the last
    // table row is the largest accepted.
    EXPECT_THROW(EncodePayloadLength(out, 0x8000000000000000ULL, false), TqvtWSException);
}

TEST(MaskPayload, MatchesTheRfc6455Example) {
    // RFC 6455 section 5.7: "Hello" under key 37 fa 21 3d.
    std::string payload = "Hello";
    const TMaskKey key{0x37, 0xfa, 0x21, 0x3d};
    MaskPayload(payload.data(), payload.size(), key);
    EXPECT_EQ(ToHex(payload), "7f 9f 4d 51 58");
    // XOR with the same key undoes itself, so a second pass restores the text.
    MaskPayload(payload.data(), payload.size(), key);
    EXPECT_EQ(payload, "Hello");
}

// The word-at-a-time and vector paths must equal byte-by-byte XOR for every
// length around the word, block and vector sizes (unrolled vector loops take
// up to 256 bytes a round), every key phase and every alignment.
TEST(MaskPayload, EqualsBytewiseXorForEveryLengthOffsetAndAlignment) {
    const TMaskKey key{0x01, 0x80, 0xFE, 0x7F};
    std::string source(360, '\0');
    // 37 is odd, so any 256 neighbouring bytes all differ and a byte taken from the wrong position
    // shows up.
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(i * 37 + 11);
    for (std::size_t alignment = 0; alignment < 8; ++alignment) {
        // Lengths run up to 300, past one 256-byte round plus a tail, and stay inside the 360-byte
        // source at each alignment.
        for (std::size_t length = 0; length + alignment <= 300; ++length) {
            for (std::size_t offset = 0; offset < 4; ++offset) {
                SCOPED_TRACE(testing::Message() << "alignment " << alignment << " length " << length
                                                << " offset " << offset);
                const std::string_view input(source.data() + alignment, length);
                std::string expected(input);
                for (std::size_t i = 0; i < length; ++i) {
                    // The offset is the key phase: with offset 3, byte 0 uses key[3] and byte 1
                    // wraps to key[0].
                    expected[i] = static_cast<char>(expected[i] ^ key[(offset + i) % 4]);
                }
                std::string inPlace(source);
                MaskPayload(inPlace.data() + alignment, length, key, offset);
                EXPECT_EQ(inPlace.substr(alignment, length), expected);
                // The copy starts one byte into its buffer, so source and destination alignments
                // mostly differ; the spare bytes keep the write in bounds.
                std::string copy(length + 8, '\0');
                MaskCopy(copy.data() + 1, input.data(), length, key, offset);
                EXPECT_EQ(copy.substr(1, length), expected);
            }
        }
    }
}

// A key from a clock-seeded generator limited to 0..254 is guessable; every
// byte value must be possible. 16384 uniform bytes miss one of the 256 values
// with a probability near 256 * e^-64.
TEST(GetMaskKey, DrawsEveryByteValue) {
    std::array<bool, 256> seen{};
    for (int i = 0; i < 4096; ++i) {
        for (const std::uint8_t byte : GetMaskKey())
            seen[byte] = true;
    }
    for (std::size_t value = 0; value < seen.size(); ++value) {
        EXPECT_TRUE(seen[value]) << value;
    }
}

}  // namespace
}  // namespace qvt
