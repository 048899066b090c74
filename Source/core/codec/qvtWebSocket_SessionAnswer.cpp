/*
 * Cuts a session answer into lines and takes the first three as ID, extensions and protocols.
 */
#include "core/codec/qvtWebSocket_SessionAnswer.h"

namespace qvt {

namespace detail {

std::vector<std::string> SplitTextLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
        // CR LF counts as one line end; without this step it would yield an extra empty line and
        // shift the fields.
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

}  // namespace detail

bool ParseSessionAnswer(std::string_view text, TqvtWSSessionAnswer& answer) {
    const std::vector<std::string> lines = detail::SplitTextLines(text);
    if (lines.size() <= 2) return false;
    answer.ID = lines[0];
    answer.Extensions = lines[1];
    answer.Protocols = lines[2];
    // The fields have already been overwritten when an empty ID makes this return false.
    return !answer.ID.empty();
}

}  // namespace qvt
