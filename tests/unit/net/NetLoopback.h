// A connected pair of sockets on 127.0.0.1 with an OS-chosen port: one end
// inside a TqvtIOHandlerSocket, the other a plain socket that plays the peer;
// and the bounded moves of bytes over such sockets that the net tests share.
// Every wait here is bounded, so a fault fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/qvtNet_IOHandler.h"
#include "support/WaitUntil.h"

namespace qvt::test {

inline constexpr std::chrono::seconds WaitBound{30};

/// Up to `count` bytes from `socket`: fewer when the stream ends or fails, or
/// when the bound runs out first.
inline std::string ReceiveUpTo(asio::ip::tcp::socket& socket, std::size_t count) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + WaitBound;
    const int fd = socket.native_handle();
    char chunk[65536];
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        const ssize_t got =
            ::recv(fd, chunk, std::min(sizeof chunk, count - out.size()), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (got > 0) out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
}

/// Reads exactly `count` bytes from `socket`, or fails the test when they do
/// not come within the bound or the stream ends first.
inline std::string ReceiveExactly(asio::ip::tcp::socket& socket, std::size_t count) {
    std::string out = ReceiveUpTo(socket, count);
    EXPECT_EQ(out.size(), count) << "the peer did not receive everything";
    return out;
}

/// True when `socket` sees the end of the stream (or a reset) within the
/// bound; bytes before the end are dropped.
inline bool SeesEnd(asio::ip::tcp::socket& socket) {
    const auto deadline = std::chrono::steady_clock::now() + WaitBound;
    const int fd = socket.native_handle();
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

/// Lets `handler` gather until its input buffer holds `count` bytes; false
/// when the peer closes or the bound runs out first.
inline bool HandlerGather(TqvtIOHandlerSocket& handler, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + WaitBound;
    while (handler.InputBuffer().Size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!handler.CheckForDataOnSource(100) && handler.ClosedGracefully()) return false;
    }
    return true;
}

/// Gathers and takes exactly `count` bytes at `handler`, or fails the test.
inline std::string HandlerReceive(TqvtIOHandlerSocket& handler, std::size_t count) {
    EXPECT_TRUE(HandlerGather(handler, count)) << "the handler did not receive everything";
    std::string out;
    handler.ReadBytes(out, count);
    return out;
}

struct TLoopback {
    std::shared_ptr<asio::io_context> Context = std::make_shared<asio::io_context>();
    asio::ip::tcp::socket Peer{*Context};
    std::shared_ptr<TqvtIOHandlerSocket> Handler;
    int HandlerFd = -1;  // the handler's descriptor, for reading options back
    std::uint16_t ListenPort = 0;

    TLoopback() {
        asio::ip::tcp::acceptor acceptor(*Context, {asio::ip::make_address("127.0.0.1"), 0});
        ListenPort = acceptor.local_endpoint().port();
        Peer.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted(*Context);
        acceptor.accept(accepted);
        HandlerFd = accepted.native_handle();
        Handler = std::make_shared<TqvtIOHandlerSocket>(Context, std::move(accepted));
    }

    /// Sends all of `data` from the peer (blocking).
    void PeerSend(std::string_view data) { asio::write(Peer, asio::buffer(data)); }

    /// Reads exactly `count` bytes at the peer, or fails the test.
    std::string PeerReceive(std::size_t count) { return ReceiveExactly(Peer, count); }

    /// True when the peer sees the end of the stream within the bound.
    bool PeerSeesEnd() { return SeesEnd(Peer); }

    /// Lets the handler gather until its input buffer holds `count` bytes.
    bool HandlerGather(std::size_t count) { return test::HandlerGather(*Handler, count); }

    /// Gathers and takes exactly `count` bytes at the handler.
    std::string HandlerReceive(std::size_t count) { return test::HandlerReceive(*Handler, count); }
};

/// `size` bytes of a fixed pseudo-random pattern, so that a lost, doubled or
/// moved byte shows.
inline std::string Pattern(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    unsigned state = seed;
    for (auto& c : out) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return out;
}

}  // namespace qvt::test
