// The server's TLS set-up: the handler it makes from `SSLOptions` (or takes
// from `OnSSLGetHandler` as it is), the ALPN answer, the key password, client
// certificates when verification is on, which bindings speak TLS (also in the
// balancer's reports), and the transport that follows the handler in use.
// curl plays the TLS client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_LoadBalancer_Message.h"
#include "iocp/qvtIndy_IOHandler_IOCP_Server_OpenSSL.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/PipeServerTransport.h"
#include "support/ServerSetup.h"
#include "support/TestCertificates.h"
#include "support/WaitUntil.h"
#include "tls/qvtIdSSLOpenSSL.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TPeerLauncher;
using test::TTestCertificates;

constexpr auto CurlBound = 60s;  // one request; reached only on a fault

/// The server's protected steps, for the tests. Its connection threads end
/// before any part of it goes, as for every server descendant.
class TTestServer : public TqvtWebSocketServer {
public:
    ~TTestServer() override { BeginDestroy(); }
    using TqvtWebSocketServer::DoMonitorCheck;
    using TqvtWebSocketServer::DoQuerySSLPort;
    using TqvtWebSocketServer::GetTCPServer;
};

class TServerTLSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FCerts = std::make_unique<TTestCertificates>(); }
    static void TearDownTestSuite() { FCerts.reset(); }

    void SetUp() override {
        if (TPeerLauncher::Which("curl").empty()) GTEST_SKIP() << "curl is not installed";
        ASSERT_TRUE(FCerts->Ready()) << FCerts->Failure();
        test::UseLoopbackBinding(FServer);
    }

    static std::string File(const char* name) { return FCerts->File(name); }

    /// The server's certificate and plain key.
    void UseServerCertificate() {
        FServer.SSLOptions().CertFile = File("srv.pem");
        FServer.SSLOptions().KeyFile = File("srv.key");
    }

    std::uint16_t Listen() {
        FServer.SetActive(true);
        return FServer.ListeningBindings().at(0).Port;
    }

    /// curl with a CA-signed client certificate is served; a self-signed one
    /// or none is refused.
    static void ExpectOnlyTheCASignedClientServed(std::uint16_t port);

    /// curl's exit code for an HTTPS GET of the built-in script, trusting our
    /// CA; `aStatus` receives the HTTP status it printed.
    static int FetchScript(std::uint16_t aPort, const std::vector<std::string>& aExtra,
                           std::string& aStatus) {
        std::vector<std::string> argv{TPeerLauncher::Which("curl"),
                                      "-s",
                                      "-S",
                                      "--max-time",
                                      "30",
                                      "--cacert",
                                      File("ca.pem"),
                                      "-o",
                                      "/dev/null",
                                      "-w",
                                      "%{http_code}\\n"};
        argv.insert(argv.end(), aExtra.begin(), aExtra.end());
        argv.push_back("https://127.0.0.1:" + std::to_string(aPort) + "/Teslowen.js");
        TPeerLauncher curl({argv, {}, {}});
        const int code = curl.WaitForExit(CurlBound).value_or(-1);
        const auto lines = curl.Lines(test::TPeerStream::Stdout);
        aStatus = lines.empty() ? std::string() : lines.back();
        return code;
    }

    static std::unique_ptr<TTestCertificates> FCerts;
    TTestServer FServer;
};

std::unique_ptr<TTestCertificates> TServerTLSTest::FCerts;

// HTTP/2 is served: switched on without TLS (where no client can ask for
// it) the server starts all the same.
TEST(TServerTLSActivation, StartsWithHTTP2OnWithoutTLS) {
    TqvtWebSocketServer server;
    server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
    server.SetPort(0);
    server.HTTP2Options().Enabled = true;
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
}

TEST_F(TServerTLSTest, StartsWithHTTP2OnAndAnswersOverIt) {
    UseServerCertificate();
    FServer.SetSSL(true);
    FServer.HTTP2Options().Enabled = true;
    std::string status;
    EXPECT_EQ(FetchScript(Listen(), {"--http2", "-w", "%{http_version}\\n"}, status), 0);
    EXPECT_EQ(status, "2");
}

TEST_F(TServerTLSTest, AHandlerFromOnSSLGetHandlerIsUsedAsItIs) {
    auto own = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
    own->SSLOptions().SetMethod(sslvTLSv1_2);
    own->SSLOptions().CertFile = File("srv.pem");
    own->SSLOptions().KeyFile = File("srv.key");
    int asked = 0;
    int created = 0;
    FServer.OnSSLGetHandler = [&](TqvtWSServer_Indy_Base*, TwsSSLHandler aType,
                                  std::shared_ptr<TqvtServerIOHandler>& aHandler) {
        ++asked;
        EXPECT_EQ(aType, sslServer);
        aHandler = own;
    };
    FServer.OnSSLAfterCreateHandler = [&](auto*, auto, auto&) { ++created; };
    // Options that a handler the server made would take.
    FServer.SSLOptions().Version = tls1_3;
    FServer.SSLOptions().VerifyCertificate = true;
    FServer.SSLOptions().Password = "unused";
    FServer.SetSSL(true);
    EXPECT_TRUE(FServer.SSL());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(own->SSLOptions().Method(), sslvTLSv1_2);
    EXPECT_EQ(own->SSLOptions().Mode, sslmUnassigned);
    EXPECT_EQ(own->SSLOptions().VerifyMode, 0);
    EXPECT_FALSE(own->OnGetPassword);
    EXPECT_FALSE(own->OnALPNSelect);

    // It serves with its own certificate: the server's file names are empty.
    const std::uint16_t port = Listen();
    std::string status;
    EXPECT_EQ(FetchScript(port, {"--tlsv1.2", "--tls-max", "1.2"}, status), 0);
    EXPECT_EQ(status, "200");
    EXPECT_EQ(own->SSLOptions().CertFile, File("srv.pem"));
}

// A thread handler from `OnSSLGetHandler` serves on threads although
// `IOHandlerType` asks for completion ports (their threads cannot run it); a
// handler made here while `OnSSLGetHandler` declined follows `IOHandlerType`
// as usual, whichever of the two was set first.
TEST_F(TServerTLSTest, TheTransportFitsTheHandlerInUse) {
    enum TSupplied : std::uint8_t { None, Threads, CompletionPorts };
    struct TCase {
        const char* Name;
        TwsIOHandler Transport;
        TSupplied Supplied;
        bool ServedByCompletionPorts;
    };
    const TCase cases[] = {
        {"completion ports, a thread handler supplied", iohIOCP, Threads, false},
        {"completion ports, a completion-port handler supplied", iohIOCP, CompletionPorts, true},
        {"completion ports, none supplied", iohIOCP, None, true},
        {"default transport, none supplied", iohDefault, None, false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TTestServer server;
        test::UseLoopbackBinding(server);
        std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> own;
        if (row.Supplied == Threads) own = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
        if (row.Supplied == CompletionPorts)
            own = std::make_shared<TqvtIdServerIOHandlerIOCPOpenSSL>();
        if (own) {
            // A handler's own default is TLS 1.0, which curl no longer speaks.
            own->SSLOptions().SetMethod(sslvTLSv1_2);
            own->SSLOptions().CertFile = File("srv.pem");
            own->SSLOptions().KeyFile = File("srv.key");
        } else {
            server.SSLOptions().CertFile = File("srv.pem");
            server.SSLOptions().KeyFile = File("srv.key");
        }
        server.OnSSLGetHandler = [&](auto*, auto, std::shared_ptr<TqvtServerIOHandler>& aHandler) {
            aHandler = own;
        };
        // TLS first: a handler made now is made for the other transport.
        server.IOHandlerOptions().IOHandlerType = row.Transport == iohIOCP ? iohDefault : iohIOCP;
        server.SetSSL(true);
        server.IOHandlerOptions().IOHandlerType = row.Transport;
        server.SetActive(true);
        const auto handler = server.GetTCPServer().IOHandler();
        if (own) {
            EXPECT_EQ(handler, own);
        }
        EXPECT_EQ(std::dynamic_pointer_cast<TqvtIdServerIOHandlerIOCPOpenSSL>(handler) != nullptr,
                  row.ServedByCompletionPorts);
        EXPECT_EQ(std::dynamic_pointer_cast<TqvtIdSchedulerOfIOCP>(
                      server.GetTCPServer().Scheduler()) != nullptr,
                  row.ServedByCompletionPorts);
        std::string status;
        EXPECT_EQ(FetchScript(server.ListeningBindings().at(0).Port, {"--tlsv1.2"}, status), 0);
        EXPECT_EQ(status, "200");
        server.SetActive(false);
    }
}

TEST_F(TServerTLSTest, TheHandlerItMakesFollowsTheOptions) {
    struct TCase {
        TwsTLSVersions Version;
        TIdSSLVersion Method;
        bool Verify;
        std::int32_t Depth;
        TIdSSLVerifyModeSet VerifyMode;
        int VerifyDepth;
        TwsIOHandler Transport;
    };
    const TIdSSLVerifyModeSet required =
        SSLVerifyBit(sslvrfPeer) | SSLVerifyBit(sslvrfFailIfNoPeerCert);
    const TCase cases[] = {
        {tlsUndefined, sslvSSLv23, false, 0, 0, 0, iohDefault},
        {tls1_0, sslvTLSv1, false, 3, 0, 0, iohIOCP},
        {tls1_1, sslvTLSv1_1, true, 0, required, 0, iohDefault},
        {tls1_2, sslvTLSv1_2, true, 4, required, 4, iohIOCP},
        {tls1_3, sslvTLSv1_3, true, -1, required, 0, iohIOCP},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(static_cast<int>(row.Version));
        TqvtWebSocketServer server;
        server.SSLOptions().Version = row.Version;
        server.SSLOptions().VerifyCertificate = row.Verify;
        server.SSLOptions().VerifyDepth = row.Depth;
        server.SSLOptions().Password = "pw";
        server.IOHandlerOptions().IOHandlerType = row.Transport;
        server.IOHandlerOptions().IOCP.IOCPThreads = 3;
        server.IOHandlerOptions().IOCP.WorkOpThreads = 5;
        server.IOHandlerOptions().IOCP.TimeOut = 777;
        std::vector<std::shared_ptr<TqvtServerIOHandler>> created;
        server.OnSSLAfterCreateHandler = [&](TqvtWSServer_Indy_Base* aSender, TwsSSLHandler aType,
                                             const std::shared_ptr<TqvtServerIOHandler>& aHandler) {
            EXPECT_EQ(aSender, &server);
            EXPECT_EQ(aType, sslServer);
            // Already the TCP server's handler.
            EXPECT_TRUE(aSender->SSL());
            created.push_back(aHandler);
        };
        server.SetSSL(true);
        ASSERT_EQ(created.size(), 1u);
        const auto handler = std::dynamic_pointer_cast<TIdServerIOHandlerSSLOpenSSL>(created[0]);
        ASSERT_NE(handler, nullptr);
        EXPECT_TRUE(server.SSL());
        EXPECT_EQ(handler->SSLOptions().Method(), row.Method);
        EXPECT_EQ(handler->SSLOptions().Mode, sslmServer);
        EXPECT_EQ(handler->SSLOptions().VerifyMode, row.VerifyMode);
        EXPECT_EQ(handler->SSLOptions().VerifyDepth, row.VerifyDepth);
        EXPECT_EQ(handler->GetPassword(false), "pw");
        const auto iocp = std::dynamic_pointer_cast<TqvtIdServerIOHandlerIOCPOpenSSL>(handler);
        EXPECT_EQ(iocp != nullptr, row.Transport == iohIOCP);
        if (iocp) {
            EXPECT_EQ(iocp->IOCPThreads, 3);
            EXPECT_EQ(iocp->WorkOpThreads, 5);
            EXPECT_EQ(iocp->TimeOut, 777);
        }
        // Off drops the handler; on again makes a new one.
        server.SetSSL(false);
        EXPECT_FALSE(server.SSL());
        server.SetSSL(true);
        EXPECT_EQ(created.size(), 2u);
    }
}

// "h2" only when HTTP/2 is on and the client offers it; otherwise the
// application's event answers.
TEST_F(TServerTLSTest, ALPNAnswersH2OnlyWhenEnabledAndOffered) {
    struct TCase {
        const char* Name;
        bool HTTP2;
        std::vector<std::string> Offer;
        std::string Expect;
        bool EventRaised;
    };
    const TCase cases[] = {
        {"enabled and offered", true, {"http/1.1", "h2"}, "h2", false},
        {"enabled, not offered", true, {"http/1.1"}, "http/1.1", true},
        {"offered, not enabled", false, {"h2", "http/1.1"}, "http/1.1", true},
    };
    std::shared_ptr<TqvtServerIOHandler> made;
    FServer.OnSSLAfterCreateHandler = [&](auto*, auto, const auto& aHandler) { made = aHandler; };
    FServer.SetSSL(true);
    const auto handler = std::dynamic_pointer_cast<TIdServerIOHandlerSSLOpenSSL>(made);
    ASSERT_NE(handler, nullptr);
    ASSERT_TRUE(handler->OnALPNSelect);
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        FServer.HTTP2Options().Enabled = row.HTTP2;
        std::vector<std::string> seen;
        FServer.OnSSLALPNSelect = [&](TqvtWSServer_Indy_Base* aSender,
                                      const std::vector<std::string>& aProtocols,
                                      std::string& aProtocol) {
            EXPECT_EQ(aSender, &FServer);
            seen = aProtocols;
            aProtocol = "http/1.1";
        };
        std::string answer;
        handler->OnALPNSelect(handler.get(), row.Offer, answer);
        EXPECT_EQ(answer, row.Expect);
        EXPECT_EQ(!seen.empty(), row.EventRaised);
        if (row.EventRaised) {
            EXPECT_EQ(seen, row.Offer);
        }
    }
}

// An encrypted key opens with `SSLOptions.Password`; a wrong password stops
// the activation.
TEST_F(TServerTLSTest, TheKeyPasswordComesFromTheOptions) {
    struct TCase {
        const char* Password;
        bool Starts;
    };
    const TCase cases[] = {{TTestCertificates::KeyPassword, true}, {"wrong", false}};
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Password);
        TTestServer server;
        test::UseLoopbackBinding(server);
        server.SSLOptions().CertFile = File("srv.pem");
        server.SSLOptions().KeyFile = File("srv-enc.key");
        server.SSLOptions().Password = row.Password;
        server.SetSSL(true);
        if (!row.Starts) {
            EXPECT_THROW(server.SetActive(true), EIdOSSLLoadingKeyError);
            EXPECT_FALSE(server.Active());
            continue;
        }
        server.SetActive(true);
        std::string status;
        EXPECT_EQ(FetchScript(server.ListeningBindings().at(0).Port, {}, status), 0);
        EXPECT_EQ(status, "200");
    }
}

// With verification on, only a client whose certificate our CA signed gets
// in, on either transport (over completion ports the handshake runs through
// memory buffers, and the check with it).
TEST_F(TServerTLSTest, VerificationRequiresATrustedClientCertificate) {
    for (const TwsIOHandler transport : {iohDefault, iohIOCP}) {
        SCOPED_TRACE(transport == iohIOCP ? "completion ports" : "thread per connection");
        TTestServer server;
        test::UseLoopbackBinding(server);
        server.IOHandlerOptions().IOHandlerType = transport;
        server.SSLOptions().CertFile = File("srv.pem");
        server.SSLOptions().KeyFile = File("srv.key");
        server.SSLOptions().RootCertFile = File("ca.pem");
        server.SSLOptions().VerifyCertificate = true;
        server.SetSSL(true);
        server.SetActive(true);
        ExpectOnlyTheCASignedClientServed(server.ListeningBindings().at(0).Port);
    }
}

void TServerTLSTest::ExpectOnlyTheCASignedClientServed(std::uint16_t port) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Extra;
        bool Served;
    };
    const TCase cases[] = {
        {"signed by the CA", {"--cert", File("client.pem"), "--key", File("client.key")}, true},
        {"self-signed", {"--cert", File("rogue.pem"), "--key", File("rogue.key")}, false},
        {"no certificate", {}, false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        std::string status;
        const int code = FetchScript(port, row.Extra, status);
        if (row.Served) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(status, "200");
        } else {
            EXPECT_NE(code, 0);
            EXPECT_NE(status, "200");
        }
    }
}

// `SSLOptions.Port` 0 puts TLS on every binding, another value on that port only.
TEST_F(TServerTLSTest, SSLOptionsPortChoosesTheTLSBindings) {
    struct TCase {
        std::int32_t SSLPort;
        std::uint16_t Port;
        bool SSL;
    };
    const TCase cases[] = {{0, 80, true}, {0, 443, true}, {443, 443, true}, {443, 80, false}};
    for (const TCase& row : cases) {
        SCOPED_TRACE(std::to_string(row.SSLPort) + " " + std::to_string(row.Port));
        FServer.SSLOptions().Port = row.SSLPort;
        bool ssl = !row.SSL;
        FServer.DoQuerySSLPort(row.Port, ssl);
        EXPECT_EQ(ssl, row.SSL);
        FServer.SetSSL(false);
        EXPECT_FALSE(FServer.IsSSLPort(row.Port));
        FServer.SetSSL(true);
        EXPECT_EQ(FServer.IsSSLPort(row.Port), row.SSL);
    }
}

// The self-monitor checks the TLS binding, over TLS: with TLS on one port
// only it aims at that port.
TEST_F(TServerTLSTest, TheSelfMonitorConnectsOverTLSToATLSBinding) {
    struct TCase {
        const char* Name;
        bool TwoBindings;
    };
    const TCase cases[] = {{"TLS on every binding", false}, {"TLS on the second binding", true}};
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TTestServer server;
        server.SetNotifyEvents(neNoSync);
        server.SetPort(0);
        const std::uint16_t tls = TPeerLauncher::FreePort();
        if (row.TwoBindings) {
            server.SetBindings(
                {{"127.0.0.1", 0, TqvtIPVersion::IPv4}, {"127.0.0.1", tls, TqvtIPVersion::IPv4}});
            server.SSLOptions().Port = tls;
        } else {
            server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        }
        server.SSLOptions().CertFile = File("srv.pem");
        server.SSLOptions().KeyFile = File("srv.key");
        server.SetSSL(true);
        std::mutex lock;
        std::vector<bool> accepted;  // each connection's TLS flag
        server.OnTCPConnect = [&](TqvtWSConnection* aConnection, bool&) {
            std::lock_guard guard(lock);
            accepted.push_back(static_cast<TqvtWSConnectionServer*>(aConnection)->ServerSSL());
        };
        server.SetActive(true);
        EXPECT_TRUE(server.DoMonitorCheck());
        server.SetActive(false);
        std::lock_guard guard(lock);
        EXPECT_EQ(accepted, std::vector<bool>{true});
    }
}

/// The transport base's monitor step, for the test below.
class TMonitoredPipe : public test::TPipeServer {
public:
    using test::TPipeServer::DoMonitorCheck;
};

// The base for other transports checks a TLS endpoint over TLS, whether the
// endpoint is its first binding or its own: the check answers, so the
// watchdog leaves a transport that is up alone.
TEST_F(TServerTLSTest, TheTransportBaseMonitorsATLSEndpointOverTLS) {
    UseServerCertificate();
    FServer.SetSSL(true);
    const std::uint16_t port = Listen();
    struct TCase {
        const char* Name;
        bool Binding;
    };
    const TCase cases[] = {{"first binding", true}, {"the transport's own endpoint", false}};
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TMonitoredPipe pipe;
        if (row.Binding) {
            pipe.Bindings().NewBinding("127.0.0.1", port, true);
        } else {
            pipe.Host = "127.0.0.1";
            pipe.ListenPort = port;
            pipe.ListenSSL = true;
        }
        pipe.WatchDog().Monitor.Enabled = true;
        pipe.WatchDog().Monitor.TimeOut = 20;
        std::atomic<int> shutdowns{0};
        pipe.OnShutdown = [&](TqvtWSServer_Base*) { ++shutdowns; };
        pipe.SetActive(true);
        EXPECT_TRUE(pipe.DoMonitorCheck());
        EXPECT_EQ(shutdowns.load(), 0);
        pipe.SetActive(false);
    }
}

// The balancer hears each of the server's own bindings with its real TLS flag.
TEST_F(TServerTLSTest, BalancerReportsCarryEachBindingsTLSFlag) {
    TqvtWebSocketServer balancer;
    test::UseLoopbackBinding(balancer);
    std::mutex lock;
    std::vector<std::string> received;
    balancer.OnMessage = [&](TqvtWSConnection*, const std::string& text) {
        std::lock_guard guard(lock);
        received.push_back(text);
    };
    balancer.SetActive(true);

    const std::uint16_t plain = TPeerLauncher::FreePort();
    const std::uint16_t tls = TPeerLauncher::FreePort();
    FServer.SetBindings(
        {{"127.0.0.1", plain, TqvtIPVersion::IPv4}, {"127.0.0.1", tls, TqvtIPVersion::IPv4}});
    UseServerCertificate();
    FServer.SSLOptions().Port = tls;
    FServer.SetSSL(true);
    FServer.LoadBalancer().Enabled = true;
    FServer.LoadBalancer().AutoRegisterBindings = true;
    FServer.LoadBalancer().Host = "127.0.0.1";
    FServer.LoadBalancer().Port = balancer.ListeningBindings().at(0).Port;
    FServer.SetActive(true);
    ASSERT_TRUE(test::WaitUntil([&] {
        std::lock_guard guard(lock);
        return !received.empty() && received.back() == "qvt@lb@server@ready";
    }));
    FServer.SetActive(false);
    std::vector<std::string> bindings;
    for (const std::uint16_t port : {plain, tls}) {
        TqvtWSLoadBalancerServerBinding binding;
        binding.Host = "127.0.0.1";
        binding.Port = port;
        binding.SSL = port == tls;
        bindings.push_back(binding.Write());
    }
    std::lock_guard guard(lock);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(received.begin() + 1, received.begin() + 3), bindings);
}

}  // namespace
}  // namespace qvt
