// The baseline of the file-transfer benchmark: a file copied over a plain
// loopback TCP socket, read and written in buffers of the same size as the
// Files fragments, with nothing on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvt::bench {

/// A port on 127.0.0.1 that was free a moment ago (the system picks it for
/// a socket bound to port 0, which is then closed). Throws on failure.
std::uint16_t FreePort();

/// Listens on 127.0.0.1:aPort; `aReady` runs once listening. Accepts one
/// connection and stores everything it sends into aTarget until it closes.
/// Returns the bytes stored; throws std::runtime_error on a socket failure.
std::int64_t RawTcpReceive(std::uint16_t aPort, const std::string& aTarget, std::size_t aBufferSize,
                           void (*aReady)());

/// Connects to 127.0.0.1:aPort; `aConnected` runs once connected. Sends the
/// whole of aSource and closes the sending direction. Throws on failure.
void RawTcpSend(std::uint16_t aPort, const std::string& aSource, std::size_t aBufferSize,
                void (*aConnected)());

}  // namespace qvt::bench
