// The Vornask window driven through its widgets, offscreen: start and stop,
// the remembered client, the log's time stamps, the save-directory dialog and
// the progress scaling. Clients are raw WebSocket clients offering the Files
// token. Every wait is bounded and waits on what the window shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProgramFilesLimits.h"
#include "ProgramTestSupport.h"
#include "ProgramWakeHook.h"
#include "core/codec/qvtBase_Helpers.h"
#include "core/qvtWebSocket_Helpers.h"
#include "fVornask.h"
#include "protocols/codec/qvtWebSocket_FilesHeader.h"
#include "server/qvtWebSocket_Server.h"
#include "support/PeerLauncher.h"
#include "unit/server/ServerClient.h"

namespace qvt {
namespace {

using test::PumpUntil;
using test::TScratchDir;
using test::TScriptedDialogs;
using test::WaitBound;

// --- The client's side of the Files protocol, spoken over a raw socket ----------

/// One Files message: the ten-digit header length, the header, the payload.
std::string FilesMessage(const TqvtWSMessageFile& aHeader, std::string_view aPayload = {}) {
    const std::string text = aHeader.Write();
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%.10zu", text.size());
    return prefix + text + std::string(aPayload);
}

struct TFilesReply {
    TqvtWSMessageFile Header;
    std::string Payload;
};

/// The next binary message from the server, read as a Files message.
std::optional<TFilesReply> ReadFilesMessage(test::TRawClient& aClient) {
    const auto frame = aClient.ReadFrame();
    if (!frame || frame->Opcode() != 2 || frame->Payload.size() < 10) return std::nullopt;
    const std::size_t length = std::stoul(frame->Payload.substr(0, 10));
    TFilesReply reply;
    reply.Header.Read(frame->Payload.substr(10, length));
    reply.Payload = frame->Payload.substr(10 + length);
    return reply;
}

void SendFilesMessage(test::TRawClient& aClient, const TqvtWSMessageFile& aHeader,
                      std::string_view aPayload = {}) {
    ASSERT_TRUE(aClient.Send(test::ClientFrame(0x82, FilesMessage(aHeader, aPayload))));
}

/// Receives one level-2 transfer the way a Files client does: acknowledges
/// every message, pulls each fragment and confirms the whole file. Returns
/// the first message's header and the bytes received.
std::optional<TFilesReply> PullFileAtLevel2(test::TRawClient& aClient) {
    TFilesReply file;
    for (int messages = 0; messages < 1000; ++messages) {
        auto reply = ReadFilesMessage(aClient);
        if (!reply || reply->Header.Method() != FilesMethodFile) return std::nullopt;
        TqvtWSMessageFile answer = reply->Header;
        answer.SetMethod(FilesMethodAcknowledgment);
        SendFilesMessage(aClient, answer);
        if (reply->Header.Streaming() == "stmFirst") {
            file.Header = reply->Header;
        } else {
            file.Payload += reply->Payload;
        }
        answer.SetMethod(reply->Header.Streaming() == "stmLast" ? FilesMethodFileReceived
                                                                : FilesMethodFileRec);
        SendFilesMessage(aClient, answer);
        if (reply->Header.Streaming() == "stmLast") return file;
    }
    return std::nullopt;
}

class TVornaskWindow : public ::testing::Test {
protected:
    void SetUp() override {
        auto dialogs = std::make_unique<TScriptedDialogs>();
        FDialogs = dialogs.get();
        FDialogs->Time = QTime(1, 2, 3);
        // The window starts on 8750 by itself; another program may hold that
        // port, so every test starts again on a free one.
        FWindow = std::make_unique<TForm6>(std::move(dialogs));
        FWindow->show();
        FDialogs->Errors.clear();
    }
    void TearDown() override { FWindow.reset(); }

    template <class T>
    T* Widget(const char* name) {
        T* widget = FWindow->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    void Click(const char* name) { Widget<QPushButton>(name)->click(); }

    std::uint16_t StartOnFreePort() {
        const std::uint16_t port = test::TPeerLauncher::FreePort();
        Widget<QLineEdit>("txtPort")->setText(QString::number(port));
        Click("btnStart");
        EXPECT_TRUE(FDialogs->Errors.empty()) << FDialogs->Errors.front().toStdString();
        return port;
    }

    [[nodiscard]] QStringList LogLines() {
        return Widget<QPlainTextEdit>("memoLog")->toPlainText().split('\n', Qt::SkipEmptyParts);
    }
    /// The first log line that contains `text`, once one is there.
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

    /// A client that completed the handshake with the Files token.
    std::unique_ptr<test::TRawClient> Connect(std::uint16_t port) {
        auto client = std::make_unique<test::TRawClient>(port);
        EXPECT_TRUE(
            client->Send(test::UpgradeRequest("/", "Sec-WebSocket-Protocol: qvt.files\r\n")));
        const auto head = client->ReadHead();
        EXPECT_TRUE(head.has_value());
        if (head) {
            EXPECT_EQ(head->rfind("HTTP/1.1 101 ", 0), 0U) << *head;
            EXPECT_NE(head->find("Sec-WebSocket-Protocol: qvt.files\r\n"), std::string::npos)
                << *head;
        }
        return client;
    }
    /// Serves the event loop until the window remembers a client other than `previous`.
    std::string WaitForGuid(const std::string& previous = {}) {
        PumpUntil([&] {
            const std::string guid = FWindow->Guid();
            return !guid.empty() && guid != previous;
        });
        return FWindow->Guid();
    }

    TScriptedDialogs* FDialogs = nullptr;
    std::unique_ptr<TForm6> FWindow;
};

TEST_F(TVornaskWindow, ShowsTheFormAsDesigned) {
    EXPECT_EQ(FWindow->windowTitle(), "Vornask - Server - Files Protocol");
    EXPECT_EQ(FWindow->size(), QSize(991, 443));
    EXPECT_EQ(Widget<QLineEdit>("txtHost")->text(), "127.0.0.1");
    EXPECT_EQ(Widget<QLineEdit>("txtPort")->text(), "8750");
    EXPECT_EQ(Widget<QSlider>("trackSize")->maximum(), 100000000);
    EXPECT_EQ(Widget<QSlider>("trackSize")->value(), 10000000);
    EXPECT_EQ(Widget<QComboBox>("cboQoS")->currentText(), "qosLevel2");
    EXPECT_EQ(Widget<QComboBox>("cboQoS")->count(), 3);
    EXPECT_EQ(Widget<QLineEdit>("txtSaveDirectory")->text(), QDir::currentPath() + "/")
        << "the folder files go to when none is chosen";
    for (const char* name : {"pnlTop", "pnlLeft", "pnlBody", "pnlRight", "lblFileSent",
                             "progFileSent", "lblFileReceived", "progFileReceived", "Label1",
                             "Label2", "Label3", "Label5", "Label6", "Label7"}) {
        EXPECT_NE(FWindow->findChild<QWidget*>(name), nullptr) << name;
    }
    EXPECT_EQ(Widget<QWidget>("pnlLeft")->width(), 320);
    EXPECT_EQ(Widget<QWidget>("pnlRight")->width(), 320);
    EXPECT_EQ(Widget<QWidget>("pnlTop")->height(), 77);
    // The server's event stream, when turned on, asks browsers to retry
    // after 3 ms.
    EXPECT_EQ(FWindow->Server().FallBack().ServerSentEvents.Retry, 3);
}

// A session of the program: start, a client connects, stop.
TEST_F(TVornaskWindow, StartConnectStop) {
    const std::uint16_t port = StartOnFreePort();
    EXPECT_TRUE(WaitForLog("Server Started"));

    auto client = Connect(port);
    const std::string guid = WaitForGuid();
    ASSERT_EQ(guid.size(), 32U);
    const auto connected = WaitForLog("Connected: ");
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, QString::fromStdString("01:02:03: Connected: " + guid));

    Click("btnStop");
    EXPECT_TRUE(WaitForLog("Server Stopped"));
    EXPECT_TRUE(client->ReadToClose().has_value()) << "the stop drops the client";
    EXPECT_TRUE(FDialogs->Errors.empty());
}

TEST_F(TVornaskWindow, SendWithoutClientReportsNoClient) {
    StartOnFreePort();
    Click("btnSend");
    ASSERT_EQ(FDialogs->Errors.size(), 1U);
    EXPECT_EQ(FDialogs->Errors[0], "There is no client connected");
    EXPECT_EQ(FDialogs->OpenAsked, 0) << "no file is asked for without a client";
}

// Any disconnect forgets the remembered client, even while an earlier one
// is still connected.
TEST_F(TVornaskWindow, LaterClientLeavingForgetsTheOnlyRememberedClient) {
    const std::uint16_t port = StartOnFreePort();
    auto first = Connect(port);
    const std::string firstGuid = WaitForGuid();
    auto second = Connect(port);
    const std::string secondGuid = WaitForGuid(firstGuid);
    ASSERT_NE(secondGuid, firstGuid);

    second.reset();
    const auto disconnected = WaitForLog("Disconnected: ");
    ASSERT_TRUE(disconnected);
    EXPECT_TRUE(disconnected->endsWith(QString::fromStdString(secondGuid)));
    EXPECT_TRUE(FWindow->Guid().empty());

    Click("btnSend");
    ASSERT_EQ(FDialogs->Errors.size(), 1U);
    EXPECT_EQ(FDialogs->Errors[0], "There is no client connected");
    EXPECT_TRUE(first->Send(test::ClientFrame(0x89, "still here"))) << "the first client stays";
}

TEST_F(TVornaskWindow, SecondStartDropsClientsAndKeepsListening) {
    const std::uint16_t port = StartOnFreePort();
    auto client = Connect(port);
    const std::string guid = WaitForGuid();

    Click("btnStart");
    EXPECT_TRUE(FDialogs->Errors.empty());
    EXPECT_TRUE(client->ReadToClose().has_value()) << "the restart drops the client";
    EXPECT_TRUE(WaitForLog("Server Started", 2));
    // The dropped client's disconnect empties the remembered GUID; wait for
    // it, so that it cannot come after the next connect.
    EXPECT_TRUE(WaitForLog("Disconnected: " + QString::fromStdString(guid)));

    auto again = Connect(port);
    EXPECT_FALSE(WaitForGuid(guid).empty());
}

TEST_F(TVornaskWindow, StartWithAnotherPortMovesTheServerThere) {
    const std::uint16_t first = StartOnFreePort();
    const std::uint16_t second = StartOnFreePort();
    ASSERT_NE(first, second);
    auto client = Connect(second);
    EXPECT_FALSE(WaitForGuid().empty());
    EXPECT_THROW(test::TRawClient{first}, std::runtime_error) << "the old port is closed";
}

// The time stamp is the time at which the main thread adds the line, not the
// time at which a connection thread asked for it.
TEST_F(TVornaskWindow, LogLineCarriesTheTimeItIsAdded) {
    const std::uint16_t port = StartOnFreePort();
    EXPECT_TRUE(LogLines().contains("01:02:03: Server Started")) << "main thread: at once";

    auto client = Connect(port);
    // Wait without serving the event loop: the connect line is queued (under
    // the same lock as the GUID) but not yet added.
    const auto deadline = std::chrono::steady_clock::now() + WaitBound;
    while (FWindow->Guid().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_FALSE(FWindow->Guid().empty());
    EXPECT_FALSE(LogLines().join('\n').contains("Connected: "));

    FDialogs->Time = QTime(4, 5, 6);
    const auto line = WaitForLog("Connected: ");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->startsWith("04:05:06: Connected: ")) << line->toStdString();
}

// A port that is not a number is a conversion error; the server keeps running
// where it was.
TEST_F(TVornaskWindow, NonNumericPortLeavesTheServerAsItWas) {
    const std::uint16_t port = StartOnFreePort();
    for (const char* text : {"abc", "", "70000", "-1"}) {
        SCOPED_TRACE(text);
        FDialogs->Errors.clear();
        Widget<QLineEdit>("txtPort")->setText(text);
        Click("btnStart");
        ASSERT_EQ(FDialogs->Errors.size(), 1U);
        EXPECT_EQ(FDialogs->Errors[0], QString("'%1' is not a valid integer value").arg(text));
    }
    auto client = Connect(port);
    EXPECT_FALSE(WaitForGuid().empty());
}

// A client sends a file at level 2 in three fragments: it lands in the save
// directory, the receive bar ends full and the log says so.
TEST_F(TVornaskWindow, ReceivesAFileIntoTheSaveDirectory) {
    const TScratchDir dir;
    Widget<QLineEdit>("txtSaveDirectory")->setText(QString::fromStdString(dir.Path().string()));
    const std::uint16_t port = StartOnFreePort();
    auto client = Connect(port);
    WaitForGuid();

    const std::string content = "0123456789";
    TqvtWSMessageFile header;
    header.Clear();
    header.SetMethod(FilesMethodFile);
    header.SetId("11111111111111111111111111111111");
    header.SetFileId("22222222222222222222222222222222");
    header.SetFileName("hello.bin");
    header.SetFileSize(static_cast<std::int64_t>(content.size()));
    header.SetBufferSize(4);
    header.SetStreaming("stmFirst");
    header.SetQoS("qosLevel2");
    SendFilesMessage(*client, header);

    // Acknowledgments and requests from the server; each request is answered
    // with the fragment it asks for.
    for (int messages = 0; messages < 100; ++messages) {
        const auto reply = ReadFilesMessage(*client);
        ASSERT_TRUE(reply);
        const TqvtWSMessageFile& got = reply->Header;
        if (got.Method() == FilesMethodFileReceived) break;
        if (got.Method() != FilesMethodFileRec) continue;
        const auto at = static_cast<std::size_t>(got.FilePosition());
        const std::string fragment = content.substr(at, 4);
        TqvtWSMessageFile data = got;
        data.SetMethod(FilesMethodFile);
        data.SetId("3333333333333333333333333333333" + std::to_string(messages % 10));
        data.SetFilePosition(static_cast<std::int64_t>(at + fragment.size()));
        data.SetStreaming(at + fragment.size() == content.size() ? "stmLast" : "stmContinue");
        SendFilesMessage(*client, data, fragment);
    }

    EXPECT_TRUE(WaitForLog("File hello.bin has been received successfully."));
    EXPECT_EQ(dir.Read("hello.bin"), content);
    auto* bar = Widget<QProgressBar>("progFileReceived");
    EXPECT_TRUE(PumpUntil([&] { return bar->value() == 10; }));
    EXPECT_EQ(bar->maximum(), 10);
    EXPECT_EQ(Widget<QLabel>("lblFileReceived")->text(), "hello.bin 10");
}

// Send File goes to the remembered client, Broadcast to the subscribers of
// "test"; both at level 2 with the window's fragment size. A screenshot of
// the window is written to the build folder at the end.
TEST_F(TVornaskWindow, SendsAndBroadcastsAFile) {
    const TScratchDir dir;
    const std::string content = "a file of 23 characters";
    const std::string path = dir.Write("out.txt", content);
    Widget<QSlider>("trackSize")->setValue(5);
    const std::uint16_t port = StartOnFreePort();
    auto client = Connect(port);
    WaitForGuid();

    FDialogs->OpenAnswers = {QString::fromStdString(path)};
    Click("btnSend");
    ASSERT_TRUE(FDialogs->Errors.empty()) << FDialogs->Errors.front().toStdString();
    auto sent = PullFileAtLevel2(*client);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Header.FileName(), "out.txt");
    EXPECT_EQ(sent->Header.BufferSize(), 5);
    EXPECT_EQ(sent->Header.Channel(), "");
    EXPECT_EQ(sent->Payload, content);
    EXPECT_TRUE(WaitForLog("File out.txt has been sent successfully."));
    EXPECT_TRUE(WaitForLog("Received Acknowledgment "));
    auto* bar = Widget<QProgressBar>("progFileSent");
    EXPECT_TRUE(PumpUntil([&] { return bar->value() == 23 && bar->maximum() == 23; }));
    EXPECT_EQ(Widget<QLabel>("lblFileSent")->text(), "out.txt 23");

    ASSERT_TRUE(client->Send(test::ClientFrame(
        0x81, R"({"jsonrpc":"2.0","method":"qvt@subscribe","params":{"channel":"test"}})")));
    const auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->Payload.find("qvt@subscribe"), std::string::npos) << answer->Payload;

    FDialogs->OpenAnswers = {QString::fromStdString(path)};
    Click("btnBroadcast");
    ASSERT_TRUE(FDialogs->Errors.empty()) << FDialogs->Errors.front().toStdString();
    auto broadcast = PullFileAtLevel2(*client);
    ASSERT_TRUE(broadcast);
    EXPECT_EQ(broadcast->Header.Channel(), "test");
    EXPECT_EQ(broadcast->Payload, content);
    EXPECT_TRUE(WaitForLog("File out.txt has been sent successfully.", 2))
        << LogLines().join("\n").toStdString();

    // The window after a whole session, for a look; written to the build folder.
    FWindow->grab().save(VORNASK_SCREENSHOT);
}

// Broadcast and Send File write in the window's worker: a subscriber that
// stops reading holds up neither the buttons nor the window, and closing the
// window ends the write that waits for it. Should anything block, the client
// starts reading after a bound, so the test fails instead of hanging.
TEST_F(TVornaskWindow, StalledClientHoldsUpNeitherButtonsNorWindow) {
    const TScratchDir dir;
    const std::string path = dir.Write("big.bin", std::string(std::size_t{64} << 20, 'x'));
    Widget<QComboBox>("cboQoS")->setCurrentIndex(0);
    Widget<QSlider>("trackSize")->setValue(1 << 20);
    const std::uint16_t port = StartOnFreePort();
    auto client = Connect(port);
    const std::string guid = WaitForGuid();
    ASSERT_TRUE(client->Send(test::ClientFrame(
        0x81, R"({"jsonrpc":"2.0","method":"qvt@subscribe","params":{"channel":"test"}})")));
    ASSERT_TRUE(client->ReadFrame());

    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    bool rescued = false;
    std::thread rescue([&] {
        std::unique_lock guard(lock);
        if (changed.wait_for(guard, WaitBound, [&] { return finished; })) return;
        rescued = true;
        guard.unlock();
        while (client->ReadFrame()) {
        }
    });

    FDialogs->OpenAnswers = {QString::fromStdString(path), QString::fromStdString(path)};
    Click("btnBroadcast");
    Click("btnSend");
    EXPECT_TRUE(FDialogs->Errors.empty());
    // The window goes on serving: another client's connect reaches the log.
    auto other = Connect(port);
    EXPECT_NE(WaitForGuid(guid), guid);
    FWindow.reset();
    {
        std::lock_guard guard(lock);
        finished = true;
    }
    changed.notify_all();
    rescue.join();
    EXPECT_FALSE(rescued) << "a write to the stalled client held the window up";
}

// A second window on a port the first one holds: the error is shown, the log
// says the server did not start, and nothing listens for that window.
TEST_F(TVornaskWindow, BusyPortIsTold) {
    const std::uint16_t port = StartOnFreePort();
    TScriptedDialogs* second = nullptr;
    auto dialogs = std::make_unique<TScriptedDialogs>();
    second = dialogs.get();
    TForm6 other(std::move(dialogs));
    second->Errors.clear();
    other.findChild<QLineEdit*>("txtPort")->setText(QString::number(port));
    other.findChild<QPushButton*>("btnStart")->click();
    ASSERT_EQ(second->Errors.size(), 1U);
    auto* log = other.findChild<QPlainTextEdit*>("memoLog");
    ASSERT_TRUE(PumpUntil([&] {
        return log->toPlainText().split('\n').last().contains(": Server not started: ");
    })) << log->toPlainText().toStdString();
    EXPECT_FALSE(log->toPlainText().contains(QString("Listening on 127.0.0.1, port %1").arg(port)))
        << "no listening line for the busy port";
    // The first window still serves.
    auto client = Connect(port);
    EXPECT_FALSE(WaitForGuid().empty());
}

// A message larger than the program accepts is refused before it is read:
// the log says so in plain words, and the client is dropped.
TEST_F(TVornaskWindow, OversizedMessageIsRefusedAndTold) {
    const std::uint16_t port = StartOnFreePort();
    auto client = Connect(port);
    WaitForGuid();
    // A binary frame header announcing one byte more than the programs
    // accept, masked as a client's must be; the server refuses on the header
    // alone.
    std::string head = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
    const std::uint64_t length = ProgramMaxMessageSize + 1;
    for (int shift = 56; shift >= 0; shift -= 8)
        head += static_cast<char>((length >> shift) & 0xFF);
    head += std::string(4, '\x11');
    ASSERT_TRUE(client->Send(head));
    const auto line = WaitForLog("Refused a message from the client ");
    ASSERT_TRUE(line) << LogLines().join('\n').toStdString();
    EXPECT_TRUE(line->contains("larger than the 95.37 MiB this program accepts"))
        << line->toStdString();
    EXPECT_TRUE(WaitForLog("Disconnected: "));
}

// The server listens on the address shown in Host; empty listens on every
// interface, and the log says which.
TEST_F(TVornaskWindow, ListensOnTheAddressShown) {
    const auto reaches = [](const char* address, std::uint16_t port) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        const bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        ::close(s);
        return connected;
    };
    const std::uint16_t port = StartOnFreePort();
    EXPECT_TRUE(WaitForLog(QString("Listening on 127.0.0.1, port %1").arg(port)));
    EXPECT_TRUE(reaches("127.0.0.1", port));
    EXPECT_FALSE(reaches("127.0.0.2", port)) << "only the address shown";

    Widget<QLineEdit>("txtHost")->setText("");
    Click("btnStart");
    EXPECT_TRUE(WaitForLog(QString("Listening on every interface, port %1").arg(port)));
    EXPECT_TRUE(reaches("127.0.0.2", port));
}

// Level and buffer size are read when Send File is pressed, not at Start.
TEST_F(TVornaskWindow, SendTakesTheSettingsShownThen) {
    const TScratchDir dir;
    const std::string path = dir.Write("out.txt", "a file of 23 characters");
    const std::uint16_t port = StartOnFreePort();
    auto client = Connect(port);
    WaitForGuid();
    for (const int size : {5, 11}) {
        SCOPED_TRACE(size);
        Widget<QSlider>("trackSize")->setValue(size);
        Widget<QComboBox>("cboQoS")->setCurrentIndex(2);
        FDialogs->OpenAnswers = {QString::fromStdString(path)};
        Click("btnSend");
        const auto sent = PullFileAtLevel2(*client);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->Header.BufferSize(), size);
        EXPECT_EQ(sent->Payload, "a file of 23 characters");
    }
    // One acknowledgment line per file, none for its fragments.
    EXPECT_TRUE(WaitForLog("File out.txt has been sent successfully.", 2));
    EXPECT_EQ(LogLines().filter("Received Acknowledgment ").size(), 2)
        << LogLines().join('\n').toStdString();
    EXPECT_EQ(Widget<QLabel>("lblBufferSize")->text(), "11 bytes (0.00 MiB)");
}

TEST_F(TVornaskWindow, SaveDirectoryTakesTheChosenFolder) {
    auto* edit = Widget<QLineEdit>("txtSaveDirectory");
    FDialogs->FolderAnswers = {QString("/tmp/in box"), std::nullopt, QString("/srv/in/")};
    Click("btnSaveDirectory");
    EXPECT_EQ(edit->text(), "/tmp/in box/");
    Click("btnSaveDirectory");
    EXPECT_EQ(edit->text(), "/tmp/in box/") << "a cancelled dialog changes nothing";
    Click("btnSaveDirectory");
    EXPECT_EQ(edit->text(), "/srv/in/");
}

// --- Levels 0 and 1: progress and cut-off transfers --------------------------------

/// Receives one file pushed at level 0 or 1 the way a Files client does
/// (acknowledging each message at level 1 and confirming the whole file);
/// returns the bytes received.
std::optional<std::string> ReadPushedFile(test::TRawClient& aClient, int aLevel) {
    std::string payload;
    for (int messages = 0; messages < 1000; ++messages) {
        const auto reply = ReadFilesMessage(aClient);
        if (!reply || reply->Header.Method() != FilesMethodFile) return std::nullopt;
        TqvtWSMessageFile answer = reply->Header;
        if (aLevel == 1) {
            answer.SetMethod(FilesMethodAcknowledgment);
            SendFilesMessage(aClient, answer);
        }
        payload += reply->Payload;
        if (reply->Header.Streaming() == "stmLast") {
            if (aLevel == 1) {
                answer.SetMethod(FilesMethodFileReceived);
                SendFilesMessage(aClient, answer);
            }
            return payload;
        }
    }
    return std::nullopt;
}

struct TPushCase {
    int Level;
    bool Broadcast;
    const char* Done;  // the log line that ends the send
};

// Send File and Broadcast at levels 0 and 1 push the whole file at once; the
// bar still moves with each fragment written, then the log says how it ended.
TEST_F(TVornaskWindow, PushedSendMovesTheBarWithEachFragment) {
    const TPushCase cases[] = {
        {0, false, "File out.txt has been sent (at qosLevel0 the client does not confirm)."},
        {1, false, "File out.txt has been sent successfully."},
        {0, true, "File out.txt has been broadcast (at qosLevel0 no client confirms)."},
        {1, true, "File out.txt has been sent successfully."},
    };
    const TScratchDir dir;
    const std::string content = "a file of 23 characters";
    const std::string path = dir.Write("out.txt", content);
    const std::uint16_t port = StartOnFreePort();
    auto* bar = Widget<QProgressBar>("progFileSent");
    std::vector<int> shown;
    QObject::connect(bar, &QProgressBar::valueChanged,
                     [&shown](int value) { shown.push_back(value); });
    for (const TPushCase& row : cases) {
        SCOPED_TRACE(std::to_string(row.Level) + (row.Broadcast ? " broadcast" : " send"));
        auto client = Connect(port);
        WaitForGuid();
        if (row.Broadcast) {
            ASSERT_TRUE(client->Send(test::ClientFrame(
                0x81,
                R"({"jsonrpc":"2.0","method":"qvt@subscribe","params":{"channel":"test"}})")));
            ASSERT_TRUE(client->ReadFrame());
        }
        Widget<QComboBox>("cboQoS")->setCurrentIndex(row.Level);
        Widget<QSlider>("trackSize")->setValue(5);
        Widget<QPlainTextEdit>("memoLog")->clear();
        shown.clear();
        FDialogs->OpenAnswers = {QString::fromStdString(path)};
        Click(row.Broadcast ? "btnBroadcast" : "btnSend");
        ASSERT_TRUE(FDialogs->Errors.empty()) << FDialogs->Errors.front().toStdString();
        EXPECT_EQ(ReadPushedFile(*client, row.Level), content);
        EXPECT_TRUE(WaitForLog(row.Done)) << LogLines().join('\n').toStdString();
        EXPECT_TRUE(PumpUntil([&] { return bar->value() == 23; }));
        // From 0 (no change for the first file), then one step per fragment.
        std::erase(shown, 0);
        EXPECT_EQ(shown, (std::vector<int>{5, 10, 15, 20, 23}));
        EXPECT_EQ(Widget<QLabel>("lblFileSent")->text(), "out.txt 23");
        client.reset();
        ASSERT_TRUE(WaitForLog("Disconnected: "));
        EXPECT_EQ(LogLines().filter("stopped at").size(), 0) << LogLines().join('\n').toStdString();
    }
}

struct TCutSendCase {
    const char* Name;
    int Level;
    int Fragment;
    int FragmentsRead;  // by the client before the cut
    bool Stop;          // Stop pressed, else the client leaves
};

// A level-0 or level-1 send that the client's leaving or a Stop cuts off is
// told with how far it got, also when not one fragment had gone yet.
TEST_F(TVornaskWindow, CutOffPushedSendIsToldWithHowFarItGot) {
    constexpr int MiB = 1 << 20;
    constexpr std::int64_t Size = std::int64_t{32} * MiB;  // more than the sockets hold
    const TCutSendCase cases[] = {
        {"level 0, client leaves", 0, MiB, 2, false},
        {"level 1, Stop", 1, MiB, 2, true},
        {"level 0, Stop before the first fragment", 0, 16 * MiB, 0, true},
        {"level 1, client leaves before the first fragment", 1, 16 * MiB, 0, false},
    };
    const TScratchDir dir;
    const std::string path = (dir.Path() / "big.bin").string();
    test::WriteLargeFile(path, Size);
    for (const TCutSendCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::uint16_t port = StartOnFreePort();
        Widget<QPlainTextEdit>("memoLog")->clear();
        auto client = Connect(port);
        WaitForGuid();
        Widget<QComboBox>("cboQoS")->setCurrentIndex(row.Level);
        Widget<QSlider>("trackSize")->setValue(row.Fragment);
        FDialogs->OpenAnswers = {QString::fromStdString(path)};
        Click("btnSend");
        for (int read = 0; read <= row.FragmentsRead; ++read) {
            const auto message = ReadFilesMessage(*client);
            ASSERT_TRUE(message);
            ASSERT_EQ(message->Header.Streaming(), read == 0 ? "stmFirst" : "stmContinue");
        }
        if (row.Stop) {
            Click("btnStop");
        } else {
            client.reset();
        }
        const auto line = WaitForLog("Transfer of big.bin stopped at ");
        ASSERT_TRUE(line) << LogLines().join('\n').toStdString();
        const QString reason = row.Stop ? "server stopped" : "client closed the connection";
        EXPECT_TRUE(line->endsWith(" of 33554432 bytes: " + reason)) << line->toStdString();
        const qint64 at = line->section(QChar(0x20), 6, 6).toLongLong();
        if (row.FragmentsRead == 0) {
            EXPECT_EQ(at, 0) << line->toStdString();
        } else {
            EXPECT_GT(at, 0) << line->toStdString();
            EXPECT_LT(at, Size) << line->toStdString();
        }
        ASSERT_TRUE(WaitForLog("Disconnected: "));
        QCoreApplication::processEvents();
        EXPECT_EQ(LogLines().filter("stopped at").size(), 1) << LogLines().join('\n').toStdString();
        EXPECT_EQ(LogLines().filter("has been sent").size(), 0)
            << LogLines().join('\n').toStdString();
        EXPECT_TRUE(FDialogs->Errors.empty());
    }
}

struct TCutReceiveCase {
    const char* Name;
    const char* QoS;
    bool HalfFragment;  // part of the first fragment arrives before the cut
    bool Stop;          // Stop pressed, else the client leaves
};

// A file pushed to the window whose connection ends after the first message,
// before any fragment is whole, is still told with how far it got.
TEST_F(TVornaskWindow, ReceiveCutBeforeTheFirstFragmentIsTold) {
    const TCutReceiveCase cases[] = {
        {"level 0, client leaves", "qosLevel0", false, false},
        {"level 1, client leaves inside the fragment", "qosLevel1", true, false},
        {"level 0, Stop inside the fragment", "qosLevel0", true, true},
        {"level 1, Stop", "qosLevel1", false, true},
    };
    const TScratchDir dir;
    Widget<QLineEdit>("txtSaveDirectory")->setText(QString::fromStdString(dir.Path().string()));
    for (const TCutReceiveCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::uint16_t port = StartOnFreePort();
        Widget<QPlainTextEdit>("memoLog")->clear();
        auto client = Connect(port);
        WaitForGuid();
        TqvtWSMessageFile header;
        header.Clear();
        header.SetMethod(FilesMethodFile);
        header.SetId(NewGuidText());
        header.SetFileId(NewGuidText());
        header.SetFileName("cut.bin");
        header.SetFileSize(1000);
        header.SetBufferSize(1000);
        header.SetStreaming("stmFirst");
        header.SetQoS(row.QoS);
        SendFilesMessage(*client, header);
        // The transfer is open once its partial file is there.
        ASSERT_TRUE(
            PumpUntil([&] { return std::filesystem::exists(dir.Path() / "cut.bin.qvtpart"); }));
        if (row.HalfFragment) {
            TqvtWSMessageFile data = header;
            data.SetId(NewGuidText());
            data.SetFilePosition(1000);
            data.SetStreaming("stmLast");
            const std::string frame =
                test::ClientFrame(0x82, FilesMessage(data, std::string(1000, 'z')));
            ASSERT_TRUE(client->Send(std::string_view(frame).substr(0, frame.size() / 2)));
        }
        if (row.Stop) {
            Click("btnStop");
        } else {
            client.reset();
        }
        const QString reason = row.Stop ? "server stopped" : "client closed the connection";
        const auto line = WaitForLog("Transfer of cut.bin stopped at ");
        ASSERT_TRUE(line) << LogLines().join('\n').toStdString();
        EXPECT_TRUE(line->endsWith("stopped at 0 of 1000 bytes: " + reason)) << line->toStdString();
        ASSERT_TRUE(WaitForLog("Disconnected: "));
        QCoreApplication::processEvents();
        EXPECT_EQ(LogLines().filter("stopped at").size(), 1) << LogLines().join('\n').toStdString();
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / "cut.bin"));
    }
}

// Regression: a call queued while the window drained the queue did not wake
// it again, so it and every later call stayed queued and the log stopped.
TEST(TProgramWakeHook, RunsCallsQueuedWhileTheQueueIsDrained) {
    constexpr int Calls = 20000;
    int ran = 0;  // main thread only
    std::thread worker([&] {
        for (int i = 0; i < Calls; ++i)
            QueueToMainThread([&ran] { ++ran; });
    });
    EXPECT_TRUE(PumpUntil([&] { return ran == Calls; })) << ran;
    worker.join();
}

// Positions and sizes are 64-bit; the bar's range is an int. Both are scaled
// by one factor, so a file above 2 GiB still shows its true fraction.
TEST(ScaleProgress, FitsLargeFilesIntoTheBar) {
    constexpr std::int64_t intMax = std::numeric_limits<int>::max();
    constexpr std::int64_t gib = std::int64_t{1} << 30;
    struct TRow {
        const char* Name;
        std::int64_t Position, Size;
        int Max, Value;
    } const rows[] = {
        {"empty file", 0, 0, 1, 0},
        {"small", 5, 10, 10, 5},
        {"done", 10, 10, 10, 10},
        {"largest unscaled", intMax, intMax, static_cast<int>(intMax), static_cast<int>(intMax)},
        {"position beyond size", 20, 10, 10, 10},
        {"negative position", -3, 10, 10, 0},
        {"3 GiB half way", 3 * gib / 2, 3 * gib, static_cast<int>(3 * gib / 2),
         static_cast<int>(3 * gib / 4)},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto scale = detail::ScaleProgress(row.Position, row.Size);
        EXPECT_EQ(scale.Max, row.Max);
        EXPECT_EQ(scale.Value, row.Value);
    }
    for (const std::int64_t size :
         {intMax + 1, 5 * gib, std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(size);
        const auto half = detail::ScaleProgress(size / 2, size);
        EXPECT_GT(half.Max, 0);
        EXPECT_NEAR(static_cast<double>(half.Value) / half.Max, 0.5, 1e-6);
        const auto full = detail::ScaleProgress(size, size);
        EXPECT_EQ(full.Value, full.Max);
    }
}

}  // namespace
}  // namespace qvt

int main(int argc, char** argv) {
    return qvt::test::RunGuiTests(argc, argv);
}
