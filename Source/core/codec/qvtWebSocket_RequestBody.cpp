/*
 * Splits a request's lines at the first empty one, joins those after it into the body and looks
 * for the stated length in those before it. Without an empty line the body stays empty and every
 * line is searched as head.
 */
#include "core/codec/qvtWebSocket_RequestBody.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "core/codec/qvtBase_Helpers.h"

namespace qvt::detail {

namespace {

constexpr std::string_view LengthName = "content-length:";

}  // namespace

TRequestBody RequestLinesBody(const std::vector<std::string>& lines) {
    TRequestBody body;
    const auto blank = std::find(lines.begin(), lines.end(), std::string());
    if (blank != lines.end()) {
        for (auto it = blank + 1; it != lines.end(); ++it) {
            // The separator goes only between lines: "a" and "b" give four bytes, with no line end
            // after the last.
            if (it != blank + 1) body.Text += "\r\n";
            body.Text += *it;
        }
    }
    // Stopping at the empty line keeps a body line that looks like this header from being read as
    // one.
    const auto header = std::find_if(lines.begin(), blank, [](const std::string& line) {
        return line.size() >= LengthName.size() &&
               SameTextCI(std::string_view(line).substr(0, LengthName.size()), LengthName);
    });
    if (header == blank) return body;
    const std::string_view value = TrimBlanks(std::string_view(*header).substr(LengthName.size()));
    std::uint64_t length = 0;
    const char* const end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, length);
    // Plain digits only: a sign or a list is no length.
    if (value.empty() || error != std::errc() || stop != end) return body;
    body.HasLength = true;
    // A longer stated length leaves the text as it is.
    if (length < body.Text.size()) body.Text.resize(static_cast<std::size_t>(length));
    return body;
}

}  // namespace qvt::detail
