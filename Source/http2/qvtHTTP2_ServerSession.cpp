#include "http2/qvtHTTP2_ServerSession.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace qvt {

namespace {
constexpr char ServerHeader[] = "server: Teslowen 4.4.6";
constexpr std::uint32_t SettingsHeaderTableSize = 1U << 1;
constexpr std::uint32_t SettingsEnablePush = 1U << 2;
constexpr std::uint32_t SettingsInitialWindowSize = 1U << 4;
}  // namespace

TqvtHTTP2_ServerSession::TqvtHTTP2_ServerSession() {
    using namespace std::placeholders;
    TqvtHTTP2_Frame& read = FHTTP2FrameRead;
    // The reading engine's own frames are its WINDOW_UPDATEs: they must
    // leave, or the peer stalls once its first 64 KiB are sent.
    read.OnWriteBytes = std::bind(&TqvtHTTP2_ServerSession::OnHTTP2WriteBytesEvent, this, _1, _2);
    FHTTP2FrameWrite.OnWriteBytes =
        std::bind(&TqvtHTTP2_ServerSession::OnHTTP2WriteBytesEvent, this, _1, _2);
    FHTTP2FrameWrite.Frame_PushPromise().OnRequestPromisedStreamId =
        std::bind(&TqvtHTTP2_ServerSession::OnHTTP2RequestPromisedStreamIdEvent, this, _1);
    read.OnReadFrameSettings =
        std::bind(&TqvtHTTP2_ServerSession::OnHTTP2FrameSettingsEvent, this, _1, _2);
    read.OnReadFramePing = std::bind(&TqvtHTTP2_ServerSession::OnHTTP2FramePingEvent, this, _1, _2);
    read.OnReadFrameWindowUpdate =
        std::bind(&TqvtHTTP2_ServerSession::OnHTTP2FrameWindowUpdateEvent, this, _1, _2);
    read.OnReadFrameHeaders =
        std::bind(&TqvtHTTP2_ServerSession::OnHTTP2FrameHeadersEvent, this, _1, _2);
    read.OnReadFrameData = std::bind(&TqvtHTTP2_ServerSession::OnHTTP2FrameDataEvent, this, _1, _2);
    read.OnReadFramePriority =
        std::bind(&TqvtHTTP2_ServerSession::OnHTTP2FramePriorityEvent, this, _1, _2);
    read.OnReadFramePushPromise =
        std::bind(&TqvtHTTP2_ServerSession::OnHTTP2FramePushPromiseEvent, this, _1, _2);
    read.OnReadFrameGoAway =
        std::bind(&TqvtHTTP2_ServerSession::OnHTTP2FrameGoAwayEvent, this, _1, _2);
    read.OnReadFrameContinuation =
        std::bind(&TqvtHTTP2_ServerSession::OnHTTP2FrameContinuationEvent, this, _1, _2);
    read.OnReadFrameRSTStream =
        std::bind(&TqvtHTTP2_ServerSession::OnHTTP2FrameRSTStreamEvent, this, _1, _2);
    read.OnReadStreamResponse =
        std::bind(&TqvtHTTP2_ServerSession::OnHTTP2StreamResponseEvent, this, _1, _2);
    read.OnStreamError = [this](TqvtHTTP2_Frame*, const TqvtHTTP2Exception& e) {
        DoHTTP2ResetStream(e.StreamIdentifier(), e.ErrorCode());
    };
}

void TqvtHTTP2_ServerSession::OnHTTP2WriteBytesEvent(TqvtHTTP2_Frame* /*Sender*/,
                                                     std::string_view aBytes) {
    std::lock_guard lock(FWriteLock);
    if (!OnWriteBytes) return;
    if (FWriteBatchDepth == 0 || FWriteBatchThread != std::this_thread::get_id()) {
        // Another thread's frame (a ping, a close) does not wait for the
        // read step: what the step held goes first, in order.
        FlushWriteBatchLocked();
        OnWriteBytes(aBytes);
        return;
    }
    if (FWriteBatch.size() + aBytes.size() > MaxWriteBatch) {
        FlushWriteBatchLocked();
        // A batch of the frame writer's own is as large: no copy for it.
        if (aBytes.size() >= MaxWriteBatch) {
            OnWriteBytes(aBytes);
            return;
        }
    }
    if (FWriteBatch.empty() && FWriteBatch.capacity() < MaxWriteBatch / 4) {
        // A step that writes much frames into the storage the thread kept
        // from its last such step, not into memory fresh from the system.
        std::string& spare = SpareWriteBatch();
        if (spare.capacity() > FWriteBatch.capacity()) FWriteBatch.swap(spare);
    }
    FWriteBatch.append(aBytes);
}

std::string& TqvtHTTP2_ServerSession::SpareWriteBatch() {
    thread_local std::string spare;
    return spare;
}

void TqvtHTTP2_ServerSession::FlushWriteBatchLocked() {
    if (FWriteBatch.empty()) return;
    std::string bytes;
    bytes.swap(FWriteBatch);
    OnWriteBytes(bytes);
    // The storage stays for the rest of the step: freeing it and growing a
    // new one for each batch cost more than the frames (the heap given back
    // to the system, then faulted in again).
    bytes.clear();
    if (FWriteBatch.capacity() < bytes.capacity()) FWriteBatch.swap(bytes);
}

void TqvtHTTP2_ServerSession::ReleaseWriteBatchLocked() {
    // A small buffer is kept for the next step; a large one goes to the
    // thread, whose next step of any connection takes it, so an idle
    // connection holds little.
    if (FWriteBatch.capacity() <= MaxWriteBatch / 4) return;
    std::string& spare = SpareWriteBatch();
    FWriteBatch.clear();
    if (FWriteBatch.capacity() <= 2 * MaxWriteBatch && spare.capacity() < FWriteBatch.capacity()) {
        spare.swap(FWriteBatch);
    }
    std::string().swap(FWriteBatch);
}

TqvtHTTP2_ServerSession::TWriteBatch::TWriteBatch(TqvtHTTP2_ServerSession& aSession)
    : FSession(aSession) {
    std::lock_guard lock(FSession.FWriteLock);
    if (FSession.FWriteBatchDepth++ == 0) FSession.FWriteBatchThread = std::this_thread::get_id();
}

TqvtHTTP2_ServerSession::TWriteBatch::~TWriteBatch() {
    std::lock_guard lock(FSession.FWriteLock);
    if (--FSession.FWriteBatchDepth > 0) return;
    // Reached with frames held only when the step failed: what it answered
    // before still goes out, the failure being the caller's to report.
    try {
        FSession.FlushWriteBatchLocked();
    } catch (...) {
        FSession.FWriteBatch.clear();
    }
    FSession.ReleaseWriteBatchLocked();
}

void TqvtHTTP2_ServerSession::TWriteBatch::Flush() {
    std::lock_guard lock(FSession.FWriteLock);
    FSession.FlushWriteBatchLocked();
}

void TqvtHTTP2_ServerSession::OnHTTP2RequestPromisedStreamIdEvent(std::uint32_t& aPushPromisedId) {
    aPushPromisedId = FHTTP2FrameRead.StreamIdentifierCounter().GetNewIdentifier();
}

void TqvtHTTP2_ServerSession::DoHTTP2Start() {
    TqvtHTTP2_Frame_Settings& ours = FHTTP2FrameWrite.Frame_Settings();
    TqvtHTTP2_Frame& read = FHTTP2FrameRead;
    // The peer is told the limits that are enforced: the stream list
    // refuses streams past its bound and the decoder header lists past its
    // cap, whatever larger value the options name (RFC 7540 §6.5.2).
    ours.MaxConcurrentStreams = std::min<std::uint32_t>(
        ours.MaxConcurrentStreams, TqvtHTTP2_StreamResponses::DefaultMaxStreams);
    ours.MaxHeaderListSize = std::min(ours.MaxHeaderListSize, read.HPACK().MaxHeaderListSize());
    read.SetReadInitialWindowSize(ours.InitialWindowSize);
    read.SetMaxConcurrentStreams(ours.MaxConcurrentStreams);
    read.SetMaxFrameSize(ours.MaxFrameSize);
    read.HPACK().SetDynamicTableSizeLimit(ours.HeaderTableSize);
    read.HPACK().SetMaxHeaderListSize(ours.MaxHeaderListSize);
    ours.ACK = false;
    FHTTP2FrameWrite.WriteBytes(h2ftSETTINGS);
}

void TqvtHTTP2_ServerSession::DoHTTP2ReadData(std::string_view aBytes) {
    if (FClosed) return;
    // The answers to every request of this delivery leave in one write.
    TWriteBatch batch(*this);
    ReadDataBatched(aBytes);
    batch.Flush();
}

void TqvtHTTP2_ServerSession::ReadDataBatched(std::string_view aBytes) {
    try {
        if (!FPrefaceChecked) {
            // The preface, then the type of the first frame, are checked
            // before any frame is read (RFC 7540 §3.5).
            FPending.append(aBytes);
            const std::size_t have = std::min(FPending.size(), H2ClientPreface.size());
            if (FPending.compare(0, have, H2ClientPreface, 0, have) != 0) {
                RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2BadPreface);
            }
            if (FPending.size() < H2ClientPreface.size() + 4) return;
            if (FPending[H2ClientPreface.size() + 3] != static_cast<char>(h2ftSETTINGS)) {
                RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2FirstFrameSettings);
            }
            FPrefaceChecked = true;
            const std::string frames = FPending.substr(H2ClientPreface.size());
            FPending.clear();
            FPending.shrink_to_fit();
            FHTTP2FrameRead.ReadBytes(frames);
        } else {
            FHTTP2FrameRead.ReadBytes(aBytes);
        }
        ServeReadyRequests();
    } catch (const TqvtHTTP2Exception& e) {
        if (e.ErrorResponse() == h2errRST_STREAM && e.StreamIdentifier() != 0) {
            DoHTTP2ResetStream(e.StreamIdentifier(), e.ErrorCode());
            ServeReadyRequests();
            return;
        }
        // The requests read before the failure are answered, as the
        // GOAWAY's last stream tells the peer.
        try {
            if (e.ErrorCode() != h2erENHANCE_YOUR_CALM) ServeReadyRequests();
        } catch (const TqvtHTTP2Exception&) {
        }
        FReadyRequests.clear();
        DoHTTP2GoAway(e.ErrorCode(), std::string());
    } catch (...) {
        FReadyRequests.clear();
        throw;
    }
}

void TqvtHTTP2_ServerSession::ServeReadyRequests() {
    if (FReadyRequests.empty()) return;
    std::vector<TqvtHTTP2_Frame::TStream> ready;
    ready.swap(FReadyRequests);
    // A handler that answers closes its stream; the headers and body it was
    // given stay readable until it returns.
    TqvtHTTP2_Frame& read = FHTTP2FrameRead;
    read.HoldClosedItems();
    struct TRelease {
        TqvtHTTP2_Frame& Engine;
        ~TRelease() { Engine.ReleaseClosedItems(); }
    } release{read};
    for (const TqvtHTTP2_Frame::TStream& stream : ready) {
        if (FClosed.load()) break;
        // Reset meanwhile, by the peer or by a check: nobody waits for it.
        if (!stream->IsConcurrent() || !stream->Frame_Headers) continue;
        const std::string_view body =
            stream->Frame_Data ? std::string_view(stream->Frame_Data->Data) : std::string_view();
        try {
            FOnHTTP2Request(*this, stream->Frame_Headers->Headers, body, stream->StreamIdentifier(),
                            0);
        } catch (const TqvtHTTP2Exception& e) {
            if (e.ErrorResponse() != h2errRST_STREAM || e.StreamIdentifier() == 0) throw;
            DoHTTP2ResetStream(e.StreamIdentifier(), e.ErrorCode());
        }
    }
}

void TqvtHTTP2_ServerSession::NoteEarlyReset() {
    // Answers that finished give back what resets took.
    std::size_t finished = 0;
    {
        std::lock_guard lock(FWriteLock);
        const std::size_t ended = FHTTP2FrameWrite.WriteDataFrames().EndedStreams();
        finished = FStreamsFinished + (ended - FQueueEndedStreamsSeen);
        FStreamsFinished = 0;
        FQueueEndedStreamsSeen = ended;
    }
    FEarlyResetsLeft = static_cast<std::uint32_t>(
        std::min<std::size_t>(MaxEarlyResets, FEarlyResetsLeft + finished));
    if (FEarlyResetsLeft == 0) RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, MsgH2RapidReset);
    --FEarlyResetsLeft;
}

void TqvtHTTP2_ServerSession::CheckSettingsFirst() {
    if (!FSettingsReceived) RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2FirstFrameSettings);
}

void TqvtHTTP2_ServerSession::OnHTTP2FrameSettingsEvent(TqvtHTTP2_Frame* /*Sender*/,
                                                        TqvtHTTP2_Frame_Settings& aFrame) {
    FSettingsReceived = true;
    if (aFrame.ACK) {
        FSettingsSent = true;
        return;
    }
    std::lock_guard lock(FWriteLock);
    // The ACK leaves first: the peer counts a changed setting as applied
    // once it has the ACK, and DATA that the new window releases must not
    // reach it before (RFC 7540 §6.5.3).
    TqvtHTTP2_Frame_Settings& ours = FHTTP2FrameWrite.Frame_Settings();
    ours.ACK = true;
    FHTTP2FrameWrite.WriteBytes(h2ftSETTINGS);
    ours.ACK = false;
    const std::uint32_t present = FHTTP2FrameRead.LastSettingsPresent();
    // Only the settings the frame names change: one left out keeps the
    // value it had.
    if ((present & SettingsHeaderTableSize) != 0) {
        TqvtHTTP2_HPACK& encoder = FHTTP2FrameWrite.HPACK();
        encoder.SetDynamicTableSizeLimit(aFrame.HeaderTableSize);
        if (encoder.DynamicTableSize() > aFrame.HeaderTableSize) {
            encoder.SetDynamicTableSize(aFrame.HeaderTableSize);
        }
    }
    if ((present & SettingsEnablePush) != 0) FPeerEnablePush = aFrame.EnablePush;
    if ((present & SettingsInitialWindowSize) != 0) {
        FHTTP2FrameWrite.SetWriteDataFramesInitialWindowSize(aFrame.InitialWindowSize);
    }
}

void TqvtHTTP2_ServerSession::OnHTTP2FramePingEvent(TqvtHTTP2_Frame* /*Sender*/,
                                                    TqvtHTTP2_Frame_Ping& aFrame) {
    CheckSettingsFirst();
    if (aFrame.ACK) return;
    std::lock_guard lock(FWriteLock);
    TqvtHTTP2_Frame_Ping& pong = FHTTP2FrameWrite.Frame_Ping();
    pong.ACK = true;
    pong.SetPayLoad(aFrame.PayLoad);
    FHTTP2FrameWrite.WriteBytes(h2ftPING);
}

void TqvtHTTP2_ServerSession::OnHTTP2FrameWindowUpdateEvent(TqvtHTTP2_Frame* /*Sender*/,
                                                            TqvtHTTP2_Frame_WindowUpdate& aFrame) {
    CheckSettingsFirst();
    // The send queue writes under its own lock: the session's write lock is
    // always taken first, by every path that may send queued DATA.
    std::lock_guard lock(FWriteLock);
    // A stream still open here has its answer to come: its credit is kept
    // for it. One that is over keeps only the window its queued DATA has.
    const std::uint32_t id = aFrame.StreamIdentifier();
    const TqvtHTTP2_Frame::TStream stream =
        id != 0 ? FHTTP2FrameRead.GetStreamResponse(id) : TqvtHTTP2_Frame::TStream();
    const bool open = stream && stream->StreamState() != h2ssClosed;
    FHTTP2FrameWrite.WriteDataFrames().ApplyWindowUpdate(id, aFrame.WindowSizeIncrement, open);
}

void TqvtHTTP2_ServerSession::OnHTTP2FrameHeadersEvent(TqvtHTTP2_Frame* /*Sender*/,
                                                       TqvtHTTP2_Frame_Headers& aFrame) {
    CheckSettingsFirst();
    // GOAWAY names the last stream whose request reached us.
    if (aFrame.StreamIdentifier() > FLastStreamProcessed.load()) {
        FLastStreamProcessed.store(aFrame.StreamIdentifier());
    }
}

void TqvtHTTP2_ServerSession::OnHTTP2FrameDataEvent(TqvtHTTP2_Frame* /*Sender*/,
                                                    TqvtHTTP2_Frame_Data& /*aFrame*/) {
    CheckSettingsFirst();
}

void TqvtHTTP2_ServerSession::OnHTTP2FramePriorityEvent(TqvtHTTP2_Frame* /*Sender*/,
                                                        TqvtHTTP2_Frame_Priority& /*aFrame*/) {
    CheckSettingsFirst();
}

void TqvtHTTP2_ServerSession::OnHTTP2FramePushPromiseEvent(
    TqvtHTTP2_Frame* /*Sender*/, TqvtHTTP2_Frame_PushPromise& /*aFrame*/) {
    CheckSettingsFirst();
}

void TqvtHTTP2_ServerSession::OnHTTP2FrameGoAwayEvent(TqvtHTTP2_Frame* /*Sender*/,
                                                      TqvtHTTP2_Frame_GoAway& /*aFrame*/) {
    // The peer opens no more streams; those open are still answered.
    CheckSettingsFirst();
}

void TqvtHTTP2_ServerSession::OnHTTP2FrameContinuationEvent(
    TqvtHTTP2_Frame* /*Sender*/, TqvtHTTP2_Frame_Continuation& /*aFrame*/) {}

void TqvtHTTP2_ServerSession::OnHTTP2FrameRSTStreamEvent(TqvtHTTP2_Frame* /*Sender*/,
                                                         TqvtHTTP2_Frame_RSTStream& aFrame) {
    const std::uint32_t id = aFrame.StreamIdentifier();
    // A request of this delivery not yet answered: it never will be.
    const bool unanswered = std::any_of(
        FReadyRequests.rbegin(), FReadyRequests.rend(),
        [id](const TqvtHTTP2_Frame::TStream& s) { return s->StreamIdentifier() == id; });
    bool dropped = false;
    {
        // Nothing more is sent on a stream the peer reset (RFC 7540 §6.4).
        std::lock_guard lock(FWriteLock);
        dropped = FHTTP2FrameWrite.DropWriteDataFrames(id);
    }
    if (unanswered || dropped) NoteEarlyReset();
}

void TqvtHTTP2_ServerSession::OnHTTP2StreamResponseEvent(TqvtHTTP2_Frame* /*Sender*/,
                                                         const TqvtHTTP2_Frame::TStream& aStream) {
    // Raised once the delivery is read (ServeReadyRequests): a reset that
    // follows in the same delivery costs no answer.
    if (!FOnHTTP2Request || !aStream->Frame_Headers) return;
    FReadyRequests.push_back(aStream);
}

void TqvtHTTP2_ServerSession::DoHTTP2Request(std::uint32_t aStreamIdentifier) {
    if (!FOnHTTP2Request || FClosed.load()) return;
    // A promise the peer has reset is not served.
    const TqvtHTTP2_Frame::TStream stream = FHTTP2FrameRead.GetStreamResponse(aStreamIdentifier);
    if (!stream || !stream->IsConcurrent()) return;
    FOnHTTP2Request(*this, {":method=GET", ":path=" + stream->Request().URL}, {}, 0,
                    aStreamIdentifier);
}

void TqvtHTTP2_ServerSession::DoAfterReadData() {
    if (FHTTP2PushPromiseSending || FHTTP2PushPromisePendingRequests.empty()) return;
    FHTTP2PushPromiseSending = true;
    struct TDone {
        bool& Flag;
        ~TDone() { Flag = false; }
    } done{FHTTP2PushPromiseSending};
    TWriteBatch batch(*this);
    while (!FClosed.load() && !FHTTP2PushPromisePendingRequests.empty()) {
        const std::uint32_t promised = FHTTP2PushPromisePendingRequests.front();
        FHTTP2PushPromisePendingRequests.pop_front();
        DoHTTP2Request(promised);
    }
    batch.Flush();
}

void TqvtHTTP2_ServerSession::FinishStream(std::uint32_t aStreamIdentifier) {
    // The exchange is over on our side: the stream stops counting against
    // the peer's concurrency and what was gathered for it goes.
    FHTTP2FrameRead.CloseStream(aStreamIdentifier);
    std::lock_guard lock(FWriteLock);
    // Nothing of it left to send: the answer is done.
    if (FHTTP2FrameWrite.WriteDataFrames().ForgetStream(aStreamIdentifier)) ++FStreamsFinished;
}

void TqvtHTTP2_ServerSession::DoHTTP2WriteResponse(const TqvtHTTP2ResponseInfo& aResponse,
                                                   std::uint32_t aStreamIdentifierRequest,
                                                   std::uint32_t aStreamIdentifierPush) {
    const std::uint32_t stream =
        aStreamIdentifierPush > 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
    const bool body = !aResponse.ContentText.empty();
    std::vector<std::string> lines;
    lines.reserve(aResponse.RawHeaders.size() + 2);
    lines.push_back(":status: " + std::to_string(aResponse.ResponseNo));
    lines.insert(lines.end(), aResponse.RawHeaders.begin(), aResponse.RawHeaders.end());
    lines.emplace_back(ServerHeader);
    {
        // HEADERS and the first DATA of one response leave as one batch.
        std::lock_guard lock(FWriteLock);
        WriteHeadersLocked(lines, !body, stream);
        for (const std::string& path : aResponse.PushPaths) {
            if (DoHTTP2PushPromise(path, aResponse.Authority, aStreamIdentifierRequest) == 0) break;
        }
        if (body) WriteResponseBodyLocked(aResponse.ContentText, stream, aStreamIdentifierRequest);
    }
    FinishStream(stream);
}

void TqvtHTTP2_ServerSession::WriteResponseBodyLocked(std::string_view aBody,
                                                      std::uint32_t aStreamIdentifier,
                                                      std::uint32_t aStreamIdentifierRequest) {
    // What the windows allow now is framed straight from the caller's
    // text; only the rest is copied into the send queue, to wait.
    const std::size_t direct =
        FHTTP2FrameWrite.WriteDataFrames().TakeWindow(aStreamIdentifier, aBody.size(), true);
    TqvtHTTP2_Frame_Data& data = FHTTP2FrameWrite.Frame_Data();
    if (direct > 0) {
        // A frame object of its own: the writer's keeps its write offset.
        TqvtHTTP2_Frame_Data writer(h2frServerWrite);
        writer.OnWriteBytes = data.OnWriteBytes;
        const bool whole = direct == aBody.size();
        (void)writer.WriteFrame(h2ftDATA, whole ? H2FlagEndStream : 0, 0, aStreamIdentifier,
                                aBody.substr(0, direct), static_cast<std::uint32_t>(direct));
        if (whole) return;
    }
    data.Clear();
    data.ClearFlags();
    data.SetStreamIdentifier(aStreamIdentifier);
    data.StreamIdentifierRequest = aStreamIdentifierRequest;
    data.Data.assign(aBody.substr(direct));
    data.EndStream = true;
    FHTTP2FrameWrite.WriteBytes(h2ftDATA);
    data.Data.clear();
}

void TqvtHTTP2_ServerSession::DoHTTP2WriteResponseStream(std::string_view aContent,
                                                         const std::string& aContentType,
                                                         std::uint32_t aStreamIdentifier) {
    // The answer of every served file: its lines are written over the ones
    // of the answer before, so they cost no allocation once the connection
    // has answered one request.
    const bool body = !aContent.empty();
    {
        std::lock_guard lock(FWriteLock);
        std::vector<std::string>& lines = FAnswerLines;
        lines.resize(4);
        lines[0].assign(":status: 200");
        lines[1].assign("cache-control: no-cache");
        lines[2].assign("content-type: ").append(aContentType);
        lines[3].assign(ServerHeader);
        WriteHeadersLocked(lines, !body, aStreamIdentifier);
        if (body) WriteResponseBodyLocked(aContent, aStreamIdentifier, aStreamIdentifier);
    }
    FinishStream(aStreamIdentifier);
}

void TqvtHTTP2_ServerSession::DoHTTP2WriteResponseText(std::string_view aText,
                                                       const std::string& aContentType,
                                                       std::uint32_t aStreamIdentifier) {
    DoHTTP2WriteResponseStream(aText, aContentType, aStreamIdentifier);
}

void TqvtHTTP2_ServerSession::DoHTTP2WriteStatus(int aStatus, std::uint32_t aStreamIdentifier) {
    {
        std::lock_guard lock(FWriteLock);
        WriteHeadersLocked({":status: " + std::to_string(aStatus), ServerHeader}, true,
                           aStreamIdentifier);
    }
    FinishStream(aStreamIdentifier);
}

void TqvtHTTP2_ServerSession::DoHTTP2WriteRedirect(const std::string& aLocation,
                                                   std::uint32_t aStreamIdentifier) {
    {
        std::lock_guard lock(FWriteLock);
        WriteHeadersLocked({":status: 302", "location: " + aLocation, ServerHeader}, true,
                           aStreamIdentifier);
    }
    FinishStream(aStreamIdentifier);
}

void TqvtHTTP2_ServerSession::WriteHeadersLocked(std::vector<std::string>&& aHeaders,
                                                 bool aEndStream, std::uint32_t aStreamIdentifier) {
    WriteHeadersLocked(aHeaders, aEndStream, aStreamIdentifier);
}

void TqvtHTTP2_ServerSession::WriteHeadersLocked(std::vector<std::string>& aHeaders,
                                                 bool aEndStream, std::uint32_t aStreamIdentifier) {
    TqvtHTTP2_Frame_Headers& headers = FHTTP2FrameWrite.Frame_Headers();
    headers.Clear();
    headers.ClearFlags();
    headers.EndHeaders = true;
    headers.EndStream = aEndStream;
    headers.SetStreamIdentifier(aStreamIdentifier);
    // The frame borrows the caller's lines and gives them back, written or not.
    headers.Headers.swap(aHeaders);
    struct TGiveBack {
        std::vector<std::string>& Lines;
        std::vector<std::string>& Borrowed;
        ~TGiveBack() { Lines.swap(Borrowed); }
    } giveBack{headers.Headers, aHeaders};
    FHTTP2FrameWrite.WriteBytes(h2ftHEADERS);
}

void TqvtHTTP2_ServerSession::DoHTTP2ResetStream(std::uint32_t aStreamIdentifier,
                                                 Th2ErrorCodes aErrorCode) {
    FHTTP2FrameRead.ResetStream(aStreamIdentifier);
    std::lock_guard lock(FWriteLock);
    FHTTP2FrameWrite.DropWriteDataFrames(aStreamIdentifier);
    TqvtHTTP2_Frame_RSTStream& reset = FHTTP2FrameWrite.Frame_RSTStream();
    reset.SetStreamIdentifier(aStreamIdentifier);
    reset.ErrorCode = aErrorCode;
    FHTTP2FrameWrite.WriteBytes(h2ftRST_STREAM);
}

void TqvtHTTP2_ServerSession::DoHTTP2Ping(const TqvtHTTP2PingPayload& aPayLoad) {
    if (FClosed.load()) return;
    std::lock_guard lock(FWriteLock);
    TqvtHTTP2_Frame_Ping& ping = FHTTP2FrameWrite.Frame_Ping();
    ping.ACK = false;
    ping.SetPayLoad(aPayLoad);
    FHTTP2FrameWrite.WriteBytes(h2ftPING);
}

std::uint32_t TqvtHTTP2_ServerSession::DoHTTP2PushPromise(const std::string& aPath,
                                                          const std::string& aAuthority,
                                                          std::uint32_t aStreamIdentifier) {
    if (FClosed.load() || !FPeerEnablePush) return 0;
    // RFC 7540 §8.2.1: promised only on a request stream the peer still
    // waits on, and before the response that names the pushed file.
    const TqvtHTTP2_Frame::TStream request = FHTTP2FrameRead.GetStreamResponse(aStreamIdentifier);
    if (!request || !request->IsConcurrent()) return 0;
    std::uint32_t promised = 0;
    {
        std::lock_guard lock(FWriteLock);
        TqvtHTTP2_Frame_PushPromise& promise = FHTTP2FrameWrite.Frame_PushPromise();
        promise.Clear();
        promise.ClearFlags();
        promise.EndHeaders = true;
        promise.Headers = {":method: GET", ":scheme: https", ":authority: " + aAuthority,
                           ":path: " + aPath};
        promise.SetStreamIdentifier(aStreamIdentifier);
        // The promised stream comes from OnHTTP2RequestPromisedStreamIdEvent.
        FHTTP2FrameWrite.WriteBytes(h2ftPUSH_PROMISE);
        promised = promise.PromisedStreamid;
    }
    // The peer may send WINDOW_UPDATE, PRIORITY or RST_STREAM on it.
    TqvtHTTP2Request pushed;
    pushed.Method = h2meGet;
    pushed.URL = aPath;
    FHTTP2FrameRead.AddStreamRequest(promised, pushed);
    FHTTP2PushPromisePendingRequests.push_back(promised);
    return promised;
}

void TqvtHTTP2_ServerSession::DoHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aText) {
    if (FClosed.exchange(true)) return;
    {
        std::lock_guard lock(FWriteLock);
        TqvtHTTP2_Frame_GoAway& goAway = FHTTP2FrameWrite.Frame_GoAway();
        goAway.LastStreamid = FLastStreamProcessed;
        goAway.ErrorCode = aErrorCode;
        goAway.AdditionalDebugData = aText;
        FHTTP2FrameWrite.WriteBytes(h2ftGOAWAY);
        // Whatever a read step held back goes before the close.
        FlushWriteBatchLocked();
    }
    if (OnDisconnect) OnDisconnect();
}

}  // namespace qvt
