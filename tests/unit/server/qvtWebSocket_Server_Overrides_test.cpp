// Derived servers and server connections take over the server's named steps:
// each override runs where the server runs the step, and the base step
// (called by the override) still does its work.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServerClient.h"
#include "core/qvtWebSocket_ProtocolServer.h"
#include "server/qvtWebSocket_Server.h"
#include "support/ServerSetup.h"

namespace qvt {
namespace {

using test::TRawClient;
using TLines = std::vector<std::string>;

/// The steps and events in the order they ran, from any thread.
class TStepLog {
public:
    void Add(std::string step) {
        {
            std::lock_guard guard(FLock);
            FSteps.push_back(std::move(step));
        }
        FChanged.notify_all();
    }
    /// The steps once there are at least `count` (all of them at the bound).
    TLines Wait(std::size_t count) {
        std::unique_lock guard(FLock);
        FChanged.wait_for(guard, test::ServerWaitBound, [&] { return FSteps.size() >= count; });
        return FSteps;
    }
    /// The steps after the first `seen`, once `count` of them have come;
    /// `seen` moves past them.
    TLines Next(std::size_t& seen, std::size_t count) {
        TLines all = Wait(seen + count);
        TLines next(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())),
                    all.end());
        seen = all.size();
        return next;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    TLines FSteps;
};

/// Records its subprotocol choice; with `Forced` set, chooses that instead.
class TRecordingConnection : public TqvtWSConnectionServer {
public:
    TRecordingConnection(TStepLog& log, std::string forced)
        : FLog(log), FForced(std::move(forced)) {}

    void DoSelectProtocol() override {
        FLog.Add("DoSelectProtocol");
        if (FForced.empty()) {
            TqvtWSConnectionServer::DoSelectProtocol();
        } else {
            SetProtocol(FForced);
        }
    }

private:
    TStepLog& FLog;
    std::string FForced;
};

std::string HeaderValue(const TLines& lines, const std::string& name) {
    for (const std::string& line : lines) {
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    }
    return {};
}

/**
 * Records every named step it overrides and calls the base step. Answers
 * "GET /private" itself through the authentication and answer hooks, as a
 * derived server would: the credentials come in two headers.
 */
class TRecordingServer : public TqvtWebSocketServer {
public:
    explicit TRecordingServer(TStepLog& log) : FLog(log) {}
    // The server's threads call the overrides below: they end first.
    ~TRecordingServer() override { BeginDestroy(); }

    /// Given to each connection made from now on.
    void SetForcedProtocol(std::string value) {
        std::lock_guard guard(FForcedLock);
        FForcedProtocol = std::move(value);
    }

    void RegisterProtocol(TqvtWSProtocol_Server* aObject) override {
        FLog.Add("RegisterProtocol:" + aObject->Protocol());
        TqvtWebSocketServer::RegisterProtocol(aObject);
    }
    void RegisterProtocol(const std::string& aProtocol) override {
        FLog.Add("RegisterProtocol:" + aProtocol);
        TqvtWebSocketServer::RegisterProtocol(aProtocol);
    }
    void UnRegisterProtocol(TqvtWSProtocol_Server* aObject) override {
        FLog.Add("UnRegisterProtocol:" + aObject->Protocol());
        TqvtWebSocketServer::UnRegisterProtocol(aObject);
    }
    void UnRegisterProtocol(const std::string& aProtocol) override {
        FLog.Add("UnRegisterProtocol:" + aProtocol);
        TqvtWebSocketServer::UnRegisterProtocol(aProtocol);
    }

protected:
    std::shared_ptr<TqvtWSConnectionServer> DoCreateConnection() override {
        std::lock_guard guard(FForcedLock);
        return std::make_shared<TRecordingConnection>(FLog, FForcedProtocol);
    }
    void OnServerMessageEvent(TqvtWSConnection* aConnection, const std::string& aText) override {
        FLog.Add("OnServerMessageEvent:" + aText);
        TqvtWebSocketServer::OnServerMessageEvent(aConnection, aText);
    }
    void OnServerBinaryEvent(TqvtWSConnection* aConnection, const std::string& aData) override {
        FLog.Add("OnServerBinaryEvent:" + aData);
        TqvtWebSocketServer::OnServerBinaryEvent(aConnection, aData);
    }
    void OnServerFragmentedEvent(TqvtWSConnection* aConnection, const std::string& aData,
                                 TOpcode aOpCode, bool aContinuation) override {
        FLog.Add("OnServerFragmentedEvent:" + aData + (aContinuation ? "+" : "."));
        TqvtWebSocketServer::OnServerFragmentedEvent(aConnection, aData, aOpCode, aContinuation);
    }
    void DoServerAuthentication(TqvtWSConnectionServer* aConnection, const std::string& aUser,
                                const std::string& aPassword, bool& Authenticated) override {
        FLog.Add("DoServerAuthentication:" + aUser);
        TqvtWebSocketServer::DoServerAuthentication(aConnection, aUser, aPassword, Authenticated);
    }
    void DoSendHTTPResponse(TqvtWSConnectionServer* aConnection, const std::string& aText,
                            const std::string& aContentType) override {
        FLog.Add("DoSendHTTPResponse:" + aText);
        TqvtWebSocketServer::DoSendHTTPResponse(aConnection, aText, aContentType);
    }
    void DoSendUnauthorized(TqvtWSConnectionServer* aConnection) override {
        FLog.Add("DoSendUnauthorized");
        TqvtWebSocketServer::DoSendUnauthorized(aConnection);
    }
    bool DoOtherRequest(TqvtTCPContext& AContext,
                        const std::shared_ptr<TqvtWSConnectionServer>& aConnection,
                        const detail::TRequestHeadReader& aRequest) override {
        const TLines& lines = aConnection->HeadersRequest();
        if (lines.empty() || lines[0].rfind("GET /private ", 0) != 0) {
            return TqvtWebSocketServer::DoOtherRequest(AContext, aConnection, aRequest);
        }
        bool authenticated = false;
        DoServerAuthentication(aConnection.get(), HeaderValue(lines, "X-User"),
                               HeaderValue(lines, "X-Password"), authenticated);
        if (authenticated) {
            DoSendHTTPResponse(aConnection.get(), "secret", "text/plain");
        } else {
            DoSendUnauthorized(aConnection.get());
        }
        DoFreeContextData(AContext);
        return false;
    }

private:
    TStepLog& FLog;
    std::mutex FForcedLock;
    std::string FForcedProtocol;  // under FForcedLock
};

class TServerOverridesTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::UseLoopbackBinding(FServer);
        FServer.OnConnect = [this](TqvtWSConnection* c) { FLog.Add("OnConnect:" + c->Protocol()); };
        FServer.OnMessage = [this](TqvtWSConnection*, const std::string& text) {
            FLog.Add("OnMessage:" + text);
        };
        FServer.OnBinary = [this](TqvtWSConnection*, const std::string& data) {
            FLog.Add("OnBinary:" + data);
        };
        FServer.OnFragmented = [this](TqvtWSConnection*, const std::string& data, TOpcode,
                                      bool continuation) {
            FLog.Add("OnFragmented:" + data + (continuation ? "+" : "."));
        };
        FServer.OnError = [this](TqvtWSConnection*, const std::string& error) {
            FLog.Add("OnError:" + error);
        };
        FServer.OnAuthentication = [this](TqvtWSConnectionServer*, const std::string& aUser,
                                          const std::string& aPassword, bool& aAuthenticated) {
            FLog.Add("OnAuthentication:" + aUser);
            aAuthenticated = aPassword == "right";
        };
    }

    // Stopped while the derived server is whole: no connection thread calls
    // its steps once its part is gone.
    void TearDown() override { FServer.SetActive(false); }

    std::uint16_t Listen() {
        FServer.SetActive(true);
        return FServer.ListeningBindings().at(0).Port;
    }

    TStepLog FLog;  // outlives the server, whose threads record into it
    TRecordingServer FServer{FLog};
};

// Each incoming message kind passes the server's own step, which the
// derived server overrides, before the application's event.
TEST_F(TServerOverridesTest, MessageStepsRunBeforeTheApplicationsEvents) {
    struct TRow {
        const char* Name;
        TwsFragmentedMessages Mode;
        std::string Frames;
        TLines Expected;
    };
    const TRow rows[] = {
        {"text",
         frgOnlyBuffer,
         test::ClientFrame(0x81, "hi"),
         {"OnConnect:", "OnServerMessageEvent:hi", "OnMessage:hi"}},
        {"binary",
         frgOnlyBuffer,
         test::ClientFrame(0x82, "b1"),
         {"OnConnect:", "OnServerBinaryEvent:b1", "OnBinary:b1"}},
        {"fragments",
         frgOnlyFragmented,
         test::ClientFrame(0x01, "he") + test::ClientFrame(0x80, "llo"),
         {"OnConnect:", "OnServerFragmentedEvent:he+", "OnFragmented:he+",
          "OnServerFragmentedEvent:llo.", "OnFragmented:llo."}},
    };
    const std::uint16_t port = Listen();
    std::size_t seen = 0;
    std::vector<std::unique_ptr<TRawClient>> clients;  // open to the end: no other events
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        FServer.Options().FragmentedMessages = row.Mode;  // taken at accept
        TRawClient& client = *clients.emplace_back(std::make_unique<TRawClient>(port));
        ASSERT_TRUE(client.Send(test::UpgradeRequest()));
        ASSERT_TRUE(client.ReadHead());
        ASSERT_TRUE(client.Send(row.Frames));
        EXPECT_EQ(FLog.Next(seen, row.Expected.size()), row.Expected);
    }
}

// An event stream has no handshake to offer a subprotocol: the
// connection's subprotocol step chooses it from the path, before the
// connect event.
TEST_F(TServerOverridesTest, EventStreamChoosesItsSubprotocolInTheConnectionsStep) {
    struct TRow {
        const char* Path;
        const char* Forced;
        const char* Expected;
    };
    const TRow rows[] = {
        {"/room/chat", "", "chat"},
        {"/room/CHAT/x", "", "chat"},
        {"/room/none", "", ""},
        {"/room/chat", "qvt.default", "qvt.default"},
    };
    FServer.FallBack().ServerSentEvents.Enabled = true;
    FServer.RegisterProtocol("qvt.default");
    FServer.RegisterProtocol("chat");
    const std::uint16_t port = Listen();
    std::size_t seen = FLog.Wait(2).size();
    std::vector<std::unique_ptr<TRawClient>> streams;  // open to the end: no other events
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Path);
        FServer.SetForcedProtocol(row.Forced);
        TRawClient& stream = *streams.emplace_back(std::make_unique<TRawClient>(port));
        ASSERT_TRUE(stream.Send(std::string("GET ") + row.Path +
                                " HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"));
        const TLines expected{"DoSelectProtocol", std::string("OnConnect:") + row.Expected};
        EXPECT_EQ(FLog.Next(seen, expected.size()), expected);
    }
}

// The three hooks do what they name when a derived server calls them.
TEST_F(TServerOverridesTest, AuthenticationAndAnswerHooksServeADerivedServersRequest) {
    struct TRow {
        const char* Password;
        TLines Expected;
        std::string Answer;
    };
    const TRow rows[] = {
        {"right",
         {"DoServerAuthentication:ann", "OnAuthentication:ann", "DoSendHTTPResponse:secret"},
         "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\n"
         "Content-Length: 6\r\nServer: Teslowen 4.4.6\r\n\r\nsecret"},
        {"wrong",
         {"DoServerAuthentication:ann", "OnAuthentication:ann", "DoSendUnauthorized"},
         "HTTP/1.1 401 Unauthorized\r\n\r\n"},
    };
    const std::uint16_t port = Listen();
    std::size_t seen = 0;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Password);
        TRawClient client(port);
        ASSERT_TRUE(client.Send(std::string("GET /private HTTP/1.1\r\nHost: x\r\nX-User: ann\r\n"
                                            "X-Password: ") +
                                row.Password + "\r\n\r\n"));
        EXPECT_EQ(client.ReadToClose().value_or("(open)"), row.Answer);
        EXPECT_EQ(FLog.Next(seen, row.Expected.size()), row.Expected);
    }
}

// Registration through the base class reaches the derived server's steps,
// which still register and unregister.
TEST_F(TServerOverridesTest, RegistrationStepsAreTheDerivedServers) {
    TqvtWSProtocol_Server object("qvt.object");
    TqvtWSComponent_Server& component = FServer;
    component.RegisterProtocol(&object);
    component.RegisterProtocol("chat");
    EXPECT_EQ(object.Server(), &component);
    EXPECT_EQ(FServer.GetProtocols(), "qvt.object,chat");
    component.UnRegisterProtocol(&object);
    component.UnRegisterProtocol("chat");
    EXPECT_EQ(object.Server(), nullptr);
    EXPECT_EQ(FServer.GetProtocols(), "");
    EXPECT_EQ(FLog.Wait(4), (TLines{"RegisterProtocol:qvt.object", "RegisterProtocol:chat",
                                    "UnRegisterProtocol:qvt.object", "UnRegisterProtocol:chat"}));
}

}  // namespace
}  // namespace qvt
