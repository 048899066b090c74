// The server on the completion-port transport with one worker for every
// connection, plain and over TLS: a client that says nothing and one that
// sends but never reads do not stop another client's echo; a peer that
// resets TCP raises the disconnect event; a silent client, and thousands
// that stop halfway through their request, meet the request time-out; a
// peer that leaves halfway through its request is closed at once, at no
// cost; a reader slower than a broadcast made in another connection's step
// is cut off before the server's memory grows; plain bytes on a TLS port are
// closed; starts, stops and restarts leave threads and descriptors as before.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ProcessThreads.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"
#include "support/WaitUntil.h"
#include "support/WireFrames.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto PeerBound = 100s;  // reached only on a fault
constexpr std::int64_t MiB = 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

/// CPU time this process (which runs the server) has used.
std::chrono::microseconds ProcessCPU() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& value) {
        return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

/// Raises the descriptor limit to `wanted` as far as the hard limit allows;
/// answers the limit in force.
rlim_t RaiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

/// Half of a request line: a client that stops here never completes it.
constexpr char HalfARequest[] = "GET /chat HTT";

std::string Script(const char* relative) {
    return (std::filesystem::path(QVT_INTEROP_PEERS).parent_path() / relative).string();
}

/**
 * A client of our own making, plain or over TLS (it trusts any certificate),
 * for peers that misbehave on purpose.
 */
class TRawClient {
public:
    TRawClient(asio::io_context& context, std::uint16_t port, bool tls) : Socket(context) {
        Socket.connect({asio::ip::make_address("127.0.0.1"), port});
        if (!tls) return;
        FContext.reset(SSL_CTX_new(TLS_client_method()));
        FSSL.reset(SSL_new(FContext.get()));
        SSL_set_fd(FSSL.get(), Socket.native_handle());
        if (SSL_connect(FSSL.get()) != 1) throw std::runtime_error("TLS handshake failed");
    }

    /// False once the connection is gone.
    bool Write(const std::string& data) {
        if (!FSSL) {
            asio::error_code error;
            asio::write(Socket, asio::buffer(data), error);
            return !error;
        }
        const bool written = SSL_write(FSSL.get(), data.data(), static_cast<int>(data.size())) ==
                             static_cast<int>(data.size());
        ERR_clear_error();
        return written;
    }
    /// Reads until `terminator` has come (or the connection ends).
    void ReadUntil(const std::string& terminator) {
        std::string got;
        char byte = 0;
        while (got.find(terminator) == std::string::npos) {
            if (FSSL ? SSL_read(FSSL.get(), &byte, 1) != 1
                     : asio::read(Socket, asio::buffer(&byte, 1), FError) != 1) {
                break;
            }
            got += byte;
        }
        ERR_clear_error();
    }
    /// Does the opening handshake (its answer read).
    TRawClient& Upgrade() {
        Write(
            "GET /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
        ReadUntil("\r\n\r\n");
        return *this;
    }

    asio::ip::tcp::socket Socket;

private:
    struct TFree {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    std::unique_ptr<SSL_CTX, TFree> FContext;
    std::unique_ptr<SSL, TFree> FSSL;
    asio::error_code FError;
};

class TServerIOCPInterop : public ::testing::TestWithParam<test::TServerTransport> {
protected:
    void SetUp() override {
        if (IsTLS() && !test::SharedTestCertificates().Ready()) {
            GTEST_SKIP() << test::SharedTestCertificates().Failure();
        }
        // The misbehaving clients write through OpenSSL's socket calls: a
        // connection the server closed must fail the write, not the program.
        std::signal(SIGPIPE, SIG_IGN);
        test::UseLoopbackBinding(FServer);
        test::UseTransport(FServer, GetParam());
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

    [[nodiscard]] bool IsTLS() const { return test::IsTLS(GetParam()); }

    std::uint16_t Start() {
        FServer.SetActive(true);
        return FServer.ListeningBindings().at(0).Port;
    }

    /// A client of the transport's kind that has done the opening handshake.
    std::unique_ptr<TRawClient> Upgraded(asio::io_context& context, std::uint16_t port) {
        auto client = std::make_unique<TRawClient>(context, port, IsTLS());
        client->Upgrade();
        return client;
    }

    /// The reference Python client's three echo sessions, to completion.
    int RunPythonClient(std::uint16_t port) {
        test::TPeerLauncher client(
            {{Python, Script("python/client.py"),
              test::SchemeOf(GetParam(), "ws") + "://127.0.0.1:" + std::to_string(port) + "/"},
             test::PeerTrustEnv(GetParam()),
             {}});
        const int code = client.WaitForExit(PeerBound).value_or(-1);
        if (code != 0) std::cerr << client.Transcript();
        return code;
    }

    std::atomic<int> FConnects{0};
    std::atomic<int> FDisconnects{0};
    TqvtWebSocketServer FServer;
};

INSTANTIATE_TEST_SUITE_P(Transports, TServerIOCPInterop,
                         ::testing::Values(test::TServerTransport::IOCP1,
                                           test::TServerTransport::IOCP1TLS),
                         [](const auto& info) { return test::TransportName(info.param); });

TEST_P(TServerIOCPInterop, SilentClientAndNonReadingClientDoNotStopAnotherOnesEcho) {
    if (!test::PythonHasModule(Python, "websockets")) GTEST_SKIP() << "Python websockets needed";
    const std::uint16_t port = Start();
    asio::io_context context;
    asio::ip::tcp::socket silent(context);
    silent.connect({asio::ip::make_address("127.0.0.1"), port});  // and says nothing

    auto flooding = Upgraded(context, port);
    flooding->Socket.set_option(asio::socket_base::receive_buffer_size(4096));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        // Blocks once the server stops reading from it; ends when its socket
        // is shut down below.
        const std::string frame =
            test::WireFrame(0x82, std::string(60000, 'f'), test::TWireKey{1, 2, 3, 4});
        while (!stop.load() && flooding->Write(frame)) {
        }
    });
    EXPECT_EQ(RunPythonClient(port), 0);
    stop.store(true);
    asio::error_code ignored;
    flooding->Socket.shutdown(asio::socket_base::shutdown_both, ignored);
    flood.join();
    FServer.SetActive(false);
}

TEST_P(TServerIOCPInterop, PeerThatResetsRaisesTheDisconnectEvent) {
    const std::uint16_t port = Start();
    asio::io_context context;
    auto client = Upgraded(context, port);
    ASSERT_TRUE(test::WaitUntil([&] { return FConnects.load() == 1; }));
    client->Socket.set_option(asio::socket_base::linger(true, 0));
    client->Socket.close();
    EXPECT_TRUE(test::WaitUntil([&] { return FDisconnects.load() == 1; }));
    FServer.SetActive(false);
    EXPECT_EQ(FDisconnects.load(), 1);
}

TEST_P(TServerIOCPInterop, SilentClientMeetsTheRequestTimeOut) {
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

// Each waits for the rest of its request line; the time-out counts from the
// accept, so the last one sent is closed by its own time-out plus 3 s.
TEST_P(TServerIOCPInterop, ThousandsOfPartialRequestsAreAllClosedAtTheRequestTimeOut) {
    constexpr int RequestTimeOut = 2000;
    FServer.SetRequestTimeOut(RequestTimeOut);
    // TLS handshakes cost the test itself most of the time: fewer of them.
    int count = IsTLS() ? 500 : 5000;
    if (Sanitized) count /= 5;
    // A descriptor here and one in the server for each, and room for the rest.
    const rlim_t limit = RaiseDescriptorLimit(static_cast<rlim_t>(2 * count + 1024));
    count = std::min(count, static_cast<int>((limit - 1024) / 2));
    ASSERT_GE(count, 50) << "descriptor limit " << limit;
    const std::uint16_t port = Start();
    asio::io_context context;
    std::vector<std::unique_ptr<TRawClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<TRawClient>(context, port, IsTLS()));
        ASSERT_TRUE(clients.back()->Write(HalfARequest)) << i;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(RequestTimeOut) + 3s;
    std::vector<pollfd> watched;
    for (const auto& client : clients)
        watched.push_back({client->Socket.native_handle(), POLLIN, 0});
    int open = count;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
        for (pollfd& entry : watched) {
            if (entry.fd < 0 || entry.revents == 0) continue;
            char bytes[4096];
            // An answer (a TLS alert) may come before the end: read on.
            const ssize_t got = ::recv(entry.fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
            entry.fd = -1;
            --open;
        }
    }
    EXPECT_EQ(open, 0) << "of " << count << " still open " << RequestTimeOut << " ms + 3 s on";
    EXPECT_TRUE(test::WaitUntil([&] { return FServer.Count() == 0; }));
    clients.clear();
    FServer.SetActive(false);
}

// A peer that sends half a request and then ends its side (or closes) sends
// nothing more: the server closes it at once, long before the request
// time-out, and spends next to nothing on it.
TEST_P(TServerIOCPInterop, PeerThatEndsHalfwayThroughItsRequestIsClosedAtOnceAtNoCost) {
    FServer.SetRequestTimeOut(8000);  // what a wait for the time-out would show
    const std::uint16_t port = Start();
    asio::io_context context;
    for (const bool closeAll : {false, true}) {
        SCOPED_TRACE(closeAll ? "close()" : "shutdown(SHUT_WR)");
        TRawClient client(context, port, IsTLS());
        ASSERT_TRUE(test::WaitUntil([&] { return FServer.Count() == 1; }));
        const std::int64_t resident = test::ResidentBytes();
        const auto cpu = ProcessCPU();
        ASSERT_TRUE(client.Write(HalfARequest));
        if (closeAll) {
            client.Socket.close();
        } else {
            ::shutdown(client.Socket.native_handle(), SHUT_WR);
        }
        EXPECT_TRUE(test::WaitUntil([&] { return FServer.Count() == 0; }, 3s));
        if (!closeAll) {
            char byte = 0;
            asio::error_code error;
            while (!error)
                client.Socket.read_some(asio::buffer(&byte, 1), error);  // the end, at once
        }
        // Whatever was left queued for the connection would run now.
        std::this_thread::sleep_for(500ms);
        const auto spent = ProcessCPU() - cpu;
        EXPECT_LT(spent, 200ms) << spent.count() << " us of CPU";
        if (!Sanitized) {
            EXPECT_LT(test::ResidentBytes() - resident, 16 * MiB)
                << resident / MiB << " MiB before, " << test::ResidentBytes() / MiB << " MiB after";
        }
    }
    FServer.SetActive(false);
}

// A broadcast made in the publisher's step is written by its worker, which
// cannot wait for a slow reader as a thread of its own would: the reader,
// slower than the broadcast but never stalled, must still not make the
// server queue for it without bound.
TEST_P(TServerIOCPInterop, ReaderSlowerThanABroadcastFromAStepCannotGrowTheServersMemory) {
    FServer.OnMessage = [this](TqvtWSConnection* connection, const std::string& text) {
        FServer.Broadcast(text, "", "", connection->Guid(), "");
    };
    const std::uint16_t port = Start();
    asio::io_context context;
    auto slow = std::make_unique<TRawClient>(context, port, IsTLS());
    slow->Socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    slow->Upgrade();
    auto publisher = Upgraded(context, port);
    ASSERT_TRUE(test::WaitUntil([&] { return FConnects.load() == 2; }));

    std::atomic<bool> done{false};
    std::atomic<std::size_t> received{0};
    std::atomic<bool> slowEnded{false};
    std::thread reader([&] {
        // About 1.6 MB/s, steadily: never a stall the send time-out would see.
        std::vector<char> slice(16 * 1024);
        while (!done.load()) {
            asio::error_code error;
            received += slow->Socket.read_some(asio::buffer(slice), error);
            if (error) {
                slowEnded.store(true);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    std::atomic<std::int64_t> peak{0};
    const std::int64_t resident = test::ResidentBytes();
    std::thread sampler([&] {
        while (!done.load()) {
            peak.store(std::max(peak.load(), test::ResidentBytes()));
            std::this_thread::sleep_for(5ms);
        }
    });
    const std::string frame =
        test::WireFrame(0x81, std::string(256 * 1024, 'm'), test::TWireKey{5, 6, 7, 8});
    constexpr int Frames = 256;  // 64 MiB broadcast
    for (int i = 0; i < Frames && !slowEnded.load(); ++i) {
        if (!publisher->Write(frame)) {
            ADD_FAILURE() << "the publisher was cut off at frame " << i;
            break;
        }
    }
    EXPECT_TRUE(test::WaitUntil([&] { return slowEnded.load(); }, 15s))
        << "the slow reader is still served after " << received.load() / MiB << " MiB";
    done.store(true);
    slow->Socket.close();
    reader.join();
    sampler.join();
    EXPECT_GT(received.load(), 0U) << "the broadcast reached the reader";
    EXPECT_LT(received.load(), static_cast<std::size_t>(Frames) * 256 * 1024);
    if (!Sanitized) {
        EXPECT_LT(peak.load() - resident, 32 * MiB)
            << resident / MiB << " MiB before, peak " << peak.load() / MiB << " MiB";
    }
    // The publisher and new clients are served on.
    EXPECT_TRUE(publisher->Write(test::WireFrame(0x81, "still here", test::TWireKey{1, 2, 3, 4})));
    auto next = Upgraded(context, port);
    EXPECT_TRUE(test::WaitUntil([&] { return FConnects.load() == 3; }));
    FServer.SetActive(false);
}

// A request in plain HTTP on a port that speaks TLS is no handshake: the
// connection is closed before it starts, and the server serves on.
TEST_P(TServerIOCPInterop, PlainBytesOnATLSPortAreClosed) {
    if (!IsTLS()) GTEST_SKIP() << "the port speaks plain HTTP";
    if (!test::PythonHasModule(Python, "websockets")) GTEST_SKIP() << "Python websockets needed";
    const std::uint16_t port = Start();
    asio::io_context context;
    TRawClient plain(context, port, false);
    plain.Upgrade();
    char byte = 0;
    asio::error_code error;
    while (!error)
        plain.Socket.read_some(asio::buffer(&byte, 1), error);  // an alert, then the end
    EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset)
        << error.message();
    EXPECT_EQ(RunPythonClient(port), 0);
    FServer.SetActive(false);
    EXPECT_EQ(FConnects.load(), FDisconnects.load());
}

TEST_P(TServerIOCPInterop, StartStopAndRestartLeaveThreadsAndDescriptorsAsBefore) {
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
        std::vector<std::unique_ptr<TRawClient>> clients;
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
