/*
 * Keeps the running transfers in a map by connection and file id, and apart from it the sends
 * whose first acknowledgment is awaited, both under one lock. Begin or Progress fills an entry;
 * End, Cut and CutAll remove it. Whichever of these three comes first gets the entry and the
 * others find nothing, so one ending is not told twice.
 */
#include "ProgramTransfers.h"

#include <algorithm>

#include "ProgramDisplay.h"

namespace qvt {

void TProgramTransfers::Begin(const std::string& aGuid, const std::string& aFileId,
                              const std::string& aFileName, std::int64_t aSize) {
    std::lock_guard guard(FLock);
    // An entry already under this key is reused: its name and size are replaced, while Arrived and
    // Latest keep their values.
    TTransfer& transfer = FTransfers[{aGuid, aFileId}];
    transfer.FileName = aFileName;
    transfer.Size = aSize;
}

void TProgramTransfers::Progress(const std::string& aGuid, const std::string& aFileId,
                                 const std::string& aFileName, std::int64_t aPosition,
                                 std::int64_t aSize, bool aAhead) {
    std::lock_guard guard(FLock);
    auto found = FTransfers.find({aGuid, aFileId});
    // The key starts with the GUID, so a search by file id alone has to walk the map.
    if (found == FTransfers.end() && aGuid.empty()) {
        found = std::find_if(FTransfers.begin(), FTransfers.end(), [&aFileId](const auto& entry) {
            return entry.first.second == aFileId;
        });
        if (found == FTransfers.end()) return;
    }
    // An unknown transfer with an empty GUID has returned above, so no entry is made here without
    // a connection.
    TTransfer& transfer = found != FTransfers.end() ? found->second : FTransfers[{aGuid, aFileId}];
    transfer.FileName = aFileName;
    transfer.Size = aSize;
    // A fragment requested or about to go: the receiver has what the one
    // before brought.
    transfer.Arrived = aAhead ? transfer.Latest : aPosition;
    // Set last, because Arrived may need the value before it: after reports ahead at 10 and then
    // 20, Arrived is 10 and Latest is 20.
    transfer.Latest = aPosition;
}

bool TProgramTransfers::End(const std::string& aGuid, const std::string& aFileId) {
    std::lock_guard guard(FLock);
    // Dropped even when the map has no such transfer, so an acknowledgment that comes after the
    // end is not taken for the first.
    FAwaitingAcknowledgment.erase(aFileId);
    return FTransfers.erase({aGuid, aFileId}) > 0;
}

void TProgramTransfers::ExpectAcknowledgment(const std::string& aFileId) {
    std::lock_guard guard(FLock);
    FAwaitingAcknowledgment.insert(aFileId);
}

bool TProgramTransfers::FirstAcknowledgment(const std::string& aFileId) {
    std::lock_guard guard(FLock);
    // Removing the id is the test itself: only the call that finds it gets true, even with two
    // threads asking at once.
    return FAwaitingAcknowledgment.erase(aFileId) > 0;
}

std::string TProgramTransfers::Cut(const std::string& aGuid, const std::string& aFileId,
                                   const std::string& aReason) {
    std::lock_guard guard(FLock);
    const auto found = FTransfers.find({aGuid, aFileId});
    if (found == FTransfers.end()) return {};
    const TTransfer& transfer = found->second;
    // Built before the erase, since transfer refers into the entry.
    std::string line =
        detail::StoppedText(transfer.FileName, transfer.Arrived, transfer.Size, aReason);
    FTransfers.erase(found);
    return line;
}

std::vector<std::string> TProgramTransfers::CutAll(const std::string& aGuid,
                                                   const std::string& aReason) {
    std::vector<std::string> lines;
    std::lock_guard guard(FLock);
    for (auto at = FTransfers.begin(); at != FTransfers.end();) {
        if (!aGuid.empty() && at->first.first != aGuid) {
            ++at;
            continue;
        }
        const TTransfer& transfer = at->second;
        lines.push_back(
            detail::StoppedText(transfer.FileName, transfer.Arrived, transfer.Size, aReason));
        // erase gives the entry after the removed one, so only the skipping branch above steps
        // forward by itself.
        at = FTransfers.erase(at);
    }
    return lines;
}

}  // namespace qvt
