/*
 * Builds the list of cuts as first-and-step pairs. A two-piece cut at offset 5 of 12 bytes has a
 * first piece of 5 and a step of 7, so the second piece ends exactly at the input's end.
 */
#include "SplitFeed.h"

namespace qvt::test {

std::vector<TSplit> SplitPlans(std::size_t size, std::size_t maxEveryOffset,
                               std::size_t maxByteByByte) {
    std::vector<TSplit> plans;
    plans.push_back({"whole", size, size});
    plans.push_back({"pieces of 7", 7, 7});
    if (size > 16384) plans.push_back({"pieces of 16384", 16384, 16384});
    if (size <= maxByteByByte && size > 1) plans.push_back({"byte by byte", 1, 1});
    auto cutAt = [&](std::size_t offset) {
        plans.push_back({"cut at " + std::to_string(offset), offset, size - offset});
    };
    if (size <= maxEveryOffset) {
        for (std::size_t offset = 1; offset < size; ++offset)
            cutAt(offset);
        return plans;
    }
    constexpr std::size_t Edge = 64;
    for (std::size_t offset = 1; offset < Edge; ++offset)
        cutAt(offset);
    // Adding 1 keeps the stride from being zero. For 4097 bytes it is 3969 / 64 + 1 = 63, which
    // gives 63 middle cuts.
    const std::size_t stride = (size - 2 * Edge) / Edge + 1;
    for (std::size_t offset = Edge; offset < size - Edge; offset += stride)
        cutAt(offset);
    for (std::size_t offset = size - Edge; offset < size; ++offset)
        cutAt(offset);
    return plans;
}

}  // namespace qvt::test
