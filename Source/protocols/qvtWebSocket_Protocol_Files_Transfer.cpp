#include "protocols/qvtWebSocket_Protocol_Files_Transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtBase_LargeBuffer.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtWebSocket_Options.h"

namespace qvt::detail {

namespace fs = std::filesystem;

struct TFilesTransfer::TTransfer {
    std::mutex Lock;  // the file: a request and a resend of one send may cross
    // Received: `FileName` is the partial file being written.
    std::shared_ptr<TqvtWSFileStream> Record = std::make_shared<TqvtWSFileStream>();
    std::int64_t Size = 0;        // sent: size of the file when it was opened
    std::int32_t BufferSize = 0;  // sent: fragment size the send chose
    std::string Fragment;         // sent at level 2: the memory each fragment is built in
    std::int64_t Written = 0;     // received: bytes on disk
    bool Owned = false;           // received: this transfer opened the partial file for writing
    TwsQoS Level = qosLevel0;     // received: level of the first message
    std::int64_t Announced = 0;   // received: size the first message announced
    std::string Requested;        // received: the path asked for
    std::string Target;           // received: the path the file gets once whole
    // Received at level 2: where the last fragments lay, so that the answer
    // to a request sent again is known as a copy of what is stored.
    std::deque<std::pair<std::int64_t, std::int64_t>> Stored;
};

struct TFilesTransfer::TQueued {
    std::string Guid;
    TqvtWSMessageFile Header;
    TqvtFilesDateTime Date;
    std::int64_t FragmentStart =
        -1;  // data fragment: offset of its first byte; -1: sent as it stands
};

namespace {

/// `format` with its two "%d" filled in.
std::string TwoNumbersText(const char* format, std::int64_t first, std::int64_t second) {
    std::string text = format;
    for (std::int64_t value : {first, second}) {
        const auto at = text.find("%d");
        if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
    }
    return text;
}

std::string SizeMismatchText(std::int64_t expected, std::int64_t found) {
    return TwoNumbersText(MsgFileSizeMismatch, expected, found);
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

// A peer's name must never be one of the names partial files are kept
// under, or a later transfer would take that peer's file for its own bytes.
bool IsPartialName(const std::string& name) {
    constexpr std::string_view suffix = FilesPartialSuffix;
    return name.size() >= suffix.size() &&
           std::string_view(name).substr(name.size() - suffix.size()) == suffix;
}

std::string PartialName(const std::string& target) {
    return target + FilesPartialSuffix;
}

fs::file_type TypeOf(const std::string& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type();
}

/// `requested`, then "name (1).ext", "name (2).ext", ... for `n` = 0, 1, 2, ...
std::string CandidateName(const std::string& requested, int n) {
    if (n == 0) return requested;
    const fs::path path(requested);
    const fs::path name = path.filename();
    const std::string numbered =
        name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string();
    return (path.parent_path() / numbered).string();
}

// Enough for any real save folder; a name past it is refused.
constexpr int MaxNameCandidates = 10000;
// Fragments of a level-2 receive remembered as stored.
constexpr std::size_t StoredRangesKept = 16;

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

/// Makes `message` the fragment message: `head` (length and header), then
/// `count` bytes of the file from `start`. Built in the memory `message`
/// already holds: a fragment no larger than the one before is neither
/// allocated nor zero-filled again (fresh pages of a 10 MB fragment cost
/// more than sending it).
void BuildFragment(TqvtFileStream& stream, std::int64_t start, std::int64_t count,
                   std::string_view head, std::string& message) {
    ReserveRoom(message, head.size() + static_cast<std::size_t>(count));
    message.resize(head.size() + static_cast<std::size_t>(count));
    std::memcpy(message.data(), head.data(), head.size());
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(start));
    stream.read(message.data() + head.size(), static_cast<std::streamsize>(count));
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

bool TFilesTransfer::Send(const std::string& aGuid, const std::string& aMessage) const {
    if (TFilesTransferSteps* steps = Steps.load()) return steps->DoWriteStream(aGuid, aMessage);
    return Ports.Send ? Ports.Send(aGuid, aMessage) : false;
}

bool TFilesTransfer::SendHeader(const std::string& aGuid, const TqvtWSMessageFile& header) const {
    if (TFilesTransferSteps* steps = Steps.load()) {
        return steps->DoWriteMessageFile(aGuid, header.Write());
    }
    return Send(aGuid, WriteFilesMessage(header));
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

// --- steps ------------------------------------------------------------------

void TFilesTransfer::StepSendAcknowledgment(const std::string& aGuid,
                                            const TqvtWSMessageFile& header) {
    if (TFilesTransferSteps* steps = Steps.load()) {
        steps->DoSendAcknowledgment(aGuid, header);
    } else {
        SendAcknowledgment(aGuid, header);
    }
}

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
        if (TFilesTransferSteps* steps = Steps.load()) {
            steps->DoReceiveFile(aConnection, aGuid, header, payload);
        } else {
            ReceiveFile(aConnection, aGuid, header, payload);
        }
    } else if (method == FilesMethodAcknowledgment) {
        if (LevelOf(header) != qosLevel0) {
            Unqueue(aGuid,
                    [&header](const TqvtWSMessageFile& kept) { return kept.Id() == header.Id(); });
        }
        if (OnFileSentAcknowledgment) OnFileSentAcknowledgment(aConnection, header);
    } else if (method == FilesMethodFileRec) {
        // A side whose peer sends a request again until acknowledged
        // acknowledges it before serving it.
        if (AcknowledgeRequests) StepSendAcknowledgment(aGuid, header);
        if (TFilesTransferSteps* steps = Steps.load()) {
            steps->DoServeFileRequest(aGuid, header, -1);
        } else {
            ServeFileRequest(aGuid, header, -1);
        }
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
    StepSendAcknowledgment(aGuid, header);

    TTransferPtr transfer = Find(FReceived, FReceivedLock, aGuid, header.FileId());
    bool completed = false;
    try {
        if (transfer) {
            // A first message sent again: the transfer is already under way.
            if (IsFirstMessage(header)) return;
            if (!StoreFragment(aConnection, aGuid, *transfer, header, payload)) return;
        } else {
            // A fragment of a transfer that is no longer open is dropped.
            if (!IsFirstMessage(header)) return;
            if (level != qosLevel2) {
                // Pushed fragments larger than this side accepts would end
                // the connection halfway: the send is refused before any
                // file exists. (At level 2 the requests ask for less.)
                const std::int64_t largest = FilesLargestFragment(MaxMessageSize(aGuid), header);
                const std::int64_t fragment =
                    header.BufferSize() > 0 ? header.BufferSize() : header.FileSize();
                if (fragment > largest) {
                    throw TqvtWSException(TwoNumbersText(MsgFragmentTooLarge, fragment, largest));
                }
            }
            OpenReceivedTransfer(aConnection, aGuid, header, level, transfer);
            if (level == qosLevel2 && !IsLast(header)) {
                std::int64_t written = 0;
                {
                    std::lock_guard guard(transfer->Lock);
                    written = transfer->Written;
                }
                StepRequestFileFragment(aGuid, header, written);
            }
        }

        if (!IsLast(header)) return;

        CloseTransferFile(*transfer->Record, transfer->Lock);
        UnqueueRequests(aGuid, header.FileId());
        // Whole at every level: a file is never reported received with
        // another size than the one announced.
        std::error_code error;
        const auto found = fs::file_size(transfer->Record->FileName(), error);
        const std::int64_t size = error ? -1 : static_cast<std::int64_t>(found);
        if (size != transfer->Announced) {
            throw TqvtWSException(SizeMismatchText(transfer->Announced, size));
        }
        header.SetSavedFileName(PublishReceivedFile(*transfer));
        Take(FReceived, FReceivedLock, aGuid, header.FileId());
        if (TFilesTransferSteps* steps = Steps.load()) {
            steps->DoSendFileReceived(aGuid, header);
        } else {
            SendFileReceived(aGuid, header);
        }
        completed = true;
    } catch (const std::exception& e) {
        if (transfer) {
            Take(FReceived, FReceivedLock, aGuid, header.FileId());
            CloseTransferFile(*transfer->Record, transfer->Lock);
            // Gone before anyone hears of the failure.
            DiscardPartialFile(*transfer);
        }
        UnqueueRequests(aGuid, header.FileId());
        if (OnFileReceivedError) OnFileReceivedError(aConnection, header, e.what());
        if (TFilesTransferSteps* steps = Steps.load()) {
            steps->DoSendFileSentError(aGuid, header, e.what());
        } else {
            SendFileSentError(aGuid, header, e.what());
        }
    }
    // Outside the guard: a failing handler must not undo a file already
    // confirmed to the sender; its exception goes to the caller.
    if (completed && OnFileReceived) OnFileReceived(aConnection, header);
}

bool TFilesTransfer::StoreFragment(TqvtWSConnection* aConnection, const std::string& aGuid,
                                   TTransfer& transfer, TqvtWSMessageFile& header,
                                   std::string_view payload) {
    const std::int64_t end = header.FilePosition();
    const std::int64_t start = end - static_cast<std::int64_t>(payload.size());
    {
        std::lock_guard guard(transfer.Lock);
        if (!transfer.Record->Stream()) return false;
        if (start != transfer.Written || end > transfer.Announced) {
            // The answer to a level-2 request sent again: the same bytes
            // are on disk already.
            const bool copy = transfer.Level == qosLevel2 &&
                              std::find(transfer.Stored.begin(), transfer.Stored.end(),
                                        std::make_pair(start, end)) != transfer.Stored.end();
            if (copy) return false;
            // Anything else that does not continue the bytes on disk (a gap,
            // an overlap, bytes past the announced size) ends the transfer.
            if (end > transfer.Announced) {
                throw TqvtWSException(SizeMismatchText(transfer.Announced, end));
            }
            throw TqvtWSException(SizeMismatchText(transfer.Written, start));
        }
    }
    // The request for this fragment is answered: it must not go out again.
    UnqueueRequests(aGuid, header.FileId());
    // The sender reads and sends the next fragment while this one is
    // written. Should the write fail, the error ends the transfer on both
    // sides and that fragment is dropped on arrival.
    if (transfer.Level == qosLevel2 && !IsLast(header)) {
        StepRequestFileFragment(aGuid, header, header.FilePosition());
    }
    {
        std::lock_guard guard(transfer.Lock);
        if (!transfer.Record->Stream()) return false;
        TqvtFileStream& stream = *transfer.Record->Stream();
        stream.write(payload.data(), static_cast<std::streamsize>(payload.size()));
        stream.flush();
        if (!stream) {
            throw TqvtWSException(FormatText(
                MsgCannotWriteFile, transfer.Record->FileName().c_str(), std::strerror(errno)));
        }
        transfer.Written = end;
        transfer.Stored.emplace_back(start, end);
        if (transfer.Stored.size() > StoredRangesKept) transfer.Stored.pop_front();
        transfer.Record->SetMessageFile(header);
        transfer.Record->SetLast(Now());
    }
    bool cancel = false;
    if (OnFileReceivedFragment) OnFileReceivedFragment(aConnection, header, cancel);
    if (cancel) throw TqvtWSException(MsgFileCancelled);
    return true;
}

void TFilesTransfer::StepRequestFileFragment(const std::string& aGuid,
                                             const TqvtWSMessageFile& header,
                                             std::int64_t position) {
    if (TFilesTransferSteps* steps = Steps.load()) {
        steps->DoRequestFileFragment(aGuid, header, position);
    } else {
        RequestFileFragment(aGuid, header, position);
    }
}

void TFilesTransfer::RequestFileFragment(const std::string& aGuid, const TqvtWSMessageFile& header,
                                         std::int64_t position) {
    TqvtWSMessageFile request;
    request.AssignHeader(header);
    request.SetMethod(FilesMethodFileRec);
    request.SetFilePosition(position);
    // The sender serves what the request asks for: never more than this side
    // accepts in one message.
    request.SetBufferSize(
        FilesEffectiveBufferSize(header.BufferSize(), header.FileSize() - position,
                                 FilesLargestFragment(MaxMessageSize(aGuid), header)));
    if (NewNoticeIds) request.SetId(NewGuidText());
    StepQueueQoSMessage(aGuid, request, -1);
    SendHeader(aGuid, request);
}

std::string TFilesTransfer::ChooseTarget(const std::string& requested) const {
    for (int n = 0; n < MaxNameCandidates; ++n) {
        std::string candidate = CandidateName(requested, n);
        // A name in use on disk, or kept by a transfer still open, is never
        // written over; neither is a partial name that is not a plain file.
        if (TypeOf(candidate) != fs::file_type::not_found) continue;
        const fs::file_type partial = TypeOf(PartialName(candidate));
        if (partial != fs::file_type::not_found && partial != fs::file_type::regular) continue;
        const bool kept =
            std::any_of(FReceived.begin(), FReceived.end(),
                        [&](const TTransferPtr& t) { return t->Target == candidate; });
        if (!kept) return candidate;
    }
    throw TqvtWSException(MsgFileRejected);
}

std::string TFilesTransfer::PublishReceivedFile(TTransfer& transfer) {
    const std::string& partial = transfer.Record->FileName();
    // Under the list's lock: names are chosen against the transfers it holds.
    std::lock_guard guard(FReceivedLock);
    std::string target = transfer.Target;
    for (int tries = 0; tries < MaxNameCandidates; ++tries) {
        // Never replaces a file: a name taken meanwhile gives way to the next free one.
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
            0) {
            break;
        }
        int error = errno;
        if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
            // A file system without that rename: a new link fails the same way
            // on a name in use.
            if (::link(partial.c_str(), target.c_str()) == 0) {
                ::unlink(partial.c_str());
                break;
            }
            error = errno;
        }
        if (error != EEXIST) {
            throw TqvtWSException(
                FormatText(MsgCannotWriteFile, target.c_str(), std::strerror(error)));
        }
        target = ChooseTarget(transfer.Requested);
    }
    // The whole file is no longer this transfer's to delete.
    transfer.Owned = false;
    transfer.Target = target;
    transfer.Record->SetFileName(target);
    return target;
}

void TFilesTransfer::DiscardPartialFile(TTransfer& transfer) {
    if (!transfer.Owned) return;
    transfer.Owned = false;
    if (TFilesTransferSteps* steps = Steps.load()) {
        steps->DoDeleteFile(transfer.Record->FileName());
    } else {
        DeleteFile(transfer.Record->FileName());
    }
}

void TFilesTransfer::OpenReceivedTransfer(TqvtWSConnection* aConnection, const std::string& aGuid,
                                          TqvtWSMessageFile& header, TwsQoS level,
                                          TTransferPtr& transfer) {
    if (!IsPlainFileName(header.FileName()) || IsPartialName(header.FileName())) {
        throw TqvtWSException(MsgFileRejected);
    }
    std::string path = FOptions.SaveDirectory() + header.FileName();
    if (level == qosLevel2 && OnFileReceivedAuthorization) {
        bool accept = true;
        OnFileReceivedAuthorization(aConnection, header, path, accept);
        if (!accept) throw TqvtWSException(MsgFileRejected);
    }

    auto opened = std::make_shared<TTransfer>();
    opened->Record->SetId(header.FileId());
    opened->Record->SetGuid(aGuid);
    opened->Record->SetMessageFile(header);
    opened->Record->SetLast(Now());
    opened->Level = level;
    opened->Announced = header.FileSize();
    opened->Requested = path;
    {
        std::lock_guard guard(FReceivedLock);
        const std::int32_t bound = FOptions.MaxOpenTransfers;
        if (bound > 0 &&
            std::count_if(FReceived.begin(), FReceived.end(), [&aGuid](const TTransferPtr& t) {
                return t->Record->Guid() == aGuid;
            }) >= bound) {
            throw TqvtWSException(MsgFileRejected);
        }
        // A complete file already there keeps its name and bytes: this one
        // is written beside it under the first free "name (n).ext".
        opened->Target = ChooseTarget(path);
        opened->Record->SetFileName(PartialName(opened->Target));
        FReceived.push_back(opened);
    }
    transfer = opened;

    // Only level 2 resumes, and only from the partial file an earlier,
    // unfinished transfer of this name left; anything else starts empty.
    const std::string& partial = opened->Record->FileName();
    std::int64_t present = 0;
    bool resume = false;
    if (level == qosLevel2 && TypeOf(partial) == fs::file_type::regular) {
        std::error_code error;
        const auto size = fs::file_size(partial, error);
        if (!error && static_cast<std::int64_t>(size) <= header.FileSize()) {
            present = static_cast<std::int64_t>(size);
            resume = true;
        }
    }
    auto stream = std::make_unique<TqvtFileStream>(
        partial, std::ios::out | std::ios::binary | (resume ? std::ios::app : std::ios::trunc));
    if (!stream->is_open()) {
        throw TqvtWSException(FormatText(MsgCannotOpenFile, partial.c_str(), std::strerror(errno)));
    }
    {
        std::lock_guard guard(opened->Lock);
        opened->Record->SetStream(std::move(stream));
        opened->Written = present;
        opened->Owned = true;
    }

    if (resume) {
        // Resume after the bytes an earlier transfer stored.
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
    if (transfer) {
        CloseTransferFile(*transfer->Record, transfer->Lock);
        DiscardPartialFile(*transfer);
    }
    UnqueueRequests(aGuid, header.FileId());
    if (OnFileReceivedError) OnFileReceivedError(aConnection, header, header.Text());
}

// --- sending ------------------------------------------------------------------

void TFilesTransfer::SendFile(const std::string& aGuid, const std::string& aFileName,
                              std::int32_t aSize, TwsQoS aQoS, const std::string& aData,
                              const std::string& aFileId) {
    if (aQoS == qosLevel2) {
        SendFileQoS2(aGuid, aFileName, aSize, aData, std::string(), aFileId);
    } else {
        SendFileQoS01(aGuid, aFileName, aSize, aQoS, aData, aFileId);
    }
}

void TFilesTransfer::SendFileQoS01(const std::string& aGuid, const std::string& aFileName,
                                   std::int32_t aSize, TwsQoS aQoS, const std::string& aData,
                                   const std::string& aFileId) {
    PushFile(aGuid, aFileName, aSize, aQoS, aData, aFileId, std::string(), false,
             [this, &aGuid](const std::string& message) { return Send(aGuid, message); });
}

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
    if (Ports.BroadcastTargets) targets = Ports.BroadcastTargets(aChannel, aExclude, aInclude);
    for (const std::string& guid : targets) {
        try {
            if (TFilesTransferSteps* steps = Steps.load()) {
                steps->DoSendFileQoS2(guid, aFileName, aSize, aData, aChannel, aFileId);
            } else {
                SendFileQoS2(guid, aFileName, aSize, aData, aChannel, aFileId);
            }
        } catch (const std::exception& e) {
            if (Ports.ReportTargetError) Ports.ReportTargetError(guid, e);
        }
    }
}

void TFilesTransfer::BroadcastFileQoS01(const std::string& aFileName, std::int32_t aSize,
                                        const std::string& aData, TwsQoS aQoS,
                                        const std::string& aChannel, const std::string& aExclude,
                                        const std::string& aInclude, const std::string& aFileId) {
    PushFile(std::string(), aFileName, aSize, aQoS, aData, aFileId, aChannel, true,
             [&](const std::string& message) {
                 if (TFilesTransferSteps* steps = Steps.load()) {
                     steps->DoBroadcastStream(message, aChannel, aExclude, aInclude);
                 } else if (Ports.Broadcast) {
                     Ports.Broadcast(message, aChannel, aExclude, aInclude);
                 }
                 return true;
             });
}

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
    FitBufferSize(aGuid, header);
    aSize = header.BufferSize();
    if (broadcast) {
        if (deliver(WriteFilesMessage(header)))
            PushFragments(*stream, size, aSize, header, deliver);
        return;
    }
    TFilesTransferSteps* steps = Steps.load();
    if (!(steps ? steps->DoSendFirstMessage(aGuid, header) : SendFirstMessage(aGuid, header))) {
        return;  // the connection has gone
    }
    if (steps) {
        steps->DoSendFragments(aGuid, *stream, size, aSize, header);
    } else {
        SendFragments(aGuid, *stream, size, aSize, header);
    }
}

bool TFilesTransfer::SendFirstMessage(const std::string& aGuid, TqvtWSMessageFile& header) {
    if (OnFileBeforeSent) OnFileBeforeSent(header);
    if (LevelOf(header) == qosLevel2) {
        // The open send serves its requests from this header.
        if (const TTransferPtr transfer = Find(FSent, FSentLock, aGuid, header.FileId())) {
            std::lock_guard guard(transfer->Lock);
            transfer->Record->SetMessageFile(header);
        }
        StepQueueQoSMessage(aGuid, header, -1);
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
        TwsStreaming streaming = stmLast;
        const std::int64_t count = FragmentLength(size, position, aSize, streaming);
        StepBuildFragmentFrame(header, streaming, position + count, false);
        BuildFragment(stream, position, count, WriteFilesMessage(header), message);
        if (!deliver(message)) return;  // the connection has gone
        position += count;
    } while (position < size);
}

void TFilesTransfer::SendFileQoS2(const std::string& aGuid, const std::string& aFileName,
                                  std::int32_t aSize, const std::string& aData,
                                  const std::string& aChannel, const std::string& aFileId) {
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
        if (TFilesTransferSteps* steps = Steps.load()) {
            sent = steps->DoSendFirstMessage(aGuid, header);
        } else {
            sent = SendFirstMessage(aGuid, header);
        }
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
    TTransferPtr transfer = Find(FSent, FSentLock, aGuid, request.FileId());
    if (!transfer) return;  // no open send of that identifier: nothing to serve
    TqvtWSMessageFile header;
    header.AssignHeader(request);
    try {
        std::int64_t start = 0;
        std::int64_t count = 0;
        TwsStreaming streaming = stmLast;
        {
            std::lock_guard guard(transfer->Lock);
            if (!transfer->Record->Stream()) return;
            // Built on the sender's own header: the fragment size is the one
            // this send chose, whatever the request says.
            header.AssignHeader(transfer->Record->MessageFile());
            header.SetFileId(transfer->Record->Id());
            if (resendStart >= 0) {
                // A resend carries the same bytes under the same Id.
                start = resendStart;
                count = request.FilePosition() - start;
                header.SetId(request.Id());
                streaming = StreamingFromName(request.Streaming()).value_or(stmLast);
            } else {
                start = request.FilePosition();
                // A receiver may ask for smaller fragments (all it accepts),
                // never for larger ones than this send chose.
                std::int32_t bufferSize = transfer->BufferSize;
                if (request.BufferSize() > 0 &&
                    (bufferSize <= 0 || request.BufferSize() < bufferSize)) {
                    bufferSize = request.BufferSize();
                }
                count = FragmentLength(transfer->Size, start, bufferSize, streaming);
            }
            if (start < 0 || count < 0 || start + count > transfer->Size) {
                throw EReadError(MsgStreamReadError);
            }
            transfer->Record->SetLast(Now());
        }
        StepBuildFragmentFrame(header, streaming, start + count, resendStart >= 0);
        bool cancel = false;
        if (OnFileSentFragmentRequest) OnFileSentFragmentRequest(header, cancel);
        if (cancel) throw TqvtWSException(MsgFileCancelled);
        const std::string head = WriteFilesMessage(header);
        std::string message;
        {
            std::lock_guard guard(transfer->Lock);
            if (!transfer->Record->Stream()) return;
            message.swap(transfer->Fragment);
            BuildFragment(*transfer->Record->Stream(), start, count, head, message);
        }
        if (resendStart < 0) StepQueueQoSMessage(aGuid, header, start);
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
        UnqueueSends(aGuid, request.FileId());
        if (TTransferPtr taken = Take(FSent, FSentLock, aGuid, request.FileId())) {
            CloseTransferFile(*taken->Record, taken->Lock);
        }
        if (TFilesTransferSteps* steps = Steps.load()) {
            steps->DoSendFileReceivedError(aGuid, header, e.what());
        } else {
            SendFileReceivedError(aGuid, header, e.what());
        }
    }
}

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

void TFilesTransfer::StepBuildFragmentFrame(TqvtWSMessageFile& header, TwsStreaming streaming,
                                            std::int64_t position, bool resend) {
    if (TFilesTransferSteps* steps = Steps.load()) {
        steps->DoBuildFragmentFrame(header, streaming, position, resend);
    } else {
        BuildFragmentFrame(header, streaming, position, resend);
    }
}

void TFilesTransfer::BuildFragmentFrame(TqvtWSMessageFile& header, TwsStreaming streaming,
                                        std::int64_t position, bool resend) {
    header.SetMethod(FilesMethodFile);
    header.SetStreaming(StreamingName(streaming));
    header.SetFilePosition(position);
    if (!resend) header.SetId(NewGuidText());
}

// --- resending ----------------------------------------------------------------

void TFilesTransfer::StepQueueQoSMessage(const std::string& aGuid, const TqvtWSMessageFile& header,
                                         std::int64_t fragmentStart) {
    if (TFilesTransferSteps* steps = Steps.load()) {
        steps->DoQueueQoSMessage(aGuid, header, fragmentStart);
    } else {
        QueueQoSMessage(aGuid, header, fragmentStart);
    }
}

void TFilesTransfer::QueueQoSMessage(const std::string& aGuid, const TqvtWSMessageFile& header,
                                     std::int64_t fragmentStart) {
    if (LevelOf(header) != qosLevel2) return;
    auto item = std::make_shared<TQueued>();
    item->Guid = aGuid;
    item->Header.AssignHeader(header);
    item->Date = Now();
    item->FragmentStart = fragmentStart;
    std::lock_guard guard(FQoSLock);
    // A peer that asks and never acknowledges must not grow the queue without
    // end: past the bound, the connection's oldest item makes room.
    const auto ofConnection = [&aGuid](const std::shared_ptr<TQueued>& kept) {
        return kept->Guid == aGuid;
    };
    if (static_cast<std::size_t>(std::count_if(FQueue.begin(), FQueue.end(), ofConnection)) >=
        MaxQueuedPerConnection) {
        FQueue.erase(std::find_if(FQueue.begin(), FQueue.end(), ofConnection));
    }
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
            if (TFilesTransferSteps* steps = Steps.load()) {
                steps->DoServeFileRequest(item->Guid, item->Header, item->FragmentStart);
            } else {
                ServeFileRequest(item->Guid, item->Header, item->FragmentStart);
            }
        } else {
            SendHeader(item->Guid, item->Header);
        }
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
