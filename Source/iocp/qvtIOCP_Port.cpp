#include "iocp/qvtIOCP_Port.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "net/qvtNet_Exception.h"

namespace qvt {

namespace {
constexpr std::uint32_t SocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// News one wait takes at most.
constexpr int WaitEvents = 16;
}  // namespace

TqvtCompletionPort::TqvtCompletionPort(std::uint32_t waitSets)
    : FSetCount(std::max<std::uint32_t>(waitSets, 1)),
      FSets(std::make_unique<TWaitSet[]>(FSetCount)) {
    FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWake < 0) throw EqvtSocketError(errno);
    for (std::uint32_t i = 0; i < FSetCount; ++i) {
        TWaitSet& set = FSets[i];
        set.Epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = 0;
        if (set.Epoll < 0 || ::epoll_ctl(set.Epoll, EPOLL_CTL_ADD, FWake, &event) != 0) {
            const int error = errno;
            CloseDescriptors();
            throw EqvtSocketError(error);
        }
    }
}

void TqvtCompletionPort::CloseDescriptors() {
    for (std::uint32_t i = 0; i < FSetCount; ++i) {
        if (FSets[i].Epoll >= 0) ::close(FSets[i].Epoll);
        FSets[i].Epoll = -1;
    }
    if (FWake >= 0) ::close(FWake);
    FWake = -1;
}

TqvtCompletionPort::~TqvtCompletionPort() {
    CloseDescriptors();
    for (auto& chunk : FChunks)
        delete[] chunk.load();
}

std::uint64_t TqvtCompletionPort::Associate(int socket, std::uintptr_t key) {
    std::uint32_t index = 0;
    {
        std::lock_guard guard(FPlacesLock);
        if (!FFreePlaces.empty()) {
            index = FFreePlaces.back();
            FFreePlaces.pop_back();
        } else {
            if (FPlacesMade == ChunkSize * MaxChunks) throw EqvtSocketError(EMFILE);
            index = FPlacesMade++;
            auto& chunk = FChunks[index >> ChunkBits];
            if (chunk.load(std::memory_order_relaxed) == nullptr) {
                chunk.store(new TAssociation[ChunkSize], std::memory_order_release);
            }
        }
    }
    TAssociation& association = *Find(index);
    std::uint64_t id = 0;
    {
        std::lock_guard guard(association.Lock);
        association.Socket = socket;
        association.Key = key;
        id = std::uint64_t{association.Generation} << 32 | index;
        epoll_event event{};
        // Edge-triggered, for good: an operation armed later needs no call,
        // and a hang-up is reported once, not again and again while nobody
        // asked.
        event.events = SocketEvents;
        event.data.u64 = id;
        if (::epoll_ctl(EpollOf(id), EPOLL_CTL_ADD, socket, &event) == 0) return id;
    }
    const int error = errno;
    Dissociate(id);
    throw EqvtSocketError(error);
}

TqvtCompletionPort::TAssociation* TqvtCompletionPort::Find(std::uint64_t id) const {
    const auto index = static_cast<std::uint32_t>(id);
    const std::size_t chunk = index >> ChunkBits;
    if (chunk >= MaxChunks) return nullptr;
    TAssociation* places = FChunks[chunk].load(std::memory_order_acquire);
    return places == nullptr ? nullptr : &places[index & (ChunkSize - 1)];
}

void TqvtCompletionPort::Dissociate(std::uint64_t association) {
    TAssociation* found = Find(association);
    if (!found) return;
    std::unique_ptr<TIdOverLapped> read;
    std::unique_ptr<TIdOverLapped> write;
    {
        // A thread that found the place before sees it gone once it holds
        // its lock: the generation has moved on.
        std::lock_guard guard(found->Lock);
        if (!Live(*found, association)) return;
        if (++found->Generation == 0) found->Generation = 1;  // id 0 is the wake descriptor's
        ::epoll_ctl(EpollOf(association), EPOLL_CTL_DEL, found->Socket, nullptr);
        found->Socket = -1;
        found->Key = 0;
        found->ReadReady = found->WriteReady = found->ReadEnded = found->ReadQuiet = false;
        read = std::move(found->Read);
        write = std::move(found->Write);
    }
    {
        std::lock_guard guard(FPlacesLock);
        FFreePlaces.push_back(static_cast<std::uint32_t>(association));
    }
    // The records go outside the lock: freeing one may free its owner.
}

bool TqvtCompletionPort::Arm(std::uint64_t association, TOperation operation,
                             std::unique_ptr<TIdOverLapped> overlapped) {
    return Place(association, operation, overlapped, false) == TArmed::Armed;
}

TqvtCompletionPort::TArmed TqvtCompletionPort::ArmUnlessReady(
    std::uint64_t association, TOperation operation, std::unique_ptr<TIdOverLapped>& overlapped) {
    return Place(association, operation, overlapped, true);
}

TqvtCompletionPort::TArmed TqvtCompletionPort::Place(std::uint64_t association,
                                                     TOperation operation,
                                                     std::unique_ptr<TIdOverLapped>& overlapped,
                                                     bool handBackWhenReady) {
    TAssociation* found = Find(association);
    std::unique_ptr<TIdOverLapped> replaced;
    if (found) {
        std::lock_guard guard(found->Lock);
        if (Live(*found, association)) {
            const bool read = operation == TOperation::Read;
            bool& ready = read ? found->ReadReady : found->WriteReady;
            const bool ended = read && found->ReadEnded;
            // A read handed back while reads are quiet leaves them quiet: the
            // caller reads on, and only a read armed to wait needs news.
            if (handBackWhenReady && ended) {
                ready = false;
                return TArmed::Ended;
            }
            if (handBackWhenReady && std::exchange(ready, false)) return TArmed::Ready;
            // While reads are quiet, any arming changes the interest: a read
            // brings the read interest back (what came meanwhile was not
            // reported, so epoll looks now), a write adds its own.
            const bool quiet = found->ReadQuiet;
            if (read) found->ReadQuiet = false;
            auto& slot = read ? found->Read : found->Write;
            replaced = std::exchange(slot, std::move(overlapped));
            if (std::exchange(ready, false) || ended || quiet) Repoll(association, *found);
            return TArmed::Armed;
        }
    }
    overlapped.reset();
    return TArmed::Gone;
}

bool TqvtCompletionPort::Armed(std::uint64_t association, TOperation operation) const {
    TAssociation* found = Find(association);
    if (!found) return false;
    std::lock_guard guard(found->Lock);
    if (!Live(*found, association)) return false;
    return operation == TOperation::Read ? found->Read != nullptr : found->Write != nullptr;
}

void TqvtCompletionPort::QuietReads(std::uint64_t association) {
    TAssociation* found = Find(association);
    if (!found) return;
    std::lock_guard guard(found->Lock);
    if (!Live(*found, association) || found->Read || found->ReadEnded) return;
    // News that came before is of bytes the caller reads on to anyway: the
    // next read armed need not be handed back for them.
    found->ReadReady = false;
    if (std::exchange(found->ReadQuiet, true)) return;
    Repoll(association, *found);
}

std::uint32_t TqvtCompletionPort::Interest(const TAssociation& association) {
    if (!association.ReadQuiet) return SocketEvents;
    // Quiet reads: the end and failures only, and writability while a write
    // waits for it (a writable socket would be reported at once for nothing).
    return EPOLLRDHUP | EPOLLET | (association.Write ? EPOLLOUT : 0U);
}

void TqvtCompletionPort::Repoll(std::uint64_t id, TAssociation& association) {
    epoll_event event{};
    event.events = Interest(association);
    event.data.u64 = id;
    ::epoll_ctl(EpollOf(id), EPOLL_CTL_MOD, association.Socket, &event);
}

void TqvtCompletionPort::MarkReadReady(std::uint64_t id) {
    TAssociation* found = Find(id);
    if (!found) return;
    std::lock_guard guard(found->Lock);
    if (!Live(*found, id)) return;
    if (found->Read) {
        Repoll(id, *found);  // armed meanwhile: look now
    } else {
        found->ReadReady = true;
    }
}

void TqvtCompletionPort::Post(std::uint32_t bytes, std::uintptr_t key,
                              std::unique_ptr<TIdOverLapped> overlapped) {
    TqvtCompletion completion;
    completion.Dequeued = true;
    completion.Ok = true;
    completion.Bytes = bytes;
    completion.Key = key;
    completion.Overlapped = std::move(overlapped);
    Queue(std::move(completion));
}

void TqvtCompletionPort::Queue(TqvtCompletion completion) {
    std::lock_guard guard(FPostedLock);
    FPosted.push_back(std::move(completion));
    FPostedCount.store(FPosted.size(), std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(FWake, &one, sizeof one);
}

bool TqvtCompletionPort::TakePosted(TqvtCompletion& completion) {
    // Most passes find nothing queued: they need not take the lock.
    if (FPostedCount.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard guard(FPostedLock);
    if (FPosted.empty()) return false;
    completion = std::move(FPosted.front());
    FPosted.pop_front();
    FPostedCount.store(FPosted.size(), std::memory_order_release);
    if (FPosted.empty()) {
        // Under the lock that Post takes too: the descriptor is readable
        // exactly while something is queued.
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(FWake, &count, sizeof count);
    }
    return true;
}

bool TqvtCompletionPort::TakeEvent(TWaitSet& set, TEvent& event) {
    // Most passes find nothing kept: they need not take the lock.
    if (set.EventCount.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard guard(set.EventsLock);
    if (set.Events.empty()) return false;
    event = set.Events.front();
    set.Events.pop_front();
    set.EventCount.store(set.Events.size(), std::memory_order_release);
    return true;
}

void TqvtCompletionPort::KeepEvents(TWaitSet& set, const TEvent* events, std::size_t count) {
    std::lock_guard guard(set.EventsLock);
    set.Events.insert(set.Events.end(), events, events + count);
    set.EventCount.store(set.Events.size(), std::memory_order_release);
}

bool TqvtCompletionPort::Ready(std::uint64_t id, std::uintptr_t key, TOperation operation,
                               std::unique_ptr<TIdOverLapped> overlapped,
                               TqvtCompletion& completion) {
    const TIdOverLapped::TReady ready = overlapped->OnReady();
    if (ready.Again) {
        Arm(id, operation, std::move(overlapped));
        return false;
    }
    if (ready.More && operation == TOperation::Read) MarkReadReady(id);
    if (ready.Silent) return false;
    completion.Dequeued = true;
    completion.Ok = ready.Error == 0;
    completion.Error = ready.Error;
    completion.Bytes = static_cast<std::uint32_t>(ready.Bytes);
    completion.Key = key;
    completion.Overlapped = std::move(overlapped);
    return true;
}

TqvtCompletion TqvtCompletionPort::GetQueuedCompletionStatus(int timeoutMs, std::uint32_t waitSet) {
    TWaitSet& set = FSets[waitSet % FSetCount];
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    TqvtCompletion completion;
    for (;;) {
        if (TakePosted(completion)) return completion;
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        // News an earlier wait took goes first; a new wait takes several,
        // keeps all but the first for the next calls (of the set's waiters) and
        // handles the first now. Edges are reported once: none is dropped.
        TEvent event;
        if (!TakeEvent(set, event)) {
            epoll_event taken[WaitEvents];
            int count = 0;
            for (int look = 1; look < LooksBeforeSleep && wait != 0 && count == 0; ++look) {
                count = ::epoll_wait(set.Epoll, taken, WaitEvents, 0);
                if (count == 0) ::sched_yield();
            }
            if (count == 0) count = ::epoll_wait(set.Epoll, taken, WaitEvents, wait);
            if (count < 0) {
                if (errno == EINTR) continue;
                return completion;
            }
            if (count == 0) {
                if (TakePosted(completion)) return completion;
                return completion;  // timed out
            }
            TEvent more[WaitEvents];
            for (int i = 1; i < count; ++i)
                more[i - 1] = {taken[i].events, taken[i].data.u64};
            if (count > 1) KeepEvents(set, more, static_cast<std::size_t>(count - 1));
            event = {taken[0].events, taken[0].data.u64};
        }
        const std::uint64_t id = event.Id;
        if (id == 0) continue;  // something was queued

        std::unique_ptr<TIdOverLapped> read;
        std::unique_ptr<TIdOverLapped> write;
        std::uintptr_t key = 0;
        TAssociation* found = Find(id);
        if (!found) continue;
        {
            TAssociation& association = *found;
            std::lock_guard guard(association.Lock);
            if (!Live(association, id)) continue;
            key = association.Key;
            const bool failed = (event.Events & (EPOLLERR | EPOLLHUP)) != 0;
            if (failed || (event.Events & EPOLLRDHUP) != 0) association.ReadEnded = true;
            if (failed || (event.Events & (EPOLLIN | EPOLLRDHUP)) != 0) {
                read = std::move(association.Read);
                if (!read && association.ReadReady && !association.ReadEnded &&
                    !association.ReadQuiet) {
                    // News again before a read came back for the last: the
                    // socket's reader is behind a stream of pieces (a large
                    // message), and each would wake a thread for nothing.
                    association.ReadQuiet = true;
                    Repoll(id, association);
                }
                association.ReadReady = !read;
            }
            if (failed || (event.Events & EPOLLOUT) != 0) {
                write = std::move(association.Write);
                association.WriteReady = !write;
            }
        }
        // The socket calls run outside the lock. The completion goes to this
        // thread straight away: queueing it would wake every waiting thread.
        if (write && Ready(id, key, TOperation::Write, std::move(write), completion) && !read) {
            return completion;
        }
        if (read) {
            TqvtCompletion second;
            if (Ready(id, key, TOperation::Read, std::move(read), second)) {
                if (!completion.Dequeued) return second;
                Queue(std::move(second));
            }
        }
        if (completion.Dequeued) return completion;
    }
}

}  // namespace qvt
