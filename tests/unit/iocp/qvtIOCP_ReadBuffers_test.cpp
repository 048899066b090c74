// The read buffers of the completion-port transport: a large read's buffer
// comes back for the next large read with its storage; small and oversized
// ones go to the allocator; only a bounded number is kept.
#include "iocp/qvtIOCP_ReadBuffers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnit.h"

namespace qvt {
namespace {

std::vector<std::byte> Filled(std::size_t capacity) {
    std::vector<std::byte> buffer;
    buffer.reserve(capacity);
    buffer.resize(capacity / 2, std::byte{0x5a});
    return buffer;
}

TEST(IOCPReadBuffers, AGivenBackBufferServesTheNextReadEmptyWithItsStorage) {
    std::vector<std::byte> first = TakeReadBuffer(WorkOpReadSize);
    EXPECT_TRUE(first.empty());
    EXPECT_GE(first.capacity(), WorkOpReadSize);
    first.resize(100, std::byte{1});
    const std::byte* storage = first.data();
    const std::size_t kept = KeptReadBufferCount();
    GiveBackReadBuffer(std::move(first));
    EXPECT_EQ(KeptReadBufferCount(), kept + 1);

    const std::vector<std::byte> second = TakeReadBuffer(WorkOpReadSize);
    EXPECT_EQ(KeptReadBufferCount(), kept);
    EXPECT_EQ(second.data(), storage);
    EXPECT_TRUE(second.empty());
}

TEST(IOCPReadBuffers, SmallOversizedAndEmptyBuffersAreNotKept) {
    const std::size_t kept = KeptReadBufferCount();
    for (const std::size_t capacity :
         {std::size_t{0}, std::size_t{64}, SmallReadSize, KeptReadBufferRoom + 1}) {
        SCOPED_TRACE(capacity);
        GiveBackReadBuffer(Filled(capacity));
        EXPECT_EQ(KeptReadBufferCount(), kept);
    }
    GiveBackReadBuffer(Filled(KeptReadBufferRoom));
    EXPECT_EQ(KeptReadBufferCount(), kept + 1);
}

TEST(IOCPReadBuffers, NoMoreThanTheBoundIsKept) {
    for (std::size_t i = 0; i < KeptReadBuffers + 10; ++i)
        GiveBackReadBuffer(Filled(WorkOpReadSize));
    EXPECT_EQ(KeptReadBufferCount(), KeptReadBuffers);
}

}  // namespace
}  // namespace qvt
