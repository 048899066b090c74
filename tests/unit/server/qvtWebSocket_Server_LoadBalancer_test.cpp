// A server in a load-balanced group, with a server of our own playing the
// balancer on 127.0.0.1: the reports it receives when the server connects
// (and again after a reconnect), the per-connection reports in their order
// with the connect event, the forwarded broadcasts and writes, and the
// balancer's orders reaching a raw client.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServerClient.h"
#include "core/codec/qvtWebSocket_LoadBalancer_Message.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"

namespace qvt {
namespace {

using test::TRawClient;

/// One ordered log for both servers' events, waited on with a bound.
class TLog {
public:
    void Add(std::string item) {
        {
            std::lock_guard guard(FLock);
            FItems.push_back(std::move(item));
        }
        FChanged.notify_all();
    }
    /// Waits until `count` items start with `prefix`; returns every item.
    std::vector<std::string> Wait(const std::string& prefix, std::size_t count) {
        std::unique_lock guard(FLock);
        FChanged.wait_for(guard, test::ServerWaitBound, [&] { return Count(prefix) >= count; });
        return FItems;
    }
    /// The items that start with `prefix`, the prefix cut off.
    std::vector<std::string> With(const std::string& prefix) {
        std::lock_guard guard(FLock);
        std::vector<std::string> found;
        for (const auto& item : FItems)
            if (item.rfind(prefix, 0) == 0) found.push_back(item.substr(prefix.size()));
        return found;
    }

private:
    std::size_t Count(const std::string& prefix) const {
        return static_cast<std::size_t>(std::count_if(
            FItems.begin(), FItems.end(), [&](auto& i) { return i.rfind(prefix, 0) == 0; }));
    }
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FItems;
};

std::string Record(bool active, const std::string& guid) {
    TqvtWSLoadBalancerClientConnection record;
    record.Active = active;
    record.Guid = guid;
    record.IP = "127.0.0.1";
    return record.Write();
}

class TServerLoadBalancerTest : public ::testing::Test {
protected:
    void SetUp() override {
        FBalancer = std::make_unique<TqvtWebSocketServer>();
        test::UseLoopbackBinding(*FBalancer);
        FBalancer->OnConnect = [this](TqvtWSConnection* c) { FLog.Add("lbconnect:" + c->Guid()); };
        FBalancer->OnMessage = [this](TqvtWSConnection*, const std::string& text) {
            FLog.Add("lb:" + text);
        };
        FBalancer->OnBinary = [this](TqvtWSConnection*, const std::string& data) {
            FLog.Add("lbbinary:" + data);
        };
        FBalancer->SetActive(true);

        FServer = std::make_unique<TqvtWebSocketServer>();
        test::UseLoopbackBinding(*FServer);
        FServer->OnConnect = [this](TqvtWSConnection* c) { FLog.Add("connect:" + c->Guid()); };
        FServer->OnLoadBalancerConnect = [this](TqvtWSConnection*) { FLog.Add("balancer up"); };
        FServer->OnLoadBalancerDisconnect = [this](TqvtWSConnection*, std::int32_t) {
            FLog.Add("balancer down");
        };
        FServer->OnLoadBalancerError = [this](TqvtWSServer_Indy_Base*, const std::string& e) {
            FLog.Add("balancer error:" + e);
        };
        auto& options = FServer->LoadBalancer();
        options.Enabled = true;
        options.Host = "127.0.0.1";
        options.Port = FBalancer->ListeningBindings().at(0).Port;
        options.Guid = "SRV";
    }
    void TearDown() override {
        FServer.reset();
        FBalancer.reset();
    }

    void Listen() {
        FServer->SetActive(true);
        FPort = FServer->ListeningBindings().at(0).Port;
    }

    /// A raw client past its handshake, and its GUID at the server.
    std::unique_ptr<TRawClient> Upgrade(std::string& guid) {
        const std::size_t before = FLog.With("connect:").size();
        auto client = std::make_unique<TRawClient>(FPort);
        EXPECT_TRUE(client->Send(test::UpgradeRequest()));
        const auto head = client->ReadHead();
        EXPECT_TRUE(head && head->rfind("HTTP/1.1 101 ", 0) == 0);
        FLog.Wait("connect:", before + 1);
        const auto connects = FLog.With("connect:");
        if (connects.size() > before) guid = connects.back();
        return client;
    }

    /// The balancer's side of its connection with the server.
    std::string BalancerConnection() {
        FLog.Wait("lbconnect:", 1);
        return FLog.With("lbconnect:").back();
    }

    TLog FLog;  // outlives both servers, whose threads write into it
    std::unique_ptr<TqvtWebSocketServer> FBalancer;
    std::unique_ptr<TqvtWebSocketServer> FServer;
    std::uint16_t FPort = 0;
};

// On connecting: the server data, the binding lines that read as
// scheme:host:port (the secure scheme as TLS), the connections, then ready.
// A reconnect repeats them, now with the live connection.
TEST_F(TServerLoadBalancerTest, ReportsItselfAtEveryConnectToTheBalancer) {
    FServer->LoadBalancer().Bindings = {"wss:lb.example:443", "ws:two", "ws:h:port"};
    FServer->LoadBalancer().AutoRestart = 1;
    Listen();
    FLog.Wait("lb:qvt@lb@server@ready", 1);
    EXPECT_EQ(FLog.With("lb:"),
              (std::vector<std::string>{
                  R"({"method":"qvt@lb@server@data","guid":"SRV"})",
                  R"({"method":"qvt@lb@server@binding","host":"lb.example","port":443,"ssl":true})",
                  "qvt@lb@server@ready"}));
    EXPECT_EQ(FLog.With("balancer up").size(), 1u);

    std::string guid;
    auto client = Upgrade(guid);
    FLog.Wait("lb:", 4);
    EXPECT_TRUE(FLog.With("balancer error:").empty());
    // The balancer loses the connection; the server's watchdog reconnects.
    FBalancer->DisconnectAll();
    FLog.Wait("lb:qvt@lb@server@ready", 2);
    EXPECT_EQ(FLog.With("balancer down").size(), 1u);
    const auto received = FLog.With("lb:");
    ASSERT_EQ(received.size(), 8u);
    EXPECT_EQ(received[3], Record(true, guid));
    EXPECT_EQ(received[4], received[0]);
    EXPECT_EQ(received[5], received[1]);
    EXPECT_EQ(received[6], Record(true, guid));
    EXPECT_EQ(received[7], "qvt@lb@server@ready");
    // The drop itself is the only trouble reported.
    for (const auto& error : FLog.With("balancer error:"))
        EXPECT_NE(error.find("closed"), std::string::npos) << error;
}

// A connection is reported after its connect event and its end before the
// disconnect; the server's own bindings are reported when asked for.
TEST_F(TServerLoadBalancerTest, ReportsEachConnectionAfterItsConnectEvent) {
    FServer->LoadBalancer().AutoRegisterBindings = true;
    Listen();
    FLog.Wait("lb:qvt@lb@server@ready", 1);
    TqvtWSLoadBalancerServerBinding own;
    own.Host = "127.0.0.1";
    own.Port = FPort;
    EXPECT_EQ(FLog.With("lb:").at(1), own.Write());

    std::string guid;
    auto client = Upgrade(guid);
    const auto log = FLog.Wait("lb:" + Record(true, guid), 1);
    const auto connect = std::find(log.begin(), log.end(), "connect:" + guid);
    const auto report = std::find(log.begin(), log.end(), "lb:" + Record(true, guid));
    ASSERT_NE(report, log.end());
    EXPECT_LT(connect, report);

    client.reset();
    FLog.Wait("lb:" + Record(false, guid), 1);
    EXPECT_EQ(FLog.With("lb:" + Record(false, guid)).size(), 1u);
}

// Broadcasts go only to the balancer and unresolved writes go there too;
// what the balancer sends back is carried out locally.
TEST_F(TServerLoadBalancerTest, ForwardsToTheBalancerAndCarriesOutItsOrders) {
    Listen();
    const std::string balancerSide = BalancerConnection();
    FLog.Wait("lb:qvt@lb@server@ready", 1);
    std::string guid;
    auto client = Upgrade(guid);
    FLog.Wait("lb:" + Record(true, guid), 1);

    FServer->Broadcast("to all", "", "", "", "");
    // Not held here, taken by the balancer: that is a write done.
    EXPECT_TRUE(FServer->WriteData("ELSEWHERE", "to one"));
    const std::string bytes = "raw";
    FServer->Broadcast(std::as_bytes(std::span(bytes)), "test", "", "", "", 3, stmLast);
    FLog.Wait("lbbinary:", 1);
    const auto texts = FLog.With("lb:");
    ASSERT_GE(texts.size(), 2u);
    TqvtWSLoadBalancerMessage message;
    message.Read(texts[texts.size() - 2]);
    EXPECT_EQ(message.Text, "to all");
    EXPECT_EQ(message.Guid, "");
    message.Read(texts.back());
    EXPECT_EQ(message.Text, "to one");
    EXPECT_EQ(message.Guid, "ELSEWHERE");
    TqvtWSLoadBalancerBinary binary;
    std::string stream = FLog.With("lbbinary:").at(0);
    binary.Read(stream);
    EXPECT_EQ(stream, "raw");
    EXPECT_EQ(binary.Channel, "test");
    EXPECT_EQ(binary.Size, 3);

    // The balancer's orders; the forwarded broadcast never reached the
    // client, so the first frame it reads is the first order.
    TqvtWSLoadBalancerMessage order;
    order.Guid = guid;
    order.Text = "yours";
    ASSERT_TRUE(FBalancer->WriteData(balancerSide, order.Write()));
    order.Clear();
    order.Text = "everyone";
    ASSERT_TRUE(FBalancer->WriteData(balancerSide, order.Write()));
    TqvtWSLoadBalancerBinary binaryOrder;
    binaryOrder.Guid = guid;
    std::string payload = "bytes";
    binaryOrder.Write(payload);
    ASSERT_TRUE(FBalancer->WriteData(balancerSide, std::as_bytes(std::span(payload)), 0, stmNone));

    const std::pair<int, std::string> expected[] = {{1, "yours"}, {1, "everyone"}, {2, "bytes"}};
    for (const auto& [opcode, text] : expected) {
        const auto frame = client->ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->Opcode(), opcode);
        EXPECT_EQ(frame->Payload, text);
    }
}

// A write that no connection here and no balancer took is not done.
TEST_F(TServerLoadBalancerTest, AWriteNobodyTookReturnsFalse) {
    FServer->LoadBalancer().Port = test::TPeerLauncher::FreePort();  // nobody listens
    Listen();
    EXPECT_FALSE(FServer->WriteData("ELSEWHERE", "to one"));
    const std::string bytes = "raw";
    EXPECT_FALSE(FServer->WriteData("ELSEWHERE", std::as_bytes(std::span(bytes)), 0, stmNone));
}

}  // namespace
}  // namespace qvt
