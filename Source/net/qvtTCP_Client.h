// The TCP client with a read thread of its own: the thread waits for bytes and
// hands each batch to the owner, which reads them from the I/O handler; all
// writing happens in whichever thread writes. The WebSocket client builds on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "net/qvtNet_TCPClient.h"

namespace qvt {

class TqvtIdTCPClient;

/// `tcpmDefault`: each connect starts a new read thread and a disconnect ends
/// it. `tcpmCommands`: one read thread lives as long as the client and is
/// only told whether to read.
enum TqvtTCPMode : std::uint8_t { tcpmDefault, tcpmCommands };

using TqvtReadThreadExceptionEvent = std::function<void(const std::exception& e)>;
using TqvtTCPClientNotifyEvent = std::function<void(TqvtIdTCPClient* sender)>;

/**
 * The loop thread that reads for a `TqvtIdTCPClient`. Each pass runs the
 * thread callback, then - while reading is on - waits up to 10 ms for bytes,
 * calls the read callback when bytes wait in the input buffer, and checks
 * whether the peer has closed.
 *
 * Exceptions of a pass: in `tcpmCommands` reading is switched off (unless
 * the owner has meanwhile connected anew), otherwise the thread terminates;
 * then `OnReadException` gets the exception. A graceful
 * close (a silent exception) thus ends a `tcpmDefault` thread. Anything that
 * is no `std::exception` ends the thread silently.
 *
 * Threads: `Terminate`, `SetReadSocket` and the queries may be called from
 * any thread, the callbacks' own included. Assign the callbacks before
 * `Start`.
 */
class TqvtTCPReadThread : public std::enable_shared_from_this<TqvtTCPReadThread> {
public:
    /// Made by the client, which starts it once its callbacks are bound.
    TqvtTCPReadThread(TqvtIdTCPClient& client, TqvtTCPMode mode);
    TqvtTCPReadThread(const TqvtTCPReadThread&) = delete;
    TqvtTCPReadThread& operator=(const TqvtTCPReadThread&) = delete;
    /// The running thread holds a reference of its own, so this runs once the
    /// thread has ended, or in the thread itself as it ends.
    ~TqvtTCPReadThread();

    std::function<void()> OnReadMessage;
    std::function<void()> OnReadThread;
    TqvtReadThreadExceptionEvent OnReadException;

    void Start();

    /**
     * Asks the loop to end after the pass that is running. In `tcpmDefault` a
     * request before the first pass has no effect on that pass: the thread
     * makes its first pass and only then ends. `force` (for an owner that is
     * freeing the thread) ends it before any further pass.
     */
    void Terminate(bool force = false);
    [[nodiscard]] bool Terminated() const { return FTerminated.load(); }
    /// The thread has begun at least one pass.
    [[nodiscard]] bool Executed() const { return FExecuted.load(); }
    [[nodiscard]] bool ReadSocket() const { return FReadSocket.load(); }
    void SetReadSocket(bool readSocket);
    [[nodiscard]] TqvtTCPMode TCPMode() const { return FTCPMode; }
    [[nodiscard]] bool IsCurrentThread() const;
    [[nodiscard]] bool Finished() const;

    /**
     * Waits until the thread has ended; returns at once when called in the
     * thread itself. `whileWaiting`, when given, runs in the waiting thread
     * every few milliseconds, so that a waiter that others depend on (the
     * main thread) can keep serving them.
     */
    void WaitFor(const std::function<void()>& whileWaiting = {});

    /// One pass; the thread calls it until terminated.
    void Run();

    /// The client is going away while this thread runs its callback: no pass
    /// may touch it again. Call only in the thread itself.
    void ForgetClient();

private:
    void Execute();
    void Pass();
    void HandleException(const std::exception& e);
    void SetTerminated();

    TqvtIdTCPClient* FClient;  // null once forgotten
    const TqvtTCPMode FTCPMode;
    std::atomic<bool> FReadSocket{false};
    std::atomic<bool> FExecuted{false};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FStopPending{false};  // a stop asked before the first pass
    bool FLastReadTookNothing = false;      // read thread only
    std::shared_ptr<TqvtIOHandlerSocket>
        FPassHandler;  // the handler this pass reads; read thread only

    mutable std::mutex FLock;
    std::condition_variable FChanged;  // termination, reading switched on, end of the thread
    bool FStarted = false;
    bool FFinished = false;
    std::atomic<std::thread::id> FThreadId{};
    std::mutex FJoinLock;  // one joiner at a time
    std::thread FThread;
};

/**
 * A `TqvtTCPClient` that reads in a thread of its own. `Connect` starts the
 * reading (in `tcpmDefault` with a new read thread, after `OnConnected` has
 * run); `Disconnect` stops it.
 *
 * Callbacks, all in the read thread: `OnThread` on every pass, `OnRead` when
 * bytes wait in the input buffer (the handler reads them), `OnReadException`
 * with a pass's exception. `OnWaiting` runs in a thread that waits for the
 * read thread to end (see `TqvtTCPReadThread::WaitFor`).
 *
 * Threads: as `TqvtTCPClient`; `Disconnect` may also be called from the read
 * thread's callbacks and then does not wait for that thread. A derived class
 * ends the reading (`EndReadThread`) in its own destructor: this one ends it
 * only after the derived parts are gone.
 */
class TqvtIdTCPClient : public TqvtTCPClient {
public:
    TqvtIdTCPClient() = default;
    ~TqvtIdTCPClient() override;

    TqvtTCPClientNotifyEvent OnThread;
    TqvtTCPClientNotifyEvent OnRead;
    TqvtReadThreadExceptionEvent OnReadException;
    std::function<void()> OnWaiting;

    [[nodiscard]] TqvtTCPMode TCPMode() const { return FTCPMode; }
    /// Takes effect for read threads made afterwards.
    void SetTCPMode(TqvtTCPMode mode) { FTCPMode = mode; }
    /// The current read thread, or nullptr.
    [[nodiscard]] std::shared_ptr<TqvtTCPReadThread> ReadThread() const;

    /**
     * `tcpmDefault`: ends the previous read thread, connects (raising as
     * `TqvtTCPClient::Connect`), then starts a new read thread that reads; a
     * thread that cannot be started disconnects the client, and nothing is
     * raised. `tcpmCommands`: connects, then lets the one read thread (made
     * when missing) read.
     */
    void Connect() override;

    /**
     * Stops the reading (switches it off in `tcpmCommands`; otherwise asks the
     * thread to end and gives it 10 ms), closes the socket, empties the input
     * buffer and, in `tcpmDefault`, waits for the read thread to end unless it
     * already has terminated.
     */
    void Disconnect(bool notifyPeer = true) override;

protected:
    virtual void DoThread();
    virtual void DoRead();
    virtual void DoReadException(const std::exception& e);
    /// Ends the read thread and waits for it (inside it: lets it end after
    /// the running pass). A derived destructor calls it first, since the
    /// thread calls the hooks above.
    void EndReadThread();

private:
    std::shared_ptr<TqvtTCPReadThread> CreateReadThread();
    /// Ends `thread` and waits for it, or - in the thread itself - lets it
    /// end after the running pass without touching this client again.
    void FreeReadThread(const std::shared_ptr<TqvtTCPReadThread>& thread);

    TqvtTCPMode FTCPMode = tcpmDefault;
    mutable std::mutex FThreadLock;  // guards FReadThread
    std::shared_ptr<TqvtTCPReadThread> FReadThread;
};

}  // namespace qvt
