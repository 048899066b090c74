// The server side of one HTTP/2 connection on bytes: the client preface,
// our SETTINGS, the answers to the peer's SETTINGS, PING and WINDOW_UPDATE,
// each completed request stream as one event, responses on a stream, and
// GOAWAY or RST_STREAM for every failed check. It owns a reading and a
// writing engine; the bytes it writes go to `OnWriteBytes`, whoever carries
// them (a socket, TLS, a test). No sockets here.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http2/qvtHTTP2_Engine.h"

namespace qvt {

inline constexpr char MsgH2FirstFrameSettings[] = "First frame received must be settings.";
inline constexpr char MsgH2BadPreface[] = "Client connection preface is invalid.";
inline constexpr char MsgH2RapidReset[] = "Streams are reset far faster than they finish.";

/// RFC 7540 §3.5: what every client sends first.
inline constexpr std::string_view H2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// A whole response on a stream: its status, its header lines ("name:
/// value"; the server line is added), its body, and the paths promised
/// before the body goes.
struct TqvtHTTP2ResponseInfo {
    int ResponseNo = 200;
    std::vector<std::string> RawHeaders;
    std::string_view ContentText;
    std::vector<std::string> PushPaths;
    std::string Authority;  // of the promised requests
};

/**
 * One server connection's HTTP/2 state. `DoHTTP2ReadData` and the response
 * writers run on the connection's reading thread; `OnWriteBytes` receives
 * whole frames, one batch per call under the session's write lock, so
 * frames of different writers never interleave. The frames the reading
 * thread writes during one `DoHTTP2ReadData` or `DoAfterReadData` (the
 * answers to all requests of that delivery) leave together when it
 * returns, in batches of at most `MaxWriteBatch` bytes; other threads'
 * frames leave at once, after what was held. The requests a delivery
 * completes are raised once the whole delivery has been read, so a stream
 * the peer resets in the same delivery is never answered. After a GOAWAY
 * the session reads nothing more and `OnDisconnect` has been raised.
 */
class TqvtHTTP2_ServerSession {
public:
    /// aHeaders are "name=value" lines; push stream 0 for a peer's request.
    using TqvtWSHTTP2RequestEvent = std::function<void(
        TqvtHTTP2_ServerSession& aSession, const std::vector<std::string>& aHeaders,
        std::string_view Bytes, std::uint32_t aStreamIdentifierRequest,
        std::uint32_t aStreamIdentifierPush)>;

    /// Frames held back during a read step are written once they reach this.
    static constexpr std::size_t MaxWriteBatch = 64U * 1024U;
    /**
     * Streams the peer may reset before their answers are done, beyond those
     * it lets finish: each such reset takes one, each answer that finishes
     * gives one back, up to this many. Past them the connection ends with
     * GOAWAY ENHANCE_YOUR_CALM: requests opened only to be cancelled make
     * the server work for nobody.
     */
    static constexpr std::uint32_t MaxEarlyResets = 200;

    TqvtHTTP2_ServerSession();
    TqvtHTTP2_ServerSession(const TqvtHTTP2_ServerSession&) = delete;
    TqvtHTTP2_ServerSession& operator=(const TqvtHTTP2_ServerSession&) = delete;

    /// The reading engine (`h2frServerRead`), its events bound to this session.
    TqvtHTTP2_Frame& GetHTTP2FrameRead() { return FHTTP2FrameRead; }
    /// The writing engine (`h2frServerWrite`), writing through `OnHTTP2WriteBytesEvent`.
    TqvtHTTP2_Frame& GetHTTP2FrameWrite() { return FHTTP2FrameWrite; }

    /// Writes our SETTINGS (the writing engine's SETTINGS object, filled by
    /// the owner before) and applies them to the reading engine. The
    /// concurrent streams and the header list size are lowered to the
    /// bounds the engines keep, so the peer always learns the limits it meets.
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
    /**
     * HEADERS (with END_STREAM when there is no body) on the push stream
     * when it is above 0, else on the request stream; then the promises of
     * `PushPaths`; then the body as DATA with END_STREAM, sent as the
     * peer's windows allow. The stream is then over on our side.
     */
    void DoHTTP2WriteResponse(const TqvtHTTP2ResponseInfo& aResponse,
                              std::uint32_t aStreamIdentifierRequest,
                              std::uint32_t aStreamIdentifierPush);
    /// A 200 with "cache-control: no-cache" and the content type, and the
    /// content (`DoHTTP2WriteResponse`).
    void DoHTTP2WriteResponseStream(std::string_view aContent, const std::string& aContentType,
                                    std::uint32_t aStreamIdentifier);
    /// A text answered as `DoHTTP2WriteResponseStream`.
    void DoHTTP2WriteResponseText(std::string_view aText, const std::string& aContentType,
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
     * knows as open and which waits to be served (`DoAfterReadData`); 0
     * (nothing written) when the peer switched push off, the session has
     * ended, or the stream is no longer open.
     */
    std::uint32_t DoHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority,
                                     std::uint32_t aStreamIdentifier);
    /// Raises `OnHTTP2Request` for a promised stream the peer has not reset:
    /// ":method=GET" and its path, no bytes, request stream 0.
    void DoHTTP2Request(std::uint32_t aStreamIdentifier);
    /// After a read step: serves the promised requests not yet served, oldest
    /// first, unless that is running already (a handler that reads again).
    void DoAfterReadData();

    [[nodiscard]] bool SettingsReceived() const { return FSettingsReceived; }
    [[nodiscard]] bool SettingsSent() const { return FSettingsSent; }
    [[nodiscard]] bool Closed() const { return FClosed.load(); }
    /// The peer's SETTINGS_ENABLE_PUSH (on until it says otherwise).
    [[nodiscard]] bool PeerEnablePush() const { return FPeerEnablePush; }

    /// Raised for each complete request stream and each promised one.
    [[nodiscard]] const TqvtWSHTTP2RequestEvent& OnHTTP2Request() const { return FOnHTTP2Request; }
    void SetOnHTTP2Request(TqvtWSHTTP2RequestEvent aValue) { FOnHTTP2Request = std::move(aValue); }
    /// Promised streams not yet served.
    [[nodiscard]] std::size_t PushPromisePendingCount() const {
        return FHTTP2PushPromisePendingRequests.size();
    }

    std::function<void(std::string_view aBytes)> OnWriteBytes;
    std::function<void()> OnDisconnect;

private:
    /// Where both engines write: one batch per call, under the write lock.
    void OnHTTP2WriteBytesEvent(TqvtHTTP2_Frame* Sender, std::string_view aBytes);
    /// Holds back what the opening thread writes until the scope ends, then
    /// writes it in one call; nested scopes write when the outermost ends.
    /// `Flush` reports a failed write; the end of the scope does not.
    class TWriteBatch {
    public:
        explicit TWriteBatch(TqvtHTTP2_ServerSession& aSession);
        ~TWriteBatch();
        TWriteBatch(const TWriteBatch&) = delete;
        TWriteBatch& operator=(const TWriteBatch&) = delete;
        /// Writes what is held; the scope goes on holding back.
        void Flush();

    private:
        TqvtHTTP2_ServerSession& FSession;
    };
    /// Writes and empties the held frames, keeping their storage; the write
    /// lock is held.
    void FlushWriteBatchLocked();
    /// At the end of a step: a large batch buffer goes to the thread's spare.
    void ReleaseWriteBatchLocked();
    /// The batch storage the calling thread keeps between steps.
    static std::string& SpareWriteBatch();
    /// The promised stream of a PUSH_PROMISE being written: the reading
    /// engine's next identifier (2, 4, 6, ...). The write lock is held.
    void OnHTTP2RequestPromisedStreamIdEvent(std::uint32_t& aPushPromisedId);
    /// `DoHTTP2ReadData` inside its write batch.
    void ReadDataBatched(std::string_view aBytes);
    void CheckSettingsFirst();
    void OnHTTP2FrameSettingsEvent(TqvtHTTP2_Frame* Sender, TqvtHTTP2_Frame_Settings& aFrame);
    void OnHTTP2FramePingEvent(TqvtHTTP2_Frame* Sender, TqvtHTTP2_Frame_Ping& aFrame);
    void OnHTTP2FrameWindowUpdateEvent(TqvtHTTP2_Frame* Sender,
                                       TqvtHTTP2_Frame_WindowUpdate& aFrame);
    void OnHTTP2FrameHeadersEvent(TqvtHTTP2_Frame* Sender, TqvtHTTP2_Frame_Headers& aFrame);
    void OnHTTP2FrameDataEvent(TqvtHTTP2_Frame* Sender, TqvtHTTP2_Frame_Data& aFrame);
    void OnHTTP2FramePriorityEvent(TqvtHTTP2_Frame* Sender, TqvtHTTP2_Frame_Priority& aFrame);
    void OnHTTP2FramePushPromiseEvent(TqvtHTTP2_Frame* Sender, TqvtHTTP2_Frame_PushPromise& aFrame);
    void OnHTTP2FrameGoAwayEvent(TqvtHTTP2_Frame* Sender, TqvtHTTP2_Frame_GoAway& aFrame);
    void OnHTTP2FrameContinuationEvent(TqvtHTTP2_Frame* Sender,
                                       TqvtHTTP2_Frame_Continuation& aFrame);
    void OnHTTP2FrameRSTStreamEvent(TqvtHTTP2_Frame* Sender, TqvtHTTP2_Frame_RSTStream& aFrame);
    void OnHTTP2StreamResponseEvent(TqvtHTTP2_Frame* Sender,
                                    const TqvtHTTP2_Frame::TStream& aStream);
    /// Raises the request event of each stream the delivery completed that
    /// is still open, in the order completed.
    void ServeReadyRequests();
    /// The peer reset a stream before its answer was done: one of
    /// `MaxEarlyResets` is taken, the finished answers since giving back.
    void NoteEarlyReset();
    void FinishStream(std::uint32_t aStreamIdentifier);
    /// A response body as DATA ending the stream; the write lock is held.
    void WriteResponseBodyLocked(std::string_view aBody, std::uint32_t aStreamIdentifier,
                                 std::uint32_t aStreamIdentifierRequest);
    /// One HEADERS frame that ends its block; the write lock is held.
    void WriteHeadersLocked(std::vector<std::string>&& aHeaders, bool aEndStream,
                            std::uint32_t aStreamIdentifier);
    /// The same with the caller's lines, which it gets back as they were.
    void WriteHeadersLocked(std::vector<std::string>& aHeaders, bool aEndStream,
                            std::uint32_t aStreamIdentifier);

    TqvtHTTP2_Frame FHTTP2FrameRead{h2frServerRead};
    TqvtHTTP2_Frame FHTTP2FrameWrite{h2frServerWrite};
    std::recursive_mutex FWriteLock;
    std::string FWriteBatch;            // frames held back during a read step
    int FWriteBatchDepth = 0;           // open TWriteBatch scopes
    std::thread::id FWriteBatchThread;  // the thread whose writes they hold
    std::string FPending;               // preface and the first frame's type, until checked
    bool FPrefaceChecked = false;
    bool FSettingsReceived = false;
    bool FSettingsSent = false;
    bool FPeerEnablePush = true;
    std::atomic<bool> FClosed{false};
    std::atomic<std::uint32_t> FLastStreamProcessed{0};
    TqvtWSHTTP2RequestEvent FOnHTTP2Request;
    /// Promised streams whose GET is still to be served, oldest first.
    std::deque<std::uint32_t> FHTTP2PushPromisePendingRequests;
    bool FHTTP2PushPromiseSending = false;  // DoAfterReadData is serving them
    /// Streams whose requests the delivery being read has completed.
    std::vector<TqvtHTTP2_Frame::TStream> FReadyRequests;
    std::uint32_t FEarlyResetsLeft = MaxEarlyResets;
    // Under the write lock: answers done when they were written, and the
    // send queue's count of ended streams when last looked at.
    std::size_t FStreamsFinished = 0;
    std::size_t FQueueEndedStreamsSeen = 0;
    /// The header lines of the last served answer, under the write lock.
    std::vector<std::string> FAnswerLines;
};

}  // namespace qvt
