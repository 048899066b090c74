// The server with TLS on against openssl s_client and headless Chromium:
// each asked TLS version is the one negotiated (TLS 1.3 when the server asks
// for it under the 1.1 API generation; the 1.0 generation has none), ALPN never answers "h2"
// while HTTP/2 is off, plain HTTP bytes on the TLS port end in a close (not
// a hang) and the port serves TLS after them, and "Teslowen.html" fetched
// over https names https and wss and its script connects over wss.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/qvtWebSocket_Protocol_qvt_Server.h"
#include "server/qvtWebSocket_Server.h"
#include "server/qvtWebSocket_Server_Handshake.h"
#include "support/BrowserPage.h"
#include "support/FileBytes.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TPeerLauncher;

constexpr char Chromium[] = "/usr/bin/chromium";
constexpr auto RunBound = 100s;  // a whole peer run; reached only on a fault

class TServerTLSPeersInterop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::SharedTestCertificates().Ready())
            << test::SharedTestCertificates().Failure();
        test::UseLoopbackBinding(FServer);
    }

    /// Switches TLS on with the options set so far (the handler takes them
    /// when TLS goes on) and listens.
    std::string Listen() {
        test::UseTransport(FServer, test::TServerTransport::ThreadTLS);
        FServer.SetActive(true);
        return std::to_string(FServer.ListeningBindings().at(0).Port);
    }

    /// s_client against our port with `options`, its input closed at once.
    std::unique_ptr<TPeerLauncher> SClient(const std::string& port,
                                           const std::vector<std::string>& options) {
        std::vector<std::string> argv{"openssl",  "s_client",
                                      "-connect", "127.0.0.1:" + port,
                                      "-CAfile",  test::SharedTestCertificates().File("ca.pem")};
        argv.insert(argv.end(), options.begin(), options.end());
        auto client = std::make_unique<TPeerLauncher>(test::TPeerCommand{argv, {}, {}});
        client->CloseInput();
        return client;
    }

    TqvtWebSocketServer FServer;
};

struct TVersionRow {
    const char* Name;
    TwsOpenSSLAPI API;
    TwsTLSVersions Version;
    const char* Option;
    const char* Protocol;
};

class TServerTLSVersionInterop : public TServerTLSPeersInterop,
                                 public ::testing::WithParamInterface<TVersionRow> {};

TEST_P(TServerTLSVersionInterop, OpenSSLClientGetsTheVersionItAskedFor) {
    FServer.SSLOptions().OpenSSL_Options.APIVersion = GetParam().API;
    FServer.SSLOptions().Version = GetParam().Version;
    auto client = SClient(Listen(), {GetParam().Option, "-brief"});
    EXPECT_EQ(client->WaitForExit(RunBound), 0) << client->Transcript();
    EXPECT_TRUE(client->WaitForLine(std::string("Protocol version: ") + GetParam().Protocol, 1s))
        << client->Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Versions, TServerTLSVersionInterop,
    ::testing::Values(TVersionRow{"Default_TLS12", oslAPI_1_0, tlsUndefined, "-tls1_2", "TLSv1.2"},
                      TVersionRow{"API11_TLS12", oslAPI_1_1, tlsUndefined, "-tls1_2", "TLSv1.2"},
                      TVersionRow{"API11_TLS13", oslAPI_1_1, tls1_3, "-tls1_3", "TLSv1.3"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The generation is process-wide and the library loads once: a server of
// the 1.1 generation started after one of the 1.0 generation still gets
// TLS 1.3.
TEST_F(TServerTLSPeersInterop, TLS13AfterTheOlderGenerationLoadedTheLibrary) {
    auto older = SClient(Listen(), {"-tls1_2", "-brief"});
    EXPECT_EQ(older->WaitForExit(RunBound), 0) << older->Transcript();
    FServer.SetActive(false);
    FServer.SetSSL(false);
    FServer.SSLOptions().OpenSSL_Options.APIVersion = oslAPI_1_1;
    FServer.SSLOptions().Version = tls1_3;
    auto client = SClient(Listen(), {"-tls1_3", "-brief"});
    EXPECT_EQ(client->WaitForExit(RunBound), 0) << client->Transcript();
    EXPECT_TRUE(client->WaitForLine("Protocol version: TLSv1.3", 1s)) << client->Transcript();
}

class TServerTLSALPNInterop : public TServerTLSPeersInterop,
                              public ::testing::WithParamInterface<const char*> {};

// With HTTP/2 off and no OnSSLALPNSelect, no offer gets "h2" (nor anything
// else): the handshake goes on without an ALPN answer.
TEST_P(TServerTLSALPNInterop, NoOfferGetsH2WhileHTTP2IsOff) {
    auto client = SClient(Listen(), {"-alpn", GetParam()});
    EXPECT_EQ(client->WaitForExit(RunBound), 0) << client->Transcript();
    EXPECT_TRUE(client->WaitForLine("No ALPN negotiated", 1s)) << client->Transcript();
    EXPECT_EQ(client->Transcript().find("ALPN protocol: h2"), std::string::npos)
        << client->Transcript();
}

INSTANTIATE_TEST_SUITE_P(Offers, TServerTLSALPNInterop,
                         ::testing::Values("http/1.1", "h2,http/1.1"), [](const auto& info) {
                             return std::string(info.param[0] == 'h' && info.param[1] == '2'
                                                    ? "H2AndHTTP11"
                                                    : "HTTP11");
                         });

/// Connects to `port`, sends `bytes`, and reads until the server ends the
/// connection (true) or `bound` passes in silence (false).
bool ServerEndsAfter(std::uint16_t port, const std::string& bytes, std::string& received,
                     std::chrono::milliseconds bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ended = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size())) {
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(bound.count())) <= 0) break;
            char chunk[4096];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {  // end of stream, or a reset: either way not a hang
                ended = true;
                break;
            }
            received.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return ended;
}

TEST_F(TServerTLSPeersInterop, PlainHTTPOnTheTLSPortIsClosedAndTheServerGoesOn) {
    const std::string port = Listen();
    std::string received;
    EXPECT_TRUE(ServerEndsAfter(static_cast<std::uint16_t>(std::stoi(port)),
                                "GET /Teslowen.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", received,
                                60s));
    EXPECT_EQ(received.find("HTTP/1.1"), std::string::npos) << received;
    auto client = SClient(port, {"-brief"});
    EXPECT_EQ(client->WaitForExit(RunBound), 0) << client->Transcript();
}

// "Teslowen.html" over https with the default protocol server beside it: the
// page names https and wss, and Chromium (trusting any certificate) uses its
// Connect and Subscribe buttons over wss and receives a broadcast.
class TServerTLSPageInterop : public TServerTLSPeersInterop {
protected:
    // The server stops before the protocol object beside it goes.
    void TearDown() override { FServer.SetActive(false); }

    TqvtWSProtocol_qvt_Server FProtocol;
};

TEST_F(TServerTLSPageInterop, ChromiumLoadsTheServedPageOverHttpsAndConnectsOverWss) {
    const std::string node = TPeerLauncher::Which("node");
    if (node.empty() || TPeerLauncher::Which(Chromium).empty()) {
        GTEST_SKIP() << "node and " << Chromium << " are needed for this test";
    }
    // Shared with the event, which the server may still raise after the
    // test's body has ended (the server stops in TearDown).
    struct TSubscribed {
        std::mutex Lock;
        std::condition_variable Changed;
        std::vector<std::string> Channels;  // channel and TLS flag, under `Lock`
    };
    const auto state = std::make_shared<TSubscribed>();
    auto& protocol = FProtocol;
    protocol.BeginLoading();
    protocol.OnSubscription = [state](TqvtWSConnection* connection, const std::string& channel) {
        const auto* server = dynamic_cast<TqvtWSConnectionServer*>(connection);
        std::lock_guard guard(state->Lock);
        state->Channels.push_back(channel +
                                  (server != nullptr && server->ServerSSL() ? " tls" : ""));
        state->Changed.notify_all();
    };
    protocol.SetServer(&FServer);
    protocol.Loaded();
    const std::string port = Listen();
    const std::string origin = "https://127.0.0.1:" + port;

    const std::string curl = TPeerLauncher::Which("curl");
    if (!curl.empty()) {
        const auto out =
            std::filesystem::temp_directory_path() / ("qvt-tls-page-" + std::to_string(::getpid()));
        TPeerLauncher fetch(
            {{curl, "-s", "-S", "--cacert", test::SharedTestCertificates().File("ca.pem"), "-o",
              out.string(), origin + "/Teslowen.html"},
             {},
             {}});
        EXPECT_EQ(fetch.WaitForExit(RunBound), 0) << fetch.Transcript();
        const std::string page = test::ReadWholeFile(out);
        std::filesystem::remove(out);
        EXPECT_NE(page.find("src=\"" + origin + "/Teslowen.js\""), std::string::npos) << page;
        EXPECT_NE(page.find("\"wss://127.0.0.1:" + port + "\""), std::string::npos) << page;
    }

    TPeerLauncher browser(test::BasePageBrowser(node, Chromium, origin + "/Teslowen.html"));
    {
        std::unique_lock guard(state->Lock);
        ASSERT_TRUE(state->Changed.wait_for(guard, RunBound, [&] {
            return !state->Channels.empty();
        })) << browser.Transcript();
        EXPECT_EQ(state->Channels, std::vector<std::string>{"test tls"});
    }
    protocol.Broadcast("to the page", "test");
    EXPECT_EQ(browser.WaitForExit(RunBound), 0) << browser.Transcript();
    EXPECT_EQ(browser.Lines(test::TPeerStream::Stdout),
              std::vector<std::string>{R"({"result":{"protocol":"qvt.default","subscribed":"test",)"
                                       R"("message":"to the page"}})"})
        << browser.Transcript();
}

}  // namespace
}  // namespace qvt
