// The TCP server of the networking layer on the completion-port transport
// with TLS: echoes of every size (records beyond 16384 bytes, ciphertext in
// one-byte segments), a port kept plain, connections that end at every stage
// of the handshake, and peers that must not hold the one worker: one that
// never says a word (closed at the handshake time-out), one that sends plain
// bytes, one that sends but never reads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IOCPEchoServer.h"
#include "NetLoopback.h"
#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_IOHandler_IOCP_Server_OpenSSL.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"
#include "net/qvtNet_TCPServer.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

const test::TTestCertificates& Certificates() {
    static const test::TTestCertificates certificates;
    return certificates;
}

// The clients write through OpenSSL's socket calls: a connection the server
// closed must fail the test's write, not end the test program.
void IgnoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

using test::Pattern;

/// The echo server with TLS on its port, closing a handshake that has not
/// finished in five seconds.
class TIOCPTLSServer : public test::TIOCPEchoServer<TqvtIdServerIOHandlerIOCPOpenSSL> {
public:
    explicit TIOCPTLSServer(int workers) : TIOCPEchoServer(workers) {
        Handler().HandshakeTimeOut.store(5000);
        TIdSSLOptions& options = Handler().SSLOptions();
        options.CertFile = Certificates().File("srv.pem");
        options.KeyFile = Certificates().File("srv.key");
        options.Mode = sslmServer;
        options.SetMethod(sslvSSLv23);
    }
};

/// A blocking TLS client over its own socket; it trusts any certificate.
class TTLSClient {
public:
    TTLSClient(asio::io_context& context, std::uint16_t port) : Socket(context) {
        Socket.connect({asio::ip::make_address("127.0.0.1"), port});
        SSL_set_fd(FSSL.get(), Socket.native_handle());
        FConnected = SSL_connect(FSSL.get()) == 1;
        ERR_clear_error();
    }
    [[nodiscard]] bool Connected() const { return FConnected; }

    bool Write(const std::string& data) {
        return data.empty() || SSL_write(FSSL.get(), data.data(), static_cast<int>(data.size())) ==
                                   static_cast<int>(data.size());
    }
    /// Encrypts `data` and sends the ciphertext one byte per segment.
    bool WriteInOneByteSegments(const std::string& data) {
        BIO* memory = BIO_new(BIO_s_mem());
        BIO* socket = SSL_get_wbio(FSSL.get());
        BIO_up_ref(socket);
        SSL_set0_wbio(FSSL.get(), memory);
        const bool written = Write(data);
        std::vector<char> cipher(BIO_ctrl_pending(memory));
        BIO_read(memory, cipher.data(), static_cast<int>(cipher.size()));
        SSL_set0_wbio(FSSL.get(), socket);
        Socket.set_option(asio::ip::tcp::no_delay(true));
        for (const char byte : cipher)
            asio::write(Socket, asio::buffer(&byte, 1));
        return written;
    }
    std::string Read(std::size_t count) {
        std::string out(count, '\0');
        std::size_t at = 0;
        while (at < count) {
            const int got = SSL_read(FSSL.get(), out.data() + at, static_cast<int>(count - at));
            if (got <= 0) break;
            at += static_cast<std::size_t>(got);
        }
        ERR_clear_error();
        out.resize(at);
        return out;
    }

    asio::ip::tcp::socket Socket;

private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> FContext{SSL_CTX_new(TLS_client_method()),
                                                               &SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> FSSL{SSL_new(FContext.get()), &SSL_free};
    bool FConnected = false;
};

class TIOCPTLSEcho : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!Certificates().Ready()) GTEST_SKIP() << Certificates().Failure();
        IgnoreBrokenPipes();
    }
};

INSTANTIATE_TEST_SUITE_P(Workers, TIOCPTLSEcho, ::testing::Values(1, 4));

TEST_P(TIOCPTLSEcho, EchoesEverySizeOnManyConnectionsAtOnce) {
    TIOCPTLSServer server(GetParam());
    const std::uint16_t port = server.Start();
    asio::io_context context;
    for (const std::size_t size : {std::size_t{1}, std::size_t{16384}, std::size_t{16385},
                                   std::size_t{100000}, std::size_t{3 * 1024 * 1024}}) {
        SCOPED_TRACE(size);
        std::vector<std::unique_ptr<TTLSClient>> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<TTLSClient>(context, port));
            ASSERT_TRUE(clients.back()->Connected());
        }
        // Each client's session is used by its own thread only (OpenSSL's
        // sessions are not for two threads at once): it sends a piece and
        // reads its echo, so that the server's queue for it stays short.
        std::vector<std::thread> talkers;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            talkers.emplace_back([&, i] {
                const std::string text = Pattern(size, static_cast<int>(i));
                constexpr std::size_t Piece = 65536;
                for (std::size_t at = 0; at < text.size(); at += Piece) {
                    const std::string piece = text.substr(at, Piece);
                    ASSERT_TRUE(clients[i]->Write(piece));
                    ASSERT_TRUE(clients[i]->Read(piece.size()) == piece);
                }
            });
        }
        for (auto& talker : talkers)
            talker.join();
    }
    EXPECT_TRUE(test::WaitUntil([&] { return server.Server.Contexts().Count() == 0; }));
    EXPECT_EQ(server.Connects.load(), server.Disconnects.load());
}

TEST_P(TIOCPTLSEcho, CiphertextInOneByteSegmentsIsEchoedWhole) {
    TIOCPTLSServer server(GetParam());
    const std::uint16_t port = server.Start();
    asio::io_context context;
    TTLSClient client(context, port);
    ASSERT_TRUE(client.Connected());
    for (const std::size_t size : {std::size_t{1}, std::size_t{300}, std::size_t{20000}}) {
        SCOPED_TRACE(size);
        const std::string text = Pattern(size, 7);
        ASSERT_TRUE(client.WriteInOneByteSegments(text));
        EXPECT_TRUE(client.Read(size) == text);
    }
}

// Lines over TLS, their ciphertext in one-byte segments: each step answers
// the whole lines decrypted so far; a line over the maximum ends the
// connection, which the client sees closed with the close alert.
TEST_P(TIOCPTLSEcho, LinesInOneByteSegmentsAreReadWhole) {
    TIOCPTLSServer server(GetParam());
    server.Server.OnExecute = [](TqvtTCPContext& context) {
        auto& io = dynamic_cast<TqvtIndy_IOHandler_IOCP&>(context.IOHandler());
        io.MaxLineLength = 64;
        while (const auto line = io.ReadLn())
            io.WriteLn("[" + *line + "]");
    };
    const std::uint16_t port = server.Start();
    asio::io_context context;
    TTLSClient client(context, port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.WriteInOneByteSegments("first\r\nsecond line\nthi"));
    ASSERT_TRUE(client.WriteInOneByteSegments("rd\r\n"));
    EXPECT_EQ(client.Read(33), "[first]\r\n[second line]\r\n[third]\r\n");
    ASSERT_TRUE(client.Write(std::string(65, 'x') + "\n"));
    EXPECT_EQ(client.Read(1), "");
    EXPECT_TRUE(test::WaitUntil([&] { return server.Disconnects.load() == 1; }));
}

TEST_P(TIOCPTLSEcho, PortThatDoesNotSpeakTLSStaysPlain) {
    TIOCPTLSServer server(GetParam());
    server.Handler().OnQuerySSLPort = [](std::uint16_t) { return false; };
    const std::uint16_t port = server.Start();
    asio::io_context context;
    asio::ip::tcp::socket client(context);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string text = Pattern(40000, 3);
    asio::write(client, asio::buffer(text));
    EXPECT_TRUE(test::ReceiveExactly(client, text.size()) == text);
}

// Under the sanitizers this is the lifetime check of the handshake's road:
// connections that end before it, in it (plain bytes, a reset) and after it
// leave nothing behind, and only those that completed it raise events.
TEST_P(TIOCPTLSEcho, ConnectionsThatEndAtEveryStageLeaveNothingBehind) {
    TIOCPTLSServer server(GetParam());
    const std::uint16_t port = server.Start();
    asio::io_context context;
    int started = 0;
    for (int i = 0; i < 400; ++i) {
        switch (i % 4) {
            case 0: {
                asio::ip::tcp::socket silent(context);
                silent.connect({asio::ip::make_address("127.0.0.1"), port});
                break;
            }
            case 1: {
                asio::ip::tcp::socket plain(context);
                plain.connect({asio::ip::make_address("127.0.0.1"), port});
                asio::write(plain, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
                plain.set_option(asio::socket_base::linger(true, 0));
                break;
            }
            default: {
                TTLSClient client(context, port);
                ASSERT_TRUE(client.Connected());
                ++started;
                if (i % 4 == 2) {
                    ASSERT_TRUE(client.Write("x"));
                    ASSERT_EQ(client.Read(1), "x");
                } else {
                    client.Socket.set_option(asio::socket_base::linger(true, 0));
                }
            }
        }
    }
    EXPECT_TRUE(test::WaitUntil([&] { return server.Server.Contexts().Count() == 0; }));
    server.Server.SetActive(false);
    EXPECT_EQ(server.Disconnects.load(), server.Connects.load());
    EXPECT_LE(server.Connects.load(), started);
}

class TIOCPTLSOneWorker : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Certificates().Ready()) GTEST_SKIP() << Certificates().Failure();
        IgnoreBrokenPipes();
    }

    /// Twenty echoes on a client of its own.
    static void EchoesOnAnotherClient(asio::io_context& context, std::uint16_t port) {
        TTLSClient talker(context, port);
        ASSERT_TRUE(talker.Connected());
        for (int round = 0; round < 20; ++round) {
            const std::string text = Pattern(1000, round);
            ASSERT_TRUE(talker.Write(text));
            ASSERT_TRUE(talker.Read(text.size()) == text);
        }
    }

    TIOCPTLSServer FServer{1};
};

// A peer that opens the port and says nothing holds no thread: the one
// worker serves another client meanwhile, and the handshake time-out closes
// the silent one, whose connection never started.
TEST_F(TIOCPTLSOneWorker, SilentPeerHoldsNothingAndIsClosedAtTheHandshakeTimeOut) {
    // Long enough for the other client's handshake on a slow, loaded machine.
    FServer.Handler().HandshakeTimeOut.store(2000);
    const std::uint16_t port = FServer.Start();
    asio::io_context context;
    asio::ip::tcp::socket silent(context);
    silent.connect({asio::ip::make_address("127.0.0.1"), port});
    EchoesOnAnotherClient(context, port);
    EXPECT_TRUE(test::SeesEnd(silent));
    EXPECT_TRUE(test::WaitUntil([&] { return FServer.Server.Contexts().Count() == 0; }));
    EXPECT_EQ(FServer.Connects.load(), 1);
    EXPECT_EQ(FServer.Disconnects.load(), 1);
}

TEST_F(TIOCPTLSOneWorker, PlainBytesOnTheTLSPortAreClosed) {
    const std::uint16_t port = FServer.Start();
    asio::io_context context;
    for (const std::string& plain : {std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                                     std::string(64, '\x17'), std::string(20000, 'x')}) {
        asio::ip::tcp::socket client(context);
        client.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(client, asio::buffer(plain));
        EXPECT_TRUE(test::SeesEnd(client));
    }
    EchoesOnAnotherClient(context, port);
    EXPECT_EQ(FServer.Connects.load(), 1);
}

TEST_F(TIOCPTLSOneWorker, PeerThatSendsButNeverReadsDoesNotStopAnotherOnesEcho) {
    const std::uint16_t port = FServer.Start();
    asio::io_context context;
    TTLSClient flooding(context, port);
    ASSERT_TRUE(flooding.Connected());
    flooding.Socket.set_option(asio::socket_base::receive_buffer_size(4096));
    std::atomic<std::size_t> written{0};
    std::thread flood([&] {
        // Blocks once neither the server nor the sockets take more; ends
        // when the socket is shut down below.
        const std::string block(60000, 'f');
        while (flooding.Write(block))
            written += block.size();
    });
    // The flood stalls once the server's echo queue passed its mark and the
    // sockets between are full; how much they hold depends on the kernel's
    // buffer tuning, so the test waits for the stall, not for an amount.
    std::size_t lastWritten = 0;
    auto lastGrowth = std::chrono::steady_clock::now();
    const bool flooded = test::WaitUntil([&] {
        const std::size_t now = written.load();
        if (now != lastWritten) {
            lastWritten = now;
            lastGrowth = std::chrono::steady_clock::now();
            return false;
        }
        return now > TqvtIndy_IOHandler_IOCP::HighWaterMark &&
               std::chrono::steady_clock::now() - lastGrowth > std::chrono::milliseconds(500);
    });
    EchoesOnAnotherClient(context, port);
    for (const auto& item : FServer.Server.Contexts().Snapshot()) {
        const auto handler =
            std::dynamic_pointer_cast<TqvtIndy_IOHandler_IOCP>(item->IOHandlerPtr());
        // A generous bound: the mark plus what one completion brings, encrypted.
        if (handler) {
            EXPECT_LE(handler->PendingWriteBytes(),
                      TqvtIndy_IOHandler_IOCP::HighWaterMark + 2 * 65536);
        }
    }
    asio::error_code ignored;
    flooding.Socket.shutdown(asio::socket_base::shutdown_both, ignored);
    flood.join();
    EXPECT_TRUE(flooded);
}

}  // namespace
}  // namespace qvt
