// The connection engine: RFC 6455 and Hixie-76 frames, Server-Sent Events,
// raw TCP and HTTP/1.1 replies over a handful of abstract byte operations,
// and the binding of those operations to a socket's I/O handler. Frames are
// built and parsed by the codec units; this unit locks, writes, reads, and
// raises the connection's events. The opening handshake is left to the
// server and client connections (`DoHandshake`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_Extensions.h"
#include "core/codec/qvtWebSocket_FrameError.h"
#include "core/codec/qvtWebSocket_FrameWriter.h"
#include "core/qvtBase_MadeOnUse.h"
#include "core/qvtWebSocket_Connection.h"
#include "core/qvtWebSocket_PackedLines.h"
#include "core/qvtWebSocket_QueuePings.h"

namespace qvt {

class TqvtIOHandlerSocket;

namespace detail {
class TqvtWSMsg;
class THixie76Reader;
class TRawTCPReader;
}  // namespace detail

/**
 * All frame logic of a connection over abstract byte operations, so that any
 * transport that supplies them (a socket, a TLS layer, a completion port)
 * gets the same engine.
 *
 * Threads: one thread reads (`ReadData` and the reader steps), any thread
 * writes. Each RFC 6455 write (one frame, or every frame of a message that
 * the call cuts into fragments) is built in one buffer and written under the
 * connection's main lock, so frames of different threads never interleave.
 * The Hixie-76, Server-Sent-Events, raw TCP and HTTP/1.1 writers take no
 * lock: callers that use them from several threads serialise themselves.
 * Events (`OnMessage`, `OnBinary`, `OnFragmented`) are raised in the reading
 * thread after the reader's state is updated, so a handler may write.
 */
class TqvtWSConnection_Base_Indy : public TqvtWSConnection {
public:
    /// Largest number of bytes one reader step takes from the input buffer.
    static constexpr std::int32_t DefaultReadBufferSize = 16384;

    TqvtWSConnection_Base_Indy();
    ~TqvtWSConnection_Base_Indy() override;

    /**
     * The read loop, called by the connection's reading thread whenever bytes
     * have arrived. Before the opening handshake has completed (`Enabled`) it
     * only runs `DoHandshake` once. Exceptions (protocol errors raised by
     * `DoDisconnect`, socket errors, handler exceptions) reach the caller,
     * which reports them.
     */
    virtual void ReadData(bool aMaskRequired) = 0;

    // --- RFC 6455 writers (main lock held; failures to send become
    // "Error writing message %s.", codec failures pass unchanged) ------------

    /// Exactly one frame of `aOpCode`, final unless `aNotFinal`.
    void WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aNotFinal);
    void WriteFrameStream(std::span<const std::byte> aStream, TOpcode aOpCode, bool aNotFinal);
    /**
     * A message cut into frames of `aSize` bytes: the first frame has
     * `aOpCode` unless `aContinue`, the others are continuations, only the
     * last is final. All frames go out in one write under the main lock.
     */
    void WriteFragmentsText(const std::string& aText, TOpcode aOpCode, bool aContinue,
                            std::int32_t aSize);
    void WriteFragmentsStream(std::span<const std::byte> aStream, TOpcode aOpCode, bool aContinue,
                              std::int32_t aSize);

    // --- Other transports (no lock; socket errors propagate) -------------------

    /// A Hixie-76 text frame (`opText`) or the closing handshake (`opClose`).
    void WriteHixie76Text(const std::string& aText, TOpcode aOpCode);
    /**
     * One Server-Sent event: the event-stream response head, then the text as
     * it is when it starts with "data:", "retry:", "event:" or "id:" (any
     * case), otherwise "data: " and the text; then CR LF.
     */
    void WriteSSEText(const std::string& aText);
    /// The text's bytes, unframed.
    void WriteRawTCPText(const std::string& aText);
    /// The bytes, unframed.
    void WriteRawTCPStream(std::span<const std::byte> aStream);

    // --- HTTP/1.1 replies (no lock; one write buffer, flushed once) ------------
    // A header value holding CR or LF is refused with `TqvtWSException`
    // ("Invalid character in HTTP header value."), so a caller's text can never
    // add header lines of its own.

    /// "HTTP/1.1 <code> <text>" and an empty line.
    virtual void WriteHTTPStatus(std::int32_t aCode, const std::string& aText);
    /// A 302 answer that sends the browser to `aLocation` and closes.
    virtual void WriteHTTPRedirect(const std::string& aLocation);
    /**
     * A 200 answer with the given content type, the body's Content-Length
     * and `aStream` as body, byte for byte. `aStreamIdentifier` names the
     * HTTP/2 stream on that transport only.
     */
    virtual void WriteHTTPResponse(std::span<const std::byte> aStream,
                                   const std::string& aContentType, std::int32_t aStreamIdentifier);
    void WriteHTTPResponseText(const std::string& aText, const std::string& aContentType,
                               std::int32_t aStreamIdentifier);

    // --- Closing -------------------------------------------------------------

    /// RFC 6455 transports: a close frame with 1000, the socket stays open for
    /// the peer's answer. Others: `DoDisconnect` ("", 1000).
    void Close() override;
    void Close(std::int32_t aCloseCode) override;
    /// `DoDisconnect` ("", 1000 or the code).
    void Disconnect() override;
    void Disconnect(std::int32_t aCloseCode) override;
    /**
     * The once-only disconnect: marks the connection, sends a close frame with
     * `aCloseCode` when `CleanDisconnect` (RFC 6455 transports), closes the
     * socket (also when the close frame could not be sent), and then raises
     * `TqvtWSException` (`aMessage`) when `aMessage` is not empty and
     * `RaiseDisconnectExceptions` is set. A failure of the close frame or the
     * socket close is raised instead (a silent one only with
     * `RaiseDisconnectExceptions`). Does nothing when it already ran, or when
     * the connection is neither marked nor bound to a socket.
     */
    virtual void DoDisconnect(const std::string& aMessage, std::int32_t aCloseCode);
    /// The same, sending the close frame also when `CleanDisconnect` is off:
    /// the answer to a peer's close frame (RFC 6455 section 5.5.1).
    void DoDisconnect(const std::string& aMessage, std::int32_t aCloseCode, bool aAnswerClose);
    /// After an error report: closes the socket without a close frame, once;
    /// only marks the connection when it is already marked or disconnected.
    void DoErrorDisconnect() override;

    // --- Settings and state --------------------------------------------------

    /// The owner asks the read loop to stop.
    [[nodiscard]] bool MustDisconnect() const { return FMustDisconnect.load(); }
    void SetMustDisconnect(bool value) { FMustDisconnect.store(value); }
    [[nodiscard]] std::int32_t ReadBufferSize() const { return FReadBufferSize.load(); }
    /// Values below 1 count as 1.
    void SetReadBufferSize(std::int32_t value) { FReadBufferSize.store(value < 1 ? 1 : value); }
    /**
     * Largest frame and largest message (after decompression) read, and the
     * most bytes raw TCP and Hixie-76 gather without a delimiter. Beyond it
     * the connection is closed with 1009. Set it before the connection reads.
     */
    [[nodiscard]] std::uint64_t MaxMessageSize() const { return FMaxMessageSize.load(); }
    void SetMaxMessageSize(std::uint64_t value) { FMaxMessageSize.store(value); }
    /// Pings sent and not yet answered by a matching pong.
    [[nodiscard]] std::size_t PendingPings() const;
    /// Payload bytes of the frame being read still to come (0 between frames).
    [[nodiscard]] std::uint64_t GetPayloadLength() const;
    /**
     * Frees what reading and compressing hold (message buffers, the last
     * received messages, the inflate and deflate state and histories, the
     * socket's input storage): the connection has ended, and it may stay
     * parked for a while so that late writers find it. Call it in the
     * thread that read the connection, after the read loop has ended;
     * nothing is read afterwards.
     */
    void ReleaseMemory();
    /// Bytes of memory the read path holds for messages now: the reader's
    /// buffers and the last received messages. Reading thread only (or
    /// once it has stopped).
    [[nodiscard]] std::size_t ReadBuffersCapacity() const;
    /// Milliseconds of quiet input after which large message buffers go back.
    static constexpr std::int32_t DefaultIdleReleaseDelay = 1000;
    /**
     * Message buffers that large messages grew are kept while messages keep
     * coming (a stream of 10 MB messages would otherwise allocate, and fault
     * in, fresh memory for each), and given back once the input has been
     * quiet this long. 0 gives them back whenever a read pass ends.
     */
    [[nodiscard]] std::int32_t IdleReleaseDelay() const;
    /// Reading thread, or before the connection reads.
    void SetIdleReleaseDelay(std::int32_t value);
    /**
     * Gives the large message buffers back when the input has been quiet for
     * `IdleReleaseDelay` since the last read pass ended. Returns the
     * milliseconds until that is due, or -1 when nothing waits to go back.
     * The reading thread calls it when it wakes without input; reading
     * thread only.
     */
    std::int32_t ReleaseIdleReadBuffers();
    /// The opening request's header lines; only the handshake thread changes them.
    [[nodiscard]] std::vector<std::string>& HeadersRequest() { return FHeadersRequest.Lines(); }
    /// A copy of them that leaves them packed.
    [[nodiscard]] std::vector<std::string> HeadersRequestCopy() const {
        return FHeadersRequest.Copy();
    }
    /**
     * The handshake is done: the request's and the answer's lines move into
     * one string each, unpacked again when someone reads them. Handshake
     * thread, before the connection is announced (`Enabled`).
     */
    void PackHandshakeLines();

    // --- Byte operations of the transport ----------------------------------------

    /// A socket (or another byte transport) is bound.
    [[nodiscard]] virtual bool HasTCPConnection() = 0;
    /// Closes the socket without a close frame; the connection is marked and
    /// its queues, write buffer and input buffer are dropped.
    virtual void DisconnectPeer() = 0;
    virtual void ClearInputBuffer() = 0;
    /// Drops the buffered input and gives its storage back (nothing here).
    virtual void ReleaseInputStorage() {}
    /// Appends up to `aCount` buffered bytes to `aBuffer`; never waits.
    virtual std::size_t ReadBytes(std::string& aBuffer, std::size_t aCount) = 0;
    /// Lends `aUse` up to `aCount` buffered bytes in place and drops as many
    /// as it returns; never waits. Returns the bytes dropped.
    virtual std::size_t ConsumeBytes(std::size_t aCount,
                                     const std::function<std::size_t(std::string_view)>& aUse) = 0;
    [[nodiscard]] virtual std::size_t GetInputBufferSize() = 0;
    virtual void WriteBytes(std::string_view aBytes) = 0;
    /// `aText` and CR LF.
    virtual void WriteLn(std::string_view aText) = 0;
    virtual void WriteBufferOpen() = 0;
    virtual void WriteBufferFlush() = 0;
    virtual void WriteBufferClose() = 0;

protected:
    /// Runs the opening handshake on the bytes received so far; sets
    /// `Enabled` once it has completed.
    virtual void DoHandshake() = 0;

    /// Marks the connection, drops the input buffer and, on RFC 6455
    /// transports, sends a close frame with the code's low 16 bits (only the
    /// first close frame of the connection is sent).
    void DoClose(std::int32_t aCloseCode) override;
    /// Records the ping times and sends the ping by transport.
    void DoPing(const std::string& aText) override;
    void DoWriteData(const std::string& aText, std::int32_t aSize,
                     TwsStreaming aStreaming) override;
    void DoWriteData(std::span<const std::byte> aStream, std::int32_t aSize,
                     TwsStreaming aStreaming) override;

    /// One reader step of the connection's transport: consumes at least one
    /// buffered byte, or marks the connection disconnected.
    void DoReadStep(bool aMaskRequired);
    void ReadFrameRFC6455(bool aMaskRequired);
    void ReadFrameHixie76();
    void ReadRawTCP();
    /// Forgets a Hixie-76 frame in progress (the handshake ran meanwhile).
    void ResetHixie76Reader();
    /// The input went quiet: large message buffers are given back (a
    /// message that fits the retained size keeps its buffer, so a run of
    /// them reuses it).
    void ReleaseReadBuffers();
    /// A read pass ended with no input left: large message buffers go back
    /// now or, when more may follow, after `IdleReleaseDelay`.
    void NoteInputQuiet();

    /// Replaces the masking-key source of client frames (tests use fixed
    /// keys). Call before the connection writes.
    void SetMaskGenerator(TMaskGenerator generator);

private:
    class TReaderSink;
    friend class TReaderSink;
    struct TReaders;

    /// Builds frames with `build(out)` and writes them, under the main lock.
    template <class Build>
    void SendFrames(Build&& build);
    /// Writes `bytes` in one write call; the caller holds the main lock.
    void SendUnlocked(std::string_view bytes);
    /**
     * A data message, or the part `aStreaming` names, under the main lock.
     * Compressed messages are built whole and written once; otherwise each
     * frame goes out from where its payload lies (masked through a bounded
     * piece buffer on the client side), so a message is never copied whole.
     */
    void SendData(std::string_view aPayload, TwsMessageType aType, std::int32_t aSize,
                  TwsStreaming aStreaming);
    void SendFrameInPlace(std::string_view aPayload, TOpcode aOpCode, bool aNotFinal);
    /// A masked frame too large for a stack piece: `aHeader`, then the
    /// payload masked with `aKey`, through a piece buffer kept per thread.
    void SendMaskedPieces(std::string_view aHeader, std::string_view aPayload,
                          const TMaskKey& aKey);
    [[nodiscard]] detail::TFrameWriter& Writer();
    void DropBufferedBytes();

    void ReceivePong(const std::string& payload);
    void ReceiveClose(std::uint16_t code, const std::string& reason);
    void SendPong(const std::string& frame);

    /// The writer of frames of `aSide`, made by its first user (the first
    /// frame sent or read): an idle connection has none.
    [[nodiscard]] detail::TFrameWriter& SideWriter(detail::TFrameSide aSide);

    /// The frame codec's view of the connection's own extensions: without
    /// them (nothing negotiated) no frame carries RSV1.
    class TCompression final : public detail::IFrameCompression {
    public:
        explicit TCompression(TqvtWSConnection& aOwner) : FOwner(aOwner) {}
        [[nodiscard]] bool Rsv1Allowed() const override;
        void BeginMessage(bool compressed) override;
        bool CompressFrame(std::string& payload, bool firstFrame, bool finalFrame) override;
        [[nodiscard]] detail::TDecompressResult DecompressFrame(std::string& payload,
                                                                bool firstFrame, bool finalFrame,
                                                                std::size_t maxSize) override;

    private:
        TqvtWSConnection& FOwner;
    };

    TCompression FCompression{*this};
    TqvtMadeOnUse<detail::TFrameWriter> FServerWriter;
    TqvtMadeOnUse<detail::TFrameWriter> FClientWriter;

    /// The readers, made by the first read of any framing: an idle
    /// connection keeps one pointer for them. Reading thread only.
    [[nodiscard]] TReaders& Readers();
    std::unique_ptr<TReaders> FReaders;
    TqvtPackedLines FHeadersRequest;

    TqvtMadeOnUse<TqvtThreadListQueuePings> FQueuePingList;  // made by the first ping sent

    std::atomic<std::uint64_t> FMaxMessageSize{DefaultMaxMessageSize};
    // The fields of under eight bytes last, where a deriving class goes on.
    std::atomic<std::int32_t> FReadBufferSize{DefaultReadBufferSize};
    std::atomic<bool> FDoDisconnect{false};
    std::atomic<bool> FMustDisconnect{false};
    std::atomic<bool> FCloseSent{false};
};

/**
 * The engine bound to a connected socket's I/O handler. The handler is shared
 * with its owner (the TCP server or client); the connection never frees it,
 * it only closes it in `DisconnectPeer`. Peer and local addresses are read
 * once and stay readable after the socket has closed.
 */
class TqvtWSConnection_Indy : public TqvtWSConnection_Base_Indy {
public:
    /// Milliseconds the read loop waits for more bytes between bursts.
    static constexpr std::int32_t DefaultReadTimeOut = 10;

    TqvtWSConnection_Indy() = default;
    ~TqvtWSConnection_Indy() override;

    /// Binds the socket (nullptr unbinds). The addresses read are those of
    /// the first socket bound. Bind before the connection is used.
    void AssignTCPConnection(std::shared_ptr<TqvtIOHandlerSocket> aTCPConnection);
    [[nodiscard]] std::shared_ptr<TqvtIOHandlerSocket> GetTCPConnection() const;

    [[nodiscard]] std::int32_t ReadTimeOut() const { return FReadTimeOut.load(); }
    void SetReadTimeOut(std::int32_t value) { FReadTimeOut.store(value); }

    /**
     * Runs the handshake while not `Enabled`; afterwards reads reader steps
     * while bytes are buffered, waiting up to `ReadTimeOut` ms for more
     * between bursts, until the input stops, the connection is marked
     * disconnected or `MustDisconnect` is set.
     */
    void ReadData(bool aMaskRequired) override;

    [[nodiscard]] bool HasTCPConnection() override;
    void DisconnectPeer() override;
    void ClearInputBuffer() override;
    void ReleaseInputStorage() override;
    std::size_t ReadBytes(std::string& aBuffer, std::size_t aCount) override;
    std::size_t ConsumeBytes(std::size_t aCount,
                             const std::function<std::size_t(std::string_view)>& aUse) override;
    [[nodiscard]] std::size_t GetInputBufferSize() override;
    void WriteBytes(std::string_view aBytes) override;
    void WriteLn(std::string_view aText) override;
    void WriteBufferOpen() override;
    void WriteBufferFlush() override;
    void WriteBufferClose() override;

protected:
    /// The socket is open (or received bytes wait); never raises.
    [[nodiscard]] bool GetActive() override;
    [[nodiscard]] std::string GetIP() override;
    [[nodiscard]] std::string GetLocalIP() override;
    [[nodiscard]] std::int32_t GetLocalPort() override;
    [[nodiscard]] std::int32_t GetPort() override;

private:
    [[nodiscard]] std::shared_ptr<TqvtIOHandlerSocket> Handler() const;
    /// The socket handler keeps its addresses for its life, so a connection
    /// reads them there; only a handler that is unbound or replaced leaves
    /// its addresses here (each field the first one that was not empty).
    struct TKeptAddresses {
        std::string IP;
        std::string LocalIP;
        std::int32_t Port = 0;
        std::int32_t LocalPort = 0;
    };
    /// Called with `FBindLock` held, before the bound handler changes.
    void KeepAddresses();

    mutable TqvtSmallLock FBindLock;  // guards FTCPConnection and FKeptAddresses
    std::atomic<std::int32_t> FReadTimeOut{DefaultReadTimeOut};
    std::shared_ptr<TqvtIOHandlerSocket> FTCPConnection;
    std::unique_ptr<TKeptAddresses> FKeptAddresses;
};

}  // namespace qvt
