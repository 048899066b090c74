/*
 * Keeps two independently locked records for an HTTP/2 connection: which streams exist and in what
 * state, and which DATA is still waiting for the peer's flow-control windows. Received frames
 * drive the first record, where running counts and a closed-stream order are updated around each
 * state change. Outgoing DATA enters the second, is written as far as its stream's window and the
 * connection's window reach, and stays queued for the rest until a window update, a new initial
 * window or a dropped stream lets it go on. Helpers ending in Locked expect the caller to hold the
 * mutex, which is not recursive, so they must not call the public methods.
 */
#include "http2/qvtHTTP2_FlowControl.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"

namespace qvt {

// ---------------------------------------------------------------- streams

void TqvtHTTP2_StreamResponses::CheckRoomLocked(std::uint32_t aStreamIdentifier) const {
    // RFC 7540 §8.1.4: REFUSED_STREAM tells the peer nothing was processed.
    if (FLive >= FMaxStreams) {
        // With a limit of 1000, the stream that finds 1000 live ones is the first refused. Closed
        // streams still kept in the map take no room here.
        RaiseHTTP2Error(h2erREFUSED_STREAM, MsgH2TooManyStreams, h2errRST_STREAM,
                        aStreamIdentifier);
    }
}

// Both counters must be changed in pairs around a state change: taken out under the old state,
// added back under the new one. Changing the state first would subtract from the wrong counter and
// leave the totals off for good. Stream 0 stands for the connection and takes no room among the
// live streams.
void TqvtHTTP2_StreamResponses::CountLocked(const TqvtHTTP2_StreamResponse& aStream, bool aAdd) {
    const auto count = [aAdd](std::size_t& aCounter) { aAdd ? ++aCounter : --aCounter; };
    if (aStream.StreamIdentifier() != 0 && aStream.StreamState() != h2ssClosed) count(FLive);
    if (aStream.IsConcurrent()) count(FConcurrent);
}

void TqvtHTTP2_StreamResponses::NoteIdentifierLocked(std::uint32_t aStreamIdentifier) {
    // The low bit selects the slot, so 7 goes to slot 1 and 8 to slot 0. Clients open odd streams
    // and servers even ones, and each side's numbers rise independently.
    std::uint32_t& highest = FHighest[aStreamIdentifier & 1U];
    highest = std::max(highest, aStreamIdentifier);
}

// Call this once per stream, on its change to closed. A second entry for the same stream would use
// up a place in the bounded history and push out another stream early.
void TqvtHTTP2_StreamResponses::NoteClosedLocked(std::uint32_t aStreamIdentifier) {
    FClosedOrder.push_back(aStreamIdentifier);
    // With a bound of 100, the 101st closing forgets the oldest closed stream. With a bound of 0
    // the stream just closed is forgotten here, so callers must not use a map iterator to it
    // afterwards.
    while (FClosedOrder.size() > FMaxClosedStreams) {
        if (auto found = FStreams.find(FClosedOrder.front()); found != FStreams.end()) {
            CountLocked(*found->second, false);
            FStreams.erase(found);
        }
        FClosedOrder.pop_front();
    }
}

TqvtHTTP2_StreamResponses::TStream TqvtHTTP2_StreamResponses::AddFrame(Th2FrameType aFrameType,
                                                                       TqvtHTTP2_Frame_Base* aFrame,
                                                                       std::uint32_t aWindowSize) {
    if (aFrame == nullptr) return nullptr;
    const std::uint32_t id = aFrame->StreamIdentifier();
    std::lock_guard lock(FLock);
    auto found = FStreams.find(id);
    if (found != FStreams.end()) {
        // A shared copy, not the iterator, is used from here on, because noting the stream as
        // closed may erase its map entry.
        TStream stream = found->second;
        const bool wasClosed = stream->StreamState() == h2ssClosed;
        // The counts follow the state change, whether it completes or throws.
        CountLocked(*stream, false);
        // A failing frame may still have moved the stream to another state, so the failure path
        // recounts and records a closing just as the normal path does before passing the error on.
        try {
            stream->AddFrame(aFrameType, aFrame);
        } catch (...) {
            CountLocked(*stream, true);
            if (!wasClosed && stream->StreamState() == h2ssClosed) NoteClosedLocked(id);
            throw;
        }
        CountLocked(*stream, true);
        if (!wasClosed && stream->StreamState() == h2ssClosed) NoteClosedLocked(id);
        return stream;
    }
    // If stream 9 has been seen and stream 5 is not in the map, 5 counts as closed, since
    // identifiers of one side may only rise. The state check is run for its exception alone; when
    // it accepts the frame type there is no stream to return.
    if (id != 0 && id <= FHighest[id & 1U]) {
        // RFC 7540 §5.1.1: an unknown stream below one already used is closed,
        // whether it was never opened or was forgotten after closing.
        (void)detail::NextStreamState(h2ssClosed, aFrameType, detail::FrameEndStream(*aFrame), id);
        return nullptr;
    }
    if (id != 0) {
        // The identifier is noted before the room check, so a refused stream counts as used. Its
        // later frames then take the closed path above instead of opening it once room appears.
        NoteIdentifierLocked(id);
        CheckRoomLocked(id);
    }
    auto stream = std::make_shared<TqvtHTTP2_StreamResponse>(id, aWindowSize);
    // The first frame is applied before the stream enters the map or the counts, so an exception
    // here needs no undoing. The identifier stays noted, however, and cannot be opened by a later
    // frame.
    stream->AddFrame(aFrameType, aFrame);
    FStreams.emplace(id, stream);
    CountLocked(*stream, true);
    if (stream->StreamState() == h2ssClosed) NoteClosedLocked(id);
    return stream;
}

TqvtHTTP2_StreamResponses::TStream TqvtHTTP2_StreamResponses::AddRequest(
    std::uint32_t aStreamIdentifier, const TqvtHTTP2Request& aRequest) {
    std::lock_guard lock(FLock);
    if (auto found = FStreams.find(aStreamIdentifier); found != FStreams.end()) {
        return found->second;
    }
    // Unlike in AddFrame, room is checked first, so a refused request leaves the highest
    // identifier as it was.
    CheckRoomLocked(aStreamIdentifier);
    NoteIdentifierLocked(aStreamIdentifier);
    auto stream = std::make_shared<TqvtHTTP2_StreamResponse>(aStreamIdentifier, H2DefaultWindowSize,
                                                             h2ssOpen);
    stream->Request().Assign(aRequest);
    FStreams.emplace(aStreamIdentifier, stream);
    CountLocked(*stream, true);
    return stream;
}

TqvtHTTP2_StreamResponses::TStream TqvtHTTP2_StreamResponses::GetStream(
    std::uint32_t aStreamIdentifier) const {
    std::lock_guard lock(FLock);
    auto found = FStreams.find(aStreamIdentifier);
    // The caller shares ownership, so the stream object outlives its removal from the list, though
    // its state may change once the lock is released.
    return found == FStreams.end() ? nullptr : found->second;
}

bool TqvtHTTP2_StreamResponses::CloseStream(std::uint32_t aStreamIdentifier) {
    std::lock_guard lock(FLock);
    auto found = FStreams.find(aStreamIdentifier);
    if (found == FStreams.end() || found->second->StreamState() == h2ssClosed) return false;
    CountLocked(*found->second, false);
    found->second->Close();
    NoteClosedLocked(aStreamIdentifier);
    return true;
}

std::size_t TqvtHTTP2_StreamResponses::ConcurrentStreams() const {
    std::lock_guard lock(FLock);
    return FConcurrent;
}

std::size_t TqvtHTTP2_StreamResponses::Count() const {
    std::lock_guard lock(FLock);
    return FStreams.size();
}

// ---------------------------------------------------------------- send queue

namespace {
/// The payload bytes in a run of whole frames as the frame writer hands them out.
std::size_t PayloadBytesOf(std::string_view frames) {
    // Two frames with payloads of 16384 and 100 bytes give 16484; their headers are not flow
    // controlled and are left out. The min keeps the cut inside the view if a declared length runs
    // past its end.
    std::size_t total = 0;
    while (frames.size() >= H2FrameHeaderSize) {
        const std::size_t length = ReadBigEndian(frames, 3, 0);
        total += length;
        frames.remove_prefix(std::min(frames.size(), H2FrameHeaderSize + length));
    }
    return total;
}
}  // namespace

TqvtHTTP2_Write_Data_Frame::TqvtHTTP2_Write_Data_Frame(const TqvtHTTP2_Frame_Data& aFrame)
    : Frame_Data(std::make_unique<TqvtHTTP2_Frame_Data>(aFrame.FrameRole())) {
    Frame_Data->Assign(aFrame);
}

std::size_t TqvtHTTP2_Write_Data_Frame::PayloadSize() const {
    // Padding costs one length byte besides the pad itself: a body of 100 with PadLength 10
    // occupies 111 bytes of window.
    return Frame_Data->Data.size() + (Frame_Data->Padded ? 1U + Frame_Data->PadLength : 0U);
}

void TqvtHTTP2_Write_Data_Frames::AddFrame(const TqvtHTTP2_Frame_Data& aFrame,
                                           std::uint32_t aInitialWindowSize) {
    QueueItem(std::make_unique<TqvtHTTP2_Write_Data_Frame>(aFrame), aFrame.OnWriteBytes,
              aInitialWindowSize);
}

void TqvtHTTP2_Write_Data_Frames::AddFrame(TqvtHTTP2_Frame_Data&& aFrame,
                                           std::uint32_t aInitialWindowSize) {
    // The body is taken out before the frame is copied, so the copy duplicates only the other
    // fields and a large body changes hands without being copied.
    std::string body = std::exchange(aFrame.Data, std::string());
    auto item = std::make_unique<TqvtHTTP2_Write_Data_Frame>(aFrame);
    item->Frame_Data->Data = std::move(body);
    QueueItem(std::move(item), aFrame.OnWriteBytes, aInitialWindowSize);
}

void TqvtHTTP2_Write_Data_Frames::QueueItem(std::unique_ptr<TqvtHTTP2_Write_Data_Frame> item,
                                            const TqvtHTTP2WriteBytesEvent& aOriginal,
                                            std::uint32_t aInitialWindowSize) {
    // Both values are read now because the item is moved into the queue below. The callback set
    // next captures the queue itself, which owns the item and therefore outlives it.
    const std::uint32_t stream = item->StreamIdentifier();
    const std::size_t size = item->PayloadSize();
    // Count what the writer actually puts on the wire, padding included
    // (RFC 7540 §6.9.1), then hand it on as the original frame would.
    item->Frame_Data->OnWriteBytes = [this, original = aOriginal](TqvtHTTP2_Frame_Base* sender,
                                                                  std::string_view bytes) {
        FWritten += PayloadBytesOf(bytes);
        if (original) original(sender, bytes);
    };
    std::lock_guard lock(FLock);
    // A peer that never opens its windows must not make us hold every
    // write; one frame is always accepted so that progress stays possible.
    if (!FItems.empty() && FQueuedBytes + size > FMaxQueuedBytes) {
        RaiseHTTP2Error(h2erINTERNAL_ERROR, MsgH2SendQueueFull, h2errRST_STREAM, stream);
    }
    // An existing window is kept, since it already reflects credit received and bytes spent; the
    // passed size matters only for a stream not yet known here.
    FStreamWindows.try_emplace(stream, aInitialWindowSize);
    FItems.push_back(std::move(item));
    FQueuedBytes += size;
    SendPendingLocked();
}

bool TqvtHTTP2_Write_Data_Frames::SendItem(TqvtHTTP2_Write_Data_Frame& aItem) {
    TqvtHTTP2_Frame_Data& frame = *aItem.Frame_Data;
    // A stream's window entry must exist as long as frames of it are queued. QueueItem creates it
    // and the methods that erase it first make sure no such frame is left; otherwise this lookup
    // would create a window of 0 and the frame would stall.
    std::int64_t& streamWindow = FStreamWindows[frame.StreamIdentifier()];
    const std::int64_t budget = std::min(streamWindow, FConnectionWindowSize);
    std::uint32_t writeBudget = 0;
    if (!aItem.Started && frame.Data.empty()) {
        // RFC 7540 §6.9.1: only payload is flow controlled, so an empty frame
        // (an END_STREAM marker) passes any window; its padding does not.
        if (frame.Padded && budget < 1 + static_cast<std::int64_t>(frame.PadLength)) {
            // With PadLength 10 the frame needs 11 bytes; if only 5 are open it goes out unpadded
            // at once instead of waiting.
            frame.Padded = false;
        }
        writeBudget = frame.Padded ? static_cast<std::uint32_t>(budget) : 0;
    } else {
        if (budget < 1) return false;
        // The frame writer reads a budget of 0 as "one piece, no limit".
        writeBudget = static_cast<std::uint32_t>(budget);
    }
    // The write callback adds to this total for each run of bytes it gets, so it must start at 0.
    // The windows are then charged with what was really written, which may be less than the
    // budget.
    FWritten = 0;
    const std::uint32_t remaining = frame.WriteDataFrame(writeBudget);
    // From now on the frame cannot take the empty-frame path above, whatever its body holds by
    // then, so the rest of its payload still waits for window.
    aItem.Started = true;
    const auto written = static_cast<std::int64_t>(FWritten);
    streamWindow -= written;
    FConnectionWindowSize -= written;
    return remaining == 0;
}

TqvtHTTP2_Write_Data_Frames::TItems::iterator TqvtHTTP2_Write_Data_Frames::EraseLocked(
    TItems::iterator aItem) {
    // These are read first because erasing destroys the frame. It also invalidates deque
    // iterators, so callers must continue from the returned one.
    const std::uint32_t id = (*aItem)->StreamIdentifier();
    const bool endStream = (*aItem)->Frame_Data->EndStream;
    FQueuedBytes -= std::min(FQueuedBytes, (*aItem)->PayloadSize());
    auto next = FItems.erase(aItem);
    // A stream that has sent END_STREAM sends no more DATA (RFC 7540 §5.1).
    if (endStream && std::none_of(FItems.begin(), FItems.end(), [id](const auto& other) {
            return other->StreamIdentifier() == id;
        })) {
        FStreamWindows.erase(id);
    }
    return next;
}

void TqvtHTTP2_Write_Data_Frames::SendPendingLocked() {
    // Frames leave in the order queued within each stream; a stream whose
    // window is closed waits alone while the others go on (RFC 7540 §5.2).
    std::vector<std::uint32_t> waiting;
    // Example: the queue holds frames of streams 1, 3 and 1, and only stream 1's window is closed.
    // The first waits, the frame of stream 3 leaves, and the last is skipped so that it cannot
    // overtake the first. A closed connection window ends the pass at the first frame with
    // payload.
    for (auto it = FItems.begin(); it != FItems.end();) {
        // An empty frame needs no window (see SendItem).
        if (FConnectionWindowSize <= 0 && (*it)->PayloadSize() != 0) break;
        const std::uint32_t id = (*it)->StreamIdentifier();
        if (std::find(waiting.begin(), waiting.end(), id) != waiting.end()) {
            ++it;
            continue;
        }
        if (SendItem(**it)) {
            if ((*it)->Frame_Data->EndStream) ++FEndedStreams;
            it = EraseLocked(it);
        } else {
            waiting.push_back(id);
            ++it;
        }
    }
}

bool TqvtHTTP2_Write_Data_Frames::AddWindowIncrementLocked(std::uint32_t aStreamIdentifier,
                                                           std::uint32_t aIncrement,
                                                           bool aOpenStream) {
    if (aStreamIdentifier == 0) {
        // The new size is assigned only after the overflow check has returned, so a rejected
        // increment leaves the old window. Returning false for an increment of 0 spares the caller
        // a pointless pass over the queue.
        FConnectionWindowSize =
            detail::AddWindowIncrement(FConnectionWindowSize, aIncrement, h2errGO_AWAY, 0);
        return aIncrement > 0;
    }
    auto found = FStreamWindows.find(aStreamIdentifier);
    if (found == FStreamWindows.end()) {
        // A peer may open a stream's window before its answer is written
        // (RFC 7540 §6.9): the credit must wait for that DATA, or a large
        // answer stalls at the initial window.
        if (!aOpenStream) return false;
        // With an initial window of 65535 and an increment of 1000, the stream starts at 66535.
        // QueueItem and TakeWindow later find this entry and keep it.
        const std::int64_t window = detail::AddWindowIncrement(FInitialWindowSize, aIncrement,
                                                               h2errRST_STREAM, aStreamIdentifier);
        FStreamWindows.emplace(aStreamIdentifier, window);
        return aIncrement > 0;
    }
    found->second =
        detail::AddWindowIncrement(found->second, aIncrement, h2errRST_STREAM, aStreamIdentifier);
    return aIncrement > 0;
}

void TqvtHTTP2_Write_Data_Frames::SendPending() {
    std::lock_guard lock(FLock);
    SendPendingLocked();
}

void TqvtHTTP2_Write_Data_Frames::SendPendingOfStream(std::uint32_t /*aStreamIdentifier*/) {
    // Any stream may go on once one window opens: the whole queue is tried.
    SendPending();
}

bool TqvtHTTP2_Write_Data_Frames::AddWindowIncrement(std::uint32_t aStreamIdentifier,
                                                     std::uint32_t aIncrement, bool aOpenStream) {
    // This only raises the window. Frames it could release stay queued until something runs the
    // queue, whereas ApplyWindowUpdate does both under one hold of the lock.
    std::lock_guard lock(FLock);
    return AddWindowIncrementLocked(aStreamIdentifier, aIncrement, aOpenStream);
}

void TqvtHTTP2_Write_Data_Frames::ApplyWindowUpdate(std::uint32_t aStreamIdentifier,
                                                    std::uint32_t aIncrement, bool aOpenStream) {
    std::lock_guard lock(FLock);
    if (AddWindowIncrementLocked(aStreamIdentifier, aIncrement, aOpenStream)) {
        SendPendingLocked();
    }
}

bool TqvtHTTP2_Write_Data_Frames::ForgetStream(std::uint32_t aStreamIdentifier) {
    std::lock_guard lock(FLock);
    // Queued frames still need the window, and EraseLocked lets it go after the one that ends the
    // stream. True is also returned for a stream that had no window.
    if (std::any_of(FItems.begin(), FItems.end(), [aStreamIdentifier](const auto& item) {
            return item->StreamIdentifier() == aStreamIdentifier;
        })) {
        return false;
    }
    FStreamWindows.erase(aStreamIdentifier);
    return true;
}

void TqvtHTTP2_Write_Data_Frames::SetInitialWindowSize(std::uint32_t aValue) {
    std::lock_guard lock(FLock);
    ApplyInitialWindowSizeLocked(aValue);
    // An initial window of 0 cannot raise any stream's window, so there is nothing to release.
    if (aValue > 0) SendPendingLocked();
}

void TqvtHTTP2_Write_Data_Frames::ApplyInitialWindowSize(std::uint32_t aValue) {
    std::lock_guard lock(FLock);
    ApplyInitialWindowSizeLocked(aValue);
}

void TqvtHTTP2_Write_Data_Frames::ApplyInitialWindowSizeLocked(std::uint32_t aValue) {
    // The difference is signed: going from 65535 to 1000 gives -64535, and a stream with 500 bytes
    // left drops to -64035. It sends no payload until updates bring it above 0. The connection
    // window is not touched by this setting.
    const std::int64_t delta =
        static_cast<std::int64_t>(aValue) - static_cast<std::int64_t>(FInitialWindowSize);
    // RFC 7540 §6.9.2: a change that takes any window beyond 2^31-1 is a
    // connection FLOW_CONTROL_ERROR. Check all before changing any.
    std::vector<std::int64_t> updated;
    updated.reserve(FStreamWindows.size());
    for (const auto& entry : FStreamWindows) {
        updated.push_back(detail::AddWindowIncrement(entry.second, delta, h2errGO_AWAY, 0));
    }
    // The map is walked again in the same key order with the lock still held, so each computed
    // value meets the entry it came from.
    std::size_t at = 0;
    for (auto& entry : FStreamWindows)
        entry.second = updated[at++];
    FInitialWindowSize = aValue;
}

std::size_t TqvtHTTP2_Write_Data_Frames::TakeWindow(std::uint32_t aStreamIdentifier,
                                                    std::size_t aWanted, bool aEndStream) {
    std::lock_guard lock(FLock);
    // Bytes written directly would overtake DATA already queued for the stream, so the caller gets
    // nothing and must queue its body behind them.
    if (std::any_of(FItems.begin(), FItems.end(), [aStreamIdentifier](const auto& item) {
            return item->StreamIdentifier() == aStreamIdentifier;
        })) {
        return 0;
    }
    const auto window = FStreamWindows.try_emplace(aStreamIdentifier, FInitialWindowSize).first;
    // Example: 100000 bytes wanted, 65535 open on the stream and 40000 on the connection. The
    // caller gets 40000, leaving 25535 and 0. Raising a negative window to 0 first matters because
    // the conversion to an unsigned size would turn it into a huge allowance.
    const std::int64_t open =
        std::max<std::int64_t>(0, std::min(window->second, FConnectionWindowSize));
    const std::size_t taken = std::min(aWanted, static_cast<std::size_t>(open));
    // The windows are charged here, before the caller writes, so it must send exactly what it took
    // and must not charge those bytes again through the queue.
    window->second -= static_cast<std::int64_t>(taken);
    FConnectionWindowSize -= static_cast<std::int64_t>(taken);
    // A stream that has ended sends no more DATA (RFC 7540 §5.1).
    if (aEndStream && taken == aWanted) FStreamWindows.erase(window);
    return taken;
}

bool TqvtHTTP2_Write_Data_Frames::DropStream(std::uint32_t aStreamIdentifier) {
    std::lock_guard lock(FLock);
    bool dropped = false;
    for (auto it = FItems.begin(); it != FItems.end();) {
        if ((*it)->StreamIdentifier() == aStreamIdentifier) {
            it = EraseLocked(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    // EraseLocked releases the window only for a frame that ends the stream, so it is erased here
    // for the other cases too, including a stream with nothing queued.
    FStreamWindows.erase(aStreamIdentifier);
    // Only a dropped frame can have been holding others back.
    if (dropped) SendPendingLocked();
    return dropped;
}

std::uint32_t TqvtHTTP2_Write_Data_Frames::InitialWindowSize() const {
    std::lock_guard lock(FLock);
    return FInitialWindowSize;
}

std::int64_t TqvtHTTP2_Write_Data_Frames::ConnectionWindowSize() const {
    std::lock_guard lock(FLock);
    return FConnectionWindowSize;
}

std::optional<std::int64_t> TqvtHTTP2_Write_Data_Frames::StreamWindowSize(
    std::uint32_t aStream) const {
    std::lock_guard lock(FLock);
    auto found = FStreamWindows.find(aStream);
    // No value means no window is kept for the stream, which differs from a window of 0 or below,
    // where DATA is waiting or would have to wait.
    if (found == FStreamWindows.end()) return std::nullopt;
    return found->second;
}

std::size_t TqvtHTTP2_Write_Data_Frames::Count() const {
    std::lock_guard lock(FLock);
    return FItems.size();
}

std::size_t TqvtHTTP2_Write_Data_Frames::QueuedBytes() const {
    std::lock_guard lock(FLock);
    return FQueuedBytes;
}

std::size_t TqvtHTTP2_Write_Data_Frames::EndedStreams() const {
    std::lock_guard lock(FLock);
    // This total only grows and leaves out dropped frames, so a caller can compare two readings to
    // learn how many queued answers finished in between.
    return FEndedStreams;
}

}  // namespace qvt
