// Vornask and Pellumo in one process, offscreen, each with a save folder of
// its own, driven only through their widgets: a file each way at every
// quality-of-service level and fragment size, a broadcast after Subscribe
// Broadcast, and a level-2 upload that resumes from a partial copy. Every
// received file must match its source byte for byte.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "ProgramTestSupport.h"
#include "ProgramWakeHook.h"
#include "fPellumo.h"
#include "fVornask.h"
#include "support/PeerLauncher.h"

namespace qvt {
namespace {

using test::PumpUntil;
using test::TScratchDir;
using test::TScriptedDialogs;

constexpr std::size_t FileSize = 40000;

QByteArray Sha256(const std::string& aContent) {
    return QCryptographicHash::hash(
        QByteArrayView(aContent.data(), static_cast<qsizetype>(aContent.size())),
        QCryptographicHash::Sha256);
}

std::string RandomBytes(std::size_t aSize, unsigned aSeed) {
    std::mt19937 generator(aSeed);
    std::string bytes(aSize, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

/// One window and its scripted dialogs, found by object name.
template <class TWindow>
struct TDriven {
    TScriptedDialogs* Dialogs = nullptr;
    std::unique_ptr<TWindow> Window;

    template <class... TArgs>
    explicit TDriven(TArgs&&... aArgs) {
        auto dialogs = std::make_unique<TScriptedDialogs>();
        Dialogs = dialogs.get();
        Window = std::make_unique<TWindow>(std::move(dialogs), std::forward<TArgs>(aArgs)...);
        Window->show();
    }
    template <class T>
    T* Widget(const char* name) {
        T* widget = Window->template findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    void Click(const char* name) { Widget<QPushButton>(name)->click(); }
    void Settings(int aQoS, int aFragment) {
        Widget<QComboBox>("cboQoS")->setCurrentIndex(aQoS);
        Widget<QSlider>("trackSize")->setValue(aFragment);
    }
    [[nodiscard]] QString Log() { return Widget<QPlainTextEdit>("memoLog")->toPlainText(); }
    [[nodiscard]] int Count(const QString& text) { return static_cast<int>(Log().count(text)); }
    /// Serves the event loop until the log holds `text` at least `count` times.
    bool WaitForLog(const QString& text, int count = 1) {
        return PumpUntil([&] { return Count(text) >= count; });
    }
    void Send(const std::string& aPath, const char* aButton) {
        Dialogs->OpenAnswers = {QString::fromStdString(aPath)};
        Click(aButton);
    }
};

class TEndToEnd : public ::testing::Test {
protected:
    /// Starts the server with the given settings on a free port, then the
    /// client with its own, and waits until both logged the connection.
    void Connect(int aQoS, int aFragment) {
        FPort = test::TPeerLauncher::FreePort();
        FServer.Widget<QLineEdit>("txtSaveDirectory")
            ->setText(QString::fromStdString(FServerDir.Path().string() + "/"));
        FServer.Widget<QLineEdit>("txtPort")->setText(QString::number(FPort));
        FServer.Settings(aQoS, aFragment);
        FServer.Dialogs->Errors.clear();  // 8750 at window creation may be taken
        FServer.Click("btnStart");
        FClient.Widget<QLineEdit>("txtPort")->setText(QString::number(FPort));
        FClient.Widget<QLineEdit>("txtSaveDirectory")
            ->setText(QString::fromStdString(FClientDir.Path().string() + "/"));
        FClient.Settings(aQoS, aFragment);
        FClient.Click("btnStart");
        ASSERT_TRUE(FClient.WaitForLog("Connected: "));
        // The server logs its connect from the connection thread; Send File
        // needs the GUID it remembers there.
        ASSERT_TRUE(FServer.WaitForLog("Connected: "));
        ASSERT_TRUE(PumpUntil([&] { return !FServer.Window->Guid().empty(); }));
    }

    void ExpectNoErrors() {
        EXPECT_TRUE(FServer.Dialogs->Errors.empty());
        EXPECT_TRUE(FClient.Dialogs->Errors.empty());
        EXPECT_EQ(FServer.Count("Error"), 0) << FServer.Log().toStdString();
        EXPECT_EQ(FClient.Count("Error"), 0) << FClient.Log().toStdString();
    }

    TScratchDir FSource{"e2e-source"};
    TScratchDir FServerDir{"e2e-server"};
    TScratchDir FClientDir{"e2e-client"};
    TDriven<TForm6> FServer;
    std::unique_ptr<TPellumoFiles> FFilesOwner = MakePellumoFiles();
    TPellumoFiles* FFiles = FFilesOwner.get();  // kept by the window
    TDriven<TFRMPellumo> FClient{std::move(FFilesOwner)};
    std::uint16_t FPort = 0;
};

struct TTransferCase {
    int QoS;
    int Fragment;
};

class TEndToEndTransfer : public TEndToEnd, public ::testing::WithParamInterface<TTransferCase> {};

// A file up (Send File on the client) and another down (Send File on the
// server to the last client), both identical on arrival; the sender logs
// success only at levels 1 and 2, where the receiver confirms.
TEST_P(TEndToEndTransfer, FileBothWays) {
    const auto [qos, fragment] = GetParam();
    Connect(qos, fragment);
    const std::string up = RandomBytes(FileSize, 1);
    const std::string down = RandomBytes(FileSize, 2);

    FClient.Send(FSource.Write("up.bin", up), "btnSend");
    ASSERT_TRUE(FServer.WaitForLog("File up.bin has been received successfully."))
        << FServer.Log().toStdString() << FClient.Log().toStdString();
    EXPECT_EQ(Sha256(FServerDir.Read("up.bin")), Sha256(up));

    FServer.Send(FSource.Write("down.bin", down), "btnSend");
    ASSERT_TRUE(FClient.WaitForLog("File down.bin has been received successfully."))
        << FServer.Log().toStdString() << FClient.Log().toStdString();
    EXPECT_EQ(Sha256(FClientDir.Read("down.bin")), Sha256(down));

    if (qos > 0) {
        EXPECT_TRUE(FClient.WaitForLog("File up.bin has been sent successfully."));
        EXPECT_TRUE(FServer.WaitForLog("File down.bin has been sent successfully."));
        // One line for the first message of each transfer, none per fragment.
        EXPECT_EQ(FClient.Count("Received Acknowledgment "), 1) << FClient.Log().toStdString();
        EXPECT_EQ(FServer.Count("Received Acknowledgment "), 1) << FServer.Log().toStdString();
    } else {
        // Nothing comes back at level 0: give any stray notice the time of
        // one more round trip (the subscription answer) before looking.
        std::atomic<bool> answered{false};
        FFiles->OnSubscription = [&](TqvtWSConnection*, const std::string&) { answered = true; };
        FClient.Click("btnSubscribe");
        ASSERT_TRUE(PumpUntil([&] { return answered.load(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(FClient.Count("has been sent successfully."), 0);
        EXPECT_EQ(FServer.Count("has been sent successfully."), 0);
        EXPECT_EQ(FClient.Count("Received Acknowledgment "), 0);
    }
    ExpectNoErrors();
}

INSTANTIATE_TEST_SUITE_P(LevelsAndFragments, TEndToEndTransfer,
                         ::testing::Values(TTransferCase{0, 0}, TTransferCase{0, 1000},
                                           TTransferCase{0, 8000}, TTransferCase{1, 0},
                                           TTransferCase{1, 1000}, TTransferCase{1, 8000},
                                           TTransferCase{2, 0}, TTransferCase{2, 1000},
                                           TTransferCase{2, 8000}),
                         [](const ::testing::TestParamInfo<TTransferCase>& info) {
                             return "Level" + std::to_string(info.param.QoS) + "Fragment" +
                                    std::to_string(info.param.Fragment);
                         });

// Subscribe Broadcast, then Broadcast on the server: the file reaches the
// client's save folder.
TEST_F(TEndToEnd, BroadcastReachesTheSubscribedClient) {
    Connect(2, 7000);
    std::atomic<bool> subscribed{false};
    FFiles->OnSubscription = [&](TqvtWSConnection*, const std::string& channel) {
        if (channel == "test") subscribed = true;
    };
    FClient.Click("btnSubscribe");
    // A broadcast before the server recorded the channel would go to nobody.
    ASSERT_TRUE(PumpUntil([&] { return subscribed.load(); }));
    const std::string content = RandomBytes(FileSize, 3);
    FServer.Send(FSource.Write("cast.bin", content), "btnBroadcast");
    ASSERT_TRUE(FClient.WaitForLog("File cast.bin has been received successfully."))
        << FClient.Log().toStdString();
    EXPECT_EQ(Sha256(FClientDir.Read("cast.bin")), Sha256(content));
    EXPECT_TRUE(FServer.WaitForLog("File cast.bin has been sent successfully."));
    ExpectNoErrors();
}

// A level-2 upload finds three quarters of the file already in the server's
// save folder, as the partial file an earlier upload left: only the last
// fragment travels (one request for it) and the result is whole. The
// screenshots of both windows go to the build folder.
TEST_F(TEndToEnd, Level2ResumesFromAPartialCopy) {
    const std::string content = RandomBytes(FileSize, 4);
    FServerDir.Write("resume.bin.qvtpart", content.substr(0, 30000));
    std::atomic<int> requests{0};
    auto shown = FFiles->OnFileSentFragmentRequest;
    FFiles->OnFileSentFragmentRequest = [&requests, shown](const TqvtWSMessageFile& m, bool& c) {
        ++requests;
        shown(m, c);
    };
    Connect(2, 10000);
    FClient.Send(FSource.Write("resume.bin", content), "btnSend");
    ASSERT_TRUE(FClient.WaitForLog("File resume.bin has been sent successfully."))
        << FClient.Log().toStdString() << FServer.Log().toStdString();
    EXPECT_TRUE(FServer.WaitForLog("File resume.bin has been received successfully."));
    EXPECT_EQ(Sha256(FServerDir.Read("resume.bin")), Sha256(content));
    EXPECT_EQ(requests.load(), 1) << FClient.Log().toStdString();
    EXPECT_EQ(FClient.Count("Received Acknowledgment "), 1) << FClient.Log().toStdString();
    ExpectNoErrors();

    FServer.Window->grab().save(E2E_SCREENSHOT_DIR "/EndToEnd-Vornask.png");
    FClient.Window->grab().save(E2E_SCREENSHOT_DIR "/EndToEnd-Pellumo.png");
}

}  // namespace
}  // namespace qvt

int main(int argc, char** argv) {
    return qvt::test::RunGuiTests(argc, argv);
}
