// The TCP server of the networking layer on the completion-port transport:
// an echo on a fixed set of threads, the disconnect event of a peer that
// resets, a peer that never reads beside one that does, and starts and stops
// that leave no thread or descriptor behind.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IOCPEchoServer.h"
#include "NetLoopback.h"
#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_IOHandler_IOCP_Server.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"
#include "net/qvtNet_TCPServer.h"
#include "support/ProcessThreads.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using TIOCPServer = test::TIOCPEchoServer<TqvtIdServerIOHandlerIOCP>;
using test::Pattern;

asio::ip::tcp::socket Connect(asio::io_context& context, std::uint16_t port) {
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
}

class TIOCPServerEcho : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Workers, TIOCPServerEcho, ::testing::Values(1, 4));

TEST_P(TIOCPServerEcho, EchoesEverySizeOnManyConnectionsAtOnce) {
    TIOCPServer server(GetParam());
    const std::uint16_t port = server.Start();
    asio::io_context context;
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{16384}, std::size_t{40000}, std::size_t{3 * 1024 * 1024}}) {
        SCOPED_TRACE(size);
        std::vector<asio::ip::tcp::socket> clients;
        for (int i = 0; i < 8; ++i)
            clients.push_back(Connect(context, port));
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            senders.emplace_back([&, i] {
                asio::write(clients[i], asio::buffer(Pattern(size, static_cast<int>(i))));
            });
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            EXPECT_TRUE(test::ReceiveExactly(clients[i], size) ==
                        Pattern(size, static_cast<int>(i)));
        }
        for (auto& sender : senders)
            sender.join();
    }
    server.Server.SetActive(false);
    EXPECT_EQ(server.Connects.load(), server.Disconnects.load());
}

TEST_P(TIOCPServerEcho, PeerThatNeverReadsDoesNotStopAnotherOnesEcho) {
    TIOCPServer server(GetParam());
    const std::uint16_t port = server.Start();
    asio::io_context context;
    auto silent = Connect(context, port);
    silent.set_option(asio::socket_base::receive_buffer_size(4096));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string block(65536, 'f');
        asio::error_code error;
        silent.non_blocking(true);
        while (!stop.load()) {
            asio::write(silent, asio::buffer(block), error);
            if (error && error != asio::error::would_block) break;
            if (error) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The server queues what the silent peer does not take, then stops
    // reading from it.
    std::shared_ptr<TqvtIndy_IOHandler_IOCP> flooded;
    ASSERT_TRUE(test::WaitUntil([&] {
        for (const auto& item : server.Server.Contexts().Snapshot()) {
            auto handler = std::dynamic_pointer_cast<TqvtIndy_IOHandler_IOCP>(item->IOHandlerPtr());
            if (handler && handler->PendingWriteBytes() > TqvtIndy_IOHandler_IOCP::HighWaterMark) {
                flooded = handler;
            }
        }
        return flooded != nullptr;
    }));
    auto talker = Connect(context, port);
    for (int round = 0; round < 20; ++round) {
        const std::string text = Pattern(1000, round);
        asio::write(talker, asio::buffer(text));
        ASSERT_TRUE(test::ReceiveExactly(talker, text.size()) == text);
    }
    // A generous bound: the mark plus what one read brings.
    EXPECT_LE(flooded->PendingWriteBytes(), TqvtIndy_IOHandler_IOCP::HighWaterMark + 65536);
    // The flooding thread ends first (its socket does not block): the socket
    // is closed only once nobody writes to it.
    stop.store(true);
    flood.join();
    silent.close();
    flooded.reset();
    server.Server.SetActive(false);
}

TEST(IOCPServer, PeerThatResetsRaisesTheDisconnectEvent) {
    TIOCPServer server(1);
    const std::uint16_t port = server.Start();
    asio::io_context context;
    auto client = Connect(context, port);
    asio::write(client, asio::buffer(std::string("ping")));
    ASSERT_EQ(test::ReceiveExactly(client, 4), "ping");
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
    EXPECT_TRUE(test::WaitUntil([&] { return server.Disconnects.load() == 1; }));
    EXPECT_TRUE(test::WaitUntil([&] { return server.Server.Contexts().Count() == 0; }));
    server.Server.SetActive(false);
    EXPECT_EQ(server.Disconnects.load(), 1);
}

// Under the sanitizers this is the leak and lifetime check of a connection's
// whole road: accept, a step or two, the peer's close and the last step.
TEST(IOCPServer, TenThousandConnectsAndDisconnectsLeaveNothingBehind) {
    TIOCPServer server(4);
    const std::uint16_t port = server.Start();
    asio::io_context context;
    for (int i = 0; i < 10000; ++i) {
        auto client = Connect(context, port);
        if (i % 2 == 0) {
            asio::write(client, asio::buffer(std::string("x")));
            ASSERT_EQ(test::ReceiveExactly(client, 1), "x");
        }
        if (i % 3 == 0) client.set_option(asio::socket_base::linger(true, 0));
    }
    EXPECT_TRUE(test::WaitUntil([&] { return server.Server.Contexts().Count() == 0; }));
    server.Server.SetActive(false);
    EXPECT_EQ(server.Connects.load(), server.Disconnects.load());
}

TEST(IOCPServer, StartStopAndRestartLeaveThreadsAndDescriptorsAsBefore) {
    TIOCPServer server(4);
    asio::io_context context;
    {
        // The context makes its own descriptors with its first socket: they
        // are counted in.
        asio::ip::tcp::socket first(context);
        first.open(asio::ip::tcp::v4());
    }
    const std::size_t threads = test::ProcessThreadCount();
    const std::size_t descriptors = test::ProcessDescriptorCount();
    for (int round = 0; round < 3; ++round) {
        const std::uint16_t port = server.Start();
        std::vector<asio::ip::tcp::socket> clients;
        for (int i = 0; i < 20; ++i) {
            clients.push_back(Connect(context, port));
            asio::write(clients.back(), asio::buffer(std::string("x")));
        }
        for (auto& client : clients)
            ASSERT_EQ(test::ReceiveExactly(client, 1), "x");
        // Some leave on their own, the others are ended by the stop.
        for (std::size_t i = 0; i < clients.size(); i += 2)
            clients[i].close();
        server.Server.SetActive(false);
        clients.clear();
        EXPECT_EQ(server.Connects.load(), server.Disconnects.load());
        EXPECT_EQ(test::ProcessThreadCount(), threads);
        EXPECT_EQ(test::ProcessDescriptorCount(), descriptors);
    }
}

}  // namespace
}  // namespace qvt
