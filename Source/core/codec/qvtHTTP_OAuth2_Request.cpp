/*
 * Reads the text of OAuth 2 requests and builds the pages and JSON for the answers.
 * SplitRequestLines turns a raw request into the line list that the matching, query, token and
 * body functions take. Query or body text can then go through SplitOAuth2Params, whose list
 * OAuth2ParamValue searches. On the way out, page values pass through EscapeHTMLText and JSON
 * texts through EscapeJSONText. No function keeps state between calls.
 */
#include "core/codec/qvtHTTP_OAuth2_Request.h"

#include <array>
#include <cstddef>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtJSON.h"

namespace qvt {

namespace {

constexpr std::string_view HTTP2MethodName = ":method";
constexpr std::string_view HTTP2PathName = ":path";
constexpr std::string_view BearerHeader = "Authorization: Bearer";
constexpr std::string_view BearerParam = "authorization=bearer";
// Both markers are followed by one separator before the token.
constexpr std::size_t BearerHeaderTokenAt = BearerHeader.size() + 1;
// The marker has 20 characters, so the token starts at index 21; for the header form it is 21
// characters and index 22.
constexpr std::size_t BearerParamTokenAt = BearerParam.size() + 1;

std::string_view SkipBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// The size test matters because substr throws when the position lies beyond the end, as for a line
// that stops right after "Bearer" (size 21, position 22).
std::string TailFrom(const std::string& line, std::size_t at) {
    return line.size() > at ? line.substr(at) : std::string();
}

/// Adds a string member whose value is always written quoted: the model
/// writes a string that begins with { or [ raw, and these texts come from
/// requests.
void AddQuotedText(TqvtJSON& json, const std::string& aName, std::string_view aValue) {
    // Adding an empty string first marks the member as quoted, and SetValue then changes the text
    // but not that mark. Passing the value to AddPair directly would let a text such as {"a":1} be
    // embedded as JSON. The explicit std::string() also matters: a bare "" would choose the bool
    // overload.
    json.AddPair(aName, std::string())->SetValue(detail::EscapeJSONText(aValue));
}

}  // namespace

bool HeadersMatchRequest(const TqvtHeaderLines& aHeaders, std::string_view aURL,
                         std::string_view aMethod) {
    std::string mask = "*";
    mask.append(aMethod);
    mask += '*';
    mask.append(aURL);
    mask += "?*";
    for (const std::string& line : aHeaders) {
        if (MatchesMaskText(line, mask)) return true;
    }
    std::string path;
    // Reached only when no single line held both method and URL, as in an HTTP/2 list, where they
    // stand on separate lines.
    if (!detail::FindHTTP2Path(aHeaders, path)) return false;
    std::string pathMask = "*";
    pathMask.append(aURL);
    pathMask += "?*";
    return MatchesMaskText(path, pathMask);
}

std::string GetRequestQueryString(const TqvtHeaderLines& aHeaders) {
    if (aHeaders.empty()) return {};
    std::string target = aHeaders.front();
    // FindHTTP2Path replaces the target only on success; a list that starts with ":method" but has
    // no path therefore has no query.
    if (target.starts_with(HTTP2MethodName) && !detail::FindHTTP2Path(aHeaders, target)) {
        return {};
    }
    const std::size_t question = target.find('?');
    if (question == std::string::npos) return {};
    // In "GET /a?x=1&y=2 HTTP/1.1" the question mark is at 6 and the blank at 14, which leaves the
    // 7 characters "x=1&y=2". A ":path" value normally has no blank, so the query runs to its end.
    const std::size_t blank = target.find(' ', question + 1);
    return target.substr(question + 1,
                         blank == std::string::npos ? std::string::npos : blank - question - 1);
}

std::string GetBearerToken(const TqvtHeaderLines& aHeaders) {
    for (const std::string& line : aHeaders) {
        // The first line with a marker decides, even if its token comes out empty; later lines are
        // not tried.
        if (ContainsTextCI(line, BearerHeader)) return TailFrom(line, BearerHeaderTokenAt);
        if (ContainsTextCI(line, BearerParam)) return TailFrom(line, BearerParamTokenAt);
    }
    return {};
}

namespace detail {

bool HasAuthorizationLine(const TqvtHeaderLines& aHeaders) {
    for (const std::string& line : aHeaders) {
        // Wider than GetBearerToken: other schemes, such as Basic, count here too.
        if (ContainsTextCI(line, "Authorization: ") || ContainsTextCI(line, "authorization=")) {
            return true;
        }
    }
    return false;
}

bool FindHTTP2Path(const TqvtHeaderLines& aHeaders, std::string& aPath) {
    for (const std::string& line : aHeaders) {
        if (!line.starts_with(HTTP2PathName)) continue;
        std::string_view rest = SkipBlanks(std::string_view(line).substr(HTTP2PathName.size()));
        // Rejects longer names that merely start with ":path", such as ":pathx=1", and goes on to
        // the next line.
        if (rest.empty() || (rest.front() != '=' && rest.front() != ':')) continue;
        aPath = std::string(SkipBlanks(rest.substr(1)));
        return true;
    }
    return false;
}

TOAuth2Params SplitOAuth2Params(std::string_view aText) {
    TOAuth2Params params;
    while (!aText.empty()) {
        const std::size_t amp = aText.find('&');
        const std::string_view item = aText.substr(0, amp);
        // The rest shrinks on every turn, so the loop ends. "a=1&&b&c=x=y" gives a with "1", b
        // with an empty value and c with "x=y", since only the first "=" separates.
        aText = amp == std::string_view::npos ? std::string_view() : aText.substr(amp + 1);
        if (item.empty()) continue;
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            params.push_back({std::string(item), std::string()});
        } else {
            params.push_back(
                {std::string(item.substr(0, equals)), std::string(item.substr(equals + 1))});
        }
    }
    return params;
}

std::string OAuth2ParamValue(const TOAuth2Params& aParams, std::string_view aName) {
    for (const TOAuth2Param& param : aParams) {
        // With duplicate names the first one wins. A missing parameter and one with an empty value
        // give the same result.
        if (SameTextCI(param.Name, aName)) return param.Value;
    }
    return {};
}

std::string GetRequestFormBody(const TqvtHeaderLines& aHeaders) {
    std::string body;
    bool inBody = false;
    for (const std::string& line : aHeaders) {
        // Tested before the empty-line check, so later empty lines belong to the body and do not
        // end it.
        if (inBody) {
            body += line;
        } else if (line.empty()) {
            inBody = true;
        }
    }
    return body;
}

TqvtHeaderLines SplitRequestLines(std::string_view aRequest) {
    TqvtHeaderLines lines;
    while (!aRequest.empty()) {
        const std::size_t lf = aRequest.find('\n');
        std::string_view line = aRequest.substr(0, lf);
        // A CR is dropped only in front of an LF; on a last line without LF it stays as content.
        // "A\r\n\r\nb=1" gives "A", "" and "b=1", and GetRequestFormBody relies on that empty
        // middle line.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        aRequest = lf == std::string_view::npos ? std::string_view() : aRequest.substr(lf + 1);
    }
    return lines;
}

std::string EscapeHTMLText(std::string_view aText) {
    std::string out;
    out.reserve(aText.size());
    // Each input character is handled once, so the "&" of an inserted reference is not escaped
    // again.
    for (const char c : aText) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string ReplaceOAuth2PagePlaceholders(std::string_view aPage, std::string_view aAppName,
                                          std::string_view aScope, std::string_view aRequestID) {
    struct TPlaceholder {
        std::string_view Name;
        std::string Value;
    };
    const std::array<TPlaceholder, 3> placeholders{
        {{"{%app.name%}", EscapeHTMLText(aAppName)},
         {"{%app.scope%}", EscapeHTMLText(aScope)},
         {"{%request.id%}", EscapeHTMLText(aRequestID)}}};
    std::string out;
    out.reserve(aPage.size());
    std::size_t at = 0;
    while (at < aPage.size()) {
        const std::size_t open = aPage.find("{%", at);
        if (open == std::string_view::npos) break;
        out.append(aPage.substr(at, open - at));
        at = open;
        bool replaced = false;
        for (const TPlaceholder& placeholder : placeholders) {
            // Compared at the opening mark itself; the search resumes behind the placeholder in
            // the page, never inside the inserted value.
            if (aPage.substr(open).starts_with(placeholder.Name)) {
                out += placeholder.Value;
                at = open + placeholder.Name.size();
                replaced = true;
                break;
            }
        }
        // An unknown mark gives up only its "{", so a placeholder right behind it is still found:
        // "{%{%app.name%}" becomes "{%" followed by the name.
        if (!replaced) {
            out += aPage[open];
            at = open + 1;
        }
    }
    out.append(aPage.substr(at));
    return out;
}

std::string FormatOAuth2Text(std::string_view aFormat, std::string_view aFirst,
                             std::string_view aSecond) {
    std::string out;
    const std::array<std::string_view, 2> values{aFirst, aSecond};
    std::size_t used = 0;
    std::size_t at = 0;
    // Stops after two values, so a third "%s" stays as written, and with a single "%s" the second
    // value goes unused.
    while (used < values.size()) {
        const std::size_t mark = aFormat.find("%s", at);
        if (mark == std::string_view::npos) break;
        out.append(aFormat.substr(at, mark - at));
        out.append(values[used++]);
        at = mark + 2;
    }
    out.append(aFormat.substr(at));
    return out;
}

std::string OAuth2ErrorReply(std::string_view aDescription) {
    TqvtJSON json;
    AddQuotedText(json, "error", "invalid_request");
    AddQuotedText(json, "error_description", aDescription);
    return json.GetText();
}

std::string OAuth2TokenReply(std::string_view aAccessToken, std::int32_t aExpiresIn,
                             bool aWithRefreshToken, std::string_view aRefreshToken,
                             std::string_view aScope) {
    TqvtJSON json;
    AddQuotedText(json, "token_type", "Bearer");
    AddQuotedText(json, "access_token", aAccessToken);
    json.AddPair("expires_in", aExpiresIn);
    // The flag decides, not the text: an empty refresh token is still written when the flag is
    // set, and a given one is left out when it is not.
    if (aWithRefreshToken) AddQuotedText(json, "refresh_token", aRefreshToken);
    AddQuotedText(json, "scope", aScope);
    return json.GetText();
}

}  // namespace detail

}  // namespace qvt
