// The main window of Vornask: a WebSocket server with the Files subprotocol
// that receives files into a save directory, sends a file to the client that
// connected last and broadcasts one to the channel "test", with a time-stamped
// log and a progress bar for each direction.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ProgramDialogs.h"
#include "ProgramDisplay.h"
#include "ProgramTransfers.h"
#include "ProgramWorker.h"
#include "VornaskFiles.h"

namespace Ui {
class TForm6;
}

namespace qvt {

class TqvtWebSocketServer;

/**
 * The window. Button handlers run in the main thread; Send File and
 * Broadcast write to the network in a worker thread of the window, so that a
 * client that stops reading never holds the window up. The Files events run
 * in the server's connection threads (or the worker) and reach the window
 * only through the main-thread queue. The server starts when the window is
 * made (`FormCreate`). Destroying the window stops the server first (which
 * ends any write still waiting for a client), then the worker, then frees
 * the Files server. It listens on the address in Host (every interface
 * when Host is empty or 0.0.0.0). Each send takes the level and buffer size
 * shown when it is asked for; a changed save folder takes effect for the
 * next file received. A file received or sent that a disconnect or a Stop
 * cuts off is logged with how far it got.
 */
class TForm6 : public QWidget {
    Q_OBJECT

public:
    explicit TForm6(
        std::unique_ptr<TProgramDialogs> aDialogs = std::make_unique<TProgramQtDialogs>(),
        QWidget* aParent = nullptr);
    ~TForm6() override;

    /// The GUID of the client that connected last; empty after any disconnect.
    [[nodiscard]] std::string Guid() const;
    /// The window's server component, as its form made and set it.
    [[nodiscard]] TqvtWebSocketServer& Server() { return *server; }

    // Handlers of the window's buttons.
    void FormCreate();
    void btnStartClick();
    void btnStopClick();
    void btnSendClick();
    void btnBroadcastClick();
    void btnSaveDirectoryClick();

    // Handlers of the Files server's events (connection threads).
    void server_filesConnect(TqvtWSConnection* Connection);
    void server_filesDisconnect(TqvtWSConnection* Connection, std::int32_t Code);
    void server_filesFileReceived(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage);
    void server_filesFileReceivedFirst(TqvtWSConnection* Connection,
                                       const TqvtWSMessageFile& aMessage);
    void server_filesFileReceivedError(TqvtWSConnection* Connection,
                                       const TqvtWSMessageFile& aMessage, const std::string& Error);
    void server_filesFileReceivedFragment(TqvtWSConnection* Connection,
                                          const TqvtWSMessageFile& aMessage, bool& Cancel);
    void server_filesFileSent(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage);
    void server_filesFileSentAcknowledgment(TqvtWSConnection* Connection,
                                            const TqvtWSMessageFile& aMessage);
    void server_filesFileSentError(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage,
                                   const std::string& Error);
    void server_filesFileSentFragmentRequest(const TqvtWSMessageFile& aMessage, bool& Cancel);
    void server_filesFailure(TqvtWSConnection* Connection, const std::string& Error);

private:
    /// What a fragment event hands to the main thread (the message itself
    /// lives only during the event).
    struct TFileProgress {
        QString FileName;
        std::int64_t FilePosition = 0;
        std::int64_t FileSize = 0;
    };

    void DoStartServer();
    void DoStopServer();
    /// Stops listening; each received file still open is logged as cut off.
    void DoStopListening(const std::string& aReason);
    void DoSendFile();
    void DoBroadcastFile();
    /// What a send takes from the window when it is asked for.
    struct TSendSettings {
        std::int64_t FileSize = 0;
        std::int32_t Fragment = 0;
        TwsQoS Level = qosLevel2;
        std::string FileId;
    };
    /// Also readies the log line of the send's first acknowledgment.
    [[nodiscard]] TSendSettings SendSettings(const std::string& aFileName);
    /// Runs a send to `aGuid` (empty: a broadcast) in the worker. `aSend`
    /// gives false when the connection went before the end, which is logged
    /// with how far the file got; a failure becomes a "File Sent Error" log
    /// line, and a level-0 send that ends logs that it went.
    void PostSend(const std::string& aFileName, const std::string& aGuid,
                  const TSendSettings& aSettings, std::function<bool()> aSend);
    /// Why a transfer ended without its last byte: a Stop or restart of the
    /// server under way, or the client leaving.
    [[nodiscard]] std::string CutReason() const;
    void DoShowFileReceived(const TFileProgress& aProgress);
    void DoShowFileSent(const TFileProgress& aProgress);
    /// Appends "hh:mm:ss: aText" to the log in the main thread, the time taken then.
    void DoSyncLog(const QString& aText);
    /// Runs a button's action; an exception becomes the error message.
    template <class TAction>
    void RunAction(TAction aAction);
    /// Runs `aMethod` later in the main thread, unless the window is gone by then.
    template <class TMethod>
    void QueueToWindow(TMethod aMethod);

    std::unique_ptr<Ui::TForm6> FUi;
    std::unique_ptr<TProgramDialogs> FDialogs;
    // The Files server is declared before the server, so the server goes first.
    std::unique_ptr<TVornaskFiles> server_files;
    std::unique_ptr<TqvtWebSocketServer> server;
    TProgramWorker FWorker;        // Send File and Broadcast
    mutable std::mutex FGuidLock;  // written in connection threads, read in the main thread
    std::string FGuid;             // under FGuidLock
    std::string FStopReason;       // under FGuidLock: set while the server stops
    TProgramTransfers FTransfers;  // files received and sent
    // Queued calls hold a weak copy; it expires when the window goes.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};

}  // namespace qvt
