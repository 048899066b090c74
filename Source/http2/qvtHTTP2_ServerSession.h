// The server side of one HTTP/2 connection on bytes: the client preface,
// our SETTINGS, the answers to the peer's SETTINGS, PING and WINDOW_UPDATE,
// each completed request stream as one event, responses on a stream, and
// GOAWAY or RST_STREAM for every failed check. It owns a reading and a
// writing engine; the bytes it writes go to `OnWriteBytes`, whoever carries
// them (a socket, TLS, a test). No sockets here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http2/qvtHTTP2_Engine.h"

namespace qvt {

inline constexpr char MsgH2FirstFrameSettings[] = "First frame received must be settings.";
inline constexpr char MsgH2BadPreface[] = "Client connection preface is invalid.";

/// RFC 7540 §3.5: what every client sends first.
inline constexpr std::string_view H2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/**
 * One server connection's HTTP/2 state. `DoHTTP2ReadData` and the response
 * writers run on the connection's reading thread; `OnWriteBytes` receives
 * whole frames, one batch per call under the session's write lock, so
 * frames of different writers never interleave. After a GOAWAY the session
 * reads nothing more and `OnDisconnect` has been raised.
 */
class TqvtHTTP2_ServerSession {
public:
    /// aHeaders are "name=value" lines; push stream 0 for a peer's request.
    using TqvtWSHTTP2RequestEvent = std::function<void(
        TqvtHTTP2_ServerSession& aSession, const std::vector<std::string>& aHeaders,
        std::string_view Bytes, std::uint32_t aStreamIdentifierRequest,
        std::uint32_t aStreamIdentifierPush)>;

    TqvtHTTP2_ServerSession();
    TqvtHTTP2_ServerSession(const TqvtHTTP2_ServerSession&) = delete;
    TqvtHTTP2_ServerSession& operator=(const TqvtHTTP2_ServerSession&) = delete;

    TqvtHTTP2_Frame& HTTP2FrameRead() { return FHTTP2FrameRead; }
    TqvtHTTP2_Frame& HTTP2FrameWrite() { return FHTTP2FrameWrite; }

    /// Writes our SETTINGS (the writing engine's SETTINGS object, filled by
    /// the owner before) and applies them to the reading engine.
    void DoHTTP2Start();
    /**
     * Reads bytes from the peer: first the client preface (a wrong one is
     * answered by GOAWAY PROTOCOL_ERROR), then frames, the first of which
     * must be SETTINGS. Failures answered by GOAWAY end the session; those
     * answered by RST_STREAM reset one stream and reading goes on. Other
     * exceptions pass to the caller, whose error path ends the connection.
     */
    void DoHTTP2ReadData(std::string_view aBytes);
    /// GOAWAY with the last stream processed, then `OnDisconnect`.
    void DoHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aText);
    /// HEADERS (200 and the content type), then the content as DATA with
    /// END_STREAM, sent as the peer's windows allow.
    void DoHTTP2WriteResponseStream(std::string_view aContent, const std::string& aContentType,
                                    std::uint32_t aStreamIdentifier);
    /// A HEADERS-only answer with END_STREAM.
    void DoHTTP2WriteStatus(int aStatus, std::uint32_t aStreamIdentifier);
    /// A 302 to `aLocation`, HEADERS only with END_STREAM.
    void DoHTTP2WriteRedirect(const std::string& aLocation, std::uint32_t aStreamIdentifier);
    /// RST_STREAM on a stream; its queued DATA is dropped.
    void DoHTTP2ResetStream(std::uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode);
    /// A PING (not an acknowledgement) with these 8 bytes; any thread.
    void DoHTTP2Ping(const TqvtHTTP2PingPayload& aPayLoad);
    /**
     * Promises a GET of `aPath` on the request stream `aStreamIdentifier`
     * and returns the promised (even) stream, which the reading engine then
     * knows as open; 0 (nothing written) when the peer switched push off,
     * the session has ended, or the stream is no longer open. The response
     * on the promised stream is written like any other.
     */
    std::uint32_t DoHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority,
                                     std::uint32_t aStreamIdentifier);

    [[nodiscard]] bool SettingsReceived() const { return FSettingsReceived; }
    [[nodiscard]] bool SettingsSent() const { return FSettingsSent; }
    [[nodiscard]] bool Closed() const { return FClosed.load(); }
    /// The peer's SETTINGS_ENABLE_PUSH (on until it says otherwise).
    [[nodiscard]] bool PeerEnablePush() const { return FPeerEnablePush; }

    std::function<void(std::string_view aBytes)> OnWriteBytes;
    std::function<void()> OnDisconnect;
    TqvtWSHTTP2RequestEvent OnHTTP2Request;

private:
    void WriteOut(std::string_view aBytes);
    void CheckSettingsFirst();
    void OnHTTP2FrameSettingsEvent(const TqvtHTTP2_Frame_Settings& aFrame);
    void OnHTTP2FramePingEvent(const TqvtHTTP2_Frame_Ping& aFrame);
    void OnHTTP2StreamResponseEvent(const TqvtHTTP2_Frame::TStream& aStream);
    void FinishStream(std::uint32_t aStreamIdentifier);
    /// One HEADERS frame that ends its block; the write lock is held.
    void WriteHeadersLocked(std::vector<std::string> aHeaders, bool aEndStream,
                            std::uint32_t aStreamIdentifier);

    TqvtHTTP2_Frame FHTTP2FrameRead{h2frServerRead};
    TqvtHTTP2_Frame FHTTP2FrameWrite{h2frServerWrite};
    std::recursive_mutex FWriteLock;
    std::string FPending;  // preface and the first frame's type, until checked
    bool FPrefaceChecked = false;
    bool FSettingsReceived = false;
    bool FSettingsSent = false;
    bool FPeerEnablePush = true;
    std::atomic<bool> FClosed{false};
    std::atomic<std::uint32_t> FLastStreamProcessed{0};
    std::uint32_t FNextPushStream = 2;  // under FWriteLock
};

}  // namespace qvt
