// A comparison peer for the echo benchmark: the physical ceiling of an echo
// on this machine, a plain TCP server that writes back whatever it reads,
// with one thread per connection and no protocol at all. Driven by wsload
// --raw, which sends the same frames as its WebSocket runs.
//
//   raw_echo_server --port P
//
// Listens on 127.0.0.1 only. Prints "ready" once listening; SIGINT or SIGTERM
// stops it (the process ends with its connections).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "../ServerMain.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: raw_echo_server --port P\n");
    return 2;
}

void Echo(int socket) {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t count = ::send(socket, buffer.data() + sent,
                                         static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                ::close(socket);
                return;
            }
            sent += count;
        }
    }
    ::close(socket);
}

void Accept(int listener) {
    for (;;) {
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            return;
        }
        const int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(Echo, socket).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    if (argc != 3 || std::string_view(argv[1]) != "--port" || !qvt::bench::ParsePort(argv[2], port))
        return Usage();
    qvt::bench::TStopSignals stopSignals;  // before the first thread starts

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1024) != 0) {
        std::perror("raw_echo_server");
        return 1;
    }
    std::thread(Accept, listener).detach();
    stopSignals.AnnounceReadyAndWait();
    return 0;
}
