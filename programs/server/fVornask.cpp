#include "fVornask.h"

#include <QGuiApplication>
#include <QScreen>
#include <exception>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtWebSocket_Helpers.h"
#include "server/qvtWebSocket_Server.h"
#include "ui_fVornask.h"

namespace qvt {

namespace {

constexpr char MsgNoClientConnected[] = "There is no client connected";
constexpr char BroadcastChannel[] = "test";

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TForm6::TForm6(std::unique_ptr<TProgramDialogs> aDialogs, QWidget* aParent)
    : QWidget(aParent), FUi(std::make_unique<Ui::TForm6>()), FDialogs(std::move(aDialogs)) {
    FUi->setupUi(this);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }

    server = std::make_unique<TqvtWebSocketServer>();
    server->SetPort(8750);
    server->SetNotifyEvents(neNoSync);
    server_files = MakeVornaskFiles(*server);
    server_files->SetBufferSize(10000000);
    server_files->SetQoSLevel(qosLevel2);

    server_files->OnConnect = [this](TqvtWSConnection* c) { server_filesConnect(c); };
    server_files->OnDisconnect = [this](TqvtWSConnection* c, std::int32_t code) {
        server_filesDisconnect(c, code);
    };
    server_files->OnFileReceived = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
        server_filesFileReceived(c, m);
    };
    server_files->OnFileReceivedError = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                               const std::string& e) {
        server_filesFileReceivedError(c, m, e);
    };
    server_files->OnFileReceivedFragment = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                                  bool& cancel) {
        server_filesFileReceivedFragment(c, m, cancel);
    };
    server_files->OnFileSent = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
        server_filesFileSent(c, m);
    };
    server_files->OnFileSentAcknowledgment = [this](TqvtWSConnection* c,
                                                    const TqvtWSMessageFile& m) {
        server_filesFileSentAcknowledgment(c, m);
    };
    server_files->OnFileSentError = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                           const std::string& e) {
        server_filesFileSentError(c, m, e);
    };
    server_files->OnFileSentFragmentRequest = [this](const TqvtWSMessageFile& m, bool& cancel) {
        server_filesFileSentFragmentRequest(m, cancel);
    };

    connect(FUi->btnStart, &QPushButton::clicked, this, &TForm6::btnStartClick);
    connect(FUi->btnStop, &QPushButton::clicked, this, &TForm6::btnStopClick);
    connect(FUi->btnSend, &QPushButton::clicked, this, &TForm6::btnSendClick);
    connect(FUi->btnBroadcast, &QPushButton::clicked, this, &TForm6::btnBroadcastClick);
    connect(FUi->btnSaveDirectory, &QPushButton::clicked, this, &TForm6::btnSaveDirectoryClick);

    FormCreate();
}

TForm6::~TForm6() {
    // Stopping the server drops every client, so a send in the worker that
    // waits for one to read ends; then the worker stops. The server goes
    // (joining its connection threads, raising no events) before the Files
    // server, so no handler runs on a half-destroyed window.
    server->SetActive(false);
    FWorker.Stop();
    server.reset();
    server_files.reset();
}

std::string TForm6::Guid() const {
    std::lock_guard lock(FGuidLock);
    return FGuid;
}

template <class TAction>
void TForm6::RunAction(TAction aAction) {
    try {
        aAction();
    } catch (const std::exception& e) {
        FDialogs->ShowError(this, QString::fromUtf8(e.what()));
    }
}

template <class TMethod>
void TForm6::QueueToWindow(TMethod aMethod) {
    std::weak_ptr<int> alive = FAlive;
    QueueToMainThread([alive = std::move(alive), method = std::move(aMethod)]() mutable {
        if (alive.lock()) method();
    });
}

// --- Buttons -------------------------------------------------------------------

void TForm6::FormCreate() {
    RunAction([this] { DoStartServer(); });
}

void TForm6::btnStartClick() {
    RunAction([this] { DoStartServer(); });
}

void TForm6::btnStopClick() {
    RunAction([this] { DoStopServer(); });
}

void TForm6::btnSendClick() {
    RunAction([this] { DoSendFile(); });
}

void TForm6::btnBroadcastClick() {
    RunAction([this] { DoBroadcastFile(); });
}

void TForm6::btnSaveDirectoryClick() {
    RunAction([this] {
        if (const auto name = FDialogs->SaveFile(this)) {
            FUi->txtSaveDirectory->setText(
                FromUtf8(detail::ExtractFilePath(name->toUtf8().toStdString())));
        }
    });
}

void TForm6::DoStartServer() {
    // The port is read first, so that a bad one leaves everything as it was.
    const std::string portText = FUi->txtPort->text().toUtf8().toStdString();
    const std::int64_t port = TextToInt64(portText);
    // A port outside 0..65535 would otherwise be truncated to another port.
    if (port < 0 || port > 65535) {
        throw EConvertError(detail::FormatText(MsgInvalidInteger, portText.c_str()));
    }
    // A running server is stopped first: that joins the connection threads,
    // which read the Files settings while they receive, and it lets a new
    // port take effect. Clients are dropped either way.
    if (server->Active()) server->SetActive(false);
    server_files->SetBufferSize(FUi->trackSize->value());
    server_files->SetQoSLevel(static_cast<TwsQoS>(FUi->cboQoS->currentIndex()));
    server_files->SetSaveDirectory(FUi->txtSaveDirectory->text().toUtf8().toStdString());
    server->SetPort(static_cast<std::uint16_t>(port));
    server->SetNotifyEvents(neNoSync);
    server->SetActive(true);
    DoSyncLog("Server Started");
}

void TForm6::DoStopServer() {
    server->SetActive(false);
    DoSyncLog("Server Stopped");
}

void TForm6::DoSendFile() {
    const std::string guid = Guid();
    if (guid.empty()) throw TqvtWSException(MsgNoClientConnected);
    if (const auto name = FDialogs->OpenFile(this)) {
        const std::string fileName = name->toUtf8().toStdString();
        PostSend(fileName, [this, guid, fileName] { server_files->SendFile(guid, fileName); });
    }
}

void TForm6::DoBroadcastFile() {
    if (const auto name = FDialogs->OpenFile(this)) {
        const std::string fileName = name->toUtf8().toStdString();
        PostSend(fileName, [this, fileName] {
            server_files->BroadcastFile(fileName, "", BroadcastChannel, "", "", "");
        });
    }
}

void TForm6::PostSend(const std::string& aFileName, std::function<void()> aSend) {
    FWorker.Post([this, aFileName, send = std::move(aSend)] {
        try {
            send();
        } catch (const std::exception& e) {
            DoSyncLog("File Sent Error " + FromUtf8(detail::ExtractFileName(aFileName)) + ": " +
                      FromUtf8(e.what()));
        }
    });
}

// --- Display ---------------------------------------------------------------------

void TForm6::DoShowFileReceived(const TFileProgress& aProgress) {
    FUi->lblFileReceived->setText(aProgress.FileName + " " +
                                  QString::number(aProgress.FilePosition));
    const auto scale = detail::ScaleProgress(aProgress.FilePosition, aProgress.FileSize);
    FUi->progFileReceived->setRange(0, scale.Max);
    FUi->progFileReceived->setValue(scale.Value);
}

void TForm6::DoShowFileSent(const TFileProgress& aProgress) {
    FUi->lblFileSent->setText(aProgress.FileName + " " + QString::number(aProgress.FilePosition));
    const auto scale = detail::ScaleProgress(aProgress.FilePosition, aProgress.FileSize);
    FUi->progFileSent->setRange(0, scale.Max);
    FUi->progFileSent->setValue(scale.Value);
}

void TForm6::DoSyncLog(const QString& aText) {
    QueueToWindow([this, aText] {
        FUi->memoLog->appendPlainText(FDialogs->CurrentTime().toString("hh:mm:ss") + ": " + aText);
    });
}

// --- Files server events -----------------------------------------------------------

void TForm6::server_filesConnect(TqvtWSConnection* Connection) {
    const std::string guid = Connection->Guid();
    // The line is queued under the lock, so whoever sees the new GUID finds its line queued.
    std::lock_guard lock(FGuidLock);
    FGuid = guid;
    DoSyncLog("Connected: " + FromUtf8(guid));
}

void TForm6::server_filesDisconnect(TqvtWSConnection* Connection, std::int32_t /*Code*/) {
    const std::string guid = Connection->Guid();
    std::lock_guard lock(FGuidLock);
    FGuid.clear();
    DoSyncLog("Disconnected: " + FromUtf8(guid));
}

void TForm6::server_filesFileReceived(TqvtWSConnection* /*Connection*/,
                                      const TqvtWSMessageFile& aMessage) {
    DoSyncLog(FromUtf8(detail::FileReceivedText(aMessage.FileName(), aMessage.SavedFileName())));
}

void TForm6::server_filesFileReceivedError(TqvtWSConnection* /*Connection*/,
                                           const TqvtWSMessageFile& aMessage,
                                           const std::string& Error) {
    DoSyncLog("File Received Error " + FromUtf8(aMessage.FileName()) + ": " + FromUtf8(Error));
}

void TForm6::server_filesFileReceivedFragment(TqvtWSConnection* /*Connection*/,
                                              const TqvtWSMessageFile& aMessage, bool& /*Cancel*/) {
    TFileProgress progress{FromUtf8(aMessage.FileName()), aMessage.FilePosition(),
                           aMessage.FileSize()};
    QueueToWindow([this, progress = std::move(progress)] { DoShowFileReceived(progress); });
}

void TForm6::server_filesFileSent(TqvtWSConnection* /*Connection*/,
                                  const TqvtWSMessageFile& aMessage) {
    DoSyncLog("File " + FromUtf8(aMessage.FileName()) + " has been sent successfully.");
}

void TForm6::server_filesFileSentAcknowledgment(TqvtWSConnection* /*Connection*/,
                                                const TqvtWSMessageFile& aMessage) {
    DoSyncLog("Received Acknowledgment " + FromUtf8(aMessage.Id()));
}

void TForm6::server_filesFileSentError(TqvtWSConnection* /*Connection*/,
                                       const TqvtWSMessageFile& aMessage,
                                       const std::string& Error) {
    DoSyncLog("File Sent Error " + FromUtf8(aMessage.FileName()) + ": " + FromUtf8(Error));
}

void TForm6::server_filesFileSentFragmentRequest(const TqvtWSMessageFile& aMessage,
                                                 bool& /*Cancel*/) {
    TFileProgress progress{FromUtf8(aMessage.FileName()), aMessage.FilePosition(),
                           aMessage.FileSize()};
    QueueToWindow([this, progress = std::move(progress)] { DoShowFileSent(progress); });
}

}  // namespace qvt
