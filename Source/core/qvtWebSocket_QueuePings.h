// The pings a connection has sent and the matching of the pongs that come
// back. Pings are sent from any thread while pongs arrive in the reading
// thread, so the list takes its own lock for every operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/qvtBase_Classes.h"

namespace qvt {

/// One sent ping.
struct TqvtPing {
    std::chrono::system_clock::time_point FDate;  // when it was sent
    std::string FText;                            // its payload
};

class TqvtThreadListQueuePings : public TqvtThreadList<TqvtPing> {
public:
    TqvtThreadListQueuePings() { Duplicates = dupAccept; }

    /// Records a ping just sent.
    void AddPing(std::string text, std::chrono::system_clock::time_point date);
    /**
     * Matches a received pong. When any pending ping carries the same text,
     * the oldest pending ping is removed, whichever one matched (pongs are
     * taken to answer pings in the order they were sent), and true is
     * returned. A pong that matches nothing changes nothing: RFC 6455
     * section 5.5.3 allows unsolicited pongs, which are not errors.
     */
    [[nodiscard]] bool MatchPong(std::string_view text);
    [[nodiscard]] std::size_t Count() const;
    /// A copy of the pending pings, oldest first.
    [[nodiscard]] std::vector<TqvtPing> Pings() const;
};

}  // namespace qvt
