/*
 * Carries RFC 6455, Hixie-76, event-stream and raw TCP traffic for one connection over a socket
 * handler. Received bytes go from ReadData through DoReadStep to the reader for the current
 * transport and framing, whose results come back as events, pong answers or a disconnect. Outgoing
 * data starts in DoWriteData, which picks the form, and ends in WriteBytes, which hands it to the
 * handler; RFC 6455 frames are written under the main lock. The base class reaches the socket
 * through calls that TqvtWSConnection_Indy implements. Atomic flags let at most one close frame
 * leave, however many paths end the connection.
 */
#include "core/qvtWebSocket_Classes_Indy.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_Hixie76.h"
#include "core/codec/qvtWebSocket_MessageReader.h"
#include "core/codec/qvtWebSocket_RawTCP.h"
#include "core/codec/qvtWebSocket_UTF8.h"
#include "core/qvtBase_Memory.h"
#include "net/qvtNet_Exception.h"
#include "net/qvtNet_IOHandler.h"

namespace qvt {

namespace {

constexpr char CRLF[] = "\r\n";
constexpr char ServerLine[] = "Server: Teslowen 4.4.6";

constexpr char SSEHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";
// A text that already starts with one of these field names goes out as it is.
constexpr const char* SSEFieldMasks[] = {"data:*", "retry:*", "event:*", "id:*"};
// Starts with a field name from the list above, so WriteSSEText adds no second "data: " in front;
// the ping's own text lands in the data line.
constexpr char SSEPingPrefix[] = "event: Ping\ndata: ";

/// Transports that carry RFC 6455 control frames.
bool IsWebSocketTransport(TwsTransport transport) {
    // Decides three things: whether DoPing sends a ping frame, whether DoClose sends a close
    // frame, and whether Close begins with that frame or ends the socket at once.
    return transport == trpRFC6455 || transport == trpFlash || transport == trpRFC8441;
}

// The result is a view of the caller's bytes, not a copy, so it must not outlive them.
std::string_view AsText(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// Text handed to `OnMessage` is UTF-8; ill-formed bytes become U+FFFD.
std::string AsUTF8Text(const std::string& bytes) {
    return IsValidUTF8(bytes) ? bytes : BytesToUTF8Text(bytes);
}

/// A caller's text inside a header line must not end that line.
void CheckHeaderValue(std::string_view value) {
    // A lone CR or a lone LF is refused as well. The callers check before they build the reply, so
    // a refused value leaves nothing half written on the wire.
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        throw TqvtWSException(MsgInvalidHeaderValue);
    }
}

/// The main lock, through the connection's (virtual) enter and leave.
class TMainLock {
public:
    explicit TMainLock(TqvtTCPConnection_Base& owner) : FOwner(owner) { FOwner.DoEnterCS(); }
    // Leaving in the destructor keeps enter and leave paired when a write or a frame builder
    // throws.
    ~TMainLock() { FOwner.DoLeaveCS(); }
    TMainLock(const TMainLock&) = delete;
    TMainLock& operator=(const TMainLock&) = delete;

private:
    TqvtTCPConnection_Base& FOwner;
};

}  // namespace

// --- reader events -------------------------------------------------------------

class TqvtWSConnection_Base_Indy::TReaderSink final : public detail::IMessageSink {
public:
    // Turns what the frame reader finds into calls on the connection. It keeps a plain reference,
    // which stays valid because the connection owns the sink through FReaders.
    explicit TReaderSink(TqvtWSConnection_Base_Indy& owner) : FOwner(owner) {}

    void OnMessage(const std::string& text) override {
        if (FOwner.OnMessage) FOwner.OnMessage(&FOwner, text);
    }
    void OnTextMessage(std::string& text) override {
        // The message becomes the connection's last received one without a
        // copy, as a binary one does.
        const auto received = FOwner.TakeMsgReceived(std::move(text));
        if (FOwner.OnMessage) FOwner.OnMessage(&FOwner, *received);
    }
    void OnBinary(std::string& data) override {
        // The message becomes the connection's last received one without a
        // copy; the reader reuses the buffer it gets back.
        std::string& received = FOwner.MsgBinaryReceived();
        received.swap(data);
        if (FOwner.OnBinary) FOwner.OnBinary(&FOwner, received);
    }
    void OnFragmented(const std::string& data, TOpcode opCode, bool continuation) override {
        if (FOwner.OnFragmented) FOwner.OnFragmented(&FOwner, data, opCode, continuation);
    }
    // The frame arrives already encoded, so SendPong writes it unchanged under the main lock and
    // no frame writer takes part.
    void OnSend(const std::string& frame) override { FOwner.SendPong(frame); }
    void OnPong(const std::string& payload) override { FOwner.ReceivePong(payload); }
    void OnClose(std::uint16_t code, const std::string& reason) override {
        FOwner.ReceiveClose(code, reason);
    }
    void OnProtocolError(TWsError error) override {
        // With RaiseDisconnectExceptions set and a text that is not empty, DoDisconnect throws out
        // of this callback, after the peer has been disconnected.
        FOwner.DoDisconnect(ErrorText(error), CloseCodeOf(error));
    }

private:
    TqvtWSConnection_Base_Indy& FOwner;
};

// The reading state, made by Readers() on first use. Sink is declared before Frames, which is
// built with a reference to it, so it is constructed earlier and destroyed later.
struct TqvtWSConnection_Base_Indy::TReaders {
    explicit TReaders(TqvtWSConnection_Base_Indy& owner) : Sink(owner) {}

    TReaderSink Sink;
    std::unique_ptr<detail::TqvtWSMsg> Frames;  // RFC 6455
    std::unique_ptr<detail::THixie76Reader> Hixie76;
    std::unique_ptr<detail::TRawTCPReader> RawTCP;
    // When the last read pass that left large buffers ended (steady clock,
    // ms); 0: none waits to go back.
    std::int64_t QuietSince = 0;
    std::int32_t IdleReleaseDelay = DefaultIdleReleaseDelay;
};

TqvtWSConnection_Base_Indy::TReaders& TqvtWSConnection_Base_Indy::Readers() {
    if (!FReaders) FReaders = std::make_unique<TReaders>(*this);
    return *FReaders;
}

// --- the compression view ---------------------------------------------------------

bool TqvtWSConnection_Base_Indy::TCompression::Rsv1Allowed() const {
    // False without own extensions. That answer also sends SendData down its uncompressed path,
    // where frames are written without first being gathered in a string.
    TqvtWSExtensions* own = FOwner.OwnExtensions();
    return own != nullptr && detail::TExtensionsFrameCompression(*own).Rsv1Allowed();
}

void TqvtWSConnection_Base_Indy::TCompression::BeginMessage(bool compressed) {
    // Without own extensions nothing was negotiated: no message is compressed.
    if (TqvtWSExtensions* own = FOwner.OwnExtensions()) {
        detail::TExtensionsFrameCompression(*own).BeginMessage(compressed);
    }
}

bool TqvtWSConnection_Base_Indy::TCompression::CompressFrame(std::string& payload, bool firstFrame,
                                                             bool finalFrame) {
    return detail::TExtensionsFrameCompression(FOwner.Extensions())
        .CompressFrame(payload, firstFrame, finalFrame);
}

detail::TDecompressResult TqvtWSConnection_Base_Indy::TCompression::DecompressFrame(
    std::string& payload, bool firstFrame, bool finalFrame, std::size_t maxSize) {
    return detail::TExtensionsFrameCompression(FOwner.Extensions())
        .DecompressFrame(payload, firstFrame, finalFrame, maxSize);
}

// --- TqvtWSConnection_Base_Indy ---------------------------------------------------

TqvtWSConnection_Base_Indy::TqvtWSConnection_Base_Indy() {
    // Message buffers that a connection gives back must leave the process.
    ReturnLargeAllocationsToSystem();
}

// Defined here and not in the header because the owning pointer to TReaders can be destroyed only
// where that type is complete.
TqvtWSConnection_Base_Indy::~TqvtWSConnection_Base_Indy() = default;

void TqvtWSConnection_Base_Indy::SetMaskGenerator(TMaskGenerator generator) {
    TMainLock lock(*this);
    detail::TFrameWriter& writer = SideWriter(detail::TFrameSide::Client);
    // Assigns into the existing writer instead of making another, so references handed out by
    // SideWriter, such as the one a frame reader is built with, stay valid. The new value carries
    // no compression view, hence the call that follows.
    writer = detail::TFrameWriter(detail::TFrameSide::Client, std::move(generator));
    writer.SetCompression(&FCompression);
}

// Makes the writer of one side on first use and attaches the compression view. Both sides may
// exist on one connection: sending chooses by Masked(), reading by the mask it requires, and each
// gets its own writer.
detail::TFrameWriter& TqvtWSConnection_Base_Indy::SideWriter(detail::TFrameSide aSide) {
    const auto make = [this, aSide] {
        auto writer = std::make_unique<detail::TFrameWriter>(aSide);
        writer->SetCompression(&FCompression);
        return writer;
    };
    return aSide == detail::TFrameSide::Client ? FClientWriter.Get(make) : FServerWriter.Get(make);
}

detail::TFrameWriter& TqvtWSConnection_Base_Indy::Writer() {
    // Clients mask what they send (RFC 6455 section 5.3).
    return SideWriter(Masked() ? detail::TFrameSide::Client : detail::TFrameSide::Server);
}

std::size_t TqvtWSConnection_Base_Indy::PendingPings() const {
    const TqvtThreadListQueuePings* pings = FQueuePingList.Peek();
    return pings != nullptr ? pings->Count() : 0;
}

std::uint64_t TqvtWSConnection_Base_Indy::GetPayloadLength() const {
    // Reports 0 until the first RFC 6455 read step has made the frame reader.
    return FReaders && FReaders->Frames ? FReaders->Frames->GetPayloadLength() : 0;
}

// --- writing ---------------------------------------------------------------------

void TqvtWSConnection_Base_Indy::SendUnlocked(std::string_view bytes) {
    // One write call reaches the socket whole (the handler holds its send
    // lock throughout), so the bytes go out from where they lie, uncopied.
    WriteBytes(bytes);
}

// Lets the given builder fill one string and writes that string with a single call. An empty
// result writes nothing. A std::exception from the socket write leaves as TqvtWSException with the
// original text inside, while one from the builder keeps its type.
template <class Build>
void TqvtWSConnection_Base_Indy::SendFrames(Build&& build) {
    TMainLock lock(*this);
    // Built under the lock: the compression state follows the wire order.
    // Its failures (and the codec's refusals) pass unchanged.
    std::string frames;
    build(frames);
    if (frames.empty()) return;
    try {
        SendUnlocked(frames);
    } catch (const std::exception& e) {
        throw TqvtWSException(detail::FormatText(MsgErrorWritingMessage, e.what()));
    }
}

namespace {

// A frame up to this size is laid out on the stack and written with one call.
constexpr std::size_t StackPieceSize = 16 * 1024 + MaxFrameHeaderSize;
// Larger masked frames are masked and written in pieces of this size.
constexpr std::size_t SendPieceSize = 128 * 1024;

}  // namespace

// Takes one of two paths. If compression may be used, whole frames are built in a string, since a
// compressed payload's length must be known before its header can be written. Otherwise PlanData
// splits the message and each frame is written straight from the caller's bytes. The lock is held
// over the whole split, so no other locked write gets between the frames of one message.
void TqvtWSConnection_Base_Indy::SendData(std::string_view aPayload, TwsMessageType aType,
                                          std::int32_t aSize, TwsStreaming aStreaming) {
    const detail::IFrameCompression* compression = Writer().Compression();
    if (compression != nullptr && compression->Rsv1Allowed()) {
        SendFrames(
            [&](std::string& out) { Writer().WriteData(out, aPayload, aType, aSize, aStreaming); });
        return;
    }
    TMainLock lock(*this);
    try {
        detail::TFrameWriter::PlanData(
            aPayload, aType, aSize, aStreaming,
            [this](std::string_view payload, TOpcode opCode, bool notFinal) {
                SendFrameInPlace(payload, opCode, notFinal);
            });
    } catch (const std::exception& e) {
        throw TqvtWSException(detail::FormatText(MsgErrorWritingMessage, e.what()));
    }
}

// Writes one uncompressed frame while copying as little as it can. A payload of 5000 bytes goes
// out in one write, masked or not. An unmasked one of 100000 bytes takes two: the stack piece with
// the header, then the rest directly from the caller's memory. A masked one of 100000 bytes goes
// to SendMaskedPieces, because masking needs a copy of each byte.
void TqvtWSConnection_Base_Indy::SendFrameInPlace(std::string_view aPayload, TOpcode aOpCode,
                                                  bool aNotFinal) {
    const detail::TFrameWriter& writer = Writer();
    std::uint8_t header[MaxFrameHeaderSize];
    TMaskKey key{};
    // The payload has to be masked with the very key that this header announces, so the key is
    // kept for the copying steps below.
    const std::size_t headerSize =
        writer.WriteDataHeader(header, aOpCode, aNotFinal, aPayload.size(), key);
    const bool masked = writer.Masked();

    if (masked && headerSize + aPayload.size() > StackPieceSize) {
        SendMaskedPieces(std::string_view(reinterpret_cast<const char*>(header), headerSize),
                         aPayload, key);
        return;
    }
    // A masked frame fits the piece whole from here on.
    char piece[StackPieceSize];
    // The header travels with the first bytes, never in a packet of its own.
    const std::size_t position = std::min(aPayload.size(), StackPieceSize - headerSize);
    std::memcpy(piece, header, headerSize);
    if (masked) {
        MaskCopy(piece + headerSize, aPayload.data(), position, key);
    } else {
        std::memcpy(piece + headerSize, aPayload.data(), position);
    }
    SendUnlocked(std::string_view(piece, headerSize + position));
    // Unmasked bytes beyond the piece go out from where they lie.
    if (position < aPayload.size()) SendUnlocked(aPayload.substr(position));
}

// Masks and sends a large frame in several writes; the caller holds the main lock, which keeps the
// pieces together. A payload of 300000 bytes with a 14-byte header leaves as 14 + 131058 bytes,
// then 131072, then 37870. The caller's bytes are never changed, as masking goes into the piece
// buffer.
void TqvtWSConnection_Base_Indy::SendMaskedPieces(std::string_view aHeader,
                                                  std::string_view aPayload, const TMaskKey& aKey) {
    // The piece buffer is kept by each thread that sends large masked frames:
    // one made for every frame would cost fresh pages each time. A send
    // nested in another on the same thread (an intercept that writes) makes
    // its own.
    thread_local std::unique_ptr<char[]> tKept;
    thread_local bool tBusy = false;
    std::unique_ptr<char[]> own;
    char* piece = nullptr;
    const bool kept = !tBusy;
    if (kept) {
        // The buffer starts uninitialised, which is harmless because each write sends just the
        // bytes that were copied in before it.
        if (!tKept) tKept = std::make_unique_for_overwrite<char[]>(SendPieceSize);
        piece = tKept.get();
        tBusy = true;
    } else {
        own = std::make_unique_for_overwrite<char[]>(SendPieceSize);
        piece = own.get();
    }
    // Gives the kept buffer back even when a write throws; a flag left set would make each later
    // large frame on this thread allocate its own. A nested send has Kept false and leaves the
    // flag to the outer send that owns the buffer.
    struct TRelease {
        bool Kept;
        ~TRelease() {
            if (Kept) tBusy = false;
        }
    } release{kept};
    // The header travels with the first bytes, never in a packet of its own.
    std::size_t position = std::min(aPayload.size(), SendPieceSize - aHeader.size());
    std::memcpy(piece, aHeader.data(), aHeader.size());
    MaskCopy(piece + aHeader.size(), aPayload.data(), position, aKey);
    SendUnlocked(std::string_view(piece, aHeader.size() + position));
    while (position < aPayload.size()) {
        const std::size_t count = std::min(aPayload.size() - position, SendPieceSize);
        // The four key bytes repeat from the start of the payload, not of each piece, so the copy
        // must resume at the right key byte. After a first piece of 131058 bytes, 131058 & 3 is 2
        // and masking goes on with the third key byte.
        MaskCopy(piece, aPayload.data() + position, count, aKey, position & 3);
        SendUnlocked(std::string_view(piece, count));
        position += count;
    }
}

void TqvtWSConnection_Base_Indy::WriteFrameText(const std::string& aText, TOpcode aOpCode,
                                                bool aNotFinal) {
    // Writer() is asked inside the builder and so under the main lock, where SetMaskGenerator
    // cannot replace the client writer in the middle of a frame.
    SendFrames([&](std::string& out) { Writer().WriteFrame(out, aText, aOpCode, aNotFinal); });
}

void TqvtWSConnection_Base_Indy::WriteFrameStream(std::span<const std::byte> aStream,
                                                  TOpcode aOpCode, bool aNotFinal) {
    SendFrames(
        [&](std::string& out) { Writer().WriteFrame(out, AsText(aStream), aOpCode, aNotFinal); });
}

void TqvtWSConnection_Base_Indy::WriteFragmentsText(const std::string& aText, TOpcode aOpCode,
                                                    bool aContinue, std::int32_t aSize) {
    SendFrames(
        [&](std::string& out) { Writer().WriteFragments(out, aText, aOpCode, aContinue, aSize); });
}

void TqvtWSConnection_Base_Indy::WriteFragmentsStream(std::span<const std::byte> aStream,
                                                      TOpcode aOpCode, bool aContinue,
                                                      std::int32_t aSize) {
    SendFrames([&](std::string& out) {
        Writer().WriteFragments(out, AsText(aStream), aOpCode, aContinue, aSize);
    });
}

void TqvtWSConnection_Base_Indy::WriteHixie76Text(const std::string& aText, TOpcode aOpCode) {
    std::string frame;
    EncodeHixie76Text(aText, aOpCode, frame);
    // The encoder may leave the frame empty, and then nothing is written.
    if (!frame.empty()) SendUnlocked(frame);
}

void TqvtWSConnection_Base_Indy::WriteSSEText(const std::string& aText) {
    bool isField = false;
    for (const char* mask : SSEFieldMasks) {
        // One match is enough and the order of the masks does not matter. The text "hello" gets
        // the prefix and becomes "data: hello", while "retry: 500" is already a field and keeps
        // its form.
        isField = isField || MatchesMaskText(aText, mask);
    }
    std::string bytes = SSEHead;
    if (!isField) bytes += "data: ";
    bytes += aText;
    bytes += CRLF;
    SendUnlocked(bytes);
}

void TqvtWSConnection_Base_Indy::WriteRawTCPText(const std::string& aText) {
    SendUnlocked(aText);
}

void TqvtWSConnection_Base_Indy::WriteRawTCPStream(std::span<const std::byte> aStream) {
    SendUnlocked(AsText(aStream));
}

// The transport is looked at before the specification, because event streams and raw TCP carry no
// frames; aSize and aStreaming therefore matter for RFC 6455 alone. While Enabled() is false, the
// state in which ReadData still runs the handshake, the text is dropped without an error.
void TqvtWSConnection_Base_Indy::DoWriteData(const std::string& aText, std::int32_t aSize,
                                             TwsStreaming aStreaming) {
    if (!Enabled()) return;
    switch (Transport()) {
        case trpSSE:
            WriteSSEText(aText);
            return;
        case trpTCP:
            WriteRawTCPText(aText);
            return;
        default:
            break;
    }
    switch (Specification()) {
        case spHixie76:
            WriteHixie76Text(aText, opText);
            return;
        case spRFC6455:
            SendData(aText, mtText, aSize, aStreaming);
            return;
        default:
            return;
    }
}

void TqvtWSConnection_Base_Indy::DoWriteData(std::span<const std::byte> aStream, std::int32_t aSize,
                                             TwsStreaming aStreaming) {
    if (!Enabled()) return;
    switch (Transport()) {
        case trpTCP:
            WriteRawTCPStream(aStream);
            return;
        case trpSSE:
            // An event stream carries text lines only: a binary frame inside
            // it would corrupt the stream for the browser's reader.
            return;
        default:
            break;
    }
    // Other specifications, Hixie-76 included, have no binary form here: the call returns and the
    // data is dropped without an error.
    if (Specification() == spRFC6455) SendData(AsText(aStream), mtBinary, aSize, aStreaming);
}

void TqvtWSConnection_Base_Indy::DoPing(const std::string& aText) {
    TqvtWSConnection::DoPing(aText);
    const TwsTransport transport = Transport();
    if (IsWebSocketTransport(transport)) {
        // Recorded before the ping leaves, so that a quick pong finds it,
        // and taken back when it cannot leave (too long, or the write fails).
        auto& pings = FQueuePingList.Get();
        // The returned handle is what RemovePing takes below, so a failed ping is withdrawn by its
        // own entry and not by its text, which another ping may share.
        const auto ping = pings.AddPing(aText, std::chrono::system_clock::now());
        try {
            WriteFrameText(aText, opPing, false);
        } catch (...) {
            pings.RemovePing(ping);
            throw;
        }
    } else if (transport == trpSSE) {
        // Neither this transport nor raw TCP below gets a pong frame back, so their pings are not
        // entered in the queue.
        WriteSSEText(SSEPingPrefix + aText);
    } else if (transport == trpTCP) {
        WriteRawTCPText(aText);
    }
}

void TqvtWSConnection_Base_Indy::SendPong(const std::string& frame) {
    TMainLock lock(*this);
    try {
        SendUnlocked(frame);
    } catch (const std::exception& e) {
        throw TqvtWSException(detail::FormatText(MsgErrorWritingMessage, e.what()));
    }
}

// --- HTTP/1.1 replies ----------------------------------------------------------------

void TqvtWSConnection_Base_Indy::WriteHTTPStatus(std::int32_t aCode, const std::string& aText) {
    CheckHeaderValue(aText);
    std::string bytes = "HTTP/1.1 " + std::to_string(aCode) + " " + aText + CRLF;
    // This second line end is the empty line that closes the header block; the reply has no body.
    bytes += CRLF;
    SendUnlocked(bytes);
}

void TqvtWSConnection_Base_Indy::WriteHTTPRedirect(const std::string& aLocation) {
    CheckHeaderValue(aLocation);
    std::string bytes = "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n";
    bytes += "Location: " + aLocation + CRLF;
    bytes += ServerLine;
    bytes += CRLF;
    bytes += CRLF;
    SendUnlocked(bytes);
}

void TqvtWSConnection_Base_Indy::WriteHTTPResponse(std::span<const std::byte> aStream,
                                                   const std::string& aContentType,
                                                   std::int32_t /*aStreamIdentifier*/) {
    CheckHeaderValue(aContentType);
    // The body is the stream's bytes exactly, delimited by its length, as
    // an HTTP/2 stream carries it.
    std::string bytes = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n";
    bytes += "Content-Type: " + aContentType + CRLF;
    bytes += "Content-Length: " + std::to_string(aStream.size()) + CRLF;
    bytes += ServerLine;
    bytes += CRLF;
    bytes += CRLF;
    // With room for the body reserved, appending a large one does not grow the string step by
    // step, and header and body leave in one write.
    bytes.reserve(bytes.size() + aStream.size());
    bytes += AsText(aStream);
    SendUnlocked(bytes);
}

void TqvtWSConnection_Base_Indy::WriteHTTPResponseText(const std::string& aText,
                                                       const std::string& aContentType,
                                                       std::int32_t aStreamIdentifier) {
    WriteHTTPResponse(AsBytes(aText), aContentType, aStreamIdentifier);
}

// --- closing ---------------------------------------------------------------------

void TqvtWSConnection_Base_Indy::DoClose(std::int32_t aCloseCode) {
    TqvtWSConnection::DoClose(aCloseCode);
    ClearInputBuffer();
    // RFC 6455 section 5.5.1: after sending a close frame an endpoint sends
    // nothing more, another close frame included.
    if (IsWebSocketTransport(Transport()) && !FCloseSent.exchange(true)) {
        SendFrames([&](std::string& out) { Writer().WriteClose(out, aCloseCode); });
    }
}

void TqvtWSConnection_Base_Indy::Close() {
    Close(CloseNormal);
}

// On a WebSocket transport this just begins the closing: the connection is marked, the close frame
// is sent and the socket stays open. The other transports have no such frame and are disconnected
// right away. Disconnect is the variant that closes the socket in both cases.
void TqvtWSConnection_Base_Indy::Close(std::int32_t aCloseCode) {
    SetDisconnected(true);
    if (IsWebSocketTransport(Transport())) {
        DoClose(aCloseCode);
    } else {
        DoDisconnect(std::string(), aCloseCode);
    }
}

void TqvtWSConnection_Base_Indy::Disconnect() {
    Disconnect(CloseNormal);
}

void TqvtWSConnection_Base_Indy::Disconnect(std::int32_t aCloseCode) {
    SetDisconnected(true);
    DoDisconnect(std::string(), aCloseCode);
}

void TqvtWSConnection_Base_Indy::DoDisconnect(const std::string& aMessage,
                                              std::int32_t aCloseCode) {
    DoDisconnect(aMessage, aCloseCode, false);
}

void TqvtWSConnection_Base_Indy::DoDisconnect(const std::string& aMessage, std::int32_t aCloseCode,
                                              bool aAnswerClose) {
    // The order of these tests matters. A connection that was never marked and has no socket
    // returns before the exchange, so it does not use up the flag and can still be disconnected
    // properly later. The exchange then admits a single caller, which also stops calls that come
    // back here from a handler.
    if (FDoDisconnect.load()) return;
    if (!Disconnected() && !HasTCPConnection()) return;
    if (FDoDisconnect.exchange(true)) return;
    SetDisconnected(true);

    std::exception_ptr failure;
    try {
        // aAnswerClose forces the close frame for a peer that has sent its own, even when
        // CleanDisconnect is off. If DoClose has already sent one, it does not send another.
        if (CleanDisconnect() || aAnswerClose) DoClose(aCloseCode);
    } catch (...) {
        failure = std::current_exception();
    }
    // The socket is closed even when the close frame could not be sent.
    try {
        DisconnectPeer();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // Raised only now, with the socket step done, and the earliest failure wins. A silent
    // exception is swallowed unless RaiseDisconnectExceptions is set; any other type leaves
    // through the rethrow whatever that setting says.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const EqvtSilentException&) {
            if (RaiseDisconnectExceptions()) throw;
        }
    }
    // Close, Disconnect and ReceiveClose pass an empty message, so an ordinary end throws nothing
    // at this point.
    if (!aMessage.empty() && RaiseDisconnectExceptions()) {
        throw TqvtWSException(aMessage);
    }
}

void TqvtWSConnection_Base_Indy::DoErrorDisconnect() {
    // Ends the connection without trying a close frame. If it is already marked as disconnected,
    // the exchange is not evaluated and the flag stays as it was, so a later DoDisconnect can
    // still close the socket.
    if (Disconnected() || FDoDisconnect.exchange(true)) {
        SetDisconnected(true);
        return;
    }
    SetDisconnected(true);
    DisconnectPeer();
}

// --- reading ---------------------------------------------------------------------

void TqvtWSConnection_Base_Indy::DropBufferedBytes() {
    std::string dropped;
    ReadBytes(dropped, GetInputBufferSize());
}

// Handles one portion of the input. Each branch has to take bytes or mark the connection as
// disconnected, because ReadData repeats the step for as long as the input buffer holds something.
void TqvtWSConnection_Base_Indy::DoReadStep(bool aMaskRequired) {
    switch (Transport()) {
        case trpTCP:
            ReadRawTCP();
            return;
        case trpRFC8441:
            DropBufferedBytes();
            return;
        default:
            break;
    }
    switch (Specification()) {
        case spRFC6455:
            ReadFrameRFC6455(aMaskRequired);
            return;
        case spHixie76:
            ReadFrameHixie76();
            return;
        default:
            // Nothing reads this framing here; the step must still make progress.
            DropBufferedBytes();
            return;
    }
}

void TqvtWSConnection_Base_Indy::ReadFrameRFC6455(bool aMaskRequired) {
    TReaders& readers = Readers();
    if (!readers.Frames) {
        // The reader's side decides which masks it demands: the server
        // requires them, the client refuses them (RFC 6455 section 5.1).
        const detail::TFrameWriter& side =
            SideWriter(aMaskRequired ? detail::TFrameSide::Server : detail::TFrameSide::Client);
        readers.Frames = std::make_unique<detail::TqvtWSMsg>(side, readers.Sink);
        readers.Frames->SetCompression(&FCompression);
    }
    detail::TqvtWSMsg& reader = *readers.Frames;
    if (reader.Status() != detail::TReadStatus::Reading) {
        // After a close frame or a protocol error nothing more is read.
        DropBufferedBytes();
        SetDisconnected(true);
        return;
    }
    detail::TMessageReaderOptions& options = reader.Options();
    // Copied anew in each step, so changed limits take effect with the next read although the
    // reader itself lives on.
    options.FragmentedMessages = FragmentedMessages();
    options.MaxFrameSize = MaxMessageSize();
    options.MaxMessageSize = MaxMessageSize();

    // The reader works on the received bytes in place; whatever it leaves
    // (after a close frame or an error) is dropped by the next step.
    const std::size_t taken =
        ConsumeBytes(static_cast<std::size_t>(ReadBufferSize()),
                     [&reader](std::string_view bytes) { return reader.Feed(bytes).Consumed; });
    // Taking nothing while the reader still wants input means that no bytes can be had, as when
    // the handler is gone, and counts as the end of the connection. A reader that has stopped is
    // left out, since its close or error has already been handled through the sink.
    if (taken == 0 && reader.Status() == detail::TReadStatus::Reading) SetDisconnected(true);
}

void TqvtWSConnection_Base_Indy::ReleaseReadBuffers() {
    if (FReaders && FReaders->Frames) FReaders->Frames->ReleaseBuffers();
    ReleaseReceived(detail::RetainedBufferCapacity);
    if (FReaders) FReaders->QuietSince = 0;
}

std::int32_t TqvtWSConnection_Base_Indy::IdleReleaseDelay() const {
    return FReaders ? FReaders->IdleReleaseDelay : DefaultIdleReleaseDelay;
}

void TqvtWSConnection_Base_Indy::SetIdleReleaseDelay(std::int32_t value) {
    // A negative delay is stored as 0, with which NoteInputQuiet gives large buffers back
    // immediately.
    Readers().IdleReleaseDelay = std::max(value, 0);
}

namespace {

std::int64_t SteadyMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void TqvtWSConnection_Base_Indy::NoteInputQuiet() {
    TReaders& readers = Readers();
    // Only buffers beyond the retained size ever go back.
    if (ReadBuffersCapacity() <= detail::RetainedBufferCapacity) {
        readers.QuietSince = 0;
        return;
    }
    // At least 1, because 0 in this field means that nothing is waiting. The call that follows
    // covers a delay of 0; with a longer one it leaves the buffers for a later call.
    readers.QuietSince = std::max<std::int64_t>(SteadyMilliseconds(), 1);
    ReleaseIdleReadBuffers();
}

// Returns the milliseconds still to wait, or -1 when nothing is left to release. Quiet since 10000
// with a delay of 5000, a call at 12000 returns 3000; a call at 15000 finds 0 left, releases the
// buffers and returns -1.
std::int32_t TqvtWSConnection_Base_Indy::ReleaseIdleReadBuffers() {
    if (!FReaders || FReaders->QuietSince == 0) return -1;
    const std::int64_t left =
        FReaders->QuietSince + FReaders->IdleReleaseDelay - SteadyMilliseconds();
    if (left > 0) return static_cast<std::int32_t>(left);
    ReleaseReadBuffers();
    return -1;
}

void TqvtWSConnection_Base_Indy::ReleaseMemory() {
    TReaders& readers = Readers();
    if (!readers.Frames) {
        // Nothing reads after this: a reader made later stays stopped.
        readers.Frames = std::make_unique<detail::TqvtWSMsg>(SideWriter(detail::TFrameSide::Server),
                                                             readers.Sink);
    }
    readers.Frames->FreeBuffers();
    readers.Hixie76.reset();
    readers.RawTCP.reset();
    // Nothing of the last received messages is kept here, whereas ReleaseReadBuffers allows them
    // the retained capacity for the next message.
    ReleaseReceived(0);
    {
        // The sending side of the compression is the writers', under the lock.
        TMainLock lock(*this);
        if (TqvtWSExtensions* own = OwnExtensions()) own->ReleaseState();
    }
    ReleaseInputStorage();
}

void TqvtWSConnection_Base_Indy::PackHandshakeLines() {
    FHeadersRequest.Pack();
    PackHeadersResponse();
}

std::size_t TqvtWSConnection_Base_Indy::ReadBuffersCapacity() const {
    // Adds up the two things ReleaseReadBuffers gives back, the frame reader's buffers and the
    // last received messages. The Hixie-76 and raw TCP readers are not counted.
    const detail::TqvtWSMsg* reader = FReaders ? FReaders->Frames.get() : nullptr;
    return (reader != nullptr ? reader->BufferCapacity() : 0) + ReceivedCapacity();
}

void TqvtWSConnection_Base_Indy::ResetHixie76Reader() {
    if (FReaders && FReaders->Hixie76) FReaders->Hixie76->Reset();
}

void TqvtWSConnection_Base_Indy::ReadFrameHixie76() {
    std::unique_ptr<detail::THixie76Reader>& hixie76 = Readers().Hixie76;
    if (!hixie76) {
        // The 64-bit limit is capped before the cast. Where size_t has 32 bits, a limit of
        // 5000000000 becomes 4294967295 and is not cut down to 705032704. The limit is fixed when
        // the reader is made, unlike the RFC 6455 one, which is refreshed in each step.
        hixie76 = std::make_unique<detail::THixie76Reader>(
            static_cast<std::size_t>(std::min<std::uint64_t>(MaxMessageSize(), SIZE_MAX)));
    }
    std::string chunk;
    if (ReadBytes(chunk, static_cast<std::size_t>(ReadBufferSize())) == 0) {
        SetDisconnected(true);
        return;
    }
    std::string_view rest = chunk;
    // One chunk may hold several messages, so feeding goes on with whatever the reader has not
    // consumed. The test of Disconnected() stops the loop when an event handler ends the
    // connection between two messages.
    while (!rest.empty() && !Disconnected()) {
        const detail::THixie76Result result = hixie76->Feed(rest);
        rest.remove_prefix(result.Consumed);
        switch (result.Status) {
            case detail::THixie76Status::Message:
                if (OnMessage) OnMessage(this, AsUTF8Text(hixie76->Message()));
                break;
            case detail::THixie76Status::Close:
                // The closing handshake is answered at once; the connection
                // is not marked, the peer ends the socket.
                WriteHixie76Text(std::string(), opClose);
                break;
            case detail::THixie76Status::Error:
                DoDisconnect(MsgHixie76MessageTooBig, CloseMessageTooBig);
                return;
            case detail::THixie76Status::NeedMore:
                return;
        }
    }
}

void TqvtWSConnection_Base_Indy::ReadRawTCP() {
    std::unique_ptr<detail::TRawTCPReader>& raw = Readers().RawTCP;
    if (!raw) {
        raw = std::make_unique<detail::TRawTCPReader>(
            static_cast<std::size_t>(std::min<std::uint64_t>(MaxMessageSize(), SIZE_MAX)));
    }
    std::string pass;
    // Takes all that is buffered, since raw TCP has no frame lengths to go by. The reader cuts it
    // into messages by the end-of-frame settings and hands each one to OnBinary, even if it holds
    // text.
    if (ReadBytes(pass, GetInputBufferSize()) == 0) {
        SetDisconnected(true);
        return;
    }
    const detail::TRawTCPStatus status = raw->Feed(pass, TCPEndOfFrameScanBuffer(), TCPEndOfFrame(),
                                                   [this](const std::string& message) {
                                                       if (OnBinary) OnBinary(this, message);
                                                   });
    if (status == detail::TRawTCPStatus::TooBig) {
        DoDisconnect(MsgRawTCPMessageTooBig, CloseMessageTooBig);
    }
}

void TqvtWSConnection_Base_Indy::ReceivePong(const std::string& payload) {
    // Set before the match is tried, so an unsolicited pong also moves the time of the last pong;
    // SetPong is reserved for one that answers a recorded ping.
    SetLastPong(std::chrono::system_clock::now());
    TqvtThreadListQueuePings* pings = FQueuePingList.Peek();
    const bool matched = pings != nullptr && pings->MatchPong(payload);
    // RFC 6455 section 5.5.3: an unsolicited pong is allowed and needs no
    // answer, so a pong that matches no ping is ignored.
    if (matched) SetPong(AsUTF8Text(payload));
}

void TqvtWSConnection_Base_Indy::ReceiveClose(std::uint16_t code, const std::string& reason) {
    // Stored before the disconnect so that both values are in place while it runs. If the peer
    // closes with 1001, the connection keeps 1001 and the answer carries 1000.
    SetCloseCode(code);
    SetCloseReason(reason);
    // A peer's close frame is always answered with 1000, whatever
    // CleanDisconnect says (RFC 6455 section 5.5.1); its code is kept.
    DoDisconnect(std::string(), CloseNormal, true);
}

// --- TqvtWSConnection_Indy ----------------------------------------------------------

TqvtWSConnection_Indy::~TqvtWSConnection_Indy() = default;

// Hands out a shared owner taken under the lock. The caller can then read or write without holding
// FBindLock, and the handler stays alive until that call ends even if AssignTCPConnection replaces
// it meanwhile.
std::shared_ptr<TqvtIOHandlerSocket> TqvtWSConnection_Indy::Handler() const {
    std::lock_guard guard(FBindLock);
    return FTCPConnection;
}

// The caller holds FBindLock. Only fields that are still empty or 0 are filled, so the first known
// addresses win and remain readable after the handler has been taken away.
void TqvtWSConnection_Indy::KeepAddresses() {
    if (!FTCPConnection) return;
    if (!FKeptAddresses) FKeptAddresses = std::make_unique<TKeptAddresses>();
    TKeptAddresses& kept = *FKeptAddresses;
    if (kept.IP.empty()) kept.IP = FTCPConnection->PeerIP();
    if (kept.Port == 0) kept.Port = FTCPConnection->PeerPort();
    if (kept.LocalIP.empty()) kept.LocalIP = FTCPConnection->LocalIP();
    if (kept.LocalPort == 0) kept.LocalPort = FTCPConnection->LocalPort();
}

void TqvtWSConnection_Indy::AssignTCPConnection(
    std::shared_ptr<TqvtIOHandlerSocket> aTCPConnection) {
    std::lock_guard guard(FBindLock);
    // Must come before the move, which may drop the last owner of the old handler and its
    // addresses with it.
    KeepAddresses();
    FTCPConnection = std::move(aTCPConnection);
}

std::shared_ptr<TqvtIOHandlerSocket> TqvtWSConnection_Indy::GetTCPConnection() const {
    return Handler();
}

bool TqvtWSConnection_Indy::HasTCPConnection() {
    return Handler() != nullptr;
}

bool TqvtWSConnection_Indy::GetActive() {
    // An exception from the check counts as not active, so callers can ask at any time without a
    // handler of their own.
    try {
        const auto handler = Handler();
        return handler && handler->Connected();
    } catch (...) {
        return false;
    }
}

std::string TqvtWSConnection_Indy::GetIP() {
    std::lock_guard guard(FBindLock);
    // A kept address goes before the live one. Both are read under a single lock, so an assignment
    // cannot slip in between the two lookups.
    if (FKeptAddresses && !FKeptAddresses->IP.empty()) return FKeptAddresses->IP;
    return FTCPConnection ? FTCPConnection->PeerIP() : std::string();
}

std::string TqvtWSConnection_Indy::GetLocalIP() {
    std::lock_guard guard(FBindLock);
    if (FKeptAddresses && !FKeptAddresses->LocalIP.empty()) return FKeptAddresses->LocalIP;
    return FTCPConnection ? FTCPConnection->LocalIP() : std::string();
}

std::int32_t TqvtWSConnection_Indy::GetLocalPort() {
    std::lock_guard guard(FBindLock);
    if (FKeptAddresses && FKeptAddresses->LocalPort != 0) return FKeptAddresses->LocalPort;
    return FTCPConnection ? FTCPConnection->LocalPort() : 0;
}

std::int32_t TqvtWSConnection_Indy::GetPort() {
    std::lock_guard guard(FBindLock);
    // A port of 0 means unknown, both as a kept value and as the result when there is no handler.
    if (FKeptAddresses && FKeptAddresses->Port != 0) return FKeptAddresses->Port;
    return FTCPConnection ? FTCPConnection->PeerPort() : 0;
}

// One call either runs the handshake step or reads messages. When reading, it goes on until the
// input stays empty for the read time-out or the connection is to end, so messages that follow
// closely are handled in the same call. The handler is fetched once and held for the whole call.
void TqvtWSConnection_Indy::ReadData(bool aMaskRequired) {
    const auto handler = Handler();
    if (!Enabled()) {
        DoHandshake();
        ResetHixie76Reader();
        // The request was the burst: a connection that now waits for its
        // first message keeps no receive storage.
        if (handler && handler->InputBuffer().IsEmpty()) handler->InputBuffer().Release();
        return;
    }
    if (!handler) return;
    auto more = [&] { return !Disconnected() && !MustDisconnect(); };
    while (more() && !handler->InputBuffer().IsEmpty()) {
        DoReadStep(aMaskRequired);
        // Waits for more input only after the buffer has been emptied, and not at all when the
        // last step ended the connection.
        if (more() && handler->InputBuffer().IsEmpty()) {
            handler->CheckForDataOnSource(ReadTimeOut());
        }
    }
    // The burst is over (nothing came within the read time-out).
    if (handler->InputBuffer().IsEmpty()) NoteInputQuiet();
}

void TqvtWSConnection_Indy::DisconnectPeer() {
    const auto handler = Handler();
    if (!handler) return;
    // Marked first, so that the loop in ReadData stops before the buffers are emptied beneath it.
    // Output still held in the write buffer is discarded, not flushed. The handler stays assigned
    // after its socket is closed.
    SetDisconnected(true);
    ClearQueues();
    try {
        handler->WriteBufferClear();
        handler->InputBuffer().Clear();
        handler->Close();
    } catch (const EqvtSilentException&) {
        if (RaiseDisconnectExceptions()) throw;
    }
}

void TqvtWSConnection_Indy::ClearInputBuffer() {
    if (const auto handler = Handler()) handler->InputBuffer().Clear();
}

void TqvtWSConnection_Indy::ReleaseInputStorage() {
    if (const auto handler = Handler()) {
        // Emptied first, so the storage goes back without regard to unread bytes; ReadData, by
        // contrast, releases it only if nothing is waiting.
        handler->InputBuffer().Clear();
        handler->InputBuffer().Release();
    }
}

// Without a handler the result is 0, which the Hixie-76 and raw TCP read steps take as the end of
// the connection.
std::size_t TqvtWSConnection_Indy::ReadBytes(std::string& aBuffer, std::size_t aCount) {
    const auto handler = Handler();
    if (!handler) return 0;
    const std::size_t count = handler->ReadBytes(aBuffer, aCount, true);
    FRecBytes.fetch_add(static_cast<std::int64_t>(count));
    return count;
}

// Offers buffered bytes in place to aUse, which returns how many it took. That number is what gets
// counted, so bytes left in the buffer are counted when a later step takes them.
std::size_t TqvtWSConnection_Indy::ConsumeBytes(
    std::size_t aCount, const std::function<std::size_t(std::string_view)>& aUse) {
    const auto handler = Handler();
    if (!handler) return 0;
    const std::size_t count = handler->InputBuffer().Consume(aCount, aUse);
    FRecBytes.fetch_add(static_cast<std::int64_t>(count));
    return count;
}

std::size_t TqvtWSConnection_Indy::GetInputBufferSize() {
    const auto handler = Handler();
    return handler ? handler->InputBuffer().Size() : 0;
}

void TqvtWSConnection_Indy::WriteBytes(std::string_view aBytes) {
    const auto handler = Handler();
    // A write without a socket must fail loudly, as its data would otherwise be lost unnoticed.
    // The byte count is raised after the write, so a failed one adds nothing.
    if (!handler) throw EqvtClosedSocket();
    handler->Write(aBytes);
    FSendBytes.fetch_add(static_cast<std::int64_t>(aBytes.size()));
}

void TqvtWSConnection_Indy::WriteLn(std::string_view aText) {
    const auto handler = Handler();
    if (!handler) throw EqvtClosedSocket();
    handler->WriteLn(aText);
    // The 2 stands for the line end that WriteLn adds: a line of 10 characters counts as 12 bytes.
    FSendBytes.fetch_add(static_cast<std::int64_t>(aText.size() + 2));
}

void TqvtWSConnection_Indy::WriteBufferOpen() {
    // Without a handler there is nothing to buffer, so this call and the two below do nothing,
    // where WriteBytes and WriteLn throw.
    if (const auto handler = Handler()) handler->WriteBufferOpen();
}

void TqvtWSConnection_Indy::WriteBufferFlush() {
    if (const auto handler = Handler()) handler->WriteBufferFlush();
}

void TqvtWSConnection_Indy::WriteBufferClose() {
    if (const auto handler = Handler()) handler->WriteBufferClose();
}

}  // namespace qvt
