// What the Vornask window uses of the Files server component: three settings,
// the two sends and the nine events it logs. The window talks only to this
// interface; `MakeVornaskFiles` binds it to the library's Files server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ProgramFilesLimits.h"
#include "core/codec/qvtWebSocket_Types.h"
#include "core/qvtWebSocket_Connection.h"
#include "protocols/codec/qvtWebSocket_FilesHeader.h"

namespace qvt {

class TqvtWebSocketServer;

// The signatures of the Files server's events; a message is valid only during the call.
using TVornaskFileEvent =
    std::function<void(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage)>;
using TVornaskFileErrorEvent = std::function<void(
    TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage, const std::string& Error)>;
using TVornaskFileFragmentEvent = std::function<void(
    TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage, bool& Cancel)>;
using TVornaskFileFragmentRequestEvent =
    std::function<void(const TqvtWSMessageFile& aMessage, bool& Cancel)>;
/// A failure on a client's connection that no transfer event reports (a
/// message refused for its size, a broken read or write); the connection
/// is dropped after it.
using TVornaskFailureEvent =
    std::function<void(TqvtWSConnection* Connection, const std::string& Error)>;

/**
 * The Files server as the window sees it. Events run in the thread that
 * handles the message (a connection thread with `neNoSync`), or in the thread
 * that started the send. Assign the events before the server goes active.
 */
class TVornaskFiles {
public:
    virtual ~TVornaskFiles() = default;

    virtual void SetBufferSize(std::int32_t value) = 0;
    virtual void SetQoSLevel(TwsQoS value) = 0;
    /// Empty: received files land in the current directory. May change while
    /// clients are connected: the next file received goes to the new folder.
    virtual void SetSaveDirectory(const std::string& value) = 0;
    /// The fragment size a send of `aFileSize` bytes with that buffer size
    /// uses (0: the whole file in one message); a file too large for one
    /// message goes in fragments of the largest size the client accepts.
    [[nodiscard]] virtual std::int32_t EffectiveBufferSize(std::int32_t aBufferSize,
                                                           std::int64_t aFileSize) {
        return FilesEffectiveBufferSize(aBufferSize, aFileSize, ProgramMaxBufferSize);
    }
    /// The largest fragment a send carries: what the client accepts in one
    /// message, less the header's room.
    [[nodiscard]] virtual std::int64_t MaxFragmentSize() { return ProgramMaxBufferSize; }

    /**
     * To the connection `aGuid` in fragments of `aSize` bytes (0: at once)
     * at level `aQoS` as the transfer `aFileId`. Levels 0 and 1 push the
     * whole file inside the call, raising `OnFileSentFragmentRequest` after
     * each fragment has been written, and give false when the connection
     * went before the end; level 2 sends the first message. Throws when the
     * file cannot be opened or the send cannot start.
     */
    virtual bool SendFile(const std::string& aGuid, const std::string& aFileName,
                          std::int32_t aSize, TwsQoS aQoS, const std::string& aFileId) = 0;
    /// To every connection subscribed to `aChannel`, reporting the fragments
    /// of levels 0 and 1 as `SendFile`; throws as `SendFile`.
    virtual void BroadcastFile(const std::string& aFileName, std::int32_t aSize, TwsQoS aQoS,
                               const std::string& aData, const std::string& aChannel,
                               const std::string& Exclude, const std::string& Include,
                               const std::string& aFileId) = 0;

    TqvtWSConnectEvent OnConnect;
    TqvtWSDisconnectEvent OnDisconnect;
    TVornaskFileEvent OnFileReceived;
    /// The first message of an incoming transfer arrived, before any of its
    /// fragments (the window's own report; the library raises no event).
    TVornaskFileEvent OnFileReceivedFirst;
    TVornaskFileErrorEvent OnFileReceivedError;
    TVornaskFileFragmentEvent OnFileReceivedFragment;
    TVornaskFileEvent OnFileSent;
    TVornaskFileEvent OnFileSentAcknowledgment;
    TVornaskFileErrorEvent OnFileSentError;
    TVornaskFileFragmentRequestEvent OnFileSentFragmentRequest;
    TVornaskFailureEvent OnFailure;
};

/**
 * The Files server registered with `aServer` under the Files token, its
 * events forwarded to the returned object's (the server's own errors, of
 * connections without the Files token, to `OnFailure` too). It takes the server's notify
 * mode when made, so set that first. Destroy the server before it.
 */
[[nodiscard]] std::unique_ptr<TVornaskFiles> MakeVornaskFiles(TqvtWebSocketServer& aServer);

}  // namespace qvt
