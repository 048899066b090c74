// The Files protocol client against our Files server on 127.0.0.1: files in
// both directions at the three levels, channel subscriptions with broadcasts,
// the level-2 resume of a partial copy, and the clean-up at a disconnect.
#include "protocols/qvtWebSocket_Protocol_Files_Client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "core/codec/qvtBase_Helpers.h"
#include "protocols/codec/qvtWebSocket_Protocol_Broker_Message.h"
#include "protocols/qvtWebSocket_Protocol_Broker_Client.h"
#include "protocols/qvtWebSocket_Protocol_Broker_Server.h"
#include "protocols/qvtWebSocket_Protocol_Files_Server.h"
#include "support/FileBytes.h"
#include "support/RecordingConnection.h"
#include "support/WaitUntil.h"
#include "unit/protocols/FilesServerHost.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::WaitUntil;

constexpr std::size_t FileSize = 12345;  // 3 * 5 * 823
constexpr std::int32_t Divisor = 823;

std::string Content(std::size_t size) {
    return test::SeededBytes(size, 7);
}

std::string ReadFile(const fs::path& path) {
    return test::ReadWholeFile(path);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    test::WriteWholeFile(path, bytes);
}

std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

/// Our server with the Files protocol and our client with the Files client,
/// connected on 127.0.0.1; events of both sides go to one log.
class FilesClient : public ::testing::Test {
protected:
    void SetUp() override {
        Root = fs::temp_directory_path() / ("qvt-files-client-" + NewGuidText());
        for (const char* dir : {"server", "client", "source"})
            fs::create_directories(Root / dir);

        Server = std::make_unique<test::TServerHost>();
        ServerFiles = std::make_unique<TqvtWSPServer_Files>();
        ServerFiles->BeginLoading();
        ServerFiles->Files().SetSaveDirectory((Root / "server").string());
        ServerFiles->OnConnect = [this](TqvtWSConnection* connection) {
            {
                std::lock_guard guard(Lock);
                ServerGuid = connection->Guid();
            }
            Record("server connect");
        };
        ServerFiles->OnFileReceived = [this](TqvtWSConnection*, const TqvtWSMessageFile& m) {
            Record("server received " + m.FileName());
        };
        ServerFiles->OnFileSent = [this](TqvtWSConnection*, const TqvtWSMessageFile& m) {
            Record("server sent " + m.FileName());
        };
        ServerFiles->OnFileSentFragmentRequest = [this](const TqvtWSMessageFile& m, bool&) {
            Record("server serves " + std::to_string(m.FilePosition()));
        };
        ServerFiles->SetServer(Server->Component());
        ServerFiles->Loaded();
        Port = Server->Start();

        Client = std::make_unique<TqvtWebSocketClient>();
        Client->SetNotifyEvents(neNoSync);
        Client->SetHost("127.0.0.1");
        Client->SetPort(Port);
        ClientFiles = std::make_unique<TqvtWSPClient_Files>();
        ClientFiles->Files().SetSaveDirectory((Root / "client").string());
        ClientFiles->OnConnect = [this](TqvtWSConnection*) { Record("client connect"); };
        ClientFiles->OnDisconnect = [this](TqvtWSConnection*, std::int32_t) {
            Record("client disconnect");
        };
        ClientFiles->OnFileReceived = [this](TqvtWSConnection*, const TqvtWSMessageFile& m) {
            Record("client received " + m.FileName());
        };
        ClientFiles->OnFileReceivedError = [this](TqvtWSConnection*, const TqvtWSMessageFile& m,
                                                  const std::string& error) {
            Record("client receive error " + m.FileName() + ": " + error);
        };
        ClientFiles->OnFileSent = [this](TqvtWSConnection*, const TqvtWSMessageFile& m) {
            Record("client sent " + m.FileName());
        };
        ClientFiles->OnFileReceivedFragment = [this](TqvtWSConnection*, const TqvtWSMessageFile& m,
                                                     bool&) {
            Record("client fragment " + std::to_string(m.FilePosition()));
        };
        ClientFiles->OnSubscription = [this](TqvtWSConnection*, const std::string& channel) {
            Record("subscribed " + channel);
        };
        ClientFiles->OnUnSubscription = [this](TqvtWSConnection*, const std::string& channel) {
            Record("unsubscribed " + channel);
        };
        ClientFiles->SetClient(Client.get());
    }

    void TearDown() override {
        Client->SetActive(false);
        ClientFiles.reset();
        Client.reset();
        Server->Stop();
        ServerFiles.reset();
        Server.reset();
        std::error_code ignored;
        fs::remove_all(Root, ignored);
    }

    void Connect() {
        ASSERT_TRUE(Client->Connect(20000));
        ASSERT_TRUE(WaitFor("server connect"));
        ASSERT_TRUE(WaitFor("client connect"));
    }

    void Record(std::string event) {
        {
            std::lock_guard guard(Lock);
            Events.push_back(std::move(event));
        }
        Changed.notify_all();
    }

    bool WaitFor(const std::string& event) {
        std::unique_lock guard(Lock);
        return Changed.wait_for(guard, test::WaitUntilBound, [&] {
            return std::find(Events.begin(), Events.end(), event) != Events.end();
        });
    }

    std::size_t CountPrefix(const std::string& prefix) {
        std::lock_guard guard(Lock);
        return static_cast<std::size_t>(
            std::count_if(Events.begin(), Events.end(),
                          [&](const std::string& e) { return e.starts_with(prefix); }));
    }

    std::vector<std::string> EventsCopy() {
        std::lock_guard guard(Lock);
        return Events;
    }

    std::string TheServerGuid() {
        std::lock_guard guard(Lock);
        return ServerGuid;
    }

    fs::path Root;
    std::unique_ptr<test::TServerHost> Server;
    std::unique_ptr<TqvtWSPServer_Files> ServerFiles;
    std::unique_ptr<TqvtWebSocketClient> Client;
    std::unique_ptr<TqvtWSPClient_Files> ClientFiles;
    std::int32_t Port = 0;
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::string> Events;  // under Lock
    std::string ServerGuid;           // under Lock
};

// --- whole transfers ------------------------------------------------------------

struct TTransferCase {
    const char* Name;
    bool Upload;  // client -> server; else server -> client
    TwsQoS QoS;
    std::int32_t Fragment;
};

class FilesClientTransfer : public FilesClient,
                            public ::testing::WithParamInterface<TTransferCase> {};

// A file arrives whole at every level, fragment size and direction; from level 1
// on the sender learns that it arrived.
TEST_P(FilesClientTransfer, ArrivesWhole) {
    const TTransferCase& row = GetParam();
    Connect();
    const std::string bytes = Content(FileSize);
    const fs::path source = Root / "source" / "data.bin";
    WriteFile(source, bytes);

    if (row.Upload) {
        ClientFiles->SendFile(source.string(), row.Fragment, row.QoS, "app", "");
        ASSERT_TRUE(WaitFor("server received data.bin"));
        EXPECT_EQ(Sha256(ReadFile(Root / "server" / "data.bin")), Sha256(bytes));
        if (row.QoS != qosLevel0) {
            EXPECT_TRUE(WaitFor("client sent data.bin"));
        }
    } else {
        ServerFiles->SendFile(TheServerGuid(), source.string(), row.Fragment, row.QoS, "app", "");
        ASSERT_TRUE(WaitFor("client received data.bin"));
        EXPECT_EQ(Sha256(ReadFile(Root / "client" / "data.bin")), Sha256(bytes));
        if (row.QoS != qosLevel0) {
            EXPECT_TRUE(WaitFor("server sent data.bin"));
        }
    }
    // Level 2 keeps a send open until the receiver confirms it; then both
    // sides hold nothing.
    EXPECT_TRUE(WaitUntil([&] {
        return ClientFiles->SentTransfers() == 0 && ClientFiles->ReceivedTransfers() == 0 &&
               ClientFiles->QueuedMessages() == 0;
    }));
}

std::vector<TTransferCase> TransferCases() {
    static const char* const names[2][3][3] = {{{"Down0Whole", "Down0By1000", "Down0ByDivisor"},
                                                {"Down1Whole", "Down1By1000", "Down1ByDivisor"},
                                                {"Down2Whole", "Down2By1000", "Down2ByDivisor"}},
                                               {{"Up0Whole", "Up0By1000", "Up0ByDivisor"},
                                                {"Up1Whole", "Up1By1000", "Up1ByDivisor"},
                                                {"Up2Whole", "Up2By1000", "Up2ByDivisor"}}};
    const std::int32_t fragments[3] = {0, 1000, Divisor};
    const TwsQoS levels[3] = {qosLevel0, qosLevel1, qosLevel2};
    std::vector<TTransferCase> cases;
    for (int up = 0; up < 2; ++up) {
        for (int level = 0; level < 3; ++level) {
            for (int fragment = 0; fragment < 3; ++fragment) {
                cases.push_back(
                    {names[up][level][fragment], up == 1, levels[level], fragments[fragment]});
            }
        }
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<TTransferCase>& info) {
    return info.param.Name;
}

INSTANTIATE_TEST_SUITE_P(Levels, FilesClientTransfer, ::testing::ValuesIn(TransferCases()),
                         CaseName);

// An empty file completes at every level in both directions.
TEST_F(FilesClient, EmptyFileCompletes) {
    Connect();
    const fs::path source = Root / "source" / "empty.bin";
    WriteFile(source, "");
    for (const TwsQoS level : {qosLevel0, qosLevel1, qosLevel2}) {
        SCOPED_TRACE(QoSName(level));
        const std::string id = NewGuidText();
        ClientFiles->SendFile(source.string(), 0, level, "", id);
        ASSERT_TRUE(WaitFor("server received empty.bin"));
        ServerFiles->SendFile(TheServerGuid(), source.string(), 0, level, "", id);
        ASSERT_TRUE(WaitFor("client received empty.bin"));
        EXPECT_TRUE(fs::exists(Root / "client" / "empty.bin"));
        EXPECT_EQ(fs::file_size(Root / "client" / "empty.bin"), 0u);
        // Levels 0 and 1 refuse to write over a file: start each level afresh.
        fs::remove(Root / "client" / "empty.bin");
        fs::remove(Root / "server" / "empty.bin");
        std::lock_guard guard(Lock);
        Events.clear();
    }
}

// Regression: the connection was remembered only after the connect event, so
// a file sent from OnConnect (or right after it fired) went nowhere.
TEST_F(FilesClient, ConnectHandlerMaySend) {
    const fs::path source = Root / "source" / "hello.bin";
    WriteFile(source, Content(3000));
    ClientFiles->OnConnect = [&](TqvtWSConnection*) {
        ClientFiles->SendFile(source.string(), 1000, qosLevel1, "", "");
        Record("client connect");
    };
    Connect();
    ASSERT_TRUE(WaitFor("server received hello.bin"));
    EXPECT_TRUE(WaitFor("client sent hello.bin"));
}

// --- level-2 resume ---------------------------------------------------------------

// The partial file an earlier transfer left in the save directory is
// resumed: the first request asks from its size, so only the rest travels.
// The same file once more finds the whole copy there and is saved beside it.
TEST_F(FilesClient, Level2ResumesPartialCopy) {
    Connect();
    const std::string bytes = Content(FileSize);
    const fs::path source = Root / "source" / "big.bin";
    WriteFile(source, bytes);
    WriteFile(Root / "client" / "big.bin.qvtpart", bytes.substr(0, 5000));

    ServerFiles->SendFile(TheServerGuid(), source.string(), 1000, qosLevel2, "", "");
    ASSERT_TRUE(WaitFor("client received big.bin"));
    ASSERT_TRUE(WaitFor("server sent big.bin"));
    EXPECT_EQ(Sha256(ReadFile(Root / "client" / "big.bin")), Sha256(bytes));
    EXPECT_FALSE(fs::exists(Root / "client" / "big.bin.qvtpart"));
    // 7345 bytes in fragments of 1000: 8 served, the first ending at 6000.
    EXPECT_EQ(CountPrefix("server serves "), 8u);
    const auto events = EventsCopy();
    const auto first = std::find_if(events.begin(), events.end(), [](const std::string& e) {
        return e.starts_with("server serves");
    });
    ASSERT_NE(first, events.end());
    EXPECT_EQ(*first, "server serves 6000");

    // The same file again: the whole file travels into "big (1).bin".
    {
        std::lock_guard guard(Lock);
        Events.clear();
    }
    ServerFiles->SendFile(TheServerGuid(), source.string(), 1000, qosLevel2, "", "");
    ASSERT_TRUE(WaitFor("client received big.bin"));
    ASSERT_TRUE(WaitFor("server sent big.bin"));
    EXPECT_EQ(CountPrefix("server serves "), 13u);
    EXPECT_EQ(Sha256(ReadFile(Root / "client" / "big.bin")), Sha256(bytes));
    EXPECT_EQ(Sha256(ReadFile(Root / "client" / "big (1).bin")), Sha256(bytes));
}

// The client's own sends resume the same way on the server.
TEST_F(FilesClient, Level2UploadResumesPartialCopy) {
    Connect();
    const std::string bytes = Content(FileSize);
    const fs::path source = Root / "source" / "big.bin";
    WriteFile(source, bytes);
    WriteFile(Root / "server" / "big.bin.qvtpart", bytes.substr(0, 12000));
    std::vector<std::int64_t> served;
    ClientFiles->OnFileSentFragmentRequest = [&](const TqvtWSMessageFile& m, bool&) {
        std::lock_guard guard(Lock);
        served.push_back(m.FilePosition());
    };

    ClientFiles->SendFile(source.string(), 1000, qosLevel2, "", "");
    ASSERT_TRUE(WaitFor("server received big.bin"));
    ASSERT_TRUE(WaitFor("client sent big.bin"));
    EXPECT_EQ(Sha256(ReadFile(Root / "server" / "big.bin")), Sha256(bytes));
    std::lock_guard guard(Lock);
    EXPECT_EQ(served, std::vector<std::int64_t>{12345});
}

// --- failures ---------------------------------------------------------------------

// A sender that cancels tells the receiver, which deletes the part it wrote.
TEST_F(FilesClient, CancelledServeDeletesPartialFile) {
    Connect();
    const fs::path source = Root / "source" / "gone.bin";
    WriteFile(source, Content(FileSize));
    ServerFiles->OnFileSentFragmentRequest = [](const TqvtWSMessageFile& m, bool& cancel) {
        cancel = m.FilePosition() > 3000;
    };
    ServerFiles->SendFile(TheServerGuid(), source.string(), 1000, qosLevel2, "", "");
    ASSERT_TRUE(WaitFor("client receive error gone.bin: File Cancelled."));
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Root / "client" / "gone.bin"); }));
    EXPECT_EQ(ClientFiles->ReceivedTransfers(), 0u);
}

// A name that is not a plain file name never leaves the save directory.
TEST_F(FilesClient, RejectsPathInFileName) {
    Connect();
    const fs::path source = Root / "source" / "x.bin";
    WriteFile(source, "abc");
    ServerFiles->OnFileBeforeSent = [](const TqvtWSMessageFile& m) {
        const_cast<TqvtWSMessageFile&>(m).SetFileName("../escaped.bin");
    };
    ServerFiles->SendFile(TheServerGuid(), source.string(), 0, qosLevel2, "", "");
    ASSERT_TRUE(WaitFor("client receive error ../escaped.bin: File Rejected."));
    EXPECT_FALSE(fs::exists(Root / "escaped.bin"));
}

// --- subscriptions -------------------------------------------------------------

// The server confirms a subscription; its broadcasts then reach the client at
// every level; leaving the channel is confirmed too.
TEST_F(FilesClient, SubscribeThenBroadcast) {
    Connect();
    ClientFiles->Subscribe("news", "");
    ClientFiles->Subscribe("news", "");  // confirmed twice, kept once
    ASSERT_TRUE(WaitUntil([&] { return CountPrefix("subscribed news") == 2; }));
    EXPECT_EQ(ClientFiles->Subscriptions(), std::vector<std::string>{"news"});

    const std::string bytes = Content(FileSize);
    const fs::path source = Root / "source" / "cast.bin";
    WriteFile(source, bytes);
    for (const TwsQoS level : {qosLevel0, qosLevel1, qosLevel2}) {
        SCOPED_TRACE(QoSName(level));
        ServerFiles->BroadcastFile(source.string(), 1000, "", level, "news", "", "", "");
        ASSERT_TRUE(WaitFor("client received cast.bin"));
        EXPECT_EQ(Sha256(ReadFile(Root / "client" / "cast.bin")), Sha256(bytes));
        fs::remove(Root / "client" / "cast.bin");
        std::lock_guard guard(Lock);
        Events.clear();
    }

    ClientFiles->UnSubscribe("news", "");
    ASSERT_TRUE(WaitFor("unsubscribed news"));
    EXPECT_TRUE(ClientFiles->Subscriptions().empty());
}

// A disconnect closes the open transfers, raises OnUnSubscription for each
// channel (last subscribed first) before OnDisconnect, and stops no timer of
// a client that never had one.
TEST_F(FilesClient, DisconnectClosesTransfersAndUnsubscribes) {
    Connect();
    ClientFiles->Subscribe("a", "");
    ASSERT_TRUE(WaitFor("subscribed a"));
    ClientFiles->Subscribe("b", "");
    ASSERT_TRUE(WaitFor("subscribed b"));

    // The server holds its answer to the first message until released, so
    // the client's level-2 send stays open. The gate is shared with the
    // handler: the server's thread may still be leaving it after this body.
    struct TGate {
        std::mutex Lock;
        std::condition_variable Opened;
        bool Release = false;
    };
    const auto gate = std::make_shared<TGate>();
    ServerFiles->OnFileReceivedAuthorization = [gate](TqvtWSConnection*, const TqvtWSMessageFile&,
                                                      std::string&, bool&) {
        std::unique_lock guard(gate->Lock);
        gate->Opened.wait_for(guard, test::WaitUntilBound, [&] { return gate->Release; });
    };
    const auto open = [gate] {
        {
            std::lock_guard guard(gate->Lock);
            gate->Release = true;
        }
        gate->Opened.notify_all();
    };
    const fs::path source = Root / "source" / "held.bin";
    WriteFile(source, Content(FileSize));
    ClientFiles->SendFile(source.string(), 1000, qosLevel2, "", "");
    EXPECT_EQ(ClientFiles->SentTransfers(), 1u);

    Client->SetActive(false);
    const bool disconnected = WaitFor("client disconnect");
    open();
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(ClientFiles->SentTransfers(), 0u);
    EXPECT_EQ(ClientFiles->QueuedMessages(), 0u);
    EXPECT_TRUE(ClientFiles->Subscriptions().empty());

    const auto events = EventsCopy();
    const auto at = [&](const std::string& e) {
        return std::find(events.begin(), events.end(), e);
    };
    ASSERT_NE(at("unsubscribed b"), events.end());
    ASSERT_NE(at("unsubscribed a"), events.end());
    EXPECT_LT(at("unsubscribed b"), at("unsubscribed a"));
    EXPECT_LT(at("unsubscribed a"), at("client disconnect"));
}

// --- client duties ------------------------------------------------------------------

// Switching Client leaves the object registered with the new client only.
TEST(TqvtWSProtocol_Client, SwitchingClientMovesRegistration) {
    TqvtWebSocketClient first;
    TqvtWebSocketClient second;
    TqvtWSPClient_Files files;
    const auto holds = [&files](TqvtWebSocketClient& client) {
        const auto objects = client.ProtocolObjects();
        return std::count(objects.begin(), objects.end(), &files);
    };
    files.SetClient(&first);
    EXPECT_EQ(holds(first), 1);
    files.SetClient(&second);
    EXPECT_EQ(holds(first), 0);
    EXPECT_EQ(holds(second), 1);
    files.SetClient(nullptr);
    EXPECT_EQ(holds(second), 0);
    EXPECT_EQ(files.Client(), nullptr);
}

// The object stops the client's watchdog on connect and restarts it when the
// server drops the connection.
TEST_F(FilesClient, TakesOverWatchDog) {
    TqvtWSWatchDogClient_Options watchDog;
    watchDog.Enabled = true;
    watchDog.Interval = 60;
    Client->SetWatchDog(watchDog);
    Connect();
    EXPECT_FALSE(Client->WatchDogTimerState().Enabled);
    Server->Stop();
    ASSERT_TRUE(WaitFor("client disconnect"));
    EXPECT_TRUE(WaitUntil([&] { return Client->WatchDogTimerState().Enabled; }));
}

// --- broker --------------------------------------------------------------------

// Files travel through the brokers of both sides, and the server's subscription
// answers reach the client's Files object inside the broker's envelope.
TEST_F(FilesClient, TransfersThroughBrokers) {
    TqvtWSProtocol_Broker_Server serverBroker;
    serverBroker.OnConnect = [this](TqvtWSConnection* connection) {
        {
            std::lock_guard guard(Lock);
            ServerGuid = connection->Guid();
        }
        Record("server connect");
    };
    // Only the broker's token is offered by the server.
    Server->Stop();
    ServerFiles->SetServer(nullptr);
    serverBroker.SetServer(Server->Component());
    ServerFiles->SetBroker(&serverBroker);
    Port = Server->Start();
    Client->SetPort(Port);

    TqvtWSProtocol_Broker_Client broker;
    ClientFiles->SetClient(nullptr);
    broker.SetClient(Client.get());
    broker.RegisterProtocol(ClientFiles.get());
    EXPECT_EQ(ClientFiles->Broker(), &broker);
    ClientFiles->OnConnect = nullptr;
    broker.OnConnect = [this](TqvtWSConnection*) { Record("client connect"); };
    broker.OnDisconnect = [this](TqvtWSConnection*, std::int32_t) { Record("client disconnect"); };
    Connect();
    ASSERT_EQ(Client->Connection()->Protocol(), "qvt.broker");

    ClientFiles->Subscribe("news", "");
    ASSERT_TRUE(WaitFor("subscribed news"));

    const std::string bytes = Content(FileSize);
    const fs::path source = Root / "source" / "both.bin";
    WriteFile(source, bytes);
    ClientFiles->SendFile(source.string(), 1000, qosLevel2, "", "");
    ASSERT_TRUE(WaitFor("server received both.bin"));
    ASSERT_TRUE(WaitFor("client sent both.bin"));
    EXPECT_EQ(Sha256(ReadFile(Root / "server" / "both.bin")), Sha256(bytes));
    ServerFiles->BroadcastFile(source.string(), Divisor, "", qosLevel1, "news", "", "", "");
    ASSERT_TRUE(WaitFor("client received both.bin"));
    EXPECT_EQ(Sha256(ReadFile(Root / "client" / "both.bin")), Sha256(bytes));

    // Through a broker the Files object sees no disconnect event of its own,
    // but its channels are left and its transfers closed all the same.
    Client->SetActive(false);
    ASSERT_TRUE(WaitFor("client disconnect"));
    EXPECT_TRUE(WaitFor("unsubscribed news"));
    EXPECT_TRUE(ClientFiles->Subscriptions().empty());
    EXPECT_EQ(ClientFiles->CurrentConnection(), nullptr);
    broker.UnRegisterProtocol(ClientFiles.get());
    EXPECT_EQ(ClientFiles->Broker(), nullptr);
    ServerFiles->SetBroker(nullptr);
}

/// Records what the broker hands it.
class TRecordingClientProtocol : public TqvtWSProtocol_Client_Base {
public:
    explicit TRecordingClientProtocol(std::string aProtocol)
        : TqvtWSProtocol_Client_Base(std::move(aProtocol)) {}
    ~TRecordingClientProtocol() override { BeginDestroy(); }
    void DoEventMessage(const TConnection&, const std::string& text) override {
        Texts.push_back(text);
    }
    void DoEventBinary(const TConnection&, const std::string& data) override {
        Texts.push_back("binary " + data);
    }
    std::vector<std::string> Texts;
};

std::string TextEnvelope(const std::string& id, const std::string& text) {
    TqvtWSBrokerMessage envelope;
    envelope.SetID(id);
    envelope.SetText(text);
    return envelope.Write();
}

// Envelopes reach the objects they name, with the ID's letter case ignored;
// one without ID goes, whole, to the broker's own OnMessage.
TEST(TqvtWSProtocol_Broker_Client, RoutesEnvelopesByID) {
    TqvtWSProtocol_Broker_Client broker;
    TRecordingClientProtocol chat("qvt.chat");
    chat.SetGuid("ab12");
    TRecordingClientProtocol other("qvt.other");
    broker.RegisterProtocol(&chat);
    broker.RegisterProtocol(&other);
    std::vector<std::string> own;
    broker.OnMessage = [&own](TqvtWSConnection*, const std::string& text) { own.push_back(text); };
    std::vector<std::string> errors;
    broker.OnError = [&errors](TqvtWSConnection*, const std::string& error) {
        errors.push_back(error);
    };
    const auto connection = test::TRecordingConnection::Make();

    broker.DoEventMessage(connection, TextEnvelope("AB12.QVT.Chat", "hi"));
    broker.DoEventMessage(connection, TextEnvelope("qvt.chat", "plain"));
    broker.DoEventMessage(connection, TextEnvelope("", "none"));
    std::string binary = "bytes";
    TqvtWSBrokerBinary envelope;
    envelope.SetID(".qvt.other");
    envelope.Write(binary);
    broker.DoEventBinary(connection, binary);

    EXPECT_EQ(chat.Texts, (std::vector<std::string>{"hi", "plain"}));
    EXPECT_EQ(other.Texts, (std::vector<std::string>{"binary bytes"}));
    EXPECT_EQ(own, std::vector<std::string>{"000none"});
    EXPECT_TRUE(errors.empty());

    // A length that is no number is an error of the connection.
    broker.DoEventMessage(connection, "x1yrest");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error reading Broker Message: ")) << errors[0];

    // Either side may go first: an object destroyed leaves the broker.
    {
        TRecordingClientProtocol brief("qvt.brief");
        broker.RegisterProtocol(&brief);
        EXPECT_EQ(broker.ProtocolObjects().size(), 3u);
    }
    EXPECT_EQ(broker.ProtocolObjects().size(), 2u);
    broker.UnRegisterProtocol(&chat);
    broker.UnRegisterProtocol(&other);
}

// The write-side envelopes: one per connection in its protocol data, apart
// from the read side; the broker's own while no connection is carried.
TEST(TqvtWSProtocol_Broker_Client, WriteEnvelopesFollowTheCurrentConnection) {
    TqvtWSProtocol_Broker_Client broker;
    const auto own = broker.WSBrokerMessageWrite();
    const auto ownBinary = broker.WSBrokerBinaryWrite();
    ASSERT_NE(own, nullptr);
    ASSERT_NE(ownBinary, nullptr);
    EXPECT_EQ(broker.WSBrokerMessageWrite(), own);
    EXPECT_EQ(broker.GetBrokerMessageWrite(nullptr), nullptr);
    EXPECT_EQ(broker.GetBrokerBinaryWrite(nullptr), nullptr);

    const auto connection = test::TRecordingConnection::Make();
    const auto other = test::TRecordingConnection::Make();
    const auto written = broker.GetBrokerMessageWrite(connection);
    const auto writtenBinary = broker.GetBrokerBinaryWrite(connection);
    ASSERT_NE(written, nullptr);
    ASSERT_NE(writtenBinary, nullptr);
    EXPECT_EQ(broker.GetBrokerMessageWrite(connection), written);  // kept, made once
    EXPECT_EQ(broker.GetBrokerBinaryWrite(connection), writtenBinary);
    EXPECT_NE(written, broker.GetBrokerMessageRead(connection));
    EXPECT_NE(writtenBinary, broker.GetBrokerBinaryRead(connection));
    EXPECT_NE(written, broker.GetBrokerMessageWrite(other));
    EXPECT_NE(written, own);

    broker.DoEventConnect(connection);
    EXPECT_EQ(broker.WSBrokerMessageWrite(), written);
    EXPECT_EQ(broker.WSBrokerBinaryWrite(), writtenBinary);
    broker.DoEventDisconnect(connection, 1000);
    EXPECT_EQ(broker.WSBrokerMessageWrite(), own);
    EXPECT_EQ(broker.WSBrokerBinaryWrite(), ownBinary);
}

// A broker destroyed first clears Broker of the objects it carried.
TEST(TqvtWSProtocol_Broker_Client, DestroyedBrokerClearsItsObjects) {
    TRecordingClientProtocol chat("qvt.chat");
    {
        TqvtWSProtocol_Broker_Client broker;
        broker.RegisterProtocol(&chat);
        EXPECT_EQ(chat.Broker(), &broker);
    }
    EXPECT_EQ(chat.Broker(), nullptr);
}

}  // namespace
}  // namespace qvt
