// The far end of a TCP client under test: a listening socket on a loopback
// address that hands out accepted connections, bounded helpers to move bytes
// over them, and what a test needs to run a proxy daemon (a temporary folder,
// a free port, the daemon's path). Nothing here waits without a bound.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

/// Reads exactly `count` bytes from `socket`, or fails the test when they do
/// not come within the bound or the stream ends first.
inline std::string ReceiveExactly(asio::ip::tcp::socket& socket, std::size_t count) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + WaitBound;
    char chunk[65536];
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{socket.native_handle(), POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(socket.native_handle(), chunk,
                                   std::min(sizeof chunk, count - out.size()), MSG_DONTWAIT);
        if (got == 0) break;
        if (got > 0) out.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(out.size(), count) << "the peer did not receive everything";
    return out;
}

/// True when `socket` sees the end of the stream within the bound (bytes
/// before the end are dropped).
inline bool SeesEnd(asio::ip::tcp::socket& socket) {
    const auto deadline = std::chrono::steady_clock::now() + WaitBound;
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{socket.native_handle(), POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        if (::recv(socket.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT) <= 0) return true;
    }
    return false;
}

/// Gathers and takes exactly `count` bytes at `handler`.
inline std::string HandlerReceive(TqvtIOHandlerSocket& handler, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + WaitBound;
    while (handler.InputBuffer().Size() < count && std::chrono::steady_clock::now() < deadline) {
        if (!handler.CheckForDataOnSource(100) && handler.ClosedGracefully()) break;
    }
    std::string out;
    handler.ReadBytes(out, count);
    EXPECT_EQ(out.size(), count) << "the handler did not receive everything";
    return out;
}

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

/// A fresh folder under the system's temporary folder, removed with its
/// contents when the object goes.
class TTempDir {
public:
    TTempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvt-net-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::system_category(), "mkdtemp");
        }
        FPath = pattern;
    }
    ~TTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return FPath; }
    std::filesystem::path WriteFile(const std::string& name, const std::string& contents) const {
        const auto path = FPath / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    /// The contents of `name`, or empty when it does not exist.
    [[nodiscard]] std::string ReadFile(const std::string& name) const {
        std::ifstream in(FPath / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path FPath;
};

/// A port on 127.0.0.1 that was free a moment ago (the system picked it).
inline std::uint16_t FreeTcpPort() {
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

/// True once something accepts connections on 127.0.0.1:`port` within the bound.
inline bool WaitForTcpPort(std::uint16_t port) {
    asio::io_context context;
    const auto deadline = std::chrono::steady_clock::now() + WaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
        asio::ip::tcp::socket socket(context);
        asio::error_code error;
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
        if (!error) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

/// The path of an installed program (PATH, then the sbin folders); empty
/// when it is not installed.
inline std::string FindProgram(const std::string& program) {
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream list(path);
        for (std::string folder; std::getline(list, folder, ':');) {
            if (!folder.empty()) folders.push_back(folder);
        }
    }
    folders.insert(folders.end(), {"/usr/sbin", "/sbin", "/usr/local/sbin"});
    for (const auto& folder : folders) {
        const auto candidate = std::filesystem::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

}  // namespace qvt::test
