// Feeds arbitrary bytes to the Hixie-76 reader in chunks that the input
// chooses, and checks that the events do not depend on how the bytes were cut
// and that no message passes the limit.
// Input: [limit byte] then repeated [chunk length byte][chunk bytes].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_Hixie76.h"

#include "FuzzChunks.h"

namespace {

using qvt::detail::THixie76Reader;
using qvt::detail::THixie76Status;

/// Feeds `chunk` completely, appending one text per event.
bool Feed(THixie76Reader& reader, std::string_view chunk, std::size_t limit,
          std::vector<std::string>& events) {
    while (true) {
        const qvt::detail::THixie76Result result = reader.Feed(chunk);
        if (result.Consumed > chunk.size()) std::abort();
        chunk.remove_prefix(result.Consumed);
        switch (result.Status) {
            case THixie76Status::Message:
                if (reader.Message().size() > limit) std::abort();
                events.push_back("M" + reader.Message());
                break;
            case THixie76Status::Close:
                events.emplace_back("C");
                break;
            case THixie76Status::Error:
                events.emplace_back("E");
                return false;
            case THixie76Status::NeedMore:
                if (!chunk.empty()) std::abort();
                return true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = static_cast<std::size_t>(data[0]) * 4;
    const auto [whole, chunks] = qvt::detail::SplitFuzzChunks(data, size, 1);

    std::vector<std::string> chunked;
    THixie76Reader reader(limit);
    for (std::string_view chunk : chunks) {
        if (!Feed(reader, chunk, limit, chunked)) break;
    }
    std::vector<std::string> once;
    THixie76Reader other(limit);
    Feed(other, whole, limit, once);
    if (chunked != once) std::abort();
    return 0;
}
