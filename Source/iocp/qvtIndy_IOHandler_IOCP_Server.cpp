#include "iocp/qvtIndy_IOHandler_IOCP_Server.h"

#include <utility>

#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"

namespace qvt {

TqvtIdServerIOHandlerIOCP::~TqvtIdServerIOHandlerIOCP() {
    Shutdown();
}

void TqvtIdServerIOHandlerIOCP::SetScheduler(const std::shared_ptr<TqvtScheduler>& AScheduler) {
    if (AScheduler && !dynamic_cast<TqvtIdSchedulerOfIOCP*>(AScheduler.get())) {
        throw EqvtNetException(IOCPText::SchedulerNotIOCP);
    }
}

std::shared_ptr<TqvtIndy_IOCP_Engine> TqvtIdServerIOHandlerIOCP::GetIOCPEngine() {
    std::lock_guard guard(FLock);
    if (!FEngine) {
        auto engine = std::make_shared<TqvtIndy_IOCP_Engine>();
        engine->SetTimeOut(TimeOut);
        engine->SetIOCPThreads(IOCPThreads);
        engine->SetWorkOpThreads(WorkOpThreads);
        engine->Initialize();
        FEngine = std::move(engine);
    }
    return FEngine;
}

std::shared_ptr<TqvtIOHandlerSocket> TqvtIdServerIOHandlerIOCP::MakeIOHandler(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    return std::make_shared<TqvtIndy_IOHandler_IOCP>(std::move(context), std::move(socket),
                                                     GetIOCPEngine());
}

void TqvtIdServerIOHandlerIOCP::Shutdown() {
    std::shared_ptr<TqvtIndy_IOCP_Engine> engine;
    {
        std::lock_guard guard(FLock);
        engine = std::move(FEngine);
    }
    // Handlers that outlive the stop keep the engine object, not its threads.
    if (engine) engine->Finalize();
}

}  // namespace qvt
