// The client's half of the RFC 6455 opening handshake, as bytes: builds the
// request lines with a fresh Sec-WebSocket-Key and reads the server's answer
// in pieces of any size, checking it against what was offered. Writing the
// request, reading the socket and activating the extensions are left to the
// client connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {
class TqvtWSExtensions;
}

namespace qvt::detail {

/// Bytes of a Sec-WebSocket-Key before Base64 (RFC 6455 §4.1: a 16-byte nonce).
inline constexpr std::size_t WebSocketKeySize = 16;

/// A new Sec-WebSocket-Key: Base64 of 16 bytes from OpenSSL's `RAND_bytes`
/// (24 characters). Thread-safe. Throws `TqvtWSException` when the generator fails.
[[nodiscard]] std::string NewWebSocketKey();

/// The Sec-WebSocket-Key text of the given nonce; tests use it for a fixed key.
[[nodiscard]] std::string WebSocketKeyFromBytes(
    const std::array<std::uint8_t, WebSocketKeySize>& bytes);

/// What the opening request carries, taken from the connection's options.
struct TClientHandshakeRequest {
    std::string Parameters = "/";  // path and query of the request line
    std::string Host;
    int Port = 80;
    std::string Origin;     // empty: the host alone
    std::string Protocols;  // offered subprotocols as a comma list; empty: none
    bool AuthenticationEnabled = false;
    bool BasicEnabled = false;
    std::string User;
    std::string Password;
    bool TokenEnabled = false;
    std::string TokenAuthName = "Bearer";
    std::string TokenAuthToken;
    /// The extension offer, one "Sec-WebSocket-Extensions: ..." line per
    /// enabled extension (`TqvtWSExtensions::WriteHeader` in client mode).
    std::vector<std::string> ExtensionLines;
};

/**
 * The request lines, in this order: request line, Host (with ":" and the port
 * unless it is 80 or 443, whatever the transport), Upgrade, Connection,
 * Sec-WebSocket-Key, Origin, the subprotocol offer when there is one, the
 * Basic and then the token Authorization line when authentication is on,
 * the extension lines, Sec-WebSocket-Version 13. No line ends are included;
 * the caller may edit the list before `SerializeRequestLines`. Throws
 * `TqvtWSException` when a value holds a control character (a CR or LF would
 * let a value add header lines) or the path is empty or holds a blank or a
 * control.
 */
[[nodiscard]] std::vector<std::string> BuildClientHandshakeRequest(
    const TClientHandshakeRequest& request, std::string_view key);

/**
 * Every line followed by CR LF, then the empty line: the bytes to write in
 * one go. Empty lines are left out, since one would end the head early.
 * Throws `TqvtWSException` for a line that holds a CR, an LF or a NUL (an
 * edited list must not smuggle in lines of its own).
 */
[[nodiscard]] std::string SerializeRequestLines(const std::vector<std::string>& lines);

/// Names, without parameters, of the extensions that `extensions` offers:
/// the enabled ones.
[[nodiscard]] std::vector<std::string> OfferedExtensionNames(const TqvtWSExtensions& extensions);

enum class TClientHandshakeStatus : std::uint8_t {
    NeedMore,  // all input consumed, the answer's header block has not ended
    Complete,  // the answer ended and passed every check; later bytes are frames
    Error      // see `TClientHandshakeError`; sticky
};

enum class TClientHandshakeError : std::uint8_t {
    None,
    HeadTooLarge,           // no empty line within the head limit
    NotSwitchingProtocols,  // the first line is no status line with code 101
    BadUpgrade,             // Upgrade or Connection missing or with a wrong value
    InvalidAcceptKey,       // Sec-WebSocket-Accept missing or not the key's
    ProtocolNotSupported,   // subprotocol not offered, or offered and none answered
    ExtensionNotOffered,    // an answered extension was not in the offer
    ConflictingExtensions   // more than one compression extension answered
};

struct TClientHandshakeLimits {
    /// Most bytes of the status line, the fields and the empty line, line
    /// ends included.
    std::size_t MaxHeadSize = std::size_t{16} * 1024;
};

/// What the request offered; the answer is checked against it.
struct TClientHandshakeOffer {
    std::string Key;                          // the Sec-WebSocket-Key sent
    std::string Protocols;                    // offered comma list; empty: none
    std::vector<std::string> ExtensionNames;  // see `OfferedExtensionNames`
};

struct TClientHandshakeResult {
    std::size_t Consumed;  // bytes of the input taken (on `Error`: those examined)
    TClientHandshakeStatus Status;
    TClientHandshakeError Error;
};

/**
 * Reads the server's answer from bytes fed in pieces of any size. Lines end
 * with CR LF or a bare LF; the block ends at the first empty line, and the
 * bytes after it are not consumed. Header names and the values "websocket"
 * and "Upgrade" are compared without regard to ASCII case; repeated fields of
 * one name are joined with ", " (RFC 9110 §5.3), so a repeated accept value
 * or subprotocol fails its check. The status line fails as soon as it ends,
 * a wrong Upgrade or Connection line as soon as it ends, everything else when
 * the block has ended, in this order: Upgrade and Connection present, accept
 * value, subprotocol, extensions. Activating the answered extensions
 * (`TqvtWSExtensions::DecodeExtensions` with `Extensions()`) is the caller's
 * step after `Complete`. One thread at a time.
 */
class TClientHandshakeReader {
public:
    /// Throws `TqvtWSException` when the accept value cannot be computed.
    explicit TClientHandshakeReader(TClientHandshakeOffer offer,
                                    const TClientHandshakeLimits& limits = {});

    /**
     * Consumes a prefix of `input`, stopping where the header block ends;
     * call again with more bytes while the status is `NeedMore`. After
     * `Complete` or `Error` every later call returns the same status and
     * consumes nothing.
     */
    [[nodiscard]] TClientHandshakeResult Feed(std::string_view input);

    [[nodiscard]] TClientHandshakeStatus Status() const;
    [[nodiscard]] TClientHandshakeError Error() const { return FError; }
    /**
     * The message of the failure, with its detail: the status line in square
     * brackets, the answered subprotocol or extension. Empty without error.
     * `NotSwitchingProtocols` is meant to be raised as a plain exception, the
     * others as `TqvtWSException`.
     */
    [[nodiscard]] const std::string& ErrorText() const { return FErrorText; }

    /// Every line of the answer read so far, status line first, without line ends.
    [[nodiscard]] const std::vector<std::string>& Lines() const { return FLines; }
    [[nodiscard]] const std::string& StatusLine() const { return FStatusLine; }
    /// The Sec-WebSocket-Accept value (repeats joined).
    [[nodiscard]] const std::string& Accept() const { return FAccept; }
    /// The answered subprotocol; empty when none was answered.
    [[nodiscard]] const std::string& Protocol() const { return FProtocol; }
    /// The Sec-WebSocket-Extensions value (repeats joined); empty when none.
    [[nodiscard]] const std::string& Extensions() const { return FExtensions; }
    /// Bytes of the header block taken so far, line ends included.
    [[nodiscard]] std::size_t HeadSize() const { return FHeadSize; }

private:
    enum class TState : std::uint8_t { StatusLine, FieldLine, Complete, Failed };

    /// Records the failure and its message; returns `error`.
    TClientHandshakeError SetError(TClientHandshakeError error, std::string text);
    /// Checks the line just read; an error when it fails.
    TClientHandshakeError TakeLine();
    /// The checks made once the block has ended.
    TClientHandshakeError CheckAnswer();
    TClientHandshakeError CheckExtensions();

    TClientHandshakeOffer FOffer;
    TClientHandshakeLimits FLimits;
    std::string FExpectedAccept;  // the accept value that belongs to the offered key
    TState FState = TState::StatusLine;
    TClientHandshakeError FError = TClientHandshakeError::None;
    std::string FErrorText;
    std::size_t FHeadSize = 0;  // head bytes taken so far, line ends included
    std::string FLine;          // the line being read, without its LF
    std::vector<std::string> FLines;
    std::string FStatusLine;
    bool FUpgradeSeen = false;
    bool FConnectionSeen = false;
    bool FAcceptSeen = false;
    bool FProtocolSeen = false;
    bool FExtensionsSeen = false;
    std::string FAccept;
    std::string FProtocol;
    std::string FExtensions;
};

}  // namespace qvt::detail
