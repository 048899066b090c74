// The memory-buffer mode of a server TLS session, for transports that read
// and write the socket themselves (the completion-port transport): the session
// reads the ciphertext the transport received where it lies, to drive the
// handshake or to decrypt it; what the session writes (its handshake flights,
// encrypted plaintext) gathers in a buffer that is handed to the transport
// whole through `OnSSLAsyncSend`.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "tls/qvtSSL_CipherBIO.h"

namespace qvt {

/// (Sender; Buffer): the ciphertext to put on the wire, in order.
using TSSLAsyncSendEvent = std::function<void(void* Sender, std::vector<std::byte>& Buffer)>;

/**
 * The asynchronous mode of one session. It attaches two new memory buffers
 * to the session (`AttachCipherBIOs`, owned by the session from then on); the
 * session stays the caller's.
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
     * comes with the next call.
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
     * Encrypts `ALength` bytes of `ABuffer` from `AOffset` and raises
     * `OnSSLAsyncSend` with every byte of ciphertext the session made (also
     * when it is empty, and also when the write failed: what was made before
     * the failure goes out). Answers the plaintext bytes taken, 0 when the
     * peer has closed, or the library's negative result.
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
    // FLock held: hands on what the session wrote outside a send.
    void HandOnWritten();

    SSL* FSSL;
    void* FSender;
    TSSLCipherInput* FIn = nullptr;    // owned by the session's BIOs
    TSSLCipherOutput* FOut = nullptr;  // owned by the session's BIOs
    std::mutex FLock;
    bool FEnded = false;  // an error or the close alert came after bytes that went out first
};

}  // namespace qvt
