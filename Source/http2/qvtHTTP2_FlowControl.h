// The locked bookkeeping of an HTTP/2 engine: the list of streams it has
// seen and the queue that releases written DATA as far as the peer's
// windows allow. Writes go to the frames' own `OnWriteBytes`; no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http2/codec/qvtHTTP2_Frame.h"
#include "http2/codec/qvtHTTP2_Streams.h"

namespace qvt {

/**
 * The streams of one engine, keyed by identifier. A frame on an unknown
 * stream creates it; a frame on an unknown stream below the highest one of
 * the same parity finds it closed (RFC 7540 §5.1.1). Memory is bounded: at
 * most `MaxStreams` streams that are not closed (a new one beyond that is
 * refused with REFUSED_STREAM) and the newest `MaxClosedStreams` closed ones.
 * Methods may be called from any thread; stream states change only inside
 * `AddFrame`, under the list's lock.
 */
class TqvtHTTP2_StreamResponses {
public:
    using TStream = std::shared_ptr<TqvtHTTP2_StreamResponse>;
    static constexpr std::size_t DefaultMaxStreams = 1000;
    static constexpr std::size_t DefaultMaxClosedStreams = 100;

    explicit TqvtHTTP2_StreamResponses(std::size_t aMaxStreams = DefaultMaxStreams,
                                       std::size_t aMaxClosedStreams = DefaultMaxClosedStreams)
        : FMaxStreams(aMaxStreams), FMaxClosedStreams(aMaxClosedStreams) {}

    /**
     * Applies a received frame to the stream of its identifier, creating the
     * stream (state idle, window `aWindowSize`) when it is new. Raises
     * `TqvtHTTP2Exception`; a new stream whose first frame fails is not kept.
     * Returns the stream, or null for a PRIORITY frame on a forgotten closed
     * stream (nothing to apply).
     */
    TStream AddFrame(Th2FrameType aFrameType, TqvtHTTP2_Frame_Base* aFrame,
                     std::uint32_t aWindowSize = H2DefaultWindowSize);
    /// The existing stream unchanged, else a new open stream carrying a copy
    /// of `aRequest`. Raises REFUSED_STREAM beyond `MaxStreams`.
    TStream AddRequest(std::uint32_t aStreamIdentifier, const TqvtHTTP2Request& aRequest);
    /// The stream or null.
    [[nodiscard]] TStream GetStream(std::uint32_t aStreamIdentifier) const;
    /// Closes the stream from our side; false when it is unknown or was closed.
    bool CloseStream(std::uint32_t aStreamIdentifier);
    /// Streams open or half closed.
    [[nodiscard]] std::size_t ConcurrentStreams() const;
    /// Streams kept, closed ones included.
    [[nodiscard]] std::size_t Count() const;

private:
    void CheckRoomLocked(std::uint32_t aStreamIdentifier) const;
    void NoteIdentifierLocked(std::uint32_t aStreamIdentifier);
    void NoteClosedLocked(std::uint32_t aStreamIdentifier);
    /// Adds a stream to the counts below, or takes it out (before its state
    /// changes), so that no check walks the list.
    void CountLocked(const TqvtHTTP2_StreamResponse& aStream, bool aAdd);

    mutable std::mutex FLock;
    std::map<std::uint32_t, TStream> FStreams;
    std::size_t FLive = 0;                   // streams above 0 that are not closed
    std::size_t FConcurrent = 0;             // streams open or half closed
    std::deque<std::uint32_t> FClosedOrder;  // closed streams, oldest first
    std::uint32_t FHighest[2] = {0, 0};      // highest identifier seen, by parity
    std::size_t FMaxStreams;
    std::size_t FMaxClosedStreams;
};

/// One queued DATA frame: an owned copy that writes through the original's
/// `OnWriteBytes`.
class TqvtHTTP2_Write_Data_Frame {
public:
    explicit TqvtHTTP2_Write_Data_Frame(const TqvtHTTP2_Frame_Data& aFrame);

    [[nodiscard]] std::string ID() const { return std::to_string(StreamIdentifier()); }
    [[nodiscard]] std::uint32_t StreamIdentifier() const { return Frame_Data->StreamIdentifier(); }
    /// The payload bytes this frame will occupy at most (body and padding).
    [[nodiscard]] std::size_t PayloadSize() const;

    std::unique_ptr<TqvtHTTP2_Frame_Data> Frame_Data;
    bool Started = false;  // a part of the payload has been written
};

/**
 * The DATA send queue of one connection (RFC 7540 §6.9). Frames leave in
 * the order queued, each as far as the smaller of its stream's window and
 * the connection window allow; a frame whose stream window is closed waits
 * with the later frames of its stream only, never holding back the others.
 * Each stream's window is kept once for the stream, so several frames of
 * one stream share it, and a WINDOW_UPDATE that arrives while nothing is
 * queued still counts, also before the stream's first DATA. The queued payload is bounded by
 * `MaxQueuedBytes`. Every method holds the queue's lock for its whole run, writes included, so
 * `OnWriteBytes` must not call back into the queue. A failure leaves the lock released and the
 * queued frames in place. Any thread.
 */
class TqvtHTTP2_Write_Data_Frames {
public:
    static constexpr std::size_t DefaultMaxQueuedBytes = 16U * 1024U * 1024U;

    explicit TqvtHTTP2_Write_Data_Frames(std::size_t aMaxQueuedBytes = DefaultMaxQueuedBytes)
        : FMaxQueuedBytes(aMaxQueuedBytes) {}

    /**
     * Queues a copy of `aFrame`, its stream starting with the window
     * `aInitialWindowSize` when the stream has none yet, then sends what the
     * windows allow. Raises INTERNAL_ERROR (RST_STREAM on the frame's stream)
     * when the queue would exceed its bound; the frame is then not queued.
     */
    void AddFrame(const TqvtHTTP2_Frame_Data& aFrame, std::uint32_t aInitialWindowSize);
    /// The same, the body moved into the queue instead of copied (`aFrame`
    /// is left without a body, also when the queue refuses it).
    void AddFrame(TqvtHTTP2_Frame_Data&& aFrame, std::uint32_t aInitialWindowSize);
    /// Sends, in queue order, what each stream's window and the connection
    /// window allow.
    void SendPending();
    /// As `SendPending`: a stream's opened window may also let others on.
    void SendPendingOfStream(std::uint32_t aStreamIdentifier);
    /**
     * A WINDOW_UPDATE received: stream 0 raises the connection window
     * (FLOW_CONTROL_ERROR, GOAWAY, beyond 2^31-1), another stream its own
     * window (the same error, RST_STREAM). A stream that has no window here
     * yet gets one, the initial window plus the increment, when
     * `aOpenStream` (the caller knows the stream as open, so its DATA is
     * still to come); otherwise the increment is for a stream that is over
     * and is ignored. True when a window changed.
     */
    bool AddWindowIncrement(std::uint32_t aStreamIdentifier, std::uint32_t aIncrement,
                            bool aOpenStream = false);
    /// `AddWindowIncrement`, then, when a window changed, `SendPending`.
    void ApplyWindowUpdate(std::uint32_t aStreamIdentifier, std::uint32_t aIncrement,
                           bool aOpenStream = false);
    /// Lets go of the window of a stream that will send no more DATA, unless
    /// frames of it are still queued (they keep it until they are sent);
    /// true when none are.
    bool ForgetStream(std::uint32_t aStreamIdentifier);
    /**
     * The peer's SETTINGS_INITIAL_WINDOW_SIZE changed: `ApplyInitialWindowSize`,
     * then, when the new value is above 0, pending frames are sent.
     */
    void SetInitialWindowSize(std::uint32_t aValue);
    /**
     * Every stream window moves by the difference between `aValue` and the
     * initial window it started from (RFC 7540 §6.9.2; it may become
     * negative), and `aValue` becomes the initial window. Raises
     * FLOW_CONTROL_ERROR (GOAWAY) when a window would exceed 2^31-1; then
     * nothing has changed.
     */
    void ApplyInitialWindowSize(std::uint32_t aValue);
    /**
     * Takes up to `aWanted` bytes of the stream's and the connection's
     * windows for a body its caller writes itself, at once, where it lies;
     * 0 while frames of that stream are queued (they go first). When all
     * was taken and `aEndStream`, the stream's window is let go.
     */
    std::size_t TakeWindow(std::uint32_t aStreamIdentifier, std::size_t aWanted, bool aEndStream);
    /// Drops every queued frame of the stream and its window (the peer reset
    /// it, RFC 7540 §6.4); the frames left go on as the windows allow. True
    /// when frames were dropped.
    bool DropStream(std::uint32_t aStreamIdentifier);

    [[nodiscard]] std::uint32_t InitialWindowSize() const;
    [[nodiscard]] std::int64_t ConnectionWindowSize() const;
    /// The send window of a stream that has queued DATA and not yet ended.
    [[nodiscard]] std::optional<std::int64_t> StreamWindowSize(std::uint32_t aStream) const;
    [[nodiscard]] std::size_t Count() const;
    [[nodiscard]] std::size_t QueuedBytes() const;
    /// Queued frames with END_STREAM written whole so far: streams whose
    /// answers finished after waiting here.
    [[nodiscard]] std::size_t EndedStreams() const;

private:
    /// Writes as much of the item's payload as both windows allow; true
    /// when it is all written. The lock is held.
    bool SendItem(TqvtHTTP2_Write_Data_Frame& aItem);
    void ApplyInitialWindowSizeLocked(std::uint32_t aValue);
    using TItems = std::deque<std::unique_ptr<TqvtHTTP2_Write_Data_Frame>>;
    /// Removes a frame, sent or dropped, with its queued bytes; returns the next one.
    TItems::iterator EraseLocked(TItems::iterator aItem);
    void SendPendingLocked();
    bool AddWindowIncrementLocked(std::uint32_t aStreamIdentifier, std::uint32_t aIncrement,
                                  bool aOpenStream);
    void QueueItem(std::unique_ptr<TqvtHTTP2_Write_Data_Frame> item,
                   const TqvtHTTP2WriteBytesEvent& aOriginal, std::uint32_t aInitialWindowSize);

    mutable std::mutex FLock;
    TItems FItems;
    std::map<std::uint32_t, std::int64_t> FStreamWindows;
    std::uint32_t FInitialWindowSize = H2DefaultWindowSize;
    std::int64_t FConnectionWindowSize = H2DefaultWindowSize;
    std::size_t FQueuedBytes = 0;
    std::size_t FMaxQueuedBytes;
    std::size_t FWritten = 0;  // payload bytes of the current write, counted off the wire
    std::size_t FEndedStreams = 0;
};

}  // namespace qvt
