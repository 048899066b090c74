// The body of request lines: what follows the first empty line, cut to a
// stated Content-Length of plain digits, and whether a length was stated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_RequestBody.h"

namespace qvt::detail {
namespace {

TEST(RequestLinesBody, TakesTheLinesAfterTheFirstEmptyLineCutToTheStatedLength) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Lines;
        // False also when a length line is present but unusable, such as a negative number, a list
        // or a value past 64 bits. The text is then left uncut.
        bool HasLength;
        std::string Text;
    };
    // The length counts the CR LF put between lines: "a", "b" and "c" join to 1+2+1+2+1 = 7 bytes,
    // so a length of 7 keeps them all. A length of 99 over "hi" still counts as stated, although
    // fewer bytes are there.
    const TCase cases[] = {
        {"length and body", {"POST / HTTP/1.1", "Content-Length: 5", "", "hello"}, true, "hello"},
        {"lines joined by CR LF",
         {"POST /", "content-length: 7", "", "a", "b", "c"},
         true,
         "a\r\nb\r\nc"},
        {"cut to a shorter length", {"POST /", "CONTENT-LENGTH:3", "", "hello"}, true, "hel"},
        {"a longer length keeps what is there",
         {"POST /", "Content-Length: 99", "", "hi"},
         true,
         "hi"},
        {"an empty line inside the body is kept",
         {"POST /", "", "a", "", "b"},
         false,
         "a\r\n\r\nb"},
        {"no length", {"POST /", "", "hello"}, false, "hello"},
        {"negative length", {"POST /", "Content-Length: -1", "", "hello"}, false, "hello"},
        {"list of lengths", {"POST /", "Content-Length: 5, 5", "", "hello"}, false, "hello"},
        {"length past 64 bits",
         {"POST /", "Content-Length: 99999999999999999999", "", "x"},
         false,
         "x"},
        {"a length line in the body is body",
         {"POST /", "", "Content-Length: 1"},
         false,
         "Content-Length: 1"},
        {"no empty line: no body", {"POST /", "Content-Length: 3"}, true, ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const TRequestBody body = RequestLinesBody(row.Lines);
        // Checked apart from the text, because a stated length can go with an empty body, as in
        // the row without an empty line.
        EXPECT_EQ(body.HasLength, row.HasLength);
        EXPECT_EQ(body.Text, row.Text);
    }
}

}  // namespace
}  // namespace qvt::detail
