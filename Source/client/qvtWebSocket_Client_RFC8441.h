// The WebSocket connect over one HTTP/2 stream (the extended CONNECT): the
// request's header list, and the stream adapter that speaks HTTP/2 on the
// connection's bytes. The adapter sends the client preface and SETTINGS,
// waits for the server's SETTINGS to allow the connect, sends the CONNECT
// header list as HEADERS on a new stream left open, takes the 200 answer,
// and then carries the WebSocket bytes in that stream's DATA both ways with
// flow control. Bytes in through `Feed`, bytes out through `OnWriteBytes`;
// no sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_ClientHandshake.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "http2/qvtHTTP2_Engine.h"

namespace qvt {

/// The server's first SETTINGS leave the connect protocol out: it speaks
/// HTTP/2 but takes no WebSocket over it.
class EqvtRFC8441ConnectNotEnabled : public TqvtWSException {
public:
    EqvtRFC8441ConnectNotEnabled() : TqvtWSException(MsgRFC8441ConnectNotEnabled) {}
};

namespace detail {

/**
 * The extended CONNECT's header list as "name = value" lines, in this order:
 * ":method = CONNECT", ":protocol = websocket", ":scheme = https", ":path",
 * ":authority" (with ":" and the port unless it is 80 or 443), "origin"
 * (`Origin`, or when it is empty the origin "https://" + host, with ":" and
 * the port unless it is 443), "sec-websocket-protocol" when
 * subprotocols are offered, the Basic and then the token "authorization"
 * lines when authentication is on, one "sec-websocket-extensions" line per
 * offered extension, "sec-webSocket-version = 13". Throws `TqvtWSException`
 * for a value holding a control character or an unusable path.
 */
[[nodiscard]] std::vector<std::string> BuildRFC8441RequestLines(
    const TClientHandshakeRequest& request);

/**
 * The header lines as the HEADERS frame writer takes them ("name: value"):
 * each line is split at its first "=" or ":" after the name's first
 * character, whichever comes first, so both the list's own form and lines an
 * application adds in either form are read. Empty lines are left out. Throws
 * `TqvtWSException` for a line holding CR, LF or NUL, or with no name.
 */
[[nodiscard]] std::vector<std::string> RFC8441HeaderFields(const std::vector<std::string>& lines);

}  // namespace detail

/**
 * One connection's HTTP/2 side of the connect. `Feed` runs in the reading
 * thread; `WriteData` and `Finish` in any thread. Every frame batch leaves
 * through `OnWriteBytes` under the adapter's write lock, so frames never
 * interleave. Connect failures raise `TqvtWSException` from `Feed` with the
 * connection's texts; a GOAWAY answer has been written by then.
 */
class TqvtRFC8441Stream {
public:
    enum class TState : std::uint8_t {
        AwaitingSettings,  // the server's first SETTINGS decides
        AwaitingAnswer,    // the CONNECT went out on `StreamIdentifier`
        Open,              // 200 answered: WebSocket bytes flow
        Ended              // the stream or the connection is over
    };

    TqvtRFC8441Stream();
    TqvtRFC8441Stream(const TqvtRFC8441Stream&) = delete;
    TqvtRFC8441Stream& operator=(const TqvtRFC8441Stream&) = delete;

    /// The client preface and our SETTINGS (no push; the connection window
    /// opened wide).
    void Start();
    /**
     * Reads bytes from the server. Before the answer: SETTINGS without the
     * connect protocol, a status other than 200, a frame that has no place
     * there, RST_STREAM on the connect stream and GOAWAY raise. Once open,
     * DATA on the stream goes to `OnData`; END_STREAM, RST_STREAM and GOAWAY
     * end the stream (`State` becomes `Ended`), a GOAWAY with an error code
     * also raises with that code. HTTP/2 connection errors
     * raise at any time, after our GOAWAY. SETTINGS, PING and WINDOW_UPDATE
     * are answered or applied throughout.
     */
    void Feed(std::string_view aBytes);
    /// The CONNECT header list ("name = value" lines) as HEADERS on a new
    /// stream, left open. `OnConnectEnabled` calls it.
    void SendRequest(const std::vector<std::string>& aLines);
    /// The most bytes that may wait for the server's windows.
    static constexpr std::size_t MaxWaitingBytes =
        TqvtHTTP2_Write_Data_Frames::DefaultMaxQueuedBytes;

    /**
     * WebSocket bytes as DATA on the stream, sent as the server's windows
     * allow (the rest waits in the send queue). Throws `EqvtClosedSocket`
     * when the stream is not open or our side has ended it. When more than
     * `MaxWaitingBytes` would wait, nothing of them is queued: the stream
     * is reset (CANCEL), ends, and `TqvtWSException` "DATA send queue is
     * full." is thrown.
     */
    void WriteData(std::string_view aBytes);
    /// Ends our side of an open stream once (END_STREAM); the server's
    /// DATA is still read. Later writes throw `EqvtClosedSocket`.
    void EndStream();
    /// Ends the stream as `EndStream`, then the connection (GOAWAY
    /// NO_ERROR), once. Nothing when the connection is already over.
    void Finish();

    [[nodiscard]] TState State() const;
    [[nodiscard]] std::uint32_t StreamIdentifier() const { return FStreamIdentifier; }
    /// The answer's "sec-websocket-protocol" and "sec-websocket-extensions".
    [[nodiscard]] const std::string& Protocol() const { return FProtocol; }
    [[nodiscard]] const std::string& Extensions() const { return FExtensions; }
    /// The answer's header lines ("name=value").
    [[nodiscard]] const std::vector<std::string>& AnswerHeaders() const { return FAnswer; }
    /// DATA bytes waiting for the server's windows.
    [[nodiscard]] std::size_t QueuedBytes();

    /// Whole frames to send; runs under the write lock.
    std::function<void(std::string_view aBytes)> OnWriteBytes;
    /// The server's SETTINGS allow the connect: the owner builds the header
    /// list and calls `SendRequest`.
    std::function<void()> OnConnectEnabled;
    /// WebSocket bytes the stream's DATA carried, in order, inside `Feed`.
    std::function<void(std::string_view aBytes)> OnData;

private:
    void WriteOut(std::string_view aBytes);
    void OnSettings(const TqvtHTTP2_Frame_Settings& aFrame);
    void OnPing(const TqvtHTTP2_Frame_Ping& aFrame);
    void OnHeaders(const TqvtHTTP2_Frame_Headers& aFrame);
    void TakeData(std::uint32_t aStreamIdentifier, std::string_view aBytes, bool aEndStream);
    void OnReset(const TqvtHTTP2_Frame_RSTStream& aFrame);
    void OnGoAway(const TqvtHTTP2_Frame_GoAway& aFrame);
    /// Before the answer nothing but the frames that decide have a place.
    void RefuseBeforeAnswer();
    /// Raised by the frame events once the stream has ended, so that the
    /// rest of a delivery is not read.
    struct TStopReading {};
    void StopIfEnded() const;
    /// DATA on the stream, through the send queue; the write lock is held.
    void WriteDataLocked(std::string_view aBytes, bool aEndStream);
    void WriteGoAwayLocked(Th2ErrorCodes aErrorCode);
    /// The bytes that would wait for the windows once `aSize` more are
    /// written; the write lock is held.
    [[nodiscard]] std::size_t WaitingAfter(std::size_t aSize) const;
    /// Resets the stream and throws; the write lock is held.
    [[noreturn]] void FailWrite();
    void SetState(TState aState);

    TqvtHTTP2_Frame FRead{h2frClientRead};
    TqvtHTTP2_Frame FWrite{h2frClientWrite};
    mutable std::recursive_mutex FWriteLock;
    TState FState = TState::AwaitingSettings;  // written under FWriteLock
    bool FGoAwaySent = false;                  // either way: nothing more is read or written
    bool FEndSent = false;
    std::uint32_t FStreamIdentifier = 0;
    std::string FProtocol;
    std::string FExtensions;
    std::vector<std::string> FAnswer;
};

}  // namespace qvt
