// The server's choice of transport at activation: with the completion-port
// option and no bindings it listens on IPv4 and, where the stack has it,
// IPv6, and serves on the fixed threads of that transport; switched back, it
// serves a thread per connection again; with TLS on, the TLS handler follows
// the transport, whichever of the two was set first; both completion-port
// server handlers give their connections completion-port handlers; a
// connection that another thread closes ends with its disconnect event,
// though no read of its own is due.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ServerClient.h"
#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_IOHandler_IOCP_OpenSSL.h"
#include "iocp/qvtIndy_IOHandler_IOCP_Server.h"
#include "iocp/qvtIndy_IOHandler_IOCP_Server_OpenSSL.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"
#include "server/qvtWebSocket_Server.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

// Exposes the TCP server, to look at what activation installed.
class TInspectedServer : public TqvtWebSocketServer {
public:
    ~TInspectedServer() override { BeginDestroy(); }
    using TqvtWebSocketServer::GetTCPServer;
};

bool StackHasIPv6() {
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return bound;
}

TEST(ServerIOCP, ActivationWithoutBindingsListensOnIPv4AndIPv6OnTheCompletionPortTransport) {
    TInspectedServer server;
    server.SetNotifyEvents(neNoSync);
    server.SetPort(0);
    server.IOHandlerOptions().IOHandlerType = iohIOCP;
    server.IOHandlerOptions().IOCP.WorkOpThreads = 2;
    server.IOHandlerOptions().IOCP.IOCPThreads = 1;
    server.SetActive(true);
    EXPECT_NE(
        std::dynamic_pointer_cast<TqvtIdServerIOHandlerIOCP>(server.GetTCPServer().IOHandler()),
        nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<TqvtIdSchedulerOfIOCP>(server.GetTCPServer().Scheduler()),
              nullptr);
    const auto listening = server.ListeningBindings();
    ASSERT_FALSE(listening.empty());
    EXPECT_EQ(listening.front().IPVersion, TqvtIPVersion::IPv4);
    EXPECT_EQ(listening.size(), StackHasIPv6() ? 2U : 1U);
    server.SetActive(false);

    // Back to a thread per connection: nothing of the transport is left.
    server.IOHandlerOptions().IOHandlerType = iohDefault;
    server.SetActive(true);
    EXPECT_EQ(
        std::dynamic_pointer_cast<TqvtIdServerIOHandlerIOCP>(server.GetTCPServer().IOHandler()),
        nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<TqvtIdSchedulerOfIOCP>(server.GetTCPServer().Scheduler()),
              nullptr);
    server.SetActive(false);
}

TEST(ServerIOCP, TheThreadPoolComesBackWhenTheCompletionPortTransportIsLeft) {
    TInspectedServer server;
    server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
    server.SetPort(0);
    server.SetThreadPool(true);
    server.IOHandlerOptions().IOHandlerType = iohIOCP;
    server.SetActive(true);
    EXPECT_NE(std::dynamic_pointer_cast<TqvtIdSchedulerOfIOCP>(server.GetTCPServer().Scheduler()),
              nullptr);
    EXPECT_EQ(server.ListeningBindings().size(), 1U) << "bindings given are kept";
    server.SetActive(false);
    server.IOHandlerOptions().IOHandlerType = iohDefault;
    server.SetActive(true);
    EXPECT_NE(
        std::dynamic_pointer_cast<TqvtSchedulerOfThreadPool>(server.GetTCPServer().Scheduler()),
        nullptr);
    server.SetActive(false);
}

// The TLS handler follows the transport chosen at activation, whichever of
// the two was set first: over completion ports it is the completion-port TLS
// handler, with the completion-port scheduler beside it.
TEST(ServerIOCP, TLSHandlerFollowsTheTransportWhicheverWasSetFirst) {
    struct TCase {
        const char* Name;
        bool TransportFirst;
        TwsIOHandler Transport;
    };
    const TCase cases[] = {
        {"completion ports, then TLS", true, iohIOCP},
        {"TLS, then completion ports", false, iohIOCP},
        {"default transport, then TLS", true, iohDefault},
        {"TLS, then the default transport", false, iohDefault},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TInspectedServer server;
        server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        server.SetPort(0);
        // A handler made for the other transport is replaced at activation.
        server.IOHandlerOptions().IOHandlerType = row.Transport == iohIOCP ? iohDefault : iohIOCP;
        if (row.TransportFirst) server.IOHandlerOptions().IOHandlerType = row.Transport;
        server.SetSSL(true);
        server.IOHandlerOptions().IOHandlerType = row.Transport;
        server.SetActive(true);
        EXPECT_TRUE(server.SSL());
        const auto handler = server.GetTCPServer().IOHandler();
        const bool iocp = row.Transport == iohIOCP;
        EXPECT_EQ(std::dynamic_pointer_cast<TqvtIdServerIOHandlerIOCPOpenSSL>(handler) != nullptr,
                  iocp);
        EXPECT_EQ(std::dynamic_pointer_cast<TqvtIdSchedulerOfIOCP>(
                      server.GetTCPServer().Scheduler()) != nullptr,
                  iocp);
        server.SetActive(false);
    }
}

// The completion-port options reach the engine of the handler that serves,
// plain or TLS, as they stand at each activation.
TEST(ServerIOCP, CompletionPortOptionsReachTheEngineAtEachActivation) {
    struct TSettings {
        std::int32_t IOCPThreads;
        std::int32_t WorkOpThreads;
        std::int32_t TimeOut;
        std::int32_t TimeOutRead;
    };
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        TInspectedServer server;
        server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        server.SetPort(0);
        server.IOHandlerOptions().IOHandlerType = iohIOCP;
        if (tls) server.SetSSL(true);
        for (const TSettings& row : {TSettings{3, 2, 1234, 1234}, TSettings{1, 5, 0, 10000}}) {
            SCOPED_TRACE(row.WorkOpThreads);
            server.IOHandlerOptions().IOCP.IOCPThreads = row.IOCPThreads;
            server.IOHandlerOptions().IOCP.WorkOpThreads = row.WorkOpThreads;
            server.IOHandlerOptions().IOCP.TimeOut = row.TimeOut;
            server.SetActive(true);
            auto* owner =
                dynamic_cast<TqvtIdIOCPEngineOwner*>(server.GetTCPServer().IOHandler().get());
            ASSERT_NE(owner, nullptr);
            const auto engine = owner->GetIOCPEngine();
            EXPECT_EQ(engine->IOCPThreads(), row.IOCPThreads);
            EXPECT_EQ(engine->CompletionThreadCount(), static_cast<std::size_t>(row.IOCPThreads));
            EXPECT_EQ(engine->WorkOpThreads(), row.WorkOpThreads);
            EXPECT_EQ(engine->TimeOut(), row.TimeOutRead);
            server.SetActive(false);
        }
    }
}

// A completion-port TLS handler that the application hands in while the
// server is set for the default transport cannot run on that transport's
// threads: activation fails with the handler's own message, and the server
// starts once the transport matches.
TEST(ServerIOCP, ACompletionPortHandlerOnTheDefaultTransportIsRefusedByName) {
    TInspectedServer server;
    server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
    server.SetPort(0);
    server.OnSSLGetHandler = [](TqvtWSServer_Indy_Base*, TwsSSLHandler,
                                std::shared_ptr<TqvtServerIOHandler>& aHandler) {
        aHandler = std::make_shared<TqvtIdServerIOHandlerIOCPOpenSSL>();
    };
    server.SetSSL(true);
    try {
        server.SetActive(true);
        ADD_FAILURE() << "the handler ran on the default transport";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Scheduler not a IOCP scheduler");
    }
    EXPECT_FALSE(server.Active());
    server.IOHandlerOptions().IOHandlerType = iohIOCP;
    EXPECT_NO_THROW(server.SetActive(true));
    EXPECT_TRUE(server.Active());
    server.SetActive(false);
}

// The server side of a fresh loopback connection, as the listener hands it on.
class TLoopbackSockets {
public:
    TLoopbackSockets() : FAcceptor(*FIO, {asio::ip::make_address("127.0.0.1"), 0}) {}

    [[nodiscard]] const std::shared_ptr<asio::io_context>& IO() const { return FIO; }
    asio::ip::tcp::socket Accepted() {
        FClients.emplace_back(*FIO).connect(FAcceptor.local_endpoint());
        return FAcceptor.accept();
    }

private:
    std::shared_ptr<asio::io_context> FIO = std::make_shared<asio::io_context>();
    asio::ip::tcp::acceptor FAcceptor;
    std::vector<asio::ip::tcp::socket> FClients;
};

// Each completion-port server handler, as activation installs it, gives its
// connections the completion-port handler of its kind on its own engine,
// through the networking layer's MakeIOHandler as well as MakeClientIOHandler;
// the TLS one's client handler is in pass-through, without a session.
TEST(ServerIOCP, EachServerHandlerMakesCompletionPortHandlersOnItsEngine) {
    using TMake = std::function<std::shared_ptr<TqvtIndy_IOHandler_IOCP>(
        TqvtServerIOHandler&, std::shared_ptr<asio::io_context>, asio::ip::tcp::socket)>;
    struct TCase {
        const char* Name;
        bool TLS;
        const char* ClassName;
        TMake MakeClient;
    };
    const TCase cases[] = {
        {"plain", false, "TqvtIndy_IOHandler_IOCP",
         [](TqvtServerIOHandler& server, auto io, auto socket) {
             return dynamic_cast<TqvtIdServerIOHandlerIOCP&>(server).MakeClientIOHandler(
                 std::move(io), std::move(socket));
         }},
        {"TLS", true, "TqvtIndy_IOHandler_IOCP_OpenSSL",
         [](TqvtServerIOHandler& server, auto io, auto socket) {
             return dynamic_cast<TqvtIdServerIOHandlerIOCPOpenSSL&>(server).MakeClientIOHandler(
                 std::move(io), std::move(socket));
         }},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TInspectedServer server;
        server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        server.SetPort(0);
        server.IOHandlerOptions().IOHandlerType = iohIOCP;
        server.SetSSL(row.TLS);
        server.SetActive(true);
        const auto serverHandler = server.GetTCPServer().IOHandler();
        auto* owner = dynamic_cast<TqvtIdIOCPEngineOwner*>(serverHandler.get());
        ASSERT_NE(owner, nullptr);
        const auto engine = owner->GetIOCPEngine();

        TLoopbackSockets sockets;
        const auto accepted = std::dynamic_pointer_cast<TqvtIndy_IOHandler_IOCP>(
            serverHandler->MakeIOHandler(sockets.IO(), sockets.Accepted()));
        ASSERT_NE(accepted, nullptr);
        EXPECT_STREQ(accepted->ClassName(), row.ClassName);
        EXPECT_EQ(accepted->Engine(), engine);

        const auto client = row.MakeClient(*serverHandler, sockets.IO(), sockets.Accepted());
        ASSERT_NE(client, nullptr);
        EXPECT_STREQ(client->ClassName(), row.ClassName);
        EXPECT_EQ(client->Engine(), engine);
        if (row.TLS) {
            const auto& tls = dynamic_cast<TqvtIndy_IOHandler_IOCP_OpenSSL&>(*client);
            EXPECT_TRUE(tls.PassThrough());
            EXPECT_EQ(tls.SSLSocket(), nullptr);
            // The port speaks TLS: the accepted connection has its session.
            EXPECT_FALSE(dynamic_cast<TqvtIndy_IOHandler_IOCP_OpenSSL&>(*accepted).PassThrough());
        }
        server.SetActive(false);
    }
}

// The completion-port TLS server handler's client handler takes a copy of
// the options the server set up, and asks the server handler's events for
// the key's password; once the server handler is gone it answers with none.
TEST(ServerIOCP, TLSClientHandlerTakesTheServerOptionsAndAsksItForThePassword) {
    TLoopbackSockets sockets;
    std::shared_ptr<TqvtIndy_IOHandler_IOCP_OpenSSL> client;
    {
        TInspectedServer server;
        server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        server.SetPort(0);
        server.IOHandlerOptions().IOHandlerType = iohIOCP;
        server.SSLOptions().Password = "key secret";
        server.SSLOptions().Version = tls1_2;
        server.SSLOptions().VerifyCertificate = true;
        server.SSLOptions().VerifyDepth = 4;
        server.SetSSL(true);
        server.SetActive(true);
        auto serverHandler = std::dynamic_pointer_cast<TqvtIdServerIOHandlerIOCPOpenSSL>(
            server.GetTCPServer().IOHandler());
        ASSERT_NE(serverHandler, nullptr);
        serverHandler->SSLOptions().CipherList = "HIGH";
        bool askedForWrite = false;
        serverHandler->OnGetPasswordEx = [&](void*, std::string& password, bool isWrite) {
            askedForWrite = isWrite;
            if (isWrite) password = "write secret";
        };

        client = serverHandler->MakeClientIOHandler(sockets.IO(), sockets.Accepted());
        // No session yet: nothing is decrypted and nothing can be encrypted.
        std::vector<std::byte> ciphertext(5, std::byte{0x16});
        EXPECT_EQ(client->RecvDecrypted(ciphertext), 0);
        EXPECT_LT(client->SendEncrypted(ciphertext, 0, ciphertext.size()), 0);
        TIdSSLOptions& mine = client->SSLOptions();
        const TIdSSLOptions& theirs = serverHandler->SSLOptions();
        EXPECT_EQ(mine.Method(), theirs.Method());
        EXPECT_EQ(mine.SSLVersions(), theirs.SSLVersions());
        EXPECT_EQ(mine.Mode, sslmServer);
        EXPECT_EQ(mine.VerifyMode, theirs.VerifyMode);
        EXPECT_NE(mine.VerifyMode, 0);
        EXPECT_EQ(mine.VerifyDepth, 4);
        EXPECT_EQ(mine.CipherList, "HIGH");
        mine.CipherList = "mine alone";
        EXPECT_EQ(theirs.CipherList, "HIGH") << "the options are copied, not shared";

        std::string password;
        client->OnGetPassword(password);
        EXPECT_EQ(password, "key secret");
        password.clear();
        client->OnGetPasswordEx(client.get(), password, true);
        EXPECT_TRUE(askedForWrite);
        EXPECT_EQ(password, "write secret");

        serverHandler->OnGetPasswordEx = nullptr;
        serverHandler.reset();
        server.SetActive(false);
    }
    std::string password;
    client->OnGetPassword(password);
    client->OnGetPasswordEx(client.get(), password, false);
    EXPECT_EQ(password, "");
}

// A connection closed from outside its worker (the application, a timer)
// still ends there: the close runs the connection's last step, which raises
// the disconnect event and lets the context go. The peer sees its socket
// closed.
TEST(ServerIOCP, AConnectionClosedFromAnotherThreadEndsWithItsDisconnectEvent) {
    struct TCase {
        const char* Name;
        test::TServerTransport Transport;
        bool CloseFrame;
    };
    const TCase cases[] = {
        {"plain, dropped", test::TServerTransport::IOCP1, false},
        {"plain, closed with a close frame", test::TServerTransport::IOCP4, true},
        {"TLS, dropped", test::TServerTransport::IOCP1TLS, false},
        {"TLS, closed with a close frame", test::TServerTransport::IOCP4TLS, true},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        if (test::IsTLS(row.Transport) && !test::SharedTestCertificates().Ready()) {
            GTEST_SKIP() << test::SharedTestCertificates().Failure();
        }
        TInspectedServer server;
        test::UseLoopbackBinding(server);
        test::UseTransport(server, row.Transport);
        test::TEventRecorder events;
        events.Attach(server);
        server.SetActive(true);
        test::TRawClient client(server.ListeningBindings().at(0).Port);
        if (test::IsTLS(row.Transport)) {
            ASSERT_TRUE(client.StartTLS());
        }
        ASSERT_TRUE(client.Send(test::UpgradeRequest()));
        ASSERT_TRUE(client.ReadHead().has_value());
        const auto connects = events.WaitConnects(1);
        ASSERT_EQ(connects.size(), 1u);
        const auto connection = server.GetConnectionByGuid(connects[0]);
        ASSERT_NE(connection, nullptr);
        if (row.CloseFrame) {
            // The closing handshake: the peer answers the server's close frame.
            connection->Close(1000);
            const auto frame = client.ReadFrame();
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(frame->Opcode(), 0x8);
            ASSERT_TRUE(client.Send(test::ClientFrame(0x88, frame->Payload)));
        } else {
            connection->Disconnect();
        }
        EXPECT_EQ(events.WaitDisconnects(1), connects);
        EXPECT_TRUE(client.ReadToClose().has_value()) << "the socket stays open";
        EXPECT_TRUE(test::WaitUntil([&] { return server.Count() == 0; }));
        server.SetActive(false);
    }
}

}  // namespace
}  // namespace qvt
