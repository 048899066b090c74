/*
 * Checks the list of sent pings that wait for their pong. AddPing appends a text with its sending
 * time, and MatchPong looks for that text and, on a match, removes one entry from the front, which
 * need not be the one that matched.
 */
#include "core/qvtWebSocket_QueuePings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qvt {
namespace {

// Reduces the pending pings to their texts, oldest first, so that a row can state what must be
// left.
std::vector<std::string> Texts(const TqvtThreadListQueuePings& list) {
    std::vector<std::string> texts;
    for (const auto& ping : list.Pings())
        texts.push_back(ping.FText);
    return texts;
}

TEST(TqvtThreadListQueuePings, MatchesAPongAndDropsTheOldestPing) {
    struct TRow {
        const char* Name;
        std::vector<std::string> Sent;
        const char* Pong;
        bool Matched;
        std::vector<std::string> Left;
    } const rows[] = {
        {"the oldest ping answered", {"a", "b"}, "a", true, {"b"}},
        {"the second ping answered: the first one goes", {"a", "b"}, "b", true, {"b"}},
        {"same text twice", {"a", "a"}, "a", true, {"a"}},
        // RFC 6455 section 5.5.3: an unsolicited pong is no error and
        // changes nothing, with or without pings pending.
        {"no ping sent", {}, "a", false, {}},
        {"a pong that matches no ping", {"a", "b"}, "c", false, {"a", "b"}},
        {"empty pong, no empty ping", {"a"}, "", false, {"a"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtThreadListQueuePings list;
        const auto now = std::chrono::system_clock::now();
        for (const auto& text : row.Sent)
            list.AddPing(text, now);
        // With a and b pending, a pong for b returns true but removes a, so b stays in the list.
        EXPECT_EQ(list.MatchPong(row.Pong), row.Matched);
        EXPECT_EQ(Texts(list), row.Left);
        EXPECT_EQ(list.Count(), row.Left.size());
        EXPECT_EQ(list.IsEmpty(), row.Left.empty());
    }
}

TEST(TqvtThreadListQueuePings, KeepsTheSendingTime) {
    TqvtThreadListQueuePings list;
    // A fixed time far from the present shows that the list stores the given time and does not
    // read the clock itself.
    const auto sent = std::chrono::system_clock::time_point(std::chrono::seconds(1234));
    list.AddPing("x", sent);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Pings().front().FDate, sent);
}

}  // namespace
}  // namespace qvt
