// The main window of Pellumo: a WebSocket client with the Files subprotocol
// that sends files to a server, receives files into a save directory and
// subscribes to the broadcast channel "test", with a time-stamped log and a
// progress bar for each direction.
#pragma once

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "PellumoFiles.h"
#include "ProgramDialogs.h"
#include "ProgramDisplay.h"
#include "ProgramTransfers.h"
#include "ProgramWorker.h"

namespace Ui {
class TFRMPellumo;
}

namespace qvt {

/**
 * The window. Button handlers run in the main thread; Send File writes to
 * the network in a worker thread of the window at every level, so that the
 * window answers while a file goes and Stop ends it at once. The Files
 * events run in the client's read thread or the worker and reach the window
 * only through the main-thread queue. The client connects only on Start.
 * Each send takes the level and buffer size shown when Send File is
 * pressed; a changed save folder takes effect for the next file received.
 * A transfer cut off by a disconnect is logged with how far it got.
 * Destroying the window disconnects first, without events (which ends a
 * send in the worker), then stops the worker and frees the Files client
 * and the client.
 */
class TFRMPellumo : public QWidget {
    Q_OBJECT

public:
    explicit TFRMPellumo(
        std::unique_ptr<TProgramDialogs> aDialogs = std::make_unique<TProgramQtDialogs>(),
        std::unique_ptr<TPellumoFiles> aFiles = MakePellumoFiles(), QWidget* aParent = nullptr);
    ~TFRMPellumo() override;

    // Handlers of the window's buttons.
    void btnStartClick();
    void btnStopClick();
    void btnSendClick();
    void btnSubscribeClick();
    void btnSaveDirectoryClick();

    // Handlers of the Files client's events (read thread or sending thread).
    void client_filesConnect(TqvtWSConnection* Connection);
    void client_filesDisconnect(TqvtWSConnection* Connection, std::int32_t Code);
    void client_filesFileReceived(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage);
    void client_filesFileReceivedFirst(TqvtWSConnection* Connection,
                                       const TqvtWSMessageFile& aMessage);
    void client_filesFileReceivedError(TqvtWSConnection* Connection,
                                       const TqvtWSMessageFile& aMessage, const std::string& Error);
    void client_filesFileReceivedFragment(TqvtWSConnection* Connection,
                                          const TqvtWSMessageFile& aMessage, bool& Cancel);
    void client_filesFileSent(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage);
    void client_filesFileSentAcknowledgment(TqvtWSConnection* Connection,
                                            const TqvtWSMessageFile& aMessage);
    void client_filesFileSentError(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage,
                                   const std::string& Error);
    void client_filesFileSentFragmentRequest(const TqvtWSMessageFile& aMessage, bool& Cancel);
    void client_filesSubscription(TqvtWSConnection* Connection, const std::string& aChannel);
    void client_filesFailure(const std::string& Error);

private:
    /// What a fragment event hands to the main thread: the message is refilled
    /// by later messages, so each event's values are copied while it runs.
    struct TFileProgress {
        QString FileName;
        std::int64_t FilePosition = 0;
        std::int64_t FileSize = 0;
    };

    void DoStartClient();
    void DoStopClient();
    void DoSendFile();
    /// The send of one file in the worker, and the log line of how it ended.
    void DoPushFile(const std::string& aFileName, std::int64_t aFileSize, std::int32_t aSize,
                    TwsQoS aQoS, const std::string& aFileId);
    /// Why a transfer ended without its last byte: the user's Stop, a
    /// refused fragment (`aCode` 1009) or the server going away.
    [[nodiscard]] std::string CutReason(std::int32_t aCode = 0) const;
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

    std::unique_ptr<Ui::TFRMPellumo> FUi;
    std::unique_ptr<TProgramDialogs> FDialogs;
    std::unique_ptr<TPellumoFiles> client_files;
    TProgramWorker FWorker;  // Send File
    TProgramTransfers FTransfers;
    std::atomic<bool> FStopPressed{false};
    mutable std::mutex FStateLock;  // set in the main thread, read in the read thread
    std::string FTarget;            // under FStateLock: "host:port" of the last Start
    std::string FConnection;        // under FStateLock: GUID of the open connection
    // Queued calls hold a weak copy; it expires when the window goes.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};

}  // namespace qvt
