// The packed form of a connection's handshake lines: any list of lines (the
// input cut at "\n") reads back exactly after packing, and any bytes taken
// for a packed form decode without reading past their end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/qvtWebSocket_PackedLines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (qvt::TqvtPackedLines::Decode(qvt::TqvtPackedLines::Encode(lines)) != lines) std::abort();
    qvt::TqvtPackedLines packed;
    packed.Lines() = lines;
    packed.Pack();
    if (packed.Copy() != lines || packed.Lines() != lines) std::abort();

    static_cast<void>(qvt::TqvtPackedLines::Decode(text));
    return 0;
}
