// The transfer logic of the Files subprotocol on the server side: messages in,
// messages out through callbacks, files on disk, and a resend pass driven from
// outside. It opens no socket and runs no timer; the protocol component binds
// it to a server and a timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_ProtocolTokens.h"
#include "core/qvtBase_Classes.h"
#include "protocols/qvtWebSocket_Protocol_Files_Message.h"

namespace qvt {

class TqvtWSConnection;

/// Appended to a received file's name while it is incomplete; the file gets
/// its own name only once whole.
inline constexpr char FilesPartialSuffix[] = ".qvtpart";

// File events of the Files protocol. A message handed to an event is valid
// only during the call.
using TqvtWSFileBeforeEvent = std::function<void(const TqvtWSMessageFile& aMessage)>;
using TqvtWSFileFragmentRequestEvent =
    std::function<void(const TqvtWSMessageFile& aMessage, bool& Cancel)>;
using TqvtWSFileEvent =
    std::function<void(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage)>;
using TqvtWSFileErrorEvent = std::function<void(
    TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage, const std::string& Error)>;
using TqvtWSFileAuthorizationEvent =
    std::function<void(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage,
                       std::string& aFileName, bool& Accept)>;
using TqvtWSFileFragmentEvent = std::function<void(
    TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage, bool& Cancel)>;

/// The nine file events, as the Files components and their transfer logic
/// carry them.
struct TqvtWSFilesEvents {
    TqvtWSFileBeforeEvent OnFileBeforeSent;
    TqvtWSFileFragmentRequestEvent OnFileSentFragmentRequest;
    TqvtWSFileEvent OnFileSentAcknowledgment;
    TqvtWSFileEvent OnFileSent;
    TqvtWSFileErrorEvent OnFileSentError;
    TqvtWSFileAuthorizationEvent OnFileReceivedAuthorization;
    TqvtWSFileFragmentEvent OnFileReceivedFragment;
    TqvtWSFileEvent OnFileReceived;
    TqvtWSFileErrorEvent OnFileReceivedError;
};

using TqvtWSFilesServerQoS_Options = TqvtWSFilesQoS_Options;

/// Options of the server side: the shared ones and the resend settings.
class TqvtWSFilesServer_Options : public TqvtWSFiles_Options {
public:
    TqvtWSFilesServerQoS_Options QoS;
};

namespace detail {

/**
 * What the transfer logic needs from its host. Every callback may be empty:
 * sends then go nowhere, the peer counts as connected, no broadcast target
 * exists and the clock is the system clock.
 */
struct TFilesTransferPorts {
    /// Writes one binary message to the connection with that GUID; false
    /// when it is no longer there.
    std::function<bool(const std::string& aGuid, const std::string& aMessage)> Send;
    /// Writes one binary message to every subscriber of `aChannel` (as the
    /// application named it; empty: every connection of the protocol).
    std::function<void(const std::string& aMessage, const std::string& aChannel,
                       const std::string& aExclude, const std::string& aInclude)>
        Broadcast;
    /// GUIDs of the connections a level-2 broadcast goes to (unqualified channel).
    std::function<std::vector<std::string>(const std::string& aChannel, const std::string& aExclude,
                                           const std::string& aInclude)>
        BroadcastTargets;
    /// Whether the connection with that GUID is still there.
    std::function<bool(const std::string& aGuid)> IsConnected;
    /// The largest message this side accepts from `aGuid` (empty: from any
    /// peer); 0 or no callback: `DefaultMaxMessageSize`.
    std::function<std::uint64_t(const std::string& aGuid)> MaxMessageSize;
    /// A level-2 broadcast could not start for one target.
    std::function<void(const std::string& aGuid, const std::exception& e)> ReportTargetError;
    std::function<TqvtFilesDateTime()> Now;
};

/// The fragment start of a message that is not a kept data fragment: a
/// request to serve, or a message to send again as it stands.
inline constexpr std::int64_t NoFragmentStart = -1;

/**
 * The steps of the transfer logic that its owner may take over (the Files
 * server and client components, whose descendants override them). When an
 * owner is set, every step goes to it; the owner's own version of a step
 * runs the transfer logic's method of the same meaning (`ReceiveFile` for
 * `DoReceiveFile`, ...). Messages handed to a step are valid during the call.
 */
class TFilesTransferSteps {
public:
    virtual ~TFilesTransferSteps() = default;
    /// One binary message with payload to `aGuid`; false when it is gone.
    virtual bool DoWriteStream(const std::string& aGuid, const std::string& aMessage) = 0;
    /// A header-only message: `aText` is the header text, without its length.
    virtual bool DoWriteMessageFile(const std::string& aGuid, const std::string& aText) = 0;
    /// A level-0/1 message to the subscribers of `aChannel` (unqualified).
    virtual void DoBroadcastStream(const std::string& aMessage, const std::string& aChannel,
                                   const std::string& aExclude, const std::string& aInclude) = 0;
    virtual void DoReceiveFile(TqvtWSConnection* aConnection, const std::string& aGuid,
                               TqvtWSMessageFile& aMessage, std::string_view aData) = 0;
    virtual void DoSendAcknowledgment(const std::string& aGuid,
                                      const TqvtWSMessageFile& aMessage) = 0;
    virtual void DoRequestFileFragment(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                                       std::int64_t aPosition) = 0;
    /// `aResendStart` < 0 (`NoFragmentStart`): a request; else the kept
    /// fragment that started there.
    virtual void DoServeFileRequest(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                                    std::int64_t aResendStart) = 0;
    virtual void DoQueueQoSMessage(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                                   std::int64_t aFragmentStart) = 0;
    virtual void DoSendFileReceived(const std::string& aGuid,
                                    const TqvtWSMessageFile& aMessage) = 0;
    virtual void DoSendFileSentError(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                                     const std::string& aError) = 0;
    virtual void DoSendFileReceivedError(const std::string& aGuid,
                                         const TqvtWSMessageFile& aMessage,
                                         const std::string& aError) = 0;
    /// Deletes a partial file this side wrote.
    virtual void DoDeleteFile(const std::string& aFileName) = 0;
    /// The first message of a send to one peer: the before-sent event, kept
    /// for resending at level 2, written; false when the peer has gone.
    virtual bool DoSendFirstMessage(const std::string& aGuid, TqvtWSMessageFile& aMessage) = 0;
    /// Levels 0 and 1: every fragment of the open file `aStream` of
    /// `aFileSize` bytes, in fragments of `aSize` (0: at once), at once.
    virtual void DoSendFragments(const std::string& aGuid, TqvtFileStream& aStream,
                                 std::int64_t aFileSize, std::int32_t aSize,
                                 TqvtWSMessageFile& aMessage) = 0;
    /// Makes `aMessage` the header of a data fragment that ends at
    /// `aPosition`: a new `Id` unless it is a resend.
    virtual void DoBuildFragmentFrame(TqvtWSMessageFile& aMessage, TwsStreaming aStreaming,
                                      std::int64_t aPosition, bool aResend) = 0;
    virtual void DoSendFileQoS2(const std::string& aGuid, const std::string& aFileName,
                                std::int32_t aSize, const std::string& aData,
                                const std::string& aChannel, const std::string& aFileId) = 0;
};

/**
 * Sends and receives files at the three levels. Open transfers are keyed by
 * the peer's GUID and the `FileId` together. Three locks guard the lists:
 * `sentLock` the sent transfers, `qosLock` the resend list, `receivedLock`
 * the received transfers; each is held only for the list operation, never
 * while a callback or an event runs. Messages of one connection are expected
 * one at a time; different connections, `SendFile` and the resend pass may
 * run in parallel. Options are read as they are when a step runs; set them
 * before transfers start.
 *
 * Receiving: a name that is not a plain file name, or that ends with
 * `FilesPartialSuffix`, is rejected. A file is written under its name plus
 * `FilesPartialSuffix` and takes its name only once its last fragment is
 * stored with the announced size; a file already there under that name is
 * never touched: the new one is saved as "name (1).ext", "name (2).ext", ...
 * (the first free). Level 2 resumes only from such a partial file. A data
 * fragment must start at the bytes already on disk and end within the
 * announced size, else the transfer fails (at level 2 the answer to a
 * request sent again, a copy of a fragment just stored, is dropped). A
 * failure deletes only the transfer's own partial file and is told to the
 * sender at every level. At most `MaxOpenTransfers` receives are open per
 * connection; a first message beyond them is refused. Sending at level 2: the
 * file stays open until the receiver confirms it, so any kept fragment,
 * the last included, can be sent again with its own bytes.
 */
class TFilesTransfer : public TqvtWSFilesEvents {
public:
    TFilesTransfer(TqvtWSFilesServer_Options& options, TqvtCriticalSection& sentLock,
                   TqvtCriticalSection& qosLock, TqvtCriticalSection& receivedLock);
    /// For a side whose options keep the resend settings apart (the client).
    TFilesTransfer(TqvtWSFiles_Options& options, TqvtWSFilesQoS_Options& qos,
                   TqvtCriticalSection& sentLock, TqvtCriticalSection& qosLock,
                   TqvtCriticalSection& receivedLock);
    ~TFilesTransfer();
    TFilesTransfer(const TFilesTransfer&) = delete;
    TFilesTransfer& operator=(const TFilesTransfer&) = delete;

    /// The most level-2 messages kept for resending per connection: a
    /// transfer keeps one or two at a time, so only a peer that never
    /// acknowledges reaches it (its oldest then goes).
    static constexpr std::size_t MaxQueuedPerConnection = 1024;

    /// Assign before the first message; not changed while transfers run.
    TFilesTransferPorts Ports;
    /// The owner that takes the steps over; null: this object's own steps.
    /// Set before the first message; cleared when the owner goes.
    std::atomic<TFilesTransferSteps*> Steps{nullptr};
    /// Requests, and notices other than acknowledgments, go out under a new
    /// `Id` (the client side); else they echo the message's `Id`.
    bool NewNoticeIds = false;
    /// A request is acknowledged before it is served (the client side, whose
    /// peer sends an unacknowledged request again).
    bool AcknowledgeRequests = false;
    /// `Streaming` of the first message of a send to one peer: the server
    /// says "stmFirst", the client "stmNone"; receivers take either.
    TwsStreaming FirstStreaming = stmFirst;

    /**
     * One binary Files message from the connection `aGuid` (`aConnection`
     * is only handed to the events). A bad header throws (`TqvtWSException`
     * "Error decoding message.", `EConvertError`, `EReadError`); failures of
     * a transfer are reported to the events and the peer and not thrown. An
     * exception from a handler of a step that has succeeded (`OnFileReceived`,
     * `OnFileSent`, ...) passes to the caller.
     */
    void ReadBinary(TqvtWSConnection* aConnection, const std::string& aGuid,
                    const std::string& aData);

    // Fragment sizes. No Files message tells a sender what its receiver
    // accepts before a push, so a send keeps every message within what this
    // side accepts (`Ports.MaxMessageSize`): the two ends of a Files link are
    // set alike (the two programs share one value). A receiver refuses, at
    // the first message, a level-0/1 send whose fragments would exceed what
    // it accepts (`MsgFragmentTooLarge`, told to the sender), and at level 2
    // asks for fragments no larger than that.

    /// The largest fragment sent to or accepted from `aGuid` (empty: any
    /// peer), for a header within `FilesHeaderReserve`.
    [[nodiscard]] std::int64_t MaxFragmentSize(const std::string& aGuid) const;
    /// The fragment size a send of `aFileSize` bytes to `aGuid` uses and
    /// announces when asked for `aBufferSize` (`FilesEffectiveBufferSize`).
    [[nodiscard]] std::int32_t EffectiveBufferSize(const std::string& aGuid,
                                                   std::int32_t aBufferSize,
                                                   std::int64_t aFileSize) const;

    /**
     * Sends the file at `aFileName` to `aGuid` in fragments of `aSize` bytes
     * (0 or less: the whole file at once; held to `EffectiveBufferSize`).
     * Levels 0 and 1 push every fragment
     * inside the call; level 2 sends the first message and serves the
     * receiver's requests later. Throws when the file cannot be opened, a
     * level-2 transfer of that GUID and `FileId` is still open, or a level-2
     * first message finds the connection gone ("Connection closed"; nothing
     * of the transfer is kept).
     */
    void SendFile(const std::string& aGuid, const std::string& aFileName, std::int32_t aSize,
                  TwsQoS aQoS, const std::string& aData, const std::string& aFileId);
    /**
     * Levels 0 and 1: one run of messages to the channel's subscribers.
     * Level 2: a separate level-2 send to each target; a target that fails
     * goes to `ReportTargetError` and the next follows.
     */
    void BroadcastFile(const std::string& aFileName, std::int32_t aSize, const std::string& aData,
                       TwsQoS aQoS, const std::string& aChannel, const std::string& aExclude,
                       const std::string& aInclude, const std::string& aFileId);

    // The steps themselves, as `SendFile`, `BroadcastFile` and `ReadBinary`
    // run them (each through `Steps` when set, else through this object's
    // own steps, which call these).
    void SendFileQoS01(const std::string& aGuid, const std::string& aFileName, std::int32_t aSize,
                       TwsQoS aQoS, const std::string& aData, const std::string& aFileId);
    void SendFileQoS2(const std::string& aGuid, const std::string& aFileName, std::int32_t aSize,
                      const std::string& aData, const std::string& aChannel,
                      const std::string& aFileId);
    void BroadcastFileQoS01(const std::string& aFileName, std::int32_t aSize,
                            const std::string& aData, TwsQoS aQoS, const std::string& aChannel,
                            const std::string& aExclude, const std::string& aInclude,
                            const std::string& aFileId);
    void BroadcastFileQoS2(const std::string& aFileName, std::int32_t aSize,
                           const std::string& aData, const std::string& aChannel,
                           const std::string& aExclude, const std::string& aInclude,
                           const std::string& aFileId);
    /// Stores a "qvt@file" message of `aGuid` (`header` may be changed).
    void ReceiveFile(TqvtWSConnection* aConnection, const std::string& aGuid,
                     TqvtWSMessageFile& header, std::string_view payload);
    /// At levels 1 and 2: the header back as "qvt@acknowledgment".
    void SendAcknowledgment(const std::string& aGuid, const TqvtWSMessageFile& header) const;
    /// Level 2: asks the sender for the fragment that starts at `position`.
    void RequestFileFragment(const std::string& aGuid, const TqvtWSMessageFile& header,
                             std::int64_t position);
    /// Serves a fragment of an open level-2 send: the one a request asks for,
    /// or (`resendStart` >= 0) the kept fragment that started there.
    void ServeFileRequest(const std::string& aGuid, const TqvtWSMessageFile& request,
                          std::int64_t resendStart);
    /// Keeps a level-2 message for resending (`fragmentStart` >= 0: a data
    /// fragment, sent again with its bytes from there).
    void QueueQoSMessage(const std::string& aGuid, const TqvtWSMessageFile& header,
                         std::int64_t fragmentStart);
    /// At levels 1 and 2: "qvt@file_received".
    void SendFileReceived(const std::string& aGuid, const TqvtWSMessageFile& header) const;
    /// "qvt@file_sent_error" with the error, at every level.
    void SendFileSentError(const std::string& aGuid, const TqvtWSMessageFile& header,
                           const std::string& text) const;
    /// "qvt@file_received_error" with the error.
    void SendFileReceivedError(const std::string& aGuid, const TqvtWSMessageFile& header,
                               const std::string& text) const;
    static void DeleteFile(const std::string& aFileName);
    bool SendFirstMessage(const std::string& aGuid, TqvtWSMessageFile& header);
    void SendFragments(const std::string& aGuid, TqvtFileStream& stream, std::int64_t size,
                       std::int32_t aSize, TqvtWSMessageFile& header);
    /// "qvt@file", `streaming`, `FilePosition` := `position`, a new `Id`
    /// unless `resend`.
    static void BuildFragmentFrame(TqvtWSMessageFile& header, TwsStreaming streaming,
                                   std::int64_t position, bool resend);

    /// Snapshots of the open transfers' records (file, peer, `FileId`), for
    /// display; the files stay this object's to write and close.
    [[nodiscard]] TqvtWSFileStreams FileReceivedStreams() const;
    [[nodiscard]] TqvtWSFileStreams FileSentStreams() const;
    /// The record of an open transfer of `aGuid`, or null.
    [[nodiscard]] std::shared_ptr<TqvtWSFileStream> GetReceivedStream(
        const std::string& aGuid, const std::string& aFileId) const;
    [[nodiscard]] std::shared_ptr<TqvtWSFileStream> GetSentStream(const std::string& aGuid,
                                                                  const std::string& aFileId) const;
    /// Closes an open transfer as a disconnect does (a level-2 receive keeps
    /// its partial file for a later resume).
    void DeleteReceivedStream(const std::string& aGuid, const std::string& aFileId);
    void DeleteSentStream(const std::string& aGuid, const std::string& aFileId);

    /**
     * The resend pass: drops kept messages of connections that have gone,
     * then sends again every kept message older than `QoS.Timeout` seconds
     * (a data fragment with the bytes it first carried). Items stay until
     * acknowledged, so an overdue one goes out at every pass.
     */
    void DoQoSTimer();

    /// The connection has gone: its transfers are closed by the clear options
    /// (partial files stay on disk) and its kept messages dropped.
    void Disconnect(const std::string& aGuid);
    /// Closes every transfer and drops every kept message.
    void Clear();

    [[nodiscard]] std::size_t ReceivedTransfers() const;
    [[nodiscard]] std::size_t SentTransfers() const;
    [[nodiscard]] std::size_t QueuedMessages() const;

private:
    /// The steps run when no owner takes them over: each is this object's
    /// method of the same meaning; messages go out through `Ports`.
    class TOwnSteps final : public TFilesTransferSteps {
    public:
        explicit TOwnSteps(TFilesTransfer& transfer) : FTransfer(transfer) {}
        bool DoWriteStream(const std::string& aGuid, const std::string& aMessage) override;
        bool DoWriteMessageFile(const std::string& aGuid, const std::string& aText) override;
        void DoBroadcastStream(const std::string& aMessage, const std::string& aChannel,
                               const std::string& aExclude, const std::string& aInclude) override;
        void DoReceiveFile(TqvtWSConnection* aConnection, const std::string& aGuid,
                           TqvtWSMessageFile& aMessage, std::string_view aData) override;
        void DoSendAcknowledgment(const std::string& aGuid,
                                  const TqvtWSMessageFile& aMessage) override;
        void DoRequestFileFragment(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                                   std::int64_t aPosition) override;
        void DoServeFileRequest(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                                std::int64_t aResendStart) override;
        void DoQueueQoSMessage(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                               std::int64_t aFragmentStart) override;
        void DoSendFileReceived(const std::string& aGuid,
                                const TqvtWSMessageFile& aMessage) override;
        void DoSendFileSentError(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                                 const std::string& aError) override;
        void DoSendFileReceivedError(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                                     const std::string& aError) override;
        void DoDeleteFile(const std::string& aFileName) override;
        bool DoSendFirstMessage(const std::string& aGuid, TqvtWSMessageFile& aMessage) override;
        void DoSendFragments(const std::string& aGuid, TqvtFileStream& aStream,
                             std::int64_t aFileSize, std::int32_t aSize,
                             TqvtWSMessageFile& aMessage) override;
        void DoBuildFragmentFrame(TqvtWSMessageFile& aMessage, TwsStreaming aStreaming,
                                  std::int64_t aPosition, bool aResend) override;
        void DoSendFileQoS2(const std::string& aGuid, const std::string& aFileName,
                            std::int32_t aSize, const std::string& aData,
                            const std::string& aChannel, const std::string& aFileId) override;

    private:
        TFilesTransfer& FTransfer;
    };

    struct TTransfer;
    using TTransferPtr = std::shared_ptr<TTransfer>;
    using TTransfers = std::vector<TTransferPtr>;
    struct TQueued;

    [[nodiscard]] TqvtFilesDateTime Now() const;
    [[nodiscard]] std::uint64_t MaxMessageSize(const std::string& aGuid) const;
    /// Sets the first message's `BufferSize` to the size the send uses.
    void FitBufferSize(const std::string& aGuid, TqvtWSMessageFile& header) const;
    bool Send(const std::string& aGuid, const std::string& aMessage) const;
    bool SendHeader(const std::string& aGuid, const TqvtWSMessageFile& header) const;
    /// The owner's steps, or this object's own when no owner is set.
    [[nodiscard]] TFilesTransferSteps& Step() const;
    /// A header-only notice with `method` (and `text`) to `aGuid`.
    void SendNotice(const std::string& aGuid, const TqvtWSMessageFile& header, const char* method,
                    const std::string& text = std::string()) const;

    [[nodiscard]] TTransferPtr Find(const TTransfers& list, TqvtCriticalSection& lock,
                                    const std::string& aGuid, const std::string& aFileId) const;
    TTransferPtr Take(TTransfers& list, TqvtCriticalSection& lock, const std::string& aGuid,
                      const std::string& aFileId);

    void OpenReceivedTransfer(TqvtWSConnection* aConnection, const std::string& aGuid,
                              TqvtWSMessageFile& header, TwsQoS level, TTransferPtr& transfer);
    /// Appends a data fragment that continues the bytes on disk; false for
    /// one dropped (a copy, or the transfer closed meanwhile); throws for
    /// one out of place.
    bool StoreFragment(TqvtWSConnection* aConnection, const std::string& aGuid, TTransfer& transfer,
                       TqvtWSMessageFile& header, std::string_view payload);
    /// The first free name from `requested` on; the caller holds `FReceivedLock`.
    [[nodiscard]] std::string ChooseTarget(const std::string& requested) const;
    /// Gives the whole partial file its name (the next free one should the
    /// chosen one have been taken meanwhile) and returns it.
    std::string PublishReceivedFile(TTransfer& transfer);
    /// Deletes the partial file, when this transfer opened it.
    void DiscardPartialFile(TTransfer& transfer);
    /// Closes the files of transfers taken out of their list.
    void CloseTransfers(const TTransfers& closed);
    void FileReceivedError(TqvtWSConnection* aConnection, const std::string& aGuid,
                           const TqvtWSMessageFile& header);

    /// The first message and every fragment go to `deliver`; false stops the send.
    /// The header of a first message.
    [[nodiscard]] static TqvtWSMessageFile FirstHeader(const std::string& aFileName,
                                                       std::int64_t size, std::int32_t aSize,
                                                       TwsQoS aQoS, const std::string& aData,
                                                       const std::string& aFileId,
                                                       const std::string& aChannel,
                                                       TwsStreaming streaming);
    /// Levels 0 and 1: the whole file to `aGuid` (or, `broadcast`, to
    /// `deliver`); a send to one peer runs its steps.
    void PushFile(const std::string& aGuid, const std::string& aFileName, std::int32_t aSize,
                  TwsQoS aQoS, const std::string& aData, const std::string& aFileId,
                  const std::string& aChannel, bool broadcast,
                  const std::function<bool(const std::string&)>& deliver);
    /// Every fragment to `deliver`; false stops it.
    void PushFragments(TqvtFileStream& stream, std::int64_t size, std::int32_t aSize,
                       TqvtWSMessageFile& header,
                       const std::function<bool(const std::string&)>& deliver);
    void FileSent(TqvtWSConnection* aConnection, const std::string& aGuid,
                  const TqvtWSMessageFile& header, bool failed);

    /// Drops kept messages of `aGuid` that `match` selects.
    void Unqueue(const std::string& aGuid,
                 const std::function<bool(const TqvtWSMessageFile&)>& match);
    /// Drops this side's kept requests of a receive (a peer may use the same
    /// FileId for a file it sends and one it receives).
    void UnqueueRequests(const std::string& aGuid, const std::string& aFileId);
    /// Drops this side's kept first messages and fragments of a send.
    void UnqueueSends(const std::string& aGuid, const std::string& aFileId);

    TqvtWSFiles_Options& FOptions;
    TqvtWSFilesQoS_Options& FQoS;
    TqvtCriticalSection& FSentLock;      // FSent
    TqvtCriticalSection& FQoSLock;       // FQueue
    TqvtCriticalSection& FReceivedLock;  // FReceived
    TTransfers FSent;
    TTransfers FReceived;
    std::vector<std::shared_ptr<TQueued>> FQueue;  // in the order they were kept
    // Mutable: the const senders write through it as through an owner's steps.
    mutable TOwnSteps FOwnSteps{*this};
};

/**
 * Hands the engine's file events on to `owner`'s event raisers (`DoFileSent`
 * for `OnFileSent`, ...), which a descendant of the owner may override.
 * `owner` must outlive `transfer`'s use of them.
 */
template <class TOwner>
void ForwardFilesEvents(TFilesTransfer& transfer, TOwner& owner) {
    transfer.OnFileBeforeSent = [&owner](const TqvtWSMessageFile& m) { owner.DoFileBeforeSent(m); };
    transfer.OnFileSentFragmentRequest = [&owner](const TqvtWSMessageFile& m, bool& cancel) {
        owner.DoFileSentFragmentRequest(m, cancel);
    };
    transfer.OnFileSentAcknowledgment = [&owner](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
        owner.DoFileSentAcknowledgment(c, m);
    };
    transfer.OnFileSent = [&owner](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
        owner.DoFileSent(c, m);
    };
    transfer.OnFileSentError = [&owner](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                        const std::string& error) {
        owner.DoFileSentError(c, m, error);
    };
    transfer.OnFileReceivedAuthorization = [&owner](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                                    std::string& aFileName, bool& accept) {
        owner.DoFileReceivedAuthorization(c, m, aFileName, accept);
    };
    transfer.OnFileReceivedFragment = [&owner](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                               bool& cancel) {
        owner.DoFileReceivedFragment(c, m, cancel);
    };
    transfer.OnFileReceived = [&owner](TqvtWSConnection* c, const TqvtWSMessageFile& m) {
        owner.DoFileReceived(c, m);
    };
    transfer.OnFileReceivedError = [&owner](TqvtWSConnection* c, const TqvtWSMessageFile& m,
                                            const std::string& error) {
        owner.DoFileReceivedError(c, m, error);
    };
}

}  // namespace detail
}  // namespace qvt
