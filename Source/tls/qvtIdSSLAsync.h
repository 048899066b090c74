// The memory-buffer mode of a server TLS session, for transports that read
// and write the socket themselves (the completion-port transport): ciphertext
// the transport received goes into one memory buffer and drives the handshake
// or is decrypted; what the session writes (its handshake flights, encrypted
// plaintext) lands in the other, is drained whole and handed to the transport
// through `OnSSLAsyncSend`.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace qvt {

/// (Sender; Buffer): the ciphertext to put on the wire, in order.
using TSSLAsyncSendEvent = std::function<void(void* Sender, std::vector<std::byte>& Buffer)>;

/**
 * The asynchronous mode of one session. It attaches two new memory buffers
 * to the session (which owns them from then on); the session stays the
 * caller's.
 *
 * Threads: `Recv` (the connection's worker) and `Send` (any writer) take one
 * lock of the session, which also covers the hand-off to `OnSSLAsyncSend`: the
 * library never runs on two threads at once, and ciphertext goes out in the
 * order it was made.
 */
class TIdSSLAsyncMode {
public:
    /// Decrypted bytes are gathered in steps of this many.
    static constexpr std::size_t RecvStep = 16384;

    /// `ASender` is what `OnSSLAsyncSend` receives as its sender.
    TIdSSLAsyncMode(SSL* ASSL, void* ASender);
    TIdSSLAsyncMode(const TIdSSLAsyncMode&) = delete;
    TIdSSLAsyncMode& operator=(const TIdSSLAsyncMode&) = delete;

    TSSLAsyncSendEvent OnSSLAsyncSend;

    /**
     * `ABuffer` comes in holding newly received ciphertext and goes out
     * holding every byte of plaintext that it completes (a partial record
     * waits inside the session for the rest). While the handshake is not
     * complete the ciphertext drives it, so nothing ever waits for the peer,
     * and the session's answer goes out through `OnSSLAsyncSend`. Answers the
     * plaintext's count; 0 while the handshake is not complete; -1 on a TLS
     * error (a failed handshake too) or the peer's close alert.
     * Bytes decrypted before such an end are handed on first: the -1 then
     * comes with the next call. Raises `std::runtime_error` "Connection
     * closed" when the memory buffer refuses the ciphertext.
     */
    int Recv(std::vector<std::byte>& ABuffer);
    /**
     * The same, with the ciphertext apart and the plaintext put at the front
     * of `ARoom`, which is grown in `RecvStep` steps when full and never
     * shrunk: a caller that keeps its room pays no allocation and no zero
     * fill per call. Answers as `Recv`; the bytes past the answer are not
     * the plaintext's.
     */
    int Recv(std::span<const std::byte> ACipher, std::vector<std::byte>& ARoom);
    /**
     * Encrypts `ALength` bytes of `ABuffer` from `AOffset`, drains every byte
     * of ciphertext the session made and raises `OnSSLAsyncSend` with it (also
     * when it is empty). Answers the plaintext bytes taken, 0 when the peer
     * has closed, or the library's negative result. Ciphertext that cannot be
     * drained whole is never half sent: `Send` then answers -1 without the
     * event, and the connection must close.
     */
    int Send(std::span<const std::byte> ABuffer, std::size_t AOffset, std::size_t ALength);

    /// The handshake has completed.
    [[nodiscard]] bool HandshakeDone();
    /// An error or the close alert came after plaintext that was handed on:
    /// the next `Recv` answers -1.
    [[nodiscard]] bool Ended();

private:
    // FLock held: runs the handshake on what came so far and hands its
    // answer on; false when it failed.
    bool StepHandshake();
    // FLock held: hands on what the session wrote outside a send; false when
    // it cannot be drained.
    bool HandOnWritten();

    SSL* FSSL;
    void* FSender;
    BIO* FIn = nullptr;   // owned by the session
    BIO* FOut = nullptr;  // owned by the session
    std::mutex FLock;
    bool FEnded = false;  // an error or the close alert came after bytes that went out first
};

}  // namespace qvt
