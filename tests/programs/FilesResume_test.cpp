// A level-2 download into a client process that is killed mid-way: the
// Vornask window sends a large file to a client process (files_client_peer),
// which stops reading at a chosen position and is killed with SIGKILL. The
// window must not log the send as successful. A new client process then
// gets the file again: it resumes from the bytes already on its disk, only
// the rest travels, and the result is identical to the source.
#include <gtest/gtest.h>

#include <signal.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

// GCC 12 at -O3 takes the moved std::optional<QString> in the scripted
// dialogs for uninitialised once inlined here (a false report).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "ProgramTestSupport.h"
#pragma GCC diagnostic pop
#include "ProgramWakeHook.h"
#include "fVornask.h"
#include "support/PeerLauncher.h"

namespace qvt {
namespace {

using test::PumpUntil;
using test::TPeerCommand;
using test::TPeerLauncher;
using test::TScratchDir;
using test::TScriptedDialogs;

constexpr std::int64_t Mi = 1024 * 1024;
constexpr std::int64_t FileBytes = 200 * Mi;
constexpr std::int64_t StallAt = 60 * Mi;  // the peer stops once it holds this much
constexpr std::chrono::milliseconds PeerBound{60000};

QByteArray FileHash(const std::filesystem::path& aPath) {
    QFile file(QString::fromStdString(aPath.string()));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

void WriteRandomFile(const std::filesystem::path& aPath, std::int64_t aSize) {
    std::mt19937_64 generator(7);
    std::vector<std::uint64_t> block(Mi / 8);
    std::ofstream out(aPath, std::ios::binary);
    for (std::int64_t written = 0; written < aSize; written += Mi) {
        for (auto& word : block)
            word = generator();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(Mi));
    }
}

class TFilesResume : public ::testing::Test {
protected:
    void SetUp() override {
        FServer = std::make_unique<TForm6>(std::move(FDialogsOwner));
        FServer->show();
        FPort = TPeerLauncher::FreePort();
        Widget<QLineEdit>("txtPort")->setText(QString::number(FPort));
        Widget<QLineEdit>("txtSaveDirectory")
            ->setText(QString::fromStdString(FServerDir.Path().string() + "/"));
        FDialogs->Errors.clear();  // 8750 at window creation may be taken
        Widget<QPushButton>("btnStart")->click();
        ASSERT_TRUE(FDialogs->Errors.empty());
    }
    template <class T>
    T* Widget(const char* name) {
        return FServer->findChild<T*>(name);
    }
    [[nodiscard]] QString Log() { return Widget<QPlainTextEdit>("memoLog")->toPlainText(); }
    [[nodiscard]] int Count(const QString& text) { return static_cast<int>(Log().count(text)); }

    std::unique_ptr<TPeerLauncher> StartPeer(const std::vector<std::string>& aExtra) {
        const int connects = Count("Connected: ");
        TPeerCommand command;
        command.Argv = {FILES_CLIENT_PEER, std::to_string(FPort), FClientDir.Path().string()};
        command.Argv.insert(command.Argv.end(), aExtra.begin(), aExtra.end());
        auto peer = std::make_unique<TPeerLauncher>(command);
        EXPECT_TRUE(peer->WaitForLine("connected ", PeerBound)) << peer->Transcript();
        // Send File goes to the client the window remembers.
        EXPECT_TRUE(
            PumpUntil([&] { return !FServer->Guid().empty() && Count("Connected: ") > connects; }));
        return peer;
    }
    void SendFromWindow(const std::filesystem::path& aPath) {
        FDialogs->OpenAnswers.clear();
        FDialogs->OpenAnswers.emplace_back(QString::fromStdString(aPath.string()));
        Widget<QPushButton>("btnSend")->click();
        ASSERT_TRUE(FDialogs->Errors.empty()) << FDialogs->Errors.front().toStdString();
    }

    std::unique_ptr<TScriptedDialogs> FDialogsOwner = std::make_unique<TScriptedDialogs>();
    TScriptedDialogs* FDialogs = FDialogsOwner.get();
    TScratchDir FSource{"resume-source"};
    TScratchDir FServerDir{"resume-server"};
    TScratchDir FClientDir{"resume-client"};
    std::unique_ptr<TForm6> FServer;
    std::uint16_t FPort = 0;
};

TEST_F(TFilesResume, KilledReceiverResumesFromItsPartialFile) {
    const auto source = FSource.Path() / "large.bin";
    WriteRandomFile(source, FileBytes);
    const auto target = FClientDir.Path() / "large.bin";
    // What the killed receiver stored, kept under its partial name for the resume.
    const auto stored = FClientDir.Path() / "large.bin.qvtpart";

    {
        auto peer = StartPeer({std::to_string(StallAt)});
        SendFromWindow(source);
        ASSERT_TRUE(peer->WaitForLine("stalled", PeerBound)) << peer->Transcript();
        ASSERT_EQ(::kill(peer->Pid(), SIGKILL), 0);
        ASSERT_TRUE(peer->WaitForExit(PeerBound));
    }
    ASSERT_TRUE(PumpUntil([&] { return Count("Disconnected: ") >= 1; })) << Log().toStdString();
    QCoreApplication::processEvents();
    EXPECT_EQ(Count("has been sent successfully."), 0) << "no false success:\n"
                                                       << Log().toStdString();
    EXPECT_TRUE(PumpUntil([&] {
        return Count("Transfer of large.bin stopped at ") == 1 &&
               Count(" bytes: client closed the connection") == 1;
    })) << "the cut-off send is told:\n"
        << Log().toStdString();
    EXPECT_FALSE(std::filesystem::exists(target)) << "an unfinished file keeps its partial name";
    const auto partial = static_cast<std::int64_t>(std::filesystem::file_size(stored));
    ASSERT_GE(partial, 0);
    ASSERT_LT(partial, FileBytes) << "the kill came before the end";

    auto peer = StartPeer({});
    SendFromWindow(source);
    ASSERT_TRUE(peer->WaitForLine("received large.bin " + std::to_string(FileBytes), PeerBound))
        << peer->Transcript();
    // The first fragment event of the new transfer is the partial copy found
    // on disk: the transfer went on from there.
    const auto first = peer->WaitForLine("fragment ");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "fragment " + std::to_string(partial));
    EXPECT_EQ(FileHash(target), FileHash(source));
    EXPECT_FALSE(std::filesystem::exists(stored));
    EXPECT_TRUE(PumpUntil([&] { return Count("File large.bin has been sent successfully.") == 1; }))
        << Log().toStdString();
    EXPECT_EQ(Count("File Sent Error"), 0) << Log().toStdString();
    EXPECT_EQ(Count("stopped at "), 1) << "the resumed send went whole:\n" << Log().toStdString();
    EXPECT_TRUE(peer->Lines(test::TPeerStream::Stderr).empty()) << peer->Transcript();
}

}  // namespace
}  // namespace qvt

int main(int argc, char** argv) {
    return qvt::test::RunGuiTests(argc, argv);
}
