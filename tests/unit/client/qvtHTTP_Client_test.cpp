#include "client/qvtHTTP_Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/PeerLauncher.h"

namespace qvt {
namespace {

using test::TPeerLauncher;

// Echoes the request line, the header lines and the body; "/status/N"
// answers status N with the body "failed"; "/big" announces and sends more
// than the client accepts; "/silent" never answers.
constexpr const char* EchoServer = R"PY(
import http.server, time
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        data = self.rfile.read(n) if n else b''
        if self.path.endswith('/silent'):
            time.sleep(600)
            return
        if self.path == '/big':
            size = 17 * 1024 * 1024
            self.send_response(200)
            self.send_header('Content-Length', str(size))
            self.end_headers()
            try:
                chunk = b'x' * 65536
                for _ in range(size // 65536): self.wfile.write(chunk)
            except OSError: pass
            return
        code, body = 200, (self.command + ' ' + self.path + '\n' + str(self.headers)).encode() + data
        if self.path.startswith('/status/'):
            code, body = int(self.path[8:]), b'failed'
        self.send_response(code)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD': self.wfile.write(body)
    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = answer
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print('ready', srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

/// An OAuth client whose exchange is scripted by the test; it runs in a thread.
class TScriptedOAuth : public TqvtHTTPComponentClient_OAuth {
public:
    ~TScriptedOAuth() override { Join(); }

    std::function<void(TScriptedOAuth&)> Exchange;
    std::atomic<int> Starts{0};
    std::string ErrorText;  // what the error raiser threw, read after `Join`

    void Start() override {
        ++Starts;
        Join();
        FThread = std::thread([this] {
            if (Exchange) Exchange(*this);
        });
    }
    void Join() {
        if (FThread.joinable()) FThread.join();
    }
    void Deliver(const std::string& type, const std::string& token) {
        DoAuthToken(type, token, {});
    }
    void Fail(const std::string& error, const std::string& description) {
        try {
            DoAuthTokenError(error, description, {});
        } catch (const std::exception& raised) {
            ErrorText = raised.what();
        }
    }

protected:
    void OnCommandGetEvent(const TqvtHTTPRequestInfo&, TqvtHTTPResponseInfo&) override {}

private:
    std::thread FThread;
};

class TqvtIdHTTPTest : public ::testing::Test {
protected:
    void SetUp() override {
        FPeer = std::make_unique<TPeerLauncher>(
            test::TPeerCommand{{"/usr/bin/python3", "-c", EchoServer}, {}, {}});
        const auto port = FPeer->WaitForPort("ready PORT");
        ASSERT_TRUE(port.has_value());
        FBase = "http://127.0.0.1:" + std::to_string(*port);
    }

    std::unique_ptr<TPeerLauncher> FPeer;
    std::string FBase;
};

// Every method reaches the server with the library's user agent and its body.
TEST_F(TqvtIdHTTPTest, MethodsSendUserAgentAndBody) {
    TqvtIdHTTP http;
    http.Request().ContentType = "text/plain";
    struct TRow {
        const char* Method;
        std::function<std::string(TqvtIdHTTP&, const std::string&)> Call;
        bool HasBody;
    };
    const TRow rows[] = {
        {"GET", [](TqvtIdHTTP& h, const std::string& u) { return h.Get(u); }, false},
        {"POST", [](TqvtIdHTTP& h, const std::string& u) { return h.Post(u, "payload"); }, true},
        {"PUT", [](TqvtIdHTTP& h, const std::string& u) { return h.Put(u, "payload"); }, true},
        {"DELETE", [](TqvtIdHTTP& h, const std::string& u) { return h.Delete(u); }, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Method);
        const std::string echo = row.Call(http, FBase + "/path?q=1");
        EXPECT_EQ(echo.rfind(std::string(row.Method) + " /path?q=1\n", 0), 0u) << echo;
        EXPECT_NE(echo.find("User-Agent: Mozilla/5.0 (Teslowen 4.4.6)"), std::string::npos);
        EXPECT_EQ(echo.ends_with("payload"), row.HasBody);
        EXPECT_EQ(echo.find("Content-Type: text/plain") != std::string::npos, row.HasBody);
        EXPECT_EQ(http.ResponseCode(), 200);
    }
    http.Head(FBase + "/");
    EXPECT_EQ(http.ResponseCode(), 200);
}

TEST_F(TqvtIdHTTPTest, ErrorStatusRaisesWithCodeAndBody) {
    TqvtIdHTTP http;
    try {
        (void)http.Get(FBase + "/status/404");
        FAIL() << "no exception";
    } catch (const EqvtHTTPProtocolException& error) {
        EXPECT_EQ(error.ErrorCode(), 404);
        EXPECT_EQ(error.ErrorMessage(), "failed");
        EXPECT_NE(std::string(error.what()).find("404"), std::string::npos);
    }
    EXPECT_EQ(http.ResponseCode(), 404);
}

TEST_F(TqvtIdHTTPTest, ConnectionFailureRaises) {
    TqvtIdHTTP http;
    const std::uint16_t closed = TPeerLauncher::FreePort();
    EXPECT_THROW((void)http.Get("http://127.0.0.1:" + std::to_string(closed) + "/"),
                 EqvtNetException);
}

// With proxy parameters the request goes to the proxy, in absolute form and
// with the proxy's credentials; the echo server plays the proxy here.
TEST_F(TqvtIdHTTPTest, ProxyParamsSendTheRequestThroughTheProxy) {
    const std::string target =
        "http://127.0.0.1:" + std::to_string(TPeerLauncher::FreePort()) + "/through";
    struct TRow {
        const char* Name;
        const char* User;
        const char* Authorization;  // nullptr: none sent
    };
    const TRow rows[] = {
        {"with credentials", "user", "Proxy-Authorization: Basic dXNlcjpwdw=="},
        {"without", "", nullptr},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtIdHTTP http;
        http.ProxyParams().ProxyServer = "127.0.0.1";
        http.ProxyParams().ProxyPort = FPeer->WaitForPort("ready PORT").value_or(0);
        http.ProxyParams().ProxyUsername = row.User;
        http.ProxyParams().ProxyPassword = "pw";
        const std::string answer = http.Get(target);
        EXPECT_EQ(answer.substr(0, answer.find('\n')), "GET " + target);
        if (row.Authorization != nullptr) {
            EXPECT_NE(answer.find(row.Authorization), std::string::npos) << answer;
        } else {
            EXPECT_EQ(answer.find("Proxy-Authorization"), std::string::npos) << answer;
        }
    }
}

// A server that accepts the request and never answers fails it once the
// read time-out has passed without data.
TEST_F(TqvtIdHTTPTest, SilentServerFailsAfterTheReadTimeout) {
    TqvtIdHTTP http;
    http.SetReadTimeout(1000);
    EXPECT_THROW((void)http.Get(FBase + "/silent"), EqvtNetException);
}

// A hostile server must not make the client hold an unbounded answer.
TEST_F(TqvtIdHTTPTest, RefusesAnswerAboveTheLimit) {
    TqvtIdHTTP http;
    try {
        (void)http.Get(FBase + "/big");
        FAIL() << "no exception";
    } catch (const EqvtNetException& error) {
        EXPECT_NE(std::string(error.what()).find("larger than"), std::string::npos);
    }
}

// The scheme's case does not matter: "https" in any case goes over TLS, so a
// plain-HTTP server fails the handshake; a plain URL drops the TLS set-up.
TEST_F(TqvtIdHTTPTest, HttpsInAnyCaseUsesTLS) {
    TqvtIdHTTP http;
    const std::string hostPort = FBase.substr(std::string("http://").size());
    for (const char* scheme : {"https://", "HTTPS://", "hTTps://"}) {
        SCOPED_TRACE(scheme);
        EXPECT_THROW((void)http.Get(scheme + hostPort + "/"), EqvtNetException);
        EXPECT_TRUE(http.HasTLSHandler());
    }
    EXPECT_NO_THROW((void)http.Get(FBase + "/"));
    EXPECT_FALSE(http.HasTLSHandler());
}

// The bearer token: asked for once, its line added once, however many requests.
TEST_F(TqvtIdHTTPTest, OAuthTokenLineAddedOnce) {
    auto oauth = std::make_shared<TScriptedOAuth>();
    oauth->Exchange = [](TScriptedOAuth& self) { self.Deliver("Bearer", "tok1"); };
    TqvtIdHTTP http;
    http.Authentication().Token.OAuth = oauth;
    for (int i = 0; i < 2; ++i) {
        const std::string echo = http.Get(FBase + "/");
        EXPECT_EQ(CountOf(echo, "Authorization: Bearer tok1"), 1u) << echo;
    }
    EXPECT_EQ(oauth->Starts.load(), 1);
    EXPECT_EQ(http.Request().CustomHeaders, std::vector<std::string>{"Authorization: Bearer tok1"});
}

// Without a usable token in time the request goes out without the line; a
// token with a line break never reaches the wire.
TEST_F(TqvtIdHTTPTest, RequestWithoutUsableTokenHasNoAuthorization) {
    struct TRow {
        const char* Name;
        std::function<void(TScriptedOAuth&)> Exchange;
    };
    const TRow rows[] = {
        {"no answer", [](TScriptedOAuth&) {}},
        {"line break in token",
         [](TScriptedOAuth& self) { self.Deliver("Bearer", "abc\r\nX-Injected: 1"); }},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        auto oauth = std::make_shared<TScriptedOAuth>();
        oauth->Exchange = row.Exchange;
        TqvtIdHTTP http;
        http.Authentication().Token.OAuth = oauth;
        http.Authentication().Token.ReadTimeout = 200;
        const std::string echo = http.Get(FBase + "/");
        EXPECT_EQ(echo.find("Authorization"), std::string::npos) << echo;
        EXPECT_EQ(echo.find("X-Injected"), std::string::npos) << echo;
    }
}

// A token error reaches the request that waits for the token, as "Error %s.
// %s", at once and in the requesting thread; the reporting thread goes on.
TEST_F(TqvtIdHTTPTest, TokenErrorRaisesInTheRequestingThread) {
    auto oauth = std::make_shared<TScriptedOAuth>();
    oauth->Exchange = [](TScriptedOAuth& self) { self.Fail("invalid_grant", "Code expired"); };
    TqvtIdHTTP http;
    http.Authentication().Token.OAuth = oauth;
    http.Authentication().Token.ReadTimeout = 30000;
    try {
        (void)http.Get(FBase + "/");
        ADD_FAILURE() << "the request went out";
    } catch (const TqvtWSException& e) {
        EXPECT_STREQ(e.what(), "Error invalid_grant. Code expired");
    }
    oauth->Join();
    EXPECT_TRUE(oauth->ErrorText.empty()) << oauth->ErrorText;
}

// Regression: a token delivered after the client is gone must not reach it.
TEST_F(TqvtIdHTTPTest, LateTokenAfterClientDestroyedIsIgnored) {
    auto oauth = std::make_shared<TScriptedOAuth>();
    {
        TqvtIdHTTP http;
        http.Authentication().Token.OAuth = oauth;
        http.Authentication().Token.ReadTimeout = 50;
        (void)http.Get(FBase + "/");
    }
    oauth->Join();
    oauth->Deliver("Bearer", "late");  // would touch freed memory without the owner link
    oauth->Fail("late", "error");
    EXPECT_EQ(oauth->ErrorText, "");
}

TEST_F(TqvtIdHTTPTest, LogRecordsBothDirectionsWhileOn) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("qvt_http_log_" + std::to_string(FPeer->Pid()) + ".txt");
    std::filesystem::remove(file);
    TqvtIdHTTP http;
    http.SetLogOptions({file.string()});
    http.SetLog(true);
    (void)http.Get(FBase + "/logged");
    http.SetLog(false);
    (void)http.Get(FBase + "/unlogged");
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find("Sent ("), std::string::npos) << log;
    EXPECT_NE(log.find("GET /logged HTTP/1.1\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Recv ("), std::string::npos) << log;
    EXPECT_EQ(log.find("/unlogged"), std::string::npos) << log;
    std::filesystem::remove(file);
}

// Assigning TLS options copies everything but the verify depth and the
// OpenSSL options.
TEST(TqvtIdHTTPTLS_Options, AssignLeavesVerifyDepthAndOpenSSLOptions) {
    TqvtTCPTLS_Options source;
    source.CertFile = "c.pem";
    source.KeyFile = "k.pem";
    source.Password = "pw";
    source.RootCertFile = "r.pem";
    source.Version = tls1_2;
    source.VerifyCertificate = true;
    source.IOHandler = iohSChannel;
    source.ALPNProtocols = {"http/1.1"};
    source.VerifyDepth = 7;
    source.OpenSSL_Options.APIVersion = oslAPI_1_1;
    TqvtIdHTTP http;
    http.SetTLSOptions(source);
    const TqvtIdHTTPTLS_Options& tls = http.TLSOptions();
    EXPECT_EQ(tls.CertFile, "c.pem");
    EXPECT_EQ(tls.KeyFile, "k.pem");
    EXPECT_EQ(tls.Password, "pw");
    EXPECT_EQ(tls.RootCertFile, "r.pem");
    EXPECT_EQ(tls.Version, tls1_2);
    EXPECT_TRUE(tls.VerifyCertificate);
    EXPECT_EQ(tls.IOHandler, iohSChannel);
    EXPECT_EQ(tls.ALPNProtocols, std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(tls.VerifyDepth, 0);
    EXPECT_EQ(tls.OpenSSL_Options.APIVersion, oslAPI_1_0);
}

}  // namespace
}  // namespace qvt
