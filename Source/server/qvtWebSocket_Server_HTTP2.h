// The HTTP/2 side of a server connection: its session (the two frame
// engines on the connection's socket, and the promised requests not yet
// served), and the request stream being answered. The connection's HTTP/2
// operations and the server's HTTP/2 entry are in
// qvtWebSocket_Server_HTTP2.cpp.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http2/qvtHTTP2_ServerSession.h"

namespace qvt {

class TqvtIOHandlerSocket;

/// Reading thread only, but for `Session`, whose writers lock themselves.
class TqvtWSConnectionServer_HTTP2 {
public:
    TqvtHTTP2_ServerSession Session;
    /// The stream of the request event running now (0 between events).
    std::uint32_t AnsweringStream = 0;
    /// Something went out on `AnsweringStream`.
    bool Answered = false;
    /// Paths promised on this connection: the peer keeps what was pushed,
    /// so each is pushed once.
    std::set<std::string> Pushed;
};

namespace detail {

/// Whether the TLS handshake of this socket chose "h2" by ALPN.
[[nodiscard]] bool SelectedHTTP2(TqvtIOHandlerSocket& aIO);
/// The value of the "name=value" line whose name is `aName`; empty without one.
[[nodiscard]] std::string HTTP2HeaderValue(const std::vector<std::string>& aHeaders,
                                           std::string_view aName);
/**
 * The paths of our own files that a served page loads as scripts: each
 * `src="` whose value starts with the placeholder origin
 * "http{%ssl%}://{%host%}:{%port%}/", as "/" and the name after it.
 */
[[nodiscard]] std::vector<std::string> PageScriptPaths(std::string_view aPage);

}  // namespace detail

}  // namespace qvt
