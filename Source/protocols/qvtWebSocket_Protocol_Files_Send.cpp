// Sending in the Files transfer logic: levels 0 and 1 push every fragment
// inside the call, level 2 sends the first message and serves the receiver's
// requests from the file it keeps open; broadcasts to a channel's subscribers.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtBase_LargeBuffer.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/qvtWebSocket_Protocol_Files_Records.h"
#include "protocols/qvtWebSocket_Protocol_Files_Transfer.h"

namespace qvt::detail {

namespace fs = std::filesystem;

namespace {

// Opens the file for binary reading and gives its length back through `size`. Either failure is
// thrown as a TqvtWSException with the path and the system's reason, so a caller that gets a
// stream also has a valid size. That size is taken once: fragment lengths and the "stmLast"
// decision are worked out from it for the whole send, even if the file changes on disk meanwhile.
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

/// Makes `message` the fragment message: `head` (length and header), then
/// `count` bytes of the file from `start`. Built in the memory `message`
/// already holds: a fragment no larger than the one before is neither
/// allocated nor zero-filled again (fresh pages of a 10 MB fragment cost
/// more than sending it).
void BuildFragment(TqvtFileStream& stream, std::int64_t start, std::int64_t count,
                   std::string_view head, std::string& message) {
    // Head and file bytes share one buffer, so that a fragment goes out as a single message. With
    // a count of 0, as for an empty file, the message is the head alone.
    ReserveRoom(message, head.size() + static_cast<std::size_t>(count));
    message.resize(head.size() + static_cast<std::size_t>(count));
    std::memcpy(message.data(), head.data(), head.size());
    // The stream is used for many fragments, and a seek on a stream still marked as failed would
    // not move it. The flags are therefore cleared before each seek.
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(start));
    stream.read(message.data() + head.size(), static_cast<std::streamsize>(count));
    // A short read means the file no longer holds the bytes its size promised. It is thrown,
    // because a fragment shorter than its header says would put wrong data at the receiver.
    if (!stream || stream.gcount() != static_cast<std::streamsize>(count)) {
        throw EReadError(MsgStreamReadError);
    }
}

/// The fragment that starts at `start`: `bufferSize` bytes when that leaves
/// some of the file, else the rest ("stmLast").
std::int64_t FragmentLength(std::int64_t size, std::int64_t start, std::int32_t bufferSize,
                            TwsStreaming& streaming) {
    // With a size of 25 and a buffer of 10, starts 0 and 10 give 10 bytes and stmContinue, and
    // start 20 gives 5 bytes and stmLast. With a size of 20, start 10 leaves exactly 10 and is
    // already the last, so no empty fragment follows. A buffer size of 0 or less means the whole
    // rest at once. A start past the end gives a negative count, which ServeFileRequest relies on
    // to refuse the request.
    const std::int64_t rest = size - start;
    const std::int64_t count = bufferSize > 0 && bufferSize < rest ? bufferSize : rest;
    streaming = count < rest ? stmContinue : stmLast;
    return count;
}

}  // namespace

// --- sending ------------------------------------------------------------------

void TFilesTransfer::SendFile(const std::string& aGuid, const std::string& aFileName,
                              std::int32_t aSize, TwsQoS aQoS, const std::string& aData,
                              const std::string& aFileId) {
    if (aQoS == qosLevel2) {
        // The empty string is the channel: a send to one connection belongs to none.
        SendFileQoS2(aGuid, aFileName, aSize, aData, std::string(), aFileId);
    } else {
        SendFileQoS01(aGuid, aFileName, aSize, aQoS, aData, aFileId);
    }
}

// Levels 0 and 1 keep no open transfer: the file is opened, sent and released inside PushFile, so
// the call lasts until the last fragment has been handed over or the connection has gone.
void TFilesTransfer::SendFileQoS01(const std::string& aGuid, const std::string& aFileName,
                                   std::int32_t aSize, TwsQoS aQoS, const std::string& aData,
                                   const std::string& aFileId) {
    PushFile(aGuid, aFileName, aSize, aQoS, aData, aFileId, std::string(), false,
             [this, &aGuid](const std::string& message) { return Send(aGuid, message); });
}

// Level 2 cannot share one stream of messages between receivers, since each asks for its fragments
// at its own pace. It therefore becomes one send per target, while the lower levels read the file
// once and broadcast each fragment.
void TFilesTransfer::BroadcastFile(const std::string& aFileName, std::int32_t aSize,
                                   const std::string& aData, TwsQoS aQoS,
                                   const std::string& aChannel, const std::string& aExclude,
                                   const std::string& aInclude, const std::string& aFileId) {
    if (aQoS == qosLevel2) {
        BroadcastFileQoS2(aFileName, aSize, aData, aChannel, aExclude, aInclude, aFileId);
    } else {
        BroadcastFileQoS01(aFileName, aSize, aData, aQoS, aChannel, aExclude, aInclude, aFileId);
    }
}

void TFilesTransfer::BroadcastFileQoS2(const std::string& aFileName, std::int32_t aSize,
                                       const std::string& aData, const std::string& aChannel,
                                       const std::string& aExclude, const std::string& aInclude,
                                       const std::string& aFileId) {
    std::vector<std::string> targets;
    // Without the port the list stays empty and the broadcast does nothing.
    if (Ports.BroadcastTargets) targets = Ports.BroadcastTargets(aChannel, aExclude, aInclude);
    for (const std::string& guid : targets) {
        try {
            Step().DoSendFileQoS2(guid, aFileName, aSize, aData, aChannel, aFileId);
        } catch (const std::exception& e) {
            // One target that fails, for example because it is already receiving this file
            // identifier or has gone, is reported by itself, and the loop goes on to the others.
            if (Ports.ReportTargetError) Ports.ReportTargetError(guid, e);
        }
    }
}

void TFilesTransfer::BroadcastFileQoS01(const std::string& aFileName, std::int32_t aSize,
                                        const std::string& aData, TwsQoS aQoS,
                                        const std::string& aChannel, const std::string& aExclude,
                                        const std::string& aInclude, const std::string& aFileId) {
    // No single connection is meant, so the Guid is empty. The delivery function returns true
    // every time, because a broadcast has no one connection whose loss should stop the remaining
    // fragments.
    PushFile(std::string(), aFileName, aSize, aQoS, aData, aFileId, aChannel, true,
             [&](const std::string& message) {
                 Step().DoBroadcastStream(message, aChannel, aExclude, aInclude);
                 return true;
             });
}

// Builds the header that opens a transfer and is the model for its fragments. Two identifiers are
// set: the Id names this one message, and the FileId ties all messages of the transfer together.
// An empty `aFileId` gets a new one, so two sends of the same file stay apart.
TqvtWSMessageFile TFilesTransfer::FirstHeader(const std::string& aFileName, std::int64_t size,
                                              std::int32_t aSize, TwsQoS aQoS,
                                              const std::string& aData, const std::string& aFileId,
                                              const std::string& aChannel, TwsStreaming streaming) {
    TqvtWSMessageFile header;
    header.Clear();
    header.SetMethod(FilesMethodFile);
    header.SetId(NewGuidText());
    header.SetFileId(aFileId.empty() ? NewGuidText() : aFileId);
    header.SetData(aData);
    // Only the last part of the path is sent, so "/data/out/a.bin" reaches the receiver as "a.bin"
    // without the sender's folders.
    header.SetFileName(fs::path(aFileName).filename().string());
    header.SetFileSize(size);
    header.SetStreaming(StreamingName(streaming));
    header.SetQoS(QoSName(aQoS));
    header.SetBufferSize(aSize);
    header.SetChannel(aChannel);
    return header;
}

void TFilesTransfer::PushFile(const std::string& aGuid, const std::string& aFileName,
                              std::int32_t aSize, TwsQoS aQoS, const std::string& aData,
                              const std::string& aFileId, const std::string& aChannel,
                              bool broadcast,
                              const std::function<bool(const std::string&)>& deliver) {
    std::int64_t size = 0;
    const auto stream = OpenForReading(aFileName, size);
    TqvtWSMessageFile header = FirstHeader(aFileName, size, aSize, aQoS, aData, aFileId, aChannel,
                                           broadcast ? stmNone : FirstStreaming);
    // FitBufferSize may change the fragment size in the header. It is read back so that the
    // fragments are cut to the very size the header announces.
    FitBufferSize(aGuid, header);
    aSize = header.BufferSize();
    if (broadcast) {
        // In a broadcast the first message goes through the same delivery function as the
        // fragments, so it reaches the same channel and obeys the same exclude and include lists.
        if (deliver(WriteFilesMessage(header)))
            PushFragments(*stream, size, aSize, header, deliver);
        return;
    }
    TFilesTransferSteps& steps = Step();
    if (!steps.DoSendFirstMessage(aGuid, header)) return;  // the connection has gone
    steps.DoSendFragments(aGuid, *stream, size, aSize, header);
}

bool TFilesTransfer::SendFirstMessage(const std::string& aGuid, TqvtWSMessageFile& header) {
    // The handler runs before the header is kept, queued and sent, so all three use the header as
    // it stands after the handler.
    if (OnFileBeforeSent) OnFileBeforeSent(header);
    if (LevelOf(header) == qosLevel2) {
        // The open send serves its requests from this header.
        if (const TTransferPtr transfer = Find(FSent, FSentLock, aGuid, header.FileId())) {
            std::lock_guard guard(transfer->Lock);
            transfer->Record->SetMessageFile(header);
        }
        // Queued before it is sent: an answer can arrive on another thread before SendHeader
        // returns, and it must find the message in the queue to remove it. Queued afterwards, an
        // answered message would be sent again. NoFragmentStart marks it as one to repeat as it
        // stands.
        Step().DoQueueQoSMessage(aGuid, header, NoFragmentStart);
    }
    return SendHeader(aGuid, header);
}

void TFilesTransfer::SendFragments(const std::string& aGuid, TqvtFileStream& stream,
                                   std::int64_t size, std::int32_t aSize,
                                   TqvtWSMessageFile& header) {
    PushFragments(stream, size, aSize, header,
                  [this, &aGuid](const std::string& message) { return Send(aGuid, message); });
}

void TFilesTransfer::PushFragments(TqvtFileStream& stream, std::int64_t size, std::int32_t aSize,
                                   TqvtWSMessageFile& header,
                                   const std::function<bool(const std::string&)>& deliver) {
    // One fragment in memory at a time, in one buffer reused for each. An
    // empty file still gets its one empty "stmLast" fragment, so that the
    // receiver can finish.
    std::int64_t position = 0;
    std::string message;
    do {
        // For 25 bytes and a buffer of 10 the loop sends bytes 0-9, 10-19 and 20-24, and the
        // headers carry positions 10, 20 and 25: the position is the end of the fragment, not its
        // start. The frame must be built first, because BuildFragment copies the written header in
        // front of the file's bytes.
        TwsStreaming streaming = stmLast;
        const std::int64_t count = FragmentLength(size, position, aSize, streaming);
        Step().DoBuildFragmentFrame(header, streaming, position + count, false);
        BuildFragment(stream, position, count, WriteFilesMessage(header), message);
        if (!deliver(message)) return;  // the connection has gone
        position += count;
    } while (position < size);
}

void TFilesTransfer::SendFileQoS2(const std::string& aGuid, const std::string& aFileName,
                                  std::int32_t aSize, const std::string& aData,
                                  const std::string& aChannel, const std::string& aFileId) {
    // Level 2 leaves the file open in FSent and returns after the first message; ServeFileRequest
    // does the rest as requests come in. The identifier is settled here because the record, the
    // header, the duplicate check and the cleanup must all use the same one.
    const std::string fileId = aFileId.empty() ? NewGuidText() : aFileId;
    auto transfer = std::make_shared<TTransfer>();
    transfer->Record->SetStream(OpenForReading(aFileName, transfer->Size));
    transfer->Record->SetId(fileId);
    transfer->Record->SetGuid(aGuid);
    transfer->Record->SetFileName(aFileName);
    transfer->Record->SetLast(Now());
    TqvtWSMessageFile header = FirstHeader(aFileName, transfer->Size, aSize, qosLevel2, aData,
                                           fileId, aChannel, FirstStreaming);
    FitBufferSize(aGuid, header);
    transfer->BufferSize = header.BufferSize();
    {
        // The check and the insertion share one lock, so two calls with the same connection and
        // file identifier cannot both pass. The same identifier may run to different connections.
        // The transfer is filled in completely before it is listed and listed before the first
        // message leaves, since a request for it may come at once.
        std::lock_guard guard(FSentLock);
        const bool running = std::any_of(FSent.begin(), FSent.end(), [&](const TTransferPtr& t) {
            return t->Record->Guid() == aGuid && t->Record->Id() == fileId;
        });
        if (running) throw TqvtWSException(MsgAlreadySendingFile);
        FSent.push_back(transfer);
    }

    // A send that never left (the connection is gone) is no transfer: its
    // file, its record and its queued first message go, and the caller hears
    // of it.
    const auto release = [&] {
        UnqueueSends(aGuid, fileId);
        if (TTransferPtr taken = Take(FSent, FSentLock, aGuid, fileId)) {
            CloseTransferFile(*taken->Record, taken->Lock);
        }
    };
    bool sent = false;
    try {
        sent = Step().DoSendFirstMessage(aGuid, header);
    } catch (...) {
        release();
        throw;
    }
    if (!sent) {
        release();
        throw TqvtWSException(MsgConnectionClosed);
    }
}

void TFilesTransfer::ServeFileRequest(const std::string& aGuid, const TqvtWSMessageFile& request,
                                      std::int64_t resendStart) {
    // Serves a receiver's new request and also the resend of a fragment already sent. For a resend
    // `request` is the kept header of that fragment and `resendStart` its first byte; a negative
    // `resendStart` means a new request. The shared pointer keeps the transfer alive even if
    // another thread takes it out of FSent meanwhile.
    TTransferPtr transfer = Find(FSent, FSentLock, aGuid, request.FileId());
    if (!transfer) return;  // no open send of that identifier: nothing to serve
    TqvtWSMessageFile header;
    // Filled before the try block so that the error answer at the end names the right file, even
    // when the failure comes early.
    header.AssignHeader(request);
    try {
        std::int64_t start = 0;
        std::int64_t count = 0;
        TwsStreaming streaming = stmLast;
        {
            std::lock_guard guard(transfer->Lock);
            // A transfer whose stream is gone was ended by another thread after Find, so this
            // request is dropped without an error.
            if (!transfer->Record->Stream()) return;
            // Built on the sender's own header: the fragment size is the one
            // this send chose, whatever the request says.
            header.AssignHeader(transfer->Record->MessageFile());
            header.SetFileId(transfer->Record->Id());
            if (resendStart >= 0) {
                // A resend carries the same bytes under the same Id.
                start = resendStart;
                // The kept header holds the end of its fragment, so an end of 20 and a start of 10
                // give back the same 10 bytes.
                count = request.FilePosition() - start;
                header.SetId(request.Id());
                streaming = StreamingFromName(request.Streaming()).value_or(stmLast);
            } else {
                start = request.FilePosition();
                // A receiver may ask for smaller fragments (all it accepts),
                // never for larger ones than this send chose.
                std::int32_t bufferSize = transfer->BufferSize;
                // With a send size of 100, a request for 40 gets 40 and one for 200 still gets
                // 100. A send size of 0 means no cutting, and then any positive size asked for is
                // taken.
                if (request.BufferSize() > 0 &&
                    (bufferSize <= 0 || request.BufferSize() < bufferSize)) {
                    bufferSize = request.BufferSize();
                }
                count = FragmentLength(transfer->Size, start, bufferSize, streaming);
            }
            // The position comes from the peer and is checked before anything is read. For a file
            // of 25 bytes, position 30 gives a count of -5 and is refused. Position 25 gives an
            // empty last fragment, which is allowed and is what an empty file needs at position 0.
            if (start < 0 || count < 0 || start + count > transfer->Size) {
                throw EReadError(MsgStreamReadError);
            }
            transfer->Record->SetLast(Now());
        }
        Step().DoBuildFragmentFrame(header, streaming, start + count, resendStart >= 0);
        bool cancel = false;
        // Called with the transfer unlocked: the lock is not recursive, so a handler that led back
        // to closing this transfer would otherwise block on its own thread.
        if (OnFileSentFragmentRequest) OnFileSentFragmentRequest(header, cancel);
        // Cancelling goes through the same path as a read error: the send is closed and the
        // receiver is told.
        if (cancel) throw TqvtWSException(MsgFileCancelled);
        const std::string head = WriteFilesMessage(header);
        std::string message;
        {
            std::lock_guard guard(transfer->Lock);
            // The lock was released for the handler, so the send may have ended in between and the
            // stream is checked again.
            if (!transfer->Record->Stream()) return;
            // Takes the transfer's buffer away for the time of the send, so the bytes can go out
            // without the lock held. A second fragment served meanwhile finds it empty and builds
            // in memory of its own.
            message.swap(transfer->Fragment);
            BuildFragment(*transfer->Record->Stream(), start, count, head, message);
        }
        // Kept before sending, for the same reason as the first message, and with its start, so
        // that DoQoSTimer can have the same bytes read again instead of holding them in memory. A
        // resend is not queued again, as its item is already there.
        if (resendStart < 0) Step().DoQueueQoSMessage(aGuid, header, start);
        Send(aGuid, message);
        {
            // Back for the next request; a resend served meanwhile made its own.
            std::lock_guard guard(transfer->Lock);
            if (transfer->Fragment.capacity() < message.capacity())
                transfer->Fragment.swap(message);
        }
        // The send stays open after its last fragment, so that a lost last
        // fragment can still be sent again; "qvt@file_received" ends it.
    } catch (const std::exception& e) {
        // Any failure ends the whole transfer, not just this fragment. The guards above are
        // already released when control gets here, so CloseTransferFile can take the lock.
        UnqueueSends(aGuid, request.FileId());
        if (TTransferPtr taken = Take(FSent, FSentLock, aGuid, request.FileId())) {
            CloseTransferFile(*taken->Record, taken->Lock);
        }
        Step().DoSendFileReceivedError(aGuid, header, e.what());
    }
}

// Ends a send when its outcome is known. At level 2 this clears the kept messages and closes the
// file; at the lower levels there is no entry in FSent and only the event is left to raise. The
// record lets go of the file before the handlers run.
void TFilesTransfer::FileSent(TqvtWSConnection* aConnection, const std::string& aGuid,
                              const TqvtWSMessageFile& header, bool failed) {
    if (LevelOf(header) != qosLevel0) {
        UnqueueSends(aGuid, header.FileId());
    }
    if (TTransferPtr taken = Take(FSent, FSentLock, aGuid, header.FileId())) {
        CloseTransferFile(*taken->Record, taken->Lock);
    }
    if (failed) {
        if (OnFileSentError) OnFileSentError(aConnection, header, header.Text());
    } else if (OnFileSent) {
        OnFileSent(aConnection, header);
    }
}

void TFilesTransfer::BuildFragmentFrame(TqvtWSMessageFile& header, TwsStreaming streaming,
                                        std::int64_t position, bool resend) {
    header.SetMethod(FilesMethodFile);
    header.SetStreaming(StreamingName(streaming));
    header.SetFilePosition(position);
    // Each new fragment is a message of its own and gets a new Id. A resend keeps the old one, so
    // that it still matches the kept message.
    if (!resend) header.SetId(NewGuidText());
}

}  // namespace qvt::detail
