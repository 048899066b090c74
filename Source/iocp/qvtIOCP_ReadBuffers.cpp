/*
 * Recycles large read buffers through one process-wide, mutex-guarded list: taking pops the
 * newest, giving back pushes, and a buffer's own memory is allocated and freed outside the lock.
 */
#include "iocp/qvtIOCP_ReadBuffers.h"

#include <mutex>
#include <utility>

namespace qvt {

namespace {

struct TKeptBuffers {
    std::mutex Lock;
    std::vector<std::vector<std::byte>> Buffers;
};

TKeptBuffers& Kept() {
    // Never destroyed: a completion thread may still give a buffer back
    // while the process exits.
    static auto* const kept = new TKeptBuffers;
    return *kept;
}

}  // namespace

std::vector<std::byte> TakeReadBuffer(std::size_t capacity) {
    std::vector<std::byte> buffer;
    {
        TKeptBuffers& kept = Kept();
        std::lock_guard guard(kept.Lock);
        if (!kept.Buffers.empty()) {
            buffer.swap(kept.Buffers.back());
            kept.Buffers.pop_back();
        }
    }
    // Clearing keeps the room and spares `reserve` from moving old bytes; it allocates only when
    // the buffer has less than `capacity`.
    buffer.clear();
    buffer.reserve(capacity);
    return buffer;
}

void GiveBackReadBuffer(std::vector<std::byte>&& buffer) {
    // Capacity decides, not size: 4096 stays with the caller, 4097 to 65536 may be kept.
    if (buffer.capacity() <= SmallReadSize || buffer.capacity() > KeptReadBufferRoom) return;
    // Declared before the guard, so a buffer refused at 64 kept is freed after the unlock.
    std::vector<std::byte> taken = std::move(buffer);
    TKeptBuffers& kept = Kept();
    std::lock_guard guard(kept.Lock);
    if (kept.Buffers.size() < KeptReadBuffers) kept.Buffers.push_back(std::move(taken));
}

std::size_t KeptReadBufferCount() {
    TKeptBuffers& kept = Kept();
    std::lock_guard guard(kept.Lock);
    // Other threads may change the count once the lock is released.
    return kept.Buffers.size();
}

}  // namespace qvt
