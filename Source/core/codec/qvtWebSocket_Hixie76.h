// Hixie-76 framing (the draft before RFC 6455): text frames 00 <UTF-8> FF and
// the closing handshake FF 00. Bytes in, messages out; the connection does the
// socket work and answers a close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/qvtWebSocket_Types.h"

namespace qvt {

/// Appends one frame to `aOutput`: for `opText` 00, the text's bytes, FF; for
/// `opClose` FF 00; nothing for any other opcode (Hixie-76 has no binary
/// messages and no pings here).
void EncodeHixie76Text(std::string_view aText, TOpcode aOpCode, std::string& aOutput);

}  // namespace qvt

namespace qvt::detail {

enum class THixie76Status : std::uint8_t {
    NeedMore,  // all input consumed, no complete frame
    Message,   // a text frame ended; its bytes are in `Message()`
    Close,     // the closing handshake FF 00 arrived; answer FF 00
    Error      // see `THixie76Error`; sticky
};

enum class THixie76Error : std::uint8_t {
    None,
    MessageTooBig  // a text frame grew beyond the limit; close the connection
};

struct THixie76Result {
    std::size_t Consumed;  // bytes of the input taken, the frame's last byte included
    THixie76Status Status;
    THixie76Error Error;
};

/**
 * Incremental Hixie-76 reader. Bytes outside a frame that do not start one are
 * skipped, as is FF followed by anything but 00. One thread at a time.
 */
class THixie76Reader {
public:
    static constexpr std::size_t DefaultMaxMessageSize = std::size_t{64} * 1024 * 1024;

    /// `maxMessageSize`: the most bytes a text frame may carry.
    explicit THixie76Reader(std::size_t maxMessageSize = DefaultMaxMessageSize)
        : FMaxMessageSize(maxMessageSize) {}

    /**
     * Consumes a prefix of `input`, stopping after the first complete frame;
     * call again with the rest. Once `Error` was returned every later call
     * returns it again and consumes nothing, until `Reset`.
     */
    [[nodiscard]] THixie76Result Feed(std::string_view input);

    /// The bytes (UTF-8 as sent) of the frame of the last `Message` result,
    /// valid until the next `Feed` or `Reset`.
    [[nodiscard]] const std::string& Message() const { return FMessage; }

    /// Back to the state of a new reader (a failed reader included).
    void Reset();

private:
    enum class TState : std::uint8_t {
        Idle,       // between frames
        Text,       // inside 00 ... FF
        CloseByte,  // FF seen, waiting for the 00 of the closing handshake
        Failed
    };
    TState FState = TState::Idle;
    THixie76Error FError = THixie76Error::None;
    bool FDelivered = false;  // FMessage belongs to an earlier Message result
    std::size_t FMaxMessageSize;
    std::string FMessage;
};

}  // namespace qvt::detail
