// The dispatcher's request tests and the byte work of its HTTP fallbacks.
#include "core/codec/qvtWebSocket_RequestTests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvt::detail {
namespace {

THeaderLines Lines(std::initializer_list<const char*> lines) {
    return THeaderLines(lines.begin(), lines.end());
}

// Each request kind is recognised by its own test and by no test that comes
// before it in the dispatcher's order.
TEST(TRequestTests, ClassifiesEachKindOfFirstRequest) {
    struct TCase {
        const char* Name;
        THeaderLines Lines;
        bool Session, Upgrade, XHR, Flash, EventStream, ProtocolPost;
    };
    const TCase cases[] = {
        {"upgrade", Lines({"GET /chat HTTP/1.1", "Host: x", "upgrade: WebSocket"}), false, true,
         false, false, false, false},
        {"upgrade over HTTP/1.0 is still an HTTP/1 request",
         Lines({"GET / HTTP/1.0", "Upgrade: websocket"}), false, true, false, false, false, false},
        {"upgrade must be a GET", Lines({"POST / HTTP/1.1", "Upgrade: websocket"}), false, false,
         false, false, false, false},
        {"upgrade must be HTTP/1", Lines({"GET / HTTP/2.0", "Upgrade: websocket"}), false, false,
         false, false, false, false},
        {"session", Lines({"GET /qvt/req/auth/session/abc HTTP/1.1"}), true, false, false, false,
         false, false},
        {"xhr", Lines({"POST /qvt/xhr/0123 HTTP/1.1", "Content-Length: 1"}), false, false, true,
         false, false, false},
        {"xhr needs POST", Lines({"GET /qvt/xhr/0123 HTTP/1.1"}), false, false, false, false, false,
         false},
        {"flash", Lines({"<policy-file-request/>"}), false, false, false, true, false, false},
        {"flash ends at its NUL",
         {std::string("<policy-file-request/>\0junk", 27)},
         false,
         false,
         false,
         true,
         false,
         false},
        {"flash with more text is not flash", Lines({"<policy-file-request/>x"}), false, false,
         false, false, false, false},
        {"event stream", Lines({"GET /events HTTP/1.1", "accept: TEXT/event-stream"}), false, false,
         false, false, true, false},
        {"event stream among other types is not matched",
         Lines({"GET /events HTTP/1.1", "Accept: text/html, text/event-stream"}), false, false,
         false, false, false, false},
        {"protocol post", Lines({"POST /qvt/protocol/chat/doc HTTP/1.1"}), false, false, false,
         false, false, true},
        {"empty", {}, false, false, false, false, false, false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(IsAuthRequestSessionRequest(row.Lines), row.Session);
        EXPECT_EQ(IsWebSocketUpgradeRequest(row.Lines), row.Upgrade);
        EXPECT_EQ(IsXHRPostRequest(row.Lines), row.XHR);
        EXPECT_EQ(IsFlashPolicyRequest(row.Lines), row.Flash);
        EXPECT_EQ(IsEventStreamRequest(row.Lines), row.EventStream);
        EXPECT_EQ(IsProtocolPostRequest(row.Lines), row.ProtocolPost);
    }
}

TEST(TRequestTests, PathsAndResourceOfTheRequestLine) {
    struct TCase {
        const char* Line;
        const char* GetPath;
        const char* PostPath;
        const char* Resource;
    };
    const TCase cases[] = {
        {"GET /a/b/Teslowen.js HTTP/1.1", "/a/b/Teslowen.js", "", "Teslowen.js"},
        {"GET / HTTP/1.1", "/", "", ""},
        {"get /x.html http/1.0", "/x.html", "", "x.html"},
        {"POST /qvt/xhr/ABC HTTP/1.1", "", "/qvt/xhr/ABC", ""},
        {"GET /a HTTP/b HTTP/1.1", "/a HTTP/b", "", "b"},  // the last " HTTP" ends the path
        {"GET /no-version", "/no-version", "", "no-version"},
        {"PUT /x HTTP/1.1", "", "", ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Line);
        const THeaderLines lines{row.Line};
        EXPECT_EQ(GetGETRequestPath(lines), row.GetPath);
        EXPECT_EQ(GetPOSTRequestPath(lines), row.PostPath);
        EXPECT_EQ(GetRequestResource(lines), row.Resource);
    }
}

TEST(TRequestTests, MonitorPathMatchIsASubstringNotAMask) {
    EXPECT_TRUE(RequestLineMatchesPath({"GET /x/SECRET?a HTTP/1.1"}, "secret"));
    EXPECT_FALSE(RequestLineMatchesPath({"GET /x HTTP/1.1"}, ""));
    // Mask characters in the path are plain text: no throw, no wildcard.
    EXPECT_FALSE(RequestLineMatchesPath({"GET /abc HTTP/1.1"}, "[a"));
    EXPECT_FALSE(RequestLineMatchesPath({"GET /abc HTTP/1.1"}, "*"));
}

TEST(TRequestTests, BuiltInFileMasksInOrder) {
    struct TCase {
        const char* Line;
        TBuiltInFileKind Kind;
    };
    const TCase cases[] = {
        {"GET /Teslowen.js HTTP/1.1", TBuiltInFileKind::Script},
        {"GET /favicon.js HTTP/1.1", TBuiltInFileKind::Script},     // scripts come first
        {"GET /Teslowen.js?v=2 HTTP/1.1", TBuiltInFileKind::None},  // a query: not ".js "
        {"GET /page.HTML HTTP/1.1", TBuiltInFileKind::Page},
        {"GET /style.css HTTP/1.1", TBuiltInFileKind::StyleSheet},
        {"GET /x/WebSocketMain.swf HTTP/1.1", TBuiltInFileKind::FlashModule},
        {"GET /favicon.ico HTTP/1.1", TBuiltInFileKind::Favicon},
        {"GET /index HTTP/1.1", TBuiltInFileKind::None},
        {"", TBuiltInFileKind::None},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Line);
        EXPECT_EQ(ClassifyBuiltInFile(row.Line), row.Kind);
    }
}

TEST(TRequestTests, BaseScriptGrowsIntoTheFallBackScriptsInOrder) {
    EXPECT_EQ(ScriptFileNames("Teslowen.js", false, false), "Teslowen.js");
    EXPECT_EQ(ScriptFileNames("Teslowen.js", true, false), "TeslowenFlash.js,Teslowen.js");
    EXPECT_EQ(ScriptFileNames("Teslowen.js", false, true), "TeslowenEventSource.js,Teslowen.js");
    EXPECT_EQ(ScriptFileNames("Teslowen.js", true, true),
              "TeslowenEventSource.js,TeslowenFlash.js,Teslowen.js");
    // Only the exact name: another spelling is served alone.
    EXPECT_EQ(ScriptFileNames("teslowen.js", true, true), "teslowen.js");
    EXPECT_EQ(ScriptFileNames("other.js", true, true), "other.js");
}

TEST(TRequestTests, PlaceholdersAreReplacedEverywhereIgnoringCase) {
    EXPECT_EQ(ReplaceServedFilePlaceholders("ws{%SSL%}://{%host%}:{%Port%}/ {%host%}", "10.0.0.1",
                                            8750, false, false),
              "ws://10.0.0.1:8750/ 10.0.0.1");
    EXPECT_EQ(
        ReplaceServedFilePlaceholders("ws{%ssl%}://{%host%}:{%port%}", "::1", 443, true, true),
        "wss://[::1]:443");
    EXPECT_EQ(ReplaceServedFilePlaceholders("{%host", "h", 1, false, false), "{%host");
}

// The host goes into URLs in attributes and script strings: whatever the
// address text holds, it cannot end them, and a value put in is not read
// again for placeholders.
TEST(TRequestTests, PlaceholderValuesAreEscaped) {
    struct TRow {
        const char* Host;
        bool IPv6;
        const char* Expected;
    };
    const TRow rows[] = {
        {"127.0.0.1", false, "127.0.0.1"},
        {"fe80::1%eth0", true, "[fe80::1%25eth0]"},
        {"a\"><script>'x'</script>", false, "a%22%3E%3Cscript%3E%27x%27%3C%2Fscript%3E"},
        {"h{%port%}", false, "h%7B%25port%25%7D"},
        {"caf\xC3\xA9 b", false, "caf%C3%A9%20b"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Host);
        EXPECT_EQ(ServedFileHostText(row.Host, row.IPv6), row.Expected);
        EXPECT_EQ(
            ReplaceServedFilePlaceholders("\"{%host%}:{%port%}\"", row.Host, 80, row.IPv6, false),
            std::string("\"") + row.Expected + ":80\"");
    }
}

TEST(TRequestTests, FlashPolicyAnswerIsExact) {
    EXPECT_EQ(FlashPolicyAnswer("*", "8750"),
              std::string("<cross-domain-policy><allow-access-from domain=\"*\" "
                          "to-ports=\"8750\" /></cross-domain-policy>") +
                  '\0');
}

TEST(TRequestTests, RetryIsSentInMillisecondsWithoutOverflow) {
    EXPECT_EQ(EventStreamRetryText(3), "retry: 3000");
    EXPECT_EQ(EventStreamRetryText(3000), "retry: 3000000");
    EXPECT_EQ(EventStreamRetryText(2147483647), "retry: 2147483647000");
}

TEST(TRequestTests, ProtocolPostPathSplitsIntoNameAndDocument) {
    struct TCase {
        const char* Path;
        const char* Protocol;
        const char* Document;
    };
    const TCase cases[] = {
        {"/qvt/protocol/chat", "chat", ""},
        {"/qvt/protocol/chat/a/b.txt", "chat", "a/b.txt"},
        {"/qvt/protocol//chat//a", "chat", "a"},
        {"/qvt/protocol/chat a/b", "chat", "a/b"},  // blanks split too
        {"/qvt/protocol/", "", ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Path);
        const TProtocolPostPath path = SplitProtocolPostPath(row.Path);
        EXPECT_EQ(path.Protocol, row.Protocol);
        EXPECT_EQ(path.Document, row.Document);
    }
}

TEST(TRequestTests, EventStreamTakesTheFirstServerTokenInItsPath) {
    EXPECT_EQ(SelectProtocolFromPath("/stream/qvt.default", "qvt.files,qvt.default"),
              "qvt.default");
    EXPECT_EQ(SelectProtocolFromPath("/QVT.FILES/qvt.default", "qvt.default, qvt.files"),
              "qvt.default");
    EXPECT_EQ(SelectProtocolFromPath("/stream", "qvt.default"), "");
    EXPECT_EQ(SelectProtocolFromPath("/stream", ""), "");
}

TEST(TRequestTests, HeadLinesSplitAtEitherLineEnd) {
    EXPECT_EQ(SplitHeadLines("GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\r\n"),
              (THeaderLines{"GET / HTTP/1.1", "A: 1", "B: 2"}));
}

}  // namespace
}  // namespace qvt::detail
