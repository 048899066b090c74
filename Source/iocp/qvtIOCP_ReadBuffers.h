// The buffers that carry a completed read from the completion thread to the
// connection's worker. They are taken only when a socket is ready, so a
// waiting read still holds none. A large read's buffer is given back once the
// worker has handed the bytes on and serves a later read instead of going to
// the allocator, which would trim its pool and fault the same pages in again
// for every message.
#pragma once

#include <cstddef>
#include <vector>

namespace qvt {

/// Reads up to this size take a buffer of their own from the allocator's
/// small-block caches, which cost nothing to refill.
inline constexpr std::size_t SmallReadSize = 4096;
/// Room of a kept buffer at most, and how many are kept at most.
inline constexpr std::size_t KeptReadBufferRoom = 64 * 1024;
inline constexpr std::size_t KeptReadBuffers = 64;

/// An empty buffer for a read larger than `SmallReadSize`: a kept one, or a
/// new one with room for `capacity` bytes.
[[nodiscard]] std::vector<std::byte> TakeReadBuffer(std::size_t capacity);
/// Keeps a large read's buffer for a later read while fewer than
/// `KeptReadBuffers` are kept; frees it otherwise.
void GiveBackReadBuffer(std::vector<std::byte>&& buffer);
/// Buffers kept now.
[[nodiscard]] std::size_t KeptReadBufferCount();

}  // namespace qvt
