// The Pellumo window driven through its widgets, offscreen, against the
// Vornask window in the same process on a free port: connect and disconnect
// with their log lines, a file sent at level 2 that arrives identical, a
// broadcast received after Subscribe Broadcast, and the Start failures.
// Every wait is bounded and waits on what the windows show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProgramTestSupport.h"
#include "ProgramWakeHook.h"
#include "core/qvtWebSocket_Helpers.h"
#include "fPellumo.h"
#include "fVornask.h"
#include "protocols/qvtWebSocket_Protocol_Files_Server.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "support/RecordingConnection.h"

namespace qvt {
namespace {

using test::PumpUntil;
using test::TScratchDir;
using test::TScriptedDialogs;

QByteArray Sha256(const std::string& aContent) {
    return QCryptographicHash::hash(
        QByteArrayView(aContent.data(), static_cast<qsizetype>(aContent.size())),
        QCryptographicHash::Sha256);
}

std::string RandomBytes(std::size_t aSize) {
    std::mt19937 generator(42);
    std::string bytes(aSize, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

/// One window and its scripted dialogs, its log lines stamped 01:02:03.
template <class TWindow>
struct TDriven : test::TDriven<TWindow> {
    template <class... TArgs>
    explicit TDriven(TArgs&&... aArgs) : test::TDriven<TWindow>(std::forward<TArgs>(aArgs)...) {
        this->Dialogs->Time = QTime(1, 2, 3);
    }
    [[nodiscard]] QStringList LogLines() {
        return this->template Widget<QPlainTextEdit>("memoLog")->toPlainText().split(
            '\n', Qt::SkipEmptyParts);
    }
    /// The `count`-th log line that contains `text`, once there is one.
    std::optional<QString> WaitForLog(const QString& text, int count = 1) {
        std::optional<QString> found;
        PumpUntil([&] {
            int seen = 0;
            for (const QString& line : LogLines()) {
                if (line.contains(text) && ++seen == count) found = line;
            }
            return found.has_value();
        });
        return found;
    }
};

class TPellumoWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Vornask starts on 8750 by itself; another program may hold that
        // port, so it starts again on a free one.
        FPort = test::TPeerLauncher::FreePort();
        FServer.Widget<QLineEdit>("txtSaveDirectory")
            ->setText(QString::fromStdString(FServerDir.Path().string()));
        FServer.Widget<QLineEdit>("txtPort")->setText(QString::number(FPort));
        FServer.Dialogs->Errors.clear();
        FServer.Click("btnStart");
        ASSERT_TRUE(FServer.Dialogs->Errors.empty())
            << FServer.Dialogs->Errors.front().toStdString();
        FClient.Widget<QLineEdit>("txtPort")->setText(QString::number(FPort));
        FClient.Widget<QLineEdit>("txtSaveDirectory")
            ->setText(QString::fromStdString(FClientDir.Path().string() + "/"));
    }

    /// Start, then the GUID of the connection once the client logged it.
    std::string StartClient() {
        FClient.Click("btnStart");
        EXPECT_TRUE(FClient.Dialogs->Errors.empty());
        const auto line = FClient.WaitForLog("Connected: ");
        EXPECT_TRUE(line);
        return line ? line->mid(QString("01:02:03: Connected: ").size()).toStdString()
                    : std::string();
    }

    TScratchDir FServerDir{"pellumo-server"};
    TScratchDir FClientDir{"pellumo-client"};
    TDriven<TForm6> FServer;
    // The client's component, kept by the window; the test watches its
    // subscription answers, which the window does not show.
    std::unique_ptr<TPellumoFiles> FFilesOwner = MakePellumoFiles();
    TPellumoFiles* FFiles = FFilesOwner.get();
    TDriven<TFRMPellumo> FClient{std::move(FFilesOwner)};
    std::uint16_t FPort = 0;
};

TEST_F(TPellumoWindow, ShowsTheFormAsDesigned) {
    auto& c = FClient;
    EXPECT_EQ(c.Window->objectName(), "FRMPellumo");
    EXPECT_EQ(c.Window->windowTitle(), "Pellumo - Client - Files Protocol");
    EXPECT_EQ(c.Window->size(), QSize(991, 443));
    EXPECT_EQ(c.Widget<QLineEdit>("txtHost")->text(), "127.0.0.1");
    EXPECT_EQ(
        TFRMPellumo(std::make_unique<TScriptedDialogs>()).findChild<QLineEdit*>("txtPort")->text(),
        "8750");
    EXPECT_EQ(c.Widget<QSlider>("trackSize")->maximum(), 100000000);
    EXPECT_EQ(c.Widget<QSlider>("trackSize")->value(), 10000000);
    EXPECT_EQ(c.Widget<QComboBox>("cboQoS")->count(), 3);
    EXPECT_EQ(c.Widget<QComboBox>("cboQoS")->currentText(), "qosLevel2");
    EXPECT_EQ(c.Widget<QPushButton>("btnSubscribe")->text(), "Subscribe Broadcast");
    EXPECT_EQ(c.Widget<QPushButton>("btnSend")->text(), "Send File");
    EXPECT_EQ(c.Widget<QPushButton>("btnSaveDirectory")->text(), "Save Dir.");
    for (const char* name : {"pnlTop", "pnlLeft", "pnlBody", "pnlRight", "lblFileSent",
                             "progFileSent", "lblFileReceived", "progFileReceived", "Label1",
                             "Label2", "Label3", "Label5", "Label6", "Label7", "btnStop"}) {
        EXPECT_NE(c.Window->findChild<QWidget*>(name), nullptr) << name;
    }
    EXPECT_EQ(c.Widget<QLabel>("Label3")->text(), "Client Log");
    EXPECT_TRUE(c.LogLines().isEmpty()) << "nothing connects before Start";
}

// A session: Start connects and both sides log the same connection; Stop
// disconnects, logged by the client's disconnect event alone.
TEST_F(TPellumoWindow, StartConnectsAndStopDisconnects) {
    const std::string guid = StartClient();
    ASSERT_EQ(guid.size(), 32U);
    const auto line = FClient.WaitForLog("Connected: ");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, QString::fromStdString("01:02:03: Connected: " + guid));
    EXPECT_TRUE(FServer.WaitForLog("Connected: "));

    FClient.Click("btnStop");
    const auto gone = FClient.WaitForLog("Disconnected: ");
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, QString::fromStdString("01:02:03: Disconnected: " + guid));
    EXPECT_TRUE(FServer.WaitForLog("Disconnected: "));
    EXPECT_EQ(FClient.LogLines().size(), 2) << FClient.LogLines().join('\n').toStdString();

    // A second session on the same window.
    EXPECT_FALSE(StartClient().empty());
    EXPECT_TRUE(FClient.WaitForLog("Connected: ", 2));
}

// Start with a port that is no port shows the conversion error and connects
// nothing; with no server listening the log says that the connect failed.
TEST_F(TPellumoWindow, StartFailures) {
    for (const char* text : {"abc", "", "70000", "-1"}) {
        SCOPED_TRACE(text);
        FClient.Dialogs->Errors.clear();
        FClient.Widget<QLineEdit>("txtPort")->setText(text);
        FClient.Click("btnStart");
        ASSERT_EQ(FClient.Dialogs->Errors.size(), 1U);
        EXPECT_EQ(FClient.Dialogs->Errors[0],
                  QString("'%1' is not a valid integer value").arg(text));
    }
    FServer.Click("btnStop");
    FClient.Dialogs->Errors.clear();
    FClient.Widget<QLineEdit>("txtPort")->setText(QString::number(FPort));
    FClient.Click("btnStart");
    EXPECT_TRUE(FClient.Dialogs->Errors.empty()) << "connect failures are not raised to Start";
    const auto refused =
        FClient.WaitForLog("Cannot connect to 127.0.0.1:" + QString::number(FPort));
    ASSERT_TRUE(refused) << FClient.LogLines().join('\n').toStdString();
    FServer.Click("btnStart");
    ASSERT_TRUE(FServer.WaitForLog("Server Started", 2));
    FClient.Click("btnStart");
    EXPECT_TRUE(FClient.WaitForLog("Connected: "));
    EXPECT_EQ(FClient.LogLines().size(), 2) << FClient.LogLines().join('\n').toStdString();
}

// Subscribe Broadcast before Start has no connection to write to: no error,
// nothing logged, and the client still connects afterwards.
TEST_F(TPellumoWindow, SubscribeBeforeStartSendsNothing) {
    FClient.Click("btnSubscribe");
    EXPECT_TRUE(FClient.Dialogs->Errors.empty());
    QCoreApplication::processEvents();
    EXPECT_TRUE(FClient.LogLines().isEmpty());
    EXPECT_FALSE(StartClient().empty());
}

// Send File at level 2 in fragments: the file lands in the server's save
// directory with the same hash, both logs say so and the send bar ends full.
// Then the client subscribes to "test" and the server broadcasts the file
// back: it lands in the client's save directory. A screenshot of the client
// window is written to the build folder at the end.
TEST_F(TPellumoWindow, SendsAFileAtLevel2AndReceivesABroadcast) {
    const TScratchDir source("pellumo-source");
    const std::string content = RandomBytes(100000);
    const std::string path = source.Write("payload.bin", content);
    FClient.Widget<QSlider>("trackSize")->setValue(16384);
    ASSERT_EQ(FClient.Widget<QComboBox>("cboQoS")->currentIndex(), 2);
    StartClient();

    FClient.Dialogs->OpenAnswers = {QString::fromStdString(path)};
    FClient.Click("btnSend");
    ASSERT_TRUE(FClient.Dialogs->Errors.empty()) << FClient.Dialogs->Errors.front().toStdString();
    EXPECT_TRUE(FClient.WaitForLog("File payload.bin has been sent successfully."))
        << FClient.LogLines().join('\n').toStdString();
    EXPECT_TRUE(FServer.WaitForLog("File payload.bin has been received successfully."));
    EXPECT_EQ(Sha256(FServerDir.Read("payload.bin")), Sha256(content));
    EXPECT_TRUE(FClient.WaitForLog("Received Acknowledgment "));
    auto* sent = FClient.Widget<QProgressBar>("progFileSent");
    EXPECT_TRUE(PumpUntil([&] { return sent->maximum() == 100000 && sent->value() == 100000; }))
        << sent->value() << "/" << sent->maximum();
    EXPECT_EQ(FClient.Widget<QLabel>("lblFileSent")->text(), "payload.bin 100000");

    // Subscribe, then wait for the server's answer: a broadcast before the
    // server recorded the channel would go to nobody.
    std::atomic<bool> subscribed{false};
    FFiles->OnSubscription = [&](TqvtWSConnection*, const std::string& channel) {
        if (channel == "test") subscribed = true;
    };
    FClient.Click("btnSubscribe");
    ASSERT_TRUE(PumpUntil([&] { return subscribed.load(); }));
    FServer.Widget<QSlider>("trackSize")->setValue(30000);
    const TScratchDir back("pellumo-back");
    const std::string backPath = back.Write("back.bin", content.substr(0, 70000));
    FServer.Dialogs->OpenAnswers = {QString::fromStdString(backPath)};
    FServer.Click("btnBroadcast");
    ASSERT_TRUE(FServer.Dialogs->Errors.empty()) << FServer.Dialogs->Errors.front().toStdString();
    ASSERT_TRUE(FClient.WaitForLog("File back.bin has been received successfully."))
        << FClient.LogLines().join('\n').toStdString();
    EXPECT_EQ(Sha256(FClientDir.Read("back.bin")), Sha256(content.substr(0, 70000)));
    auto* bar = FClient.Widget<QProgressBar>("progFileReceived");
    EXPECT_TRUE(PumpUntil([&] { return bar->maximum() == 70000 && bar->value() == 70000; }))
        << bar->value() << "/" << bar->maximum();

    FClient.Window->grab().save(PELLUMO_SCREENSHOT);
}

/// A Files server that pushes the first message of a file and none of its fragments.
class TFirstMessageOnly : public TqvtWSPServer_Files {
public:
    void DoSendFragments(const std::string&, TqvtFileStream&, std::int64_t, std::int32_t,
                         TqvtWSMessageFile&) override {}
};

// A file pushed to the window whose server stops after the first message,
// before any fragment, is still told with how far it got.
TEST_F(TPellumoWindow, ReceiveCutBeforeTheFirstFragmentIsTold) {
    const TScratchDir source("pellumo-cut");
    const std::string path = source.Write("cut.bin", std::string(1000, 'c'));
    for (const TwsQoS level : {qosLevel0, qosLevel1}) {
        SCOPED_TRACE(static_cast<int>(level));
        TFirstMessageOnly files;
        TqvtWebSocketServer server;
        const std::uint16_t port = test::TPeerLauncher::FreePort();
        server.SetPort(port);
        server.SetNotifyEvents(neNoSync);
        std::mutex lock;
        std::string guid;  // under lock
        files.OnConnect = [&](TqvtWSConnection* c) {
            std::lock_guard guard(lock);
            guid = c->Guid();
        };
        files.BeginLoading();
        files.SetServer(&server);
        files.Loaded();
        server.SetActive(true);

        FClient.Widget<QPlainTextEdit>("memoLog")->clear();
        FClient.Widget<QLineEdit>("txtPort")->setText(QString::number(port));
        StartClient();
        ASSERT_TRUE(PumpUntil([&] {
            std::lock_guard guard(lock);
            return !guid.empty();
        }));
        files.SendFile(guid, path, 0, level, "", "");
        // The transfer is open once its partial file is there.
        ASSERT_TRUE(PumpUntil(
            [&] { return std::filesystem::exists(FClientDir.Path() / "cut.bin.qvtpart"); }));
        server.SetActive(false);
        const auto line = FClient.WaitForLog("Transfer of cut.bin stopped at ");
        ASSERT_TRUE(line) << FClient.LogLines().join('\n').toStdString();
        EXPECT_TRUE(line->endsWith("stopped at 0 of 1000 bytes: server closed the connection"))
            << line->toStdString();
        ASSERT_TRUE(FClient.WaitForLog("Disconnected: "));
        QCoreApplication::processEvents();
        EXPECT_EQ(FClient.LogLines().filter("stopped at").size(), 1)
            << FClient.LogLines().join('\n').toStdString();
    }
}

// --- The window against a recording stand-in of its client -------------------------

/// Records what the window asks of its client; a test raises the events.
/// Sends come from the window's worker, so the record is locked.
class TRecordingFiles : public TPellumoFiles {
public:
    std::atomic<bool> IsActive{false};

    [[nodiscard]] std::vector<std::string> Calls() {
        std::lock_guard guard(FLock);
        return FCalls;
    }
    void Clear() {
        std::lock_guard guard(FLock);
        FCalls.clear();
    }

    void SetBufferSize(std::int32_t value) override { Record("BufferSize", value); }
    void SetQoSLevel(TwsQoS value) override { Record("QoS", static_cast<int>(value)); }
    void SetSaveDirectory(const std::string& value) override { Record("SaveDirectory", value); }
    void SetHost(const std::string& value) override { Record("Host", value); }
    void SetPort(std::int32_t value) override { Record("Port", value); }
    void SetNotifyEvents(TwsNotifyEvent value) override {
        Record("NotifyEvents", static_cast<int>(value));
    }
    void SetActive(bool value) override {
        IsActive = value;
        Record("Active", value ? "true" : "false");
    }
    bool Active() override { return IsActive; }
    bool SendFile(const std::string& aFileName, std::int32_t aSize, TwsQoS aQoS,
                  const std::string& aFileId) override {
        Record("SendFile", aFileName + "," + std::to_string(aSize) + "," +
                               std::to_string(int{aQoS}) + "," + std::to_string(aFileId.size()));
        return true;
    }
    void Subscribe(const std::string& aChannel, const std::string& aGuid) override {
        Record("Subscribe", aChannel + "," + aGuid);
    }

private:
    void Record(const char* name, const std::string& value) {
        std::lock_guard guard(FLock);
        FCalls.push_back(std::string(name) + "=" + value);
    }
    void Record(const char* name, std::int64_t value) { Record(name, std::to_string(value)); }

    std::mutex FLock;
    std::vector<std::string> FCalls;  // under FLock
};

class TPellumoButtons : public ::testing::Test {
protected:
    TPellumoButtons() {
        auto files = std::make_unique<TRecordingFiles>();
        FFiles = files.get();
        FDriven = std::make_unique<TDriven<TFRMPellumo>>(std::move(files));
        FFiles->Clear();  // the save folder the window shows from the start
    }
    TRecordingFiles* FFiles = nullptr;
    std::unique_ptr<TDriven<TFRMPellumo>> FDriven;
};

// Start with the window as designed: the Files settings from the controls,
// then host, port and notify mode, then the connect; Stop only disconnects.
TEST_F(TPellumoButtons, StartAppliesTheControlsThenConnects) {
    FDriven->Click("btnStart");
    const std::vector<std::string> expected = {
        "BufferSize=10000000",
        "QoS=2",
        "SaveDirectory=" + QDir::currentPath().toStdString() + "/",
        "Host=127.0.0.1",
        "Port=8750",
        "NotifyEvents=" + std::to_string(int{neNoSync}),
        "Active=true"};
    EXPECT_EQ(FFiles->Calls(), expected);

    // While connected Start changes nothing and says so.
    FFiles->Clear();
    FDriven->Widget<QComboBox>("cboQoS")->setCurrentIndex(0);
    FDriven->Click("btnStart");
    EXPECT_TRUE(FFiles->Calls().empty());
    const auto already = FDriven->WaitForLog("Already connected to 127.0.0.1:8750");
    ASSERT_TRUE(already);
    EXPECT_TRUE(already->contains("Press Stop first")) << already->toStdString();

    FDriven->Click("btnStop");
    EXPECT_EQ(FFiles->Calls(), std::vector<std::string>{"Active=false"});
    FDriven->Click("btnStart");
    EXPECT_EQ(FFiles->Calls().at(2), "QoS=0") << "after the Stop, the next Start applies";
    QCoreApplication::processEvents();
    EXPECT_EQ(FDriven->LogLines().size(), 1) << "Start and Stop log nothing else themselves";
    EXPECT_TRUE(FDriven->Dialogs->Errors.empty());
}

// Send File takes the level and buffer size shown when it is pressed; the
// send runs in the window's worker. The save folder comes from a folder chooser.
TEST_F(TPellumoButtons, SendSubscribeAndSaveDirectory) {
    FFiles->IsActive = true;
    FDriven->Dialogs->OpenAnswers = {std::nullopt, QString("/data/a file.bin")};
    FDriven->Widget<QSlider>("trackSize")->setValue(4096);
    FDriven->Widget<QComboBox>("cboQoS")->setCurrentIndex(1);
    FDriven->Click("btnSend");
    FDriven->Click("btnSend");
    ASSERT_TRUE(PumpUntil([&] { return !FFiles->Calls().empty(); }));
    FDriven->Click("btnSubscribe");
    const std::vector<std::string> expected = {"SendFile=/data/a file.bin,4096,1,32",
                                               "Subscribe=test,"};
    EXPECT_EQ(FFiles->Calls(), expected) << "a cancelled dialog sends nothing";

    FDriven->Dialogs->FolderAnswers = {QString("/tmp/in box"), std::nullopt};
    FDriven->Click("btnSaveDirectory");
    FDriven->Click("btnSaveDirectory");
    EXPECT_EQ(FDriven->Widget<QLineEdit>("txtSaveDirectory")->text(), "/tmp/in box/");
    EXPECT_EQ(FFiles->Calls().back(), "SaveDirectory=/tmp/in box/") << "used at once";
}

// Send File without a connection says so instead of dropping the file.
TEST_F(TPellumoButtons, SendWithoutConnectionSaysSo) {
    FDriven->Dialogs->OpenAnswers = {QString("/data/a file.bin")};
    FDriven->Click("btnSend");
    EXPECT_TRUE(FDriven->WaitForLog("Not connected: press Start, then Send File."));
    EXPECT_EQ(FDriven->Dialogs->OpenAsked, 0);
    EXPECT_TRUE(FFiles->Calls().empty());
}

// Each logged event from a thread of its own (as the read thread raises
// them): one line each, in the order raised, with the texts the users see;
// an acknowledgment of nothing this window sent is no line.
TEST_F(TPellumoButtons, EventsBecomeLogLinesAndProgress) {
    auto connection = test::TRecordingConnection::Make();
    const QString guid = QString::fromStdString(connection->Guid());
    TqvtWSMessageFile message;
    message.Clear();
    message.SetId("ABC");
    message.SetFileName("f.bin");
    message.SetFilePosition(3);
    message.SetFileSize(12);
    std::thread reader([&] {
        TqvtWSConnection* c = connection.get();
        bool cancel = false;
        FFiles->OnConnect(c);
        FFiles->OnFileReceived(c, message);
        FFiles->OnFileReceivedError(c, message, "disk full");
        FFiles->OnFileSent(c, message);
        FFiles->OnFileSentAcknowledgment(c, message);
        FFiles->OnFileSentError(c, message, "File Cancelled.");
        FFiles->OnFileReceivedFragment(c, message, cancel);
        FFiles->OnFileSentFragmentRequest(message, cancel);
        FFiles->OnDisconnect(c, 1000);
        EXPECT_FALSE(cancel) << "the window never cancels";
    });
    reader.join();
    const QStringList expected = {
        "01:02:03: Connected: " + guid,
        "01:02:03: File f.bin has been received successfully.",
        "01:02:03: File Received Error f.bin: disk full",
        "01:02:03: File f.bin has been sent successfully.",
        "01:02:03: File Sent Error f.bin: File Cancelled.",
        "01:02:03: Disconnected: " + guid,
    };
    ASSERT_TRUE(PumpUntil([&] { return FDriven->LogLines().size() >= expected.size(); }));
    EXPECT_EQ(FDriven->LogLines(), expected);
    for (const char* bar : {"progFileReceived", "progFileSent"}) {
        SCOPED_TRACE(bar);
        EXPECT_EQ(FDriven->Widget<QProgressBar>(bar)->maximum(), 12);
        EXPECT_EQ(FDriven->Widget<QProgressBar>(bar)->value(), 3);
    }
    EXPECT_EQ(FDriven->Widget<QLabel>("lblFileReceived")->text(), "f.bin 3");
    EXPECT_EQ(FDriven->Widget<QLabel>("lblFileSent")->text(), "f.bin 3");
}

// A fragment event queued by a read thread while the window closes must not
// reach the gone window.
TEST_F(TPellumoButtons, EventsQueuedBeforeCloseAreDropped) {
    TqvtWSMessageFile message;
    message.Clear();
    bool cancel = false;
    std::thread reader([&] { FFiles->OnFileSentFragmentRequest(message, cancel); });
    reader.join();
    FDriven.reset();
    // The event was still queued when the window went; it runs now and finds
    // the window gone (a use of the window here is what the sanitizers catch).
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_FALSE(CheckSynchronize()) << "the dropped event queued nothing further";
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace qvt

int main(int argc, char** argv) {
    // The test runs headless wherever it is started.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    qvt::TProgramWakeHook wakeHook(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
