/*
 * Tests TRequestHeadReader, an incremental parser that takes bytes through Feed and answers
 * NeedMore, Complete or Error along with the number of bytes it consumed. Most tables run each
 * input through ForEachSplit with a new reader per split, so the result must not depend on how the
 * bytes arrive. Complete and Error are both final: later calls consume nothing and repeat the
 * verdict. After completion the accessors give the method, target, fields and body, and unconsumed
 * bytes remain for the connection. The remaining tests cover the head and body limits, field
 * lookup and the extra key bytes of Hixie-76.
 */
#include "core/codec/qvtWebSocket_RequestHead.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/SplitFeed.h"

namespace qvt::detail {
namespace {

using namespace std::string_literals;
using test::FeedSplit;
using test::ForEachSplit;
using test::TSplit;

using Status = TRequestHeadStatus;
using Err = TRequestHeadError;

using TOutcome = test::TFeedOutcome<Status, Err>;

// Five fields and the closing blank line, with nothing after it. The field counts expected below
// rely on this.
const std::string Upgrade =
    "GET /chat HTTP/1.1\r\n"
    "Host: server.example.com\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

// Carries both Sec-WebSocket-Key1 and Sec-WebSocket-Key2, so the request is not complete at the
// blank line: eight more bytes belong to it. They are left out here so that each test can add them
// itself.
const std::string Hixie76 =
    "GET /demo HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
    "Upgrade: WebSocket\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
    "Origin: http://example.com\r\n"
    "\r\n";

// Requests that complete. `Used` is how many bytes belong to the request;
// what follows must stay unconsumed (frames after an upgrade, a second request).
struct TCompleteRow {
    const char* Name;
    std::string Input;
    std::size_t Used;
    TRequestKind Kind;
    std::string Method;
    std::string Target;
    // Repeated fields count one by one, so two Content-Length lines make 2.
    std::size_t FieldCount;
    // For a Hixie-76 request this is the eight key bytes, although no Content-Length announces
    // them.
    std::string Body;
};

// Must stay below Upgrade and Hixie76: objects at namespace scope in one file are initialized in
// the order of their definitions, and these rows copy both strings. Inputs with a NUL inside need
// the s suffix, since a plain literal would end at the NUL when turned into a string. In the row
// "body by Content-Length" the head takes 27+19+2 = 48 bytes and the body 5, so Used is 53 and the
// final "GET" stays unconsumed.
const std::vector<TCompleteRow> CompleteRows = {
    {"upgrade", Upgrade, Upgrade.size(), TRequestKind::Http, "GET", "/chat", 5, ""},
    {"frames after the upgrade stay", Upgrade + "\x81\x05hello", Upgrade.size(), TRequestKind::Http,
     "GET", "/chat", 5, ""},
    {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", 24, TRequestKind::Http, "GET", "/", 1, ""},
    {"mixed line ends", "GET / HTTP/1.1\r\nHost: a\n\r\n", 26, TRequestKind::Http, "GET", "/", 1,
     ""},
    {"no fields", "GET / HTTP/1.0\r\n\r\n", 18, TRequestKind::Http, "GET", "/", 0, ""},
    {"empty field value", "GET / HTTP/1.1\r\nX-Empty:\r\n\r\n", 28, TRequestKind::Http, "GET", "/",
     1, ""},
    {"body by Content-Length", "POST /qvt/xhr/AB HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET", 53,
     TRequestKind::Http, "POST", "/qvt/xhr/AB", 1, "hello"},
    {"Content-Length 0", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\nrest", 39,
     TRequestKind::Http, "POST", "/p", 1, ""},
    {"Content-Length repeated with the same value",
     "POST /p HTTP/1.1\r\ncontent-length: 2\r\nContent-Length:  02 \r\n\r\nokX", 63,
     TRequestKind::Http, "POST", "/p", 2, "ok"},
    {"body with CR LF and NUL bytes", "POST /p HTTP/1.1\r\nContent-Length: 6\r\n\r\n\r\n\0\r\n\n"s,
     45, TRequestKind::Http, "POST", "/p", 1, "\r\n\0\r\n\n"s},
    {"Hixie-76 key bytes follow the head", Hixie76 + "^n:ds[4U" + "\x00rest"s, Hixie76.size() + 8,
     TRequestKind::Http, "GET", "/demo", 6, "^n:ds[4U"},
    {"Flash policy request", "<policy-file-request/>\0"s, 23, TRequestKind::FlashPolicy, "", "", 0,
     ""},
    {"bytes after the policy NUL stay", "<policy-file-request/>\0GET"s, 23,
     TRequestKind::FlashPolicy, "", "", 0, ""},
    {"UTF-8 in the target", "GET /d\xC3\xA9j\xC3\xA0.js HTTP/1.1\r\n\r\n", 27, TRequestKind::Http,
     "GET", "/d\xC3\xA9j\xC3\xA0.js", 0, ""},
};

// Every split of the input gives the same request and leaves the same tail.
TEST(TRequestHeadReader, CompletesTheSameWayForEverySplit) {
    for (const TCompleteRow& row : CompleteRows) {
        SCOPED_TRACE(row.Name);
        // A reader cannot be used again after it completes, so each split builds its own.
        ForEachSplit(row.Input, [&](const TSplit& split) {
            TRequestHeadReader reader;
            const TOutcome outcome = FeedSplit(reader, row.Input, split);
            // Inside the lambda a failed ASSERT leaves only the current split. The accessors below
            // are then not read from an unfinished request, and the other splits still run.
            ASSERT_EQ(outcome.FinalStatus, Status::Complete);
            EXPECT_EQ(outcome.Consumed, row.Used);
            EXPECT_EQ(reader.Kind(), row.Kind);
            EXPECT_EQ(reader.Method(), row.Method);
            EXPECT_EQ(reader.Target(), row.Target);
            EXPECT_EQ(reader.Fields().size(), row.FieldCount);
            EXPECT_EQ(reader.Body(), row.Body);
            // Head and body must add up to exactly what was consumed. For a policy request the
            // head is all 23 bytes, with the NUL included.
            EXPECT_EQ(reader.HeadSize() + reader.Body().size(), row.Used);
        });
    }
}

struct TErrorRow {
    const char* Name;
    std::string Input;
    Err Error;
};

// Several inputs go on after the faulty part, for example with a body, so that a reader which
// skipped the fault would have enough bytes to complete. The limit row uses 1048577, one above the
// default of 1048576. The 2^64 row matters because that value wraps to 0 in 64-bit arithmetic and
// would then pass as an empty body.
const std::vector<TErrorRow> ErrorRows = {
    // The request line: method SP target SP HTTP/d.d, nothing else.
    {"no version", "GET /\r\n\r\n", Err::BadRequestLine},
    {"empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", Err::BadRequestLine},
    {"two blanks", "GET  / HTTP/1.1\r\n\r\n", Err::BadRequestLine},
    {"trailing blank", "GET / HTTP/1.1 \r\n\r\n", Err::BadRequestLine},
    {"no method", " / HTTP/1.1\r\n\r\n", Err::BadRequestLine},
    {"separator in the method", "GE(T / HTTP/1.1\r\n\r\n", Err::BadRequestLine},
    {"not HTTP", "GET / HTTX/1.1\r\n\r\n", Err::BadRequestLine},
    {"version without a dot", "GET / HTTP/11\r\n\r\n", Err::BadRequestLine},
    {"bare CR in the line", "GET / HTTP/1.1\rX\r\n\r\n", Err::BadRequestLine},
    {"NUL in the target", "GET /a\0b HTTP/1.1\r\n\r\n"s, Err::BadRequestLine},
    {"policy text without its NUL", "<policy-file-request/>\r\n", Err::BadRequestLine},
    // Fails on the first byte, long before any line end.
    {"TLS hello on the plain port", "\x16\x03\x01\x02\x00\x01"s, Err::BadRequestLine},
    // Field lines: RFC 9112 §5.
    {"field without a colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", Err::BadHeaderLine},
    {"empty field name", "GET / HTTP/1.1\r\n: a\r\n\r\n", Err::BadHeaderLine},
    {"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Err::BadHeaderLine},
    {"blank inside the name", "GET / HTTP/1.1\r\nHo st: a\r\n\r\n", Err::BadHeaderLine},
    {"folded field", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Err::BadHeaderLine},
    {"control byte in a value", "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", Err::BadHeaderLine},
    {"bare CR in a value", "GET / HTTP/1.1\r\nX: a\rz\r\n\r\n", Err::BadHeaderLine},
    // Content-Length: plain digits, one value, within the limit.
    {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
     Err::BadContentLength},
    {"signed Content-Length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello",
     Err::BadContentLength},
    {"non-numeric Content-Length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
     Err::BadContentLength},
    {"digits then letters", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello",
     Err::BadContentLength},
    {"hexadecimal Content-Length", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n",
     Err::BadContentLength},
    {"Content-Length list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello",
     Err::BadContentLength},
    {"empty Content-Length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Err::BadContentLength},
    {"conflicting Content-Length",
     "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
     Err::ConflictingContentLength},
    {"Content-Length one above the limit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
     Err::BodyTooLarge},
    {"Content-Length beyond 64 bits",
     "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n", Err::BodyTooLarge},
    {"Content-Length of 2^64 exactly",
     "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", Err::BodyTooLarge},
    {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     Err::TransferEncodingNotSupported},
};

// Each malformed request fails with its own error, whatever the split, and
// the failure is final.
TEST(TRequestHeadReader, RejectsMalformedRequestsForEverySplit) {
    for (const TErrorRow& row : ErrorRows) {
        SCOPED_TRACE(row.Name);
        ForEachSplit(row.Input, [&](const TSplit& split) {
            TRequestHeadReader reader;
            const TOutcome outcome = FeedSplit(reader, row.Input, split);
            ASSERT_EQ(outcome.FinalStatus, Status::Error);
            EXPECT_EQ(outcome.FinalError, row.Error);
            // This request is valid on its own, so any answer other than the old error would mean
            // that the reader had started over.
            const TRequestHeadResult again = reader.Feed("GET / HTTP/1.1\r\n\r\n");
            EXPECT_EQ(again.Consumed, 0U);
            EXPECT_EQ(again.Status, Status::Error);
            EXPECT_EQ(again.Error, row.Error);
        });
        // Each error used in the table must have a text. One check per row is enough, since the
        // text depends only on the error code.
        EXPECT_STRNE(RequestHeadErrorText(row.Error), "");
    }
}

// Bytes that cannot begin a request line are refused at the first byte that
// rules one out, not at a line end that a raw peer may never send: that is
// how the server tells such a connection from an HTTP request. Bytes that
// still could begin one wait for more.
TEST(TRequestHeadReader, RefusesBytesThatCannotBeginARequestLineAtTheFirstSuchByte) {
    // At includes the byte that settles the matter. In "GET / HTTX/1.1" the X is byte 10. In the
    // row with a CR inside the line the CR is byte 15 and could still start a line end, so only
    // the X after it, byte 16, rules the line out.
    struct TRow {
        const char* Name;
        std::string Input;
        std::size_t At;  // bytes examined up to the verdict; 0: still waiting
    } const rows[] = {
        {"a word and a line end", "HELLO\nmore", 6},
        {"binary bytes", "\x01\x02\x03\x04"s, 1},
        {"TLS hello", "\x16\x03\x01\x02\x00\x01"s, 1},
        {"a blank first", " GET / HTTP/1.1\r\n", 1},
        {"words without a version", "hello world\n", 12},
        {"a bad version letter", "GET / HTTX/1.1\r\n", 10},
        {"a version too long", "GET / HTTP/1.12\r\n", 15},
        {"a CR inside the line", "GET / HTTP/1.1\rX\r\n", 16},
        {"policy text ended by CR", "<policy-file-request/>\r\n", 23},
        {"a method", "HELLO", 0},
        {"a method and a target", "hello world", 0},
        {"most of a request line", "GET / HTTP/1", 0},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        ForEachSplit(row.Input, [&](const TSplit& split) {
            TRequestHeadReader reader;
            const TOutcome outcome = FeedSplit(reader, row.Input, split);
            // Zero can stand for waiting because a refusal needs at least one examined byte. A
            // waiting reader must have consumed the whole input, as the caller will not offer
            // those bytes again.
            if (row.At == 0) {
                EXPECT_EQ(outcome.FinalStatus, Status::NeedMore);
                EXPECT_EQ(outcome.Consumed, row.Input.size());
            } else {
                EXPECT_EQ(outcome.FinalStatus, Status::Error);
                EXPECT_EQ(outcome.FinalError, Err::BadRequestLine);
                EXPECT_EQ(outcome.Consumed, row.At);
            }
        });
    }
}

// A limit Content-Length is no reason to fail or to allocate: the reader
// waits for the bytes that actually come.
TEST(TRequestHeadReader, WaitsForABodyUpToTheLimit) {
    TRequestHeadReader reader;
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n";
    // The stated length equals the default limit, so it has to be accepted, and 3 of its 1048576
    // bytes are delivered.
    const TRequestHeadResult result = reader.Feed(head + "abc");
    EXPECT_EQ(result.Status, Status::NeedMore);
    EXPECT_EQ(result.Consumed, head.size() + 3);
    EXPECT_EQ(reader.Body(), "abc");
    // Reserving the stated length up front would give a capacity of at least 1048576. The bound of
    // 1024 leaves room for ordinary string growth.
    EXPECT_LT(reader.Body().capacity(), std::size_t{1024});
}

// The head limit counts the request line, the fields, the blank line and
// every line end; a head of exactly the limit passes.
TEST(TRequestHeadReader, HeadLimitIsExact) {
    const std::string head =
        "GET /x HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(100, 'v') + "\r\n\r\n";
    // The first limit just fits and the second is one byte short. With 10 the head breaks off
    // inside the request line, and with 0 not even one byte fits.
    for (const std::size_t limit :
         {head.size(), head.size() - 1, std::size_t{10}, std::size_t{0}}) {
        SCOPED_TRACE(limit);
        ForEachSplit(head, [&](const TSplit& split) {
            // The second limit is for the body. Zero does no harm here, because the head states no
            // Content-Length.
            TRequestHeadReader reader({limit, 0});
            const TOutcome outcome = FeedSplit(reader, head, split);
            if (limit >= head.size()) {
                EXPECT_EQ(outcome.FinalStatus, Status::Complete);
                EXPECT_EQ(reader.HeadSize(), head.size());
            } else {
                EXPECT_EQ(outcome.FinalStatus, Status::Error);
                EXPECT_EQ(outcome.FinalError, Err::HeadTooLarge);
            }
        });
    }
}

// Endless field lines never complete and never grow past the limit.
TEST(TRequestHeadReader, EndlessHeadFailsAtTheDefaultLimit) {
    std::string input = "GET / HTTP/1.1\r\n";
    // Grows the input from the reader's own default until it is past the limit, so the test still
    // holds if that default changes. No blank line is ever added, so the limit is the only way for
    // this input to end.
    while (input.size() <= TRequestHeadLimits().MaxHeadSize)
        input += "X-Filler: 0123456789\r\n";
    TRequestHeadReader reader;
    const TRequestHeadResult result = reader.Feed(input);
    EXPECT_EQ(result.Status, Status::Error);
    EXPECT_EQ(result.Error, Err::HeadTooLarge);
    // The reported size must stay within the limit even though a single call offered more bytes
    // than that.
    EXPECT_LE(reader.HeadSize(), TRequestHeadLimits().MaxHeadSize);
}

TEST(TRequestHeadReader, BodyLimitIsConfigurable) {
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world";
    // The limits are given as head first, then body. "hello world" is 11 bytes, so this reader
    // just accepts it and the one below, with 10, refuses it.
    TRequestHeadReader atLimit({1024, 11});
    EXPECT_EQ(atLimit.Feed(request).Status, Status::Complete);
    EXPECT_EQ(atLimit.Body(), "hello world");
    TRequestHeadReader belowLimit({1024, 10});
    // The whole body is already in the input, so the stated length is what gets refused, not
    // missing data.
    EXPECT_EQ(belowLimit.Feed(request).Error, Err::BodyTooLarge);
}

TEST(TRequestHeadReader, FieldLookupIgnoresCaseAndKeepsOrder) {
    TRequestHeadReader reader;
    const std::string request =
        "GET /chat HTTP/1.1\r\n"
        "host: Example.com\r\n"
        "X-Dup: one\r\n"
        "Accept: text/event-stream\r\n"
        "x-dup:  two  \r\n"
        "X-DUP:\tthree\r\n"
        "\r\n";
    ASSERT_EQ(reader.Feed(request).Status, Status::Complete);
    EXPECT_EQ(reader.Version(), "HTTP/1.1");
    // Find gives a null pointer when a field is absent, so the pointer is checked before the next
    // line reads through it.
    ASSERT_NE(reader.Find("HOST"), nullptr);
    EXPECT_EQ(*reader.Find("HOST"), "Example.com");
    // With repeated fields Find returns the first in order of arrival, while FindAll returns them
    // all in that order.
    EXPECT_EQ(*reader.Find("x-DUP"), "one");
    EXPECT_EQ(reader.FindAll("X-Dup"), (std::vector<std::string_view>{"one", "two", "three"}));
    EXPECT_EQ(reader.Find("Upgrade"), nullptr);
    EXPECT_TRUE(reader.FindAll("Upgrade").empty());
    ASSERT_EQ(reader.Fields().size(), 5U);
    // Index 3 is the second X-Dup line, after host, X-Dup and Accept. The name keeps the case it
    // was sent in, and the value loses the blanks on both sides.
    EXPECT_EQ(reader.Fields()[3].Name, "x-dup");
    EXPECT_EQ(reader.Fields()[3].Value, "two");
}

// A finished request stays finished: later bytes belong to the connection.
TEST(TRequestHeadReader, CompleteIsFinal) {
    TRequestHeadReader reader;
    ASSERT_EQ(reader.Feed(Upgrade).Status, Status::Complete);
    // These bytes stand for the start of a websocket frame. They must be left for whatever reads
    // the connection after the upgrade.
    const TRequestHeadResult again = reader.Feed("\x81\x00");
    EXPECT_EQ(again.Status, Status::Complete);
    EXPECT_EQ(again.Consumed, 0U);
    // The parsed request must still be readable after the extra call.
    EXPECT_EQ(reader.Fields().size(), 5U);
}

// A Hixie-76 request waits for its eight key bytes; with only one of the keys
// the head alone is the request.
TEST(TRequestHeadReader, Hixie76KeyBytesNeedBothKeys) {
    TRequestHeadReader waiting;
    // Four of the eight key bytes come with the head and four in the next call. The body has to
    // join them in order.
    EXPECT_EQ(waiting.Feed(Hixie76 + "^n:d").Status, Status::NeedMore);
    EXPECT_EQ(waiting.Feed("s[4U").Status, Status::Complete);
    EXPECT_EQ(waiting.Body(), "^n:ds[4U");

    TRequestHeadReader oneKey;
    const std::string request = "GET / HTTP/1.1\r\nSec-WebSocket-Key1: 4 @1 46546xW%0l 1 5\r\n\r\n";
    // With Key1 alone the request ends at the blank line, so the eight bytes after it are not
    // consumed and only the head's size is reported.
    const TRequestHeadResult result = oneKey.Feed(request + "^n:ds[4U");
    EXPECT_EQ(result.Status, Status::Complete);
    EXPECT_EQ(result.Consumed, request.size());
}

}  // namespace
}  // namespace qvt::detail
