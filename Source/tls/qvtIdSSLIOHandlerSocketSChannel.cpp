#include "tls/qvtIdSSLIOHandlerSocketSChannel.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "tls/qvtIdSSLOpenSSL.h"

namespace qvt {

namespace {

constexpr int DefaultHandshakeTimeout = 30000;
// Once the session runs, the longest a read waits inside it (for the rest of
// a record, or for data after records that carry none) before it lets the
// session go and tries again later: writers wait for the session meanwhile.
constexpr int SessionReceiveSlice = 10;
// The plaintext sealed at once under the session's lock; its records are
// sent after the lock is let go.
constexpr std::size_t WritePiece = 64 * 1024;

// The session layer receives with plain blocking calls: this bounds each of
// them, so that a silent server fails the handshake and a reader never
// holds the session while the server sends nothing.
void SetReceiveLimit(int socket, int milliseconds) {
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace

TqvtIdSSLIOHandlerSocketSChannel::TqvtIdSSLIOHandlerSocketSChannel(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket)
    : TIdSSLIOHandlerSocketBase(std::move(context), std::move(socket)) {}

TqvtIdSSLIOHandlerSocketSChannel::~TqvtIdSSLIOHandlerSocketSChannel() {
    SChannelFree(FSession);
}

std::shared_ptr<TqvtIdSSLIOHandlerSocketSChannel> TqvtIdSSLIOHandlerSocketSChannel::Clone(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    return std::make_shared<TqvtIdSSLIOHandlerSocketSChannel>(std::move(context),
                                                              std::move(socket));
}

void TqvtIdSSLIOHandlerSocketSChannel::SetOnCredentials(TCredentialsEvent value) {
    FOnCredentials = std::move(value);
    std::lock_guard lock(FSessionLock);
    if (FSession) {
        SChannelSetCredentialsCallBack(FSession, FOnCredentials ? &CredentialsCallBack : nullptr,
                                       FOnCredentials ? this : nullptr);
    }
}

void TqvtIdSSLIOHandlerSocketSChannel::CredentialsCallBack(TSSLInfo& /*info*/, void* userData) {
    auto* handler = static_cast<TqvtIdSSLIOHandlerSocketSChannel*>(userData);
    if (handler->FOnCredentials) handler->FOnCredentials(handler);
}

std::string TqvtIdSSLIOHandlerSocketSChannel::ServerName() const {
    return TLSServerName(URIToCheck, ProxyChain, FHost);
}

int TqvtIdSSLIOHandlerSocketSChannel::HandshakeTimeout() const {
    return FReadTimeout < 1 ? DefaultHandshakeTimeout : FReadTimeout;
}

void TqvtIdSSLIOHandlerSocketSChannel::SetPassThrough(bool passThrough) {
    if (!passThrough) StartSSL();
    FPassThrough = passThrough && !HasSession();
}

bool TqvtIdSSLIOHandlerSocketSChannel::HasSession() const {
    return FHasSession.load();
}

void TqvtIdSSLIOHandlerSocketSChannel::StartSSL() {
    if (HasSession()) return;
    TSocketUse use(*this);
    if (!use) throw EqvtClosedSocket();
    SetReceiveLimit(Handle(), HandshakeTimeout());
    // This handshake's own failure text: another connection may fail meanwhile.
    std::string error;
    std::uint32_t certStatus = 0;
    TSSLInfo* session = SChannelConnect(Handle(), ServerName(), FTLSVersion, &FALPNProtocols,
                                        FVerifyCertificate, &error, &certStatus);
    if (!session) throw SChannelError("SChannel initialization error: " + error, certStatus);
    // After the handshake: it serves a client-certificate request of a
    // later renegotiation.
    if (FOnCredentials) SChannelSetCredentialsCallBack(session, &CredentialsCallBack, this);
    SetReceiveLimit(Handle(), SessionReceiveSlice);
    std::lock_guard lock(FSessionLock);
    FSession = session;
    FHasSession = true;
    FPassThrough = false;
}

std::string TqvtIdSSLIOHandlerSocketSChannel::GetALPNProtocol() const {
    std::lock_guard lock(FSessionLock);
    return SChannelGetALPN(FSession);
}

void TqvtIdSSLIOHandlerSocketSChannel::Close() {
    // The socket first: its shutdown wakes a reader or writer inside the
    // session, which then lets go of it.
    TqvtIOHandlerSocket::Close();
    std::lock_guard lock(FSessionLock);
    SChannelFree(FSession);
    FSession = nullptr;
    FHasSession = false;
}

bool TqvtIdSSLIOHandlerSocketSChannel::ConnectedTLS() const {
    // Decrypted bytes already in the input buffer still count, as for a socket.
    return HasSession() ? TqvtIOHandlerSocket::Connected() : !InputBuffer().IsEmpty();
}

bool TqvtIdSSLIOHandlerSocketSChannel::HasBuffered() const {
    // Received records not yet decrypted count too: the socket may hold
    // nothing more, yet a whole record waits.
    return FSession != nullptr &&
           (FSession->DataCount != FSession->DataStart || FSession->RecvCount > 0);
}

bool TqvtIdSSLIOHandlerSocketSChannel::ReadableTLS(int timeoutMs) {
    {
        std::lock_guard lock(FSessionLock);
        if (!FSession) return false;
        if (HasBuffered()) return true;
    }
    return TqvtIOHandlerSocket::Readable(timeoutMs);
}

std::optional<std::size_t> TqvtIdSSLIOHandlerSocketSChannel::RecvDecrypted(
    std::span<std::byte> buffer, int timeoutMs) {
    // Waits outside the session's lock; the session is entered only when it
    // has something to work on.
    if (!Readable(timeoutMs)) return std::nullopt;
    TSocketUse use(*this);
    if (!use) return std::nullopt;
    std::lock_guard lock(FSessionLock);
    if (!FSession) return 0;
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int count = SChannelRead(FSession, buffer.data(), size);
    if (count > 0) return static_cast<std::size_t>(count);
    // The wait ran out: what was received stays in the session for the next read.
    const int error = static_cast<int>(FSession->Error);
    if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))
        return std::nullopt;
    // The end of the stream, the server's close alert and our own Close end
    // the connection; anything else is a failure of the session, told in
    // its own words.
    if (count == 0 || IsClosed() || FSession->Closed()) return 0;
    throw EqvtNetException(FSession->LastError);
}

void TqvtIdSSLIOHandlerSocketSChannel::SendEncrypted(std::span<const std::byte> data) {
    TSocketUse use(*this);
    if (!use) throw EqvtClosedSocket();
    // Writers take turns, so records leave in the order they were sealed;
    // the session itself is held only while sealing. A send that waits for
    // the peer then never keeps the reader out of the session, and the
    // reader drains what the peer sends meanwhile.
    std::lock_guard writing(FWriteLock);
    std::vector<std::uint8_t> records;
    while (!data.empty()) {
        const std::size_t piece = std::min(data.size(), WritePiece);
        records.clear();
        {
            std::lock_guard lock(FSessionLock);
            if (!FSession) throw EqvtClosedSocket();
            if (FSession->Seal(data.data(), static_cast<int>(piece), records) < 0) {
                if (IsClosed()) throw EqvtClosedSocket();
                throw EqvtNetException(FSession->LastError);
            }
        }
        SendRecords(records);
        data = data.subspan(piece);
    }
}

void TqvtIdSSLIOHandlerSocketSChannel::SendRecords(const std::vector<std::uint8_t>& records) {
    std::size_t sent = 0;
    while (sent < records.size()) {
        const ssize_t count =
            ::send(Handle(), records.data() + sent, records.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (IsClosed()) throw EqvtClosedSocket();
            throw EqvtNetException("send returns " + std::to_string(errno));
        }
        sent += static_cast<std::size_t>(count);
    }
}

}  // namespace qvt
