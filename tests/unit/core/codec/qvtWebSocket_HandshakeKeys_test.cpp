#include "core/codec/qvtWebSocket_HandshakeKeys.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {
namespace {

// RFC 6455 §1.3: the example key and its accept value; the key is used as it
// stands, so blanks around it change the answer.
TEST(ComputeWebSocketAccept, MatchesRfc6455Example) {
    EXPECT_EQ(ComputeWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_NE(ComputeWebSocketAccept(" dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(ComputeWebSocketAccept("").size(), 28u);  // 20 bytes of SHA-1 in Base64
}

TEST(DecodeHixieKeyNumber, ReadsDigitsAndCountsSpaces) {
    struct TCase {
        const char* Name;
        const char* Key;
        std::uint32_t Number;
        std::uint32_t Spaces;
    };
    const TCase cases[] = {
        {"digits around one space", "1 2", 12, 1},
        {"other characters skipped", "a1b 2c;3 ", 123, 2},
        {"only spaces", "   ", 0, 3},
        // The number wraps in 32 bits: 2^32 + 5 reads as 5.
        {"wraps", "4294967301 ", 5, 1},
        // Hixie-76 draft §1.3, Sec-WebSocket-Key1 of the example.
        {"draft key1", "18x 6]8vM;54 *(5:  {   U1]8  z [  8", 1868545188u, 12},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        std::uint32_t number = 99;
        std::uint32_t spaces = 99;
        DecodeHixieKeyNumber(row.Key, number, spaces);
        EXPECT_EQ(number, row.Number);
        EXPECT_EQ(spaces, row.Spaces);
    }
}

TEST(DecodeHixieKeyNumber, RefusesKeyWithoutSpace) {
    for (const char* key : {"12", "", "1\t2"}) {
        SCOPED_TRACE(key);
        std::uint32_t number = 0;
        std::uint32_t spaces = 0;
        try {
            DecodeHixieKeyNumber(key, number, spaces);
            ADD_FAILURE() << "accepted";
        } catch (const TqvtWSException& e) {
            EXPECT_STREQ(e.what(), "Error decoding sec-webSocket-key.");
        }
    }
}

// The worked example of the Hixie-76 draft (§1.3 and §5.2): two keys and the
// eight bytes "Tm[K T2u" give the answer "fQJ,fN/4F4!~K~MH".
TEST(HixieChallengeResponse, MatchesDraftExample) {
    const std::array<std::uint8_t, 16> answer =
        HixieChallengeResponse("18x 6]8vM;54 *(5:  {   U1]8  z [  8",
                               "1_ tx7X d  <  nw  334J702) 7]o}` 0", "546D5B4B20543275");
    const std::string expected = "fQJ,fN/4F4!~K~MH";
    EXPECT_EQ(std::string(answer.begin(), answer.end()), expected);
    // Lower-case hex reads the same bytes.
    EXPECT_EQ(HixieChallengeResponse("18x 6]8vM;54 *(5:  {   U1]8  z [  8",
                                     "1_ tx7X d  <  nw  334J702) 7]o}` 0", "546d5b4b20543275"),
              answer);
}

TEST(HixieChallengeResponse, FailsOnBadKeys) {
    EXPECT_THROW((void)HixieChallengeResponse("12", "1 2", "0000000000000000"), TqvtWSException);
    EXPECT_THROW((void)HixieChallengeResponse("1 2", "1 2", "00000000000000zz"), EConvertError);
}

}  // namespace
}  // namespace qvt
