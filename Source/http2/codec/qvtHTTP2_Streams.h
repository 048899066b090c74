// The per-stream bookkeeping of an HTTP/2 engine without locks or I/O: the
// RFC 7540 §5.1 state machine, the identifier parity rule, window arithmetic,
// the content-length check and the request a stream carries. The locked
// stream list and the DATA send queue built on these live in http2/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http2/codec/qvtHTTP2_Classes.h"
#include "http2/codec/qvtHTTP2_Frame.h"
#include "http2/codec/qvtHTTP2_Types.h"

namespace qvt {

enum Th2StreamState : std::uint8_t {
    h2ssIdle,
    h2ssReservedLocal,
    h2ssReservedRemote,
    h2ssOpen,
    h2ssHalfClosedLocal,
    h2ssHalfClosedRemote,
    h2ssClosed
};

/// RFC 7540 §6.9.1: a flow-control window never exceeds 2^31-1.
inline constexpr std::int64_t H2MaxWindowSize = 2147483647;
/// The window every stream and the connection start with (RFC 7540 §6.9.2).
inline constexpr std::uint32_t H2DefaultWindowSize = 65535;

/**
 * What a request carries: a value holder that the client fills and the
 * pushed-stream bookkeeping copies. Header texts are kept as given.
 */
class TqvtHTTP2Request {
public:
    using TDateTime = std::chrono::system_clock::time_point;

    /// Copies every property, the custom headers and the cookies.
    void Assign(const TqvtHTTP2Request& Source) { *this = Source; }

    /// Appends the line name "=" value.
    void AddCookie(const std::string& aName, const std::string& aValue);
    void ClearCookies() { Cookies.clear(); }
    /// The cookies as name "=" value joined by ";" (no blank).
    [[nodiscard]] std::string GetCookiesHeader() const;

    std::string Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    std::string UserAgent = "Mozilla/5.0 (Teslowen 4.4.6)";
    std::vector<std::string> CustomHeaders;
    bool BasicAuthentication = false;
    bool BearerAuthentication = false;
    std::string AcceptCharSet, AcceptEncoding, AcceptLanguage, BearerToken, CacheControl, CharSet,
        Connection, ContentDisposition, ContentType, ContentVersion, ETag, From, Host, ID, Password,
        Referer, TransferEncoding, URL, Username;
    TDateTime Date{}, Expires{}, LastModified{};
    Th2Methods Method = h2meHead;
    std::vector<std::string> Cookies;  // name "=" value lines
};

/**
 * One stream as its engine has seen it. `AddFrame` applies a received frame:
 * state, identifier parity, then the frame's own effect. Raises
 * `TqvtHTTP2Exception`; the state may already have moved when the later
 * checks fail (the connection is then answered with GOAWAY or the stream
 * reset). One thread at a time: the reading thread, or under the owning
 * list's lock.
 */
class TqvtHTTP2_StreamResponse {
public:
    explicit TqvtHTTP2_StreamResponse(std::uint32_t aStreamIdentifier,
                                      std::uint32_t aWindowSize = H2DefaultWindowSize,
                                      Th2StreamState aStreamState = h2ssIdle);
    virtual ~TqvtHTTP2_StreamResponse() = default;
    TqvtHTTP2_StreamResponse(const TqvtHTTP2_StreamResponse&) = delete;
    TqvtHTTP2_StreamResponse& operator=(const TqvtHTTP2_StreamResponse&) = delete;

    /// The key of the stream in its list: the identifier in decimal.
    [[nodiscard]] std::string ID() const { return std::to_string(FStreamIdentifier); }

    /// Applies a received frame of `aFrameType`; `aFrame` is not owned and
    /// must outlive its use as `Frame_Headers`, `Frame_Data` or `Frame_PushPromise`.
    void AddFrame(Th2FrameType aFrameType, TqvtHTTP2_Frame_Base* aFrame);

    /// Raises PROTOCOL_ERROR when a "content-length" header disagrees with
    /// the length of the DATA payload held (0 without DATA).
    void CheckContentLength() const;

    [[nodiscard]] std::uint32_t StreamIdentifier() const { return FStreamIdentifier; }
    [[nodiscard]] Th2StreamState StreamState() const { return FStreamState; }
    [[nodiscard]] std::int64_t WindowSize() const { return FWindowSize; }
    [[nodiscard]] bool IsConcurrent() const;
    /// Ends the stream from our side (its response is done or it was reset).
    void Close() { FStreamState = h2ssClosed; }

    /// The request, created on first use.
    TqvtHTTP2Request& Request();
    [[nodiscard]] bool HasRequest() const { return FHasRequest; }

    TqvtHTTP2_Frame_Headers* Frame_Headers = nullptr;          // not owned
    TqvtHTTP2_Frame_Data* Frame_Data = nullptr;                // not owned
    TqvtHTTP2_Frame_PushPromise* Frame_PushPromise = nullptr;  // not owned

protected:
    virtual void UpdateStreamState(Th2FrameType aFrameType, const TqvtHTTP2_Frame_Base& aFrame);
    virtual void CheckStreamIdentifier(Th2FrameType aFrameType, const TqvtHTTP2_Frame_Base& aFrame);

private:
    std::uint32_t FStreamIdentifier;
    Th2StreamState FStreamState;
    std::int64_t FWindowSize;
    // Taken when the frame arrives: the reader may reuse its frame objects.
    bool FEndHeadersSeen = false;
    bool FPushPromiseSeen = false;
    bool FHasRequest = false;
    TqvtHTTP2Request FRequest;
};

namespace detail {

/// The END_STREAM flag of a DATA or HEADERS frame; false for any other.
[[nodiscard]] bool FrameEndStream(const TqvtHTTP2_Frame_Base& aFrame);

/**
 * RFC 7540 §5.1: the state a stream in `state` moves to when it receives a
 * frame of `type`. Raises `TqvtHTTP2Exception` (PROTOCOL_ERROR or
 * STREAM_CLOSED, GOAWAY, the stream) for a frame the state does not accept.
 */
[[nodiscard]] Th2StreamState NextStreamState(Th2StreamState state, Th2FrameType type,
                                             bool endStream, std::uint32_t streamIdentifier);

/**
 * RFC 7540 §5.1.1: clients open odd streams, servers push even ones. Checks
 * a received frame's identifier by the role of the engine; PRIORITY,
 * RST_STREAM, CONTINUATION, acknowledgments, a server's WINDOW_UPDATEs
 * (its pushed streams are even) and (with `pushPromiseSeen`) DATA and
 * HEADERS of a promised stream are not checked. Raises
 * PROTOCOL_ERROR, GOAWAY.
 */
void CheckStreamIdentifierParity(Th2FrameRole role, Th2FrameType type,
                                 std::uint32_t streamIdentifier, bool ack, bool pushPromiseSeen);

/**
 * `window` raised by `increment`; above 2^31-1 raises FLOW_CONTROL_ERROR
 * answered as `response` on `streamIdentifier`.
 */
[[nodiscard]] std::int64_t AddWindowIncrement(std::int64_t window, std::int64_t increment,
                                              Th2ErrorResponse response,
                                              std::uint32_t streamIdentifier);

/**
 * The number in the first "content-length=" line of `headers` (at most 10
 * characters after "=", blanks trimmed, 0 when not a number); -1 without
 * such a line.
 */
[[nodiscard]] std::int64_t ContentLengthOf(const std::vector<std::string>& headers);

}  // namespace detail
}  // namespace qvt
