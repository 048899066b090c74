#include "core/qvtWebSocket_PackedLines.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qvt {
namespace {

using TLines = std::vector<std::string>;

TEST(TqvtPackedLines, PackedLinesReadBackAsTheyWere) {
    const std::string longLine(200, 'x');  // a length over 127 takes two bytes
    struct TRow {
        const char* Name;
        TLines Lines;
    } const rows[] = {
        {"none", {}},
        {"one empty line", {""}},
        {"empty lines among others", {"GET / HTTP/1.1", "", "Host: a", ""}},
        {"lines with any byte", {std::string("a\0b", 3), "\r\n", "\x80\xff"}},
        {"long lines", {longLine, std::string(70000, 'y'), "end"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtPackedLines lines;
        lines.Lines() = row.Lines;
        lines.Pack();
        EXPECT_EQ(lines.Copy(), row.Lines);
        EXPECT_EQ(lines.Lines(), row.Lines);
        // Unpacked lines can change and be packed again.
        lines.Lines().emplace_back("added");
        lines.Pack();
        TLines expected = row.Lines;
        expected.emplace_back("added");
        EXPECT_EQ(lines.Lines(), expected);
    }
}

TEST(TqvtPackedLines, CopyLeavesThemPackedAndPackTwiceKeepsThem) {
    TqvtPackedLines lines;
    lines.Lines() = {"a", "b"};
    lines.Pack();
    lines.Pack();  // nothing unpacked: the packed form stays
    EXPECT_EQ(lines.Copy(), (TLines{"a", "b"}));
    EXPECT_EQ(lines.Lines(), (TLines{"a", "b"}));
}

// Readers on several threads unpack at once: all get one and the same list.
TEST(TqvtPackedLines, ThreadsThatUnpackAtOnceShareOneList) {
    TqvtPackedLines lines;
    lines.Lines() = {"Upgrade: websocket", "Connection: Upgrade"};
    lines.Pack();
    std::vector<const TLines*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&lines, &seen, i] { seen[i] = &lines.Lines(); });
    for (auto& thread : threads)
        thread.join();
    for (const TLines* list : seen) {
        EXPECT_EQ(list, seen.front());
        EXPECT_EQ(*list, (TLines{"Upgrade: websocket", "Connection: Upgrade"}));
    }
}

}  // namespace
}  // namespace qvt
