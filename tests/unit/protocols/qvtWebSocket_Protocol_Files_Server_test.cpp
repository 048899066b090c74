// The Files protocol component over the real server: a raw client that
// negotiated the Files token sends and receives files through the socket.
#include "protocols/qvtWebSocket_Protocol_Files_Server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "server/qvtWebSocket_Server.h"
#include "support/FileBytes.h"
#include "support/ProtocolServerFixtures.h"
#include "support/WaitUntil.h"
#include "unit/server/ServerClient.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TRawClient;

std::string Content(std::size_t size) {
    return test::SeededBytes(size, 11);
}

std::string ReadFile(const fs::path& path) {
    return test::ReadWholeFile(path);
}

// Runs the component on a listening server with a save folder for each test. The callbacks turn
// into text events through `Record`, and tests wait for them with `WaitEvents`. The first event is
// the GUID of the connected client, which is why tests wait for one event after joining and why
// later events count from two.
class FilesServerLive : public test::TProtocolServerTest<TqvtWSPServer_Files> {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() / ("qvt-files-live-" + NewGuidText());
        fs::create_directories(Dir);
        CreateServer();
        Protocol = std::make_unique<TqvtWSPServer_Files>();
        // The resend timer stays off while loading, so the settings are in place before `Loaded`
        // can start it. `Listen` comes last, so no client can connect before the callbacks are
        // set.
        Protocol->BeginLoading();
        Protocol->Files().SetSaveDirectory(Dir.string());
        Protocol->OnConnect = [this](TqvtWSConnection* connection) { Record(connection->Guid()); };
        Protocol->OnFileReceived = [this](TqvtWSConnection*, const TqvtWSMessageFile& m) {
            Record("received " + m.FileName());
        };
        Protocol->OnFileSent = [this](TqvtWSConnection*, const TqvtWSMessageFile& m) {
            Record("sent " + m.FileName());
        };
        Protocol->SetServer(Server.get());
        Protocol->Loaded();
        Listen();
    }
    void TearDown() override {
        // The folder is removed after the base fixture is torn down, since transfers keep files in
        // it.
        TProtocolServerTest::TearDown();
        std::error_code ignored;
        fs::remove_all(Dir, ignored);
    }

    std::unique_ptr<TRawClient> Join() { return test::Negotiate(Port, FilesProtocolToken); }
    // 0x82 is a final frame with the binary opcode. A failed assertion in here returns from this
    // helper only, so the calling test carries on to its next step.
    static void SendBinary(TRawClient& client, const std::string& message) {
        ASSERT_TRUE(client.Send(test::ClientFrame(0x82, message)));
    }
    /// The next Files message from the server.
    static bool ReadMessage(TRawClient& client, TqvtWSMessageFile& header, std::string& payload) {
        const auto frame = client.ReadFrame();
        if (!frame || frame->Opcode() != 2) return false;
        payload = frame->Payload;
        // Takes the header out of `payload`, which leaves the caller just the file bytes, ready to
        // be joined.
        ReadFilesMessage(payload, header);
        return true;
    }

    fs::path Dir;
};

// A level-2 upload: the server acknowledges, pulls each fragment and confirms.
TEST_F(FilesServerLive, ReceivesALevel2FileThroughTheSocket) {
    auto client = Join();
    WaitEvents(1);
    // With 65536 bytes per fragment the starts are 0, 65536, 131072 and 196608, and the last
    // fragment holds the remaining 3392 bytes.
    const std::string bytes = Content(200000);
    TqvtWSMessageFile header;
    header.Clear();
    header.SetId(NewGuidText());
    header.SetFileId(NewGuidText());
    header.SetFileName("upload.bin");
    header.SetFileSize(static_cast<std::int64_t>(bytes.size()));
    header.SetBufferSize(65536);
    header.SetQoS("qosLevel2");
    header.SetMethod(FilesMethodFile);
    header.SetStreaming("stmFirst");
    SendBinary(*client, WriteFilesMessage(header));

    std::vector<std::string> methods;
    // The cap ends the loop even if the server keeps sending without ever confirming the file.
    for (int guard = 0; guard < 100; ++guard) {
        TqvtWSMessageFile in;
        std::string payload;
        ASSERT_TRUE(ReadMessage(*client, in, payload));
        methods.push_back(in.Method());
        if (in.Method() == FilesMethodFileReceived) break;
        // Acknowledgments are noted in `methods` but need no reply; only a request for a fragment
        // does.
        if (in.Method() != FilesMethodFileRec) continue;
        // A request names the position where the fragment starts, while the reply carries the
        // position where it ends. For the first fragment that is 0 in and 65536 out.
        const std::int64_t start = in.FilePosition();
        const std::int64_t count =
            std::min<std::int64_t>(65536, static_cast<std::int64_t>(bytes.size()) - start);
        // Each message gets a new Id, while the file id stays the same and ties the fragments to
        // one transfer.
        header.SetId(NewGuidText());
        header.SetStreaming(start + count < static_cast<std::int64_t>(bytes.size()) ? "stmContinue"
                                                                                    : "stmLast");
        header.SetFilePosition(start + count);
        SendBinary(*client, WriteFilesMessage(header, std::string_view(bytes).substr(
                                                          static_cast<std::size_t>(start),
                                                          static_cast<std::size_t>(count))));
    }
    ASSERT_FALSE(methods.empty());
    EXPECT_EQ(methods.back(), FilesMethodFileReceived);
    // The event may be raised after the confirmation has reached the client, so it is waited for
    // as well.
    const auto events = WaitEvents(2);
    EXPECT_EQ(events.back(), "received upload.bin");
    EXPECT_EQ(ReadFile(Dir / "upload.bin"), bytes);
}

// A client subscribes to "test" with a JSON-RPC text and then receives a
// level-1 broadcast; a send to its GUID reaches it too.
TEST_F(FilesServerLive, SubscribedClientReceivesBroadcastAndSend) {
    auto client = Join();
    const std::string guid = WaitEvents(1).at(0);
    ASSERT_TRUE(client->Send(test::ClientFrame(
        0x81, R"({"jsonrpc":"2.0","method":"qvt@subscribe","params":{"channel":"test"}})")));
    // Reading the answer first makes sure that the subscription has been handled before the
    // broadcast goes out.
    const auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Opcode(), 1);
    EXPECT_NE(answer->Payload.find("qvt@subscribe"), std::string::npos);

    // 25000 bytes in pieces of 10000 make fragments of 10000, 10000 and 5000. Together with the
    // opening message, that gives the four streaming values expected below.
    const std::string bytes = Content(25000);
    const fs::path source = Dir / "cast.bin";
    {
        std::ofstream out(source, std::ios::binary);
        out << bytes;
    }
    for (const bool broadcast : {true, false}) {
        SCOPED_TRACE(broadcast ? "broadcast" : "send");
        if (broadcast) {
            Protocol->BroadcastFile(source.string(), 10000, "", qosLevel1, "test", "", "", "");
        } else {
            Protocol->SendFile(guid, source.string(), 10000, qosLevel0, "", "");
        }
        std::string received;
        std::vector<std::string> streaming;
        for (int guard = 0; guard < 10; ++guard) {
            TqvtWSMessageFile in;
            std::string payload;
            ASSERT_TRUE(ReadMessage(*client, in, payload));
            streaming.push_back(in.Streaming());
            received += payload;
            if (in.Streaming() == "stmLast") break;
        }
        // Only the opening message differs: a broadcast starts with "stmNone", a send to one
        // connection with "stmFirst".
        EXPECT_EQ(streaming, (std::vector<std::string>{broadcast ? "stmNone" : "stmFirst",
                                                       "stmContinue", "stmContinue", "stmLast"}));
        EXPECT_EQ(received, bytes);
    }
}

// "qvt@message" reaches `OnMessage` with its text, another method the whole
// text; subscribe and unsubscribe are answered.
TEST_F(FilesServerLive, TextMessagesOfTheProtocol) {
    // Set before the client joins, so no text message can arrive ahead of the handler.
    Protocol->OnMessage = [this](TqvtWSConnection*, const std::string& text) {
        Record("message " + text);
    };
    auto client = Join();
    WaitEvents(1);
    ASSERT_TRUE(client->Send(test::ClientFrame(
        0x81, R"({"jsonrpc":"2.0","method":"qvt@message","params":{"message":"hello"}})")));
    const std::string other = R"({"jsonrpc":"2.0","method":"x.other"})";
    ASSERT_TRUE(client->Send(test::ClientFrame(0x81, other)));
    // One event for the connection and one for each text. The sizes are asserted before `at`, so a
    // lost message fails the test instead of throwing.
    const auto events = WaitEvents(3);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.at(1), "message hello");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.at(2), "message " + other);

    for (const char* method : {"qvt@subscribe", "qvt@unsubscribe"}) {
        ASSERT_TRUE(client->Send(
            test::ClientFrame(0x81, std::string(R"({"jsonrpc":"2.0","method":")") + method +
                                        R"(","params":{"channel":"test"}})")));
        const auto answer = client->ReadFrame();
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->Payload.find(method), std::string::npos) << answer->Payload;
    }
}

// Unacknowledged level-2 messages go out again from the resend timer.
TEST_F(FilesServerLive, ResendTimerSendsUnacknowledgedMessagesAgain) {
    // `Loaded` has already started the timer with the default interval. It is stopped while the
    // settings change and started again to run with the new ones; a timeout of 0 makes a message
    // due for resending without further waiting.
    Protocol->StopQoSTimer();
    Protocol->Files().QoS.Interval = 1;
    Protocol->Files().QoS.Timeout = 0;
    Protocol->StartQoSTimer();
    auto client = Join();
    const std::string guid = WaitEvents(1).at(0);
    const fs::path source = Dir / "again.bin";
    {
        std::ofstream out(source, std::ios::binary);
        out << Content(100);
    }
    // At level 2 the fragments wait for the receiver's requests. This client never answers, so
    // only the opening message goes out and stays queued.
    Protocol->SendFile(guid, source.string(), 0, qosLevel2, "", "AGAIN");
    TqvtWSMessageFile first;
    TqvtWSMessageFile again;
    std::string payload;
    ASSERT_TRUE(ReadMessage(*client, first, payload));
    ASSERT_TRUE(ReadMessage(*client, again, payload));  // bounded by the client's read limit
    // The repeat is identical, Id included, so a receiver can match it to the first one.
    EXPECT_EQ(again.Write(), first.Write());
    // Sending again neither removes the message from the queue nor adds a second entry.
    EXPECT_EQ(Protocol->QueuedMessages(), 1u);
}

// A disconnect closes the connection's transfers; the partial file of a
// level-1 transfer, which can never resume, goes with it.
TEST_F(FilesServerLive, DisconnectClosesTheConnectionsTransfers) {
    auto client = Join();
    WaitEvents(1);
    TqvtWSMessageFile header;
    header.Clear();
    header.SetId(NewGuidText());
    header.SetFileId(NewGuidText());
    header.SetFileName("cut.bin");
    header.SetFileSize(1000);
    header.SetQoS("qosLevel1");
    header.SetMethod(FilesMethodFile);
    header.SetStreaming("stmFirst");
    SendBinary(*client, WriteFilesMessage(header));
    header.SetStreaming("stmContinue");
    // The position after these ten bytes. With 1000 announced, the transfer stays open and its
    // partial file remains on disk.
    header.SetFilePosition(10);
    SendBinary(*client, WriteFilesMessage(header, "0123456789"));
    TqvtWSMessageFile in;
    std::string payload;
    // Takes the acknowledgment of the opening message; the one after it belongs to the fragment.
    ASSERT_TRUE(ReadMessage(*client, in, payload));
    ASSERT_TRUE(ReadMessage(*client, in, payload));  // the fragment is stored once acknowledged
    EXPECT_EQ(Protocol->ReceivedTransfers(), 1u);
    // Destroying the client drops the connection. The server notices on its own time, so the
    // checks below poll.
    client.reset();
    EXPECT_TRUE(test::WaitUntil([this] { return Protocol->ReceivedTransfers() == 0; }));
    // The partial file is deleted once the transfer is off the list.
    EXPECT_TRUE(test::WaitUntil([this] { return !fs::exists(Dir / "cut.bin.qvtpart"); }));
    // The final name must not appear for a file that was cut off.
    EXPECT_FALSE(fs::exists(Dir / "cut.bin"));
}

/// Exposes whether the resend timer runs.
class TTimerProbe : public TqvtWSPServer_Files {
public:
    using TqvtWSProtocol_Files_Server::QoSTimerRunning;
};

// An interval of 0 or less would make the timer tick without pause: no timer.
TEST(TqvtWSProtocol_Files_Server, ResendTimerNeedsAPositiveInterval) {
    // No server is attached, so only the loading state and the interval decide here; 1 is the
    // smallest interval that starts the timer.
    for (const std::int32_t interval : {-5, 0, 1}) {
        SCOPED_TRACE(interval);
        TTimerProbe files;
        files.BeginLoading();
        files.Files().QoS.Interval = interval;
        files.StartQoSTimer();
        EXPECT_FALSE(files.QoSTimerRunning());  // not while loading
        // Leaving the loading state starts the timer without a second call to `StartQoSTimer`.
        files.Loaded();
        EXPECT_EQ(files.QoSTimerRunning(), interval > 0);
        files.StopQoSTimer();
        EXPECT_FALSE(files.QoSTimerRunning());
    }
}

// A component built without any setup carries the same QoS defaults as the bare options struct.
TEST(TqvtWSProtocol_Files_Server, NegotiatesTheFilesTokenAsBinary) {
    TqvtWSPServer_Files files;
    EXPECT_EQ(files.Protocol(), "qvt.files");
    EXPECT_EQ(files.MsgType(), msgBinary);
    EXPECT_EQ(files.Files().QoS.Interval, 60);
    EXPECT_EQ(files.Files().QoS.Timeout, 300);
    EXPECT_EQ(files.Files().QoS.Level, qosLevel0);
}

}  // namespace
}  // namespace qvt
