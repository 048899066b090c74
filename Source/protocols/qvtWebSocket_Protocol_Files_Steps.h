// What the Files server and client components share: their options, file
// events and open transfers, and the steps of a transfer as virtual
// operations that a descendant may override. Each step's own version runs
// the transfer logic (qvtWebSocket_Protocol_Files_Transfer), which calls every
// step through the component, so an override runs in the step's place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/codec/qvtBase_Helpers.h"
#include "core/qvtBase_Timer.h"
#include "protocols/qvtWebSocket_Protocol_Files_Transfer.h"

namespace qvt {

/**
 * The shared part of the Files server (`TBase` the subscription server base)
 * and client (the subscription client base). `TOptions` holds the shared
 * options and `QoS`. Component locks: 0 guards the sent transfers, 1 the
 * resend list, 2 the received transfers.
 */
template <class TBase, class TOptions>
class TqvtWSProtocol_Files_Base : public TBase,
                                  public TqvtWSFilesEvents,
                                  public detail::TFilesTransferSteps {
public:
    [[nodiscard]] TOptions& Files() { return FFiles; }
    /// Copies the values in.
    void SetFiles(const TOptions& value) { FFiles = value; }

    /// Open transfers and kept messages, for the application's display.
    [[nodiscard]] std::size_t ReceivedTransfers() const { return FTransfer.ReceivedTransfers(); }
    [[nodiscard]] std::size_t SentTransfers() const { return FTransfer.SentTransfers(); }
    [[nodiscard]] std::size_t QueuedMessages() const { return FTransfer.QueuedMessages(); }
    /// The records of the open incoming and outgoing transfers, at the time
    /// of the call.
    [[nodiscard]] TqvtWSFileStreams FileReceivedStreams() const {
        return FTransfer.FileReceivedStreams();
    }
    [[nodiscard]] TqvtWSFileStreams FileSentStreams() const { return FTransfer.FileSentStreams(); }

    /**
     * The largest fragment a send of this component carries and a receive
     * accepts: the component's largest message (its connection's
     * `MaxMessageSize`, which both ends of a Files link set alike) less
     * `FilesHeaderReserve`. `aGuid` names the peer (the server's side; empty:
     * any peer).
     */
    [[nodiscard]] std::int64_t MaxFragmentSize(const std::string& aGuid = std::string()) const {
        return FTransfer.MaxFragmentSize(aGuid);
    }
    /**
     * The fragment size a send of a file of `aFileSize` bytes asked for with
     * `aBufferSize` uses, which its messages announce: `aBufferSize` when
     * that fits `MaxFragmentSize`, 0 (the whole file in one fragment) for a
     * buffer size of 0 and a file that fits one fragment, else
     * `MaxFragmentSize`. For a window that shows the value it will use; pass
     * the largest file size when the file is not chosen yet.
     */
    [[nodiscard]] std::int32_t EffectiveBufferSize(std::int32_t aBufferSize, std::int64_t aFileSize,
                                                   const std::string& aGuid = std::string()) const {
        return FTransfer.EffectiveBufferSize(aGuid, aBufferSize, aFileSize);
    }

    // --- Open transfers, by the peer's GUID and the FileId --------------------

    /// The record of an open receive, or null.
    [[nodiscard]] virtual std::shared_ptr<TqvtWSFileStream> GetReceivedStream(
        const std::string& aGuid, const std::string& aId) {
        return FTransfer.GetReceivedStream(aGuid, aId);
    }
    /// Closes an open receive as a disconnect does: a level-2 partial file
    /// stays for a later transfer to resume, one of level 0 or 1 goes.
    virtual void DeleteReceivedStream(const std::string& aGuid, const std::string& aId) {
        FTransfer.DeleteReceivedStream(aGuid, aId);
    }
    [[nodiscard]] virtual std::shared_ptr<TqvtWSFileStream> GetSentStream(const std::string& aGuid,
                                                                          const std::string& aId) {
        return FTransfer.GetSentStream(aGuid, aId);
    }
    virtual void DeleteSentStream(const std::string& aGuid, const std::string& aId) {
        FTransfer.DeleteSentStream(aGuid, aId);
    }

    // --- Steps (the transfer logic calls each through here) -------------------

    /// A header-only binary message: the ten-digit length and `aText`.
    bool DoWriteMessageFile(const std::string& aGuid, const std::string& aText) override {
        std::string message;
        WriteStreamTextHeader(aText, message);
        return this->DoWriteStream(aGuid, message);
    }
    void DoReceiveFile(TqvtWSConnection* aConnection, const std::string& aGuid,
                       TqvtWSMessageFile& aMessage, std::string_view aData) override {
        FTransfer.ReceiveFile(aConnection, aGuid, aMessage, aData);
    }
    void DoSendAcknowledgment(const std::string& aGuid,
                              const TqvtWSMessageFile& aMessage) override {
        FTransfer.SendAcknowledgment(aGuid, aMessage);
    }
    void DoRequestFileFragment(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                               std::int64_t aPosition) override {
        FTransfer.RequestFileFragment(aGuid, aMessage, aPosition);
    }
    void DoServeFileRequest(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                            std::int64_t aResendStart) override {
        FTransfer.ServeFileRequest(aGuid, aMessage, aResendStart);
    }
    void DoQueueQoSMessage(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                           std::int64_t aFragmentStart) override {
        FTransfer.QueueQoSMessage(aGuid, aMessage, aFragmentStart);
    }
    void DoSendFileReceived(const std::string& aGuid, const TqvtWSMessageFile& aMessage) override {
        FTransfer.SendFileReceived(aGuid, aMessage);
    }
    void DoSendFileSentError(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                             const std::string& aError) override {
        FTransfer.SendFileSentError(aGuid, aMessage, aError);
    }
    void DoSendFileReceivedError(const std::string& aGuid, const TqvtWSMessageFile& aMessage,
                                 const std::string& aError) override {
        FTransfer.SendFileReceivedError(aGuid, aMessage, aError);
    }
    void DoDeleteFile(const std::string& aFileName) override {
        detail::TFilesTransfer::DeleteFile(aFileName);
    }
    bool DoSendFirstMessage(const std::string& aGuid, TqvtWSMessageFile& aMessage) override {
        return FTransfer.SendFirstMessage(aGuid, aMessage);
    }
    void DoSendFragments(const std::string& aGuid, TqvtFileStream& aStream, std::int64_t aFileSize,
                         std::int32_t aSize, TqvtWSMessageFile& aMessage) override {
        FTransfer.SendFragments(aGuid, aStream, aFileSize, aSize, aMessage);
    }
    void DoBuildFragmentFrame(TqvtWSMessageFile& aMessage, TwsStreaming aStreaming,
                              std::int64_t aPosition, bool aResend) override {
        detail::TFilesTransfer::BuildFragmentFrame(aMessage, aStreaming, aPosition, aResend);
    }
    /// Pushes the whole file to `aGuid` inside the call (levels 0 and 1).
    virtual void DoSendFileQoS01(const std::string& aGuid, const std::string& aFileName,
                                 std::int32_t aSize, TwsQoS aQoS, const std::string& aData,
                                 const std::string& aFileId) {
        FTransfer.SendFileQoS01(aGuid, aFileName, aSize, aQoS, aData, aFileId);
    }
    /// Sends the first message of a level-2 send and keeps the file open.
    void DoSendFileQoS2(const std::string& aGuid, const std::string& aFileName, std::int32_t aSize,
                        const std::string& aData, const std::string& aChannel,
                        const std::string& aFileId) override {
        FTransfer.SendFileQoS2(aGuid, aFileName, aSize, aData, aChannel, aFileId);
    }

    // --- Resend timer (level 2) ---------------------------------------------------

    /// Creates the timer once and enables it: every `QoS.Interval` seconds,
    /// not for an interval of 0 or less, not while `QoSTimerMayStart` says no.
    virtual void StartQoSTimer() {
        // A timer without a countdown would tick without pause.
        if (!QoSTimerMayStart() || FFiles.QoS.Interval <= 0) return;
        std::lock_guard guard(FTimerLock);
        if (!FQoSTimer) {
            FQoSTimer = std::make_unique<TqvtTimer>();
            PrepareQoSTimer(*FQoSTimer);
            const std::int64_t milliseconds = std::int64_t{FFiles.QoS.Interval} * 1000;
            FQoSTimer->SetInterval(static_cast<std::int32_t>(
                std::min<std::int64_t>(milliseconds, std::numeric_limits<std::int32_t>::max())));
            FQoSTimer->OnTimer = [this](TqvtTimer* timer) { OnQoSTimerEvent(timer); };
            FQoSTimer->OnException = [this](TqvtTimer* timer, const std::exception& e) {
                OnQoSTimerExceptionEvent(timer, e);
            };
        }
        FQoSTimer->SetEnabled(true);
    }
    virtual void StopQoSTimer() {
        std::unique_ptr<TqvtTimer> timer;
        {
            std::lock_guard guard(FTimerLock);
            timer = std::move(FQoSTimer);
        }
        if (timer) timer->SetEnabled(false);
        // Destroyed here, outside the lock: it waits for a tick still running.
    }
    /// One resend pass.
    virtual void DoQoSTimer() { FTransfer.DoQoSTimer(); }
    /// The timer's tick: `DoQoSTimer`.
    virtual void OnQoSTimerEvent(TqvtTimer* /*aTimer*/) { DoQoSTimer(); }
    /// A tick that failed: the component's exception event.
    virtual void OnQoSTimerExceptionEvent(TqvtTimer* aTimer, const std::exception& e) = 0;

    // --- Event raisers (each fires its event when assigned) -------------------

    virtual void DoFileBeforeSent(const TqvtWSMessageFile& aMessage) {
        if (OnFileBeforeSent) OnFileBeforeSent(aMessage);
    }
    virtual void DoFileSentFragmentRequest(const TqvtWSMessageFile& aMessage, bool& Cancel) {
        if (OnFileSentFragmentRequest) OnFileSentFragmentRequest(aMessage, Cancel);
    }
    virtual void DoFileSentAcknowledgment(TqvtWSConnection* Connection,
                                          const TqvtWSMessageFile& aMessage) {
        if (OnFileSentAcknowledgment) OnFileSentAcknowledgment(Connection, aMessage);
    }
    virtual void DoFileSent(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage) {
        if (OnFileSent) OnFileSent(Connection, aMessage);
    }
    virtual void DoFileSentError(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage,
                                 const std::string& Error) {
        if (OnFileSentError) OnFileSentError(Connection, aMessage, Error);
    }
    virtual void DoFileReceivedAuthorization(TqvtWSConnection* Connection,
                                             const TqvtWSMessageFile& aMessage,
                                             std::string& aFileName, bool& Accept) {
        if (OnFileReceivedAuthorization) {
            OnFileReceivedAuthorization(Connection, aMessage, aFileName, Accept);
        }
    }
    virtual void DoFileReceivedFragment(TqvtWSConnection* Connection,
                                        const TqvtWSMessageFile& aMessage, bool& Cancel) {
        if (OnFileReceivedFragment) OnFileReceivedFragment(Connection, aMessage, Cancel);
    }
    virtual void DoFileReceived(TqvtWSConnection* Connection, const TqvtWSMessageFile& aMessage) {
        if (OnFileReceived) OnFileReceived(Connection, aMessage);
    }
    virtual void DoFileReceivedError(TqvtWSConnection* Connection,
                                     const TqvtWSMessageFile& aMessage, const std::string& Error) {
        if (OnFileReceivedError) OnFileReceivedError(Connection, aMessage, Error);
    }

protected:
    explicit TqvtWSProtocol_Files_Base(const std::string& aProtocol)
        : TBase(aProtocol),
          FTransfer(FFiles, FFiles.QoS, this->CS(SentLock), this->CS(QoSLock),
                    this->CS(ReceivedLock)) {
        FTransfer.Steps = this;
        detail::ForwardFilesEvents(FTransfer, *this);
    }
    /// For the destructor of the component: from then on the transfer logic
    /// runs its own steps, none of a part already destroyed.
    void DetachSteps() { FTransfer.Steps = nullptr; }

    /// Whether the resend timer may start now.
    [[nodiscard]] virtual bool QoSTimerMayStart() = 0;
    /// Gives a new resend timer the notify mode of the component it serves.
    virtual void PrepareQoSTimer(TqvtTimer& aTimer) = 0;
    /// Whether the resend timer exists and is enabled.
    [[nodiscard]] bool QoSTimerRunning() {
        std::lock_guard guard(FTimerLock);
        return FQoSTimer && FQoSTimer->Enabled();
    }

    // The component locks the transfer logic's three lists are held under.
    static constexpr std::size_t SentLock = 0;
    static constexpr std::size_t QoSLock = 1;
    static constexpr std::size_t ReceivedLock = 2;
    TOptions FFiles;
    detail::TFilesTransfer FTransfer;

private:
    std::mutex FTimerLock;  // guards FQoSTimer
    std::unique_ptr<TqvtTimer> FQoSTimer;
};

}  // namespace qvt
