// The byte work of the OAuth 2 authorization server: which endpoint a
// request's header lines ask for, its query string and form body split into
// parameters, the bearer token a request presents, the sign-in page's
// placeholders and the JSON replies of the token endpoint. Pure text in, text
// out; the registry of applications and requests, and the answers written to
// a connection, belong to the server component.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

/// A request as header lines: the request line first, then the header
/// fields; a form body follows the first empty line. HTTP/2 header lists
/// carry pseudo-header lines such as ":method=GET" or ":path: /a?b".
using TqvtHeaderLines = std::vector<std::string>;

/**
 * True when some line matches the mask "*" + `aMethod` + "*" + `aURL` + "?*"
 * (ASCII case ignored), so the URL must be followed by at least one
 * character, e.g. the blank before the protocol version. Otherwise, when the
 * list has an HTTP/2 ":path" entry, true when its value matches
 * "*" + `aURL` + "?*"; the method is not tested there. `aURL` and `aMethod`
 * are mask text ("*", "?" and "[set]" are wildcards): a malformed mask throws
 * `EMaskError`, the lines never do.
 */
[[nodiscard]] bool HeadersMatchRequest(const TqvtHeaderLines& aHeaders, std::string_view aURL,
                                       std::string_view aMethod);

/**
 * The query of the request: the first line, or the ":path" value when the
 * first line begins with ":method"; from it the text after the first "?", up
 * to the first blank after it. Empty without a "?".
 */
[[nodiscard]] std::string GetRequestQueryString(const TqvtHeaderLines& aHeaders);

/**
 * The token of the first line that contains "Authorization: Bearer" (any
 * case): the line from its 23rd character on; or else, on the same line,
 * "authorization=bearer" (any case): the line from its 22nd character on.
 * The positions count from the line's start, so the marker is expected there,
 * followed by one separator. Empty when no line carries a marker.
 */
[[nodiscard]] std::string GetBearerToken(const TqvtHeaderLines& aHeaders);

namespace detail {

/// Some line contains "Authorization: " or "authorization=" (any case).
[[nodiscard]] bool HasAuthorizationLine(const TqvtHeaderLines& aHeaders);

/// The value of the first ":path" line of an HTTP/2 header list (the name,
/// then "=" or ":", blanks around the separator skipped); false when none.
[[nodiscard]] bool FindHTTP2Path(const TqvtHeaderLines& aHeaders, std::string& aPath);

struct TOAuth2Param {
    std::string Name;   // as received
    std::string Value;  // as received: no percent-decoding
};
using TOAuth2Params = std::vector<TOAuth2Param>;

/// A query string or form body split at "&" into name=value pairs; empty
/// items are skipped, an item without "=" is a name with an empty value.
[[nodiscard]] TOAuth2Params SplitOAuth2Params(std::string_view aText);

/// The value of the first parameter named `aName` (ASCII case ignored), or
/// empty.
[[nodiscard]] std::string OAuth2ParamValue(const TOAuth2Params& aParams, std::string_view aName);

/// The form body: every line after the first empty line, joined without a
/// separator. Empty without an empty line.
[[nodiscard]] std::string GetRequestFormBody(const TqvtHeaderLines& aHeaders);

/// The lines of a whole request (head and body), split at CR LF or LF;
/// unlike a head split it keeps empty lines, so the body stays apart.
[[nodiscard]] TqvtHeaderLines SplitRequestLines(std::string_view aRequest);

/// Text made safe inside HTML text and quoted attribute values: & < > " '
/// become character references.
[[nodiscard]] std::string EscapeHTMLText(std::string_view aText);

/**
 * The sign-in page with "{%app.name%}", "{%app.scope%}" and "{%request.id%}"
 * (exact case) replaced by the HTML-escaped values, in one pass: text put in
 * is never searched again for placeholders.
 */
[[nodiscard]] std::string ReplaceOAuth2PagePlaceholders(std::string_view aPage,
                                                        std::string_view aAppName,
                                                        std::string_view aScope,
                                                        std::string_view aRequestID);

/// `aFormat` with its first "%s" replaced by `aFirst` and its second by
/// `aSecond`; the values are not searched again.
[[nodiscard]] std::string FormatOAuth2Text(std::string_view aFormat, std::string_view aFirst,
                                           std::string_view aSecond = {});

/// {"error": "invalid_request", "error_description": <aDescription>}; the
/// description is always a JSON string, whatever it holds.
[[nodiscard]] std::string OAuth2ErrorReply(std::string_view aDescription);

/**
 * {"token_type": "Bearer", "access_token", "expires_in" (a number),
 * "refresh_token" (only when `aWithRefreshToken`), "scope"}: the members in
 * this order, every text a JSON string whatever it holds.
 */
[[nodiscard]] std::string OAuth2TokenReply(std::string_view aAccessToken, std::int32_t aExpiresIn,
                                           bool aWithRefreshToken, std::string_view aRefreshToken,
                                           std::string_view aScope);

}  // namespace detail

}  // namespace qvt
