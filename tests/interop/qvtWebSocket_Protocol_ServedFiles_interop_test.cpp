// The browser scripts, pages and style sheet of the presence, WAMP, WebRTC
// and AppRTC protocols as the server serves them: curl fetches each by name
// (status, content type, placeholders of the pages filled in, scripts as
// they stand), and headless Chromium uses the served presence page against
// the real presence server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "protocols/qvtWebSocket_Protocol_AppRTC_Server.h"
#include "protocols/qvtWebSocket_Protocol_Presence_Server.h"
#include "protocols/qvtWebSocket_Protocol_WAMP_Server.h"
#include "protocols/qvtWebSocket_Protocol_WebRTC_Server.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto Bound = 60s;  // reached only on a fault
constexpr char Chromium[] = "/usr/bin/chromium";
const fs::path BrowserDir = fs::path(QVT_INTEROP_PEERS).parent_path() / "browser";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class TServedFilesInterop : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() / ("qvt-served-files-" + NewGuidText());
        fs::create_directories(Dir);
        Server.SetNotifyEvents(neNoSync);
        Server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        Server.SetPort(0);
        Presence.BeginLoading();
        Presence.SetServer(&Server);
        Presence.Loaded();
        Wamp.BeginLoading();
        Wamp.SetServer(&Server);
        Wamp.Loaded();
        WebRTC.BeginLoading();
        WebRTC.SetServer(&Server);
        WebRTC.Loaded();
        AppRTC.BeginLoading();
        AppRTC.SetServer(&Server);
        AppRTC.Loaded();
        Server.SetActive(true);
        Port = std::to_string(Server.ListeningBindings().at(0).Port);
    }
    void TearDown() override {
        Browser.reset();
        Server.SetActive(false);
        std::error_code ignored;
        fs::remove_all(Dir, ignored);
    }

    fs::path Dir;
    TqvtWebSocketServer Server;
    TqvtWSProtocol_Presence_Server Presence;
    TqvtWSProtocol_WAMP_Server Wamp;
    TqvtWSProtocol_WebRTC_Server WebRTC;
    TqvtWSProtocol_AppRTC_Server AppRTC;
    std::string Port;
    std::unique_ptr<test::TPeerLauncher> Browser;
};

struct TServedFile {
    const char* Name;
    const char* ContentType;
    const char* Holds;   // a text the file must contain
    const char* Script;  // for a page: the protocol script it loads; else null
};

constexpr TServedFile ServedFiles[] = {
    {"qvt.presence.js", "text/javascript; charset=utf-8", "function qvtws_presence(", nullptr},
    {"qvt.presence.html", "text/html", "new qvtws_presence(", "qvt.presence.js"},
    {"qvt.wamp.js", "text/javascript; charset=utf-8", "function qvtws_wamp(", nullptr},
    {"qvt.wamp.html", "text/html", "new qvtws_wamp(", "qvt.wamp.js"},
    {"qvt.webrtc.js", "text/javascript; charset=utf-8", "function qvtws_webrtc(", nullptr},
    {"qvt.webrtc.html", "text/html", "new qvtws_webrtc(", "qvt.webrtc.js"},
    {"qvt.apprtc.js", "text/javascript; charset=utf-8", "/qvt/protocol/", nullptr},
    {"qvt.apprtc.css", "text/css", "#remoteVideo", nullptr},
};

// Each file is served under its name with the dispatcher's content type.
// Pages get the address they were asked at (http, host, port) in both
// script addresses and the socket address, and keep no placeholder;
// scripts and the style sheet come exactly as compiled in.
TEST_F(TServedFilesInterop, CurlFetchesEveryFileWithItsTypeAndFilledPlaceholders) {
    const std::string curl = test::TPeerLauncher::Which("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed";
    TqvtWSHTTPResponse registry;
    for (const TServedFile& file : ServedFiles) {
        SCOPED_TRACE(file.Name);
        const fs::path body = Dir / file.Name;
        test::TPeerLauncher get({{curl, "-s", "-D", "-", "-o", body.string(),
                                  "http://127.0.0.1:" + Port + "/" + file.Name},
                                 {},
                                 {}});
        ASSERT_EQ(get.WaitForExit(Bound), 0) << get.Transcript();
        const auto headers = get.Lines(test::TPeerStream::Stdout);
        ASSERT_FALSE(headers.empty());
        EXPECT_EQ(headers.front(), "HTTP/1.1 200 OK");
        EXPECT_TRUE(get.WaitForLine(std::string("Content-Type: ") + file.ContentType))
            << get.Transcript();
        const std::string content = ReadFile(body);
        EXPECT_NE(content.find(file.Holds), std::string::npos);
        EXPECT_EQ(content.find("{%"), std::string::npos);
        if (file.Script == nullptr) {
            // The dispatcher's own line end follows the registry's answer.
            const std::string stored = registry.GetResponseMessage(file.Name);
            EXPECT_EQ(content.substr(0, stored.size()), stored);
            continue;
        }
        const std::string origin = "http://127.0.0.1:" + Port + "/";
        EXPECT_EQ(Count(content, "\"" + origin + "Teslowen.js\""), 1u);
        EXPECT_EQ(Count(content, "\"" + origin + file.Script + "\""), 1u);
        EXPECT_EQ(Count(content, "\"ws://127.0.0.1:" + Port + "\""), 1u);
    }
}

// Every page holds each placeholder three times before the dispatcher fills
// them in, so a TLS request turns all three addresses to https and wss.
TEST_F(TServedFilesInterop, PagesHoldEachPlaceholderThreeTimes) {
    TqvtWSHTTPResponse registry;
    for (const char* page : {"qvt.presence.html", "QVT.WAMP.HTML", "qvt.webrtc.html"}) {
        SCOPED_TRACE(page);
        const std::string text = registry.GetResponseMessage(page);
        for (const char* placeholder : {"{%host%}", "{%port%}", "{%ssl%}"}) {
            EXPECT_EQ(Count(text, placeholder), 3u) << placeholder;
        }
        EXPECT_NE(text.find("\"ws{%ssl%}://{%host%}:{%port%}\""), std::string::npos);
    }
    EXPECT_TRUE(registry.GetResponseMessage("qvt.apprtc.html").empty());
}

// The served presence page in Chromium, used through its buttons with value
// marking on: it registers its member under the session id it was given,
// joins a channel and lists the members (the server's list: only itself).
TEST_F(TServedFilesInterop, ChromiumPresencePageRegistersJoinsAndListsItsMember) {
    const std::string node = test::TPeerLauncher::Which("node");
    if (node.empty() || test::TPeerLauncher::Which(Chromium).empty()) {
        GTEST_SKIP() << "node and " << Chromium << " are needed for this test";
    }
    Browser = std::make_unique<test::TPeerLauncher>(test::TPeerCommand{
        {node, (BrowserDir / "load_page.js").string(),
         "http://127.0.0.1:" + Port + "/qvt.presence.html", "--chromium", Chromium, "--timeout-ms",
         "60000", "--eval", (BrowserDir / "page_log.js").string(), "--eval",
         (BrowserDir / "drive_presence_page.js").string()},
        {},
        {}});
    ASSERT_EQ(Browser->WaitForExit(Bound), 0) << Browser->Transcript();
    const auto lines = Browser->Lines(test::TPeerStream::Stdout);
    ASSERT_EQ(lines.size(), 1u) << Browser->Transcript();
    const std::string& report = lines.front();
    const std::string sessionKey = R"("session":")";
    const auto at = report.find(sessionKey);
    ASSERT_NE(at, std::string::npos) << report;
    const std::string session = report.substr(at + sessionKey.size(), 32);
    const std::string who = R"(Zoë \"page\" ()" + session + ")";
    EXPECT_EQ(report, R"({"result":{"protocol":"qvt.presence","session":")" + session +
                          R"(","member":")" + who + R"(","joined":")" + who + R"(","members":")" +
                          who + R"("}})");
}

}  // namespace
}  // namespace qvt
