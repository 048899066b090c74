#include "net/qvtNet_Linger.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace qvt {

namespace {

using TClock = std::chrono::steady_clock;

constexpr std::size_t DropRoom = 16 * 1024;
// Reads of one descriptor in one pass of the closer's thread, so that a fast
// sender does not hold up the others.
constexpr int ReadsPerPass = 16;

enum class TRead : std::uint8_t { Again, Ended, Done };

// Reads and drops up to `reads` times; `Ended` at the peer's end of stream,
// `Done` on an error (a reset) or once `dropped` reached the bound.
TRead DropReceived(int fd, std::size_t& dropped, int reads) {
    std::byte room[DropRoom];
    while (reads-- > 0) {
        const ssize_t count = ::recv(fd, room, sizeof room, MSG_DONTWAIT);
        if (count > 0) {
            dropped += static_cast<std::size_t>(count);
            if (dropped >= LingerMaxBytes) return TRead::Done;
            continue;
        }
        if (count == 0) return TRead::Ended;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TRead::Again;
        return TRead::Done;
    }
    return TRead::Again;
}

int MillisecondsUntil(TClock::time_point deadline, TClock::time_point now) {
    if (deadline <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<decltype(left)>(left, 60 * 60 * 1000));
}

// How long a peer that sends nothing more may take for its first byte:
// bytes it sent before it saw the end of the stream are on their way for
// about a round trip.
TClock::duration QuietGrace(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    const auto roundTrip = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0
                               ? std::chrono::microseconds(info.tcpi_rtt)
                               : std::chrono::microseconds(0);
    return std::max<TClock::duration>(LingerQuietGrace, 4 * roundTrip);
}

}  // namespace

TClock::time_point LingerDeadline(TClock::time_point limit) {
    const auto deadline = TClock::now() + LingerTimeOut;
    return limit == TClock::time_point{} ? deadline : std::min(deadline, limit);
}

bool LingerWanted(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
}

void LingerBeforeClose(int fd, TClock::time_point deadline) {
    // A reset connection, or one whose sending side ended already, only has
    // what is queued dropped.
    if (!LingerWanted(fd))
        deadline = TClock::now();
    else
        ::shutdown(fd, SHUT_WR);
    const auto quietEnd = TClock::now() + QuietGrace(fd);
    std::size_t dropped = 0;
    for (;;) {
        const TRead read = DropReceived(fd, dropped, ReadsPerPass);
        if (read != TRead::Again) return;
        pollfd entry{fd, POLLIN, 0};
        const int wait = MillisecondsUntil(dropped == 0 ? std::min(deadline, quietEnd) : deadline,
                                           TClock::now());
        if (wait == 0) return;
        const int ready = ::poll(&entry, 1, wait);
        if (ready == 0 || (ready < 0 && errno != EINTR)) return;
    }
}

// --- TqvtLingeringCloser -----------------------------------------------------

TqvtLingeringCloser& TqvtLingeringCloser::Instance() {
    // Never destroyed: its thread may still be closing at the program's exit.
    // The exit waits for closes under way (bounded) and ends the thread.
    static auto* const instance = [] {
        auto* closer = new TqvtLingeringCloser;
        std::atexit([] { WaitIdle(); });
        return closer;
    }();
    return *instance;
}

void TqvtLingeringCloser::Hand(int fd, std::vector<std::byte> pending,
                               TClock::time_point deadline) {
    if (!LingerWanted(fd)) {
        LingerBeforeClose(fd, deadline);  // does not wait for such a socket
        ::close(fd);
        return;
    }
    TEntry entry;
    entry.Fd = fd;
    entry.Pending = std::move(pending);
    entry.Deadline = deadline;
    if (entry.Pending.empty()) {
        // Without bytes to write, the peer may see the end of the stream at once.
        ::shutdown(fd, SHUT_WR);
        entry.QuietEnd = TClock::now() + QuietGrace(fd);
    }

    auto& self = Instance();
    std::lock_guard guard(self.FLock);
    if (self.FRunning) {
        self.FIncoming.push_back(std::move(entry));
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(self.FWake, &one, sizeof one);
        return;
    }
    // The thread and its wake descriptor exist only while descriptors linger.
    if (self.FThread.joinable()) self.FThread.join();  // it has ended
    self.FWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    try {
        if (self.FWake < 0) throw std::system_error(errno, std::generic_category());
        self.FIncoming.push_back(std::move(entry));
        self.FThread = std::thread([&self] { self.Run(); });
        self.FRunning = true;
    } catch (...) {
        // No thread: this socket closes now, without waiting for its peer.
        self.FIncoming.clear();
        if (self.FWake >= 0) ::close(self.FWake);
        self.FWake = -1;
        ::close(fd);
    }
}

void TqvtLingeringCloser::WaitIdle() {
    auto& self = Instance();
    std::thread ended;
    {
        std::unique_lock lock(self.FLock);
        self.FIdle.wait_for(lock, LingerTimeOut * 2, [&self] { return !self.FRunning; });
        if (self.FRunning) return;
        ended = std::move(self.FThread);
    }
    if (ended.joinable()) ended.join();
}

bool TqvtLingeringCloser::Step(TEntry& entry, TClock::time_point now) {
    while (entry.Sent < entry.Pending.size()) {
        const ssize_t count =
            ::send(entry.Fd, entry.Pending.data() + entry.Sent, entry.Pending.size() - entry.Sent,
                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            entry.Sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return true;  // the peer is gone: nothing more reaches it
    }
    if (!entry.Pending.empty() && entry.Sent == entry.Pending.size()) {
        // Everything written: the end of the stream follows it.
        std::vector<std::byte>().swap(entry.Pending);
        entry.Sent = 0;
        ::shutdown(entry.Fd, SHUT_WR);
        entry.QuietEnd = now + QuietGrace(entry.Fd);
    }
    if (!entry.PeerEnded) {
        const TRead read = DropReceived(entry.Fd, entry.Dropped, ReadsPerPass);
        if (read == TRead::Done) return true;
        entry.PeerEnded = read == TRead::Ended;
    }
    if (entry.PeerEnded && entry.Pending.empty()) return true;
    return now >= entry.Deadline || (entry.Dropped == 0 && now >= entry.QuietEnd);
}

void TqvtLingeringCloser::Run() {
    std::vector<TEntry> entries;
    std::vector<pollfd> polls;
    for (;;) {
        int wake = -1;
        {
            std::lock_guard guard(FLock);
            for (auto& entry : FIncoming)
                entries.push_back(std::move(entry));
            FIncoming.clear();
            if (entries.empty()) {
                ::close(FWake);
                FWake = -1;
                FRunning = false;
                FIdle.notify_all();
                return;
            }
            wake = FWake;
        }
        TClock::time_point earliest = TClock::time_point::max();
        polls.assign(1, pollfd{wake, POLLIN, 0});
        for (const auto& entry : entries) {
            earliest =
                std::min(earliest, entry.Dropped == 0 ? std::min(entry.Deadline, entry.QuietEnd)
                                                      : entry.Deadline);
            short events = entry.PeerEnded ? 0 : POLLIN;
            if (entry.Sent < entry.Pending.size()) events |= POLLOUT;
            polls.push_back(pollfd{entry.Fd, events, 0});
        }
        if (::poll(polls.data(), polls.size(), MillisecondsUntil(earliest, TClock::now())) > 0 &&
            polls[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wake, &count, sizeof count);
        }
        const auto now = TClock::now();
        std::erase_if(entries, [now](TEntry& entry) {
            if (!Step(entry, now)) return false;
            ::close(entry.Fd);
            return true;
        });
    }
}

}  // namespace qvt
