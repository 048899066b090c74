// A comparison peer for the echo benchmark: a WebSocket echo server on
// Boost.Beast. Every text and binary message goes back unchanged.
//
//   beast_echo_server --port P               synchronous, one thread per
//                                            connection (the model of our
//                                            thread-per-connection server)
//   beast_echo_server --port P --threads N   asynchronous, one io_context
//                                            run by N threads, each
//                                            connection on a strand
//     ... --threads N --context-per-thread   asynchronous, N io_contexts
//                                            with a thread each, connections
//                                            dealt out in turn
//
// Listens on 127.0.0.1 only. Prints "ready" once listening; SIGINT or SIGTERM
// stops it: the listener closes, every open socket is shut down and every
// thread is joined before the program ends.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../ServerMain.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

int Usage() {
    std::fprintf(stderr,
                 "usage: beast_echo_server --port P [--threads N [--context-per-thread]]\n");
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

/// One connection of the asynchronous server: read a message, write it
/// back, read the next; its handlers run on the connection's strand.
class TAsyncSession : public std::enable_shared_from_this<TAsyncSession> {
public:
    explicit TAsyncSession(tcp::socket&& socket) : FStream(std::move(socket)) {}

    /// Starts in the connection's own executor: the accept handler runs in
    /// the listener's thread, which may not be this connection's.
    void Run() {
        asio::post(FStream.get_executor(), [self = shared_from_this()] { self->Accept(); });
    }

private:
    void Accept() {
        FStream.async_accept([self = shared_from_this()](boost::beast::error_code ec) {
            if (!ec) self->Read();
        });
    }

    void Read() {
        FStream.async_read(FBuffer,
                           [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                               if (!ec) self->Write();
                           });
    }

    void Write() {
        FStream.text(FStream.got_text());
        FStream.async_write(FBuffer.data(),
                            [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                if (ec) return;
                                self->FBuffer.consume(self->FBuffer.size());
                                self->Read();
                            });
    }

    websocket::stream<tcp::socket> FStream;
    boost::beast::flat_buffer FBuffer;
};

/// The asynchronous server, in either of the two usual shapes: one
/// io_context that `threads` threads run, each accepted socket on a strand
/// of its own; or (`perThread`) one io_context per thread, each accepted
/// socket given to the next one in turn.
class TAsyncEchoServer {
public:
    TAsyncEchoServer(unsigned short port, unsigned threads, bool perThread) {
        const unsigned contexts = perThread ? threads : 1;
        for (unsigned i = 0; i < contexts; ++i) {
            FContexts.push_back(std::make_unique<asio::io_context>(perThread ? 1 : int(threads)));
            // A context with no connection yet must not end its run().
            FKeepRunning.push_back(asio::make_work_guard(*FContexts.back()));
        }
        FAcceptor.emplace(*FContexts.front(),
                          tcp::endpoint(asio::ip::address_v4::loopback(), port));
        Accept();
        for (unsigned i = 0; i < threads; ++i)
            FThreads.emplace_back([this, i] { FContexts[i % FContexts.size()]->run(); });
    }

    /// Stops the contexts (the sessions go with them) and joins their threads.
    void Stop() {
        for (auto& context : FContexts)
            context->stop();
        for (auto& thread : FThreads)
            thread.join();
    }

private:
    void Accept() {
        auto& context = *FContexts[FNext++ % FContexts.size()];
        const auto onAccepted = [this](boost::system::error_code ec, tcp::socket socket) {
            if (!ec) {
                socket.set_option(tcp::no_delay(true), ec);
                std::make_shared<TAsyncSession>(std::move(socket))->Run();
            }
            // e.g. out of descriptors: keep serving the others
            Accept();
        };
        // A context of its own has one thread: no strand is needed there.
        if (FContexts.size() > 1) {
            FAcceptor->async_accept(context, onAccepted);
        } else {
            FAcceptor->async_accept(asio::make_strand(context), onAccepted);
        }
    }

    std::vector<std::unique_ptr<asio::io_context>> FContexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> FKeepRunning;
    std::optional<tcp::acceptor> FAcceptor;
    std::size_t FNext = 0;  // the context of the next accepted socket
    std::vector<std::thread> FThreads;
};

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    long threads = 0;  // 0: synchronous, a thread per connection
    bool perThread = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            if (!qvt::bench::ParsePort(argv[++i], port)) return Usage();
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::strtol(argv[++i], nullptr, 10);
            if (threads < 1 || threads > 256) return Usage();
        } else if (arg == "--context-per-thread") {
            perThread = true;
        } else {
            return Usage();
        }
    }
    if (port < 0) return Usage();

    qvt::bench::TStopSignals stopSignals;  // before the first thread starts

    try {
        if (threads > 0) {
            TAsyncEchoServer server(static_cast<unsigned short>(port),
                                    static_cast<unsigned>(threads), perThread);
            stopSignals.AnnounceReadyAndWait();
            server.Stop();
            return 0;
        }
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
