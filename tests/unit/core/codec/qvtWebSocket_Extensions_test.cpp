/*
 * Exercises the WebSocket compression extensions from the header exchange down to single payload
 * bytes. Most tests set a container's mode, enable extensions, pass a header value to
 * DecodeExtensions and then look at the negotiated state or at payloads. On the wire path the
 * sender calls WriteStream and EncodeHeader, and the receiver calls DecodeHeader before
 * ReadStream, since the RSV1 bit in the header decides whether the payload gets inflated. The
 * containers carry compression history, so the order of messages inside a test matters. Plain zlib
 * streams and the RFC 7692 byte sequences check the results independently of our own two ends.
 */
#include "core/codec/qvtWebSocket_Extensions.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_Exception.h"
#include "support/Hex.h"

namespace qvt {
namespace {

// WriteHeader emits whole header lines while DecodeExtensions takes bare values, so this name,
// colon and space included, is what has to be cut off in between.
constexpr std::string_view Prefix = "Sec-WebSocket-Extensions: ";

/// Header values of `lines` joined as one comma list, the way a peer's
/// handshake parser hands them over.
std::string JoinValues(const std::vector<std::string>& lines) {
    std::string joined;
    for (const std::string& line : lines) {
        // A nonfatal check, because gtest's ASSERT macros need a function returning void. A line
        // shorter than the prefix would also make the substr below throw std::out_of_range.
        EXPECT_EQ(line.substr(0, Prefix.size()), Prefix);
        // The separator goes between values only, so no lines give an empty string, and the two
        // lines of a double offer become "permessage-deflate; client_max_window_bits,
        // x-webkit-deflate-frame".
        if (!joined.empty()) joined += ", ";
        joined += line.substr(Prefix.size());
    }
    return joined;
}

// Returns the header lines the container would send now: the offer for a client that has not
// negotiated yet, the answer for a server after DecodeExtensions. The result is empty when there
// is nothing to announce.
std::vector<std::string> Lines(const TqvtWSExtensions& extensions) {
    std::vector<std::string> lines;
    extensions.WriteHeader(lines);
    return lines;
}

/// Runs the offer/answer exchange between two containers.
void Negotiate(TqvtWSExtensions& client, TqvtWSExtensions& server) {
    // The order is fixed: the server's lines exist only once it has read the offer, and the client
    // becomes active only on reading that answer. Both modes must be set beforehand.
    server.DecodeExtensions(JoinValues(Lines(client)));
    client.DecodeExtensions(JoinValues(Lines(server)));
}

// The seed makes the text repeatable within one build, but standard libraries may map random
// numbers to letters differently, so tests must not rely on exact letters or sizes. A smaller
// alphabet compresses better: 4 yields only a to d.
std::string RandomText(std::size_t size, unsigned seed, int alphabet = 26) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> letter(0, alphabet - 1);
    std::string text(size, ' ');
    for (char& c : text)
        c = static_cast<char>('a' + letter(random));
    return text;
}

// Uniform bytes are practically incompressible, so a payload made of them shrinks only where a
// test repeats a chunk on purpose.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(byte(random));
    return bytes;
}

// --- Offers and answers --------------------------------------------------

TEST(TqvtWSExtensions, ClientOffersEnabledExtensionsInOrder) {
    struct TCase {
        const char* Name;
        std::function<void(TqvtWSExtensions&)> Setup;
        // Complete header lines in the order expected. An empty list means that no header may be
        // written at all.
        std::vector<std::string> Lines;
    };
    const TCase cases[] = {
        {"nothing enabled", [](TqvtWSExtensions&) {}, {}},
        {"defaults",
         [](TqvtWSExtensions& e) { e.PerMessage_Deflate().SetEnabled(true); },
         {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"}},
        {"every parameter",
         [](TqvtWSExtensions& e) {
             e.PerMessage_Deflate().SetEnabled(true);
             e.PerMessage_Deflate().SetClientMaxWindowBits(10);
             e.PerMessage_Deflate().SetClientNoContextTakeOver(true);
             e.PerMessage_Deflate().SetServerMaxWindowBits(12);
             e.PerMessage_Deflate().SetServerNoContextTakeOver(true);
         },
         // Each parameter once: a server declines an offer that repeats one.
         {"Sec-WebSocket-Extensions: permessage-deflate; "
          "client_max_window_bits=10;client_no_context_takeover;"
          "server_max_window_bits=12;server_no_context_takeover"}},
        {"both, permessage-deflate first",
         [](TqvtWSExtensions& e) {
             // Enabled in the opposite order to the expected lines, which shows that the order of
             // the offer does not depend on the order of enabling.
             e.DeflateFrame().SetEnabled(true);
             e.PerMessage_Deflate().SetEnabled(true);
         },
         {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
          "Sec-WebSocket-Extensions: x-webkit-deflate-frame"}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TqvtWSExtensions client;
        client.SetMode(appClient);
        row.Setup(client);
        EXPECT_EQ(Lines(client), row.Lines);
        // Writing an offer activates nothing; compression has to wait for the server's answer.
        EXPECT_FALSE(client.Compression());
    }
}

// One offer, the server settings it meets and the answer expected. Setup has a do-nothing default,
// so rows that need no further server settings simply leave it out.
struct TNegotiationCase {
    const char* Name;
    bool PerMessage;  // enabled on the server
    bool Frame;
    const char* Offer;
    // Full header lines. An empty list stands for an offer that is declined, and the loop then
    // also expects ExtensionNegotiated to be false.
    std::vector<std::string> Answer;
    std::function<void(TqvtWSExtensions&)> Setup = [](TqvtWSExtensions&) {};
};

TEST(TqvtWSExtensions, ServerAnswersFromTheOffer) {
    // The window rows show where an answered value comes from: a bare client_max_window_bits is
    // answered with 15 by default or with 11 when the server was set to 11, while an offered value
    // of 10 comes back as 10.
    const TNegotiationCase cases[] = {
        {"default offer",
         true,
         false,
         "permessage-deflate; client_max_window_bits",
         {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"}},
        {"server no context takeover, both enabled",
         true,
         true,
         "permessage-deflate; server_no_context_takeover",
         {"Sec-WebSocket-Extensions: permessage-deflate;server_no_context_takeover"}},
        {"values answered",
         true,
         false,
         "permessage-deflate; client_max_window_bits=10; server_max_window_bits=9; "
         "client_no_context_takeover",
         {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=10;"
          "server_max_window_bits=9;client_no_context_takeover"}},
        {"server asks a smaller client window",
         true,
         false,
         "permessage-deflate; client_max_window_bits",
         {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=11"},
         [](TqvtWSExtensions& e) { e.PerMessage_Deflate().SetClientMaxWindowBits(11); }},
        {"unknown parameter skipped",
         true,
         false,
         "permessage-deflate; foo=1",
         {"Sec-WebSocket-Extensions: permessage-deflate"}},
        {"name matched without regard to case",
         true,
         false,
         "PerMessage-Deflate",
         {"Sec-WebSocket-Extensions: permessage-deflate"}},
        {"not enabled", false, false, "permessage-deflate, x-webkit-deflate-frame", {}},
        {"unknown extension", true, true, "foo-bar", {}},
        {"frame only",
         false,
         true,
         "permessage-deflate, x-webkit-deflate-frame",
         {"Sec-WebSocket-Extensions: x-webkit-deflate-frame"}},
        {"first of two wins",
         true,
         true,
         "permessage-deflate, x-webkit-deflate-frame",
         {"Sec-WebSocket-Extensions: permessage-deflate"}},
        // Regression: both used to become active, compressing every payload
        // twice behind one RSV1 bit.
        {"frame listed first wins alone",
         true,
         true,
         "x-webkit-deflate-frame, permessage-deflate",
         {"Sec-WebSocket-Extensions: x-webkit-deflate-frame"}},
        {"second offer of the same ignored",
         true,
         false,
         "permessage-deflate; client_max_window_bits=9, permessage-deflate",
         {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=9"}},
    };
    for (const TNegotiationCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TqvtWSExtensions server;
        server.SetMode(appServer);
        server.PerMessage_Deflate().SetEnabled(row.PerMessage);
        server.DeflateFrame().SetEnabled(row.Frame);
        // Has to run before DecodeExtensions, because the server's own limits go into the answer
        // worked out from the offer.
        row.Setup(server);
        server.DecodeExtensions(row.Offer);
        EXPECT_EQ(Lines(server), row.Answer);
        EXPECT_EQ(server.ExtensionNegotiated(), !row.Answer.empty());
        // At most one extension may be active, even when both are enabled and both are offered.
        EXPECT_LE(server.List().size(), 1u);
    }
}

// The server never sets no-context-takeover itself, so the true value read back can only come from
// the offer. DeflateFrame is enabled but not offered and has to stay inactive.
TEST(TqvtWSExtensions, OfferSetsTheNegotiatedParameters) {
    TqvtWSExtensions server;
    server.SetMode(appServer);
    server.PerMessage_Deflate().SetEnabled(true);
    server.DeflateFrame().SetEnabled(true);
    server.DecodeExtensions("permessage-deflate; server_no_context_takeover");
    EXPECT_TRUE(server.PerMessage_Deflate().Active());
    EXPECT_FALSE(server.DeflateFrame().Active());
    EXPECT_TRUE(server.PerMessage_Deflate().ServerNoContextTakeOver());
    EXPECT_EQ(server.List(), std::vector<std::string>{"permessage-deflate"});
}

// Two kinds of failure are kept apart. An integer outside 8 to 15, such as 20, 7 or -9, raises
// TqvtWSException naming the value; text that is no integer, is empty or overflows raises
// EConvertError.
TEST(TqvtWSExtensions, BadWindowParameterFailsTheHandshake) {
    struct TCase {
        const char* Offer;
        const char* Message;  // nullptr: a conversion error
    };
    const TCase cases[] = {
        {"permessage-deflate; client_max_window_bits=20", "Invalid Value for WindowBits 20"},
        {"permessage-deflate; server_max_window_bits=7", "Invalid Value for WindowBits 7"},
        {"permessage-deflate; server_max_window_bits=-9", "Invalid Value for WindowBits -9"},
        {"permessage-deflate; client_max_window_bits=abc", nullptr},
        {"permessage-deflate; client_max_window_bits=", nullptr},
        {"permessage-deflate; client_max_window_bits=99999999999999999999", nullptr},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Offer);
        TqvtWSExtensions server;
        server.SetMode(appServer);
        server.PerMessage_Deflate().SetEnabled(true);
        if (row.Message != nullptr) {
            // Written out instead of using EXPECT_THROW so that the message can be compared.
            // ADD_FAILURE covers the case where nothing is thrown.
            try {
                server.DecodeExtensions(row.Offer);
                ADD_FAILURE() << "accepted";
            } catch (const TqvtWSException& e) {
                EXPECT_STREQ(e.what(), row.Message);
            }
        } else {
            EXPECT_THROW(server.DecodeExtensions(row.Offer), EConvertError);
        }
    }
}

// The client asks for a server window of 10 and no server context, but the answer mentions
// neither. What the client asked for must then give way to the protocol defaults, 10 becoming 15
// and true becoming false, while the two client parameters are taken from the answer.
TEST(TqvtWSExtensions, ClientTakesTheServersAnswer) {
    TqvtWSExtensions client;
    client.SetMode(appClient);
    client.PerMessage_Deflate().SetEnabled(true);
    client.PerMessage_Deflate().SetServerMaxWindowBits(10);
    client.PerMessage_Deflate().SetServerNoContextTakeOver(true);
    client.DecodeExtensions(
        "permessage-deflate; client_max_window_bits=12; client_no_context_takeover");
    EXPECT_TRUE(client.PerMessage_Deflate().Active());
    EXPECT_EQ(client.PerMessage_Deflate().ClientMaxWindowBits(), 12);
    EXPECT_TRUE(client.PerMessage_Deflate().ClientNoContextTakeOver());
    // The server did not accept the limits asked of it, so it may use a full
    // window and its history: the client must inflate accordingly.
    EXPECT_EQ(client.PerMessage_Deflate().ServerMaxWindowBits(), 15);
    EXPECT_FALSE(client.PerMessage_Deflate().ServerNoContextTakeOver());
}

TEST(TqvtWSExtensions, WindowSettersRefuseValuesOutside8To15) {
    TqvtWSExtension_PerMessage_Deflate perMessage;
    TqvtWSExtension_DeflateFrame frame;
    // The lambdas capture the two extensions by reference, so the values set in the loop can be
    // read back after it.
    const std::function<void(int)> setters[] = {
        [&](int v) { perMessage.SetClientMaxWindowBits(v); },
        [&](int v) { perMessage.SetServerMaxWindowBits(v); },
        [&](int v) { frame.SetWindowBits(v); },
    };
    for (const auto& set : setters) {
        // 7 and 16 lie just outside the range, and 0 shows that zero is not accepted as a way of
        // saying "unset". The calls with 8 and 15 after this loop prove that both ends of the
        // range are allowed.
        for (int bad : {7, 16, 0}) {
            try {
                set(bad);
                ADD_FAILURE() << bad << " accepted";
            } catch (const TqvtWSException& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Invalid Value for WindowBits " + std::to_string(bad));
            }
        }
        set(8);
        set(15);
    }
    EXPECT_EQ(perMessage.ClientMaxWindowBits(), 15);
    EXPECT_EQ(frame.WindowBits(), 15);
}

// The source container is negotiated first so that it holds active state which Assign could
// wrongly carry over. Its settings differ from the defaults, so a setting that was not copied
// would show.
TEST(TqvtWSExtensions, AssignCopiesSettingsButNeverNegotiatedState) {
    TqvtWSExtensions component;
    component.SetMode(appServer);
    component.PerMessage_Deflate().SetEnabled(true);
    component.PerMessage_Deflate().SetClientMaxWindowBits(9);
    component.PerMessage_Deflate().SetServerMaxWindowBits(10);
    component.PerMessage_Deflate().SetClientNoContextTakeOver(true);
    component.PerMessage_Deflate().SetServerNoContextTakeOver(true);
    component.PerMessage_Deflate().SetMemLevel(4);
    component.DeflateFrame().SetEnabled(true);
    component.DeflateFrame().SetWindowBits(12);
    component.DecodeExtensions(
        "permessage-deflate; client_max_window_bits=9; client_no_context_takeover");
    // Without this precondition the checks at the end would prove nothing, since there would be no
    // negotiated state to leave behind.
    ASSERT_TRUE(component.Compression());

    TqvtWSExtensions connection;
    connection.Assign(component);
    EXPECT_EQ(connection.Mode(), appServer);
    // The mode has to reach the extension inside the container as well, not just the container
    // itself.
    EXPECT_EQ(connection.PerMessage_Deflate().Mode(), appServer);
    EXPECT_TRUE(connection.PerMessage_Deflate().Enabled());
    EXPECT_EQ(connection.PerMessage_Deflate().ClientMaxWindowBits(), 9);
    EXPECT_EQ(connection.PerMessage_Deflate().ServerMaxWindowBits(), 10);
    EXPECT_TRUE(connection.PerMessage_Deflate().ClientNoContextTakeOver());
    EXPECT_TRUE(connection.PerMessage_Deflate().ServerNoContextTakeOver());
    EXPECT_EQ(connection.PerMessage_Deflate().MemLevel(), 9);  // not copied
    EXPECT_TRUE(connection.DeflateFrame().Enabled());
    EXPECT_EQ(connection.DeflateFrame().WindowBits(), 12);
    EXPECT_FALSE(connection.Compression());
    EXPECT_FALSE(connection.ExtensionNegotiated());
    EXPECT_TRUE(connection.List().empty());
}

// 0x81 is a final text frame and RSV1 is the bit 0x40, so a compressed message starts with 0x81 |
// 0x40 = 0xC1. Enabled but not negotiated, the extension must neither set the bit nor react to it.
TEST(TqvtWSExtensions, Rsv1OnlyWhileActive) {
    TqvtWSExtensions server;
    server.SetMode(appServer);
    server.PerMessage_Deflate().SetEnabled(true);
    std::uint8_t byte = 0x81;
    server.EncodeHeader(byte);
    EXPECT_EQ(byte, 0x81);
    server.DecodeHeader(0xC1);
    EXPECT_FALSE(server.PerMessage_Deflate().MessageCompressed());

    server.DecodeExtensions("permessage-deflate");
    // The variable still holds 0x81 from the first part, so the negotiation is all that has
    // changed between the two calls.
    server.EncodeHeader(byte);
    EXPECT_EQ(byte, 0xC1);
    server.DecodeHeader(0xC1);
    EXPECT_TRUE(server.PerMessage_Deflate().MessageCompressed());
    // The flag follows the latest message header; a compressed message does not leave it set for
    // an uncompressed one that comes after.
    server.DecodeHeader(0x81);
    EXPECT_FALSE(server.PerMessage_Deflate().MessageCompressed());
}

// --- Compression round trips ----------------------------------------------

struct TRoundTripCase {
    // Used as the suffix of the generated test names, so it must be unique and should consist of
    // letters and digits only.
    const char* Name;
    std::function<void(TqvtWSExtensions&)> Client;  // settings before the offer
    bool FrameOnly = false;                         // offer x-webkit-deflate-frame only
    // The two context flags configure nothing; they tell the history test what to expect and must
    // agree with what Client sets. The DeflateFrame row leaves both true, so that extension is
    // expected to keep history too.
    bool ClientContext = true;                      // client -> server keeps history
    bool ServerContext = true;
};

// Gives each test two freshly negotiated containers. Both always enable x-webkit-deflate-frame,
// and permessage-deflate as well unless FrameOnly is set; with both on offer permessage-deflate
// comes first and wins.
class RoundTrip : public ::testing::TestWithParam<TRoundTripCase> {
protected:
    void SetUp() override {
        FClient.SetMode(appClient);
        FServer.SetMode(appServer);
        for (TqvtWSExtensions* e : {&FClient, &FServer}) {
            e->PerMessage_Deflate().SetEnabled(!GetParam().FrameOnly);
            e->DeflateFrame().SetEnabled(true);
        }
        // Only the client is customised, so the server has to learn these settings through the
        // offer. This must therefore precede Negotiate.
        GetParam().Client(FClient);
        Negotiate(FClient, FServer);
        // Fatal checks in SetUp keep the test body from running on a pair that did not negotiate.
        ASSERT_TRUE(FClient.Compression());
        ASSERT_TRUE(FServer.Compression());
        ASSERT_EQ(FClient.List(), FServer.List());
    }

    /// Sends `plain` from `from` to `to` and returns the wire payload size.
    std::size_t Send(TqvtWSExtensions& from, TqvtWSExtensions& to, const std::string& plain) {
        // The stream calls replace their argument in place, so a copy travels and the original
        // stays available for the comparison at the end.
        std::string wire = plain;
        from.WriteStream(wire);
        std::uint8_t first = 0x81;
        from.EncodeHeader(first);
        // RSV1 is expected for each message sent here, even an empty one or one that compression
        // cannot shrink.
        EXPECT_EQ(first, 0xC1);
        // Must come before ReadStream, which inflates only if the header has marked the message as
        // compressed.
        to.DecodeHeader(first);
        // Taken before ReadStream, after which the string holds the plain text again.
        const std::size_t size = wire.size();
        to.ReadStream(wire);
        EXPECT_EQ(wire, plain);
        return size;
    }

    // Both containers live through a whole test, so the history built up by one Send is there for
    // the next.
    TqvtWSExtensions FClient;
    TqvtWSExtensions FServer;
};

TEST_P(RoundTrip, MessagesSurviveInBothDirections) {
    // The mix covers the tiny and the empty message, texts longer than the 32 KB window, bytes
    // that do not compress and a single repeated letter that compresses extremely well.
    const std::string messages[] = {"a",
                                    "",
                                    RandomText(200000, 1, 4),
                                    RandomBytes(70000, 2),
                                    RandomText(40000, 3),
                                    std::string(100000, 'z'),
                                    "hello, hello, hello"};
    // In the second pass each message, the first one included, meets a history filled by earlier
    // traffic.
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& message : messages) {
            SCOPED_TRACE(message.size());
            // The directions alternate, so an end that mixed up its sending and receiving history
            // would fail here.
            Send(FClient, FServer, message);
            Send(FServer, FClient, message);
        }
    }
}

// With context takeover a message sent again compresses to a few bytes, the
// previous one being the dictionary; without it both cost the same.
TEST_P(RoundTrip, HistoryShortensRepeatedMessagesOnlyWithContextTakeover) {
    // 64 letters fit into the smallest window of 256 bytes, so even the Windows8 row can reach the
    // previous copy. Random letters carry about 4.7 bits each, roughly 38 bytes in all, which
    // leaves ample room between the first size and a back reference of a few bytes.
    const std::string text = RandomText(64, 7);
    const std::size_t clientFirst = Send(FClient, FServer, text);
    const std::size_t clientSecond = Send(FClient, FServer, text);
    const std::size_t serverFirst = Send(FServer, FClient, text);
    const std::size_t serverSecond = Send(FServer, FClient, text);
    if (GetParam().ClientContext) {
        EXPECT_LT(clientSecond, clientFirst / 4);
    } else {
        // Exact equality holds because compressing the same input from an empty history gives the
        // same output.
        EXPECT_EQ(clientSecond, clientFirst);
    }
    if (GetParam().ServerContext) {
        EXPECT_LT(serverSecond, serverFirst / 4);
    } else {
        EXPECT_EQ(serverSecond, serverFirst);
    }
}

// Distances beyond a small window must not be used by the sender: a message
// repeating itself after 200 to 300 bytes, then after 5000, then 40000.
TEST_P(RoundTrip, RepeatsAtEveryDistance) {
    // A window of 8 bits spans 256 bytes, 9 bits 512, 12 bits 4096 and 15 bits 32768. So 200 fits
    // them all, 300 is too far for 8 bits, 5000 for 12 bits, and 40000 is out of reach even for
    // the full window.
    for (std::size_t distance : {200u, 300u, 5000u, 40000u}) {
        SCOPED_TRACE(distance);
        // Random bytes leave the repeat of the whole chunk as practically the only match to be
        // found, so the distance under test is the one that counts.
        const std::string chunk = RandomBytes(distance, static_cast<unsigned>(distance));
        Send(FClient, FServer, chunk + chunk + chunk);
        Send(FServer, FClient, chunk + chunk + chunk);
    }
}

// Values after the lambda are FrameOnly, ClientContext and ServerContext in that order. A row that
// turns off context takeover for one direction must set the matching flag to false, or the history
// test will expect savings that cannot occur.
const TRoundTripCase RoundTripCases[] = {
    {"Defaults", [](TqvtWSExtensions&) {}},
    {"ClientNoContext",
     [](TqvtWSExtensions& e) { e.PerMessage_Deflate().SetClientNoContextTakeOver(true); }, false,
     false, true},
    {"ServerNoContext",
     [](TqvtWSExtensions& e) { e.PerMessage_Deflate().SetServerNoContextTakeOver(true); }, false,
     true, false},
    {"NoContextEitherWay",
     [](TqvtWSExtensions& e) {
         e.PerMessage_Deflate().SetClientNoContextTakeOver(true);
         e.PerMessage_Deflate().SetServerNoContextTakeOver(true);
     },
     false, false, false},
    {"Windows8",
     [](TqvtWSExtensions& e) {
         // The smallest legal window gets its own row because zlib's deflate does not support a
         // real 256-byte window, while the sender still has to keep its distances within what the
         // peer agreed to.
         e.PerMessage_Deflate().SetClientMaxWindowBits(8);
         e.PerMessage_Deflate().SetServerMaxWindowBits(8);
     }},
    {"Windows9And12",
     [](TqvtWSExtensions& e) {
         // Unequal windows, 512 bytes towards the server and 4096 towards the client, expose an
         // end that swaps the two directions.
         e.PerMessage_Deflate().SetClientMaxWindowBits(9);
         e.PerMessage_Deflate().SetServerMaxWindowBits(12);
     }},
    {"DeflateFrame", [](TqvtWSExtensions&) {}, true},
};

// The generator turns the row name into the test suffix, as in
// TqvtWSExtensions/RoundTrip.MessagesSurviveInBothDirections/Windows8, so a failure names its row
// instead of an index.
INSTANTIATE_TEST_SUITE_P(TqvtWSExtensions, RoundTrip, ::testing::ValuesIn(RoundTripCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- Frame by frame, through the frame codec's interface -------------------

class FramePair : public ::testing::Test {
protected:
    // Called by the tests themselves and not by gtest, whose hook is spelled SetUp. A test that
    // leaves it out starts with nothing negotiated, which the last test of this fixture relies on.
    void Setup(bool perMessage) {
        FClient.SetMode(appClient);
        FServer.SetMode(appServer);
        for (TqvtWSExtensions* e : {&FClient, &FServer}) {
            // Exactly one of the two extensions is enabled on both ends, so the flag alone decides
            // which one is negotiated.
            e->PerMessage_Deflate().SetEnabled(perMessage);
            e->DeflateFrame().SetEnabled(!perMessage);
        }
        Negotiate(FClient, FServer);
    }

    /// Compresses `frames` as one fragmented message; returns the wire
    /// payloads and the RSV1 flag of each.
    std::vector<std::pair<std::string, bool>> Compress(const std::vector<std::string>& frames) {
        std::vector<std::pair<std::string, bool>> wire;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            std::string payload = frames[i];
            // The flags mark the first and the last frame; a message of one frame is both at once.
            // The payload is compressed in place, and the return value says whether this frame
            // carries RSV1.
            const bool rsv1 = FClientFrames.CompressFrame(payload, i == 0, i + 1 == frames.size());
            wire.emplace_back(payload, rsv1);
        }
        return wire;
    }

    // The containers must be declared before the two wrappers, since members are initialised in
    // this order and each wrapper is built from its container. Setup negotiates later and the
    // wrappers still see the result.
    TqvtWSExtensions FClient;
    TqvtWSExtensions FServer;
    detail::TExtensionsFrameCompression FClientFrames{FClient};
    detail::TExtensionsFrameCompression FServerFrames{FServer};
};

TEST_F(FramePair, PerMessageDeflateSpansTheFramesOfAMessage) {
    Setup(true);
    EXPECT_TRUE(FClientFrames.Rsv1Allowed());
    // "Hello" returns in the last frame to invite a match across frame borders, and the empty
    // second frame checks that a frame without content does not disturb the message.
    const std::vector<std::string> frames = {"Hello, ", "", "fragmented ", "world, Hello!"};
    std::string whole;
    for (const std::string& f : frames)
        whole += f;

    // Repeating the message lets the second and third round refer back to earlier messages, so the
    // receiving side has to carry its history on as well.
    for (int message = 0; message < 3; ++message) {
        SCOPED_TRACE(message);
        const auto wire = Compress(frames);
        // RFC 7692 §6.1: RSV1 on the first frame only.
        for (std::size_t i = 0; i < wire.size(); ++i)
            EXPECT_EQ(wire[i].second, i == 0);

        // A receiver that gathers the message first (RFC 7692 §7.2.2) ...
        std::string joined;
        for (const auto& frame : wire)
            joined += frame.first;
        // Built anew in each round and therefore without history, which is enough for the first
        // message only.
        TqvtWSExtensions gatherer;
        gatherer.SetMode(appServer);
        gatherer.PerMessage_Deflate().SetEnabled(true);
        gatherer.DecodeExtensions("permessage-deflate");
        gatherer.DecodeHeader(0xC1);
        // Only the first message: the gatherer lacks the earlier history.
        if (message == 0) {
            gatherer.ReadStream(joined);
            EXPECT_EQ(joined, whole);
        }

        // ... and one that inflates frame by frame get the same text.
        std::string received;
        for (std::size_t i = 0; i < wire.size(); ++i) {
            std::string payload = wire[i].first;
            // Fatal, because later frames cannot be inflated meaningfully after one has failed.
            // The pieces are compared only as a sum, so a frame need not give back exactly the
            // text it was made from.
            ASSERT_EQ(FServerFrames.DecompressFrame(payload, i == 0, i + 1 == wire.size(), 1 << 20),
                      detail::TDecompressResult::Ok);
            received += payload;
        }
        EXPECT_EQ(received, whole);
    }
}

// Unlike permessage-deflate, each frame has RSV1 set and must inflate to exactly its own text,
// whatever its place in the message.
TEST_F(FramePair, DeflateFrameCompressesEachFrameOnItsOwn) {
    Setup(false);
    const std::vector<std::string> frames = {"abcabcabc", "defdefdef", "abcabcabc"};
    const auto wire = Compress(frames);
    for (std::size_t i = 0; i < wire.size(); ++i) {
        EXPECT_TRUE(wire[i].second);
        std::string payload = wire[i].first;
        ASSERT_EQ(FServerFrames.DecompressFrame(payload, i == 0, i + 1 == wire.size(), 1 << 20),
                  detail::TDecompressResult::Ok);
        EXPECT_EQ(payload, frames[i]);
    }
}

// Setup is not called, so no extension is active. CompressFrame then reports false for RSV1 and
// leaves the payload as it was.
TEST_F(FramePair, NoCompressionWithoutNegotiation) {
    FClient.SetMode(appClient);
    std::string payload = "plain";
    EXPECT_FALSE(FClientFrames.Rsv1Allowed());
    EXPECT_FALSE(FClientFrames.CompressFrame(payload, true, true));
    EXPECT_EQ(payload, "plain");
}

// --- RFC 7692 §7.2.3 examples ---------------------------------------------

TqvtWSExtension_PerMessage_Deflate& ActivePerMessage(TqvtWSExtensions& e, TwsApplicationMode mode) {
    // The mode must be set first, as it decides whether the bare string below is read as an offer
    // or as an answer. No parameters are named, so context takeover stays on. The returned
    // reference points into the container passed in, which has to outlive it.
    e.SetMode(mode);
    e.PerMessage_Deflate().SetEnabled(true);
    e.DecodeExtensions("permessage-deflate");
    return e.PerMessage_Deflate();
}

// Mind the direction of the names: InflateFrame is the call that compresses and DeflateFrame the
// one that decompresses. Both replace their argument in place.
TEST(PerMessageDeflate, CompressesLikeRfc7692Examples) {
    TqvtWSExtensions e;
    TqvtWSExtension_PerMessage_Deflate& pmd = ActivePerMessage(e, appServer);
    std::string payload = "Hello";
    ASSERT_TRUE(pmd.InflateFrame(payload));
    EXPECT_EQ(payload, test::Hex("f2 48 cd c9 c9 07 00"));  // §7.2.3.1
    // The string held compressed bytes after the first call and has to be refilled. The same word
    // now takes 5 bytes instead of 7, because it refers back to the first message; the order of
    // these steps is part of the test.
    payload = "Hello";
    ASSERT_TRUE(pmd.InflateFrame(payload));
    EXPECT_EQ(payload, test::Hex("f2 00 11 00 00"));  // §7.2.3.2
    // An empty message still goes out as one byte, 00, and not as an empty payload.
    payload.clear();
    ASSERT_TRUE(pmd.InflateFrame(payload));
    EXPECT_EQ(payload, test::Hex("00"));  // §7.2.3.6
}

TEST(PerMessageDeflate, DecompressesRfc7692Examples) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Messages;  // inflated in order, context kept
        std::vector<std::string> Plain;
    };
    const TCase cases[] = {
        {"7.2.3.1 one message", {test::Hex("f2 48 cd c9 c9 07 00")}, {"Hello"}},
        {"7.2.3.2 shared window",
         {test::Hex("f2 48 cd c9 c9 07 00"), test::Hex("f2 00 11 00 00")},
         {"Hello", "Hello"}},
        {"7.2.3.3 stored block", {test::Hex("00 05 00 fa ff 48 65 6c 6c 6f 00")}, {"Hello"}},
        {"7.2.3.4 final block then a byte", {test::Hex("f3 48 cd c9 c9 07 00 00")}, {"Hello"}},
        {"7.2.3.5 two blocks", {test::Hex("f2 48 05 00 00 00 ff ff ca c9 c9 07 00")}, {"Hello"}},
        {"7.2.3.6 empty", {test::Hex("00")}, {""}},
        {"empty payload", {""}, {""}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TqvtWSExtensions e;
        TqvtWSExtension_PerMessage_Deflate& pmd = ActivePerMessage(e, appClient);
        for (std::size_t i = 0; i < row.Messages.size(); ++i) {
            std::string payload = row.Messages[i];
            ASSERT_EQ(pmd.DeflateFrame(payload, 1024), TInflateResult::Ok);
            EXPECT_EQ(payload, row.Plain[i]);
        }
    }
}

// RFC 7692 §7.2.3.1: "Hello" sent in two frames.
TEST(PerMessageDeflate, DecompressesFragmentedExample) {
    TqvtWSExtensions e;
    TqvtWSExtension_PerMessage_Deflate& pmd = ActivePerMessage(e, appClient);
    std::string first = test::Hex("f2 48 cd");
    std::string second = test::Hex("c9 c9 07 00");
    // The cut falls in the middle of a deflate block, so the inflater has to keep its state
    // between the parts. Only the joined text is checked, since the split of the letters depends
    // on where the cut falls in the bit stream.
    ASSERT_EQ(pmd.DecompressPart(first, true, false, 1024), TInflateResult::Ok);
    ASSERT_EQ(pmd.DecompressPart(second, false, true, 1024), TInflateResult::Ok);
    EXPECT_EQ(first + second, "Hello");
}

// --- Hostile input ----------------------------------------------------------

std::string RawDeflate(const std::string& plain, int level) {
    // Compresses in one go with zlib alone, independently of the classes under test. The negative
    // window value selects raw deflate, with no zlib header or checksum, as the extension uses it.
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // The extra 16 bytes leave room for the flush marker on top of zlib's estimate, so a single
    // deflate call can write everything.
    std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends on a byte boundary with an empty stored block and leaves the stream open,
    // hence Z_OK and not Z_STREAM_END.
    EXPECT_EQ(deflate(&stream, Z_SYNC_FLUSH), Z_OK);
    // avail_out is the unused rest of the buffer. With 100 bytes allocated and 40 left over, 60
    // were written and 56 are kept.
    out.resize(out.size() - stream.avail_out - 4);  // without 00 00 FF FF
    // The stream was never finished, so zlib reports that it was freed early; the memory is
    // released all the same and the result is ignored.
    deflateEnd(&stream);
    return out;
}

// A zip bomb: 4 KB on the wire, 4 MiB inflated. The limit stops it without
// producing more than the limit, and the container reports it for a 1009.
TEST(PerMessageDeflate, InflationStopsAtTheLimit) {
    const std::string bomb = RawDeflate(std::string(4 * 1024 * 1024, '\0'), 9);
    // Confirms that the payload really is tiny. Deflate reaches about 1000 to 1 at best, which
    // puts 4 MiB of zeros near 4 KB.
    ASSERT_LT(bomb.size(), 8000u);
    struct TCase {
        std::size_t Limit;
        TInflateResult Result;
    };
    // The limit is inclusive: exactly 4 MiB passes and one byte less is refused. A limit of 0
    // means that no output is allowed, not that output is unlimited.
    for (const TCase& row :
         {TCase{1024 * 1024, TInflateResult::TooBig},
          TCase{4 * 1024 * 1024 - 1, TInflateResult::TooBig},
          TCase{4 * 1024 * 1024, TInflateResult::Ok}, TCase{0, TInflateResult::TooBig}}) {
        SCOPED_TRACE(row.Limit);
        // A new container for each limit, so that a refused message cannot influence the next row.
        TqvtWSExtensions e;
        TqvtWSExtension_PerMessage_Deflate& pmd = ActivePerMessage(e, appServer);
        std::string payload = bomb;
        EXPECT_EQ(pmd.DeflateFrame(payload, row.Limit), row.Result);
    }

    TqvtWSExtensions e;
    ActivePerMessage(e, appServer);
    // The same check through the container. 0xC2 is a final binary frame with RSV1 set, without
    // which ReadStream would not inflate at all. Where DeflateFrame returns TooBig, ReadStream
    // throws.
    e.DecodeHeader(0xC2);
    std::string payload = bomb;
    EXPECT_THROW(e.ReadStream(payload, 1024 * 1024), TqvtWSInflateTooBig);
}

// The limit also holds across the frames of one message.
TEST(PerMessageDeflate, InflationLimitPerFrame) {
    const std::string bomb = RawDeflate(std::string(1024 * 1024, 'x'), 9);
    TqvtWSExtensions e;
    TqvtWSExtension_PerMessage_Deflate& pmd = ActivePerMessage(e, appServer);
    // Both halves are cut before anything is inflated, because DecompressPart overwrites its
    // argument.
    std::string first = bomb.substr(0, bomb.size() / 2);
    std::string second = bomb.substr(bomb.size() / 2);
    EXPECT_EQ(pmd.DecompressPart(first, true, false, 1024 * 1024), TInflateResult::Ok);
    // first now holds inflated text, so the caller passes on what is left of the budget, less one
    // byte. If the first part gave 500000 bytes, the second still has 548576 to deliver but may
    // produce only 548575.
    EXPECT_EQ(pmd.DecompressPart(second, false, true, 1024 * 1024 - first.size() - 1),
              TInflateResult::TooBig);
}

TEST(PerMessageDeflate, CorruptOrTruncatedDataFails) {
    const std::string good = RawDeflate(RandomText(5000, 9), 6);
    // A message that refers to a history the receiver does not have.
    TqvtWSExtensions sender;
    TqvtWSExtension_PerMessage_Deflate& pmd = ActivePerMessage(sender, appClient);
    std::string history = "Hello, world";
    // Compressed only to fill the sender's history. The next message with the same text then
    // becomes a back reference, which a receiver starting from nothing cannot resolve.
    ASSERT_TRUE(pmd.InflateFrame(history));
    std::string backReference = "Hello, world";
    ASSERT_TRUE(pmd.InflateFrame(backReference));
    struct TCase {
        const char* Name;
        std::string Payload;
    };
    // In 07 the three lowest bits are all set: a final block of type 3, which deflate reserves.
    // The stored block gives length 5 but 00 00 in place of the complement fa ff. The last row
    // breaks off halfway through otherwise valid data.
    const TCase cases[] = {
        {"reserved block type", test::Hex("07 00")},
        {"distance before the start", backReference},
        {"stored length mismatch", test::Hex("00 05 00 00 00 48")},
        {"cut in the middle", good.substr(0, good.size() / 2)},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TqvtWSExtensions e;
        ActivePerMessage(e, appServer);
        e.DecodeHeader(0xC1);
        std::string payload = row.Payload;
        try {
            e.ReadStream(payload);
            ADD_FAILURE() << "accepted";
        } catch (const TqvtWSInflateTooBig&) {
            ADD_FAILURE() << "too big";
        } catch (const TqvtWSException& ex) {
            // All four kinds of damage end in the same message, so callers cannot tell them apart
            // by its text.
            EXPECT_STREQ(ex.what(), "Error Deflating Frame.");
        }
    }
}

// Regression: a server set up to ask for a small client window or for client
// no-context-takeover inflated with those settings even when the client's
// offer never mentioned them, so a client using its full window and its
// history had every message refused.
TEST(PerMessageDeflate, InflatesWithWhatThePeerAgreedTo) {
    // These are wishes for the client's side of the traffic. The offer decoded below mentions
    // neither, so the server has to inflate with a full window and with history.
    TqvtWSExtensions server;
    server.SetMode(appServer);
    server.PerMessage_Deflate().SetEnabled(true);
    server.PerMessage_Deflate().SetClientMaxWindowBits(9);
    server.PerMessage_Deflate().SetClientNoContextTakeOver(true);
    server.DecodeExtensions("permessage-deflate");

    TqvtWSExtensions client;
    client.SetMode(appClient);
    client.PerMessage_Deflate().SetEnabled(true);
    // The client gets a bare answer instead of the server's own lines, so it knows nothing of the
    // limits and compresses with full window and history.
    client.DecodeExtensions("permessage-deflate");

    // The repeat lies 3000 bytes back, far beyond the 512 bytes of a 9-bit window. The second
    // round can also refer to the message before it, which fails if the server drops its history.
    const std::string chunk = RandomBytes(3000, 5);
    for (int i = 0; i < 2; ++i) {
        std::string payload = chunk + chunk;
        client.WriteStream(payload);
        server.DecodeHeader(0xC2);
        server.ReadStream(payload);
        EXPECT_EQ(payload, chunk + chunk);
    }
}

/// A peer as RFC 7692 §7.2 describes it: one deflate and one inflate stream
/// kept for the whole connection.
class TStreamingPeer {
public:
    // Sets up raw streams with a 32 KB window. The checks are nonfatal because gtest's ASSERT
    // macros cannot be used in a constructor.
    TStreamingPeer() {
        EXPECT_EQ(deflateInit2(&FDeflate, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        EXPECT_EQ(inflateInit2(&FInflate, -15), Z_OK);
    }
    ~TStreamingPeer() {
        deflateEnd(&FDeflate);
        inflateEnd(&FInflate);
    }
    // zlib keeps its state behind a pointer in z_stream, so a copied peer would release the same
    // state twice.
    TStreamingPeer(const TStreamingPeer&) = delete;
    TStreamingPeer& operator=(const TStreamingPeer&) = delete;

    // Only the buffer pointers are renewed for each call; the stream itself goes on, so earlier
    // messages remain available as history.
    std::string Compress(const std::string& plain) {
        std::string out(deflateBound(&FDeflate, static_cast<uLong>(plain.size())) + 64, '\0');
        FDeflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
        FDeflate.avail_in = static_cast<uInt>(plain.size());
        FDeflate.next_out = reinterpret_cast<Bytef*>(out.data());
        FDeflate.avail_out = static_cast<uInt>(out.size());
        // zlib refuses a second flush in a row: an empty message after a
        // flushed one goes out as an empty payload.
        if (deflate(&FDeflate, Z_SYNC_FLUSH) == Z_BUF_ERROR) return "";
        out.resize(out.size() - FDeflate.avail_out);
        // Makes sure the flush marker really stands at the end before four bytes are cut off, as
        // the message format requires.
        EXPECT_EQ(out.substr(out.size() - 4), test::Hex("00 00 ff ff"));
        out.resize(out.size() - 4);
        return out;
    }

    // Takes the payload by value because the marker that the sender removed is appended again
    // before inflating.
    std::string Decompress(std::string wire) {
        wire += test::Hex("00 00 ff ff");
        // Caps a message at 1 MiB of text; a larger one would not fit into this single inflate
        // call.
        std::string out(1 << 20, '\0');
        FInflate.next_in = reinterpret_cast<Bytef*>(wire.data());
        FInflate.avail_in = static_cast<uInt>(wire.size());
        FInflate.next_out = reinterpret_cast<Bytef*>(out.data());
        FInflate.avail_out = static_cast<uInt>(out.size());
        // Z_OK also proves that the stream is still open. A block marked final would return
        // Z_STREAM_END and end the peer's one stream for the rest of the connection.
        EXPECT_EQ(inflate(&FInflate, Z_SYNC_FLUSH), Z_OK);
        // All input must be used up, otherwise part of the message would silently be missing from
        // the result.
        EXPECT_EQ(FInflate.avail_in, 0u);
        out.resize(out.size() - FInflate.avail_out);
        return out;
    }

private:
    // Zeroed on purpose: zlib reads the allocator fields during initialisation and falls back to
    // its own allocator when they are null.
    z_stream FDeflate{};
    z_stream FInflate{};
};

// Our end starts a fresh zlib stream per message with the history as preset
// dictionary; a peer that keeps one stream must read it, and be read, alike.
TEST(PerMessageDeflate, InteroperatesWithAStreamingPeer) {
    TqvtWSExtensions server;
    ActivePerMessage(server, appServer);
    TStreamingPeer peer;
    const std::string chunk = RandomText(20000, 11);
    // The order matters. Repeats and a slice of the chunk rely on history, 50000 random bytes then
    // push it out of the 32 KB window before the chunk returns, and two empty messages in a row
    // lead to the peer's empty payload.
    const std::string messages[] = {
        "Hello", "Hello", chunk, chunk,  chunk.substr(100, 3000), RandomBytes(50000, 12),
        chunk,   "",      "",    "Hello"};
    for (const std::string& message : messages) {
        SCOPED_TRACE(message.size());
        std::string wire = peer.Compress(message);
        server.DecodeHeader(0xC1);
        server.ReadStream(wire);
        EXPECT_EQ(wire, message);

        // The same text now travels the other way, from our end to the peer, so both histories
        // grow with each message.
        wire = message;
        server.WriteStream(wire);
        EXPECT_EQ(peer.Decompress(wire), message);
    }
}

// Fragmented messages reach a streaming peer intact, whatever the frames
// hold; an empty final frame after a flushed one used to end the message on
// a bare 00 00 FF FF, which the peer's appended tail turned into garbage.
TEST(PerMessageDeflate, FragmentsReachAStreamingPeer) {
    TqvtWSExtensions client;
    ActivePerMessage(client, appClient);
    detail::TExtensionsFrameCompression frames(client);
    TStreamingPeer peer;
    // One peer reads all the messages in turn, so an error in one would also upset those after it.
    // Empty frames appear first, in the middle, last and alone.
    const std::vector<std::vector<std::string>> messages = {
        {"Hello", ""}, {"", "", ""}, {"abc", "", "abc"}, {"", "Hello"}, {"one"}, {""}};
    for (const auto& message : messages) {
        std::string wire;
        std::string plain;
        for (std::size_t i = 0; i < message.size(); ++i) {
            std::string payload = message[i];
            plain += payload;
            // The expected value is RSV1: true for the first frame of a message and false for
            // those that follow, even if the first one is empty.
            EXPECT_EQ(frames.CompressFrame(payload, i == 0, i + 1 == message.size()), i == 0);
            wire += payload;
        }
        SCOPED_TRACE(test::ToHex(wire));
        // The payloads are gathered and inflated once, because the removed marker is restored per
        // message and not per frame.
        EXPECT_EQ(peer.Decompress(wire), plain);
    }
}

// Negotiation permits compression but does not demand it. A header without RSV1, here 0x81, means
// that the payload is passed on as it came.
TEST(PerMessageDeflate, UncompressedMessagePassesUnchanged) {
    TqvtWSExtensions e;
    ActivePerMessage(e, appServer);
    e.DecodeHeader(0x81);
    std::string payload = "not deflate";
    e.ReadStream(payload);
    EXPECT_EQ(payload, "not deflate");
}

}  // namespace
}  // namespace qvt
