// The server with TLS and HTTP/2 on, against curl, nghttp, a Python h2
// client and headless Chromium: the built-in files arrive over h2 with the
// bytes and content types they have over HTTP/1.1, whatever is not a file
// gets 404 on its stream, many streams share one connection, the page's
// script is pushed only when both sides allow it, the connect and
// disconnect events follow `HTTP2Options.Events`, a ping is a PING and
// `Close` and `Stop` a GOAWAY with NO_ERROR, and Chromium loads "Teslowen.html" over
// h2 and connects its WebSocket. Hostile peers (a rapid reset flood, a header
// block kept open by empty CONTINUATIONs) get GOAWAY ENHANCE_YOUR_CALM while
// other connections are served.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "protocols/qvtWebSocket_Protocol_qvt_Server.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_Server.h"
#include "server/qvtWebSocket_Server_Handshake.h"
#include "support/BrowserPage.h"
#include "support/FileBytes.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TPeerLauncher;

constexpr char Chromium[] = "/usr/bin/chromium";
constexpr char Python[] = "/usr/bin/python3";
constexpr auto RunBound = 100s;  // a whole peer run; reached only on a fault

/// The server, recording the path of every HTTP/2 request it serves and
/// whether it was a promised one.
class TRecordingServer : public TqvtWebSocketServer {
public:
    ~TRecordingServer() override { BeginDestroy(); }

    [[nodiscard]] std::vector<std::string> Requests() {
        std::lock_guard guard(FLock);
        return FRequests;
    }

protected:
    void OnHTTP2RequestEvent(TqvtWSConnectionServer* aConnection,
                             const std::vector<std::string>& aHeaders, std::string_view aBytes,
                             std::uint32_t aStreamIdentifierRequest,
                             std::uint32_t aStreamIdentifierPush) override {
        std::string path;
        for (const std::string& line : aHeaders) {
            if (line.starts_with(":path=")) path = line.substr(6);
        }
        {
            std::lock_guard guard(FLock);
            FRequests.push_back((aStreamIdentifierPush > 0 ? "push " : "") + path);
        }
        TqvtWebSocketServer::OnHTTP2RequestEvent(aConnection, aHeaders, aBytes,
                                                 aStreamIdentifierRequest, aStreamIdentifierPush);
    }

private:
    std::mutex FLock;
    std::vector<std::string> FRequests;
};

class TServerHTTP2Interop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::SharedTestCertificates().Ready())
            << test::SharedTestCertificates().Failure();
        test::UseLoopbackBinding(FServer);
        FServer.HTTP2Options().Enabled = true;
        FServer.OnConnect = [this](TqvtWSConnection* connection) {
            {
                std::lock_guard guard(FLock);
                FConnects.push_back(connection->Transport());
                FLast =
                    std::static_pointer_cast<TqvtWSConnectionServer>(connection->SharedFromThis());
            }
            FChanged.notify_all();
        };
        FServer.OnDisconnect = [this](TqvtWSConnection* connection, std::int32_t) {
            {
                std::lock_guard guard(FLock);
                FDisconnects.push_back(connection->Transport());
            }
            FChanged.notify_all();
        };
    }

    void TearDown() override { FServer.SetActive(false); }

    std::string Listen(test::TServerTransport aTransport = test::TServerTransport::ThreadTLS) {
        test::UseTransport(FServer, aTransport);
        FServer.SetActive(true);
        FOrigin = "https://127.0.0.1:" + std::to_string(FServer.ListeningBindings().at(0).Port);
        return FOrigin;
    }

    /// Runs a peer to its end and returns its standard output lines.
    std::vector<std::string> Run(const std::vector<std::string>& argv) {
        TPeerLauncher peer({argv, {}, {}});
        EXPECT_EQ(peer.WaitForExit(RunBound), 0) << peer.Transcript();
        return peer.Lines(test::TPeerStream::Stdout);
    }

    struct TFetched {
        std::string Result;  // "<http version> <status> <content type>"
        std::string Body;
    };

    /// The paths fetched by one curl run (one connection), in order.
    std::vector<TFetched> Curl(const std::string& version, const std::vector<std::string>& paths) {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("qvt-h2-curl-" + std::to_string(::getpid()) + version);
        std::filesystem::create_directories(dir);
        std::vector<std::string> argv{TPeerLauncher::Which("curl"),
                                      "-s",
                                      "-S",
                                      version,
                                      "--cacert",
                                      test::SharedTestCertificates().File("ca.pem"),
                                      "-w",
                                      "%{http_version} %{response_code} %{content_type}\\n"};
        for (std::size_t i = 0; i < paths.size(); ++i) {
            argv.insert(argv.end(), {"-o", (dir / std::to_string(i)).string(), FOrigin + paths[i]});
        }
        const std::vector<std::string> lines = Run(argv);
        std::vector<TFetched> fetched;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            fetched.push_back({i < lines.size() ? lines[i] : std::string(),
                               test::ReadWholeFile(dir / std::to_string(i))});
        }
        std::filesystem::remove_all(dir);
        return fetched;
    }

    std::vector<std::string> Nghttp(const std::vector<std::string>& options,
                                    const std::vector<std::string>& paths) {
        std::vector<std::string> argv{TPeerLauncher::Which("nghttp"), "-n", "-v"};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const std::string& path : paths)
            argv.push_back(FOrigin + path);
        return Run(argv);
    }

    bool WaitForEvents(std::size_t connects, std::size_t disconnects) {
        std::unique_lock guard(FLock);
        return FChanged.wait_for(guard, RunBound, [&] {
            return FConnects.size() >= connects && FDisconnects.size() >= disconnects;
        });
    }

    TRecordingServer FServer;
    std::string FOrigin;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TwsTransport> FConnects;            // under FLock
    std::vector<TwsTransport> FDisconnects;         // under FLock
    std::shared_ptr<TqvtWSConnectionServer> FLast;  // under FLock
};

bool HavePeers() {
    return !TPeerLauncher::Which("curl").empty() && !TPeerLauncher::Which("nghttp").empty();
}

// Each built-in file: the same status, content type and body over h2 as over
// HTTP/1.1, byte for byte.
TEST_F(TServerHTTP2Interop, CurlGetsTheBuiltInFilesOverH2AsOverHTTP11) {
    if (!HavePeers()) GTEST_SKIP() << "curl and nghttp are needed for this test";
    Listen();
    const std::vector<std::string> files{"/Teslowen.html", "/Teslowen.js", "/qvt.default.js",
                                         "/qvt.apprtc.css", "/teslowen.JS"};
    const std::vector<TFetched> h2 = Curl("--http2", files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::vector<TFetched> h1 = Curl("--http1.1", {files[i]});
        ASSERT_EQ(h1.size(), 1U);
        EXPECT_TRUE(h2[i].Result.starts_with("2 200 ")) << h2[i].Result;
        EXPECT_TRUE(h1[0].Result.starts_with("1.1 200 ")) << h1[0].Result;
        EXPECT_EQ(h2[i].Result.substr(2), h1[0].Result.substr(4));
        EXPECT_FALSE(h2[i].Body.empty());
        EXPECT_EQ(h2[i].Body, h1[0].Body);
    }
    // Placeholders are filled for the origin the page was fetched from.
    EXPECT_NE(h2[0].Body.find("src=\"" + FOrigin + "/Teslowen.js\""), std::string::npos);
}

// Nothing is left unanswered: a missing file, the favicon, the Flash module
// that is not built in, the root, a script asked with a query and a POST
// each get 404 with no body on their stream, and the connection goes on.
TEST_F(TServerHTTP2Interop, WhatIsNoBuiltInFileGets404OnItsStream) {
    if (!HavePeers()) GTEST_SKIP() << "curl and nghttp are needed for this test";
    Listen();
    const std::vector<std::string> paths{"/missing.html",      "/favicon.ico",
                                         "/WebSocketMain.swf", "/",
                                         "/Teslowen.js?x=1",   "/Teslowen.js"};
    const std::vector<TFetched> fetched = Curl("--http2", paths);
    ASSERT_EQ(fetched.size(), paths.size());
    for (std::size_t i = 0; i + 2 < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(fetched[i].Result, "2 404 ");
        EXPECT_EQ(fetched[i].Body, "");
    }
    // A query after a file's name leaves the file what it is.
    EXPECT_TRUE(fetched.back().Result.starts_with("2 200 ")) << fetched.back().Result;
    EXPECT_EQ(fetched[paths.size() - 2].Result, fetched.back().Result);
    EXPECT_EQ(fetched[paths.size() - 2].Body, fetched.back().Body);
    const std::vector<std::string> post =
        Run({TPeerLauncher::Which("curl"), "-s", "-S", "--http2", "--cacert",
             test::SharedTestCertificates().File("ca.pem"), "-d", "x=1", "-o", "/dev/null", "-w",
             "%{http_version} %{response_code}\\n", FOrigin + "/Teslowen.js"});
    EXPECT_EQ(post, std::vector<std::string>{"2 404"});
}

/// "recv (stream_id=N) :status: S" lines of an nghttp transcript, by stream.
std::map<std::uint32_t, std::string> StatusByStream(const std::vector<std::string>& lines) {
    static const std::regex status(R"(recv \(stream_id=(\d+)\) :status: (\d+))");
    std::map<std::uint32_t, std::string> result;
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, status)) {
            result[static_cast<std::uint32_t>(std::stoul(match[1]))] = match[2];
        }
    }
    return result;
}

/// The DATA bytes nghttp received on one stream.
std::size_t DataLength(const std::vector<std::string>& lines, std::uint32_t stream) {
    static const std::regex data(
        R"(recv DATA frame <length=(\d+), flags=0x[0-9a-f]+, stream_id=(\d+)>)");
    std::size_t total = 0;
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, data) && std::stoul(match[2]) == stream) {
            total += std::stoul(match[1]);
        }
    }
    return total;
}

// Three files asked 30 times each at once on one connection (no pushes):
// 90 streams, all answered 200, one connect event.
TEST_F(TServerHTTP2Interop, ManyStreamsShareOneConnection) {
    if (!HavePeers()) GTEST_SKIP() << "curl and nghttp are needed for this test";
    FServer.HTTP2Options().Events.OnConnect = true;
    Listen();
    const std::vector<std::string> lines =
        Nghttp({"-m", "30", "--no-push"}, {"/Teslowen.js", "/Teslowen.html", "/qvt.apprtc.css"});
    const auto statuses = StatusByStream(lines);
    EXPECT_EQ(statuses.size(), 90U);
    EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end(),
                            [](const auto& entry) { return entry.second == "200"; }));
    const std::vector<std::string> requests = FServer.Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/Teslowen.js"), 30);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/qvt.apprtc.css"), 30);
    std::lock_guard guard(FLock);
    EXPECT_EQ(FConnects, std::vector<TwsTransport>{trpHTTP2});
}

class TServerHTTP2TransportInterop : public TServerHTTP2Interop,
                                     public ::testing::WithParamInterface<test::TServerTransport> {
};

// On TLS over completion ports too: the files arrive over h2 as over
// HTTP/1.1, 40 streams share one connection, and the page's script is pushed.
TEST_P(TServerHTTP2TransportInterop, ServesFilesStreamsAndPushes) {
    if (!HavePeers()) GTEST_SKIP() << "curl and nghttp are needed for this test";
    Listen(GetParam());
    const std::vector<TFetched> h2 = Curl("--http2", {"/Teslowen.js", "/Teslowen.html"});
    const std::vector<TFetched> h1 = Curl("--http1.1", {"/Teslowen.js"});
    EXPECT_TRUE(h2.at(0).Result.starts_with("2 200 ")) << h2.at(0).Result;
    EXPECT_EQ(h2.at(0).Body, h1.at(0).Body);
    EXPECT_TRUE(h2.at(1).Result.starts_with("2 200 ")) << h2.at(1).Result;
    const auto many = StatusByStream(Nghttp({"-m", "40", "--no-push"}, {"/Teslowen.js"}));
    EXPECT_EQ(many.size(), 40U);
    const std::vector<std::string> pushed = Nghttp({}, {"/Teslowen.html"});
    EXPECT_EQ(DataLength(pushed, 2), h2.at(0).Body.size());
}

INSTANTIATE_TEST_SUITE_P(Transports, TServerHTTP2TransportInterop,
                         ::testing::Values(test::TServerTransport::IOCP1TLS,
                                           test::TServerTransport::IOCP4TLS),
                         [](const auto& info) { return test::TransportName(info.param); });

struct TPushRow {
    const char* Name;
    bool ServerPush;  // HTTP2Options.Settings.EnablePush
    bool ClientPush;  // nghttp without --no-push
    bool Pushed;
};

class TServerHTTP2PushInterop : public TServerHTTP2Interop,
                                public ::testing::WithParamInterface<TPushRow> {};

// The page promises its script only when both sides allow pushes; the
// promised stream carries the whole script, as a request for it would.
TEST_P(TServerHTTP2PushInterop, PageScriptIsPushedOnlyWhenBothSidesAllowIt) {
    if (!HavePeers()) GTEST_SKIP() << "curl and nghttp are needed for this test";
    FServer.HTTP2Options().Settings.EnablePush = GetParam().ServerPush;
    Listen();
    const std::size_t script = Curl("--http2", {"/Teslowen.js"}).at(0).Body.size();
    const std::vector<std::string> lines = Nghttp(
        GetParam().ClientPush ? std::vector<std::string>{} : std::vector<std::string>{"--no-push"},
        {"/Teslowen.html"});
    const std::string all = [&] {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }();
    const auto statuses = StatusByStream(lines);
    // nghttp opens idle streams of its own for priorities: the page's stream
    // is the one odd stream answered.
    const auto odd = std::count_if(statuses.begin(), statuses.end(),
                                   [](const auto& entry) { return entry.first % 2 == 1; });
    EXPECT_EQ(odd, 1);
    if (GetParam().Pushed) {
        EXPECT_NE(all.find("recv PUSH_PROMISE frame"), std::string::npos) << all;
        EXPECT_NE(all.find("promised_stream_id=2)"), std::string::npos) << all;
        ASSERT_EQ(statuses.count(2), 1U) << all;
        EXPECT_EQ(statuses.at(2), "200");
        EXPECT_EQ(DataLength(lines, 2), script);
        const std::vector<std::string> requests = FServer.Requests();
        EXPECT_NE(std::find(requests.begin(), requests.end(), "push /Teslowen.js"), requests.end());
    } else {
        EXPECT_EQ(all.find("PUSH_PROMISE"), std::string::npos) << all;
        EXPECT_EQ(statuses.size(), 1U);
    }
}

INSTANTIATE_TEST_SUITE_P(Push, TServerHTTP2PushInterop,
                         ::testing::Values(TPushRow{"BothOn", true, true, true},
                                           TPushRow{"ServerOff", false, true, false},
                                           TPushRow{"ClientOff", true, false, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TEventsRow {
    const char* Name;
    bool OnConnect;
    bool OnDisconnect;
};

class TServerHTTP2EventsInterop : public TServerHTTP2Interop,
                                  public ::testing::WithParamInterface<TEventsRow> {};

TEST_P(TServerHTTP2EventsInterop, ConnectAndDisconnectEventsFollowTheOptions) {
    if (!HavePeers()) GTEST_SKIP() << "curl and nghttp are needed for this test";
    FServer.HTTP2Options().Events.OnConnect = GetParam().OnConnect;
    FServer.HTTP2Options().Events.OnDisconnect = GetParam().OnDisconnect;
    Listen();
    EXPECT_TRUE(Curl("--http2", {"/Teslowen.js"}).at(0).Result.starts_with("2 200 "));
    if (GetParam().OnDisconnect) {
        EXPECT_TRUE(WaitForEvents(0, 1));
    } else {
        // The connection has gone once the server holds no context.
        EXPECT_TRUE(test::WaitUntil([&] { return FServer.Count() == 0; }, RunBound));
    }
    std::lock_guard guard(FLock);
    EXPECT_EQ(FConnects, GetParam().OnConnect ? std::vector<TwsTransport>{trpHTTP2}
                                              : std::vector<TwsTransport>{});
    EXPECT_EQ(FDisconnects, GetParam().OnDisconnect ? std::vector<TwsTransport>{trpHTTP2}
                                                    : std::vector<TwsTransport>{});
}

INSTANTIATE_TEST_SUITE_P(Events, TServerHTTP2EventsInterop,
                         ::testing::Values(TEventsRow{"None", false, false},
                                           TEventsRow{"ConnectOnly", true, false},
                                           TEventsRow{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The connection the connect event saw: its ping goes out as a PING with the
// text's first eight bytes, and `Close` as GOAWAY NO_ERROR naming the last
// stream processed, after which the server closes the connection.
TEST_F(TServerHTTP2Interop, PingIsAPingFrameAndCloseIsGoAwayNoError) {
    FServer.HTTP2Options().Events.OnConnect = true;
    Listen();
    TPeerLauncher peer({{Python, std::string(QVT_INTEROP_PEERS) + "/h2_tls_client.py",
                         std::to_string(FServer.ListeningBindings().at(0).Port),
                         test::SharedTestCertificates().File("ca.pem"), "/Teslowen.js"},
                        {},
                        {}});
    ASSERT_TRUE(peer.WaitForLine("alpn h2")) << peer.Transcript();
    ASSERT_TRUE(peer.WaitForLine("response 1 200")) << peer.Transcript();
    ASSERT_TRUE(WaitForEvents(1, 0));
    std::shared_ptr<TqvtWSConnectionServer> connection;
    {
        std::lock_guard guard(FLock);
        connection = FLast;
    }
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->Transport(), trpHTTP2);
    connection->Ping("12345678and more");
    EXPECT_TRUE(peer.WaitForLine("ping 3132333435363738")) << peer.Transcript();
    connection->Close();
    EXPECT_TRUE(peer.WaitForLine("goaway 0 1")) << peer.Transcript();
    EXPECT_EQ(peer.WaitForExit(RunBound), 0) << peer.Transcript();
    EXPECT_TRUE(peer.WaitForLine("closed")) << peer.Transcript();
}

// Stopping the server ends an open HTTP/2 connection with GOAWAY NO_ERROR
// naming the last stream processed before the socket closes, so the peer
// knows nothing it sent was lost.
TEST_F(TServerHTTP2Interop, StopSendsGoAwayBeforeClosing) {
    Listen();
    TPeerLauncher peer({{Python, std::string(QVT_INTEROP_PEERS) + "/h2_tls_client.py",
                         std::to_string(FServer.ListeningBindings().at(0).Port),
                         test::SharedTestCertificates().File("ca.pem"), "/Teslowen.js"},
                        {},
                        {}});
    ASSERT_TRUE(peer.WaitForLine("response 1 200")) << peer.Transcript();
    FServer.Stop();
    EXPECT_TRUE(peer.WaitForLine("goaway 0 1")) << peer.Transcript();
    EXPECT_EQ(peer.WaitForExit(RunBound), 0) << peer.Transcript();
    EXPECT_TRUE(peer.WaitForLine("closed")) << peer.Transcript();
}

// The options' SETTINGS reach the peer (those that differ from the
// protocol's defaults), but never the connect protocol, which this server
// does not serve.
TEST_F(TServerHTTP2Interop, PeerGetsTheOptionsSettingsButNoConnectProtocol) {
    FServer.HTTP2Options().Settings.MaxConcurrentStreams = 5;
    FServer.HTTP2Options().Settings.InitialWindowSize = 100000;
    FServer.HTTP2Options().Settings.EnableConnectProtocol = true;
    Listen();
    TPeerLauncher peer({{Python, std::string(QVT_INTEROP_PEERS) + "/h2_tls_client.py",
                         std::to_string(FServer.ListeningBindings().at(0).Port),
                         test::SharedTestCertificates().File("ca.pem"), "/Teslowen.js"},
                        {},
                        {}});
    ASSERT_TRUE(peer.WaitForLine("response 1 200")) << peer.Transcript();
    EXPECT_TRUE(peer.WaitForLine("setting 3 5")) << peer.Transcript();
    EXPECT_TRUE(peer.WaitForLine("setting 4 100000")) << peer.Transcript();
    EXPECT_FALSE(peer.WaitForLine("setting 8", 0ms)) << peer.Transcript();
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// Our SETTINGS name the limits the server enforces, and a script two pages
// of one connection load is pushed once, with the first page.
TEST_F(TServerHTTP2Interop, SettingsNameTheLimitsAndAScriptIsPushedOncePerConnection) {
    if (!HavePeers()) GTEST_SKIP() << "curl and nghttp are needed for this test";
    Listen();
    const std::vector<std::string> lines = Nghttp({}, {"/Teslowen.html", "/qvt.default.html"});
    const std::string all = Joined(lines);
    EXPECT_NE(all.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):1000]"), std::string::npos) << all;
    EXPECT_NE(all.find("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):65536]"), std::string::npos) << all;
    // "recv (stream_id=N) :path: P" then "recv PUSH_PROMISE frame": one promise.
    std::map<std::string, int> promised;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::size_t at = lines[i].find(") :path: ");
        if (at != std::string::npos && lines[i].find("recv (stream_id=") != std::string::npos &&
            lines[i + 1].find("recv PUSH_PROMISE frame") != std::string::npos) {
            ++promised[lines[i].substr(at + 9)];
        }
    }
    EXPECT_EQ(promised["/Teslowen.js"], 1) << all;
    EXPECT_EQ(promised["/qvt.default.js"], 1) << all;
    // A list of pages is no page: nothing is promised for it.
    const std::vector<std::string> list = Nghttp({}, {"/Teslowen.html,Teslowen.html"});
    for (const std::string& line : list)
        EXPECT_EQ(line.find("PUSH_PROMISE"), std::string::npos) << line;
}

/// A page of exactly 1 MiB: what the rapid reset below cancels.
class TLargePage : public TqvtWSHTTPResponse_Base {
public:
    std::string GetResponse() override { return std::string(1024 * 1024 - 2, 'p'); }
    static std::string GetFileName() { return "h2-interop-large.html"; }
};

/// User and system CPU of this process (the server's threads: the peers run
/// apart), in seconds.
double ProcessCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// The lines of a hostile peer run against the listening server.
std::vector<std::string> RunHostilePeer(std::uint16_t aPort, const std::string& aMode,
                                        const std::string& aPath) {
    TPeerLauncher peer(
        {{Python, std::string(QVT_INTEROP_PEERS) + "/h2_hostile_peer.py", std::to_string(aPort),
          test::SharedTestCertificates().File("ca.pem"), aMode, aPath},
         {},
         {}});
    EXPECT_EQ(peer.WaitForExit(RunBound), 0) << peer.Transcript();
    return peer.Lines(test::TPeerStream::Stdout);
}

/// The abused connection got GOAWAY ENHANCE_YOUR_CALM and was closed, and a
/// new connection was served afterwards.
void ExpectCalmedAndStillServing(const std::vector<std::string>& lines) {
    for (const char* line : {"goaway 11", "closed", "after 200"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in\n"
                                                                            << Joined(lines);
    }
}

// 5,000 requests for a 1 MiB page, each reset as soon as it is sent, on one
// connection: the server builds none of those answers, ends the connection
// with GOAWAY ENHANCE_YOUR_CALM, and answers a well-behaved connection's
// request within a second meanwhile, and a new connection's afterwards. The
// flood costs the server little CPU (building the answers took tens of
// seconds).
TEST_F(TServerHTTP2Interop, RapidResetEndsWithEnhanceYourCalmWhileOthersAreServed) {
    static const bool registered = [] {
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TLargePage>());
        return true;
    }();
    ASSERT_TRUE(registered);
    Listen();
    const double cpuBefore = ProcessCPUSeconds();
    const std::vector<std::string> lines = RunHostilePeer(FServer.ListeningBindings().at(0).Port,
                                                          "rapid-reset", "/h2-interop-large.html");
    const double cpu = ProcessCPUSeconds() - cpuBefore;
    ExpectCalmedAndStillServing(lines);
    const std::string all = Joined(lines);
    const auto second = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("second 200 ");
    });
    ASSERT_NE(second, lines.end()) << all;
    EXPECT_LT(std::stoi(second->substr(11)), 1000) << all;
    EXPECT_LT(cpu, 3.0) << all;
}

// 100,000 empty CONTINUATION frames after a HEADERS frame: the header block
// is bounded by its frames too, so the connection ends with GOAWAY and is
// closed; a new connection is served.
TEST_F(TServerHTTP2Interop, EmptyContinuationsEndTheConnection) {
    Listen();
    const std::vector<std::string> lines =
        RunHostilePeer(FServer.ListeningBindings().at(0).Port, "continuation", "/Teslowen.js");
    ExpectCalmedAndStillServing(lines);
}

class TServerHTTP2PageInterop : public TServerHTTP2Interop {
protected:
    // The server stops (the base's TearDown) before the protocol object goes.
    TqvtWSProtocol_qvt_Server FProtocol;
};

// Chromium loads the page over h2 (the page and its script are HTTP/2
// requests of a connection whose connect event saw `trpHTTP2`), and the
// page's WebSocket connects over wss beside it and receives a broadcast.
TEST_F(TServerHTTP2PageInterop, ChromiumLoadsThePageOverH2AndConnectsItsWebSocket) {
    const std::string node = TPeerLauncher::Which("node");
    if (node.empty() || TPeerLauncher::Which(Chromium).empty()) {
        GTEST_SKIP() << "node and " << Chromium << " are needed for this test";
    }
    FServer.HTTP2Options().Events.OnConnect = true;
    std::vector<std::string> subscribed;  // under FLock
    TqvtWSProtocol_qvt_Server& protocol = FProtocol;
    protocol.BeginLoading();
    protocol.OnSubscription = [&](TqvtWSConnection*, const std::string& channel) {
        {
            std::lock_guard guard(FLock);
            subscribed.push_back(channel);
        }
        FChanged.notify_all();
    };
    protocol.SetServer(&FServer);
    protocol.Loaded();
    const std::string origin = Listen();
    TPeerLauncher browser(test::BasePageBrowser(node, Chromium, origin + "/Teslowen.html"));
    {
        std::unique_lock guard(FLock);
        ASSERT_TRUE(FChanged.wait_for(guard, RunBound, [&] { return !subscribed.empty(); }))
            << browser.Transcript();
        EXPECT_EQ(subscribed, std::vector<std::string>{"test"});
        EXPECT_NE(std::find(FConnects.begin(), FConnects.end(), trpHTTP2), FConnects.end());
    }
    protocol.Broadcast("to the page", "test");
    EXPECT_EQ(browser.WaitForExit(RunBound), 0) << browser.Transcript();
    EXPECT_EQ(browser.Lines(test::TPeerStream::Stdout),
              std::vector<std::string>{R"({"result":{"protocol":"qvt.default","subscribed":"test",)"
                                       R"("message":"to the page"}})"})
        << browser.Transcript();
    const std::vector<std::string> requests = FServer.Requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "/Teslowen.html"), requests.end());
    EXPECT_NE(std::find(requests.begin(), requests.end(), "/Teslowen.js"), requests.end());
}

}  // namespace
}  // namespace qvt
