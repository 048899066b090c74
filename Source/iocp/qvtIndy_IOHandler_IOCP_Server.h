// The server I/O handler of the completion-port transport: it owns the engine
// (made at the first accept) and gives every accepted socket a
// completion-port handler. It works only with the completion-port scheduler.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "iocp/qvtIndy_IOCP_Engine.h"
#include "net/qvtNet_TCPServer.h"

namespace qvt {

class TqvtIdServerIOHandlerIOCP : public TqvtServerIOHandler {
public:
    TqvtIdServerIOHandlerIOCP() = default;
    /// Frees the engine.
    ~TqvtIdServerIOHandlerIOCP() override;

    std::int32_t IOCPThreads = 0;
    std::int32_t WorkOpThreads = 0;
    std::int32_t TimeOut = 0;

    /// No scheduler, or a completion-port one; any other raises
    /// "Scheduler not a IOCP scheduler".
    void SetScheduler(const std::shared_ptr<TqvtScheduler>& AScheduler) override;
    /// The engine, made, configured and started on first use.
    std::shared_ptr<TqvtIndy_IOCP_Engine> GetIOCPEngine();
    std::shared_ptr<TqvtIOHandlerSocket> MakeIOHandler(std::shared_ptr<asio::io_context> context,
                                                       asio::ip::tcp::socket socket) override;
    /// Frees the engine (every connection has ended).
    void Shutdown() override;

private:
    std::mutex FLock;
    std::shared_ptr<TqvtIndy_IOCP_Engine> FEngine;
};

}  // namespace qvt
