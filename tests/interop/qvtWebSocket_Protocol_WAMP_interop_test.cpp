// The WAMP version 1 component against an independent Python client
// (peers/wamp_peer.py, written from the published message layout): it
// offers "wamp" in lower case, is welcomed, calls procedures that the
// application answers with progress, results and errors, subscribes,
// publishes, unsubscribes and cancels a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/qvtWebSocket_Protocol_WAMP_Server.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ProtocolServerFixtures.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

// The same path serves the module check in SetUp and the launch of the peer, so the interpreter
// that was checked is the one that runs.
constexpr char Python[] = "/usr/bin/python3";
constexpr auto Bound = 60s;  // reached only on a fault

// The base fixture holds the server, the event list and its lock. This class adds handlers that
// turn each callback into one line of text, so the test can compare the whole session as a list of
// strings.
class TWAMPPeerInterop : public test::TProtocolServerTest<TqvtWSProtocol_WAMP_Server> {
protected:
    void SetUp() override {
        // A skip here also keeps the test body from running, but TearDown still runs, with Peer
        // null.
        if (!test::PythonHasModule(Python, "websockets")) {
            GTEST_SKIP() << Python << " with the websockets package is needed for this test";
        }
        CreateServer();
        Protocol = std::make_unique<TqvtWSProtocol_WAMP_Server>();
        // Every handler is set before SetServer and Listen, so the first connection already finds
        // them in place.
        Protocol->OnCall = [this](TqvtWSConnection*, const std::string& id, const std::string& proc,
                                  const std::string& arguments) { Answer(id, proc, arguments); };
        Protocol->OnPrefix = [this](TqvtWSConnection*, const std::string& prefix,
                                    const std::string& uri) {
            Record("prefix " + prefix + " " + uri);
        };
        // The bool is left as it was passed in, and the id is not taken out of Slow, so a later
        // ping still calls CallResult for a cancelled call.
        Protocol->OnBeforeCancelCall = [this](TqvtWSConnection*, const std::string& id, bool&) {
            Record("cancel " + id);
        };
        Protocol->OnSubscription = [this](TqvtWSConnection*, const std::string& topic) {
            Record("subscribed " + topic);
        };
        Protocol->OnUnSubscription = [this](TqvtWSConnection*, const std::string& topic) {
            Record("unsubscribed " + topic);
        };
        Protocol->OnMessage = [this](TqvtWSConnection*, const std::string& text) {
            Record("message " + text);
        };
        Protocol->OnDisconnect = [this](TqvtWSConnection*, std::int32_t) { Record("disconnect"); };
        Protocol->SetServer(Server.get());
        Listen();
    }
    void TearDown() override {
        // The launcher goes before the base dismantles the server that the peer talks to.
        Peer.reset();
        TProtocolServerTest::TearDown();
    }

    /// The application: see the peer's usage text.
    void Answer(const std::string& id, const std::string& proc, const std::string& arguments) {
        if (proc == "http://example.com/calc#add") {
            Protocol->CallProgressResult(id, R"({"progress":50})");
            // The arguments are pasted in unquoted, so they must be JSON text themselves: [1,2]
            // gives {"args":[1,2]}.
            Protocol->CallResult(id, R"({"args":)" + arguments + "}");
        } else if (proc == "http://example.com/fail") {
            Protocol->CallError(id, "http://example.com/error#fail", "It failed",
                                R"({"why":"asked"})");
        } else if (proc == "http://example.com/slow") {
            // No answer is sent, so the call stays open until a ping answers it or the peer
            // cancels it.
            std::lock_guard guard(Lock);
            Slow.push_back(id);
        } else if (proc == "http://example.com/ping") {
            std::vector<std::string> slow;
            {
                std::lock_guard guard(Lock);
                // Swapping empties Slow in one step under the lock, so no id is answered twice,
                // and the answers go out with the lock released.
                slow.swap(Slow);
            }
            for (const std::string& open : slow)
                Protocol->CallResult(open, "late");
            // Sent after the late results, so pong marks the point where all the open calls have
            // been dealt with.
            Protocol->CallResult(id, "pong");
        }
    }

    std::unique_ptr<test::TPeerLauncher> Peer;
    std::vector<std::string> Slow;  // open "slow" calls
};

TEST_F(TWAMPPeerInterop, ScenarioOfAnIndependentClient) {
    Peer = std::make_unique<test::TPeerLauncher>(test::TPeerCommand{
        {Python, std::string(QVT_INTEROP_PEERS) + "/wamp_peer.py", std::to_string(Port)}, {}, {}});
    // A timeout gives an empty optional, which is not equal to 0 and so fails here as well.
    EXPECT_EQ(Peer->WaitForExit(Bound), 0) << Peer->Transcript();
    // An exit code of 0 alone would not show that the script reached its end.
    EXPECT_TRUE(Peer->WaitForLine("done", Bound)) << Peer->Transcript();
    for (const std::string& line : Peer->Lines(test::TPeerStream::Stdout)) {
        EXPECT_EQ(line.find("\"ok\":false"), std::string::npos) << line;
    }

    // Both connections have closed once both disconnects were handled.
    std::unique_lock lock(Lock);
    // The wait releases Lock while it sleeps and holds it again afterwards, so Events and Slow can
    // be read directly down to the end of the test.
    EXPECT_TRUE(Changed.wait_for(lock, Bound, [this] {
        return std::count(Events.begin(), Events.end(), "disconnect") == 2;
    }));
    // Two connections subscribe to the same topic but only one unsubscribes by request; the other
    // one's event comes with its close and is checked below.
    const std::vector<std::string> expected = {
        "prefix calc http://example.com/calc#",
        "subscribed http://example.com/news",
        "subscribed http://example.com/news",
        "unsubscribed http://example.com/news",
        "cancel c3",
        R"(message ["not","a","wamp","message"])",
    };
    // This must stop the test on failure, because the iterators below step 6 entries in. That 6 is
    // the size of expected and has to change with it.
    ASSERT_GE(Events.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(Events.begin(), Events.begin() + 6), expected);
    // The connections close in either order; the one still subscribed leaves its topic first.
    std::vector<std::string> closing(Events.begin() + 6, Events.end());
    std::sort(closing.begin(), closing.end());
    EXPECT_EQ(closing, (std::vector<std::string>{"disconnect", "disconnect",
                                                 "unsubscribed http://example.com/news"}));
    // Holds only if a ping came after the last slow call, as nothing else empties the list.
    EXPECT_TRUE(Slow.empty());
}

}  // namespace
}  // namespace qvt
