// The server side of an HTTP/2 connection on bytes: the peer's bytes go in
// (whole and one at a time), and the frames written back are checked one by
// one, with the request events in between.
#include "http2/qvtHTTP2_ServerSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "H2Wire.h"

namespace qvt {
namespace {

using namespace qvt::test;

std::string Cat(std::initializer_list<std::string> parts) {
    std::string bytes;
    for (const std::string& part : parts)
        bytes += part;
    return bytes;
}

std::string SettingsEntry(std::uint16_t id, std::uint32_t value) {
    std::string entry(2, '\0');
    WriteBigEndian(id, 0, 2, entry);
    return entry + Be32(value);
}

/// A session whose written frames and request events land in one log.
/// What a read step writes leaves when the step ends, after its requests.
struct TSessionRun {
    TqvtHTTP2_ServerSession Session;
    std::vector<std::string> Log;
    std::string Output;
    bool Disconnected = false;
    std::size_t Writes = 0;

    explicit TSessionRun(bool answer = true) {
        Session.OnWriteBytes = [this](std::string_view bytes) {
            ++Writes;
            Output.append(bytes);
            for (const TH2WireFrame& frame : H2CutFrames(Output)) {
                Log.push_back(H2Describe(frame));
            }
        };
        Session.OnDisconnect = [this] {
            Disconnected = true;
            Log.push_back("DISCONNECT");
        };
        Session.SetOnHTTP2Request([this, answer](TqvtHTTP2_ServerSession& session,
                                                 const std::vector<std::string>& headers,
                                                 std::string_view body, std::uint32_t stream,
                                                 std::uint32_t push) {
            std::string path;
            for (const std::string& h : headers) {
                if (h.starts_with(":path=")) path = h.substr(6);
            }
            Log.push_back("REQUEST s=" + std::to_string(stream) + " " + path +
                          " body=" + std::to_string(body.size()) + " push=" + std::to_string(push));
            if (answer)
                session.DoHTTP2WriteResponseStream(std::string(100, 'r'), "text/plain", stream);
        });
    }
    void Feed(const std::string& bytes, bool oneAtATime) {
        if (!oneAtATime) {
            Session.DoHTTP2ReadData(bytes);
            return;
        }
        for (const char c : bytes)
            Session.DoHTTP2ReadData(std::string_view(&c, 1));
    }
};

/// The written frames of a log, in the order they left, or its requests.
std::vector<std::string> Frames(const std::vector<std::string>& log, bool requests = false) {
    std::vector<std::string> kept;
    for (const std::string& line : log) {
        if (line == "DISCONNECT") continue;
        if (line.starts_with("REQUEST") == requests) kept.push_back(line);
    }
    return kept;
}

struct TSessionCase {
    const char* Name;
    std::function<std::string(TqvtHTTP2_HPACK& peer)> Bytes;
    std::vector<std::string> Log;
    bool Disconnected = false;
    /// A second delivery, once the first has been read and answered.
    std::function<std::string(TqvtHTTP2_HPACK& peer)> Then = nullptr;
};

std::string Preface() {
    return std::string(H2ClientPreface);
}

std::vector<TSessionCase> Cases() {
    return {
        {"SettingsAnsweredWithAck",
         [](TqvtHTTP2_HPACK&) {
             return Cat({Preface(), H2Frame(4, 0, 0, SettingsEntry(3, 10)), H2Frame(4, 1, 0, "")});
         },
         {"SETTINGS s=0 f=1"}},
        {"PingAnsweredWithTheSameBytes",
         [](TqvtHTTP2_HPACK&) {
             return Cat({Preface(), H2Frame(4, 0, 0, ""),
                         H2Frame(6, 0, 0, "\x01\x02\x03\x04\x05\x06\x07\x08"),
                         H2Frame(6, 1, 0, "ignored!")});
         },
         {"SETTINGS s=0 f=1", "PING s=0 f=1"}},
        {"FirstFrameNotSettings",
         [](TqvtHTTP2_HPACK& p) {
             return Cat({Preface(), H2Frame(1, 5, 1, H2Block(p, H2Get("/")))});
         },
         {"GOAWAY s=0 f=0 last=0 code=1"},
         true},
        {"WrongPreface",
         [](TqvtHTTP2_HPACK&) { return std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); },
         {"GOAWAY s=0 f=0 last=0 code=1"},
         true},
        {"GetAnsweredOnItsStream",
         [](TqvtHTTP2_HPACK& p) {
             return Cat(
                 {Preface(), H2Frame(4, 0, 0, ""), H2Frame(1, 5, 1, H2Block(p, H2Get("/a")))});
         },
         {"SETTINGS s=0 f=1", "REQUEST s=1 /a body=0 push=0", "HEADERS s=1 f=4",
          "DATA s=1 f=1 len=100"}},
        {"PostBodyInTwoFrames",
         [](TqvtHTTP2_HPACK& p) {
             return Cat({Preface(), H2Frame(4, 0, 0, ""),
                         H2Frame(1, 4, 1, H2Block(p, H2Post("/b"))), H2Frame(0, 0, 1, "12345"),
                         H2Frame(0, 1, 1, "6789")});
         },
         {"SETTINGS s=0 f=1", "REQUEST s=1 /b body=9 push=0", "HEADERS s=1 f=4",
          "DATA s=1 f=1 len=100"}},
        {"ZeroWindowThenRaised",
         [](TqvtHTTP2_HPACK& p) {
             return Cat({Preface(), H2Frame(4, 0, 0, SettingsEntry(4, 0)),
                         H2Frame(1, 5, 1, H2Block(p, H2Get("/w")))});
         },
         {"SETTINGS s=0 f=1", "REQUEST s=1 /w body=0 push=0", "HEADERS s=1 f=4", "SETTINGS s=0 f=1",
          "DATA s=1 f=0 len=60"},
         false,
         [](TqvtHTTP2_HPACK&) { return H2Frame(4, 0, 0, SettingsEntry(4, 60)); }},
        {"PeerResetDropsTheRestOfTheResponse",
         [](TqvtHTTP2_HPACK& p) {
             return Cat({Preface(), H2Frame(4, 0, 0, SettingsEntry(4, 30)),
                         H2Frame(1, 5, 1, H2Block(p, H2Get("/r")))});
         },
         {"SETTINGS s=0 f=1", "REQUEST s=1 /r body=0 push=0", "HEADERS s=1 f=4",
          "DATA s=1 f=0 len=30", "PING s=0 f=1"},
         false,
         [](TqvtHTTP2_HPACK&) {
             return Cat({H2Frame(3, 0, 1, Be32(8)), H2Frame(8, 0, 1, Be32(1000)),
                         H2Frame(6, 0, 0, "12345678")});
         }},
        {"WindowUpdateBeforeTheAnswerIsKept",  // the request ends after it
         [](TqvtHTTP2_HPACK& p) {
             return Cat({Preface(), H2Frame(4, 0, 0, SettingsEntry(4, 30)),
                         H2Frame(1, 4, 1, H2Block(p, H2Post("/u"))), H2Frame(8, 0, 1, Be32(70)),
                         H2Frame(0, 1, 1, "x")});
         },
         {"SETTINGS s=0 f=1", "REQUEST s=1 /u body=1 push=0", "HEADERS s=1 f=4",
          "DATA s=1 f=1 len=100"}},
    };
}

TEST(TqvtHTTP2_ServerSession, ConnectionsFedWholeAndByteByByte) {
    for (const TSessionCase& row : Cases()) {
        for (const bool oneAtATime : {false, true}) {
            SCOPED_TRACE(std::string(row.Name) + (oneAtATime ? " byte by byte" : " whole"));
            TqvtHTTP2_HPACK peer;
            const std::string bytes = row.Bytes(peer);
            TSessionRun run;
            run.Feed(bytes, oneAtATime);
            if (row.Then) run.Feed(row.Then(peer), oneAtATime);
            // Fed whole, a step's answers leave after its requests; byte by
            // byte, the SETTINGS ACK leaves before the request has come.
            EXPECT_EQ(Frames(run.Log), Frames(row.Log));
            EXPECT_EQ(Frames(run.Log, true), Frames(row.Log, true));
            EXPECT_EQ(run.Disconnected, row.Disconnected);
            EXPECT_EQ(run.Session.Closed(), row.Disconnected);
        }
    }
}

/// Requests for "/n" on streams 1, 3, 5, ..., each followed by RST_STREAM
/// CANCEL when `reset`.
std::string Requests(TqvtHTTP2_HPACK& peer, std::uint32_t first, std::uint32_t count, bool reset) {
    std::string bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t stream = first + 2 * i;
        bytes += H2Frame(1, 5, stream, H2Block(peer, H2Get("/n")));
        if (reset) bytes += H2Frame(3, 0, stream, Be32(h2erCANCEL));
    }
    return bytes;
}

std::size_t CountPrefix(const std::vector<std::string>& log, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

// Requests reset in the delivery that opened them are never answered; a
// peer that goes on resetting far more streams than it lets finish gets
// GOAWAY ENHANCE_YOUR_CALM and the session ends, without answering any.
TEST(TqvtHTTP2_ServerSession, RapidResetsAreNeverAnsweredAndEndTheConnection) {
    TqvtHTTP2_HPACK peer;
    TSessionRun run;
    run.Feed(Cat({Preface(), H2Frame(4, 0, 0, "")}), false);
    run.Feed(Requests(peer, 1, 150, true), false);
    EXPECT_EQ(CountPrefix(run.Log, "REQUEST"), 0U);
    EXPECT_FALSE(run.Session.Closed());
    run.Feed(Requests(peer, 301, 100, true), false);
    EXPECT_EQ(CountPrefix(run.Log, "REQUEST"), 0U);
    EXPECT_EQ(CountPrefix(run.Log, "HEADERS"), 0U);
    EXPECT_TRUE(run.Session.Closed());
    ASSERT_GE(run.Log.size(), 2U);
    EXPECT_EQ(run.Log[run.Log.size() - 2].substr(0, 8), "GOAWAY s");
    EXPECT_TRUE(run.Log[run.Log.size() - 2].ends_with(" code=11")) << run.Log[run.Log.size() - 2];
    EXPECT_EQ(run.Log.back(), "DISCONNECT");
}

// Resets count against answers that finish: a peer resetting streams whose
// answers it already has is not cut off; one resetting answers that wait
// for its window is, once it has reset far more than it let finish.
TEST(TqvtHTTP2_ServerSession, EarlyResetsCountAgainstFinishedAnswers) {
    struct TRow {
        const char* Name;
        std::uint32_t Window;  // the peer's SETTINGS_INITIAL_WINDOW_SIZE
        std::uint32_t Pairs;
        bool Ends;
    };
    for (const TRow& row : {TRow{"Finished", 65535, 400, false}, TRow{"Waiting", 0, 400, true},
                            TRow{"WaitingWithinTheAllowance", 0, 150, false}}) {
        SCOPED_TRACE(row.Name);
        TqvtHTTP2_HPACK peer;
        TSessionRun run;
        run.Feed(Cat({Preface(), H2Frame(4, 0, 0, SettingsEntry(4, row.Window))}), false);
        for (std::uint32_t i = 0; i < row.Pairs && !run.Session.Closed(); ++i) {
            const std::uint32_t stream = 1 + 2 * i;
            run.Feed(H2Frame(1, 5, stream, H2Block(peer, H2Get("/n"))), false);
            run.Feed(H2Frame(3, 0, stream, Be32(h2erCANCEL)), false);
        }
        EXPECT_EQ(run.Session.Closed(), row.Ends);
        EXPECT_EQ(CountPrefix(run.Log, "GOAWAY") == 1, row.Ends);
        if (row.Ends) {
            EXPECT_EQ(CountPrefix(run.Log, "REQUEST"), TqvtHTTP2_ServerSession::MaxEarlyResets + 1);
        }
        EXPECT_EQ(run.Session.GetHTTP2FrameWrite().WriteDataFrames().Count(), 0U);
    }
}

TEST(TqvtHTTP2_ServerSession, RequestStaysReadableAfterItsResponse) {
    TSessionRun run(false);
    std::vector<std::string> seen;
    run.Session.SetOnHTTP2Request([&](TqvtHTTP2_ServerSession& session,
                                      const std::vector<std::string>& headers,
                                      std::string_view body, std::uint32_t stream, std::uint32_t) {
        session.DoHTTP2WriteStatus(204, stream);
        seen.push_back(headers.at(2) + " " + std::string(body));
    });
    TqvtHTTP2_HPACK peer;
    run.Feed(Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(1, 4, 1, H2Block(peer, H2Post("/b"))),
                  H2Frame(0, 1, 1, "body")}),
             false);
    EXPECT_EQ(seen, (std::vector<std::string>{":path=/b body"}));
    EXPECT_EQ(run.Session.GetHTTP2FrameRead().ReadStreamFrameCount(), 0U);
}

TEST(TqvtHTTP2_ServerSession, StartWritesOnlyChangedSettings) {
    TSessionRun run;
    run.Session.GetHTTP2FrameWrite().Frame_Settings().MaxConcurrentStreams = 100;
    run.Session.DoHTTP2Start();
    ASSERT_EQ(run.Log, (std::vector<std::string>{"SETTINGS s=0 f=0"}));
    EXPECT_EQ(run.Session.GetHTTP2FrameRead().MaxConcurrentStreams(), 100U);
}

// Our SETTINGS name the limits the session enforces even when the options
// leave them open: the concurrent streams and the decoded header list.
TEST(TqvtHTTP2_ServerSession, StartAdvertisesTheLimitsItEnforces) {
    struct TRow {
        std::uint32_t Streams;
        std::uint32_t ListSize;
        std::uint32_t SentStreams;
        std::uint32_t SentListSize;
    };
    const std::uint32_t bound = TqvtHTTP2_StreamResponses::DefaultMaxStreams;
    const std::uint32_t cap = TqvtHTTP2_Frame::DefaultMaxHeaderListSize;
    for (const TRow& row : {TRow{H2NoLimit, H2NoLimit, bound, cap}, TRow{10, 4096, 10, 4096}}) {
        TqvtHTTP2_ServerSession session;
        std::string written;
        session.OnWriteBytes = [&](std::string_view bytes) { written.append(bytes); };
        TqvtHTTP2_Frame_Settings& ours = session.GetHTTP2FrameWrite().Frame_Settings();
        ours.MaxConcurrentStreams = row.Streams;
        ours.MaxHeaderListSize = row.ListSize;
        session.DoHTTP2Start();
        const std::vector<TH2WireFrame> frames = H2CutFrames(written);
        ASSERT_EQ(frames.size(), 1U);
        EXPECT_EQ(frames[0].Payload,
                  SettingsEntry(3, row.SentStreams) + SettingsEntry(6, row.SentListSize));
        EXPECT_EQ(session.GetHTTP2FrameRead().MaxConcurrentStreams(), row.SentStreams);
        EXPECT_EQ(session.GetHTTP2FrameRead().HPACK().MaxHeaderListSize(), row.SentListSize);
    }
}

TEST(TqvtHTTP2_ServerSession, StreamsOverTheLimitAreRefusedAndOthersGoOn) {
    TSessionRun run(false);
    run.Session.GetHTTP2FrameWrite().Frame_Settings().MaxConcurrentStreams = 1;
    run.Session.DoHTTP2Start();
    TqvtHTTP2_HPACK peer;
    run.Feed(Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(1, 5, 1, H2Block(peer, H2Get("/1"))),
                  H2Frame(1, 5, 3, H2Block(peer, H2Get("/3")))}),
             false);
    run.Session.DoHTTP2WriteStatus(404, 1);
    run.Feed(H2Frame(1, 5, 5, H2Block(peer, H2Get("/5"))), false);
    EXPECT_EQ(run.Log,
              (std::vector<std::string>{"SETTINGS s=0 f=0", "REQUEST s=1 /1 body=0 push=0",
                                        "SETTINGS s=0 f=1", "RST_STREAM s=3 f=0 code=7",
                                        "HEADERS s=1 f=5", "REQUEST s=5 /5 body=0 push=0"}));
    EXPECT_FALSE(run.Session.Closed());
}

TEST(TqvtHTTP2_ServerSession, DataPastAStreamWindowResetsThatStreamOnly) {
    TSessionRun run(false);
    run.Session.GetHTTP2FrameWrite().Frame_Settings().InitialWindowSize = 100;
    run.Session.DoHTTP2Start();
    TqvtHTTP2_HPACK peer;
    run.Feed(Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(1, 4, 1, H2Block(peer, H2Post("/x"))),
                  H2Frame(0, 0, 1, std::string(101, 'x')), H2Frame(0, 1, 1, "late"),
                  H2Frame(6, 0, 0, "12345678")}),
             true);
    EXPECT_EQ(run.Log, (std::vector<std::string>{"SETTINGS s=0 f=0", "SETTINGS s=0 f=1",
                                                 "RST_STREAM s=1 f=0 code=3", "PING s=0 f=1"}));
    EXPECT_FALSE(run.Session.Closed());
}

// A promise goes on the open request stream with the next even stream; the
// peer's WINDOW_UPDATE and RST_STREAM on the promised stream are taken; no
// promise is made on a stream already answered, nor once the peer has
// switched pushes off.
TEST(TqvtHTTP2_ServerSession, PushPromisesFollowThePeerAndTheRequestStream) {
    TSessionRun run(false);
    TqvtHTTP2_HPACK peer;
    run.Feed(Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(1, 5, 1, H2Block(peer, H2Get("/p")))}),
             false);
    EXPECT_EQ(run.Session.DoHTTP2PushPromise("/s.js", "h:1", 1), 2U);
    run.Feed(Cat({H2Frame(8, 0, 2, Be32(100)), H2Frame(3, 0, 2, Be32(8))}), false);
    EXPECT_EQ(run.Session.DoHTTP2PushPromise("/t.js", "h:1", 1), 4U);
    run.Session.DoHTTP2WriteRedirect("/elsewhere", 1);
    EXPECT_EQ(run.Session.DoHTTP2PushPromise("/u.js", "h:1", 1), 0U);
    run.Feed(
        Cat({H2Frame(4, 0, 0, SettingsEntry(2, 0)), H2Frame(1, 5, 3, H2Block(peer, H2Get("/q")))}),
        false);
    EXPECT_FALSE(run.Session.PeerEnablePush());
    EXPECT_EQ(run.Session.DoHTTP2PushPromise("/s.js", "h:1", 3), 0U);
    run.Session.DoHTTP2Ping({1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(run.Log, (std::vector<std::string>{"REQUEST s=1 /p body=0 push=0", "SETTINGS s=0 f=1",
                                                 "PUSH_PROMISE s=1 f=4", "PUSH_PROMISE s=1 f=4",
                                                 "HEADERS s=1 f=5", "REQUEST s=3 /q body=0 push=0",
                                                 "SETTINGS s=0 f=1", "PING s=0 f=0"}));
    EXPECT_FALSE(run.Session.Closed());
}

// The answers to every request of one delivery leave in one write, also
// those of promised requests served after it; a connection error writes what
// the step held, then its GOAWAY, before the session disconnects; answers
// larger than a batch leave in several writes, in order.
TEST(TqvtHTTP2_ServerSession, AnswersOfADeliveryLeaveTogether) {
    TqvtHTTP2_HPACK peer;
    TSessionRun run;
    run.Feed(Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(1, 5, 1, H2Block(peer, H2Get("/1"))),
                  H2Frame(1, 5, 3, H2Block(peer, H2Get("/3"))),
                  H2Frame(1, 5, 5, H2Block(peer, H2Get("/5")))}),
             false);
    EXPECT_EQ(run.Writes, 1U);
    EXPECT_EQ(Frames(run.Log),
              (std::vector<std::string>{
                  "SETTINGS s=0 f=1", "HEADERS s=1 f=4", "DATA s=1 f=1 len=100", "HEADERS s=3 f=4",
                  "DATA s=3 f=1 len=100", "HEADERS s=5 f=4", "DATA s=5 f=1 len=100"}));

    run.Log.clear();
    run.Writes = 0;
    // Stream 7 is answered, then an even stream ends the connection.
    run.Feed(Cat({H2Frame(1, 5, 7, H2Block(peer, H2Get("/7"))), H2Frame(8, 0, 2, Be32(100))}),
             false);
    EXPECT_EQ(run.Writes, 1U);
    EXPECT_EQ(run.Log, (std::vector<std::string>{"REQUEST s=7 /7 body=0 push=0", "HEADERS s=7 f=4",
                                                 "DATA s=7 f=1 len=100",
                                                 "GOAWAY s=0 f=0 last=7 code=1", "DISCONNECT"}));

    TSessionRun large(false);
    const std::string body(3 * TqvtHTTP2_ServerSession::MaxWriteBatch, 'b');
    large.Session.SetOnHTTP2Request(
        [&](TqvtHTTP2_ServerSession& session, const std::vector<std::string>&, std::string_view,
            std::uint32_t stream,
            std::uint32_t) { session.DoHTTP2WriteResponseStream(body, "text/plain", stream); });
    TqvtHTTP2_HPACK largePeer;
    // Windows wide enough for the whole body at once.
    large.Feed(
        Cat({Preface(), H2Frame(4, 0, 0, SettingsEntry(4, 1U << 20)),
             H2Frame(8, 0, 0, Be32(1U << 20)), H2Frame(1, 5, 1, H2Block(largePeer, H2Get("/l")))}),
        false);
    EXPECT_GT(large.Writes, 1U);
    EXPECT_TRUE(large.Output.empty());  // every write ended on a whole frame
    std::size_t bodyBytes = 0;
    for (const std::string& line : large.Log) {
        if (line.starts_with("DATA")) bodyBytes += std::stoul(line.substr(line.find("len=") + 4));
    }
    EXPECT_EQ(bodyBytes, body.size());
    EXPECT_EQ(Frames(large.Log).back().substr(0, 12), "DATA s=1 f=1");
}

// A frame another thread writes during a read step leaves at once, after
// what the step held so far; the rest of the step still leaves together.
TEST(TqvtHTTP2_ServerSession, AnotherThreadsFrameDoesNotWaitForTheStep) {
    TSessionRun run(false);
    std::vector<std::string> seenByHandler;
    run.Session.SetOnHTTP2Request([&](TqvtHTTP2_ServerSession& session,
                                      const std::vector<std::string>&, std::string_view,
                                      std::uint32_t stream, std::uint32_t) {
        session.DoHTTP2WriteStatus(204, stream);
        if (stream != 1) return;
        std::thread([&session] { session.DoHTTP2Ping({1, 2, 3, 4, 5, 6, 7, 8}); }).join();
        seenByHandler = run.Log;
    });
    TqvtHTTP2_HPACK peer;
    run.Feed(Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(1, 5, 1, H2Block(peer, H2Get("/1"))),
                  H2Frame(1, 5, 3, H2Block(peer, H2Get("/3")))}),
             false);
    EXPECT_EQ(seenByHandler,
              (std::vector<std::string>{"SETTINGS s=0 f=1", "HEADERS s=1 f=5", "PING s=0 f=0"}));
    // What was held, the ping, then the rest of the step.
    EXPECT_EQ(run.Writes, 3U);
    EXPECT_EQ(Frames(run.Log), (std::vector<std::string>{"SETTINGS s=0 f=1", "HEADERS s=1 f=5",
                                                         "PING s=0 f=0", "HEADERS s=3 f=5"}));
}

// A handler that fails ends the step with its exception, and the answers
// the step wrote before still leave.
TEST(TqvtHTTP2_ServerSession, AnswersBeforeAFailingHandlerStillLeave) {
    TSessionRun run(false);
    run.Session.SetOnHTTP2Request([](TqvtHTTP2_ServerSession& session,
                                     const std::vector<std::string>&, std::string_view,
                                     std::uint32_t stream, std::uint32_t) {
        if (stream == 3) throw std::runtime_error("handler failed");
        session.DoHTTP2WriteStatus(204, stream);
    });
    TqvtHTTP2_HPACK peer;
    EXPECT_THROW(
        run.Feed(Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(1, 5, 1, H2Block(peer, H2Get("/1"))),
                      H2Frame(1, 5, 3, H2Block(peer, H2Get("/3")))}),
                 false),
        std::runtime_error);
    EXPECT_EQ(run.Log, (std::vector<std::string>{"SETTINGS s=0 f=1", "HEADERS s=1 f=5"}));
}

// An even stream that was never promised stays a connection error.
TEST(TqvtHTTP2_ServerSession, WindowUpdateOnAnUnpromisedEvenStreamEndsTheConnection) {
    TSessionRun run(false);
    run.Feed(Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(8, 0, 2, Be32(100))}), false);
    EXPECT_EQ(run.Log, (std::vector<std::string>{"SETTINGS s=0 f=1", "GOAWAY s=0 f=0 last=0 code=1",
                                                 "DISCONNECT"}));
    EXPECT_TRUE(run.Session.Closed());
}

}  // namespace
}  // namespace qvt

namespace qvt {
namespace {

using namespace qvt::test;

/// The frames a response writes on a session whose peer asked for "/p" on
/// stream 1, cut and described; HEADERS blocks are decoded.
struct TResponseRun {
    TSessionRun Run{false};
    TqvtHTTP2_HPACK Peer;
    TqvtHTTP2_HPACK Decoder;
    std::vector<std::string> Headers;

    TResponseRun() {
        Run.Session.OnWriteBytes = [this](std::string_view bytes) {
            Run.Output.append(bytes);
            for (const TH2WireFrame& frame : H2CutFrames(Run.Output)) {
                std::string line = H2Describe(frame);
                if (frame.Type == h2ftDATA) line += " " + frame.Payload;
                Run.Log.push_back(line);
                // Promises share the encoder's context: their blocks are
                // decoded too, after the promised stream.
                const std::span bytes(reinterpret_cast<const std::uint8_t*>(frame.Payload.data()),
                                      frame.Payload.size());
                if (frame.Type == h2ftHEADERS) Decoder.Decode(bytes, 0, bytes.size(), Headers);
                if (frame.Type == h2ftPUSH_PROMISE) {
                    std::vector<std::string> promised;
                    Decoder.Decode(bytes, 4, bytes.size(), promised);
                }
            }
        };
        Run.Feed(
            Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(1, 5, 1, H2Block(Peer, H2Get("/p")))}),
            false);
        Run.Log.clear();
        Headers.clear();
    }
};

// A whole response: HEADERS on the push stream when there is one, else on
// the request stream, END_STREAM on them when there is no body; the
// promises between HEADERS and DATA; the server line last.
TEST(TqvtHTTP2_ServerSession, WriteResponseOnItsStreamWithItsPromises) {
    struct TCase {
        const char* Name;
        TqvtHTTP2ResponseInfo Response;
        bool OnPushStream;
        std::vector<std::string> Log;
        std::vector<std::string> Headers;
    };
    TqvtHTTP2ResponseInfo plain;
    plain.RawHeaders = {"content-type: text/plain", "x-a: 1"};
    plain.ContentText = "body";
    TqvtHTTP2ResponseInfo empty;
    empty.ResponseNo = 204;
    TqvtHTTP2ResponseInfo pushing = plain;
    pushing.PushPaths = {"/a.js", "/b.js"};
    pushing.Authority = "h:1";
    const std::vector<TCase> cases = {
        {"body",
         plain,
         false,
         {"HEADERS s=1 f=4", "DATA s=1 f=1 len=4 body"},
         {":status=200", "content-type=text/plain", "x-a=1", "server=Teslowen 4.4.6"}},
        {"no body", empty, false, {"HEADERS s=1 f=5"}, {":status=204", "server=Teslowen 4.4.6"}},
        {"promises",
         pushing,
         false,
         {"HEADERS s=1 f=4", "PUSH_PROMISE s=1 f=4", "PUSH_PROMISE s=1 f=4",
          "DATA s=1 f=1 len=4 body"},
         {":status=200", "content-type=text/plain", "x-a=1", "server=Teslowen 4.4.6"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TResponseRun run;
        run.Run.Session.DoHTTP2WriteResponse(c.Response, 1, 0);
        EXPECT_EQ(run.Run.Log, c.Log);
        EXPECT_EQ(run.Headers, c.Headers);
        EXPECT_EQ(run.Run.Session.PushPromisePendingCount(), c.Response.PushPaths.size());
        // The stream is over on our side: nothing more can be promised on it.
        EXPECT_EQ(run.Run.Session.DoHTTP2PushPromise("/late.js", "h:1", 1), 0U);
    }
}

// A body larger than the peer's windows: what they allow leaves at once
// with the HEADERS, the rest waits for the peer's WINDOW_UPDATEs and ends
// the stream; the bytes arrive whole and in order.
TEST(TqvtHTTP2_ServerSession, ResponseBodyBeyondTheWindowsWaitsForThem) {
    TResponseRun run;
    std::string body(100000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    run.Run.Session.DoHTTP2WriteResponseStream(body, "text/plain", 1);
    const auto data = [&run] {
        std::vector<std::string> frames;
        std::string bytes;
        for (const std::string& line : run.Run.Log) {
            if (!line.starts_with("DATA")) continue;
            const std::size_t space = line.find(' ', line.find("len="));
            frames.push_back(line.substr(0, space));
            if (space != std::string::npos) bytes += line.substr(space + 1);
        }
        run.Run.Log.clear();
        return std::make_pair(frames, bytes);
    };
    const auto [first, firstBytes] = data();
    EXPECT_EQ(first,
              (std::vector<std::string>{"DATA s=1 f=0 len=16384", "DATA s=1 f=0 len=16384",
                                        "DATA s=1 f=0 len=16384", "DATA s=1 f=0 len=16383"}));
    run.Run.Feed(H2Frame(h2ftWINDOW_UPDATE, 0, 0, Be32(100000)), false);
    EXPECT_TRUE(run.Run.Log.empty());
    run.Run.Feed(H2Frame(h2ftWINDOW_UPDATE, 0, 1, Be32(100000)), false);
    const auto [rest, restBytes] = data();
    EXPECT_EQ(rest, (std::vector<std::string>{"DATA s=1 f=0 len=16384", "DATA s=1 f=0 len=16384",
                                              "DATA s=1 f=1 len=1697"}));
    EXPECT_EQ(firstBytes + restBytes, body);
    EXPECT_FALSE(run.Run.Session.GetHTTP2FrameWrite().WriteDataFrames().StreamWindowSize(1));
}

// A promised request is served after the read step, in the order promised,
// as a GET of its path on its own stream with request stream 0; one the peer
// has reset in between is not; each is served once, also when its handler
// promises more.
TEST(TqvtHTTP2_ServerSession, PromisedRequestsAreServedAfterTheReadStep) {
    TResponseRun run;
    std::vector<std::string> served;
    run.Run.Session.SetOnHTTP2Request(
        [&](TqvtHTTP2_ServerSession& session, const std::vector<std::string>& headers,
            std::string_view body, std::uint32_t request, std::uint32_t push) {
            served.push_back(
                headers.at(0) + " " + headers.at(1) + " body=" + std::to_string(body.size()) +
                " request=" + std::to_string(request) + " push=" + std::to_string(push));
            // Serving a promised request may read no further than its own answer.
            session.DoAfterReadData();
            session.DoHTTP2WriteStatus(200, push);
        });
    TqvtHTTP2ResponseInfo page;
    page.ContentText = "page";
    page.PushPaths = {"/a.js", "/b.js", "/c.js"};
    run.Run.Session.DoHTTP2WriteResponse(page, 1, 0);
    EXPECT_TRUE(served.empty());
    // The peer resets the second promise before the step ends.
    run.Run.Feed(H2Frame(h2ftRST_STREAM, 0, 4, Be32(h2erCANCEL)), false);
    run.Run.Session.DoAfterReadData();
    run.Run.Session.DoAfterReadData();
    EXPECT_EQ(served,
              (std::vector<std::string>{":method=GET :path=/a.js body=0 request=0 push=2",
                                        ":method=GET :path=/c.js body=0 request=0 push=6"}));
    EXPECT_EQ(run.Run.Session.PushPromisePendingCount(), 0U);
}

// A GOAWAY from the peer ends nothing on our side: the streams it left
// open are still answered, and a PING still is.
TEST(TqvtHTTP2_ServerSession, PeerGoAwayLeavesTheConnectionOpen) {
    TResponseRun run;
    run.Run.Feed(Cat({H2Frame(h2ftGOAWAY, 0, 0, Be32(0) + Be32(h2erNO_ERROR)),
                      H2Frame(h2ftPING, 0, 0, "12345678")}),
                 true);
    run.Run.Session.DoHTTP2WriteStatus(404, 1);
    EXPECT_EQ(run.Run.Log, (std::vector<std::string>{"PING s=0 f=1", "HEADERS s=1 f=5"}));
    EXPECT_FALSE(run.Run.Session.Closed());
    EXPECT_FALSE(run.Run.Disconnected);
}

}  // namespace
}  // namespace qvt
