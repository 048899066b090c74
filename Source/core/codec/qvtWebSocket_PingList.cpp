/*
 * Queues sent pings at the back and, on a pong whose text is pending, drops the front one.
 */
#include "core/codec/qvtWebSocket_PingList.h"

#include <algorithm>
#include <utility>

namespace qvt::detail {

void TPingList::Add(std::string text, std::chrono::system_clock::time_point date) {
    FPings.push_back(TqvtPing{date, std::move(text)});
}

bool TPingList::MatchPong(std::string_view text) {
    const bool found = std::any_of(FPings.begin(), FPings.end(),
                                   [text](const TqvtPing& ping) { return ping.FText == text; });
    // With "a" and "b" pending, pong "b" removes "a".
    if (found) FPings.pop_front();
    return found;
}

}  // namespace qvt::detail
