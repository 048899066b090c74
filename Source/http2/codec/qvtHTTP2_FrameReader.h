// The front of the HTTP/2 reading engine: cuts the bytes of one direction
// into whole frames (RFC 7540 §4) and checks each frame header and the order
// of header blocks. It leaves the payload checks to the frame classes and
// the stream bookkeeping to the engine; no I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http2/codec/qvtHTTP2_Classes.h"
#include "http2/codec/qvtHTTP2_Types.h"

namespace qvt {

/// The last frame read.
struct TqvtHTTP2_Frame_Record {
    Th2FrameType FrameType = h2ftNONE;
    std::uint32_t StreamIdentifier = 0;
    bool EndHeaders = false;
};

namespace detail {

/// A frame header as read: the reserved bit of the stream is cleared.
struct TH2FrameHeader {
    std::uint32_t Length = 0;
    Th2FrameType Type = h2ftNONE;  // h2ftNONE for a type code above 9
    std::uint8_t Flags = 0;
    std::uint32_t StreamIdentifier = 0;
};

/// The 9 header bytes at the start of `bytes` (at least 9 of them).
[[nodiscard]] TH2FrameHeader ParseFrameHeader(std::string_view bytes);

/**
 * Feeds deliveries of any size; hands out each frame once its payload is
 * complete, in order. A frame header split across deliveries is kept until
 * it is whole; frames of unknown types outside a header block are skipped
 * whole, payloads arriving later included. Payloads never exceed
 * `MaxFrameSize`, which is checked before anything is gathered. One thread
 * at a time.
 */
class TH2FrameReader {
public:
    using TOnFrame = std::function<void(const TH2FrameHeader& header, std::string_view payload)>;

    explicit TH2FrameReader(Th2FrameRole role) : FFrameRole(role) {}

    /**
     * Reads all of `input`, calling `onFrame` for each whole frame; the
     * payload view lives for the call. A failed check raises
     * `TqvtHTTP2Exception` (GOAWAY, stream 0); the reader then stays failed
     * and ignores later input. An exception from `onFrame` passes through
     * and fails the reader too.
     */
    void Feed(std::string_view input, const TOnFrame& onFrame);

    [[nodiscard]] std::uint32_t MaxFrameSize() const { return FMaxFrameSize; }
    void SetMaxFrameSize(std::uint32_t value) { FMaxFrameSize = value; }
    [[nodiscard]] const TqvtHTTP2_Frame_Record& LastFrame() const { return FLastFrame; }
    [[nodiscard]] std::uint32_t LastStreamIdentifierRecv() const {
        return FLastStreamIdentifierRecv;
    }
    [[nodiscard]] bool Failed() const { return FFailed; }
    /// No frame, nor its header, is partly read.
    [[nodiscard]] bool BetweenFrames() const { return !FInFrame && FHeaderBytes.empty(); }

private:
    /// Runs the header checks and records the frame; false for a frame to skip.
    bool CheckHeader(const TH2FrameHeader& header);

    Th2FrameRole FFrameRole;
    std::uint32_t FMaxFrameSize = 16384;
    TqvtHTTP2_Frame_Record FLastFrame;
    std::uint32_t FLastStreamIdentifierRecv = 0;
    bool FStreamFrameSeen = false;  // a DATA, HEADERS, PUSH_PROMISE or CONTINUATION was read
    bool FFailed = false;

    std::string FHeaderBytes;  // a frame header not yet whole
    bool FInFrame = false;     // FCurrent's payload is being gathered or skipped
    bool FSkipping = false;    // the current frame is of an unknown type
    TH2FrameHeader FCurrent;
    std::uint32_t FRemaining = 0;  // payload bytes of FCurrent still due
    std::string FPayload;          // payload gathered across deliveries
};

}  // namespace detail
}  // namespace qvt
