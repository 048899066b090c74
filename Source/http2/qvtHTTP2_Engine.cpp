/*
 * Turns received bytes into HTTP/2 frames, applies them to the stream list and raises events, and
 * builds and sends frames in the other direction. Bytes pass through FReader to Dispatch, which
 * hands each frame to a Read method by type; header blocks and bodies spread over several frames
 * are gathered in the items of FReadStreamFrames. Streams point at frames that those items own, so
 * FreeStreamItems clears the pointers and releases the items together, and waits while a handler
 * may still use them. An error limited to one stream resets that stream and reading goes on; other
 * errors leave ReadBytes as exceptions. Written frames come from one reusable object per type and
 * leave through OnWriteBytes, except DATA, which goes to the FWriteDataFrames queue.
 */
#include "http2/qvtHTTP2_Engine.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"

namespace qvt {

namespace {

/**
 * The header block fragment of a HEADERS or PUSH_PROMISE payload that does
 * not end its block: pad length, priority and promised stream taken off and
 * checked as the frame classes check them, so that the CONTINUATIONs can be
 * appended to the fragment alone.
 */
std::string_view BlockFragment(Th2FrameType type, std::uint8_t flags, std::string_view payload,
                               std::uint32_t streamIdentifier) {
    const bool padded = (flags & H2FlagPadded) != 0;
    const bool priority = type == h2ftHEADERS && (flags & H2FlagPriority) != 0;
    // The bytes in front of the block: a padded HEADERS with priority has 1 + 5 = 6, a padded
    // PUSH_PROMISE 1 + 4 = 5.
    const std::size_t fixed =
        (padded ? 1U : 0U) + (priority ? 5U : 0U) + (type == h2ftPUSH_PROMISE ? 4U : 0U);
    const std::size_t padLength =
        padded && !payload.empty() ? static_cast<std::uint8_t>(payload[0]) : 0U;
    // The padding must be shorter than the payload, since the length byte takes room too. An empty
    // payload with the padded flag fails here as well, as 0 >= 0.
    if (padded && padLength >= payload.size()) {
        RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2PaddingInvalid);
    }
    // This check and the next guarantee that the four-byte read and the subtraction at the end
    // stay inside the payload; without them the unsigned length could wrap.
    if (payload.size() < fixed) RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, MsgH2FrameSizeError);
    if (fixed + padLength > payload.size())
        RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2PaddingInvalid);
    if (priority) {
        // The top bit of the field is the exclusive flag and not part of the stream number, so it
        // is masked off. The field starts one byte later when a pad length precedes it.
        const std::uint32_t dependency = ReadBigEndian(payload, 4, padded ? 1 : 0) & 0x7FFFFFFF;
        if (dependency == streamIdentifier) {
            RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2StreamDependsOnItself);
        }
    }
    // A PUSH_PROMISE keeps its promised stream in front of the block.
    const std::size_t start = fixed - (type == h2ftPUSH_PROMISE ? 4U : 0U);
    // With 20 payload bytes, padding and priority present and a pad length of 4, the fragment
    // starts at 6 and is 20 - 6 - 4 = 10 bytes long.
    return payload.substr(start, payload.size() - start - padLength);
}

// Prepares a frame up to the point where the caller runs ReadPayload. The flags have to be in
// place by then, because flags such as PADDED decide how a payload is laid out. They are a
// separate argument so that callers can pass 0 for frame types without flags.
template <class TFrame>
std::unique_ptr<TFrame> MakeReadFrame(const detail::TH2FrameHeader& header, Th2FrameRole role,
                                      std::uint8_t flags) {
    auto frame = std::make_unique<TFrame>(role);
    frame->ReadFlags(flags);
    frame->SetStreamIdentifier(header.StreamIdentifier);
    frame->SetFrameLength(header.Length);
    return frame;
}

}  // namespace

TqvtHTTP2_Frame::TqvtHTTP2_Frame(Th2FrameRole aFrameRole)
    : FFrameRole(aFrameRole), FStreamIdentifierCounter(aFrameRole), FReader(aFrameRole) {
    // One HPACK object serves both the received header blocks and the header frames this engine
    // writes.
    FHPACK.SetMaxHeaderListSize(DefaultMaxHeaderListSize);
}

TqvtHTTP2_Frame::~TqvtHTTP2_Frame() = default;

std::string TqvtHTTP2_Frame::ReadFrameKey(std::uint32_t aStreamIdentifier, Th2FrameType aFrameType,
                                          bool aACK) {
    // DATA on stream 5 gives "5_0", and a SETTINGS acknowledgment gives "0_4_ACK". The "5_" in
    // front is what FreeStreamItems searches for, so keys of a stream's items must keep this form.
    std::string key = std::to_string(aStreamIdentifier) + "_" + std::to_string(aFrameType);
    if (aACK && (aFrameType == h2ftSETTINGS || aFrameType == h2ftPING)) key += "_ACK";
    return key;
}

// ---------------------------------------------------------------- reading

void TqvtHTTP2_Frame::ReadBytes(std::string_view aBytes) {
    // The header properties are cleared only when the last call stopped between two frames; after
    // a partial frame they stay as they are.
    if (FReadNewFrame) ResetFrameState();
    DoReadBytes(aBytes);
}

void TqvtHTTP2_Frame::ResetFrameState() {
    FFrameType = h2ftNONE;
    FFrameLength = 0;
    FStreamIdentifier = 0;
}

void TqvtHTTP2_Frame::DoReadBytes(std::string_view aBytes) {
    // Holds the first stream error when no OnStreamError handler is set. It is thrown only after
    // the whole buffer has been fed, so the frames behind the failing one are still applied.
    std::optional<TqvtHTTP2Exception> streamError;
    // The destructor updates FReadNewFrame on each way out, including an exception thrown through
    // Feed.
    struct TNoteState {
        TqvtHTTP2_Frame& Engine;
        ~TNoteState() { Engine.FReadNewFrame = Engine.FReader.BetweenFrames(); }
    } noteState{*this};
    FReader.Feed(aBytes, [&](const detail::TH2FrameHeader& header, std::string_view payload) {
        FFrameType = header.Type;
        FFrameLength = header.Length;
        FStreamIdentifier = header.StreamIdentifier;
        // A stream closed by an event handler keeps its items until the
        // frame's dispatch is over: the handler may still hold its headers.
        FDispatching = true;
        try {
            Dispatch(header, payload);
        } catch (const TqvtHTTP2Exception& e) {
            // The dispatch is over once it has thrown. Clearing FDispatching first lets
            // ResetStream below free the items at once, unless a hold is active, instead of
            // queueing them.
            FreeClosedItems();
            // Errors meant for GOAWAY, or without a stream to reset, go to the caller and end the
            // feeding of this buffer.
            if (e.ErrorResponse() != h2errRST_STREAM || e.StreamIdentifier() == 0) throw;
            // The stream is closed and noted before the handler runs, so a handler already finds
            // it in that condition, and later frames for it are dropped.
            ResetStream(e.StreamIdentifier());
            if (OnStreamError) {
                OnStreamError(this, e);
            } else if (!streamError) {
                streamError = e;
            }
        }
        FreeClosedItems();
    });
    if (streamError) throw *streamError;
}

void TqvtHTTP2_Frame::FreeClosedItems() {
    FDispatching = false;
    // While a hold is active the identifiers stay queued for a later call.
    if (FHolds > 0) return;
    std::vector<std::uint32_t> closed;
    // Swapping empties the member first, so the loop runs over a list that nothing else can
    // change.
    closed.swap(FClosedDuringDispatch);
    for (const std::uint32_t id : closed)
        FreeStreamItems(id);
}

void TqvtHTTP2_Frame::Dispatch(const detail::TH2FrameHeader& aHeader, std::string_view aPayload) {
    switch (aHeader.Type) {
        case h2ftDATA:
            ReadData(aHeader, aPayload);
            break;
        case h2ftHEADERS:
        case h2ftPUSH_PROMISE:
            ReadHeaderBlockStart(aHeader, aPayload);
            break;
        case h2ftCONTINUATION:
            ReadContinuation(aHeader, aPayload);
            break;
        case h2ftPRIORITY:
        case h2ftRST_STREAM:
            ReadStreamControl(aHeader, aPayload);
            break;
        case h2ftWINDOW_UPDATE:
            // WINDOW_UPDATE is the one type valid both on a stream and on stream 0, so the
            // identifier decides which reader gets it.
            if (aHeader.StreamIdentifier != 0) {
                ReadStreamControl(aHeader, aPayload);
            } else {
                ReadConnectionControl(aHeader, aPayload);
            }
            break;
        case h2ftSETTINGS:
        case h2ftPING:
        case h2ftGOAWAY:
            ReadConnectionControl(aHeader, aPayload);
            break;
        case h2ftNONE:
            break;
    }
}

// Each DATA frame is parsed into a temporary frame, which strips the padding, and its bytes are
// then appended to one body per stream. The windows are charged before the size limits are tested,
// so a frame refused for its size has still been counted against flow control.
void TqvtHTTP2_Frame::ReadData(const detail::TH2FrameHeader& aHeader, std::string_view aPayload) {
    const std::uint32_t id = aHeader.StreamIdentifier;
    if ((aHeader.Flags & H2FlagPadded) != 0 && aPayload.empty()) {
        // The pad length field itself does not fit.
        RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, MsgH2FrameSizeError);
    }
    if (WasReset(id)) {
        // Sent before the peer saw our RST_STREAM: only the connection
        // window still counts it (RFC 7540 §6.9).
        ConsumeReadWindows(id, aHeader.Length, nullptr, true);
        return;
    }
    auto frame = MakeReadFrame<TqvtHTTP2_Frame_Data>(aHeader, FFrameRole, aHeader.Flags);
    frame->ReadPayload(aPayload);

    // The stream must accept DATA before anything is gathered for it.
    TStream stream = FStreams.GetStream(id);
    // AddFrame is called here for its checks: a frame that the stream's state forbids raises
    // there. No item has been created yet, so such a frame leaves no buffered body behind.
    if (!stream || !stream->IsConcurrent()) {
        (void)FStreams.AddFrame(h2ftDATA, frame.get(), FReadInitialWindowSize);
        return;  // a closed stream forgotten long ago: nothing to apply
    }
    TItem& item = Item(ReadFrameKey(id, h2ftDATA), h2ftDATA);
    ConsumeReadWindows(id, aHeader.Length, &item, frame->EndStream);

    if (!item.FFrame) item.FFrame = std::make_unique<TqvtHTTP2_Frame_Data>(FFrameRole);
    auto& body = static_cast<TqvtHTTP2_Frame_Data&>(*item.FFrame);
    // This limit concerns one request and resets only its stream; the next one covers the bodies
    // of all streams together and ends the connection. Both are tested before appending, and a
    // body that exactly reaches the limit is accepted: with a limit of 1000 and 900 held, 100 more
    // pass and 101 raise.
    if (body.Data.size() + frame->Data.size() > FMaxRequestBodySize) {
        RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, MsgH2RequestBodyTooLarge, h2errRST_STREAM, id);
    }
    if (FBufferedBodyBytes + frame->Data.size() > FMaxBufferedBodyBytes) {
        RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, MsgH2BufferedBodiesTooLarge);
    }
    body.Data += frame->Data;
    // Must grow by exactly what is appended, because EraseItem and DropReadBody later subtract the
    // size of the body.
    FBufferedBodyBytes += frame->Data.size();
    body.SetStreamIdentifier(id);
    body.SetFrameLength(static_cast<std::uint32_t>(body.Data.size()));
    // Has to be set before AddFrame below, which reads the flag from this frame to choose the next
    // stream state.
    body.EndStream = frame->EndStream;
    item.FEndOfRead = frame->EndStream;

    // The gathered body is handed over, not the temporary frame, so Frame_Data stays valid after
    // this method and CheckContentLength sees the full length.
    stream = FStreams.AddFrame(h2ftDATA, &body, FReadInitialWindowSize);
    // The fragment event gets only the bytes of this frame; the events after END_STREAM get the
    // whole body. If a handler closes the stream, its items are kept until the dispatch ends, so
    // body remains usable below.
    if (stream) DoReadStreamResponseFragment(stream, frame->Data);
    if (frame->EndStream) {
        DoReadFrameData(body);
        if (stream) DoReadStreamResponse(stream);
    }
    // Comes last, because it destroys the item and the body used above. A stream that is only half
    // closed keeps both, as its response is still to be sent.
    if (stream && stream->StreamState() == h2ssClosed) FreeStreamItems(id);
}

// Charges the connection window first and then the window of the stream. A null aItem charges the
// connection alone, as ReadData does for streams that were reset.
void TqvtHTTP2_Frame::ConsumeReadWindows(std::uint32_t aStreamIdentifier, std::uint32_t aLength,
                                         TItem* aItem, bool aEndStream) {
    if (aLength == 0) return;
    // RFC 7540 §6.9.1: the whole payload, padding included, is flow controlled.
    if (aLength > FReadWindowSize) {
        RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, MsgH2ReadWindowExceeded);
    }
    FReadWindowSize -= aLength;
    // Without a write handler no WINDOW_UPDATE can reach the peer, so the local counts are not
    // raised either; otherwise they would promise credit the peer never received.
    const bool connected = static_cast<bool>(OnWriteBytes);
    // Credit is given back once half of it is used, so a peer never stalls
    // on a window the reader has long emptied.
    if (connected && FReadWindowSize <= H2DefaultWindowSize / 2) {
        // Half of 65535 is 32767 in integer division. After 32768 bytes the window stands at 32767
        // and an increment of 32768 restores it to 65535.
        const auto increment = static_cast<std::uint32_t>(H2DefaultWindowSize - FReadWindowSize);
        FReadWindowSize += increment;
        WriteWindowUpdate(0, increment);
    }
    if (aItem == nullptr) return;
    // Only the stream is reset. The connection window has already been charged, as it must be for
    // bytes that did arrive.
    if (aLength > aItem->FWindowSize) {
        RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, MsgH2ReadWindowExceeded, h2errRST_STREAM,
                        aStreamIdentifier);
    }
    aItem->FWindowSize -= aLength;
    // After END_STREAM the peer sends no more DATA on this stream, so credit would be useless. The
    // test for a positive initial window avoids an increment of 0, which HTTP/2 does not allow.
    if (connected && !aEndStream && aItem->FWindowSize <= FReadInitialWindowSize / 2 &&
        FReadInitialWindowSize > 0) {
        const auto increment =
            static_cast<std::uint32_t>(FReadInitialWindowSize - aItem->FWindowSize);
        aItem->FWindowSize += increment;
        WriteWindowUpdate(aStreamIdentifier, increment);
    }
}

void TqvtHTTP2_Frame::WriteWindowUpdate(std::uint32_t aStreamIdentifier, std::uint32_t aIncrement) {
    // The object is reused for each update, so both fields are set every time.
    TqvtHTTP2_Frame_WindowUpdate& update = Frame_WindowUpdate();
    update.SetStreamIdentifier(aStreamIdentifier);
    update.WindowSizeIncrement = aIncrement;
    update.WriteBytes();
}

void TqvtHTTP2_Frame::ParseHeaderBlock(TqvtHTTP2_Frame_Base& aFrame, std::string_view aPayload) {
    try {
        aFrame.ReadPayload(aPayload);
    } catch (const TqvtHTTP2Exception&) {
        // Passes HTTP/2 errors on with their own code and response, so that the handler below does
        // not turn them into COMPRESSION_ERROR.
        throw;
    } catch (const std::runtime_error& e) {
        // RFC 7540 §4.3: a block that cannot be decoded leaves the two HPACK
        // contexts apart for good.
        RaiseHTTP2Error(h2erCOMPRESSION_ERROR, e.what());
    }
}

// A block that ends in its first frame is completed at once with its original flags and payload.
// Otherwise only the bare fragment is stored, and FBlockStream and FBlockType tell
// ReadContinuation which item to extend.
void TqvtHTTP2_Frame::ReadHeaderBlockStart(const detail::TH2FrameHeader& aHeader,
                                           std::string_view aPayload) {
    const std::uint32_t id = aHeader.StreamIdentifier;
    if (aHeader.Type == h2ftPUSH_PROMISE && FFrameRole == h2frServerRead) {
        // RFC 7540 §8.2: only a server pushes.
        RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2PushPromiseFromClient);
    }
    TItem& item = Item(ReadFrameKey(id, aHeader.Type), aHeader.Type);
    item.FFlags = aHeader.Flags;
    // The item may be left from an earlier block of the same type on this stream, so its old bytes
    // are dropped first.
    item.FPayLoad.clear();
    item.FEndOfReadHeader = (aHeader.Flags & H2FlagEndHeaders) != 0;
    if (item.FEndOfReadHeader) {
        CompleteHeaderBlock(item, aHeader.Type, aHeader.Flags, id, aPayload);
        return;
    }
    const std::string_view fragment = BlockFragment(aHeader.Type, aHeader.Flags, aPayload, id);
    if (fragment.size() > FMaxHeaderBlockSize) {
        RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, MsgH2HeaderBlockTooLarge);
    }
    item.FPayLoad.assign(fragment);
    item.FEndOfRead = false;
    FBlockStream = id;
    FBlockType = aHeader.Type;
    // The first frame counts as well, so FMaxHeaderBlockFrames limits it together with its
    // CONTINUATIONs.
    FBlockFrames = 1;
}

void TqvtHTTP2_Frame::ReadContinuation(const detail::TH2FrameHeader& aHeader,
                                       std::string_view aPayload) {
    // The reader lets a CONTINUATION through only right after its block's
    // frames on the same stream.
    auto continuation =
        MakeReadFrame<TqvtHTTP2_Frame_Continuation>(aHeader, FFrameRole, aHeader.Flags);
    continuation->ReadPayload(aPayload);
    const std::string key = ReadFrameKey(FBlockStream, FBlockType);
    auto found = FReadStreamFrames.find(key);
    if (found == FReadStreamFrames.end() || found->second->FEndOfReadHeader) {
        RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2ContinuationNoOpenBlock);
    }
    TItem& item = *found->second;
    // Tested before appending, so the stored block never exceeds the limit.
    if (item.FPayLoad.size() + aPayload.size() > FMaxHeaderBlockSize) {
        RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, MsgH2HeaderBlockTooLarge);
    }
    // Empty CONTINUATIONs add nothing to the size, so the number of frames needs its own limit.
    if (++FBlockFrames > FMaxHeaderBlockFrames) {
        RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, MsgH2HeaderBlockTooManyFrames);
    }
    item.FPayLoad += aPayload;
    DoReadFrameContinuation(*continuation);
    if (!continuation->EndHeaders) return;

    // The whole block is parsed at once, as if it had come in one frame.
    const std::uint8_t flags =
        static_cast<std::uint8_t>((item.FFlags & H2FlagEndStream) | H2FlagEndHeaders);
    const Th2FrameType type = FBlockType;
    // Moved into a local because the bytes have to survive CompleteHeaderBlock, which may delete
    // the item that held them.
    const std::string block = std::move(item.FPayLoad);
    item.FPayLoad.clear();
    item.FEndOfReadHeader = true;
    // Cleared before completion: FreeStreamItems spares the item of an open block, and this block
    // no longer is one.
    FBlockType = h2ftNONE;
    CompleteHeaderBlock(item, type, flags, FBlockStream, block);
}

// Shared end of both paths, for blocks in one frame and in several. Decoding comes before any
// check of the stream, because each block changes the HPACK context, even when its stream is then
// refused or ignored.
void TqvtHTTP2_Frame::CompleteHeaderBlock(TItem& aItem, Th2FrameType aFrameType,
                                          std::uint8_t aFlags, std::uint32_t aStreamIdentifier,
                                          std::string_view aPayload) {
    std::unique_ptr<TqvtHTTP2_Frame_Base> frame =
        detail::MakeFrame(aFrameType, FFrameRole, &FHPACK);
    frame->ReadFlags(aFlags);
    frame->SetStreamIdentifier(aStreamIdentifier);
    frame->SetFrameLength(static_cast<std::uint32_t>(aPayload.size()));
    ParseHeaderBlock(*frame, aPayload);
    if (aFrameType == h2ftHEADERS) {
        CompleteHeaders(aItem, std::move(frame));
    } else {
        CompletePushPromise(aItem, std::move(frame));
    }
}

void TqvtHTTP2_Frame::CheckNewStreamRoom(std::uint32_t aStreamIdentifier) {
    // A stream already in the list passes, as it takes no new place. With a limit of 100, a new
    // stream is accepted while 99 are active and refused at 100. It has to run before AddFrame in
    // CompleteHeaders adds the stream.
    if (FMaxConcurrentStreams == H2NoLimit || FStreams.GetStream(aStreamIdentifier)) return;
    // RFC 7540 §5.1.2: a stream beyond the limit is refused alone; closed
    // streams do not count.
    if (FStreams.ConcurrentStreams() >= FMaxConcurrentStreams) {
        RaiseHTTP2Error(h2erREFUSED_STREAM, MsgH2ConcurrentStreams, h2errRST_STREAM,
                        aStreamIdentifier);
    }
}

void TqvtHTTP2_Frame::CompleteHeaders(TItem& aItem, std::unique_ptr<TqvtHTTP2_Frame_Base> aFrame) {
    const std::uint32_t id = aFrame->StreamIdentifier();
    aItem.FEndOfRead = true;
    // The peer may have sent this before it learned of the reset. After the deletion aItem no
    // longer exists, so the method has to return.
    if (WasReset(id)) {
        // Decoded only to keep the HPACK context in step.
        DeleteReadStreamFrameById(aItem.ID);
        return;
    }
    CheckNewStreamRoom(id);
    auto* headers = static_cast<TqvtHTTP2_Frame_Headers*>(aFrame.get());
    TStream stream = FStreams.AddFrame(h2ftHEADERS, headers, FReadInitialWindowSize);
    // The stream now points at this frame object; the item keeps it alive.
    aItem.FFrame = std::move(aFrame);
    // A handler may close the stream here. The items are then freed only after the dispatch, which
    // keeps headers valid for the next line.
    DoReadFrameHeaders(*headers);
    if (stream && headers->EndStream) DoReadStreamResponse(stream);
    if (stream && stream->StreamState() == h2ssClosed) FreeStreamItems(id);
}

// The frame arrives on one stream but reserves another. The item that gathered the block belongs
// to the associated stream, so it is deleted and the frame is stored again under the promised one;
// aItem must not be used after the deletion.
void TqvtHTTP2_Frame::CompletePushPromise(TItem& aItem,
                                          std::unique_ptr<TqvtHTTP2_Frame_Base> aFrame) {
    auto* promise = static_cast<TqvtHTTP2_Frame_PushPromise*>(aFrame.get());
    const std::uint32_t associated = promise->StreamIdentifier();
    // The top bit is reserved in the protocol and is not part of the number.
    const std::uint32_t promised = promise->PromisedStreamid & 0x7FFFFFFF;
    DeleteReadStreamFrameById(aItem.ID);
    // The promised stream is reserved by it; its item is keyed by both.
    promise->SetStreamIdentifier(promised);
    (void)FStreams.AddFrame(h2ftPUSH_PROMISE, promise, FReadInitialWindowSize);
    // Promised stream 4 on stream 3 gives "4_5_3". As the key starts with "4_", the item is
    // released together with stream 4.
    const std::string key =
        ReadFrameKey(promised, h2ftPUSH_PROMISE) + "_" + std::to_string(associated);
    TItem& item = Item(key, h2ftPUSH_PROMISE);
    item.FFrame = std::move(aFrame);
    DoReadFramePushPromise(*promise);
}

void TqvtHTTP2_Frame::ReadStreamControl(const detail::TH2FrameHeader& aHeader,
                                        std::string_view aPayload) {
    const std::uint32_t id = aHeader.StreamIdentifier;
    std::unique_ptr<TqvtHTTP2_Frame_Base> frame = detail::MakeFrame(aHeader.Type, FFrameRole);
    frame->SetStreamIdentifier(id);
    frame->SetFrameLength(aHeader.Length);
    // Parsed before the reset check, so a malformed payload raises even for a stream whose frames
    // are otherwise ignored.
    frame->ReadPayload(aPayload);
    if (WasReset(id)) return;
    TStream stream = FStreams.GetStream(id);
    if (aHeader.Type == h2ftPRIORITY) {
        // RFC 7540 §5.1: PRIORITY may name any stream, idle ones included.
        if (stream) (void)FStreams.AddFrame(h2ftPRIORITY, frame.get(), FReadInitialWindowSize);
        DoReadFramePriority(static_cast<TqvtHTTP2_Frame_Priority&>(*frame));
        return;
    }
    // RFC 7540 §5.1: WINDOW_UPDATE and RST_STREAM may still arrive for a
    // stream that has closed here, while our side of it still sends: the
    // stream list is left alone, but the events still reach the writer.
    bool closed = stream && stream->StreamState() == h2ssClosed;
    if (!closed) {
        try {
            stream = FStreams.AddFrame(aHeader.Type, frame.get(), FReadInitialWindowSize);
        } catch (const TqvtHTTP2Exception& e) {
            // With no stream in the list, STREAM_CLOSED means that it closed and was forgotten,
            // which is treated like a closed one. Other errors go on, such as the PROTOCOL_ERROR
            // for an idle stream.
            if (e.ErrorCode() != h2erSTREAM_CLOSED || stream) throw;
            closed = true;
        }
    }
    if (aHeader.Type == h2ftRST_STREAM) {
        // The event comes first, since the next call releases the headers and body that a handler
        // may want to look at.
        DoReadFrameRSTStream(static_cast<TqvtHTTP2_Frame_RSTStream&>(*frame));
        FreeStreamItems(id);
    } else {
        DoReadFrameWindowUpdate(static_cast<TqvtHTTP2_Frame_WindowUpdate&>(*frame));
    }
}

void TqvtHTTP2_Frame::ReadConnectionControl(const detail::TH2FrameHeader& aHeader,
                                            std::string_view aPayload) {
    switch (aHeader.Type) {
        case h2ftSETTINGS: {
            auto frame =
                MakeReadFrame<TqvtHTTP2_Frame_Settings>(aHeader, FFrameRole, aHeader.Flags);
            frame->ReadPayload(aPayload);
            // A bit mask of the settings the frame really contained, so a value that was sent can
            // be told from one left at its default. Each entry has 2 bytes of identifier and 4 of
            // value; identifier 4 sets bit 4, which is 16. The mask is ready before the event
            // runs.
            FLastSettingsPresent = 0;
            for (std::size_t at = 0; at + 6 <= aPayload.size(); at += 6) {
                const std::uint32_t id = ReadBigEndian(aPayload, 2, at);
                // Larger identifiers are skipped, as shifting a 32-bit value by 32 or more is
                // undefined.
                if (id < 32) FLastSettingsPresent |= 1U << id;
            }
            DoReadFrameSettings(*frame);
            break;
        }
        case h2ftPING: {
            auto frame = MakeReadFrame<TqvtHTTP2_Frame_Ping>(aHeader, FFrameRole, aHeader.Flags);
            frame->ReadPayload(aPayload);
            DoReadFramePing(*frame);
            break;
        }
        case h2ftGOAWAY: {
            auto frame = MakeReadFrame<TqvtHTTP2_Frame_GoAway>(aHeader, FFrameRole, 0);
            frame->ReadPayload(aPayload);
            DoReadFrameGoAway(*frame);
            break;
        }
        // Dispatch sends only one other type here, a WINDOW_UPDATE on stream 0.
        default: {
            auto frame = MakeReadFrame<TqvtHTTP2_Frame_WindowUpdate>(aHeader, FFrameRole, 0);
            frame->ReadPayload(aPayload);
            DoReadFrameWindowUpdate(*frame);
            break;
        }
    }
}

// ---------------------------------------------------------------- items and streams

TqvtHTTP2_Frame::TItem& TqvtHTTP2_Frame::Item(const std::string& aKey, Th2FrameType aFrameType) {
    // Finds or creates. A new item starts with the full initial window, while an existing one
    // keeps what is left of its own. Items are held by pointer, so a returned reference stays
    // valid when others are added.
    auto found = FReadStreamFrames.find(aKey);
    if (found != FReadStreamFrames.end()) return *found->second;
    auto item = std::make_unique<TItem>(aKey, aFrameType);
    item->FWindowSize = FReadInitialWindowSize;
    return *FReadStreamFrames.emplace(aKey, std::move(item)).first->second;
}

bool TqvtHTTP2_Frame::DeleteReadStreamFrameById(const std::string& aId) {
    auto found = FReadStreamFrames.find(aId);
    if (found == FReadStreamFrames.end()) return false;
    EraseItem(found);
    return true;
}

// Items leave the map through here, so that the total of buffered body bytes follows. The
// subtraction is capped at the current total, because an unsigned count would wrap below zero.
// Returns the next position for loops that erase while walking.
TqvtHTTP2_Read_Stream_Frames::iterator TqvtHTTP2_Frame::EraseItem(
    TqvtHTTP2_Read_Stream_Frames::iterator aAt) {
    if (aAt->second->FFrameType == h2ftDATA && aAt->second->FFrame) {
        const auto& body = static_cast<const TqvtHTTP2_Frame_Data&>(*aAt->second->FFrame);
        FBufferedBodyBytes -= std::min(FBufferedBodyBytes, body.Data.size());
    }
    return FReadStreamFrames.erase(aAt);
}

// Relies on the sorted keys: those of one stream lie next to each other, starting at lower_bound.
// The underscore in the prefix keeps stream 1 from matching "11_0".
void TqvtHTTP2_Frame::FreeStreamItems(std::uint32_t aStreamIdentifier) {
    if (TStream stream = FStreams.GetStream(aStreamIdentifier)) {
        // The frames the stream pointed at go with the items.
        stream->Frame_Headers = nullptr;
        stream->Frame_Data = nullptr;
        stream->Frame_PushPromise = nullptr;
    }
    // Runs once per stream: the key of a block still being gathered is
    // made once, not per item.
    const std::string open =
        FBlockType != h2ftNONE ? ReadFrameKey(FBlockStream, FBlockType) : std::string();
    const std::string prefix = std::to_string(aStreamIdentifier) + "_";
    auto it = FReadStreamFrames.lower_bound(prefix);
    while (it != FReadStreamFrames.end() && it->first.starts_with(prefix)) {
        // A block still being gathered is left in place, because ReadContinuation looks its item
        // up by this key and raises a connection error when it is missing.
        if (!open.empty() && it->first == open) {
            ++it;
        } else {
            it = EraseItem(it);
        }
    }
}

void TqvtHTTP2_Frame::CloseStream(std::uint32_t aStreamIdentifier) {
    TStream stream = FStreams.GetStream(aStreamIdentifier);
    // Read before FStreams.CloseStream, which changes the state. In these two states the peer has
    // not yet sent END_STREAM.
    const bool peerSending = stream && (stream->StreamState() == h2ssOpen ||
                                        stream->StreamState() == h2ssHalfClosedLocal);
    FStreams.CloseStream(aStreamIdentifier);
    if (peerSending) {
        // Answered before the peer finished its request (RFC 7540 §8.1):
        // the rest it sends on the stream is dropped, not a connection error.
        NoteReset(aStreamIdentifier);
    }
    if (FDispatching || FHolds > 0) {
        FClosedDuringDispatch.push_back(aStreamIdentifier);
    } else {
        FreeStreamItems(aStreamIdentifier);
    }
}

void TqvtHTTP2_Frame::NoteReset(std::uint32_t aStreamIdentifier) {
    // Skipping known identifiers keeps a repeated note from pushing out another one. The list is
    // bounded, and the oldest entry is forgotten first.
    if (WasReset(aStreamIdentifier)) return;
    FResetStreams.push_back(aStreamIdentifier);
    if (FResetStreams.size() > MaxResetStreamsKept) FResetStreams.pop_front();
}

void TqvtHTTP2_Frame::ResetStream(std::uint32_t aStreamIdentifier) {
    // CloseStream notes only streams whose peer is still sending; the second call notes the others
    // too, and does nothing if the identifier is already there.
    CloseStream(aStreamIdentifier);
    NoteReset(aStreamIdentifier);
}

bool TqvtHTTP2_Frame::WasReset(std::uint32_t aStreamIdentifier) const {
    return aStreamIdentifier != 0 && std::find(FResetStreams.begin(), FResetStreams.end(),
                                               aStreamIdentifier) != FResetStreams.end();
}

bool TqvtHTTP2_Frame::DropWriteDataFrames(std::uint32_t aStreamIdentifier) {
    return FWriteDataFrames.DropStream(aStreamIdentifier);
}

void TqvtHTTP2_Frame::DropReadBody(std::uint32_t aStreamIdentifier) {
    auto found = FReadStreamFrames.find(ReadFrameKey(aStreamIdentifier, h2ftDATA));
    if (found == FReadStreamFrames.end() || !found->second->FFrame) return;
    auto& body = static_cast<TqvtHTTP2_Frame_Data&>(*found->second->FFrame);
    // The size must be subtracted before clear sets it to 0. The item itself stays, so its
    // remaining window is kept and later DATA is appended to the emptied body.
    FBufferedBodyBytes -= std::min(FBufferedBodyBytes, body.Data.size());
    body.Data.clear();
}

TqvtHTTP2_Frame::TStream TqvtHTTP2_Frame::AddStreamRequest(std::uint32_t aStreamIdentifier,
                                                           const TqvtHTTP2Request& aRequest) {
    return FStreams.AddRequest(aStreamIdentifier, aRequest);
}

TqvtHTTP2_Frame::TStream TqvtHTTP2_Frame::GetStreamResponse(std::uint32_t aStreamIdentifier) const {
    return FStreams.GetStream(aStreamIdentifier);
}

void TqvtHTTP2_Frame::SetWriteDataFramesInitialWindowSize(std::uint32_t aValue) {
    // Concerns the sending direction, where the peer sets the windows; the windows for received
    // DATA are kept in FReadWindowSize and in the items.
    FWriteDataFrames.SetInitialWindowSize(aValue);
}

void TqvtHTTP2_Frame::SetWriteDataFramesWindowSize(std::uint32_t aStreamIdentifier,
                                                   std::uint32_t aWindowSizeIncrement,
                                                   bool aOpenStream) {
    FWriteDataFrames.ApplyWindowUpdate(aStreamIdentifier, aWindowSizeIncrement, aOpenStream);
}

// ---------------------------------------------------------------- events

void TqvtHTTP2_Frame::DoReadFrameData(TqvtHTTP2_Frame_Data& aFrame) {
    // An event without a handler is skipped, here and in the methods below.
    if (OnReadFrameData) OnReadFrameData(this, aFrame);
}
void TqvtHTTP2_Frame::DoReadFrameHeaders(TqvtHTTP2_Frame_Headers& aFrame) {
    if (OnReadFrameHeaders) OnReadFrameHeaders(this, aFrame);
}
void TqvtHTTP2_Frame::DoReadFrameRSTStream(TqvtHTTP2_Frame_RSTStream& aFrame) {
    if (OnReadFrameRSTStream) OnReadFrameRSTStream(this, aFrame);
}
void TqvtHTTP2_Frame::DoReadFrameSettings(TqvtHTTP2_Frame_Settings& aFrame) {
    if (OnReadFrameSettings) OnReadFrameSettings(this, aFrame);
}
void TqvtHTTP2_Frame::DoReadFramePushPromise(TqvtHTTP2_Frame_PushPromise& aFrame) {
    if (OnReadFramePushPromise) OnReadFramePushPromise(this, aFrame);
}
void TqvtHTTP2_Frame::DoReadFramePing(TqvtHTTP2_Frame_Ping& aFrame) {
    if (OnReadFramePing) OnReadFramePing(this, aFrame);
}
void TqvtHTTP2_Frame::DoReadFrameGoAway(TqvtHTTP2_Frame_GoAway& aFrame) {
    if (OnReadFrameGoAway) OnReadFrameGoAway(this, aFrame);
}
void TqvtHTTP2_Frame::DoReadFrameWindowUpdate(TqvtHTTP2_Frame_WindowUpdate& aFrame) {
    if (OnReadFrameWindowUpdate) OnReadFrameWindowUpdate(this, aFrame);
}
void TqvtHTTP2_Frame::DoReadFrameContinuation(TqvtHTTP2_Frame_Continuation& aFrame) {
    if (OnReadFrameContinuation) OnReadFrameContinuation(this, aFrame);
}
void TqvtHTTP2_Frame::DoReadFramePriority(TqvtHTTP2_Frame_Priority& aFrame) {
    if (OnReadFramePriority) OnReadFramePriority(this, aFrame);
}

void TqvtHTTP2_Frame::DoReadStreamResponse(const TStream& aStream) {
    // Runs even when no handler is set, and before the event, so a handler never receives a
    // response whose length contradicts its header.
    aStream->CheckContentLength();
    if (OnReadStreamResponse) OnReadStreamResponse(this, aStream);
}

void TqvtHTTP2_Frame::DoReadStreamResponseFragment(const TStream& aStream,
                                                   std::string_view aBytes) {
    if (OnReadStreamResponseFragment) OnReadStreamResponseFragment(this, aStream, aBytes);
}

// ---------------------------------------------------------------- writing

void TqvtHTTP2_Frame::DoWriteBytes(std::string_view aBytes) {
    // Without a handler the bytes are dropped; ConsumeReadWindows tests the same handler before it
    // grants credit.
    if (OnWriteBytes) OnWriteBytes(this, aBytes);
}

void TqvtHTTP2_Frame::DoWriteDataFrame(TqvtHTTP2_Frame_Data& aFrame) {
    // The writer's frame object is filled afresh for every write: its body
    // moves into the queue rather than being copied.
    FWriteDataFrames.AddFrame(std::move(aFrame), FWriteDataFrames.InitialWindowSize());
}

void TqvtHTTP2_Frame::WriteBytes(Th2FrameType aFrameType) {
    WriteCurrentFrame(aFrameType);
}

// Sends the frame object as the caller last filled it. PRIORITY and CONTINUATION are not written
// through this method and are ignored.
void TqvtHTTP2_Frame::WriteCurrentFrame(Th2FrameType aFrameType) {
    switch (aFrameType) {
        case h2ftDATA:
            Frame_Data().WriteBytes();
            break;
        case h2ftHEADERS:
            Frame_Headers().WriteBytes();
            break;
        case h2ftRST_STREAM:
            Frame_RSTStream().WriteBytes();
            break;
        case h2ftSETTINGS:
            Frame_Settings().WriteBytes();
            break;
        case h2ftPUSH_PROMISE:
            Frame_PushPromise().WriteBytes();
            break;
        case h2ftPING:
            Frame_Ping().WriteBytes();
            break;
        case h2ftGOAWAY:
            Frame_GoAway().WriteBytes();
            break;
        case h2ftWINDOW_UPDATE:
            Frame_WindowUpdate().WriteBytes();
            break;
        case h2ftPRIORITY:
        case h2ftCONTINUATION:
        case h2ftNONE:
            break;
    }
}

// Creates the object on first use and returns the same one afterwards, so values set on it persist
// until they are overwritten. Header frames also receive the shared HPACK object and the stream
// identifier counter.
template <class TFrame>
TFrame& TqvtHTTP2_Frame::FrameObject(std::unique_ptr<TFrame>& aSlot) {
    if (aSlot) return *aSlot;
    // The two kinds have different constructors, so the choice is made at compile time; with a
    // plain if both branches would have to compile for each frame type.
    if constexpr (std::is_base_of_v<TqvtHTTP2_Frame_HPACK_Base, TFrame>) {
        aSlot = std::make_unique<TFrame>(&FHPACK, &FStreamIdentifierCounter, FFrameRole);
    } else {
        aSlot = std::make_unique<TFrame>(FFrameRole);
    }
    // The callbacks hold a pointer to this engine, so the engine must stay at its address while
    // the frame objects exist.
    aSlot->OnWriteBytes = [this](TqvtHTTP2_Frame_Base*, std::string_view bytes) {
        DoWriteBytes(bytes);
    };
    if constexpr (std::is_same_v<TFrame, TqvtHTTP2_Frame_Data>) {
        // DATA gets a second callback that leads to the send queue, which deals with the send
        // windows.
        aSlot->OnWriteDataFrame = [this](TqvtHTTP2_Frame_Data* frame) { DoWriteDataFrame(*frame); };
    }
    return *aSlot;
}

TqvtHTTP2_Frame_Continuation& TqvtHTTP2_Frame::Frame_Continuation() {
    return FrameObject(FFrame_Continuation);
}
TqvtHTTP2_Frame_Data& TqvtHTTP2_Frame::Frame_Data() {
    return FrameObject(FFrame_Data);
}
TqvtHTTP2_Frame_GoAway& TqvtHTTP2_Frame::Frame_GoAway() {
    return FrameObject(FFrame_GoAway);
}
TqvtHTTP2_Frame_Headers& TqvtHTTP2_Frame::Frame_Headers() {
    return FrameObject(FFrame_Headers);
}
TqvtHTTP2_Frame_Ping& TqvtHTTP2_Frame::Frame_Ping() {
    return FrameObject(FFrame_Ping);
}
TqvtHTTP2_Frame_Priority& TqvtHTTP2_Frame::Frame_Priority() {
    return FrameObject(FFrame_Priority);
}
TqvtHTTP2_Frame_PushPromise& TqvtHTTP2_Frame::Frame_PushPromise() {
    return FrameObject(FFrame_PushPromise);
}
TqvtHTTP2_Frame_RSTStream& TqvtHTTP2_Frame::Frame_RSTStream() {
    return FrameObject(FFrame_RSTStream);
}
TqvtHTTP2_Frame_Settings& TqvtHTTP2_Frame::Frame_Settings() {
    return FrameObject(FFrame_Settings);
}
TqvtHTTP2_Frame_WindowUpdate& TqvtHTTP2_Frame::Frame_WindowUpdate() {
    // WriteWindowUpdate fills this same object while DATA is being read, so values a caller has
    // set here can be replaced between two uses.
    return FrameObject(FFrame_WindowUpdate);
}

}  // namespace qvt
