// What a first request carries for the server's authentication chain, read
// from its header lines (the request line first): the credential forms in
// the path, the Basic credentials and any other "Authorization" value. Pure
// text work; judging the credentials is the server's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::detail {

using TAuthHeaderLines = std::vector<std::string>;

/// The GET path (between "GET " and " HTTP", trimmed) split at "/"; item 0
/// is the empty text before the first "/". No GET line: no items.
[[nodiscard]] std::vector<std::string> GETPathItems(const TAuthHeaderLines& lines);

/// The GET line contains "GET /qvt/auth/url/" (any case): user and password
/// are path items 4 and 5.
[[nodiscard]] bool IsAuthURLRequest(const TAuthHeaderLines& lines);
/// The GET line contains "GET /qvt/auth/session/" (any case): the session
/// identifier is path item 4.
[[nodiscard]] bool IsAuthSessionRequest(const TAuthHeaderLines& lines);

/// Some line contains "Authorization: Basic" (any case).
[[nodiscard]] bool HasBasicAuthorization(const TAuthHeaderLines& lines);
/// The first line containing "Authorization: Basic" (any case), its Base64
/// text from the 22nd character decoded; none without such a line.
[[nodiscard]] std::optional<std::string> BasicCredentials(const TAuthHeaderLines& lines);

/// Some line contains "Authorization: " or "authorization=" (any case).
[[nodiscard]] bool HasAuthorizationHeader(const TAuthHeaderLines& lines);

/// The value of the request's "Authorization" header (after the colon,
/// trimmed); empty without one.
[[nodiscard]] std::string AuthorizationValue(const TAuthHeaderLines& lines);

struct TCredentials {
    std::string User;
    std::string Password;
};
/// "user:password" split at the first ":" (the password may hold more);
/// none without a ":".
[[nodiscard]] std::optional<TCredentials> SplitCredentials(std::string_view text);

struct TAuthorizationParts {
    std::string AuthType;  // the first word
    std::string AuthData;  // the rest after the blank
};
/// An "Authorization" value split at its first blank.
[[nodiscard]] TAuthorizationParts SplitAuthorization(std::string_view value);

}  // namespace qvt::detail
