// The Files protocol component against an independent Python client
// (peers/files_peer.py, written from the wire format alone): uploads at every
// level and fragment size, level-2 resume and a complete file of the same name,
// refusals, and downloads by broadcast and by send; the Files client
// uploading to the peer in the server's part, which sends unacknowledged
// requests again. Every file that arrives is compared with its source by
// SHA-256. Then headless Chromium: a page
// using the served base script subscribes and receives a broadcast, one
// using the served Files script uploads and receives a file, and the served
// base page itself, driven through its buttons, does the same as the first.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "core/codec/qvtBase_Helpers.h"
#include "protocols/qvtWebSocket_Protocol_Files_Client.h"
#include "protocols/qvtWebSocket_Protocol_Files_Server.h"
#include "protocols/qvtWebSocket_Protocol_qvt_Server.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_Server.h"
#include "support/FileBytes.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char Python[] = "/usr/bin/python3";
constexpr auto Bound = 60s;  // reached only on a fault

std::string Content(std::size_t size, std::uint32_t seed) {
    return test::SeededBytes(size, seed);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    test::WriteWholeFile(path, bytes);
}

std::string ReadFile(const fs::path& path) {
    return test::ReadWholeFile(path);
}

std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char Hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += Hex[digest[i] >> 4];
        text += Hex[digest[i] & 15];
    }
    return text;
}

class TFilesPeerInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PythonHasModule(Python, "websockets")) {
            GTEST_SKIP() << Python << " with the websockets package is needed for this test";
        }
        Root = fs::temp_directory_path() / ("qvt-files-peer-" + NewGuidText());
        ServerDir = Root / "server";
        PeerDir = Root / "peer";
        SourceDir = Root / "source";
        for (const auto& dir : {ServerDir, PeerDir, SourceDir})
            fs::create_directories(dir);
        Server = std::make_unique<TqvtWebSocketServer>();
        test::UseLoopbackBinding(*Server);
        Files = std::make_unique<TqvtWSPServer_Files>();
        Files->BeginLoading();
        Files->Files().SetSaveDirectory(ServerDir.string());
        Files->OnConnect = [this](TqvtWSConnection* connection) {
            Record("connect " + connection->Guid());
        };
        Files->OnFileReceived = [this](TqvtWSConnection*, const TqvtWSMessageFile& m) {
            Record("received " + m.FileName());
        };
        Files->OnFileReceivedError = [this](TqvtWSConnection*, const TqvtWSMessageFile& m,
                                            const std::string& error) {
            Record("receive-error " + m.FileName() + " " + error);
        };
        Files->OnFileSent = [this](TqvtWSConnection*, const TqvtWSMessageFile& m) {
            Record("sent " + m.FileName());
        };
        Files->OnFileReceivedFragment = [this](TqvtWSConnection*, const TqvtWSMessageFile& m,
                                               bool&) {
            Record("fragment " + m.FileName() + " " + std::to_string(m.FilePosition()));
        };
        Files->OnFileReceivedAuthorization = [](TqvtWSConnection*, const TqvtWSMessageFile& m,
                                                std::string&, bool& accept) {
            accept = m.FileName() != "refused.bin";
        };
        Files->SetServer(Server.get());
        Files->Loaded();
        Server->SetActive(true);
        const auto port = Server->ListeningBindings().at(0).Port;
        Peer = std::make_unique<test::TPeerLauncher>(
            test::TPeerCommand{{Python, std::string(QVT_INTEROP_PEERS) + "/files_peer.py",
                                std::to_string(port), PeerDir.string()},
                               {},
                               {}});
        const auto ready = Peer->WaitForLine("ready ", Bound);
        ASSERT_EQ(ready.value_or(""), std::string("ready ") + FilesProtocolToken)
            << Peer->Transcript();
        Guid = WaitEvent("connect ").substr(8);
    }
    void TearDown() override {
        if (Peer) {
            Peer->CloseInput();
            EXPECT_EQ(Peer->WaitForExit(Bound), 0) << Peer->Transcript();
            Peer.reset();
        }
        if (Server) Server->SetActive(false);
        Files.reset();
        Server.reset();
        std::error_code ignored;
        fs::remove_all(Root, ignored);
    }

    void Record(std::string event) {
        {
            std::lock_guard guard(Lock);
            Events.push_back(std::move(event));
        }
        Changed.notify_all();
    }
    /// The first recorded event that starts with `prefix`, waiting for one.
    std::string WaitEvent(const std::string& prefix) {
        std::unique_lock lock(Lock);
        std::string found;
        const bool seen = Changed.wait_for(lock, Bound, [&] {
            for (const auto& event : Events) {
                if (event.rfind(prefix, 0) == 0) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(seen) << "no event " << prefix;
        return found;
    }
    void ClearEvents() {
        std::lock_guard guard(Lock);
        Events.clear();
    }
    std::vector<std::string> EventsStarting(const std::string& prefix) {
        std::lock_guard guard(Lock);
        std::vector<std::string> found;
        for (const auto& event : Events) {
            if (event.rfind(prefix, 0) == 0) found.push_back(event);
        }
        return found;
    }

    /// Has the peer send `path` and returns its verdict line's tail.
    std::string PeerSends(const fs::path& path, int qos, std::int32_t buffer,
                          std::int64_t announced = -1) {
        std::string command = R"({"op": "send", "path": ")" + path.string() + R"(", "qos": )" +
                              std::to_string(qos) + R"(, "buffer": )" + std::to_string(buffer);
        if (announced >= 0) command += R"(, "size": )" + std::to_string(announced);
        EXPECT_TRUE(Peer->Send(command + "}\n"));
        const std::string prefix = "sent " + path.filename().string() + " ";
        const auto line = Peer->WaitForLine(prefix, Bound);
        EXPECT_TRUE(line) << Peer->Transcript();
        return line ? line->substr(prefix.size()) : std::string("(none)");
    }
    /// The peer's line for a file it received: "SIZE SHA256 QOS CHANNEL".
    std::string PeerReceived(const std::string& name) {
        const std::string prefix = "received " + name + " ";
        const auto line = Peer->WaitForLine(prefix, Bound);
        EXPECT_TRUE(line) << Peer->Transcript();
        return line ? line->substr(prefix.size()) : std::string("(none)");
    }

    fs::path Root, ServerDir, PeerDir, SourceDir;
    std::unique_ptr<TqvtWebSocketServer> Server;
    std::unique_ptr<TqvtWSPServer_Files> Files;
    std::unique_ptr<test::TPeerLauncher> Peer;
    std::string Guid;
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::string> Events;
};

// Uploads of every size class at every level; the stored file is the source.
TEST_F(TFilesPeerInterop, PeerUploadsAtEveryLevel) {
    struct TCase {
        std::size_t Size;
        std::int32_t Buffer;
        int QoS;
    };
    const TCase cases[] = {
        {0, 1000, 0},
        {0, 1000, 1},
        {0, 1000, 2},
        {1, 1000, 0},
        {1, 1000, 1},
        {1, 1000, 2},
        {3 * 4096, 4096, 0},
        {3 * 4096, 4096, 1},
        {3 * 4096, 4096, 2},
        {100000, 0, 0},
        {100000, 0, 1},
        {100000, 0, 2},
        {50u << 20, 1 << 20, 1},
        {50u << 20, 1 << 20, 2},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string name = "up" + std::to_string(index++) + ".bin";
        SCOPED_TRACE(name + " size " + std::to_string(c.Size) + " buffer " +
                     std::to_string(c.Buffer) + " qos " + std::to_string(c.QoS));
        const std::string bytes = Content(c.Size, static_cast<std::uint32_t>(index));
        WriteFile(SourceDir / name, bytes);
        EXPECT_EQ(PeerSends(SourceDir / name, c.QoS, c.Buffer), c.QoS == 0 ? "pushed" : "ok");
        WaitEvent("received " + name);
        EXPECT_EQ(Sha256(ReadFile(ServerDir / name)), Sha256(bytes));
    }
}

// Level 2 resumes from the partial file an earlier transfer left in the save
// directory; a complete file of the same name is never touched: the new one
// travels whole and is saved beside it as "name (1).ext".
TEST_F(TFilesPeerInterop, Level2ResumesAndKeepsACompleteFile) {
    const std::string bytes = Content(100000, 7);
    WriteFile(SourceDir / "resume.bin", bytes);
    WriteFile(ServerDir / (std::string("resume.bin") + FilesPartialSuffix), bytes.substr(0, 30000));
    EXPECT_EQ(PeerSends(SourceDir / "resume.bin", 2, 8192), "ok");
    WaitEvent("received resume.bin");
    EXPECT_EQ(Sha256(ReadFile(ServerDir / "resume.bin")), Sha256(bytes));
    const auto fragments = EventsStarting("fragment resume.bin ");
    // Only the rest came: nine data fragments after the 30000 bytes on disk,
    // nothing from before them.
    std::size_t carried = 0;
    for (const auto& fragment : fragments) {
        const auto position = std::stoll(fragment.substr(fragment.rfind(' ') + 1));
        EXPECT_GE(position, 30000) << fragment;
        if (position > 30000) ++carried;
    }
    EXPECT_EQ(carried, (100000u - 30000u + 8191u) / 8192u);

    const std::string other = Content(100000, 8);
    WriteFile(SourceDir / "complete.bin", other);
    WriteFile(ServerDir / "complete.bin", bytes);
    EXPECT_EQ(PeerSends(SourceDir / "complete.bin", 2, 8192), "ok");
    WaitEvent("received complete.bin");
    EXPECT_EQ(EventsStarting("fragment complete.bin").size(), (100000u + 8191u) / 8192u);
    EXPECT_EQ(Sha256(ReadFile(ServerDir / "complete.bin")), Sha256(bytes));
    EXPECT_EQ(Sha256(ReadFile(ServerDir / "complete (1).bin")), Sha256(other));
}

// A refusal and a wrong announced size reach the peer as its send's error; a
// refused name keeps the file already stored under it (and a level-1 upload
// of a name in use is saved beside it), a short one leaves no file, complete
// or partial.
TEST_F(TFilesPeerInterop, RefusedAndShortUploadsFail) {
    WriteFile(SourceDir / "refused.bin", Content(5000, 3));
    WriteFile(ServerDir / "refused.bin", "kept");
    EXPECT_EQ(PeerSends(SourceDir / "refused.bin", 2, 1000), "error File Rejected.");
    WaitEvent("receive-error refused.bin File Rejected.");
    EXPECT_EQ(ReadFile(ServerDir / "refused.bin"), "kept");

    WriteFile(SourceDir / "taken.bin", Content(5000, 5));
    WriteFile(ServerDir / "taken.bin", "kept");
    EXPECT_EQ(PeerSends(SourceDir / "taken.bin", 1, 1000), "ok");
    WaitEvent("received taken.bin");
    EXPECT_EQ(ReadFile(ServerDir / "taken.bin"), "kept");
    EXPECT_EQ(ReadFile(ServerDir / "taken (1).bin"), Content(5000, 5));

    WriteFile(SourceDir / "short.bin", Content(5000, 4));
    const std::string expected = "Error receiving file, expected size of 5007 and received 5000.";
    EXPECT_EQ(PeerSends(SourceDir / "short.bin", 1, 1000, 5007), "error " + expected);
    WaitEvent("receive-error short.bin " + expected);
    EXPECT_FALSE(fs::exists(ServerDir / "short.bin"));
    EXPECT_FALSE(fs::exists(ServerDir / (std::string("short.bin") + FilesPartialSuffix)));
}

// After subscribing to "test" the peer receives a broadcast at every level,
// and a level-2 send resumes from the partial copy in the peer's folder.
TEST_F(TFilesPeerInterop, PeerDownloadsBroadcastsAndResumes) {
    ASSERT_TRUE(Peer->Send(R"({"op": "subscribe", "channel": "test"})"
                           "\n"));
    ASSERT_TRUE(Peer->WaitForLine("subscribed test", Bound)) << Peer->Transcript();
    for (const int qos : {0, 1, 2}) {
        const std::string name = "cast" + std::to_string(qos) + ".bin";
        SCOPED_TRACE(name);
        const std::string bytes = Content(20000, static_cast<std::uint32_t>(qos) + 20);
        WriteFile(SourceDir / name, bytes);
        Files->BroadcastFile((SourceDir / name).string(), 4096, "", static_cast<TwsQoS>(qos),
                             "test", "", "", "");
        EXPECT_EQ(PeerReceived(name),
                  "20000 " + Sha256(bytes) + " " + std::to_string(qos) + " test");
        if (qos > 0) WaitEvent("sent " + name);
    }

    const std::string bytes = Content(50000, 9);
    WriteFile(SourceDir / "pull.bin", bytes);
    WriteFile(PeerDir / "pull.bin", bytes.substr(0, 12345));
    Files->SendFile(Guid, (SourceDir / "pull.bin").string(), 4096, qosLevel2, "", "");
    EXPECT_EQ(PeerReceived("pull.bin"), "50000 " + Sha256(bytes) + " 2 -");
    WaitEvent("sent pull.bin");
}

// Our Files client uploads to the independent peer playing the server's
// part, which sends every request again until the client acknowledges it:
// each request is acknowledged at once, none goes out twice, and the file
// arrives whole.
TEST(TFilesPeerServerInterop, ClientAcknowledgesEveryRequest) {
    if (!test::PythonHasModule(Python, "websockets")) {
        GTEST_SKIP() << Python << " with the websockets package is needed for this test";
    }
    const fs::path root = fs::temp_directory_path() / ("qvt-files-peer-server-" + NewGuidText());
    fs::create_directories(root / "peer");
    test::TPeerLauncher peer(
        test::TPeerCommand{{Python, std::string(QVT_INTEROP_PEERS) + "/files_peer.py", "serve",
                            (root / "peer").string(), "1"},
                           {},
                           {}});
    const auto port = peer.WaitForPort("listening PORT", Bound);
    ASSERT_TRUE(port) << peer.Transcript();

    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    bool sent = false;
    TqvtWebSocketClient client;
    TqvtWSPClient_Files files;
    client.SetHost("127.0.0.1");
    client.SetPort(*port);
    client.Options().SetParameters("/");
    client.SetNotifyEvents(neNoSync);
    const auto mark = [&](bool& flag) {
        {
            std::lock_guard guard(lock);
            flag = true;
        }
        changed.notify_all();
    };
    files.OnConnect = [&](TqvtWSConnection*) { mark(connected); };
    files.OnFileSent = [&](TqvtWSConnection*, const TqvtWSMessageFile&) { mark(sent); };
    files.SetClient(&client);
    client.SetActive(true);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, Bound, [&] { return connected; }));
    }

    const std::string bytes = Content(20000, 21);
    WriteFile(root / "up.bin", bytes);
    files.SendFile((root / "up.bin").string(), 4096, qosLevel2, "", "");
    const auto line = peer.WaitForLine("received up.bin ", Bound);
    EXPECT_EQ(line.value_or(""),
              "received up.bin 20000 " + Sha256(bytes) + " 2 - resent=0 unacknowledged=0")
        << peer.Transcript();
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, Bound, [&] { return sent; }));
    }
    client.SetActive(false);
    files.SetClient(nullptr);
    peer.CloseInput();
    EXPECT_EQ(peer.WaitForExit(Bound), 0) << peer.Transcript();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// The browser's side: pages served by our server load the served
// "Teslowen.js" (and the Files script) and report with window.qvtReport.
const fs::path BrowserDir = fs::path(QVT_INTEROP_PEERS).parent_path() / "browser";

class TFilesBrowserPage : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "FilesBrowserInterop.html"; }
    std::string GetResponse() override { return ReadFile(BrowserDir / "files_page.html"); }
};
class TFilesScriptPage : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "FilesScriptInterop.html"; }
    std::string GetResponse() override { return ReadFile(BrowserDir / "files_script_page.html"); }
};

class TFilesBrowserInterop : public ::testing::Test {
protected:
    static constexpr char Chromium[] = "/usr/bin/chromium";

    void SetUp() override {
        Node = test::TPeerLauncher::Which("node");
        if (Node.empty() || test::TPeerLauncher::Which(Chromium).empty()) {
            GTEST_SKIP() << "node and " << Chromium << " are needed for this test";
        }
        static std::once_flag once;
        std::call_once(once, [] {
            TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TFilesBrowserPage>());
            TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TFilesScriptPage>());
        });
        Dir = fs::temp_directory_path() / ("qvt-files-browser-" + NewGuidText());
        fs::create_directories(Dir);
        test::UseLoopbackBinding(Server);
        Files.BeginLoading();
        Files.Files().SetSaveDirectory((Dir / "saved").string());
        fs::create_directories(Dir / "saved");
        Files.OnSubscription = [this](TqvtWSConnection*, const std::string& channel) {
            Record("subscribed " + channel);
        };
        Files.OnFileReceived = [this](TqvtWSConnection*, const TqvtWSMessageFile& m) {
            Record("received " + m.FileName());
        };
        Files.SetServer(&Server);
        Files.Loaded();
        AddProtocols();
        Server.SetActive(true);
        Port = Server.ListeningBindings().at(0).Port;
    }
    /// Registers further subprotocol objects, once the server's notify mode is set.
    virtual void AddProtocols() {}
    void TearDown() override {
        Browser.reset();
        Server.SetActive(false);
        std::error_code ignored;
        fs::remove_all(Dir, ignored);
    }

    void Record(const std::string& event) {
        {
            std::lock_guard guard(Lock);
            Events.push_back(event);
        }
        Changed.notify_all();
    }
    bool WaitEvent(const std::string& event) {
        std::unique_lock guard(Lock);
        return Changed.wait_for(guard, Bound, [&] {
            return std::find(Events.begin(), Events.end(), event) != Events.end();
        });
    }
    void Open(const std::string& page, const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{Node,
                                      (BrowserDir / "load_page.js").string(),
                                      "http://127.0.0.1:" + std::to_string(Port) + "/" + page,
                                      "--chromium",
                                      Chromium,
                                      "--timeout-ms",
                                      "60000"};
        argv.insert(argv.end(), options.begin(), options.end());
        Browser = std::make_unique<test::TPeerLauncher>(test::TPeerCommand{argv, {}, {}});
    }
    /// The page's one report line, once the browser run ended.
    std::string Report() {
        EXPECT_EQ(Browser->WaitForExit(Bound), 0) << Browser->Transcript();
        const auto lines = Browser->Lines(test::TPeerStream::Stdout);
        return lines.size() == 1 ? lines.front() : Browser->Transcript();
    }

    std::string Node;
    fs::path Dir;
    TqvtWebSocketServer Server;
    TqvtWSPServer_Files Files;
    std::uint16_t Port = 0;
    std::unique_ptr<test::TPeerLauncher> Browser;
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::string> Events;
};

// The base script subscribes with the Files token and receives a text
// broadcast to the channel.
TEST_F(TFilesBrowserInterop, BaseScriptSubscribesAndReceivesABroadcast) {
    Open("FilesBrowserInterop.html");
    ASSERT_TRUE(WaitEvent("subscribed test")) << Browser->Transcript();
    const std::string channel = Files.Guid().empty() ? "_test" : Files.Guid() + "_test";
    Files.Broadcast(
        R"({"jsonrpc":"2.0","result":{"method":"qvt@message","channel":"test","message":"to test"}})",
        channel);
    EXPECT_EQ(Report(),
              R"({"result":{"protocol":"qvt.files","channel":"test","message":"to test"}})");
}

// The served Files script uploads at level 2 and receives a level-2
// broadcast; both files arrive whole.
TEST_F(TFilesBrowserInterop, FilesScriptUploadsAndReceivesABroadcast) {
    Open("FilesScriptInterop.html");
    ASSERT_TRUE(WaitEvent("subscribed test")) << Browser->Transcript();
    ASSERT_TRUE(WaitEvent("received browser.bin")) << Browser->Transcript();
    std::string uploaded(5000, '\0');
    for (std::size_t i = 0; i < uploaded.size(); ++i) {
        uploaded[i] = static_cast<char>((7 * i + 3) & 255);
    }
    EXPECT_EQ(Sha256(ReadFile(Dir / "saved" / "browser.bin")), Sha256(uploaded));

    const std::string bytes = Content(12345, 31);
    WriteFile(Dir / "cast.bin", bytes);
    Files.BroadcastFile((Dir / "cast.bin").string(), 3000, "", qosLevel2, "test", "", "", "");
    EXPECT_EQ(Report(), R"({"result":{"sent":"browser.bin","received":"cast.bin",)"
                        R"("channel":"test","size":12345,"sha256":")" +
                            Sha256(bytes) + R"("}})");
}

// The base page offers "qvt.default": the default protocol server beside
// the Files server answers the page's subscribe request and carries the
// broadcast.
class TBasePageInterop : public TFilesBrowserInterop {
protected:
    void AddProtocols() override {
        Default.BeginLoading();
        Default.OnSubscription = [this](TqvtWSConnection*, const std::string& channel) {
            Record("default subscribed " + channel);
        };
        Default.SetServer(&Server);
        Default.Loaded();
    }

    TqvtWSProtocol_qvt_Server Default;
};

// "Teslowen.html" as served (placeholders filled in, base script loaded from
// our server), used through its Connect and Subscribe buttons: the page logs
// the open, the subscription and a broadcast to its channel, which the
// driver script reports.
TEST_F(TBasePageInterop, ServedPageConnectsSubscribesAndReceivesABroadcast) {
    Open("Teslowen.html", {"--eval", (BrowserDir / "page_log.js").string(), "--eval",
                           (BrowserDir / "drive_base_page.js").string()});
    ASSERT_TRUE(WaitEvent("default subscribed test")) << Browser->Transcript();
    Default.Broadcast("to the page", "test");
    EXPECT_EQ(Report(), R"({"result":{"protocol":"qvt.default","subscribed":"test",)"
                        R"("message":"to the page"}})");
}

// The Files component makes its own script and page available; the page
// holds each placeholder three times and loads the base and Files scripts.
TEST(TFilesServedFiles, ScriptAndPageAreRegistered) {
    TqvtWSPServer_Files files;
    TqvtWSHTTPResponse registry;
    const std::string script = registry.GetResponseMessage("qvt.files.js");
    EXPECT_NE(script.find("function qvtws_files("), std::string::npos);
    const std::string page = registry.GetResponseMessage("QVT.FILES.HTML");
    for (const std::string placeholder : {"{%host%}", "{%port%}", "{%ssl%}"}) {
        std::size_t count = 0;
        for (auto at = page.find(placeholder); at != std::string::npos;
             at = page.find(placeholder, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 3u) << placeholder;
    }
    EXPECT_NE(page.find("/Teslowen.js\""), std::string::npos);
    EXPECT_NE(page.find("/qvt.files.js\""), std::string::npos);
}

}  // namespace
}  // namespace qvt
