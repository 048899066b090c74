// The TLS server I/O handler of the completion-port transport: the OpenSSL
// server handler's context and options, with connections served by the
// completion-port engine and their sessions in memory-buffer mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "iocp/qvtIndy_IOHandler_IOCP_Server.h"
#include "tls/qvtIdSSLOpenSSL.h"

namespace qvt {

class TqvtIndy_IOHandler_IOCP_OpenSSL;

/**
 * Gives every accepted socket a `TqvtIndy_IOHandler_IOCP_OpenSSL`: with a
 * session of the shared context when its port speaks TLS (`OnQuerySSLPort`),
 * in pass-through otherwise. `Init` prepares the context; `Shutdown` frees it
 * and stops the engine. Works only with the completion-port scheduler.
 */
class TqvtIdServerIOHandlerIOCPOpenSSL : public TIdServerIOHandlerSSLOpenSSL,
                                         public TqvtIdIOCPEngineOwner {
public:
    TqvtIdServerIOHandlerIOCPOpenSSL() = default;
    /// Frees the engine.
    ~TqvtIdServerIOHandlerIOCPOpenSSL() override;

    /// (local port): whether connections accepted on it speak TLS; every
    /// port does when it is not set. Called in the listener thread.
    std::function<bool(std::uint16_t)> OnQuerySSLPort;
    /// Milliseconds a peer has for its handshake (below 1: 30000).
    std::atomic<int> HandshakeTimeOut{0};

    void SetScheduler(const std::shared_ptr<TqvtScheduler>& AScheduler) override {
        CheckIOCPScheduler(AScheduler);
    }
    /// `MakeClientIOHandler`, then a session of the shared context when the
    /// port speaks TLS; requires `Init`.
    std::shared_ptr<TqvtIOHandlerSocket> MakeIOHandler(std::shared_ptr<asio::io_context> context,
                                                       asio::ip::tcp::socket socket) override;
    /// A completion-port handler over `socket`, served by this handler's
    /// engine, in pass-through without a context: options copied from this
    /// handler, password requests raised on this handler's events. Hides the
    /// base's, whose handler would need a thread per connection.
    std::shared_ptr<TqvtIndy_IOHandler_IOCP_OpenSSL> MakeClientIOHandler(
        std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket);
    void Shutdown() override;

protected:
    [[nodiscard]] std::shared_ptr<TqvtIndy_IOCP_Engine> NewEngine() const override {
        return std::make_shared<TqvtIndy_IOCP_Engine_OpenSSL>();
    }
};

}  // namespace qvt
