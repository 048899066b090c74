// The client component's registration steps, through a derived client that
// records each one: an object is bound through its `Client`, a token through
// a plain protocol object of the client's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "protocols/qvtWebSocket_Protocol_Base_Client.h"

namespace qvt {
namespace {

using TLog = std::vector<std::string>;

// Stands in for a real protocol object: it logs whether it was given a client or null, then lets
// the base class do the actual binding, so `Client()` still changes as in normal use.
class TRecordingClientProtocol : public TqvtWSProtocol_Client {
public:
    TRecordingClientProtocol(const std::string& token, TLog& log)
        : TqvtWSProtocol_Client(token), FLog(log) {}

    void SetClient(TqvtWSComponent_WSClient* value) override {
        FLog.push_back(std::string("SetClient ") + (value != nullptr ? "client" : "null"));
        TqvtWSProtocol_Client::SetClient(value);
    }

private:
    TLog& FLog;
};

// Logs each registration call before forwarding it, so steps the base class triggers inside that
// call, such as `SetClient`, land after it in the log.
class TRecordingClient : public TqvtWebSocketClient {
public:
    explicit TRecordingClient(TLog& log) : FLog(log) {}
    // The client's threads call the overrides below: they end first.
    ~TRecordingClient() override { BeginDestroy(); }

    void RegisterProtocol(IqvtWSClientProtocol* aObject) override {
        FLog.emplace_back("RegisterProtocol object");
        TqvtWebSocketClient::RegisterProtocol(aObject);
    }
    void RegisterProtocol(const std::string& aProtocol) override {
        FLog.push_back("RegisterProtocol " + aProtocol);
        TqvtWebSocketClient::RegisterProtocol(aProtocol);
    }
    void UnRegisterProtocol(IqvtWSClientProtocol* aObject) override {
        FLog.emplace_back("UnRegisterProtocol object");
        TqvtWebSocketClient::UnRegisterProtocol(aObject);
    }
    void UnRegisterProtocol(const std::string& aProtocol) override {
        FLog.push_back("UnRegisterProtocol " + aProtocol);
        TqvtWebSocketClient::UnRegisterProtocol(aProtocol);
    }

private:
    TLog& FLog;
};

TEST(TqvtWSClient_Registration, RegistrationStepsAreTheDerivedClients) {
    // Both recorders keep a reference to this log, so it is declared first and destroyed last.
    TLog log;
    TRecordingClientProtocol object("qvt.object", log);
    TRecordingClient client(log);
    // Calls go through the base reference, so an entry appears only if the registration methods
    // dispatch virtually to the derived client.
    TqvtWSClient& base = client;

    base.RegisterProtocol(&object);
    base.RegisterProtocol("chat");
    EXPECT_EQ(object.Client(), &client);
    EXPECT_EQ(client.GetProtocols(), "qvt.object,chat");
    // Two objects for one passed in: the token "chat" got an object of its own, which logs no
    // `SetClient`. The assertion also guards `front()` below against an empty list.
    ASSERT_EQ(client.ProtocolObjects().size(), 2U);
    EXPECT_EQ(client.ProtocolObjects().front(), &object);

    base.UnRegisterProtocol(&object);
    base.UnRegisterProtocol("chat");
    EXPECT_EQ(object.Client(), nullptr);
    EXPECT_EQ(client.GetProtocols(), "");
    EXPECT_TRUE(client.ProtocolObjects().empty());
    // Comparing the whole log checks order and count together: a repeated or nested extra
    // registration call would add an entry and fail.
    EXPECT_EQ(log,
              (TLog{"RegisterProtocol object", "SetClient client", "RegisterProtocol chat",
                    "UnRegisterProtocol object", "SetClient null", "UnRegisterProtocol chat"}));
}

}  // namespace
}  // namespace qvt
