#include "core/qvtBase_Memory.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qvt {

void ReturnLargeAllocationsToSystem() {
#if defined(__GLIBC__)
    static std::once_flag once;
    // A fixed threshold also stops the dynamic raise of the trim threshold,
    // so the free top of every pool beyond 128 KiB goes back as well.
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, static_cast<int>(LargeAllocationSize)); });
#endif
}

}  // namespace qvt
