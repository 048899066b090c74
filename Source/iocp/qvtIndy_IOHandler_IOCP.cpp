#include "iocp/qvtIndy_IOHandler_IOCP.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "iocp/qvtIndy_IOCP_Engine.h"
#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnits.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"
#include "net/qvtNet_SendTimeout.h"

namespace qvt {

namespace {

// The handler whose connection's step this thread runs (nullptr: none).
thread_local const TqvtIndy_IOHandler_IOCP* tlsStepOf = nullptr;

class TStepMark {
public:
    explicit TStepMark(const TqvtIndy_IOHandler_IOCP* handler)
        : FOuter(std::exchange(tlsStepOf, handler)) {}
    ~TStepMark() { tlsStepOf = FOuter; }
    TStepMark(const TStepMark&) = delete;
    TStepMark& operator=(const TStepMark&) = delete;

private:
    const TqvtIndy_IOHandler_IOCP* FOuter;
};

// A write handed to the connection's worker (`WriteAsync`): its bytes count
// as posted until the worker is done with it, whether it sent them or the
// connection went first.
class TPostedWrite : public TqvtIdWorkOpUnitWriteBuffer {
public:
    explicit TPostedWrite(std::span<const std::byte> data)
        : TqvtIdWorkOpUnitWriteBuffer(data, 0, data.size()), FPosted(data.size()) {}
    ~TPostedWrite() override {
        if (IOHandler) IOHandler->PostedWriteDone(FPosted);
    }

private:
    std::size_t FPosted;
};

}  // namespace

TIdOverLapped::TReady TqvtIdReadReady::OnReady() {
    // The bytes are read by the connection's worker, straight into its input
    // buffer: the completion only says the socket is readable.
    if (!WorkOpUnit || !WorkOpUnit->IOHandler) return {false, EBADF, 0, false};
    return {};
}

TqvtIndy_IOHandler_IOCP::TqvtIndy_IOHandler_IOCP(std::shared_ptr<asio::io_context> context,
                                                 asio::ip::tcp::socket socket,
                                                 std::shared_ptr<TqvtIndy_IOCP_Engine> aIOCPEngine)
    : TqvtIOHandlerSocket(std::move(context), std::move(socket)), FEngine(std::move(aIOCPEngine)) {}

TqvtIndy_IOHandler_IOCP::~TqvtIndy_IOHandler_IOCP() {
    if (const auto association = FAssociation.exchange(0); association != 0 && FEngine) {
        if (auto* port = FEngine->PortPtr()) port->Dissociate(association);
    }
    if (FEngine) {
        FEngine->FreePendingReads(this);
        FEngine->RemoveSocket(*this);
    }
}

std::shared_ptr<TIdYarnOfIOCP> TqvtIndy_IOHandler_IOCP::Yarn() const {
    std::lock_guard guard(FYarnLock);
    return FYarn;
}

void TqvtIndy_IOHandler_IOCP::SetYarn(std::shared_ptr<TIdYarnOfIOCP> yarn) {
    std::lock_guard guard(FYarnLock);
    FYarn = std::move(yarn);
}

void TqvtIndy_IOHandler_IOCP::Associate(TqvtCompletionPort& port) {
    TSocketUse use(*this);
    if (!use) throw EqvtClosedSocket();
    FAssociation.store(port.Associate(Handle(), 0));
}

void TqvtIndy_IOHandler_IOCP::AfterAccept() {
    FEngine->SocketAccepted(*this);
    PostStep();
}

void TqvtIndy_IOHandler_IOCP::PostStep() {
    PostWorkOp(std::make_shared<TqvtIdWorkOpUnitExecuteTask>());
}

void TqvtIndy_IOHandler_IOCP::PostWorkOp(const std::shared_ptr<TqvtIdWorkOpUnit>& AWorkOpUnit) {
    AWorkOpUnit->Yarn = Yarn();
    AWorkOpUnit->IOHandler = shared_from_this();
    AWorkOpUnit->OnCompleted = nullptr;  // it completes to this handler
    AWorkOpUnit->SocketHandle = Handle();
    const bool here = (AWorkOpUnit->IsWrite() && !WriteAsync.load()) ||
                      (AWorkOpUnit->IsRead() && !ReadAsync.load());
    // The engine holds a read until its completion is handled; one that
    // fails to start is let go here (it is not armed anywhere).
    if (AWorkOpUnit->IsRead()) FEngine->AddPendingRead(AWorkOpUnit);
    try {
        if (here) {
            AWorkOpUnit->Start();
        } else {
            FEngine->AddWork(AWorkOpUnit);
        }
    } catch (...) {
        if (AWorkOpUnit->IsRead()) FEngine->ReleaseWorkOp(*AWorkOpUnit);
        throw;
    }
}

void TqvtIndy_IOHandler_IOCP::ReadCompleted(const TqvtIdWorkOpUnit& AWorkOpUnit) {
    FPendingRead.store(0);
    FEngine->ReleaseWorkOp(AWorkOpUnit);
}

void TqvtIndy_IOHandler_IOCP::WorkOpCompleted(TqvtIdWorkOpUnit& AWorkOpUnit) {
    if (AWorkOpUnit.IsRead()) ReadCompleted(AWorkOpUnit);
    // A write that ran in the writing thread has nothing more to do.
    if (AWorkOpUnit.IsWrite() && !WriteAsync.load()) return;
    if (const auto yarn = AWorkOpUnit.Yarn) {
        const TStepMark mark(this);
        yarn->ExecuteTask();
    }
    if (ClosedGracefully() && !IsClosed()) {
        // The peer's end came with this step's bytes: the step took what it
        // could, and no more will come to complete the rest. The close runs
        // the connection's last step.
        Close();
        return;
    }
    // A limited wait becomes a timed step, so that what the connection must
    // do on a silent socket (a time-out to enforce) still happens.
    const int wait = FWantedWait.exchange(-1);
    if (wait > 0 && !Disconnected()) {
        FEngine->WakeAfter(shared_from_this(), wait, FWakeGeneration.load());
    }
}

void TqvtIndy_IOHandler_IOCP::PostReadAvailable() {
    PostRead<TqvtIdWorkOpUnitReadAvailable>();
}

std::size_t TqvtIndy_IOHandler_IOCP::TakeReceived(std::span<const std::byte> bytes) {
    InputBuffer().Append(bytes);
    return bytes.size();
}

bool TqvtIndy_IOHandler_IOCP::CheckForDataOnSource(int ATimeout) {
    if (IsClosed()) return false;
    // The last ask of a step says how long the connection may stay silent
    // before its next step (see WorkOpCompleted); each ask makes earlier
    // timed wakes stale.
    ++FWakeGeneration;
    FWantedWait.store(ATimeout);
    if (ClosedGracefully()) {
        // No read will come. The connection's own step closes it when it
        // ends (WorkOpCompleted); an ask from elsewhere closes it now.
        if (tlsStepOf != this) Close();
        return false;
    }
    if (PendingWriteBytes() > HighWaterMark) {
        FReadDeferred.store(true);
        // The queue may have drained in between: then nobody else resumes.
        if (PendingWriteBytes() > HighWaterMark) return false;
        FReadDeferred.store(false);
    }
    PostReadAvailable();
    return false;
}

void TqvtIndy_IOHandler_IOCP::Wake(std::uint64_t AGeneration) {
    if (AGeneration != FWakeGeneration.load() || Disconnected()) return;
    PostStep();
}

void TqvtIndy_IOHandler_IOCP::ArmRead(std::shared_ptr<TqvtIdWorkOpUnitRead> unit) {
    if (FReadLeft.exchange(false)) {
        // The last pass left bytes in the socket, and the port reports a
        // socket's news only once: the worker reads on without asking it.
        if (IsClosed()) throw EqvtClosedSocket();
        unit->Ready = true;
        FEngine->AddWork(std::move(unit));
        return;
    }
    auto* port = FEngine->PortPtr();
    const std::uint64_t association = FAssociation.load();
    if (!port || association == 0) throw EqvtClosedSocket();
    std::unique_ptr<TIdOverLapped> record = std::make_unique<TqvtIdReadReady>(unit);
    const auto armed =
        port->ArmUnlessReady(association, TqvtCompletionPort::TOperation::Read, record);
    switch (armed) {
        case TqvtCompletionPort::TArmed::Gone:
            throw EqvtClosedSocket();
        case TqvtCompletionPort::TArmed::Armed:
            return;
        case TqvtCompletionPort::TArmed::Ready:
        case TqvtCompletionPort::TArmed::Ended:
            // The socket had news while no read was armed (the peer's next
            // message came while the last one was answered), or told of its
            // end before: read it now, in the worker, without a look by
            // epoll and a completion thread.
            unit->Ready = true;
            unit->PeerEnded = armed == TqvtCompletionPort::TArmed::Ended;
            FEngine->AddWork(std::move(unit));
            return;
    }
}

void TqvtIndy_IOHandler_IOCP::CheckForDisconnect(bool ARaiseExceptionIfDisconnected,
                                                 bool AIgnoreBuffer) {
    if (ClosedGracefully() && !IsClosed()) Close();
    if (Disconnected() && ARaiseExceptionIfDisconnected &&
        (AIgnoreBuffer || InputBuffer().IsEmpty())) {
        throw EqvtConnClosedGracefully();
    }
}

bool TqvtIndy_IOHandler_IOCP::Connected() const {
    return (!IsClosed() && !ClosedGracefully()) || !InputBuffer().IsEmpty();
}

bool TqvtIndy_IOHandler_IOCP::Disconnected() const {
    return ClosedGracefully() || IsClosed();
}

void TqvtIndy_IOHandler_IOCP::Close() {
    {
        // A second closer waits until the first has taken the socket out of
        // the port: the descriptor must not close while the port still uses it.
        std::lock_guard guard(FCloseLock);
        if (const auto association = FAssociation.exchange(0); association != 0) {
            if (auto* port = FEngine->PortPtr()) port->Dissociate(association);
        }
    }
    TqvtIOHandlerSocket::Close();
    // No read of this connection completes any more.
    FEngine->FreePendingReads(this);
    {
        std::lock_guard guard(FOutLock);
        std::vector<std::byte>().swap(FOut);
        FOutStart = 0;
        if (FOutDrained) FOutDrained->notify_all();
    }
    // The connection's last step runs in its worker, once.
    const auto yarn = Yarn();
    if (yarn && !yarn->Finished() && !FLastStepPosted.exchange(true)) {
        if (weak_from_this().lock()) PostStep();
    }
}

std::size_t TqvtIndy_IOHandler_IOCP::ReadBytes(std::vector<std::byte>& VBuffer,
                                               std::size_t AByteCount, bool AAppend) {
    if (AByteCount == 0) return 0;
    const std::size_t held = InputBuffer().Size();
    if (AByteCount == ReadAllBuffered) {
        if (held == 0) {
            PostReadAvailable();
            return 0;
        }
        AByteCount = held;
    }
    if (held < AByteCount) {
        PostRead<TqvtIdWorkOpUnitReadSized>(AByteCount - held);
        return 0;
    }
    if (!AAppend) VBuffer.clear();
    return InputBuffer().ExtractTo(VBuffer, AByteCount);
}

std::int64_t TqvtIndy_IOHandler_IOCP::WriteFile(const std::string& AFile,
                                                bool /*AEnableTransferFile*/) {
    PostWorkOp(std::make_shared<TqvtIdWorkOpUnitWriteFile>(AFile));
    return 0;
}

std::optional<std::size_t> TqvtIndy_IOHandler_IOCP::ReadDataFromSource(std::span<std::byte> buffer,
                                                                       int /*timeoutMs*/) {
    // The bytes were read by the completion already.
    return buffer.size();
}

void TqvtIndy_IOHandler_IOCP::WriteDataToTarget(std::span<const std::byte> data) {
    RefuseWorkerWriteAboveLimit();
    // Only a write handed to the workers outlives the caller's bytes and needs
    // a unit with a copy; one written in this thread goes straight to the
    // queue, whole: the socket takes as much as it can in one call.
    if (WriteAsync.load()) {
        {
            std::lock_guard guard(FOutLock);
            FPostedWrites += data.size();
        }
        PostWorkOp(std::make_shared<TPostedWrite>(data));
        // The worker queues the copy without waiting: the writer waits
        // instead, first for the worker to take its copies over, then as for
        // a write of its own, so that a peer that never reads cannot make it
        // queue without bound.
        WaitForPostedWrites();
        WaitBelowMark();
        return;
    }
    SendChunk(data);
}

void TqvtIndy_IOHandler_IOCP::PostedWriteDone(std::size_t ACount) {
    std::lock_guard guard(FOutLock);
    FPostedWrites -= std::min(FPostedWrites, ACount);
    if (FOutDrained) FOutDrained->notify_all();
}

void TqvtIndy_IOHandler_IOCP::WaitForPostedWrites() {
    // A worker never waits for a worker (it may be the one to take them).
    if (TqvtIndy_IOCP_WorkOpThreads::InWorker()) return;
    std::unique_lock lock(FOutLock);
    OutDrained().wait(lock, [this] { return IsClosed() || FPostedWrites <= HighWaterMark; });
    if (IsClosed()) throw EqvtClosedSocket();
}

std::size_t TqvtIndy_IOHandler_IOCP::PendingWriteBytes() const {
    std::lock_guard guard(FOutLock);
    return FOut.size() - FOutStart;
}

std::size_t TqvtIndy_IOHandler_IOCP::SendNow(std::span<const std::byte> bytes) {
    TSocketUse use(*this);
    if (!use) throw EqvtClosedSocket();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count =
            ::send(Handle(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count >= 0) {
            sent += static_cast<std::size_t>(count);
            // The send time-out counts from the last bytes the peer took: a
            // peer that reads a long stream steadily never waits past it.
            if (count > 0) FOutProgress = std::chrono::steady_clock::now();
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (IsClosed()) throw EqvtClosedSocket();
        throw EqvtSocketError(error);
    }
    return sent;
}

void TqvtIndy_IOHandler_IOCP::SendQueued() {
    FOutStart += SendNow(std::span<const std::byte>(FOut).subspan(FOutStart));
    if (FOutStart == FOut.size()) {
        // Drained: the storage goes, so an idle connection keeps none.
        std::vector<std::byte>().swap(FOut);
        FOutStart = 0;
    } else if (FOutStart > WorkOpWriteChunk * 4 && FOutStart * 2 > FOut.size()) {
        FOut.erase(FOut.begin(), FOut.begin() + static_cast<std::ptrdiff_t>(FOutStart));
        FOutStart = 0;
    }
}

std::size_t TqvtIndy_IOHandler_IOCP::SendChunk(std::span<const std::byte> chunk) {
    QueueChunk(chunk);
    WaitBelowMark();
    return chunk.size();
}

void TqvtIndy_IOHandler_IOCP::QueueChunk(std::span<const std::byte> chunk) {
    std::unique_lock lock(FOutLock);
    if (IsClosed()) throw EqvtClosedSocket();
    const bool wasEmpty = FOutStart == FOut.size();
    // Bytes queued before these go first; only an empty queue sends at once,
    // straight from the caller's bytes: only what the socket does not take
    // is copied into the queue.
    if (wasEmpty) chunk = chunk.subspan(SendNow(chunk));
    FOut.insert(FOut.end(), chunk.begin(), chunk.end());
    if (FOutStart < FOut.size()) {
        if (wasEmpty) FOutProgress = std::chrono::steady_clock::now();
        if (!FWriteArmed) {
            FWriteArmed = true;
            lock.unlock();
            ArmWrite();
            lock.lock();
        }
    }
}

void TqvtIndy_IOHandler_IOCP::WaitBelowMark() {
    std::unique_lock lock(FOutLock);
    // A writer outside the workers waits while much is queued: it is a
    // thread of its own (a broadcast, the main thread), and waiting keeps a
    // peer that does not read from making the server buffer without bound.
    if (!TqvtIndy_IOCP_WorkOpThreads::InWorker() && FOut.size() - FOutStart > HighWaterMark) {
        const int timeout = SendTimeoutMs();
        const auto drained = [this] {
            return IsClosed() || FOut.size() - FOutStart <= HighWaterMark;
        };
        bool ok = true;
        if (timeout > 0) {
            // Only a queue that has not moved for the whole time-out gives
            // up; one that drains slowly keeps the writer waiting.
            const auto limit = std::chrono::milliseconds(timeout);
            while (!(ok = drained()) && std::chrono::steady_clock::now() - FOutProgress <= limit)
                OutDrained().wait_until(lock, FOutProgress + limit);
        } else {
            OutDrained().wait(lock, drained);
        }
        if (IsClosed()) throw EqvtClosedSocket();
        if (!ok) {
            lock.unlock();
            Close();
            throw EqvtSocketError(ETIMEDOUT);
        }
    }
}

void TqvtIndy_IOHandler_IOCP::RefuseWorkerWriteAboveLimit() {
    // A connection's writes from its own step are bounded by its reads,
    // which stop above the mark.
    if (!TqvtIndy_IOCP_WorkOpThreads::InWorker() || tlsStepOf == this) return;
    {
        std::lock_guard guard(FOutLock);
        if (FOut.size() - FOutStart + FPostedWrites <= WorkerWriteLimit) return;
    }
    // What is queued goes with the connection: a peer this far behind would
    // hold it in a lingering close for long.
    CloseAtOnce();
    throw EqvtSocketError(ENOBUFS);
}

std::condition_variable_any& TqvtIndy_IOHandler_IOCP::OutDrained() {
    if (!FOutDrained) FOutDrained = std::make_unique<std::condition_variable_any>();
    return *FOutDrained;
}

int TqvtIndy_IOHandler_IOCP::SendTimeoutMs() const {
    TSocketUse use(*this);
    if (!use) return 0;
    return SocketSendTimeoutMs(Handle());
}

bool TqvtIndy_IOHandler_IOCP::SendTimedOut(std::chrono::steady_clock::time_point now) const {
    {
        std::lock_guard guard(FOutLock);
        if (FOutStart == FOut.size()) return false;
    }
    const int timeout = SendTimeoutMs();
    if (timeout <= 0) return false;
    std::lock_guard guard(FOutLock);
    return FOutStart < FOut.size() && now - FOutProgress > std::chrono::milliseconds(timeout);
}

void TqvtIndy_IOHandler_IOCP::ArmWrite() {
    class TWriteReady : public TIdOverLapped {
    public:
        explicit TWriteReady(std::shared_ptr<TqvtIndy_IOHandler_IOCP> handler)
            : FHandler(std::move(handler)) {}
        TReady OnReady() override { return FHandler->FlushQueued(); }

    private:
        std::shared_ptr<TqvtIndy_IOHandler_IOCP> FHandler;
    };
    auto* port = FEngine->PortPtr();
    const std::uint64_t association = FAssociation.load();
    const auto self = shared_from_this();
    if (port && association != 0 &&
        port->Arm(association, TqvtCompletionPort::TOperation::Write,
                  std::make_unique<TWriteReady>(self))) {
        FEngine->WatchWrites(self);
        return;
    }
    std::lock_guard guard(FOutLock);
    FWriteArmed = false;
}

TIdOverLapped::TReady TqvtIndy_IOHandler_IOCP::FlushQueued() {
    std::unique_lock lock(FOutLock);
    try {
        SendQueued();
    } catch (...) {
        FWriteArmed = false;
        lock.unlock();
        Close();
        return {false, 0, 0, true};
    }
    const std::size_t queued = FOut.size() - FOutStart;
    if (queued <= HighWaterMark && FOutDrained) FOutDrained->notify_all();
    const bool again = queued != 0;
    if (!again) FWriteArmed = false;
    lock.unlock();
    if (queued <= HighWaterMark && FReadDeferred.exchange(false)) {
        try {
            CheckForDataOnSource(-1);
        } catch (...) {
            Close();
        }
    }
    if (again) return {true, 0, 0, false};
    return {false, 0, 0, true};
}

}  // namespace qvt
