#include "core/codec/qvtWebSocket_FrameReader.h"

#include <algorithm>
#include <cstring>

namespace qvt::detail {

namespace {

constexpr std::uint8_t LengthBits = 0x7F;
constexpr std::uint8_t Length16 = 126;
constexpr std::uint8_t Length64 = 127;
constexpr std::uint8_t MaskKeySize = 4;
// Masked payload is copied and unmasked in pieces of this size, which stay
// in the first-level cache between the two passes.
constexpr std::size_t UnmaskPiece = 8 * 1024;

}  // namespace

bool TFrameReader::Fail(TWsError error) {
    FError = error;
    FState = TState::Stopped;
    return false;
}

bool TFrameReader::Stop() {
    FState = TState::Stopped;
    return false;
}

bool TFrameReader::ReadFirstByte(std::uint8_t byte) {
    FHeader = TFrameHeader{};
    FHeader.Fin = (byte & FrameFin) != 0;
    FHeader.Rsv = static_cast<std::uint8_t>(byte & FrameRsvAll);
    const auto opCode = WireToOpcode(static_cast<std::uint8_t>(byte & FrameOpcodeBits));
    // RFC 6455 section 5.2: a reserved opcode fails the connection.
    if (!opCode) return Fail(TWsError::ReservedOpcode);
    FHeader.OpCode = *opCode;
    // RFC 6455 section 5.4: continuation frames only inside a fragmented
    // message, and no new message before its final frame. Control frames
    // may come between fragments and leave the open message alone.
    if (*opCode == opContinuation && !FInMessage) return Fail(TWsError::UnexpectedContinuation);
    if (*opCode == opText && FInMessage) return Fail(TWsError::TextInsideFragmented);
    if (*opCode == opBinary && FInMessage) return Fail(TWsError::BinaryInsideFragmented);
    const bool control = IsControlFrame(*opCode);
    // RFC 6455 section 5.2: RSV bits need an extension that defines them; the
    // compression extensions define RSV1 on data frames only (RFC 7692 6.1).
    const std::uint8_t allowed =
        !control && FCompression != nullptr && FCompression->Rsv1Allowed() ? FrameRsv1 : 0;
    if ((FHeader.Rsv & ~allowed) != 0) return Fail(TWsError::ReservedBits);
    // RFC 6455 section 5.5: control frames MUST NOT be fragmented.
    if (control && !FHeader.Fin) return Fail(TWsError::FragmentedControl);
    if (!control) FInMessage = true;
    FState = TState::LengthByte;
    return true;
}

bool TFrameReader::ReadLengthByte(std::uint8_t byte, IFrameSink& sink) {
    FHeader.Masked = (byte & FrameMaskBit) != 0;
    // RFC 6455 section 5.1: a server fails a client frame without a mask, a
    // client fails a server frame with one.
    if (FSide == TFrameSide::Server && !FHeader.Masked) return Fail(TWsError::NotMasked);
    if (FSide == TFrameSide::Client && FHeader.Masked) return Fail(TWsError::Masked);
    const std::uint8_t length = byte & LengthBits;
    // RFC 6455 section 5.5: control payloads are 125 bytes or less, so a
    // control frame never uses the 16- or 64-bit form.
    if (IsControlFrame(FHeader.OpCode) && length > MaxControlPayload) {
        return Fail(TWsError::ControlTooLong);
    }
    if (length == Length16 || length == Length64) {
        FNeeded = length == Length16 ? 2 : 8;
        FState = TState::ExtendedLength;
        return true;
    }
    FHeader.PayloadLength = length;
    return LengthComplete(sink);
}

bool TFrameReader::LengthComplete(IFrameSink& sink) {
    // RFC 6455 section 5.2: the most significant bit of the 64-bit length
    // MUST be 0. Lengths that are not in minimal form are accepted.
    if ((FHeader.PayloadLength >> 63) != 0) return Fail(TWsError::BadPayloadLength);
    if (FHeader.PayloadLength > FMaxFrameSize) return Fail(TWsError::FrameTooBig);
    if (FHeader.Masked) {
        FNeeded = MaskKeySize;
        FState = TState::MaskKey;
        return true;
    }
    return HeaderComplete(sink);
}

bool TFrameReader::HeaderComplete(IFrameSink& sink) {
    FTarget = nullptr;
    if (!sink.OnFrameHeader(FHeader, FTarget)) return Stop();
    FRemaining = FHeader.PayloadLength;
    if (FRemaining == 0) return EndFrame(sink);
    FState = TState::Payload;
    return true;
}

bool TFrameReader::EndFrame(IFrameSink& sink) {
    if (!IsControlFrame(FHeader.OpCode) && FHeader.Fin) FInMessage = false;
    FState = TState::FirstByte;
    FTarget = nullptr;
    if (!sink.OnFrameEnd()) return Stop();
    return true;
}

std::uint64_t TFrameReader::GetPayloadLength() const {
    switch (FState) {
        case TState::ExtendedLength:
        case TState::MaskKey:
            return FHeader.PayloadLength;
        case TState::Payload:
            return FRemaining;
        default:
            return 0;
    }
}

std::size_t TFrameReader::Feed(std::string_view input, IFrameSink& sink) {
    std::size_t position = 0;
    const std::size_t size = input.size();
    while (position < size) {
        switch (FState) {
            case TState::FirstByte:
                if (!ReadFirstByte(static_cast<std::uint8_t>(input[position++]))) return position;
                break;
            case TState::LengthByte:
                if (!ReadLengthByte(static_cast<std::uint8_t>(input[position++]), sink)) {
                    return position;
                }
                break;
            case TState::ExtendedLength:
                FHeader.PayloadLength =
                    (FHeader.PayloadLength << 8) | static_cast<std::uint8_t>(input[position++]);
                if (--FNeeded == 0 && !LengthComplete(sink)) return position;
                break;
            case TState::MaskKey:
                FHeader.MaskKey[MaskKeySize - FNeeded] =
                    static_cast<std::uint8_t>(input[position++]);
                if (--FNeeded == 0 && !HeaderComplete(sink)) return position;
                break;
            case TState::Payload: {
                const auto count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(FRemaining, size - position));
                std::string& target = *FTarget;
                const std::size_t start = target.size();
                if (FHeader.Masked) {
                    // Copied, then unmasked in place while the piece is still
                    // in the cache: growing the target by `resize` first
                    // would fill it with zeros, one more pass over the payload.
                    const std::uint64_t offset = FHeader.PayloadLength - FRemaining;
                    for (std::size_t done = 0; done < count;) {
                        const std::size_t piece = std::min(count - done, UnmaskPiece);
                        target.append(input.data() + position + done, piece);
                        MaskPayload(target.data() + start + done, piece, FHeader.MaskKey,
                                    static_cast<std::size_t>((offset + done) & 3));
                        done += piece;
                    }
                } else {
                    target.append(input.data() + position, count);
                }
                position += count;
                FRemaining -= count;
                if (!sink.OnFramePayload(std::string_view(target).substr(start))) {
                    Stop();
                    return position;
                }
                if (FRemaining == 0 && !EndFrame(sink)) return position;
                break;
            }
            case TState::Stopped:
                return position;
        }
    }
    return position;
}

}  // namespace qvt::detail
