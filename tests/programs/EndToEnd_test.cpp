// Vornask and Pellumo in one process, offscreen, each with a save folder of
// its own, driven only through their widgets: a file each way at every
// quality-of-service level and fragment size, a broadcast after Subscribe
// Broadcast, and a level-2 upload that resumes from a partial copy. Every
// received file must match its source byte for byte.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ProgramDisplay.h"
#include "ProgramTestSupport.h"
#include "ProgramWakeHook.h"
#include "fPellumo.h"
#include "fVornask.h"
#include "support/PeerLauncher.h"

namespace qvt {
namespace {

using test::PumpUntil;
using test::RandomBytes;
using test::Sha256;
using test::TDriven;
using test::TScratchDir;
using test::TScriptedDialogs;

constexpr std::size_t FileSize = 40000;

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

// --- Large files, Stop and settings -------------------------------------------------

constexpr std::int64_t LargeFile = std::int64_t{200} << 20;
// A large transfer is bounded by this instead of the usual wait: it moves
// hundreds of MiB, slower in the sanitizer builds.
constexpr auto LargeBound = std::chrono::minutes(3);

#if defined(__SANITIZE_ADDRESS__)
#define QVT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVT_TEST_SANITIZED 1
#endif
#endif

// How long the main thread may go without serving its events while a file
// moves. The time is the point here: a window that sends in its own thread
// stops answering for seconds (2 s for 50 MiB, 9 s for 200 MiB), while one
// that leaves the sending to a worker only appends log lines and moves bars,
// a few milliseconds each. The aim is 200 ms, what a person notices as a
// stall; the bound allows for a loaded machine that leaves the main thread
// unscheduled for a while (seen up to 260 ms at a load of 24 on 8 cores),
// and the sanitizer builds, which run everything several times slower, get
// more. The gap measured is written to the test's record either way.
#ifdef QVT_TEST_SANITIZED
constexpr qint64 AnswerBoundMs = 2000;
#else
constexpr qint64 AnswerBoundMs = 500;
#endif

/// The longest time the main thread went without serving its event loop,
/// seen as the largest gap between the ticks of a 10 ms timer.
class TLatencyProbe {
public:
    TLatencyProbe() {
        FTimer.setInterval(10);
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            const qint64 now = FClock.elapsed();
            FLongest = std::max(FLongest, now - FLast);
            FLast = now;
        });
        FClock.start();
        FTimer.start();
    }
    [[nodiscard]] qint64 LongestGapMs() const {
        return std::max(FLongest, FClock.elapsed() - FLast);
    }

private:
    QTimer FTimer;
    QElapsedTimer FClock;
    qint64 FLast = 0;
    qint64 FLongest = 0;
};

class TLargeTransfers : public TEndToEnd {
protected:
    std::string WriteLarge(const std::string& aName) {
        const auto path = FSource.Path() / aName;
        test::WriteLargeFile(path, LargeFile);
        return path.string();
    }
    /// Waits until the client's send bar moved: the file is on its way.
    bool WaitForSendProgress() {
        auto* bar = FClient.Widget<QProgressBar>("progFileSent");
        return PumpUntil([bar] { return bar->value() > 0; });
    }
};

class TLargeTransfersAtLevel : public TLargeTransfers, public ::testing::WithParamInterface<int> {};

// Send File on the client at each level: the window serves its events all
// the time the 200 MiB go (the sending runs in its worker), the bar shows the
// progress, and the file arrives whole.
TEST_P(TLargeTransfersAtLevel, WindowAnswersThroughoutA200MiBSend) {
    const int level = GetParam();
    Connect(level, 10000000);
    const std::string path = WriteLarge("big.bin");
    auto* bar = FClient.Widget<QProgressBar>("progFileSent");
    int barSteps = 0;
    QObject::connect(bar, &QProgressBar::valueChanged, [&barSteps] { ++barSteps; });

    TLatencyProbe probe;
    FClient.Send(path, "btnSend");
    ASSERT_TRUE(PumpUntil(
        [&] { return FServer.Count("File big.bin has been received successfully.") == 1; },
        LargeBound))
        << FServer.Log().toStdString() << FClient.Log().toStdString();
    RecordProperty("LongestMainThreadGapMs", static_cast<int>(probe.LongestGapMs()));
    EXPECT_LT(probe.LongestGapMs(), AnswerBoundMs);
    EXPECT_TRUE(PumpUntil([bar] { return bar->value() == bar->maximum(); }));
    EXPECT_GE(barSteps, 10) << "the bar moves while the file goes";
    EXPECT_EQ(test::FileSha256(FServerDir.Path() / "big.bin"), test::FileSha256(path));
    if (level == 0) {
        EXPECT_TRUE(FClient.WaitForLog("File big.bin has been sent ("));
    } else {
        EXPECT_TRUE(FClient.WaitForLog("File big.bin has been sent successfully."));
    }
    ExpectNoErrors();
}

// Stop while a file goes ends the send at once at every level: the window
// tells how far it got, within a second of the click.
TEST_P(TLargeTransfersAtLevel, StopEndsASendWithinASecond) {
    Connect(GetParam(), 65536);
    FClient.Send(WriteLarge("big.bin"), "btnSend");
    ASSERT_TRUE(WaitForSendProgress()) << FClient.Log().toStdString();

    QElapsedTimer clock;
    clock.start();
    FClient.Click("btnStop");
    ASSERT_TRUE(PumpUntil([&] { return FClient.Count("bytes: Stop pressed") == 1; }))
        << FClient.Log().toStdString();
    EXPECT_LT(clock.elapsed(), 1000) << FClient.Log().toStdString();
    EXPECT_TRUE(FClient.WaitForLog("Disconnected: "));
    EXPECT_EQ(FClient.Count(" of 209715200 bytes: Stop pressed"), 1) << FClient.Log().toStdString();
    EXPECT_EQ(FClient.Count("stopped at 209715200 of"), 0) << "the Stop came before the end";
    EXPECT_EQ(FClient.Count("has been sent"), 0);
}

// The server stopped while a file goes: the client says which file stopped
// where, and why.
TEST_P(TLargeTransfersAtLevel, ServerStoppedMidTransferIsTold) {
    Connect(GetParam(), 65536);
    FClient.Send(WriteLarge("big.bin"), "btnSend");
    ASSERT_TRUE(WaitForSendProgress()) << FClient.Log().toStdString();
    FServer.Click("btnStop");
    ASSERT_TRUE(PumpUntil([&] {
        return FClient.Count("Transfer of big.bin stopped at ") == 1 &&
               FClient.Count(" of 209715200 bytes: server closed the connection") == 1;
    })) << FClient.Log().toStdString();
    EXPECT_TRUE(FClient.WaitForLog("Disconnected: "));
    EXPECT_EQ(FClient.Count("has been sent"), 0) << FClient.Log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Levels, TLargeTransfersAtLevel, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Level" + std::to_string(info.param);
                         });

struct TBufferCase {
    bool Upload;  // client to server, else server to client
    int QoS;
    int Slider;
};

class TLargeTransfersAtBufferSize : public TLargeTransfers,
                                    public ::testing::WithParamInterface<TBufferCase> {};

// A 200 MiB file at the slider's ends: 0 (one message, which the receiver
// would refuse above its limit) and the largest value (above that limit).
// Both go in fragments the receiver accepts, as the label next to the
// slider says, and the file arrives byte for byte.
TEST_P(TLargeTransfersAtBufferSize, ArrivesWhole) {
    const auto [upload, qos, slider] = GetParam();
    Connect(qos, slider);
    const QString label =
        (upload ? FClient.Widget<QLabel>("lblBufferSize") : FServer.Widget<QLabel>("lblBufferSize"))
            ->text();
    EXPECT_TRUE(
        label.contains(QString::fromStdString(detail::GroupDigits(FFiles->MaxFragmentSize()))))
        << label.toStdString();

    const std::string path = WriteLarge("big.bin");
    if (upload) {
        FClient.Send(path, "btnSend");
    } else {
        FServer.Send(path, "btnSend");
    }
    const auto& folder = upload ? FServerDir : FClientDir;
    const QString done = "File big.bin has been received successfully.";
    ASSERT_TRUE(PumpUntil([&] { return (upload ? FServer.Count(done) : FClient.Count(done)) == 1; },
                          LargeBound))
        << FServer.Log().toStdString() << FClient.Log().toStdString();
    EXPECT_EQ(test::FileSha256(folder.Path() / "big.bin"), test::FileSha256(path));
    ExpectNoErrors();
}

INSTANTIATE_TEST_SUITE_P(SliderEnds, TLargeTransfersAtBufferSize,
                         ::testing::Values(TBufferCase{true, 0, 0}, TBufferCase{true, 2, 0},
                                           TBufferCase{true, 1, 100000000},
                                           TBufferCase{false, 0, 100000000}),
                         [](const ::testing::TestParamInfo<TBufferCase>& info) {
                             return std::string(info.param.Upload ? "Up" : "Down") + "Level" +
                                    std::to_string(info.param.QoS) + "Slider" +
                                    std::to_string(info.param.Slider);
                         });

// Level, buffer size and save folder changed while connected are the ones
// the next file takes, as the window shows them.
TEST_F(TEndToEnd, ChangedSettingsApplyToTheNextFile) {
    Connect(2, 1000);
    std::mutex lock;
    std::vector<std::int64_t> written;  // positions of the level-0 fragments written
    auto shown = FFiles->OnFileSentFragmentRequest;
    FFiles->OnFileSentFragmentRequest = [&, shown](const TqvtWSMessageFile& m, bool& c) {
        if (m.QoS() == "qosLevel0") {
            std::lock_guard guard(lock);
            written.push_back(m.FilePosition());
        }
        shown(m, c);
    };
    const std::string content = RandomBytes(10000, 5);
    FClient.Send(FSource.Write("first.bin", content), "btnSend");
    ASSERT_TRUE(FClient.WaitForLog("File first.bin has been sent successfully."));

    const TScratchDir moved("e2e-moved");
    FServer.Widget<QLineEdit>("txtSaveDirectory")
        ->setText(QString::fromStdString(moved.Path().string()));
    FClient.Settings(0, 3000);
    FClient.Send(FSource.Write("second.bin", content), "btnSend");
    ASSERT_TRUE(FServer.WaitForLog("File second.bin has been received successfully."))
        << FServer.Log().toStdString();
    EXPECT_EQ(moved.Read("second.bin"), content) << "into the folder shown";
    EXPECT_FALSE(std::filesystem::exists(FServerDir.Path() / "second.bin"));
    EXPECT_TRUE(FClient.WaitForLog("File second.bin has been sent (")) << "at level 0";
    std::lock_guard guard(lock);
    EXPECT_EQ(written, (std::vector<std::int64_t>{3000, 6000, 9000, 10000}));
    ExpectNoErrors();
}

// Send File before Start says so, and the file is not taken.
TEST_F(TEndToEnd, SendWithoutConnectionIsTold) {
    FClient.Send(FSource.Write("early.bin", "x"), "btnSend");
    EXPECT_TRUE(FClient.WaitForLog("Not connected: press Start, then Send File."));
    EXPECT_EQ(FClient.Dialogs->OpenAsked, 0);
}

}  // namespace
}  // namespace qvt

int main(int argc, char** argv) {
    return qvt::test::RunGuiTests(argc, argv);
}
