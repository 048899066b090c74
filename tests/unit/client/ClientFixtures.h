// Loopback helpers of the client tests: a raw TCP server that the test
// scripts byte by byte (so it sees exactly what the client writes and
// answers whatever the case needs), and a recorder of the client's events
// with the thread each ran in. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "core/codec/qvtWebSocket_HandshakeKeys.h"
#include "core/qvtWebSocket_Helpers.h"
#include "support/WireFrames.h"

namespace qvt::test {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds WaitBound{20};  // reached only on a fault

/// One accepted socket of `TRawServer`.
class TRawPeer {
public:
    explicit TRawPeer(int socket) : FSocket(socket) {}
    ~TRawPeer() { Close(); }
    TRawPeer(const TRawPeer&) = delete;
    TRawPeer& operator=(const TRawPeer&) = delete;

    /// The request head up to and including the empty line; nullopt when
    /// none came within the bound. Bytes after it stay buffered here.
    std::optional<std::string> ReadHead(std::chrono::milliseconds bound = WaitBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            if (const auto end = FBuffer.find("\r\n\r\n"); end != std::string::npos) {
                std::string head = FBuffer.substr(0, end + 4);
                FBuffer.erase(0, end + 4);
                return head;
            }
            if (!Fill(deadline)) return std::nullopt;
        }
    }

    /// Exactly `count` bytes (fewer only at the bound or on close).
    std::string ReadBytes(std::size_t count, std::chrono::milliseconds bound = WaitBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (FBuffer.size() < count && Fill(deadline)) {
        }
        std::string bytes = FBuffer.substr(0, count);
        FBuffer.erase(0, bytes.size());
        return bytes;
    }

    /// The next frame the client sent; nullopt at the bound or on close.
    std::optional<TWireFrame> ReadFrame(std::chrono::milliseconds bound = WaitBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            if (const auto size = WholeFrameSize()) {
                auto frames = ParseWireFrames(std::string_view(FBuffer).substr(0, *size));
                FBuffer.erase(0, *size);
                return frames.front();
            }
            if (!Fill(deadline)) return std::nullopt;
        }
    }

    /// Answers the request `head` with 101 and the right accept value,
    /// plus `extraLines` (each ending in CR LF) and `after` in the same write.
    void Accept(const std::string& head, const std::string& extraLines = {},
                const std::string& after = {}) {
        Write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            ComputeWebSocketAccept(Field(head, "Sec-WebSocket-Key")) + "\r\n" + extraLines +
            "\r\n" + after);
    }

    void Write(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto sent = ::send(FSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    /// True once the client has closed its side (within the bound).
    bool WaitClosed(std::chrono::milliseconds bound = WaitBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (Fill(deadline))
            FBuffer.clear();
        return FClosed;
    }

    void Close() {
        if (FSocket >= 0) ::close(FSocket);
        FSocket = -1;
    }

    /// The value of header `name` in `head` (exact name), empty when absent.
    static std::string Field(const std::string& head, const std::string& name) {
        const auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        const auto start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }

private:
    /// Reads what comes until the deadline; false on time-out or close.
    bool Fill(std::chrono::steady_clock::time_point deadline) {
        if (FClosed || FSocket < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{FSocket, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        const auto got = ::recv(FSocket, chunk, sizeof chunk, 0);
        if (got <= 0) {
            FClosed = true;
            return false;
        }
        FBuffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    [[nodiscard]] std::optional<std::size_t> WholeFrameSize() const {
        if (FBuffer.size() < 2) return std::nullopt;
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(FBuffer[i]); };
        std::uint64_t length = byte(1) & 0x7F;
        std::size_t header = 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (FBuffer.size() < header + extra) return std::nullopt;
        if (extra != 0) length = 0;
        for (std::size_t i = 0; i < extra; ++i)
            length = (length << 8) | byte(header + i);
        header += extra + ((byte(1) & 0x80) != 0 ? 4 : 0);
        if (FBuffer.size() < header + length) return std::nullopt;
        return header + length;
    }

    int FSocket;
    std::string FBuffer;
    bool FClosed = false;
};

/// Listens on 127.0.0.1 (the port the system picks, or the one given).
class TRawServer {
public:
    explicit TRawServer(std::uint16_t port = 0) {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (FSocket < 0) throw std::runtime_error("socket");
        const int yes = 1;
        ::setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FSocket, 8) != 0) {
            ::close(FSocket);
            throw std::runtime_error("bind");
        }
        socklen_t size = sizeof address;
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size);
        FPort = ntohs(address.sin_port);
    }
    ~TRawServer() { ::close(FSocket); }
    TRawServer(const TRawServer&) = delete;
    TRawServer& operator=(const TRawServer&) = delete;

    [[nodiscard]] std::uint16_t Port() const { return FPort; }

    /// The next connection; null when none came within the bound.
    std::unique_ptr<TRawPeer> AcceptPeer(std::chrono::milliseconds bound = WaitBound) {
        pollfd entry{FSocket, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(bound.count())) <= 0) return nullptr;
        const int socket = ::accept(FSocket, nullptr, nullptr);
        if (socket < 0) return nullptr;
        return std::make_unique<TRawPeer>(socket);
    }

private:
    int FSocket = -1;
    std::uint16_t FPort = 0;
};

/// A port on 127.0.0.1 where nothing listens (bound, then released).
inline std::uint16_t UnusedPort() {
    TRawServer probe;
    return probe.Port();
}

/// The client's events in arrival order, each with whether it ran in the
/// main thread. Tests wait on it from the main thread, which serves the
/// main-thread queue meanwhile.
class TClientEvents {
public:
    struct TEvent {
        std::string Text;  // "connect", "message:<text>", "exception:<message>", ...
        bool InMain = false;
    };

    /// Hooks every handler of `client` (and the handshake event).
    void Attach(TqvtWSClient& client) {
        client.OnConnect = [this](TqvtWSConnection*) { Add("connect"); };
        client.OnDisconnect = [this](TqvtWSConnection*, std::int32_t code) {
            Add("disconnect:" + std::to_string(code));
        };
        client.OnMessage = [this](TqvtWSConnection*, const std::string& text) {
            Add("message:" + text);
        };
        client.OnBinary = [this](TqvtWSConnection*, const std::string& data) {
            Add("binary:" + data);
        };
        client.OnFragmented = [this](TqvtWSConnection*, const std::string& data, TOpcode opCode,
                                     bool continuation) {
            Add("fragment:" + std::to_string(opCode) + ":" + (continuation ? "1" : "0") + ":" +
                data);
        };
        client.OnError = [this](TqvtWSConnection*, const std::string& error) {
            Add("error:" + error);
        };
        client.OnException = [this](TqvtWSConnection*, const std::exception& e) {
            Add(std::string("exception:") + e.what());
        };
    }

    void Add(std::string text) {
        {
            std::lock_guard guard(FLock);
            FEvents.push_back({std::move(text), IsMainThread()});
        }
        FChanged.notify_all();
    }

    /// Waits (serving the main-thread queue) until an event starting with
    /// `prefix` has arrived; returns it, or nullopt at the bound.
    std::optional<TEvent> WaitFor(const std::string& prefix,
                                  std::chrono::milliseconds bound = WaitBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            if (auto found = Find(prefix)) return found;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            if (IsMainThread()) {
                CheckSynchronize(5ms);
            } else {
                std::unique_lock lock(FLock);
                FChanged.wait_for(lock, 5ms);
            }
        }
    }

    /// Number of events so far that start with `prefix`.
    std::size_t Count(const std::string& prefix) {
        std::lock_guard guard(FLock);
        std::size_t count = 0;
        for (const auto& event : FEvents)
            if (event.Text.rfind(prefix, 0) == 0) ++count;
        return count;
    }

    std::vector<TEvent> All() {
        std::lock_guard guard(FLock);
        return FEvents;
    }

    /// Every event text, for failure messages.
    std::string Show() {
        std::string text;
        for (const auto& event : All()) {
            text += '[';
            text.append(event.Text, 0, 120);
            text += "] ";
        }
        return text;
    }

private:
    std::optional<TEvent> Find(const std::string& prefix) {
        std::lock_guard guard(FLock);
        for (const auto& event : FEvents)
            if (event.Text.rfind(prefix, 0) == 0) return event;
        return std::nullopt;
    }

    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TEvent> FEvents;
};

/// A text frame of the server (unmasked, final).
inline std::string ServerText(std::string_view text) {
    return WireFrame(0x81, text);
}

/// Writes `data` through `client` (as binary or text) and waits, serving the
/// main-thread queue, for the echo in `events`; checks that it came whole
/// and unchanged. For a client in a notify mode that reaches the main thread.
inline void ExpectEcho(TqvtWSClient& client, TClientEvents& events, const std::string& data,
                       bool binary) {
    const std::string kind = binary ? "binary:" : "message:";
    const std::size_t before = events.Count(kind);
    if (binary) {
        client.WriteData(AsBytes(data));
    } else {
        client.WriteData(data);
    }
    const auto deadline = std::chrono::steady_clock::now() + WaitBound;
    while (events.Count(kind) == before && std::chrono::steady_clock::now() < deadline) {
        CheckSynchronize(5ms);
    }
    ASSERT_EQ(events.Count(kind), before + 1) << events.Show();
    std::string echoed;
    for (const auto& event : events.All())
        if (event.Text.rfind(kind, 0) == 0) echoed = event.Text.substr(kind.size());
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data) << "the echo differs";
}

}  // namespace qvt::test
