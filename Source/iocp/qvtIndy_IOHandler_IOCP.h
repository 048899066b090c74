// The per-connection I/O handler of the completion-port transport: reads are
// armed on the engine's port and each completed read runs one step of the
// connection's task in its worker; writes leave in the writing thread without
// ever blocking it, and what the socket cannot take yet waits in a bounded
// queue that the port drains.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "iocp/qvtIOCP_Port.h"
#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnit.h"
#include "net/qvtNet_IOHandler.h"
#include "net/qvtNet_SmallLock.h"

namespace qvt {

class TqvtIndy_IOCP_Engine;
class TIdYarnOfIOCP;

/// What `ReadLn` does with a line longer than the maximum.
enum TqvtMaxLineAction : std::uint8_t { maException, maSplit };

/// What one pass of reading found on a socket reported readable.
struct TqvtReceived {
    std::size_t Bytes = 0;   // taken from the socket
    std::size_t Joined = 0;  // joined the input buffer (over TLS: plaintext)
    /// The socket had nothing: the news was of bytes an earlier pass read.
    bool Nothing = false;
    /// The peer closed (after `Bytes`) or the socket failed (`Error`).
    bool Ended = false;
    int Error = 0;
};

/// The port's record of an armed read: its completion says the socket is
/// readable, and the connection's worker reads.
class TqvtIdReadReady : public TIdOverLapped {
public:
    explicit TqvtIdReadReady(std::shared_ptr<TqvtIdWorkOpUnitRead> unit)
        : WorkOpUnit(std::move(unit)) {}
    TReady OnReady() override;
    std::shared_ptr<TqvtIdWorkOpUnitRead> WorkOpUnit;
};

/**
 * Completion-port handler of one accepted socket.
 *
 * Reads: `CheckForDataOnSource` arms one read (a second call while it waits
 * arms none) and answers false at once; the read's completion appends the
 * bytes to the input buffer and runs the connection's next step. Above
 * `HighWaterMark` bytes waiting to be sent, no read is armed until the peer
 * has taken them (a peer that never reads cannot make the server buffer
 * without bound).
 *
 * Writes (any thread): bytes the socket takes at once leave at once; the rest
 * waits in the handler's queue, sent as the socket becomes writable. A writer
 * that is not one of the engine's workers waits while the queue is above the
 * mark; a queue that the socket takes nothing from for longer than the send
 * time-out closes the connection (time-outs count per connection from its
 * last progress, so a slow peer never costs a healthy one its connection).
 * A worker must not wait: one that writes to another connection than the
 * one whose step it runs (a broadcast) and finds more than
 * `WorkerWriteLimit` bytes still queued there closes that connection.
 *
 * A failed or zero-byte read marks the connection closed; the step that
 * follows takes what came before the end, and the connection then closes.
 */
class TqvtIndy_IOHandler_IOCP : public TqvtIOHandlerSocket,
                                public std::enable_shared_from_this<TqvtIndy_IOHandler_IOCP> {
public:
    static constexpr std::size_t HighWaterMark = 1024 * 1024;
    /// Queued bytes past which a write from another connection's worker step
    /// closes the connection instead of queueing more. A writer in a thread
    /// of its own waits below `HighWaterMark`; a worker cannot, so a few
    /// marks are allowed for a burst a fast peer takes in a moment, and a
    /// peer slower than the writes is cut off instead of costing the server
    /// memory without bound (dropping a message instead would leave the
    /// stream open with a hole the peer cannot see).
    static constexpr std::size_t WorkerWriteLimit = 4 * HighWaterMark;

    TqvtIndy_IOHandler_IOCP(std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket,
                            std::shared_ptr<TqvtIndy_IOCP_Engine> aIOCPEngine);
    ~TqvtIndy_IOHandler_IOCP() override;

    std::atomic<bool> ReadAsync{false};
    std::atomic<bool> WriteAsync{false};

    [[nodiscard]] std::shared_ptr<TIdYarnOfIOCP> Yarn() const;
    void SetYarn(std::shared_ptr<TIdYarnOfIOCP> yarn);
    [[nodiscard]] const std::shared_ptr<TqvtIndy_IOCP_Engine>& Engine() const { return FEngine; }

    /// Associates the socket with the engine's port and posts the first step.
    virtual void AfterAccept();
    /// Gives the unit this handler, its yarn, socket and completion, then
    /// starts it here (reads and writes) or hands it to the workers.
    void PostWorkOp(const std::shared_ptr<TqvtIdWorkOpUnit>& AWorkOpUnit);
    /// A unit of this handler completed: runs one step of the task.
    virtual void WorkOpCompleted(TqvtIdWorkOpUnit& AWorkOpUnit);

    bool CheckForDataOnSource(int ATimeout) override;
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true,
                            bool AIgnoreBuffer = false) override;
    [[nodiscard]] bool Connected() const override;
    [[nodiscard]] bool ReadsInSteps() const override { return true; }
    void Close() override;
    /// Marked closed gracefully, or the socket is gone.
    [[nodiscard]] bool Disconnected() const;
    void MarkClosedGracefully() { SetClosedGracefully(); }
    /// A timed wake of the engine: runs a step unless data was asked for
    /// again since (`AGeneration` is stale) or the connection is gone.
    virtual void Wake(std::uint64_t AGeneration);
    /// Reads armed and not yet completed (0 or 1).
    [[nodiscard]] int PendingReads() const { return FPendingRead.load(); }

    /// `ReadBytes` count that takes whatever the input buffer holds.
    static constexpr std::size_t ReadAllBuffered = static_cast<std::size_t>(-1);

    using TqvtIOHandlerSocket::ReadBytes;
    /**
     * Takes `AByteCount` bytes when the input buffer holds them; otherwise
     * takes none and arms a read of the bytes missing, which the next step
     * finds buffered. `ReadAllBuffered` takes all that is buffered, and arms
     * a read when nothing is (a count that large is never read in full).
     */
    std::size_t ReadBytes(std::vector<std::byte>& VBuffer, std::size_t AByteCount,
                          bool AAppend = true);
    /// Files are not sent by this transport: sends nothing, answers 0.
    std::int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false);

    /// Longest line `ReadLn` answers by default (0: no maximum).
    std::atomic<int> MaxLineLength{16384};
    std::atomic<TqvtMaxLineAction> MaxLineAction{maException};
    /// The last `ReadLn` answered the first `MaxLineLength` bytes of a
    /// longer line.
    [[nodiscard]] bool ReadLnSplit() const { return FReadLnSplit; }
    /// Reads here never wait, so no `ReadLn` times out: always false.
    [[nodiscard]] bool ReadLnTimedOut() const { return FReadLnTimedOut; }
    /**
     * The next line of the input buffer, without its terminator (an empty
     * one means "\n", after which a "\r" ending the line goes too), once it
     * is buffered. Until then: nothing, with a read of the line armed; the
     * connection's next step finds more of it buffered (`ATimeout` limits
     * the silence before that step, as in `CheckForDataOnSource`). A line
     * longer than `AMaxLineLength` (-1: `MaxLineLength`; 0: no maximum)
     * raises "MaxLineLength exceded" or, with `maSplit`, answers its first
     * `AMaxLineLength` bytes. A peer that leaves before the terminator
     * raises `EqvtConnClosedGracefully` (the bytes stay buffered).
     */
    std::optional<std::string> ReadLn(std::string ATerminator = "\n", int ATimeout = -1,
                                      int AMaxLineLength = -1);
    /**
     * Moves what the input buffer holds to `AStream`, up to `AByteCount`
     * bytes (`AReadUntilDisconnect` or a count below 0: all), and arms a read of the rest: a
     * sized one that writes the bytes still missing to the stream, or one
     * that writes all the peer sends until it leaves. The connection's next
     * step runs once that read completed. Answers the bytes moved now.
     */
    std::size_t ReadStream(std::shared_ptr<std::ostream> AStream, std::int64_t AByteCount = -1,
                           bool AReadUntilDisconnect = false);
    /// Reads come from completions here: raises "Fall through error in "
    /// followed by the handler's class name.
    [[noreturn]] void ReadFromSource();
    [[nodiscard]] virtual const char* ClassName() const { return "TqvtIndy_IOHandler_IOCP"; }

    /// Bytes written and not yet taken by the socket.
    [[nodiscard]] std::size_t PendingWriteBytes() const;

    // --- used by the work units and the engine ------------------------------
    void Associate(TqvtCompletionPort& port);
    void ArmRead(std::shared_ptr<TqvtIdWorkOpUnitRead> unit);
    /// Where `what` begins in the input buffer, searched from `AFrom`
    /// (npos: not there); `VHeld` gets the bytes buffered. Reading thread.
    std::size_t FindInInput(std::string_view what, std::size_t AFrom, std::size_t& VHeld);
    /// Bytes a read brought (worker thread): they join the input buffer.
    /// Answers how many bytes joined it.
    virtual std::size_t TakeReceived(std::span<const std::byte> bytes);
    /**
     * Worker thread, the socket reported readable: reads without waiting,
     * straight into the input buffer (over TLS through `TakeReceived`), on
     * while the socket has bytes, up to about `ALimit` bytes. Bytes it may
     * have left make the next read start at once (`ArmRead`). A pass of a
     * few bytes ends on a short receive, unless `APeerEnded` (the port
     * reported the peer's end): then it reads on until it meets the end.
     */
    TqvtReceived ReceiveReady(std::size_t ALimit, bool APeerEnded = false);
    /// Takes all of `chunk`: what the socket does not take now is queued.
    /// A writer outside the workers then waits while much is queued
    /// (`WaitBelowMark`).
    std::size_t SendChunk(std::span<const std::byte> chunk);
    /// `SendChunk` without the wait: never blocks.
    void QueueChunk(std::span<const std::byte> chunk);
    /// A writer outside the workers waits while more than `HighWaterMark`
    /// bytes are queued; a queue that does not move for the send time-out
    /// closes the connection and raises.
    void WaitBelowMark();
    /// Before a write: a worker that runs another connection's step finds
    /// more than `WorkerWriteLimit` bytes waiting here; the connection is
    /// closed at once and the write raises (the worker must not wait).
    void RefuseWorkerWriteAboveLimit();
    /// A write handed to the worker (`WriteAsync`) of `ACount` bytes is done.
    void PostedWriteDone(std::size_t ACount);
    /// The socket is writable: sends what is queued.
    TIdOverLapped::TReady FlushQueued();
    /// The queue has not moved (no bytes taken by the socket) for longer
    /// than the send time-out.
    [[nodiscard]] bool SendTimedOut(std::chrono::steady_clock::time_point now) const;

protected:
    /// Received bytes go straight into the input buffer; false: they pass
    /// through `TakeReceived` (TLS ciphertext).
    [[nodiscard]] virtual bool ReceivesPlain() const { return true; }
    /// Arms the next read unless one is pending.
    void PostReadAvailable();
    /// A read unit completed: none is pending any more, and the engine lets
    /// go of it.
    void ReadCompleted(const TqvtIdWorkOpUnit& AWorkOpUnit);
    std::optional<std::size_t> ReadDataFromSource(std::span<std::byte> buffer,
                                                  int timeoutMs) override;
    void WriteDataToTarget(std::span<const std::byte> data) override;
    /// Writes go to the socket in large pieces: a send takes what the socket
    /// can (on a fast peer all of a 1 MiB message, in one call instead of
    /// one per 32 KiB), and what it cannot is queued either way.
    [[nodiscard]] std::size_t SendPieceSize() const override { return 1024 * 1024; }
    std::vector<std::byte> TakeUnsent() override;

private:
    // A writer outside the workers waits while more than `HighWaterMark`
    // bytes of its `WriteAsync` writes wait for the worker.
    void WaitForPostedWrites();
    // FOutLock held: sends `bytes` until the socket is full; answers how many
    // it took; raises on a socket error.
    std::size_t SendNow(std::span<const std::byte> bytes);
    // FOutLock held: sends from the queue until it is empty or the socket is
    // full; raises on a socket error.
    void SendQueued();
    void ArmWrite();
    void PostStep();
    // Posts a read made of `args` unless one is pending already: one read at
    // a time per connection. True when this one was posted.
    template <class TUnit, class... TArgs>
    bool PostRead(TArgs&&... args);
    // The socket's send time-out in ms (0: none).
    [[nodiscard]] int SendTimeoutMs() const;

    const std::shared_ptr<TqvtIndy_IOCP_Engine> FEngine;
    std::shared_ptr<TIdYarnOfIOCP> FYarn;
    std::atomic<std::uint64_t> FAssociation{0};
    // Four-byte locks (one handler per connection), next to other small members.
    mutable TqvtSmallLock FYarnLock;
    std::atomic<int> FPendingRead{0};
    std::atomic<bool> FReadDeferred{false};  // held back above the high-water mark
    std::atomic<bool> FReadLeft{false};      // the last read pass stopped with bytes left
    std::atomic<bool> FLastStepPosted{false};
    std::atomic<std::uint64_t> FWakeGeneration{0};  // one more at every ask for data
    std::atomic<int> FWantedWait{-1};               // the limit of the step's last ask for data
    TqvtSmallLock FCloseLock;  // orders taking the socket out of the port before its close
    bool FReadLnSplit = false;
    bool FReadLnTimedOut = false;
    bool FWriteArmed = false;

    mutable TqvtSmallLock FOutLock;
    // FOutLock held: what a writer above the mark waits on, made by the first
    // such wait (most connections never queue that much).
    std::condition_variable_any& OutDrained();
    std::unique_ptr<std::condition_variable_any> FOutDrained;
    std::vector<std::byte> FOut;  // queued for the socket, from FOutStart
    std::size_t FOutStart = 0;
    std::size_t FPostedWrites = 0;  // handed to the worker, not yet done (`WriteAsync`)
    // The queue last moved: it filled from empty, or the socket took bytes.
    std::chrono::steady_clock::time_point FOutProgress;
};

template <class TUnit, class... TArgs>
bool TqvtIndy_IOHandler_IOCP::PostRead(TArgs&&... args) {
    int idle = 0;
    if (!FPendingRead.compare_exchange_strong(idle, 1)) return false;
    try {
        PostWorkOp(std::make_shared<TUnit>(std::forward<TArgs>(args)...));
    } catch (...) {
        FPendingRead.store(0);
        throw;
    }
    return true;
}

}  // namespace qvt
