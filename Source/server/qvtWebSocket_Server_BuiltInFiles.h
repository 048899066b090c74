// How both server lines answer a request for a built-in file (the served
// scripts, pages and style sheets, and the Flash module), and the text that
// reports a request they refused or left unanswered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/qvtWebSocket_Server_Options.h"

namespace qvt {

class TqvtWSConnection_Base_Indy;

namespace detail {

/// How one server answers its built-in files.
struct TBuiltInFileStyle {
    std::string_view ScriptType;  // content type of scripts
    std::string_view PageType;    // content type of pages
    bool IPv6 = false;            // "{%host%}" in square brackets
    bool TLS = false;             // "{%ssl%}" becomes "s"
};

enum class TBuiltInFileAnswer : std::uint8_t {
    None,      // no mask matches, or that kind of file is switched off
    Handled,   // the Flash module went out
    Written,   // a file went out
    NotFound,  // "404 Not Found" went out: no such file (or a favicon)
    Refused    // "400 Bad Request" went out: more names than one request may ask for
};

/// Whether the answer wrote an HTTP reply, after which an HTTP/1
/// connection closes.
[[nodiscard]] constexpr bool BuiltInFileAnswered(TBuiltInFileAnswer aAnswer) {
    return aAnswer != TBuiltInFileAnswer::None;
}

/**
 * Answers a GET line that asks for a built-in file, whatever query its
 * target carries: a script, page or style sheet from the served-file
 * registry (its host, port and TLS placeholders substituted), or the Flash
 * module. A favicon, a name the registry does not know and a missing Flash
 * module get "404 Not Found" with `aNotFoundReply`, else nothing; a comma
 * list of more than `MaxServedFileNames` names gets "400 Bad Request" and
 * nothing is built for it. A connection without a transport becomes
 * `trpHTTP` once a mask matches.
 */
TBuiltInFileAnswer ServeBuiltInFile(TqvtWSConnection_Base_Indy& aConnection,
                                    const std::string& aRequestLine, bool aNotFoundReply,
                                    std::int32_t aStreamIdentifier,
                                    const TqvtWSOptionsServer& aOptions,
                                    const TqvtWSFallBack_Options& aFallBack,
                                    const TBuiltInFileStyle& aStyle);

/**
 * The text that reports a request the server refused (`aAnswer` NotFound or
 * Refused) or that no handler took (None): what it got and the request line,
 * cut short.
 */
[[nodiscard]] std::string UnansweredRequestText(TBuiltInFileAnswer aAnswer,
                                                std::string_view aRequestLine);

}  // namespace detail

}  // namespace qvt
