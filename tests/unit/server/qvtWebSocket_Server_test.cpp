// The server component over loopback sockets, under both schedulers: the
// handshake replies byte for byte, the refusal of bad first requests, the
// broadcast filters, writes and pings by identity, and the lifecycle.
#include "server/qvtWebSocket_Server.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ServerClient.h"
#include "core/qvtWebSocket_Helpers.h"

namespace qvt {
namespace {

using test::TRawClient;

class TServerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        FServer = std::make_unique<TqvtWebSocketServer>();
        FServer->SetNotifyEvents(neNoSync);
        // Port 0 in the binding and as the default: the system picks one.
        FServer->SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        FServer->SetPort(0);
        FServer->SetThreadPool(GetParam());
        FServer->Options().CleanDisconnect = true;
        FEvents.Attach(*FServer);
    }

    void Listen() {
        FServer->SetActive(true);
        FPort = FServer->ListeningBindings().at(0).Port;
    }

    /// A client past its handshake, and the GUID of its server connection.
    std::unique_ptr<TRawClient> Upgrade(std::string* guid = nullptr) {
        const std::size_t before = FEvents.Connects().size();
        auto client = std::make_unique<TRawClient>(FPort);
        EXPECT_TRUE(client->Send(test::UpgradeRequest()));
        const auto head = client->ReadHead();
        EXPECT_TRUE(head && head->rfind("HTTP/1.1 101 ", 0) == 0) << head.value_or("(closed)");
        const auto connects = FEvents.WaitConnects(before + 1);
        EXPECT_EQ(connects.size(), before + 1);
        if (guid && !connects.empty()) *guid = connects.back();
        return client;
    }

    /// Two clients past their handshake, with their server connections.
    struct TConnectionPair {
        std::unique_ptr<TRawClient> ClientOne, ClientTwo;
        std::shared_ptr<TqvtWSConnectionServer> One, Two;
    };
    TConnectionPair UpgradePair() {
        TConnectionPair pair;
        std::string first;
        std::string second;
        pair.ClientOne = Upgrade(&first);
        pair.ClientTwo = Upgrade(&second);
        pair.One = FServer->GetConnectionByGuid(first);
        pair.Two = FServer->GetConnectionByGuid(second);
        return pair;
    }

    test::TEventRecorder FEvents;  // outlives the server, whose threads record into it
    std::unique_ptr<TqvtWebSocketServer> FServer;
    std::uint16_t FPort = 0;
};

INSTANTIATE_TEST_SUITE_P(Schedulers, TServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThreadPool" : "Thread"; });

TEST_P(TServerTest, AnswersAnUpgradeInOneExactReply) {
    FServer->RegisterProtocol("chat");
    Listen();
    TRawClient client(FPort);
    ASSERT_TRUE(client.Send(test::UpgradeRequest("/room", "Sec-WebSocket-Protocol: x, chat\r\n")));
    EXPECT_EQ(client.ReadHead().value_or("(closed)"),
              std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Protocol: chat\r\n"
                          "Sec-WebSocket-Accept: ") +
                  test::SampleAccept + "\r\nServer: Teslowen 4.4.6\r\n\r\n");
    const auto guid = FEvents.WaitConnects(1).at(0);
    const auto connection = FServer->GetConnectionByGuid(guid);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->Protocol(), "chat");
    EXPECT_EQ(connection->URL(), "/room");
    // The parsed request and the answer stay the connection's after the
    // handshake, for the application to read.
    auto* server = dynamic_cast<TqvtWSConnectionServer*>(connection.get());
    ASSERT_NE(server, nullptr);
    ASSERT_NE(server->Handshake(), nullptr);
    EXPECT_EQ(server->Handshake()->FGet, "/room");
    EXPECT_NE(std::find(server->HeadersResponse().begin(), server->HeadersResponse().end(),
                        "Sec-WebSocket-Protocol: chat"),
              server->HeadersResponse().end());
    EXPECT_EQ(server->HeadersRequest().at(0), "GET /room HTTP/1.1");
    EXPECT_EQ(server->Handshake()->FProtocols, "x, chat");
}

TEST_P(TServerTest, OnHandshakeLinesArePartOfTheSingleReply) {
    FServer->OnHandshake = [](TqvtWSConnection*, std::vector<std::string>& headers) {
        headers.emplace_back("X-Extra: 1");
    };
    Listen();
    TRawClient client(FPort);
    ASSERT_TRUE(client.Send(test::UpgradeRequest()));
    const auto head = client.ReadHead().value_or("(closed)");
    EXPECT_NE(head.find("\r\nServer: Teslowen 4.4.6\r\nX-Extra: 1\r\n\r\n"), std::string::npos)
        << head;
}

// The request is complete at its empty line, however its bytes arrive.
TEST_P(TServerTest, ARequestInSeveralSegmentsIsOneRequest) {
    Listen();
    const std::string request = test::UpgradeRequest();
    for (const std::size_t cut : {std::size_t{1}, std::size_t{20}, request.size() - 1}) {
        SCOPED_TRACE(cut);
        TRawClient client(FPort);
        ASSERT_TRUE(client.Send(request.substr(0, cut)));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // separate segments
        ASSERT_TRUE(client.Send(request.substr(cut)));
        const auto head = client.ReadHead();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0U);
    }
    EXPECT_TRUE(FEvents.Errors().empty());
}

TEST_P(TServerTest, AnswersAHixie76Request) {
    Listen();
    TRawClient client(FPort);
    ASSERT_TRUE(client.Send(
        "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
        "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U"));
    EXPECT_EQ(client.ReadHead().value_or("(closed)"),
              "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Origin: http://example.com\r\n"
              "Sec-WebSocket-Location: ws://example.com/demo\r\nSec-WebSocket-Protocol: *\r\n"
              "Server: Teslowen 4.4.6\r\n\r\n");
    EXPECT_EQ(client.ReadExactly(16).value_or("(closed)"), "8jKS'y:G*Co,Wxa-");
    const auto connection = FServer->GetConnectionByGuid(FEvents.WaitConnects(1).at(0));
    // The third key came after the lines: the parsed request keeps it.
    auto* server = dynamic_cast<TqvtWSConnectionServer*>(connection.get());
    ASSERT_NE(server, nullptr);
    ASSERT_NE(server->Handshake(), nullptr);
    EXPECT_EQ(server->Handshake()->FKey3, "5E6E3A64735B3455");
    ASSERT_TRUE(client.Send(std::string("\x00hixie\xff", 7)));
    EXPECT_EQ(FEvents.WaitMessages(1).at(0), "hixie");
}

// Every refused first request ends with an error event and the socket closed,
// without an answer but for an HTTP request nothing takes (404); no connect
// event is raised.
TEST_P(TServerTest, RefusedRequestsAreClosedWithAnErrorEvent) {
    struct TCase {
        const char* Name;
        std::string Request;
        bool CloseAfterSend;
        const char* Error;
        const char* Answer = "";  // all the peer receives before the close
    };
    const TCase cases[] = {
        {"HTTP/1.0 upgrade",
         "GET / HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: x\r\n\r\n",
         false, "Error Decoding Header: GET"},
        {"subprotocol not registered",
         test::UpgradeRequest("/", "Sec-WebSocket-Protocol: nope\r\n"), false,
         "Error Protocol: nope\n not supported."},
        {"origin not allowed", test::UpgradeRequest("/", "Origin: http://evil.example\r\n"), false,
         "Origin http://evil.example not allowed"},
        // No request line begins so: offered to OnUnknownProtocol, which refuses.
        {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 11), false,
         "Request not supported."},
        // An HTTP request that nothing takes gets the status an HTTP/2 stream gets.
        {"no kind the server knows", "PUT /index HTTP/1.1\r\nHost: x\r\n\r\n", false,
         "Not Found: PUT /index HTTP/1.1", "HTTP/1.1 404 Not Found\r\n\r\n"},
        {"1 MB request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", false,
         "Request header block too large."},
        {"half a request, then the client leaves", "GET / HTTP/1.1\r\nHost: x\r\n", true,
         "Connection closed before the request was complete."},
        {"slowloris", "GET / HTTP/1.1\r\nHo", false, "Request not complete in time."},
        {"a client that says nothing", "", false, "Request not complete in time."},
    };
    FServer->SecurityOptions().OriginsAllowed = "http://good.*";
    Listen();
    std::size_t errors = 0;
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        // The last rows never complete: a short limit ends them sooner. The
        // rows before keep the default, so that no load can make them late.
        if (std::string_view(row.Error) == "Request not complete in time.") {
            FServer->SetRequestTimeOut(300);
        }
        TRawClient client(FPort);
        static_cast<void>(client.Send(row.Request));  // the server may close while we send
        if (row.CloseAfterSend) client.ShutdownWrite();
        EXPECT_EQ(client.ReadToClose().value_or("(still open)"), row.Answer);
        const auto seen = FEvents.WaitErrors(++errors);
        ASSERT_EQ(seen.size(), errors);
        EXPECT_EQ(seen.back(), row.Error);
    }
    EXPECT_TRUE(FEvents.Connects().empty());
}

// A specification switched off: the answer went out, then the connection is
// dropped; it was never announced, so it raises neither connect nor disconnect.
TEST_P(TServerTest, ASpecificationSwitchedOffDropsTheConnectionSilently) {
    FServer->Specifications().RFC6455 = false;
    Listen();
    TRawClient client(FPort);
    ASSERT_TRUE(client.Send(test::UpgradeRequest()));
    ASSERT_TRUE(client.ReadHead());
    EXPECT_EQ(client.ReadToClose().value_or("(still open)"), "");
    FServer->SetActive(false);  // every connection thread has ended
    EXPECT_TRUE(FEvents.Connects().empty());
    EXPECT_TRUE(FEvents.Disconnects().empty());
}

TEST_P(TServerTest, OnTCPConnectRefusingClosesWithAnError) {
    FServer->OnTCPConnect = [](TqvtWSConnection*, bool& accept) { accept = false; };
    Listen();
    TRawClient client(FPort);
    EXPECT_EQ(client.ReadToClose().value_or("(still open)"), "");
    EXPECT_EQ(FEvents.WaitErrors(1).at(0), "Connection rejected by server.");
}

TEST_P(TServerTest, AnUnmaskedClientFrameIsClosedWith1002) {
    Listen();
    auto client = Upgrade();
    ASSERT_TRUE(client->Send(test::WireFrame(0x81, "a")));
    const auto frame = client->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Opcode(), 8);
    EXPECT_EQ(frame->Payload, std::string("\x03\xea", 2));
    EXPECT_TRUE(client->ReadToClose());
    EXPECT_EQ(FEvents.WaitErrors(1).at(0), "Message is not masked");
    EXPECT_EQ(FEvents.WaitDisconnects(1).size(), 1U);
}

TEST_P(TServerTest, MessagesBothWaysAndWritesByGuid) {
    Listen();
    std::string guid;
    auto client = Upgrade(&guid);
    ASSERT_TRUE(client->Send(test::ClientFrame(0x81, "hello")));
    EXPECT_EQ(FEvents.WaitMessages(1).at(0), "hello");

    EXPECT_TRUE(FServer->WriteData(guid, "text back"));
    const std::string bytes = "\x01\x02\x03";
    EXPECT_TRUE(FServer->WriteData(guid, AsBytes(bytes), 0, stmNone));
    const auto text = client->ReadFrame();
    const auto binary = client->ReadFrame();
    ASSERT_TRUE(text && binary);
    EXPECT_EQ(text->First, 0x81);
    EXPECT_EQ(text->Payload, "text back");
    EXPECT_EQ(binary->First, 0x82);
    EXPECT_EQ(binary->Payload, bytes);

    EXPECT_FALSE(FServer->WriteData("0123456789ABCDEF0123456789ABCDEF", "lost"));
    EXPECT_EQ(FServer->GetConnectionByGuid("nope"), nullptr);
}

// Queue levels set on one connection alone (not on the server): what it
// writes waits in its queue, and its own thread sends it, whether a handler
// wrote it or another thread did.
TEST_P(TServerTest, QueueLevelsOfOneConnectionAreFlushed) {
    const auto record = FServer->OnMessage;
    FServer->OnMessage = [record](TqvtWSConnection* connection, const std::string& text) {
        if (text == "queue") {
            connection->QueueOptions().Text.Level = qmLevel1;
            connection->WriteData("queued in a handler", 0);
        }
        record(connection, text);
    };
    Listen();
    std::string guid;
    auto client = Upgrade(&guid);
    ASSERT_TRUE(client->Send(test::ClientFrame(0x81, "queue")));
    const auto first = client->ReadFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Payload, "queued in a handler");
    EXPECT_TRUE(FServer->WriteData(guid, "queued by the test"));
    const auto second = client->ReadFrame();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Payload, "queued by the test");
}

// Posts from several clients at once to one connection: each message is
// delivered once, none lost, while the connection also reads its own.
TEST_P(TServerTest, ConcurrentXHRPostsToOneConnectionDeliverEachMessageOnce) {
    Listen();
    std::string guid;
    auto target = Upgrade(&guid);
    constexpr int Posters = 6;
    constexpr int PerPoster = 60;
    std::vector<std::thread> posters;
    for (int p = 0; p < Posters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < PerPoster; ++i) {
                const std::string body = "post " + std::to_string(p) + "." + std::to_string(i);
                TRawClient poster(FPort);
                EXPECT_TRUE(poster.Send("POST /qvt/xhr/" + guid +
                                        " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
                EXPECT_TRUE(poster.ReadHead());
            }
        });
    }
    for (int i = 0; i < PerPoster; ++i)
        ASSERT_TRUE(target->Send(test::ClientFrame(0x81, "own " + std::to_string(i))));
    for (auto& poster : posters)
        poster.join();
    const std::size_t total = Posters * PerPoster + PerPoster;
    const auto received = FEvents.WaitMessages(total);
    std::multiset<std::string> got(received.begin(), received.end());
    std::multiset<std::string> expected;
    for (int p = 0; p < Posters; ++p)
        for (int i = 0; i < PerPoster; ++i)
            expected.insert("post " + std::to_string(p) + "." + std::to_string(i));
    for (int i = 0; i < PerPoster; ++i)
        expected.insert("own " + std::to_string(i));
    EXPECT_EQ(received.size(), total);
    EXPECT_TRUE(got == expected);
}

// The server's handlers exist once: its connections share them.
TEST_P(TServerTest, ConnectionsShareTheServersHandlers) {
    Listen();
    const auto pair = UpgradePair();
    const auto& one = pair.One;
    const auto& two = pair.Two;
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(one->OnMessage && one->OnMessage.SharesWith(two->OnMessage));
    EXPECT_TRUE(one->OnBinary && one->OnBinary.SharesWith(two->OnBinary));
    EXPECT_TRUE(one->OnUpdate && one->OnUpdate.SharesWith(two->OnUpdate));
    EXPECT_TRUE(one->OnFragmented && one->OnFragmented.SharesWith(two->OnFragmented));
}

// Connections that negotiated no extension share the server's settings; one
// that changes its own gets a copy of them and the others keep sharing.
TEST_P(TServerTest, ConnectionsShareTheExtensionSettingsUntilOneChangesItsOwn) {
    FServer->Extensions().DeflateFrame().SetWindowBits(11);
    Listen();
    const auto pair = UpgradePair();
    const auto& one = pair.One;
    const auto& two = pair.Two;
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->OwnExtensions(), nullptr);
    EXPECT_EQ(&one->ExtensionSettings(), &two->ExtensionSettings());
    EXPECT_EQ(one->ExtensionSettings().DeflateFrame().WindowBits(), 11);

    one->Extensions().DeflateFrame().SetWindowBits(9);
    ASSERT_NE(one->OwnExtensions(), nullptr);
    EXPECT_EQ(one->ExtensionSettings().DeflateFrame().WindowBits(), 9);
    EXPECT_EQ(two->OwnExtensions(), nullptr);
    EXPECT_EQ(two->ExtensionSettings().DeflateFrame().WindowBits(), 11);
}

// A server-initiated close: the close frame, and once the peer has answered
// it the server closes the socket (it does not wait for the peer to do so).
TEST_P(TServerTest, ServerCloseEndsTheSocketOnceThePeerAnswers) {
    Listen();
    std::string guid;
    auto client = Upgrade(&guid);
    FServer->GetConnectionByGuid(guid)->Close(4001);
    const auto frame = client->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->First, 0x88);
    EXPECT_EQ(frame->Payload, std::string("\x0f\xa1", 2));
    ASSERT_TRUE(client->Send(test::ClientFrame(0x88, std::string("\x0f\xa1", 2))));
    EXPECT_EQ(client->ReadToClose().value_or("(still open)"), "");
    EXPECT_EQ(FEvents.WaitDisconnects(1).size(), 1U);
}

// Each row broadcasts, then every client gets a sentinel by GUID: a client the
// broadcast should reach reads the broadcast first, the others the sentinel.
TEST_P(TServerTest, BroadcastReachesExactlyTheConnectionsThatPassTheFilters) {
    Listen();
    std::string guids[3];
    std::unique_ptr<TRawClient> clients[3];
    for (int i = 0; i < 3; ++i)
        clients[i] = Upgrade(&guids[i]);
    FServer->GetConnectionByGuid(guids[1])->DoSubscribe("news");
    const auto lower = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    struct TCase {
        const char* Name;
        std::string Channel, Protocol, Exclude, Include;
        std::set<int> Reached;
    };
    const TCase cases[] = {
        {"everyone", "", "", "", "", {0, 1, 2}},
        {"exclude one", "", "", guids[0], "", {1, 2}},
        {"include two, any letter case", "", "", "", lower(guids[0]) + "," + guids[2], {0, 2}},
        {"excluded and included", "", "", guids[1], guids[1], {}},
        {"channel", "news", "", "", "", {1}},
        {"a subprotocol nobody negotiated", "", "chat", "", "", {}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        FServer->Broadcast(std::string("to ") + row.Name, row.Channel, row.Protocol, row.Exclude,
                           row.Include);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(FServer->WriteData(guids[i], "sentinel"));
            const auto first = clients[i]->ReadFrame();
            ASSERT_TRUE(first);
            if (row.Reached.count(i) != 0) {
                EXPECT_EQ(first->Payload, std::string("to ") + row.Name) << "client " << i;
                const auto second = clients[i]->ReadFrame();
                ASSERT_TRUE(second);
                EXPECT_EQ(second->Payload, "sentinel");
            } else {
                EXPECT_EQ(first->Payload, "sentinel") << "client " << i;
            }
        }
    }
    const std::string data(70000, '\x5a');
    FServer->Broadcast(AsBytes(data), "", "", "", "", 0, stmNone);
    for (auto& client : clients) {
        const auto frame = client->ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->First, 0x82);
        EXPECT_EQ(frame->Payload, data);
    }
}

TEST_P(TServerTest, PingReachesEveryConnection) {
    Listen();
    auto a = Upgrade();
    auto b = Upgrade();
    FServer->Ping("abc");
    for (auto* client : {a.get(), b.get()}) {
        const auto frame = client->ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->First, 0x89);
        EXPECT_EQ(frame->Payload, "abc");
    }
    FServer->Ping("");
    const auto stamp = a->ReadFrame();
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->Payload.size(), 17U);
    EXPECT_EQ(stamp->Payload.find_first_not_of("0123456789"), std::string::npos);
}

TEST_P(TServerTest, DisconnectAllDropsEveryConnectionWithoutACloseFrame) {
    Listen();
    auto a = Upgrade();
    auto b = Upgrade();
    FServer->DisconnectAll();
    EXPECT_EQ(a->ReadToClose().value_or("(still open)"), "");
    EXPECT_EQ(b->ReadToClose().value_or("(still open)"), "");
    EXPECT_EQ(FEvents.WaitDisconnects(2).size(), 2U);
    EXPECT_TRUE(FServer->Active());
}

TEST_P(TServerTest, DestructionRaisesNoEvents) {
    Listen();
    auto client = Upgrade();
    FServer.reset();
    EXPECT_TRUE(client->ReadToClose());
    EXPECT_TRUE(FEvents.Disconnects().empty());
}

// Starting and stopping again and again leaves no thread and no descriptor.
TEST_P(TServerTest, StopStartAndReStartLeaveThreadAndDescriptorCountsAsBefore) {
    const std::size_t threads = test::ProcessThreadCount();
    const std::size_t descriptors = test::ProcessDescriptorCount();
    for (int round = 0; round < 3; ++round) {
        Listen();
        auto client = Upgrade();
        FServer->SetActive(false);
        EXPECT_TRUE(client->ReadToClose());
    }
    std::atomic<int> startups{0};
    FServer->OnStartup = [&](TqvtWSServer_Indy_Base*) { ++startups; };
    FServer->Start();
    ASSERT_TRUE(test::WaitUntil([&] { return startups == 1 && FServer->Active(); }));
    FPort = FServer->ListeningBindings().at(0).Port;
    auto client = Upgrade();
    FServer->ReStart();
    // The restart drops the connection, then listens again (on a new port).
    EXPECT_TRUE(client->ReadToClose());
    ASSERT_TRUE(test::WaitUntil([&] { return startups == 2 && FServer->Active(); }));
    FPort = FServer->ListeningBindings().at(0).Port;
    client = Upgrade();
    FServer->Stop();
    ASSERT_TRUE(test::WaitUntil([&] { return !FServer->Active(); }));
    client.reset();
    EXPECT_TRUE(test::WaitUntil([&] {
        return test::ProcessThreadCount() == threads &&
               test::ProcessDescriptorCount() == descriptors;
    })) << test::ProcessThreadCount()
        << " threads, " << test::ProcessDescriptorCount() << " descriptors";
}

TEST_P(TServerTest, LogFileRecordsTheTrafficAndIsClosedAtStop) {
    const std::string path =
        ::testing::TempDir() + "qvt_server_log_" + (GetParam() ? "pool" : "thread") + ".txt";
    std::remove(path.c_str());
    FServer->LogFile().Enabled = true;
    FServer->LogFile().FileName = path;
    FServer->Throttle() = {1 << 20, true};  // a throttle ahead of the log passes bytes on
    Listen();
    {
        auto client = Upgrade();
        ASSERT_TRUE(client->Send(test::ClientFrame(0x81, "logged")));
        EXPECT_EQ(FEvents.WaitMessages(1).at(0), "logged");
    }
    FServer->SetActive(false);
    std::ifstream file(path, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("Upgrade: websocket"), std::string::npos);
    EXPECT_NE(log.find(" Sent "), std::string::npos) << log;
    // Line breaks of the traffic are logged as they went, not as markers.
    EXPECT_NE(log.find("HTTP/1.1 101 "), std::string::npos) << log;
    EXPECT_NE(log.find("Upgrade: websocket\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("<EOL>"), std::string::npos) << log;
    std::remove(path.c_str());
}

// While loading the getter answers the stored value; afterwards whether the
// pool scheduler is installed, which `Loaded` brings in line with it.
TEST(TqvtWebSocketServer, GetThreadPoolTellsWhetherThePoolServes) {
    struct TRow {
        const char* Name;
        bool Loading;
        bool Set;
        bool WhileLoading;
        bool Afterwards;
    } const rows[] = {
        {"set on", false, true, true, true},
        {"set off", false, false, false, false},
        {"set on while loading", true, true, true, true},
        {"set off while loading", true, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtWebSocketServer server;
        if (row.Loading) server.BeginLoading();
        server.SetThreadPool(row.Set);
        EXPECT_EQ(server.GetThreadPool(), row.WhileLoading);
        if (row.Loading) server.Loaded();
        EXPECT_EQ(server.GetThreadPool(), row.Afterwards);
        EXPECT_EQ(server.ThreadPool(), row.Afterwards);
    }
}

TEST(TqvtWebSocketServer, APortInUseFailsTheActivation) {
    TqvtWebSocketServer first;
    first.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
    first.SetPort(0);
    first.SetActive(true);
    TqvtWebSocketServer second;
    second.SetBindings({{"127.0.0.1", first.ListeningBindings().at(0).Port, TqvtIPVersion::IPv4}});
    EXPECT_ANY_THROW(second.SetActive(true));
    EXPECT_FALSE(second.Active());
}

/// How many of the process's descriptors are open on `path`.
std::size_t DescriptorsOpenOn(const std::string& path) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == std::filesystem::path(path)) ++count;
    }
    return count;
}

// A failed activation closes the traffic log it opened.
TEST(TqvtWebSocketServer, APortInUseLeavesNoLogFileOpen) {
    const std::string path = ::testing::TempDir() + "qvt_server_log_port_in_use.txt";
    std::remove(path.c_str());
    TqvtWebSocketServer first;
    first.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
    first.SetPort(0);
    first.SetActive(true);
    TqvtWebSocketServer second;
    second.SetBindings({{"127.0.0.1", first.ListeningBindings().at(0).Port, TqvtIPVersion::IPv4}});
    second.LogFile().Enabled = true;
    second.LogFile().FileName = path;
    EXPECT_ANY_THROW(second.SetActive(true));
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(DescriptorsOpenOn(std::filesystem::weakly_canonical(path).string()), 0u);
    std::remove(path.c_str());
}

/// Ends the test program when the scope is not left within `bound`: a hang
/// becomes a failure that says what hung instead of a stuck test.
class THangLimit {
public:
    THangLimit(std::chrono::seconds bound, std::string what) {
        FThread = std::thread([this, bound, what = std::move(what)] {
            std::unique_lock lock(FLock);
            if (!FLeft.wait_for(lock, bound, [this] { return FDone; })) {
                std::fprintf(stderr, "hung: %s\n", what.c_str());
                std::abort();
            }
        });
    }
    ~THangLimit() {
        {
            std::lock_guard guard(FLock);
            FDone = true;
        }
        FLeft.notify_all();
        FThread.join();
    }
    THangLimit(const THangLimit&) = delete;
    THangLimit& operator=(const THangLimit&) = delete;

private:
    std::mutex FLock;
    std::condition_variable FLeft;
    bool FDone = false;
    std::thread FThread;
};

/// Serves the main-thread queue until `done()` holds or the bound passes.
template <class TDone>
bool ServeUntil(TDone done) {
    const auto deadline = std::chrono::steady_clock::now() + test::ServerWaitBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        CheckSynchronize(std::chrono::milliseconds(5));
    }
    return true;
}

// The main thread stops the server, or stops and at once destroys it, with
// a connection open. In neSynchronous mode that connection's thread waits for
// the main thread to deliver its disconnect: the main thread keeps serving
// its queue while it waits for the server's threads.
TEST(TqvtWebSocketServer, StopsFromTheMainThreadWithAConnectionOpenInEveryNotifyMode) {
    for (const TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
        for (const bool destroy : {false, true}) {
            for (const bool pool : {false, true}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(mode)) +
                             (destroy ? " stop and destroy" : " set inactive") +
                             (pool ? " pool" : " thread"));
                std::atomic<int> connects{0};
                std::atomic<int> disconnects{0};
                auto server = std::make_unique<TqvtWebSocketServer>();
                server->SetNotifyEvents(mode);
                server->SetThreadPool(pool);
                server->SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
                server->SetPort(0);
                server->OnConnect = [&](TqvtWSConnection*) { ++connects; };
                server->OnDisconnect = [&](TqvtWSConnection*, std::int32_t) { ++disconnects; };
                server->SetActive(true);
                TRawClient client(server->ListeningBindings().at(0).Port);
                ASSERT_TRUE(client.Send(test::UpgradeRequest()));
                const auto head = client.ReadHead();
                ASSERT_TRUE(head && head->rfind("HTTP/1.1 101 ", 0) == 0);
                ASSERT_TRUE(ServeUntil([&] { return connects == 1; }));
                {
                    const THangLimit limit(std::chrono::seconds(60), "the stop of the server");
                    if (destroy) {
                        server->Stop();
                        server.reset();
                    } else {
                        server->SetActive(false);
                        EXPECT_FALSE(server->Active());
                    }
                }
                if (!destroy) {
                    EXPECT_TRUE(ServeUntil([&] { return disconnects == 1; }));
                    server.reset();
                }
                while (CheckSynchronize()) {
                }
            }
        }
    }
}

// A server thread runs its command in the calling thread's stead: start,
// stop and restart change the server's state; a failure reaches OnException.
TEST(TServerThread, RunsItsMethodWordAndReportsAFailure) {
    TqvtWebSocketServer server;
    server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
    server.SetPort(0);
    TqvtWSComponent_Server_Indy& base = server;  // the component's base keeps the limit
    EXPECT_FALSE(base.Throttle().Enabled);
    struct TRow {
        TqvtThreadCommand Method;
        bool Active;
    } const rows[] = {{TqvtThreadCommand::Start, true},
                      {TqvtThreadCommand::Restart, true},
                      {TqvtThreadCommand::Stop, false},
                      {TqvtThreadCommand::Restart, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.Method));
        TServerThread(server, row.Method).Execute();
        EXPECT_EQ(server.Active(), row.Active);
    }
    std::vector<std::string> errors;
    TqvtWebSocketServer second;
    second.SetNotifyEvents(neNoSync);
    second.OnException = [&](TqvtWSConnection*, const std::exception& e) {
        errors.emplace_back(e.what());
    };
    second.SetBindings({{"127.0.0.1", server.ListeningBindings().at(0).Port, TqvtIPVersion::IPv4}});
    TServerThread(second, TqvtThreadCommand::Start).Execute();
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(errors.size(), 1u);
    server.SetActive(false);
}

}  // namespace
}  // namespace qvt
