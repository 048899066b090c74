// The server on the completion-port transport with one worker for every
// connection: a client that says nothing and one that sends but never reads
// do not stop another client's echo; a peer that resets TCP raises the
// disconnect event; a silent client meets the request time-out; starts,
// stops and restarts leave threads and descriptors as before.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ProcessThreads.h"
#include "support/ServerTransports.h"
#include "support/WaitUntil.h"
#include "support/WireFrames.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto PeerBound = 100s;  // reached only on a fault

std::string Script(const char* relative) {
    return (std::filesystem::path(QVT_INTEROP_PEERS).parent_path() / relative).string();
}

/// A client of our own making: a raw socket that has done the opening
/// handshake (its answer read), for peers that misbehave on purpose.
asio::ip::tcp::socket Upgraded(asio::io_context& context, std::uint16_t port) {
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request =
        "GET /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    asio::streambuf answer;
    asio::read_until(socket, answer, "\r\n\r\n");
    return socket;
}

class TServerIOCPInterop : public ::testing::Test {
protected:
    void SetUp() override {
        FServer.SetNotifyEvents(neNoSync);
        FServer.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        FServer.SetPort(0);
        test::UseTransport(FServer, test::TServerTransport::IOCP1);
        FServer.Extensions().PerMessage_Deflate().SetEnabled(true);
        FServer.OnMessage = [](TqvtWSConnection* connection, const std::string& text) {
            connection->WriteData(text);
        };
        FServer.OnBinary = [](TqvtWSConnection* connection, const std::string& data) {
            connection->WriteData(AsBytes(data));
        };
        FServer.OnConnect = [this](TqvtWSConnection*) { ++FConnects; };
        FServer.OnDisconnect = [this](TqvtWSConnection*, std::int32_t) { ++FDisconnects; };
        FServer.RegisterProtocol("qvt.default");  // copies the echo handlers
    }

    std::uint16_t Start() {
        FServer.SetActive(true);
        return FServer.ListeningBindings().at(0).Port;
    }

    /// The reference Python client's three echo sessions, to completion.
    int RunPythonClient(std::uint16_t port) {
        test::TPeerLauncher client(
            {{Python, Script("python/client.py"), "ws://127.0.0.1:" + std::to_string(port) + "/"},
             {},
             {}});
        const int code = client.WaitForExit(PeerBound).value_or(-1);
        if (code != 0) std::cerr << client.Transcript();
        return code;
    }

    std::atomic<int> FConnects{0};
    std::atomic<int> FDisconnects{0};
    TqvtWebSocketServer FServer;
};

TEST_F(TServerIOCPInterop, SilentClientAndNonReadingClientDoNotStopAnotherOnesEcho) {
    if (!test::PythonHasModule(Python, "websockets")) GTEST_SKIP() << "Python websockets needed";
    const std::uint16_t port = Start();
    asio::io_context context;
    asio::ip::tcp::socket silent(context);
    silent.connect({asio::ip::make_address("127.0.0.1"), port});  // and says nothing

    auto flooding = Upgraded(context, port);
    flooding.set_option(asio::socket_base::receive_buffer_size(4096));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string frame =
            test::WireFrame(0x82, std::string(60000, 'f'), test::TWireKey{1, 2, 3, 4});
        flooding.non_blocking(true);
        asio::error_code error;
        while (!stop.load()) {
            asio::write(flooding, asio::buffer(frame), error);
            if (error == asio::error::would_block) {
                std::this_thread::sleep_for(1ms);
            } else if (error) {
                break;
            }
        }
    });
    EXPECT_EQ(RunPythonClient(port), 0);
    stop.store(true);
    flood.join();
    FServer.SetActive(false);
}

TEST_F(TServerIOCPInterop, PeerThatResetsRaisesTheDisconnectEvent) {
    const std::uint16_t port = Start();
    asio::io_context context;
    auto client = Upgraded(context, port);
    ASSERT_TRUE(test::WaitUntil([&] { return FConnects.load() == 1; }));
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
    EXPECT_TRUE(test::WaitUntil([&] { return FDisconnects.load() == 1; }));
    FServer.SetActive(false);
    EXPECT_EQ(FDisconnects.load(), 1);
}

TEST_F(TServerIOCPInterop, SilentClientMeetsTheRequestTimeOut) {
    FServer.SetRequestTimeOut(300);
    const std::uint16_t port = Start();
    asio::io_context context;
    asio::ip::tcp::socket silent(context);
    silent.connect({asio::ip::make_address("127.0.0.1"), port});
    char byte = 0;
    asio::error_code error;
    silent.read_some(asio::buffer(&byte, 1), error);  // returns when the server closes
    EXPECT_EQ(error, asio::error::eof);
    FServer.SetActive(false);
}

TEST_F(TServerIOCPInterop, StartStopAndRestartLeaveThreadsAndDescriptorsAsBefore) {
    asio::io_context context;
    {
        asio::ip::tcp::socket first(context);
        first.open(asio::ip::tcp::v4());  // the context's own descriptors count in
    }
    // The first activation makes what the server keeps for good (its timers):
    // the counts are taken after it.
    Start();
    FServer.SetActive(false);
    const std::size_t threads = test::ProcessThreadCount();
    const std::size_t descriptors = test::ProcessDescriptorCount();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::uint16_t port = Start();
        std::vector<asio::ip::tcp::socket> clients;
        for (int i = 0; i < 10; ++i)
            clients.push_back(Upgraded(context, port));
        // A client has its answer before the server's connect event has run.
        const int connects = 10 * (round + 1);
        ASSERT_TRUE(test::WaitUntil([&] { return FConnects.load() == connects; }));
        if (round == 1) {
            FServer.ReStart();
            ASSERT_TRUE(test::WaitUntil([&] { return FDisconnects.load() == connects; }));
            ASSERT_TRUE(test::WaitUntil([&] { return FServer.Active(); }));
            // The restart's thread holds the component's lock to its end.
            FServer.EnterCS();
            FServer.LeaveCS();
        }
        FServer.SetActive(false);
        clients.clear();
        EXPECT_EQ(FConnects.load(), FDisconnects.load());
        // The restart's thread leaves the task list just after the lock.
        EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessThreadCount() == threads; }))
            << test::ProcessThreadCount() << " threads, " << threads << " before";
        EXPECT_EQ(test::ProcessDescriptorCount(), descriptors);
    }
}

}  // namespace
}  // namespace qvt
