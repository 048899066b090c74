// The frame engine's conformance tables, grouped after the well-known
// conformance suite's case numbers: each row is the bytes a peer sends and
// the events the reading side must raise, in order, as text. The reader's
// tests feed them to the codec on both sides; the server's tests send the
// server-side rows over TCP on every transport. Header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_FrameWriter.h"
#include "core/codec/qvtWebSocket_MessageReader.h"
#include "core/codec/qvtWebSocket_UTF8.h"
#include "support/Hex.h"
#include "support/Utf8Cases.h"
#include "support/WireFrames.h"

namespace qvt::test::conformance {

using TLog = std::vector<std::string>;
using detail::TFrameSide;

// Frames read by the server side carry this one fixed key, so a row's input has the same bytes on
// every run. The hand-written masked row in Case1NonMinimalLengthRows spells out the same four
// bytes.
inline constexpr TWireKey PeerKey{0x37, 0xfa, 0x21, 0x3d};

// Payloads in the event log: short printable ones quoted, short binary ones
// in hex, long ones by size and hash (the 9.x rows compare them whole).
inline std::string Show(std::string_view data) {
    // Up to 64 bytes, all within 0x20 to 0x7E, count as printable, so an empty payload is shown as
    // "". Bytes from 0x80 up fail the test whether char is signed or not, being either negative or
    // above 0x7F.
    bool printable = data.size() <= 64;
    for (const char c : data)
        printable = printable && c >= 0x20 && c < 0x7F;
    if (printable) return "\"" + std::string(data) + "\"";
    // Data with an unprintable byte is shown in hex only up to 32 bytes; from 33 bytes on it falls
    // through to the size and hash.
    if (data.size() <= 32) return "<" + ToHex(data) + ">";
    // std::hash need only give equal results within one run of a program. Expected and observed
    // events must therefore both be formatted in the same process, and these strings cannot be
    // stored as constants.
    return "[" + std::to_string(data.size()) + " bytes " +
           std::to_string(std::hash<std::string_view>{}(data)) + "]";
}

// Events are compared as plain strings, so a test must build its observed log with these same
// formatters; a change of wording or spacing in one place breaks every row that uses it.
inline std::string Text(std::string_view text) {
    return "text " + Show(text);
}
inline std::string Binary(std::string_view data) {
    return "binary " + Show(data);
}
// Any opcode other than opText is printed as binary. `more` is true while further frames of the
// message are still due, so an unfragmented message is a single "last" fragment.
inline std::string Fragment(TOpcode opCode, bool more, std::string_view data) {
    return std::string("fragment ") + (opCode == opText ? "text" : "binary") +
           (more ? " more " : " last ") + Show(data);
}
// The whole frame goes in as hex and is never shortened, so its header, length form and masking
// key are compared along with the payload.
inline std::string Send(std::string_view frame) {
    return "send " + ToHex(frame);
}
// This stands for a pong that was received. A pong sent in answer to a ping is logged through Send
// instead.
inline std::string Pong(std::string_view payload) {
    return "pong " + Show(payload);
}
// The reason is shown even when empty: Close(1000) gives `close 1000 ""`. A close frame with no
// payload is expected as code 0.
inline std::string Close(int code, std::string_view reason = "") {
    return "close " + std::to_string(code) + " " + Show(reason);
}
// The text is compared in full, not just the code, so the rows also tell apart failures that share
// code 1002.
inline std::string Error(int code, std::string_view text) {
    return "error " + std::to_string(code) + " " + std::string(text);
}

/// One row: `Input` as the peer of `Side` sends it, the events `Expected`.
struct TConformanceRow {
    // Rows are filled by position in braces, so the order of these fields matters: a new one
    // belongs at the end, with a default value.
    std::string Name;
    // Raw wire bytes, often several frames joined end to end. A row that stops at an error or a
    // close may have further frames after it, to show that they raise nothing.
    std::string Input;
    TLog Expected;
    // With this default only whole messages are reported. Rows for the client side must name the
    // mode too, because Side comes after it.
    TwsFragmentedMessages Mode = frgOnlyBuffer;
    // The side that reads the input, not the one that sends it; the input must be masked when this
    // is Server.
    TFrameSide Side = TFrameSide::Server;
    // No table here sets either limit, so the defaults must let through the largest message
    // expected to arrive, the 16 MiB ones of LargeMessageCases.
    std::uint64_t MaxFrameSize = detail::DefaultMaxFrameSize;
    std::uint64_t MaxMessageSize = detail::DefaultMaxMessageSize;
};
using TConformanceRows = std::vector<TConformanceRow>;

// A frame as the peer of `reader` sends it: clients mask, servers do not.
inline std::string From(TFrameSide reader, std::uint8_t first, std::string_view payload) {
    // The choice of side alone decides the masking, so a caller can build the same row for both
    // sides by changing only `reader`.
    return WireFrame(first, payload,
                     reader == TFrameSide::Server ? std::optional(PeerKey) : std::nullopt);
}
// The first byte is FIN (0x80), the three RSV bits and the opcode together: 0x81 is a whole text,
// 0x01 a text with more to come, 0x00 a middle continuation, 0x80 the last one, and 0x88, 0x89 and
// 0x8A are close, ping and pong.
inline std::string C(std::uint8_t first, std::string_view payload = "") {
    return From(TFrameSide::Server, first, payload);
}
inline std::string CloseFrame(std::uint16_t code, std::string_view reason = "") {
    // The code goes high byte first: 1000 is 0x03E8, so the payload starts with 03 e8. It takes
    // two of the 125 bytes a control frame may hold, leaving 123 for the reason. A close without
    // any code has to be made with C(0x88).
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return C(0x88, payload + std::string(reason));
}
// The pong a server sends back (unmasked).
inline std::string PongFrame(std::string_view payload) {
    return WireFrame(0x8A, payload);
}

// With the default seed this is a to z over and over, so Bytes(28) ends in "zab". Being plain
// ASCII, it is valid in text messages as well as binary ones.
inline std::string Bytes(std::size_t size, char seed = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i % 26);
    return bytes;
}

// These texts must match the reader's own messages character for character, because Error puts
// them whole into the compared string.
inline const char* const NotMasked = "Message is not masked";
inline const char* const RsvError = "Invalid value of RSV while no Extension Negotiated";
inline const char* const OpcodeError = "Invalid Control OptCode";
inline const char* const ControlTooLong =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline const char* const FragmentedControl = "Control Message must not be fragmented";
inline const char* const BadUtf8 = "Invalid UTF8 message";
inline const char* const BadCloseCode = "Invalid close code";

// 1.x: text and binary messages at every length form, read on both sides.
inline TConformanceRows Case1LengthFormRows() {
    TConformanceRows rows;
    for (const auto side : {TFrameSide::Server, TFrameSide::Client}) {
        const std::string sideName = side == TFrameSide::Server ? " (server)" : " (client)";
        // The lengths sit at the edges of the three length forms: 125 is the last to fit the 7-bit
        // field, 126 and 65535 are the ends of the 16-bit form, and 65536 is the first to need 64
        // bits.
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
    return rows;
}

// A length field that is not in minimal form is still a length: an
// unmasked 16-bit zero must give an empty message, not a silent disconnect.
inline TConformanceRows Case1NonMinimalLengthRows() {
    // The headers are written out by hand to fix the length form. 7e is 126, meaning that a 16-bit
    // length follows, so 7e 00 05 announces five bytes; 7f announces a 64-bit one. In the masked
    // row fe is the mask bit plus 126, and the key has to be read although there is no payload to
    // unmask.
    return {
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
    };
}

// 2.x: pings are answered with their payload, pongs are reported.
inline TConformanceRows Case2Rows() {
    // Zero bytes and bytes that are not UTF-8 show that a ping's payload is neither cut at a zero
    // nor checked as text.
    const std::string binary = Hex("00 ff fe fd fc fb 00 ff");
    TConformanceRows rows = {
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
    // All ten pings arrive in one input, and each must get its own pong in the order of arrival;
    // the numbered payloads would show a lost or swapped answer.
    TConformanceRow tenPings{"2.10 ten pings", "", {}};
    for (int i = 0; i < 10; ++i) {
        const std::string payload = "payload-" + std::to_string(i);
        tenPings.Input += C(0x89, payload);
        tenPings.Expected.push_back(Send(PongFrame(payload)));
    }
    rows.push_back(tenPings);
    // The expected pong contains its masking key, so a test running this row must make its client
    // draw exactly 0a 0b 0c 0d. "abc" then goes out as 6b 69 6f, for instance 0x61 ^ 0x0a = 0x6b.
    const std::string clientPong = WireFrame(0x8A, "abc", TWireKey{0x0a, 0x0b, 0x0c, 0x0d});
    rows.push_back({"a client masks its pong",
                    From(TFrameSide::Client, 0x89, "abc"),
                    {Send(clientPong)},
                    frgOnlyBuffer,
                    TFrameSide::Client});
    return rows;
}

// 3.x: RSV bits without a negotiated extension fail the connection, and
// nothing after the bad frame is handled.
inline TConformanceRows Case3Rows() {
    // The text ahead of the bad frame must still be delivered, while the ping after it must leave
    // no pong in the log.
    const std::string hello = C(0x81, "Hello");
    const std::string ping = C(0x89);
    // The number in a row's name is the three RSV bits read as one value: RSV 1 is 0x10, RSV 2 is
    // 0x20 and RSV 4 is 0x40. So 0x91 is FIN, 0x10 and text, and 0xD2 is FIN, 0x50 and binary.
    return {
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
    };
}

// 4.x: reserved opcodes fail the connection.
inline TConformanceRows Case4Rows() {
    const std::string hello = C(0x81, "Hello");
    const std::string ping = C(0x89);
    TConformanceRows rows = {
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
    // These are all ten reserved opcodes, 3 to 7 for data and 11 to 15 for control, each as the
    // first frame of a connection with FIN set. The rows above place some of them between valid
    // frames.
    for (const int opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
        rows.push_back({"4.x opcode " + std::to_string(opcode),
                        C(static_cast<std::uint8_t>(0x80 | opcode), "x"),
                        {Error(1002, OpcodeError)}});
    }
    return rows;
}

// 5.x: fragment order, control frames between fragments.
inline TConformanceRows Case5OrderRows() {
    const char* const Unexpected = "Unfragmented message after continuation frame with FIN";
    // The message names the type of the frame that arrives, not that of the open message: a binary
    // frame inside a fragmented text gives BinaryInside.
    const char* const TextInside = "OpCode error, received opText after Continuation not finished";
    const char* const BinaryInside =
        "OpCode error, received opBinary after Continuation not finished";
    // A pong comes before the text in the log even when the text began first, because the text is
    // only reported at its last frame. In 5.15 the final fragment closes the message, so
    // "fragment3" has nothing to continue and "fragment4" is never reached.
    return {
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
    };
}

inline TConformanceRows Case5ModeRows() {
    // Continuation frames carry opcode 0 and no type of their own, so the reader must remember
    // "binary" from the first frame to report the later fragments.
    const std::string threeFrames = C(0x02, "a") + C(0x00, "b") + C(0x80, "c");
    // The same frames give "a", "b", "c" in one mode and "a", "ab", "abc" plus the message in the
    // other. In the last row the second message starts from an empty buffer: "y" and "yz", not
    // "xy".
    return {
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
    };
}

// Index of the byte at which a strict check of `bytes` fails: the first one
// that cannot begin or continue a sequence, or the last byte when the text
// ends inside one. `npos` for well-formed text.
inline std::size_t FirstBadByte(std::string_view bytes) {
    // Feeding single bytes to one validator, which keeps its state between calls, pins the failure
    // to an exact index: for 61 c0 af it is 1, as c0 cannot begin a sequence.
    detail::TUtf8Validator validator;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!validator.Feed(bytes.substr(i, 1))) return i;
    }
    // Text that ends inside a sequence fails only here: e2 82 passes byte by byte but lacks its
    // third byte, so the result is index 1. For empty text the result is npos either way, since 0
    // - 1 wraps to the same value.
    return validator.Complete() ? std::string_view::npos : bytes.size() - 1;
}

// A text message cut into frames of one byte each, as `reader`'s peer sends it.
inline std::string OneBytePerFrame(TFrameSide reader, std::string_view text) {
    std::string wire;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool first = i == 0;
        const bool last = i + 1 == text.size();
        // Only the first frame carries the text opcode and only the last one FIN: "abc" gives
        // 0x01, 0x00, 0x80. A single byte gives 0x81, and empty text gives no frame at all.
        wire += From(reader, static_cast<std::uint8_t>((last ? 0x80 : 0) | (first ? 0x1 : 0)),
                     text.substr(i, 1));
    }
    return wire;
}

// 6.x: text messages must be UTF-8, on both sides and with the default
// options: there is no mode that hands on a text with its bad bytes
// replaced. A message cut one byte per frame fails at the frame that holds
// the first bad byte; no fragment with it is ever delivered.
inline TConformanceRows Case6Rows() {
    TConformanceRows rows;
    for (const auto side : {TFrameSide::Server, TFrameSide::Client}) {
        const std::string sideName = side == TFrameSide::Server ? " (server)" : " (client)";
        for (const TUtf8Case& row : Utf8Cases) {
            const std::string text = Hex(row.Bytes);
            const std::string name = row.Name + sideName;
            const std::size_t bad = FirstBadByte(text);
            // Without fragment delivery the log is the same however the text is cut, so one
            // expectation serves both the whole and the split row.
            const TLog whole = row.Valid ? TLog{Text(text)} : TLog{Error(1007, BadUtf8)};
            rows.push_back(
                {name + ", one frame", From(side, 0x81, text), whole, frgOnlyBuffer, side});
            // Empty text would produce no frames, and a single byte would only repeat the
            // one-frame row.
            if (text.size() < 2) continue;
            rows.push_back({name + ", one byte per frame", OneBytePerFrame(side, text), whole,
                            frgOnlyBuffer, side});
            TLog fragments;
            // For valid text `bad` is npos and every byte is expected. For the truncated e2 82 it
            // is 1, so e2 is delivered with more to come and the error replaces the second
            // fragment. An unfinished sequence is no error while another frame may complete it.
            for (std::size_t i = 0; i < text.size() && i < bad; ++i) {
                fragments.push_back(Fragment(opText, i + 1 < text.size(), text.substr(i, 1)));
            }
            if (!row.Valid) fragments.push_back(Error(1007, BadUtf8));
            rows.push_back({name + ", fragments delivered", OneBytePerFrame(side, text), fragments,
                            frgOnlyFragmented, side});
        }
    }
    const std::string kosme = Hex("ce ba e1 bd b9 cf 83 ce bc ce b5");
    // f4 90 80 80 would encode 0x110000, just above the last code point 0x10FFFF. The valid first
    // fragment is delivered, and the final "edited" must never be looked at.
    rows.push_back({"6.4.1 fails at the bad fragment, before the rest",
                    C(0x01, kosme) + C(0x00, Hex("f4 90 80 80")) + C(0x80, "edited"),
                    {Fragment(opText, true, kosme), Error(1007, BadUtf8)},
                    frgOnlyFragmented});
    // The check has to stay tied to the open message while a control frame passes through. "a"
    // does not appear in the log because this mode reports whole messages only.
    rows.push_back({"a ping between the fragments does not hide the bad byte",
                    C(0x01, "a") + C(0x89, "p") + C(0x80, Hex("c0 af")),
                    {Send(PongFrame("p")), Error(1007, BadUtf8)}});
    // e2 82 could still be completed by another frame; it is the FIN bit that turns it into an
    // error.
    rows.push_back({"truncated at the end of the last fragment",
                    C(0x01, "a") + C(0x80, Hex("e2 82")),
                    {Error(1007, BadUtf8)}});
    rows.push_back({"binary is never checked", C(0x82, Hex("c0 af")), {Binary(Hex("c0 af"))}});
    // e2 82 ac and c3 a9 are complete sequences of three and two bytes, so no state of the first
    // message may be left over in the second.
    rows.push_back({"the next message starts a new check",
                    C(0x81, Hex("e2 82 ac")) + C(0x81, Hex("c3 a9")),
                    {Text("\xE2\x82\xAC"), Text("\xC3\xA9")}});
    return rows;
}

// 7.x: the peer's close frame, its code and reason.
inline TConformanceRows Case7Rows() {
    // After a close nothing more is reported; in 7.1.5 the half-received "frag" is dropped without
    // an event. A payload of one byte cannot hold a code. A reason of 123 bytes makes exactly 125
    // with the code, while 124 makes 126 and fails on the control frame limit before the reason
    // counts.
    TConformanceRows rows = {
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
    // The accepted codes are 1000 to 1003, 1007 to 1011 and the ends of the ranges 3000 to 3999
    // and 4000 to 4999. Codes 1012 to 1014 are in neither list, so these rows do not settle how
    // they are treated.
    for (const int code :
         {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999}) {
        rows.push_back({"7.7 valid code " + std::to_string(code),
                        CloseFrame(static_cast<std::uint16_t>(code)),
                        {Close(code)}});
    }
    // 999, 2999 and 5000 lie just outside accepted ranges. 65535 is ff ff on the wire, so it also
    // needs both bytes read as unsigned. Code 1005 is refused here, where it comes without a
    // reason.
    for (const int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
        rows.push_back({"7.9 invalid code " + std::to_string(code),
                        CloseFrame(static_cast<std::uint16_t>(code)),
                        {Error(1002, BadCloseCode)}});
    }
    return rows;
}

// 9.x: large messages, whole and fragmented.
struct TLargeMessageCase {
    const char* Name;
    std::size_t Size;
    std::size_t FrameSize;  // 0: one frame
    // The opcode alone; LargeMessageInput adds FIN where it is due.
    std::uint8_t Opcode;
};

// The fragmented cases come to 64 frames of 64 KiB and 4096 frames of 1 KiB.
inline constexpr TLargeMessageCase LargeMessageCases[] = {
    {"9.1.1 text 64 KiB", 64 * 1024, 0, 0x1},
    {"9.1.3 text 1 MiB", 1024 * 1024, 0, 0x1},
    {"9.1.6 text 16 MiB", 16 * 1024 * 1024, 0, 0x1},
    {"9.2.6 binary 16 MiB", 16 * 1024 * 1024, 0, 0x2},
    {"9.3.x text 4 MiB in 64 KiB frames", 4 * 1024 * 1024, 64 * 1024, 0x1},
    {"9.4.x binary 4 MiB in 1 KiB frames", 4 * 1024 * 1024, 1024, 0x2},
};

/// The case's message as a server's peer sends it.
inline std::string LargeMessageInput(const TLargeMessageCase& row, const std::string& payload) {
    if (row.FrameSize == 0) return C(static_cast<std::uint8_t>(0x80 | row.Opcode), payload);
    std::string input;
    for (std::size_t at = 0; at < payload.size(); at += row.FrameSize) {
        const bool first = at == 0;
        // The comparison includes equality so that a size that divides evenly ends on a full frame
        // with FIN, with no empty frame after it. Otherwise substr shortens the last piece.
        const bool last = at + row.FrameSize >= payload.size();
        const auto op = static_cast<std::uint8_t>((last ? 0x80 : 0) | (first ? row.Opcode : 0));
        input += C(op, payload.substr(at, row.FrameSize));
    }
    return input;
}

inline TConformanceRows Case9Rows() {
    TConformanceRows rows;
    // Each row keeps its full wire bytes, about 41 MiB for the whole table, while the expected
    // event holds only a size and a hash.
    for (const auto& row : LargeMessageCases) {
        const std::string payload = Bytes(row.Size);
        rows.push_back({row.Name,
                        LargeMessageInput(row, payload),
                        {row.Opcode == 0x1 ? Text(payload) : Binary(payload)}});
    }
    return rows;
}

inline TConformanceRows Case10Rows() {
    // 1300 does not divide 65536, which the 9.x cases never try: 50 full frames carry 65000 bytes
    // and a 51st, with FIN, carries the other 536.
    const TLargeMessageCase row{"10.1.1 text 64 KiB in 1300-byte fragments", 64 * 1024, 1300, 0x1};
    const std::string payload = Bytes(row.Size);
    return {{row.Name, LargeMessageInput(row, payload), {Text(payload)}}};
}

}  // namespace qvt::test::conformance
