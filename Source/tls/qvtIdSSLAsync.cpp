#include "tls/qvtIdSSLAsync.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <stdexcept>

namespace qvt {

TIdSSLAsyncMode::TIdSSLAsyncMode(SSL* ASSL, void* ASender) : FSSL(ASSL), FSender(ASender) {
    if (!FSSL) throw std::invalid_argument("TIdSSLAsyncMode needs a session");
    const TSSLCipherBIOs bios = AttachCipherBIOs(FSSL);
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
    // The session reads the ciphertext where it lies; what it leaves unread
    // (it stopped at an error) is kept past this call.
    const TSSLCipherOffer offer(*FIn, ACipher);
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
    HandOnWritten();
    return static_cast<int>(total);
}

bool TIdSSLAsyncMode::StepHandshake() {
    const int result = SSL_do_handshake(FSSL);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(FSSL, result);
    ERR_clear_error();
    // The answer goes out also when the handshake failed: it is the alert
    // that tells the peer why.
    HandOnWritten();
    return result == 1 || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

void TIdSSLAsyncMode::HandOnWritten() {
    if (FOut->Pending() == 0) return;
    // Taken before the event: what the event makes the session write (the
    // close alert) gathers anew behind it.
    std::vector<std::byte> cipher = FOut->Take();
    if (OnSSLAsyncSend) OnSSLAsyncSend(FSender, cipher);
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
    std::vector<std::byte> cipher = FOut->Take();
    if (OnSSLAsyncSend) OnSSLAsyncSend(FSender, cipher);
    return result;
}

}  // namespace qvt
