#include "protocols/codec/qvtWebSocket_Protocol_Broker_Message.h"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {
namespace {

TEST(TqvtWSBrokerMessage, WritesLengthIdAndText) {
    struct Row {
        const char* Name;
        std::string ID;
        std::string Text;
        std::string Wire;
    };
    const Row rows[] = {
        // A protocol with an empty Guid names itself "." and its token.
        {"empty guid", ".qvt.files", "{\"jsonrpc\":\"2.0\"}", "010.qvt.files{\"jsonrpc\":\"2.0\"}"},
        {"guid qualified", "0123456789ABCDEF0123456789ABCDEF.qvt.default", "x",
         "0440123456789ABCDEF0123456789ABCDEF.qvt.defaultx"},
        {"no id", "", "plain", "000plain"},
        {"empty text", "qvt.files", "", "009qvt.files"},
        // The length counts UTF-16 code units: two for the emoji, one for the e-acute.
        {"non-ASCII id", "\xF0\x9F\x98\x80\xC3\xA9", "t", "003\xF0\x9F\x98\x80\xC3\xA9t"},
        {"text starting with digits", "p", "123", "001p123"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtWSBrokerMessage out;
        out.SetID(row.ID);
        out.SetText(row.Text);
        EXPECT_EQ(out.Write(), row.Wire);

        TqvtWSBrokerMessage in;
        in.Read(row.Wire);
        EXPECT_EQ(in.ID(), row.ID);
        EXPECT_EQ(in.Text(), row.Text);
    }
}

TEST(TqvtWSBrokerMessage, LongestIdThatFits) {
    TqvtWSBrokerMessage m;
    m.SetID(std::string(999, 'a'));
    m.SetText("t");
    const std::string wire = m.Write();
    EXPECT_EQ(wire.substr(0, 3), "999");
    TqvtWSBrokerMessage back;
    back.Read(wire);
    EXPECT_EQ(back.ID(), m.ID());
    EXPECT_EQ(back.Text(), "t");
}

// Regression: four length digits would be read back as a three-digit length,
// cutting the ID short and handing the message to the wrong protocol.
TEST(TqvtWSBrokerMessage, RefusesAnIdThreeDigitsCannotAnnounce) {
    TqvtWSBrokerMessage m;
    m.SetID(std::string(1000, 'a'));
    EXPECT_THROW((void)m.Write(), TqvtWSException);
}

TEST(TqvtWSBrokerMessage, ReadsShortAndOddEnvelopes) {
    struct Row {
        const char* Name;
        std::string Wire;
        std::string ID;
        std::string Text;
    };
    const Row rows[] = {
        {"length past the end takes the rest", "050abc", "abc", ""},
        {"shorter than three bytes", "12", "", ""},
        {"blank-padded length", " 02abcd", "ab", "cd"},
        // A character that would straddle the announced length stays in the text.
        {"split surrogate pair", "002a\xF0\x9F\x98\x80z", "a", "\xF0\x9F\x98\x80z"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtWSBrokerMessage m;
        m.Read(row.Wire);
        EXPECT_EQ(m.ID(), row.ID);
        EXPECT_EQ(m.Text(), row.Text);
    }
}

TEST(TqvtWSBrokerMessage, RejectsLengthsThatAreNotNumbers) {
    const char* rows[] = {"", "abc.qvt.files", "1a2xyz", "-01abc",
                          "\xC3\xA9"
                          "1abc"};
    for (const char* wire : rows) {
        SCOPED_TRACE(wire);
        TqvtWSBrokerMessage m;
        m.SetID("old");
        m.SetText("old text");
        EXPECT_THROW(m.Read(wire), EConvertError);
        EXPECT_EQ(m.ID(), "old");
        EXPECT_EQ(m.Text(), "old text");
    }
}

TEST(TqvtWSBrokerBinary, WritesAndReadsTheIdHeader) {
    TqvtWSBrokerBinary out;
    out.SetID(".qvt.files");
    std::string data("\x00\x01\x02", 3);
    out.Write(data);
    EXPECT_EQ(data, std::string("0000000010.qvt.files\x00\x01\x02", 23));

    TqvtWSBrokerBinary in;
    in.Read(data);
    EXPECT_EQ(in.ID(), ".qvt.files");
    EXPECT_EQ(data, std::string("\x00\x01\x02", 3));
}

TEST(TqvtWSBrokerBinary, BadHeaders) {
    // Ten leading bytes that are not digits: no ID, the message stays whole.
    TqvtWSBrokerBinary m;
    m.SetID("old");
    std::string stream = "not digits, just a payload";
    m.Read(stream);
    EXPECT_EQ(m.ID(), "");
    EXPECT_EQ(stream, "not digits, just a payload");

    for (const std::string& wire : {std::string("12345"), std::string("0000000050short")}) {
        SCOPED_TRACE(wire);
        std::string s = wire;
        m.SetID("old");
        EXPECT_THROW(m.Read(s), EReadError);
        EXPECT_EQ(m.ID(), "");
        EXPECT_EQ(s, wire);
    }
}

}  // namespace
}  // namespace qvt
