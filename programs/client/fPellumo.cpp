/*
 * Runs the client window: buttons act in the main thread, a worker pushes files out, and the
 * client's events come back in other threads. Event handlers touch no widget themselves; their log
 * lines and progress values go through `QueueToWindow`, which drops them once the window is gone.
 * `FTransfers` ties the paths together: a transfer is entered by `DoSendFile` or by an incoming
 * first message and taken out by the event, worker result or disconnect that ends it. `FStateLock`
 * guards the target and the connection's GUID, and `FStopPressed` decides how an ending is worded,
 * so both are set before the client is switched on or off.
 */
#include "fPellumo.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "ProgramWindow.h"
#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/qvtWebSocket_Helpers.h"
#include "ui_fPellumo.h"

namespace qvt {

namespace {

constexpr char BroadcastChannel[] = "test";
// The WebSocket close code for a message too big to process; `CutReason` turns it into its own
// wording.
constexpr std::int32_t CloseMessageTooBigCode = 1009;

// The length is passed along, so a zero byte inside the text does not cut it short.
QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Fills the window and hooks every event up before anything can connect, as `TPellumoFiles`
// requires. The lambdas hold a bare `this`, which is why the destructor must silence the client
// before the members go.
TFRMPellumo::TFRMPellumo(std::unique_ptr<TProgramDialogs> aDialogs,
                         std::unique_ptr<TPellumoFiles> aFiles, QWidget* aParent)
    : QWidget(aParent),
      FUi(std::make_unique<Ui::TFRMPellumo>()),
      FDialogs(std::move(aDialogs)),
      client_files(std::move(aFiles)) {
    FUi->setupUi(this);
    PlaceProgramWindow(*this, TProgramSide::Client);
    ShowBufferSize(*FUi->trackSize, *FUi->lblBufferSize, client_files->MaxFragmentSize());
    // An empty box means the current folder; the box says which one.
    FUi->txtSaveDirectory->setText(CurrentFolder());
    // Set by hand because the box was filled before `textChanged` was connected, so that first
    // text raises no signal here.
    client_files->SetSaveDirectory(FUi->txtSaveDirectory->text().toUtf8().toStdString());
    // The folder shown is the folder used: the next file received goes there.
    connect(FUi->txtSaveDirectory, &QLineEdit::textChanged, this, [this](const QString& text) {
        client_files->SetSaveDirectory(text.toUtf8().toStdString());
    });

    // Each event is passed straight to its handler in the thread that raised it; the move to the
    // main thread happens inside the handlers.
    client_files->OnConnect = [this](TqvtWSConnection* c) { client_filesConnect(c); };
    client_files->OnDisconnect = [this](TqvtWSConnection* c, std::int32_t code) {
        client_filesDisconnect(c, code);
    };
    client_files->OnFileReceived = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
        client_filesFileReceived(c, m);
    };
    client_files->OnFileReceivedFirst = [this](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
        client_filesFileReceivedFirst(c, m);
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
    client_files->OnSubscription = [this](TqvtWSConnection* c, const std::string& channel) {
        client_filesSubscription(c, channel);
    };
    client_files->OnFailure = [this](const std::string& e) { client_filesFailure(e); };

    connect(FUi->btnStart, &QPushButton::clicked, this, &TFRMPellumo::btnStartClick);
    connect(FUi->btnStop, &QPushButton::clicked, this, &TFRMPellumo::btnStopClick);
    connect(FUi->btnSend, &QPushButton::clicked, this, &TFRMPellumo::btnSendClick);
    connect(FUi->btnSubscribe, &QPushButton::clicked, this, &TFRMPellumo::btnSubscribeClick);
    connect(FUi->btnSaveDirectory, &QPushButton::clicked, this,
            &TFRMPellumo::btnSaveDirectoryClick);
}

TFRMPellumo::~TFRMPellumo() {
    // Disconnecting ends a send in the worker, whose writes then fail; the
    // worker stops; then the client goes (joining the read thread, raising
    // no events on this half-destroyed window) with the Files client.
    FStopPressed = true;
    // The flag is already up, so an ending caused by this disconnect counts as a Stop and not as a
    // server failure.
    client_files->SetActive(false);
    // The worker goes before the client, because `DoPushFile` calls `client_files` from it.
    FWorker.Stop();
    // Freed by hand, not left to the members' own destruction: `client_files` is declared before
    // `FTransfers` and `FStateLock`, so it would otherwise outlive what its event handlers use.
    client_files.reset();
}

// Runs the action at once in the caller's thread. Catching here keeps a `std::exception` from
// leaving a Qt slot, which Qt does not support.
template <class TAction>
void TFRMPellumo::RunAction(TAction aAction) {
    try {
        aAction();
    } catch (const std::exception& e) {
        FDialogs->ShowError(this, QString::fromUtf8(e.what()));
    }
}

// The weak copy is tested in the main thread, where the window is also destroyed, so the window
// cannot vanish between the test and the call. Capture values, not references, in `aMethod`: the
// caller has usually returned by the time it runs.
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
    // Only sends the request; the log line comes from `client_filesSubscription` once the server
    // confirms.
    RunAction([this] { client_files->Subscribe(BroadcastChannel, ""); });
}

void TFRMPellumo::btnSaveDirectoryClick() {
    RunAction([this] {
        // A cancelled dialog leaves the box alone. A chosen folder gets exactly one closing slash
        // ("/data" becomes "/data/", "/" stays), and the changed text reaches the client through
        // `textChanged`.
        if (const auto folder = FDialogs->ChooseFolder(this, FUi->txtSaveDirectory->text())) {
            FUi->txtSaveDirectory->setText(folder->endsWith('/') ? *folder : *folder + '/');
        }
    });
}

void TFRMPellumo::DoStartClient() {
    // The port is read first, so that a bad one leaves everything as it was.
    const std::string portText = FUi->txtPort->text().toUtf8().toStdString();
    // Kept in 64 bits until the range check, which must see the number as typed: 70000 cut to 16
    // bits would be 4464.
    const std::int64_t port = TextToInt64(portText);
    // A port outside 0..65535 would otherwise reach the socket as another port.
    if (port < 0 || port > 65535) {
        throw EConvertError(detail::FormatText(MsgInvalidInteger, portText.c_str()));
    }
    const std::string host = FUi->txtHost->text().toUtf8().toStdString();
    if (client_files->Active()) {
        // Host and port change only between connections; the level, buffer
        // size and save folder shown apply to the next file anyway.
        std::string target;
        {
            // Copied out so that the lock is not held while the line is built and queued.
            std::lock_guard lock(FStateLock);
            target = FTarget;
        }
        DoSyncLog(FromUtf8("Already connected to " + target +
                           ": Start does nothing. Press Stop first to connect elsewhere; the "
                           "level, buffer size and save folder shown apply to the next file."));
        return;
    }
    client_files->SetBufferSize(FUi->trackSize->value());
    // The cast relies on the box's entries standing in the order of the `TwsQoS` values;
    // `DoSendFile` does too.
    client_files->SetQoSLevel(static_cast<TwsQoS>(FUi->cboQoS->currentIndex()));
    client_files->SetSaveDirectory(FUi->txtSaveDirectory->text().toUtf8().toStdString());
    client_files->SetHost(host);
    client_files->SetPort(static_cast<std::int32_t>(port));
    // With `neNoSync` the events run in the client's own threads, which is why no handler may
    // touch a widget directly.
    client_files->SetNotifyEvents(neNoSync);
    {
        // Done before connecting, since a failed connect raises its event during `SetActive`:
        // `client_filesFailure` needs the new target and an empty `FConnection` to word it as
        // "Cannot connect to".
        std::lock_guard lock(FStateLock);
        FTarget = host + ":" + std::to_string(port);
        FConnection.clear();
    }
    // Left set from an earlier Stop, it would silence a failure of this new connection.
    FStopPressed = false;
    client_files->SetActive(true);
}

void TFRMPellumo::DoStopClient() {
    // Closing the socket ends a send in the worker at its next write.
    FStopPressed = true;
    // The flag goes up before the socket closes, so that the disconnect event and the broken write
    // already find it.
    client_files->SetActive(false);
}

void TFRMPellumo::DoSendFile() {
    // Spares the user a file dialog for nothing. The connection can still go while the dialog is
    // open; `SendFile` then returns false and `DoPushFile` logs it.
    if (!client_files->Active()) {
        DoSyncLog("Not connected: press Start, then Send File.");
        return;
    }
    const auto name = FDialogs->OpenFile(this);
    if (!name) return;
    const std::string fileName = name->toUtf8().toStdString();
    // The level and buffer size shown now are the ones this file goes with.
    std::error_code error;
    // The overload with an error code does not throw. An unreadable size counts as 0 here, and a
    // file that cannot be opened is reported by `DoPushFile` when `SendFile` throws.
    const auto fileSize = std::filesystem::file_size(fileName, error);
    const std::int64_t size = error ? 0 : static_cast<std::int64_t>(fileSize);
    const std::int32_t fragment = client_files->EffectiveBufferSize(FUi->trackSize->value(), size);
    const auto level = static_cast<TwsQoS>(FUi->cboQoS->currentIndex());
    const std::string fileId = NewGuidText();
    // Entered before the job is posted, so that an event or a disconnect during the send finds the
    // transfer known.
    FTransfers.Begin("", fileId, detail::ExtractFileName(fileName), size);
    // Also before the post, or a quick acknowledgment could arrive unexpected. Level 0 gets none.
    if (level != qosLevel0) FTransfers.ExpectAcknowledgment(fileId);
    // The bar starts again for this file, before its first fragment is written.
    DoShowFileSent({FromUtf8(detail::ExtractFileName(fileName)), 0, size});
    // Everything is captured by value, since this method returns while the send is still to run;
    // the widgets were read above because the worker may not.
    FWorker.Post([this, fileName, size, fragment, level, fileId] {
        DoPushFile(fileName, size, fragment, level, fileId);
    });
}

// Runs in the worker and settles the outcomes that `SendFile` itself reveals: false for a lost
// connection, an exception, or success at level 0. Success at levels 1 and 2 logs nothing here, as
// the acknowledgment and sent events close those transfers.
void TFRMPellumo::DoPushFile(const std::string& aFileName, std::int64_t aFileSize,
                             std::int32_t aSize, TwsQoS aQoS, const std::string& aFileId) {
    const QString name = FromUtf8(detail::ExtractFileName(aFileName));
    try {
        if (!client_files->SendFile(aFileName, aSize, aQoS, aFileId)) {
            // The disconnect may have told it already.
            const std::string line = FTransfers.Cut("", aFileId, CutReason());
            if (!line.empty()) DoSyncLog(FromUtf8(line));
        } else if (aQoS == qosLevel0) {
            // Nothing comes back at level 0: written whole is all there is to tell.
            FTransfers.End("", aFileId);
            // The byte count is the size read in `DoSendFile`, not a tally of what was written.
            DoSyncLog("File " + name + " has been sent (" + QString::number(aFileSize) +
                      " bytes; at qosLevel0 the server does not confirm).");
        }
    } catch (const std::exception& e) {
        // Taken out here so that a later disconnect does not report the same file again as cut
        // off.
        FTransfers.End("", aFileId);
        DoSyncLog("File Sent Error " + name + ": " + FromUtf8(e.what()));
    }
}

// The user's Stop outranks the close code: 1009 after Stop still reads "Stop pressed".
// `DoPushFile` knows no code and passes the default 0, which gives the server wording unless Stop
// was pressed.
std::string TFRMPellumo::CutReason(std::int32_t aCode) const {
    if (FStopPressed) return "Stop pressed";
    if (aCode == CloseMessageTooBigCode) return "the server refused a message as too large";
    return "server closed the connection";
}

// --- Display ---------------------------------------------------------------------

void TFRMPellumo::DoShowFileReceived(const TFileProgress& aProgress) {
    FUi->lblFileReceived->setText(aProgress.FileName + " " +
                                  QString::number(aProgress.FilePosition));
    // Positions are 64-bit but a progress bar takes `int`, so a 3,000,000,000-byte file could not
    // be shown unscaled.
    const auto scale = detail::ScaleProgress(aProgress.FilePosition, aProgress.FileSize);
    // The range comes first, because `QProgressBar` ignores a value outside its current range,
    // which may still be that of the previous file.
    FUi->progFileReceived->setRange(0, scale.Max);
    FUi->progFileReceived->setValue(scale.Value);
}

// Called directly by `DoSendFile` with position 0 and through the queue for each fragment event,
// in the main thread both times.
void TFRMPellumo::DoShowFileSent(const TFileProgress& aProgress) {
    FUi->lblFileSent->setText(aProgress.FileName + " " + QString::number(aProgress.FilePosition));
    const auto scale = detail::ScaleProgress(aProgress.FilePosition, aProgress.FileSize);
    FUi->progFileSent->setRange(0, scale.Max);
    FUi->progFileSent->setValue(scale.Value);
}

// Usable from any thread: the text is copied into the queued call, and only that call touches the
// log box.
void TFRMPellumo::DoSyncLog(const QString& aText) {
    QueueToWindow([this, aText] {
        FUi->memoLog->appendPlainText(FDialogs->CurrentTime().toString("hh:mm:ss") + ": " + aText);
    });
}

// --- Files client events -------------------------------------------------------------

void TFRMPellumo::client_filesConnect(TqvtWSConnection* Connection) {
    const std::string guid = Connection->Guid();
    {
        // A GUID stored here marks the connection as open, which changes how `client_filesFailure`
        // words later errors.
        std::lock_guard lock(FStateLock);
        FConnection = guid;
    }
    DoSyncLog("Connected: " + FromUtf8(guid));
}

void TFRMPellumo::client_filesDisconnect(TqvtWSConnection* Connection, std::int32_t Code) {
    {
        std::lock_guard lock(FStateLock);
        FConnection.clear();
    }
    // `CutAll` hands back one line per transfer still open. They are logged before the
    // "Disconnected" line, and `DoPushFile` then finds nothing left to tell for its file.
    for (const std::string& line : FTransfers.CutAll("", CutReason(Code))) {
        DoSyncLog(FromUtf8(line));
    }
    DoSyncLog("Disconnected: " + FromUtf8(Connection->Guid()));
}

void TFRMPellumo::client_filesFileReceived(TqvtWSConnection* /*Connection*/,
                                           const TqvtWSMessageFile& aMessage) {
    // Finished transfers leave the list first, so a disconnect right after is not told as a cut.
    FTransfers.End("", aMessage.FileId());
    DoSyncLog(FromUtf8(detail::FileReceivedText(aMessage.FileName(), aMessage.SavedFileName())));
}

void TFRMPellumo::client_filesFileReceivedFirst(TqvtWSConnection* /*Connection*/,
                                                const TqvtWSMessageFile& aMessage) {
    // Known from its first message on, so that a cut before any fragment is told too.
    FTransfers.Begin("", aMessage.FileId(), aMessage.FileName(), aMessage.FileSize());
}

void TFRMPellumo::client_filesFileReceivedError(TqvtWSConnection* /*Connection*/,
                                                const TqvtWSMessageFile& aMessage,
                                                const std::string& Error) {
    FTransfers.End("", aMessage.FileId());
    DoSyncLog("File Received Error " + FromUtf8(aMessage.FileName()) + ": " + FromUtf8(Error));
}

void TFRMPellumo::client_filesFileReceivedFragment(TqvtWSConnection* /*Connection*/,
                                                   const TqvtWSMessageFile& aMessage,
                                                   bool& /*Cancel*/) {
    // Records how far the file got, for the line a disconnect would log. `Cancel` stays as it
    // came, so the window does not stop the transfer.
    FTransfers.Progress("", aMessage.FileId(), aMessage.FileName(), aMessage.FilePosition(),
                        aMessage.FileSize(), false);
    TFileProgress progress{FromUtf8(aMessage.FileName()), aMessage.FilePosition(),
                           aMessage.FileSize()};
    QueueToWindow([this, progress = std::move(progress)] { DoShowFileReceived(progress); });
}

void TFRMPellumo::client_filesFileSent(TqvtWSConnection* /*Connection*/,
                                       const TqvtWSMessageFile& aMessage) {
    FTransfers.End("", aMessage.FileId());
    DoSyncLog("File " + FromUtf8(aMessage.FileName()) + " has been sent successfully.");
}

void TFRMPellumo::client_filesFileSentAcknowledgment(TqvtWSConnection* /*Connection*/,
                                                     const TqvtWSMessageFile& aMessage) {
    // The server took the file on: one line for the first message, none for
    // each fragment after it.
    if (FTransfers.FirstAcknowledgment(aMessage.FileId())) {
        // The line shows the message's own identifier, while the check above goes by the file's.
        DoSyncLog("Received Acknowledgment " + FromUtf8(aMessage.Id()));
    }
}

void TFRMPellumo::client_filesFileSentError(TqvtWSConnection* /*Connection*/,
                                            const TqvtWSMessageFile& aMessage,
                                            const std::string& Error) {
    FTransfers.End("", aMessage.FileId());
    DoSyncLog("File Sent Error " + FromUtf8(aMessage.FileName()) + ": " + FromUtf8(Error));
}

void TFRMPellumo::client_filesFileSentFragmentRequest(const TqvtWSMessageFile& aMessage,
                                                      bool& /*Cancel*/) {
    // A level-2 request comes before its fragment goes; a level-0 or 1
    // report after its fragment was written.
    FTransfers.Progress("", aMessage.FileId(), aMessage.FileName(), aMessage.FilePosition(),
                        aMessage.FileSize(), aMessage.QoS() == "qosLevel2");
    // Copied now, because the message is valid only during this call and the display runs later.
    TFileProgress progress{FromUtf8(aMessage.FileName()), aMessage.FilePosition(),
                           aMessage.FileSize()};
    QueueToWindow([this, progress = std::move(progress)] { DoShowFileSent(progress); });
}

void TFRMPellumo::client_filesSubscription(TqvtWSConnection* /*Connection*/,
                                           const std::string& aChannel) {
    DoSyncLog("Subscribed to the broadcast channel \"" + FromUtf8(aChannel) + "\".");
}

void TFRMPellumo::client_filesFailure(const std::string& Error) {
    // Both values are copied under one lock, so they belong to the same moment, and the lines are
    // built after it is released.
    std::string target;
    bool connected = false;
    {
        std::lock_guard lock(FStateLock);
        target = FTarget;
        connected = !FConnection.empty();
    }
    // After Stop, a write that the closed socket broke is no news: the
    // transfer's own line says that Stop ended it.
    if (FStopPressed) return;
    if (!connected) {
        DoSyncLog(FromUtf8("Cannot connect to " + target + ": " + Error));
    } else {
        DoSyncLog(FromUtf8(detail::FailureText(Error, "server")));
    }
}

}  // namespace qvt
