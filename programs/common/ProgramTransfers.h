// The transfers a window has under way, so that one cut off by a closed
// connection or a stopped program is told in the log with how far it got,
// instead of ending without a word.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qvt {

/// Thread-safe: fragment events come from network threads and the worker.
class TProgramTransfers {
public:
    /// A transfer `aFileId` of `aSize` bytes on the connection `aGuid` begins.
    void Begin(const std::string& aGuid, const std::string& aFileId, const std::string& aFileName,
               std::int64_t aSize);
    /// The transfer reached `aPosition`. `aAhead`: the bytes up to there are
    /// about to be sent, not yet there (the receiver has what came before).
    /// Begins the transfer when it is not known yet; with an empty `aGuid`
    /// (a sent fragment names no connection) only a begun one is found.
    void Progress(const std::string& aGuid, const std::string& aFileId,
                  const std::string& aFileName, std::int64_t aPosition, std::int64_t aSize,
                  bool aAhead);
    /// The transfer ended, well or with its own error line: forgotten. False
    /// when it was not under way (a cut told it already).
    bool End(const std::string& aGuid, const std::string& aFileId);
    /// Ends the transfer and returns its "Transfer of NAME stopped at N of M
    /// bytes: REASON" line; empty when it had already ended.
    [[nodiscard]] std::string Cut(const std::string& aGuid, const std::string& aFileId,
                                  const std::string& aReason);
    /// `Cut` for every transfer on `aGuid`, or on every connection when
    /// `aGuid` is empty.
    [[nodiscard]] std::vector<std::string> CutAll(const std::string& aGuid,
                                                  const std::string& aReason);

    /// A send `aFileId` of this window began: its first acknowledgment is worth a line.
    void ExpectAcknowledgment(const std::string& aFileId);
    /// True once for the first acknowledgment of an expected send; the
    /// acknowledgments of its fragments, and of anything else, are not.
    [[nodiscard]] bool FirstAcknowledgment(const std::string& aFileId);

private:
    struct TTransfer {
        std::string FileName;
        std::int64_t Size = 0;
        std::int64_t Arrived = 0;  // bytes the receiver has
        std::int64_t Latest = 0;   // the last position reported
    };
    using TKey = std::pair<std::string, std::string>;  // GUID, FileId

    std::mutex FLock;
    std::map<TKey, TTransfer> FTransfers;           // under FLock
    std::set<std::string> FAwaitingAcknowledgment;  // under FLock
};

}  // namespace qvt
