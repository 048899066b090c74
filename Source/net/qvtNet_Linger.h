// Lingering close of a TCP socket. Closing a descriptor while bytes from the
// peer wait unread in it (or arrive after it) makes the system answer with a
// reset, and a reset makes the peer drop what it had not read yet: the last
// answers and the close frame written just before. So a close ends the
// sending side first (the peer reads the end of the stream after every byte
// written), then reads and drops what the peer still sends until its stream
// ends or a short time-out passes, and only then lets go of the descriptor.
// A peer that sends nothing at all within a short grace after the close is
// not sending any more: its socket closes then, without the whole wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace qvt {

/// Longest wait of a lingering close for the end of the peer's stream.
inline constexpr std::chrono::milliseconds LingerTimeOut{1000};
/// Most bytes a lingering close reads and drops before it gives up.
inline constexpr std::size_t LingerMaxBytes = 16 * 1024 * 1024;
/// Shortest grace for a first byte from the peer; a slow path makes it
/// longer (four round trips).
inline constexpr std::chrono::milliseconds LingerQuietGrace{50};

/// The latest end of a linger begun now: now + `LingerTimeOut`, or `limit`
/// when that comes first (a zero `limit` is none).
[[nodiscard]] std::chrono::steady_clock::time_point LingerDeadline(
    std::chrono::steady_clock::time_point limit = {});

/// True while `fd` is a connection worth lingering on: established, or ended
/// by the peer only. A reset one, and one whose sending side ended already,
/// are not.
[[nodiscard]] bool LingerWanted(int fd);

/**
 * Blocking lingering close, up to `deadline`, in the calling thread: ends the
 * sending side of `fd` when `LingerWanted`, then reads and drops what the
 * peer sends until its stream ends, an error, `deadline` or `LingerMaxBytes`,
 * or until the quiet grace passed without a byte; otherwise only drops what
 * is queued. The caller closes the descriptor.
 */
void LingerBeforeClose(int fd, std::chrono::steady_clock::time_point deadline);

/**
 * Lingering closes that block nobody: `Hand` gives a descriptor (and bytes
 * still to be written to it) to one thread that writes them, ends the
 * sending side, drops what the peer sends and closes the descriptor at the
 * peer's end of stream or at the deadline. The thread runs only while it
 * holds descriptors. Thread-safe.
 */
class TqvtLingeringCloser {
public:
    /// Takes over `fd`: it is closed here, at the latest at `deadline`.
    static void Hand(int fd, std::vector<std::byte> pending,
                     std::chrono::steady_clock::time_point deadline);
    /// Waits until every descriptor handed over is closed and the thread has
    /// ended; at most `LingerTimeOut` and a little more.
    static void WaitIdle();

private:
    struct TEntry {
        int Fd = -1;
        std::vector<std::byte> Pending;  // still to be written, from Sent
        std::size_t Sent = 0;
        std::size_t Dropped = 0;  // bytes read from the peer and dropped
        bool PeerEnded = false;
        std::chrono::steady_clock::time_point Deadline;
        // Closes at this point when nothing came from the peer until then;
        // set once everything is written.
        std::chrono::steady_clock::time_point QuietEnd =
            std::chrono::steady_clock::time_point::max();
    };
    static TqvtLingeringCloser& Instance();
    void Run();
    // One pass over `entry` after its poll: true once it is to be closed.
    static bool Step(TEntry& entry, std::chrono::steady_clock::time_point now);

    std::mutex FLock;
    std::condition_variable FIdle;
    std::vector<TEntry> FIncoming;  // handed over, not yet taken by the thread
    int FWake = -1;                 // eventfd: new descriptors for the thread
    bool FRunning = false;
    std::thread FThread;
};

}  // namespace qvt
