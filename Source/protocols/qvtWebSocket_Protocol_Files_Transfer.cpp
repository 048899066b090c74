// The part of the Files transfer logic that receiving, sending and resending
// share: construction, sizes, writing messages and notices, reading a message
// in, the lists of open transfers and what a disconnect closes. Receiving,
// sending and resending each have a unit of their own
// (qvtWebSocket_Protocol_Files_Receive, _Send, _Resend).
#include "protocols/qvtWebSocket_Protocol_Files_Transfer.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/qvtWebSocket_Options.h"
#include "protocols/qvtWebSocket_Protocol_Files_Records.h"

namespace qvt::detail {

namespace fs = std::filesystem;

TFilesTransfer::TFilesTransfer(TqvtWSFilesServer_Options& options, TqvtCriticalSection& sentLock,
                               TqvtCriticalSection& qosLock, TqvtCriticalSection& receivedLock)
    : TFilesTransfer(options, options.QoS, sentLock, qosLock, receivedLock) {}

TFilesTransfer::TFilesTransfer(TqvtWSFiles_Options& options, TqvtWSFilesQoS_Options& qos,
                               TqvtCriticalSection& sentLock, TqvtCriticalSection& qosLock,
                               TqvtCriticalSection& receivedLock)
    : FOptions(options),
      FQoS(qos),
      FSentLock(sentLock),
      FQoSLock(qosLock),
      FReceivedLock(receivedLock) {}

TFilesTransfer::~TFilesTransfer() = default;

TqvtFilesDateTime TFilesTransfer::Now() const {
    return Ports.Now ? Ports.Now() : std::chrono::system_clock::now();
}

std::uint64_t TFilesTransfer::MaxMessageSize(const std::string& aGuid) const {
    const std::uint64_t size = Ports.MaxMessageSize ? Ports.MaxMessageSize(aGuid) : 0;
    return size > 0 ? size : qvt::DefaultMaxMessageSize;
}

std::int64_t TFilesTransfer::MaxFragmentSize(const std::string& aGuid) const {
    return FilesLargestFragment(MaxMessageSize(aGuid), TqvtWSMessageFile());
}

std::int32_t TFilesTransfer::EffectiveBufferSize(const std::string& aGuid, std::int32_t aBufferSize,
                                                 std::int64_t aFileSize) const {
    return FilesEffectiveBufferSize(aBufferSize, aFileSize, MaxFragmentSize(aGuid));
}

void TFilesTransfer::FitBufferSize(const std::string& aGuid, TqvtWSMessageFile& header) const {
    header.SetBufferSize(
        FilesEffectiveBufferSize(header.BufferSize(), header.FileSize(),
                                 FilesLargestFragment(MaxMessageSize(aGuid), header)));
}

TFilesTransferSteps& TFilesTransfer::Step() const {
    TFilesTransferSteps* owner = Steps.load();
    return owner ? *owner : FOwnSteps;
}

bool TFilesTransfer::Send(const std::string& aGuid, const std::string& aMessage) const {
    return Step().DoWriteStream(aGuid, aMessage);
}

bool TFilesTransfer::SendHeader(const std::string& aGuid, const TqvtWSMessageFile& header) const {
    return Step().DoWriteMessageFile(aGuid, header.Write());
}

void TFilesTransfer::SendNotice(const std::string& aGuid, const TqvtWSMessageFile& header,
                                const char* method, const std::string& text) const {
    TqvtWSMessageFile notice;
    notice.AssignHeader(header);
    notice.SetMethod(method);
    notice.SetText(text);
    // The acknowledgment echoes the Id it acknowledges; other notices may be
    // messages of their own.
    if (NewNoticeIds && std::string_view(method) != FilesMethodAcknowledgment) {
        notice.SetId(NewGuidText());
    }
    SendHeader(aGuid, notice);
}

// --- this object's own steps ------------------------------------------------

bool TFilesTransfer::TOwnSteps::DoWriteStream(const std::string& aGuid,
                                              const std::string& aMessage) {
    return FTransfer.Ports.Send ? FTransfer.Ports.Send(aGuid, aMessage) : false;
}

bool TFilesTransfer::TOwnSteps::DoWriteMessageFile(const std::string& aGuid,
                                                   const std::string& aText) {
    std::string message;
    WriteStreamTextHeader(aText, message);
    return DoWriteStream(aGuid, message);
}

void TFilesTransfer::TOwnSteps::DoBroadcastStream(const std::string& aMessage,
                                                  const std::string& aChannel,
                                                  const std::string& aExclude,
                                                  const std::string& aInclude) {
    if (FTransfer.Ports.Broadcast)
        FTransfer.Ports.Broadcast(aMessage, aChannel, aExclude, aInclude);
}

void TFilesTransfer::TOwnSteps::DoReceiveFile(TqvtWSConnection* aConnection,
                                              const std::string& aGuid, TqvtWSMessageFile& aMessage,
                                              std::string_view aData) {
    FTransfer.ReceiveFile(aConnection, aGuid, aMessage, aData);
}

void TFilesTransfer::TOwnSteps::DoSendAcknowledgment(const std::string& aGuid,
                                                     const TqvtWSMessageFile& aMessage) {
    FTransfer.SendAcknowledgment(aGuid, aMessage);
}

void TFilesTransfer::TOwnSteps::DoRequestFileFragment(const std::string& aGuid,
                                                      const TqvtWSMessageFile& aMessage,
                                                      std::int64_t aPosition) {
    FTransfer.RequestFileFragment(aGuid, aMessage, aPosition);
}

void TFilesTransfer::TOwnSteps::DoServeFileRequest(const std::string& aGuid,
                                                   const TqvtWSMessageFile& aMessage,
                                                   std::int64_t aResendStart) {
    FTransfer.ServeFileRequest(aGuid, aMessage, aResendStart);
}

void TFilesTransfer::TOwnSteps::DoQueueQoSMessage(const std::string& aGuid,
                                                  const TqvtWSMessageFile& aMessage,
                                                  std::int64_t aFragmentStart) {
    FTransfer.QueueQoSMessage(aGuid, aMessage, aFragmentStart);
}

void TFilesTransfer::TOwnSteps::DoSendFileReceived(const std::string& aGuid,
                                                   const TqvtWSMessageFile& aMessage) {
    FTransfer.SendFileReceived(aGuid, aMessage);
}

void TFilesTransfer::TOwnSteps::DoSendFileSentError(const std::string& aGuid,
                                                    const TqvtWSMessageFile& aMessage,
                                                    const std::string& aError) {
    FTransfer.SendFileSentError(aGuid, aMessage, aError);
}

void TFilesTransfer::TOwnSteps::DoSendFileReceivedError(const std::string& aGuid,
                                                        const TqvtWSMessageFile& aMessage,
                                                        const std::string& aError) {
    FTransfer.SendFileReceivedError(aGuid, aMessage, aError);
}

void TFilesTransfer::TOwnSteps::DoDeleteFile(const std::string& aFileName) {
    DeleteFile(aFileName);
}

bool TFilesTransfer::TOwnSteps::DoSendFirstMessage(const std::string& aGuid,
                                                   TqvtWSMessageFile& aMessage) {
    return FTransfer.SendFirstMessage(aGuid, aMessage);
}

void TFilesTransfer::TOwnSteps::DoSendFragments(const std::string& aGuid, TqvtFileStream& aStream,
                                                std::int64_t aFileSize, std::int32_t aSize,
                                                TqvtWSMessageFile& aMessage) {
    FTransfer.SendFragments(aGuid, aStream, aFileSize, aSize, aMessage);
}

void TFilesTransfer::TOwnSteps::DoBuildFragmentFrame(TqvtWSMessageFile& aMessage,
                                                     TwsStreaming aStreaming,
                                                     std::int64_t aPosition, bool aResend) {
    BuildFragmentFrame(aMessage, aStreaming, aPosition, aResend);
}

void TFilesTransfer::TOwnSteps::DoSendFileQoS2(const std::string& aGuid,
                                               const std::string& aFileName, std::int32_t aSize,
                                               const std::string& aData,
                                               const std::string& aChannel,
                                               const std::string& aFileId) {
    FTransfer.SendFileQoS2(aGuid, aFileName, aSize, aData, aChannel, aFileId);
}

// --- notices ----------------------------------------------------------------

void TFilesTransfer::SendAcknowledgment(const std::string& aGuid,
                                        const TqvtWSMessageFile& header) const {
    if (LevelOf(header) != qosLevel0) SendNotice(aGuid, header, FilesMethodAcknowledgment);
}

void TFilesTransfer::SendFileReceived(const std::string& aGuid,
                                      const TqvtWSMessageFile& header) const {
    if (LevelOf(header) != qosLevel0) SendNotice(aGuid, header, FilesMethodFileReceived);
}

void TFilesTransfer::SendFileSentError(const std::string& aGuid, const TqvtWSMessageFile& header,
                                       const std::string& text) const {
    // Told at every level: the sender learns that its file did not arrive.
    SendNotice(aGuid, header, FilesMethodFileSentError, text);
}

void TFilesTransfer::SendFileReceivedError(const std::string& aGuid,
                                           const TqvtWSMessageFile& header,
                                           const std::string& text) const {
    SendNotice(aGuid, header, FilesMethodFileReceivedError, text);
}

void TFilesTransfer::DeleteFile(const std::string& aFileName) {
    std::error_code ignored;
    fs::remove(aFileName, ignored);
}

TFilesTransfer::TTransferPtr TFilesTransfer::Find(const TTransfers& list, TqvtCriticalSection& lock,
                                                  const std::string& aGuid,
                                                  const std::string& aFileId) const {
    std::lock_guard guard(lock);
    for (const TTransferPtr& transfer : list) {
        if (transfer->Record->Guid() == aGuid && transfer->Record->Id() == aFileId) return transfer;
    }
    return nullptr;
}

TFilesTransfer::TTransferPtr TFilesTransfer::Take(TTransfers& list, TqvtCriticalSection& lock,
                                                  const std::string& aGuid,
                                                  const std::string& aFileId) {
    std::lock_guard guard(lock);
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->Record->Guid() == aGuid && (*it)->Record->Id() == aFileId) {
            TTransferPtr transfer = std::move(*it);
            list.erase(it);
            return transfer;
        }
    }
    return nullptr;
}

void TFilesTransfer::ReadBinary(TqvtWSConnection* aConnection, const std::string& aGuid,
                                const std::string& aData) {
    TqvtWSMessageFile header;
    // The payload is used where it lies: a fragment is never copied here.
    const std::size_t payloadStart = ReadFilesMessage(std::string_view(aData), header);
    header.SetConnectionId(aGuid);
    const std::string& method = header.Method();
    if (method == FilesMethodFile) {
        const std::string_view payload = std::string_view(aData).substr(payloadStart);
        Step().DoReceiveFile(aConnection, aGuid, header, payload);
    } else if (method == FilesMethodAcknowledgment) {
        if (LevelOf(header) != qosLevel0) {
            Unqueue(aGuid,
                    [&header](const TqvtWSMessageFile& kept) { return kept.Id() == header.Id(); });
        }
        if (OnFileSentAcknowledgment) OnFileSentAcknowledgment(aConnection, header);
    } else if (method == FilesMethodFileRec) {
        // A side whose peer sends a request again until acknowledged
        // acknowledges it before serving it.
        if (AcknowledgeRequests) Step().DoSendAcknowledgment(aGuid, header);
        Step().DoServeFileRequest(aGuid, header, NoFragmentStart);
    } else if (method == FilesMethodFileReceived) {
        FileSent(aConnection, aGuid, header, false);
    } else if (method == FilesMethodFileSentError) {
        FileSent(aConnection, aGuid, header, true);
    } else if (method == FilesMethodFileReceivedError) {
        FileReceivedError(aConnection, aGuid, header);
    }
}

// --- connections ----------------------------------------------------------------

void TFilesTransfer::Disconnect(const std::string& aGuid) {
    const auto takeAll = [&aGuid](TTransfers& list, TqvtCriticalSection& lock) {
        TTransfers taken;
        std::lock_guard guard(lock);
        std::erase_if(list, [&](const TTransferPtr& transfer) {
            if (transfer->Record->Guid() != aGuid) return false;
            taken.push_back(transfer);
            return true;
        });
        return taken;
    };
    TTransfers closed;
    if (FOptions.ClearReceivedStreamsOnDisconnect) closed = takeAll(FReceived, FReceivedLock);
    if (FOptions.ClearSentStreamsOnDisconnect) {
        TTransfers sent = takeAll(FSent, FSentLock);
        closed.insert(closed.end(), sent.begin(), sent.end());
    }
    CloseTransfers(closed);
    Unqueue(aGuid, [](const TqvtWSMessageFile&) { return true; });
}

void TFilesTransfer::Clear() {
    TTransfers closed;
    {
        std::lock_guard guard(FReceivedLock);
        closed.swap(FReceived);
    }
    {
        std::lock_guard guard(FSentLock);
        closed.insert(closed.end(), FSent.begin(), FSent.end());
        FSent.clear();
    }
    CloseTransfers(closed);
    std::lock_guard guard(FQoSLock);
    FQueue.clear();
}

void TFilesTransfer::CloseTransfers(const TTransfers& closed) {
    for (const TTransferPtr& transfer : closed) {
        CloseTransferFile(*transfer->Record, transfer->Lock);
        // A level-2 partial file stays for a later transfer to resume; one
        // of level 0 or 1 can never be resumed (its sender pushes from the
        // start), so it goes.
        if (transfer->Level != qosLevel2) DiscardPartialFile(*transfer);
    }
}

TqvtWSFileStreams TFilesTransfer::FileReceivedStreams() const {
    TqvtWSFileStreams streams;
    std::lock_guard guard(FReceivedLock);
    for (const TTransferPtr& transfer : FReceived)
        streams.Append(transfer->Record);
    return streams;
}

TqvtWSFileStreams TFilesTransfer::FileSentStreams() const {
    TqvtWSFileStreams streams;
    std::lock_guard guard(FSentLock);
    for (const TTransferPtr& transfer : FSent)
        streams.Append(transfer->Record);
    return streams;
}

std::shared_ptr<TqvtWSFileStream> TFilesTransfer::GetReceivedStream(
    const std::string& aGuid, const std::string& aFileId) const {
    const TTransferPtr transfer = Find(FReceived, FReceivedLock, aGuid, aFileId);
    return transfer ? transfer->Record : nullptr;
}

std::shared_ptr<TqvtWSFileStream> TFilesTransfer::GetSentStream(const std::string& aGuid,
                                                                const std::string& aFileId) const {
    const TTransferPtr transfer = Find(FSent, FSentLock, aGuid, aFileId);
    return transfer ? transfer->Record : nullptr;
}

void TFilesTransfer::DeleteReceivedStream(const std::string& aGuid, const std::string& aFileId) {
    if (const TTransferPtr transfer = Take(FReceived, FReceivedLock, aGuid, aFileId)) {
        CloseTransfers({transfer});
    }
    UnqueueRequests(aGuid, aFileId);
}

void TFilesTransfer::DeleteSentStream(const std::string& aGuid, const std::string& aFileId) {
    if (const TTransferPtr transfer = Take(FSent, FSentLock, aGuid, aFileId)) {
        CloseTransfers({transfer});
    }
    UnqueueSends(aGuid, aFileId);
}

std::size_t TFilesTransfer::ReceivedTransfers() const {
    std::lock_guard guard(FReceivedLock);
    return FReceived.size();
}

std::size_t TFilesTransfer::SentTransfers() const {
    std::lock_guard guard(FSentLock);
    return FSent.size();
}

std::size_t TFilesTransfer::QueuedMessages() const {
    std::lock_guard guard(FQoSLock);
    return FQueue.size();
}

}  // namespace qvt::detail
