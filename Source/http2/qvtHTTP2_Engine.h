// The HTTP/2 frame engine of one direction of one connection: as a reader it
// cuts the bytes that arrive into frames, gathers header blocks and request
// bodies per stream, parses each frame through its frame class, keeps the
// streams and the receive windows, and raises one event per frame; as a
// writer it owns one frame object of each type and the DATA send queue.
// Bytes in, bytes out through `OnWriteBytes`; no sockets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http2/codec/qvtHTTP2_Classes.h"
#include "http2/codec/qvtHTTP2_Frame.h"
#include "http2/codec/qvtHTTP2_FrameReader.h"
#include "http2/codec/qvtHTTP2_HPACK.h"
#include "http2/codec/qvtHTTP2_Types.h"
#include "http2/qvtHTTP2_FlowControl.h"

namespace qvt {

inline constexpr char MsgH2ConcurrentStreams[] = "CONCURRENT STREAM limit has been exceeded.";
inline constexpr char MsgH2ReadWindowExceeded[] = "DATA FRAME: the receive window is exceeded.";
inline constexpr char MsgH2HeaderBlockTooLarge[] = "Header block is too large.";
inline constexpr char MsgH2HeaderBlockTooManyFrames[] = "Header block has too many frames.";
inline constexpr char MsgH2RequestBodyTooLarge[] = "Request body is too large.";
inline constexpr char MsgH2BufferedBodiesTooLarge[] = "Request bodies held are too large.";
inline constexpr char MsgH2PushPromiseFromClient[] = "PUSH PROMISE FRAME: a client cannot push.";

/**
 * What the reader gathers for one frame key (`ReadFrameKey`): the body of a
 * stream's DATA frames (each frame's padding taken off), or the header block
 * of a HEADERS or PUSH_PROMISE frame and its CONTINUATIONs.
 */
class TqvtHTTP2_Read_Stream_Frame {
public:
    TqvtHTTP2_Read_Stream_Frame(std::string aID, Th2FrameType aFrameType)
        : ID(std::move(aID)), FFrameType(aFrameType) {}

    std::string ID;
    bool FEndOfRead = true;        // the payload is complete
    bool FEndOfReadHeader = true;  // no header block is open on this item
    std::unique_ptr<TqvtHTTP2_Frame_Base> FFrame;
    Th2FrameType FFrameType;
    std::uint8_t FFlags = 0;       // flags of the frame that began a header block
    std::string FPayLoad;          // body bytes, or header block bytes
    std::int64_t FWindowSize = 0;  // the stream's receive window left
};

/// The reassembly items of one reading engine, by `ReadFrameKey`.
using TqvtHTTP2_Read_Stream_Frames =
    std::map<std::string, std::unique_ptr<TqvtHTTP2_Read_Stream_Frame>>;

class TqvtHTTP2_Frame;
template <class TFrame>
using TqvtHTTP2ReadFrameEvent = std::function<void(TqvtHTTP2_Frame* Sender, TFrame& aFrame)>;
using TqvtHTTP2ReadFrameDataEvent = TqvtHTTP2ReadFrameEvent<TqvtHTTP2_Frame_Data>;
using TqvtHTTP2ReadFrameHeadersEvent = TqvtHTTP2ReadFrameEvent<TqvtHTTP2_Frame_Headers>;
using TqvtHTTP2ReadFramePriorityEvent = TqvtHTTP2ReadFrameEvent<TqvtHTTP2_Frame_Priority>;
using TqvtHTTP2ReadFrameRSTStreamEvent = TqvtHTTP2ReadFrameEvent<TqvtHTTP2_Frame_RSTStream>;
using TqvtHTTP2ReadFrameSettingsEvent = TqvtHTTP2ReadFrameEvent<TqvtHTTP2_Frame_Settings>;
using TqvtHTTP2ReadFramePushPromiseEvent = TqvtHTTP2ReadFrameEvent<TqvtHTTP2_Frame_PushPromise>;
using TqvtHTTP2ReadFramePingEvent = TqvtHTTP2ReadFrameEvent<TqvtHTTP2_Frame_Ping>;
using TqvtHTTP2ReadFrameGoAwayEvent = TqvtHTTP2ReadFrameEvent<TqvtHTTP2_Frame_GoAway>;
using TqvtHTTP2ReadFrameWindowUpdateEvent = TqvtHTTP2ReadFrameEvent<TqvtHTTP2_Frame_WindowUpdate>;
using TqvtHTTP2ReadFrameContinuationEvent = TqvtHTTP2ReadFrameEvent<TqvtHTTP2_Frame_Continuation>;

/**
 * One engine. A reading engine (`h2frServerRead`, `h2frClientRead`) is fed
 * with `ReadBytes`; every check raises `TqvtHTTP2Exception`, whose answer
 * (GOAWAY or RST_STREAM on a stream) is the owner's. After a GOAWAY answer
 * the engine must not be fed again; after a RST_STREAM answer the owner calls
 * `ResetStream` and reading goes on. A writing engine (`h2frServerWrite`,
 * `h2frClientWrite`) writes through its frame objects. Events run on the
 * caller's thread, inside `ReadBytes`. One thread at a time; the send queue
 * has its own lock.
 */
class TqvtHTTP2_Frame {
public:
    using TStream = TqvtHTTP2_StreamResponses::TStream;
    using TqvtHTTP2WriteBytesEvent =
        std::function<void(TqvtHTTP2_Frame* Sender, std::string_view aBytes)>;
    using TqvtHTTP2ReadResponseEvent =
        std::function<void(TqvtHTTP2_Frame* Sender, const TStream& Stream)>;
    using TqvtHTTP2ReadResponseFragmentEvent = std::function<void(
        TqvtHTTP2_Frame* Sender, const TStream& Stream, std::string_view aBytes)>;

    static constexpr std::uint32_t DefaultMaxHeaderBlockSize = 65536;
    /// Frames of one header block, the first included: empty CONTINUATIONs
    /// cost nothing in size but keep the block open and the reader busy.
    static constexpr std::uint32_t DefaultMaxHeaderBlockFrames = 32;
    /// Decoded header list of one block (names, values and 32 each); a few
    /// bytes that repeat a table entry must not make every stream megabytes.
    static constexpr std::uint32_t DefaultMaxHeaderListSize = 65536;
    static constexpr std::size_t DefaultMaxRequestBodySize = 16U * 1024U * 1024U;
    static constexpr std::size_t DefaultMaxBufferedBodyBytes = 64U * 1024U * 1024U;
    static constexpr std::size_t MaxResetStreamsKept = 1000;

    explicit TqvtHTTP2_Frame(Th2FrameRole aFrameRole = h2frClientRead);
    virtual ~TqvtHTTP2_Frame();
    TqvtHTTP2_Frame(const TqvtHTTP2_Frame&) = delete;
    TqvtHTTP2_Frame& operator=(const TqvtHTTP2_Frame&) = delete;

    /// The key of a frame's reassembly item: "stream_type", "_ACK" added for
    /// an acknowledging SETTINGS or PING.
    [[nodiscard]] static std::string ReadFrameKey(std::uint32_t aStreamIdentifier,
                                                  Th2FrameType aFrameType, bool aACK = false);

    /// Reads a delivery of any size: a frame cut anywhere, its header too,
    /// goes on with the next delivery. Between frames the state of the frame
    /// read before is reset first (`ResetFrameState`).
    void ReadBytes(std::string_view aBytes);
    /// Writes the frame object of `aFrameType` (`WriteCurrentFrame`).
    void WriteBytes(Th2FrameType aFrameType);

    // Streams and the send queue.
    TStream AddStreamRequest(std::uint32_t aStreamIdentifier, const TqvtHTTP2Request& aRequest);
    [[nodiscard]] TStream GetStreamResponse(std::uint32_t aStreamIdentifier) const;
    void SetWriteDataFramesInitialWindowSize(std::uint32_t aValue);
    /// A WINDOW_UPDATE received; `aOpenStream` as for the send queue's
    /// `ApplyWindowUpdate` (credit for a stream whose DATA is still to come).
    void SetWriteDataFramesWindowSize(std::uint32_t aStreamIdentifier,
                                      std::uint32_t aWindowSizeIncrement, bool aOpenStream = false);
    /// Removes and frees a reassembly item; false when there is none.
    bool DeleteReadStreamFrameById(const std::string& aId);
    /// Closes a stream whose exchange is over on our side and frees what was
    /// gathered for it (once the frame being read is dispatched, when an
    /// event handler calls it). What the peer still sends on it is dropped.
    void CloseStream(std::uint32_t aStreamIdentifier);
    /// A stream we reset: closed and freed, and frames the peer had already
    /// sent on it are dropped (RFC 7540 §5.4.2), their DATA still counted
    /// against the connection window.
    void ResetStream(std::uint32_t aStreamIdentifier);
    /// While held, a stream closed by `CloseStream` or `ResetStream` keeps
    /// what was gathered for it (its decoded headers, its body) until the
    /// hold is let go: an owner that raises its request events after the
    /// delivery, not inside it, holds them across those events. Nestable.
    void HoldClosedItems() { ++FHolds; }
    void ReleaseClosedItems() {
        if (FHolds > 0 && --FHolds == 0) FreeClosedItems();
    }
    /// Drops the queued DATA of a stream (the peer reset it); true when
    /// there was some.
    bool DropWriteDataFrames(std::uint32_t aStreamIdentifier);
    /// Lets go of the body gathered so far on a stream whose owner takes its
    /// DATA piece by piece as it arrives (a tunnel that never ends its
    /// stream): the stream's receive window is left as it is. Safe inside
    /// `OnReadStreamResponseFragment`.
    void DropReadBody(std::uint32_t aStreamIdentifier);

    // Frame objects, created on first use.
    TqvtHTTP2_Frame_Continuation& Frame_Continuation();
    TqvtHTTP2_Frame_Data& Frame_Data();
    TqvtHTTP2_Frame_GoAway& Frame_GoAway();
    TqvtHTTP2_Frame_Headers& Frame_Headers();
    TqvtHTTP2_Frame_Ping& Frame_Ping();
    TqvtHTTP2_Frame_Priority& Frame_Priority();
    TqvtHTTP2_Frame_PushPromise& Frame_PushPromise();
    TqvtHTTP2_Frame_RSTStream& Frame_RSTStream();
    TqvtHTTP2_Frame_Settings& Frame_Settings();
    TqvtHTTP2_Frame_WindowUpdate& Frame_WindowUpdate();

    [[nodiscard]] Th2FrameRole FrameRole() const { return FFrameRole; }
    [[nodiscard]] TqvtHTTP2_HPACK& HPACK() { return FHPACK; }
    [[nodiscard]] TqvtHTTP2_StreamResponses& Streams() { return FStreams; }
    [[nodiscard]] TqvtHTTP2_Write_Data_Frames& WriteDataFrames() { return FWriteDataFrames; }
    [[nodiscard]] const TqvtHTTP2_Write_Data_Frames& WriteDataFrames() const {
        return FWriteDataFrames;
    }
    [[nodiscard]] TqvtHTTP2_StreamIdentifierCounter& StreamIdentifierCounter() {
        return FStreamIdentifierCounter;
    }
    [[nodiscard]] const TqvtHTTP2_Frame_Record& LastFrame() const { return FReader.LastFrame(); }
    [[nodiscard]] std::uint32_t LastStreamIdentifierRecv() const {
        return FReader.LastStreamIdentifierRecv();
    }
    [[nodiscard]] std::size_t ReadStreamFrameCount() const { return FReadStreamFrames.size(); }
    [[nodiscard]] std::int64_t ReadWindowSize() const { return FReadWindowSize; }
    /// The settings the last SETTINGS frame read named, bit N for identifier
    /// N: a parsed frame cannot tell a default from a value sent.
    [[nodiscard]] std::uint32_t LastSettingsPresent() const { return FLastSettingsPresent; }

    [[nodiscard]] std::uint32_t MaxFrameSize() const { return FReader.MaxFrameSize(); }
    /// Never below `MinFrameSize`: every peer may send frames that large
    /// (RFC 7540 §4.2).
    void SetMaxFrameSize(std::uint32_t aValue) {
        FReader.SetMaxFrameSize(std::max(aValue, FMinFrameSize));
    }
    [[nodiscard]] std::uint32_t MinFrameSize() const { return FMinFrameSize; }
    /// The next delivery starts a new frame (none is partly read).
    [[nodiscard]] bool ReadNewFrame() const { return FReadNewFrame; }
    /// The header of the frame dispatched last; `h2ftNONE`, 0, 0 before any
    /// and after `ResetFrameState`.
    [[nodiscard]] Th2FrameType FrameType() const { return FFrameType; }
    [[nodiscard]] std::uint32_t FrameLength() const { return FFrameLength; }
    [[nodiscard]] std::uint32_t StreamIdentifier() const { return FStreamIdentifier; }
    [[nodiscard]] std::uint32_t MaxConcurrentStreams() const { return FMaxConcurrentStreams; }
    void SetMaxConcurrentStreams(std::uint32_t aValue) { FMaxConcurrentStreams = aValue; }
    /// The window each stream starts with, as our SETTINGS announced it.
    void SetReadInitialWindowSize(std::uint32_t aValue) { FReadInitialWindowSize = aValue; }
    void SetMaxHeaderBlockSize(std::uint32_t aValue) { FMaxHeaderBlockSize = aValue; }
    void SetMaxHeaderBlockFrames(std::uint32_t aValue) { FMaxHeaderBlockFrames = aValue; }
    void SetMaxRequestBodySize(std::size_t aValue) { FMaxRequestBodySize = aValue; }
    void SetMaxBufferedBodyBytes(std::size_t aValue) { FMaxBufferedBodyBytes = aValue; }

    TqvtHTTP2WriteBytesEvent OnWriteBytes;
    TqvtHTTP2ReadFrameDataEvent OnReadFrameData;
    TqvtHTTP2ReadFrameHeadersEvent OnReadFrameHeaders;
    TqvtHTTP2ReadFramePriorityEvent OnReadFramePriority;
    TqvtHTTP2ReadFrameRSTStreamEvent OnReadFrameRSTStream;
    TqvtHTTP2ReadFrameSettingsEvent OnReadFrameSettings;
    TqvtHTTP2ReadFramePushPromiseEvent OnReadFramePushPromise;
    TqvtHTTP2ReadFramePingEvent OnReadFramePing;
    TqvtHTTP2ReadFrameGoAwayEvent OnReadFrameGoAway;
    TqvtHTTP2ReadFrameWindowUpdateEvent OnReadFrameWindowUpdate;
    TqvtHTTP2ReadFrameContinuationEvent OnReadFrameContinuation;
    TqvtHTTP2ReadResponseEvent OnReadStreamResponse;
    TqvtHTTP2ReadResponseFragmentEvent OnReadStreamResponseFragment;
    /// A check failed that is answered by RST_STREAM on one stream: the
    /// engine has reset the stream already and goes on reading. Without a
    /// handler the first such failure of a delivery is raised once the whole
    /// delivery has been read.
    std::function<void(TqvtHTTP2_Frame* Sender, const TqvtHTTP2Exception& aError)> OnStreamError;

protected:
    /// Forgets the header of the frame read before; a new frame starts.
    virtual void ResetFrameState();
    /// Cuts `aBytes` into frames, going on with a frame begun before, and
    /// dispatches each whole one; `FReadNewFrame` then tells whether a frame
    /// is left partly read.
    virtual void DoReadBytes(std::string_view aBytes);
    /// Writes the writer's frame object of `aFrameType` (HEADERS,
    /// RST_STREAM, PING, GOAWAY, SETTINGS, WINDOW_UPDATE, PUSH_PROMISE; DATA
    /// is queued; the other types write nothing).
    virtual void WriteCurrentFrame(Th2FrameType aFrameType);
    virtual void DoReadFrameData(TqvtHTTP2_Frame_Data& aFrame);
    virtual void DoReadFrameHeaders(TqvtHTTP2_Frame_Headers& aFrame);
    virtual void DoReadFrameRSTStream(TqvtHTTP2_Frame_RSTStream& aFrame);
    virtual void DoReadFrameSettings(TqvtHTTP2_Frame_Settings& aFrame);
    virtual void DoReadFramePushPromise(TqvtHTTP2_Frame_PushPromise& aFrame);
    virtual void DoReadFramePing(TqvtHTTP2_Frame_Ping& aFrame);
    virtual void DoReadFrameGoAway(TqvtHTTP2_Frame_GoAway& aFrame);
    virtual void DoReadFrameWindowUpdate(TqvtHTTP2_Frame_WindowUpdate& aFrame);
    virtual void DoReadFrameContinuation(TqvtHTTP2_Frame_Continuation& aFrame);
    virtual void DoReadStreamResponse(const TStream& aStream);
    virtual void DoReadStreamResponseFragment(const TStream& aStream, std::string_view aBytes);
    virtual void DoWriteBytes(std::string_view aBytes);
    virtual void DoWriteDataFrame(TqvtHTTP2_Frame_Data& aFrame);
    void DoReadFramePriority(TqvtHTTP2_Frame_Priority& aFrame);

private:
    using TItem = TqvtHTTP2_Read_Stream_Frame;

    void Dispatch(const detail::TH2FrameHeader& aHeader, std::string_view aPayload);
    void ReadData(const detail::TH2FrameHeader& aHeader, std::string_view aPayload);
    void ReadHeaderBlockStart(const detail::TH2FrameHeader& aHeader, std::string_view aPayload);
    void ReadContinuation(const detail::TH2FrameHeader& aHeader, std::string_view aPayload);
    /// Decodes a whole header block (one frame's payload, or the fragments
    /// gathered over CONTINUATION) as a HEADERS or PUSH_PROMISE frame.
    void CompleteHeaderBlock(TItem& aItem, Th2FrameType aFrameType, std::uint8_t aFlags,
                             std::uint32_t aStreamIdentifier, std::string_view aPayload);
    void CompleteHeaders(TItem& aItem, std::unique_ptr<TqvtHTTP2_Frame_Base> aFrame);
    void CompletePushPromise(TItem& aItem, std::unique_ptr<TqvtHTTP2_Frame_Base> aFrame);
    void ReadStreamControl(const detail::TH2FrameHeader& aHeader, std::string_view aPayload);
    void ReadConnectionControl(const detail::TH2FrameHeader& aHeader, std::string_view aPayload);
    /// Counts a DATA frame against the receive windows and sends the
    /// WINDOW_UPDATEs that keep them open.
    void ConsumeReadWindows(std::uint32_t aStreamIdentifier, std::uint32_t aLength, TItem* aItem,
                            bool aEndStream);
    void WriteWindowUpdate(std::uint32_t aStreamIdentifier, std::uint32_t aIncrement);
    /// Decodes a header block through `aFrame`; codec failures become
    /// COMPRESSION_ERROR, the connection's HPACK context being lost.
    void ParseHeaderBlock(TqvtHTTP2_Frame_Base& aFrame, std::string_view aPayload);
    void CheckNewStreamRoom(std::uint32_t aStreamIdentifier);
    TItem& Item(const std::string& aKey, Th2FrameType aFrameType);
    /// Erases one item, its body leaving the buffered count; returns the next.
    TqvtHTTP2_Read_Stream_Frames::iterator EraseItem(TqvtHTTP2_Read_Stream_Frames::iterator aAt);
    void FreeStreamItems(std::uint32_t aStreamIdentifier);
    /// Frees the items of streams closed while a frame was dispatched.
    void FreeClosedItems();
    void NoteReset(std::uint32_t aStreamIdentifier);
    [[nodiscard]] bool WasReset(std::uint32_t aStreamIdentifier) const;
    template <class TFrame>
    TFrame& FrameObject(std::unique_ptr<TFrame>& aSlot);

    Th2FrameRole FFrameRole;
    TqvtHTTP2_StreamIdentifierCounter FStreamIdentifierCounter;
    TqvtHTTP2_HPACK FHPACK;
    TqvtHTTP2_StreamResponses FStreams;
    TqvtHTTP2_Write_Data_Frames FWriteDataFrames;
    TqvtHTTP2_Read_Stream_Frames FReadStreamFrames;
    detail::TH2FrameReader FReader;
    bool FReadNewFrame = true;
    Th2FrameType FFrameType = h2ftNONE;
    std::uint32_t FFrameLength = 0;
    std::uint32_t FStreamIdentifier = 0;
    const std::uint32_t FMinFrameSize = 16384;
    std::int64_t FReadWindowSize = H2DefaultWindowSize;
    std::uint32_t FReadInitialWindowSize = H2DefaultWindowSize;
    std::uint32_t FMaxConcurrentStreams = H2NoLimit;
    std::uint32_t FMaxHeaderBlockSize = DefaultMaxHeaderBlockSize;
    std::uint32_t FMaxHeaderBlockFrames = DefaultMaxHeaderBlockFrames;
    std::uint32_t FBlockFrames = 0;  // frames of the open header block so far
    std::size_t FMaxRequestBodySize = DefaultMaxRequestBodySize;
    std::size_t FMaxBufferedBodyBytes = DefaultMaxBufferedBodyBytes;
    std::size_t FBufferedBodyBytes = 0;
    std::uint32_t FLastSettingsPresent = 0;
    std::deque<std::uint32_t> FResetStreams;  // newest last
    bool FDispatching = false;
    int FHolds = 0;  // HoldClosedItems without its ReleaseClosedItems
    std::vector<std::uint32_t> FClosedDuringDispatch;
    std::uint32_t FBlockStream = 0;      // stream of the header block being gathered
    Th2FrameType FBlockType = h2ftNONE;  // HEADERS or PUSH_PROMISE while a block is open

    std::unique_ptr<TqvtHTTP2_Frame_Continuation> FFrame_Continuation;
    std::unique_ptr<TqvtHTTP2_Frame_Data> FFrame_Data;
    std::unique_ptr<TqvtHTTP2_Frame_GoAway> FFrame_GoAway;
    std::unique_ptr<TqvtHTTP2_Frame_Headers> FFrame_Headers;
    std::unique_ptr<TqvtHTTP2_Frame_Ping> FFrame_Ping;
    std::unique_ptr<TqvtHTTP2_Frame_Priority> FFrame_Priority;
    std::unique_ptr<TqvtHTTP2_Frame_PushPromise> FFrame_PushPromise;
    std::unique_ptr<TqvtHTTP2_Frame_RSTStream> FFrame_RSTStream;
    std::unique_ptr<TqvtHTTP2_Frame_Settings> FFrame_Settings;
    std::unique_ptr<TqvtHTTP2_Frame_WindowUpdate> FFrame_WindowUpdate;
};

}  // namespace qvt
