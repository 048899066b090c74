// Resending in the Files transfer logic (level 2): the messages kept until
// acknowledged, and the pass that sends the overdue ones again.
#include <algorithm>
#include <chrono>
#include <utility>

#include "protocols/qvtWebSocket_Protocol_Files_Records.h"
#include "protocols/qvtWebSocket_Protocol_Files_Transfer.h"

namespace qvt::detail {

// --- resending ----------------------------------------------------------------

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
            Step().DoServeFileRequest(item->Guid, item->Header, item->FragmentStart);
        } else {
            SendHeader(item->Guid, item->Header);
        }
    }
}

}  // namespace qvt::detail
