#pragma once
// Splits a fuzz input into the chunks it chooses, so each incremental parser
// can be fed cut and whole and the outcomes compared.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::detail {

struct TFuzzChunks {
    std::string Whole;                     // every chunk's bytes in order
    std::vector<std::string_view> Chunks;  // views into the fuzz input
};

/// Reads `data` from `pos` on as repeated [chunk length byte][chunk bytes]; a
/// last chunk shorter than its length byte takes what is left.
inline TFuzzChunks SplitFuzzChunks(const std::uint8_t* data, std::size_t size, std::size_t pos) {
    TFuzzChunks result;
    const char* bytes = reinterpret_cast<const char*>(data);
    while (pos < size) {
        const std::size_t length = std::min<std::size_t>(data[pos], size - pos - 1);
        result.Chunks.emplace_back(bytes + pos + 1, length);
        result.Whole.append(bytes + pos + 1, length);
        pos += 1 + length;
    }
    return result;
}

/// Ends the run at a broken invariant, so that libFuzzer keeps the input.
inline void FuzzCheck(bool condition) {
    if (!condition) std::abort();
}

}  // namespace qvt::detail
