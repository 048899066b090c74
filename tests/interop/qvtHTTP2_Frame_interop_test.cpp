// The HTTP/2 frame classes against an independent implementation: Python's
// hyperframe (with hpack for header blocks) parses the frames we write, and
// builds frames that we parse (peers/h2frame_peer.py). Both sides describe
// each frame in the same one-word text, which must agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "http2/codec/qvtHTTP2_Frame.h"
#include "http2/codec/qvtHTTP2_HPACK.h"
#include "support/Hex.h"
#include "support/PeerLauncher.h"

namespace qvt {
namespace {

// Two tests trade hex-coded frames with one peer process and compare one-word texts for each
// frame. Describe builds our text from a frame object, and ReadAll turns raw bytes into such
// texts, so each comparison also tests our own reader. HPACK keeps a table from one header block
// to the next, so a test reads its blocks in wire order with a single codec. The fixture starts
// the peer and skips the test when the Python modules are absent.
constexpr const char* Python = "/usr/bin/python3";

// Two lowercase digits per byte with no separators, so the result is always one word on the peer's
// line; empty input gives an empty string. Without the cast, a byte such as 0x80 could sign-extend
// to ffffff80 and be cut to "ff".
std::string HexWord(std::string_view bytes) {
    std::string out;
    // Two digits and the terminating NUL.
    char pair[3];
    for (const char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        out += pair;
    }
    return out;
}

// Two digits at least, so END_STREAM with PADDED (0x1 | 0x8) reads "f=09".
std::string FlagsText(unsigned flags) {
    char text[8];
    std::snprintf(text, sizeof text, "f=%02x", flags);
    return text;
}

// Expects the decoder's "name=value" lines and splits at the first '=', so a value such as
// "text/html; charset=utf-8" stays whole. Both halves go out in hex, which keeps spaces, commas
// and '=' inside them from being taken for separators: ":status=200" becomes
// "3a737461747573=323030".
std::string HeadersText(const std::vector<std::string>& lines) {
    std::string out = "h=";
    bool first = true;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        const std::size_t equals = line.find('=');
        if (!first) out += ",";
        first = false;
        out += HexWord(line.substr(0, equals)) + "=" + HexWord(line.substr(equals + 1));
    }
    return out;
}

// The top bit of the dependency word is the exclusive flag and the low 31 bits are the stream:
// 0x80000003 reads "dep=3;ex=1".
std::string PriorityText(std::uint32_t dependency, unsigned weight) {
    return "dep=" + std::to_string(dependency & 0x7FFFFFFF) +
           ";ex=" + std::to_string(dependency >> 31) + ";w=" + std::to_string(weight);
}

/// The peer's description of a frame, made from our reading of it.
std::string Describe(const TqvtHTTP2_Frame_Base& frame) {
    // Used by the stream-level frames only; the texts for SETTINGS, PING and GOAWAY leave the
    // stream out.
    const std::string s = "s=" + std::to_string(frame.StreamIdentifier());
    if (const auto* f = dynamic_cast<const TqvtHTTP2_Frame_Data*>(&frame)) {
        // The flags are put together again from the parsed fields instead of the raw octet, so a
        // flag that the reader failed to store shows up as a difference.
        return "DATA;" + s + ";" + FlagsText((f->EndStream ? 0x1U : 0U) | (f->Padded ? 0x8U : 0U)) +
               ";pad=" + std::to_string(f->PadLength) + ";data=" + HexWord(f->Data);
    }
    if (const auto* f = dynamic_cast<const TqvtHTTP2_Frame_Headers*>(&frame)) {
        const unsigned flags = (f->EndStream ? 0x1U : 0U) | (f->EndHeaders ? 0x4U : 0U) |
                               (f->Padded ? 0x8U : 0U) | (f->Priority ? 0x20U : 0U);
        // The priority part is written even when the Priority flag is clear, so the values the
        // fields hold then must agree with the peer's text too.
        return "HEADERS;" + s + ";" + FlagsText(flags) + ";pad=" + std::to_string(f->PadLength) +
               ";" + PriorityText(f->StreamDependency, f->Weight) + ";" + HeadersText(f->Headers);
    }
    if (const auto* f = dynamic_cast<const TqvtHTTP2_Frame_Priority*>(&frame)) {
        return "PRIORITY;" + s + ";" + PriorityText(f->StreamDependency, f->Weight);
    }
    if (const auto* f = dynamic_cast<const TqvtHTTP2_Frame_RSTStream*>(&frame)) {
        return "RST_STREAM;" + s + ";code=" + std::to_string(f->ErrorCode);
    }
    if (const auto* f = dynamic_cast<const TqvtHTTP2_Frame_Settings*>(&frame)) {
        // Only values that differ from the protocol's initial ones are listed, in ascending order
        // of identifier whatever their order in the frame. A setting sent with its initial value
        // therefore reads the same as one not sent.
        std::string out = "SETTINGS;" + FlagsText(f->ACK ? 0x1U : 0U);
        auto entry = [&](int id, std::uint32_t value) {
            out += ";" + std::to_string(id) + "=" + std::to_string(value);
        };
        if (f->HeaderTableSize != 4096) entry(1, f->HeaderTableSize);
        if (!f->EnablePush) entry(2, 0);
        if (f->MaxConcurrentStreams != H2NoLimit) entry(3, f->MaxConcurrentStreams);
        if (f->InitialWindowSize != 65535) entry(4, f->InitialWindowSize);
        if (f->MaxFrameSize != 16384) entry(5, f->MaxFrameSize);
        if (f->MaxHeaderListSize != H2NoLimit) entry(6, f->MaxHeaderListSize);
        if (f->EnableConnectProtocol) entry(8, 1);
        return out;
    }
    if (const auto* f = dynamic_cast<const TqvtHTTP2_Frame_PushPromise*>(&frame)) {
        const unsigned flags = (f->EndHeaders ? 0x4U : 0U) | (f->Padded ? 0x8U : 0U);
        return "PUSH_PROMISE;" + s + ";" + FlagsText(flags) +
               ";pad=" + std::to_string(f->PadLength) +
               ";p=" + std::to_string(f->PromisedStreamid) + ";" + HeadersText(f->Headers);
    }
    if (const auto* f = dynamic_cast<const TqvtHTTP2_Frame_Ping*>(&frame)) {
        return "PING;" + FlagsText(f->ACK ? 0x1U : 0U) +
               ";data=" + HexWord(std::string(f->PayLoad.begin(), f->PayLoad.end()));
    }
    if (const auto* f = dynamic_cast<const TqvtHTTP2_Frame_GoAway*>(&frame)) {
        return "GOAWAY;last=" + std::to_string(f->LastStreamid) +
               ";code=" + std::to_string(f->ErrorCode) +
               ";debug=" + HexWord(f->AdditionalDebugData);
    }
    if (const auto* f = dynamic_cast<const TqvtHTTP2_Frame_WindowUpdate*>(&frame)) {
        return "WINDOW_UPDATE;" + s + ";inc=" + std::to_string(f->WindowSizeIncrement);
    }
    if (const auto* f = dynamic_cast<const TqvtHTTP2_Frame_Continuation*>(&frame)) {
        return "CONTINUATION;" + s + ";" + FlagsText(f->EndHeaders ? 0x4U : 0U) +
               ";data=" + HexWord(f->PayLoad);
    }
    return "OTHER;" + s;
}

/// Reads every frame of `bytes` in order with fresh objects and one codec,
/// as the engine does, and describes each.
std::vector<std::string> ReadAll(std::string_view bytes, Th2FrameRole role,
                                 TqvtHTTP2_HPACK& hpack) {
    std::vector<std::string> out;
    while (!bytes.empty()) {
        // A function that returns a value cannot use ASSERT, so each check is an EXPECT that
        // records the failure, followed by a break that keeps the code below from reading past the
        // end.
        EXPECT_GE(bytes.size(), H2FrameHeaderSize);
        if (bytes.size() < H2FrameHeaderSize) break;
        // The nine-octet header holds a 24-bit length, the type at offset 3, the flags at 4 and
        // the stream at 5. Length octets 00 40 00 give 16384, which leaves out the header itself.
        const std::uint32_t length = ReadBigEndian(bytes, 3, 0);
        EXPECT_GE(bytes.size(), H2FrameHeaderSize + length);
        if (bytes.size() < H2FrameHeaderSize + length) break;
        auto frame = detail::MakeFrame(static_cast<Th2FrameType>(bytes[3]), role, &hpack);
        EXPECT_NE(frame, nullptr);
        if (!frame) break;
        // Flags and length go in before the payload is read, because in HTTP/2 they decide its
        // layout: padding, priority fields and where the data ends.
        frame->ReadFlags(static_cast<std::uint8_t>(bytes[4]));
        // The top bit of the stream field is reserved and is masked off.
        frame->SetStreamIdentifier(ReadBigEndian(bytes, 4, 5) & 0x7FFFFFFF);
        frame->SetFrameLength(length);
        frame->ReadPayload(bytes.substr(H2FrameHeaderSize, length));
        out.push_back(Describe(*frame));
        bytes.remove_prefix(H2FrameHeaderSize + length);
    }
    return out;
}

// Splits on runs of whitespace, so no word is empty. This works for the peer's lines only because
// a frame's description has no spaces in it.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Googletest builds a new fixture for each test, so each one gets its own peer process.
class TqvtHTTP2_Frame_Interop : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping or failing in SetUp keeps the test body from running, so the bodies may use
        // FPeer without a null check.
        if (!test::PythonHasModule(Python, "hyperframe") ||
            !test::PythonHasModule(Python, "hpack")) {
            GTEST_SKIP() << Python << " with hyperframe and hpack is needed for this test";
        }
        FPeer = std::make_unique<test::TPeerLauncher>(test::TPeerCommand{
            {Python, std::string(QVT_INTEROP_PEERS) + "/h2frame_peer.py"}, {}, {}});
        ASSERT_TRUE(FPeer->WaitForLine("ready").has_value()) << FPeer->Transcript();
    }

    // Stays null when SetUp skips.
    std::unique_ptr<test::TPeerLauncher> FPeer;
};

TEST_F(TqvtHTTP2_Frame_Interop, PeerParsesOurFramesAsWeDo) {
    TqvtHTTP2_HPACK writer;
    TqvtHTTP2_StreamIdentifierCounter counter(h2frServerWrite);
    std::string wire;
    // Every bound frame appends to the same string, so the order of the write calls below is the
    // order on the wire.
    auto bind = [&](TqvtHTTP2_Frame_Base& frame) {
        frame.OnWriteBytes = [&](TqvtHTTP2_Frame_Base*, std::string_view bytes) { wire += bytes; };
    };

    TqvtHTTP2_Frame_Settings settings(h2frServerWrite);
    bind(settings);
    settings.MaxConcurrentStreams = 100;
    settings.InitialWindowSize = 1048576;
    settings.EnablePush = false;
    settings.EnableConnectProtocol = true;
    settings.WriteBytes();
    // The values set above are still in the object, but an acknowledgement has no payload in
    // HTTP/2. If they were written as well, the text read back would be more than "SETTINGS;f=01".
    settings.ACK = true;
    settings.WriteBytes();

    TqvtHTTP2_Frame_Headers headers(&writer, &counter, h2frServerWrite);
    bind(headers);
    headers.Headers = {":status: 200", "content-type: text/html; charset=utf-8", "server: qvt"};
    headers.EndHeaders = true;
    headers.WriteBytes();
    headers.Headers = {":status: 404", "server: qvt"};  // the second block reuses the table
    headers.SetStreamIdentifier(0);
    headers.EndStream = true;
    headers.WriteBytes();

    TqvtHTTP2_Frame_PushPromise promise(&writer, &counter, h2frServerWrite);
    bind(promise);
    promise.SetStreamIdentifier(1);
    promise.EndHeaders = true;
    // Streams that a server opens have even numbers, so the promise made on stream 1 gets 2.
    promise.OnRequestPromisedStreamId = [](std::uint32_t& id) { id = 2; };
    promise.Headers = {":method: GET", ":path: /style.css"};
    promise.WriteBytes();

    TqvtHTTP2_Frame_Data data(h2frServerWrite);
    bind(data);
    data.SetStreamIdentifier(1);
    // Larger than the initial maximum frame size of 16384, so the body has to be split, leaving
    // 3616 bytes for the second frame.
    data.Data.assign(20000, 'b');
    data.EndStream = true;
    EXPECT_EQ(data.WriteDataFrame(20000), 0U);  // two frames, the second ends the stream
    TqvtHTTP2_Frame_Data padded(h2frServerWrite);
    bind(padded);
    padded.SetStreamIdentifier(3);
    padded.Data = "pad";
    padded.Padded = true;
    padded.PadLength = 5;
    EXPECT_EQ(padded.WriteDataFrame(0), 0U);

    TqvtHTTP2_Frame_RSTStream reset(h2frServerWrite);
    bind(reset);
    reset.SetStreamIdentifier(3);
    reset.ErrorCode = h2erREFUSED_STREAM;
    reset.WriteBytes();
    TqvtHTTP2_Frame_Ping ping(h2frServerWrite);
    bind(ping);
    // A PING payload is exactly eight octets; distinct values expose a change of order.
    ping.SetPayLoad({9, 8, 7, 6, 5, 4, 3, 2});
    ping.WriteBytes();
    TqvtHTTP2_Frame_WindowUpdate update(h2frServerWrite);
    bind(update);
    update.SetStreamIdentifier(1);
    // The largest increment that the 31-bit field can hold.
    update.WindowSizeIncrement = 0x7FFFFFFF;
    update.WriteBytes();
    TqvtHTTP2_Frame_GoAway goAway(h2frServerWrite);
    bind(goAway);
    goAway.LastStreamid = 3;
    goAway.ErrorCode = h2erPROTOCOL_ERROR;
    goAway.AdditionalDebugData = "bad frame";
    goAway.WriteBytes();

    ASSERT_TRUE(FPeer->Send("1 PARSE " + HexWord(wire) + "\n"));
    const auto reply = FPeer->WaitForLine("R1 ");
    ASSERT_TRUE(reply.has_value()) << FPeer->Transcript();
    const std::vector<std::string> words = Words(*reply);
    ASSERT_GE(words.size(), 2U);
    ASSERT_EQ(words[1], "FRAMES") << *reply;
    // The first two words are the request's number and "FRAMES"; one description per frame
    // follows.
    const std::vector<std::string> theirs(words.begin() + 2, words.end());

    // Decoding needs a codec of its own whose table starts empty, as the peer's does. The writer's
    // table already holds entries from encoding.
    TqvtHTTP2_HPACK reader;
    const std::vector<std::string> ours = ReadAll(wire, h2frClientRead, reader);
    // Two SETTINGS, two HEADERS, one PUSH_PROMISE, three DATA, and one each of RST_STREAM, PING,
    // WINDOW_UPDATE and GOAWAY. The fixed count catches a frame that was never written, which both
    // readers would miss alike.
    EXPECT_EQ(ours.size(), 12U);
    EXPECT_EQ(theirs, ours);
}

TEST_F(TqvtHTTP2_Frame_Interop, WeParseThePeersFramesAsItDoes) {
    ASSERT_TRUE(FPeer->Send("2 BUILD\n"));
    // Waits for the closing line first, so that the frame lines before it have been collected when
    // Lines is read.
    ASSERT_TRUE(FPeer->WaitForLine("R2 END").has_value()) << FPeer->Transcript();
    // One codec serves all the lines, since a later header block may refer to table entries made
    // by an earlier one.
    TqvtHTTP2_HPACK reader;
    int frames = 0;
    for (const std::string& line : FPeer->Lines(test::TPeerStream::Stdout)) {
        const std::vector<std::string> words = Words(line);
        // A frame line has the form "R2 FRAME hex description"; the peer's other output is passed
        // over.
        if (words.size() != 4 || words[0] != "R2" || words[1] != "FRAME") continue;
        SCOPED_TRACE(words[3]);
        ++frames;
        const std::vector<std::string> ours = ReadAll(test::Hex(words[2]), h2frServerRead, reader);
        ASSERT_EQ(ours.size(), 1U);
        EXPECT_EQ(ours[0], words[3]);
    }
    // Without this count the test would pass if no line matched the filter.
    EXPECT_EQ(frames, 14);
}

}  // namespace
}  // namespace qvt
