#include "core/codec/qvtWebSocket_MessageReader.h"

#include <algorithm>
#include <cstdint>

#include "core/codec/qvtBase_LargeBuffer.h"

namespace qvt::detail {

namespace {

constexpr std::size_t CloseCodeSize = 2;
// A frame's announced length reserves its buffer up to this size at once
// (no regrowth and recopying while it arrives); beyond it the buffer grows
// with what actually arrives.
constexpr std::uint64_t MaxUpFrontReserve = std::uint64_t{16} * 1024 * 1024;

void ReleaseAbove(std::string& buffer, std::size_t capacity) {
    if (buffer.capacity() > capacity) {
        std::string().swap(buffer);
    } else {
        buffer.clear();
    }
}

}  // namespace

bool IsValidCloseCode(std::uint16_t code) {
    // RFC 6455 section 7.4: the codes in use (1004-1006 and 1015 must never
    // be sent) and the private range. Codes registered later (1012-1014) and
    // the unassigned ranges are refused like 0-999 and 5000 and above.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
           (code >= 3000 && code <= 4999);
}

TqvtWSMsg::TqvtWSMsg(const TFrameWriter& writer, IMessageSink& sink, TMessageReaderOptions options)
    : FWriter(writer), FSink(sink), FOptions(options), FFrames(writer.Side()) {}

void TqvtWSMsg::SetCompression(IFrameCompression* compression) {
    FCompression = compression;
    FFrames.SetCompression(compression);
}

TReadResult TqvtWSMsg::Feed(std::string_view input) {
    if (FStatus != TReadStatus::Reading) return {0, FStatus, FError};
    FFrames.SetMaxFrameSize(FOptions.MaxFrameSize);
    std::size_t consumed = 0;
    try {
        consumed = FFrames.Feed(input, *this);
        if (FStatus == TReadStatus::Reading && FFrames.Error() != TWsError::None) {
            Fail(FFrames.Error());
        }
    } catch (...) {
        // A sink (or the allocator) threw halfway through a frame: the
        // reader's state no longer matches the wire, so it reads no more.
        FStatus = TReadStatus::Failed;
        throw;
    }
    return {consumed, FStatus, FError};
}

bool TqvtWSMsg::Fail(TWsError error) {
    FStatus = TReadStatus::Failed;
    FError = error;
    ReleaseBuffers();
    FSink.OnProtocolError(error);
    return false;
}

bool TqvtWSMsg::OnFrameHeader(const TFrameHeader& header, std::string*& target) {
    if (IsControlFrame(header.OpCode)) {
        FControlOpCode = header.OpCode;
        FControl.clear();
        target = &FControl;
        return true;
    }
    FControlOpCode = opNone;
    FFirstFrame = header.OpCode != opContinuation;
    FFinalFrame = header.Fin;
    if (FFirstFrame) {
        FMessageOpCode = header.OpCode;
        FMode = FOptions.FragmentedMessages;
        // RFC 6455 section 8.1: a text message that is not UTF-8 fails the
        // connection. There is no mode that lets one through: a text handed
        // on with its bad bytes replaced would not be the message sent.
        FValidate = header.OpCode == opText;
        // The frame layer let RSV1 through only with an extension negotiated.
        FCompressed = (header.Rsv & FrameRsv1) != 0 && FCompression != nullptr;
        if (FCompression != nullptr) FCompression->BeginMessage(FCompressed);
        FMessageSize = 0;
        ClearStream();
        FUtf8.Reset();
    }
    if (FCompressed) {
        ClearReadBuffer();
        target = &FFrame;
        return true;
    }
    if (FMode == frgOnlyFragmented) {
        // Each fragment event carries its own frame's bytes only.
        ClearStream();
    } else {
        // Refuse before buffering: the limit holds for the gathered message.
        const std::uint64_t room =
            FOptions.MaxMessageSize - std::min(FMessageSize, FOptions.MaxMessageSize);
        if (header.PayloadLength > room) {
            return Fail(TWsError::MessageTooBig);
        }
    }
    FMessageSize += header.PayloadLength;
    ReserveRoom(FData, FData.size() + static_cast<std::size_t>(
                                          std::min(header.PayloadLength, MaxUpFrontReserve)));
    target = &FData;
    return true;
}

bool TqvtWSMsg::OnFramePayload(std::string_view chunk) {
    // Uncompressed text is checked as it arrives, so a bad byte fails the
    // connection at once, not at the end of a long fragmented message (and
    // no fragment holding it is ever delivered).
    if (FControlOpCode == opNone && FValidate && !FCompressed && !FUtf8.Feed(chunk)) {
        return Fail(TWsError::BadUTF8);
    }
    return true;
}

bool TqvtWSMsg::OnFrameEnd() {
    return DoDispatchMessage();
}

bool TqvtWSMsg::DoDispatchMessage() {
    if (FControlOpCode != opNone) {
        // A control frame between fragments leaves the data message alone.
        const TOpcode opCode = FControlOpCode;
        FControlOpCode = opNone;
        return DoReceiveMessage(opCode);
    }
    return EndDataFrame();
}

bool TqvtWSMsg::EndDataFrame() {
    if (FCompressed) {
        const std::uint64_t budget =
            FMode == frgOnlyFragmented
                ? FOptions.MaxMessageSize
                : FOptions.MaxMessageSize - std::min(FMessageSize, FOptions.MaxMessageSize);
        const auto maxSize = static_cast<std::size_t>(std::min<std::uint64_t>(budget, SIZE_MAX));
        switch (FCompression->DecompressFrame(FFrame, FFirstFrame, FFinalFrame, maxSize)) {
            case TDecompressResult::Ok:
                break;
            case TDecompressResult::TooBig:
                return Fail(TWsError::MessageTooBig);
            case TDecompressResult::Failed:
                return Fail(TWsError::InflateFailed);
        }
        if (FValidate && !FUtf8.Feed(FFrame)) return Fail(TWsError::BadUTF8);
        FMessageSize += FFrame.size();
        if (FMode == frgOnlyFragmented) {
            FData.swap(FFrame);
        } else {
            FData += FFrame;
        }
    }
    // A text message may not end inside a UTF-8 sequence.
    if (FFinalFrame && FValidate && !FUtf8.Complete()) return Fail(TWsError::BadUTF8);

    const TOpcode opCode = FMessageOpCode;
    const bool final = FFinalFrame;
    if (final) FMessageOpCode = opNone;
    if (FMode != frgOnlyBuffer) DoReceiveFragment(opCode, final);
    if (!final) return true;  // keep gathering: the next frame continues it
    if (FMode != frgOnlyFragmented) return DoReceiveMessage(opCode);
    ClearStream();
    ClearReadBuffer();
    return true;
}

void TqvtWSMsg::DoReceiveFragment(TOpcode opCode, bool final) {
    FSink.OnFragmented(FData, opCode, !final);
}

bool TqvtWSMsg::DoReceiveMessage(TOpcode opCode) {
    switch (opCode) {
        case opText:
            FSink.OnTextMessage(FData);
            break;
        case opBinary:
            FSink.OnBinary(FData);
            break;
        case opPing: {
            // RFC 6455 section 5.5.3: a pong carries the ping's payload back.
            std::string pong;
            FWriter.WritePong(pong, FControl);
            FSink.OnSend(pong);
            return true;
        }
        case opPong:
            FSink.OnPong(FControl);
            return true;
        case opClose:
            return HandleClose();
        default:
            return true;
    }
    ClearStream();
    ClearReadBuffer();
    return true;
}

void TqvtWSMsg::ClearStream() {
    FData.clear();
}

void TqvtWSMsg::ClearReadBuffer() {
    FFrame.clear();
}

void TqvtWSMsg::ReleaseBuffers() {
    // Mid-message the gathered bytes are still needed.
    if (FMessageOpCode != opNone && FStatus == TReadStatus::Reading) return;
    ReleaseAbove(FData, RetainedBufferCapacity);
    ReleaseAbove(FFrame, RetainedBufferCapacity);
}

void TqvtWSMsg::FreeBuffers() {
    if (FStatus == TReadStatus::Reading) {
        FStatus = TReadStatus::Failed;
        FError = TWsError::None;
    }
    FMessageOpCode = opNone;
    FControlOpCode = opNone;
    ReleaseAbove(FData, 0);
    ReleaseAbove(FFrame, 0);
    ReleaseAbove(FControl, 0);
}

std::size_t TqvtWSMsg::BufferCapacity() const {
    return FData.capacity() + FFrame.capacity() + FControl.capacity();
}

bool TqvtWSMsg::HandleClose() {
    std::uint16_t code = 0;
    std::string reason;
    if (FControl.size() == 1) return Fail(TWsError::BadCloseSize);
    if (FControl.size() >= CloseCodeSize) {
        code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(FControl[0]) << 8) |
                                          static_cast<std::uint8_t>(FControl[1]));
    }
    if (FControl.size() == CloseCodeSize && !IsValidCloseCode(code)) {
        return Fail(TWsError::BadCloseCode);
    }
    if (FControl.size() > CloseCodeSize) {
        // A close frame with a reason is taken with whatever code it has; the
        // reason must be UTF-8 (RFC 6455 section 5.5.1).
        const std::string_view bytes = std::string_view(FControl).substr(CloseCodeSize);
        if (!IsValidUTF8(bytes)) return Fail(TWsError::BadUTF8);
        reason = bytes;
    }
    FStatus = TReadStatus::Closed;
    ReleaseBuffers();
    FSink.OnClose(code, reason);
    return false;
}

}  // namespace qvt::detail
