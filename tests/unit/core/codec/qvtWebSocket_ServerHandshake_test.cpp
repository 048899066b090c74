// The upgrade request parser, the subprotocol choice and the origin check.
#include "core/codec/qvtWebSocket_ServerHandshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {
namespace {

const std::vector<std::string> GoodRequest = {"GET /chat?x=1 HTTP/1.1",
                                              "Host: server.example.com",
                                              "Upgrade: websocket",
                                              "Connection: Upgrade",
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                              "Origin: http://example.com",
                                              "Sec-WebSocket-Protocol: chat, superchat",
                                              "Sec-WebSocket-Version: 13",
                                              "Sec-WebSocket-Extensions: permessage-deflate"};

TEST(TqvtWSHandShakeServer, ReadsTheFieldsOfAnRFC6455Request) {
    const TqvtWSHandShakeServer request(GoodRequest);
    EXPECT_EQ(request.FGet, "/chat?x=1");
    EXPECT_EQ(request.FHost, "server.example.com");
    EXPECT_EQ(request.FKey, "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(request.FOrigin, "http://example.com");
    EXPECT_EQ(request.FProtocols, "chat, superchat");
    EXPECT_EQ(request.FVersion, "13");
    EXPECT_EQ(request.FExtensions, "permessage-deflate");
    EXPECT_TRUE(request.FIsUpgrade && request.FIsConnection && request.FIsGET);
    EXPECT_EQ(request.GetSpecification(), spRFC6455);
    EXPECT_FALSE(request.NeedsKey3());
}

// The parsed request is a TqvtWSHandshake: the offers sit in the common
// base, and the class's key computations answer the request's keys.
TEST(TqvtWSHandShakeServer, IsATqvtWSHandshakeThatAnswersItsKeys) {
    const TqvtWSHandShakeServer rfc(GoodRequest);
    const TqvtWSHandshake_Base& base = rfc;
    EXPECT_EQ(base.FProtocols, "chat, superchat");
    EXPECT_EQ(base.FExtensions, "permessage-deflate");
    // RFC 6455 section 1.3.
    EXPECT_EQ(TqvtWSHandshake::ComputeWebSocketAccept(rfc.FKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    // The Hixie-76 draft's worked example: its keys and the eight bytes "Tm[K T2u".
    TqvtWSHandShakeServer hixie({"GET /demo HTTP/1.1", "Host: example.com", "Connection: Upgrade",
                                 "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00",
                                 "Sec-WebSocket-Protocol: sample", "Upgrade: WebSocket",
                                 "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                                 "Origin: http://example.com"});
    ASSERT_TRUE(hixie.NeedsKey3());
    hixie.SetKey3("^n:ds[4U");
    const auto answer =
        TqvtWSHandshake::HixieChallengeResponse(hixie.FKey1, hixie.FKey2, hixie.FKey3);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "8jKS'y:G*Co,Wxa-");
    std::uint32_t number = 0;
    std::uint32_t spaces = 0;
    TqvtWSHandshake::DecodeHixieKeyNumber(hixie.FKey1, number, spaces);
    EXPECT_EQ(number, 4146546015u);
    EXPECT_EQ(spaces, 5u);
}

TEST(TqvtWSHandShakeServer, HeaderNamesInAnyCaseAndUpgradeInAList) {
    const TqvtWSHandShakeServer request({"GET / HTTP/1.1", "UPGRADE: WebSocket",
                                         "connection: keep-alive, Upgrade",
                                         "sec-websocket-key: abc"});
    EXPECT_EQ(request.FKey, "abc");
    EXPECT_EQ(request.FGet, "/");
}

TEST(TqvtWSHandShakeServer, HixieRequestKeepsItsKeysAndKey3AsHex) {
    TqvtWSHandShakeServer request({"GET /demo HTTP/1.1", "Upgrade: WebSocket",
                                   "Connection: Upgrade", "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00",
                                   "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5"});
    EXPECT_EQ(request.GetSpecification(), spHixie76);
    EXPECT_TRUE(request.NeedsKey3());
    request.SetKey3("^n:ds[4U");
    EXPECT_EQ(request.FKey3, "5E6E3A64735B3455");
}

// Each malformed request is refused with the message of its first failed check.
TEST(TqvtWSHandShakeServer, RefusesMalformedRequests) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Lines;
        const char* Error;
    };
    const TCase cases[] = {
        {"HTTP/1.0",
         {"GET / HTTP/1.0", "Upgrade: websocket", "Sec-WebSocket-Key: a"},
         "Error Decoding Header: GET"},
        {"no HTTP version", {"GET / FOO", "Sec-WebSocket-Key: a"}, "Error Decoding Header: GET"},
        {"upgrade to another protocol",
         {"GET / HTTP/1.1", "Upgrade: h2c", "Sec-WebSocket-Key: a"},
         "Error Decoding Header: WebSocket"},
        {"connection without upgrade",
         {"GET / HTTP/1.1", "Connection: keep-alive", "Sec-WebSocket-Key: a"},
         "Error Decoding Header: Upgrade"},
        {"no key",
         {"GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade"},
         "Error Decoding Header: WebSocket-Key"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        try {
            TqvtWSHandShakeServer request(row.Lines);
            ADD_FAILURE() << "accepted";
        } catch (const TqvtWSException& e) {
            EXPECT_STREQ(e.what(), row.Error);
        }
    }
}

// An RFC 6455 request is upgraded only with a key that is the Base64 of 16
// bytes and version 13; the refusal says which answer goes back.
TEST(CheckUpgradeRequest, RefusesBadKeysAndVersionsWithTheirStatus) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Lines;
        int Status;
        const char* Message;
    };
    const auto rfc = [](const std::string& key, const char* version) {
        std::vector<std::string> lines = {"GET / HTTP/1.1", "Upgrade: websocket",
                                          "Connection: Upgrade", "Sec-WebSocket-Key: " + key};
        if (version != nullptr) lines.push_back(std::string("Sec-WebSocket-Version: ") + version);
        return lines;
    };
    const TCase cases[] = {
        {"sample key, version 13", rfc("dGhlIHNhbXBsZSBub25jZQ==", "13"), 0, ""},
        {"version with blanks", rfc("AAECAwQFBgcICQoLDA0ODw==", " 13 "), 0, ""},
        {"last digit with low bits set", rfc("AAECAwQFBgcICQoLDA0ODz==", "13"), 0, ""},
        {"15 bytes", rfc("eHh4eHh4eHh4eHh4eHh4", "13"), 400, "Invalid Sec-WebSocket-Key."},
        {"17 bytes", rfc("eHh4eHh4eHh4eHh4eHh4eHg=", "13"), 400, "Invalid Sec-WebSocket-Key."},
        {"no padding", rfc("dGhlIHNhbXBsZSBub25jZQ", "13"), 400, "Invalid Sec-WebSocket-Key."},
        {"one pad too many", rfc("dGhlIHNhbXBsZSBub25jZ===", "13"), 400,
         "Invalid Sec-WebSocket-Key."},
        {"not Base64", rfc("dGhlIHNhbXBsZSBub25j*Q==", "13"), 400, "Invalid Sec-WebSocket-Key."},
        {"blank inside", rfc("dGhlIHNhbXBsZSBub25 ZQ==", "13"), 400, "Invalid Sec-WebSocket-Key."},
        {"trailing blank", rfc("dGhlIHNhbXBsZSBub25jZQ== ", "13"), 400,
         "Invalid Sec-WebSocket-Key."},
        {"empty key", rfc("", "13"), 400, "Invalid Sec-WebSocket-Key."},
        {"bad key wins over bad version", rfc("abc", "8"), 400, "Invalid Sec-WebSocket-Key."},
        {"no version", rfc("dGhlIHNhbXBsZSBub25jZQ==", nullptr), 400,
         "Error Decoding Header: WebSocket-Version"},
        {"version 8", rfc("dGhlIHNhbXBsZSBub25jZQ==", "8"), 426,
         "WebSocket version 8 not supported."},
        {"version list", rfc("dGhlIHNhbXBsZSBub25jZQ==", "13, 8"), 426,
         "WebSocket version 13, 8 not supported."},
        {"empty version", rfc("dGhlIHNhbXBsZSBub25jZQ==", ""), 426,
         "WebSocket version  not supported."},
        {"Hixie-76 keeps its own rules",
         {"GET /demo HTTP/1.1", "Upgrade: WebSocket", "Connection: Upgrade",
          "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5"},
         0,
         ""},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const TqvtWSHandShakeServer request(row.Lines);
        const TUpgradeRefusal refusal = CheckUpgradeRequest(request);
        EXPECT_EQ(refusal.Status, row.Status);
        EXPECT_EQ(refusal.Message, row.Message);
        if (row.Status == 0) {
            EXPECT_TRUE(refusal.Answer.empty());
        } else {
            EXPECT_EQ(refusal.Answer.rfind("HTTP/1.1 " + std::to_string(row.Status) + " ", 0), 0U);
            EXPECT_TRUE(refusal.Answer.ends_with("\r\n\r\n"));
            EXPECT_EQ(refusal.Answer.find("Sec-WebSocket-Version: 13\r\n") != std::string::npos,
                      row.Status == 426);
        }
    }
}

// The first offered token the server registered wins; letters compare
// without regard to case.
TEST(ChooseServerProtocol, TakesTheFirstOfferedTokenTheServerHas) {
    struct TCase {
        const char* Offered;
        const char* Server;
        const char* Chosen;
    };
    const TCase cases[] = {
        {"chat, superchat", "superchat", "superchat"},
        {"a,b", "b,a", "a"},
        {"", "chat", ""},
        {"  ", "chat", ""},
        {"CHAT", "chat", "CHAT"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Offered);
        EXPECT_EQ(ChooseServerProtocol(row.Offered, row.Server), row.Chosen);
    }
}

TEST(ChooseServerProtocol, NamesEveryOfferedTokenWhenNoneIsRegistered) {
    try {
        static_cast<void>(ChooseServerProtocol("x, y", "chat"));
        ADD_FAILURE() << "accepted";
    } catch (const TqvtWSException& e) {
        EXPECT_STREQ(e.what(), "Error Protocol: x\ny\n not supported.");
    }
    EXPECT_THROW(static_cast<void>(ChooseServerProtocol("x", "")), TqvtWSException);
}

TEST(OriginAllowed, MatchesOneMaskOfTheList) {
    struct TCase {
        const char* Origin;
        const char* Allowed;
        bool Result;
    };
    const TCase cases[] = {
        {"http://a.example", "", true},
        {"", "http://b.*", true},
        {"http://a.example", "http://b.*,http://a.*", true},
        {"HTTP://A.EXAMPLE", "http://a.*", true},
        {"http://evil.example", "http://a.*", false},
        {"http://ab", "http://a?", true},
        {"http://a", "http://a?", false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(std::string(row.Origin) + " in " + row.Allowed);
        EXPECT_EQ(OriginAllowed(row.Origin, row.Allowed), row.Result);
    }
}

}  // namespace
}  // namespace qvt
