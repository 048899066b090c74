// Loopback helpers of the server tests: a raw TCP client that speaks bytes
// (so tests see exactly what the server writes), and a recorder of the
// component's events that tests wait on. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/qvtWebSocket_Server.h"
#include "support/ProcessThreads.h"
#include "support/WaitUntil.h"
#include "support/WireFrames.h"

namespace qvt::test {

inline constexpr std::chrono::seconds ServerWaitBound{30};  // reached only on a fault

/// The RFC 6455 §1.3 sample key and its accept value.
inline constexpr char SampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr char SampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

inline std::string UpgradeRequest(const std::string& path = "/", const std::string& extra = {}) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " +
           SampleKey + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

/// A masked client frame.
inline std::string ClientFrame(std::uint8_t first, std::string_view payload) {
    return WireFrame(first, payload, TWireKey{0x11, 0x22, 0x33, 0x44});
}

class TRawClient {
public:
    explicit TRawClient(std::uint16_t port) {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (FSocket < 0) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(FSocket);
            throw std::runtime_error("connect");
        }
        const int one = 1;
        ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    /// Takes over a connected socket (for example one end of a socket pair).
    struct TAdopt {
        int Socket;
    };
    explicit TRawClient(TAdopt aSocket) : FSocket(aSocket.Socket) {}
    ~TRawClient() {
        if (FSocket >= 0) ::close(FSocket);
    }
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;

    /// From here on speaks TLS (the test server's certificate is not
    /// checked); false when the handshake failed.
    bool StartTLS() {
        // The handshake waits in the socket: bounded like every other wait.
        const timeval bound{static_cast<time_t>(ServerWaitBound.count()), 0};
        ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        // OpenSSL writes with write(2): a write after the server closed must
        // fail, not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        FContext.reset(SSL_CTX_new(TLS_client_method()));
        if (!FContext) return false;
        FSession.reset(SSL_new(FContext.get()));
        return FSession && SSL_set_fd(FSession.get(), FSocket) == 1 &&
               SSL_connect(FSession.get()) == 1;
    }

    /// Sends all bytes (over TLS: in one record per call, up to its size);
    /// false when the server closed meanwhile.
    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent =
                FSession ? SSL_write(FSession.get(), bytes.data(), static_cast<int>(bytes.size()))
                         : ::send(FSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    void ShutdownWrite() { ::shutdown(FSocket, SHUT_WR); }
    /// True once the server has closed its end (without waiting).
    bool PeerHasClosed() {
        pollfd entry{FSocket, POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    /// The response head through its empty line; nullopt when the socket
    /// closed (or the bound passed) before it was complete.
    std::optional<std::string> ReadHead() {
        while (FPending.find("\r\n\r\n") == std::string::npos) {
            if (!Fill()) return std::nullopt;
        }
        const std::size_t end = FPending.find("\r\n\r\n") + 4;
        std::string head = FPending.substr(0, end);
        FPending.erase(0, end);
        return head;
    }
    /// Exactly `count` bytes, or nullopt.
    std::optional<std::string> ReadExactly(std::size_t count) {
        while (FPending.size() < count) {
            if (!Fill()) return std::nullopt;
        }
        std::string bytes = FPending.substr(0, count);
        FPending.erase(0, count);
        return bytes;
    }
    /// The next whole server frame, or nullopt.
    std::optional<TWireFrame> ReadFrame() {
        for (;;) {
            if (const auto size = FrameSize()) {
                const auto bytes = ReadExactly(*size);
                return ParseWireFrames(*bytes).front();
            }
            if (!Fill()) return std::nullopt;
        }
    }
    /// Everything until the server closes the socket (a reset counts as a
    /// close); nullopt when it stays open beyond the bound.
    std::optional<std::string> ReadToClose() {
        for (;;) {
            char chunk[65536];
            if (!WaitReadable()) return std::nullopt;
            const ssize_t got = Receive(chunk, sizeof chunk);
            if (got <= 0) {
                std::string rest;
                rest.swap(FPending);
                return rest;
            }
            FPending.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    static int BoundMs() {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ServerWaitBound).count());
    }
    // Decrypted bytes wait in the session, not in the socket.
    bool WaitReadable() {
        if (FSession && SSL_pending(FSession.get()) > 0) return true;
        pollfd entry{FSocket, POLLIN, 0};
        return ::poll(&entry, 1, BoundMs()) > 0;
    }
    ssize_t Receive(char* out, std::size_t size) {
        if (FSession) return SSL_read(FSession.get(), out, static_cast<int>(size));
        return ::recv(FSocket, out, size, 0);
    }
    bool Fill() {
        char chunk[65536];
        if (!WaitReadable()) return false;
        const ssize_t got = Receive(chunk, sizeof chunk);
        if (got <= 0) return false;
        FPending.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    // Size of the first frame when FPending holds all of it.
    [[nodiscard]] std::optional<std::size_t> FrameSize() const {
        if (FPending.size() < 2) return std::nullopt;
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(FPending[i]); };
        std::uint64_t length = byte(1) & 0x7F;
        std::size_t header = 2 + ((byte(1) & 0x80) != 0 ? 4 : 0);
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (FPending.size() < 2 + extra) return std::nullopt;
        if (extra != 0) {
            length = 0;
            for (std::size_t i = 0; i < extra; ++i)
                length = (length << 8) | byte(2 + i);
        }
        header += extra;
        if (FPending.size() < header + length) return std::nullopt;
        return header + static_cast<std::size_t>(length);
    }

    int FSocket = -1;
    std::string FPending;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> FContext{nullptr, &SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> FSession{nullptr, &SSL_free};
};

/// What the component raised, in order, for tests to wait on.
class TEventRecorder {
public:
    /// Any server component: the TCP server or a transport on the server base.
    template <class TServer>
    void Attach(TServer& server) {
        server.OnConnect = [this](TqvtWSConnection* c) { Add(FConnects, c->Guid()); };
        server.OnDisconnect = [this](TqvtWSConnection* c, std::int32_t) {
            Add(FDisconnects, c->Guid());
        };
        server.OnMessage = [this](TqvtWSConnection*, const std::string& text) {
            Add(FMessages, text);
        };
        server.OnError = [this](TqvtWSConnection*, const std::string& error) {
            Add(FErrors, error);
        };
    }

    /// Waits until `list` holds at least `count` items; returns a copy.
    std::vector<std::string> WaitConnects(std::size_t count) { return Wait(FConnects, count); }
    std::vector<std::string> WaitDisconnects(std::size_t count) {
        return Wait(FDisconnects, count);
    }
    std::vector<std::string> WaitMessages(std::size_t count) { return Wait(FMessages, count); }
    std::vector<std::string> WaitErrors(std::size_t count) { return Wait(FErrors, count); }
    std::vector<std::string> Connects() { return Wait(FConnects, 0); }
    std::vector<std::string> Disconnects() { return Wait(FDisconnects, 0); }
    std::vector<std::string> Errors() { return Wait(FErrors, 0); }

private:
    void Add(std::vector<std::string>& list, std::string item) {
        {
            std::lock_guard guard(FLock);
            list.push_back(std::move(item));
        }
        FChanged.notify_all();
    }
    std::vector<std::string> Wait(std::vector<std::string>& list, std::size_t count) {
        std::unique_lock guard(FLock);
        FChanged.wait_for(guard, ServerWaitBound, [&] { return list.size() >= count; });
        return list;
    }

    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FConnects;
    std::vector<std::string> FDisconnects;
    std::vector<std::string> FMessages;
    std::vector<std::string> FErrors;
};

}  // namespace qvt::test
