#include "core/codec/qvtWebSocket_FrameWriter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_UTF8.h"

namespace qvt::detail {

namespace {

constexpr std::size_t CloseCodeSize = 2;

bool Fits(std::string_view payload, TwsMessageType type, std::int64_t size) {
    if (size <= 0) return true;
    const std::size_t length = type == mtText ? Utf16Length(payload) : payload.size();
    return static_cast<std::uint64_t>(size) >= length;
}

}  // namespace

TFrameWriter::TFrameWriter(TFrameSide side, TMaskGenerator maskGenerator)
    : FSide(side), FMaskGenerator(std::move(maskGenerator)) {}

void TFrameWriter::AppendFrame(std::string& out, std::uint8_t firstByte,
                               std::string_view payload) const {
    std::uint8_t header[MaxFrameHeaderSize];
    header[0] = firstByte;
    std::size_t headerSize = 1 + EncodePayloadLength(header + 1, payload.size(), Masked());
    TMaskKey key{};
    if (Masked()) {
        key = FMaskGenerator();
        std::memcpy(header + headerSize, key.data(), key.size());
        headerSize += key.size();
    }
    // Everything that can throw has run: from here `out` only grows.
    const std::size_t start = out.size();
    out.resize(start + headerSize + payload.size());
    char* dst = out.data() + start;
    std::memcpy(dst, header, headerSize);
    if (payload.empty()) return;
    if (Masked()) {
        MaskCopy(dst + headerSize, payload.data(), payload.size(), key);
    } else {
        std::memcpy(dst + headerSize, payload.data(), payload.size());
    }
}

void TFrameWriter::WriteFrame(std::string& out, std::string_view payload, TOpcode opCode,
                              bool notFinal) {
    if (IsControlFrame(opCode)) {
        // RFC 6455 section 5.5: control frames are never fragmented.
        if (notFinal) throw TqvtWSException(MsgFragmentedControl);
        WriteControl(out, opCode, payload);
        return;
    }
    std::uint8_t firstByte = GetHeaderByte(opCode, notFinal);
    if (FCompression != nullptr && FCompression->Rsv1Allowed()) {
        std::string compressed(payload);
        if (FCompression->CompressFrame(compressed, opCode != opContinuation, !notFinal)) {
            firstByte |= FrameRsv1;
        }
        AppendFrame(out, firstByte, compressed);
        return;
    }
    AppendFrame(out, firstByte, payload);
}

void TFrameWriter::WriteFragments(std::string& out, std::string_view payload, TOpcode opCode,
                                  bool aContinue, std::int64_t size) {
    const std::size_t step =
        size <= 0 ? std::max<std::size_t>(payload.size(), 1) : static_cast<std::size_t>(size);
    // A failure halfway (a compression error) takes back the frames built so
    // far, so that a message never goes out in part.
    const std::size_t start = out.size();
    try {
        for (std::size_t position = 0; position < payload.size(); position += step) {
            const std::string_view chunk = payload.substr(position, step);
            const bool first = position == 0 && !aContinue;
            const bool last = position + chunk.size() == payload.size();
            WriteFrame(out, chunk, first ? opCode : opContinuation, !last);
        }
    } catch (...) {
        out.resize(start);
        throw;
    }
}

void TFrameWriter::WriteData(std::string& out, std::string_view payload, TwsMessageType type,
                             std::int64_t size, TwsStreaming streaming) {
    const TOpcode opCode = type == mtText ? opText : opBinary;
    switch (streaming) {
        case stmNone:
            if (Fits(payload, type, size)) {
                WriteFrame(out, payload, opCode, false);
            } else {
                WriteFragments(out, payload, opCode, false, size);
            }
            return;
        case stmFirst:
            WriteFrame(out, payload, opCode, true);
            return;
        case stmContinue:
            WriteFrame(out, payload, opContinuation, true);
            return;
        case stmLast:
            WriteFrame(out, payload, opContinuation, false);
            return;
        case stmContinueAndLast:
            if (Fits(payload, type, size)) {
                WriteFrame(out, payload, opContinuation, false);
            } else {
                WriteFragments(out, payload, opCode, true, size);
            }
            return;
    }
}

void TFrameWriter::WriteControl(std::string& out, TOpcode opCode, std::string_view payload) const {
    // RFC 6455 section 5.5: a control payload is 125 bytes or less.
    if (payload.size() > MaxControlPayload) throw TqvtWSException(MsgControlTooLong);
    AppendFrame(out, GetHeaderByte(opCode, false), payload);
}

void TFrameWriter::WritePing(std::string& out, std::string_view text) const {
    WriteControl(out, opPing, text);
}

void TFrameWriter::WritePong(std::string& out, std::string_view payload) const {
    WriteControl(out, opPong, payload);
}

void TFrameWriter::WriteClose(std::string& out, int closeCode, std::string_view reason) const {
    if (reason.size() > MaxControlPayload - CloseCodeSize) {
        throw TqvtWSException(MsgCloseReasonTooLong);
    }
    char payload[MaxControlPayload];
    const auto code = static_cast<std::uint16_t>(closeCode);
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code & 0xFF);
    if (!reason.empty()) std::memcpy(payload + CloseCodeSize, reason.data(), reason.size());
    WriteControl(out, opClose, std::string_view(payload, CloseCodeSize + reason.size()));
}

}  // namespace qvt::detail
