// Room for large message buffers (a fragment of several MiB): grown once to
// the size needed instead of by doubling, and backed by huge pages where the
// system offers them, so that filling a fresh buffer does not pay one page
// fault per 4 KiB.
#pragma once

#include <cstddef>
#include <string>

namespace qvt {

/// Buffers from this capacity on are large: their room is rounded up to
/// whole huge pages and advised to use them.
inline constexpr std::size_t LargeBufferCapacity = std::size_t{4} * 1024 * 1024;

/**
 * Makes `buffer` hold room for at least `capacity` bytes, keeping its
 * contents. Below `LargeBufferCapacity` it grows as the string's `reserve`
 * does. An empty buffer that must grow to a large size (a new message) grows
 * to `capacity` rounded up to whole huge pages (so that a slightly larger
 * next message fits too), not to the double that the string's own growth
 * would choose: a 10 MB message never leaves a 20 MB buffer behind. A buffer
 * with contents (a message gathered frame by frame) grows at least to the
 * double, so that its frames are not each copied again.
 */
void ReserveRoom(std::string& buffer, std::size_t capacity);

/// Asks the system to back `data`..`data+size` with huge pages (Linux;
/// elsewhere nothing): every huge page within the pages the range touches.
/// Memory not yet touched stays unresident either way.
void AdviseHugePages(void* data, std::size_t size);

}  // namespace qvt
