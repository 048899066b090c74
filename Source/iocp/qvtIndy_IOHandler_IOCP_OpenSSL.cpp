#include "iocp/qvtIndy_IOHandler_IOCP_OpenSSL.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "iocp/qvtIndy_IOCP_Engine.h"

namespace qvt {

namespace {
constexpr int DefaultHandshakeTimeOut = 30000;
}  // namespace

TqvtIndy_IOHandler_IOCP_OpenSSL::TqvtIndy_IOHandler_IOCP_OpenSSL(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket,
    std::shared_ptr<TqvtIndy_IOCP_Engine> aIOCPEngine)
    : TqvtIndy_IOHandler_IOCP(std::move(context), std::move(socket), std::move(aIOCPEngine)) {}

void TqvtIndy_IOHandler_IOCP_OpenSSL::SetSSLSocket(std::shared_ptr<TIdSSLSocket> ASession) {
    FSSLSocket = std::move(ASession);
    if (!FSSLSocket) return;
    FSSLSocket->Asynchronous = true;
    // The session lives in this handler: the event must not keep it alive.
    FSSLSocket->OnSSLAsyncSend = [this](void* sender, std::vector<std::byte>& buffer) {
        OnSSLAsyncSend(sender, buffer);
    };
}

std::string TqvtIndy_IOHandler_IOCP_OpenSSL::GetALPNProtocol() const {
    return FSSLSocket ? FSSLSocket->GetALPNProtocol() : std::string();
}

void TqvtIndy_IOHandler_IOCP_OpenSSL::OnSSLAsyncSend(void* /*Sender*/,
                                                     std::vector<std::byte>& aBuffer) {
    // Whole, as a plain write: the socket takes as much as it can in one
    // call, so a record and the small one after it (a message one header
    // longer than a record) leave together, not in two sends and segments.
    if (!aBuffer.empty()) QueueChunk(aBuffer);
    if (!FCloseAlertDue.exchange(false)) return;
    // The session's lock is held here (the hand-off runs under it), so the
    // close alert is made while no other thread uses the session, after
    // every record made before it.
    SSL* ssl = FSSLSocket->Handle();
    SSL_shutdown(ssl);
    ERR_clear_error();
    BIO* out = SSL_get_wbio(ssl);
    std::vector<std::byte> alert(BIO_ctrl_pending(out));
    if (alert.empty()) return;
    const int read = BIO_read(out, alert.data(), static_cast<int>(alert.size()));
    if (read > 0)
        QueueChunk(std::span<const std::byte>(alert).first(static_cast<std::size_t>(read)));
}

void TqvtIndy_IOHandler_IOCP_OpenSSL::Close() {
    if (!PassThrough() && HandshakeDone() && !IsClosed() && !FCloseAlertAsked.exchange(true)) {
        FCloseAlertDue.store(true);
        try {
            // Sends nothing of its own: it hands on what the session holds,
            // and with it the close alert.
            SendEncrypted({}, 0, 0);
        } catch (const std::exception&) {
            // The socket is going anyway: the peer then sees the stream cut.
        }
    }
    TqvtIndy_IOHandler_IOCP::Close();
}

void TqvtIndy_IOHandler_IOCP_OpenSSL::AfterAccept() {
    if (PassThrough()) {
        TqvtIndy_IOHandler_IOCP::AfterAccept();
        return;
    }
    Engine()->SocketAccepted(*this);
    FSSLSocket->Accept(-1, 0);
    // The connection's first step waits for the handshake; a peer that does
    // not complete it in time is closed by this wake.
    Engine()->WakeAfter(shared_from_this(),
                        FHandshakeTimeOut < 1 ? DefaultHandshakeTimeOut : FHandshakeTimeOut, 0);
    PostReadAvailable();
}

void TqvtIndy_IOHandler_IOCP_OpenSSL::Wake(std::uint64_t AGeneration) {
    if (HandshakeDone()) {
        TqvtIndy_IOHandler_IOCP::Wake(AGeneration);
        return;
    }
    MarkClosedGracefully();
    Close();
}

std::size_t TqvtIndy_IOHandler_IOCP_OpenSSL::TakeReceived(std::span<const std::byte> bytes) {
    if (PassThrough()) return TqvtIndy_IOHandler_IOCP::TakeReceived(bytes);
    // The worker's room for plaintext stays from one read to the next: no
    // allocation and no zero fill per read.
    thread_local std::vector<std::byte> room;
    int result = -1;
    try {
        result = RecvDecrypted(bytes, room);
    } catch (const std::exception&) {
        result = -1;  // the answer the session made could not go out (the socket closed)
    }
    if (result > 0)
        InputBuffer().Append(
            std::span<const std::byte>(room).first(static_cast<std::size_t>(result)));
    if (!FHandshakeDone.load() && FSSLSocket->AsyncHandshakeDone()) FHandshakeDone.store(true);
    // The plaintext before an error or the close alert is read first: the
    // connection's step finds it buffered.
    if (result < 0 || FSSLSocket->AsyncEnded()) MarkClosedGracefully();
    return result > 0 ? static_cast<std::size_t>(result) : 0;
}

int TqvtIndy_IOHandler_IOCP_OpenSSL::RecvDecrypted(std::vector<std::byte>& ABuffer) {
    if (!FSSLSocket) return 0;
    return FSSLSocket->Recv(ABuffer);
}

int TqvtIndy_IOHandler_IOCP_OpenSSL::RecvDecrypted(std::span<const std::byte> ACipher,
                                                   std::vector<std::byte>& ARoom) {
    if (!FSSLSocket) return 0;
    return FSSLSocket->Recv(ACipher, ARoom);
}

int TqvtIndy_IOHandler_IOCP_OpenSSL::SendEncrypted(std::span<const std::byte> ABuffer,
                                                   std::size_t AOffset, std::size_t ALength) {
    if (!FSSLSocket) return -1;
    return FSSLSocket->Send(ABuffer, AOffset, ALength);
}

void TqvtIndy_IOHandler_IOCP_OpenSSL::WorkOpCompleted(TqvtIdWorkOpUnit& AWorkOpUnit) {
    if (HandshakeDone()) {
        TqvtIndy_IOHandler_IOCP::WorkOpCompleted(AWorkOpUnit);
        return;
    }
    // Still in the handshake: no step of the connection has run yet.
    if (AWorkOpUnit.IsRead()) ReadCompleted(AWorkOpUnit);
    if (IsClosed()) {
        // The close posted the last step, which ends the task unstarted.
        if (!AWorkOpUnit.IsRead()) TqvtIndy_IOHandler_IOCP::WorkOpCompleted(AWorkOpUnit);
        return;
    }
    if (Disconnected()) {
        Close();
        return;
    }
    PostReadAvailable();
}

void TqvtIndy_IOHandler_IOCP_OpenSSL::WriteDataToTarget(std::span<const std::byte> data) {
    if (PassThrough()) {
        TqvtIndy_IOHandler_IOCP::WriteDataToTarget(data);
        return;
    }
    if (IsClosed() || !HandshakeDone()) throw EqvtClosedSocket();
    RefuseWorkerWriteAboveLimit();
    const int sent = SendEncrypted(data, 0, data.size());
    if (sent != static_cast<int>(data.size())) {
        // Part of the stream may be out: nothing may follow it.
        Close();
        throw EqvtClosedSocket();
    }
    WaitBelowMark();
}

}  // namespace qvt
