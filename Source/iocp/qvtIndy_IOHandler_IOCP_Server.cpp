/*
 * Makes the completion-port engine on demand and stops it on request, for the plain and the TLS
 * server handlers alike. Each connection handler made here is given the engine that GetIOCPEngine
 * returns, so the first accept starts it. The settings are read only at that moment; later changes
 * wait for the next engine.
 */
#include "iocp/qvtIndy_IOHandler_IOCP_Server.h"

#include <utility>

#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"
#include "net/qvtNet_Linger.h"

namespace qvt {

std::shared_ptr<TqvtIndy_IOCP_Engine> TqvtIdIOCPEngineOwner::GetIOCPEngine() {
    std::lock_guard guard(FEngineLock);
    if (!FEngine) {
        auto engine = NewEngine();
        engine->SetTimeOut(TimeOut);
        engine->SetIOCPThreads(IOCPThreads);
        engine->SetWorkOpThreads(WorkOpThreads);
        engine->Initialize();
        // Stored only after Initialize returns: if that throws, FEngine stays empty and the next
        // call tries again.
        FEngine = std::move(engine);
    }
    return FEngine;
}

void TqvtIdIOCPEngineOwner::FreeIOCPEngine() {
    // Moved out under the lock but finalized outside it, so a slow stop does not block
    // GetIOCPEngine. A repeated call finds null and only waits for the lingering sockets.
    std::shared_ptr<TqvtIndy_IOCP_Engine> engine;
    {
        std::lock_guard guard(FEngineLock);
        engine = std::move(FEngine);
    }
    if (engine) engine->Finalize();
    // The closed connections' sockets may still wait for their peers: the
    // stop ends once they are closed too (at most the linger time-out).
    TqvtLingeringCloser::WaitIdle();
}

void TqvtIdIOCPEngineOwner::CheckIOCPScheduler(const std::shared_ptr<TqvtScheduler>& AScheduler) {
    if (AScheduler && !dynamic_cast<TqvtIdSchedulerOfIOCP*>(AScheduler.get())) {
        throw EqvtNetException(IOCPText::SchedulerNotIOCP);
    }
}

TqvtIdServerIOHandlerIOCP::~TqvtIdServerIOHandlerIOCP() {
    FreeIOCPEngine();
}

std::shared_ptr<TqvtIOHandlerSocket> TqvtIdServerIOHandlerIOCP::MakeIOHandler(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    return MakeClientIOHandler(std::move(context), std::move(socket));
}

std::shared_ptr<TqvtIndy_IOHandler_IOCP> TqvtIdServerIOHandlerIOCP::MakeClientIOHandler(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    return std::make_shared<TqvtIndy_IOHandler_IOCP>(std::move(context), std::move(socket),
                                                     GetIOCPEngine());
}

}  // namespace qvt
