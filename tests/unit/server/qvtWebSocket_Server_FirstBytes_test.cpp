// What a connection's first bytes make of it, over loopback under both
// schedulers: bytes that cannot begin an HTTP request line go to
// `OnUnknownProtocol` whole (a raw TCP peer), while anything that starts
// like HTTP stays with the strict request reader; and the path of the first
// request is the connection's URL, also without a handshake.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServerClient.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/qvtWebSocket_ProtocolServer.h"
#include "server/qvtWebSocket_Server.h"
#include "support/ServerSetup.h"

namespace qvt {
namespace {

using namespace std::string_literals;
using test::TRawClient;

/// Answers a subprotocol POST with the URL its connection reports.
class TURLProtocol : public TqvtWSProtocol_Server {
public:
    TURLProtocol() : TqvtWSProtocol_Server("urls") {}
    void DoHTTPRequest(const TConnection& connection, const std::string&, const std::string&,
                       std::string& response) override {
        response = connection->URL();
    }
};

class TFirstBytesTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        FServer = std::make_unique<TqvtWebSocketServer>();
        test::UseLoopbackBinding(*FServer);
        FServer->SetThreadPool(GetParam());
        FEvents.Attach(*FServer);
        FServer->OnBinary = [this](TqvtWSConnection*, const std::string& data) { Add(data); };
    }
    void TearDown() override { FServer.reset(); }

    void Listen() {
        FServer->SetActive(true);
        FPort = FServer->ListeningBindings().at(0).Port;
    }
    /// Keeps every unknown connection as raw TCP and records its lines.
    void AcceptRaw() {
        FServer->OnUnknownProtocol = [this](TqvtWSConnection* connection, bool& accept) {
            Add("offered");
            connection->SetTransport(trpTCP);
            accept = true;
        };
    }
    void Add(const std::string& item) {
        std::lock_guard guard(FLock);
        FReceived.push_back(item);
    }
    std::vector<std::string> WaitReceived(std::size_t count) {
        test::WaitUntil([&] {
            std::lock_guard guard(FLock);
            return FReceived.size() >= count;
        });
        std::lock_guard guard(FLock);
        return FReceived;
    }

    test::TEventRecorder FEvents;  // outlives the server, whose threads report to it
    std::mutex FLock;
    std::vector<std::string> FReceived;  // under FLock
    std::unique_ptr<TqvtWebSocketServer> FServer;
    std::uint16_t FPort = 0;
};

INSTANTIATE_TEST_SUITE_P(Schedulers, TFirstBytesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThreadPool" : "Thread"; });

// Bytes no request line can begin with are offered at once, and every one of
// them is the raw connection's first message; the server writes back raw.
TEST_P(TFirstBytesTest, BytesThatCannotBeginARequestLineBecomeARawConnection) {
    AcceptRaw();
    Listen();
    const std::string firsts[] = {"HELLO\n", "\x01\x02\x03\x04"s, "\x16\x03\x01\x02\x00\x01\x00"s,
                                  "hello world\r\n"};
    std::size_t received = 0;
    for (const std::string& first : firsts) {
        SCOPED_TRACE(first);
        TRawClient client(FPort);
        ASSERT_TRUE(client.Send(first));
        received += 2;
        const auto seen = WaitReceived(received);
        ASSERT_EQ(seen.size(), received);
        EXPECT_EQ(seen[received - 2], "offered");
        EXPECT_EQ(seen[received - 1], first);
        const auto connects = FEvents.WaitConnects(received / 2);
        ASSERT_EQ(connects.size(), received / 2);
        EXPECT_TRUE(FServer->WriteData(connects.back(), "raw"));
        EXPECT_EQ(client.ReadExactly(3).value_or("(closed)"), "raw");
    }
    EXPECT_TRUE(FEvents.Errors().empty());
}

// A raw connection that cuts messages at a delimiter gathers no more than
// its message limit while the delimiter does not come.
TEST_P(TFirstBytesTest, ARawMessageWithoutItsDelimiterStaysCapped) {
    FServer->OnUnknownProtocol = [](TqvtWSConnection* connection, bool& accept) {
        connection->SetTransport(trpTCP);
        connection->SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
        connection->AddTCPEndOfFrame('\n');
        dynamic_cast<TqvtWSConnection_Base_Indy&>(*connection).SetMaxMessageSize(64);
        accept = true;
    };
    Listen();
    TRawClient client(FPort);
    ASSERT_TRUE(client.Send("HELLO\n"));
    EXPECT_EQ(WaitReceived(1), std::vector<std::string>{"HELLO\n"});
    static_cast<void>(client.Send(std::string(1000, 'x')));  // the server may close meanwhile
    EXPECT_EQ(client.ReadToClose().value_or("(still open)"), "");
    EXPECT_EQ(FEvents.WaitErrors(1).at(0), MsgRawTCPMessageTooBig);
    EXPECT_EQ(WaitReceived(0).size(), 1u);
}

// Refused raw peers are closed without an answer; what starts like HTTP keeps
// the strict reader and is never offered; a peer whose bytes could still
// begin a request line is held to the request time-out like any other.
TEST_P(TFirstBytesTest, WhatIsRefusedOrStartsLikeHTTPIsClosedWithAnError) {
    struct TCase {
        const char* Name;
        std::string Bytes;
        bool Accept;
        const char* Error;
    };
    const TCase cases[] = {
        {"raw peer refused", "HELLO\n", false, "Request not supported."},
        {"binary peer refused", "\x01\x02\x03\x04"s, false, "Request not supported."},
        {"bad header line", "GET / HTTP/1.1\r\nbad header\r\n\r\n", true,
         "Malformed request header line."},
        {"bad Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", true,
         "Invalid Content-Length."},
        {"a word without a line end", "HELLO", true, "Request not complete in time."},
    };
    Listen();
    std::size_t errors = 0;
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        if (row.Accept) AcceptRaw();
        if (std::string_view(row.Error) == "Request not complete in time.") {
            FServer->SetRequestTimeOut(300);
        }
        TRawClient client(FPort);
        static_cast<void>(client.Send(row.Bytes));
        EXPECT_EQ(client.ReadToClose().value_or("(still open)"), "");
        const auto seen = FEvents.WaitErrors(++errors);
        ASSERT_EQ(seen.size(), errors);
        EXPECT_EQ(seen.back(), row.Error);
    }
    EXPECT_TRUE(WaitReceived(0).empty()) << "nothing was offered or received";
    EXPECT_TRUE(FEvents.Connects().empty());
}

// Without a handshake the URL is the path of the GET line (an event stream)
// or of the POST line (a subprotocol POST).
TEST_P(TFirstBytesTest, URLIsThePathOfTheRequestLine) {
    FServer->FallBack().ServerSentEvents.Enabled = true;
    const auto connected = FServer->OnConnect;
    FServer->OnConnect = [this, connected](TqvtWSConnection* connection) {
        Add(connection->URL());
        connected(connection);
    };
    TURLProtocol urls;
    FServer->RegisterProtocol(&urls);
    Listen();

    TRawClient events(FPort);
    ASSERT_TRUE(
        events.Send("GET /events/stream?x=1 HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n"));
    EXPECT_EQ(WaitReceived(1), std::vector<std::string>{"/events/stream?x=1"});

    TRawClient post(FPort);
    ASSERT_TRUE(post.Send("POST /qvt/protocol/urls/doc HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    const std::string answer = post.ReadToClose().value_or("(still open)");
    EXPECT_TRUE(answer.ends_with("\r\n\r\n/qvt/protocol/urls/doc")) << answer;

    TRawClient upgrade(FPort);
    ASSERT_TRUE(upgrade.Send(test::UpgradeRequest("/chat?room=1")));
    ASSERT_TRUE(upgrade.ReadHead());
    EXPECT_EQ(WaitReceived(2).back(), "/chat?room=1");
    FServer->SetActive(false);
}

}  // namespace
}  // namespace qvt
