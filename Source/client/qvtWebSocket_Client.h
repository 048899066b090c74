// The client side of a WebSocket connection: writes the opening request,
// reads and checks the server's answer within a size and a time bound, and
// then leaves the socket to the frame engine, which masks every frame sent.
// Connecting, reading the socket and raising the component's events are the
// client component's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/qvtWebSocket_ClientOptions.h"
#include "core/codec/qvtWebSocket_ClientHandshake.h"
#include "core/qvtWebSocket_Classes_Indy.h"

namespace qvt {

class TqvtIOHandlerSocket;
namespace detail {
struct TRFC8441Link;
}  // namespace detail

/**
 * One client connection. The component creates it after the TCP connect,
 * sets it up and calls `DoInitialize` in the connecting thread; the read
 * thread then calls `ReadData`, whose first calls read the answer
 * (`DoHandshake`) until it is complete. Raw TCP (`trpTCP`) has no handshake
 * and is enabled at once.
 *
 * Threads: the set-up and `DoInitialize` belong to the connecting thread,
 * `DoHandshake` and `CheckHandshakeTime` to the read thread (the component
 * calls the latter on every pass); writes from any thread once `Enabled`.
 */
class TqvtWSConnectionClient : public TqvtWSConnection_Indy {
public:
    /// Milliseconds the server has to answer the opening request.
    static constexpr std::int32_t DefaultHandshakeTimeout = 30000;

    using TNotifyEvent = std::function<void(TqvtWSConnectionClient* Sender)>;

    TqvtWSConnectionClient();
    ~TqvtWSConnectionClient() override;

    /// The server's host name and port, as the Host header names them.
    /// (`Port()` of the base is the socket's peer port.)
    [[nodiscard]] std::string Host() const;
    void SetHost(const std::string& value);
    [[nodiscard]] std::int32_t HostPort() const { return FHostPort.load(); }
    void SetHostPort(std::int32_t value) { FHostPort.store(value); }

    /// Own copies; set them before `DoInitialize`.
    [[nodiscard]] TqvtWSOptionsClient& Options() { return FOptions; }
    [[nodiscard]] TqvtWSAuthenticationClient_Options& Authentication() { return FAuthentication; }
    /// The subprotocols offered, as a comma list; empty offers none.
    [[nodiscard]] const std::string& OfferedProtocols() const { return FOfferedProtocols; }
    void SetOfferedProtocols(const std::string& value) { FOfferedProtocols = value; }
    /// Milliseconds from the request's write to the end of the answer; 0 or
    /// less takes `DefaultHandshakeTimeout`. Set before `DoInitialize`.
    [[nodiscard]] std::int32_t HandshakeTimeout() const { return FHandshakeTimeout; }
    void SetHandshakeTimeout(std::int32_t value) { FHandshakeTimeout = value; }

    /// The Sec-WebSocket-Key sent; empty before the request.
    [[nodiscard]] std::string Key() const;
    /// The answer read so far (lines, accept value, subprotocol,
    /// extensions); null before the request. Read thread only.
    [[nodiscard]] const detail::TClientHandshakeReader* Handshake() const {
        return FHandshake.get();
    }

    /// Raised once the connection is enabled (handshake done, or at once
    /// for raw TCP), in the thread that enabled it.
    TNotifyEvent OnEnabled;
    /// Raised once, before the first close or disconnect of the connection.
    TNotifyEvent OnBeforeDisconnect;
    /// Raised after the connection has closed its socket itself (an error,
    /// the close handshake): the socket's owner learns of it only here.
    TNotifyEvent OnDisconnectPeer;

    /**
     * Binds the socket, then by transport: `trpTCP` is enabled at once;
     * `trpRFC8441` with "h2" as the ALPN result sends the HTTP/2 client
     * preface and SETTINGS and awaits the server's SETTINGS (without "h2"
     * the transport becomes `trpRFC6455`); otherwise the opening request is
     * built, shown to `OnHandshake` (which may edit its lines) and written
     * in one piece. Nothing is written when the handshake handler's failure
     * has dropped the connection. Raises `TqvtWSException` for a value the
     * request cannot carry, and the socket's errors.
     */
    void DoInitialize(std::shared_ptr<TqvtIOHandlerSocket> aConnection);

    /**
     * Raises `TqvtWSException` ("Handshake Error: No answer in time.") when
     * the request went out, the connection is not enabled yet and the
     * handshake time-out has passed; otherwise does nothing.
     */
    void CheckHandshakeTime();

    /// The protocol TLS negotiated by ALPN for this connection ("h2" lets
    /// `trpRFC8441` run over HTTP/2); empty without TLS. Set before
    /// `DoInitialize`.
    [[nodiscard]] std::string ALPNProtocol() const;
    void SetALPNProtocol(const std::string& value);

    void DoDisconnect(const std::string& aMessage, std::int32_t aCloseCode) override;
    /// Ends the HTTP/2 stream and connection of an RFC 8441 connection,
    /// closes the socket, then raises `OnDisconnectPeer`.
    void DisconnectPeer() override;

    /// Over HTTP/2 (RFC 8441 with "h2"), the byte operations are those of
    /// the WebSocket stream: reads take the bytes its DATA carried, writes
    /// go out as its DATA. Otherwise those of the socket.
    void ReadData(bool aMaskRequired) override;
    void ClearInputBuffer() override;
    void ReleaseInputStorage() override;
    std::size_t ReadBytes(std::string& aBuffer, std::size_t aCount) override;
    std::size_t ConsumeBytes(std::size_t aCount,
                             const std::function<std::size_t(std::string_view)>& aUse) override;
    [[nodiscard]] std::size_t GetInputBufferSize() override;
    void WriteBytes(std::string_view aBytes) override;

protected:
    /**
     * Feeds the buffered bytes to the answer reader. Leaves bytes after the
     * answer in the input buffer for the frame reader. On a complete answer
     * takes the subprotocol and the extensions and becomes enabled. Raises
     * `std::runtime_error` for a status other than 101 and
     * `TqvtWSException` for any other failed check.
     */
    void DoHandshake() override;
    void DoClose(std::int32_t aCloseCode) override;
    [[nodiscard]] std::string GetURL() override;

    /**
     * The RFC 8441 answer: reads the buffered bytes into the HTTP/2 stream
     * adapter; the server's SETTINGS lead to `WriteRFC8441Request`, a
     * HEADERS answer with ":status" 200 enables the connection (its
     * subprotocol, when it names one, must be one offered). Raises
     * `TqvtWSException` with the connect's failure texts.
     */
    virtual void DoRFC8441Connect();
    /// The extended CONNECT header list into `HeadersResponse`, shown to
    /// `OnHandshake`, then sent as HEADERS on a new stream left open.
    virtual void WriteRFC8441Request();
    /// Activates the extensions the server accepted.
    virtual void DoDecodeExtensions(const std::string& aExtensions);

private:
    using TClock = std::chrono::steady_clock;

    [[nodiscard]] detail::TClientHandshakeRequest HandshakeRequest();
    void WriteRFC6455Request();
    void StartRFC8441();
    void SetHandshakeDeadline();
    [[nodiscard]] std::shared_ptr<detail::TRFC8441Link> RFC8441Link() const;
    /// Hands the socket's buffered bytes to the HTTP/2 stream adapter.
    void FeedRFC8441Stream(detail::TRFC8441Link& aLink);
    /// Reads the stream's WebSocket bytes, and more from the socket while
    /// they come, as the socket's read loop does.
    void ReadRFC8441Data(detail::TRFC8441Link& aLink, bool aMaskRequired);
    /// After our close frame: the end of our side of the stream.
    void CloseRFC8441Stream();
    /// Ends the HTTP/2 side before the socket closes; its failures are
    /// the closing socket's.
    void EndRFC8441Stream() noexcept;
    void BeforeDisconnect();
    void Enable();

    mutable std::mutex FTextLock;  // guards FHost, FKey, FALPNProtocol and FRFC8441
    std::string FHost;
    std::string FKey;
    std::string FALPNProtocol;
    std::shared_ptr<detail::TRFC8441Link> FRFC8441;  // made by DoInitialize over "h2"
    std::atomic<std::int32_t> FHostPort{80};
    TqvtWSOptionsClient FOptions;
    TqvtWSAuthenticationClient_Options FAuthentication;
    std::string FOfferedProtocols;
    std::int32_t FHandshakeTimeout = DefaultHandshakeTimeout;
    std::atomic<bool> FBeforeDisconnect{false};
    std::unique_ptr<detail::TClientHandshakeReader> FHandshake;  // made by the request
    std::atomic<bool> FRequestSent{false};
    std::atomic<TClock::rep> FHandshakeDeadline{0};  // steady-clock ticks
};

}  // namespace qvt
