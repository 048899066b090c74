/*
 * Copies a file over one loopback TCP connection with blocking sockets. The receiver accepts a
 * single connection and writes what arrives to disk, while the sender reads its file and pushes it
 * through. Both calls block, so they have to run concurrently, and the sender may connect only
 * once the receiver has reported ready. No length travels with the data: the sender shuts down its
 * writing direction, and the receiver takes the resulting zero-byte read as the end.
 */
#include "raw_tcp_copy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace qvt::bench {
namespace {

// Call it directly after the failed call, before anything else can change errno.
[[noreturn]] void Fail(const char* aWhat) {
    throw std::runtime_error(std::string(aWhat) + ": " + std::strerror(errno));
}

sockaddr_in Loopback(std::uint16_t aPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(aPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

/// Closes the descriptor on every path.
struct TFd {
    // May be negative after a failed socket or accept; the destructor then has nothing to close.
    int Fd;
    explicit TFd(int aFd) : Fd(aFd) {}
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    // A copy would close the same descriptor twice.
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
};

}  // namespace

std::uint16_t FreePort() {
    TFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    if (probe.Fd < 0) Fail("socket");
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (::bind(probe.Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Fail("bind");
    // Port 0 let the system choose at bind; this reads the choice back into address.
    if (::getsockname(probe.Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("getsockname");
    return ntohs(address.sin_port);
}

std::int64_t RawTcpReceive(std::uint16_t aPort, const std::string& aTarget, std::size_t aBufferSize,
                           void (*aReady)()) {
    TFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    if (listener.Fd < 0) Fail("socket");
    // Lets bind succeed while old connections on this port are still in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(listener.Fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = Loopback(aPort);
    if (::bind(listener.Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Fail("bind");
    if (::listen(listener.Fd, 1) != 0) Fail("listen");
    // From here the kernel queues a connection even before accept runs, so the sender can start.
    aReady();
    TFd connection(::accept(listener.Fd, nullptr, nullptr));
    if (connection.Fd < 0) Fail("accept");
    std::ofstream out(aTarget, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(aBufferSize);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t got = ::recv(connection.Fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) Fail("recv");
        if (got == 0) break;
        out.write(buffer.data(), got);
        total += got;
    }
    // Closing flushes the last buffered bytes, so the test below also catches a write that fails
    // only then.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + aTarget);
    return total;
}

void RawTcpSend(std::uint16_t aPort, const std::string& aSource, std::size_t aBufferSize,
                void (*aConnected)()) {
    TFd connection(::socket(AF_INET, SOCK_STREAM, 0));
    if (connection.Fd < 0) Fail("socket");
    const sockaddr_in address = Loopback(aPort);
    if (::connect(connection.Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Fail("connect");
    aConnected();
    std::ifstream in(aSource, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + aSource);
    std::vector<char> buffer(aBufferSize);
    // The last read usually comes up short and ends the loop, but its bytes are still sent first:
    // 10000 bytes with a 4096 buffer go as 4096, 4096 and 1808.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = static_cast<std::size_t>(in.gcount());
        // send may take only part: after 1000 of 4096, the next call starts at offset 1000 with
        // 3096 left. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        for (std::size_t sent = 0; sent < count;) {
            const ssize_t put =
                ::send(connection.Fd, buffer.data() + sent, count - sent, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) Fail("send");
            sent += static_cast<std::size_t>(put);
        }
    }
    ::shutdown(connection.Fd, SHUT_WR);
}

}  // namespace qvt::bench
