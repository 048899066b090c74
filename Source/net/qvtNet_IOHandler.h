// The I/O handler of one connected TCP socket: an input buffer filled from the
// socket, an optional write buffer, whole writes, socket options, the peer and
// local addresses, and a close that any thread may call. It neither accepts
// nor connects; the TCP server and client hand it a connected socket.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/qvtNet_Exception.h"
#include "net/qvtNet_SmallLock.h"
#include "net/qvtNet_SocketAddress.h"

namespace qvt {

class TqvtConnectionIntercept;

/**
 * Bytes received and not yet taken. Every operation locks the buffer for its
 * own duration, so any thread may ask its size or clear it while the reading
 * thread takes bytes; a caller that needs several steps to see the same
 * contents must make sure that no other thread takes or clears in between.
 * Only the reading thread adds bytes (`Append`, `Fill`) and gives the storage
 * back (`Release`). The storage grows with what is held and is not filled
 * with zeros, so room that no read reached costs no resident memory.
 */
class TqvtInputBuffer {
public:
    [[nodiscard]] std::size_t Size() const;
    [[nodiscard]] bool IsEmpty() const { return Size() == 0; }
    void Clear();
    /// A copy of every byte held, as text; the buffer keeps them.
    [[nodiscard]] std::string AsString() const;
    /// Drops up to `count` bytes from the front.
    void Remove(std::size_t count);
    /// Moves up to `count` bytes from the front to the end of `out`; returns
    /// how many were moved.
    std::size_t ExtractTo(std::vector<std::byte>& out, std::size_t count);
    std::size_t ExtractTo(std::string& out, std::size_t count);
    /// Reading thread only.
    void Append(std::span<const std::byte> data);

    /**
     * Reading thread only. Lends `read` room for up to `count` bytes after the
     * held ones, without the lock, so `read` may wait (a blocking receive)
     * while other threads take or clear; the bytes `read` reports (its result,
     * at most `count`) then join the buffer. When `read` raises, nothing joins.
     */
    template <class TRead>
    std::size_t Fill(std::size_t count, TRead&& read) {
        const std::span<std::byte> room = BeginFill(count);
        std::size_t filled = 0;
        try {
            filled = std::min<std::size_t>(read(room), count);
        } catch (...) {
            EndFill(0);
            throw;
        }
        EndFill(filled);
        return filled;
    }

    /**
     * Reading thread only. Lends `use` up to `count` held bytes from the front
     * without the lock and without a copy, then drops as many as `use`
     * reports taken (its result); returns how many were dropped. Only the
     * reading thread moves or frees the storage, so the lent bytes stay
     * valid; `use` must not fill the buffer. A `Clear` by another thread
     * meanwhile wins: nothing more is dropped (and 0 is returned).
     */
    template <class TUse>
    std::size_t Consume(std::size_t count, TUse&& use) {
        const std::string_view held = BeginConsume(count);
        if (held.empty()) return 0;
        std::size_t taken = 0;
        try {
            taken = std::min<std::size_t>(use(held), held.size());
        } catch (...) {
            EndConsume(0);
            throw;
        }
        return EndConsume(taken);
    }

    /// Reading thread only: frees the storage when nothing is held, so that a
    /// silent connection keeps no receive memory.
    void Release();
    /// Bytes of storage now allocated (held or not).
    [[nodiscard]] std::size_t Capacity() const;

private:
    std::span<std::byte> BeginFill(std::size_t count);
    void EndFill(std::size_t count);
    std::string_view BeginConsume(std::size_t count);
    std::size_t EndConsume(std::size_t count);
    // Caller holds FLock: forgets the taken front once nothing is held.
    void Rewind();
    template <class TOut>
    std::size_t DoExtract(TOut& out, std::size_t count);

    mutable TqvtSmallLock FLock;
    std::unique_ptr<std::byte[]> FStorage;
    std::size_t FCapacity = 0;  // bytes in FStorage
    std::size_t FStart = 0;     // bytes before this offset were already taken
    std::size_t FEnd = 0;       // bytes from FStart to here are held
    bool FFilling = false;      // a Fill writes after FEnd: the storage stays where it is
    bool FLending = false;      // a Consume reads from FStart: the storage stays where it is
};

/**
 * I/O handler over one connected TCP socket.
 *
 * Threads:
 * - Reading (`CheckForDataOnSource`, `ReadBytes`, `CheckForDisconnect`): one
 *   thread at a time, normally the connection's own.
 * - Writing (`Write`, `WriteLn`, `WriteBuffer*`): any thread. The bytes of one
 *   `Write` call reach the socket together, never interleaved with another
 *   call's. The write buffer is one per handler, shared by all threads: callers
 *   that open it serialise their writes themselves (the connection's lock).
 * - `Close`, `InputBuffer`, `WriteBufferClear`, `Connected`, the addresses and
 *   the socket options: any thread. `Close` wakes a reader waiting in
 *   `CheckForDataOnSource`, a writer blocked on a full socket and a throttled
 *   transfer; the socket itself is released only once no thread uses it.
 * - Destruction: when no other thread can reach the handler any more (hold it
 *   by `std::shared_ptr`).
 *
 * Failures: a peer that closes is not an error of any call; it makes
 * `ClosedGracefully` true and `CheckForDisconnect` raise
 * `EqvtConnClosedGracefully`. Other socket errors raise `EqvtSocketError`; an
 * operation after `Close` raises `EqvtClosedSocket`. A write that fails closes
 * the socket, so that no later write can follow a message that went out torn.
 */
class TqvtIOHandlerSocket {
public:
    /// Largest number of bytes one `CheckForDataOnSource` adds to the input
    /// buffer: whoever gathers across calls bounds its own total.
    static constexpr std::size_t RecvBufferSize = 32 * 1024;
    /// Room offered to the first read after a pause; it doubles while reads
    /// fill it, up to `RecvBufferSize`.
    static constexpr std::size_t RecvStartSize = 4 * 1024;
    /// Writes reach the socket, the intercepts and the throttle in pieces of
    /// at most this many bytes.
    static constexpr std::size_t SendBufferSize = 32 * 1024;

    /**
     * Takes over a connected socket of `context`: the handler keeps its
     * descriptor only (every call is a system call on it), so neither the
     * context nor its reactor keeps anything for the socket from here on. The
     * peer and local addresses are read here and stay readable after the
     * socket closes. Raises `std::invalid_argument` without a context or an
     * open socket of that context.
     */
    TqvtIOHandlerSocket(const std::shared_ptr<asio::io_context>& context,
                        asio::ip::tcp::socket socket);
    TqvtIOHandlerSocket(const TqvtIOHandlerSocket&) = delete;
    TqvtIOHandlerSocket& operator=(const TqvtIOHandlerSocket&) = delete;
    virtual ~TqvtIOHandlerSocket();

    // --- reading -----------------------------------------------------------

    [[nodiscard]] TqvtInputBuffer& InputBuffer() { return FInputBuffer; }
    [[nodiscard]] const TqvtInputBuffer& InputBuffer() const { return FInputBuffer; }

    /**
     * Waits up to `timeoutMs` milliseconds (0: no wait; below 0: no limit) for
     * bytes on the socket and adds what one read yields (at most
     * `RecvBufferSize`) to the input buffer. True when bytes were added; false
     * on time-out, when the peer has closed and when the socket is closed.
     * Raises `EqvtSocketError` for any other socket failure.
     *
     * The wait is the receive itself (one system call per read while bytes
     * keep coming). A wait that ends without bytes, and a wait without limit
     * begun with the input buffer empty, give the buffer's storage back.
     */
    virtual bool CheckForDataOnSource(int timeoutMs);

    /// Moves up to `count` bytes from the input buffer to `buffer` (appended,
    /// or replacing its contents when `append` is false) and returns how many.
    /// Never waits: it takes only what is buffered.
    std::size_t ReadBytes(std::vector<std::byte>& buffer, std::size_t count, bool append = true);
    std::size_t ReadBytes(std::string& buffer, std::size_t count, bool append = true);

    /**
     * When the peer has closed, or the socket is closed: closes the socket (if
     * still open) and, when `raiseIfDisconnected` is set and the input buffer
     * is empty (or `ignoreBuffer` is set), raises `EqvtConnClosedGracefully`.
     * Otherwise does nothing.
     */
    virtual void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false);

    /// True while the socket is open and the peer has not closed, and also
    /// while received bytes are still waiting in the input buffer.
    [[nodiscard]] virtual bool Connected() const;
    /// The peer closed its side (a read found the end of the stream).
    [[nodiscard]] bool ClosedGracefully() const { return FClosedGracefully.load(); }
    /// True for a handler whose `CheckForDataOnSource` never waits: it asks
    /// for the next read and the bytes come with the connection's next step.
    /// Whoever gathers bytes over several reads then returns and goes on at
    /// that step instead of waiting.
    [[nodiscard]] virtual bool ReadsInSteps() const { return false; }

    // --- writing -----------------------------------------------------------

    /// Sends all of `data`, or adds it to the write buffer when one is open.
    /// Returns once every byte is with the system; raises otherwise.
    void Write(std::span<const std::byte> data);
    void Write(std::string_view text);
    /// Writes `text` followed by CR LF, in one piece.
    void WriteLn(std::string_view text = {});

    /// From now on, writes collect in the write buffer. Opening an open buffer
    /// keeps what it holds.
    void WriteBufferOpen();
    /// Sends what the write buffer holds; the buffer stays open.
    void WriteBufferFlush();
    /// Sends what the write buffer holds and closes the buffer; the buffer is
    /// closed also when the send fails.
    void WriteBufferClose();
    /// Drops what the write buffer holds; the buffer stays open if it was.
    void WriteBufferClear();
    [[nodiscard]] bool WriteBufferingActive() const;

    // --- socket ------------------------------------------------------------

    /**
     * Closes the socket: a reader waiting for data returns, a blocked or
     * throttled write fails, later operations raise `EqvtClosedSocket`.
     * Returns once the socket is released. Safe from any thread (intercepts
     * included), any number of times.
     *
     * The close lingers: the peer reads the end of the stream after every
     * byte written, and what it still sends is read and dropped until its
     * stream ends, for at most `LingerTimeOut` (a peer that sends nothing
     * within a short grace is done); only then is the socket released, so
     * that no reset makes the peer lose what it had not read. A reset
     * connection, and one after a failed write, close at once. A handler
     * that reads in steps hands the wait to `TqvtLingeringCloser` and
     * returns at once.
     */
    virtual void Close();
    /// A close begun from now on waits for the peer until `until` at the
    /// latest: a server that closes many connections one after the other
    /// waits for all of them about as long as for one.
    void LimitLinger(std::chrono::steady_clock::time_point until);
    /// Close has begun.
    [[nodiscard]] bool IsClosed() const;
    /// Requested to stop when `Close` begins; intercepts that wait watch it.
    [[nodiscard]] std::stop_token CloseToken() const;

    /// Send time-out in milliseconds (0: none). A write that times out fails.
    void SetSendTimeout(int milliseconds);
    /// TCP keep-alive: probes after `timeMs` of silence, then every
    /// `intervalMs` (both rounded up to whole seconds, at least one).
    void SetKeepAlive(bool enabled, std::int32_t timeMs, std::int32_t intervalMs);
    /// Nagle's algorithm; off sends small writes at once.
    void SetUseNagle(bool useNagle);

    /// Peer and local address and port, as read when the handler was made;
    /// empty / 0 when the system could not tell.
    [[nodiscard]] std::string PeerIP() const { return FPeer.Text(); }
    [[nodiscard]] std::uint16_t PeerPort() const { return FPeer.Port(); }
    [[nodiscard]] std::string LocalIP() const { return FLocal.Text(); }
    [[nodiscard]] std::uint16_t LocalPort() const { return FLocal.Port(); }

    /// The first intercept of the chain that sees every byte received and
    /// sent (nullptr: none). Set it before the connection starts.
    [[nodiscard]] std::shared_ptr<TqvtConnectionIntercept> Intercept() const;
    void SetIntercept(std::shared_ptr<TqvtConnectionIntercept> intercept);

protected:
    /// Marks the socket in use for one system call; false once `Close` has
    /// begun. While any guard lives, `Close` waits before releasing the socket.
    class TSocketUse {
    public:
        explicit TSocketUse(const TqvtIOHandlerSocket& owner);
        ~TSocketUse();
        TSocketUse(const TSocketUse&) = delete;
        TSocketUse& operator=(const TSocketUse&) = delete;
        explicit operator bool() const { return FActive; }

    private:
        const TqvtIOHandlerSocket& FOwner;
        bool FActive;
    };

    /// Waits up to `timeoutMs` (below 0: no limit) until a read would not
    /// block, holding no receive storage meanwhile. A layer that holds
    /// decrypted bytes answers true at once.
    virtual bool Readable(int timeoutMs);
    /// One read that waits up to `timeoutMs` (0: not at all; below 0: no
    /// limit): nullopt when nothing came in time, 0 when the peer has closed,
    /// else the number of bytes put into `buffer`. Raises `EqvtSocketError`.
    virtual std::optional<std::size_t> ReadDataFromSource(std::span<std::byte> buffer,
                                                          int timeoutMs);
    /// Sends all of `data` or raises (`EqvtClosedSocket`, `EqvtSocketError`).
    virtual void WriteDataToTarget(std::span<const std::byte> data);
    /// The most bytes `WriteDataToTarget` is handed at once.
    [[nodiscard]] virtual std::size_t SendPieceSize() const { return SendBufferSize; }

    [[nodiscard]] int Handle() const { return FHandle; }
    /// A handler that reads by other means than `CheckForDataOnSource` met
    /// the peer's end: `ClosedGracefully` tells it as for any handler.
    void SetClosedGracefully() { FClosedGracefully.store(true); }

    /// `Close` without waiting for the peer: after a failed write the stream
    /// is torn, and nothing the peer still reads makes it whole.
    void CloseAtOnce();
    /// Bytes written and not yet taken by the socket, which a close that
    /// hands the socket over still writes before the end of the stream; the
    /// handler keeps none of them. Called once the close refuses new writes.
    virtual std::vector<std::byte> TakeUnsent() { return {}; }

private:
    enum class TCloseMode : std::uint8_t { Linger, AtOnce, HandOver };
    void SendAll(std::span<const std::byte> data);
    void CloseSocket(TCloseMode mode);
    void SetIntOption(int level, int name, int value);
    // Reading thread: sets the receive time-out unless it is set already.
    void SetReceiveTimeout(int timeoutMs);

    // FStateLock held: the condition of the close protocol, made by the first
    // wait (most sockets close with no user to wait for); waking it when no
    // wait made it yet wakes nobody.
    std::condition_variable_any& StateChanged() const;
    void NotifyStateChanged() const;

    // Locks of four bytes: a handler is kept per connection (see
    // TqvtSmallLock). Members are grouped so that the small ones share words.
    int FHandle = -1;  // open until the close releases it (FReleased)
    // Close protocol: FClosing refuses new users; the socket is released when
    // FUsers drops to 0. FStateLock also guards FIntercept and FCloseSource.
    mutable TqvtSmallLock FStateLock;
    mutable int FUsers = 0;
    bool FClosing = false;
    bool FReleased = false;
    bool FLingerOff = false;  // a write failed: the close does not linger
    std::atomic<bool> FClosedGracefully{false};
    mutable std::unique_ptr<std::condition_variable_any> FStateChanged;
    std::chrono::steady_clock::time_point FLingerLimit{};
    // Made by the first `CloseToken` (most connections never wait on it).
    mutable std::stop_source FCloseSource{std::nostopstate};

    TqvtInputBuffer FInputBuffer;
    // Reading thread only: room the next read offers, and the receive
    // time-out last set on the socket in ms (0: no limit; below 0: not set yet).
    std::size_t FReadSize = RecvStartSize;
    int FReceiveTimeout = -1;

    mutable TqvtSmallLock FWriteBufferLock;  // guards the two members below only
    bool FWriteBufferOpen = false;
    TqvtSmallLock FSendLock;  // keeps each write's bytes together on the socket
    std::vector<std::byte> FWriteBuffer;

    std::shared_ptr<TqvtConnectionIntercept> FIntercept;  // under FStateLock

    TqvtSocketAddress FPeer;
    TqvtSocketAddress FLocal;
};

}  // namespace qvt
