#include "core/codec/qvtBase_LargeBuffer.h"

#include <gtest/gtest.h>

#include <cstddef>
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

}  // namespace
}  // namespace qvt
