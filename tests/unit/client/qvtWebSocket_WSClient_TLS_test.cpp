// The client component's TLS set-up without a TLS peer: a handler supplied
// by OnSSLGetHandler (here one that speaks plain TCP, so the scripted
// server sees exactly what was applied to it), the handler's release when
// TLS goes off, and the "h2" that RFC 8441 adds to the ALPN list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "unit/client/ClientFixtures.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TClientEvents;
using test::TRawPeer;
using test::TRawServer;

struct TTLSClient {
    explicit TTLSClient(std::uint16_t port) {
        Client.SetHost("127.0.0.1");
        Client.SetPort(port);
        Client.SetTLS(true);
        Events.Attach(Client);
    }
    ~TTLSClient() {
        Client.SetActive(false);
        while (CheckSynchronize()) {
        }
    }
    /// Connects to `server`, answers the upgrade, and returns the request
    /// head the server read (empty when none came).
    std::string ConnectTo(TRawServer& server, std::unique_ptr<TRawPeer>& peer) {
        EXPECT_FALSE(Client.Connect(0));
        peer = server.AcceptPeer();
        if (!peer) return {};
        const auto head = peer->ReadHead();
        if (!head) return {};
        peer->Accept(*head);
        EXPECT_TRUE(Events.WaitFor("connect")) << Events.Show();
        return *head;
    }
    TClientEvents Events;
    TqvtWebSocketClient Client;
};

// The supplied handler is used as it is: no TLS option reaches it, no
// after-create event runs, and its ALPN answer is not asked for. Switching
// TLS off before the next connect detaches and frees it.
TEST(TqvtWSClientTLS, SuppliedHandlerIsUsedAsItIsAndFreedWhenTLSGoesOff) {
    TRawServer server;
    TTLSClient tls(server.Port());
    tls.Client.TLSOptions().VerifyCertificate = true;
    tls.Client.TLSOptions().ALPNProtocols = {"h2"};
    int asked = 0;
    int adjusted = 0;
    std::weak_ptr<TqvtIOHandlerSocket> made;
    tls.Client.OnSSLGetHandler = [&](TqvtWSClient* sender, TwsSSLHandler aType,
                                     TqvtIOHandlerFactory& aSSLHandler) {
        ++asked;
        EXPECT_EQ(sender, &tls.Client);
        EXPECT_EQ(aType, sslClient);
        aSSLHandler = [&made](std::shared_ptr<asio::io_context> context,
                              asio::ip::tcp::socket socket) {
            auto handler =
                std::make_shared<TqvtIOHandlerSocket>(std::move(context), std::move(socket));
            made = handler;
            return handler;
        };
    };
    tls.Client.OnSSLAfterCreateHandler = [&](TqvtWSClient*, TwsSSLHandler, TqvtIOHandlerSocket&) {
        ++adjusted;
    };

    std::unique_ptr<TRawPeer> peer;
    const std::string head = tls.ConnectTo(server, peer);
    EXPECT_EQ(head.rfind("GET / HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(adjusted, 0);
    ASSERT_FALSE(made.expired());
    EXPECT_EQ(tls.Client.TLSHandler(), made.lock());
    EXPECT_EQ(tls.Client.TCPClient()->IOHandler(), made.lock());
    EXPECT_EQ(tls.Client.GetALPNProtocol(), "");

    EXPECT_TRUE(tls.Client.Disconnect(20000));
    tls.Client.SetTLS(false);
    std::unique_ptr<TRawPeer> second;
    EXPECT_EQ(tls.ConnectTo(server, second).rfind("GET / HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(made.expired());
    EXPECT_EQ(tls.Client.TLSHandler(), nullptr);
}

// RFC 8441 needs "h2" in the ALPN offer: it is added once, before the TCP
// connect (which here finds nobody listening), and only for TLS.
TEST(TqvtWSClientTLS, RFC8441AddsH2ToTheALPNListOnce) {
    struct TCase {
        const char* Name;
        bool TLS;
        bool RFC8441;
        std::vector<std::string> Listed;
        std::vector<std::string> Offered;
    };
    const TCase cases[] = {
        {"empty list", true, true, {}, {"h2"}},
        {"h2 listed already", true, true, {"h2"}, {"h2"}},
        {"after the others", true, true, {"http/1.1"}, {"http/1.1", "h2"}},
        {"without RFC 8441", true, false, {"http/1.1"}, {"http/1.1"}},
        {"without TLS", false, true, {}, {}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TTLSClient tls(test::UnusedPort());
        tls.Client.SetTLS(row.TLS);
        tls.Client.Specifications().RFC8441 = row.RFC8441;
        tls.Client.TLSOptions().ALPNProtocols = row.Listed;
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(tls.Client.Connect(5000));
            EXPECT_TRUE(tls.Events.WaitFor("exception:")) << tls.Events.Show();
        }
        EXPECT_EQ(tls.Client.TLSOptions().ALPNProtocols, row.Offered);
        EXPECT_EQ(tls.Client.GetALPNProtocol(), "");
    }
}

}  // namespace
}  // namespace qvt
