// The client component's WebSocket over an HTTP/2 stream (RFC 8441) against
// servers started on 127.0.0.1 by the tests: Python h2 servers
// (peers/h2_connect_peer.py) and Node's own http2 module
// (../node/h2_connect_server.js):
// echoes through the stream with and without permessage-deflate, the
// server's ping answered, a close, the server ending the stream or the
// connection, the fall-back to HTTP/1.1 when ALPN does not give "h2" (or
// without TLS) or the server's HTTP/2 takes no WebSocket, and the connect's
// failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "server/qvtWebSocket_Server.h"
#include "support/FileBytes.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/TestCertificates.h"
#include "unit/client/ClientFixtures.h"

namespace qvt {
namespace {

using test::TClientEvents;
using test::TTestCertificates;

constexpr char Python[] = "/usr/bin/python3";

TTestCertificates& Certs() {
    static TTestCertificates made;
    return made;
}

/// The six servers of the peer script.
class TH2Peer {
public:
    TH2Peer() {
        if (!Certs().Ready() || !test::PythonHasModule(Python, "h2") ||
            !test::PythonHasModule(Python, "websockets")) {
            return;
        }
        Peer = std::make_unique<test::TPeerLauncher>(
            test::TPeerCommand{{Python, std::string(QVT_CLIENT_PEERS) + "/h2_connect_peer.py",
                                Certs().File("srv.pem"), Certs().File("srv.key")},
                               {},
                               {}});
        const auto line = Peer->WaitForLine("PORTS");
        if (!line) return;
        std::sscanf(line->c_str(), "PORTS %hu %hu %hu %hu %hu %hu", &Echo, &NoConnect, &Forbid,
                    &HTTP1, &Plain, &EarlyCredit);
    }
    [[nodiscard]] bool Ready() const { return EarlyCredit != 0; }
    std::uint16_t Echo = 0;
    std::uint16_t NoConnect = 0;
    std::uint16_t Forbid = 0;
    std::uint16_t HTTP1 = 0;
    std::uint16_t Plain = 0;
    std::uint16_t EarlyCredit = 0;
    std::unique_ptr<test::TPeerLauncher> Peer;
};

/// Node's own http2 module with the ws package on the stream.
class TNodeH2Peer {
public:
    TNodeH2Peer() {
        if (!Certs().Ready() || test::TPeerLauncher::Which("node").empty()) return;
        Peer = std::make_unique<test::TPeerLauncher>(
            test::TPeerCommand{{"node", std::string(QVT_NODE_PEERS) + "/h2_connect_server.js",
                                Certs().File("srv.pem"), Certs().File("srv.key")},
                               {},
                               {}});
        Port = Peer->WaitForPort("ready PORT").value_or(0);
    }
    [[nodiscard]] bool Ready() const { return Port != 0; }
    std::uint16_t Port = 0;
    std::unique_ptr<test::TPeerLauncher> Peer;
};

#define SKIP_WITHOUT_PEER(peer)                                                              \
    if (!(peer).Ready()) {                                                                   \
        GTEST_SKIP() << "the peer could not be started (openssl, Python h2 and websockets, " \
                        "or Node)";                                                          \
    }

struct TEchoServer {
    const char* Name;
    std::uint16_t Port;
    test::TPeerLauncher& Peer;
};

/// The echoing servers of both kinds.
struct TEchoServers {
    [[nodiscard]] bool Ready() const { return Python.Ready() && Node.Ready(); }
    [[nodiscard]] std::vector<TEchoServer> Servers() {
        return {{"python", Python.Echo, *Python.Peer}, {"node", Node.Port, *Node.Peer}};
    }
    TH2Peer Python;
    TNodeH2Peer Node;
};

/// The first "CONNECT " line the peer printed after its first `before`
/// lines; empty when none comes within the bound.
std::string RequestSeen(test::TPeerLauncher& peer, std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto lines = peer.Lines();
        for (std::size_t i = before; i < lines.size(); ++i) {
            if (lines[i].Text.starts_with("CONNECT ")) return lines[i].Text;
        }
        CheckSynchronize(std::chrono::milliseconds(5));
    }
    return {};
}

/// A client with RFC 8441 on, checking the server's certificate.
struct TH2Session {
    explicit TH2Session(std::uint16_t port, bool tls = true) {
        Client.SetURL(std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) +
                      "/chat?room=1");
        Client.Specifications().RFC8441 = true;
        Client.TLSOptions().VerifyCertificate = true;
        Client.TLSOptions().RootCertFile = Certs().File("ca.pem");
        Events.Attach(Client);
    }
    ~TH2Session() {
        Client.SetActive(false);
        while (CheckSynchronize()) {
        }
    }
    void ExpectEcho(const std::string& data, bool binary) {
        test::ExpectEcho(Client, Events, data, binary);
    }
    [[nodiscard]] TwsTransport Transport() {
        const auto connection = Client.Connection();
        return connection ? connection->Transport() : trpUndefined;
    }
    TClientEvents Events;  // declared first, so it outlives the client
    TqvtWebSocketClient Client;
};

// Messages of 0 B to 4 MiB (far beyond the 64 KiB windows of both sides),
// texts and binaries, echoed through the stream with and without
// permessage-deflate by the Python and the Node server; a ping answered;
// then a close that ends the stream.
TEST(TqvtWSClientRFC8441Interop, EchoesThroughTheStream) {
    TEchoServers echo;
    SKIP_WITHOUT_PEER(echo);
    for (const TEchoServer& server : echo.Servers()) {
        for (const bool deflate : {false, true}) {
            SCOPED_TRACE(std::string(server.Name) + (deflate ? ", deflate" : ", uncompressed"));
            const std::size_t before = server.Peer.Lines().size();
            TH2Session session(server.Port);
            session.Client.Options().CleanDisconnect = true;
            session.Client.Extensions().PerMessage_Deflate().SetEnabled(deflate);
            ASSERT_TRUE(session.Client.Connect(20000))
                << session.Events.Show() << server.Peer.Transcript();
            EXPECT_EQ(session.Client.GetALPNProtocol(), "h2");
            EXPECT_EQ(session.Transport(), trpRFC8441);
            EXPECT_EQ(session.Client.Connection()->Extensions().Compression(), deflate);
            const std::string request = RequestSeen(server.Peer, before);
            for (const char* field :
                 {":method=CONNECT", ":protocol=websocket", ":scheme=https", ":path=/chat?room=1",
                  ":authority=127.0.0.1:", "sec-websocket-version=13"}) {
                EXPECT_NE(request.find(field), std::string::npos) << field << " in " << request;
            }
            for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000},
                                           std::size_t{1} << 20, std::size_t{4} << 20}) {
                SCOPED_TRACE(size);
                session.ExpectEcho(std::string(size, 't') + "\xC3\xA9", false);
                session.ExpectEcho(test::SeededBytes(size, static_cast<std::uint32_t>(size)), true);
            }
            EXPECT_TRUE(session.Client.Ping(20000, "h2-ping"));
            EXPECT_TRUE(session.Client.Disconnect(20000));
            EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
            EXPECT_EQ(session.Events.Count("connect"), 1u) << session.Events.Show();
        }
    }
    // The close frame was followed by the end of our side of the stream.
    EXPECT_TRUE(echo.Python.Peer->WaitForLine("STREAM-ENDED")) << echo.Python.Peer->Transcript();
}

// The subprotocols offered travel in the CONNECT; the one each server
// picks (the first offered) becomes the connection's, and its messages flow.
TEST(TqvtWSClientRFC8441Interop, NegotiatesAnOfferedSubprotocol) {
    TEchoServers echo;
    SKIP_WITHOUT_PEER(echo);
    for (const TEchoServer& server : echo.Servers()) {
        SCOPED_TRACE(server.Name);
        const std::size_t before = server.Peer.Lines().size();
        TH2Session session(server.Port);
        (void)session.Client.AddProtocolByName("first");
        (void)session.Client.AddProtocolByName("second");
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        EXPECT_NE(RequestSeen(server.Peer, before).find("sec-websocket-protocol=first,second"),
                  std::string::npos);
        EXPECT_EQ(session.Client.Connection()->Protocol(), "first");
        session.ExpectEcho("over first", false);
        EXPECT_TRUE(session.Client.Disconnect(20000));
    }
}

// A server that opens the stream's window before its answer (RFC 7540 §6.9
// lets it), with a 1 KiB initial window and no credit later: that early
// credit is what carries a message far larger than the initial window.
TEST(TqvtWSClientRFC8441Interop, CreditBeforeTheFirstDataIsKept) {
    TH2Peer peer;
    SKIP_WITHOUT_PEER(peer);
    TH2Session session(peer.EarlyCredit);
    ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show() << peer.Peer->Transcript();
    EXPECT_EQ(session.Transport(), trpRFC8441);
    session.ExpectEcho(test::SeededBytes(200000, 8441), true);
    EXPECT_TRUE(session.Client.Disconnect(20000));
    EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
}

// The server closing the WebSocket, resetting the stream or ending the
// HTTP/2 connection: each ends the client's connection with its disconnect
// event.
TEST(TqvtWSClientRFC8441Interop, ServerEndingTheStreamDisconnects) {
    TH2Peer peer;
    SKIP_WITHOUT_PEER(peer);
    for (const char* word : {"close-me", "reset-me", "goaway-me"}) {
        SCOPED_TRACE(word);
        TH2Session session(peer.Echo);
        session.Client.Options().RaiseDisconnectExceptions = false;
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        session.Client.WriteData(word);
        const auto disconnect = session.Events.WaitFor("disconnect:");
        ASSERT_TRUE(disconnect) << session.Events.Show();
        if (std::string(word) == "close-me") {
            EXPECT_EQ(disconnect->Text, "disconnect:1001");
        }
        EXPECT_TRUE(session.Client.Disconnect(20000));
        EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
    }
}

// The server ending the HTTP/2 connection with an error code once the
// WebSocket is open: the client reports it with that code through its
// exception event, then disconnects.
TEST(TqvtWSClientRFC8441Interop, ServerGoAwayWithAnErrorIsReportedWithItsCode) {
    TH2Peer peer;
    SKIP_WITHOUT_PEER(peer);
    TH2Session session(peer.Echo);
    session.Client.Options().RaiseDisconnectExceptions = false;
    ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
    session.Client.WriteData("goaway-error-me");
    const auto failure = session.Events.WaitFor("exception:");
    ASSERT_TRUE(failure) << session.Events.Show();
    EXPECT_EQ(failure->Text, "exception:" + detail::FormatText(MsgRFC8441GoAway, 11U));
    EXPECT_TRUE(session.Events.WaitFor("disconnect:")) << session.Events.Show();
}

// Without "h2" from ALPN (a server that offers only "http/1.1", or no TLS
// at all) the connection runs the HTTP/1.1 handshake.
TEST(TqvtWSClientRFC8441Interop, FallsBackToHTTP11WithoutH2) {
    TH2Peer peer;
    SKIP_WITHOUT_PEER(peer);
    const struct {
        const char* Name;
        std::uint16_t Port;
        bool TLS;
    } cases[] = {{"ALPN http/1.1", peer.HTTP1, true}, {"no TLS", peer.Plain, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TH2Session session(c.Port, c.TLS);
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        EXPECT_EQ(session.Transport(), trpRFC6455);
        EXPECT_NE(session.Client.GetALPNProtocol(), "h2");
        session.ExpectEcho("over HTTP/1.1", false);
        EXPECT_TRUE(session.Client.Disconnect(20000));
    }
}

// A server that answers 403 to the connect: it fails with its text and never
// connects.
TEST(TqvtWSClientRFC8441Interop, RefusedConnectReportsItsError) {
    TH2Peer peer;
    SKIP_WITHOUT_PEER(peer);
    TH2Session session(peer.Forbid);
    session.Client.SetActive(true);
    const auto failure = session.Events.WaitFor("exception:");
    ASSERT_TRUE(failure) << session.Events.Show();
    EXPECT_EQ(failure->Text, std::string("exception:") + MsgRFC8441StatusNot200);
    EXPECT_EQ(session.Events.Count("connect"), 0u) << session.Events.Show();
}

// A server whose SETTINGS leave the connect protocol out: as browsers do,
// the client says so once and connects again offering only "http/1.1". This
// one speaks nothing but HTTP/2, so that second connect fails in its
// handshake, reported as such, and nothing connects.
TEST(TqvtWSClientRFC8441Interop, NoConnectProtocolFallsBackToHTTP11) {
    TH2Peer peer;
    SKIP_WITHOUT_PEER(peer);
    TH2Session session(peer.NoConnect);
    session.Client.SetActive(true);
    ASSERT_TRUE(session.Events.WaitFor("exception:")) << session.Events.Show();
    EXPECT_EQ(session.Events.Count(std::string("error:") + MsgRFC8441FallBack), 1u)
        << session.Events.Show();
    EXPECT_EQ(session.Events.Count("exception:" + std::string(MsgRFC8441ConnectNotEnabled)), 0u)
        << session.Events.Show();
    EXPECT_EQ(session.Events.Count("connect"), 0u) << session.Events.Show();
}

// Our own server over TLS: with HTTP/2 on it answers "h2" but never
// announces the connect protocol, so the client says so once and makes the
// HTTP/1.1 handshake on a new connection; with HTTP/2 off ALPN gives no "h2"
// and the HTTP/1.1 handshake runs at once. Messages flow either way.
TEST(TqvtWSClientRFC8441Interop, AgainstOurOwnServer) {
    if (!Certs().Ready()) GTEST_SKIP() << Certs().Failure();
    for (const bool http2 : {true, false}) {
        SCOPED_TRACE(http2 ? "HTTP/2 on" : "HTTP/2 off");
        TqvtWebSocketServer server;
        test::UseLoopbackBinding(server);
        test::UseEchoServer(server);
        server.SSLOptions().CertFile = Certs().File("srv.pem");
        server.SSLOptions().KeyFile = Certs().File("srv.key");
        server.SSLOptions().OpenSSL_Options.APIVersion = oslAPI_1_1;
        server.SetSSL(true);
        server.HTTP2Options().Enabled = http2;
        server.SetActive(true);
        TH2Session session(server.ListeningBindings().at(0).Port);
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        EXPECT_EQ(session.Transport(), trpRFC6455);
        EXPECT_NE(session.Client.GetALPNProtocol(), "h2");
        session.ExpectEcho("over HTTP/1.1", false);
        EXPECT_EQ(session.Events.Count(std::string("error:") + MsgRFC8441FallBack), http2 ? 1u : 0u)
            << session.Events.Show();
        EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
        EXPECT_EQ(session.Events.Count("connect"), 1u) << session.Events.Show();
        EXPECT_TRUE(session.Client.Disconnect(20000));
        session.Client.SetActive(false);
        server.SetActive(false);
    }
}

}  // namespace
}  // namespace qvt
