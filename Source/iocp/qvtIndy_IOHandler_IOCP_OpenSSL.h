// The per-connection I/O handler of the completion-port transport with TLS:
// the plain handler's reads, writes and steps, with a session in
// memory-buffer mode between them and the socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "tls/qvtIdSSLOpenSSL.h"

namespace qvt {

/**
 * Completion-port handler of one accepted TLS socket (or a plain one, in
 * pass-through, which behaves as `TqvtIndy_IOHandler_IOCP`).
 *
 * The handshake runs before the connection's first step, fed by the reads'
 * completions in the connection's worker: no thread waits for the peer. A
 * peer that has not completed it within the handshake time-out, fails it, or
 * leaves is closed, and its connection ends without having started.
 *
 * Reads: ciphertext goes straight from the read into the session; only the
 * plaintext it completes joins the input buffer (bytes left there by a
 * partial frame are never decrypted again). A TLS error or the peer's close
 * alert marks the connection closed once the plaintext before it is handed on.
 *
 * Writes (any thread): encrypted under the session's lock, and the
 * ciphertext handed to the send queue under the same lock, so it leaves in
 * the order it was made; the writer then waits, outside that lock, as the
 * plain handler's writers do. Ciphertext that cannot all be handed over
 * closes the connection.
 *
 * Closing a session whose handshake completed first hands the close alert to
 * the socket (once, without waiting for the peer): the peer can tell a
 * stream that ended here from one that was cut.
 */
class TqvtIndy_IOHandler_IOCP_OpenSSL : public TqvtIndy_IOHandler_IOCP {
public:
    TqvtIndy_IOHandler_IOCP_OpenSSL(std::shared_ptr<asio::io_context> context,
                                    asio::ip::tcp::socket socket,
                                    std::shared_ptr<TqvtIndy_IOCP_Engine> aIOCPEngine);

    /// The TLS settings of this connection; a server handler copies its own here.
    [[nodiscard]] TIdSSLOptions& SSLOptions() { return FSSLOptions; }
    /// The private key's password; a server handler's forward to its own events.
    TPasswordEvent OnGetPassword;
    TPasswordEventEx OnGetPasswordEx;

    /// On until a session is given (`SetSSLSocket`): plain bytes.
    [[nodiscard]] bool PassThrough() const { return !FSSLSocket; }
    [[nodiscard]] const std::shared_ptr<TIdSSLSocket>& SSLSocket() const { return FSSLSocket; }
    /// Before `AfterAccept`: the connection speaks TLS through `ASession`
    /// (switched to memory-buffer mode here).
    void SetSSLSocket(std::shared_ptr<TIdSSLSocket> ASession);
    /// Milliseconds the peer has to complete the handshake (below 1: 30000).
    void SetHandshakeTimeOut(int AMilliseconds) { FHandshakeTimeOut = AMilliseconds; }
    /// The handshake has completed (always true in pass-through).
    [[nodiscard]] bool HandshakeDone() const { return PassThrough() || FHandshakeDone.load(); }
    [[nodiscard]] std::string GetALPNProtocol() const;

    /// Ciphertext from the session: handed to the send queue in chunks.
    void OnSSLAsyncSend(void* Sender, std::vector<std::byte>& aBuffer);

    [[nodiscard]] const char* ClassName() const override {
        return "TqvtIndy_IOHandler_IOCP_OpenSSL";
    }
    void AfterAccept() override;
    void Close() override;
    void WorkOpCompleted(TqvtIdWorkOpUnit& AWorkOpUnit) override;
    void Wake(std::uint64_t AGeneration) override;
    std::size_t TakeReceived(std::span<const std::byte> bytes) override;
    /// The session's decrypt (memory-buffer mode) of the ciphertext in
    /// `ABuffer`, which then holds the plaintext: its length, 0 when none is
    /// complete yet (and without a session), -1 on a TLS error.
    int RecvDecrypted(std::vector<std::byte>& ABuffer);
    /// The same with the ciphertext apart, the plaintext at the front of a
    /// room the caller keeps (`TIdSSLSocket::Recv`).
    int RecvDecrypted(std::span<const std::byte> ACipher, std::vector<std::byte>& ARoom);
    /// The session's encrypt of `ALength` bytes of `ABuffer` from `AOffset`,
    /// handed on to the socket: the bytes taken, or below 0.
    int SendEncrypted(std::span<const std::byte> ABuffer, std::size_t AOffset, std::size_t ALength);

protected:
    /// Ciphertext goes to the session, not the input buffer.
    [[nodiscard]] bool ReceivesPlain() const override { return PassThrough(); }
    void WriteDataToTarget(std::span<const std::byte> data) override;

private:
    TIdSSLOptions FSSLOptions;
    std::shared_ptr<TIdSSLSocket> FSSLSocket;
    int FHandshakeTimeOut = 0;
    std::atomic<bool> FHandshakeDone{false};
    std::atomic<bool> FCloseAlertAsked{false};
    std::atomic<bool> FCloseAlertDue{false};  // the next hand-off adds the close alert
};

}  // namespace qvt
