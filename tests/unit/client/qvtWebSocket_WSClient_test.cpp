// The client component against a scripted loopback server: the request it
// writes, the answers it refuses, the events and the threads they run in,
// heartbeat time-out, watchdog reconnects, and the steps this build does not
// offer yet.
#include "client/qvtWebSocket_WSClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientFixtures.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "core/qvtWebSocket_Protocol.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TClientEvents;
using test::TRawPeer;
using test::TRawServer;

/// A client aimed at `port` on 127.0.0.1, its events recorded.
struct TClientFixture {
    explicit TClientFixture(std::uint16_t port, TwsNotifyEvent mode = neAsynchronous) {
        Client = std::make_unique<TqvtWebSocketClient>();
        Client->SetHost("127.0.0.1");
        Client->SetPort(port);
        Client->SetNotifyEvents(mode);
        Events.Attach(*Client);
    }
    ~TClientFixture() {
        Client.reset();
        // Events queued before the client went must not outlive the test.
        while (CheckSynchronize()) {
        }
    }
    TClientEvents Events;
    std::unique_ptr<TqvtWebSocketClient> Client;
};

/// Accepts the next connection while serving the main-thread queue, for
/// connects that the main thread itself runs (posted watchdog reconnects).
std::unique_ptr<TRawPeer> AcceptServing(TRawServer& server) {
    const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto peer = server.AcceptPeer(0ms)) return peer;
        CheckSynchronize(5ms);
    }
    return nullptr;
}

TEST(TqvtWSClient, StartsWithTheDocumentedDefaults) {
    TqvtWebSocketClient client;
    EXPECT_EQ(client.NotifyEvents(), neAsynchronous);
    EXPECT_FALSE(client.FreeConnectionOnDestroy());
    EXPECT_EQ(client.Port(), 80);
    EXPECT_EQ(client.ConnectTimeout(), 0);
    EXPECT_EQ(client.ReadTimeout(), -1);
    EXPECT_EQ(client.WriteTimeout(), 0);
    EXPECT_EQ(client.WatchDog().Interval, 10);
    EXPECT_EQ(client.Proxy().Port, 8080);
    EXPECT_TRUE(client.Authentication().URL.Enabled);
    EXPECT_EQ(client.Authentication().Token.AuthName, "Bearer");
    EXPECT_FALSE(client.Options().CleanDisconnect);
    EXPECT_TRUE(client.Options().RaiseDisconnectExceptions);
    EXPECT_EQ(client.Options().Parameters(), "/");
    // Hixie-76 is a server-side draft: the client never offers it.
    EXPECT_FALSE(client.Specifications().Drafts.Hixie76);
    EXPECT_TRUE(client.Specifications().RFC6455);
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(client.Connection(), nullptr);
    client.SetNotifyEvents(neNoSync);
    EXPECT_TRUE(client.FreeConnectionOnDestroy());
}

TEST(TqvtWSClient, URLSetsAddressTransportAndPath) {
    struct TCase {
        const char* URL;
        const char* Host;
        int Port;
        bool TLS;
        bool RFC6455;
        const char* Parameters;
    };
    const TCase cases[] = {
        {"wss://example.org", "example.org", 443, true, true, "/"},
        {"ws://example.org:8080/a/b?x=1", "example.org", 8080, false, true, "/a/b?x=1"},
        {"ws://example.org", "example.org", 80, false, true, "/"},
        {"tcp://10.0.0.1:9000", "10.0.0.1", 9000, false, false, "/"},
        {"tcps://10.0.0.1", "10.0.0.1", 443, true, false, "/"},
        {"http://[::1]:81/p", "::1", 81, false, true, "/p"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.URL);
        TqvtWebSocketClient client;
        client.SetURL(row.URL);
        EXPECT_EQ(client.Host(), row.Host);
        EXPECT_EQ(client.Port(), row.Port);
        EXPECT_EQ(client.TLS(), row.TLS);
        EXPECT_EQ(client.Specifications().RFC6455, row.RFC6455);
        EXPECT_EQ(client.Options().Parameters(), row.Parameters);
    }
}

TEST(TqvtWSClient, URLThatIsNoURLChangesNothing) {
    TqvtWebSocketClient client;
    client.SetURL("ws://first.example:81/x");
    EXPECT_THROW(client.SetURL("ws://bad host:80/"), TqvtWSException);
    EXPECT_EQ(client.Host(), "first.example");
    EXPECT_EQ(client.Port(), 81);
    EXPECT_EQ(client.Options().Parameters(), "/x");
}

TEST(TqvtWSClient, ConnectToAPortWithoutListenerFailsWithItsReason) {
    TClientFixture fixture(test::UnusedPort());
    fixture.Client->SetConnectTimeout(5000);
    EXPECT_FALSE(fixture.Client->Connect(10000));
    const auto failure = fixture.Events.WaitFor("exception:");
    ASSERT_TRUE(failure) << fixture.Events.Show();
    EXPECT_NE(failure->Text.size(), std::string("exception:").size());
    EXPECT_FALSE(fixture.Client->Active());
    EXPECT_EQ(fixture.Client->Connection(), nullptr);
    EXPECT_EQ(fixture.Events.Count("connect"), 0u);
}

TEST(TqvtWSClient, ConnectWithoutTimeOutReturnsAtOnceAndGoesOn) {
    TRawServer server;
    TClientFixture fixture(server.Port());
    EXPECT_FALSE(fixture.Client->Connect(0));
    auto peer = server.AcceptPeer();
    ASSERT_TRUE(peer);
    const auto head = peer->ReadHead();
    ASSERT_TRUE(head);
    peer->Accept(*head);
    ASSERT_TRUE(fixture.Events.WaitFor("connect")) << fixture.Events.Show();
    EXPECT_TRUE(fixture.Client->Connection()->Enabled());
}

// The opening request: path from the URL authentication, Host with the
// port, Origin defaulting to the host, the offer, the credentials.
TEST(TqvtWSClient, RequestCarriesPathHostOriginOfferAndCredentials) {
    struct TCase {
        const char* Name;
        bool Basic;
        bool Token;
        const char* Path;
        std::vector<const char*> Authorization;
    };
    const TCase cases[] = {
        {"URL authentication", false, false, "/qvt/auth/url/ann/secret", {}},
        {"Basic and token", true, true, "/chat", {"Basic YW5uOnNlY3JldA==", "Bearer T0K3N"}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TRawServer server;
        TClientFixture fixture(server.Port());
        auto& client = *fixture.Client;
        client.Options().SetParameters("chat");
        client.Authentication().Enabled = true;
        client.Authentication().User = "ann";
        client.Authentication().Password = "secret";
        client.Authentication().Basic.Enabled = row.Basic;
        client.Authentication().Token.Enabled = row.Token;
        client.Authentication().Token.AuthToken = "T0K3N";
        client.AddProtocolByName("chat.v2");
        client.SetActive(true);
        auto peer = server.AcceptPeer();
        ASSERT_TRUE(peer);
        const auto head = peer->ReadHead();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->substr(0, head->find("\r\n")),
                  std::string("GET ") + row.Path + " HTTP/1.1");
        EXPECT_EQ(TRawPeer::Field(*head, "Host"), "127.0.0.1:" + std::to_string(server.Port()));
        EXPECT_EQ(TRawPeer::Field(*head, "Origin"), "127.0.0.1");
        EXPECT_EQ(TRawPeer::Field(*head, "Upgrade"), "websocket");
        EXPECT_EQ(TRawPeer::Field(*head, "Sec-WebSocket-Version"), "13");
        EXPECT_EQ(TRawPeer::Field(*head, "Sec-WebSocket-Protocol"), "chat.v2");
        EXPECT_EQ(TRawPeer::Field(*head, "Sec-WebSocket-Key").size(), 24u);
        std::vector<std::string> authorization;
        for (std::size_t at = head->find("\r\nAuthorization: "); at != std::string::npos;
             at = head->find("\r\nAuthorization: ", at + 1)) {
            const auto start = at + 17;
            authorization.push_back(head->substr(start, head->find("\r\n", start) - start));
        }
        EXPECT_EQ(authorization,
                  std::vector<std::string>(row.Authorization.begin(), row.Authorization.end()));
    }
}

// Each refused answer is reported through OnException with its reason, the
// connection never raises a connect event and the client drops the socket.
TEST(TqvtWSClient, RefusesWrongAnswersWithTheirReason) {
    struct TCase {
        const char* Name;
        std::function<void(TRawPeer&, const std::string& head)> Answer;
        const char* Expected;
        // Only the row about the time-out waits for it; the others answer at
        // once and keep a generous limit, so that a slow machine does not
        // turn their failure into a time-out.
        std::int32_t ReadTimeout = 20000;
    };
    const TCase cases[] = {
        {"status 200",
         [](TRawPeer& peer, const std::string&) { peer.Write("HTTP/1.1 200 OK\r\n\r\n"); },
         "exception:Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]"},
        {"wrong accept value",
         [](TRawPeer& peer, const std::string&) {
             peer.Write(
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                 "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
         },
         "exception:Handshake Error: Invalid Accept Key"},
        {"subprotocol that was not offered",
         [](TRawPeer& peer, const std::string& head) {
             peer.Accept(head, "Sec-WebSocket-Protocol: chat\r\n");
         },
         "exception:Protocol not supported chat."},
        {"no answer at all", [](TRawPeer&, const std::string&) {},
         "exception:Handshake Error: No answer in time.", 300},
        {"an endless header block",
         [](TRawPeer& peer, const std::string&) {
             peer.Write("HTTP/1.1 101 Switching Protocols\r\n");
             for (int i = 0; i < 2000; ++i)
                 peer.Write("X-Filler: " + std::string(40, 'x') + "\r\n");
         },
         "exception:Handshake Error: Answer header too large."},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TRawServer server;
        TClientFixture fixture(server.Port());
        fixture.Client->SetReadTimeout(row.ReadTimeout);
        fixture.Client->SetActive(true);
        auto peer = server.AcceptPeer();
        ASSERT_TRUE(peer);
        const auto head = peer->ReadHead();
        ASSERT_TRUE(head);
        row.Answer(*peer, *head);
        const auto failure = fixture.Events.WaitFor("exception:");
        ASSERT_TRUE(failure) << fixture.Events.Show();
        EXPECT_EQ(failure->Text, row.Expected) << fixture.Events.Show();
        EXPECT_TRUE(peer->WaitClosed());
        ASSERT_TRUE(fixture.Events.WaitFor("disconnect:")) << fixture.Events.Show();
        EXPECT_EQ(fixture.Events.Count("connect"), 0u);
        EXPECT_EQ(fixture.Client->Connection(), nullptr);
    }
}

// Frames that follow the answer in the same packet are not lost, and the
// client's own frames are masked.
TEST(TqvtWSClient, ReadsFramesBehindTheAnswerAndMasksItsOwn) {
    TRawServer server;
    TClientFixture fixture(server.Port());
    fixture.Client->SetActive(true);
    auto peer = server.AcceptPeer();
    ASSERT_TRUE(peer);
    const auto head = peer->ReadHead();
    ASSERT_TRUE(head);
    peer->Accept(*head, {}, test::ServerText("hello") + test::ServerText("world"));
    ASSERT_TRUE(fixture.Events.WaitFor("message:world")) << fixture.Events.Show();
    const auto all = fixture.Events.All();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].Text, "connect");
    EXPECT_EQ(all[1].Text, "message:hello");

    fixture.Client->WriteData("hi");
    const auto frame = peer->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Opcode(), 1);
    EXPECT_TRUE(frame->Key.has_value());
    EXPECT_EQ(frame->Payload, "hi");
}

// neNoSync runs handlers in the network threads; the two other modes in
// the main thread. The handshake handler runs before the request is
// written, so its edits reach the wire.
TEST(TqvtWSClient, DeliversEventsInTheThreadOfItsNotifyMode) {
    for (const TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TRawServer server;
        TClientFixture fixture(server.Port(), mode);
        auto& events = fixture.Events;
        fixture.Client->OnHandshake = [&events](TqvtWSConnection*,
                                                std::vector<std::string>& headers) {
            headers.push_back("X-Edited: yes");
            events.Add("handshake");
        };
        // Connect from a thread of the client's own, so that "main" means
        // the main thread and not merely the connecting one.
        fixture.Client->Start();
        const auto handshake = events.WaitFor("handshake");
        ASSERT_TRUE(handshake) << events.Show();
        auto peer = server.AcceptPeer();
        ASSERT_TRUE(peer);
        const auto head = peer->ReadHead();
        ASSERT_TRUE(head);
        EXPECT_EQ(TRawPeer::Field(*head, "X-Edited"), "yes");
        peer->Accept(*head, {}, test::ServerText("one"));
        const auto connect = events.WaitFor("connect");
        const auto message = events.WaitFor("message:one");
        ASSERT_TRUE(connect && message) << events.Show();
        const bool main = mode != neNoSync;
        EXPECT_EQ(handshake->InMain, main);
        EXPECT_EQ(connect->InMain, main);
        EXPECT_EQ(message->InMain, main);
        fixture.Client->Stop();
        const auto disconnect = events.WaitFor("disconnect:");
        ASSERT_TRUE(disconnect) << events.Show();
        EXPECT_EQ(disconnect->InMain, main);
    }
}

// A handshake handler cannot smuggle header lines in through a line break:
// the request is refused before anything is written.
TEST(TqvtWSClient, HandshakeEditWithALineBreakIsRefused) {
    TRawServer server;
    TClientFixture fixture(server.Port(), neNoSync);
    fixture.Client->OnHandshake = [](TqvtWSConnection*, std::vector<std::string>& headers) {
        headers.push_back("X-Note: a\r\nX-Injected: b");
    };
    fixture.Client->SetActive(true);
    const auto failure = fixture.Events.WaitFor("error:");
    ASSERT_TRUE(failure) << fixture.Events.Show();
    auto peer = server.AcceptPeer();
    ASSERT_TRUE(peer);
    EXPECT_FALSE(peer->ReadHead(2s));
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_EQ(fixture.Events.Count("connect"), 0u);
}

TEST(TqvtWSClient, ServerCloseIsAnsweredAndItsCodeReported) {
    TRawServer server;
    TClientFixture fixture(server.Port());
    fixture.Client->Options().RaiseDisconnectExceptions = false;
    fixture.Client->Options().CleanDisconnect = true;
    fixture.Client->SetActive(true);
    auto peer = server.AcceptPeer();
    ASSERT_TRUE(peer);
    const auto head = peer->ReadHead();
    ASSERT_TRUE(head);
    peer->Accept(*head, {}, test::WireFrame(0x88, std::string("\x03\xE9going", 7)));
    const auto answer = peer->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Opcode(), 8);
    EXPECT_EQ(answer->Payload.substr(0, 2), std::string("\x03\xE8", 2));
    peer->Close();
    const auto disconnect = fixture.Events.WaitFor("disconnect:");
    ASSERT_TRUE(disconnect) << fixture.Events.Show();
    EXPECT_EQ(disconnect->Text, "disconnect:1001");
    EXPECT_EQ(fixture.Events.Count("exception:"), 0u);
}

// With the default options a text that is not UTF-8, whole or in a later
// fragment, and a close reason that is not UTF-8 end the connection with
// "Invalid UTF8 message"; no message is raised with altered text.
TEST(TqvtWSClient, TextThatIsNotUTF8EndsTheConnectionWithDefaultOptions) {
    struct TRow {
        const char* Name;
        std::string Frames;
    } const rows[] = {
        {"overlong form", test::ServerText("a\xC0\xAF")},
        {"surrogate in a later fragment",
         test::WireFrame(0x01, "ok") + test::WireFrame(0x80, "\xED\xA0\x80")},
        {"close reason", test::WireFrame(0x88, "\x03\xE8\xC0")},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TRawServer server;
        TClientFixture fixture(server.Port());
        fixture.Client->SetActive(true);
        auto peer = server.AcceptPeer();
        ASSERT_TRUE(peer);
        const auto head = peer->ReadHead();
        ASSERT_TRUE(head);
        peer->Accept(*head, {}, row.Frames);
        EXPECT_TRUE(fixture.Events.WaitFor("exception:Invalid UTF8 message"))
            << fixture.Events.Show();
        EXPECT_TRUE(peer->WaitClosed());
        EXPECT_EQ(fixture.Events.Count("message:"), 0u) << fixture.Events.Show();
    }
}

TEST(TqvtWSClient, DeactivatingSendsACloseFrameWhenCleanDisconnect) {
    TRawServer server;
    TClientFixture fixture(server.Port());
    fixture.Client->Options().CleanDisconnect = true;
    ASSERT_FALSE(fixture.Client->Connect(0));
    auto peer = server.AcceptPeer();
    ASSERT_TRUE(peer);
    const auto head = peer->ReadHead();
    ASSERT_TRUE(head);
    peer->Accept(*head);
    ASSERT_TRUE(fixture.Events.WaitFor("connect")) << fixture.Events.Show();
    EXPECT_TRUE(fixture.Client->Disconnect(20000));
    const auto close = peer->ReadFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->Opcode(), 8);
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_TRUE(fixture.Events.WaitFor("disconnect:")) << fixture.Events.Show();
    EXPECT_FALSE(fixture.Client->Active());
}

// A peer that never answers pings is dropped once Timeout seconds have
// passed (counted from the first unanswered ping when Timeout >= Interval,
// from the last one otherwise); a peer that answers them is kept.
TEST(TqvtWSClient, HeartBeatTimeOutDropsASilentPeerOnly) {
    struct TCase {
        const char* Name;
        std::int32_t Interval;
        std::int32_t Timeout;
        bool Answers;
        TwsNotifyEvent Mode;  // neNoSync: the ticks need no main thread
    };
    const TCase cases[] = {
        {"silent, time-out above interval", 1, 2, false, neAsynchronous},
        {"silent, time-out below interval", 2, 1, false, neAsynchronous},
        {"answering", 1, 2, true, neNoSync},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TRawServer server;
        TClientFixture fixture(server.Port(), row.Mode);
        auto& heartBeat = fixture.Client->HeartBeat();
        heartBeat.Enabled = true;
        heartBeat.Interval = row.Interval;
        heartBeat.Timeout = row.Timeout;
        fixture.Client->SetActive(true);
        auto peer = server.AcceptPeer();
        ASSERT_TRUE(peer);
        const auto head = peer->ReadHead();
        ASSERT_TRUE(head);
        peer->Accept(*head);
        ASSERT_TRUE(fixture.Events.WaitFor("connect")) << fixture.Events.Show();
        if (!row.Answers) {
            const auto failure = fixture.Events.WaitFor("exception:");
            ASSERT_TRUE(failure) << fixture.Events.Show();
            EXPECT_EQ(failure->Text, std::string("exception:") + MsgHeartBeatTimeout);
            ASSERT_TRUE(fixture.Events.WaitFor("disconnect:")) << fixture.Events.Show();
            // The heartbeat pinged with a time stamp (yyyymmddhhnnsszzz).
            const auto ping = peer->ReadFrame();
            ASSERT_TRUE(ping);
            EXPECT_EQ(ping->Opcode(), 9);
            EXPECT_EQ(ping->Payload.size(), 17u);
            continue;
        }
        // Four answered pings span twice the time-out: a wrong count would
        // have dropped the connection by then.
        for (int i = 0; i < 4; ++i) {
            const auto ping = peer->ReadFrame();
            ASSERT_TRUE(ping) << fixture.Events.Show();
            ASSERT_EQ(ping->Opcode(), 9);
            peer->Write(test::WireFrame(0x8A, ping->Payload));
        }
        const auto last = peer->ReadFrame();
        ASSERT_TRUE(last) << fixture.Events.Show();
        while (CheckSynchronize()) {
        }
        EXPECT_EQ(fixture.Events.Count("exception:"), 0u) << fixture.Events.Show();
        EXPECT_EQ(fixture.Events.Count("disconnect"), 0u) << fixture.Events.Show();
        ASSERT_NE(fixture.Client->Connection(), nullptr);
        EXPECT_FALSE(fixture.Client->Connection()->Disconnected());
    }
}

TEST(TqvtWSClient, WatchDogReconnectsOnceTheServerIsBack) {
    TClientFixture fixture(0);
    std::uint16_t port = 0;
    {
        TRawServer server;
        port = server.Port();
        fixture.Client->SetPort(port);
        fixture.Client->WatchDog().Enabled = true;
        fixture.Client->WatchDog().Interval = 1;
        fixture.Client->SetActive(true);
        auto peer = server.AcceptPeer();
        ASSERT_TRUE(peer);
        const auto head = peer->ReadHead();
        ASSERT_TRUE(head);
        peer->Accept(*head);
        ASSERT_TRUE(fixture.Events.WaitFor("connect")) << fixture.Events.Show();
    }  // the server goes away
    ASSERT_TRUE(fixture.Events.WaitFor("disconnect:")) << fixture.Events.Show();
    TRawServer again(port);
    auto peer = AcceptServing(again);
    ASSERT_TRUE(peer) << fixture.Events.Show();
    const auto head = peer->ReadHead();
    ASSERT_TRUE(head);
    peer->Accept(*head);
    const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
    while (fixture.Events.Count("connect") < 2 && std::chrono::steady_clock::now() < deadline) {
        CheckSynchronize(5ms);
    }
    EXPECT_EQ(fixture.Events.Count("connect"), 2u) << fixture.Events.Show();
    EXPECT_EQ(fixture.Client->WatchDogAttempts(), 0);
}

// With Attempts set the watchdog gives up: one failed connect plus that
// many reconnects, in every notify mode.
TEST(TqvtWSClient, WatchDogGivesUpAfterItsAttempts) {
    for (const TwsNotifyEvent mode : {neAsynchronous, neNoSync}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TClientFixture fixture(test::UnusedPort(), mode);
        fixture.Client->WatchDog().Enabled = true;
        fixture.Client->WatchDog().Interval = 1;
        fixture.Client->WatchDog().Attempts = 2;
        fixture.Client->SetActive(true);
        const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
        while ((fixture.Events.Count("exception:") < 3 ||
                fixture.Client->WatchDogTimerState().Enabled) &&
               std::chrono::steady_clock::now() < deadline) {
            CheckSynchronize(5ms);
        }
        EXPECT_FALSE(fixture.Client->WatchDogTimerState().Enabled);
        EXPECT_EQ(fixture.Events.Count("exception:"), 3u) << fixture.Events.Show();
        EXPECT_EQ(fixture.Events.Count("connect"), 0u);
    }
}

// The TCP client tunnels through the proxy; the proxy here is the scripted
// server itself, which then also answers the upgrade.
TEST(TqvtWSClient, ConnectsThroughHTTPAndSOCKSProxies) {
    struct TCase {
        const char* Name;
        TwsProxy Type;
        std::function<bool(TRawPeer&)> Tunnel;  // false: the proxy saw no valid request
    };
    const TCase cases[] = {
        {"HTTP CONNECT", pxyHTTP,
         [](TRawPeer& proxy) {
             const auto head = proxy.ReadHead();
             if (!head || head->rfind("CONNECT ws.example:4321 HTTP/1.1\r\n", 0) != 0) {
                 return false;
             }
             proxy.Write("HTTP/1.1 200 Connection established\r\n\r\n");
             return true;
         }},
        {"SOCKS 5, host name given to the proxy", pxySOCKS,
         [](TRawPeer& proxy) {
             // Greeting: version 5 and the methods offered; "no
             // authentication" must be one of them.
             const std::string greeting = proxy.ReadBytes(2);
             if (greeting.size() != 2 || greeting[0] != 5) return false;
             const std::string methods = proxy.ReadBytes(static_cast<std::uint8_t>(greeting[1]));
             if (methods.find('\0') == std::string::npos) return false;
             proxy.Write(std::string("\x05\x00", 2));
             // CONNECT to a domain name (ATYP 3) and port 4321.
             const std::string host = "ws.example";
             const std::string request = std::string("\x05\x01\x00\x03", 4) +
                                         static_cast<char>(host.size()) + host +
                                         std::string("\x10\xE1", 2);
             if (proxy.ReadBytes(request.size()) != request) return false;
             proxy.Write(std::string("\x05\x00\x00\x01\x7F\x00\x00\x01\x10\xE1", 10));
             return true;
         }},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TRawServer proxyServer;
        TClientFixture fixture(4321);
        fixture.Client->SetHost("ws.example");
        fixture.Client->Proxy().Enabled = true;
        fixture.Client->Proxy().ProxyType = row.Type;
        fixture.Client->Proxy().Host = "127.0.0.1";
        fixture.Client->Proxy().Port = proxyServer.Port();
        fixture.Client->SetConnectTimeout(10000);
        std::unique_ptr<TRawPeer> proxy;
        bool tunnelled = false;
        std::thread proxySide([&] {
            proxy = proxyServer.AcceptPeer();
            tunnelled = proxy && row.Tunnel(*proxy);
        });
        fixture.Client->SetActive(true);
        proxySide.join();
        ASSERT_TRUE(tunnelled) << fixture.Events.Show();
        const auto head = proxy->ReadHead();
        ASSERT_TRUE(head);
        EXPECT_EQ(TRawPeer::Field(*head, "Host"), "ws.example:4321");
        proxy->Accept(*head, {}, test::ServerText("through"));
        EXPECT_TRUE(fixture.Events.WaitFor("message:through")) << fixture.Events.Show();
    }
}

// The traffic log records the request that went out.
TEST(TqvtWSClient, TrafficLogRecordsTheRequest) {
    const std::string path = ::testing::TempDir() + "client_traffic.log";
    std::remove(path.c_str());
    TRawServer server;
    {
        TClientFixture fixture(server.Port());
        fixture.Client->LogFile().Enabled = true;
        fixture.Client->LogFile().FileName = path;
        fixture.Client->Throttle().Enabled = true;  // chained in front of the log
        fixture.Client->SetActive(true);
        auto peer = server.AcceptPeer();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->ReadHead());
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::string contents(4096, '\0');
    contents.resize(std::fread(contents.data(), 1, contents.size(), file));
    std::fclose(file);
    EXPECT_NE(contents.find("Upgrade: websocket"), std::string::npos) << contents;
    // Line breaks of the traffic are logged as they went, not as markers.
    EXPECT_NE(contents.find("Upgrade: websocket\r\n"), std::string::npos) << contents;
    EXPECT_EQ(contents.find("<EOL>"), std::string::npos) << contents;
}

TEST(TqvtWSClient, RawTCPTransportIsEnabledWithoutHandshake) {
    TRawServer server;
    TClientFixture fixture(server.Port());
    fixture.Client->SetURL("tcp://127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_TRUE(fixture.Client->Connect(20000));
    auto peer = server.AcceptPeer();
    ASSERT_TRUE(peer);
    fixture.Client->WriteData("raw bytes");
    EXPECT_FALSE(peer->ReadHead(200ms));  // no request head: the bytes are as sent
}

// A handler in the read thread that reconnects at once: the new connection
// must not be disturbed by what the old read thread still does.
TEST(TqvtWSClient, ReconnectFromTheDisconnectHandlerKeepsTheNewConnection) {
    TRawServer server;
    TClientFixture fixture(server.Port(), neNoSync);
    auto* client = fixture.Client.get();
    std::atomic<int> disconnects{0};
    fixture.Client->OnDisconnect = [&](TqvtWSConnection*, std::int32_t) {
        fixture.Events.Add("disconnect");
        if (disconnects.fetch_add(1) == 0) client->SetActive(true);
    };
    fixture.Client->SetActive(true);
    auto first = server.AcceptPeer();
    ASSERT_TRUE(first);
    const auto firstHead = first->ReadHead();
    ASSERT_TRUE(firstHead);
    first->Accept(*firstHead);
    ASSERT_TRUE(fixture.Events.WaitFor("connect"));
    first->Close();
    auto second = server.AcceptPeer();
    ASSERT_TRUE(second) << fixture.Events.Show();
    const auto secondHead = second->ReadHead();
    ASSERT_TRUE(secondHead);
    second->Accept(*secondHead, {}, test::ServerText("still here"));
    ASSERT_TRUE(fixture.Events.WaitFor("message:still here")) << fixture.Events.Show();
    fixture.Client->WriteData("and writing");
    const auto frame = second->ReadFrame();
    ASSERT_TRUE(frame) << fixture.Events.Show();
    EXPECT_EQ(frame->Payload, "and writing");
    EXPECT_EQ(disconnects.load(), 1) << fixture.Events.Show();
    EXPECT_EQ(fixture.Events.Count("connect"), 2u);
}

// A large message grows the read buffers; however the connection ends, they
// go back then, not when a later connect or the client's end frees the
// connection. The idle release is put out of reach, so only the end can
// give them back.
TEST(TqvtWSClient, DisconnectGivesTheReadBuffersBack) {
    constexpr std::size_t Large = std::size_t{8} << 20;
    struct TRow {
        const char* Name;
        std::function<void(TqvtWebSocketClient&, TRawPeer&)> End;
    } const rows[] = {
        {"the server closes the socket",
         [](TqvtWebSocketClient&, TRawPeer& peer) { peer.Close(); }},
        {"the server sends a close frame",
         [](TqvtWebSocketClient&, TRawPeer& peer) {
             peer.Write(test::WireFrame(0x88, std::string("\x03\xE8", 2)));
         }},
        {"the client deactivates",
         [](TqvtWebSocketClient& client, TRawPeer&) { client.SetActive(false); }},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TRawServer server;
        TClientFixture fixture(server.Port(), neNoSync);
        std::atomic<std::size_t> received{0};
        fixture.Client->OnConnect = [&](TqvtWSConnection* c) {
            // The read thread, before the connection reads a message.
            dynamic_cast<TqvtWSConnection_Base_Indy&>(*c).SetIdleReleaseDelay(3600 * 1000);
            fixture.Events.Add("connect");
        };
        fixture.Client->OnBinary = [&](TqvtWSConnection*, const std::string& data) {
            received = data.size();
        };
        fixture.Client->SetActive(true);
        auto peer = server.AcceptPeer();
        ASSERT_TRUE(peer);
        const auto head = peer->ReadHead();
        ASSERT_TRUE(head);
        peer->Accept(*head, {}, test::WireFrame(0x82, std::string(Large, 'b')));
        ASSERT_TRUE(fixture.Events.WaitFor("connect")) << fixture.Events.Show();
        const auto connection = fixture.Client->Connection();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(test::WaitUntil([&] { return received.load() == Large; }));

        row.End(*fixture.Client, *peer);
        ASSERT_TRUE(fixture.Events.WaitFor("disconnect:")) << fixture.Events.Show();
        // Measured once the read thread has ended.
        const auto client = fixture.Client->TCPClient();
        ASSERT_TRUE(client);
        if (const auto thread = client->ReadThread()) thread->WaitFor();
        EXPECT_LT(connection->ReadBuffersCapacity(), 64 * 1024u);
    }
}

TEST(TqvtWSClient, DestroyedWhileConnectedEndsQuietly) {
    TRawServer server;
    auto fixture = std::make_unique<TClientFixture>(server.Port(), neNoSync);
    fixture->Client->SetActive(true);
    auto peer = server.AcceptPeer();
    ASSERT_TRUE(peer);
    const auto head = peer->ReadHead();
    ASSERT_TRUE(head);
    peer->Accept(*head);
    ASSERT_TRUE(fixture->Events.WaitFor("connect"));
    fixture->Client.reset();
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_EQ(fixture->Events.Count("disconnect"), 0u);
}

}  // namespace
}  // namespace qvt
