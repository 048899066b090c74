#include "tls/qvtIdSSLAsync.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <stdexcept>

#include "tls/qvtSSL_MemoryBIO.h"

namespace qvt {

namespace {
constexpr char ConnectionClosed[] = "Connection closed";
}  // namespace

TIdSSLAsyncMode::TIdSSLAsyncMode(SSL* ASSL, void* ASender) : FSSL(ASSL), FSender(ASender) {
    if (!FSSL) throw std::invalid_argument("TIdSSLAsyncMode needs a session");
    const TSSLMemoryBIOs bios = AttachMemoryBIOs(FSSL);
    FIn = bios.In;
    FOut = bios.Out;
}

int TIdSSLAsyncMode::Recv(std::vector<std::byte>& ABuffer) {
    std::vector<std::byte> plain;
    const int result = Recv(ABuffer, plain);
    plain.resize(result > 0 ? static_cast<std::size_t>(result) : 0);
    ABuffer = std::move(plain);
    return result;
}

int TIdSSLAsyncMode::Recv(std::span<const std::byte> ACipher, std::vector<std::byte>& ARoom) {
    std::lock_guard guard(FLock);
    if (FEnded) return -1;
    std::size_t written = 0;
    while (written < ACipher.size()) {
        const int result =
            BIO_write(FIn, ACipher.data() + written, static_cast<int>(ACipher.size() - written));
        if (result > 0) {
            written += static_cast<std::size_t>(result);
        } else if (!BIO_should_retry(FIn)) {
            throw std::runtime_error(ConnectionClosed);
        }
    }
    if (!SSL_is_init_finished(FSSL)) {
        if (!StepHandshake()) return -1;
        if (!SSL_is_init_finished(FSSL)) return 0;
    }

    if (ARoom.size() < RecvStep) ARoom.resize(RecvStep);
    std::size_t total = 0;
    for (;;) {
        const int result =
            SSL_read(FSSL, ARoom.data() + total, static_cast<int>(ARoom.size() - total));
        if (result > 0) {
            total += static_cast<std::size_t>(result);
            if (total == ARoom.size()) ARoom.resize(ARoom.size() + RecvStep);
            continue;
        }
        const int error = SSL_get_error(FSSL, result);
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_WANT_WRITE) continue;
        ERR_clear_error();
        // An error or the close alert after whole records: those records
        // are the peer's last words and go on before the end.
        if (total > 0) {
            FEnded = true;
            break;
        }
        return -1;
    }
    // Reading can make the session write (a key update's answer): it goes
    // out now, not with the next send, which may never come.
    if (!HandOnWritten()) return -1;
    return static_cast<int>(total);
}

bool TIdSSLAsyncMode::StepHandshake() {
    const int result = SSL_do_handshake(FSSL);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(FSSL, result);
    ERR_clear_error();
    // The answer goes out also when the handshake failed: it is the alert
    // that tells the peer why.
    const bool handedOn = HandOnWritten();
    if (result == 1) return handedOn;
    return handedOn && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE);
}

bool TIdSSLAsyncMode::HandOnWritten() {
    if (BIO_ctrl_pending(FOut) == 0) return true;
    std::vector<std::byte> cipher;
    if (!DrainMemoryBIO(FOut, cipher)) return false;
    if (OnSSLAsyncSend) OnSSLAsyncSend(FSender, cipher);
    return true;
}

bool TIdSSLAsyncMode::HandshakeDone() {
    std::lock_guard guard(FLock);
    return SSL_is_init_finished(FSSL) == 1;
}

bool TIdSSLAsyncMode::Ended() {
    std::lock_guard guard(FLock);
    return FEnded;
}

int TIdSSLAsyncMode::Send(std::span<const std::byte> ABuffer, std::size_t AOffset,
                          std::size_t ALength) {
    std::lock_guard guard(FLock);
    if (AOffset > ABuffer.size()) AOffset = ABuffer.size();
    const auto plain = ABuffer.subspan(AOffset, std::min(ALength, ABuffer.size() - AOffset));
    std::size_t position = 0;
    int result = 0;
    while (position < plain.size()) {
        const int written =
            SSL_write(FSSL, plain.data() + position, static_cast<int>(plain.size() - position));
        if (written > 0) {
            position += static_cast<std::size_t>(written);
            result = static_cast<int>(position);
            continue;
        }
        const int error = SSL_get_error(FSSL, written);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_WRITE) continue;
        // Wanting to read in the middle of a write (the peer asked for a key
        // update) cannot be served here: nothing feeds the session during a
        // send. That write ends like a failed one.
        result = error == SSL_ERROR_ZERO_RETURN ? 0 : (written < 0 ? written : -1);
        break;
    }
    std::vector<std::byte> cipher;
    if (!DrainMemoryBIO(FOut, cipher)) return -1;
    if (OnSSLAsyncSend) OnSSLAsyncSend(FSender, cipher);
    return result;
}

}  // namespace qvt
