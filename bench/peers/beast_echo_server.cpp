// A comparison peer for the echo benchmark: a synchronous WebSocket echo
// server on Boost.Beast with one thread per connection, the same model as
// our own echo_server. Every text and binary message goes back unchanged.
//
//   beast_echo_server --port P
//
// Listens on 127.0.0.1 only. Prints "ready" once listening; SIGINT or SIGTERM
// stops it: the listener closes, every open socket is shut down and every
// connection thread is joined before the program ends.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "../ServerMain.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

int Usage() {
    std::fprintf(stderr, "usage: beast_echo_server --port P\n");
    return 2;
}

/// One accepted connection: its socket stays reachable from the stopping
/// thread, which shuts it down to wake the blocked read.
struct TConnection {
    std::shared_ptr<tcp::socket> FSocket;
    std::thread FThread;
};

void Echo(const std::shared_ptr<tcp::socket>& socket) {
    boost::beast::error_code ec;
    websocket::stream<tcp::socket&> ws(*socket);
    ws.accept(ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    for (;;) {
        ws.read(buffer, ec);
        if (ec) return;  // closed by the peer, reset, or shut down by Stop
        ws.text(ws.got_text());
        ws.write(buffer.data(), ec);
        if (ec) return;
        buffer.consume(buffer.size());
    }
}

class TEchoServer {
public:
    explicit TEchoServer(unsigned short port)
        : FAcceptor(FContext, tcp::endpoint(asio::ip::address_v4::loopback(), port)),
          FEndpoint(FAcceptor.local_endpoint()) {}

    /// Accepts until Stop; runs in its own thread.
    void Accept() {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(FContext);
            boost::system::error_code ec;
            FAcceptor.accept(*socket, ec);
            if (ec) {
                const std::lock_guard lock(FLock);
                if (FStopping) return;
                continue;  // e.g. out of descriptors: keep serving the others
            }
            socket->set_option(tcp::no_delay(true), ec);
            const std::lock_guard lock(FLock);
            if (FStopping) return;
            ReapFinished();
            auto& connection = FConnections.emplace_back();
            connection.FSocket = socket;
            connection.FThread = std::thread([socket] { Echo(socket); });
        }
    }

    /// Ends Accept (the caller joins its thread) and every connection.
    void Stop() {
        std::list<TConnection> connections;
        {
            const std::lock_guard lock(FLock);
            FStopping = true;
            boost::system::error_code ec;
            for (auto& connection : FConnections)
                connection.FSocket->shutdown(tcp::socket::shutdown_both, ec);
            connections = std::move(FConnections);
        }
        // A blocked accept() is not woken by closing the listener from another
        // thread; a connection of our own wakes it, and Accept sees FStopping.
        boost::system::error_code ec;
        tcp::socket wake(FContext);
        wake.connect(FEndpoint, ec);
        for (auto& connection : connections)
            connection.FThread.join();
    }

private:
    /// Joins threads whose connection has ended (the socket is held only here
    /// and in the thread; a thread that returned has dropped its copy).
    void ReapFinished() {
        for (auto it = FConnections.begin(); it != FConnections.end();) {
            if (it->FSocket.use_count() == 1) {
                it->FThread.join();
                it = FConnections.erase(it);
            } else {
                ++it;
            }
        }
    }

    asio::io_context FContext;  // never run: every operation here is synchronous
    tcp::acceptor FAcceptor;    // used only by the Accept thread once it runs
    tcp::endpoint FEndpoint;    // where the acceptor listens
    std::mutex FLock;           // guards FConnections and FStopping
    std::list<TConnection> FConnections;
    bool FStopping = false;
};

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            if (!qvt::bench::ParsePort(argv[++i], port)) return Usage();
        } else {
            return Usage();
        }
    }
    if (port < 0) return Usage();

    qvt::bench::TStopSignals stopSignals;  // before the first thread starts

    try {
        TEchoServer server(static_cast<unsigned short>(port));
        std::thread acceptor([&server] { server.Accept(); });
        stopSignals.AnnounceReadyAndWait();
        server.Stop();
        acceptor.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "beast_echo_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
