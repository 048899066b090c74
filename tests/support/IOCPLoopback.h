// An engine and one accepted socket in a completion-port handler, for tests.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "iocp/qvtIndy_IOCP_Engine.h"
#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "support/WaitUntil.h"

namespace qvt {

/// The handler is accepted by the engine; the test plays the peer.
struct TIOCPLoopback {
    std::shared_ptr<TqvtIndy_IOCP_Engine> Engine = [] {
        auto engine = std::make_shared<TqvtIndy_IOCP_Engine>();
        engine->SetIOCPThreads(2);
        engine->SetWorkOpThreads(2);
        engine->Initialize();
        return engine;
    }();
    std::shared_ptr<asio::io_context> Context = std::make_shared<asio::io_context>();
    asio::ip::tcp::socket Peer{*Context};
    std::shared_ptr<TqvtIndy_IOHandler_IOCP> Handler;

    /// `socketBuffers` (bytes, 0: the system's) sizes the handler's send and
    /// the peer's receive buffer.
    explicit TIOCPLoopback(int socketBuffers = 0) {
        asio::ip::tcp::acceptor acceptor(*Context, {asio::ip::make_address("127.0.0.1"), 0});
        if (socketBuffers > 0) {
            Peer.open(asio::ip::tcp::v4());
            Peer.set_option(asio::socket_base::receive_buffer_size(socketBuffers));
        }
        Peer.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted(*Context);
        acceptor.accept(accepted);
        if (socketBuffers > 0) {
            accepted.set_option(asio::socket_base::send_buffer_size(socketBuffers));
        }
        Handler = std::make_shared<TqvtIndy_IOHandler_IOCP>(Context, std::move(accepted), Engine);
        Engine->SocketAccepted(*Handler);
    }
    ~TIOCPLoopback() {
        Handler->Close();
        Engine->Finalize();
    }
    void PeerSend(std::string_view data) { asio::write(Peer, asio::buffer(data)); }
    bool Buffered(std::size_t count) {
        return test::WaitUntil([&] { return Handler->InputBuffer().Size() >= count; });
    }
};

}  // namespace qvt
