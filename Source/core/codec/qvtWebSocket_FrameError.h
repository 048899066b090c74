// The reasons a WebSocket frame reader fails a connection, each with the
// close code it is answered with and the library's message text.
#pragma once

#include <cstdint>

namespace qvt {

inline constexpr std::uint16_t CloseNormal = 1000;
inline constexpr std::uint16_t CloseProtocolError = 1002;
inline constexpr std::uint16_t CloseInvalidData = 1007;
inline constexpr std::uint16_t CloseMessageTooBig = 1009;

enum class TWsError : std::uint8_t {
    None,
    UnexpectedContinuation,  // continuation frame with no message in progress
    TextInsideFragmented,    // text frame while a fragmented message is open
    BinaryInsideFragmented,  // binary frame while a fragmented message is open
    ReservedOpcode,          // opcode 3-7 or 11-15
    ReservedBits,            // RSV bits that no negotiated extension defines
    FragmentedControl,       // control frame with FIN clear
    NotMasked,               // server side: a client frame without a mask
    Masked,                  // client side: a server frame with a mask
    ControlTooLong,          // control payload above 125 bytes
    BadPayloadLength,        // 64-bit length with its top bit set
    FrameTooBig,             // frame payload above the reader's limit
    MessageTooBig,           // message (or its inflated form) above the limit
    BadCloseSize,            // close payload of one byte
    BadCloseCode,            // close code that may not appear on the wire
    BadUTF8,                 // text message or close reason not valid UTF-8
    InflateFailed            // corrupt compressed payload
};

/// Close code that answers `error` (1002, 1007 or 1009; 1000 for `None`).
[[nodiscard]] std::uint16_t CloseCodeOf(TWsError error);
/// The message text of `error` (empty for `None`).
[[nodiscard]] const char* ErrorText(TWsError error);

}  // namespace qvt
