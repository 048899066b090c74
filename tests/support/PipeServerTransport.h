// A small transport on the server base, for tests: each connection is one end
// of a socket pair (the test holds the other end as the peer), or a socket the
// test accepted, read by a thread of its own. The transport gathers a request
// (its head, and as many body bytes as its Content-Length states), puts its
// lines in `HeadersRequest`, asks the base's decision and acts on the status:
// 101 lets the connection read (the handshake first), 200 closes unless the
// answer kept the connection (an event stream), 404 writes the status and
// closes. Header-only: only the server tests include it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "server/qvtWebSocket_Server_Base.h"

namespace qvt::test {

/// A server connection over a socket-pair end it owns.
class TPipeConnection : public TqvtWSConnectionServer_Base {
public:
    explicit TPipeConnection(int aSocket) : FSocket(aSocket) {}
    ~TPipeConnection() override { ::close(FSocket); }

    /// Waits up to `aTimeOut` ms for bytes and appends them to the input;
    /// false once the peer closed (or the socket was shut down).
    bool Pump(int aTimeOut) {
        pollfd entry{FSocket, POLLIN, 0};
        if (::poll(&entry, 1, aTimeOut) <= 0) return true;
        char chunk[16384];
        const ssize_t got = ::recv(FSocket, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        std::lock_guard guard(FInputLock);
        FInput.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    /// The buffered input, as it stands.
    [[nodiscard]] std::string Input() {
        std::lock_guard guard(FInputLock);
        return FInput;
    }
    void DropInput(std::size_t aCount) {
        std::lock_guard guard(FInputLock);
        FInput.erase(0, aCount);
    }
    /// Ends both directions, so the reading thread and the peer see the end.
    void Shut() { ::shutdown(FSocket, SHUT_RDWR); }

    [[nodiscard]] bool HasTCPConnection() override { return true; }
    void DisconnectPeer() override {
        SetDisconnected(true);
        ClearQueues();
        ClearInputBuffer();
        Shut();
    }
    void ClearInputBuffer() override {
        std::lock_guard guard(FInputLock);
        FInput.clear();
    }
    std::size_t ReadBytes(std::string& aBuffer, std::size_t aCount) override {
        std::lock_guard guard(FInputLock);
        const std::size_t count = std::min(aCount, FInput.size());
        aBuffer.append(FInput, 0, count);
        FInput.erase(0, count);
        return count;
    }
    std::size_t ConsumeBytes(std::size_t aCount,
                             const std::function<std::size_t(std::string_view)>& aUse) override {
        std::string lent;
        {
            std::lock_guard guard(FInputLock);
            lent = FInput.substr(0, std::min(aCount, FInput.size()));
        }
        const std::size_t used = std::min(aUse(lent), lent.size());
        DropInput(used);
        return used;
    }
    [[nodiscard]] std::size_t GetInputBufferSize() override {
        std::lock_guard guard(FInputLock);
        return FInput.size();
    }
    void WriteBytes(std::string_view aBytes) override {
        std::lock_guard guard(FWriteLock);
        if (FBuffering) {
            FPending.append(aBytes);
            return;
        }
        Send(aBytes);
    }
    void WriteLn(std::string_view aText) override { WriteBytes(std::string(aText) + "\r\n"); }
    void WriteBufferOpen() override {
        std::lock_guard guard(FWriteLock);
        FBuffering = true;
    }
    void WriteBufferFlush() override {
        std::lock_guard guard(FWriteLock);
        Send(FPending);
        FPending.clear();
    }
    void WriteBufferClose() override {
        std::lock_guard guard(FWriteLock);
        FBuffering = false;
        Send(FPending);
        FPending.clear();
    }

protected:
    [[nodiscard]] bool GetActive() override { return !Disconnected(); }
    [[nodiscard]] std::string GetIP() override { return "127.0.0.1"; }
    [[nodiscard]] std::string GetLocalIP() override { return "127.0.0.1"; }
    [[nodiscard]] std::int32_t GetLocalPort() override { return 8080; }
    [[nodiscard]] std::int32_t GetPort() override { return 40000; }

private:
    // Caller holds FWriteLock.
    void Send(std::string_view aBytes) {
        while (!aBytes.empty()) {
            const ssize_t sent = ::send(FSocket, aBytes.data(), aBytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) throw std::runtime_error("peer gone");
            aBytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    const int FSocket;
    std::mutex FInputLock;
    std::string FInput;  // under FInputLock
    std::mutex FWriteLock;
    bool FBuffering = false;  // under FWriteLock
    std::string FPending;     // under FWriteLock
};

/**
 * The transport: `Connect` makes a socket pair, adds a connection on one end
 * and returns the other. The destructor ends every connection's thread
 * before the base lets the connections go.
 */
class TPipeServer : public TqvtWSServer_Base {
public:
    TPipeServer() = default;
    ~TPipeServer() override {
        ShutdownBase();
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(FThreadsLock);
            threads.swap(FThreads);
        }
        for (const auto& connection : Snapshot())
            connection->Shut();
        for (auto& thread : threads)
            thread.join();
        FreeConnections();
    }

    /// A new connection; the returned socket is the peer's end (the caller closes it).
    int Connect() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
            throw std::runtime_error("socketpair");
        Adopt(ends[0]);
        return ends[1];
    }
    /// A connection on a connected stream socket the transport takes over
    /// (an accepted TCP socket, for peers that connect by address).
    void Adopt(int aSocket) {
        auto connection = std::make_shared<TPipeConnection>(aSocket);
        AddConnection(connection);
        std::lock_guard guard(FThreadsLock);
        FThreads.emplace_back([this, connection] { Serve(connection); });
    }

    /// The statuses the decision returned, in order.
    [[nodiscard]] std::vector<std::int32_t> Statuses() {
        std::lock_guard guard(FThreadsLock);
        return FStatuses;
    }

    std::string Host = "127.0.0.1";
    std::uint16_t ListenPort = 8080;
    bool ListenSSL = false;

protected:
    // Re-entrant: a subprotocol server counts the list while it holds it.
    TConnectionList& ShareList() override {
        FListLock.lock();
        return FList;
    }
    void UnShareList() override { FListLock.unlock(); }
    std::string GetHost() override { return Host; }
    std::uint16_t GetPort() override { return ListenPort; }
    bool GetSSL() override { return ListenSSL; }

private:
    std::vector<std::shared_ptr<TPipeConnection>> Snapshot() {
        std::vector<std::shared_ptr<TPipeConnection>> result;
        std::lock_guard guard(FListLock);
        for (const auto& connection : FList) {
            result.push_back(std::static_pointer_cast<TPipeConnection>(connection));
        }
        return result;
    }

    /// The head through its empty line and the body its Content-Length states.
    static bool RequestComplete(const std::string& input, std::size_t& aSize) {
        const std::size_t end = input.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        aSize = end + 4;
        std::size_t length = 0;
        for (const std::string& line : detail::SplitHeadLines(input.substr(0, end))) {
            if (line.size() > 15 && SameTextCI(line.substr(0, 15), "Content-Length:")) {
                length = std::stoul(line.substr(15));
            }
        }
        if (input.size() < aSize + length) return false;
        aSize += length;
        return true;
    }

    /// Lines of the request: the head's, an empty line, the body's.
    static std::vector<std::string> RequestLines(std::string_view request) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < request.size()) {
            const std::size_t end = request.find("\r\n", start);
            lines.emplace_back(request.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 2;
        }
        return lines;
    }

    void Serve(const std::shared_ptr<TPipeConnection>& connection) {
        try {
            ServeRequest(connection);
        } catch (const std::exception& e) {
            NotifyConnectionError(connection, e.what());
        }
        connection->Shut();
        RemoveConnection(connection);
    }

    void ServeRequest(const std::shared_ptr<TPipeConnection>& connection) {
        // A request ends with its body, or, for bytes that are no HTTP, with
        // a pause.
        std::size_t size = 0;
        for (;;) {
            const std::size_t before = connection->Input().size();
            if (!connection->Pump(100)) return;
            const std::string input = connection->Input();
            if (RequestComplete(input, size)) break;
            if (!input.empty() && input.size() == before) {
                size = input.size();
                break;
            }
        }
        const std::string input = connection->Input();
        connection->HeadersRequest() = RequestLines(std::string_view(input).substr(0, size));
        const std::int32_t status = DecideRequest(connection);
        {
            std::lock_guard guard(FThreadsLock);
            FStatuses.push_back(status);
        }
        if (status == 404) {
            connection->WriteBytes("HTTP/1.1 404 Not Found\r\n\r\n");
            return;
        }
        if (status == 200 && !connection->Enabled()) return;
        // A kept answer's request (an event stream's) and an upgrade's are
        // consumed, or the reads that follow would take the request's bytes
        // for the connection's data (the bytes after it stay, a Hixie-76 key
        // among them); a raw peer's first bytes are its data.
        if (status == 200 || !connection->Enabled()) connection->DropInput(size);
        if (status == 101) connection->ReadData(true);
        while (!connection->Disconnected() && connection->Pump(50)) {
            if (connection->GetInputBufferSize() > 0) connection->ReadData(true);
        }
    }

    std::recursive_mutex FListLock;
    TConnectionList FList;  // under FListLock
    std::mutex FThreadsLock;
    std::vector<std::thread> FThreads;    // under FThreadsLock
    std::vector<std::int32_t> FStatuses;  // under FThreadsLock
};

}  // namespace qvt::test
