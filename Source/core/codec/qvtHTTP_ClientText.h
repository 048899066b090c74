// Text rules of the HTTP client and the OAuth client base: which URLs need
// TLS, the scope text, the local redirect URL and the authorization line. No
// I/O here; the client units call these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::detail {

/// True when `url`, upper-cased, begins with "HTTPS" (so "https://" too).
[[nodiscard]] bool IsHTTPSURL(std::string_view url);

/// The scope lines, each trimmed of blanks and control characters, joined by
/// single blanks; lines that are empty after trimming are left out.
[[nodiscard]] std::string JoinScopeText(const std::vector<std::string>& lines);

/// `redirectURL` when set, else "http://" + `ip` + ":" + `port`.
[[nodiscard]] std::string LocalRedirectURL(std::string_view ip, std::int32_t port,
                                           std::string_view redirectURL);

/**
 * "Authorization: " + `tokenType` + " " + `token`, or an empty text when
 * either part holds a CR, LF or NUL: a token from another party must not be
 * able to add header lines to a request.
 */
[[nodiscard]] std::string AuthorizationLine(std::string_view tokenType, std::string_view token);

}  // namespace qvt::detail
