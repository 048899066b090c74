// The dispatcher's tests on a connection's first request, taken as header
// lines (the first line is the request line), and the byte work of its HTTP
// fallbacks: the Flash policy answer, the built-in file a GET line asks for,
// placeholder substitution and the split of a subprotocol POST path. Pure
// text in, text out; answering and closing sockets is the server's job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::detail {

using THeaderLines = std::vector<std::string>;

// Masks are matched case-insensitively against the whole line ("*" any run);
// "contains" tests are case-insensitive substring tests.

/// The request line when it matches "GET *", else empty.
[[nodiscard]] std::string GetGETRequestLine(const THeaderLines& lines);
/// The request line when it matches "POST *", else empty.
[[nodiscard]] std::string GetPOSTRequestLine(const THeaderLines& lines);
/// The target of a request line: from its fifth character up to the blank
/// before " HTTP", blanks trimmed ("GET /a/b.js HTTP/1.1" gives "/a/b.js").
[[nodiscard]] std::string RequestLinePath(std::string_view line);
[[nodiscard]] std::string GetGETRequestPath(const THeaderLines& lines);
[[nodiscard]] std::string GetPOSTRequestPath(const THeaderLines& lines);
/// The GET path after its last "/".
[[nodiscard]] std::string GetRequestResource(const THeaderLines& lines);

[[nodiscard]] bool IsHTTP1Request(const THeaderLines& lines);
[[nodiscard]] bool IsAuthRequestSessionRequest(const THeaderLines& lines);
[[nodiscard]] bool IsWebSocketUpgradeRequest(const THeaderLines& lines);
[[nodiscard]] bool IsXHRPostRequest(const THeaderLines& lines);
/// The first line, cut at its first NUL, is exactly "<policy-file-request/>".
[[nodiscard]] bool IsFlashPolicyRequest(const THeaderLines& lines);
[[nodiscard]] bool IsEventStreamRequest(const THeaderLines& lines);
[[nodiscard]] bool IsProtocolPostRequest(const THeaderLines& lines);
/// The request line matches "*/" + path + "*"; never for an empty path.
[[nodiscard]] bool RequestLineMatchesPath(const THeaderLines& lines, std::string_view path);

/// Lines of a header block; CR LF or LF end a line, empty lines are dropped.
[[nodiscard]] THeaderLines SplitHeadLines(std::string_view head);

/// The Flash cross-domain policy line, NUL included, without its CR LF.
[[nodiscard]] std::string FlashPolicyAnswer(std::string_view domain, std::string_view ports);

/// The event stream's reconnect field: "retry: " and `retrySeconds` x 1000.
[[nodiscard]] std::string EventStreamRetryText(std::int32_t retrySeconds);

/// What a GET line asks of the built-in files; the first matching mask wins.
enum class TBuiltInFileKind : std::uint8_t {
    None,         // no built-in file mask matches
    Script,       // "GET *.js *"
    Page,         // "GET *.html *"
    StyleSheet,   // "GET *.css *"
    FlashModule,  // "GET *WebSocketMain.swf *"
    Favicon       // "GET *favicon*"
};

[[nodiscard]] TBuiltInFileKind ClassifyBuiltInFile(std::string_view requestLine);

/**
 * The request line with the query and fragment of its target left out
 * ("GET /a.html?v=2 HTTP/1.1" gives "GET /a.html HTTP/1.1"): pages add a
 * query to defeat caches, and a built-in file is the same file whatever it
 * says.
 */
[[nodiscard]] std::string RequestLineWithoutQuery(std::string_view requestLine);

/// The content type of a text file kind (script, page, style sheet); empty otherwise.
[[nodiscard]] const char* BuiltInFileContentType(TBuiltInFileKind kind);

/**
 * The registry names a script request stands for: the base script's name
 * (exactly "Teslowen.js") grows into the comma list of the event-source
 * script, the Flash script and the base script, as the fallbacks are on.
 * Any other name stands for itself.
 */
[[nodiscard]] std::string ScriptFileNames(const std::string& fileName, bool flashFallBack,
                                          bool eventStreamFallBack);

/**
 * `host` as a page may carry it in a URL: letters, digits, '.', ':' and '-'
 * as they stand, every other byte percent-encoded; in square brackets when
 * `ipv6`.
 */
[[nodiscard]] std::string ServedFileHostText(std::string_view host, bool ipv6);

/**
 * Every "{%host%}", "{%port%}" and "{%ssl%}" (ASCII case ignored) replaced,
 * in one pass: host by `ServedFileHostText`, port by its decimal, ssl by "s"
 * when `tls`, else by nothing.
 */
[[nodiscard]] std::string ReplaceServedFilePlaceholders(std::string_view text,
                                                        std::string_view host, std::int32_t port,
                                                        bool ipv6, bool tls);

struct TProtocolPostPath {
    std::string Protocol;  // the first item; empty when there is none
    std::string Document;  // the other items joined with "/"
};

/**
 * A subprotocol POST path without its "/qvt/protocol/" prefix, split at "/"
 * and blanks (empty items dropped): "/qvt/protocol/chat/a/b" gives "chat" and
 * "a/b".
 */
[[nodiscard]] TProtocolPostPath SplitProtocolPostPath(std::string_view postPath);

/**
 * The first token of the comma list `serverProtocols` that occurs in `path`
 * (ASCII case ignored), or empty. Event streams name their subprotocol in
 * their path, having no handshake to offer it in.
 */
[[nodiscard]] std::string SelectProtocolFromPath(std::string_view path,
                                                 std::string_view serverProtocols);

inline constexpr std::string_view XHRPathPrefix = "/qvt/xhr/";
inline constexpr std::string_view ProtocolPathPrefix = "/qvt/protocol/";
inline constexpr std::string_view BaseScriptName = "Teslowen.js";
inline constexpr std::string_view FlashModuleResource = "QVT_WEBSOCKETMAIN_SWF";

}  // namespace qvt::detail
