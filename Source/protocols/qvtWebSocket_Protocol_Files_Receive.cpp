// Receiving in the Files transfer logic: a first message opens a transfer
// under a partial name, each fragment continues the bytes on disk (level 2
// asks for each), and the whole file takes its own name.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/qvtWebSocket_Protocol_Files_Names.h"
#include "protocols/qvtWebSocket_Protocol_Files_Records.h"
#include "protocols/qvtWebSocket_Protocol_Files_Transfer.h"

namespace qvt::detail {

namespace fs = std::filesystem;

namespace {

/// `format` with its two "%d" filled in.
std::string TwoNumbersText(const char* format, std::int64_t first, std::int64_t second) {
    constexpr std::string_view placeholder = "%d";
    std::string text = format;
    for (std::int64_t value : {first, second}) {
        const auto at = text.find(placeholder);
        if (at != std::string::npos) text.replace(at, placeholder.size(), std::to_string(value));
    }
    return text;
}

std::string SizeMismatchText(std::int64_t expected, std::int64_t found) {
    return TwoNumbersText(MsgFileSizeMismatch, expected, found);
}

fs::file_type TypeOf(const std::string& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type();
}

// Fragments of a level-2 receive remembered as stored.
constexpr std::size_t StoredRangesKept = 16;

// A send starts with "stmFirst", a broadcast with "stmNone"; data fragments
// are "stmContinue" or "stmLast".
bool IsFirstMessage(const TqvtWSMessageFile& header) {
    return header.Streaming() == StreamingName(stmFirst) ||
           header.Streaming() == StreamingName(stmNone);
}

bool IsLast(const TqvtWSMessageFile& header) {
    return header.Streaming() == StreamingName(stmLast);
}

}  // namespace

// --- receiving ----------------------------------------------------------------

void TFilesTransfer::ReceiveFile(TqvtWSConnection* aConnection, const std::string& aGuid,
                                 TqvtWSMessageFile& header, std::string_view payload) {
    const TwsQoS level = LevelOf(header);
    // Acknowledged even when dropped below, so that the sender stops resending it.
    Step().DoSendAcknowledgment(aGuid, header);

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
                Step().DoRequestFileFragment(aGuid, header, written);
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
        Step().DoSendFileReceived(aGuid, header);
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
        Step().DoSendFileSentError(aGuid, header, e.what());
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
        Step().DoRequestFileFragment(aGuid, header, header.FilePosition());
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
    Step().DoQueueQoSMessage(aGuid, request, NoFragmentStart);
    SendHeader(aGuid, request);
}

std::string TFilesTransfer::ChooseTarget(const std::string& requested) const {
    // A name kept by a transfer still open is as taken as one on disk.
    std::optional<std::string> target =
        FirstFreeFileName(requested, [this](const std::string& candidate) {
            return FileNameInUse(candidate) ||
                   std::any_of(FReceived.begin(), FReceived.end(),
                               [&](const TTransferPtr& t) { return t->Target == candidate; });
        });
    if (!target) throw TqvtWSException(MsgFileRejected);
    return *std::move(target);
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
    Step().DoDeleteFile(transfer.Record->FileName());
}

void TFilesTransfer::OpenReceivedTransfer(TqvtWSConnection* aConnection, const std::string& aGuid,
                                          TqvtWSMessageFile& header, TwsQoS level,
                                          TTransferPtr& transfer) {
    if (!IsAcceptableFileName(header.FileName())) throw TqvtWSException(MsgFileRejected);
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
        opened->Record->SetFileName(PartialFileName(opened->Target));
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

}  // namespace qvt::detail
