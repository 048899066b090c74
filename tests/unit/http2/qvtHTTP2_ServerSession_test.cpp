// The server side of an HTTP/2 connection on bytes: the peer's bytes go in
// (whole and one at a time), and the frames written back are checked one by
// one, with the request events in between.
#include "http2/qvtHTTP2_ServerSession.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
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
struct TSessionRun {
    TqvtHTTP2_ServerSession Session;
    std::vector<std::string> Log;
    std::string Output;
    bool Disconnected = false;

    explicit TSessionRun(bool answer = true) {
        Session.OnWriteBytes = [this](std::string_view bytes) {
            Output.append(bytes);
            for (const TH2WireFrame& frame : H2CutFrames(Output)) {
                Log.push_back(H2Describe(frame));
            }
        };
        Session.OnDisconnect = [this] { Disconnected = true; };
        Session.OnHTTP2Request = [this, answer](TqvtHTTP2_ServerSession& session,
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
        };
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

struct TSessionCase {
    const char* Name;
    std::function<std::string(TqvtHTTP2_HPACK& peer)> Bytes;
    std::vector<std::string> Log;
    bool Disconnected = false;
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
                         H2Frame(1, 5, 1, H2Block(p, H2Get("/w"))),
                         H2Frame(4, 0, 0, SettingsEntry(4, 60))});
         },
         {"SETTINGS s=0 f=1", "REQUEST s=1 /w body=0 push=0", "HEADERS s=1 f=4", "SETTINGS s=0 f=1",
          "DATA s=1 f=0 len=60"}},
        {"PeerResetDropsTheRestOfTheResponse",
         [](TqvtHTTP2_HPACK& p) {
             return Cat({Preface(), H2Frame(4, 0, 0, SettingsEntry(4, 30)),
                         H2Frame(1, 5, 1, H2Block(p, H2Get("/r"))), H2Frame(3, 0, 1, Be32(8)),
                         H2Frame(8, 0, 1, Be32(1000)), H2Frame(6, 0, 0, "12345678")});
         },
         {"SETTINGS s=0 f=1", "REQUEST s=1 /r body=0 push=0", "HEADERS s=1 f=4",
          "DATA s=1 f=0 len=30", "PING s=0 f=1"}},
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
            EXPECT_EQ(run.Log, row.Log);
            EXPECT_EQ(run.Disconnected, row.Disconnected);
            EXPECT_EQ(run.Session.Closed(), row.Disconnected);
        }
    }
}

TEST(TqvtHTTP2_ServerSession, RequestStaysReadableAfterItsResponse) {
    TSessionRun run(false);
    std::vector<std::string> seen;
    run.Session.OnHTTP2Request = [&](TqvtHTTP2_ServerSession& session,
                                     const std::vector<std::string>& headers, std::string_view body,
                                     std::uint32_t stream, std::uint32_t) {
        session.DoHTTP2WriteStatus(204, stream);
        seen.push_back(headers.at(2) + " " + std::string(body));
    };
    TqvtHTTP2_HPACK peer;
    run.Feed(Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(1, 4, 1, H2Block(peer, H2Post("/b"))),
                  H2Frame(0, 1, 1, "body")}),
             false);
    EXPECT_EQ(seen, (std::vector<std::string>{":path=/b body"}));
    EXPECT_EQ(run.Session.HTTP2FrameRead().ReadStreamFrameCount(), 0U);
}

TEST(TqvtHTTP2_ServerSession, StartWritesOnlyChangedSettings) {
    TSessionRun run;
    run.Session.HTTP2FrameWrite().Frame_Settings().MaxConcurrentStreams = 100;
    run.Session.DoHTTP2Start();
    ASSERT_EQ(run.Log, (std::vector<std::string>{"SETTINGS s=0 f=0"}));
    EXPECT_EQ(run.Session.HTTP2FrameRead().MaxConcurrentStreams(), 100U);
}

TEST(TqvtHTTP2_ServerSession, StreamsOverTheLimitAreRefusedAndOthersGoOn) {
    TSessionRun run(false);
    run.Session.HTTP2FrameWrite().Frame_Settings().MaxConcurrentStreams = 1;
    run.Session.DoHTTP2Start();
    TqvtHTTP2_HPACK peer;
    run.Feed(Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(1, 5, 1, H2Block(peer, H2Get("/1"))),
                  H2Frame(1, 5, 3, H2Block(peer, H2Get("/3")))}),
             false);
    run.Session.DoHTTP2WriteStatus(404, 1);
    run.Feed(H2Frame(1, 5, 5, H2Block(peer, H2Get("/5"))), false);
    EXPECT_EQ(run.Log,
              (std::vector<std::string>{"SETTINGS s=0 f=0", "SETTINGS s=0 f=1",
                                        "REQUEST s=1 /1 body=0 push=0", "RST_STREAM s=3 f=0 code=7",
                                        "HEADERS s=1 f=5", "REQUEST s=5 /5 body=0 push=0"}));
    EXPECT_FALSE(run.Session.Closed());
}

TEST(TqvtHTTP2_ServerSession, DataPastAStreamWindowResetsThatStreamOnly) {
    TSessionRun run(false);
    run.Session.HTTP2FrameWrite().Frame_Settings().InitialWindowSize = 100;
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
    EXPECT_EQ(run.Log, (std::vector<std::string>{"SETTINGS s=0 f=1", "REQUEST s=1 /p body=0 push=0",
                                                 "PUSH_PROMISE s=1 f=4", "PUSH_PROMISE s=1 f=4",
                                                 "HEADERS s=1 f=5", "SETTINGS s=0 f=1",
                                                 "REQUEST s=3 /q body=0 push=0", "PING s=0 f=0"}));
    EXPECT_FALSE(run.Session.Closed());
}

// An even stream that was never promised stays a connection error.
TEST(TqvtHTTP2_ServerSession, WindowUpdateOnAnUnpromisedEvenStreamEndsTheConnection) {
    TSessionRun run(false);
    run.Feed(Cat({Preface(), H2Frame(4, 0, 0, ""), H2Frame(8, 0, 2, Be32(100))}), false);
    EXPECT_EQ(run.Log,
              (std::vector<std::string>{"SETTINGS s=0 f=1", "GOAWAY s=0 f=0 last=0 code=1"}));
    EXPECT_TRUE(run.Session.Closed());
}

}  // namespace
}  // namespace qvt
