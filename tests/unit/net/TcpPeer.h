// The far end of a TCP client under test: a listening socket on a loopback
// address that hands out accepted connections, and a check that bytes cross
// both ways. Nothing here waits without a bound.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>

#include "NetLoopback.h"
#include "net/qvtNet_IOHandler.h"

namespace qvt::test {

/// A listener on `address` with a port the system picks.
class TTcpListener {
public:
    explicit TTcpListener(const char* address = "127.0.0.1")
        : FAcceptor(FContext, {asio::ip::make_address(address), 0}) {}

    [[nodiscard]] std::uint16_t Port() const { return FAcceptor.local_endpoint().port(); }
    [[nodiscard]] asio::ip::tcp::acceptor& Acceptor() { return FAcceptor; }

    /// The next connection; a closed socket when none comes within the bound.
    asio::ip::tcp::socket Accept() {
        asio::ip::tcp::socket socket(FContext);
        pollfd entry{FAcceptor.native_handle(), POLLIN, 0};
        const int bound = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(WaitBound).count());
        if (::poll(&entry, 1, bound) > 0) FAcceptor.accept(socket);
        return socket;
    }

private:
    asio::io_context FContext;
    asio::ip::tcp::acceptor FAcceptor;
};

/**
 * Sends a large pattern each way, at the same time as the other side reads
 * it, and checks that every byte arrives in order: a tunnel that loses,
 * doubles or holds back bytes shows here.
 */
inline void ExpectBytesBothWays(TqvtIOHandlerSocket& handler, asio::ip::tcp::socket& peer) {
    const std::string up = Pattern(200 * 1024, 11);
    const std::string down = Pattern(150 * 1024, 12);
    auto sending = std::async(std::launch::async, [&] { handler.Write(up); });
    const std::string received = ReceiveExactly(peer, up.size());
    // A short read leaves the writer stuck on a full socket: closing frees it.
    if (received.size() != up.size()) handler.Close();
    EXPECT_NO_THROW(sending.get());
    EXPECT_TRUE(received == up) << "bytes from the client arrived changed";

    auto answering = std::async(std::launch::async, [&] {
        asio::error_code ignored;
        asio::write(peer, asio::buffer(down), ignored);
    });
    const std::string answered = HandlerReceive(handler, down.size());
    if (answered.size() != down.size()) ::shutdown(peer.native_handle(), SHUT_RDWR);
    answering.get();
    EXPECT_TRUE(answered == down) << "bytes to the client arrived changed";
}

}  // namespace qvt::test
