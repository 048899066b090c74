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

/// TCP server: filled with the address, the port and the system's reason.
inline constexpr const char* CouldNotBind = "Could not listen on %s port %u: %s";
/// TCP server: a binding whose address is not an IP address; filled with it.
inline constexpr const char* BadBindingAddress = "Invalid binding address \"%s\".";
inline constexpr const char* NoOnExecute = "The TCP server needs an OnExecute handler.";
inline constexpr const char* ActiveFromOwnThread =
    "The TCP server cannot be started or stopped from one of its own threads.";
inline constexpr const char* DestroyedFromOwnThread =
    "A TCP server was destroyed from one of its own threads.\n";
/// Input buffer: a second fill began while one was under way (one reading thread only).
inline constexpr const char* OverlappingFill = "The input buffer is already being filled.";
inline constexpr const char* OverlappingConsume = "The input buffer is already lent to a reader.";
/// Stands for an exception that is not a std::exception.
inline constexpr const char* UnknownException = "Unknown exception.";
inline constexpr const char* ShutdownFromOwnThread =
    "A scheduler cannot be shut down from one of its own threads.";

/// TCP client: filled with the host, the port and the time-out in ms.
inline constexpr const char* ConnectTimedOut = "Connect to %s port %u timed out after %d ms.";
/// TCP client: filled with the host and the port.
inline constexpr const char* ConnectRefused = "Connection to %s port %u refused.";
/// TCP client: filled with the host and the resolver's reason.
inline constexpr const char* HostNotFound = "Host \"%s\" not found: %s";
/// TCP client: filled with the host, the port and the system's reason.
inline constexpr const char* ConnectFailed = "Could not connect to %s port %u: %s";
/// TCP client: filled with the proxy kind, the proxy's host and port, the
/// target's host and port, and the proxy library's reason.
inline constexpr const char* ProxyFailed = "%s proxy %s port %u could not reach %s port %u: %s";
inline constexpr const char* NoHost = "No host to connect to.";
inline constexpr const char* NoProxyHost = "The proxy has no host.";
inline constexpr const char* AlreadyConnected = "Already connected.";

}  // namespace qvt::NetText
