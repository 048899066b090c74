// The process's allocator policy for large message buffers.
#pragma once

#include <cstddef>

namespace qvt {

/// Allocations of at least this size get memory of their own from the system
/// and give it back when freed.
inline constexpr std::size_t LargeAllocationSize = std::size_t{1} * 1024 * 1024;

/**
 * Makes large buffers go back to the system when they are freed. The C
 * library otherwise raises its own threshold to the largest block freed (up
 * to 32 MiB), after which such blocks come from per-thread pools that keep
 * up to 64 MiB each while idle; with a thread per connection that is memory
 * no connection uses. Runs once per process; a no-op off glibc.
 */
void ReturnLargeAllocationsToSystem();

}  // namespace qvt
