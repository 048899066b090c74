// Reads the body of arbitrary request lines and checks what must hold
// whatever the bytes: nothing throws, the body is never longer than what
// follows the first empty line, and it is cut only where a length is stated.
// Input: the lines, separated by LF (an empty line separates head and body).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzChunks.h"
#include "core/codec/qvtWebSocket_RequestBody.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = input.find('\n', start);
        lines.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::size_t whole = 0;
    bool body = false;
    bool first = true;
    for (const std::string& line : lines) {
        if (body) {
            whole += (first ? 0 : 2) + line.size();
            first = false;
        } else if (line.empty()) {
            body = true;
        }
    }
    const qvt::detail::TRequestBody read = qvt::detail::RequestLinesBody(lines);
    qvt::detail::FuzzCheck(read.Text.size() <= whole);
    qvt::detail::FuzzCheck(read.HasLength || read.Text.size() == whole);
    return 0;
}
