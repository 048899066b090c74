// The server broker's registration steps and its life cycle, through derived
// brokers and protocols that record each step: registering sets the
// protocol's broker, then its server; a broker destroyed before its
// protocols tells each of them, so none reaches it afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "protocols/qvtWebSocket_Protocol_Broker_Server.h"
#include "server/qvtWebSocket_Server.h"
#include "support/RecordingConnection.h"

namespace qvt {
namespace {

using TLog = std::vector<std::string>;

class TRecordingProtocol : public TqvtWSProtocol_Server_Base {
public:
    TRecordingProtocol(std::string name, const std::string& token, TLog& log)
        : TqvtWSProtocol_Server_Base(token), FName(std::move(name)), FLog(log) {}
    ~TRecordingProtocol() override { BeginDestroy(); }

    void SetBroker(TqvtWSProtocol_Broker_Server* Value) override {
        FLog.push_back(FName + " SetBroker " + (Value != nullptr ? "broker" : "null"));
        TqvtWSProtocol_Server_Base::SetBroker(Value);
    }
    void SetServer(TqvtWSComponent_Server* value) override {
        FLog.push_back(FName + " SetServer " + (value != nullptr ? "server" : "null"));
        TqvtWSProtocol_Server_Base::SetServer(value);
    }
    void DoBrokerFreed(TqvtWSProtocol_Broker_Server* aBroker) override {
        FLog.push_back(FName + " DoBrokerFreed");
        TqvtWSProtocol_Server_Base::DoBrokerFreed(aBroker);
    }
    void DoEventMessage(const TConnection&, const std::string& text) override {
        FLog.push_back(FName + " text " + text);
    }

private:
    std::string FName;
    TLog& FLog;
};

class TRecordingBroker : public TqvtWSProtocol_Broker_Server {
public:
    explicit TRecordingBroker(TLog& log) : FLog(log) {}

    void RegisterProtocol(TqvtWSProtocol_Server_Base* aObject) override {
        FLog.push_back("RegisterProtocol " + aObject->Protocol());
        TqvtWSProtocol_Broker_Server::RegisterProtocol(aObject);
    }
    void UnRegisterProtocol(TqvtWSProtocol_Server_Base* aObject) override {
        FLog.push_back("UnRegisterProtocol " + aObject->Protocol());
        TqvtWSProtocol_Broker_Server::UnRegisterProtocol(aObject);
    }

private:
    TLog& FLog;
};

// Through the base class: the derived broker's step runs, and the base step
// sets the broker (which registers) before the server.
TEST(TqvtWSProtocol_Broker_Server_Registration, RegisteringSetsTheBrokerThenTheServer) {
    TLog log;
    TqvtWebSocketServer server;
    TRecordingProtocol files("files", "qvt.files", log);
    TRecordingBroker broker(log);
    broker.SetServer(&server);
    TqvtWSProtocol_Broker_Server& base = broker;

    base.RegisterProtocol(&files);
    EXPECT_EQ(log, (TLog{"RegisterProtocol qvt.files", "files SetBroker broker",
                         "files SetServer server"}));
    EXPECT_EQ(broker.ProtocolObjects(), std::vector<TqvtWSProtocol*>{&files});
    EXPECT_EQ(files.Broker(), &broker);
    EXPECT_EQ(files.Server(), &server);
    EXPECT_EQ(files.GetServer(), &server);
    // The registered protocol now receives the envelopes that name it.
    const auto connection = test::TRecordingConnection::Make();
    broker.DoEventMessage(connection, "009qvt.fileshello");
    EXPECT_EQ(log.back(), "files text hello");

    log.clear();
    base.UnRegisterProtocol(&files);
    EXPECT_EQ(log, (TLog{"UnRegisterProtocol qvt.files", "files SetBroker null",
                         "files SetServer null"}));
    EXPECT_TRUE(broker.ProtocolObjects().empty());
    EXPECT_EQ(files.Broker(), nullptr);
    EXPECT_EQ(files.Server(), nullptr);
}

// Run under AddressSanitizer: the protocols outlive the broker, and neither
// their later broker changes nor their destruction touch the freed broker.
TEST(TqvtWSProtocol_Broker_Server_Registration, ABrokerDestroyedFirstLeavesNoProtocolPointingAtIt) {
    TLog log;
    TqvtWebSocketServer server;
    TRecordingProtocol first("first", "qvt.first", log);
    TRecordingProtocol second("second", "qvt.second", log);
    TRecordingProtocol other("other", "qvt.other", log);
    auto broker = std::make_unique<TRecordingBroker>(log);
    broker->SetServer(&server);
    broker->RegisterProtocol(&first);
    broker->RegisterProtocol(&second);
    broker->RegisterProtocol(&other);
    broker->UnRegisterProtocol(&other);
    log.clear();

    broker.reset();
    EXPECT_EQ(log, (TLog{"first DoBrokerFreed", "second DoBrokerFreed"}));
    for (const TRecordingProtocol* protocol : {&first, &second}) {
        EXPECT_EQ(protocol->Broker(), nullptr);
        // The protocol's own server stays; only the broker is gone.
        EXPECT_EQ(protocol->GetServer(), &server);
    }
    first.SetBroker(nullptr);
    EXPECT_EQ(first.Broker(), nullptr);
}

}  // namespace
}  // namespace qvt
