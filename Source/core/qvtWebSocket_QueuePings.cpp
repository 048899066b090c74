/*
 * Keeps sent pings oldest first in a shared list, bounds its length and strikes one off for each
 * matching pong. Methods that edit FList directly call SyncCount before the lock is released.
 */
#include "core/qvtWebSocket_QueuePings.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace qvt {

TqvtThreadListQueuePings::TItem TqvtThreadListQueuePings::AddPing(
    std::string text, std::chrono::system_clock::time_point date) {
    auto ping = std::make_shared<TqvtPing>(TqvtPing{date, std::move(text)});
    std::lock_guard guard(FLock);
    FList.push_back(ping);
    // With 128 pending, one more makes 129, so 129 - 128 = 1 entry goes from the front.
    if (FList.size() > MaxPending) {
        FList.erase(FList.begin(),
                    FList.begin() + static_cast<std::ptrdiff_t>(FList.size() - MaxPending));
    }
    SyncCount();
    return ping;
}

void TqvtThreadListQueuePings::RemovePing(const TItem& ping) {
    Remove(ping.get());
}

bool TqvtThreadListQueuePings::MatchPong(std::string_view text) {
    std::lock_guard guard(FLock);
    const bool found = std::any_of(FList.begin(), FList.end(),
                                   [text](const TItem& ping) { return ping->FText == text; });
    // With a, b, c pending, a pong b removes a and leaves b, c. A match also proves that the list
    // is not empty, so begin() can be erased.
    if (found) {
        FList.erase(FList.begin());
        SyncCount();
    }
    return found;
}

std::size_t TqvtThreadListQueuePings::Count() const {
    std::lock_guard guard(FLock);
    return FList.size();
}

std::vector<TqvtPing> TqvtThreadListQueuePings::Pings() const {
    std::lock_guard guard(FLock);
    std::vector<TqvtPing> pings;
    pings.reserve(FList.size());
    for (const auto& ping : FList)
        pings.push_back(*ping);
    return pings;
}

}  // namespace qvt
