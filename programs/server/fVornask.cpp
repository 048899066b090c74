#include "fVornask.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "ProgramWindow.h"
#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtWebSocket_Helpers.h"
#include "protocols/codec/qvtWebSocket_FilesHeader.h"
#include "server/qvtWebSocket_Server.h"
#include "ui_fVornask.h"

namespace qvt {

namespace {

constexpr char MsgNoClientConnected[] = "There is no client connected";
constexpr char BroadcastChannel[] = "test";

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string GuidOf(TqvtWSConnection* aConnection) {
    return aConnection != nullptr ? aConnection->Guid() : std::string();
}

}  // namespace

TForm6::TForm6(std::unique_ptr<TProgramDialogs> aDialogs, QWidget* aParent)
    : QWidget(aParent), FUi(std::make_unique<Ui::TForm6>()), FDialogs(std::move(aDialogs)) {
    FUi->setupUi(this);
    PlaceProgramWindow(*this, TProgramSide::Server);
    // An empty box means the current folder; the box says which one.
    FUi->txtSaveDirectory->setText(CurrentFolder());

    server = std::make_unique<TqvtWebSocketServer>();
    server->SetPort(8750);
    server->SetNotifyEvents(neNoSync);
    server->FallBack().ServerSentEvents.Retry = 3;
    server_files = MakeVornaskFiles(*server);
    server_files->SetBufferSize(10000000);
    server_files->SetQoSLevel(qosLevel2);
    ShowBufferSize(*FUi->trackSize, *FUi->lblBufferSize, server_files->MaxFragmentSize());

    server_files->OnConnect = [this](TqvtWSConnection* c) { server_filesConnect(c); };
    server_files->OnDisconnect = [this](TqvtWSConnection* c, std::int32_t code) {
        server_filesDisconnect(c, code);
    };
    server_files->OnFileReceived = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
        server_filesFileReceived(c, m);
    };
    server_files->OnFileReceivedFirst = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
        server_filesFileReceivedFirst(c, m);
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
    server_files->OnFailure = [this](TqvtWSConnection* c, const std::string& e) {
        server_filesFailure(c, e);
    };
    // The folder shown is the folder used: the next file received goes there.
    connect(FUi->txtSaveDirectory, &QLineEdit::textChanged, this, [this](const QString& text) {
        server_files->SetSaveDirectory(text.toUtf8().toStdString());
    });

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
        if (const auto folder = FDialogs->ChooseFolder(this, FUi->txtSaveDirectory->text())) {
            FUi->txtSaveDirectory->setText(folder->endsWith('/') ? *folder : *folder + '/');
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
    // A running server is stopped first: that lets a new port or address
    // take effect. Clients are dropped either way, and the log says so.
    if (server->Active()) {
        DoSyncLog("Restarting the server: connected clients are dropped.");
        DoStopListening("server restarted");
    }
    server_files->SetBufferSize(FUi->trackSize->value());
    server_files->SetQoSLevel(static_cast<TwsQoS>(FUi->cboQoS->currentIndex()));
    server_files->SetSaveDirectory(FUi->txtSaveDirectory->text().toUtf8().toStdString());
    server->SetPort(static_cast<std::uint16_t>(port));
    // The address shown is the address listened on; none (or 0.0.0.0) is every interface.
    const std::string host = FUi->txtHost->text().trimmed().toUtf8().toStdString();
    const bool everywhere = host.empty() || host == "0.0.0.0";
    std::vector<TqvtSocketBinding> bindings;
    if (!everywhere) bindings.push_back({host, static_cast<std::uint16_t>(port)});
    server->SetBindings(bindings);
    server->SetNotifyEvents(neNoSync);
    try {
        server->SetActive(true);
    } catch (const std::exception& e) {
        // Another program may hold the port: the window must not look as if it served.
        if (server->Active()) server->SetActive(false);
        DoSyncLog("Server not started: " + FromUtf8(e.what()));
        throw;
    }
    DoSyncLog("Server Started");
    DoSyncLog(everywhere ? "Listening on every interface, port " + QString::number(port)
                         : "Listening on " + FromUtf8(host) + ", port " + QString::number(port));
}

void TForm6::DoStopServer() {
    DoStopListening("server stopped");
    DoSyncLog("Server Stopped");
}

void TForm6::DoStopListening(const std::string& aReason) {
    {
        std::lock_guard lock(FGuidLock);
        FStopReason = aReason;
    }
    server->SetActive(false);
    // The disconnects told each client's files already; this catches the rest.
    for (const std::string& line : FTransfers.CutAll("", aReason))
        DoSyncLog(FromUtf8(line));
    std::lock_guard lock(FGuidLock);
    FStopReason.clear();
}

std::string TForm6::CutReason() const {
    std::lock_guard lock(FGuidLock);
    return FStopReason.empty() ? "client closed the connection" : FStopReason;
}

TForm6::TSendSettings TForm6::SendSettings(const std::string& aFileName) {
    // The level and buffer size shown now are the ones this file goes with.
    TSendSettings settings;
    std::error_code error;
    const auto size = std::filesystem::file_size(aFileName, error);
    settings.FileSize = error ? 0 : static_cast<std::int64_t>(size);
    settings.Fragment =
        server_files->EffectiveBufferSize(FUi->trackSize->value(), settings.FileSize);
    settings.Level = static_cast<TwsQoS>(FUi->cboQoS->currentIndex());
    settings.FileId = NewGuidText();
    if (settings.Level != qosLevel0) FTransfers.ExpectAcknowledgment(settings.FileId);
    return settings;
}

void TForm6::DoSendFile() {
    const std::string guid = Guid();
    if (guid.empty()) throw TqvtWSException(MsgNoClientConnected);
    if (const auto name = FDialogs->OpenFile(this)) {
        const std::string fileName = name->toUtf8().toStdString();
        const TSendSettings settings = SendSettings(fileName);
        // Each fragment is told as it goes, so a cut-off send can say how far it got.
        FTransfers.Begin(guid, settings.FileId, detail::ExtractFileName(fileName),
                         settings.FileSize);
        PostSend(fileName, guid, settings, [this, guid, fileName, settings] {
            return server_files->SendFile(guid, fileName, settings.Fragment, settings.Level,
                                          settings.FileId);
        });
    }
}

void TForm6::DoBroadcastFile() {
    if (const auto name = FDialogs->OpenFile(this)) {
        const std::string fileName = name->toUtf8().toStdString();
        const TSendSettings settings = SendSettings(fileName);
        // Pushed to every subscriber at once at levels 0 and 1, as one
        // transfer that a Stop cuts; at level 2 each client's send is its own.
        if (settings.Level != qosLevel2) {
            FTransfers.Begin("", settings.FileId, detail::ExtractFileName(fileName),
                             settings.FileSize);
        }
        PostSend(fileName, "", settings, [this, fileName, settings] {
            server_files->BroadcastFile(fileName, settings.Fragment, settings.Level, "",
                                        BroadcastChannel, "", "", settings.FileId);
            return true;
        });
    }
}

void TForm6::PostSend(const std::string& aFileName, const std::string& aGuid,
                      const TSendSettings& aSettings, std::function<bool()> aSend) {
    // The bar starts again for this file, before its first fragment is written.
    const QString name = FromUtf8(detail::ExtractFileName(aFileName));
    DoShowFileSent({name, 0, aSettings.FileSize});
    FWorker.Post([this, name, aGuid, level = aSettings.Level, fileId = aSettings.FileId,
                  send = std::move(aSend)] {
        try {
            if (!send()) {
                // The disconnect may have told it already.
                const std::string line = FTransfers.Cut(aGuid, fileId, CutReason());
                if (!line.empty()) DoSyncLog(FromUtf8(line));
                return;
            }
            // Level 1 ends with the clients' confirmation, level 2 with the
            // last fragment they ask for.
            if (level == qosLevel2) return;
            if (aGuid.empty()) {
                // A Stop during the broadcast told how far it got.
                if (FTransfers.End("", fileId) && level == qosLevel0) {
                    DoSyncLog("File " + name +
                              " has been broadcast (at qosLevel0 no client confirms).");
                }
            } else if (level == qosLevel0 && FTransfers.End(aGuid, fileId)) {
                // Nothing comes back at level 0: written is all there is to tell.
                DoSyncLog("File " + name +
                          " has been sent (at qosLevel0 the client does not confirm).");
            }
        } catch (const std::exception& e) {
            FTransfers.End(aGuid, fileId);
            DoSyncLog("File Sent Error " + name + ": " + FromUtf8(e.what()));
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
    for (const std::string& line : FTransfers.CutAll(guid, CutReason())) {
        DoSyncLog(FromUtf8(line));
    }
    std::lock_guard lock(FGuidLock);
    FGuid.clear();
    DoSyncLog("Disconnected: " + FromUtf8(guid));
}

void TForm6::server_filesFileReceived(TqvtWSConnection* Connection,
                                      const TqvtWSMessageFile& aMessage) {
    FTransfers.End(GuidOf(Connection), aMessage.FileId());
    DoSyncLog(FromUtf8(detail::FileReceivedText(aMessage.FileName(), aMessage.SavedFileName())));
}

void TForm6::server_filesFileReceivedFirst(TqvtWSConnection* Connection,
                                           const TqvtWSMessageFile& aMessage) {
    // Known from its first message on, so that a cut before any fragment is told too.
    FTransfers.Begin(GuidOf(Connection), aMessage.FileId(), aMessage.FileName(),
                     aMessage.FileSize());
}

void TForm6::server_filesFileReceivedError(TqvtWSConnection* Connection,
                                           const TqvtWSMessageFile& aMessage,
                                           const std::string& Error) {
    FTransfers.End(GuidOf(Connection), aMessage.FileId());
    DoSyncLog("File Received Error " + FromUtf8(aMessage.FileName()) + ": " + FromUtf8(Error));
}

void TForm6::server_filesFileReceivedFragment(TqvtWSConnection* Connection,
                                              const TqvtWSMessageFile& aMessage, bool& /*Cancel*/) {
    FTransfers.Progress(GuidOf(Connection), aMessage.FileId(), aMessage.FileName(),
                        aMessage.FilePosition(), aMessage.FileSize(), false);
    TFileProgress progress{FromUtf8(aMessage.FileName()), aMessage.FilePosition(),
                           aMessage.FileSize()};
    QueueToWindow([this, progress = std::move(progress)] { DoShowFileReceived(progress); });
}

void TForm6::server_filesFileSent(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage) {
    FTransfers.End(GuidOf(Connection), aMessage.FileId());
    DoSyncLog("File " + FromUtf8(aMessage.FileName()) + " has been sent successfully.");
}

void TForm6::server_filesFileSentAcknowledgment(TqvtWSConnection* /*Connection*/,
                                                const TqvtWSMessageFile& aMessage) {
    // The client took the file on: one line for the first message, none for
    // each fragment after it.
    if (FTransfers.FirstAcknowledgment(aMessage.FileId())) {
        DoSyncLog("Received Acknowledgment " + FromUtf8(aMessage.Id()));
    }
}

void TForm6::server_filesFileSentError(TqvtWSConnection* Connection,
                                       const TqvtWSMessageFile& aMessage,
                                       const std::string& Error) {
    FTransfers.End(GuidOf(Connection), aMessage.FileId());
    DoSyncLog("File Sent Error " + FromUtf8(aMessage.FileName()) + ": " + FromUtf8(Error));
}

void TForm6::server_filesFileSentFragmentRequest(const TqvtWSMessageFile& aMessage,
                                                 bool& /*Cancel*/) {
    // A level-2 request comes before its fragment goes (the client has what
    // came before); a level-0 or 1 report after its fragment was written.
    FTransfers.Progress("", aMessage.FileId(), aMessage.FileName(), aMessage.FilePosition(),
                        aMessage.FileSize(), aMessage.QoS() == QoSName(qosLevel2));
    TFileProgress progress{FromUtf8(aMessage.FileName()), aMessage.FilePosition(),
                           aMessage.FileSize()};
    QueueToWindow([this, progress = std::move(progress)] { DoShowFileSent(progress); });
}

void TForm6::server_filesFailure(TqvtWSConnection* Connection, const std::string& Error) {
    const std::string who = Connection != nullptr ? "client " + Connection->Guid() : "client";
    DoSyncLog(FromUtf8(detail::FailureText(Error, who)));
}

}  // namespace qvt
