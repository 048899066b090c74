#include "core/codec/qvtBase_LargeBuffer.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qvt {

namespace {

constexpr std::size_t HugePageSize = std::size_t{2} * 1024 * 1024;

std::size_t RoundUp(std::size_t value, std::size_t unit) {
    return (value + unit - 1) / unit * unit;
}

}  // namespace

void AdviseHugePages(void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = RoundUp(start, HugePageSize);
    const std::uintptr_t last = (start + size) / HugePageSize * HugePageSize;
    if (last <= first) return;
    // Advice only: where it is refused, the buffer works with small pages.
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void ReserveRoom(std::string& buffer, std::size_t capacity) {
    if (capacity <= buffer.capacity()) return;
    // A message gathered frame by frame still grows by doubling, so that its
    // many frames are not each copied again; a new one gets what it asks.
    if (!buffer.empty()) capacity = std::max(capacity, 2 * buffer.capacity());
    if (capacity < LargeBufferCapacity) {
        // Small buffers grow as the string chooses.
        buffer.reserve(capacity);
        return;
    }
    // The string's own header and terminator stay within the rounded size.
    capacity = RoundUp(capacity + 64, HugePageSize) - 64;
    std::string grown;
    grown.reserve(capacity);  // from an empty string: exactly this much
    AdviseHugePages(grown.data(), grown.capacity());
    grown.append(buffer);
    buffer.swap(grown);
}

}  // namespace qvt
