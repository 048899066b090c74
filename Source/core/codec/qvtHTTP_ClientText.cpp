/*
 * Builds and checks small pieces of request text for the HTTP and OAuth clients. Each function
 * depends on its arguments alone, so calls need no order.
 */
#include "core/codec/qvtHTTP_ClientText.h"

#include <cstddef>

namespace qvt::detail {

namespace {

char UpperASCII(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsTrimmed(char c) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be trimmed as blanks.
    return static_cast<unsigned char>(c) <= ' ';
}

bool HasLineBreakOrNul(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool IsHTTPSURL(std::string_view url) {
    constexpr std::string_view Scheme = "HTTPS";
    if (url.size() < Scheme.size()) return false;
    for (std::size_t i = 0; i < Scheme.size(); ++i) {
        if (UpperASCII(url[i]) != Scheme[i]) return false;
    }
    return true;
}

std::string JoinScopeText(const std::vector<std::string>& lines) {
    std::string result;
    for (const std::string& line : lines) {
        std::size_t first = 0;
        std::size_t last = line.size();
        while (first < last && IsTrimmed(line[first]))
            ++first;
        while (last > first && IsTrimmed(line[last - 1]))
            --last;
        if (first == last) continue;
        // Testing the result, not the line index, avoids a leading blank when the first lines are
        // skipped: {" ", " a ", "b"} gives "a b".
        if (!result.empty()) result += ' ';
        result.append(line, first, last - first);
    }
    return result;
}

std::string LocalRedirectURL(std::string_view ip, std::int32_t port, std::string_view redirectURL) {
    if (!redirectURL.empty()) return std::string(redirectURL);
    std::string result = "http://";
    result += ip;
    result += ':';
    result += std::to_string(port);
    return result;
}

std::string AuthorizationLine(std::string_view tokenType, std::string_view token) {
    if (HasLineBreakOrNul(tokenType) || HasLineBreakOrNul(token)) return {};
    std::string result = "Authorization: ";
    result += tokenType;
    result += ' ';
    result += token;
    return result;
}

}  // namespace qvt::detail
