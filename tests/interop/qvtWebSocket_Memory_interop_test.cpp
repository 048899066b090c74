// The server component's memory after large messages: a raw-socket Python
// peer (peers/large_sender.py) sends them, and the resident size of this
// process, which runs the server, must come back near where it started once
// the connections go quiet, and again once they close (parked connections
// included). The bound is generous and each wait only polls; no timing is
// asserted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/ProcessThreads.h"
#include "support/ServerSetup.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

constexpr char Python[] = "/usr/bin/python3";
constexpr std::int64_t MiB = 1024 * 1024;
// Growth allowed over the starting size: far below what the messages of
// each phase would keep if their buffers stayed.
constexpr std::int64_t Allowance = 100 * 1000 * 1000;
constexpr auto SettleBound = 10s;  // reached only on a fault

class ServerMemory : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a sanitizer keeps freed memory on purpose; resident sizes mean nothing";
#endif
        test::UseLoopbackBinding(FServer);
        FServer.Extensions().PerMessage_Deflate().SetEnabled(true);
        FServer.OnBinary = [this](TqvtWSConnection* connection, const std::string& data) {
            LastSize.store(data.size());
            LastCompressed.store(connection->Extensions().PerMessage_Deflate().MessageCompressed());
            ++Binaries;
        };
        FServer.OnDisconnect = [this](TqvtWSConnection*, std::int32_t) { ++Disconnects; };
        FServer.SetActive(true);
        const auto script = std::filesystem::path(QVT_INTEROP_PEERS) / "large_sender.py";
        const std::uint16_t port = FServer.ListeningBindings().at(0).Port;
        FPeer = std::make_unique<test::TPeerLauncher>(
            test::TPeerCommand{{Python, script.string(), std::to_string(port)}, {}, {}});
        ASSERT_TRUE(FPeer->WaitForLine("ready")) << FPeer->Transcript();
        Start = test::ResidentBytes();
        ASSERT_GT(Start, 0);
    }

    void TearDown() override {
        FPeer.reset();
        FServer.SetActive(false);
    }

    /// Sends one command and waits for its answer (the peer's work is done).
    void Ask(const std::string& command) {
        const std::string id = std::to_string(++FRequest);
        ASSERT_TRUE(FPeer->Send(id + " " + command + "\n"));
        const auto line = FPeer->WaitForLine("R" + id + " ", 60s);
        ASSERT_TRUE(line) << "no answer to " << command << "\n" << FPeer->Transcript();
        ASSERT_EQ(line->find("ERROR"), std::string::npos) << *line;
    }

    /// Waits (polling, bounded) for the resident size to come back within
    /// the allowance, and reports the size it settled at.
    void ExpectSettled(const char* phase) {
        std::int64_t now = test::ResidentBytes();
        const bool settled = test::WaitUntil(
            [&] {
                now = test::ResidentBytes();
                return now <= Start + Allowance;
            },
            SettleBound);
        EXPECT_TRUE(settled) << phase << ": " << now / MiB << " MiB resident, started at "
                             << Start / MiB << " MiB";
        std::printf("%s: %lld MiB resident (started at %lld MiB)\n", phase,
                    static_cast<long long>(now / MiB), static_cast<long long>(Start / MiB));
    }

    std::atomic<int> Binaries{0};
    std::atomic<int> Disconnects{0};
    std::atomic<std::size_t> LastSize{0};
    std::atomic<bool> LastCompressed{false};
    std::int64_t Start = 0;

private:
    TqvtWebSocketServer FServer;
    std::unique_ptr<test::TPeerLauncher> FPeer;
    int FRequest = 0;
};

TEST_F(ServerMemory, ComesBackAfterLargeMessagesOnceIdleAndOnceClosed) {
    // Four connections with 32 MiB each, then one with a compressed message
    // of about 60 KB that inflates to 60 MiB; all stay open and quiet.
    Ask("send 4 32");
    ASSERT_TRUE(test::WaitUntil([&] { return Binaries.load() == 4; }));
    EXPECT_EQ(LastSize.load(), static_cast<std::size_t>(32 * MiB));
    EXPECT_FALSE(LastCompressed.load());
    Ask("deflate 60");
    ASSERT_TRUE(test::WaitUntil([&] { return Binaries.load() == 5; }));
    EXPECT_EQ(LastSize.load(), static_cast<std::size_t>(60 * MiB));
    EXPECT_TRUE(LastCompressed.load());
    ExpectSettled("idle after large messages");

    // Closed, their connections are parked (freed at the next free-timer
    // tick, a minute away): their buffers must already be gone.
    Ask("close");
    ASSERT_TRUE(test::WaitUntil([&] { return Disconnects.load() == 5; }));
    ExpectSettled("closed");

    // Many short connections of 1 MiB each, all parked at the end.
    constexpr int Churn = 150;
    Ask("churn " + std::to_string(Churn) + " 1024");
    ASSERT_TRUE(test::WaitUntil([&] { return Disconnects.load() == 5 + Churn; }));
    EXPECT_EQ(Binaries.load(), 5 + Churn);
    ExpectSettled("after short connections of 1 MiB");
}

}  // namespace
}  // namespace qvt
