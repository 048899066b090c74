// The HTTP/2 reading engine on whole connections' bytes: each row is fed
// whole, byte by byte and in 7-byte pieces, and must give the same events,
// the same frames written back and the same failure every time.
#include "http2/qvtHTTP2_Engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "H2Wire.h"
#include "core/codec/qvtWebSocket_Const.h"

namespace qvt {
namespace {

using namespace qvt::test;

// Events and written frames go into the same Log, so a row also fixes their order relative to each
// other.
struct TEngineRun {
    std::vector<std::string> Log;
    std::string Output;  // written bytes not yet cut into frames
};

/// Wires every event of `engine` into `run.Log`.
void Record(TqvtHTTP2_Frame& engine, TEngineRun& run, bool connectOutput) {
    // The handlers hold references into `run`, so it must outlive the engine. RunRow declares it
    // first for that reason.
    auto& log = run.Log;
    engine.OnReadFrameSettings = [&log](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_Settings& f) {
        log.push_back(std::string("SETTINGS ack=") + (f.ACK ? "1" : "0"));
    };
    engine.OnReadFramePing = [&log](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_Ping& f) {
        log.push_back(std::string("PING ack=") + (f.ACK ? "1" : "0"));
    };
    engine.OnReadFrameHeaders = [&log](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_Headers& f) {
        std::string line = "HEADERS s=" + std::to_string(f.StreamIdentifier());
        for (const std::string& h : f.Headers) {
            // Only the path and "x-" fields are logged, which keeps the expected lines short.
            // Decoded headers have the "name=value" form.
            if (h.starts_with(":path=") || h.starts_with("x-")) line += " " + h;
        }
        log.push_back(line);
    };
    engine.OnReadStreamResponse = [&log](TqvtHTTP2_Frame*, const TqvtHTTP2_Frame::TStream& s) {
        // A request without a body has no DATA frame, so the pointer is null and the line ends in
        // "body=0:".
        const std::string body = s->Frame_Data ? s->Frame_Data->Data : std::string();
        // The full size plus the first 16 bytes identify a body of 81921 bytes without putting it
        // into the log.
        log.push_back("RESPONSE s=" + std::to_string(s->StreamIdentifier()) +
                      " body=" + std::to_string(body.size()) + ":" + body.substr(0, 16));
    };
    engine.OnReadFrameRSTStream = [&log](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_RSTStream& f) {
        log.push_back("RST s=" + std::to_string(f.StreamIdentifier()) +
                      " code=" + std::to_string(f.ErrorCode));
    };
    engine.OnReadFrameWindowUpdate = [&log](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_WindowUpdate& f) {
        log.push_back("WU s=" + std::to_string(f.StreamIdentifier()) + " +" +
                      std::to_string(f.WindowSizeIncrement));
    };
    engine.OnReadFrameGoAway = [&log](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_GoAway& f) {
        log.push_back("GOAWAY code=" + std::to_string(f.ErrorCode));
    };
    // An error of a single stream arrives as an event and reading goes on. A connection error is
    // thrown out of ReadBytes instead, and RunRow logs it as "ERROR".
    engine.OnStreamError = [&log](TqvtHTTP2_Frame*, const TqvtHTTP2Exception& e) {
        log.push_back("STREAMERR s=" + std::to_string(e.StreamIdentifier()) +
                      " code=" + std::to_string(e.ErrorCode()));
    };
    // A row can leave the output unconnected to see the engine without its own window updates
    // going out.
    if (connectOutput) {
        engine.OnWriteBytes = [&run](TqvtHTTP2_Frame*, std::string_view bytes) {
            // A write need not end on a frame boundary, so bytes are collected first and only
            // whole frames are cut off and logged.
            run.Output.append(bytes);
            for (const TH2WireFrame& frame : H2CutFrames(run.Output)) {
                run.Log.push_back("out " + H2Describe(frame));
            }
        };
    }
}

// One connection: what the peer sends and what must be logged for it. The members with defaults
// come last so that most rows can stop after Log.
struct TEngineCase {
    const char* Name;
    // Takes the peer's encoder because HPACK is stateful: a later header block may refer to table
    // entries made by an earlier one.
    std::function<std::string(TqvtHTTP2_HPACK& peer)> Bytes;
    std::vector<std::string> Log;  // events, then "ERROR code=N" for a failure
    // Runs on the new engine before the first byte is read, which is where rows set their limits.
    std::function<void(TqvtHTTP2_Frame&)> Setup = nullptr;
    bool ConnectOutput = true;
    Th2FrameRole Role = h2frServerRead;
};

// An empty SETTINGS frame. Each row begins with it, and with no connection preface before it,
// since the engine is fed frames only.
std::string Settings() {
    return H2Frame(4, 0, 0, "");
}
/// The frames in order: the peer's encoder must see its blocks in the order
/// they go out, which a braced list guarantees and `+` does not.
std::string Cat(std::initializer_list<std::string> frames) {
    std::string bytes;
    for (const std::string& frame : frames)
        bytes += frame;
    return bytes;
}
// The default flags make a complete request in one frame. Without END_STREAM a body can follow,
// and without END_HEADERS the block stays open for CONTINUATION.
std::string Get(TqvtHTTP2_HPACK& peer, std::uint32_t stream, const std::string& path,
                std::uint8_t flags = H2FlagEndHeaders | H2FlagEndStream) {
    return H2Frame(1, flags, stream, H2Block(peer, H2Get(path)));
}
// END_STREAM is left out, so the request is not complete until a DATA frame carries it.
std::string Post(TqvtHTTP2_HPACK& peer, std::uint32_t stream) {
    return H2Frame(1, H2FlagEndHeaders, stream, H2Block(peer, H2Post("/up")));
}

/// One 3000-byte field into the peer's table, then `references` copies of
/// it by index: a few bytes that decode to 3035 bytes of header list each.
std::string Amplified(int references) {
    // Each entry counts as 3 + 3000 + 32 = 3035 bytes, for name, value and the fixed overhead of
    // an HPACK entry. With the first field included, 30 references make 31 x 3035 = 94085 bytes
    // and 20 make 21 x 3035 = 63735. The two rows that use this expect the list cap to lie between
    // those sums.
    const std::string block = std::string("\x40\x03x-a\x7f\xb9\x16") + std::string(3000, 'v') +
                              std::string(static_cast<std::size_t>(references), '\xbe');
    return H2Frame(1, H2FlagEndHeaders | H2FlagEndStream, 1, block);
}

// Logs must match line for line, so a frame that should have no effect is proved by the absence of
// a line. "ERROR code=N" uses the HTTP/2 error numbers, such as 1 for PROTOCOL_ERROR and 6 for
// FRAME_SIZE_ERROR.
std::vector<TEngineCase> Cases() {
    return {
        {"SettingsAndPing",
         [](TqvtHTTP2_HPACK&) {
             // The output is connected, yet no "out" line is expected: the engine reports SETTINGS
             // and PING here but writes no acknowledgement itself.
             return Settings() + H2Frame(4, H2FlagAck, 0, "") + H2Frame(6, 0, 0, "12345678");
         },
         {"SETTINGS ack=0", "SETTINGS ack=1", "PING ack=0"}},
        {"GetWithEndStream",
         [](TqvtHTTP2_HPACK& p) {
             // Both blocks come from one encoder, so the second decodes properly only if the
             // engine kept its HPACK table from the first.
             return Cat({Settings(), Get(p, 1, "/a"), Get(p, 3, "/b")});
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/a", "RESPONSE s=1 body=0:", "HEADERS s=3 :path=/b",
          "RESPONSE s=3 body=0:"}},
        {"HeadersThenContinuations",
         [](TqvtHTTP2_HPACK& p) {
             const std::string block =
                 H2Block(p, {":method: GET", ":scheme: https", ":path: /long",
                             ":authority: localhost", "x-one: " + std::string(40, 'a')});
             // The cuts after 5 and 15 bytes ignore field boundaries, so the pieces must be joined
             // before decoding. END_STREAM is on HEADERS while END_HEADERS comes two frames later,
             // and the response must wait for the latter.
             return Settings() + H2Frame(1, H2FlagEndStream, 1, block.substr(0, 5)) +
                    H2Frame(9, 0, 1, block.substr(5, 10)) +
                    H2Frame(9, H2FlagEndHeaders, 1, block.substr(15));
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/long x-one=" + std::string(40, 'a'),
          "RESPONSE s=1 body=0:"}},
        {"PaddedPriorityHeadersBeforeContinuation",
         [](TqvtHTTP2_HPACK& p) {
             const std::string block = H2Block(p, H2Get("/p"));
             // The payload is a pad length of 3, a 4-byte dependency, a 1-byte weight, 4 bytes of
             // the block and 3 bytes of padding. Everything except those 4 bytes must be removed
             // before the CONTINUATION is appended, or the joined block would not decode.
             const std::string first = std::string(1, '\x03') + Be32(0) + "\x10" +
                                       block.substr(0, 4) + std::string(3, '\0');
             return Settings() +
                    H2Frame(1, H2FlagEndStream | H2FlagPadded | H2FlagPriority, 1, first) +
                    H2Frame(9, H2FlagEndHeaders, 1, block.substr(4));
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/p", "RESPONSE s=1 body=0:"}},
        {"ContinuationOnAnotherStream",
         [](TqvtHTTP2_HPACK& p) {
             const std::string block = H2Block(p, H2Get("/x"));
             // Until END_HEADERS, only a CONTINUATION of the same stream may follow. Stream 3
             // breaks into the open block of stream 1, which fails the whole connection.
             return Settings() + H2Frame(1, 0, 1, block.substr(0, 3)) +
                    H2Frame(9, H2FlagEndHeaders, 3, block.substr(3));
         },
         {"SETTINGS ack=0", "ERROR code=1"}},
        {"UnknownFrameSkippedWhole",
         [](TqvtHTTP2_HPACK&) {
             // The 300 payload bytes must be passed over by the length in the header, even when
             // they arrive one at a time. The PING behind them is recognised only if the reader
             // stops at exactly the right byte.
             return Settings() + H2Frame(0x42, 0xFF, 7, std::string(300, '\x06')) +
                    H2Frame(6, 0, 0, "abcdefgh");
         },
         {"SETTINGS ack=0", "PING ack=0"}},
        {"OversizeFrame",
         [](TqvtHTTP2_HPACK&) { return Settings() + H2Frame(6, 0, 0, std::string(16385, 'x')); },
         {"SETTINGS ack=0", "ERROR code=6"}},
        {"PaddedDataBodyWithoutPadding",
         [](TqvtHTTP2_HPACK& p) {
             // Each frame starts with its pad length, 2 and then 4, and ends with as many zeros.
             // Only 5 + 6 = 11 bytes belong to the body.
             return Settings() + Post(p, 1) +
                    H2Frame(0, H2FlagPadded, 1,
                            std::string("\x02") + "hello" + std::string(2, '\0')) +
                    H2Frame(0, H2FlagPadded | H2FlagEndStream, 1,
                            std::string("\x04") + " world" + std::string(4, '\0'));
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/up", "RESPONSE s=1 body=11:hello world"}},
        {"PaddingLongerThanData",
         [](TqvtHTTP2_HPACK& p) {
             // The pad length of 5 exceeds the 3 bytes that remain, which is a PROTOCOL_ERROR,
             // unlike the next row, where the length byte itself is absent.
             return Settings() + Post(p, 1) +
                    H2Frame(0, H2FlagPadded, 1, std::string("\x05") + "abc");
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/up", "ERROR code=1"}},
        {"PaddedDataWithoutPadLength",
         [](TqvtHTTP2_HPACK& p) {
             // The flag promises a pad length but the payload is empty, so the frame is too short
             // for its own fields: FRAME_SIZE_ERROR.
             return Settings() + Post(p, 1) + H2Frame(0, H2FlagPadded, 1, "");
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/up", "ERROR code=6"}},
        {"PriorityFieldsDoNotFit",
         [](TqvtHTTP2_HPACK&) { return Settings() + H2Frame(1, H2FlagPriority, 1, "abc"); },
         {"SETTINGS ack=0", "ERROR code=6"}},
        {"ShortGoAway",
         [](TqvtHTTP2_HPACK&) { return Settings() + H2Frame(7, 0, 0, "abc"); },
         {"SETTINGS ack=0", "ERROR code=6"}},
        {"BadHPACKIndex",
         [](TqvtHTTP2_HPACK&) { return Settings() + H2Frame(1, H2FlagEndHeaders, 1, "\xff\x7f"); },
         {"SETTINGS ack=0", "ERROR code=9"}},
        {"CutHPACKBlock",
         [](TqvtHTTP2_HPACK&) {
             // The literal is split because "a" and "b" are hex digits and would otherwise be read
             // as part of the escape before them. The block announces a name of ten bytes and ends
             // after two, so decoding fails with COMPRESSION_ERROR.
             return Settings() + H2Frame(1, H2FlagEndHeaders, 1,
                                         "\x40\x0a"
                                         "ab");
         },
         {"SETTINGS ack=0", "ERROR code=9"}},
        {"DataPastTheConnectionWindow",
         [](TqvtHTTP2_HPACK& p) {
             // Four frames of 16384 bytes make 65536, one more than the initial window of 65535.
             // The output is not connected in this row, so no update reopens the window and the
             // fourth frame is a FLOW_CONTROL_ERROR.
             std::string bytes = Settings() + Post(p, 1);
             for (int i = 0; i < 4; ++i)
                 bytes += H2Frame(0, 0, 1, std::string(16384, 'd'));
             return bytes;
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/up", "ERROR code=3"},
         nullptr,
         false},
        {"WindowsReopenAsDataIsRead",
         [](TqvtHTTP2_HPACK& p) {
             // The five full frames and one last byte make 81921 bytes, more than the initial
             // window, so they pass only because the windows are reopened on the way. Each update
             // gives back two frames, 2 x 16384 = 32768, once for the connection and once for the
             // stream.
             std::string bytes = Settings() + Post(p, 1);
             for (int i = 0; i < 5; ++i)
                 bytes += H2Frame(0, 0, 1, std::string(16384, 'd'));
             return bytes + H2Frame(0, H2FlagEndStream, 1, "e");
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/up", "out WINDOW_UPDATE s=0 f=0 +32768",
          "out WINDOW_UPDATE s=1 f=0 +32768", "out WINDOW_UPDATE s=0 f=0 +32768",
          "out WINDOW_UPDATE s=1 f=0 +32768", "RESPONSE s=1 body=81921:dddddddddddddddd"}},
        {"ExcessStreamRefusedAlone",
         [](TqvtHTTP2_HPACK& p) {
             // With a limit of 2, stream 5 is refused with REFUSED_STREAM and reported without a
             // HEADERS event. Its DATA is already on the way and must be ignored, while stream 1
             // still completes.
             return Cat({Settings(), Get(p, 1, "/1", H2FlagEndHeaders),
                         Get(p, 3, "/3", H2FlagEndHeaders), Get(p, 5, "/5", H2FlagEndHeaders),
                         H2Frame(0, H2FlagEndStream, 5, "late"),
                         H2Frame(0, H2FlagEndStream, 1, "ok")});
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/1", "HEADERS s=3 :path=/3", "STREAMERR s=5 code=7",
          "RESPONSE s=1 body=2:ok"},
         [](TqvtHTTP2_Frame& e) { e.SetMaxConcurrentStreams(2); }},
        {"ClosedStreamsDoNotCount",
         [](TqvtHTTP2_HPACK& p) {
             // The limit is 1, so stream 3 is accepted only because the reset of stream 1 has
             // freed its place.
             return Cat({Settings(), Get(p, 1, "/1", H2FlagEndHeaders),
                         H2Frame(3, 0, 1, Be32(h2erCANCEL)), Get(p, 3, "/3")});
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/1", "RST s=1 code=8", "HEADERS s=3 :path=/3",
          "RESPONSE s=3 body=0:"},
         [](TqvtHTTP2_Frame& e) { e.SetMaxConcurrentStreams(1); }},
        {"HeaderBlockCap",
         [](TqvtHTTP2_HPACK&) {
             // The blocks add up frame by frame: after five frames 500 bytes exceed the cap of
             // 450. The failure must come then, without waiting for an END_HEADERS that is never
             // sent.
             std::string bytes = Settings() + H2Frame(1, 0, 1, std::string(100, 'h'));
             for (int i = 0; i < 5; ++i)
                 bytes += H2Frame(9, 0, 1, std::string(100, 'h'));
             return bytes;
         },
         {"SETTINGS ack=0", "ERROR code=11"},
         [](TqvtHTTP2_Frame& e) { e.SetMaxHeaderBlockSize(450); }},
        {"EmptyContinuationsPastTheFrameCap",
         [](TqvtHTTP2_HPACK& p) {
             // HEADERS counts as the first frame of the block, so this sends one frame more than
             // the cap. The empty payloads add nothing to the block size, which is why the number
             // of frames needs its own limit.
             std::string bytes = Settings() + Get(p, 1, "/c", H2FlagEndStream);
             for (std::uint32_t i = 0; i < TqvtHTTP2_Frame::DefaultMaxHeaderBlockFrames; ++i)
                 bytes += H2Frame(9, 0, 1, "");
             return bytes;
         },
         {"SETTINGS ack=0", "ERROR code=11"}},
        {"EmptyContinuationsUpToTheFrameCap",
         [](TqvtHTTP2_HPACK& p) {
             // Counting starts at 2 to leave room for HEADERS and for the last CONTINUATION, so
             // the block has exactly as many frames as the cap allows.
             std::string bytes = Settings() + Get(p, 1, "/c", H2FlagEndStream);
             for (std::uint32_t i = 2; i < TqvtHTTP2_Frame::DefaultMaxHeaderBlockFrames; ++i)
                 bytes += H2Frame(9, 0, 1, "");
             return bytes + H2Frame(9, H2FlagEndHeaders, 1, "");
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/c", "RESPONSE s=1 body=0:"}},
        {"HeaderListCap",
         [](TqvtHTTP2_HPACK&) { return Settings() + Amplified(30); },
         {"SETTINGS ack=0", "ERROR code=9"}},
        {"HeaderListBelowTheCapIsDecoded",  // and refused only for its missing pseudo-headers
         [](TqvtHTTP2_HPACK&) { return Settings() + Amplified(20); },
         {"SETTINGS ack=0", "ERROR code=1"}},
        {"RequestBodyCap",
         [](TqvtHTTP2_HPACK& p) {
             // The body reaches 5 + 6 = 11 bytes against a cap of 10. Only stream 1 fails, with
             // ENHANCE_YOUR_CALM, and the next request on the connection is served.
             return Cat({Settings(), Post(p, 1), H2Frame(0, 0, 1, "12345"),
                         H2Frame(0, H2FlagEndStream, 1, "678901"), Get(p, 3, "/next")});
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/up", "STREAMERR s=1 code=11",
          "HEADERS s=3 :path=/next", "RESPONSE s=3 body=0:"},
         [](TqvtHTTP2_Frame& e) { e.SetMaxRequestBodySize(10); }},
        {"WindowUpdateAfterCloseStillReachesTheWriter",
         [](TqvtHTTP2_HPACK& p) {
             // The state table refuses WINDOW_UPDATE on a closed stream, but a peer may have sent
             // it before learning of the close. The engine must therefore raise the event rather
             // than fail the connection.
             return Settings() + Get(p, 1, "/1", H2FlagEndHeaders) + H2Frame(3, 0, 1, Be32(0)) +
                    H2Frame(8, 0, 1, Be32(100)) + H2Frame(8, 0, 0, Be32(7));
         },
         {"SETTINGS ack=0", "HEADERS s=1 :path=/1", "RST s=1 code=0", "WU s=1 +100", "WU s=0 +7"}},
        {"NewStreamBelowAnOpenedOne",
         [](TqvtHTTP2_HPACK& p) {
             // Opening stream 3 implicitly closes the lower streams that were never used, so
             // HEADERS on 1 arrive on a closed stream: STREAM_CLOSED.
             return Cat({Settings(), Get(p, 3, "/3"), Get(p, 1, "/1")});
         },
         {"SETTINGS ack=0", "HEADERS s=3 :path=/3", "RESPONSE s=3 body=0:", "ERROR code=5"}},
        {"PushPromiseFromAClient",
         [](TqvtHTTP2_HPACK&) { return Settings() + H2Frame(5, H2FlagEndHeaders, 1, Be32(2)); },
         {"SETTINGS ack=0", "ERROR code=1"}},
    };
}

// Builds a new engine for each run, so no HPACK table, window or limit carries over. `piece` must
// be at least 1 or the loop would not advance; the rows meet this because their bytes start with a
// SETTINGS frame.
TEngineRun RunRow(const TEngineCase& row, const std::string& bytes, std::size_t piece) {
    TEngineRun run;
    TqvtHTTP2_Frame engine(row.Role);
    Record(engine, run, row.ConnectOutput);
    if (row.Setup) row.Setup(engine);
    try {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            // substr stops at the end of the data, so the last piece may be shorter than the
            // others.
            engine.ReadBytes(std::string_view(bytes).substr(at, piece));
        }
    } catch (const TqvtHTTP2Exception& e) {
        // A thrown error is final for the connection: feeding stops and this becomes the last line
        // of the log.
        run.Log.push_back("ERROR code=" + std::to_string(e.ErrorCode()));
    }
    return run;
}

TEST(TqvtHTTP2_Frame, RowsGiveTheSameOutcomeWholeAndCut) {
    for (const TEngineCase& row : Cases()) {
        TqvtHTTP2_HPACK peer;
        // Encoded once per row and reused for the three runs. Asking the same peer again could
        // give other bytes, because its table has changed by then.
        const std::string bytes = row.Bytes(peer);
        // Seven is less than the 9-byte frame header, so no header arrives in one delivery, and
        // the cuts fall at different offsets from frame to frame.
        for (const std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(row.Name) + " pieces of " + std::to_string(piece));
            EXPECT_EQ(RunRow(row, bytes, piece).Log, row.Log);
        }
    }
}

TEST(TqvtHTTP2_Frame, ShortTailWaitsForTheRest) {
    TqvtHTTP2_Frame engine(h2frServerRead);
    int pings = 0;
    engine.OnReadFramePing = [&](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_Ping&) { ++pings; };
    const std::string ping = H2Frame(6, 0, 0, "12345678");
    // A whole PING of 17 bytes, then 8 bytes of the next: one short of a frame header, so not even
    // its length can be known yet.
    engine.ReadBytes(ping + ping.substr(0, 8));
    EXPECT_EQ(pings, 1);
    // The missing header byte and the payload complete the second PING, which shows that the tail
    // was kept between the calls.
    engine.ReadBytes(ping.substr(8));
    EXPECT_EQ(pings, 2);
}

// Between deliveries the engine knows whether a frame is left partly read
// (its header included); the header of the frame dispatched last is kept
// until the next delivery that starts a new frame.
TEST(TqvtHTTP2_Frame, ReadNewFrameFollowsTheFrameBeingGathered) {
    TqvtHTTP2_Frame engine(h2frServerRead);
    const std::string ping = H2Frame(6, 0, 0, "12345678");
    const std::string update = H2Frame(8, 0, 0, Be32(5));
    // The bytes of one delivery and what the engine must report right after it.
    struct TStep {
        std::string Bytes;
        bool ReadNewFrame;
        Th2FrameType FrameType;
        std::uint32_t FrameLength;
    };
    // The first three steps deliver one 17-byte PING as 4, 8 and 5 bytes; type and length stay
    // unset until it is dispatched. In the fourth step the next PING's header is complete, yet
    // WINDOW_UPDATE and its length of 4 are still reported, because the PING has not been
    // dispatched.
    const std::vector<TStep> steps = {
        {ping.substr(0, 4), false, h2ftNONE, 0},  // a header cut short
        {ping.substr(4, 8), false, h2ftNONE, 0},  // a payload cut short
        {ping.substr(12), true, h2ftPING, 8},
        {update + ping.substr(0, 9), false, h2ftWINDOW_UPDATE, 4},
        {ping.substr(9), true, h2ftPING, 8},
    };
    // One engine goes through the steps in order, each relying on the bytes left by the one
    // before.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        engine.ReadBytes(steps[i].Bytes);
        EXPECT_EQ(engine.ReadNewFrame(), steps[i].ReadNewFrame);
        EXPECT_EQ(engine.FrameType(), steps[i].FrameType);
        EXPECT_EQ(engine.FrameLength(), steps[i].FrameLength);
        EXPECT_EQ(engine.StreamIdentifier(), 0U);
    }
}

// The largest frame the reader takes never falls below the 16384 bytes that
// every peer may send.
TEST(TqvtHTTP2_Frame, MaxFrameSizeKeepsToTheMinimum) {
    TqvtHTTP2_Frame engine(h2frServerRead);
    EXPECT_EQ(engine.MinFrameSize(), 16384U);
    for (const auto& [set, kept] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {100, 16384}, {16384, 16384}, {20000, 20000}, {16777215, 16777215}}) {
        // Values below the minimum are raised to it, not refused: 100 becomes 16384. The largest
        // value tried, 16777215, is what the 24-bit length field can express.
        engine.SetMaxFrameSize(set);
        EXPECT_EQ(engine.MaxFrameSize(), kept) << set;
    }
    engine.SetMaxFrameSize(100);
    // A header naming 16384 bytes waits for them; one naming more fails.
    std::string header = H2Frame(h2ftSETTINGS, 0, 0, std::string(16384, '\0')).substr(0, 9);
    EXPECT_NO_THROW(engine.ReadBytes(header));
    // A second engine is needed because the first is still waiting for its 16384 payload bytes and
    // would take a new header as payload.
    TqvtHTTP2_Frame other(h2frServerRead);
    other.SetMaxFrameSize(100);
    header = H2Frame(h2ftSETTINGS, 0, 0, std::string(16385, '\0')).substr(0, 9);
    try {
        // Only the 9-byte header is delivered. The length must be refused from the header alone,
        // before the payload is gathered.
        other.ReadBytes(header);
        // Without this line the test would also pass if nothing was thrown.
        ADD_FAILURE() << "no failure";
    } catch (const TqvtHTTP2Exception& e) {
        EXPECT_EQ(e.ErrorCode(), h2erFRAME_SIZE_ERROR);
        // The message quotes the limit in force, 16384, and not the 100 that was asked for.
        EXPECT_EQ(std::string(e.what()), "Frame size greater than MaxFrameSize: 16384");
    }
}

TEST(TqvtHTTP2_Frame, StreamItemsAreFreedWhenTheStreamCloses) {
    TqvtHTTP2_HPACK peer;
    TqvtHTTP2_Frame engine(h2frServerRead);
    engine.ReadBytes(Cat({Settings(), Post(peer, 1), H2Frame(0, 0, 1, "part"), Post(peer, 3),
                          H2Frame(0, H2FlagEndStream, 3, "all")}));
    EXPECT_EQ(engine.ReadStreamFrameCount(), 4U);  // HEADERS and DATA of each
    // The peer resets one; we finish the other.
    engine.ReadBytes(H2Frame(3, 0, 1, Be32(h2erCANCEL)));
    // The peer has ended its half of stream 3, so the stream stays half-closed until our side
    // closes it. Both ways of closing must free the stored frames.
    engine.CloseStream(3);
    EXPECT_EQ(engine.ReadStreamFrameCount(), 0U);
    EXPECT_EQ(engine.Streams().ConcurrentStreams(), 0U);
    // The record of the stream outlives its frames: it can still be asked for and reports closed,
    // but no longer points to a DATA frame.
    EXPECT_EQ(engine.GetStreamResponse(3)->StreamState(), h2ssClosed);
    EXPECT_EQ(engine.GetStreamResponse(3)->Frame_Data, nullptr);
}

TEST(TqvtHTTP2_Frame, AStreamAnsweredBeforeItsBodyEndsDropsTheRest) {
    TqvtHTTP2_HPACK peer;
    TqvtHTTP2_Frame engine(h2frServerRead);
    std::vector<std::string> seen;
    engine.OnReadFrameHeaders = [&](TqvtHTTP2_Frame* sender, TqvtHTTP2_Frame_Headers& frame) {
        // Closing frees the stream's stored frames while the engine is still inside this event.
        // The frame passed to the handler must survive until the handler returns, which the next
        // line relies on.
        sender->CloseStream(frame.StreamIdentifier());  // answered at once
        seen.push_back(frame.Headers.at(2));            // still readable here
    };
    engine.OnReadStreamResponse = [&](TqvtHTTP2_Frame*, const TqvtHTTP2_Frame::TStream& s) {
        seen.push_back("response " + std::to_string(s->StreamIdentifier()));
    };
    engine.ReadBytes(Cat({Settings(), Post(peer, 1), H2Frame(0, 0, 1, "more"),
                          H2Frame(0, H2FlagEndStream, 1, "end")}));
    // Neither the remaining DATA nor its END_STREAM may raise a response for a stream that is
    // already answered.
    EXPECT_EQ(seen, (std::vector<std::string>{":path=/up"}));
    EXPECT_EQ(engine.ReadStreamFrameCount(), 0U);
    // The dropped bodies, 4 + 3 = 7 bytes, still use up the connection window. The peer has
    // counted them as sent, so skipping them here would leave the two sides with different
    // windows.
    EXPECT_EQ(engine.ReadWindowSize(), 65535 - 7);  // still counted
}

TEST(TqvtHTTP2_Frame, ReadFrameKeys) {
    // The key is the stream number and the frame type. The ACK suffix is added for SETTINGS and
    // PING only, which keeps an acknowledgement apart from the plain frame; for DATA the argument
    // changes nothing.
    EXPECT_EQ(TqvtHTTP2_Frame::ReadFrameKey(3, h2ftHEADERS), "3_1");
    EXPECT_EQ(TqvtHTTP2_Frame::ReadFrameKey(0, h2ftSETTINGS, true), "0_4_ACK");
    EXPECT_EQ(TqvtHTTP2_Frame::ReadFrameKey(0, h2ftPING, true), "0_6_ACK");
    EXPECT_EQ(TqvtHTTP2_Frame::ReadFrameKey(5, h2ftDATA, true), "5_0");
}

TEST(TqvtHTTP2_Frame, WriterSendsDataAsThePeersWindowsAllow) {
    TqvtHTTP2_Frame engine(h2frServerWrite);
    std::string out;
    engine.OnWriteBytes = [&](TqvtHTTP2_Frame*, std::string_view bytes) { out.append(bytes); };
    // With a window of 0 no DATA may leave, so the write below has to be queued.
    engine.SetWriteDataFramesInitialWindowSize(0);
    // The writer is used in two steps: fill the engine's own frame object, then name its type to
    // WriteBytes.
    TqvtHTTP2_Frame_Data& data = engine.Frame_Data();
    data.SetStreamIdentifier(1);
    data.Data = std::string(20000, 'z');
    data.EndStream = true;
    engine.WriteBytes(h2ftDATA);
    EXPECT_TRUE(out.empty());
    // Raising the initial window also applies to streams with queued data and sends it at once,
    // with no further WriteBytes.
    engine.SetWriteDataFramesInitialWindowSize(65535);
    std::vector<std::string> frames;
    for (const TH2WireFrame& f : H2CutFrames(out))
        frames.push_back(H2Describe(f));
    // 20000 bytes are split at the 16384-byte frame size, leaving 3616. END_STREAM is only on the
    // last frame; setting it earlier would end the stream before the rest was sent.
    EXPECT_EQ(frames,
              (std::vector<std::string>{"DATA s=1 f=0 len=16384", "DATA s=1 f=1 len=3616"}));
}

TEST(TqvtHTTP2_Frame, PeerResetDropsQueuedData) {
    TqvtHTTP2_Frame engine(h2frServerWrite);
    std::string out;
    engine.OnWriteBytes = [&](TqvtHTTP2_Frame*, std::string_view bytes) { out.append(bytes); };
    engine.SetWriteDataFramesInitialWindowSize(0);
    // Two streams are queued so that the test can tell dropping one stream's data from emptying
    // the whole queue.
    for (const std::uint32_t stream : {1U, 3U}) {
        TqvtHTTP2_Frame_Data& data = engine.Frame_Data();
        data.SetStreamIdentifier(stream);
        data.Data = std::string(100, 'z');
        data.EndStream = true;
        engine.WriteBytes(h2ftDATA);
    }
    // Must happen before the window opens, since opening it sends whatever is still queued.
    engine.DropWriteDataFrames(1);
    engine.SetWriteDataFramesInitialWindowSize(65535);
    std::vector<std::string> frames;
    for (const TH2WireFrame& f : H2CutFrames(out))
        frames.push_back(H2Describe(f));
    EXPECT_EQ(frames, (std::vector<std::string>{"DATA s=3 f=1 len=100"}));
    // Stream 1's data was discarded and stream 3's was sent, so nothing may remain in the queue.
    EXPECT_EQ(engine.WriteDataFrames().Count(), 0U);
}

}  // namespace
}  // namespace qvt
