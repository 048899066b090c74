// The OAuth 2 authorization server against curl: curl fetches the sign-in
// page, signs in by GET, posts the token request as a form, and the bearer
// token it receives then validates. A small accept loop reads each request
// with the library's request reader and hands it to the component.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/codec/qvtHTTP_OAuth2_Request.h"
#include "core/codec/qvtJSON.h"
#include "core/codec/qvtWebSocket_RequestHead.h"
#include "net/qvtNet_IOHandler.h"
#include "server/qvtHTTP_OAuth2_Server.h"
#include "support/PeerLauncher.h"
#include "unit/server/OAuth2Fixtures.h"

namespace qvt {
namespace {

using test::TPeerCommand;
using test::TPeerLauncher;
using test::TPeerStream;

/// Serves requests on 127.0.0.1, one at a time, until destroyed.
class TOAuth2Listener {
public:
    // The acceptor's initialiser has already bound and opened the port, with 0 letting the system
    // choose a free one, so the real number is read back here. Clients can connect as soon as the
    // constructor returns, even if Run has not reached accept yet. The server is only referred to
    // and must outlive the listener.
    explicit TOAuth2Listener(TqvtHTTPComponentServer_OAuth2& server) : FServer(server) {
        FPort = FAcceptor.local_endpoint().port();
        FThread = std::thread([this] { Run(); });
    }
    ~TOAuth2Listener() {
        // Set before the wake-up connection, so that Run finds it true when accept returns and
        // leaves without serving that connection.
        FStop = true;
        asio::error_code ignored;
        // Wakes the accept with one last connection.
        asio::ip::tcp::socket wake(*FContext);
        // The overload with an error code is used because an exception must not leave a
        // destructor.
        wake.connect({asio::ip::make_address("127.0.0.1"), FPort}, ignored);
        FThread.join();
    }
    [[nodiscard]] std::string Base() const { return "http://127.0.0.1:" + std::to_string(FPort); }

private:
    // Handles one connection at a time on the listener's thread, with one request on each. The
    // component writes its reply through the test connection, which wraps the accepted socket.
    void Run() {
        while (!FStop) {
            asio::ip::tcp::socket accepted(*FContext);
            asio::error_code error;
            FAcceptor.accept(accepted, error);
            if (error || FStop) return;
            auto handler = std::make_shared<TqvtIOHandlerSocket>(FContext, std::move(accepted));
            detail::TRequestHeadReader reader;
            // Keeps all bytes received, because the component is given the request as lines after
            // the reader has found it complete.
            std::string taken;
            while (reader.Status() == detail::TRequestHeadStatus::NeedMore) {
                // A client that sends nothing more ends the wait, so it cannot hold up the loop
                // for good; what has arrived by then is still passed on.
                if (!handler->CheckForDataOnSource(5000)) break;
                std::string chunk;
                handler->ReadBytes(chunk, handler->InputBuffer().Size());
                taken += chunk;
                // The result is not needed, as the loop condition asks for Status again.
                static_cast<void>(reader.Feed(chunk));
            }
            auto connection = std::make_shared<test::TOAuth2TestConnection>();
            connection->AssignTCPConnection(handler);
            connection->SetTransport(trpHTTP);
            connection->SetEnabled(true);
            // False means that the component did not take the request; the client then gets a 400,
            // so curl still receives an answer.
            if (!FServer.DoProcessHTTP(connection.get(), detail::SplitRequestLines(taken))) {
                connection->WriteHTTPStatus(400, "Bad Request");
            }
            connection->Disconnect();
        }
    }

    TqvtHTTPComponentServer_OAuth2& FServer;
    // Shared with each connection's handler, and declared before the acceptor, whose initialiser
    // uses it.
    std::shared_ptr<asio::io_context> FContext = std::make_shared<asio::io_context>();
    asio::ip::tcp::acceptor FAcceptor{*FContext, {asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t FPort = 0;
    // Written by the destructor's thread and read by Run, hence atomic.
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

/// Runs curl and returns its standard output lines joined by "\n".
std::string Curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TPeerLauncher::Which("curl"));
    TPeerLauncher curl(TPeerCommand{arguments, {}, {}});
    // Without curl's -f option an HTTP error status still exits with 0, so this catches failures
    // such as a refused connection, and callers must look at the text themselves.
    EXPECT_EQ(curl.WaitForExit(), 0) << curl.Transcript();
    std::string out;
    for (const std::string& line : curl.Lines(TPeerStream::Stdout)) {
        if (!out.empty()) out += "\n";
        out += line;
    }
    return out;
}

// Goes through the authorization code grant in order, each step using what the one before
// returned: the page gives the sign-in id, the sign-in gives the code, and the code with the
// client's secret gives the token.
TEST(TqvtHTTPComponentServer_OAuth2Interop, CurlRunsTheGrantAndTheTokenValidates) {
    if (TPeerLauncher::Which("curl").empty()) GTEST_SKIP() << "curl is not installed";
    TqvtHTTPComponentServer_OAuth2 server;
    std::string clientId;
    std::string secret;
    ASSERT_TRUE(server.RegisterApp("Curl App", "http://127.0.0.1/cb", clientId, secret));
    // Accepts alice with any password, as the password argument is ignored.
    server.OnOAuth2Authentication = [](TqvtWSConnection_Base_Indy*, TqvtHTTPOAuth2Request*,
                                       const std::string& user, const std::string&,
                                       bool& ok) { ok = user == "alice"; };
    // Declared after the server, so its thread is joined before the server is destroyed.
    TOAuth2Listener listener(server);

    const std::string page =
        Curl({"-s", listener.Base() + "/qvt/oauth2/auth?response_type=code&client_id=" + clientId +
                        "&redirect_uri=http://127.0.0.1/cb&scope=read&state=xyz"});
    ASSERT_NE(page.find("Curl App"), std::string::npos) << page;
    const std::string marker = "name=\"id\" value=\"";
    const std::size_t at = page.find(marker);
    ASSERT_NE(at, std::string::npos) << page;
    // The id is the 64 characters after the marker in the page's form, and it ties the sign-in to
    // this authorization request.
    const std::string id = page.substr(at + marker.size(), 64);

    // Without -L curl does not follow the redirect but prints its target through -w, so nothing
    // has to listen at the callback address. The page body is thrown away.
    const std::string location =
        Curl({"-s", "-o", "/dev/null", "-w", "%{redirect_url}\n",
              listener.Base() +
                  "/qvt/oauth2/auth?request_type=sign-in&username=alice&password=x&id=" + id});
    const std::string codeMarker = "?code=";
    ASSERT_NE(location.find(codeMarker), std::string::npos) << location;
    EXPECT_NE(location.find("&state=xyz"), std::string::npos) << location;
    const std::string code = location.substr(location.find(codeMarker) + codeMarker.size(), 32);

    // The -d option makes curl send a POST with a form body. The redirect address is the same as
    // in the first request.
    const std::string reply = Curl({"-s", "-d",
                                    "grant_type=authorization_code&code=" + code +
                                        "&redirect_uri=http://127.0.0.1/cb&client_id=" + clientId +
                                        "&client_secret=" + secret,
                                    listener.Base() + "/qvt/oauth2/token"});
    TqvtJSON json;
    json.Read(reply);
    const auto accessToken = json.GetNode("access_token");
    ASSERT_NE(accessToken, nullptr) << reply;
    // The token is presented as a client would send it, in the Authorization line of a new
    // request, to the same server object that issued it.
    EXPECT_TRUE(server.IsOAuth2TokenValid(
        nullptr,
        TqvtHeaderLines{"GET / HTTP/1.1", "Authorization: Bearer " + accessToken->GetValue()}));
}

}  // namespace
}  // namespace qvt
