#include "core/codec/qvtBase_LargeBuffer.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qvt {

namespace {

constexpr std::size_t HugePageSize = std::size_t{2} * 1024 * 1024;

#if defined(MADV_COLLAPSE)
constexpr int MadviseCollapse = MADV_COLLAPSE;
#else
constexpr int MadviseCollapse = 25;  // Linux 6.1; older kernels refuse it
#endif

std::size_t RoundUp(std::size_t value, std::size_t unit) {
    return (value + unit - 1) / unit * unit;
}

}  // namespace

void AdviseHugePages(void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
    static const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The advice covers the pages the range touches: the allocator puts a
    // large buffer at the start of a mapping aligned to a huge page, with its
    // header in the first page, so the whole pages inside the range alone
    // would leave out the first and the last huge page of the buffer.
    const auto start = reinterpret_cast<std::uintptr_t>(data) / pageSize * pageSize;
    const std::uintptr_t end = RoundUp(reinterpret_cast<std::uintptr_t>(data) + size, pageSize);
    if (end / HugePageSize * HugePageSize <= RoundUp(start, HugePageSize)) return;
    // Advice only: where it is refused, the buffer works with small pages.
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE) != 0) return;
    if (start % HugePageSize == 0) {
        // The allocator wrote its header before the advice, so the first huge
        // page already holds a small one: make it a huge page now, or every
        // 4 KiB of it costs a fault of its own.
        ::madvise(reinterpret_cast<void*>(start), HugePageSize, MadviseCollapse);
    }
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
