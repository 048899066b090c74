/*
 * Cuts one direction's bytes into HTTP/2 frames as a resumable state machine. Feed assembles the
 * 9-byte header, CheckHeader refuses the frame, marks it for skipping or records it, and the
 * payload then goes to the callback, as a view into the input or from FPayload if it came in
 * parts. What is needed to resume lives in members, so a call may end at any byte. The order
 * checks compare a frame with the one recorded before it, so bytes must be fed in wire order. An
 * exception fails the reader for good.
 */
#include "http2/codec/qvtHTTP2_FrameReader.h"

#include <algorithm>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"

namespace qvt::detail {

namespace {

constexpr std::size_t HeaderSize = 9;  // RFC 7540 §4.1
constexpr std::uint8_t FlagEndHeaders = 0x4;
constexpr std::uint8_t LastTypeCode = h2ftCONTINUATION;

// Reads the most significant byte first, so 00 40 00 gives 16384. The cast keeps a byte such as
// 0x80 from being sign-extended over the higher bits. The caller makes sure that the bytes are
// there and that count is at most 4.
std::uint32_t BigEndian(std::string_view bytes, std::size_t offset, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
    }
    return value;
}

bool OpensOrContinuesBlock(Th2FrameType type) {
    return type == h2ftHEADERS || type == h2ftPUSH_PROMISE || type == h2ftCONTINUATION;
}

[[noreturn]] void RaiseProtocol(const char* message) {
    RaiseHTTP2Error(h2erPROTOCOL_ERROR, message);
}

}  // namespace

TH2FrameHeader ParseFrameHeader(std::string_view bytes) {
    TH2FrameHeader header;
    header.Length = BigEndian(bytes, 0, 3);
    const auto code = static_cast<std::uint8_t>(bytes[3]);
    header.Type = code <= LastTypeCode ? static_cast<Th2FrameType>(code) : h2ftNONE;
    header.Flags = static_cast<std::uint8_t>(bytes[4]);
    header.StreamIdentifier = BigEndian(bytes, 5, 4) & 0x7FFFFFFF;  // the R bit is ignored
    return header;
}

// FLastFrame is written only once the checks have passed, but FLastStreamIdentifierRecv is set
// before the stream and block checks, so it can name the stream of a frame that is then refused. A
// skipped frame changes neither.
bool TH2FrameReader::CheckHeader(const TH2FrameHeader& header) {
    const Th2FrameType type = header.Type;
    if (type == h2ftNONE) {
        // RFC 7540 §6.10: nothing may come between the frames of a header
        // block; elsewhere frames of unknown types are ignored (§4.1).
        if (!FLastFrame.EndHeaders) RaiseProtocol(MsgH2UnknownFrameInBlock);
        return false;
    }
    if (header.Length > FMaxFrameSize) {
        RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, FormatText(MsgH2FrameTooLarge, FMaxFrameSize));
    }
    if (type == h2ftPING && header.Length != 8) {
        RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, MsgH2PingFrameSize);
    }

    const std::uint32_t stream = header.StreamIdentifier;
    if (type == h2ftDATA || OpensOrContinuesBlock(type)) {
        // Frames of open streams interleave (RFC 7540 §5), so a lower stream
        // than the last one read is no fault here; a new stream below one
        // already opened is refused by the stream list (§5.1.1).
        if (FFrameRole == h2frClientRead && !FStreamFrameSeen && stream > 2) {
            // A client whose first such frame is on stream 3 stops here; stream 0 gets past this
            // test and is caught by the switch below.
            RaiseProtocol(MsgH2StreamUnexpected);
        }
        FLastStreamIdentifierRecv = stream;
        FStreamFrameSeen = true;
    }
    switch (type) {
        case h2ftDATA:
            if (stream == 0) RaiseProtocol(MsgH2DataStreamZero);
            break;
        case h2ftHEADERS:
            if (stream == 0) RaiseProtocol(MsgH2HeadersStreamZero);
            break;
        case h2ftPRIORITY:
            if (stream == 0) RaiseProtocol(MsgH2PriorityStreamZero);
            break;
        case h2ftRST_STREAM:
            if (stream == 0) RaiseProtocol(MsgH2RSTStreamZero);
            break;
        case h2ftSETTINGS:
            if (stream > 0) RaiseProtocol(MsgH2SettingsStreamNonZero);
            break;
        case h2ftPUSH_PROMISE:
            if (stream == 0) RaiseProtocol(MsgH2PushPromiseStreamZero);
            break;
        case h2ftPING:
            if (stream > 0) RaiseProtocol(MsgH2PingStreamNonZero);
            break;
        case h2ftGOAWAY:
            if (stream > 0) RaiseProtocol(MsgH2GoAwayStreamNonZero);
            break;
        case h2ftCONTINUATION:
            if (stream == 0) RaiseProtocol(MsgH2ContinuationStreamZero);
            break;
        // WINDOW_UPDATE is valid on stream 0, for the connection's window, as well as on a single
        // stream, so neither is refused.
        case h2ftWINDOW_UPDATE:
        case h2ftNONE:
            break;
    }

    // RFC 7540 §6.10: a header block is one contiguous run of frames on one
    // stream, and a CONTINUATION only ever follows an open block (also as
    // the very first frame, which no block precedes).
    if (FLastFrame.FrameType != h2ftNONE && !FLastFrame.EndHeaders) {
        if (!OpensOrContinuesBlock(type)) RaiseProtocol(MsgH2ContinuationNotInBlock);
        if (type == h2ftCONTINUATION && stream != FLastFrame.StreamIdentifier) {
            RaiseProtocol(MsgH2ContinuationNotInBlock);
        }
    } else if (type == h2ftCONTINUATION) {
        RaiseProtocol(MsgH2ContinuationNoOpenBlock);
    }
    FLastFrame.FrameType = type;
    FLastFrame.StreamIdentifier = stream;
    // A frame that carries no header block counts as ended. HEADERS with flags 0x1 leaves the
    // block open, with 0x5 it closes it.
    FLastFrame.EndHeaders = !OpensOrContinuesBlock(type) || (header.Flags & FlagEndHeaders) != 0;
    return true;
}

void TH2FrameReader::Feed(std::string_view input, const TOnFrame& onFrame) {
    if (FFailed) return;
    try {
        while (!input.empty()) {
            if (!FInFrame) {
                TH2FrameHeader header;
                if (FHeaderBytes.empty() && input.size() >= HeaderSize) {
                    header = ParseFrameHeader(input);
                    input.remove_prefix(HeaderSize);
                } else {
                    // Bytes kept from earlier come first: with 4 held and 20 arriving, 5 complete
                    // the header and 15 remain for the payload.
                    const std::size_t take =
                        std::min(HeaderSize - FHeaderBytes.size(), input.size());
                    FHeaderBytes.append(input.substr(0, take));
                    input.remove_prefix(take);
                    if (FHeaderBytes.size() < HeaderSize) break;
                    header = ParseFrameHeader(FHeaderBytes);
                    FHeaderBytes.clear();
                }
                FSkipping = !CheckHeader(header);
                FCurrent = header;
                FRemaining = header.Length;
                FPayload.clear();
                FInFrame = true;
            }
            // An empty payload is finished in the same turn as its header, so such a frame is
            // delivered even when its header ends the input.
            const std::size_t take = std::min<std::size_t>(FRemaining, input.size());
            if (FSkipping) {
                input.remove_prefix(take);
                FRemaining -= static_cast<std::uint32_t>(take);
                FInFrame = FRemaining > 0;
                continue;
            }
            // FPayload must be empty too: the last 40 bytes of a 100-byte payload also equal
            // FRemaining, but have to be joined to the 60 gathered before.
            if (FPayload.empty() && take == FRemaining) {
                // The whole payload is in this delivery: hand it out in place.
                const std::string_view payload = input.substr(0, take);
                input.remove_prefix(take);
                FRemaining = 0;
                // The state moves on before the callback, so BetweenFrames already holds inside
                // it.
                FInFrame = false;
                if (onFrame) onFrame(FCurrent, payload);
                continue;
            }
            FPayload.append(input.substr(0, take));
            input.remove_prefix(take);
            FRemaining -= static_cast<std::uint32_t>(take);
            if (FRemaining == 0) {
                FInFrame = false;
                if (onFrame) onFrame(FCurrent, FPayload);
            }
        }
    } catch (...) {
        FFailed = true;
        throw;
    }
}

}  // namespace qvt::detail
