// The pings a connection has sent and the matching of the pongs that come
// back. Holds no lock: the connection guards it, since pings are sent from
// any thread while pongs arrive in the reading thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace qvt {

/// One sent ping.
struct TqvtPing {
    std::chrono::system_clock::time_point FDate;  // when it was sent
    std::string FText;                            // its payload
};

namespace detail {

class TPingList {
public:
    /// Records a ping just sent.
    void Add(std::string text, std::chrono::system_clock::time_point date);
    /**
     * Matches a received pong. When any pending ping carries the same text,
     * the oldest pending ping is removed, whichever one matched (pongs are
     * taken to answer pings in the order they were sent), and true is
     * returned. A pong that matches nothing changes nothing: RFC 6455
     * section 5.5.3 allows unsolicited pongs, which are not errors.
     */
    [[nodiscard]] bool MatchPong(std::string_view text);
    [[nodiscard]] std::size_t Count() const { return FPings.size(); }
    [[nodiscard]] const std::deque<TqvtPing>& Pings() const { return FPings; }

private:
    std::deque<TqvtPing> FPings;  // oldest first
};

}  // namespace detail

}  // namespace qvt
