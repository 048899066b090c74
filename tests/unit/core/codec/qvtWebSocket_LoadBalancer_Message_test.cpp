// The balancer's message formats: the text envelope's three-digit JSON header
// and its limits, the binary envelope's ten-digit header, and the JSON
// reports, as bytes written and read back.
#include "core/codec/qvtWebSocket_LoadBalancer_Message.h"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {
namespace {

// The header has a fixed member order and writes empty members too, so the whole output can be
// compared as one string.
TEST(TqvtWSLoadBalancerMessage, WritesTheHeaderLengthJSONAndText) {
    TqvtWSLoadBalancerMessage m;
    m.Guid = "G";
    m.Channel = "c";
    m.Text = "hello";
    const std::string json =
        R"({"guid":"G","channel":"c","protocol":"","include":"","exclude":""})";
    // The JSON is 66 bytes long here, so the message starts with "066"; the single "0" pads a
    // two-digit length to three digits.
    EXPECT_EQ(m.Write(), "0" + std::to_string(json.size()) + json + "hello");
}

// Every field survives the trip, also texts that JSON must escape, texts
// that look like JSON, non-ASCII text and a text of digits after the header.
TEST(TqvtWSLoadBalancerMessage, RoundTripsEveryField) {
    struct TCase {
        const char* Name;
        TqvtWSLoadBalancerMessage Message;
    };
    // The text follows the JSON unescaped and is found by the announced length alone, so braces,
    // brackets or digits in it must not confuse the reader.
    const TCase cases[] = {
        {"all empty", {}},
        {"empty members keep the text", {"", "", "", "", "", "text after"}},
        {"quotes and backslashes", {"a\"b", "c\\d", "e\nf", "g/h", "{x}", "[1]"}},
        {"json-looking values", {"{\"a\":1}", "[2]", "", "", "", "{}"}},
        {"non-ascii", {"kanal \xC3\xA4", "", "\xF0\x9F\x98\x80", "", "", "\xE2\x82\xAC"}},
        {"digits after header", {"", "", "ABC", "", "", "0123456789"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        // A new object is read into for each row, so a field that Read left out would show as
        // empty instead of keeping an older value.
        TqvtWSLoadBalancerMessage read;
        read.Read(row.Message.Write());
        EXPECT_EQ(read.Channel, row.Message.Channel);
        EXPECT_EQ(read.Exclude, row.Message.Exclude);
        EXPECT_EQ(read.Guid, row.Message.Guid);
        EXPECT_EQ(read.Include, row.Message.Include);
        EXPECT_EQ(read.Protocol, row.Message.Protocol);
        EXPECT_EQ(read.Text, row.Message.Text);
    }
}

// Three digits announce at most 999 UTF-16 units: 999 is written and read
// back, one more is refused rather than mis-framed.
TEST(TqvtWSLoadBalancerMessage, HeaderOf999UnitsFitsAndLongerIsRefused) {
    TqvtWSLoadBalancerMessage m;
    m.Text = "42";
    // Taking off the three digits and the two bytes of "42" leaves the size of the JSON with empty
    // values, 64 bytes. Include can then grow by 999 - 64 = 935 ASCII letters, each one byte and
    // one unit.
    const std::size_t empty = m.Write().size() - 3 - 2;  // header with empty values
    m.Include.assign(999 - empty, 'i');
    const std::string written = m.Write();
    EXPECT_EQ(written.substr(0, 3), "999");
    TqvtWSLoadBalancerMessage read;
    read.Read(written);
    EXPECT_EQ(read.Include, m.Include);
    EXPECT_EQ(read.Text, "42");

    // One letter more makes 1000 units, which three digits cannot express.
    m.Include += 'i';
    EXPECT_THROW((void)m.Write(), TqvtWSException);
    // A character outside the BMP counts two units.
    m.Include.assign(999 - empty - 1, 'i');
    // The JSON now has 64 + 934 + 2 = 1000 units. Counted in code points it would be 999 and pass,
    // so this case pins down the unit of the length.
    m.Include += "\xF0\x9F\x98\x80";
    EXPECT_THROW((void)m.Write(), TqvtWSException);
}

TEST(TqvtWSLoadBalancerMessage, RefusesMalformedMessagesAndStaysUnchanged) {
    struct TCase {
        const char* Name;
        std::string Input;
        bool Convert;  // EConvertError, else TqvtWSException
    };
    // Rows that expect EConvertError fail in the first three bytes, which must all be digits: a
    // sign, a blank or a "$" is refused, even where a lenient number parser would take it. The
    // others have a good length and fail on what follows it; "100{}" announces 100 units but
    // brings two.
    const TCase cases[] = {
        {"empty", "", true},
        {"two bytes", "12", true},
        {"letters", "abc{}", true},
        {"sign", "-10{}", true},
        {"blank", " 10{}", true},
        {"hex", "$10{}", true},
        {"header cut short", "100{}", false},
        {"missing member", R"(052{"guid":"","channel":"","protocol":"","include":""})", false},
        {"array", "002[]", false},
        {"no json", "003abc", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        TqvtWSLoadBalancerMessage m;
        m.Guid = "keep";
        if (row.Convert) {
            EXPECT_THROW(m.Read(row.Input), EConvertError);
        } else {
            EXPECT_THROW(m.Read(row.Input), TqvtWSException);
        }
        // The GUID set before the call must survive, so Read may store nothing until the whole
        // header has been accepted.
        EXPECT_EQ(m.Guid, "keep");
    }
}

// A message with a GUID is for one connection, and its header is the bare GUID instead of JSON.
TEST(TqvtWSLoadBalancerBinary, ConnectionMessageCarriesItsGuidAlone) {
    TqvtWSLoadBalancerBinary m;
    m.Guid = "0123456789ABCDEF0123456789ABCDEF";
    m.Size = 7;  // not a broadcast: only the GUID travels
    std::string stream = "data";
    // Write puts the header in front of what the stream already holds, and Read takes it off the
    // same string: 10 digits and 32 GUID characters go, and "data" stays.
    m.Write(stream);
    EXPECT_EQ(stream, "0000000032" + m.Guid + "data");
    TqvtWSLoadBalancerBinary read;
    read.Read(stream);
    EXPECT_EQ(read.Guid, m.Guid);
    // The 7 set above was never written, so the reader ends with 0.
    EXPECT_EQ(read.Size, 0);
    EXPECT_EQ(stream, "data");
}

// A broadcast keeps its audience (channel, protocol, exclude, include) and
// its size and streaming; one without any of them has an empty header, and
// the data lose the ten digits in front of them either way.
TEST(TqvtWSLoadBalancerBinary, BroadcastRoundTripsItsFields) {
    struct TCase {
        const char* Name;
        TqvtWSLoadBalancerBinary Message;
    };
    // A GUID that starts with a brace looks like the start of a JSON header, yet it must come back
    // as a GUID.
    const TCase cases[] = {
        {"bare", {}},
        {"audience", {"test", "EX1,EX2", "", "IN\"1", "qvt.files", 10, stmFirst}},
        {"streaming only", {"", "", "", "", "", 0, stmContinueAndLast}},
        {"guid with a brace", {"", "", "{not-json", "", "", 0, stmNone}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        std::string stream = "\x00\x01payload";
        row.Message.Write(stream);
        TqvtWSLoadBalancerBinary read;
        // The old GUID must be cleared by Read; if it stayed, a broadcast would look like a
        // message for one connection.
        read.Guid = "stale";
        read.Read(stream);
        EXPECT_EQ(stream, "\x00\x01payload");
        EXPECT_EQ(read.Channel, row.Message.Channel);
        EXPECT_EQ(read.Exclude, row.Message.Exclude);
        EXPECT_EQ(read.Guid, row.Message.Guid);
        EXPECT_EQ(read.Include, row.Message.Include);
        EXPECT_EQ(read.Protocol, row.Message.Protocol);
        EXPECT_EQ(read.Size, row.Message.Size);
        EXPECT_EQ(read.Streaming, row.Message.Streaming);
    }
}

TEST(TqvtWSLoadBalancerBinary, RefusesShortOrBadHeadersAndKeepsTheStream) {
    struct TCase {
        const char* Name;
        std::string Stream;
        bool ReadError;  // EReadError, else EConvertError
    };
    // The first two rows lack bytes: one has fewer than the ten digits, the other announces 50
    // bytes and brings three. The last two have complete headers of 12 and 15 bytes, so they fail
    // only when a value is converted.
    const TCase cases[] = {
        {"shorter than ten", "00000", true},
        {"shorter than its header", "0000000050abc", true},
        {"size no number", R"(0000000012{"size":"x"})", false},
        {"streaming out of range", R"(0000000015{"streaming":9})", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        TqvtWSLoadBalancerBinary m;
        m.Guid = "keep";
        std::string stream = row.Stream;
        if (row.ReadError) {
            EXPECT_THROW(m.Read(stream), EReadError);
        } else {
            EXPECT_THROW(m.Read(stream), EConvertError);
        }
        // A failed Read must take nothing off the stream, not even the ten digits, and must leave
        // the fields alone.
        EXPECT_EQ(stream, row.Stream);
        EXPECT_EQ(m.Guid, "keep");
    }
}

TEST(TqvtWSLoadBalancerReports, WriteTheirMethodAndFields) {
    // The initializers follow the order of the struct's fields, which differs from the order in
    // the JSON: the channel comes second here but after the GUID and the IP on the wire.
    TqvtWSLoadBalancerClientConnection connection{true, "a\r\nb\r\n", "127.0.0.1", "G1", "p"};
    // In the raw string the line breaks of the channel stand as the escapes \r\n, so the report
    // itself stays on one line.
    EXPECT_EQ(connection.Write(),
              R"({"method":"qvt@lb@client@connection","active":true,"guid":"G1",)"
              R"("ip":"127.0.0.1","channel":"a\r\nb\r\n","protocol":"p"})");
    TqvtWSLoadBalancerClientConnection readConnection;
    readConnection.Read(connection.Write());
    EXPECT_TRUE(readConnection.Active);
    EXPECT_EQ(readConnection.Channel, connection.Channel);
    EXPECT_EQ(readConnection.IP, connection.IP);
    EXPECT_EQ(readConnection.Guid, connection.Guid);
    EXPECT_EQ(readConnection.Protocol, connection.Protocol);

    TqvtWSLoadBalancerServerBinding binding{"h", 443, true};
    EXPECT_EQ(binding.Write(),
              R"({"method":"qvt@lb@server@binding","host":"h","port":443,"ssl":true})");
    TqvtWSLoadBalancerServerBinding readBinding;
    // Read does without the "method" member. These values differ from those of the binding written
    // above, so the second Read has to replace all three fields, SSL from false to true included.
    readBinding.Read(R"({"host":"other","port":8080,"ssl":false})");
    EXPECT_EQ(readBinding.Host, "other");
    EXPECT_EQ(readBinding.Port, 8080);
    EXPECT_FALSE(readBinding.SSL);
    readBinding.Read(binding.Write());
    EXPECT_EQ(readBinding.Host, "h");
    EXPECT_EQ(readBinding.Port, 443);
    EXPECT_TRUE(readBinding.SSL);
    // The port is a string of eleven digits, more than 32 bits can hold, and is refused. The host
    // comes first in this JSON and is valid, but it must not be stored when the port fails.
    EXPECT_THROW(readBinding.Read(R"({"host":"x","port":"99999999999"})"), EConvertError);
    EXPECT_EQ(readBinding.Host, "h");

    TqvtWSLoadBalancerServerData data{"SERVER"};
    EXPECT_EQ(data.Write(), R"({"method":"qvt@lb@server@data","guid":"SERVER"})");
    TqvtWSLoadBalancerServerData readData;
    readData.Read(data.Write());
    EXPECT_EQ(readData.Guid, "SERVER");
}

}  // namespace
}  // namespace qvt
