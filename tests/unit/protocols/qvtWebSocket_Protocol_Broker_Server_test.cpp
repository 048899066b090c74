/*
 * Drives a server broker with hand-written envelopes and connection events and checks which
 * recorders hear of them, in what order and with what payload. The recorders and the broker's own
 * handlers append to one shared log, so a single comparison covers both routing and sequence. An
 * envelope starts with a zero-padded decimal length, three digits for text and ten for binary,
 * then an ID of that length, and the rest is payload. The fixture registers its protocols before
 * each test, and tests that send more than once clear the log in between.
 */
#include "protocols/qvtWebSocket_Protocol_Broker_Server.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_ProtocolMatch.h"
#include "support/RecordingConnection.h"

namespace qvt {
namespace {

using test::TRecordingConnection;

/// A subprotocol object that writes every call it gets into a shared log.
class TRecorder : public TqvtWSProtocol_Server {
public:
    TRecorder(std::string name, const std::string& token, std::vector<std::string>& log)
        : TqvtWSProtocol_Server(token), FName(std::move(name)), FLog(log) {}
    // Runs in this destructor's body, while FName and FLog still exist and virtual calls still
    // reach the overrides above; a base destructor would be too late for both.
    ~TRecorder() override { BeginDestroy(); }

    bool FailDisconnect = false;

    void DoEventMessage(const TConnection&, const std::string& text) override {
        FLog.push_back(FName + " text " + text);
    }
    void DoEventBinary(const TConnection&, const std::string& data) override {
        FLog.push_back(FName + " binary " + data);
    }
    void DoEventFragmented(const TConnection&, const std::string& data, TOpcode opCode,
                           bool continuation) override {
        FLog.push_back(FName + " fragment " + data + " " + std::to_string(opCode) +
                       (continuation ? " more" : " last"));
    }
    void DoProtocolConnect(const TConnection&) override { FLog.push_back(FName + " connect"); }
    void DoProtocolDisconnect(const TConnection&) override {
        FLog.push_back(FName + " disconnect");
        // Throws only after logging, so the log shows that the failing protocol was reached.
        if (FailDisconnect) throw std::runtime_error("disconnect failed");
    }
    void DoProtocolAfterDisconnect(const TConnection&) override {
        FLog.push_back(FName + " after");
    }

private:
    std::string FName;
    std::vector<std::string>& FLog;
};

// FilesA and FilesB share a token, so one envelope can reach both and reveal the delivery order.
class BrokerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        FilesA.SetGuid("");
        // Default can now be addressed as "G1.qvt.default" as well as by its bare token.
        Default.SetGuid("G1");
        // The order of these three calls matters: the expected logs list C, B, A because passes
        // run from the last registered to the first.
        Broker.DoRegisterProtocol(&FilesA);
        Broker.DoRegisterProtocol(&FilesB);
        Broker.DoRegisterProtocol(&Default);
        Broker.OnMessage = [this](TqvtWSConnection*, const std::string& text) {
            Log.push_back("broker text " + text);
        };
        Broker.OnBinary = [this](TqvtWSConnection*, const std::string& data) {
            Log.push_back("broker binary " + data);
        };
        Broker.OnError = [this](TqvtWSConnection*, const std::string& error) {
            Log.push_back("error " + error);
        };
        Broker.OnConnect = [this](TqvtWSConnection*) { Log.push_back("broker connect"); };
        Broker.OnDisconnect = [this](TqvtWSConnection*, std::int32_t code) {
            Log.push_back("broker disconnect " + std::to_string(code));
        };
    }

    // Declared before the recorders, which keep a reference to it, so it is built first and
    // destroyed last.
    std::vector<std::string> Log;
    TRecorder FilesA{"A", "qvt.files", Log};
    TRecorder FilesB{"B", "qvt.files", Log};
    TRecorder Default{"C", "qvt.default", Log};
    std::shared_ptr<TRecordingConnection> Connection = TRecordingConnection::Make();
    // Declared last and so destroyed first, while the protocols it points to and the log its
    // handlers write to are still alive.
    TqvtWSProtocol_Broker_Server Broker;
};

using Lines = std::vector<std::string>;

TEST_F(BrokerFixture, TextEnvelopesReachTheNamedProtocolsLastRegisteredFirst) {
    struct Row {
        const char* Wire;
        Lines Expected;
    };
    // In the first row "010" counts the ten characters of ".qvt.files", leaving {"a":1} as
    // payload. IDs match regardless of case. A zero length names no protocol, so the broker's own
    // event gets the text with its "000" still in front.
    const Row rows[] = {
        // An empty Guid gives "." and the token, which matches through Guid + "." + token.
        {"010.qvt.files{\"a\":1}", {"B text {\"a\":1}", "A text {\"a\":1}"}},
        {"009QVT.Files{}", {"B text {}", "A text {}"}},
        {"014g1.QVT.default{}", {"C text {}"}},
        {"011qvt.defaultx", {"C text x"}},
        {"012G1.qvt.files{}", {}},  // names no registered object: dropped silently
        {"000plain text", {"broker text 000plain text"}},
        {"", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Wire);
        Log.clear();
        Broker.DoEventMessage(Connection, row.Wire);
        EXPECT_EQ(Log, row.Expected);
    }
    // Neither an unknown ID nor an empty message counts as a connection error.
    EXPECT_EQ(Connection->ErrorDisconnects(), 0);
}

TEST_F(BrokerFixture, BadEnvelopesAreConnectionErrors) {
    Broker.DoEventMessage(Connection, "abc.qvt.files");
    EXPECT_EQ(Log,
              Lines{"error Error reading Broker Message: 'abc' is not a valid integer value."});
    EXPECT_EQ(Connection->ErrorDisconnects(), 1);

    // A fresh connection starts with its own count of zero, as the first one already stands at 1.
    auto second = TRecordingConnection::Make();
    Log.clear();
    // Five bytes are too few for the ten-digit length.
    Broker.DoEventBinary(second, "12345");
    ASSERT_EQ(Log.size(), 1u);
    // Calling rfind with position 0 tests for a prefix, so the rest of the error text may vary.
    EXPECT_EQ(Log[0].rfind("error Error reading Broker Message: ", 0), 0u) << Log[0];
    EXPECT_EQ(second->ErrorDisconnects(), 1);
}

TEST_F(BrokerFixture, BinaryEnvelopes) {
    // The explicit size is 10 digits + 10 ID bytes + 2 payload bytes = 22. The extra parentheses
    // in the next check keep the macro from splitting the list at its comma.
    Broker.DoEventBinary(Connection, std::string("0000000010.qvt.files\x01\x02", 22));
    EXPECT_EQ(Log, (Lines{"B binary \x01\x02", "A binary \x01\x02"}));

    // Ten leading bytes that are not digits: no ID, the broker's own event gets it all.
    Log.clear();
    Broker.DoEventBinary(Connection, "not a header at all");
    EXPECT_EQ(Log, Lines{"broker binary not a header at all"});

    Log.clear();
    // The length 11 covers "qvt.default", leaving "part"; the 2 in the expected line is the
    // numeric value of opBinary, and "more" reflects the continuation flag.
    Broker.DoEventFragmented(Connection, "0000000011qvt.defaultpart", opBinary, true);
    EXPECT_EQ(Log, Lines{"C fragment part 2 more"});
    EXPECT_EQ(Connection->ErrorDisconnects(), 0);
}

TEST_F(BrokerFixture, ConnectAndDisconnectPasses) {
    Broker.DoEventConnect(Connection);
    EXPECT_EQ(Log, (Lines{"C connect", "B connect", "A connect", "broker connect"}));

    Log.clear();
    // The disconnect takes two passes over the protocols with the broker's own event between them,
    // so "after" handlers run once everyone has heard of the disconnect.
    Broker.DoEventDisconnect(Connection, 1000);
    EXPECT_EQ(Log, (Lines{"C disconnect", "B disconnect", "A disconnect", "broker disconnect 1000",
                          "C after", "B after", "A after"}));
}

// A failing protocol still lets the application hear of the disconnect, and
// the clean-up pass still runs.
TEST_F(BrokerFixture, FailingDisconnectPass) {
    // B comes second in the pass, so its exception keeps A from getting "disconnect", yet A still
    // gets "after". The error is reported after the broker's disconnect event.
    FilesB.FailDisconnect = true;
    Broker.DoEventDisconnect(Connection, 1006);
    EXPECT_EQ(Log, (Lines{"C disconnect", "B disconnect", "broker disconnect 1006",
                          "error disconnect failed", "C after", "B after", "A after"}));
}

TEST_F(BrokerFixture, UnRegisteredObjectsGetNothing) {
    Broker.DoUnRegisterProtocol(&FilesB);
    Broker.DoRegisterProtocol(&FilesA);  // registered once only
    // Registering FilesA again neither adds a second entry nor moves it behind Default.
    EXPECT_EQ(Broker.ProtocolObjects(), (std::vector<TqvtWSProtocol*>{&FilesA, &Default}));
    Broker.DoEventMessage(Connection, "010.qvt.files!");
    EXPECT_EQ(Log, Lines{"A text !"});
}

TEST_F(BrokerFixture, EnvelopeObjectsPerConnection) {
    auto other = TRecordingConnection::Make();
    // Repeated calls for one connection return the same object, while two connections never share
    // one.
    EXPECT_EQ(Broker.GetBrokerMessage(Connection), Broker.GetBrokerMessage(Connection));
    EXPECT_NE(Broker.GetBrokerMessage(Connection), Broker.GetBrokerMessage(other));
    EXPECT_NE(Broker.GetBrokerBinary(Connection), nullptr);
    EXPECT_EQ(Broker.GetBrokerMessage(nullptr), nullptr);
    EXPECT_EQ(Broker.GetBrokerBinary(nullptr), nullptr);
    EXPECT_EQ(Broker.Protocol(), BrokerProtocol);
    EXPECT_NE(Broker.WSBrokerMessageId(), Broker.WSBrokerBinaryId());
}

}  // namespace
}  // namespace qvt
