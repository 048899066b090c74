#include "core/codec/qvtWebSocket_ClientHandshake.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_Extensions.h"
#include "core/codec/qvtWebSocket_HandshakeKeys.h"
#include "core/codec/qvtWebSocket_RequestHead.h"
#include "support/SplitFeed.h"

namespace qvt::detail {
namespace {

using test::FeedSplit;
using test::ForEachSplit;
using test::TSplit;

using Status = TClientHandshakeStatus;
using Err = TClientHandshakeError;

// RFC 6455 §1.3: the sample nonce and its accept value.
constexpr char SampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char SampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// ---------------------------------------------------------------------------
// Key

TEST(ClientHandshakeKey, IsBase64OfTheSixteenByteNonce) {
    const std::array<std::uint8_t, WebSocketKeySize> sample{'t', 'h', 'e', ' ', 's', 'a', 'm', 'p',
                                                            'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
    EXPECT_EQ(WebSocketKeyFromBytes(sample), SampleKey);

    const std::string first = NewWebSocketKey();
    const std::string second = NewWebSocketKey();
    EXPECT_EQ(first.size(), 24u);
    EXPECT_EQ(DecodeBase64Text(first).size(), WebSocketKeySize);
    // 128 random bits: equal keys would mean a broken generator.
    EXPECT_NE(first, second);
}

// ---------------------------------------------------------------------------
// Request

TClientHandshakeRequest Request(std::string host, int port, std::string parameters = "/") {
    TClientHandshakeRequest request;
    request.Host = std::move(host);
    request.Port = port;
    request.Parameters = std::move(parameters);
    return request;
}

std::vector<std::string> ClientOffer(bool perMessage, bool deflateFrame) {
    TqvtWSExtensions extensions;
    extensions.SetMode(appClient);
    extensions.PerMessage_Deflate().SetEnabled(perMessage);
    extensions.DeflateFrame().SetEnabled(deflateFrame);
    std::vector<std::string> lines;
    extensions.WriteHeader(lines);
    return lines;
}

struct TRequestCase {
    const char* Name;
    TClientHandshakeRequest Request;
    std::string Expected;
};

std::vector<TRequestCase> RequestCases() {
    std::vector<TRequestCase> cases;

    cases.push_back({"PlainWithQuery", Request("example.com", 8750, "/chat?room=1&x=2"),
                     "GET /chat?room=1&x=2 HTTP/1.1\r\n"
                     "Host: example.com:8750\r\n"
                     "Upgrade: websocket\r\n"
                     "Connection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Origin: example.com\r\n"
                     "Sec-WebSocket-Version: 13\r\n"
                     "\r\n"});

    // The default ports are left out whatever the transport: 443 without TLS
    // and 80 with TLS alike.
    for (const int port : {80, 443}) {
        TRequestCase row{port == 80 ? "Port80NoPort" : "Port443NoPort", Request("h.test", port),
                         "GET / HTTP/1.1\r\n"
                         "Host: h.test\r\n"
                         "Upgrade: websocket\r\n"
                         "Connection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Origin: http://origin.test\r\n"
                         "Sec-WebSocket-Protocol: qvt.broker,qvt.files\r\n"
                         "Sec-WebSocket-Version: 13\r\n"
                         "\r\n"};
        row.Request.Origin = "http://origin.test";
        row.Request.Protocols = "qvt.broker,qvt.files";
        cases.push_back(row);
    }

    TRequestCase both{"BasicThenTokenThenExtensions", Request("10.0.0.1", 9000, "/a"),
                      "GET /a HTTP/1.1\r\n"
                      "Host: 10.0.0.1:9000\r\n"
                      "Upgrade: websocket\r\n"
                      "Connection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Origin: 10.0.0.1\r\n"
                      "Authorization: Basic dXNlcjpwYXNz\r\n"
                      "Authorization: Bearer abc.def\r\n"
                      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
                      "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n"
                      "Sec-WebSocket-Version: 13\r\n"
                      "\r\n"};
    both.Request.AuthenticationEnabled = true;
    both.Request.BasicEnabled = true;
    both.Request.User = "user";
    both.Request.Password = "pass";
    both.Request.TokenEnabled = true;
    both.Request.TokenAuthToken = "abc.def";
    both.Request.ExtensionLines = ClientOffer(true, true);
    cases.push_back(both);

    // Sub-options without the master switch add nothing.
    TRequestCase off{"AuthenticationOff", Request("h.test", 81),
                     "GET / HTTP/1.1\r\n"
                     "Host: h.test:81\r\n"
                     "Upgrade: websocket\r\n"
                     "Connection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Origin: h.test\r\n"
                     "Sec-WebSocket-Version: 13\r\n"
                     "\r\n"};
    off.Request.BasicEnabled = true;
    off.Request.TokenEnabled = true;
    off.Request.User = "u";
    cases.push_back(off);

    TRequestCase token{"TokenOnlyCustomName", Request("h.test", 80),
                       "GET / HTTP/1.1\r\n"
                       "Host: h.test\r\n"
                       "Upgrade: websocket\r\n"
                       "Connection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Origin: h.test\r\n"
                       "Authorization: MAC t0k3n\r\n"
                       "Sec-WebSocket-Version: 13\r\n"
                       "\r\n"};
    token.Request.AuthenticationEnabled = true;
    token.Request.TokenEnabled = true;
    token.Request.TokenAuthName = "MAC";
    token.Request.TokenAuthToken = "t0k3n";
    cases.push_back(token);

    // RFC 9110 §7.2: an IPv6 literal is bracketed in the Host field.
    cases.push_back({"IPv6Host", Request("::1", 8080),
                     "GET / HTTP/1.1\r\n"
                     "Host: [::1]:8080\r\n"
                     "Upgrade: websocket\r\n"
                     "Connection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Origin: ::1\r\n"
                     "Sec-WebSocket-Version: 13\r\n"
                     "\r\n"});
    return cases;
}

TEST(ClientHandshakeRequest, WritesTheLinesInOrder) {
    for (const TRequestCase& row : RequestCases()) {
        SCOPED_TRACE(row.Name);
        const std::string bytes =
            SerializeRequestLines(BuildClientHandshakeRequest(row.Request, SampleKey));
        EXPECT_EQ(bytes, row.Expected);

        // The server's own request reader takes it as one complete head.
        TRequestHeadReader server;
        const TRequestHeadResult result = server.Feed(bytes);
        EXPECT_EQ(result.Status, TRequestHeadStatus::Complete);
        EXPECT_EQ(result.Consumed, bytes.size());
        ASSERT_NE(server.Find("Sec-WebSocket-Key"), nullptr);
        EXPECT_EQ(*server.Find("Sec-WebSocket-Key"), SampleKey);
    }
}

// A CR or LF in any value would let it add header lines of its own (or end
// the head and smuggle bytes in as frames); a blank would split the request line.
TEST(ClientHandshakeRequest, RefusesValuesThatWouldBreakTheHead) {
    struct TCase {
        const char* Name;
        void (*Spoil)(TClientHandshakeRequest&);
    };
    const TCase cases[] = {
        {"PathBlank", [](TClientHandshakeRequest& r) { r.Parameters = "/a b"; }},
        {"PathCRLF", [](TClientHandshakeRequest& r) { r.Parameters = "/a\r\nX: y"; }},
        {"PathEmpty", [](TClientHandshakeRequest& r) { r.Parameters.clear(); }},
        {"HostLF", [](TClientHandshakeRequest& r) { r.Host = "h\nX: y"; }},
        {"OriginCR", [](TClientHandshakeRequest& r) { r.Origin = "o\r"; }},
        {"ProtocolsCRLF", [](TClientHandshakeRequest& r) { r.Protocols = "a\r\n\r\nGET"; }},
        {"TokenCRLF",
         [](TClientHandshakeRequest& r) {
             r.AuthenticationEnabled = r.TokenEnabled = true;
             r.TokenAuthToken = "t\r\nCookie: x";
         }},
        {"ExtensionNul",
         [](TClientHandshakeRequest& r) {
             r.ExtensionLines.push_back(std::string("Sec-WebSocket-Extensions: a\0b", 29));
         }},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TClientHandshakeRequest request = Request("h.test", 80);
        row.Spoil(request);
        EXPECT_THROW((void)BuildClientHandshakeRequest(request, SampleKey), TqvtWSException);
    }
    EXPECT_THROW((void)BuildClientHandshakeRequest(Request("h.test", 80), "k\r\n"),
                 TqvtWSException);
}

// The list may be edited by the application before it is written.
TEST(ClientHandshakeRequest, SerializesEditedLinesSafely) {
    EXPECT_EQ(SerializeRequestLines({"GET / HTTP/1.1", "", "X-Extra: 1"}),
              "GET / HTTP/1.1\r\nX-Extra: 1\r\n\r\n");
    EXPECT_THROW((void)SerializeRequestLines({"GET / HTTP/1.1", "X: a\r\nY: b"}), TqvtWSException);
    EXPECT_THROW((void)SerializeRequestLines({"X: a\nb"}), TqvtWSException);
}

TEST(ClientHandshakeRequest, OffersTheEnabledExtensionsByName) {
    TqvtWSExtensions extensions;
    extensions.SetMode(appClient);
    EXPECT_TRUE(OfferedExtensionNames(extensions).empty());
    extensions.PerMessage_Deflate().SetEnabled(true);
    extensions.DeflateFrame().SetEnabled(true);
    EXPECT_EQ(OfferedExtensionNames(extensions),
              (std::vector<std::string>{"permessage-deflate", "x-webkit-deflate-frame"}));
}

// ---------------------------------------------------------------------------
// Answer

using TOutcome = test::TFeedOutcome<Status, Err>;

TClientHandshakeOffer Offer(std::string protocols = {}, std::vector<std::string> extensions = {}) {
    return {SampleKey, std::move(protocols), std::move(extensions)};
}

std::string Answer(std::string_view fields,
                   std::string_view status = "HTTP/1.1 101 Switching Protocols") {
    return std::string(status) + "\r\n" + std::string(fields) + "\r\n";
}

const std::string GoodFields = std::string(
                                   "Upgrade: websocket\r\n"
                                   "Connection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: ") +
                               SampleAccept + "\r\n";
const std::string AcceptLine = std::string("Sec-WebSocket-Accept: ") + SampleAccept + "\r\n";
const std::vector<std::string> PerMessage{"permessage-deflate"};
const std::vector<std::string> BothExtensions{"permessage-deflate", "x-webkit-deflate-frame"};

struct TAnswerCase {
    const char* Name;
    TClientHandshakeOffer Offer;
    std::string Answer;
    Err Error;               // None: the answer passes
    std::string Text;        // the failure's message
    std::string Protocol{};  // answered subprotocol when it passes
};

std::vector<TAnswerCase> AnswerCases() {
    const std::string switching = "Error Decoding Header: Switching Protocols";
    return {
        // Passing answers.
        {"Good", Offer(), Answer(GoodFields), Err::None, ""},
        {"AnyCaseAndBareLF", Offer(),
         "http/1.1 101 switching protocols\nUPGRADE: WebSocket\nconnection: keep-alive, UPGRADE\n"
         "sec-websocket-accept:" +
             std::string(SampleAccept) + "  \n\n",
         Err::None, ""},
        {"OtherFieldsIgnored", Offer(),
         Answer("Server: x\r\nno colon here\r\n" + GoodFields + "Set-Cookie: a=b\r\n"), Err::None,
         ""},
        {"ProtocolAnyCase", Offer("a,b"), Answer(GoodFields + "Sec-WebSocket-Protocol: B\r\n"),
         Err::None, "", "B"},
        {"ExtensionOffered", Offer({}, PerMessage),
         Answer(GoodFields + "Sec-WebSocket-Extensions: permessage-deflate; "
                             "client_max_window_bits=10\r\n"),
         Err::None, ""},

        // Status line: only 101 is a WebSocket answer.
        {"Status200", Offer(), Answer(GoodFields, "HTTP/1.1 200 OK"), Err::NotSwitchingProtocols,
         switching + " [HTTP/1.1 200 OK]"},
        {"Status200ReasonSays101", Offer(), Answer(GoodFields, "HTTP/1.1 200 Not 101"),
         Err::NotSwitchingProtocols, switching + " [HTTP/1.1 200 Not 101]"},
        {"NoStatusLine", Offer(), GoodFields + "\r\n", Err::NotSwitchingProtocols,
         switching + " [Upgrade: websocket]"},
        {"EmptyAnswer", Offer(), "\r\n", Err::NotSwitchingProtocols, switching + " []"},

        // Upgrade and Connection.
        {"MissingUpgrade", Offer(), Answer("Connection: Upgrade\r\n" + AcceptLine), Err::BadUpgrade,
         "Error Decoding Header: Upgrade"},
        {"MissingConnection", Offer(), Answer("Upgrade: websocket\r\n" + AcceptLine),
         Err::BadUpgrade, "Error Decoding Header: Upgrade"},
        {"UpgradeOther", Offer(), Answer("Upgrade: h2c\r\nConnection: Upgrade\r\n" + AcceptLine),
         Err::BadUpgrade, "Error Decoding Header: Upgrade"},
        {"ConnectionClose", Offer(),
         Answer("Upgrade: websocket\r\nConnection: close\r\n" + AcceptLine), Err::BadUpgrade,
         "Error Decoding Header: Upgrade"},

        // Accept value.
        {"WrongAccept", Offer(),
         Answer("Upgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOO=\r\n"),
         Err::InvalidAcceptKey, "Handshake Error: Invalid Accept Key"},
        {"MissingAccept", Offer(), Answer("Upgrade: websocket\r\nConnection: Upgrade\r\n"),
         Err::InvalidAcceptKey, "Handshake Error: Invalid Accept Key"},
        {"AcceptTwice", Offer(), Answer(GoodFields + AcceptLine), Err::InvalidAcceptKey,
         "Handshake Error: Invalid Accept Key"},

        // Subprotocol: the answer must be one offered item, and an offer needs an answer.
        {"ProtocolNotOffered", Offer("a,b"), Answer(GoodFields + "Sec-WebSocket-Protocol: c\r\n"),
         Err::ProtocolNotSupported, "Protocol not supported c."},
        {"ProtocolOfferedNoneAnswered", Offer("a,b"), Answer(GoodFields), Err::ProtocolNotSupported,
         "Protocol not supported ."},
        {"ProtocolAnsweredNoneOffered", Offer(),
         Answer(GoodFields + "Sec-WebSocket-Protocol: x\r\n"), Err::ProtocolNotSupported,
         "Protocol not supported x."},
        {"ProtocolItemsNotTrimmed", Offer("a, b"),
         Answer(GoodFields + "Sec-WebSocket-Protocol: b\r\n"), Err::ProtocolNotSupported,
         "Protocol not supported b."},
        {"ProtocolTwice", Offer("a,b"),
         Answer(GoodFields + "Sec-WebSocket-Protocol: a\r\nSec-WebSocket-Protocol: b\r\n"),
         Err::ProtocolNotSupported, "Protocol not supported a, b."},

        // Extensions: only offered ones, and at most one (both use RSV1).
        {"ExtensionNotOffered", Offer(),
         Answer(GoodFields + "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
         Err::ExtensionNotOffered, "Handshake Error: Extension permessage-deflate not offered."},
        {"ExtensionUnknown", Offer({}, BothExtensions),
         Answer(GoodFields + "Sec-WebSocket-Extensions: foo; bar=1\r\n"), Err::ExtensionNotOffered,
         "Handshake Error: Extension foo not offered."},
        {"ExtensionsBoth", Offer({}, BothExtensions),
         Answer(GoodFields +
                "Sec-WebSocket-Extensions: permessage-deflate, x-webkit-deflate-frame\r\n"),
         Err::ConflictingExtensions,
         "Handshake Error: More than one compression extension accepted."},
        {"ExtensionTwiceOnTwoLines", Offer({}, PerMessage),
         Answer(GoodFields + "Sec-WebSocket-Extensions: permessage-deflate\r\n"
                             "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
         Err::ConflictingExtensions,
         "Handshake Error: More than one compression extension accepted."},
    };
}

TEST(ClientHandshakeReader, ChecksTheAnswerWhateverTheSplit) {
    // A frame that follows the answer in the same read stays for the frame reader.
    const std::string frame("\x81\x02hi", 4);
    for (const TAnswerCase& row : AnswerCases()) {
        SCOPED_TRACE(row.Name);
        const std::string input = row.Answer + frame;
        ForEachSplit(input, [&](const TSplit& split) {
            TClientHandshakeReader reader(row.Offer);
            const TOutcome outcome = FeedSplit(reader, input, split);
            if (row.Error == Err::None) {
                EXPECT_EQ(outcome.FinalStatus, Status::Complete);
                EXPECT_EQ(outcome.Consumed, row.Answer.size());
                EXPECT_EQ(reader.HeadSize(), row.Answer.size());
                EXPECT_EQ(reader.Protocol(), row.Protocol);
                EXPECT_EQ(reader.ErrorText(), "");
            } else {
                EXPECT_EQ(outcome.FinalStatus, Status::Error);
                EXPECT_EQ(outcome.FinalError, row.Error);
                EXPECT_EQ(reader.ErrorText(), row.Text);
            }
        });
    }
}

// A server that never ends its header block must not keep the client
// waiting (or growing) for ever.
TEST(ClientHandshakeReader, FailsWhenTheHeadNeverEnds) {
    std::string endless = "HTTP/1.1 101 Switching Protocols\r\n";
    while (endless.size() <= TClientHandshakeLimits{}.MaxHeadSize)
        endless += "X-Pad: 0123456789abcdef0123456789abcdef\r\n";
    const std::string oneLongLine = "HTTP/1.1 101 Switching Protocols\r\nX-Long: " +
                                    std::string(TClientHandshakeLimits{}.MaxHeadSize, 'a');
    for (const std::string* input : std::vector<const std::string*>{&endless, &oneLongLine}) {
        ForEachSplit(*input, [&](const TSplit& split) {
            TClientHandshakeReader reader(Offer());
            const TOutcome outcome = FeedSplit(reader, *input, split);
            EXPECT_EQ(outcome.FinalStatus, Status::Error);
            EXPECT_EQ(outcome.FinalError, Err::HeadTooLarge);
            EXPECT_EQ(reader.ErrorText(), "Handshake Error: Answer header too large.");
            EXPECT_EQ(reader.HeadSize(), TClientHandshakeLimits{}.MaxHeadSize);
        });
    }
    // The limit counts the whole head, empty line included.
    const std::string good = Answer(GoodFields);
    TClientHandshakeReader exact(Offer(), {good.size()});
    EXPECT_EQ(exact.Feed(good).Status, Status::Complete);
    TClientHandshakeReader tooSmall(Offer(), {good.size() - 1});
    EXPECT_EQ(tooSmall.Feed(good).Error, Err::HeadTooLarge);
}

TEST(ClientHandshakeReader, FailsAtTheStatusLineWithoutWaitingForTheRest) {
    TClientHandshakeReader reader(Offer());
    const TClientHandshakeResult result = reader.Feed("HTTP/1.1 403 Forbidden\r\nServer: x");
    EXPECT_EQ(result.Status, Status::Error);
    EXPECT_EQ(result.Consumed, 24u);
    EXPECT_EQ(reader.ErrorText(),
              "Error Decoding Header: Switching Protocols [HTTP/1.1 403 Forbidden]");
}

TEST(ClientHandshakeReader, FinishedStaysFinished) {
    TClientHandshakeReader good(Offer());
    ASSERT_EQ(good.Feed(Answer(GoodFields)).Status, Status::Complete);
    const TClientHandshakeResult after = good.Feed("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(after.Status, Status::Complete);
    EXPECT_EQ(after.Consumed, 0u);

    TClientHandshakeReader bad(Offer());
    ASSERT_EQ(bad.Feed("HTTP/1.1 500 Oops\r\n").Status, Status::Error);
    const TClientHandshakeResult again = bad.Feed(Answer(GoodFields));
    EXPECT_EQ(again.Status, Status::Error);
    EXPECT_EQ(again.Error, Err::NotSwitchingProtocols);
    EXPECT_EQ(again.Consumed, 0u);
}

TEST(ClientHandshakeReader, KeepsTheAnswerLinesAndValues) {
    TClientHandshakeReader reader(Offer("qvt.files", PerMessage));
    const std::string answer = Answer(GoodFields +
                                      "Sec-WebSocket-Protocol: qvt.files\r\n"
                                      "Sec-WebSocket-Extensions: permessage-deflate\r\n");
    ASSERT_EQ(reader.Feed(answer).Status, Status::Complete);
    EXPECT_EQ(reader.StatusLine(), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(reader.Accept(), SampleAccept);
    EXPECT_EQ(reader.Protocol(), "qvt.files");
    EXPECT_EQ(reader.Extensions(), "permessage-deflate");
    ASSERT_EQ(reader.Lines().size(), 6u);
    EXPECT_EQ(reader.Lines()[0], "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(reader.Lines()[5], "Sec-WebSocket-Extensions: permessage-deflate");
}

// End to end over the codec: offer, answer, then the caller activates what
// the server accepted.
TEST(ClientHandshakeReader, AcceptedExtensionActivatesAfterTheChecks) {
    TqvtWSExtensions extensions;
    extensions.SetMode(appClient);
    extensions.PerMessage_Deflate().SetEnabled(true);
    TClientHandshakeRequest request = Request("h.test", 80);
    extensions.WriteHeader(request.ExtensionLines);
    const std::string key = NewWebSocketKey();
    const std::string bytes = SerializeRequestLines(BuildClientHandshakeRequest(request, key));

    // The server side answers with the accept value of the key it got.
    TRequestHeadReader server;
    ASSERT_EQ(server.Feed(bytes).Status, TRequestHeadStatus::Complete);
    const std::string answer = Answer(
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ComputeWebSocketAccept(*server.Find("Sec-WebSocket-Key")) +
        "\r\nSec-WebSocket-Extensions: permessage-deflate; "
        "server_no_context_takeover\r\n");

    TClientHandshakeReader reader({key, "", OfferedExtensionNames(extensions)});
    ASSERT_EQ(reader.Feed(answer).Status, Status::Complete) << reader.ErrorText();
    extensions.DecodeExtensions(reader.Extensions());
    EXPECT_TRUE(extensions.PerMessage_Deflate().Active());
    EXPECT_TRUE(extensions.PerMessage_Deflate().ServerNoContextTakeOver());
}

}  // namespace
}  // namespace qvt::detail
