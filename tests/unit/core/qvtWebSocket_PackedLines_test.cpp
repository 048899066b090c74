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

// Lines that are, start with, or nearly match the common starts a handshake
// uses read back byte for byte.
TEST(TqvtPackedLines, CommonStartsReadBackExactly) {
    struct TRow {
        const char* Name;
        TLines Lines;
    } const rows[] = {
        {"whole common lines", {"Upgrade: websocket", "Connection: Upgrade", "GET / HTTP/1.1"}},
        {"common starts with a rest",
         {"GET /chat?a=1 HTTP/1.1", "Host: 127.0.0.1:8080", "Sec-WebSocket-Key: abc=="}},
        {"a start and more", {"Upgrade: websocketX", "Connection: Upgrade, keep-alive"}},
        {"near misses", {"upgrade: websocket", "Upgrade:websocket", "GET", "Host:", "G"}},
        {"a start then any bytes",
         {std::string("Host: \0\x80\xff", 9), "Cookie: " + std::string(300, 'c')}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(TqvtPackedLines::Decode(TqvtPackedLines::Encode(row.Lines)), row.Lines);
        TqvtPackedLines lines;
        lines.Lines() = row.Lines;
        lines.Pack();
        EXPECT_EQ(lines.Copy(), row.Lines);
    }
}

// An idle connection keeps its handshake packed: the usual request and answer
// take a fraction of their text.
TEST(TqvtPackedLines, AHandshakeTakesAFractionOfItsText) {
    const TLines request = {"GET / HTTP/1.1",
                            "Host: 127.0.0.1:19311",
                            "Upgrade: websocket",
                            "Connection: Upgrade",
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                            "Sec-WebSocket-Version: 13"};
    const TLines answer = {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket",
                           "Connection: Upgrade",
                           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="};
    for (const TLines* list : {&request, &answer}) {
        TqvtPackedLines lines;
        lines.Lines() = *list;
        lines.Pack();
        std::size_t text = 0;
        for (const std::string& line : *list)
            text += line.size();
        EXPECT_LE(lines.PackedSize(), text / 3);
        EXPECT_EQ(lines.Lines(), *list);
    }
}

// Bytes that `Encode` never makes end the list instead of reading past them.
TEST(TqvtPackedLines, AFormEncodeNeverMadeEndsTheLines) {
    EXPECT_EQ(TqvtPackedLines::Decode(std::string("\x01\x05"
                                                  "ab",
                                                  4)),
              (TLines{"GET / HTTP/1.1ab"}));
    EXPECT_EQ(TqvtPackedLines::Decode(std::string("\x8b\x7f", 2)), (TLines{"Upgrade: websocket"}));
    EXPECT_EQ(TqvtPackedLines::Decode(std::string("\x00\xff\xff", 3)), TLines{});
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
