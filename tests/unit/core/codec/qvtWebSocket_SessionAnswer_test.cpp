#include "core/codec/qvtWebSocket_SessionAnswer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvt {
namespace {

TEST(SplitTextLines, BreaksAtEachKindAndNotAfterTheLast) {
    struct TCase {
        const char* Text;
        std::vector<std::string> Lines;
    };
    const TCase cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\n", {"a"}},
        {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
        {"a\r\n\r\n\r\n", {"a", "", ""}},
        {"\n\n", {"", ""}},
        {"a\n\rb", {"a", "", "b"}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(detail::SplitTextLines(row.Text), row.Lines);
    }
}

TEST(ParseSessionAnswer, ReadsThreeLinesOrLeavesTheAnswerAlone) {
    struct TCase {
        const char* Name;
        const char* Text;
        bool Result;
        TqvtWSSessionAnswer Expected;
    };
    const TCase cases[] = {
        {"identifier, extensions, subprotocols",
         "id1\r\npermessage-deflate\r\nchat\r\n",
         true,
         {"id1", "permessage-deflate", "chat"}},
        {"empty extensions and subprotocols", "id2\r\n\r\n\r\n", true, {"id2", "", ""}},
        {"a fourth line is ignored", "id3\nx\ny\nz", true, {"id3", "x", "y"}},
        {"empty identifier", "\r\next\r\nproto\r\n", false, {"", "ext", "proto"}},
        {"two lines", "id4\r\next\r\n", false, {"old", "old", "old"}},
        {"nothing", "", false, {"old", "old", "old"}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TqvtWSSessionAnswer answer{"old", "old", "old"};
        EXPECT_EQ(ParseSessionAnswer(row.Text, answer), row.Result);
        EXPECT_EQ(answer.ID, row.Expected.ID);
        EXPECT_EQ(answer.Extensions, row.Expected.Extensions);
        EXPECT_EQ(answer.Protocols, row.Expected.Protocols);
    }
}

}  // namespace
}  // namespace qvt
