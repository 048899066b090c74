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

class TqvtIndy_IOHandler_IOCP;

/**
 * What both completion-port server handlers (plain and TLS) keep: the engine,
 * made with their settings on first use, and the scheduler they accept.
 * Thread-safe.
 */
class TqvtIdIOCPEngineOwner {
public:
    virtual ~TqvtIdIOCPEngineOwner() = default;

    std::int32_t IOCPThreads = 0;
    std::int32_t WorkOpThreads = 0;
    std::int32_t TimeOut = 0;

    /// Takes the three settings from a component's completion-port options.
    template <class TOptions>
    void AssignIOCPOptions(const TOptions& AOptions) {
        IOCPThreads = AOptions.IOCPThreads;
        WorkOpThreads = AOptions.WorkOpThreads;
        TimeOut = AOptions.TimeOut;
    }
    /// The engine, made, configured and started on first use.
    std::shared_ptr<TqvtIndy_IOCP_Engine> GetIOCPEngine();
    /// Stops and lets go of the engine; handlers that outlive it keep the
    /// object, not its threads.
    void FreeIOCPEngine();
    /// No scheduler, or a completion-port one; any other raises
    /// "Scheduler not a IOCP scheduler".
    static void CheckIOCPScheduler(const std::shared_ptr<TqvtScheduler>& AScheduler);

protected:
    /// A new engine of the owner's kind.
    [[nodiscard]] virtual std::shared_ptr<TqvtIndy_IOCP_Engine> NewEngine() const {
        return std::make_shared<TqvtIndy_IOCP_Engine>();
    }

private:
    std::mutex FEngineLock;
    std::shared_ptr<TqvtIndy_IOCP_Engine> FEngine;
};

class TqvtIdServerIOHandlerIOCP : public TqvtServerIOHandler, public TqvtIdIOCPEngineOwner {
public:
    TqvtIdServerIOHandlerIOCP() = default;
    /// Frees the engine.
    ~TqvtIdServerIOHandlerIOCP() override;

    void SetScheduler(const std::shared_ptr<TqvtScheduler>& AScheduler) override {
        CheckIOCPScheduler(AScheduler);
    }
    /// `MakeClientIOHandler`; the networking layer attaches the yarn.
    std::shared_ptr<TqvtIOHandlerSocket> MakeIOHandler(std::shared_ptr<asio::io_context> context,
                                                       asio::ip::tcp::socket socket) override;
    /// A completion-port handler over `socket`, served by this handler's
    /// engine (made on first use).
    std::shared_ptr<TqvtIndy_IOHandler_IOCP> MakeClientIOHandler(
        std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket);
    /// Frees the engine (every connection has ended).
    void Shutdown() override { FreeIOCPEngine(); }
};

}  // namespace qvt
