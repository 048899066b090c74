/*
 * Turns payloads into RFC 6455 frames appended to a caller's string. Planning is kept apart from
 * building: the static planners choose chunk, opcode and finality and pass them to a visitor, and
 * `WritePlanned` supplies a visitor that builds the frames through `WriteFrame`. Control frames go
 * through `WriteControl` and skip the compression hooks. Both paths end in `AppendFrame`, which
 * lays down header and payload. The compression hooks are called in the order the frames are
 * built, so data frames must be built in the order they are sent.
 */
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

// A limit of 0 or less means no limit. Text is measured in UTF-16 units although `PlanFragments`
// cuts by bytes: four two-byte characters fit a limit of 4 and go out as one 8-byte frame, while a
// limit of 3 cuts them into 3, 3 and 2 bytes.
bool Fits(std::string_view payload, TwsMessageType type, std::int64_t size) {
    if (size <= 0) return true;
    const std::size_t length = type == mtText ? Utf16Length(payload) : payload.size();
    return static_cast<std::uint64_t>(size) >= length;
}

}  // namespace

TFrameWriter::TFrameWriter(TFrameSide side, TMaskGenerator maskGenerator)
    : FSide(side), FMaskGenerator(std::move(maskGenerator)) {}

// Returns the bytes used in `out`, which the caller needs to find where the payload starts. A
// masked 5-byte payload takes 1 + 1 + 4 = 6 bytes, a masked 300-byte one 1 + 3 + 4 = 8. On the
// server side `key` is left as it was.
std::size_t TFrameWriter::EncodeHeader(std::uint8_t* out, std::uint8_t firstByte,
                                       std::uint64_t payloadSize, TMaskKey& key) const {
    out[0] = firstByte;
    std::size_t headerSize = 1 + EncodePayloadLength(out + 1, payloadSize, Masked());
    if (Masked()) {
        key = FMaskGenerator();
        std::memcpy(out + headerSize, key.data(), key.size());
        headerSize += key.size();
    }
    return headerSize;
}

std::size_t TFrameWriter::WriteDataHeader(std::uint8_t* out, TOpcode opCode, bool notFinal,
                                          std::uint64_t payloadSize, TMaskKey& key) const {
    return EncodeHeader(out, GetHeaderByte(opCode, notFinal), payloadSize, key);
}

void TFrameWriter::AppendFrame(std::string& out, std::uint8_t firstByte,
                               std::string_view payload) const {
    // The header is built on the stack because the mask generator is supplied from outside and may
    // throw; `out` is still untouched then.
    std::uint8_t header[MaxFrameHeaderSize];
    TMaskKey key{};
    const std::size_t headerSize = EncodeHeader(header, firstByte, payload.size(), key);
    // Everything that can throw has run: from here `out` only grows.
    const std::size_t start = out.size();
    // This may move the string's storage, so `dst` is taken only afterwards, and `payload` must
    // not be a view into `out`.
    out.resize(start + headerSize + payload.size());
    char* dst = out.data() + start;
    std::memcpy(dst, header, headerSize);
    // An empty view may have a null data pointer, which `memcpy` does not accept even for zero
    // bytes.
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
        // The hook rewrites its string in place, so it works on a copy and the caller's payload
        // stays intact.
        std::string compressed(payload);
        // The two flags tell the hook whether this frame opens the message and whether it ends it.
        // RSV1 follows the hook's answer, but the string is sent as the hook left it in either
        // case.
        if (FCompression->CompressFrame(compressed, opCode != opContinuation, !notFinal)) {
            firstByte |= FrameRsv1;
        }
        AppendFrame(out, firstByte, compressed);
        return;
    }
    AppendFrame(out, firstByte, payload);
}

void TFrameWriter::PlanFragments(std::string_view payload, TOpcode opCode, bool aContinue,
                                 std::int64_t size, const TFrameVisitor& visit) {
    // The step is at least 1, so the loop below always advances, even for an empty payload without
    // a limit.
    const std::size_t step =
        size <= 0 ? std::max<std::size_t>(payload.size(), 1) : static_cast<std::size_t>(size);
    // Ten bytes with a size of 4 give chunks of 4, 4 and 2; only the third reaches the payload's
    // end (8 + 2 = 10) and is final. An empty payload never enters the loop, so nothing is
    // visited.
    for (std::size_t position = 0; position < payload.size(); position += step) {
        const std::string_view chunk = payload.substr(position, step);
        const bool first = position == 0 && !aContinue;
        const bool last = position + chunk.size() == payload.size();
        visit(chunk, first ? opCode : opContinuation, !last);
    }
}

// Only `stmNone` and `stmContinueAndLast` look at `size`; the other parts become one frame however
// long they are. An empty payload always fits, so it still yields a frame here, unlike in
// `PlanFragments`.
void TFrameWriter::PlanData(std::string_view payload, TwsMessageType type, std::int64_t size,
                            TwsStreaming streaming, const TFrameVisitor& visit) {
    const TOpcode opCode = type == mtText ? opText : opBinary;
    switch (streaming) {
        case stmNone:
            if (Fits(payload, type, size)) {
                visit(payload, opCode, false);
            } else {
                PlanFragments(payload, opCode, false, size, visit);
            }
            return;
        case stmFirst:
            visit(payload, opCode, true);
            return;
        case stmContinue:
            visit(payload, opContinuation, true);
            return;
        case stmLast:
            visit(payload, opContinuation, false);
            return;
        case stmContinueAndLast:
            if (Fits(payload, type, size)) {
                visit(payload, opContinuation, false);
            } else {
                // With `aContinue` set, `opCode` is not used: the first chunk is a continuation
                // too.
                PlanFragments(payload, opCode, true, size, visit);
            }
            return;
    }
}

// A template rather than a std::function: the plan's captures would cost an
// allocation for every message written.
template <class TPlan>
void TFrameWriter::WritePlanned(std::string& out, TPlan&& plan) {
    // A failure halfway (a compression error) takes back the frames built so
    // far, so that a message never goes out in part.
    const std::size_t start = out.size();
    try {
        plan([&](std::string_view chunk, TOpcode opCode, bool notFinal) {
            WriteFrame(out, chunk, opCode, notFinal);
        });
    } catch (...) {
        // Shrinking back to the old length drops only this call's frames; whatever the caller had
        // in `out` before stays.
        out.resize(start);
        throw;
    }
}

void TFrameWriter::WriteFragments(std::string& out, std::string_view payload, TOpcode opCode,
                                  bool aContinue, std::int64_t size) {
    // The planner runs inside the `try` block of `WritePlanned`, so an exception from building any
    // fragment passes through the planner and reaches the rollback.
    WritePlanned(out, [&](const TFrameVisitor& visit) {
        PlanFragments(payload, opCode, aContinue, size, visit);
    });
}

void TFrameWriter::WriteData(std::string& out, std::string_view payload, TwsMessageType type,
                             std::int64_t size, TwsStreaming streaming) {
    WritePlanned(
        out, [&](const TFrameVisitor& visit) { PlanData(payload, type, size, streaming, visit); });
}

// Leaves the compression hooks alone, which is what lets it be const and run beside a data-frame
// builder that has its own output string.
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
    // Must come before the copy below: the stack buffer holds 125 bytes, two of them taken by the
    // code, which leaves 123 for the reason.
    if (reason.size() > MaxControlPayload - CloseCodeSize) {
        throw TqvtWSException(MsgCloseReasonTooLong);
    }
    char payload[MaxControlPayload];
    // Code 1000 is 0x03E8 and goes out as the bytes 03 E8.
    const auto code = static_cast<std::uint16_t>(closeCode);
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code & 0xFF);
    if (!reason.empty()) std::memcpy(payload + CloseCodeSize, reason.data(), reason.size());
    WriteControl(out, opClose, std::string_view(payload, CloseCodeSize + reason.size()));
}

}  // namespace qvt::detail
