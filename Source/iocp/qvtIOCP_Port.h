// A completion port of our own over epoll: sockets are associated with it,
// reads and writes are armed on them, and threads take completed operations
// (or completions posted by hand) from it, each with a time-out. An armed
// operation holds no data buffer while it waits: its record does the socket
// call once the socket is ready, in the thread that takes the completion.
// Each socket is registered once, edge-triggered, so arming an operation
// costs no system call; readiness that comes while nothing is armed is
// remembered, and the next operation armed asks epoll to look again (or,
// armed with `ArmUnlessReady`, is done at once by its caller). The peer's end
// is remembered apart from plain readiness and for good: a read that stopped
// on a short receive before meeting it still meets it at its next arming.
// While a socket's reader reads on without a read armed (a large message
// streaming in), its read interest is taken out of epoll until the next read
// is armed, so that the pieces arriving meanwhile wake no thread. Sockets are
// dealt out over wait sets, one epoll instance each, so that threads waiting
// on different sets never contend in the kernel.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "iocp/qvtIOCP_ShortLock.h"
#include "net/qvtNet_SmallLock.h"

namespace qvt {

/**
 * The record of one operation. The port owns it from arming (or posting)
 * until it hands it back with its completion, or until the socket is
 * dissociated; the caller gets it back and decides what follows.
 */
class TIdOverLapped {
public:
    /// Outcome of `OnReady`: bytes moved (0: the peer closed), an error, or
    /// "not yet" (the port arms the operation again, no completion).
    struct TReady {
        bool Again = false;
        int Error = 0;          // errno of a failed call
        std::size_t Bytes = 0;  // when neither Again nor Error
        bool Silent = false;    // done, but no completion is to be queued
        /// Done, with bytes perhaps left unread: the next read armed looks
        /// at the socket again instead of waiting for news from it.
        bool More = false;
    };

    TIdOverLapped() = default;
    TIdOverLapped(const TIdOverLapped&) = delete;
    TIdOverLapped& operator=(const TIdOverLapped&) = delete;
    virtual ~TIdOverLapped() = default;

    /// The socket is ready for the operation: do the socket call now.
    /// Called in a thread that waits on the port, never under its lock.
    virtual TReady OnReady() { return {}; }
};

/// One completion taken from the port.
struct TqvtCompletion {
    bool Dequeued = false;  // false: the wait timed out
    bool Ok = false;        // false: the operation failed (`Error`)
    int Error = 0;
    std::uint32_t Bytes = 0;
    std::uintptr_t Key = 0;
    std::unique_ptr<TIdOverLapped> Overlapped;
};

/**
 * Completion port. Thread-safe: any thread arms, posts and dissociates; any
 * number of threads wait in `GetQueuedCompletionStatus`, each on a wait set.
 * Each armed operation completes once, in one thread.
 */
class TqvtCompletionPort {
public:
    enum class TOperation : std::uint8_t { Read, Write };

    /**
     * Looks a waiter takes at its empty wait set before it sleeps in the
     * system, other threads running in between: on a busy port the next news
     * comes within microseconds, and a thread that sleeps costs a switch and
     * a wake-up (on a virtual machine, an exit to its host) each time. The
     * engine's workers look at their lists as often.
     */
    static constexpr int LooksBeforeSleep = 20;

    /**
     * Makes the port with `waitSets` sets of sockets (at least one), each
     * with its own epoll instance: sockets are dealt out over them, and a
     * thread that waits on one set never contends with a thread waiting on
     * another (one set per completion thread). Raises `EqvtSocketError` with
     * the system's error.
     */
    explicit TqvtCompletionPort(std::uint32_t waitSets = 1);
    TqvtCompletionPort(const TqvtCompletionPort&) = delete;
    TqvtCompletionPort& operator=(const TqvtCompletionPort&) = delete;
    /// Frees every record still armed or queued.
    ~TqvtCompletionPort();

    /// Associates a socket; returns the association that arms operations on
    /// it. Raises `EqvtSocketError` with the system's error.
    std::uint64_t Associate(int socket, std::uintptr_t key);
    /// Forgets the socket before it closes; the operations armed on it are
    /// freed and never complete. Unknown associations are ignored.
    void Dissociate(std::uint64_t association);
    /// Arms one operation (one read and one write at most per socket); false
    /// when the association is gone (the record is then freed).
    bool Arm(std::uint64_t association, TOperation operation,
             std::unique_ptr<TIdOverLapped> overlapped);
    /// What `ArmUnlessReady` did.
    enum class TArmed : std::uint8_t { Gone, Armed, Ready, Ended };
    /**
     * Like `Arm`, except when the socket reported readiness of this kind
     * while nothing of it was armed: then nothing is armed, the record goes
     * back to the caller (`Ready`), and the caller does the operation at
     * once instead of having epoll look again and a completion thread pass
     * the news on. A socket found not ready then is armed again and raises
     * news of its own. A read on a socket whose peer's end (or failure) was
     * reported at any time before comes back too (`Ended`): the caller reads
     * on until it meets the end, which raises no news again. `Gone`: the
     * association is gone (the record is freed).
     */
    TArmed ArmUnlessReady(std::uint64_t association, TOperation operation,
                          std::unique_ptr<TIdOverLapped>& overlapped);
    /// True while an operation of this kind is armed on the socket.
    [[nodiscard]] bool Armed(std::uint64_t association, TOperation operation) const;
    /**
     * The caller reads on from the socket without a read armed (a large
     * message is still coming): news of more bytes is not wanted until the
     * next read is armed to wait, which brings the read interest back and
     * has epoll report the socket's present state. Each piece arriving
     * meanwhile would otherwise wake a completion thread for nothing. The
     * port does the same by itself when news comes twice while no read is
     * armed. The peer's end and failures are still reported. Ignored while a
     * read is armed.
     */
    void QuietReads(std::uint64_t association);

    /// Queues a completion as it stands.
    void Post(std::uint32_t bytes, std::uintptr_t key, std::unique_ptr<TIdOverLapped> overlapped);
    /**
     * Waits up to `timeoutMs` milliseconds (below 0: no limit) for a
     * completion of the sockets of wait set `waitSet` (taken modulo the
     * sets), or a posted one, and returns it; `Dequeued` is false when none
     * came. Each set needs a thread that waits on it.
     */
    TqvtCompletion GetQueuedCompletionStatus(int timeoutMs, std::uint32_t waitSet = 0);

private:
    struct TAssociation {
        // Its records, and the epoll calls made for them. Four bytes: the
        // port keeps one association per connection.
        TqvtSmallLock Lock;
        int Socket = -1;
        std::uintptr_t Key = 0;
        std::unique_ptr<TIdOverLapped> Read;
        std::unique_ptr<TIdOverLapped> Write;
        // The upper half of the ids of this place: it moves on when the
        // socket is dissociated, so a stale id or news finds it gone.
        std::uint32_t Generation = 1;
        // Readiness reported while no such operation was armed: the edge is
        // spent, so the next one armed has epoll look again.
        bool ReadReady = false;
        bool WriteReady = false;
        // The peer's end or a failure was reported: kept for good, since it
        // is told once and a read may stop on a short receive before it.
        bool ReadEnded = false;
        // The read interest is out of epoll (`QuietReads`) until a read is
        // armed to wait.
        bool ReadQuiet = false;
    };
    static_assert(sizeof(TAssociation) <= 40, "an association is kept per connection");

    // The associations live in chunks that stay until the port goes, so the
    // id that epoll reports with each piece of news leads to its place with
    // no table lookup and no shared lock; a place is used again after its
    // socket is dissociated, under a new generation.
    static constexpr unsigned ChunkBits = 10;
    static constexpr std::uint32_t ChunkSize = 1U << ChunkBits;
    static constexpr std::size_t MaxChunks = 4096;
    // The place of `id` (its generation is checked under its lock), or
    // nullptr for an id never given out.
    [[nodiscard]] TAssociation* Find(std::uint64_t id) const;
    // The association's lock held: `id` is its present one.
    [[nodiscard]] static bool Live(const TAssociation& association, std::uint64_t id) {
        return association.Generation == static_cast<std::uint32_t>(id >> 32);
    }
    // Arms `overlapped` (taking it), or with `handBackWhenReady` leaves it
    // with the caller when readiness came while none was armed.
    TArmed Place(std::uint64_t association, TOperation operation,
                 std::unique_ptr<TIdOverLapped>& overlapped, bool handBackWhenReady);
    // The association's lock held: the events epoll is to report for it.
    [[nodiscard]] static std::uint32_t Interest(const TAssociation& association);
    // The association's lock held: has epoll report the socket's present
    // state again, as an edge would.
    void Repoll(std::uint64_t id, TAssociation& association);
    // A read completed with bytes perhaps left: the next read armed looks again.
    void MarkReadReady(std::uint64_t id);
    // Runs a ready operation: true with its completion filled in, false
    // when it completed silently or was armed again.
    bool Ready(std::uint64_t id, std::uintptr_t key, TOperation operation,
               std::unique_ptr<TIdOverLapped> overlapped, TqvtCompletion& completion);
    void Queue(TqvtCompletion completion);
    bool TakePosted(TqvtCompletion& completion);
    // One socket's news as epoll reported it.
    struct TEvent {
        std::uint32_t Events = 0;
        std::uint64_t Id = 0;
    };
    // One epoll instance and the news its last wait took beyond the first
    // (one wait takes several, one system call for a busy port's many
    // sockets). Apart in memory: each is its own thread's.
    struct alignas(64) TWaitSet {
        int Epoll = -1;
        TqvtShortLock EventsLock;
        std::deque<TEvent> Events;
        std::atomic<std::size_t> EventCount{0};  // Events' size, read without the lock
    };
    void CloseDescriptors();
    static bool TakeEvent(TWaitSet& set, TEvent& event);
    static void KeepEvents(TWaitSet& set, const TEvent* events, std::size_t count);
    // The epoll instance of the association at `id`'s place.
    [[nodiscard]] int EpollOf(std::uint64_t id) const {
        return FSets[static_cast<std::uint32_t>(id) % FSetCount].Epoll;
    }

    std::uint32_t FSetCount = 1;
    std::unique_ptr<TWaitSet[]> FSets;
    int FWake = -1;  // eventfd in every set: readable while completions are queued
    // Giving out and taking back places only: each association has a lock
    // of its own, so arming on one socket never waits for another socket's.
    std::mutex FPlacesLock;
    std::array<std::atomic<TAssociation*>, MaxChunks> FChunks{};
    std::uint32_t FPlacesMade = 0;
    std::vector<std::uint32_t> FFreePlaces;
    std::mutex FPostedLock;
    std::deque<TqvtCompletion> FPosted;
    std::atomic<std::size_t> FPostedCount{0};  // FPosted's size, read without the lock
};

}  // namespace qvt
