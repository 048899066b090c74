/*
 * Applies received frames to a single HTTP/2 stream and refuses those its history does not allow.
 * AddFrame is the way in: it moves the state, checks the identifier parity, then keeps a pointer
 * to the frame or adds to the send window. The rules themselves are free functions in detail that
 * hold no state and report a violation by raising, so the stream class only supplies its own
 * fields and stores the results. CheckContentLength belongs after the last DATA, because it
 * compares the announced length with the body held at that moment.
 */
#include "http2/codec/qvtHTTP2_Streams.h"

#include <cctype>
#include <string_view>

#include "core/codec/qvtWebSocket_Const.h"

namespace qvt {

// ---------------------------------------------------------------- request

void TqvtHTTP2Request::AddCookie(const std::string& aName, const std::string& aValue) {
    Cookies.push_back(aName + "=" + aValue);
}

std::string TqvtHTTP2Request::GetCookiesHeader() const {
    std::string header;
    for (const std::string& cookie : Cookies) {
        // The separator is written only once something precedes it: "a=1" and "b=2" give
        // "a=1;b=2", and no cookies give an empty string.
        if (!header.empty()) header += ';';
        header += cookie;
    }
    return header;
}

// ---------------------------------------------------------------- helpers

namespace detail {

namespace {
// Always answers with GOAWAY. The [[noreturn]] matters to the switch below: its cases end in this
// call without a break, so a version that returned would fall into the next state's rules.
[[noreturn]] void FailState(Th2ErrorCodes code, const char* message,
                            std::uint32_t streamIdentifier) {
    RaiseHTTP2Error(code, message, h2errGO_AWAY, streamIdentifier);
}
}  // namespace

bool FrameEndStream(const TqvtHTTP2_Frame_Base& aFrame) {
    // The flag lives in the concrete frame classes, so the base reference is probed for the two
    // types that carry it; a frame of another class counts as not ending the stream.
    if (const auto* data = dynamic_cast<const TqvtHTTP2_Frame_Data*>(&aFrame)) {
        return data->EndStream;
    }
    if (const auto* headers = dynamic_cast<const TqvtHTTP2_Frame_Headers*>(&aFrame)) {
        return headers->EndStream;
    }
    return false;
}

// Computes the next state without storing it; the caller keeps the result. A request with a body
// goes idle to open on HEADERS without END_STREAM, then to half-closed (remote) on the DATA that
// carries END_STREAM. One more DATA there raises STREAM_CLOSED.
Th2StreamState NextStreamState(Th2StreamState state, Th2FrameType type, bool endStream,
                               std::uint32_t streamIdentifier) {
    // PRIORITY is accepted in every state but idle; RST_STREAM closes any
    // stream that has left idle and is not yet closed.
    switch (state) {
        case h2ssIdle:
            if (type == h2ftHEADERS) return endStream ? h2ssHalfClosedRemote : h2ssOpen;
            if (type == h2ftPUSH_PROMISE) return h2ssReservedRemote;
            FailState(h2erPROTOCOL_ERROR, MsgH2IdleStream, streamIdentifier);
        case h2ssReservedLocal:
            if (type == h2ftPRIORITY || type == h2ftWINDOW_UPDATE) return state;
            if (type == h2ftRST_STREAM) return h2ssClosed;
            FailState(h2erPROTOCOL_ERROR, MsgH2ReservedLocalStream, streamIdentifier);
        case h2ssReservedRemote:
            if (type == h2ftHEADERS) return h2ssHalfClosedLocal;
            if (type == h2ftPRIORITY || type == h2ftWINDOW_UPDATE) return state;
            if (type == h2ftRST_STREAM) return h2ssClosed;
            FailState(h2erPROTOCOL_ERROR, MsgH2ReservedRemoteStream, streamIdentifier);
        case h2ssOpen:
            if (type == h2ftRST_STREAM) return h2ssClosed;
            if ((type == h2ftHEADERS || type == h2ftDATA) && endStream) return h2ssHalfClosedRemote;
            return state;
        case h2ssHalfClosedLocal:
            if (type == h2ftRST_STREAM) return h2ssClosed;
            // Our side has already finished here, so END_STREAM from the peer ends both directions
            // and the stream closes. In the open state the same flag only closes the remote half.
            if ((type == h2ftHEADERS || type == h2ftDATA) && endStream) return h2ssClosed;
            return state;
        case h2ssHalfClosedRemote:
            if (type == h2ftRST_STREAM) return h2ssClosed;
            if (type == h2ftPRIORITY || type == h2ftWINDOW_UPDATE || type == h2ftCONTINUATION) {
                return state;
            }
            FailState(h2erSTREAM_CLOSED, MsgH2HalfClosedRemoteStream, streamIdentifier);
        case h2ssClosed:
            if (type == h2ftPRIORITY) return state;
            FailState(h2erSTREAM_CLOSED, MsgH2ClosedStream, streamIdentifier);
    }
    // Reached only for a value outside the enumeration, since each case above returns or raises.
    return state;
}

// The exemptions come first, then one parity is demanded. A server reading HEADERS accepts stream
// 3 and refuses stream 4; a client reading a PUSH_PROMISE accepts promised stream 4 and refuses 3.
// The identifier passed for a PUSH_PROMISE must therefore be the promised stream, not the one the
// frame arrived on.
void CheckStreamIdentifierParity(Th2FrameRole role, Th2FrameType type,
                                 std::uint32_t streamIdentifier, bool ack, bool pushPromiseSeen) {
    if (type == h2ftPRIORITY || type == h2ftRST_STREAM || type == h2ftCONTINUATION) return;
    if ((type == h2ftSETTINGS || type == h2ftPING) && ack) return;
    if ((type == h2ftDATA || type == h2ftHEADERS) && pushPromiseSeen) return;
    // A server that pushed gets the peer's window for its even stream; the
    // state machine refuses one on a stream it never promised (idle).
    if (type == h2ftWINDOW_UPDATE && role == h2frServerRead) return;
    const bool reading = role == h2frClientRead || role == h2frServerRead;
    // A promised stream is opened by the server (even); every other stream
    // a frame arrives on was opened by the client (odd).
    const bool wantOdd = (type == h2ftPUSH_PROMISE) ? !reading : reading;
    const bool isOdd = (streamIdentifier & 1U) != 0;
    if (wantOdd && !isOdd) RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2StreamIdentifierEven);
    if (!wantOdd && isOdd) RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2StreamIdentifierOdd);
}

std::int64_t AddWindowIncrement(std::int64_t window, std::int64_t increment,
                                Th2ErrorResponse response, std::uint32_t streamIdentifier) {
    // The sum is made in 64 bits, so it can pass the limit without wrapping and be compared
    // afterwards. From 65535 an increment of 2147418112 lands exactly on 2147483647 and is
    // accepted; one more raises.
    const std::int64_t result = window + increment;
    // RFC 7540 §6.9.1: a window above 2^31-1 is a FLOW_CONTROL_ERROR.
    if (result > H2MaxWindowSize) {
        RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, MsgH2WindowIncrementExceeded, response,
                        streamIdentifier);
    }
    return result;
}

std::int64_t ContentLengthOf(const std::vector<std::string>& headers) {
    static constexpr std::string_view Prefix = "content-length=";
    for (const std::string& line : headers) {
        // A line shorter than the prefix simply compares unequal. The match is case sensitive, so
        // the header name has to be in lower case.
        if (line.compare(0, Prefix.size(), Prefix) != 0) continue;
        // The cut to 10 characters comes before the trimming, so leading blanks use up part of the
        // 10. For "content-length= 42" the view is " 42", trimmed to "42", and the loop computes
        // 4, then 4 * 10 + 2 = 42.
        std::string_view value = std::string_view(line).substr(Prefix.size(), 10);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ')
            value.remove_suffix(1);
        if (value.empty()) return 0;
        std::int64_t number = 0;  // at most 10 digits: no overflow
        for (const char c : value) {
            // A sign or any other non-digit gives 0, not -1: the header then counts as present and
            // announces an empty body. The cast is needed because std::isdigit is undefined for
            // negative char values.
            if (std::isdigit(static_cast<unsigned char>(c)) == 0) return 0;
            number = number * 10 + (c - '0');
        }
        return number;
    }
    return -1;
}

}  // namespace detail

// ---------------------------------------------------------------- stream

TqvtHTTP2_StreamResponse::TqvtHTTP2_StreamResponse(std::uint32_t aStreamIdentifier,
                                                   std::uint32_t aWindowSize,
                                                   Th2StreamState aStreamState)
    : FStreamIdentifier(aStreamIdentifier), FStreamState(aStreamState), FWindowSize(aWindowSize) {}

// Idle, reserved and closed streams do not count. The engine also uses this as its gate for
// gathering DATA.
bool TqvtHTTP2_StreamResponse::IsConcurrent() const {
    return FStreamState == h2ssOpen || FStreamState == h2ssHalfClosedLocal ||
           FStreamState == h2ssHalfClosedRemote;
}

TqvtHTTP2Request& TqvtHTTP2_StreamResponse::Request() {
    // The flag is set by the call itself, even when the caller only reads, so HasRequest has to be
    // asked before this method.
    FHasRequest = true;
    return FRequest;
}

void TqvtHTTP2_StreamResponse::UpdateStreamState(Th2FrameType aFrameType,
                                                 const TqvtHTTP2_Frame_Base& aFrame) {
    // Identifier 0 names the connection, which has no stream state to move.
    if (aFrame.StreamIdentifier() == 0) return;
    FStreamState = detail::NextStreamState(FStreamState, aFrameType, detail::FrameEndStream(aFrame),
                                           aFrame.StreamIdentifier());
}

void TqvtHTTP2_StreamResponse::CheckStreamIdentifier(Th2FrameType aFrameType,
                                                     const TqvtHTTP2_Frame_Base& aFrame) {
    if (aFrame.StreamIdentifier() == 0) return;
    // Only SETTINGS and PING have an acknowledge flag; for other frames it stays false and the
    // parity rule applies in full.
    bool ack = false;
    if (const auto* settings = dynamic_cast<const TqvtHTTP2_Frame_Settings*>(&aFrame)) {
        ack = settings->ACK;
    } else if (const auto* ping = dynamic_cast<const TqvtHTTP2_Frame_Ping*>(&aFrame)) {
        ack = ping->ACK;
    }
    detail::CheckStreamIdentifierParity(aFrame.FrameRole(), aFrameType, aFrame.StreamIdentifier(),
                                        ack, FPushPromiseSeen);
}

// The two checks run before any pointer is stored, so a frame they refuse is never kept. A null
// frame is ignored without touching the state.
void TqvtHTTP2_StreamResponse::AddFrame(Th2FrameType aFrameType, TqvtHTTP2_Frame_Base* aFrame) {
    if (aFrame == nullptr) return;
    UpdateStreamState(aFrameType, *aFrame);
    CheckStreamIdentifier(aFrameType, *aFrame);
    switch (aFrameType) {
        case h2ftDATA:
            Frame_Data = dynamic_cast<TqvtHTTP2_Frame_Data*>(aFrame);
            break;
        case h2ftHEADERS: {
            auto* headers = dynamic_cast<TqvtHTTP2_Frame_Headers*>(aFrame);
            // A second HEADERS with END_HEADERS is refused before the assignment below, so
            // Frame_Headers still points at the first. The test uses the remembered flag because
            // the earlier frame object may be gone by now.
            if (headers != nullptr && headers->EndHeaders && FEndHeadersSeen) {
                RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2HeadersAfterEndHeaders, h2errGO_AWAY,
                                FStreamIdentifier);
            }
            Frame_Headers = headers;
            if (headers != nullptr && headers->EndHeaders) FEndHeadersSeen = true;
            break;
        }
        case h2ftPUSH_PROMISE:
            Frame_PushPromise = dynamic_cast<TqvtHTTP2_Frame_PushPromise*>(aFrame);
            FPushPromiseSeen = true;
            break;
        case h2ftWINDOW_UPDATE:
            if (Frame_Headers != nullptr) {
                if (const auto* update =
                        dynamic_cast<const TqvtHTTP2_Frame_WindowUpdate*>(aFrame)) {
                    // An overflow here is answered with RST_STREAM, so it costs only this stream,
                    // while state and repeated-HEADERS errors end the connection.
                    FWindowSize =
                        detail::AddWindowIncrement(FWindowSize, update->WindowSizeIncrement,
                                                   h2errRST_STREAM, FStreamIdentifier);
                }
            }
            break;
        default:
            break;
    }
}

void TqvtHTTP2_StreamResponse::CheckContentLength() const {
    if (Frame_Headers == nullptr) return;
    const std::int64_t expected = detail::ContentLengthOf(Frame_Headers->Headers);
    // -1 means that no length was announced, so there is nothing to compare. With
    // "content-length=5" and 3 bytes held the check raises; with 5 bytes, or with
    // "content-length=0" and no DATA, it passes.
    if (expected < 0) return;
    const std::int64_t actual =
        Frame_Data == nullptr ? 0 : static_cast<std::int64_t>(Frame_Data->Data.size());
    if (expected != actual) {
        RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2ContentLength, h2errGO_AWAY, FStreamIdentifier);
    }
}

}  // namespace qvt
