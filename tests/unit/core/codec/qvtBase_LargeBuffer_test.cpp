#include "core/codec/qvtBase_LargeBuffer.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace qvt {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// A new message's buffer gets the room asked for (large room in whole huge
// pages, for the next slightly larger message), not the double of the old
// capacity; one that holds part of a message grows at least to the double,
// so that a message of many frames is not copied again at each. Contents
// stay; enough room is left as it is.
TEST(ReserveRoom, GrowsToWhatIsAskedNotToTheDouble) {
    struct TRow {
        const char* Name;
        std::size_t Before;  // capacity reserved first
        std::size_t Asked;
        std::size_t AtLeast;
        std::size_t AtMost;
        std::string Contents = "kept";
    } const rows[] = {
        {"small, as the string grows", 0, 1000, 1000, 2000},
        {"enough already", 5000, 3000, 5000, 5000},
        {"holding bytes, more than held: the double", 5 * MiB, 7 * MiB, 11 * MiB, 12 * MiB},
        {"large, from nothing", 0, 10000000, 10000000, 10 * MiB},
        {"large and empty, one byte more than held", 10 * MiB, 10 * MiB + 1, 10 * MiB + 1, 12 * MiB,
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::string buffer;
        if (row.Before != 0) {
            ReserveRoom(buffer, row.Before);
            ASSERT_GE(buffer.capacity(), row.Before);
        }
        buffer = row.Contents;
        ReserveRoom(buffer, row.Asked);
        EXPECT_EQ(buffer, row.Contents);
        EXPECT_GE(buffer.capacity(), row.AtLeast);
        EXPECT_LE(buffer.capacity(), row.AtMost);
    }
}

TEST(AdviseHugePages, TakesAnyRange) {
    std::string buffer(5 * MiB + 123, 'x');
    AdviseHugePages(buffer.data() + 7, buffer.size() - 7);
    AdviseHugePages(buffer.data(), 100);  // inside one huge page: nothing to advise
    AdviseHugePages(nullptr, 0);
    EXPECT_EQ(buffer, std::string(5 * MiB + 123, 'x'));
}

#if defined(__linux__)
// Whether the mapping that holds `address` carries the huge-page advice.
bool AdvisedForHugePages(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) == 2 &&
            line.find(' ') > line.find('-')) {
            inside = from <= at && at < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.find(" hg") != std::string::npos;
        }
    }
    return false;
}

// A fresh large buffer asks for huge pages from its first byte to its last:
// the first and the last huge page too, which it shares with the allocator's
// header and the end of the mapping (left out, they cost one fault per 4 KiB,
// 900 for a 10 MB buffer).
TEST(AdviseHugePages, CoversALargeBufferFromItsFirstByteToItsLast) {
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
        GTEST_SKIP() << "no huge pages here";
    }
    std::string buffer;
    ReserveRoom(buffer, 10000000);
    EXPECT_TRUE(AdvisedForHugePages(buffer.data()));
    EXPECT_TRUE(AdvisedForHugePages(buffer.data() + buffer.capacity() - 1));
}
#endif

}  // namespace
}  // namespace qvt
