// What the Pellumo window uses of the WebSocket client and its Files client:
// the connection settings, activation, the Files settings, sending a file,
// subscribing to a channel and the nine events it shows. The window talks
// only to this interface; `MakePellumoFiles` binds it to the library's
// WebSocket client and Files client.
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

// The signatures of the Files client's events; a message is valid only during the call.
using TPellumoFileEvent =
    std::function<void(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage)>;
using TPellumoFileErrorEvent = std::function<void(
    TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage, const std::string& Error)>;
using TPellumoFileFragmentEvent = std::function<void(
    TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage, bool& Cancel)>;
using TPellumoFileFragmentRequestEvent =
    std::function<void(const TqvtWSMessageFile& aMessage, bool& Cancel)>;

/// A failure of the client that no transfer event reports: a connect that
/// failed, a message refused, a write or a read that broke the connection.
using TPellumoFailureEvent = std::function<void(const std::string& Error)>;

/**
 * The client and its Files client as the window sees them. Events run in the
 * client's read thread (`neNoSync`), in the thread that sends, or in the
 * resend timer's thread. Assign the events before the first connect; change
 * host, port and notify mode only while disconnected (the save folder may
 * change at any time).
 */
class TPellumoFiles {
public:
    virtual ~TPellumoFiles() = default;

    virtual void SetBufferSize(std::int32_t value) = 0;
    virtual void SetQoSLevel(TwsQoS value) = 0;
    /// Empty: received files land in the current directory.
    virtual void SetSaveDirectory(const std::string& value) = 0;
    /// The fragment size a send of `aFileSize` bytes with that buffer size
    /// uses (0: the whole file in one message); a file too large for one
    /// message goes in fragments of the largest size the server accepts.
    [[nodiscard]] virtual std::int32_t EffectiveBufferSize(std::int32_t aBufferSize,
                                                           std::int64_t aFileSize) {
        return FilesEffectiveBufferSize(aBufferSize, aFileSize, ProgramMaxBufferSize);
    }
    /// The largest fragment a send carries: what the server accepts in one
    /// message, less the header's room.
    [[nodiscard]] virtual std::int64_t MaxFragmentSize() { return ProgramMaxBufferSize; }
    virtual void SetHost(const std::string& value) = 0;
    virtual void SetPort(std::int32_t value) = 0;
    virtual void SetNotifyEvents(TwsNotifyEvent value) = 0;

    /// True connects in the calling thread; false ends the connection.
    /// Connect failures go to the client's exception event, not to the caller.
    virtual void SetActive(bool value) = 0;
    [[nodiscard]] virtual bool Active() = 0;

    /**
     * Sends the file in fragments of `aSize` bytes (0: at once) at level
     * `aQoS` as the transfer `aFileId`. Levels 0 and 1 push the whole file
     * inside the call, raising `OnFileSentFragmentRequest` after each
     * fragment has been written (its `Cancel` ends the send with "File
     * Cancelled."); level 2 sends the first message and serves the server's
     * requests later. False when there is no connection or it went during the
     * send; throws when the file cannot be opened, the send was cancelled, or
     * a level-2 send of that identifier is still open.
     */
    virtual bool SendFile(const std::string& aFileName, std::int32_t aSize, TwsQoS aQoS,
                          const std::string& aFileId) = 0;
    /// Asks the server for the channel; nothing without a connection.
    virtual void Subscribe(const std::string& aChannel, const std::string& aGuid) = 0;

    TqvtWSConnectEvent OnConnect;
    TqvtWSDisconnectEvent OnDisconnect;
    TPellumoFileEvent OnFileReceived;
    /// The first message of an incoming transfer arrived, before any of its
    /// fragments (the window's own report; the library raises no event).
    TPellumoFileEvent OnFileReceivedFirst;
    TPellumoFileErrorEvent OnFileReceivedError;
    TPellumoFileFragmentEvent OnFileReceivedFragment;
    TPellumoFileFragmentRequestEvent OnFileSentFragmentRequest;
    TPellumoFileEvent OnFileSentAcknowledgment;
    TPellumoFileEvent OnFileSent;
    TPellumoFileErrorEvent OnFileSentError;
    /// The server confirmed a subscription.
    TqvtWSSubscriptionEvent OnSubscription;
    TPellumoFailureEvent OnFailure;
};

/**
 * A WebSocket client to 127.0.0.1:8750 with a Files client on it, set up as
 * the window needs them; the Files client's events are forwarded to the
 * returned object's. Destroying it disconnects first (no events after that),
 * then frees the Files client, then the client.
 */
[[nodiscard]] std::unique_ptr<TPellumoFiles> MakePellumoFiles();

}  // namespace qvt
