// The peer launcher that interop tests stand on, driven with /bin/sh: output
// capture, announced ports, input, exit codes, and that no peer process
// outlives its launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/PeerLauncher.h"

namespace qvt::test {
namespace {

using namespace std::chrono_literals;

constexpr auto Bound = 30s;  // reached only on a fault

TPeerCommand Shell(const std::string& script) {
    return {{"/bin/sh", "-c", script}, {}, {}};
}

/// True once `pid` is gone or a zombie nobody reaps (a container's init may not).
bool Ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    stat >> pidText >> name >> state;
    return !stat || state == "Z";
}

bool EndsWithin(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!Ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(10000);
    }
    return true;
}

TEST(TPeerLauncher, SplitsOutputAndErrorIntoLines) {
    TPeerLauncher peer(Shell("echo one; echo two >&2; printf 'three\\r\\n\\nfour'"));
    ASSERT_EQ(peer.WaitForExit(Bound), 0);
    EXPECT_EQ(peer.Lines(TPeerStream::Stdout),
              (std::vector<std::string>{"one", "three", "", "four"}));
    EXPECT_EQ(peer.Lines(TPeerStream::Stderr), (std::vector<std::string>{"two"}));
    EXPECT_NE(peer.Transcript().find("[err] two\n"), std::string::npos);
}

// "PORT" stands for a decimal port; the rest of the pattern must stand as it is.
TEST(TPeerLauncher, ReadsTheAnnouncedPort) {
    struct TRow {
        const char* Pattern;
        const char* Script;
        std::optional<std::uint16_t> Port;
    };
    const TRow rows[] = {
        {"ready PORT", "echo ready 4242", 4242},
        {"ready PORT", "echo starting; echo ready 1", 1},
        {"on 127.0.0.1:PORT (", "echo 'listening on 127.0.0.1:65535 (http)'", 65535},
        {"port PORT)", "echo 'port 80 )'; echo 'port 81)'", 81},
        {"ready PORT", "echo ready 9 >&2", 9},
        {"ready PORT", "echo ready 65536", std::nullopt},
        {"ready PORT", "echo ready 0", std::nullopt},
        {"ready PORT", "echo ready now", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Script);
        // The peer then exits, which ends the wait when no line matched.
        TPeerLauncher peer(Shell(row.Script));
        EXPECT_EQ(peer.WaitForPort(row.Pattern, Bound), row.Port) << peer.Transcript();
    }
    TPeerLauncher peer(Shell("true"));
    EXPECT_THROW((void)peer.WaitForPort("ready", Bound), std::invalid_argument);
}

TEST(TPeerLauncher, WaitForLineEndsWhenThePeerEnds) {
    TPeerLauncher peer(Shell("echo started"));
    EXPECT_EQ(peer.WaitForLine("start", Bound), "started");
    EXPECT_EQ(peer.WaitForLine("never printed", Bound), std::nullopt);
}

TEST(TPeerLauncher, SendsToStandardInput) {
    TPeerLauncher peer({{"cat"}, {}, {}});
    // More than a pipe holds, so the writer must wait for the reader.
    const std::string big(200000, 'x');
    ASSERT_TRUE(peer.Send("hello\n"));
    ASSERT_TRUE(peer.Send(big + "\n"));
    EXPECT_EQ(peer.WaitForLine("hello", Bound), "hello");
    peer.CloseInput();
    ASSERT_EQ(peer.WaitForExit(Bound), 0);
    const auto lines = peer.Lines(TPeerStream::Stdout);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "hello");
    EXPECT_TRUE(lines[1] == big) << "second line of " << lines[1].size() << " bytes";
}

// Regression: writing to a peer that closed its input raised SIGPIPE, which
// ended the whole test program.
TEST(TPeerLauncher, SendToAnEndedPeerFailsQuietly) {
    TPeerLauncher peer(Shell("exit 0"));
    ASSERT_EQ(peer.WaitForExit(Bound), 0);
    EXPECT_FALSE(peer.Send("nobody reads this\n"));
    peer.CloseInput();
    EXPECT_FALSE(peer.Send("input closed\n"));
}

TEST(TPeerLauncher, SetsEnvironmentAndWorkingFolder) {
    const auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path());
    ::setenv("QVT_PEER_REPLACED", "old", 1);
    TPeerLauncher peer({{"/bin/sh", "-c", "echo $QVT_PEER_ADDED $QVT_PEER_REPLACED; pwd"},
                        {{"QVT_PEER_ADDED", "added"}, {"QVT_PEER_REPLACED", "new"}},
                        folder});
    ::unsetenv("QVT_PEER_REPLACED");
    ASSERT_EQ(peer.WaitForExit(Bound), 0) << peer.Transcript();
    EXPECT_EQ(peer.Lines(TPeerStream::Stdout),
              (std::vector<std::string>{"added new", folder.string()}));
}

TEST(TPeerLauncher, ReportsExitCodes) {
    struct TRow {
        const char* Script;
        int Code;
    };
    const TRow rows[] = {{"exit 0", 0},
                         {"exit 3", 3},
                         {"kill -TERM $$", 128 + SIGTERM},
                         {"kill -KILL $$", 128 + SIGKILL}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Script);
        TPeerLauncher peer(Shell(row.Script));
        EXPECT_EQ(peer.WaitForExit(Bound), row.Code);
    }
}

// The whole process group goes, also helpers that ignore SIGTERM.
TEST(TPeerLauncher, EndsEveryProcessOfThePeer) {
    for (const char* trap : {"", "trap '' TERM; "}) {
        SCOPED_TRACE(trap);
        pid_t helper = -1;
        {
            TPeerLauncher peer(Shell(std::string(trap) + "sleep 300 & echo helper $!; wait"));
            const auto line = peer.WaitForLine("helper ", Bound);
            ASSERT_TRUE(line) << peer.Transcript();
            helper = std::stoi(line->substr(7));
            ASSERT_FALSE(Ended(helper));
            EXPECT_EQ(peer.WaitForExit(0ms), std::nullopt);
        }
        EXPECT_TRUE(EndsWithin(helper, Bound));
    }
}

// Proxy daemons live in the sbin folders, which a user's PATH often lacks;
// not finding them would skip their tests silently.
TEST(TPeerLauncher, WhichLooksInTheSbinFolders) {
    std::string name;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/sbin")) {
        if (entry.is_regular_file() && ::access(entry.path().c_str(), X_OK) == 0) {
            name = entry.path().filename().string();
            break;
        }
    }
    if (name.empty()) GTEST_SKIP() << "no program in /usr/sbin";
    const std::string found = TPeerLauncher::Which(name);
    EXPECT_FALSE(found.empty()) << name;
    EXPECT_EQ(std::filesystem::path(found).filename(), name);
}

TEST(TPeerLauncher, RefusesWhatCannotStart) {
    const auto folder = std::filesystem::temp_directory_path() / "qvt-peer-launcher-test";
    std::filesystem::create_directories(folder);
    const auto garbage = folder / "not-a-program";
    std::ofstream(garbage) << "\x7f"
                           << "garbage";
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
    const TPeerCommand commands[] = {
        {{"qvt-no-such-program"}, {}, {}},
        {{"/bin/sh", "-c", "true"}, {}, folder / "missing"},
        {{garbage.string()}, {}, {}},  // fails in exec
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.Argv.front());
        EXPECT_THROW(TPeerLauncher peer(command), std::runtime_error);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qvt::test
