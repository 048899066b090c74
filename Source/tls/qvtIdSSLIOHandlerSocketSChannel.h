// The TLS client I/O handler over the SChannel-shaped session layer
// (qvtSSL_SChannel.h): the TCP client connects, then the handler runs the
// handshake on the socket and encrypts and decrypts every byte after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"
#include "net/qvtNet_Exception.h"
#include "net/qvtNet_IOHandler.h"
#include "net/qvtNet_TCPClient.h"
#include "tls/qvtIdSSLIOHandlerSocketBase.h"
#include "tls/qvtSSL_SChannel.h"

namespace qvt {

/// A TLS start that failed: "SChannel initialization error: " and the
/// session layer's last error text. `CertStatus` is the policy status of the
/// server-certificate check, 0 unless one ran.
class SChannelError : public EqvtNetException {
public:
    SChannelError(const std::string& AMsg, std::uint32_t AStatus)
        : EqvtNetException(AMsg), FCertStatus(AStatus) {}
    [[nodiscard]] std::uint32_t CertStatus() const noexcept { return FCertStatus; }

private:
    std::uint32_t FCertStatus;
};

/**
 * A TLS client handler over one connected socket. It starts in
 * pass-through (plain TCP); `StartSSL` or switching pass-through off runs
 * the handshake, after which reads and writes go through the session. No
 * close alert is sent when it closes; the server's close alert ends reading.
 *
 * Threads: one reader and any number of writers, as for
 * `TqvtIOHandlerSocket`; the session is used under a lock of its own, taken
 * by a reader only once the socket has bytes (or decrypted bytes wait), so
 * that a reader waiting for the peer never holds up a writer. Settings
 * belong to the thread that starts the session, before it starts.
 */
class TqvtIdSSLIOHandlerSocketSChannel : public TIdSSLIOHandlerSocketBase {
public:
    using TCredentialsEvent = std::function<void(TqvtIdSSLIOHandlerSocketSChannel* Sender)>;

    /// `TLSVersion` `tls1_0`, `VerifyCertificate` off, pass-through on.
    TqvtIdSSLIOHandlerSocketSChannel(std::shared_ptr<asio::io_context> context,
                                     asio::ip::tcp::socket socket);
    ~TqvtIdSSLIOHandlerSocketSChannel() override;

    [[nodiscard]] TwsTLSVersions TLSVersion() const { return FTLSVersion; }
    void SetTLSVersion(TwsTLSVersions value) { FTLSVersion = value; }
    [[nodiscard]] bool VerifyCertificate() const { return FVerifyCertificate; }
    void SetVerifyCertificate(bool value) { FVerifyCertificate = value; }
    /// The protocols offered by ALPN, in order.
    [[nodiscard]] std::vector<std::string>& ALPNProtocols() { return FALPNProtocols; }
    void SetALPNProtocols(const std::vector<std::string>& value) { FALPNProtocols = value; }
    /// Raised when the server asks for a client certificate in a later
    /// renegotiation; attached to the session once its handshake is done.
    [[nodiscard]] const TCredentialsEvent& OnCredentials() const { return FOnCredentials; }
    void SetOnCredentials(TCredentialsEvent value);

    /// The host connected to; the last choice for the server name.
    [[nodiscard]] const std::string& Host() const { return FHost; }
    void SetHost(std::string host) { FHost = std::move(host); }
    /// The URI the connection is for; its host is the first choice.
    std::string URIToCheck;
    /// Proxies the connection goes through; the last enabled one's host is
    /// the second choice.
    std::vector<TqvtTCPProxy> ProxyChain;
    /// The name the handshake asks for and checks the certificate against.
    [[nodiscard]] std::string ServerName() const;
    /// Handshake time-out in ms (the longest the server may stay silent in
    /// it); below 1 means 30000.
    [[nodiscard]] int ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int ms) { FReadTimeout = ms; }

    /// False starts the session (when none runs yet); true only stores it.
    void SetPassThrough(bool passThrough) override;
    /// Unless a session runs, starts one: raises `SChannelError` when the
    /// handshake or the certificate check fails.
    void StartSSL();

    /// The protocol ALPN selected; empty without a session or a selection.
    [[nodiscard]] std::string GetALPNProtocol() const;

    /// A new handler over `socket` with the default settings.
    [[nodiscard]] static std::shared_ptr<TqvtIdSSLIOHandlerSocketSChannel> Clone(
        std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket);

    /// Closes the socket, then frees the session. Any thread.
    void Close() override;

protected:
    /// Whether a session runs and the connection has not ended, or received
    /// bytes still wait.
    [[nodiscard]] bool ConnectedTLS() const override;
    bool ReadableTLS(int timeoutMs) override;
    std::optional<std::size_t> RecvDecrypted(std::span<std::byte> buffer, int timeoutMs) override;
    void SendEncrypted(std::span<const std::byte> data) override;

private:
    static void CredentialsCallBack(TSSLInfo& info, void* userData);
    [[nodiscard]] bool HasSession() const;
    /// Decrypted bytes or received records wait in the session. Caller
    /// holds FSessionLock.
    [[nodiscard]] bool HasBuffered() const;
    [[nodiscard]] int HandshakeTimeout() const;
    /// Sends sealed records whole, outside the session's lock.
    void SendRecords(const std::vector<std::uint8_t>& records);

    TwsTLSVersions FTLSVersion = tls1_0;
    bool FVerifyCertificate = false;
    std::vector<std::string> FALPNProtocols;
    TCredentialsEvent FOnCredentials;
    std::string FHost;
    int FReadTimeout = 0;

    std::mutex FWriteLock;            // one writer at a time, sealing and sending
    mutable std::mutex FSessionLock;  // one session call at a time; guards FSession
    TSSLInfo* FSession = nullptr;
    // Whether FSession is set, readable without the lock (a writer may hold
    // it while the socket takes its time).
    std::atomic<bool> FHasSession{false};
};

}  // namespace qvt
