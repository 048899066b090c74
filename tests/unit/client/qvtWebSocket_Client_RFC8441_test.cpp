// The WebSocket connect over an HTTP/2 stream on bytes: the CONNECT header
// list, and the stream adapter against a server scripted frame by frame
// (its bytes fed whole and one at a time, every frame written back checked).
#include "client/qvtWebSocket_Client_RFC8441.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../http2/H2Wire.h"
#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "http2/qvtHTTP2_ServerSession.h"
#include "net/qvtNet_Exception.h"

namespace qvt {
namespace {

using namespace qvt::test;

// Both numbers are identifiers from the HTTP/2 SETTINGS registry. They are sent as 16-bit values,
// which is why the type is narrower than that of the setting's value.
constexpr std::uint16_t SettingsInitialWindowSize = 4;
constexpr std::uint16_t SettingsEnableConnectProtocol = 8;

// A SETTINGS entry takes six bytes: a two-byte identifier and a four-byte value, both big-endian.
// SettingsEntry(8, 1) gives 00 08 00 00 00 01. The string is sized to two bytes first because
// WriteBigEndian is given a position inside it to fill.
std::string SettingsEntry(std::uint16_t id, std::uint32_t value) {
    std::string entry(2, '\0');
    WriteBigEndian(id, 0, 2, entry);
    return entry + Be32(value);
}

// `more` is appended inside the same frame, so an extra setting such as a zero initial window
// reaches the adapter together with the permission to connect. It has to consist of whole six-byte
// entries, since a SETTINGS payload is a multiple of six.
std::string ConnectSettings(std::string more = {}) {
    return H2Frame(h2ftSETTINGS, 0, 0, SettingsEntry(SettingsEnableConnectProtocol, 1) + more);
}

// --- the header list ---------------------------------------------------------------------

TEST(RFC8441Request, HeaderListInItsOrder) {
    // `Set` changes a request that already has a path and a host, so a case names just what
    // differs from that base.
    struct TCase {
        const char* Name;
        std::function<void(detail::TClientHandshakeRequest&)> Set;
        std::vector<std::string> Expected;
    };
    // The port shows up differently in two fields. 8443 appears in both :authority and origin, and
    // 443 in neither. The cases that leave Port alone expect origin to end in :80 while :authority
    // has no port. The lines use "name = value", not yet the "name: value" form the frame writer
    // takes.
    const std::vector<TCase> cases = {
        {"defaults, port 443",
         [](auto& r) { r.Port = 443; },
         {":method = CONNECT", ":protocol = websocket", ":scheme = https", ":path = /chat",
          ":authority = example.org", "origin = https://example.org",
          "sec-webSocket-version = 13"}},
        {"IPv6 literal on another port: the origin a browser would send",
         [](auto& r) {
             r.Host = "::1";
             r.Port = 8443;
         },
         {":method = CONNECT", ":protocol = websocket", ":scheme = https", ":path = /chat",
          ":authority = [::1]:8443", "origin = https://[::1]:8443", "sec-webSocket-version = 13"}},
        {"other port, origin, subprotocols",
         [](auto& r) {
             r.Port = 8443;
             r.Origin = "https://app.example.org";
             r.Protocols = "a,b";
         },
         {":method = CONNECT", ":protocol = websocket", ":scheme = https", ":path = /chat",
          ":authority = example.org:8443", "origin = https://app.example.org",
          "sec-websocket-protocol = a,b", "sec-webSocket-version = 13"}},
        {"port 80, Basic and token, one extension",
         [](auto& r) {
             // The Basic and token switches are independent of each other: with both on, two
             // authorization lines are expected, Basic first. The Basic value is User and Password
             // joined by a colon, in base64.
             r.AuthenticationEnabled = true;
             r.BasicEnabled = true;
             r.User = "user";
             r.Password = "pass";
             r.TokenEnabled = true;
             r.TokenAuthToken = "tok";
             // The extension arrives as a complete HTTP/1.1 header line and is expected back as a
             // lower-case name with the value unchanged.
             r.ExtensionLines = {"Sec-WebSocket-Extensions: permessage-deflate"};
         },
         {":method = CONNECT", ":protocol = websocket", ":scheme = https", ":path = /chat",
          ":authority = example.org", "origin = https://example.org:80",
          "authorization = Basic dXNlcjpwYXNz", "authorization = Bearer tok",
          "sec-websocket-extensions = permessage-deflate", "sec-webSocket-version = 13"}},
        {"authentication off leaves both lines out",
         [](auto& r) {
             // AuthenticationEnabled is not set here, so it has to override both of these
             // switches.
             r.BasicEnabled = true;
             r.TokenEnabled = true;
         },
         {":method = CONNECT", ":protocol = websocket", ":scheme = https", ":path = /chat",
          ":authority = example.org", "origin = https://example.org:80",
          "sec-webSocket-version = 13"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        detail::TClientHandshakeRequest request;
        request.Parameters = "/chat";
        request.Host = "example.org";
        // This runs after the base values are filled in, so a case can replace them, as the IPv6
        // one does with Host.
        c.Set(request);
        EXPECT_EQ(detail::BuildRFC8441RequestLines(request), c.Expected);
    }
}

TEST(RFC8441Request, ValueThatWouldAddAFieldIsRefused) {
    detail::TClientHandshakeRequest request;
    request.Host = "example.org";
    // Written out as text, this value would end the origin line and start a second field named
    // evil. The builder has to throw rather than strip or escape the line break.
    request.Origin = "x\r\nevil: 1";
    EXPECT_THROW((void)detail::BuildRFC8441RequestLines(request), TqvtWSException);
}

TEST(RFC8441Request, FieldsForTheFrameWriter) {
    // The separator is " = " with its spaces, so a bare equals sign survives: "x-added: v=1" is
    // already in the target form and passes through, and the trailing "==" of the Basic value is
    // kept. The empty line is dropped without an error.
    EXPECT_EQ(detail::RFC8441HeaderFields({":method = CONNECT", "origin = https://a.b:1", "",
                                           "x-added: v=1", "authorization = Basic YTpi=="}),
              (std::vector<std::string>{":method: CONNECT", "origin: https://a.b:1", "x-added: v=1",
                                        "authorization: Basic YTpi=="}));
    // Three lines that must not reach a frame: a line break in the value, an empty name, and a NUL
    // in the value. The last string is built with an explicit length of 7, because the plain
    // literal would stop at the NUL and become the valid "x = a".
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"x = a\r\nb"}, std::vector<std::string>{" = value"},
          std::vector<std::string>{std::string("x = a\0b", 7)}}) {
        EXPECT_THROW((void)detail::RFC8441HeaderFields(bad), TqvtWSException);
    }
}

// --- the stream adapter --------------------------------------------------------------------

/// The adapter with a server scripted on bytes: what the adapter writes is
/// cut into frames and described in `Log`; HEADERS blocks are decoded.
struct TStreamRun {
    // The callbacks set in the constructor capture `this`, so a run has to stay where it was
    // built; copying or moving it would leave them pointing at the old object.
    TqvtRFC8441Stream Stream;
    // Holds written bytes not yet cut into frames. A write need not end on a frame boundary, so
    // the remainder waits here for the next one.
    std::string Output;
    bool PrefaceSeen = false;
    std::vector<std::string> Log;
    std::vector<std::string> RequestHeaders;
    std::string DataSent;
    std::string Delivered;
    // HPACK keeps a dynamic table per direction, so reading the adapter's blocks and writing the
    // server's need separate objects. Both live as long as the run, and blocks must pass through
    // them in the order they travel on the wire.
    TqvtHTTP2_HPACK Decoder;
    TqvtHTTP2_HPACK Encoder;
    std::vector<std::string> Request = {":method = CONNECT", ":protocol = websocket",
                                        ":scheme = https",   ":path = /",
                                        ":authority = h",    "sec-webSocket-version = 13"};

    TStreamRun() {
        Stream.OnWriteBytes = [this](std::string_view bytes) {
            Output.append(bytes);
            // The client preface has no frame header, so it must be removed before anything is cut
            // into frames. It may arrive in pieces, hence the wait until enough bytes have
            // gathered.
            if (!PrefaceSeen && Output.size() >= H2ClientPreface.size()) {
                EXPECT_TRUE(Output.starts_with(H2ClientPreface));
                Output.erase(0, H2ClientPreface.size());
                PrefaceSeen = true;
            }
            if (!PrefaceSeen) return;
            // Frames that have been cut must also be gone from Output, or the next write would log
            // them a second time.
            for (const TH2WireFrame& frame : H2CutFrames(Output)) {
                Log.push_back(H2Describe(frame));
                if (frame.Type == h2ftHEADERS) {
                    // The whole payload is decoded as one header block. That holds while HEADERS
                    // carries no padding or priority fields and needs no CONTINUATION, which the
                    // expected flags value 4 (END_HEADERS alone) confirms.
                    const std::span bytes(
                        reinterpret_cast<const std::uint8_t*>(frame.Payload.data()),
                        frame.Payload.size());
                    Decoder.Decode(bytes, 0, bytes.size(), RequestHeaders);
                }
                if (frame.Type == h2ftDATA) DataSent += frame.Payload;
            }
        };
        // The request is sent from inside the callback, so it leaves during the Feed call that
        // delivers the server's SETTINGS. A test never calls SendRequest itself.
        Stream.OnConnectEnabled = [this] { Stream.SendRequest(Request); };
        Stream.OnData = [this](std::string_view bytes) { Delivered.append(bytes); };
    }

    // The default flags value 4 is END_HEADERS without END_STREAM, so the answer leaves the stream
    // open for data. The block advances Encoder's state, so build an answer just when it is going
    // to be fed.
    std::string Answer(const std::vector<std::string>& lines, std::uint8_t flags = 4) {
        return H2Frame(h2ftHEADERS, flags, 1, H2Block(Encoder, lines));
    }

    /// Feeds whole, or one byte at a time.
    void Feed(const std::string& bytes, bool byteWise) {
        if (!byteWise) {
            Stream.Feed(bytes);
            return;
        }
        // The view covers a single loop variable and is valid for this one call, so the adapter
        // has to keep a partial frame in storage of its own.
        for (const char c : bytes)
            Stream.Feed(std::string_view(&c, 1));
    }

    /// The WebSocket bytes delivered since the last call.
    std::string Received() { return std::exchange(Delivered, {}); }

    // Brings the adapter to the open state in the order the protocol requires: our preface and
    // SETTINGS, the server's SETTINGS, then the 200 answer. Clearing the log at the end lets a
    // test compare just the frames its own steps cause.
    void Open(bool byteWise = false) {
        Stream.Start();
        Feed(ConnectSettings(), byteWise);
        Feed(Answer({":status: 200", "sec-websocket-protocol: chat"}), byteWise);
        Log.clear();
    }
};

TEST(RFC8441Stream, ConnectThenWebSocketBytesBothWays) {
    for (const bool byteWise : {false, true}) {
        SCOPED_TRACE(byteWise ? "one byte at a time" : "whole");
        TStreamRun run;
        // No HEADERS may go out yet: the CONNECT has to wait until the server's SETTINGS allow the
        // connect protocol.
        run.Stream.Start();
        // Preface, then our SETTINGS: push off.
        ASSERT_EQ(run.Log, (std::vector<std::string>{"SETTINGS s=0 f=0"}));
        EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::AwaitingSettings);

        run.Feed(ConnectSettings(), byteWise);
        // The ACK, then the CONNECT on stream 1 with END_HEADERS and without END_STREAM.
        EXPECT_EQ(run.Log, (std::vector<std::string>{"SETTINGS s=0 f=0", "SETTINGS s=0 f=1",
                                                     "HEADERS s=1 f=4"}));
        // The request spells the last name "sec-webSocket-version", yet it arrives in lower case,
        // as HTTP/2 demands of field names.
        EXPECT_EQ(run.RequestHeaders, (std::vector<std::string>{
                                          ":method=CONNECT", ":protocol=websocket", ":scheme=https",
                                          ":path=/", ":authority=h", "sec-websocket-version=13"}));
        EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::AwaitingAnswer);

        // The answer and the first DATA frame share one delivery, so bytes directly behind the
        // HEADERS must be handed over and not lost in the change of state. The payload is an
        // unmasked WebSocket text frame of two bytes.
        run.Feed(run.Answer({":status: 200", "sec-websocket-protocol: chat"}) +
                     H2Frame(h2ftDATA, 0, 1, "\x81\x02hi"),
                 byteWise);
        EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::Open);
        EXPECT_EQ(run.Stream.Protocol(), "chat");
        EXPECT_EQ(run.Received(), "\x81\x02hi");

        run.Log.clear();
        // The adapter adds HTTP/2 framing alone. WebSocket framing is the caller's job, so these
        // five bytes travel unchanged.
        run.Stream.WriteData("frame");
        EXPECT_EQ(run.Log, (std::vector<std::string>{"DATA s=1 f=0 len=5"}));
        EXPECT_EQ(run.DataSent, "frame");
    }
}

TEST(RFC8441Stream, PingIsAnsweredAndSettingsAcknowledged) {
    TStreamRun run;
    run.Open();
    // Four frames go in and two answers come out. Flag 1 marks an ACK, and answering an ACK would
    // make both sides reply to each other without end.
    run.Feed(H2Frame(h2ftPING, 0, 0, "12345678") + H2Frame(h2ftPING, 1, 0, "87654321") +
                 H2Frame(h2ftSETTINGS, 0, 0, "") + H2Frame(h2ftSETTINGS, 1, 0, ""),
             false);
    EXPECT_EQ(run.Log, (std::vector<std::string>{"PING s=0 f=1", "SETTINGS s=0 f=1"}));
}

TEST(RFC8441Stream, SendingWaitsForTheServersWindows) {
    TStreamRun run;
    run.Open();
    const std::string payload(100000, 'x');
    run.Stream.WriteData(payload);
    // 65535 bytes go out; the rest waits for WINDOW_UPDATEs on both levels.
    EXPECT_EQ(run.DataSent.size(), 65535U);
    // The count is still the full 100000 although 65535 bytes have left, so it is not the 34465
    // bytes that are waiting.
    EXPECT_EQ(run.Stream.QueuedBytes(), payload.size());
    // Stream 0 stands for the connection. Raising that window alone releases nothing, because the
    // stream's own window is still at zero.
    run.Feed(H2Frame(h2ftWINDOW_UPDATE, 0, 0, Be32(100000)), false);
    EXPECT_EQ(run.DataSent.size(), 65535U);
    run.Feed(H2Frame(h2ftWINDOW_UPDATE, 0, 1, Be32(100000)), false);
    EXPECT_EQ(run.DataSent, payload);
}

TEST(RFC8441Stream, InitialWindowZeroHoldsDataUntilRaised) {
    TStreamRun run;
    run.Stream.Start();
    run.Feed(ConnectSettings(SettingsEntry(SettingsInitialWindowSize, 0)), false);
    run.Feed(run.Answer({":status: 200"}), false);
    run.Stream.WriteData("held");
    EXPECT_EQ(run.DataSent, "");
    // A changed initial window also applies to streams already open: this one goes from 0 to 10,
    // enough for the four held bytes. The connection window is not affected by this setting and
    // was open all along.
    run.Feed(H2Frame(h2ftSETTINGS, 0, 0, SettingsEntry(SettingsInitialWindowSize, 10)), false);
    EXPECT_EQ(run.DataSent, "held");
}

TEST(RFC8441Stream, ReadDataIsCreditedBack) {
    TStreamRun run;
    run.Open();
    // 1 MiB in 16 KiB frames: far beyond the 64 KiB windows, so it passes
    // only if WINDOW_UPDATEs go out as it is read.
    std::size_t received = 0;
    for (int i = 0; i < 64; ++i) {
        run.Feed(H2Frame(h2ftDATA, 0, 1, std::string(16384, 'd')), false);
        received += run.Received().size();
    }
    EXPECT_EQ(received, 1024U * 1024U);
    std::uint64_t connection = 0;
    std::uint64_t stream = 0;
    for (const std::string& line : run.Log) {
        // The increment is read from position 23 of the line, so this depends on how H2Describe
        // lays out a WINDOW_UPDATE. Both levels are summed separately because each has its own
        // window.
        if (line.starts_with("WINDOW_UPDATE s=0")) connection += std::stoul(line.substr(23));
        if (line.starts_with("WINDOW_UPDATE s=1")) stream += std::stoul(line.substr(23));
    }
    // The server's windows never ran dry: credit covers all but the start.
    EXPECT_GE(connection + 65535, received);
    // With 1048576 bytes received and 65535 allowed at the start, at least 983041 bytes of credit
    // must have been returned on each level.
    EXPECT_GE(stream + 65535, received);
}

TEST(RFC8441Stream, TheServerEndingTheStreamEndsIt) {
    struct TCase {
        const char* Name;
        std::string Bytes;
    };
    // These three endings are orderly once the stream is open: Feed returns without throwing, even
    // for a reset with CANCEL. The GOAWAY payload is the last stream number followed by the error
    // code.
    const std::vector<TCase> cases = {
        {"END_STREAM", H2Frame(h2ftDATA, 1, 1, "")},
        {"RST_STREAM", H2Frame(h2ftRST_STREAM, 0, 1, Be32(h2erCANCEL))},
        {"GOAWAY", H2Frame(h2ftGOAWAY, 0, 0, Be32(0) + Be32(h2erNO_ERROR))},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TStreamRun run;
        run.Open();
        // What follows the end in the same delivery is not read: no answer
        // to the PING, no data handed over.
        run.Feed(c.Bytes + H2Frame(h2ftPING, 0, 0, "12345678") + H2Frame(h2ftDATA, 0, 1, "x"),
                 false);
        EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::Ended);
        // The message after << is evaluated only when the check fails, so front() is never called
        // on an empty log.
        EXPECT_TRUE(run.Log.empty()) << run.Log.front();
        EXPECT_EQ(run.Received(), "");
        EXPECT_THROW(run.Stream.WriteData("late"), EqvtClosedSocket);
    }
}

// Once open, a GOAWAY that names an error is a failure the owner reports
// with its code; NO_ERROR is an orderly end (above).
TEST(RFC8441Stream, GoAwayWithAnErrorCodeAfterTheConnectIsRaisedWithItsCode) {
    // 0x1234 is not a code HTTP/2 defines; it shows that the number is reported as received and
    // not mapped to a known one.
    for (const std::uint32_t code :
         std::vector<std::uint32_t>{h2erPROTOCOL_ERROR, h2erENHANCE_YOUR_CALM, 0x1234U}) {
        SCOPED_TRACE(code);
        TStreamRun run;
        run.Open();
        // A try block is used instead of EXPECT_THROW because the text has to be compared as well.
        try {
            run.Feed(H2Frame(h2ftGOAWAY, 0, 0, Be32(1) + Be32(code)), false);
            ADD_FAILURE() << "no failure";
        } catch (const TqvtWSException& e) {
            EXPECT_EQ(std::string(e.what()), detail::FormatText(MsgRFC8441GoAway, code));
        }
        EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::Ended);
        // Nothing answers a GOAWAY.
        EXPECT_TRUE(run.Log.empty()) << run.Log.front();
    }
}

// Bytes the server's windows do not take wait in memory, up to 16 MiB;
// a write beyond that is refused whole, the stream is reset (CANCEL) and
// nothing is held any longer.
TEST(RFC8441Stream, WritesBeyondWhatMayWaitForTheWindowsFailCleanly) {
    constexpr std::size_t MiB = 1024U * 1024U;
    struct TCase {
        const char* Name;
        bool WindowsShut;  // the server's SETTINGS give INITIAL_WINDOW_SIZE 0
        std::vector<std::size_t> Writes;
        bool Fails;  // the last write fails
    };
    // The bound applies to what is left after the windows take their share. With 65535 bytes of
    // window, a write of 16 MiB + 65535 leaves exactly 16 MiB waiting and passes, while 17 MiB
    // leaves too much. With shut windows, 10 + 6 MiB fills the bound exactly, so one more byte
    // fails.
    const std::vector<TCase> cases = {
        {"16 MiB waiting", true, {16 * MiB}, false},
        {"one byte more", true, {16 * MiB + 1}, true},
        {"17 MiB at once", false, {17 * MiB}, true},
        {"open windows take their share", false, {16 * MiB + 65535}, false},
        {"a later write over the bound", true, {10 * MiB, 6 * MiB, 1}, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TStreamRun run;
        run.Stream.Start();
        run.Feed(ConnectSettings(c.WindowsShut ? SettingsEntry(SettingsInitialWindowSize, 0)
                                               : std::string()),
                 false);
        run.Feed(run.Answer({":status: 200"}), false);
        run.Log.clear();
        // Writing `i + 1 <` rather than subtracting from size() avoids unsigned wrap-around. These
        // earlier writes have to succeed; an exception here would fail the test.
        for (std::size_t i = 0; i + 1 < c.Writes.size(); ++i) {
            run.Stream.WriteData(std::string(c.Writes[i], 'w'));
        }
        const std::string last(c.Writes.back(), 'w');
        if (!c.Fails) {
            run.Stream.WriteData(last);
            EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::Open);
            continue;
        }
        try {
            run.Stream.WriteData(last);
            ADD_FAILURE() << "no failure";
        } catch (const TqvtWSException& e) {
            EXPECT_EQ(std::string(e.what()), MsgH2SendQueueFull);
        }
        EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::Ended);
        EXPECT_EQ(run.Stream.QueuedBytes(), 0U);
        // A fatal check, because back() on an empty vector is undefined.
        ASSERT_FALSE(run.Log.empty());
        EXPECT_EQ(run.Log.back(), "RST_STREAM s=1 f=0 code=8");
        EXPECT_THROW(run.Stream.WriteData("late"), EqvtClosedSocket);
    }
}

TEST(RFC8441Stream, EndingOurSideStillReadsTheServers) {
    TStreamRun run;
    run.Open();
    run.Stream.WriteData("close");
    run.Stream.EndStream();
    // The repeated call must add nothing to the log: a stream can be ended once.
    run.Stream.EndStream();
    EXPECT_EQ(run.Log, (std::vector<std::string>{"DATA s=1 f=0 len=5", "DATA s=1 f=1 len=0"}));
    EXPECT_THROW(run.Stream.WriteData("late"), EqvtClosedSocket);
    // Our side is closed but the server's is not, so its data still counts. The frame carries
    // payload and END_STREAM together, and the payload has to be delivered before the state
    // becomes Ended.
    run.Feed(H2Frame(h2ftDATA, 1, 1, "answer"), false);
    EXPECT_EQ(run.Received(), "answer");
    EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::Ended);
}

TEST(RFC8441Stream, FinishEndsTheStreamThenTheConnection) {
    TStreamRun run;
    run.Open();
    run.Stream.Finish();
    run.Stream.Finish();
    // END_STREAM has to come before the GOAWAY, and the second Finish writes nothing. last=0
    // because that field names the last stream opened by the server, and it opened none.
    EXPECT_EQ(run.Log,
              (std::vector<std::string>{"DATA s=1 f=1 len=0", "GOAWAY s=0 f=0 last=0 code=0"}));
    EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::Ended);
}

TEST(RFC8441Stream, ConnectFailuresAndTheirTexts) {
    struct TCase {
        const char* Name;
        // Takes the run because an answer must be encoded with that run's Encoder, whose state has
        // to match the adapter's decoder.
        std::function<std::string(TStreamRun&)> Bytes;
        std::string Message;
    };
    const std::vector<TCase> cases = {
        {"SETTINGS without the connect protocol",
         [](TStreamRun&) { return H2Frame(h2ftSETTINGS, 0, 0, ""); }, MsgRFC8441ConnectNotEnabled},
        {"status 403",
         [](TStreamRun& run) { return ConnectSettings() + run.Answer({":status: 403"}); },
         MsgRFC8441StatusNot200},
        {"DATA as the first frame", [](TStreamRun&) { return H2Frame(h2ftDATA, 0, 1, "x"); },
         MsgRFC8441InvalidFrameType},
        {"DATA before the answer",
         [](TStreamRun&) { return ConnectSettings() + H2Frame(h2ftDATA, 0, 1, "x"); },
         MsgRFC8441InvalidFrameType},
        {"HEADERS before SETTINGS", [](TStreamRun& run) { return run.Answer({":status: 200"}); },
         MsgRFC8441InvalidFrameType},
        {"RST_STREAM on the connect stream",
         [](TStreamRun&) {
             // The code named here is 7, the number that appears in the expected text. A reset
             // after the CONNECT but before the answer is a failure, unlike one on an open stream.
             return ConnectSettings() + H2Frame(h2ftRST_STREAM, 0, 1, Be32(h2erREFUSED_STREAM));
         },
         "Error reading Frame RST_STREAM: the server reset the WebSocket stream (error code 7)."},
        {"GOAWAY",
         [](TStreamRun&) {
             return ConnectSettings() +
                    H2Frame(h2ftGOAWAY, 0, 0, Be32(0) + Be32(h2erREFUSED_STREAM));
         },
         "Error reading Frame GoAway: the server ended the HTTP/2 connection (error code 7)."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TStreamRun run;
        run.Stream.Start();
        try {
            run.Feed(c.Bytes(run), false);
            ADD_FAILURE() << "no failure";
        } catch (const TqvtWSException& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
        EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::Ended);
        // Bytes after a failure are not read.
        run.Feed(H2Frame(h2ftPING, 0, 0, "12345678"), false);
        EXPECT_TRUE(run.Log.empty() || !run.Log.back().starts_with("PING"));
    }
}

TEST(RFC8441Stream, StreamErrorOnOurStreamIsResetAndRaised) {
    TStreamRun run;
    run.Open();
    // The stream window beyond 2^31-1 (RFC 7540 §6.9.1).
    try {
        // The stream window already stands at 65535, so adding 2147483647 takes it past the limit.
        run.Feed(H2Frame(h2ftWINDOW_UPDATE, 0, 1, Be32(0x7FFFFFFF)), false);
        ADD_FAILURE() << "no failure";
    } catch (const TqvtWSException& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("HTTP/2 error: ")) << e.what();
    }
    // HTTP/2 would let the connection outlive a stream error, but it carries just this one stream,
    // so it is closed too. The RST_STREAM gives the actual cause, 3 for flow control; the GOAWAY
    // that follows has code 10, the one for a failed CONNECT connection.
    EXPECT_EQ(run.Log, (std::vector<std::string>{"RST_STREAM s=1 f=0 code=3",
                                                 "GOAWAY s=0 f=0 last=0 code=10"}));
    EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::Ended);
}

TEST(RFC8441Stream, ProtocolErrorIsAnsweredWithGoAwayAndRaised) {
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "open" : "connecting");
        TStreamRun run;
        if (open) {
            run.Open();
        } else {
            run.Stream.Start();
            // Start has logged our SETTINGS; removing it lets both variants compare against the
            // same single line.
            run.Log.clear();
        }
        // A SETTINGS frame on a stream is a connection error (RFC 7540 §6.5).
        try {
            run.Feed(H2Frame(h2ftSETTINGS, 0, 3, ""), false);
            ADD_FAILURE() << "no failure";
        } catch (const TqvtWSException& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("HTTP/2 error: ")) << e.what();
        }
        // A connection error goes straight to GOAWAY with code 1, PROTOCOL_ERROR. No RST_STREAM
        // comes first, even when our stream is open.
        EXPECT_EQ(run.Log, (std::vector<std::string>{"GOAWAY s=0 f=0 last=0 code=1"}));
        EXPECT_EQ(run.Stream.State(), TqvtRFC8441Stream::TState::Ended);
    }
}

}  // namespace
}  // namespace qvt
