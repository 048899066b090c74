// The body of a request that a transport handed over as lines: the lines
// after the first empty line, joined by CR LF, and the Content-Length its
// head states. Pure text work, for the server base's decision.
#pragma once

#include <string>
#include <vector>

namespace qvt::detail {

struct TRequestBody {
    /// The head states a Content-Length of plain decimal digits.
    bool HasLength = false;
    /// The body, cut to the stated length when that is shorter.
    std::string Text;
};

/**
 * The body of the request in `lines` (head lines, an empty line, body
 * lines). A Content-Length that is not plain digits (a sign, a list, empty,
 * too large) counts as none; only the first Content-Length line is read.
 */
[[nodiscard]] TRequestBody RequestLinesBody(const std::vector<std::string>& lines);

}  // namespace qvt::detail
