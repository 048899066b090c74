#include "fPellumo.h"

#include <QGuiApplication>
#include <QScreen>
#include <exception>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/qvtWebSocket_Helpers.h"
#include "ui_fPellumo.h"

namespace qvt {

namespace {

constexpr char BroadcastChannel[] = "test";

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TFRMPellumo::TFRMPellumo(std::unique_ptr<TProgramDialogs> aDialogs,
                         std::unique_ptr<TPellumoFiles> aFiles, QWidget* aParent)
    : QWidget(aParent),
      FUi(std::make_unique<Ui::TFRMPellumo>()),
      FDialogs(std::move(aDialogs)),
      client_files(std::move(aFiles)) {
    FUi->setupUi(this);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }

    client_files->OnConnect = [this](TqvtWSConnection* c) { client_filesConnect(c); };
    client_files->OnDisconnect = [this](TqvtWSConnection* c, std::int32_t code) {
        client_filesDisconnect(c, code);
    };
    client_files->OnFileReceived = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
        client_filesFileReceived(c, m);
    };
    client_files->OnFileReceivedError = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                               const std::string& e) {
        client_filesFileReceivedError(c, m, e);
    };
    client_files->OnFileReceivedFragment = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                                  bool& cancel) {
        client_filesFileReceivedFragment(c, m, cancel);
    };
    client_files->OnFileSentFragmentRequest = [this](const TqvtWSMessageFile& m, bool& cancel) {
        client_filesFileSentFragmentRequest(m, cancel);
    };
    client_files->OnFileSentAcknowledgment = [this](TqvtWSConnection* c,
                                                    const TqvtWSMessageFile& m) {
        client_filesFileSentAcknowledgment(c, m);
    };
    client_files->OnFileSent = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
        client_filesFileSent(c, m);
    };
    client_files->OnFileSentError = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                           const std::string& e) {
        client_filesFileSentError(c, m, e);
    };

    connect(FUi->btnStart, &QPushButton::clicked, this, &TFRMPellumo::btnStartClick);
    connect(FUi->btnStop, &QPushButton::clicked, this, &TFRMPellumo::btnStopClick);
    connect(FUi->btnSend, &QPushButton::clicked, this, &TFRMPellumo::btnSendClick);
    connect(FUi->btnSubscribe, &QPushButton::clicked, this, &TFRMPellumo::btnSubscribeClick);
    connect(FUi->btnSaveDirectory, &QPushButton::clicked, this,
            &TFRMPellumo::btnSaveDirectoryClick);
}

TFRMPellumo::~TFRMPellumo() {
    // Disconnects (joining the read thread, raising no events on this
    // half-destroyed window), then frees the Files client and the client.
    client_files.reset();
}

template <class TAction>
void TFRMPellumo::RunAction(TAction aAction) {
    try {
        aAction();
    } catch (const std::exception& e) {
        FDialogs->ShowError(this, QString::fromUtf8(e.what()));
    }
}

template <class TMethod>
void TFRMPellumo::QueueToWindow(TMethod aMethod) {
    std::weak_ptr<int> alive = FAlive;
    QueueToMainThread([alive = std::move(alive), method = std::move(aMethod)]() mutable {
        if (alive.lock()) method();
    });
}

// --- Buttons -------------------------------------------------------------------

void TFRMPellumo::btnStartClick() {
    RunAction([this] { DoStartClient(); });
}

void TFRMPellumo::btnStopClick() {
    RunAction([this] { DoStopClient(); });
}

void TFRMPellumo::btnSendClick() {
    RunAction([this] { DoSendFile(); });
}

void TFRMPellumo::btnSubscribeClick() {
    RunAction([this] { client_files->Subscribe(BroadcastChannel, ""); });
}

void TFRMPellumo::btnSaveDirectoryClick() {
    RunAction([this] {
        if (const auto name = FDialogs->SaveFile(this)) {
            FUi->txtSaveDirectory->setText(
                FromUtf8(detail::ExtractFilePath(name->toUtf8().toStdString())));
        }
    });
}

void TFRMPellumo::DoStartClient() {
    // The port is read first, so that a bad one leaves everything as it was.
    const std::string portText = FUi->txtPort->text().toUtf8().toStdString();
    const std::int64_t port = TextToInt64(portText);
    // A port outside 0..65535 would otherwise reach the socket as another port.
    if (port < 0 || port > 65535) {
        throw EConvertError(detail::FormatText(MsgInvalidInteger, portText.c_str()));
    }
    // The Files settings are read by the read thread while it receives, so
    // they change only while no connection runs; Start while connected keeps
    // the connection as it is.
    if (client_files->Active()) return;
    client_files->SetBufferSize(FUi->trackSize->value());
    client_files->SetQoSLevel(static_cast<TwsQoS>(FUi->cboQoS->currentIndex()));
    client_files->SetSaveDirectory(FUi->txtSaveDirectory->text().toUtf8().toStdString());
    client_files->SetHost(FUi->txtHost->text().toUtf8().toStdString());
    client_files->SetPort(static_cast<std::int32_t>(port));
    client_files->SetNotifyEvents(neNoSync);
    client_files->SetActive(true);
}

void TFRMPellumo::DoStopClient() {
    client_files->SetActive(false);
}

void TFRMPellumo::DoSendFile() {
    if (const auto name = FDialogs->OpenFile(this)) {
        client_files->SendFile(name->toUtf8().toStdString());
    }
}

// --- Display ---------------------------------------------------------------------

void TFRMPellumo::DoShowFileReceived(const TFileProgress& aProgress) {
    FUi->lblFileReceived->setText(aProgress.FileName + " " +
                                  QString::number(aProgress.FilePosition));
    const auto scale = detail::ScaleProgress(aProgress.FilePosition, aProgress.FileSize);
    FUi->progFileReceived->setRange(0, scale.Max);
    FUi->progFileReceived->setValue(scale.Value);
}

void TFRMPellumo::DoShowFileSent(const TFileProgress& aProgress) {
    FUi->lblFileSent->setText(aProgress.FileName + " " + QString::number(aProgress.FilePosition));
    const auto scale = detail::ScaleProgress(aProgress.FilePosition, aProgress.FileSize);
    FUi->progFileSent->setRange(0, scale.Max);
    FUi->progFileSent->setValue(scale.Value);
}

void TFRMPellumo::DoSyncLog(const QString& aText) {
    QueueToWindow([this, aText] {
        FUi->memoLog->appendPlainText(FDialogs->CurrentTime().toString("hh:mm:ss") + ": " + aText);
    });
}

// --- Files client events -------------------------------------------------------------

void TFRMPellumo::client_filesConnect(TqvtWSConnection* Connection) {
    DoSyncLog("Connected: " + FromUtf8(Connection->Guid()));
}

void TFRMPellumo::client_filesDisconnect(TqvtWSConnection* Connection, std::int32_t /*Code*/) {
    DoSyncLog("Disconnected: " + FromUtf8(Connection->Guid()));
}

void TFRMPellumo::client_filesFileReceived(TqvtWSConnection* /*Connection*/,
                                           const TqvtWSMessageFile& aMessage) {
    DoSyncLog(FromUtf8(detail::FileReceivedText(aMessage.FileName(), aMessage.SavedFileName())));
}

void TFRMPellumo::client_filesFileReceivedError(TqvtWSConnection* /*Connection*/,
                                                const TqvtWSMessageFile& aMessage,
                                                const std::string& Error) {
    DoSyncLog("File Received Error " + FromUtf8(aMessage.FileName()) + ": " + FromUtf8(Error));
}

void TFRMPellumo::client_filesFileReceivedFragment(TqvtWSConnection* /*Connection*/,
                                                   const TqvtWSMessageFile& aMessage,
                                                   bool& /*Cancel*/) {
    TFileProgress progress{FromUtf8(aMessage.FileName()), aMessage.FilePosition(),
                           aMessage.FileSize()};
    QueueToWindow([this, progress = std::move(progress)] { DoShowFileReceived(progress); });
}

void TFRMPellumo::client_filesFileSent(TqvtWSConnection* /*Connection*/,
                                       const TqvtWSMessageFile& aMessage) {
    DoSyncLog("File " + FromUtf8(aMessage.FileName()) + " has been sent successfully.");
}

void TFRMPellumo::client_filesFileSentAcknowledgment(TqvtWSConnection* /*Connection*/,
                                                     const TqvtWSMessageFile& aMessage) {
    DoSyncLog("Received Acknowledgment " + FromUtf8(aMessage.Id()));
}

void TFRMPellumo::client_filesFileSentError(TqvtWSConnection* /*Connection*/,
                                            const TqvtWSMessageFile& aMessage,
                                            const std::string& Error) {
    DoSyncLog("File Sent Error " + FromUtf8(aMessage.FileName()) + ": " + FromUtf8(Error));
}

void TFRMPellumo::client_filesFileSentFragmentRequest(const TqvtWSMessageFile& aMessage,
                                                      bool& /*Cancel*/) {
    TFileProgress progress{FromUtf8(aMessage.FileName()), aMessage.FilePosition(),
                           aMessage.FileSize()};
    QueueToWindow([this, progress = std::move(progress)] { DoShowFileSent(progress); });
}

}  // namespace qvt
