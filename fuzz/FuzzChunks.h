#pragma once
// Splits a fuzz input into the chunks it chooses, so each incremental parser
// can be fed cut and whole and the outcomes compared.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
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

/// What one harness gave for the input cut as the fuzzer chose and whole.
template <class TOutcome>
struct TCutAndWhole {
    TOutcome Cut;
    TOutcome Whole;
    std::uint8_t Config;    // the input's first byte, handed to both runs
    std::size_t WholeSize;  // the bytes fed, without the configuration byte
};

/// Runs `run(chunks, config)` twice: on the chunks the input chooses after
/// its first (configuration) byte, and on the same bytes in one piece.
/// `size` must be at least 1.
template <class TRun>
auto RunCutAndWhole(const std::uint8_t* data, std::size_t size, TRun run) {
    const std::uint8_t config = data[0];
    const TFuzzChunks input = SplitFuzzChunks(data, size, 1);
    auto cut = run(input.Chunks, config);
    auto whole = run({std::string_view(input.Whole)}, config);
    return TCutAndWhole<decltype(cut)>{std::move(cut), std::move(whole), config,
                                       input.Whole.size()};
}

/// Ends the run at a broken invariant, so that libFuzzer keeps the input.
inline void FuzzCheck(bool condition) {
    if (!condition) std::abort();
}

}  // namespace qvt::detail
