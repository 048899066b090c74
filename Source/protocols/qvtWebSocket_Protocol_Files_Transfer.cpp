#include "protocols/qvtWebSocket_Protocol_Files_Transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt::detail {

namespace fs = std::filesystem;

struct TFilesTransfer::TTransfer {
    std::mutex Lock;  // the file: a request and a resend of one send may cross
    TqvtWSFileStream Record;
    std::int64_t Size = 0;        // sent: size of the file when it was opened
    std::int32_t BufferSize = 0;  // sent: fragment size the send chose
    std::int64_t Written = 0;     // received: bytes on disk
    bool Owned = false;           // received: this transfer opened the file for writing
};

struct TFilesTransfer::TQueued {
    std::string Guid;
    TqvtWSMessageFile Header;
    TqvtFilesDateTime Date;
    std::int64_t FragmentStart =
        -1;  // data fragment: offset of its first byte; -1: sent as it stands
};

namespace {

std::string SizeMismatchText(std::int64_t expected, std::int64_t found) {
    std::string text = MsgFileSizeMismatch;
    for (std::int64_t value : {expected, found}) {
        const auto at = text.find("%d");
        if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
    }
    return text;
}

// The name comes from the peer: it must stay a plain name inside the save
// directory, never a path that climbs out of it.
bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '/' || c == '\\' || c < 0x20 || c == 0x7F;
    });
}

TwsQoS LevelOf(const TqvtWSMessageFile& header) {
    return QoSFromName(header.QoS()).value_or(qosLevel0);
}

// A send starts with "stmFirst", a broadcast with "stmNone"; data fragments
// are "stmContinue" or "stmLast".
bool IsFirstMessage(const TqvtWSMessageFile& header) {
    return header.Streaming() == StreamingName(stmFirst) ||
           header.Streaming() == StreamingName(stmNone);
}

bool IsLast(const TqvtWSMessageFile& header) {
    return header.Streaming() == StreamingName(stmLast);
}

std::unique_ptr<TqvtFileStream> OpenForReading(const std::string& path, std::int64_t& size) {
    auto stream = std::make_unique<TqvtFileStream>(path, std::ios::in | std::ios::binary);
    if (!stream->is_open()) {
        throw TqvtWSException(FormatText(MsgCannotOpenFile, path.c_str(), std::strerror(errno)));
    }
    std::error_code error;
    const auto found = fs::file_size(path, error);
    if (error) {
        throw TqvtWSException(FormatText(MsgCannotOpenFile, path.c_str(), error.message().c_str()));
    }
    size = static_cast<std::int64_t>(found);
    return stream;
}

/// Appends `count` bytes of the file from `start` to `out`.
void ReadAt(TqvtFileStream& stream, std::int64_t start, std::int64_t count, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(count));
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(start));
    stream.read(out.data() + at, static_cast<std::streamsize>(count));
    if (!stream || stream.gcount() != static_cast<std::streamsize>(count)) {
        throw EReadError(MsgStreamReadError);
    }
}

/// The fragment that starts at `start`: `bufferSize` bytes when that leaves
/// some of the file, else the rest ("stmLast").
std::int64_t FragmentLength(std::int64_t size, std::int64_t start, std::int32_t bufferSize,
                            TwsStreaming& streaming) {
    const std::int64_t rest = size - start;
    const std::int64_t count = bufferSize > 0 && bufferSize < rest ? bufferSize : rest;
    streaming = count < rest ? stmContinue : stmLast;
    return count;
}

void CloseTransferFile(TqvtWSFileStream& record, std::mutex& lock) {
    std::lock_guard guard(lock);
    record.SetStream(nullptr);
}

}  // namespace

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

bool TFilesTransfer::Send(const std::string& aGuid, const std::string& aMessage) const {
    return Ports.Send ? Ports.Send(aGuid, aMessage) : false;
}

void TFilesTransfer::SendNotice(const std::string& aGuid, const TqvtWSMessageFile& header,
                                const char* method, const std::string& text) const {
    TqvtWSMessageFile notice;
    notice.AssignHeader(header);
    notice.SetMethod(method);
    notice.SetText(text);
    Send(aGuid, WriteFilesMessage(notice));
}

TFilesTransfer::TTransferPtr TFilesTransfer::Find(const TTransfers& list, TqvtCriticalSection& lock,
                                                  const std::string& aGuid,
                                                  const std::string& aFileId) const {
    std::lock_guard guard(lock);
    for (const TTransferPtr& transfer : list) {
        if (transfer->Record.Guid() == aGuid && transfer->Record.Id() == aFileId) return transfer;
    }
    return nullptr;
}

TFilesTransfer::TTransferPtr TFilesTransfer::Take(TTransfers& list, TqvtCriticalSection& lock,
                                                  const std::string& aGuid,
                                                  const std::string& aFileId) {
    std::lock_guard guard(lock);
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->Record.Guid() == aGuid && (*it)->Record.Id() == aFileId) {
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
        ReceiveFile(aConnection, aGuid, header, std::string_view(aData).substr(payloadStart));
    } else if (method == FilesMethodAcknowledgment) {
        if (LevelOf(header) != qosLevel0) {
            Unqueue(aGuid,
                    [&header](const TqvtWSMessageFile& kept) { return kept.Id() == header.Id(); });
        }
        if (OnFileSentAcknowledgment) OnFileSentAcknowledgment(aConnection, header);
    } else if (method == FilesMethodFileRec) {
        ServeFileRequest(aGuid, header, -1);
    } else if (method == FilesMethodFileReceived) {
        FileSent(aConnection, aGuid, header, false);
    } else if (method == FilesMethodFileSentError) {
        FileSent(aConnection, aGuid, header, true);
    } else if (method == FilesMethodFileReceivedError) {
        FileReceivedError(aConnection, aGuid, header);
    }
}

// --- receiving ----------------------------------------------------------------

void TFilesTransfer::ReceiveFile(TqvtWSConnection* aConnection, const std::string& aGuid,
                                 TqvtWSMessageFile& header, std::string_view payload) {
    const TwsQoS level = LevelOf(header);
    // Acknowledged even when dropped below, so that the sender stops resending it.
    if (level != qosLevel0) SendNotice(aGuid, header, FilesMethodAcknowledgment);

    TTransferPtr transfer = Find(FReceived, FReceivedLock, aGuid, header.FileId());
    bool completed = false;
    try {
        if (transfer) {
            // A first message sent again: the transfer is already under way.
            if (IsFirstMessage(header)) return;
            const std::int64_t start =
                header.FilePosition() - static_cast<std::int64_t>(payload.size());
            {
                std::lock_guard guard(transfer->Lock);
                // Only the fragment that continues the bytes on disk is
                // stored; a duplicate or misplaced one is never appended.
                if (!transfer->Record.Stream() || start != transfer->Written) return;
            }
            // The request for this fragment is answered: it must not go out again.
            UnqueueRequests(aGuid, header.FileId());
            // The sender reads and sends the next fragment while this one is
            // written. Should the write fail, the error below ends the
            // transfer on both sides and that fragment is dropped on arrival.
            if (level == qosLevel2 && !IsLast(header)) {
                RequestFragment(aGuid, header, header.FilePosition());
            }
            {
                std::lock_guard guard(transfer->Lock);
                if (!transfer->Record.Stream()) return;
                TqvtFileStream& stream = *transfer->Record.Stream();
                stream.write(payload.data(), static_cast<std::streamsize>(payload.size()));
                stream.flush();
                if (!stream) {
                    throw TqvtWSException(FormatText(MsgCannotWriteFile,
                                                     transfer->Record.FileName().c_str(),
                                                     std::strerror(errno)));
                }
                transfer->Written += static_cast<std::int64_t>(payload.size());
                transfer->Record.SetMessageFile(header);
                transfer->Record.SetLast(Now());
            }
            bool cancel = false;
            if (OnFileReceivedFragment) OnFileReceivedFragment(aConnection, header, cancel);
            if (cancel) throw TqvtWSException(MsgFileCancelled);
        } else {
            // A fragment of a transfer that is no longer open is dropped.
            if (!IsFirstMessage(header)) return;
            OpenReceivedTransfer(aConnection, aGuid, header, level, transfer);
            if (level == qosLevel2 && !IsLast(header)) {
                std::int64_t written = 0;
                {
                    std::lock_guard guard(transfer->Lock);
                    written = transfer->Written;
                }
                RequestFragment(aGuid, header, written);
            }
        }

        if (!IsLast(header)) return;

        Take(FReceived, FReceivedLock, aGuid, header.FileId());
        CloseTransferFile(transfer->Record, transfer->Lock);
        UnqueueRequests(aGuid, header.FileId());
        if (level != qosLevel0) {
            std::error_code error;
            const auto found = fs::file_size(transfer->Record.FileName(), error);
            const std::int64_t size = error ? -1 : static_cast<std::int64_t>(found);
            if (size != header.FileSize()) {
                throw TqvtWSException(SizeMismatchText(header.FileSize(), size));
            }
            SendNotice(aGuid, header, FilesMethodFileReceived);
        }
        completed = true;
    } catch (const std::exception& e) {
        if (transfer) {
            Take(FReceived, FReceivedLock, aGuid, header.FileId());
            CloseTransferFile(transfer->Record, transfer->Lock);
        }
        UnqueueRequests(aGuid, header.FileId());
        if (OnFileReceivedError) OnFileReceivedError(aConnection, header, e.what());
        if (level != qosLevel0) SendNotice(aGuid, header, FilesMethodFileSentError, e.what());
        // Only a file this transfer opened for writing is deleted.
        if (transfer && transfer->Owned) {
            std::error_code ignored;
            fs::remove(transfer->Record.FileName(), ignored);
        }
    }
    // Outside the guard: a failing handler must not undo a file already
    // confirmed to the sender; its exception goes to the caller.
    if (completed && OnFileReceived) OnFileReceived(aConnection, header);
}

void TFilesTransfer::RequestFragment(const std::string& aGuid, const TqvtWSMessageFile& header,
                                     std::int64_t position) {
    TqvtWSMessageFile request;
    request.AssignHeader(header);
    request.SetMethod(FilesMethodFileRec);
    request.SetFilePosition(position);
    Queue(aGuid, request, -1);
    Send(aGuid, WriteFilesMessage(request));
}

void TFilesTransfer::OpenReceivedTransfer(TqvtWSConnection* aConnection, const std::string& aGuid,
                                          TqvtWSMessageFile& header, TwsQoS level,
                                          TTransferPtr& transfer) {
    if (!IsPlainFileName(header.FileName())) throw TqvtWSException(MsgFileRejected);
    std::string path = FOptions.SaveDirectory() + header.FileName();
    if (level == qosLevel2 && OnFileReceivedAuthorization) {
        bool accept = true;
        OnFileReceivedAuthorization(aConnection, header, path, accept);
        if (!accept) throw TqvtWSException(MsgFileRejected);
    }

    auto opened = std::make_shared<TTransfer>();
    opened->Record.SetId(header.FileId());
    opened->Record.SetGuid(aGuid);
    opened->Record.SetFileName(path);
    opened->Record.SetMessageFile(header);
    opened->Record.SetLast(Now());
    {
        std::lock_guard guard(FReceivedLock);
        FReceived.push_back(opened);
    }
    transfer = opened;

    std::error_code error;
    const bool exists = fs::exists(path, error);
    std::int64_t present = 0;
    if (exists) {
        // Appending a whole level-0/1 transfer to content it did not write
        // would corrupt it; the existing file is left as it is.
        if (level != qosLevel2) throw TqvtWSException(MsgFileRejected);
        present = static_cast<std::int64_t>(fs::file_size(path));
        if (present > header.FileSize()) {
            throw TqvtWSException(SizeMismatchText(header.FileSize(), present));
        }
    }
    auto stream =
        std::make_unique<TqvtFileStream>(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!stream->is_open()) {
        throw TqvtWSException(FormatText(MsgCannotOpenFile, path.c_str(), std::strerror(errno)));
    }
    {
        std::lock_guard guard(opened->Lock);
        opened->Record.SetStream(std::move(stream));
        opened->Written = present;
        opened->Owned = true;
    }

    if (exists) {
        // An earlier, partial copy of the same file: resume after its bytes.
        header.SetFilePosition(present);
        if (present == header.FileSize()) {
            header.SetStreaming(StreamingName(stmLast));
        } else {
            bool cancel = false;
            if (OnFileReceivedFragment) OnFileReceivedFragment(aConnection, header, cancel);
            if (cancel) throw TqvtWSException(MsgFileCancelled);
        }
    } else if (level != qosLevel2 && header.FileSize() == 0) {
        // An empty file pushed at level 0 or 1 may come without any fragment.
        header.SetStreaming(StreamingName(stmLast));
    }
}

void TFilesTransfer::FileReceivedError(TqvtWSConnection* aConnection, const std::string& aGuid,
                                       const TqvtWSMessageFile& header) {
    TTransferPtr transfer = Take(FReceived, FReceivedLock, aGuid, header.FileId());
    if (transfer) CloseTransferFile(transfer->Record, transfer->Lock);
    UnqueueRequests(aGuid, header.FileId());
    if (OnFileReceivedError) OnFileReceivedError(aConnection, header, header.Text());
    if (transfer && transfer->Owned) {
        std::error_code ignored;
        fs::remove(transfer->Record.FileName(), ignored);
    }
}

// --- sending ------------------------------------------------------------------

void TFilesTransfer::SendFile(const std::string& aGuid, const std::string& aFileName,
                              std::int32_t aSize, TwsQoS aQoS, const std::string& aData,
                              const std::string& aFileId) {
    if (aQoS == qosLevel2) {
        SendFileQoS2(aGuid, aFileName, aSize, aData, std::string(), aFileId);
        return;
    }
    SendFileQoS01(aFileName, aSize, aQoS, aData, aFileId, std::string(), false,
                  [this, &aGuid](const std::string& message) { return Send(aGuid, message); });
}

void TFilesTransfer::BroadcastFile(const std::string& aFileName, std::int32_t aSize,
                                   const std::string& aData, TwsQoS aQoS,
                                   const std::string& aChannel, const std::string& aExclude,
                                   const std::string& aInclude, const std::string& aFileId) {
    if (aQoS == qosLevel2) {
        std::vector<std::string> targets;
        if (Ports.BroadcastTargets) targets = Ports.BroadcastTargets(aChannel, aExclude, aInclude);
        for (const std::string& guid : targets) {
            try {
                SendFileQoS2(guid, aFileName, aSize, aData, aChannel, aFileId);
            } catch (const std::exception& e) {
                if (Ports.ReportTargetError) Ports.ReportTargetError(guid, e);
            }
        }
        return;
    }
    SendFileQoS01(aFileName, aSize, aQoS, aData, aFileId, aChannel, true,
                  [&](const std::string& message) {
                      if (Ports.Broadcast) Ports.Broadcast(message, aChannel, aExclude, aInclude);
                      return true;
                  });
}

void TFilesTransfer::SendFileQoS01(const std::string& aFileName, std::int32_t aSize, TwsQoS aQoS,
                                   const std::string& aData, const std::string& aFileId,
                                   const std::string& aChannel, bool broadcast,
                                   const std::function<bool(const std::string&)>& deliver) {
    std::int64_t size = 0;
    const auto stream = OpenForReading(aFileName, size);
    TqvtWSMessageFile header;
    header.Clear();
    header.SetMethod(FilesMethodFile);
    header.SetId(NewGuidText());
    header.SetFileId(aFileId.empty() ? NewGuidText() : aFileId);
    header.SetData(aData);
    header.SetFileName(fs::path(aFileName).filename().string());
    header.SetFileSize(size);
    header.SetStreaming(StreamingName(broadcast ? stmNone : FirstStreaming));
    header.SetQoS(QoSName(aQoS));
    header.SetBufferSize(aSize);
    header.SetChannel(aChannel);
    if (!broadcast && OnFileBeforeSent) OnFileBeforeSent(header);
    if (!deliver(WriteFilesMessage(header))) return;

    // One fragment in memory at a time, in one buffer reused for each. An
    // empty file still gets its one empty "stmLast" fragment, so that the
    // receiver can finish.
    std::int64_t position = 0;
    std::string message;
    do {
        TwsStreaming streaming = stmLast;
        const std::int64_t count = FragmentLength(size, position, aSize, streaming);
        header.SetStreaming(StreamingName(streaming));
        header.SetId(NewGuidText());
        header.SetFilePosition(position + count);
        message.assign(WriteFilesMessage(header));
        ReadAt(*stream, position, count, message);
        if (!deliver(message)) return;  // the connection has gone
        position += count;
    } while (position < size);
}

void TFilesTransfer::SendFileQoS2(const std::string& aGuid, const std::string& aFileName,
                                  std::int32_t aSize, const std::string& aData,
                                  const std::string& aChannel, const std::string& aFileId) {
    const std::string fileId = aFileId.empty() ? NewGuidText() : aFileId;
    auto transfer = std::make_shared<TTransfer>();
    transfer->Record.SetStream(OpenForReading(aFileName, transfer->Size));
    transfer->Record.SetId(fileId);
    transfer->Record.SetGuid(aGuid);
    transfer->Record.SetFileName(aFileName);
    transfer->Record.SetLast(Now());
    transfer->BufferSize = aSize;
    {
        std::lock_guard guard(FSentLock);
        const bool running = std::any_of(FSent.begin(), FSent.end(), [&](const TTransferPtr& t) {
            return t->Record.Guid() == aGuid && t->Record.Id() == fileId;
        });
        if (running) throw TqvtWSException(MsgAlreadySendingFile);
        FSent.push_back(transfer);
    }

    TqvtWSMessageFile header;
    header.Clear();
    header.SetMethod(FilesMethodFile);
    header.SetId(NewGuidText());
    header.SetFileId(fileId);
    header.SetData(aData);
    header.SetFileName(fs::path(aFileName).filename().string());
    header.SetFileSize(transfer->Size);
    header.SetStreaming(StreamingName(FirstStreaming));
    header.SetQoS(QoSName(qosLevel2));
    header.SetBufferSize(aSize);
    header.SetChannel(aChannel);
    try {
        if (OnFileBeforeSent) OnFileBeforeSent(header);
    } catch (...) {
        Take(FSent, FSentLock, aGuid, fileId);
        throw;
    }
    {
        std::lock_guard guard(transfer->Lock);
        transfer->Record.SetMessageFile(header);
    }
    Queue(aGuid, header, -1);
    Send(aGuid, WriteFilesMessage(header));
}

void TFilesTransfer::ServeFileRequest(const std::string& aGuid, const TqvtWSMessageFile& request,
                                      std::int64_t resendStart) {
    TTransferPtr transfer = Find(FSent, FSentLock, aGuid, request.FileId());
    if (!transfer) return;  // no open send of that identifier: nothing to serve
    TqvtWSMessageFile header;
    header.AssignHeader(request);
    try {
        std::int64_t start = 0;
        std::int64_t count = 0;
        {
            std::lock_guard guard(transfer->Lock);
            if (!transfer->Record.Stream()) return;
            // Built on the sender's own header: the fragment size is the one
            // this send chose, whatever the request says.
            header.AssignHeader(transfer->Record.MessageFile());
            header.SetFileId(transfer->Record.Id());
            if (resendStart >= 0) {
                // A resend carries the same bytes under the same Id.
                start = resendStart;
                count = request.FilePosition() - start;
                header.SetId(request.Id());
                header.SetStreaming(request.Streaming());
            } else {
                start = request.FilePosition();
                TwsStreaming streaming = stmLast;
                count = FragmentLength(transfer->Size, start, transfer->BufferSize, streaming);
                header.SetId(NewGuidText());
                header.SetStreaming(StreamingName(streaming));
            }
            if (start < 0 || count < 0 || start + count > transfer->Size) {
                throw EReadError(MsgStreamReadError);
            }
            header.SetMethod(FilesMethodFile);
            header.SetFilePosition(start + count);
            transfer->Record.SetLast(Now());
        }
        bool cancel = false;
        if (OnFileSentFragmentRequest) OnFileSentFragmentRequest(header, cancel);
        if (cancel) throw TqvtWSException(MsgFileCancelled);
        std::string message = WriteFilesMessage(header);
        {
            std::lock_guard guard(transfer->Lock);
            if (!transfer->Record.Stream()) return;
            ReadAt(*transfer->Record.Stream(), start, count, message);
        }
        if (resendStart < 0) Queue(aGuid, header, start);
        Send(aGuid, message);
        // The send stays open after its last fragment, so that a lost last
        // fragment can still be sent again; "qvt@file_received" ends it.
    } catch (const std::exception& e) {
        UnqueueSends(aGuid, request.FileId());
        if (TTransferPtr taken = Take(FSent, FSentLock, aGuid, request.FileId())) {
            CloseTransferFile(taken->Record, taken->Lock);
        }
        SendNotice(aGuid, header, FilesMethodFileReceivedError, e.what());
    }
}

void TFilesTransfer::FileSent(TqvtWSConnection* aConnection, const std::string& aGuid,
                              const TqvtWSMessageFile& header, bool failed) {
    if (LevelOf(header) != qosLevel0) {
        UnqueueSends(aGuid, header.FileId());
    }
    if (TTransferPtr taken = Take(FSent, FSentLock, aGuid, header.FileId())) {
        CloseTransferFile(taken->Record, taken->Lock);
    }
    if (failed) {
        if (OnFileSentError) OnFileSentError(aConnection, header, header.Text());
    } else if (OnFileSent) {
        OnFileSent(aConnection, header);
    }
}

// --- resending ----------------------------------------------------------------

void TFilesTransfer::Queue(const std::string& aGuid, const TqvtWSMessageFile& header,
                           std::int64_t fragmentStart) {
    if (LevelOf(header) != qosLevel2) return;
    auto item = std::make_shared<TQueued>();
    item->Guid = aGuid;
    item->Header.AssignHeader(header);
    item->Date = Now();
    item->FragmentStart = fragmentStart;
    std::lock_guard guard(FQoSLock);
    FQueue.push_back(std::move(item));
}

void TFilesTransfer::Unqueue(const std::string& aGuid,
                             const std::function<bool(const TqvtWSMessageFile&)>& match) {
    std::lock_guard guard(FQoSLock);
    std::erase_if(FQueue, [&](const std::shared_ptr<TQueued>& item) {
        return item->Guid == aGuid && match(item->Header);
    });
}

void TFilesTransfer::UnqueueRequests(const std::string& aGuid, const std::string& aFileId) {
    Unqueue(aGuid, [&aFileId](const TqvtWSMessageFile& kept) {
        return kept.FileId() == aFileId && kept.Method() == FilesMethodFileRec;
    });
}

void TFilesTransfer::UnqueueSends(const std::string& aGuid, const std::string& aFileId) {
    Unqueue(aGuid, [&aFileId](const TqvtWSMessageFile& kept) {
        return kept.FileId() == aFileId && kept.Method() != FilesMethodFileRec;
    });
}

void TFilesTransfer::DoQoSTimer() {
    std::vector<std::shared_ptr<TQueued>> items;
    {
        std::lock_guard guard(FQoSLock);
        items = FQueue;
    }
    // Items are never changed once kept, so they are read outside the lock.
    const TqvtFilesDateTime now = Now();
    const std::int64_t timeout = FQoS.Timeout;
    std::vector<std::shared_ptr<TQueued>> gone;
    std::vector<std::shared_ptr<TQueued>> due;
    for (const auto& item : items) {
        if (Ports.IsConnected && !Ports.IsConnected(item->Guid)) {
            gone.push_back(item);
        } else if (std::chrono::duration_cast<std::chrono::seconds>(now - item->Date).count() >
                   timeout) {
            due.push_back(item);
        }
    }
    if (!gone.empty()) {
        std::lock_guard guard(FQoSLock);
        std::erase_if(FQueue, [&gone](const std::shared_ptr<TQueued>& item) {
            return std::find(gone.begin(), gone.end(), item) != gone.end();
        });
    }
    for (const auto& item : due) {
        {
            // Acknowledged while this pass ran: nothing to send again.
            std::lock_guard guard(FQoSLock);
            if (std::find(FQueue.begin(), FQueue.end(), item) == FQueue.end()) continue;
        }
        if (item->FragmentStart >= 0) {
            ServeFileRequest(item->Guid, item->Header, item->FragmentStart);
        } else {
            Send(item->Guid, WriteFilesMessage(item->Header));
        }
    }
}

// --- connections ----------------------------------------------------------------

void TFilesTransfer::Disconnect(const std::string& aGuid) {
    const auto takeAll = [&aGuid](TTransfers& list, TqvtCriticalSection& lock) {
        TTransfers taken;
        std::lock_guard guard(lock);
        std::erase_if(list, [&](const TTransferPtr& transfer) {
            if (transfer->Record.Guid() != aGuid) return false;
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
    for (const TTransferPtr& transfer : closed)
        CloseTransferFile(transfer->Record, transfer->Lock);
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
    for (const TTransferPtr& transfer : closed)
        CloseTransferFile(transfer->Record, transfer->Lock);
    std::lock_guard guard(FQoSLock);
    FQueue.clear();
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
