// One TLS session over a socket: handshake, blocking reads and writes
// through OpenSSL, the memory-buffer mode, and what the session reports.
#include "tls/qvtIdSSLOpenSSL.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <asio/ip/address.hpp>

#include "core/codec/qvtWebSocket_Const.h"
#include "net/qvtNet_SendTimeout.h"
#include "tls/qvtIdSSLOpenSSL_Internal.h"

namespace qvt {

namespace {

/// Waits up to `timeoutMs` (below 0: no limit) for `events` on `fd`; false
/// on time-out. A hang-up or error counts as ready: the next call tells.
bool WaitSocket(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int result = ::poll(&entry, 1, timeoutMs);
        if (result > 0) return true;
        if (result == 0) return false;
        if (errno != EINTR) return true;
    }
}

// A socket BIO that never raises SIGPIPE (a peer that went away must fail the
// write, not end the process) and never waits: the socket stays blocking for
// the reader's receive, and the session's lock must be free while a writer
// waits for room.
int SocketWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t count = ::send(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(count);
}

BIO_METHOD* NoSignalSocketMethod() {
    static BIO_METHOD* const method = [] {
        // Everything but writing is the ordinary socket BIO's; the session
        // reads the receives its reader makes, not the socket.
        BIO_METHOD* made = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qvt socket");
        const BIO_METHOD* plain = BIO_s_socket();
        BIO_meth_set_write(made, SocketWrite);
        BIO_meth_set_read(made, BIO_meth_get_read(plain));
        BIO_meth_set_puts(made, BIO_meth_get_puts(plain));
        BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(plain));
        BIO_meth_set_create(made, BIO_meth_get_create(plain));
        BIO_meth_set_destroy(made, BIO_meth_get_destroy(plain));
        return made;
    }();
    return method;
}

// Room for one full record and a short one after it: a message of up to
// 16 KiB with its frame header leaves in one send, not one per record.
constexpr long WriteGatherSize = 17 * 1024;
// Ciphertext taken per receive: a full record and the short one after it
// while the handshake runs; after it, as much as the caller's buffer takes
// in plaintext, but at least that and at most four such rooms (more would
// only be kept for later reads).
constexpr std::size_t RecordRoom = 16 * 1024 + 512;
constexpr std::size_t CiphertextRoomMax = 4 * RecordRoom;

}  // namespace

// --- session -------------------------------------------------------------------------

TIdSSLSocket::TIdSSLSocket(std::weak_ptr<IIdSSLOpenSSLCallbackHelper> parent)
    : FParent(std::move(parent)) {}

TIdSSLSocket::~TIdSSLSocket() {
    Shutdown();
}

void TIdSSLSocket::Shutdown() {
    std::lock_guard guard(FLock);
    if (!FSSL || FShutdown) return;
    FShutdown = true;
    // One attempt: a peer that no longer reads must not hold up the close.
    if (SSL_is_init_finished(FSSL.get())) SSL_shutdown(FSSL.get());
    ERR_clear_error();
}

void TIdSSLSocket::Open(int fd, bool server) {
    if (FSSL || !Context || !Context->Handle()) {
        throw EIdOSSLCreatingSessionError(MsgSSLCreatingSessionError);
    }
    FSSL.reset(SSL_new(Context->Handle()));
    if (!FSSL) detail::RaiseWithQueue<EIdOSSLCreatingSessionError>(MsgSSLCreatingSessionError);
    // The session object is both the application data and ex-data slot 0 (the
    // same slot): the verify, status and ALPN callbacks find it there.
    if (SSL_set_ex_data(FSSL.get(), detail::SessionSlot, this) != 1) {
        if (server) throw EIdOpenSSLError(MsgSSLSetExDataError, detail::TakeErrorQueue());
        detail::RaiseWithQueue<EIdOSSLDataBindingError>(MsgSSLDataBindingError);
    }
    if (fd < 0) return;  // memory buffers take the socket's place
    // Writes gather in a buffer in front of the socket and leave with the
    // flush that ends each write. The reading thread receives outside the
    // session's lock; the session then reads that receive where it lies.
    BIO* socket = BIO_new(NoSignalSocketMethod());
    BIO* gather = BIO_new(BIO_f_buffer());
    if (!socket || !gather || BIO_set_write_buffer_size(gather, WriteGatherSize) != 1) {
        BIO_free(socket);
        BIO_free(gather);
        detail::RaiseWithQueue<EIdOSSLFDSetError>(MsgSSLFDSetError);
    }
    BIO_set_fd(socket, fd, BIO_NOCLOSE);
    BIO_push(gather, socket);
    SSL_set0_wbio(FSSL.get(), gather);
    try {
        FInput = AttachCipherInput(FSSL.get());
    } catch (const std::bad_alloc&) {
        detail::RaiseWithQueue<EIdOSSLFDSetError>(MsgSSLFDSetError);
    }
    FFd = fd;
}

void TIdSSLSocket::FeedInput(std::span<const std::byte> ciphertext) {
    if (ciphertext.empty()) {
        FInput->EndOfStream();
        return;
    }
    FInput->Offer(ciphertext);
    FInput->EndOffer();  // kept as a copy: the caller's storage goes
}

void TIdSSLSocket::FeedFromSocket() {
    std::byte chunk[RecordRoom];
    ssize_t count = 0;
    do {
        count = ::recv(FFd, chunk, sizeof chunk, MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // An error is the end of the stream too: the session's next step fails.
    FeedInput(std::span(chunk, static_cast<std::size_t>(std::max<ssize_t>(count, 0))));
}

void TIdSSLSocket::Handshake(int fd, int timeoutMs, bool server) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
        int result = 0;
        int error = 0;
        {
            std::lock_guard guard(FLock);
            ERR_clear_error();
            result = server ? SSL_accept(FSSL.get()) : SSL_connect(FSSL.get());
            if (result == 1) return;
            error = SSL_get_error(FSSL.get(), result);
        }
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) events = POLLIN;
        if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        // A peer that stalls the handshake must not hold the thread for ever.
        if (events == 0 || left <= 0 || !WaitSocket(fd, events, static_cast<int>(left))) {
            const std::string queue = detail::TakeErrorQueue();
            if (server) throw EIdOSSLAcceptError(MsgSSLAcceptError, queue);
            throw EIdOSSLConnectError(MsgSSLConnectError, queue);
        }
        if (events == POLLIN) {
            std::lock_guard guard(FLock);
            FeedFromSocket();
        }
    }
}

std::string TIdSSLSocket::CipherStatusText() {
    const auto cipher = Cipher();
    if (!cipher) return {};
    return "Cipher: name = " + cipher->Name + "; description = " + cipher->Description +
           "; bits = " + std::to_string(cipher->Bits) + "; version = " + cipher->Version + "; ";
}

void TIdSSLSocket::Connect(int fd, int timeoutMs) {
    Open(fd, false);
    ResumeParentSession();
    asio::error_code notAnAddress;
    asio::ip::make_address(HostName, notAnAddress);
    const bool ipLiteral = !HostName.empty() && !notAnAddress;
    // A server name is a DNS name: an IP literal is never sent as one. The
    // library refuses an empty name without effect.
    if (!ipLiteral) SSL_set_tlsext_host_name(FSSL.get(), HostName.c_str());
    // A verified chain proves nothing unless the certificate names the host
    // asked for: any certificate of the trusted CAs would pass otherwise.
    // Checked only while peer verification is on.
    if (ipLiteral) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSSL.get()), HostName.c_str());
    } else if (!HostName.empty()) {
        SSL_set1_host(FSSL.get(), HostName.c_str());
    }
    ERR_clear_error();
    Handshake(fd, timeoutMs, false);
    if (const auto parent = FParent.lock())
        parent->StatusInfo(FSSL.get(), 0, 0, CipherStatusText());
}

void TIdSSLSocket::ResumeParentSession() {
    const auto parent = std::dynamic_pointer_cast<TIdSSLIOHandlerSocketOpenSSL>(FParent.lock());
    if (!parent) return;
    const auto earlier = parent->SSLSocket();
    if (!earlier || earlier.get() == this) return;
    std::lock_guard guard(earlier->FLock);
    if (earlier->FSSL && SSL_get_session(earlier->FSSL.get())) {
        SSL_copy_session_id(FSSL.get(), earlier->FSSL.get());
    }
}

void TIdSSLSocket::Accept(int fd, int timeoutMs) {
    if (Asynchronous) {
        // The transport feeds the handshake as the peer's bytes come: no
        // thread ever waits for them.
        Open(-1, true);
        SSL_set_accept_state(FSSL.get());
        FAsync = std::make_unique<TIdSSLAsyncMode>(FSSL.get(), this);
        FAsync->OnSSLAsyncSend = [this](void* sender, std::vector<std::byte>& buffer) {
            if (OnSSLAsyncSend) OnSSLAsyncSend(sender, buffer);
        };
        return;
    }
    Open(fd, true);
    Handshake(fd, timeoutMs, true);
    if (const auto parent = FParent.lock())
        parent->StatusInfo(FSSL.get(), 0, 0, CipherStatusText());
}

int TIdSSLSocket::Recv(std::vector<std::byte>& ABuffer) {
    if (!FAsync) return -1;
    return AsyncReceived([&] { return FAsync->Recv(ABuffer); });
}

int TIdSSLSocket::Recv(std::span<const std::byte> ACipher, std::vector<std::byte>& ARoom) {
    if (!FAsync) return -1;
    return AsyncReceived([&] { return FAsync->Recv(ACipher, ARoom); });
}

int TIdSSLSocket::AsyncReceived(const std::function<int()>& AReceive) {
    const bool before = FAsync->HandshakeDone();
    const int result = AReceive();
    if (!before && result >= 0 && FAsync->HandshakeDone()) {
        if (const auto parent = FParent.lock())
            parent->StatusInfo(FSSL.get(), 0, 0, CipherStatusText());
    }
    return result;
}

int TIdSSLSocket::Send(std::span<const std::byte> ABuffer, std::size_t AOffset,
                       std::size_t ALength) {
    return FAsync ? FAsync->Send(ABuffer, AOffset, ALength) : -1;
}

bool TIdSSLSocket::AsyncHandshakeDone() {
    return FAsync && FAsync->HandshakeDone();
}

bool TIdSSLSocket::AsyncEnded() {
    return FAsync && FAsync->Ended();
}

std::optional<std::size_t> TIdSSLSocket::Recv(std::span<std::byte> buffer, int timeoutMs,
                                              const TCiphertextSource& source) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(std::max(timeoutMs, 0));
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    // Ciphertext is received apart from the caller's buffer, which takes the
    // plaintext, and lives only for this call: a quiet session holds none.
    std::unique_ptr<std::byte[]> room;
    const std::size_t roomSize = std::clamp(buffer.size(), RecordRoom, CiphertextRoomMax);
    std::span<const std::byte> received;
    for (;;) {
        int result = 0;
        int error = 0;
        int savedErrno = 0;
        std::string queue;
        {
            std::lock_guard guard(FLock);
            if (!FSSL || !FInput) return 0;
            ERR_clear_error();
            errno = 0;
            {
                // The session reads the receive in place; what it leaves (the
                // records after the one it returns) is kept for the next read.
                const TSSLCipherOffer offer(*FInput, std::exchange(received, {}));
                result = SSL_read(FSSL.get(), buffer.data(), size);
            }
            if (result > 0) return static_cast<std::size_t>(result);
            error = SSL_get_error(FSSL.get(), result);
            savedErrno = errno;
            if (error == SSL_ERROR_SSL) {
                const unsigned long code = ERR_peek_error();
                // The peer closed the connection without a close alert: for a
                // reader that is the end of the stream, as on plain TCP.
                if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                    ERR_clear_error();
                    return 0;
                }
            }
            queue = detail::TakeErrorQueue();
        }
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (error == SSL_ERROR_SYSCALL && (savedErrno == 0 || savedErrno == ECONNRESET ||
                                           savedErrno == EPIPE || savedErrno == ESHUTDOWN)) {
            return 0;
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            throw EIdOpenSSLAPISSLError(error, queue);
        }
        int wait = timeoutMs;
        if (timeoutMs > 0) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            wait = static_cast<int>(left);
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            // Something the session answers on its own is held up by a full socket.
            if (timeoutMs == 0 || !WaitSocket(FFd, POLLOUT, wait)) return std::nullopt;
            continue;
        }
        // The session needs more ciphertext: one receive waits for it, as a
        // plain read would.
        if (!room) room = std::make_unique_for_overwrite<std::byte[]>(roomSize);
        const std::optional<std::size_t> count = source(std::span(room.get(), roomSize), wait);
        if (!count) return std::nullopt;
        if (*count == 0) return 0;
        received = std::span<const std::byte>(room.get(), *count);
    }
}

void TIdSSLSocket::Send(std::span<const std::byte> data) {
    std::optional<int> sendTimeout;  // read from the socket only when a wait needs it
    // The send time-out the owner set on the socket, kept by every wait for room.
    const auto waitForRoom = [&] {
        if (!sendTimeout) {
            const int limit = SocketSendTimeoutMs(FFd);
            sendTimeout = limit > 0 ? limit : -1;  // none: the wait has no end
        }
        if (!WaitSocket(FFd, POLLOUT, *sendTimeout)) throw EqvtSocketError(ETIMEDOUT);
    };
    while (!data.empty()) {
        const int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
        int result = 0;
        int error = 0;
        std::string queue;
        {
            std::lock_guard guard(FLock);
            if (!FSSL) throw EIdOpenSSLAPISSLError(SSL_ERROR_SSL, {});
            ERR_clear_error();
            result = SSL_write(FSSL.get(), data.data(), size);
            if (result > 0) {
                data = data.subspan(static_cast<std::size_t>(result));
                continue;
            }
            error = SSL_get_error(FSSL.get(), result);
            queue = detail::TakeErrorQueue();
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            waitForRoom();
        } else if (error == SSL_ERROR_WANT_READ) {
            // Only the reading thread takes the peer's bytes: wait in short
            // steps for it and ask the session again.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            throw EIdOpenSSLAPISSLError(error, queue);
        }
    }
    // The records gathered go out together.
    for (;;) {
        {
            std::lock_guard guard(FLock);
            if (!FSSL) throw EIdOpenSSLAPISSLError(SSL_ERROR_SSL, {});
            BIO* output = SSL_get_wbio(FSSL.get());
            if (BIO_flush(output) > 0) return;
            if (!BIO_should_retry(output)) {
                throw EIdOpenSSLAPISSLError(SSL_ERROR_SYSCALL, detail::TakeErrorQueue());
            }
        }
        waitForRoom();
    }
}

bool TIdSSLSocket::HasPending() {
    std::lock_guard guard(FLock);
    if (!FSSL) return false;
    if (SSL_pending(FSSL.get()) > 0) return true;
    if (BIO_ctrl_pending(SSL_get_rbio(FSSL.get())) == 0 && SSL_has_pending(FSSL.get()) != 1) {
        return false;
    }
    // Ciphertext is held: whether it makes up a whole record tells. A part
    // of one needs the socket, and must not make a reader spin.
    char first = 0;
    ERR_clear_error();
    const int result = SSL_peek(FSSL.get(), &first, 1);
    if (result > 0) return true;
    const int error = SSL_get_error(FSSL.get(), result);
    ERR_clear_error();
    // The end of the session or a fault: the read tells.
    return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

std::string TIdSSLSocket::GetALPNProtocol() {
    std::lock_guard guard(FLock);
    if (!FSSL) return {};
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(FSSL.get(), &data, &length);
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

std::string TIdSSLSocket::GetSSLVersion() {
    std::lock_guard guard(FLock);
    return FSSL ? SSL_get_version(FSSL.get()) : std::string();
}

std::vector<std::uint8_t> TIdSSLSocket::GetSessionID() {
    std::lock_guard guard(FLock);
    if (!FSSL) return {};
    const SSL_SESSION* session = SSL_get_session(FSSL.get());
    if (!session) return {};
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    return {id, id + length};
}

bool TIdSSLSocket::SessionReused() {
    std::lock_guard guard(FLock);
    return FSSL && SSL_session_reused(FSSL.get()) == 1;
}

std::string TIdSSLSocket::GetSessionIDAsString() {
    std::string text;
    char digits[3];
    for (const std::uint8_t byte : GetSessionID()) {
        std::snprintf(digits, sizeof digits, "%.2x", byte);
        text += digits;
    }
    return text;
}

std::shared_ptr<TIdX509> TIdSSLSocket::PeerCert() {
    std::lock_guard guard(FLock);
    if (!FSSL) return nullptr;
    X509* certificate = SSL_get1_peer_certificate(FSSL.get());
    return certificate ? std::make_shared<TIdX509>(certificate, true) : nullptr;
}

std::optional<TIdSSLCipher> TIdSSLSocket::Cipher() {
    std::lock_guard guard(FLock);
    const SSL_CIPHER* cipher = FSSL ? SSL_get_current_cipher(FSSL.get()) : nullptr;
    if (!cipher) return std::nullopt;
    TIdSSLCipher result;
    result.Name = SSL_CIPHER_get_name(cipher);
    char description[1024];
    if (SSL_CIPHER_description(cipher, description, sizeof description)) {
        result.Description = description;
        while (!result.Description.empty() &&
               std::isspace(static_cast<unsigned char>(result.Description.back()))) {
            result.Description.pop_back();
        }
    }
    SSL_CIPHER_get_bits(cipher, &result.Bits);
    result.Version = SSL_CIPHER_get_version(cipher);
    return result;
}

}  // namespace qvt
