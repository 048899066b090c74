// The server's heartbeat against Python clients (peers/heartbeat_client.py):
// the websockets library, which answers every ping, stays connected through
// several time-out checks, while a raw client that never answers is dropped
// with the time-out text, once; plain and over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";

class TqvtWebSocketServerHeartBeat : public ::testing::TestWithParam<test::TServerTransport> {};

INSTANTIATE_TEST_SUITE_P(Transports, TqvtWebSocketServerHeartBeat,
                         ::testing::ValuesIn(test::ServerTransportsWithTLS),
                         [](const auto& info) { return test::TransportName(info.param); });

TEST_P(TqvtWebSocketServerHeartBeat, PythonPeerThatAnswersStaysAndSilentPeerIsDropped) {
    if (!test::PythonHasModule(Python, "websockets")) {
        GTEST_SKIP() << Python << " with the websockets package is needed for this test";
    }
    if (test::IsTLS(GetParam()) && !test::SharedTestCertificates().Ready()) {
        GTEST_SKIP() << test::SharedTestCertificates().Failure();
    }
    // These locals are declared before the server because its callbacks capture them by reference.
    // They are destroyed after it, even when a failed ASSERT leaves the test early.
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::string> paths;  // GUID to request path
    std::string answeringGuid;
    std::vector<std::string> exceptions;  // "path: message"
    std::atomic<int> answeringBeats{0};

    TqvtWebSocketServer server;
    test::UseLoopbackBinding(server);
    test::UseTransport(server, GetParam());
    server.HeartBeat().Enabled = true;
    server.HeartBeat().Interval = 1;
    server.HeartBeat().Timeout = 2;
    // The request path tells the two clients apart. It is kept by GUID so that OnException can
    // name the peer it reports.
    server.OnConnect = [&](TqvtWSConnection* c) {
        const std::string path = c->URL();
        std::lock_guard guard(lock);
        paths[c->Guid()] = path;
        if (path == "/answer") answeringGuid = c->Guid();
    };
    // Counts beats of the answering connection only, and leaves the bool& argument as it came.
    server.OnBeforeHeartBeat = [&](TqvtWSComponent*, TqvtWSConnection* c, bool&) {
        std::lock_guard guard(lock);
        if (c->Guid() == answeringGuid) ++answeringBeats;
    };
    // An exception without a connection is recorded as ": message", which matches no expected
    // entry, so it fails the comparisons below too.
    server.OnException = [&](TqvtWSConnection* c, const std::exception& e) {
        {
            std::lock_guard guard(lock);
            exceptions.push_back((c ? paths[c->Guid()] : std::string()) + ": " + e.what());
        }
        // Notified after the inner block has released the lock, so the woken test thread does not
        // run straight into a held mutex.
        changed.notify_all();
    };
    server.SetActive(true);
    const std::uint16_t port = server.ListeningBindings().at(0).Port;
    test::TPeerLauncher peer({{Python, std::string(QVT_INTEROP_PEERS) + "/heartbeat_client.py",
                               std::to_string(port), test::SchemeOf(GetParam(), "ws")},
                              test::PeerTrustEnv(GetParam()),
                              {}});
    ASSERT_TRUE(peer.WaitForLine("answering connected", 30s)) << peer.Transcript();
    const std::string expected = std::string("/silent: ") + MsgHeartBeatTimeout;
    {
        std::unique_lock guard(lock);
        // The result needs no check: after a time-out the list is still empty and the comparison
        // fails. The predicate also covers an exception that arrived before the wait began.
        changed.wait_for(guard, 30s, [&] { return !exceptions.empty(); });
        ASSERT_EQ(exceptions, std::vector<std::string>{expected});
    }
    // Three more heartbeats, so at least one more time-out check, then "done".
    const int beats = answeringBeats;
    // Counted from a snapshot: if 4 beats were seen so far, this waits for 7. The counter is
    // atomic, so neither read takes the lock.
    ASSERT_TRUE(test::WaitUntil([&] { return answeringBeats >= beats + 3; }));
    std::string guid;
    {
        // Copied under the lock, which is released before the write so that callbacks needing it
        // are not held up.
        std::lock_guard guard(lock);
        guid = answeringGuid;
    }
    EXPECT_TRUE(server.WriteData(guid, "done"));
    // A peer that has not exited within the bound gives no value, so the code becomes -1 and the
    // check fails.
    const int code = peer.WaitForExit(60s).value_or(-1);
    EXPECT_EQ(code, 0) << peer.Transcript();
    // The server is still active here, so the list is read under the lock. The guard, declared
    // last, is released before the peer and the server are destroyed. An unchanged list shows that
    // the silent peer was reported once and the answering one not at all.
    std::lock_guard guard(lock);
    EXPECT_EQ(exceptions, std::vector<std::string>{expected});
}

}  // namespace
}  // namespace qvt
