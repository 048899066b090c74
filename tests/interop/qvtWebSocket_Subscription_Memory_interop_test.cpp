// Subscriptions against a server process of their own (protocol_server: the
// default protocol and the Files protocol as the server program sets it up),
// driven by a raw-socket Python peer (peers/subscription_peer.py). The
// server's memory is read from /proc: its peak while it refuses one 64 MiB
// subscribe request, and its resident size once a thousand peers have each
// subscribed to a thousand channels of their own and left. Afterwards the
// server still answers a subscribe. Under a sanitizer, which keeps freed
// memory on purpose, the sizes mean nothing: the same runs go smaller and
// only the answers are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/PeerLauncher.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr std::int64_t MiB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

/// A field of /proc/PID/status in bytes ("VmRSS:", "VmHWM:"); -1 when unknown.
std::int64_t StatusBytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            std::int64_t kib = -1;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

class SubscriptionMemory : public ::testing::Test {
protected:
    void SetUp() override {
        FServer = std::make_unique<test::TPeerLauncher>(
            test::TPeerCommand{{QVT_PROTOCOL_SERVER}, {}, {}});
        const auto port = FServer->WaitForPort("ready PORT");
        ASSERT_TRUE(port) << FServer->Transcript();
        const auto peers = std::filesystem::path(QVT_INTEROP_PEERS);
        FPeer = std::make_unique<test::TPeerLauncher>(test::TPeerCommand{
            {Python, (peers / "subscription_peer.py").string(), std::to_string(*port)}, {}, {}});
    }

    /// Sends one command and returns its answer (after "RN ").
    std::string Ask(const std::string& command) {
        const std::string id = std::to_string(++FRequest);
        EXPECT_TRUE(FPeer->Send(id + " " + command + "\n"));
        const auto line = FPeer->WaitForLine("R" + id + " ", 600s);
        EXPECT_TRUE(line) << "no answer to " << command << "\n" << FPeer->Transcript();
        if (!line) return {};
        return line->substr(line->find(' ') + 1);
    }

    [[nodiscard]] pid_t ServerPid() const { return FServer->Pid(); }

private:
    std::unique_ptr<test::TPeerLauncher> FServer;
    std::unique_ptr<test::TPeerLauncher> FPeer;
    int FRequest = 0;
};

// One subscribe request of 64 MiB, nearly all of it the channel's name, to
// each protocol: refused with the JSON-RPC error, reported in the server's
// log, and the server's peak stays far below the copies it used to make.
TEST_F(SubscriptionMemory, HugeChannelNameIsRefusedWithinABoundedPeak) {
    const int mib = Sanitized ? 8 : 64;
    for (const char* token : {"qvt.default", "qvt.files"}) {
        SCOPED_TRACE(token);
        const std::string answer = Ask(std::string("big ") + token + " " + std::to_string(mib));
        EXPECT_NE(answer.find("\"code\":-32602"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Channel name too long."), std::string::npos) << answer;
        EXPECT_EQ(Ask(std::string("alive ") + token), "alive");
    }
    const std::int64_t peak = StatusBytes(ServerPid(), "VmHWM:");
    std::printf("peak resident size: %lld MiB\n", static_cast<long long>(peak / MiB));
    if (!Sanitized) {
        EXPECT_LT(peak, 256 * MiB);
    }
}

// A thousand peers, twenty at a time, each subscribe to a thousand fresh
// channels and leave: the channels go with them, and the server's resident
// size comes back near where it stood after a first round of the same
// (which sets up the allocator's pools for the connection threads).
TEST_F(SubscriptionMemory, ChannelsOfPeersThatLeftAreGivenBack) {
    const int peers = Sanitized ? 50 : 1000;
    const int channels = Sanitized ? 100 : 1000;
    ASSERT_EQ(Ask("churn 100 " + std::to_string(channels) + " 20"), "done");
    const std::int64_t start = StatusBytes(ServerPid(), "VmRSS:");
    ASSERT_GT(start, 0);
    ASSERT_EQ(Ask("churn " + std::to_string(peers) + " " + std::to_string(channels) + " 20"),
              "done");
    std::int64_t now = StatusBytes(ServerPid(), "VmRSS:");
    // Closed connections are parked until the server's next free-timer tick
    // (every 60 s): wait for that, polling, with margin.
    const bool settled = test::WaitUntil(
        [&] {
            now = StatusBytes(ServerPid(), "VmRSS:");
            return now <= start + 20 * MiB;
        },
        Sanitized ? 1s : 100s);
    std::printf("resident: %lld MiB after the first round, %lld MiB after %d peers\n",
                static_cast<long long>(start / MiB), static_cast<long long>(now / MiB), peers);
    if (!Sanitized) {
        EXPECT_TRUE(settled) << now / MiB << " MiB resident, " << start / MiB << " MiB before";
    }
    EXPECT_EQ(Ask("alive qvt.default"), "alive");
}

}  // namespace
}  // namespace qvt
