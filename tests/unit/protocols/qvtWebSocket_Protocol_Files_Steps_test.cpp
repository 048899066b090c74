// The steps of the Files server and client as virtual operations: a
// descendant that overrides some sees them run in their place in the
// sequence of a transfer, and the client's own wire steps (a request
// acknowledged before it is served, notices under new Ids).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "protocols/qvtWebSocket_Protocol_Files_Client.h"
#include "protocols/qvtWebSocket_Protocol_Files_Server.h"
#include "support/FileBytes.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

constexpr char Peer[] = "P1";

/// A descendant that records the steps it overrides and every message the
/// component writes (instead of writing it), and feeds messages in as if
/// they came from the connection `Peer`.
template <class TComponent>
class TStepsProbe : public TComponent {
public:
    std::vector<std::string> Steps;
    std::vector<TqvtWSMessageFile> Written;
    bool ReplaceAcknowledgment = false;

    void Feed(const std::string& message) { this->FTransfer.ReadBinary(nullptr, Peer, message); }
    void SendLevel2(const std::string& aFileName, std::int32_t aSize) {
        this->DoSendFileQoS2(Peer, aFileName, aSize, "", "", "F1");
    }

    bool DoWriteStream(const std::string&, const std::string& aMessage) override {
        TqvtWSMessageFile header;
        ReadFilesMessage(std::string_view(aMessage), header);
        Steps.push_back("write " + header.Method());
        Written.push_back(header);
        return true;
    }
    void DoReceiveFile(TqvtWSConnection* aConnection, const std::string& aGuid,
                       TqvtWSMessageFile& aMessage, std::string_view aData) override {
        Steps.push_back("receive " + aMessage.Streaming());
        TComponent::DoReceiveFile(aConnection, aGuid, aMessage, aData);
    }
    void DoSendAcknowledgment(const std::string& aGuid,
                              const TqvtWSMessageFile& aMessage) override {
        Steps.push_back("acknowledge");
        if (!ReplaceAcknowledgment) TComponent::DoSendAcknowledgment(aGuid, aMessage);
    }
    void DoRequestFileFragment(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                               std::int64_t aPosition) override {
        Steps.push_back("request " + std::to_string(aPosition));
        TComponent::DoRequestFileFragment(aGuid, aMessage, aPosition);
    }
    void DoServeFileRequest(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                            std::int64_t aResendStart) override {
        Steps.push_back("serve " + std::to_string(aMessage.FilePosition()));
        TComponent::DoServeFileRequest(aGuid, aMessage, aResendStart);
    }
    bool DoSendFirstMessage(const std::string& aGuid, TqvtWSMessageFile& aMessage) override {
        Steps.push_back("first");
        return TComponent::DoSendFirstMessage(aGuid, aMessage);
    }
    void DoSendFragments(const std::string& aGuid, TqvtFileStream& aStream, std::int64_t aFileSize,
                         std::int32_t aSize, TqvtWSMessageFile& aMessage) override {
        Steps.push_back("fragments");
        TComponent::DoSendFragments(aGuid, aStream, aFileSize, aSize, aMessage);
    }
    void DoBuildFragmentFrame(TqvtWSMessageFile& aMessage, TwsStreaming aStreaming,
                              std::int64_t aPosition, bool aResend) override {
        Steps.push_back("frame " + std::to_string(aPosition));
        TComponent::DoBuildFragmentFrame(aMessage, aStreaming, aPosition, aResend);
    }
    void DoFileReceived(TqvtWSConnection*, const TqvtWSMessageFile& aMessage) override {
        // Replaced: the event is not raised.
        Steps.push_back("file received " + aMessage.FileName());
    }
    void DoDeleteFile(const std::string& aFileName) override {
        Steps.push_back("delete " + fs::path(aFileName).filename().string());
        TComponent::DoDeleteFile(aFileName);
    }
};

class TServerProbe : public TStepsProbe<TqvtWSPServer_Files> {
public:
    void DoBeforeFileRequest(const std::string&) override { Steps.push_back("before request"); }
};
using TClientProbe = TStepsProbe<TqvtWSPClient_Files>;

class FilesSteps : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() / ("qvt-files-steps-" + NewGuidText());
        fs::create_directories(Dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(Dir, ignored);
    }
    static TqvtWSMessageFile First(const std::string& aName, std::int64_t aSize) {
        TqvtWSMessageFile h;
        h.Clear();
        h.SetId("11111111111111111111111111111111");
        h.SetFileId("22222222222222222222222222222222");
        h.SetFileName(aName);
        h.SetFileSize(aSize);
        h.SetQoS("qosLevel2");
        h.SetMethod(FilesMethodFile);
        h.SetStreaming("stmFirst");
        return h;
    }
    static std::string Fragment(TqvtWSMessageFile h, const std::string& aBytes) {
        h.SetId("33333333333333333333333333333333");
        h.SetStreaming("stmLast");
        h.SetFilePosition(static_cast<std::int64_t>(aBytes.size()));
        return WriteFilesMessage(h, aBytes);
    }

    fs::path Dir;
};

// A level-2 upload through a server descendant: each overridden step runs in
// its place, a replaced one (the acknowledgment, the received-file raiser)
// instead of the component's own.
TEST_F(FilesSteps, ServerDescendantStepsRunInTheirPlace) {
    TServerProbe server;
    server.Files().SetSaveDirectory(Dir.string());
    server.ReplaceAcknowledgment = true;
    bool eventRaised = false;
    server.OnFileReceived = [&](TqvtWSConnection*, const TqvtWSMessageFile&) {
        eventRaised = true;
    };
    const TqvtWSMessageFile first = First("up.bin", 10);
    server.Feed(WriteFilesMessage(first));
    server.Feed(Fragment(first, "0123456789"));
    EXPECT_EQ(server.Steps,
              (std::vector<std::string>{"receive stmFirst", "acknowledge", "request 0",
                                        "write qvt@filerec", "receive stmLast", "acknowledge",
                                        "write qvt@file_received", "file received up.bin"}));
    EXPECT_FALSE(eventRaised);
    EXPECT_EQ(test::ReadWholeFile(Dir / "up.bin"), "0123456789");
    EXPECT_EQ(server.FileReceivedStreams().Count(), 0u);

    // A failing transfer deletes its partial file through the step, before
    // the sender hears of the failure.
    server.Steps.clear();
    server.Feed(WriteFilesMessage(First("short.bin", 10)));
    server.Feed(Fragment(First("short.bin", 10), "01234"));
    ASSERT_GE(server.Steps.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(server.Steps.end() - 2, server.Steps.end()),
              (std::vector<std::string>{"delete short.bin.qvtpart", "write qvt@file_sent_error"}));
    EXPECT_FALSE(fs::exists(Dir / "short.bin.qvtpart"));
}

// A level-2 send of the server: the request goes through the hook before it
// and the serving step; the open send is listed among the sent streams.
TEST_F(FilesSteps, ServerServesThroughTheHookAndListsItsSends) {
    TServerProbe server;
    test::WriteWholeFile(Dir / "out.bin", "abcdef");
    server.SendLevel2((Dir / "out.bin").string(), 0);
    const TqvtWSFileStreams sent = server.FileSentStreams();
    ASSERT_EQ(sent.Count(), 1u);
    EXPECT_EQ(sent.Items(0)->Id(), "F1");
    EXPECT_EQ(sent.Items(0)->Guid(), Peer);
    ASSERT_EQ(server.Written.size(), 1u);
    TqvtWSMessageFile request = server.Written[0];
    request.SetMethod(FilesMethodFileRec);
    server.Steps.clear();
    server.Feed(WriteFilesMessage(request));
    EXPECT_EQ(server.Steps,
              (std::vector<std::string>{"serve 0", "before request", "frame 6", "write qvt@file"}));
}

// A level-1 send pushes its first message and then its fragments through
// the steps, each fragment's header built by its own step.
TEST_F(FilesSteps, ServerPushesALevel1SendThroughItsSteps) {
    TServerProbe server;
    test::WriteWholeFile(Dir / "out.bin", "abcdef");
    server.DoSendFileQoS01(Peer, (Dir / "out.bin").string(), 4, qosLevel1, "", "F2");
    EXPECT_EQ(server.Steps,
              (std::vector<std::string>{"first", "write qvt@file", "fragments", "frame 4",
                                        "write qvt@file", "frame 6", "write qvt@file"}));
    ASSERT_EQ(server.Written.size(), 3u);
    EXPECT_EQ(server.Written[2].Streaming(), "stmLast");
}

// The client acknowledges a request before it serves it (its server sends
// an unacknowledged request again), and its requests and notices carry Ids
// of their own while an acknowledgment echoes the Id it acknowledges.
TEST_F(FilesSteps, ClientAcknowledgesARequestAndGivesNoticesNewIds) {
    TClientProbe client;
    client.Files().SetSaveDirectory(Dir.string());
    test::WriteWholeFile(Dir / "out.bin", "abcdef");
    client.SendLevel2((Dir / "out.bin").string(), 0);
    TqvtWSMessageFile request = client.Written.at(0);
    request.SetMethod(FilesMethodFileRec);
    request.SetId("44444444444444444444444444444444");
    client.Steps.clear();
    client.Written.clear();
    client.Feed(WriteFilesMessage(request));
    EXPECT_EQ(client.Steps, (std::vector<std::string>{"acknowledge", "write qvt@acknowledgment",
                                                      "serve 0", "frame 6", "write qvt@file"}));
    EXPECT_EQ(client.Written.at(0).Id(), request.Id());

    client.Written.clear();
    const TqvtWSMessageFile first = First("in.bin", 10);
    client.Feed(WriteFilesMessage(first));
    client.Feed(Fragment(first, "01234"));  // short: the transfer fails
    std::vector<std::string> methods;
    for (const TqvtWSMessageFile& m : client.Written) {
        methods.push_back(m.Method());
        if (m.Method() == FilesMethodAcknowledgment) {
            EXPECT_TRUE(m.Id() == first.Id() || m.Id() == "33333333333333333333333333333333");
        } else {
            EXPECT_NE(m.Id(), first.Id()) << m.Method();
            EXPECT_NE(m.Id(), "33333333333333333333333333333333") << m.Method();
        }
    }
    EXPECT_EQ(methods,
              (std::vector<std::string>{FilesMethodAcknowledgment, FilesMethodFileRec,
                                        FilesMethodAcknowledgment, FilesMethodFileSentError}));
}

}  // namespace
}  // namespace qvt
