// The RFC 6455 frame layer of the reader: parses frame headers from bytes
// fed in pieces of any size, enforces the framing rules (opcodes, RSV bits,
// masking by side, control-frame limits, fragment order, frame size) and
// appends each payload, unmasked, to a buffer its sink chooses. What a frame
// means is the message layer's job (qvtWebSocket_MessageReader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/qvtWebSocket_FrameCompression.h"
#include "core/codec/qvtWebSocket_FrameError.h"
#include "core/codec/qvtWebSocket_FrameHeader.h"
#include "core/codec/qvtWebSocket_FrameWriter.h"

namespace qvt::detail {

/// A frame header that passed the framing checks.
struct TFrameHeader {
    bool Fin = false;
    std::uint8_t Rsv = 0;  // bits 0x70 of the first byte, as they came
    TOpcode OpCode = opNone;
    bool Masked = false;
    TMaskKey MaskKey{};
    std::uint64_t PayloadLength = 0;
};

/// Receives the frames of a `TFrameReader`. Each method returns false to
/// stop the reader (the sink then knows why); the reader stays stopped.
class IFrameSink {
public:
    virtual ~IFrameSink() = default;
    /// A header is complete. Set `target` to the buffer that the payload is
    /// appended to (it must stay valid until `OnFrameEnd`).
    virtual bool OnFrameHeader(const TFrameHeader& header, std::string*& target) = 0;
    /// `chunk` views the bytes just appended to the target, unmasked.
    virtual bool OnFramePayload(std::string_view chunk) = 0;
    /// The frame is complete; the reader already waits for the next header.
    virtual bool OnFrameEnd() = 0;
};

/**
 * Incremental frame parser. `Feed` never blocks and keeps partial headers in
 * its state. A framing error stops it for good (`Error` tells which; the
 * connection must then be failed), as does a sink returning false.
 * One thread at a time.
 */
class TFrameReader {
public:
    explicit TFrameReader(TFrameSide side) : FSide(side) {}

    /// Largest frame payload accepted; a longer one fails with `FrameTooBig`
    /// as soon as its length is read, before any of it is buffered.
    void SetMaxFrameSize(std::uint64_t maxSize) { FMaxFrameSize = maxSize; }
    /// Non-owning; RSV1 on data frames is allowed while it says so.
    void SetCompression(const IFrameCompression* compression) { FCompression = compression; }

    /// Consumes a prefix of `input` (all of it unless the reader stops) and
    /// returns its length.
    [[nodiscard]] std::size_t Feed(std::string_view input, IFrameSink& sink);

    [[nodiscard]] bool Stopped() const { return FState == TState::Stopped; }
    /// The framing error that stopped the reader, `None` otherwise.
    [[nodiscard]] TWsError Error() const { return FError; }
    /// Payload bytes of the current frame still to come: the length read so
    /// far while the header arrives, what is left while the payload does, 0
    /// between frames.
    [[nodiscard]] std::uint64_t GetPayloadLength() const;

private:
    enum class TState : std::uint8_t {
        FirstByte,
        LengthByte,
        ExtendedLength,
        MaskKey,
        Payload,
        Stopped
    };

    bool ReadFirstByte(std::uint8_t byte);
    bool ReadLengthByte(std::uint8_t byte, IFrameSink& sink);
    bool LengthComplete(IFrameSink& sink);
    bool HeaderComplete(IFrameSink& sink);
    bool EndFrame(IFrameSink& sink);
    bool Fail(TWsError error);
    bool Stop();

    TFrameSide FSide;
    std::uint64_t FMaxFrameSize = UINT64_MAX;
    const IFrameCompression* FCompression = nullptr;
    TState FState = TState::FirstByte;
    TFrameHeader FHeader;
    std::uint8_t FNeeded = 0;      // extended-length or key bytes still due
    std::uint64_t FRemaining = 0;  // payload bytes still due in this frame
    std::string* FTarget = nullptr;
    bool FInMessage = false;  // a data message is open: its final frame is not yet read
    TWsError FError = TWsError::None;
};

}  // namespace qvt::detail
