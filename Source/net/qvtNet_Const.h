// Message texts of the networking layer. The layer is a leaf that knows
// nothing of the WebSocket code, so its texts live here rather than in the
// WebSocket constants unit.
#pragma once

namespace qvt::NetText {

inline constexpr const char* ConnClosedGracefully = "Connection closed gracefully.";
inline constexpr const char* ClosedSocket = "Disconnected.";
/// Filled with the system error number and the system's text for it.
inline constexpr const char* SocketError = "Socket error # %d: %s";
inline constexpr const char* BadSocket =
    "The I/O handler needs an open socket and its I/O context.";
/// Filled with the file name.
inline constexpr const char* LogFileOpenError = "Cannot open log file \"%s\".";

}  // namespace qvt::NetText
