/*
 * Sorts a connection's first request by kind and does the string work for its plain HTTP answers.
 * The GET and POST helpers hand on the first line only when its method fits and otherwise give an
 * empty string, so the path and prefix tests built on them need no check of their own. The
 * remaining functions split paths, pick a built-in file by mask and fill in a page's placeholders.
 * Nothing changes between calls, so results depend on the arguments alone.
 */
#include "core/codec/qvtWebSocket_RequestTests.h"

#include <algorithm>
#include <cstddef>

#include "core/codec/qvtBase_Helpers.h"

namespace qvt::detail {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

char FoldAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsAtCI(std::string_view text, std::size_t at, std::string_view sub) {
    // Callers keep `at` no larger than the text size; beyond it the unsigned subtraction would
    // wrap and let the loop read past the end.
    if (text.size() - at < sub.size()) return false;
    for (std::size_t i = 0; i < sub.size(); ++i) {
        if (FoldAscii(text[at + i]) != FoldAscii(sub[i])) return false;
    }
    return true;
}

const std::string& FirstLine(const THeaderLines& lines) {
    // The static empty string gives the reference something to point at when there are no lines.
    // Otherwise the result points into `lines` and lives no longer than that element.
    static const std::string Empty;
    return lines.empty() ? Empty : lines.front();
}

bool AnyLine(const THeaderLines& lines, bool (*test)(const std::string&)) {
    return std::any_of(lines.begin(), lines.end(), test);
}

}  // namespace

std::string GetGETRequestLine(const THeaderLines& lines) {
    const std::string& first = FirstLine(lines);
    return MatchesMaskText(first, "GET *") ? first : std::string();
}

std::string GetPOSTRequestLine(const THeaderLines& lines) {
    const std::string& first = FirstLine(lines);
    return MatchesMaskText(first, "POST *") ? first : std::string();
}

std::string RequestLinePath(std::string_view line) {
    // "GET " is four characters; "POST " five: from the fifth character a
    // GET path keeps its leading blank, which the trim removes.
    if (line.size() <= 4) return {};
    std::string_view rest = line.substr(4);
    std::size_t end = std::string_view::npos;
    // Searches from the end so that the last " HTTP" wins and an earlier one stays in the path:
    // "GET /a HTTP b HTTP/1.1" gives "/a HTTP b". The condition tests before it decrements, so
    // index 0 is reached without the unsigned counter wrapping.
    for (std::size_t at = rest.size(); at-- > 0;) {
        if (EqualsAtCI(rest, at, " HTTP")) {
            end = at;
            break;
        }
    }
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    return std::string(TrimBlanks(rest));
}

std::string GetGETRequestPath(const THeaderLines& lines) {
    // The temporary line lives until the full expression ends, so the view passed on stays valid
    // while the path is copied out.
    return RequestLinePath(GetGETRequestLine(lines));
}

std::string GetPOSTRequestPath(const THeaderLines& lines) {
    return RequestLinePath(GetPOSTRequestLine(lines));
}

std::string GetRequestResource(const THeaderLines& lines) {
    const std::string path = GetGETRequestPath(lines);
    const std::size_t slash = path.rfind('/');
    // With no slash the whole path is the resource; "/js/a.js" gives "a.js", and a path ending in
    // a slash gives an empty string.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsHTTP1Request(const THeaderLines& lines) {
    return MatchesMaskText(FirstLine(lines), "*HTTP/1.*");
}

bool IsAuthRequestSessionRequest(const THeaderLines& lines) {
    return ContainsTextCI(GetGETRequestLine(lines), "GET /qvt/req/auth/session/");
}

bool IsWebSocketUpgradeRequest(const THeaderLines& lines) {
    // The request line is tested first, which spares the scan of the headers when it does not fit.
    // The header text may stand anywhere in a line, in any letter case.
    return IsHTTP1Request(lines) && !GetGETRequestLine(lines).empty() &&
           AnyLine(lines, [](const std::string& line) {
               return ContainsTextCI(line, "Upgrade: websocket");
           });
}

bool IsXHRPostRequest(const THeaderLines& lines) {
    return MatchesMaskText(GetPOSTRequestLine(lines), "POST /qvt/xhr/*");
}

bool IsFlashPolicyRequest(const THeaderLines& lines) {
    std::string_view first = FirstLine(lines);
    first = first.substr(0, first.find('\0'));
    return first == "<policy-file-request/>";
}

bool IsEventStreamRequest(const THeaderLines& lines) {
    return AnyLine(lines, [](const std::string& line) {
        return MatchesMaskText(line, "Accept: text/event-stream");
    });
}

bool IsProtocolPostRequest(const THeaderLines& lines) {
    return MatchesMaskText(GetPOSTRequestLine(lines), "POST /qvt/protocol/*");
}

bool RequestLineMatchesPath(const THeaderLines& lines, std::string_view path) {
    if (path.empty()) return false;
    // A substring test: the path is data, not a mask, so "[" or "*" in it
    // cannot change what matches.
    std::string needle(1, '/');
    needle.append(path);
    return ContainsTextCI(FirstLine(lines), needle);
}

THeaderLines SplitHeadLines(std::string_view head) {
    THeaderLines lines;
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(start, end - start);
        // Strips the CR before the emptiness test, so the bare CR LF that ends a head adds no
        // line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

std::string FlashPolicyAnswer(std::string_view domain, std::string_view ports) {
    std::string answer = "<cross-domain-policy><allow-access-from domain=\"";
    answer.append(domain);
    answer.append("\" to-ports=\"");
    answer.append(ports);
    answer.append("\" /></cross-domain-policy>");
    // Pushed on its own because appending a string literal stops at the first NUL and would leave
    // it out.
    answer.push_back('\0');
    return answer;
}

std::string EventStreamRetryText(std::int32_t retrySeconds) {
    // 64 bits: a large seconds value must not wrap into a negative delay.
    return "retry: " + std::to_string(std::int64_t{retrySeconds} * 1000);
}

// The masks with an extension want a blank right after it, so a query has to be removed first:
// "GET /a.js?v=2 HTTP/1.1" has no ".js " and gives None, while "GET /a.js HTTP/1.1" gives Script.
// Rows are tried from the top, so their order decides when several fit.
TBuiltInFileKind ClassifyBuiltInFile(std::string_view requestLine) {
    struct TRow {
        const char* Mask;
        // Has to stay a piece of the row's own mask; otherwise the quick test would reject lines
        // that the mask accepts.
        std::string_view Literal;  // the text the mask cannot match without
        TBuiltInFileKind Kind;
    };
    static constexpr TRow Rows[] = {
        {"GET *.js *", ".js ", TBuiltInFileKind::Script},
        {"GET *.html *", ".html ", TBuiltInFileKind::Page},
        {"GET *.css *", ".css ", TBuiltInFileKind::StyleSheet},
        {"GET *WebSocketMain.swf *", "WebSocketMain.swf ", TBuiltInFileKind::FlashModule},
        {"GET *favicon*", "favicon", TBuiltInFileKind::Favicon},
    };
    // Every HTTP/2 request passes here: a row whose literal the line lacks is
    // passed over without the full wildcard match.
    for (const TRow& row : Rows) {
        if (ContainsTextCI(requestLine, row.Literal) && MatchesMaskText(requestLine, row.Mask)) {
            return row.Kind;
        }
    }
    return TBuiltInFileKind::None;
}

std::string RequestLineWithoutQuery(std::string_view requestLine) {
    // The target is the text after the method's blank; the query runs from
    // its first '?' or '#' to the next blank (the version) or the end.
    const std::size_t target = requestLine.find(' ');
    if (target == std::string_view::npos) return std::string(requestLine);
    // In "GET /a.html?v=2 HTTP/1.1" the first blank is at 3, the query starts at 11 and the next
    // blank is at 15. Keeping 0 to 10 and everything from 15 on preserves the blank before the
    // version.
    const std::size_t query = requestLine.find_first_of("?#", target + 1);
    if (query == std::string_view::npos) return std::string(requestLine);
    const std::size_t end = requestLine.find(' ', query);
    std::string line(requestLine.substr(0, query));
    if (end != std::string_view::npos) line.append(requestLine.substr(end));
    return line;
}

const char* BuiltInFileContentType(TBuiltInFileKind kind) {
    switch (kind) {
        case TBuiltInFileKind::Script:
            return "text/javascript; charset=utf-8";
        case TBuiltInFileKind::Page:
            return "text/html";
        case TBuiltInFileKind::StyleSheet:
            return "text/css";
        case TBuiltInFileKind::None:
        case TBuiltInFileKind::FlashModule:
        case TBuiltInFileKind::Favicon:
            break;
    }
    return "";
}

std::string ScriptFileNames(const std::string& fileName, bool flashFallBack,
                            bool eventStreamFallBack) {
    if (fileName != BaseScriptName) return fileName;
    std::string names = fileName;
    // Each fallback is put in front, so the base script stays last and the event-source script, if
    // wanted, comes first.
    if (flashFallBack) names = "TeslowenFlash.js," + names;
    if (eventStreamFallBack) names = "TeslowenEventSource.js," + names;
    return names;
}

std::string ServedFileHostText(std::string_view host, bool ipv6) {
    // The host lands in URLs inside attributes and script strings of a page:
    // every byte but letters, digits, '.', ':' and '-' is percent-encoded (an
    // IPv6 zone "%eth0" becomes "%25eth0", as a URL writes it), so no
    // address, whatever its interface name, can close a string or a tag.
    constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    if (ipv6) text.push_back('[');
    for (const char c : host) {
        // As unsigned char a byte above 127 stays positive; a negative value would shift to an
        // index outside `Digits`. The byte 0xC3 becomes "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || byte == '.' || byte == ':' || byte == '-') {
            text.push_back(c);
        } else {
            text.push_back('%');
            text.push_back(Digits[byte >> 4]);
            text.push_back(Digits[byte & 0x0F]);
        }
    }
    if (ipv6) text.push_back(']');
    return text;
}

std::string ReplaceServedFilePlaceholders(std::string_view text, std::string_view host,
                                          std::int32_t port, bool ipv6, bool tls) {
    struct TPlaceholder {
        std::string_view Name;
        std::string Value;
    };
    const TPlaceholder placeholders[] = {
        {"{%host%}", ServedFileHostText(host, ipv6)},
        {"{%port%}", std::to_string(port)},
        {"{%ssl%}", tls ? "s" : ""},
    };
    // One pass: a value put in is never searched for placeholders again.
    std::string result;
    result.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const TPlaceholder* found = nullptr;
        if (text[at] == '{') {
            for (const TPlaceholder& placeholder : placeholders) {
                if (EqualsAtCI(text, at, placeholder.Name)) {
                    found = &placeholder;
                    break;
                }
            }
        }
        if (found != nullptr) {
            result += found->Value;
            at += found->Name.size();
        } else {
            result.push_back(text[at++]);
        }
    }
    return result;
}

TProtocolPostPath SplitProtocolPostPath(std::string_view postPath) {
    std::string_view rest = postPath;
    if (EqualsAtCI(rest, 0, ProtocolPathPrefix)) rest.remove_prefix(ProtocolPathPrefix.size());
    TProtocolPostPath result;
    std::size_t start = 0;
    bool first = true;
    // Runs of separators make empty items, which are skipped: "/qvt/protocol/chat//a b" gives
    // "chat" and "a/b". Since `start` moves to `end + 1`, it passes the size after the last item
    // and the loop stops.
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && rest[end] != '/' && !IsBlank(rest[end]))
            ++end;
        if (end > start) {
            const std::string_view item = rest.substr(start, end - start);
            if (first) {
                result.Protocol = std::string(item);
                first = false;
            } else {
                if (!result.Document.empty()) result.Document.push_back('/');
                result.Document.append(item);
            }
        }
        start = end + 1;
    }
    return result;
}

std::string SelectProtocolFromPath(std::string_view path, std::string_view serverProtocols) {
    std::size_t start = 0;
    while (start <= serverProtocols.size()) {
        std::size_t comma = serverProtocols.find(',', start);
        if (comma == std::string_view::npos) comma = serverProtocols.size();
        const std::string_view token = TrimBlanks(serverProtocols.substr(start, comma - start));
        // The order of the server's list decides, not the position in the path, and the token
        // comes back in the server's spelling: with "chat,news" the path "/x/NEWS" gives "news".
        if (!token.empty() && ContainsTextCI(path, token)) return std::string(token);
        start = comma + 1;
    }
    return {};
}

}  // namespace qvt::detail
