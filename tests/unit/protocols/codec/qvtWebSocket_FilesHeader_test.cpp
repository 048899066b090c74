/*
 * Checks the text header that travels in front of a file fragment: twelve fields joined by bars,
 * the quoting of values that would upset the split, and the ten-digit byte count before the
 * header. Most tests start from SampleHeader, write it and read it back, with ExpectSameHeader as
 * the comparison. The tests of bad input read into a filled object, which shows that a failed read
 * leaves its target as it was. ReadFilesMessage has two overloads: one cuts the header off its
 * string, the other leaves its view alone and returns the payload's offset.
 */
#include "protocols/codec/qvtWebSocket_FilesHeader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {
namespace {

using namespace std::string_literals;

// Sets the twelve fields that travel. Text is left empty on purpose of the format: an empty field
// in the middle must survive too. Each call builds a new object, so the result also serves as the
// untouched reference after a failed read.
TqvtWSMessageFile SampleHeader() {
    TqvtWSMessageFile m;
    m.SetId("0123456789ABCDEF0123456789ABCDEF");
    m.SetFileId("FEDCBA9876543210FEDCBA9876543210");
    m.SetFileName("report.pdf");
    m.SetFileSize(3000000000);  // above 2^31: needs the 64-bit field
    m.SetFilePosition(65536);
    m.SetBufferSize(65536);
    m.SetData("app data");
    m.SetStreaming("stmContinue");
    m.SetQoS("qosLevel2");
    m.SetMethod("qvt@file");
    m.SetText("");
    m.SetChannel("test");
    return m;
}

// Compares the fields that are written, not the connection and thread ids, which stay local.
// EXPECT lets one run report each field that differs. The failures point into this function, so
// callers set a SCOPED_TRACE to name the row.
void ExpectSameHeader(const TqvtWSMessageFile& a, const TqvtWSMessageFile& b) {
    EXPECT_EQ(a.Id(), b.Id());
    EXPECT_EQ(a.FileId(), b.FileId());
    EXPECT_EQ(a.FileName(), b.FileName());
    EXPECT_EQ(a.FileSize(), b.FileSize());
    EXPECT_EQ(a.FilePosition(), b.FilePosition());
    EXPECT_EQ(a.BufferSize(), b.BufferSize());
    EXPECT_EQ(a.Data(), b.Data());
    EXPECT_EQ(a.Streaming(), b.Streaming());
    EXPECT_EQ(a.QoS(), b.QoS());
    EXPECT_EQ(a.Method(), b.Method());
    EXPECT_EQ(a.Text(), b.Text());
    EXPECT_EQ(a.Channel(), b.Channel());
}

// The twelve fields in their fixed order, numbers in plain decimal.
TEST(TqvtWSMessageFile, WritesTheTwelveFieldsInOrder) {
    EXPECT_EQ(SampleHeader().Write(),
              "0123456789ABCDEF0123456789ABCDEF|FEDCBA9876543210FEDCBA9876543210|report.pdf|"
              "3000000000|65536|65536|app data|stmContinue|qosLevel2|qvt@file||test");
}

TEST(TqvtWSMessageFile, NewAndClearedObjects) {
    TqvtWSMessageFile fresh;
    // A new object has empty streaming and level names, whereas a cleared one has "stmNone" and
    // "qosLevel0". The two are not interchangeable when the text is compared.
    EXPECT_EQ(fresh.Write(), "|||0|0|0||||||");
    EXPECT_EQ(fresh.QoS(), "");
    EXPECT_EQ(fresh.Streaming(), "");

    TqvtWSMessageFile m = SampleHeader();
    m.SetConnectionId("C");
    m.SetThreadId(7);
    // Clear resets what is written to the wire. The connection and thread ids say where the
    // message came from and are kept.
    m.Clear();
    EXPECT_EQ(m.Write(), "|||0|0|0||stmNone|qosLevel0|||");
    EXPECT_EQ(m.ConnectionId(), "C");
    EXPECT_EQ(m.ThreadId(), 7u);
}

TEST(TqvtWSMessageFile, RoundTrips) {
    struct Row {
        const char* Name;
        void (*Change)(TqvtWSMessageFile&);
    };
    // Each row changes a fresh sample, so the rows do not affect each other. The lambdas capture
    // nothing, which is what lets them convert to the plain function pointer in Row.
    const Row rows[] = {
        {"sample", [](TqvtWSMessageFile&) {}},
        // An empty last field still makes twelve fields.
        {"empty data, text and channel",
         [](TqvtWSMessageFile& m) {
             m.SetData("");
             m.SetText("");
             m.SetChannel("");
         }},
        {"largest sizes",
         [](TqvtWSMessageFile& m) {
             m.SetFileSize(INT64_MAX);
             m.SetFilePosition(INT64_MAX);
             m.SetBufferSize(INT32_MAX);
         }},
        {"whole rest in one fragment", [](TqvtWSMessageFile& m) { m.SetBufferSize(0); }},
        {"error notice",
         [](TqvtWSMessageFile& m) {
             m.SetMethod("qvt@file_sent_error");
             m.SetText("Disk full: could not write");
         }},
        {"blanks stay in fields", [](TqvtWSMessageFile& m) { m.SetFileName("  my file .txt "); }},
        {"non-ASCII file name arrives unchanged",
         [](TqvtWSMessageFile& m) {
             // The literal is split because a hex escape takes as many hex digits as follow: in
             // one piece, the "e" after \x9F would be read as part of the escape.
             m.SetFileName(
                 "Gr\xC3\xBC\xC3\x9F"
                 "e \xE6\x96\x87.txt");
         }},
        {"four-byte characters", [](TqvtWSMessageFile& m) { m.SetData("\xF0\x9F\x98\x80"); }},
        // These two would break the field split; the writer quotes them.
        {"bar inside data", [](TqvtWSMessageFile& m) { m.SetData("a|b||c"); }},
        {"bar inside file name", [](TqvtWSMessageFile& m) { m.SetFileName("x|y.txt"); }},
        {"leading quote", [](TqvtWSMessageFile& m) { m.SetData("\"quoted\" text"); }},
        {"quote and bar", [](TqvtWSMessageFile& m) { m.SetChannel("\"a|\"b\""); }},
        {"inner quote only", [](TqvtWSMessageFile& m) { m.SetText("say \"hi\""); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtWSMessageFile sent = SampleHeader();
        row.Change(sent);
        TqvtWSMessageFile received;
        received.Read(sent.Write());
        ExpectSameHeader(sent, received);

        // The second round goes through the binary message. The length of the payload is given
        // explicitly, since it starts with a zero byte and would otherwise be taken as an empty
        // string.
        std::string stream = WriteFilesMessage(sent, std::string("\x00\x01\xFF", 3));
        TqvtWSMessageFile fromWire;
        ReadFilesMessage(stream, fromWire);
        ExpectSameHeader(sent, fromWire);
        // The string overload removes prefix and header, so exactly the payload is left.
        EXPECT_EQ(stream, std::string("\x00\x01\xFF", 3));
    }
}

// Values without "|" and without a leading quote are written as they stand.
TEST(TqvtWSMessageFile, QuotesOnlyValuesThatNeedIt) {
    TqvtWSMessageFile m;
    m.SetData("a|b");
    m.SetText("say \"hi\"");
    m.SetChannel("\"q");
    // A quoted value doubles its inner quotes: "q becomes an opening quote, two quotes for the one
    // in the value, q, and the closing quote. The quotes in say "hi" need nothing because the
    // value does not begin with one.
    EXPECT_EQ(m.Write(), "|||0|0|0|\"a|b\"||||say \"hi\"|\"\"\"q\"");
}

TEST(TqvtWSMessageFile, BinaryMessageLayout) {
    TqvtWSMessageFile m;
    m.SetId("I");
    m.SetFileName("\xC3\xA9.bin");  // two bytes for one character: the prefix counts bytes
    // 21 bytes but 20 characters, so a prefix that counted characters would be one short. The
    // eight zeros in the expected text make up ten digits only while the header's length has two
    // digits.
    const std::string header = "I||\xC3\xA9.bin|0|0|0||||||";
    EXPECT_EQ(WriteFilesMessage(m, "DATA"),
              "00000000" + std::to_string(header.size()) + header + "DATA");
    EXPECT_EQ(WriteFilesMessage(m), "00000000" + std::to_string(header.size()) + header);
}

TEST(TqvtWSMessageFile, RejectsMalformedHeaders) {
    struct Row {
        const char* Name;
        std::string Text;
    };
    // The split must give exactly twelve fields. An unquoted bar in the file name makes thirteen,
    // so it is caught by the count; 5000 bars make 5001 fields. After a closing quote only a bar
    // or the end may follow.
    const Row rows[] = {
        {"empty", ""},
        {"eleven fields", "I|F|n|1|0|0|d|stmNone|qosLevel0|qvt@file|t"},
        {"thirteen fields", "I|F|n|1|0|0|d|stmNone|qosLevel0|qvt@file|t|c|x"},
        {"raw bar in file name", "I|F|a|b.txt|1|0|0|d|stmNone|qosLevel0|qvt@file||c"},
        {"only bars", std::string(5000, '|')},
        {"text after closing quote", "\"I\"x|F|n|1|0|0|d|stmNone|qosLevel0|qvt@file||c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtWSMessageFile m = SampleHeader();
        try {
            m.Read(row.Text);
            ADD_FAILURE() << "no exception";
        } catch (const TqvtWSException& e) {
            EXPECT_STREQ(e.what(), "Error decoding message.");
        }
        ExpectSameHeader(m, SampleHeader());
    }
}

TEST(TqvtWSMessageFile, RejectsBadNumbers) {
    // Each row has its twelve fields, so it passes the split and fails at the number, with
    // EConvertError instead of the decoding error. 9223372036854775808 and 2147483648 are each one
    // above the largest value of their field.
    const char* rows[] = {
        "I|F|n|12x|0|0|d|stmNone|qosLevel0|qvt@file||c",                  // size
        "I|F|n|1|9223372036854775808|0|d|stmNone|qosLevel0|qvt@file||c",  // position past 64 bits
        "I|F|n|1|0|2147483648|d|stmNone|qosLevel0|qvt@file||c",           // buffer past 32 bits
        "I|F|n||0|0|d|stmNone|qosLevel0|qvt@file||c",                     // empty number
    };
    for (const char* text : rows) {
        SCOPED_TRACE(text);
        // The id comes before the numbers in the text, so the sample only survives if all numbers
        // are converted before the first field is stored.
        TqvtWSMessageFile m = SampleHeader();
        EXPECT_THROW(m.Read(text), EConvertError);
        ExpectSameHeader(m, SampleHeader());
    }
}

TEST(TqvtWSMessageFile, ReadFilesMessageFailures) {
    struct Row {
        const char* Name;
        std::string Stream;
        bool ReadError;  // else "Error decoding message."
    };
    // The first ten bytes are the length. Six bytes cannot hold it, and 9999999999 is more than
    // the three bytes that follow, so both are read errors. A prefix without digits counts as 0,
    // as does ten zeros: the header is then empty and fails as text, whatever comes after it.
    const Row rows[] = {
        {"shorter than the prefix", "000000", true},
        // A hostile length is checked against the bytes present, never allocated.
        {"length beyond the stream", "9999999999abc", true},
        {"no digits: empty header", "abcdefghijI|F|n|1|0|0|d|stmNone|qosLevel0|qvt@file||c", false},
        {"zero length", "0000000000payload", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        std::string stream = row.Stream;
        TqvtWSMessageFile m = SampleHeader();
        if (row.ReadError) {
            EXPECT_THROW(ReadFilesMessage(stream, m), EReadError);
            // A read error leaves the stream whole. For decoding errors no such promise is
            // checked.
            EXPECT_EQ(stream, row.Stream);
        } else {
            EXPECT_THROW(ReadFilesMessage(stream, m), TqvtWSException);
        }
        ExpectSameHeader(m, SampleHeader());
    }
}

// What a call raised, by type, for comparing two overloads.
template <class TCall>
std::string Outcome(TCall&& call) {
    // Returns the type as text so that two calls can be compared with one EXPECT_EQ. The message
    // is added only for TqvtWSException; an exception of another type passes through and fails the
    // test.
    try {
        call();
        return "ok";
    } catch (const EReadError&) {
        return "EReadError";
    } catch (const EConvertError&) {
        return "EConvertError";
    } catch (const TqvtWSException& e) {
        return std::string("TqvtWSException ") + e.what();
    }
}

// The view overload reads the header the string one reads, leaves the view as
// it is and returns where the payload starts; failures are the same.
TEST(TqvtWSMessageFile, ReadFilesMessageOnAViewAgreesWithTheStringOne) {
    TqvtWSMessageFile other = SampleHeader();
    other.SetFileName("f\xC3\xA9 | x.txt");
    const std::string header = "I|F|n|1|0|0|d|stmNone|qosLevel0|qvt@file||c";
    struct Row {
        const char* Name;
        std::string Stream;
    };
    // The s suffix keeps the zero byte inside the payload. In the last row the prefix is one
    // larger than the length of the good header, 44 instead of 43, because "1x" is one byte longer
    // than "1"; the failure then comes from the number and not from a wrong length.
    const Row rows[] = {
        {"valid with a payload", WriteFilesMessage(other, "pay\0load"s)},
        {"valid without a payload", WriteFilesMessage(SampleHeader())},
        {"zero length", "0000000000payload"},
        {"negative length", "-000000005I|F|n"},
        {"shorter than the prefix", "000000"},
        {"length beyond the stream", "9999999999abc"},
        {"bad header text", "0000000005a|b|cpayload"},
        {"bad number in a whole header", "00000000" + std::to_string(header.size() + 1) +
                                             "I|F|n|1x|0|0|d|stmNone|qosLevel0|qvt@file||c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        std::string stream = row.Stream;
        TqvtWSMessageFile expected = SampleHeader();
        const std::string expectedOutcome = Outcome([&] { ReadFilesMessage(stream, expected); });

        // Ten digits lie directly behind the view's end. A reader that ran past it would find
        // them: "000000" would be completed to the prefix 0000000123 instead of failing as too
        // short.
        const std::string backing = row.Stream + "0123456789";
        const std::string_view view = std::string_view(backing).substr(0, row.Stream.size());
        TqvtWSMessageFile read = SampleHeader();
        std::size_t payload = 0;
        EXPECT_EQ(Outcome([&] { payload = ReadFilesMessage(view, read); }), expectedOutcome);
        ExpectSameHeader(read, expected);
        if (expectedOutcome == "ok") {
            // The string overload has already cut its stream down to the payload, so the same
            // bytes must start at the returned offset.
            EXPECT_EQ(row.Stream.substr(payload), stream);
        }
    }
}

TEST(TqvtWSMessageFile, NameTables) {
    // The index is cast to the enum, so the table has to hold the names in the order of the enum's
    // values. An unknown name gives an empty optional, which equals no value.
    for (std::size_t i = 0; i < StreamingNames.size(); ++i) {
        const auto value = static_cast<TwsStreaming>(i);
        EXPECT_EQ(StreamingFromName(StreamingName(value)), value);
    }
    for (std::size_t i = 0; i < QoSNames.size(); ++i) {
        const auto value = static_cast<TwsQoS>(i);
        EXPECT_EQ(QoSFromName(QoSName(value)), value);
    }
    EXPECT_STREQ(StreamingName(stmContinueAndLast), "stmContinueAndLast");
    EXPECT_STREQ(QoSName(qosLevel1), "qosLevel1");
    EXPECT_FALSE(QoSFromName("QOSLEVEL1").has_value());
    // A new header's streaming name is empty, so code that turns it into a value has to handle the
    // empty optional.
    EXPECT_FALSE(StreamingFromName("").has_value());
}

}  // namespace
}  // namespace qvt
