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

    /// Pings kept waiting for their pongs; a peer that never answers would
    /// otherwise grow the list at every heartbeat.
    static constexpr std::size_t MaxPending = 128;

    /// Records a ping about to be sent and returns its entry (for
    /// `RemovePing` when the send fails). Beyond `MaxPending` the oldest
    /// pending pings are dropped.
    TItem AddPing(std::string text, std::chrono::system_clock::time_point date);
    /// Takes back a ping that could not be sent.
    void RemovePing(const TItem& ping);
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
