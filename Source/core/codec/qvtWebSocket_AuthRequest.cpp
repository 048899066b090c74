/*
 * Finds credentials in the header lines in three forms, as path items, as Basic text or as a
 * general Authorization value, and splits such text into its parts. The tests report which form is
 * present, while the extractors return the text itself. Each function works on its arguments
 * alone, so nothing is kept between calls.
 */
#include "core/codec/qvtWebSocket_AuthRequest.h"

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_RequestTests.h"

namespace qvt::detail {

namespace {

constexpr std::string_view BasicMarker = "Authorization: Basic";
// The Base64 text starts at the 22nd character: the marker and one blank.
constexpr std::size_t BasicTextStart = 21;

}  // namespace

// For the path "/qvt/auth/url/ann/pw" the items are "", "qvt", "auth", "url", "ann" and "pw", so
// the user is item 4. A trailing "/" adds an empty last item.
std::vector<std::string> GETPathItems(const TAuthHeaderLines& lines) {
    if (GetGETRequestLine(lines).empty()) return {};
    const std::string path = GetGETRequestPath(lines);
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        items.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return items;
}

bool IsAuthURLRequest(const TAuthHeaderLines& lines) {
    return ContainsTextCI(GetGETRequestLine(lines), "GET /qvt/auth/url/");
}

bool IsAuthSessionRequest(const TAuthHeaderLines& lines) {
    return ContainsTextCI(GetGETRequestLine(lines), "GET /qvt/auth/session/");
}

bool HasBasicAuthorization(const TAuthHeaderLines& lines) {
    for (const std::string& line : lines) {
        if (ContainsTextCI(line, BasicMarker)) return true;
    }
    return false;
}

std::optional<std::string> BasicCredentials(const TAuthHeaderLines& lines) {
    for (const std::string& line : lines) {
        if (!ContainsTextCI(line, BasicMarker)) continue;
        // The marker is 20 characters, so a line of 20 or 21 holds no Base64 text. It gives an
        // empty string, distinct from nullopt, and substr never starts past the end.
        if (line.size() <= BasicTextStart) return std::string();
        return DecodeBase64Text(TrimBlanks(std::string_view(line).substr(BasicTextStart)));
    }
    return std::nullopt;
}

// The request line is searched too, so "authorization=" within its path also counts.
bool HasAuthorizationHeader(const TAuthHeaderLines& lines) {
    for (const std::string& line : lines) {
        if (ContainsTextCI(line, "Authorization: ") || ContainsTextCI(line, "authorization=")) {
            return true;
        }
    }
    return false;
}

// Here the name must start the line, and the first match is returned even when its value is empty.
std::string AuthorizationValue(const TAuthHeaderLines& lines) {
    constexpr std::string_view Name = "Authorization:";
    // The request line is no header.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (StartsTextCI(line, Name)) {
            return std::string(TrimBlanks(line.substr(Name.size())));
        }
    }
    return {};
}

// "a:b:c" gives user "a" and password "b:c"; "a:" gives an empty password.
std::optional<TCredentials> SplitCredentials(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return TCredentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

TAuthorizationParts SplitAuthorization(std::string_view value) {
    const std::size_t blank = value.find(' ');
    // A value of one word is all AuthType, with AuthData left empty.
    if (blank == std::string_view::npos) return {std::string(value), {}};
    return {std::string(value.substr(0, blank)), std::string(value.substr(blank + 1))};
}

}  // namespace qvt::detail
