#include "core/codec/qvtWebSocket_MessageReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "support/Hex.h"
#include "support/SplitFeed.h"
#include "support/Utf8Cases.h"
#include "support/WireFrames.h"

namespace qvt::detail {
namespace {

using test::Hex;
using test::ToHex;
using TLog = std::vector<std::string>;

constexpr test::TWireKey PeerKey{0x37, 0xfa, 0x21, 0x3d};
constexpr TMaskKey OwnKey{0x0a, 0x0b, 0x0c, 0x0d};

// Payloads in the event log: short printable ones quoted, short binary ones
// in hex, long ones by size and hash (the 9.x tests compare them whole).
std::string Show(std::string_view data) {
    bool printable = data.size() <= 64;
    for (const char c : data)
        printable = printable && c >= 0x20 && c < 0x7F;
    if (printable) return "\"" + std::string(data) + "\"";
    if (data.size() <= 32) return "<" + ToHex(data) + ">";
    return "[" + std::to_string(data.size()) + " bytes " +
           std::to_string(std::hash<std::string_view>{}(data)) + "]";
}

std::string Text(std::string_view text) {
    return "text " + Show(text);
}
std::string Binary(std::string_view data) {
    return "binary " + Show(data);
}
std::string Fragment(TOpcode opCode, bool more, std::string_view data) {
    return std::string("fragment ") + (opCode == opText ? "text" : "binary") +
           (more ? " more " : " last ") + Show(data);
}
std::string Send(std::string_view frame) {
    return "send " + ToHex(frame);
}
std::string Pong(std::string_view payload) {
    return "pong " + Show(payload);
}
std::string Close(int code, std::string_view reason = "") {
    return "close " + std::to_string(code) + " " + Show(reason);
}
std::string Error(int code, std::string_view text) {
    return "error " + std::to_string(code) + " " + std::string(text);
}

class TRecordingSink final : public IMessageSink {
public:
    TLog Log;
    std::string LastData;  // the last message or fragment, whole
    std::function<void()> OnEvent;

    void OnMessage(const std::string& text) override { Record(Text(text), text); }
    void OnBinary(std::string& data) override { Record(Binary(data), data); }
    void OnFragmented(const std::string& data, TOpcode opCode, bool continuation) override {
        Record(Fragment(opCode, continuation, data), data);
    }
    void OnSend(const std::string& frame) override { Record(Send(frame), frame); }
    void OnPong(const std::string& payload) override { Record(Pong(payload), payload); }
    void OnClose(std::uint16_t code, const std::string& reason) override {
        Record(Close(code, reason), reason);
    }
    void OnProtocolError(TWsError error) override {
        Record(Error(CloseCodeOf(error), ErrorText(error)), {});
    }

private:
    void Record(std::string entry, const std::string& data) {
        Log.push_back(std::move(entry));
        LastData = data;
        if (OnEvent) OnEvent();
    }
};

// A reader with its writer and sink: the side says which end reads.
struct THarness {
    explicit THarness(TFrameSide side, TMessageReaderOptions options = {})
        : Writer(side, [] { return OwnKey; }), Reader(Writer, Sink, options) {}

    TReadResult Feed(std::string_view bytes) {
        const TReadResult result = Reader.Feed(bytes);
        Consumed += result.Consumed;
        return result;
    }

    TFrameWriter Writer;
    TRecordingSink Sink;
    TqvtWSMsg Reader;
    std::size_t Consumed = 0;
};

// A frame as the peer of `reader` sends it: clients mask, servers do not.
std::string From(TFrameSide reader, std::uint8_t first, std::string_view payload) {
    return test::WireFrame(first, payload,
                           reader == TFrameSide::Server ? std::optional(PeerKey) : std::nullopt);
}
std::string C(std::uint8_t first, std::string_view payload = "") {
    return From(TFrameSide::Server, first, payload);
}
std::string CloseFrame(std::uint16_t code, std::string_view reason = "") {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return C(0x88, payload + std::string(reason));
}
// The pong a server sends back (unmasked).
std::string PongFrame(std::string_view payload) {
    return test::WireFrame(0x8A, payload);
}

struct TReadRow {
    std::string Name;
    std::string Input;
    TLog Expected;
    TwsFragmentedMessages Mode = frgOnlyBuffer;
    TFrameSide Side = TFrameSide::Server;
    std::uint64_t MaxFrameSize = DefaultMaxFrameSize;
    std::uint64_t MaxMessageSize = DefaultMaxMessageSize;
};

// Every row is fed whole, byte by byte and cut at every offset; the events
// must be the same each time.
void RunRows(const std::vector<TReadRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        test::ForEachSplit(row.Input, [&](const test::TSplit& split) {
            TMessageReaderOptions options;
            options.FragmentedMessages = row.Mode;
            options.MaxFrameSize = row.MaxFrameSize;
            options.MaxMessageSize = row.MaxMessageSize;
            THarness harness(row.Side, options);
            test::FeedPieces(row.Input, split,
                             [&](std::string_view piece) { (void)harness.Feed(piece); });
            EXPECT_EQ(harness.Sink.Log, row.Expected);
        });
    }
}

std::string Bytes(std::size_t size, char seed = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i % 26);
    return bytes;
}

const char* const NotMasked = "Message is not masked";
const char* const RsvError = "Invalid value of RSV while no Extension Negotiated";
const char* const OpcodeError = "Invalid Control OptCode";
const char* const ControlTooLong =
    "Control frames are only allowed to have payload up to and including 125 octets";
const char* const FragmentedControl = "Control Message must not be fragmented";
const char* const BadUtf8 = "Invalid UTF8 message";
const char* const BadCloseCode = "Invalid close code";

// 1.x: text and binary messages at every length form, read on both sides.
TEST(TqvtWSMsg, Case1_ReadsTextAndBinaryAtEveryLengthForm) {
    std::vector<TReadRow> rows;
    for (const auto side : {TFrameSide::Server, TFrameSide::Client}) {
        const std::string sideName = side == TFrameSide::Server ? " (server)" : " (client)";
        for (const std::size_t length : {0, 125, 126, 127, 128, 65535, 65536}) {
            const std::string payload = Bytes(length);
            rows.push_back({"1.1 text " + std::to_string(length) + sideName,
                            From(side, 0x81, payload),
                            {Text(payload)},
                            frgOnlyBuffer,
                            side});
            rows.push_back({"1.2 binary " + std::to_string(length) + sideName,
                            From(side, 0x82, payload),
                            {Binary(payload)},
                            frgOnlyBuffer,
                            side});
        }
    }
    RunRows(rows);
}

// A length field that is not in minimal form is still a length: an
// unmasked 16-bit zero must give an empty message, not a silent disconnect.
TEST(TqvtWSMsg, Case1_AcceptsLengthsNotInMinimalForm) {
    RunRows({
        {"16-bit zero, unmasked",
         Hex("82 7e 00 00"),
         {Binary("")},
         frgOnlyBuffer,
         TFrameSide::Client},
        {"64-bit zero, unmasked",
         Hex("81 7f 00 00 00 00 00 00 00 00"),
         {Text("")},
         frgOnlyBuffer,
         TFrameSide::Client},
        {"16-bit five, unmasked",
         Hex("81 7e 00 05") + "Hello",
         {Text("Hello")},
         frgOnlyBuffer,
         TFrameSide::Client},
        {"16-bit zero, masked", Hex("81 fe 00 00 37 fa 21 3d"), {Text("")}},
    });
}

// 2.x: pings are answered with their payload, pongs are reported.
TEST(TqvtWSMsg, Case2_AnswersPingsAndReportsPongs) {
    const std::string binary = Hex("00 ff fe fd fc fb 00 ff");
    std::vector<TReadRow> rows = {
        {"2.1 empty ping", C(0x89), {Send(PongFrame(""))}},
        {"2.2 ping with text", C(0x89, "Hello, world!"), {Send(PongFrame("Hello, world!"))}},
        {"2.3 ping with binary", C(0x89, binary), {Send(PongFrame(binary))}},
        {"2.4 ping of 125 bytes", C(0x89, Bytes(125)), {Send(PongFrame(Bytes(125)))}},
        {"2.5 ping of 126 bytes", C(0x89, Bytes(126)), {Error(1002, ControlTooLong)}},
        {"2.7 unsolicited empty pong", C(0x8A), {Pong("")}},
        {"2.8 unsolicited pong",
         C(0x8A, "unsolicited pong payload"),
         {Pong("unsolicited pong payload")}},
        {"2.9 pong then ping", C(0x8A, "x") + C(0x89, "y"), {Pong("x"), Send(PongFrame("y"))}},
    };
    TReadRow tenPings{"2.10 ten pings", "", {}};
    for (int i = 0; i < 10; ++i) {
        const std::string payload = "payload-" + std::to_string(i);
        tenPings.Input += C(0x89, payload);
        tenPings.Expected.push_back(Send(PongFrame(payload)));
    }
    rows.push_back(tenPings);
    const std::string clientPong =
        test::WireFrame(0x8A, "abc", test::TWireKey{0x0a, 0x0b, 0x0c, 0x0d});
    rows.push_back({"a client masks its pong",
                    From(TFrameSide::Client, 0x89, "abc"),
                    {Send(clientPong)},
                    frgOnlyBuffer,
                    TFrameSide::Client});
    RunRows(rows);
}

// 3.x: RSV bits without a negotiated extension fail the connection, and
// nothing after the bad frame is handled.
TEST(TqvtWSMsg, Case3_RefusesReservedBitsWithoutAnExtension) {
    const std::string hello = C(0x81, "Hello");
    const std::string ping = C(0x89);
    RunRows({
        {"3.1 text with RSV 1", C(0x91, "Hello"), {Error(1002, RsvError)}},
        {"3.2 RSV 2 after a text",
         hello + C(0xA1, "Hello") + ping,
         {Text("Hello"), Error(1002, RsvError)}},
        {"3.3 RSV 3 after a text",
         hello + C(0xB1, "Hello") + ping,
         {Text("Hello"), Error(1002, RsvError)}},
        {"3.4 RSV 4 (RSV1) after a text",
         hello + C(0xC1, "Hello") + ping,
         {Text("Hello"), Error(1002, RsvError)}},
        {"3.5 binary with RSV 5", C(0xD2, Hex("00 ff")), {Error(1002, RsvError)}},
        {"3.6 ping with RSV 6", C(0xE9, "Hello"), {Error(1002, RsvError)}},
        {"3.7 close with RSV 7", C(0xF8), {Error(1002, RsvError)}},
        {"RSV1 on a continuation frame", C(0x01, "a") + C(0xC0, "b"), {Error(1002, RsvError)}},
    });
}

// 4.x: reserved opcodes fail the connection.
TEST(TqvtWSMsg, Case4_RefusesReservedOpcodes) {
    const std::string hello = C(0x81, "Hello");
    const std::string ping = C(0x89);
    std::vector<TReadRow> rows = {
        {"4.1.3 opcode 5 between a text and a ping",
         hello + C(0x85) + ping,
         {Text("Hello"), Error(1002, OpcodeError)}},
        {"4.1.4 opcode 6 with payload between a text and a ping",
         hello + C(0x86, "Hello") + ping,
         {Text("Hello"), Error(1002, OpcodeError)}},
        {"4.2.3 opcode 13 between a text and a ping",
         hello + C(0x8D) + ping,
         {Text("Hello"), Error(1002, OpcodeError)}},
        {"opcode 3 without FIN", C(0x03), {Error(1002, OpcodeError)}},
    };
    for (const int opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
        rows.push_back({"4.x opcode " + std::to_string(opcode),
                        C(static_cast<std::uint8_t>(0x80 | opcode), "x"),
                        {Error(1002, OpcodeError)}});
    }
    RunRows(rows);
}

// 5.x: fragment order, control frames between fragments.
TEST(TqvtWSMsg, Case5_ReassemblesFragmentsAndEnforcesTheirOrder) {
    const char* const Unexpected = "Unfragmented message after continuation frame with FIN";
    const char* const TextInside = "OpCode error, received opText after Continuation not finished";
    const char* const BinaryInside =
        "OpCode error, received opBinary after Continuation not finished";
    RunRows({
        {"5.1 fragmented ping",
         C(0x09, "fragment1") + C(0x80, "fragment2"),
         {Error(1002, FragmentedControl)}},
        {"5.2 fragmented pong",
         C(0x0A, "fragment1") + C(0x80, "fragment2"),
         {Error(1002, FragmentedControl)}},
        {"5.3 text in two fragments",
         C(0x01, "fragment1") + C(0x80, "fragment2"),
         {Text("fragment1fragment2")}},
        {"5.6 ping between two fragments",
         C(0x01, "fragment1") + C(0x89, "ping payload") + C(0x80, "fragment2"),
         {Send(PongFrame("ping payload")), Text("fragment1fragment2")}},
        {"5.9 continuation with FIN and no message",
         C(0x80, "non-continuation payload") + C(0x81, "Hello, world!"),
         {Error(1002, Unexpected)}},
        {"5.12 continuation without FIN and no message", C(0x00, "x"), {Error(1002, Unexpected)}},
        {"5.15 continuation after the final fragment",
         C(0x01, "fragment1") + C(0x80, "fragment2") + C(0x00, "fragment3") + C(0x80, "fragment4"),
         {Text("fragment1fragment2"), Error(1002, Unexpected)}},
        {"5.18 text inside a fragmented text",
         C(0x01, "fragment1") + C(0x81, "fragment2"),
         {Error(1002, TextInside)}},
        {"binary inside a fragmented text",
         C(0x01, "fragment1") + C(0x82, "fragment2"),
         {Error(1002, BinaryInside)}},
        // Regression: with a ping between, the new text was taken as part of
        // the open message, because only the previous frame's FIN was looked at.
        {"text inside a fragmented text after a ping",
         C(0x01, "fragment1") + C(0x89) + C(0x81, "fragment2"),
         {Send(PongFrame("")), Error(1002, TextInside)}},
        {"5.19 pings between five fragments",
         C(0x01, "f1") + C(0x00, "f2") + C(0x89, "pongme 1!") + C(0x00, "f3") + C(0x00, "f4") +
             C(0x89, "pongme 2!") + C(0x80, "f5"),
         {Send(PongFrame("pongme 1!")), Send(PongFrame("pongme 2!")), Text("f1f2f3f4f5")}},
        {"binary in three fragments", C(0x02, "a") + C(0x00, "b") + C(0x80, "c"), {Binary("abc")}},
        {"empty fragments", C(0x01) + C(0x00) + C(0x80), {Text("")}},
    });
}

TEST(TqvtWSMsg, Case5_DeliversFragmentsByTheFragmentedMessagesMode) {
    const std::string threeFrames = C(0x02, "a") + C(0x00, "b") + C(0x80, "c");
    RunRows({
        {"only fragmented: each frame's own bytes, no message",
         threeFrames,
         {Fragment(opBinary, true, "a"), Fragment(opBinary, true, "b"),
          Fragment(opBinary, false, "c")},
         frgOnlyFragmented},
        {"only fragmented: a single frame",
         C(0x81, "abc"),
         {Fragment(opText, false, "abc")},
         frgOnlyFragmented},
        {"all: the bytes so far, then the message",
         threeFrames,
         {Fragment(opBinary, true, "a"), Fragment(opBinary, true, "ab"),
          Fragment(opBinary, false, "abc"), Binary("abc")},
         frgAll},
        {"all: a single frame",
         C(0x81, "abc"),
         {Fragment(opText, false, "abc"), Text("abc")},
         frgAll},
        {"only fragmented: a ping between",
         C(0x01, "a") + C(0x89, "p") + C(0x80, "b"),
         {Fragment(opText, true, "a"), Send(PongFrame("p")), Fragment(opText, false, "b")},
         frgOnlyFragmented},
        {"all: two messages",
         C(0x81, "x") + C(0x01, "y") + C(0x80, "z"),
         {Fragment(opText, false, "x"), Text("x"), Fragment(opText, true, "y"),
          Fragment(opText, false, "yz"), Text("yz")},
         frgAll},
    });
}

// Index of the byte at which a strict check of `bytes` fails: the first one
// that cannot begin or continue a sequence, or the last byte when the text
// ends inside one. `npos` for well-formed text.
std::size_t FirstBadByte(std::string_view bytes) {
    TUtf8Validator validator;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!validator.Feed(bytes.substr(i, 1))) return i;
    }
    return validator.Complete() ? std::string_view::npos : bytes.size() - 1;
}

// A text message cut into frames of one byte each, as `reader`'s peer sends it.
std::string OneBytePerFrame(TFrameSide reader, std::string_view text) {
    std::string wire;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool first = i == 0;
        const bool last = i + 1 == text.size();
        wire += From(reader, static_cast<std::uint8_t>((last ? 0x80 : 0) | (first ? 0x1 : 0)),
                     text.substr(i, 1));
    }
    return wire;
}

// 6.x: text messages must be UTF-8, on both sides and with the default
// options: there is no mode that hands on a text with its bad bytes
// replaced. A message cut one byte per frame fails at the frame that holds
// the first bad byte; no fragment with it is ever delivered.
TEST(TqvtWSMsg, Case6_FailsTextThatIsNotUTF8AsItArrives) {
    std::vector<TReadRow> rows;
    for (const auto side : {TFrameSide::Server, TFrameSide::Client}) {
        const std::string sideName = side == TFrameSide::Server ? " (server)" : " (client)";
        for (const test::TUtf8Case& row : test::Utf8Cases) {
            const std::string text = Hex(row.Bytes);
            const std::string name = row.Name + sideName;
            const std::size_t bad = FirstBadByte(text);
            ASSERT_EQ(bad == std::string_view::npos, row.Valid) << name;
            const TLog whole = row.Valid ? TLog{Text(text)} : TLog{Error(1007, BadUtf8)};
            rows.push_back(
                {name + ", one frame", From(side, 0x81, text), whole, frgOnlyBuffer, side});
            if (text.size() < 2) continue;
            rows.push_back({name + ", one byte per frame", OneBytePerFrame(side, text), whole,
                            frgOnlyBuffer, side});
            TLog fragments;
            for (std::size_t i = 0; i < text.size() && i < bad; ++i) {
                fragments.push_back(Fragment(opText, i + 1 < text.size(), text.substr(i, 1)));
            }
            if (!row.Valid) fragments.push_back(Error(1007, BadUtf8));
            rows.push_back({name + ", fragments delivered", OneBytePerFrame(side, text), fragments,
                            frgOnlyFragmented, side});
        }
    }
    const std::string kosme = Hex("ce ba e1 bd b9 cf 83 ce bc ce b5");
    rows.push_back({"6.4.1 fails at the bad fragment, before the rest",
                    C(0x01, kosme) + C(0x00, Hex("f4 90 80 80")) + C(0x80, "edited"),
                    {Fragment(opText, true, kosme), Error(1007, BadUtf8)},
                    frgOnlyFragmented});
    rows.push_back({"a ping between the fragments does not hide the bad byte",
                    C(0x01, "a") + C(0x89, "p") + C(0x80, Hex("c0 af")),
                    {Send(PongFrame("p")), Error(1007, BadUtf8)}});
    rows.push_back({"truncated at the end of the last fragment",
                    C(0x01, "a") + C(0x80, Hex("e2 82")),
                    {Error(1007, BadUtf8)}});
    rows.push_back({"binary is never checked", C(0x82, Hex("c0 af")), {Binary(Hex("c0 af"))}});
    rows.push_back({"the next message starts a new check",
                    C(0x81, Hex("e2 82 ac")) + C(0x81, Hex("c3 a9")),
                    {Text("\xE2\x82\xAC"), Text("\xC3\xA9")}});
    RunRows(rows);
}

// 7.x: the peer's close frame, its code and reason.
TEST(TqvtWSMsg, Case7_ChecksClosePayloads) {
    std::vector<TReadRow> rows = {
        {"7.1.1 text then close",
         C(0x81, "Hello") + CloseFrame(1000),
         {Text("Hello"), Close(1000)}},
        {"7.1.2 nothing after a close", CloseFrame(1000) + CloseFrame(1001), {Close(1000)}},
        {"7.1.3 no pong after a close", CloseFrame(1000) + C(0x89), {Close(1000)}},
        {"7.1.5 close between fragments",
         C(0x01, "frag") + CloseFrame(1000) + C(0x80, "ment"),
         {Close(1000)}},
        {"7.3.1 empty close", C(0x88), {Close(0)}},
        {"7.3.2 close of one byte",
         C(0x88, "a"),
         {Error(1002, "Invalid Payload length for close code")}},
        {"7.3.4 code and reason", CloseFrame(1000, "Hello World!"), {Close(1000, "Hello World!")}},
        {"7.3.5 reason of 123 bytes", CloseFrame(1000, Bytes(123)), {Close(1000, Bytes(123))}},
        {"7.3.6 reason of 124 bytes", CloseFrame(1000, Bytes(124)), {Error(1002, ControlTooLong)}},
        {"7.5.1 reason not UTF-8",
         CloseFrame(1000, Hex("ce ba e1 bd b9 cf 83 ce bc ce b5 ed a0 80")),
         {Error(1007, BadUtf8)}},
        {"7.5.1 reason not UTF-8 (client)",
         From(TFrameSide::Client, 0x88, Hex("03 e8 41 c0")),
         {Error(1007, BadUtf8)},
         frgOnlyBuffer,
         TFrameSide::Client},
        {"reason of kosme",
         CloseFrame(1001, Hex("ce ba e1 bd b9 cf 83 ce bc ce b5")),
         {Close(1001, Hex("ce ba e1 bd b9 cf 83 ce bc ce b5"))}},
        // A code comes with a reason is taken as it is.
        {"code 1005 with a reason", CloseFrame(1005, "x"), {Close(1005, "x")}},
    };
    for (const int code :
         {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999}) {
        rows.push_back({"7.7 valid code " + std::to_string(code),
                        CloseFrame(static_cast<std::uint16_t>(code)),
                        {Close(code)}});
    }
    for (const int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
        rows.push_back({"7.9 invalid code " + std::to_string(code),
                        CloseFrame(static_cast<std::uint16_t>(code)),
                        {Error(1002, BadCloseCode)}});
    }
    RunRows(rows);
}

TEST(TqvtWSMsg, EnforcesMaskingBySideAndTheSizeLimits) {
    const std::string unmasked = test::WireFrame(0x81, "Hello");
    RunRows({
        {"a server refuses an unmasked frame", unmasked, {Error(1002, NotMasked)}},
        {"a client refuses a masked frame",
         C(0x81, "Hello"),
         {Error(1002, "Message is masked")},
         frgOnlyBuffer,
         TFrameSide::Client},
        {"a frame above the limit",
         C(0x82, Bytes(1001)),
         {Error(1009, "Frame too big")},
         frgOnlyBuffer,
         TFrameSide::Server,
         1000},
        {"a frame at the limit",
         C(0x82, Bytes(1000)),
         {Binary(Bytes(1000))},
         frgOnlyBuffer,
         TFrameSide::Server,
         1000},
        {"a message above the limit",
         C(0x02, "123456") + C(0x80, "789012"),
         {Error(1009, "Message too big")},
         frgOnlyBuffer,
         TFrameSide::Server,
         DefaultMaxFrameSize,
         10},
        {"a message at the limit",
         C(0x02, "12345") + C(0x80, "67890"),
         {Binary("1234567890")},
         frgOnlyBuffer,
         TFrameSide::Server,
         DefaultMaxFrameSize,
         10},
        {"fragments are not held to the message limit",
         C(0x02, "123456") + C(0x80, "789012"),
         {Fragment(opBinary, true, "123456"), Fragment(opBinary, false, "789012")},
         frgOnlyFragmented,
         TFrameSide::Server,
         DefaultMaxFrameSize,
         10},
        {"64-bit length with its top bit set",
         Hex("82 ff 80 00 00 00 00 00 00 00 37 fa 21 3d"),
         {Error(1002, "Invalid payload length")}},
        {"2^62 bytes announced",
         Hex("82 ff 40 00 00 00 00 00 00 00 37 fa 21 3d"),
         {Error(1009, "Frame too big")}},
    });
}

// The limits hold before any payload is buffered: the header alone fails.
TEST(TqvtWSMsg, RefusesAnOversizedFrameFromItsHeaderAlone) {
    THarness harness(TFrameSide::Server);
    const std::string header = Hex("82 ff 00 00 00 01 00 00 00 00");  // 4 GiB, key not yet sent
    const TReadResult result = harness.Feed(header);
    EXPECT_EQ(result.Status, TReadStatus::Failed);
    EXPECT_EQ(result.Error, TWsError::FrameTooBig);
    EXPECT_EQ(result.Consumed, header.size());
    EXPECT_EQ(harness.Sink.Log, TLog({Error(1009, "Frame too big")}));
}

TEST(TqvtWSMsg, FailsAtTheFirstBadByteBeforeTheFrameEnds) {
    THarness harness(TFrameSide::Server);
    const std::string frame = C(0x81, "abc\xC0" + std::string(100, 'x'));
    const std::size_t header = 2 + 4;  // 104 bytes: 7-bit length, then the key
    EXPECT_EQ(harness.Feed(frame.substr(0, header + 3)).Status, TReadStatus::Reading);
    EXPECT_EQ(harness.Feed(frame.substr(header + 3, 1)).Status, TReadStatus::Failed);
    EXPECT_EQ(harness.Sink.Log, TLog({Error(1007, BadUtf8)}));
}

// After a close or an error the reader takes no more bytes and raises no
// more events: the rest of the input is not the reader's.
TEST(TqvtWSMsg, StopsForGoodAfterACloseOrAnError) {
    struct TRow {
        const char* Name;
        std::string Input;
        std::size_t Consumed;
        TReadStatus Status;
        TWsError Error;
    } const rows[] = {
        {"close", CloseFrame(1000) + C(0x81, "late"), 8, TReadStatus::Closed, TWsError::None},
        {"error", C(0x83) + C(0x81, "late"), 1, TReadStatus::Failed, TWsError::ReservedOpcode},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        THarness harness(TFrameSide::Server);
        const TReadResult result = harness.Feed(row.Input);
        EXPECT_EQ(result.Consumed, row.Consumed);
        EXPECT_EQ(result.Status, row.Status);
        EXPECT_EQ(result.Error, row.Error);
        const TLog log = harness.Sink.Log;
        const TReadResult again = harness.Feed(C(0x81, "more"));
        EXPECT_EQ(again.Consumed, 0u);
        EXPECT_EQ(again.Status, row.Status);
        EXPECT_EQ(harness.Sink.Log, log);
    }
}

TEST(TqvtWSMsg, PassesASinkExceptionOnAndStaysFailed) {
    THarness harness(TFrameSide::Server);
    harness.Sink.OnEvent = [] { throw std::runtime_error("handler failed"); };
    EXPECT_THROW((void)harness.Feed(C(0x81, "a") + C(0x81, "b")), std::runtime_error);
    EXPECT_EQ(harness.Reader.Status(), TReadStatus::Failed);
    harness.Sink.OnEvent = nullptr;
    EXPECT_EQ(harness.Feed(C(0x81, "c")).Consumed, 0u);
    EXPECT_EQ(harness.Sink.Log, TLog({Text("a")}));
}

// A handler may send (here: reads the writer) and the reader's own state is
// already past the frame; options changed in a handler apply to the next message.
TEST(TqvtWSMsg, AppliesOptionChangesAtTheNextMessage) {
    THarness harness(TFrameSide::Server);
    harness.Sink.OnEvent = [&] { harness.Reader.Options().FragmentedMessages = frgOnlyFragmented; };
    (void)harness.Feed(C(0x01, "a"));
    (void)harness.Feed(C(0x89));
    (void)harness.Feed(C(0x80, "b") + C(0x81, "c"));
    EXPECT_EQ(harness.Sink.Log,
              TLog({Send(PongFrame("")), Text("ab"), Fragment(opText, false, "c")}));
}

// 9.x: large messages, whole and fragmented, fed in socket-sized pieces.
TEST(TqvtWSMsg, Case9_ReadsLargeMessages) {
    struct TRow {
        const char* Name;
        std::size_t Size;
        std::size_t FrameSize;  // 0: one frame
        std::uint8_t Opcode;
    } const rows[] = {
        {"9.1.1 text 64 KiB", 64 * 1024, 0, 0x1},
        {"9.1.3 text 1 MiB", 1024 * 1024, 0, 0x1},
        {"9.1.6 text 16 MiB", 16 * 1024 * 1024, 0, 0x1},
        {"9.2.6 binary 16 MiB", 16 * 1024 * 1024, 0, 0x2},
        {"9.3.x text 4 MiB in 64 KiB frames", 4 * 1024 * 1024, 64 * 1024, 0x1},
        {"9.4.x binary 4 MiB in 1 KiB frames", 4 * 1024 * 1024, 1024, 0x2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string payload = Bytes(row.Size);
        std::string input;
        if (row.FrameSize == 0) {
            input = C(static_cast<std::uint8_t>(0x80 | row.Opcode), payload);
        } else {
            for (std::size_t at = 0; at < payload.size(); at += row.FrameSize) {
                const bool first = at == 0;
                const bool last = at + row.FrameSize >= payload.size();
                const auto op =
                    static_cast<std::uint8_t>((last ? 0x80 : 0) | (first ? row.Opcode : 0));
                input += C(op, payload.substr(at, row.FrameSize));
            }
        }
        for (const std::size_t piece : {std::size_t{16384}, std::size_t{1000003}}) {
            SCOPED_TRACE(piece);
            THarness harness(TFrameSide::Server);
            for (std::size_t at = 0; at < input.size(); at += piece) {
                ASSERT_EQ(harness.Feed(std::string_view(input).substr(at, piece)).Status,
                          TReadStatus::Reading);
            }
            ASSERT_EQ(harness.Sink.Log.size(), 1u);
            EXPECT_EQ(harness.Sink.LastData.size(), payload.size());
            EXPECT_TRUE(harness.Sink.LastData == payload);
        }
    }
}

// Hooks that "decompress" by stripping a "z(...)" wrapper, so that calls and
// their arguments show in the events.
class TUnwrappingCompression final : public IFrameCompression {
public:
    bool Allowed = true;
    std::vector<std::tuple<std::string, bool, bool, std::size_t>> Calls;

    bool Rsv1Allowed() const override { return Allowed; }
    bool CompressFrame(std::string& payload, bool, bool) override {
        payload = "z(" + payload + ")";
        return true;
    }
    TDecompressResult DecompressFrame(std::string& payload, bool firstFrame, bool finalFrame,
                                      std::size_t maxSize) override {
        Calls.emplace_back(payload, firstFrame, finalFrame, maxSize);
        if (payload.size() < 3 || payload.compare(0, 2, "z(") != 0 || payload.back() != ')') {
            return TDecompressResult::Failed;
        }
        payload = payload.substr(2, payload.size() - 3);
        if (payload == "bomb") payload = std::string(100, 'b');
        return payload.size() > maxSize ? TDecompressResult::TooBig : TDecompressResult::Ok;
    }
};

TEST(TqvtWSMsg, InflatesMessagesWhoseFirstFrameHasRsv1) {
    struct TRow {
        const char* Name;
        std::string Input;
        TLog Expected;
        TwsFragmentedMessages Mode = frgOnlyBuffer;
    } const rows[] = {
        {"compressed text", C(0xC1, "z(abc)"), {Text("abc")}},
        {"uncompressed text", C(0x81, "z(abc)"), {Text("z(abc)")}},
        {"compressed fragments, flag on the first only",
         C(0x41, "z(ab)") + C(0x80, "z(cd)"),
         {Text("abcd")}},
        {"compressed fragments, flag on each", C(0x41, "z(ab)") + C(0xC0, "z(cd)"), {Text("abcd")}},
        {"each fragment inflated",
         C(0x42, "z(ab)") + C(0x80, "z(cd)"),
         {Fragment(opBinary, true, "ab"), Fragment(opBinary, false, "cd")},
         frgOnlyFragmented},
        {"inflated bytes gathered",
         C(0x42, "z(ab)") + C(0x80, "z(cd)"),
         {Fragment(opBinary, true, "ab"), Fragment(opBinary, false, "abcd"), Binary("abcd")},
         frgAll},
        {"corrupt data", C(0xC2, "garbage"), {Error(1007, "Error Deflating Frame.")}},
        {"inflated beyond the limit", C(0xC2, "z(bomb)"), {Error(1009, "Message too big")}},
        {"inflated text is checked", C(0xC1, "z(\xC0\xAF)"), {Error(1007, BadUtf8)}},
        {"an inflated fragment with a bad byte is not delivered",
         C(0x41, "z(ab)") + C(0x80, "z(\xC0)"),
         {Fragment(opText, true, "ab"), Error(1007, BadUtf8)},
         frgOnlyFragmented},
        {"RSV1 on a ping", C(0xC9, "p"), {Error(1002, RsvError)}},
        {"RSV2 on a text", C(0xA1, "z(a)"), {Error(1002, RsvError)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        test::ForEachSplit(row.Input, [&](const test::TSplit& split) {
            TUnwrappingCompression compression;
            TMessageReaderOptions options;
            options.FragmentedMessages = row.Mode;
            options.MaxMessageSize = 50;
            THarness harness(TFrameSide::Server, options);
            harness.Reader.SetCompression(&compression);
            test::FeedPieces(row.Input, split,
                             [&](std::string_view piece) { (void)harness.Feed(piece); });
            EXPECT_EQ(harness.Sink.Log, row.Expected);
        });
    }
}

TEST(TqvtWSMsg, GivesTheInflaterTheFramePositionAndTheRoomLeft) {
    TUnwrappingCompression compression;
    TMessageReaderOptions options;
    options.MaxMessageSize = 50;
    THarness harness(TFrameSide::Server, options);
    harness.Reader.SetCompression(&compression);
    (void)harness.Feed(C(0x41, "z(0123456789)") + C(0x00, "z(ab)") + C(0x80, "z(c)"));
    using TCall = std::tuple<std::string, bool, bool, std::size_t>;
    EXPECT_EQ(compression.Calls, (std::vector<TCall>{{"z(0123456789)", true, false, 50},
                                                     {"z(ab)", false, false, 40},
                                                     {"z(c)", false, true, 38}}));
    compression.Allowed = false;
    (void)harness.Feed(C(0xC1, "z(x)"));
    EXPECT_EQ(harness.Sink.Log, TLog({Text("0123456789abc"), Error(1002, RsvError)}));
}

// Whatever the writer builds, the reader of the other side reads back.
TEST(TqvtWSMsg, ReadsBackWhatTheWriterWrites) {
    struct TRow {
        std::size_t Size;
        std::int64_t FragmentSize;
        TwsMessageType Type;
    } const rows[] = {{0, 0, mtText},     {1, 0, mtBinary},     {125, 0, mtText},
                      {126, 7, mtBinary}, {70000, 0, mtBinary}, {70000, 4096, mtText}};
    for (const auto side : {TFrameSide::Server, TFrameSide::Client}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << row.Size << "/" << row.FragmentSize);
            TFrameWriter writer(side == TFrameSide::Server ? TFrameSide::Client
                                                           : TFrameSide::Server);
            std::string wire;
            const std::string payload = Bytes(row.Size);
            writer.WriteData(wire, payload, row.Type, row.FragmentSize, stmNone);
            writer.WritePing(wire, "between");
            writer.WriteClose(wire, 1001, "done");
            THarness harness(side);
            const TReadResult result = harness.Feed(wire);
            EXPECT_EQ(result.Status, TReadStatus::Closed);
            EXPECT_EQ(result.Consumed, wire.size());
            const std::string pong = harness.Sink.Log.at(1);
            EXPECT_EQ(harness.Sink.Log.at(0), row.Type == mtText ? Text(payload) : Binary(payload));
            EXPECT_EQ(pong.substr(0, 8), "send 8a ");
            EXPECT_EQ(harness.Sink.Log.at(2), Close(1001, "done"));
        }
    }
}

/// Takes every binary message by swapping in a junk-filled buffer of its own
/// (a different size each time); all events are logged as TRecordingSink does.
class TTakingSink final : public IMessageSink {
public:
    TRecordingSink Inner;
    std::size_t JunkSize = 5;

    void OnMessage(const std::string& text) override { Inner.OnMessage(text); }
    void OnBinary(std::string& data) override {
        std::string junk(JunkSize, '#');
        JunkSize = JunkSize * 31 + 7;
        data.swap(junk);
        Inner.OnBinary(junk);
    }
    void OnFragmented(const std::string& data, TOpcode opCode, bool continuation) override {
        Inner.OnFragmented(data, opCode, continuation);
    }
    void OnSend(const std::string& frame) override { Inner.OnSend(frame); }
    void OnPong(const std::string& payload) override { Inner.OnPong(payload); }
    void OnClose(std::uint16_t code, const std::string& reason) override {
        Inner.OnClose(code, reason);
    }
    void OnProtocolError(TWsError error) override { Inner.OnProtocolError(error); }
};

// A sink may take a binary message's buffer and hand back one of its own: the
// reader must clear it, so no junk reaches a later message or fragment.
TEST(TqvtWSMsg, ASinkThatTakesTheBufferLeavesLaterMessagesExact) {
    const std::string big = Bytes(70000);
    const std::string input = C(0x82, "abc") + C(0x02, big.substr(0, 30000)) + C(0x89, "p") +
                              C(0x00, big.substr(30000, 30000)) + C(0x80, big.substr(60000)) +
                              C(0x81, "hi") + C(0x82) + C(0x02, "de") + C(0x80, "f") +
                              C(0x82, big.substr(0, 1));
    for (const auto mode : {frgOnlyBuffer, frgAll}) {
        for (const std::size_t piece : {input.size(), std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(testing::Message()
                         << "mode " << static_cast<int>(mode) << ", pieces of " << piece);
            TMessageReaderOptions options;
            options.FragmentedMessages = mode;
            THarness reference(TFrameSide::Server, options);
            ASSERT_EQ(reference.Feed(input).Status, TReadStatus::Reading);
            ASSERT_EQ(reference.Sink.Log.size(), mode == frgAll ? 16u : 7u);

            const TFrameWriter writer(TFrameSide::Server);
            TTakingSink sink;
            TqvtWSMsg reader(writer, sink, options);
            for (std::size_t at = 0; at < input.size(); at += piece) {
                ASSERT_EQ(reader.Feed(std::string_view(input).substr(at, piece)).Status,
                          TReadStatus::Reading);
            }
            EXPECT_EQ(sink.Inner.Log, reference.Sink.Log);
        }
    }
}

// ReleaseBuffers may come at any point (the owner calls it when the input goes
// quiet): a large fragmented message in progress, with a ping between its
// frames and pieces that end mid-header and mid-payload, still arrives whole.
TEST(TqvtWSMsg, ReleaseBuffersKeepsAMessageInProgress) {
    const std::string head = Bytes(5 * 1024 * 1024 + 3, 'a');
    const std::string tail = Bytes(5 * 1024 * 1024 + 3, 'A');
    const std::string input = C(0x02, head) + C(0x89, "p") + C(0x00, "mid") + C(0x80, tail) +
                              C(0x82, "after") + C(0x01, "te") + C(0x80, "xt");
    for (const auto mode : {frgOnlyBuffer, frgAll}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TMessageReaderOptions options;
        options.FragmentedMessages = mode;
        THarness reference(TFrameSide::Server, options);
        ASSERT_EQ(reference.Feed(input).Status, TReadStatus::Reading);
        if (mode == frgOnlyBuffer) {
            ASSERT_EQ(reference.Sink.Log.at(1), Binary(head + "mid" + tail));
        }

        THarness harness(TFrameSide::Server, options);
        harness.Reader.ReleaseBuffers();
        // Byte by byte through the first header, then pieces of about 1 MiB.
        std::size_t at = 0;
        while (at < input.size()) {
            const std::size_t count = at < 8 ? 1 : std::size_t{1024 * 1024 + 7};
            ASSERT_EQ(harness.Feed(std::string_view(input).substr(at, count)).Status,
                      TReadStatus::Reading);
            harness.Reader.ReleaseBuffers();
            at += count;
        }
        EXPECT_EQ(harness.Sink.Log, reference.Sink.Log);
    }
}

}  // namespace
}  // namespace qvt::detail

namespace qvt::detail {
namespace {

// The length still to read follows the frame through header and payload and
// is 0 once the frame has been dispatched.
TEST(TqvtWSMsg, GetPayloadLengthTellsWhatTheFrameStillOwes) {
    const std::string big = Bytes(300);
    const std::string bigFrame = C(0x82, big);  // 2 + 2 + 4 header bytes
    const std::string smallFrame = C(0x81, "hello");
    struct TRow {
        const char* Name;
        std::string Input;
        std::uint64_t Expected;
    } const rows[] = {
        {"nothing read", "", 0},
        {"first byte only", bigFrame.substr(0, 1), 0},
        {"16-bit length half read", bigFrame.substr(0, 3), 0x01},
        {"length read, key on its way", bigFrame.substr(0, 6), 300},
        {"header complete", bigFrame.substr(0, 8), 300},
        {"100 payload bytes in", bigFrame.substr(0, 108), 200},
        {"frame complete", bigFrame, 0},
        {"7-bit length, two bytes in", smallFrame.substr(0, 8), 3},
        {"a non-final frame, complete", C(0x01, "abc"), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        THarness harness(TFrameSide::Server);
        (void)harness.Feed(row.Input);
        EXPECT_EQ(harness.Reader.GetPayloadLength(), row.Expected);
    }
}

}  // namespace
}  // namespace qvt::detail
