/*
 * Opens a WebSocket as the client and tears it down again. DoInitialize binds the socket and then
 * either enables the connection or sends an opening request; DoHandshake later feeds the received
 * bytes to the answer reader, pass by pass, until the answer is complete and Enable can run. The
 * request step leaves behind the reader, the deadline and the sent flag on which DoHandshake and
 * CheckHandshakeTime depend. Closing and disconnecting share one flag, so their advance notice is
 * raised once.
 */
#include "client/qvtWebSocket_Client.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "net/qvtNet_IOHandler.h"

namespace qvt {

TqvtWSConnectionClient::TqvtWSConnectionClient() {
    // RFC 6455 has a server close the connection when a client frame arrives unmasked.
    SetMasked(true);
    SetSpecification(spRFC6455);
}

TqvtWSConnectionClient::~TqvtWSConnectionClient() = default;

std::string TqvtWSConnectionClient::Host() const {
    // The copy is made under the lock, so a caller never holds a reference to text that SetHost is
    // replacing.
    std::lock_guard guard(FTextLock);
    return FHost;
}

void TqvtWSConnectionClient::SetHost(const std::string& value) {
    std::lock_guard guard(FTextLock);
    FHost = value;
}

std::string TqvtWSConnectionClient::Key() const {
    std::lock_guard guard(FTextLock);
    return FKey;
}

std::string TqvtWSConnectionClient::GetURL() {
    // The getter adds a missing slash and keeps it: "chat" reads as "/chat".
    return FOptions.Parameters();
}

void TqvtWSConnectionClient::DoInitialize(std::shared_ptr<TqvtIOHandlerSocket> aConnection) {
    AssignTCPConnection(std::move(aConnection));
    switch (Transport()) {
        case trpTCP:
            Enable();
            return;
        case trpRFC8441:
            if (ALPNProtocol() == "h2") {
                StartRFC8441();
                return;
            }
            // The server did not choose HTTP/2: the HTTP/1.1 handshake.
            SetTransport(trpRFC6455);
            // DoHandshake branches on the transport, so it had to change before this write;
            // otherwise the HTTP/1.1 answer would go to DoRFC8441Connect.
            WriteRFC6455Request();
            return;
        default:
            WriteRFC6455Request();
            return;
    }
}

detail::TClientHandshakeRequest TqvtWSConnectionClient::HandshakeRequest() {
    detail::TClientHandshakeRequest request;
    request.Parameters = FOptions.Parameters();
    request.Host = Host();
    request.Port = HostPort();
    request.Origin = FOptions.Origin;
    request.Protocols = FOfferedProtocols;
    request.AuthenticationEnabled = FAuthentication.Enabled;
    request.BasicEnabled = FAuthentication.Basic.Enabled;
    request.User = FAuthentication.User;
    request.Password = FAuthentication.Password;
    request.TokenEnabled = FAuthentication.Token.Enabled;
    request.TokenAuthName = FAuthentication.Token.AuthName;
    request.TokenAuthToken = FAuthentication.Token.AuthToken;
    Extensions().WriteHeader(request.ExtensionLines);
    return request;
}

void TqvtWSConnectionClient::WriteRFC6455Request() {
    const detail::TClientHandshakeRequest request = HandshakeRequest();
    const std::string key = detail::NewWebSocketKey();
    {
        // Held for the assignment only: the mutex is not recursive, and an OnHandshake handler may
        // call Key().
        std::lock_guard guard(FTextLock);
        FKey = key;
    }
    HeadersResponse() = detail::BuildClientHandshakeRequest(request, key);
    // The reader keeps the key and offers as they are now; edits made in OnHandshake change what
    // is sent, not what the answer is checked against.
    FHandshake = std::make_unique<detail::TClientHandshakeReader>(detail::TClientHandshakeOffer{
        key, FOfferedProtocols, detail::OfferedExtensionNames(Extensions())});

    // The application may edit the lines; a failing handler has dropped
    // the connection, and then nothing goes out.
    if (OnHandshake) OnHandshake(this, HeadersResponse());
    if (Disconnected()) return;

    const std::string bytes = detail::SerializeRequestLines(HeadersResponse());
    WriteBufferOpen();
    try {
        WriteBytes(bytes);
        WriteBufferFlush();
    } catch (...) {
        try {
            WriteBufferClose();
        } catch (...) {
            // The write's own failure is the one worth reporting.
        }
        // Rethrows the write's exception, since the inner handler has already finished.
        throw;
    }
    WriteBufferClose();
    SetHandshakeDeadline();
}

void TqvtWSConnectionClient::SetHandshakeDeadline() {
    const std::int32_t timeout =
        FHandshakeTimeout > 0 ? FHandshakeTimeout : DefaultHandshakeTimeout;
    FHandshakeDeadline.store(
        (TClock::now() + std::chrono::milliseconds(timeout)).time_since_epoch().count());
    // Set after the deadline: the read thread tests this flag first, and in the reverse order it
    // could compare against the initial 0 and time out at once.
    FRequestSent.store(true);
}

void TqvtWSConnectionClient::CheckHandshakeTime() {
    if (!FRequestSent.load() || Enabled() || Disconnected()) return;
    if (TClock::now().time_since_epoch().count() >= FHandshakeDeadline.load()) {
        throw TqvtWSException(MsgHandshakeNoAnswer);
    }
}

void TqvtWSConnectionClient::DoHandshake() {
    if (Transport() == trpRFC8441) {
        DoRFC8441Connect();
        return;
    }
    const auto handler = GetTCPConnection();
    if (!FHandshake || !handler) return;
    HeadersRequest().clear();

    const std::string buffered = handler->InputBuffer().AsString();
    // Consumed bytes leave the buffer, so no pass feeds them twice. With 170 bytes buffered and an
    // answer ending at 150, 20 remain.
    const auto result = FHandshake->Feed(buffered);
    // Bytes after the answer stay buffered: they are the server's first frames.
    handler->InputBuffer().Remove(result.Consumed);
    FRecBytes.fetch_add(static_cast<std::int64_t>(result.Consumed));
    HeadersRequest() = FHandshake->Lines();

    switch (result.Status) {
        case detail::TClientHandshakeStatus::NeedMore:
            // A partial answer does not extend the deadline, so a server sending slowly still runs
            // out of time.
            CheckHandshakeTime();
            return;
        case detail::TClientHandshakeStatus::Error:
            if (FHandshake->Error() == detail::TClientHandshakeError::NotSwitchingProtocols) {
                throw std::runtime_error(FHandshake->ErrorText());
            }
            throw TqvtWSException(FHandshake->ErrorText());
        case detail::TClientHandshakeStatus::Complete:
            break;
    }
    // Subprotocol and extensions are settled before Enable, whose OnEnabled handler may already
    // use the connection.
    SetProtocol(FHandshake->Protocol());
    DoDecodeExtensions(FHandshake->Extensions());
    Enable();
}

void TqvtWSConnectionClient::Enable() {
    SetEnabled(true);
    if (OnEnabled) OnEnabled(this);
}

void TqvtWSConnectionClient::DoDecodeExtensions(const std::string& aExtensions) {
    Extensions().DecodeExtensions(aExtensions);
}

void TqvtWSConnectionClient::BeforeDisconnect() {
    // The atomic exchange lets just one caller through, even when a close and a disconnect come
    // from different threads.
    if (FBeforeDisconnect.exchange(true)) return;
    if (OnBeforeDisconnect) OnBeforeDisconnect(this);
}

void TqvtWSConnectionClient::DoClose(std::int32_t aCloseCode) {
    BeforeDisconnect();
    TqvtWSConnection_Indy::DoClose(aCloseCode);
    // Nothing follows a close frame: over HTTP/2 our side of the stream ends.
    CloseRFC8441Stream();
}

void TqvtWSConnectionClient::DoDisconnect(const std::string& aMessage, std::int32_t aCloseCode) {
    BeforeDisconnect();
    TqvtWSConnection_Indy::DoDisconnect(aMessage, aCloseCode);
}

void TqvtWSConnectionClient::DisconnectPeer() {
    // Holds back a failure so that OnDisconnectPeer is still raised before the caller sees the
    // exception.
    std::exception_ptr failure;
    try {
        EndRFC8441Stream();
        TqvtWSConnection_Indy::DisconnectPeer();
    } catch (...) {
        failure = std::current_exception();
    }
    if (OnDisconnectPeer) OnDisconnectPeer(this);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qvt
