// The I/O handler made for TLS: plain bytes while it passes through, its
// session's otherwise. The OpenSSL and SChannel handlers derive from it and
// supply only the session's side.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>

#include "net/qvtNet_IOHandler.h"

namespace qvt {

/**
 * A socket handler whose reads, writes and liveness go to the plain socket
 * while `PassThrough` is on, and to the TLS hooks of the derived handler
 * otherwise. Threads as for `TqvtIOHandlerSocket`.
 */
class TIdSSLIOHandlerSocketBase : public TqvtIOHandlerSocket {
public:
    using TqvtIOHandlerSocket::TqvtIOHandlerSocket;

    /// True while the connection is carried plain.
    [[nodiscard]] bool PassThrough() const { return FPassThrough; }
    /// Each handler's own rule for switching TLS off and on.
    virtual void SetPassThrough(bool passThrough) = 0;

    [[nodiscard]] bool Connected() const override;

protected:
    bool Readable(int timeoutMs) override;
    std::optional<std::size_t> ReadDataFromSource(std::span<std::byte> buffer,
                                                  int timeoutMs) override;
    void WriteDataToTarget(std::span<const std::byte> data) override;

    /// Runs before every read, readiness check and write, pass-through or not.
    virtual void BeforeIO() {}
    /// Out of pass-through: whether the session is live (default: the socket's answer).
    [[nodiscard]] virtual bool ConnectedTLS() const { return TqvtIOHandlerSocket::Connected(); }
    /// Out of pass-through: whether a read would not block, within `timeoutMs`.
    virtual bool ReadableTLS(int timeoutMs) = 0;
    /// Out of pass-through: the session's read of up to `buffer`'s size of
    /// plaintext, as `ReadDataFromSource` answers.
    virtual std::optional<std::size_t> RecvDecrypted(std::span<std::byte> buffer,
                                                     int timeoutMs) = 0;
    /// Out of pass-through: the session's encrypt and send of all of `data`.
    virtual void SendEncrypted(std::span<const std::byte> data) = 0;

    std::atomic<bool> FPassThrough{true};
};

}  // namespace qvt
