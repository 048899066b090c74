// The first requests that are not upgrades, over loopback under both
// schedulers: built-in files, 404 and favicon, the Flash policy answer, the
// event stream with messages posted back by XHR, subprotocol POSTs, session
// requests and raw connections kept by `OnUnknownProtocol`.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ServerClient.h"
#include "core/qvtWebSocket_ProtocolServer.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_Server.h"
#include "support/ServerSetup.h"

namespace qvt {
namespace {

using test::TRawClient;

class TDispatchProbeJS : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "DispatchProbe.js"; }
    std::string GetResponse() override { return "ws{%SSL%}://{%host%}:{%port%}/"; }
};
class TDispatchProbeHTML : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "DispatchProbe.html"; }
    std::string GetResponse() override { return "<p>page</p>"; }
};
class TDispatchProbeCSS : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "DispatchProbe.css"; }
    std::string GetResponse() override { return "p{}"; }
};

void RegisterProbes() {
    static std::once_flag once;
    std::call_once(once, [] {
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TDispatchProbeJS>());
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TDispatchProbeHTML>());
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TDispatchProbeCSS>());
    });
}

// A built-in file as the registry gives it (followed by CR LF).
std::string ServedFile(const char* name) {
    return TqvtWSHTTPResponse().GetResponseMessage(name);
}

std::string Answer200(const std::string& contentType, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nServer: Teslowen 4.4.6\r\n\r\n" + body;
}

constexpr char NotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";

const std::string EventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";

std::string Post(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

/// Answers a subprotocol POST with its document path and body.
class TEchoProtocol : public TqvtWSProtocol_Server {
public:
    TEchoProtocol(std::string token, std::string tag)
        : TqvtWSProtocol_Server(std::move(token)), FTag(std::move(tag)) {}
    void DoHTTPRequest(const TConnection&, const std::string& document, const std::string& body,
                       std::string& response) override {
        response = FTag + ":" + document + "|" + body;
    }

private:
    std::string FTag;
};

class TDispatchTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        RegisterProbes();
        FServer = std::make_unique<TqvtWebSocketServer>();
        test::UseLoopbackBinding(*FServer);
        FServer->SetThreadPool(GetParam());
        FEvents.Attach(*FServer);
    }
    void TearDown() override { FServer.reset(); }

    void Listen() {
        FServer->SetActive(true);
        FPort = FServer->ListeningBindings().at(0).Port;
    }

    /// Sends `request` and returns everything until the server closes.
    std::string Exchange(const std::string& request) {
        TRawClient client(FPort);
        EXPECT_TRUE(client.Send(request));
        return client.ReadToClose().value_or("(still open)");
    }

    /// Every connection answered as plain HTTP leaves the server.
    void ExpectNoConnectionLeft() {
        EXPECT_TRUE(test::WaitUntil([&] { return FServer->Count() == 0; }));
    }

    test::TEventRecorder FEvents;
    std::unique_ptr<TqvtWebSocketServer> FServer;
    std::uint16_t FPort = 0;
};

INSTANTIATE_TEST_SUITE_P(Schedulers, TDispatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThreadPool" : "Thread"; });

// Each built-in file request is answered (or refused) and closed, its body
// exactly the registry's answer; whatever query the target carries, the file
// is the same. A name the server does not serve gets 404 and an error event.
TEST_P(TDispatchTest, BuiltInFilesAreServedAndClosed) {
    FServer->FallBack().Flash.Enabled = true;
    FServer->FallBack().ServerSentEvents.Enabled = true;
    Listen();
    const std::string js = "text/javascript; charset=utf-8";
    struct TCase {
        const char* Name;
        std::string Request;
        std::string Answer;
        const char* Error;  // null: none
    };
    const TCase cases[] = {
        {"script with placeholders", "GET /any/path/DispatchProbe.js HTTP/1.1\r\n\r\n",
         Answer200(js, "ws://127.0.0.1:" + std::to_string(FPort) + "/\r\n"), nullptr},
        {"the base script brings both fall-back scripts first", "GET /Teslowen.js HTTP/1.1\r\n\r\n",
         Answer200(js, ServedFile("TeslowenEventSource.js") + ServedFile("TeslowenFlash.js") +
                           ServedFile("Teslowen.js")),
         nullptr},
        {"page", "GET /DispatchProbe.html HTTP/1.1\r\n\r\n",
         Answer200("text/html", "<p>page</p>\r\n"), nullptr},
        {"page with a query", "GET /DispatchProbe.html?v=2 HTTP/1.1\r\n\r\n",
         Answer200("text/html", "<p>page</p>\r\n"), nullptr},
        {"script with a query and a fragment",
         "GET /DispatchProbe.js?a=/b.css#top HTTP/1.1\r\n\r\n",
         Answer200(js, "ws://127.0.0.1:" + std::to_string(FPort) + "/\r\n"), nullptr},
        {"style sheet in other letter case", "GET /dispatchprobe.CSS HTTP/1.1\r\n\r\n",
         Answer200("text/css", "p{}\r\n"), nullptr},
        {"unknown page", "GET /nothing.html HTTP/1.1\r\n\r\n", NotFound,
         "Not Found: GET /nothing.html HTTP/1.1"},
        {"favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", NotFound,
         "Not Found: GET /favicon.ico HTTP/1.1"},
        {"flash module that is not compiled in", "GET /WebSocketMain.swf HTTP/1.1\r\n\r\n",
         NotFound, "Not Found: GET /WebSocketMain.swf HTTP/1.1"},
        {"the root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", NotFound, "Not Found: GET / HTTP/1.1"},
        {"session request (no session authentication here)",
         "GET /qvt/req/auth/session/x HTTP/1.1\r\n\r\n", "", nullptr},
    };
    std::vector<std::string> errors;
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(Exchange(row.Request), row.Answer);
        if (row.Error != nullptr) errors.emplace_back(row.Error);
        EXPECT_EQ(FEvents.WaitErrors(errors.size()), errors);
    }
    EXPECT_TRUE(FEvents.Connects().empty());
    ExpectNoConnectionLeft();
}

// A comma list of served files is one answer, up to a bound on its names:
// a longer list is refused before anything is built for it.
TEST_P(TDispatchTest, ListsOfFileNamesAreBounded) {
    Listen();
    const std::string js = "text/javascript; charset=utf-8";
    std::string list = "DispatchProbe.js";
    std::string body = "ws://127.0.0.1:" + std::to_string(FPort) + "/\r\n";
    const std::string one = body;
    for (int i = 1; i < 16; ++i) {
        list += ",DispatchProbe.js";
        body += one;
    }
    EXPECT_EQ(Exchange("GET /" + list + " HTTP/1.1\r\n\r\n"), Answer200(js, body));
    EXPECT_EQ(Exchange("GET /" + list + ",DispatchProbe.js HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 400 Bad Request\r\n\r\n");
    const auto errors = FEvents.WaitErrors(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(errors[0].starts_with("Too many file names in one request: GET /DispatchProbe.js,"))
        << errors[0];
    ExpectNoConnectionLeft();
}

// What no branch takes goes to OnUnknownProtocol, which refuses by default:
// an HTTP/1 request then gets 404, as on an HTTP/2 stream.
TEST_P(TDispatchTest, RequestsNoBranchTakesAreAnswered404) {
    FServer->Options().JavascriptFiles = false;
    Listen();
    const struct {
        const char* Request;
        const char* Answer;
    } cases[] = {
        {"GET /DispatchProbe.js HTTP/1.1\r\n\r\n", NotFound},             // scripts switched off
        {"GET /DispatchProbe.js?v=1 HTTP/1.1\r\n\r\n", NotFound},         // the same with a query
        {"GET /index HTTP/1.1\r\n\r\n", NotFound},                        // no file mask
        {"POST /index HTTP/1.1\r\nContent-Length: 0\r\n\r\n", NotFound},  // nor any POST branch
        // The event stream with its fall-back off is closed silently.
        {"GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Request);
        EXPECT_EQ(Exchange(row.Request), row.Answer);
    }
    EXPECT_EQ(FEvents.WaitErrors(4),
              (std::vector<std::string>{"Not Found: GET /DispatchProbe.js HTTP/1.1",
                                        "Not Found: GET /DispatchProbe.js?v=1 HTTP/1.1",
                                        "Not Found: GET /index HTTP/1.1",
                                        "Not Found: POST /index HTTP/1.1"}));
    ExpectNoConnectionLeft();
}

// Bytes that are no HTTP request have no status to get: refused, closed.
TEST_P(TDispatchTest, RawBytesNoHandlerTakesAreClosedWithoutAnswer) {
    Listen();
    EXPECT_EQ(Exchange(std::string("\x16\x03\x01\x00\x05hello", 10)), "");
    EXPECT_EQ(FEvents.WaitErrors(1), std::vector<std::string>{"Request not supported."});
}

TEST_P(TDispatchTest, FlashPolicyIsAnsweredOnlyWhenEnabled) {
    const std::string request("<policy-file-request/>\0", 23);
    Listen();
    EXPECT_EQ(Exchange(request), "");
    // The options change once no connection thread reads them any more.
    ExpectNoConnectionLeft();
    FServer->FallBack().Flash.Domain = "example.com";
    FServer->FallBack().Flash.Ports = "8750";
    FServer->FallBack().Flash.Enabled = true;
    EXPECT_EQ(Exchange(request),
              std::string("<cross-domain-policy><allow-access-from domain=\"example.com\" "
                          "to-ports=\"8750\" /></cross-domain-policy>") +
                  '\0' + "\r\n");
    EXPECT_TRUE(FEvents.Errors().empty());
    ExpectNoConnectionLeft();
}

// The browser without WebSocket: an event stream carries the server's
// messages, XHR posts carry the browser's.
TEST_P(TDispatchTest, EventStreamWithMessagesPostedBackByXHR) {
    FServer->FallBack().ServerSentEvents.Enabled = true;
    FServer->FallBack().ServerSentEvents.Retry = 3;
    FServer->RegisterProtocol("qvt.default");
    Listen();
    TRawClient stream(FPort);
    ASSERT_TRUE(
        stream.Send("GET /qvt.default HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"));
    EXPECT_EQ(stream.ReadExactly(EventStreamHead.size() + 13).value_or("(closed)"),
              EventStreamHead + "retry: 3000\r\n");
    // Raised before the first event was written.
    const auto connects = FEvents.Connects();
    ASSERT_EQ(connects.size(), 1U);
    const std::string guid = connects[0];
    const std::string guidEvent = EventStreamHead + "data: " + guid + "\r\n";
    EXPECT_EQ(stream.ReadExactly(2 * guidEvent.size()).value_or("(closed)"), guidEvent + guidEvent);
    // Enabled right after the first events were written.
    ASSERT_TRUE(test::WaitUntil([&] {
        const auto found = FServer->GetConnectionByGuid(guid);
        return found && found->Enabled();
    }));
    const auto connection = FServer->GetConnectionByGuid(guid);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->Transport(), trpSSE);
    EXPECT_EQ(connection->Protocol(), "qvt.default");

    EXPECT_EQ(Exchange(Post("/qvt/xhr/" + guid, "hello")), Answer200("text/html", ""));
    EXPECT_EQ(FEvents.WaitMessages(1), std::vector<std::string>{"hello"});

    // Posts that go nowhere get no answer and deliver nothing.
    EXPECT_EQ(Exchange(Post("/qvt/xhr/0123456789ABCDEF0123456789ABCDEF", "lost")), "");
    EXPECT_EQ(Exchange(Post("/qvt/xhr/", "lost")), "");
    EXPECT_EQ(Exchange(Post("/qvt/xhr/" + guid, "")), "");

    // The server writes to the event stream as to any connection.
    EXPECT_TRUE(FServer->WriteData(guid, "back"));
    const std::string backEvent = EventStreamHead + "data: back\r\n";
    EXPECT_EQ(stream.ReadExactly(backEvent.size()).value_or("(closed)"), backEvent);
    FServer->Broadcast("all", "", "qvt.default", "", "");
    const std::string allEvent = EventStreamHead + "data: all\r\n";
    EXPECT_EQ(stream.ReadExactly(allEvent.size()).value_or("(closed)"), allEvent);
    EXPECT_TRUE(FEvents.Errors().empty());
    EXPECT_EQ(FEvents.Disconnects().size(), 0U);
    // The browser leaving ends the stream like any connection.
    stream.ShutdownWrite();
    EXPECT_EQ(FEvents.WaitDisconnects(1), std::vector<std::string>{guid});
}

// Regression: an event stream whose first events could not be written left
// without a disconnect event, so it stayed in the connection registry.
TEST_P(TDispatchTest, AnEventStreamThatFailsItsFirstEventsStillLeaves) {
    FServer->FallBack().ServerSentEvents.Enabled = true;
    std::mutex lock;
    std::string announced;
    FServer->OnConnect = [&](TqvtWSConnection* connection) {
        {
            std::lock_guard guard(lock);
            announced = connection->Guid();
        }
        // The socket is gone before the first event.
        dynamic_cast<TqvtWSConnection_Base_Indy&>(*connection).DisconnectPeer();
    };
    Listen();
    EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n"), "");
    const auto left = FEvents.WaitDisconnects(1);
    std::lock_guard guard(lock);
    EXPECT_EQ(left, std::vector<std::string>{announced});
    EXPECT_EQ(FServer->GetConnectionByGuid(announced), nullptr);
}

// The request reader has the final word on lengths: a hostile one is refused
// at once, never waited for or allocated.
TEST_P(TDispatchTest, XHRPostsWithBadLengthsAreRefused) {
    FServer->FallBack().ServerSentEvents.Enabled = true;
    Listen();
    TRawClient stream(FPort);
    ASSERT_TRUE(stream.Send("GET / HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n"));
    const std::string guid = FEvents.WaitConnects(1).at(0);
    // The connect event comes before the stream's first events; posts reach
    // the stream only once those are written and it is enabled.
    ASSERT_TRUE(test::WaitUntil([&] {
        const auto connection = FServer->GetConnectionByGuid(guid);
        return connection && connection->Enabled();
    }));
    const std::string path = "/qvt/xhr/" + guid;
    struct TCase {
        const char* Name;
        std::string Request;
        const char* Error;
    };
    const TCase cases[] = {
        {"no length", "POST " + path + " HTTP/1.1\r\n\r\n", "Invalid Content-Length."},
        {"negative", "POST " + path + " HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello",
         "Invalid Content-Length."},
        {"huge", "POST " + path + " HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         "Request body too large."},
    };
    std::size_t errors = 0;
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(Exchange(row.Request), "");
        const auto reported = FEvents.WaitErrors(++errors);
        ASSERT_EQ(reported.size(), errors);
        EXPECT_EQ(reported.back(), row.Error);
    }
    EXPECT_TRUE(FEvents.WaitMessages(0).empty());
}

TEST_P(TDispatchTest, ProtocolPostIsAnsweredByEveryMatchingObject) {
    TEchoProtocol first("chat", "one");
    TEchoProtocol second("chat", "two");
    TEchoProtocol other("news", "three");
    FServer->RegisterProtocol(&first);
    FServer->RegisterProtocol(&second);
    FServer->RegisterProtocol(&other);
    Listen();
    EXPECT_EQ(
        Exchange(Post("/qvt/protocol/chat/a/b.txt", "body")),
        Answer200("text/html", "one:a/b.txt|body") + Answer200("text/html", "two:a/b.txt|body"));
    EXPECT_EQ(Exchange(Post("/qvt/protocol/none/x", "body")), "");
    EXPECT_EQ(Exchange(Post("/qvt/protocol/", "body")), "");
    EXPECT_TRUE(FEvents.Errors().empty());
    EXPECT_EQ(Exchange("POST /qvt/protocol/chat HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(FEvents.WaitErrors(1), std::vector<std::string>{"Invalid Content-Length."});
    ExpectNoConnectionLeft();
    FServer->SetActive(false);
}

// A raw connection kept by OnUnknownProtocol gets its first bytes as its
// first message.
TEST_P(TDispatchTest, AcceptedUnknownRequestBecomesARawConnection) {
    std::mutex lock;
    std::vector<std::string> received;
    FServer->OnUnknownProtocol = [](TqvtWSConnection* connection, bool& accept) {
        connection->SetTransport(trpTCP);
        accept = true;
    };
    FServer->OnBinary = [&](TqvtWSConnection*, const std::string& data) {
        std::lock_guard guard(lock);
        received.push_back(data);
    };
    Listen();
    const std::string request = "PUT /raw HTTP/1.1\r\nHost: x\r\n\r\n";
    TRawClient client(FPort);
    ASSERT_TRUE(client.Send(request));
    ASSERT_TRUE(test::WaitUntil([&] {
        std::lock_guard guard(lock);
        return !received.empty();
    }));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(received.front(), request);
    }
    EXPECT_EQ(FEvents.WaitConnects(1).size(), 1U);
    const std::string guid = FEvents.Connects().at(0);
    EXPECT_TRUE(FServer->WriteData(guid, "raw"));
    EXPECT_EQ(client.ReadExactly(3).value_or("(closed)"), "raw");
}

}  // namespace
}  // namespace qvt
