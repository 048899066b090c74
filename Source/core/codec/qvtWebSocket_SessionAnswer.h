// The answer to a client's session request: three lines, the session
// identifier, the extensions and the subprotocols the server gives it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvt {

struct TqvtWSSessionAnswer {
    std::string ID;
    std::string Extensions;
    std::string Protocols;
};

namespace detail {

/// The lines of `text`, split at CR LF, CR or LF; a break at the very end
/// starts no further line, so "a\r\n" is one line and "" none.
[[nodiscard]] std::vector<std::string> SplitTextLines(std::string_view text);

}  // namespace detail

/**
 * Reads a session answer: with more than two lines, the first three give
 * the identifier, the extensions and the subprotocols, and the result is
 * whether the identifier is not empty. With fewer lines the result is false
 * and `answer` is left as it was.
 */
[[nodiscard]] bool ParseSessionAnswer(std::string_view text, TqvtWSSessionAnswer& answer);

}  // namespace qvt
