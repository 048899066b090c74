// The setup the protocol server tests share: our server on a free loopback
// port with one protocol component bound to it, a log of what the
// component's handlers record (they run on the server's threads, so every
// wait is on a condition with a bound), and raw clients that offer the
// protocol's token. Header-only: users link the server and protocols.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/qvtWebSocket_Server.h"
#include "support/ServerSetup.h"
#include "unit/server/ServerClient.h"

namespace qvt::test {

/// A raw client that offered a protocol token, and the server's answer head
/// (nullopt when the socket closed first).
struct TOfferedClient {
    std::unique_ptr<TRawClient> Client;
    std::optional<std::string> Head;
};

/// Connects to `port`, asks for the upgrade of `path` offering `token` (plus
/// `headers`, each ending in CRLF) and reads the answer head.
inline TOfferedClient OfferToken(std::uint16_t port, const std::string& token,
                                 const std::string& path = "/", const std::string& headers = {}) {
    TOfferedClient offered{std::make_unique<TRawClient>(port), std::nullopt};
    EXPECT_TRUE(offered.Client->Send(
        UpgradeRequest(path, "Sec-WebSocket-Protocol: " + token + "\r\n" + headers)));
    offered.Head = offered.Client->ReadHead();
    return offered;
}

/// The same, expecting the 101 answer. `head` (when given) receives the
/// answer head, or "(closed)".
inline std::unique_ptr<TRawClient> Negotiate(std::uint16_t port, const std::string& token,
                                             const std::string& path = "/",
                                             const std::string& headers = {},
                                             std::string* head = nullptr) {
    TOfferedClient offered = OfferToken(port, token, path, headers);
    const std::string text = offered.Head.value_or("(closed)");
    EXPECT_EQ(text.rfind("HTTP/1.1 101 ", 0), 0u) << text;
    if (head != nullptr) *head = text;
    return std::move(offered.Client);
}

/// Fixture base: `Server` and the component `Protocol` it carries. The test's
/// SetUp calls CreateServer, makes and binds `Protocol`, then Listen.
template <class TProtocol>
class TProtocolServerTest : public ::testing::Test {
protected:
    /// The server, ready for loopback but not listening yet.
    void CreateServer() {
        Server = std::make_unique<TqvtWebSocketServer>();
        UseLoopbackBinding(*Server);
    }
    /// Starts listening and notes the port.
    void Listen() {
        Server->SetActive(true);
        Port = Server->ListeningBindings().at(0).Port;
    }
    void TearDown() override {
        if (Server) Server->SetActive(false);
        Protocol.reset();
        Server.reset();
    }

    void Record(std::string event) { Record(Events, std::move(event)); }
    void Record(std::vector<std::string>& list, std::string item) {
        {
            std::lock_guard guard(Lock);
            list.push_back(std::move(item));
        }
        Changed.notify_all();
    }
    /// Waits until `list` holds at least `count` items; returns a copy.
    std::vector<std::string> WaitFor(std::vector<std::string>& list, std::size_t count) {
        std::unique_lock lock(Lock);
        EXPECT_TRUE(Changed.wait_for(lock, ServerWaitBound, [&] { return list.size() >= count; }))
            << "only " << list.size() << " events";
        return list;
    }
    std::vector<std::string> WaitEvents(std::size_t count) { return WaitFor(Events, count); }

    std::unique_ptr<TqvtWebSocketServer> Server;
    std::unique_ptr<TProtocol> Protocol;
    std::uint16_t Port = 0;
    std::mutex Lock;  // guards Events and any list the test records into
    std::condition_variable Changed;
    std::vector<std::string> Events;
};

}  // namespace qvt::test
