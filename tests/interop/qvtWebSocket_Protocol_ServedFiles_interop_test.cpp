// The browser scripts, pages and style sheet of the library as a server
// serves them. curl fetches every file from the plain echo server, which
// holds no protocol object (status, content type, placeholders of the pages
// filled in, scripts as they stand). Headless Chromium uses each demo page
// against a server with the matching protocol object: the page's script
// connects with its subprotocol and completes one exchange the page shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "protocols/qvtWebSocket_Protocol_AppRTC_Server.h"
#include "protocols/qvtWebSocket_Protocol_Files_Server.h"
#include "protocols/qvtWebSocket_Protocol_Presence_Server.h"
#include "protocols/qvtWebSocket_Protocol_WAMP_Server.h"
#include "protocols/qvtWebSocket_Protocol_WebRTC_Server.h"
#include "protocols/qvtWebSocket_Protocol_qvt_Server.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"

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

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

fs::path TempDir(const std::string& stem) {
    const fs::path dir = fs::temp_directory_path() / (stem + NewGuidText());
    fs::create_directories(dir);
    return dir;
}

// --- Every file from a server without protocol objects ------------------------

struct TServedFile {
    const char* Name;
    const char* ContentType;
    const char* Holds[2];  // texts the file must contain (null: none)
    const char* Script;    // for a page: the protocol script it loads; else null
};

constexpr char JS[] = "text/javascript; charset=utf-8";

constexpr TServedFile ServedFiles[] = {
    {"Teslowen.js", JS, {"function qvtws_client(", nullptr}, nullptr},
    {"qvt.default.js", JS, {"function qvtws_qvt(", "qvt@pubrel"}, nullptr},
    {"qvt.default.html", "text/html", {"new qvtws_qvt(", nullptr}, "qvt.default.js"},
    {"qvt.dataset.js", JS, {"function qvtws_dataset(", "qvt@dataset"}, nullptr},
    {"qvt.dataset.html",
     "text/html",
     {"new qvtws_dataset(", "not part of the Teslowen library"},
     "qvt.dataset.js"},
    {"qvt.files.js", JS, {"function qvtws_files(", nullptr}, nullptr},
    {"qvt.files.html", "text/html", {"new qvtws_files(", nullptr}, "qvt.files.js"},
    {"qvt.presence.js", JS, {"function qvtws_presence(", nullptr}, nullptr},
    {"qvt.presence.html", "text/html", {"new qvtws_presence(", nullptr}, "qvt.presence.js"},
    {"qvt.wamp.js", JS, {"function qvtws_wamp(", nullptr}, nullptr},
    {"qvt.wamp.html", "text/html", {"new qvtws_wamp(", nullptr}, "qvt.wamp.js"},
    {"qvt.webrtc.js", JS, {"function qvtws_webrtc(", nullptr}, nullptr},
    {"qvt.webrtc.html", "text/html", {"new qvtws_webrtc(", nullptr}, "qvt.webrtc.js"},
    {"qvt.apprtc.js", JS, {"/qvt/protocol/", nullptr}, nullptr},
    {"qvt.apprtc.css", "text/css", {"#remoteVideo", nullptr}, nullptr},
};

// Each file is served under its name with the dispatcher's content type.
// Pages get the address they were asked at (http, host, port) in both
// script addresses and the socket address, and keep no placeholder; scripts
// and the style sheet come as compiled in (the base script after the
// fallback scripts that the server's options add).
TEST(TServedFilesCurl, EchoServerWithoutProtocolObjectsServesEveryFile) {
#ifndef QVT_ECHO_SERVER
    GTEST_SKIP() << "the benchmarks, and with them echo_server, are not built";
#else
    const std::string curl = test::TPeerLauncher::Which("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed";
    const fs::path dir = TempDir("qvt-served-files-");
    const std::string port = std::to_string(test::TPeerLauncher::FreePort());
    test::TPeerLauncher server({{QVT_ECHO_SERVER, "--port", port}, {}, {}});
    ASSERT_TRUE(server.WaitForLine("ready")) << server.Transcript();
    const TqvtWSHTTPResponse registry;
    for (const TServedFile& file : ServedFiles) {
        SCOPED_TRACE(file.Name);
        const fs::path body = dir / file.Name;
        test::TPeerLauncher get({{curl, "-s", "-D", "-", "-o", body.string(),
                                  "http://127.0.0.1:" + port + "/" + file.Name},
                                 {},
                                 {}});
        ASSERT_EQ(get.WaitForExit(Bound), 0) << get.Transcript();
        const auto headers = get.Lines(test::TPeerStream::Stdout);
        ASSERT_FALSE(headers.empty());
        EXPECT_EQ(headers.front(), "HTTP/1.1 200 OK");
        EXPECT_TRUE(get.WaitForLine(std::string("Content-Type: ") + file.ContentType))
            << get.Transcript();
        const std::string content = ReadFile(body);
        for (const char* holds : file.Holds) {
            if (holds == nullptr) continue;
            EXPECT_NE(content.find(holds), std::string::npos) << holds;
        }
        EXPECT_EQ(content.find("{%"), std::string::npos);
        if (file.Script == nullptr) {
            EXPECT_NE(content.find(registry.GetResponseMessage(file.Name)), std::string::npos);
            continue;
        }
        const std::string origin = "http://127.0.0.1:" + port + "/";
        EXPECT_EQ(Count(content, "\"" + origin + "Teslowen.js\""), 1u);
        EXPECT_EQ(Count(content, "\"" + origin + file.Script + "\""), 1u);
        EXPECT_EQ(Count(content, "\"ws://127.0.0.1:" + port + "\""), 1u);
    }
    server.Kill();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
#endif
}

// Every page holds each placeholder three times before the dispatcher fills
// them in, so a TLS request turns all three addresses to https and wss.
TEST(TServedFilesRegistry, PagesHoldEachPlaceholderThreeTimes) {
    const TqvtWSHTTPResponse registry;
    for (const TServedFile& file : ServedFiles) {
        if (file.Script == nullptr) continue;
        SCOPED_TRACE(file.Name);
        const std::string text = registry.GetResponseMessage(file.Name);
        for (const char* placeholder : {"{%host%}", "{%port%}", "{%ssl%}"}) {
            EXPECT_EQ(Count(text, placeholder), 3u) << placeholder;
        }
        EXPECT_NE(text.find("\"ws{%ssl%}://{%host%}:{%port%}\""), std::string::npos);
    }
    EXPECT_TRUE(registry.GetResponseMessage("qvt.apprtc.html").empty());
}

// --- Each demo page in Chromium ------------------------------------------------

/// The application's page around the AppRTC client: the library serves none.
class TAppRTCPage : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "AppRTCInterop.html"; }
    std::string GetResponse() override { return ReadFile(BrowserDir / "apprtc_page.html"); }
};

struct TPageRun {
    const char* Name;
    const char* Page;
    const char* Steps;     // for drive_served_page.js
    const char* Expected;  // what load_page.js prints: the values of the wait steps
    bool Media;            // the page asks for camera and microphone
};

const TPageRun PageRuns[] = {
    {"Default", "qvt.default.html",
     R"~([{"click": "connect"}, {"wait": "open: "}, {"wait": "session: ", "name": "session"},
         {"click": "subscribe"}, {"wait": "subscribed: "},
         {"click": "publish"}, {"wait": "event [test]: "}])~",
     R"~({"result":["qvt.default","{session}","test","Hello"]})~", false},
    // Level 2: the server stores the subscription, this page releases it,
    // then the server acknowledges and acts.
    {"DefaultTwoSteps", "qvt.default.html",
     R"~([{"set": ["qos", "2"]}, {"click": "connect"}, {"wait": "open: "},
         {"click": "subscribe"}, {"wait": "stored, released: ", "name": "id"},
         {"wait": "acknowledged: "}, {"wait": "subscribed: "}])~",
     R"~({"result":["qvt.default","{id}","{id}","test"]})~", false},
    {"Files", "qvt.files.html",
     R"~([{"click": "connect"}, {"wait": "open: "}, {"click": "subscribe"},
         {"wait": "subscribed: "}, {"file": ["file", "hello.txt", "Hello, files"]},
         {"click": "send"}, {"wait": "sending: "}, {"wait": "sent: "}])~",
     R"~({"result":["qvt.files","test","hello.txt","hello.txt"]})~", false},
    // With value marking on, the page registers its member under its session id.
    {"Presence", "qvt.presence.html",
     R"~([{"set": ["name", "Zoë \"page\""]}, {"check": "marking"}, {"click": "connect"},
         {"wait": "open: "}, {"wait": "session: ", "name": "session"},
         {"wait": "new member: "}, {"click": "subscribe"}, {"wait": "joined [test]: "},
         {"click": "members"}, {"wait": "members: "}])~",
     R"~({"result":["qvt.presence","{session}","Zoë \"page\" ({session})",)~"
     R"~("Zoë \"page\" ({session})","Zoë \"page\" ({session})"]})~",
     false},
    // The server's error texts reach the page's log (one error a run: the
    // log reader takes an error line for the end of the run).
    {"PresenceMemberError", "qvt.presence.html",
     R"~([{"click": "connect"}, {"wait": "open: "}, {"wait": "session: ", "name": "session"},
         {"wait": "new member: "}, {"click": "subscribe"}, {"wait": "joined [test]: "},
         {"click": "subscribe"}, {"wait": "member error "}])~",
     R"~({"result":["qvt.presence","{session}","Guest ({session})","Guest ({session})",)~"
     R"~("11: Subscription already exists."]})~",
     false},
    {"PresencePublishError", "qvt.presence.html",
     R"~([{"click": "connect"}, {"wait": "open: "}, {"wait": "session: ", "name": "session"},
         {"wait": "new member: "}, {"set": ["channel", "nowhere"]}, {"click": "publish"},
         {"wait": "publish error "}])~",
     R"~({"result":["qvt.presence","{session}","Guest ({session})","5: Channel not exists"]})~",
     false},
    {"WAMP", "qvt.wamp.html",
     R"~([{"click": "connect"}, {"wait": "open: "}, {"click": "subscribe"},
         {"click": "publish"}, {"wait": "event [http://example.com/topic]: "}])~",
     R"~({"result":["WAMP","\"Hello\""]})~", false},
    {"WebRTC", "qvt.webrtc.html",
     R"~([{"click": "connect"}, {"wait": "open: "}, {"click": "join"},
         {"wait": "joined [room1], "}])~",
     R"~({"result":["qvt.webrtc","1 in the room"]})~", true},
    // After a hang-up the next peer connection still sends the camera and
    // the microphone.
    {"WebRTCHangUp", "qvt.webrtc.html",
     R"~([{"click": "connect"}, {"wait": "open: "}, {"wait": "mediastart"}, {"tracks": 1},
         {"click": "join"}, {"wait": "joined [room1], "}, {"click": "leave"}, {"tracks": 2}])~",
     R"~({"result":["qvt.webrtc","","2","1 in the room","2"]})~", true},
    {"AppRTC", "AppRTCInterop.html",
     R"~([{"click": "join"}, {"wait": "joined: "},
         {"wait": "registered: ", "name": "client"}])~",
     R"~({"result":["room1","{client}"]})~", true},
};

// Names the row in test output.
void PrintTo(const TPageRun& run, std::ostream* os) {
    *os << run.Name;
}

class TServedPagesBrowser : public ::testing::TestWithParam<TPageRun> {
protected:
    void SetUp() override {
        Node = test::TPeerLauncher::Which("node");
        if (Node.empty() || test::TPeerLauncher::Which(Chromium).empty()) {
            GTEST_SKIP() << "node and " << Chromium << " are needed for this test";
        }
        static std::once_flag once;
        std::call_once(
            once, [] { TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TAppRTCPage>()); });
        Dir = TempDir("qvt-served-pages-");
        fs::create_directories(Dir / "saved");
        test::UseLoopbackBinding(Server);
        Files.Files().SetSaveDirectory((Dir / "saved").string());
        for (TqvtWSProtocol_Server_Base* protocol : Protocols()) {
            protocol->BeginLoading();
            protocol->SetServer(&Server);
            protocol->Loaded();
        }
        Server.SetActive(true);
        Port = std::to_string(Server.ListeningBindings().at(0).Port);
    }
    void TearDown() override {
        Browser.reset();
        Server.SetActive(false);
        std::error_code ignored;
        if (!Dir.empty()) fs::remove_all(Dir, ignored);
    }

    std::vector<TqvtWSProtocol_Server_Base*> Protocols() {
        return {&Default, &Files, &Presence, &Wamp, &WebRTC, &AppRTC};
    }

    std::string Node;
    fs::path Dir;
    TqvtWebSocketServer Server;
    TqvtWSProtocol_qvt_Server Default;
    TqvtWSPServer_Files Files;
    TqvtWSProtocol_Presence_Server Presence;
    TqvtWSProtocol_WAMP_Server Wamp;
    TqvtWSProtocol_WebRTC_Server WebRTC;
    TqvtWSProtocol_AppRTC_Server AppRTC;
    std::string Port;
    std::unique_ptr<test::TPeerLauncher> Browser;
};

// The page as a person uses it: its buttons, its fields, its log.
TEST_P(TServedPagesBrowser, PageConnectsWithItsSubprotocolAndCompletesAnExchange) {
    const TPageRun& run = GetParam();
    const fs::path steps = Dir / "steps.js";
    WriteFile(steps, std::string("window.qvtSteps = ") + run.Steps + ";\n");
    std::vector<std::string> argv{Node,
                                  (BrowserDir / "load_page.js").string(),
                                  "http://127.0.0.1:" + Port + "/" + run.Page,
                                  "--chromium",
                                  Chromium,
                                  "--timeout-ms",
                                  "60000",
                                  "--eval",
                                  steps.string(),
                                  "--eval",
                                  (BrowserDir / "page_log.js").string(),
                                  "--eval",
                                  (BrowserDir / "drive_served_page.js").string()};
    if (run.Media) {
        // A camera and microphone that need no device and no permission prompt.
        for (const char* arg :
             {"--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"}) {
            argv.insert(argv.end(), {"--chromium-arg", arg});
        }
    }
    Browser = std::make_unique<test::TPeerLauncher>(test::TPeerCommand{argv, {}, {}});
    ASSERT_EQ(Browser->WaitForExit(Bound), 0) << Browser->Transcript();
    const auto lines = Browser->Lines(test::TPeerStream::Stdout);
    ASSERT_EQ(lines.size(), 1u) << Browser->Transcript();
    EXPECT_EQ(lines.front(), run.Expected) << Browser->Transcript();
}

INSTANTIATE_TEST_SUITE_P(Pages, TServedPagesBrowser, ::testing::ValuesIn(PageRuns),
                         [](const ::testing::TestParamInfo<TPageRun>& info) {
                             return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace qvt
