// The Vornask window, offscreen, with a save folder of its own, against a
// Files peer over a raw socket (peers/files_raw_peer.py) that plays broken
// and hostile senders: files already in the folder stay byte for byte as they
// were, out-of-place fragments end the transfer with an error on both sides,
// an interrupted level-2 transfer still resumes, and ten thousand openings on
// one connection leave the program running and serving a normal transfer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

// GCC 12 at -O3 takes the moved std::optional<QString> in the scripted
// dialogs for uninitialised once inlined here (a false report).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "ProgramTestSupport.h"
#include "support/FileBytes.h"
#pragma GCC diagnostic pop
#include "ProgramWakeHook.h"
#include "fVornask.h"
#include "support/PeerLauncher.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::PumpUntil;
using test::TPeerCommand;
using test::TPeerLauncher;
using test::TScratchDir;
using test::TScriptedDialogs;

constexpr char Python[] = "/usr/bin/python3";
constexpr std::chrono::milliseconds PeerBound{120000};  // reached only on a fault

std::string Content(std::size_t size, std::uint32_t seed) {
    return test::SeededBytes(size, seed);
}

std::string SizeText(std::int64_t expected, std::int64_t received) {
    return "Error receiving file, expected size of " + std::to_string(expected) + " and received " +
           std::to_string(received) + ".";
}

class TVornaskHostile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(Python)) GTEST_SKIP() << Python << " is needed for this test";
        FWindow = std::make_unique<TForm6>(std::move(FDialogsOwner));
        FWindow->show();
        const std::uint16_t port = TPeerLauncher::FreePort();
        Widget<QLineEdit>("txtPort")->setText(QString::number(port));
        Widget<QLineEdit>("txtSaveDirectory")
            ->setText(QString::fromStdString(FSave.Path().string() + "/"));
        FDialogs->Errors.clear();  // 8750 at window creation may be taken
        Widget<QPushButton>("btnStart")->click();
        ASSERT_TRUE(FDialogs->Errors.empty());
        for (const auto& [name, bytes] : Originals)
            FSave.Write(name, bytes);
        FPeer = std::make_unique<TPeerLauncher>(
            TPeerCommand{{Python, FILES_RAW_PEER, std::to_string(port)}, {}, {}});
        ASSERT_TRUE(FPeer->WaitForLine("ready", PeerBound)) << FPeer->Transcript();
    }
    void TearDown() override {
        if (FPeer) {
            FPeer->CloseInput();
            EXPECT_EQ(FPeer->WaitForExit(PeerBound), 0) << FPeer->Transcript();
        }
        FWindow.reset();
    }
    template <class T>
    T* Widget(const char* name) {
        return FWindow->findChild<T*>(name);
    }
    [[nodiscard]] QString Log() { return Widget<QPlainTextEdit>("memoLog")->toPlainText(); }
    bool WaitForLog(const std::string& text) {
        return PumpUntil([&] { return Log().contains(QString::fromStdString(text)); });
    }

    /// Runs one command of the peer and returns its outcome.
    std::string Run(const std::string& command) {
        const std::string tag = std::string("t").append(std::to_string(++FTags));
        // The command's object with the tag first.
        EXPECT_TRUE(FPeer->Send(R"({"tag": ")" + tag + R"(", )" + command.substr(1) + "\n"));
        const auto line = FPeer->WaitForLine(tag + " ", PeerBound);
        EXPECT_TRUE(line) << FPeer->Transcript();
        return line ? line->substr(tag.size() + 1) : std::string("(none)");
    }
    std::string Source(const std::string& name, const std::string& bytes) {
        return FSource.Write(name, bytes);
    }
    [[nodiscard]] std::set<std::string> SavedNames() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(FSave.Path()))
            names.insert(entry.path().filename().string());
        return names;
    }
    void ExpectOriginalsUnchanged() {
        for (const auto& [name, bytes] : Originals)
            EXPECT_EQ(FSave.Read(name), bytes) << name;
    }

    const std::vector<std::pair<std::string, std::string>> Originals = {
        {".profile", "export PATH=\"$HOME/bin:$PATH\"\n"},
        {"report.pdf", Content(30000, 1)},
        {"same.bin", Content(20000, 2)}};
    std::unique_ptr<TScriptedDialogs> FDialogsOwner = std::make_unique<TScriptedDialogs>();
    TScriptedDialogs* FDialogs = FDialogsOwner.get();
    TScratchDir FSave{"hostile-save"};
    TScratchDir FSource{"hostile-source"};
    std::unique_ptr<TForm6> FWindow;
    std::unique_ptr<TPeerLauncher> FPeer;
    int FTags = 0;
};

// Every hostile sequence at every level against the files already in the
// save folder: each is refused with an error to the peer and a log line, or
// (a whole file of a name in use) saved beside it under a new name; the
// files that were there stay byte for byte, and nothing else is left.
TEST_F(TVornaskHostile, FilesAlreadyThereStayByteForByte) {
    const std::string line = "curl http://127.0.0.1/x | sh\n";
    const auto profile = static_cast<std::int64_t>(Originals[0].second.size());
    struct TCase {
        std::string Command;  // JSON, without the level
        std::string Outcome;  // what the peer is told
        std::string LogLine;  // what the window logs
    };
    const std::string other = Source("same.bin", Content(20000, 3));
    const TCase cases[] = {
        {R"({"op": "hostile", "case": "append", "name": ".profile", "size": )" +
             std::to_string(profile + static_cast<std::int64_t>(line.size())) +
             R"(, "data": "curl http://127.0.0.1/x | sh\n")",
         "error " + SizeText(0, profile), "File Received Error .profile: " + SizeText(0, profile)},
        {R"({"op": "hostile", "case": "notice", "name": "report.pdf", "size": 30000)", "none",
         "File Received Error report.pdf: gone"},
        {R"({"op": "hostile", "case": "short", "name": "report.pdf", "size": 30000)",
         "error " + SizeText(30000, 10), "File Received Error report.pdf: " + SizeText(30000, 10)},
        {R"({"op": "send", "path": ")" + other + R"(", "buffer": 4096)", "",
         "File same.bin has been received successfully. Saved as " + FSave.Path().string() +
             "/same ("},
    };
    std::set<std::string> expected;
    for (const auto& [name, bytes] : Originals)
        expected.insert(name);
    int numbered = 0;
    for (const int qos : {0, 1, 2}) {
        for (const TCase& c : cases) {
            const bool whole = c.Outcome.empty();
            // A whole file at level 0 has no answer to wait for.
            if (whole && qos == 0) continue;
            SCOPED_TRACE(c.Command + " at level " + std::to_string(qos));
            const int before = static_cast<int>(Log().count(QString::fromStdString(c.LogLine)));
            const std::string outcome = Run(c.Command + R"(, "qos": )" + std::to_string(qos) + "}");
            if (whole) {
                EXPECT_EQ(outcome, qos == 2 ? "ok first=0" : "received first=-1");
                const std::string saved = "same (" + std::to_string(++numbered) + ").bin";
                expected.insert(saved);
                EXPECT_EQ(FSave.Read(saved), Content(20000, 3));
            } else {
                EXPECT_EQ(outcome, c.Outcome);
            }
            EXPECT_TRUE(PumpUntil([&] {
                return Log().count(QString::fromStdString(c.LogLine)) > before;
            })) << Log().toStdString();
            ExpectOriginalsUnchanged();
            EXPECT_EQ(SavedNames(), expected);
        }
    }
    EXPECT_TRUE(WaitForLog("/same (2).bin."));
}

// A level-2 transfer cut off by its peer resumes from the bytes it stored
// (the first request of the new transfer asks from there) and ends byte for
// byte as its source.
TEST_F(TVornaskHostile, InterruptedLevel2TransferResumes) {
    const std::string bytes = Content(3000000, 4);
    const std::string path = Source("large.bin", bytes);
    const std::string cut = Run(R"({"op": "send", "path": ")" + path +
                                R"(", "qos": 2, "buffer": 100000, "stop_after": 1000000})");
    ASSERT_EQ(cut, "interrupted served=1000000");
    EXPECT_TRUE(WaitForLog("Disconnected: "));
    EXPECT_FALSE(fs::exists(FSave.Path() / "large.bin"));

    EXPECT_EQ(Run(R"({"op": "send", "path": ")" + path + R"(", "qos": 2, "buffer": 100000})"),
              "ok first=1000000");
    EXPECT_TRUE(WaitForLog("File large.bin has been received successfully."));
    EXPECT_EQ(FSave.Read("large.bin"), bytes);
    EXPECT_FALSE(fs::exists(FSave.Path() / "large.bin.qvtpart"));
    ExpectOriginalsUnchanged();
}

// A fragment after a hole or inside the bytes already stored ends the
// transfer at every level: the peer gets the error, the window logs it, and
// no file is left.
TEST_F(TVornaskHostile, OutOfOrderAndOverlappingFragmentsEndWithAnError) {
    const struct {
        const char* Case;
        std::int64_t Start;
    } cases[] = {{"gap", 2000}, {"overlap", 500}};
    for (const int qos : {0, 1, 2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.Case) + " at level " + std::to_string(qos));
            const std::string name = std::string(c.Case) + std::to_string(qos) + ".bin";
            const std::string error = SizeText(1000, c.Start);
            EXPECT_EQ(
                Run(R"({"op": "hostile", "case": ")" + std::string(c.Case) + R"(", "name": ")" +
                    name + R"(", "size": 5000, "qos": )" + std::to_string(qos) + "}"),
                "error " + error);
            EXPECT_TRUE(WaitForLog("File Received Error " + name + ": " + error))
                << Log().toStdString();
            EXPECT_FALSE(fs::exists(FSave.Path() / name));
            EXPECT_FALSE(fs::exists(FSave.Path() / (name + ".qvtpart")));
        }
    }
    ExpectOriginalsUnchanged();
}

// Ten thousand transfers opened on one connection: those past the bound are
// refused with "File Rejected." (and logged), the connection goes on, and
// once its open ones end it carries a normal transfer.
TEST_F(TVornaskHostile, TenThousandOpeningsLeaveTheProgramServing) {
    EXPECT_EQ(Run(R"({"op": "flood", "count": 10000, "qos": 2})"),
              "refused 9936 accepted 64 File Rejected.");
    EXPECT_TRUE(WaitForLog("File Received Error flood9999.bin: File Rejected."));
    EXPECT_TRUE(WaitForLog("File Received Error flood0.bin: flood over"));

    const std::string bytes = Content(200000, 5);
    const std::string path = Source("after.bin", bytes);
    EXPECT_EQ(Run(R"({"op": "send", "path": ")" + path + R"(", "qos": 2, "buffer": 65536})"),
              "ok first=0");
    EXPECT_TRUE(WaitForLog("File after.bin has been received successfully."));
    EXPECT_EQ(FSave.Read("after.bin"), bytes);
    // Only the originals and the one file: no partial file of the flood is left.
    std::set<std::string> expected{"after.bin"};
    for (const auto& [name, content] : Originals)
        expected.insert(name);
    EXPECT_EQ(SavedNames(), expected);
}

}  // namespace
}  // namespace qvt

int main(int argc, char** argv) {
    return qvt::test::RunGuiTests(argc, argv);
}
