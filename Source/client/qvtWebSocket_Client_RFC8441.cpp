#include "client/qvtWebSocket_Client_RFC8441.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "http2/qvtHTTP2_ServerSession.h"
#include "net/qvtNet_Exception.h"

namespace qvt {

namespace {

constexpr std::uint32_t SettingsHeaderTableSize = 1U << 1;
constexpr std::uint32_t SettingsInitialWindowSize = 1U << 4;

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

/// The value of `name` in "name=value" lines as the reading engine gives
/// them; repeated fields are joined with ", " (RFC 9110 §5.3).
std::string FieldValue(const std::vector<std::string>& lines, std::string_view name) {
    std::string joined;
    bool seen = false;
    for (const std::string& line : lines) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos ||
            detail::TrimBlanks(std::string_view(line).substr(0, equals)) != name)
            continue;
        if (seen) joined += ", ";
        joined += detail::TrimBlanks(std::string_view(line).substr(equals + 1));
        seen = true;
    }
    return joined;
}

}  // namespace

namespace detail {

std::vector<std::string> BuildRFC8441RequestLines(const TClientHandshakeRequest& request) {
    // The HTTP/1.1 request's checks and field values, carried over under
    // their HTTP/2 names; the key and the upgrade fields have no place here.
    const std::vector<std::string> http1 = BuildClientHandshakeRequest(request, std::string_view());
    std::vector<std::string> lines = {":method = CONNECT", ":protocol = websocket",
                                      ":scheme = https", ":path = " + request.Parameters};
    for (std::size_t i = 1; i < http1.size(); ++i) {
        const std::string_view line = http1[i];
        const std::size_t colon = line.find(':');
        const std::string name = Lower(line.substr(0, colon));
        const std::string_view value = detail::TrimBlanks(line.substr(colon + 1));
        if (name == "upgrade" || name == "connection" || name == "sec-websocket-key") continue;
        if (name == "host") {
            lines.push_back(":authority = " + std::string(value));
        } else if (name == "origin" && request.Origin.empty()) {
            // RFC 6454: an origin is scheme, host and (unless the scheme's
            // default) port; the stream is always "https".
            std::string origin = "https://";
            const bool literal =
                request.Host.find(':') != std::string::npos && !request.Host.starts_with('[');
            origin += literal ? "[" + request.Host + "]" : request.Host;
            if (request.Port != 443) origin += ":" + std::to_string(request.Port);
            lines.push_back("origin = " + origin);
        } else if (name == "sec-websocket-version") {
            lines.push_back("sec-webSocket-version = " + std::string(value));
        } else {
            lines.push_back(name + " = " + std::string(value));
        }
    }
    return lines;
}

std::vector<std::string> RFC8441HeaderFields(const std::vector<std::string>& lines) {
    std::vector<std::string> fields;
    fields.reserve(lines.size());
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            throw TqvtWSException(MsgInvalidHeaderValue);
        }
        // A pseudo-header's own colon is part of its name.
        const std::size_t split = line.find_first_of("=:", 1);
        const std::string_view name = detail::TrimBlanks(std::string_view(line).substr(0, split));
        if (name.empty() || name == ":") throw TqvtWSException(MsgInvalidHeaderValue);
        const std::string_view value =
            split == std::string::npos
                ? std::string_view()
                : detail::TrimBlanks(std::string_view(line).substr(split + 1));
        fields.push_back(std::string(name) + ": " + std::string(value));
    }
    return fields;
}

}  // namespace detail

TqvtRFC8441Stream::TqvtRFC8441Stream() {
    // The reading engine's own frames are its WINDOW_UPDATEs: they must
    // leave, or the server stalls once its first 64 KiB are sent.
    FRead.OnWriteBytes = [this](TqvtHTTP2_Frame*, std::string_view bytes) {
        if (State() != TState::Ended) WriteOut(bytes);
    };
    FWrite.OnWriteBytes = [this](TqvtHTTP2_Frame*, std::string_view bytes) { WriteOut(bytes); };
    FRead.OnReadFrameSettings = [this](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_Settings& frame) {
        OnSettings(frame);
    };
    FRead.OnReadFramePing = [this](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_Ping& frame) {
        OnPing(frame);
    };
    FRead.OnReadFrameWindowUpdate = [this](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_WindowUpdate& frame) {
        StopIfEnded();
        // Credit for our stream may come before its first DATA (with the
        // answer, or even before it): kept while the stream is open, or
        // our messages would be held to the initial window.
        const std::uint32_t id = frame.StreamIdentifier();
        const TqvtHTTP2_Frame::TStream stream =
            id != 0 ? FRead.GetStreamResponse(id) : TqvtHTTP2_Frame::TStream();
        const bool open = stream && stream->StreamState() != h2ssClosed;
        // The send queue writes under its own lock, always taken after ours.
        std::lock_guard lock(FWriteLock);
        FWrite.SetWriteDataFramesWindowSize(id, frame.WindowSizeIncrement, open);
    };
    FRead.OnReadFrameHeaders = [this](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_Headers& frame) {
        OnHeaders(frame);
    };
    FRead.OnReadStreamResponseFragment =
        [this](TqvtHTTP2_Frame*, const TqvtHTTP2_Frame::TStream& stream, std::string_view bytes) {
            const auto* data = stream->Frame_Data;
            TakeData(stream->StreamIdentifier(), bytes, data != nullptr && data->EndStream);
        };
    FRead.OnReadFrameRSTStream = [this](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_RSTStream& frame) {
        OnReset(frame);
    };
    FRead.OnReadFrameGoAway = [this](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_GoAway& frame) {
        OnGoAway(frame);
    };
    FRead.OnReadFramePushPromise = [this](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_PushPromise&) {
        StopIfEnded();
        // RFC 7540 §8.2: our SETTINGS turned push off.
        RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgRFC8441InvalidFrameType);
    };
    FRead.OnStreamError = [this](TqvtHTTP2_Frame*, const TqvtHTTP2Exception& e) {
        StopIfEnded();
        std::lock_guard lock(FWriteLock);
        FWrite.DropWriteDataFrames(e.StreamIdentifier());
        TqvtHTTP2_Frame_RSTStream& reset = FWrite.Frame_RSTStream();
        reset.SetStreamIdentifier(e.StreamIdentifier());
        reset.ErrorCode = e.ErrorCode();
        FWrite.WriteBytes(h2ftRST_STREAM);
        if (e.StreamIdentifier() != FStreamIdentifier) return;
        // Our one stream is gone by the server's fault: reported, not taken
        // for an orderly end.
        FState = TState::Ended;
        throw TqvtWSException(detail::FormatText(MsgRFC8441ProtocolError, e.what()));
    };
}

void TqvtRFC8441Stream::WriteOut(std::string_view aBytes) {
    std::lock_guard lock(FWriteLock);
    if (OnWriteBytes) OnWriteBytes(aBytes);
}

TqvtRFC8441Stream::TState TqvtRFC8441Stream::State() const {
    std::lock_guard lock(FWriteLock);
    return FState;
}

void TqvtRFC8441Stream::SetState(TState aState) {
    std::lock_guard lock(FWriteLock);
    FState = aState;
}

std::size_t TqvtRFC8441Stream::QueuedBytes() {
    return FWrite.WriteDataFrames().QueuedBytes();
}

void TqvtRFC8441Stream::Start() {
    std::lock_guard lock(FWriteLock);
    WriteOut(H2ClientPreface);
    TqvtHTTP2_Frame_Settings& ours = FWrite.Frame_Settings();
    ours.ACK = false;
    // Nothing but the one stream we open: the server must not push.
    ours.EnablePush = false;
    FWrite.WriteBytes(h2ftSETTINGS);
}

void TqvtRFC8441Stream::StopIfEnded() const {
    if (State() == TState::Ended) throw TStopReading();
}

void TqvtRFC8441Stream::Feed(std::string_view aBytes) {
    // Once the stream has ended (a GOAWAY either way, or the stream over),
    // nothing more is read: neither later deliveries nor the rest of this
    // one, whose frames the engine may still hold.
    if (State() == TState::Ended) return;
    try {
        FRead.ReadBytes(aBytes);
    } catch (const TStopReading&) {
        return;
    } catch (const TqvtHTTP2Exception& e) {
        // A connection error ends the connection, and is reported: the
        // server broke the protocol, which is no orderly end. What the
        // engine finds after the end belongs to nobody.
        std::lock_guard lock(FWriteLock);
        if (FState == TState::Ended) return;
        WriteGoAwayLocked(e.ErrorCode());
        const bool connecting = FState != TState::Open;
        FState = TState::Ended;
        // Before the answer only the frames that lead to it have a place.
        // (A frame refused by its header check is not recorded: the last
        // frame is then one read before, which had its place.)
        const Th2FrameType type = FRead.LastFrame().FrameType;
        const bool expected = type != h2ftDATA && type != h2ftPUSH_PROMISE &&
                              e.what() != std::string_view(MsgRFC8441InvalidFrameType);
        throw TqvtWSException(connecting && !expected
                                  ? std::string(MsgRFC8441InvalidFrameType)
                                  : detail::FormatText(MsgRFC8441ProtocolError, e.what()));
    } catch (const TqvtWSException&) {
        std::lock_guard lock(FWriteLock);
        WriteGoAwayLocked(h2erCONNECT_ERROR);
        FState = TState::Ended;
        throw;
    }
}

void TqvtRFC8441Stream::RefuseBeforeAnswer() {
    if (State() != TState::Open) throw TqvtWSException(MsgRFC8441InvalidFrameType);
}

void TqvtRFC8441Stream::OnSettings(const TqvtHTTP2_Frame_Settings& aFrame) {
    StopIfEnded();
    if (aFrame.ACK) return;
    const bool first = State() == TState::AwaitingSettings;
    if (first && !aFrame.EnableConnectProtocol) {
        throw EqvtRFC8441ConnectNotEnabled();
    }
    {
        std::lock_guard lock(FWriteLock);
        // The ACK leaves first: the server counts a changed setting as
        // applied once it has the ACK (RFC 7540 §6.5.3).
        TqvtHTTP2_Frame_Settings& ours = FWrite.Frame_Settings();
        ours.ACK = true;
        FWrite.WriteBytes(h2ftSETTINGS);
        ours.ACK = false;
        const std::uint32_t present = FRead.LastSettingsPresent();
        // Only the settings the frame names change.
        if ((present & SettingsHeaderTableSize) != 0) {
            TqvtHTTP2_HPACK& encoder = FWrite.HPACK();
            encoder.SetDynamicTableSizeLimit(aFrame.HeaderTableSize);
            if (encoder.DynamicTableSize() > aFrame.HeaderTableSize) {
                encoder.SetDynamicTableSize(aFrame.HeaderTableSize);
            }
        }
        if ((present & SettingsInitialWindowSize) != 0) {
            FWrite.SetWriteDataFramesInitialWindowSize(aFrame.InitialWindowSize);
        }
    }
    if (first && OnConnectEnabled) OnConnectEnabled();
}

void TqvtRFC8441Stream::OnPing(const TqvtHTTP2_Frame_Ping& aFrame) {
    StopIfEnded();
    if (aFrame.ACK) return;
    std::lock_guard lock(FWriteLock);
    TqvtHTTP2_Frame_Ping& pong = FWrite.Frame_Ping();
    pong.ACK = true;
    pong.SetPayLoad(aFrame.PayLoad);
    FWrite.WriteBytes(h2ftPING);
}

void TqvtRFC8441Stream::SendRequest(const std::vector<std::string>& aLines) {
    std::vector<std::string> fields = detail::RFC8441HeaderFields(aLines);
    std::lock_guard lock(FWriteLock);
    if (FState != TState::AwaitingSettings) return;
    TqvtHTTP2_Frame_Headers& headers = FWrite.Frame_Headers();
    headers.Clear();
    headers.ClearFlags();
    headers.EndHeaders = true;
    // The stream stays open: it carries the WebSocket bytes afterwards.
    headers.EndStream = false;
    headers.Headers = std::move(fields);
    headers.SetStreamIdentifier(0);
    FWrite.WriteBytes(h2ftHEADERS);
    FStreamIdentifier = headers.StreamIdentifier();
    // The reading side knows the stream as open from here, so whatever the
    // server sends on it before its answer meets an open stream.
    (void)FRead.AddStreamRequest(FStreamIdentifier, TqvtHTTP2Request());
    FState = TState::AwaitingAnswer;
}

void TqvtRFC8441Stream::OnHeaders(const TqvtHTTP2_Frame_Headers& aFrame) {
    StopIfEnded();
    const TState state = State();
    if (aFrame.StreamIdentifier() != FStreamIdentifier || state == TState::AwaitingSettings) {
        // Only our one stream exists; the server opens none.
        RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgRFC8441InvalidFrameType);
    }
    if (state == TState::AwaitingAnswer) {
        if (aFrame.Status() != 200) throw TqvtWSException(MsgRFC8441StatusNot200);
        FAnswer = aFrame.Headers;
        FProtocol = FieldValue(FAnswer, "sec-websocket-protocol");
        FExtensions = FieldValue(FAnswer, "sec-websocket-extensions");
        SetState(aFrame.EndStream ? TState::Ended : TState::Open);
        return;
    }
    // Trailers: the server has finished the stream.
    if (aFrame.EndStream) SetState(TState::Ended);
}

void TqvtRFC8441Stream::TakeData(std::uint32_t aStreamIdentifier, std::string_view aBytes,
                                 bool aEndStream) {
    StopIfEnded();
    RefuseBeforeAnswer();
    if (aStreamIdentifier != FStreamIdentifier) return;
    if (OnData) OnData(aBytes);
    // The bytes are the WebSocket reader's now; the engine keeps no copy.
    FRead.DropReadBody(aStreamIdentifier);
    if (aEndStream) SetState(TState::Ended);
}

void TqvtRFC8441Stream::OnReset(const TqvtHTTP2_Frame_RSTStream& aFrame) {
    StopIfEnded();
    if (aFrame.StreamIdentifier() != FStreamIdentifier) return;
    {
        std::lock_guard lock(FWriteLock);
        FWrite.DropWriteDataFrames(FStreamIdentifier);
    }
    const bool connecting = State() != TState::Open;
    SetState(TState::Ended);
    if (connecting)
        throw TqvtWSException(detail::FormatText(MsgRFC8441StreamReset, aFrame.ErrorCode));
}

void TqvtRFC8441Stream::OnGoAway(const TqvtHTTP2_Frame_GoAway& aFrame) {
    StopIfEnded();
    const bool connecting = State() != TState::Open;
    std::lock_guard lock(FWriteLock);
    // The server reads nothing more of ours; nothing answers a GOAWAY.
    FGoAwaySent = true;
    FState = TState::Ended;
    // An orderly end once open is the stream's end; a failure is reported
    // with its code.
    if (connecting || aFrame.ErrorCode != h2erNO_ERROR) {
        throw TqvtWSException(detail::FormatText(MsgRFC8441GoAway, aFrame.ErrorCode));
    }
}

void TqvtRFC8441Stream::WriteData(std::string_view aBytes) {
    std::lock_guard lock(FWriteLock);
    if (FState != TState::Open || FEndSent) throw EqvtClosedSocket();
    if (WaitingAfter(aBytes.size()) > MaxWaitingBytes) FailWrite();
    try {
        WriteDataLocked(aBytes, false);
    } catch (const TqvtHTTP2Exception&) {
        FailWrite();
    }
}

std::size_t TqvtRFC8441Stream::WaitingAfter(std::size_t aSize) const {
    const TqvtHTTP2_Write_Data_Frames& queue = FWrite.WriteDataFrames();
    const std::size_t queued = queue.QueuedBytes();
    std::int64_t open = 0;
    if (queued == 0) {
        const std::int64_t stream =
            queue.StreamWindowSize(FStreamIdentifier).value_or(queue.InitialWindowSize());
        open = std::max<std::int64_t>(0, std::min(stream, queue.ConnectionWindowSize()));
    }
    const std::size_t total = queued + aSize;
    return total > static_cast<std::size_t>(open) ? total - static_cast<std::size_t>(open) : 0;
}

void TqvtRFC8441Stream::FailWrite() {
    // Part of a WebSocket frame may be out already: the stream cannot go
    // on, so it is reset and nothing of it is held any longer.
    FWrite.DropWriteDataFrames(FStreamIdentifier);
    TqvtHTTP2_Frame_RSTStream& reset = FWrite.Frame_RSTStream();
    reset.SetStreamIdentifier(FStreamIdentifier);
    reset.ErrorCode = h2erCANCEL;
    FWrite.WriteBytes(h2ftRST_STREAM);
    FState = TState::Ended;
    throw TqvtWSException(MsgH2SendQueueFull);
}

void TqvtRFC8441Stream::EndStream() {
    std::lock_guard lock(FWriteLock);
    if (FState != TState::Open || FEndSent) return;
    FEndSent = true;
    // Queued behind the DATA still waiting for the windows: it ends them.
    WriteDataLocked(std::string_view(), true);
}

void TqvtRFC8441Stream::WriteDataLocked(std::string_view aBytes, bool aEndStream) {
    TqvtHTTP2_Frame_Data& data = FWrite.Frame_Data();
    data.Clear();
    data.ClearFlags();
    data.SetStreamIdentifier(FStreamIdentifier);
    data.StreamIdentifierRequest = FStreamIdentifier;
    data.Data.assign(aBytes);
    data.EndStream = aEndStream;
    FWrite.WriteBytes(h2ftDATA);
    data.Data.clear();
}

void TqvtRFC8441Stream::Finish() {
    std::lock_guard lock(FWriteLock);
    EndStream();
    WriteGoAwayLocked(h2erNO_ERROR);
    FState = TState::Ended;
}

void TqvtRFC8441Stream::WriteGoAwayLocked(Th2ErrorCodes aErrorCode) {
    if (FGoAwaySent) return;
    FGoAwaySent = true;
    TqvtHTTP2_Frame_GoAway& goAway = FWrite.Frame_GoAway();
    // The server opens no streams, so none of its was processed.
    goAway.LastStreamid = 0;
    goAway.ErrorCode = aErrorCode;
    goAway.AdditionalDebugData.clear();
    FWrite.WriteBytes(h2ftGOAWAY);
}

}  // namespace qvt
