// The server base for other transports against real peers: the test
// transport takes over the sockets a loopback listener accepts, the Node ws
// client runs its echo sessions (plain, permessage-deflate, subprotocol)
// through the base's decision and the shared handshake, and curl fetches a
// built-in script with this base's content type.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/qvtWebSocket_HTTPResponse.h"
#include "support/PeerLauncher.h"
#include "support/PipeServerTransport.h"
#include "support/ServerSetup.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TPeerLauncher;

constexpr auto RunBound = 100s;  // a whole client run; reached only on a fault

std::string Script(const char* relative) {
    return (std::filesystem::path(QVT_INTEROP_PEERS).parent_path() / relative).string();
}

class TBaseInteropScript : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "BaseInterop.js"; }
    std::string GetResponse() override { return "var url = 'ws://{%host%}:{%port%}/';"; }
};

/// Accepts loopback connections and hands each socket to the transport.
class TAcceptor {
public:
    explicit TAcceptor(test::TPipeServer& aServer) {
        FSocket = test::ListenOnLoopback(FPort);
        FThread = std::thread([this, &aServer] {
            while (!FStop.load()) {
                pollfd entry{FSocket, POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0) continue;
                const int client = ::accept(FSocket, nullptr, nullptr);
                if (client >= 0) aServer.Adopt(client);
            }
        });
    }
    ~TAcceptor() {
        FStop.store(true);
        FThread.join();
        ::close(FSocket);
    }
    [[nodiscard]] std::uint16_t Port() const { return FPort; }

private:
    int FSocket = -1;
    std::uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

class TServerBaseInterop : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool registered = [] {
            TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TBaseInteropScript>());
            return true;
        }();
        static_cast<void>(registered);
        test::UseEchoServer(FServer);
        // Copies the echo handlers above.
        FServer.RegisterProtocol("qvt.default");
        // Only now: the acceptor's thread hands connections to the server.
        FAcceptor.emplace(FServer);
    }

    static int Run(TPeerLauncher& peer) {
        const int code = peer.WaitForExit(RunBound).value_or(-1);
        if (code != 0) std::cerr << peer.Transcript();
        return code;
    }

    test::TPipeServer FServer;
    std::optional<TAcceptor> FAcceptor;  // goes first: its thread uses the server
};

TEST_F(TServerBaseInterop, NodeClientPassesItsEchoChecks) {
    const std::string node = TPeerLauncher::Which("node");
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    const std::string url = "ws://127.0.0.1:" + std::to_string(FAcceptor->Port()) + "/";
    TPeerLauncher client({{node, Script("node/client.js"), url}, {}, {}});
    EXPECT_EQ(Run(client), 0);
}

TEST_F(TServerBaseInterop, CurlFetchesABuiltInScript) {
    const std::string curl = TPeerLauncher::Which("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed";
    TPeerLauncher fetch(
        {{curl, "-s", "-i", "--http1.1",
          "http://127.0.0.1:" + std::to_string(FAcceptor->Port()) + "/BaseInterop.js"},
         {},
         {}});
    EXPECT_EQ(Run(fetch), 0);
    const std::string transcript = fetch.Transcript();
    EXPECT_NE(transcript.find("Content-Type: text/javascript"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("text/javascript;"), std::string::npos) << "no charset here";
    EXPECT_NE(transcript.find("var url = 'ws://127.0.0.1:8080/';"), std::string::npos)
        << transcript;
}

}  // namespace
}  // namespace qvt
