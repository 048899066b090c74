/*
 * Drives a server-side connection over a loopback socket and checks the events it raises and the
 * bytes it puts on the wire. For reading, a test usually builds frames by hand, lets the peer send
 * them, calls ReadData on the test thread and compares the recorded events. For writing, it
 * compares what the peer receives with literal bytes, parsed frames or the output of a separate
 * frame writer. Closing, pings, compression, buffer release and the other transports use the same
 * socket pair. Where more data flows than the socket buffers hold, one direction runs on a second
 * thread, since a single thread would block.
 */
#include "core/qvtWebSocket_Classes_Indy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_Extensions.h"
#include "core/codec/qvtWebSocket_FrameWriter.h"
#include "core/codec/qvtWebSocket_MessageReader.h"
#include "core/qvtWebSocket_QueuePings.h"
#include "support/CountingKeys.h"
#include "support/Hex.h"
#include "support/WaitUntil.h"
#include "support/WireFrames.h"
#include "unit/net/NetLoopback.h"

namespace qvt {
namespace {

using test::Hex;
using test::ToHex;
using test::WireFrame;

// A fixed key makes the peer's frames repeatable. Payload byte i goes out as its value XOR key
// byte i % 4.
constexpr test::TWireKey PeerKey{0x37, 0xfa, 0x21, 0x3d};
constexpr std::int32_t LongWait = 30000;  // ms; only reached when a test fails

/// A masked frame, as a client sends it.
std::string ClientFrame(std::uint8_t first, std::string_view payload) {
    // The first byte carries FIN, the RSV bits and the opcode: 0x81 is a whole text message, 0x01
    // opens a fragmented one, 0x80 ends it, and 0xc1 is 0x81 with RSV1 set.
    return WireFrame(first, payload, PeerKey);
}

/// The engine with a handshake that only counts its calls (and completes
/// when told to).
class TTestConnection : public TqvtWSConnection_Indy {
public:
    std::atomic<int> Handshakes{0};
    // When set, the first ReadData on a disabled connection enables it, so the next ReadData goes
    // on to read frames.
    bool EnableOnHandshake = false;

    using TqvtWSConnection_Base_Indy::SetMaskGenerator;

protected:
    void DoHandshake() override {
        ++Handshakes;
        if (EnableOnHandshake) SetEnabled(true);
    }
    std::string GetURL() override { return "/"; }
};

/// A server-side connection over a loopback socket; the peer plays the client.
struct TEnginePair {
    test::TLoopback Net;
    std::shared_ptr<TTestConnection> Conn = std::make_shared<TTestConnection>();
    std::mutex Lock;
    std::vector<std::string> Events;  // "T:<text>", "B:<bytes>", "F:<bytes>:<op>:<cont>"

    // The handlers are set after enabling, which loses nothing here: reading happens only when a
    // test calls ReadData.
    explicit TEnginePair(TwsTransport transport = trpRFC6455) {
        Conn->AssignTCPConnection(Net.Handler);
        Conn->SetTransport(transport);
        Conn->SetEnabled(true);
        Conn->OnMessage = [this](TqvtWSConnection*, const std::string& text) { Add("T:" + text); };
        Conn->OnBinary = [this](TqvtWSConnection*, const std::string& data) { Add("B:" + data); };
        Conn->OnFragmented = [this](TqvtWSConnection*, const std::string& data, TOpcode op,
                                    bool continuation) {
            // For example "F:ab:2:1" stands for the bytes "ab" of a binary message (opcode 2) with
            // more to come; a final 0 marks the last fragment.
            Add("F:" + data + ":" + std::to_string(op) + ":" + (continuation ? "1" : "0"));
        };
    }

    void Add(std::string event) {
        std::lock_guard guard(Lock);
        Events.push_back(std::move(event));
    }
    std::vector<std::string> TakeEvents() {
        std::lock_guard guard(Lock);
        // Taking empties the list, so a second call shows only the events that came after the
        // first.
        return std::exchange(Events, {});
    }

    /// The peer sends `bytes`; once they are buffered the connection reads.
    void Receive(std::string_view bytes, bool maskRequired = true) {
        // Sending and reading happen on the same thread, so the bytes must fit the socket buffers.
        // Tests with larger input send from a thread of their own.
        Net.PeerSend(bytes);
        // Waiting for all the bytes lets a single ReadData see the whole input, which the tests
        // that count calls or events rely on. On failure the assertion leaves only this helper,
        // not the calling test.
        ASSERT_TRUE(Net.HandlerGather(bytes.size()));
        Conn->ReadData(maskRequired);
    }

    /// The bytes of one unmasked frame that the peer receives.
    std::string PeerReceiveFrame() {
        // The payload length decides how much to read next: up to 125 stands for itself, 126
        // announces two more length bytes and 127 announces eight. No mask key is expected,
        // because the connection plays the server.
        std::string frame = Net.PeerReceive(2);
        std::uint64_t length = static_cast<std::uint8_t>(frame[1]) & 0x7F;
        if (length >= 126) {
            const std::string extended = Net.PeerReceive(length == 126 ? 2 : 8);
            frame += extended;
            length = 0;
            // The extended length is big-endian: the bytes 75 30 give 0x75 * 256 + 0x30 = 30000.
            for (const char c : extended)
                length = (length << 8) | static_cast<std::uint8_t>(c);
        }
        return frame + Net.PeerReceive(static_cast<std::size_t>(length));
    }

    /// Everything the peer receives until the socket closes (bounded).
    std::string PeerReadToEnd() {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
        const int fd = Net.Peer.native_handle();
        char chunk[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            // The short poll lets the loop look at the deadline again even when the peer's socket
            // stays silent.
            if (::poll(&entry, 1, 100) <= 0) continue;
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            // Zero means an orderly close and a negative result an error such as a reset; both
            // count as the end. Whatever arrived before is returned.
            if (got <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(got));
        }
        ADD_FAILURE() << "the socket did not close";
        return out;
    }
};

// --- closing -------------------------------------------------------------------------

TEST(TqvtWSConnection_Indy, CloseSendsOneCloseFrameAndKeepsTheSocketOpen) {
    TEnginePair pair;
    pair.Conn->Close();
    // 0x88 is a final close frame, 02 its payload length, and 03 e8 the code 1000, which Close
    // uses when none is given.
    EXPECT_EQ(ToHex(pair.Net.PeerReceive(4)), "88 02 03 e8");
    EXPECT_TRUE(pair.Conn->Disconnected());
    EXPECT_FALSE(pair.Net.Handler->IsClosed());
    // RFC 6455 5.5.1: nothing follows the first close frame, not even another
    // close frame from a later close or disconnect.
    pair.Conn->Close(4000);
    // The disconnect closes the socket, which lets the read below reach its end. An empty result
    // shows that neither 4000 nor 1001 was sent.
    pair.Conn->Disconnect(1001);
    EXPECT_EQ(pair.PeerReadToEnd(), "");
}

// Only the RFC 6455 transport has a close frame. On the others the code passed to Close leaves no
// trace on the wire and the socket closes at once.
TEST(TqvtWSConnection_Indy, CloseOnOtherTransportsOnlyClosesTheSocket) {
    for (const TwsTransport transport : {trpSSE, trpTCP, trpHixie76, trpUndefined}) {
        SCOPED_TRACE(static_cast<int>(transport));
        TEnginePair pair(transport);
        pair.Conn->Close(1001);
        EXPECT_EQ(pair.PeerReadToEnd(), "");
        EXPECT_TRUE(pair.Net.Handler->IsClosed());
    }
}

// The disconnect runs once, whichever thread gets there first.
TEST(TqvtWSConnection_Indy, DisconnectRunsOnce) {
    TEnginePair pair;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value, so the threads ask for the distinct codes 4000 to 4003.
        threads.emplace_back([&pair, i] { pair.Conn->Disconnect(4000 + i); });
    }
    for (auto& thread : threads)
        thread.join();
    const std::string wire = pair.PeerReadToEnd();
    ASSERT_EQ(wire.size(), 4u) << ToHex(wire);
    // 4000 to 4003 are 0f a0 to 0f a3. The last byte depends on which thread won, so only the
    // first three are compared; the size check above proves that a single frame was sent.
    EXPECT_EQ(ToHex(wire.substr(0, 3)), "88 02 0f");
    pair.Conn->DoErrorDisconnect();
    pair.Conn->DoDisconnect("late", 1002);  // already ran: no exception either
}

TEST(TqvtWSConnection_Indy, DisconnectWithoutCleanDisconnectSendsNoCloseFrame) {
    TEnginePair pair;
    // Without this call the same disconnect would send a close frame first, as the test of
    // concurrent disconnects shows.
    pair.Conn->SetCleanDisconnect(false);
    pair.Conn->Disconnect(1001);
    EXPECT_EQ(pair.PeerReadToEnd(), "");
}

TEST(TqvtWSConnection_Indy, ErrorDisconnectClosesWithoutCloseFrameOnce) {
    TEnginePair pair;
    // The close frame is left out although CleanDisconnect has not been turned off.
    pair.Conn->DoErrorDisconnect();
    EXPECT_TRUE(pair.Conn->Disconnected());
    EXPECT_EQ(pair.PeerReadToEnd(), "");
    pair.Conn->Disconnect();  // the once-only disconnect already ran
}

TEST(TqvtWSConnection_Indy, PeerAddressStaysReadableAfterClose) {
    TEnginePair pair;
    // Read while the peer's socket is open. The peer's local port is the port the connection must
    // report as its remote one.
    const auto peerPort = static_cast<std::int32_t>(pair.Net.Peer.local_endpoint().port());
    pair.Conn->Disconnect();
    EXPECT_TRUE(pair.Net.Handler->IsClosed());
    EXPECT_FALSE(pair.Conn->Active());
    EXPECT_EQ(pair.Conn->IP(), "127.0.0.1");
    EXPECT_EQ(pair.Conn->Port(), peerPort);
    EXPECT_EQ(pair.Conn->LocalIP(), "127.0.0.1");
    EXPECT_EQ(pair.Conn->LocalPort(), pair.Net.ListenPort);
}

// The addresses read are those of the first socket bound: unbinding or
// binding another socket leaves them as they were.
TEST(TqvtWSConnection_Indy, AddressesStayTheFirstSocketsAfterUnbindAndRebind) {
    // Unlike the test above, the connection is not closed here: its socket is first taken away and
    // then replaced by that of a second pair.
    TEnginePair pair;
    const auto peerPort = static_cast<std::int32_t>(pair.Net.Peer.local_endpoint().port());
    pair.Conn->AssignTCPConnection(nullptr);
    EXPECT_EQ(pair.Conn->IP(), "127.0.0.1");
    EXPECT_EQ(pair.Conn->Port(), peerPort);
    EXPECT_EQ(pair.Conn->LocalPort(), pair.Net.ListenPort);
    TEnginePair other;
    pair.Conn->AssignTCPConnection(other.Net.Handler);
    EXPECT_EQ(pair.Conn->Port(), peerPort);
    EXPECT_EQ(pair.Conn->LocalIP(), "127.0.0.1");
    EXPECT_EQ(pair.Conn->LocalPort(), pair.Net.ListenPort);
}

// --- reading RFC 6455 -----------------------------------------------------------------

TEST(TqvtWSConnection_Indy, ReadDataRunsOnlyTheHandshakeBeforeEnabled) {
    TEnginePair pair;
    // The pair starts enabled, so this puts the connection back into the state before its
    // handshake.
    pair.Conn->SetEnabled(false);
    pair.Conn->EnableOnHandshake = true;
    const std::string frame = ClientFrame(0x81, "hi");
    pair.Receive(frame);
    EXPECT_EQ(pair.Conn->Handshakes.load(), 1);
    EXPECT_TRUE(pair.TakeEvents().empty());
    // The handshake pass took nothing from the input buffer, although it enabled the connection.
    // The frame that came with it is kept for the next pass.
    EXPECT_EQ(pair.Net.Handler->InputBuffer().Size(), frame.size());
    // No new bytes are sent: this pass reads the frame that was left in the buffer.
    pair.Conn->ReadData(true);
    EXPECT_EQ(pair.Conn->Handshakes.load(), 1);
    EXPECT_EQ(pair.TakeEvents(), (std::vector<std::string>{"T:hi"}));
    // Received bytes include the framing: a 2-byte header, a 4-byte key and 2 bytes of text make
    // 8.
    EXPECT_EQ(pair.Conn->RecBytes(), static_cast<std::int64_t>(frame.size()));
}

TEST(TqvtWSConnection_Indy, PingBetweenFragmentsIsAnsweredAndTheMessageArrivesWhole) {
    TEnginePair pair;
    // A text fragment without FIN, a ping, and the final continuation. A control frame may come
    // between fragments and must not disturb the text gathered so far.
    pair.Receive(ClientFrame(0x01, "Hel") + ClientFrame(0x89, "hi") + ClientFrame(0x80, "lo"));
    // The pong (0x8a) repeats the ping's payload "hi" and is unmasked, as a server's frames are.
    EXPECT_EQ(ToHex(pair.Net.PeerReceive(4)), "8a 02 68 69");
    EXPECT_EQ(pair.TakeEvents(), (std::vector<std::string>{"T:Hello"}));
    EXPECT_FALSE(pair.Conn->Disconnected());
}

// The modes differ in what a message of three fragments raises: the whole message only, each piece
// alone, or both. In the last case each fragment event carries everything gathered so far, so "ab"
// grows to "abc" and "abcd".
TEST(TqvtWSConnection_Indy, FragmentsAreDeliveredByMode) {
    const std::string wire =
        ClientFrame(0x02, "ab") + ClientFrame(0x00, "c") + ClientFrame(0x80, "d");
    // The expected opcode is 2 in the continuation events too, because it is the opcode of the
    // message and not the 0 found in the later frames.
    struct TCase {
        TwsFragmentedMessages Mode;
        std::vector<std::string> Events;
    };
    const TCase cases[] = {
        {frgOnlyBuffer, {"B:abcd"}},
        {frgOnlyFragmented, {"F:ab:2:1", "F:c:2:1", "F:d:2:0"}},
        {frgAll, {"F:ab:2:1", "F:abc:2:1", "F:abcd:2:0", "B:abcd"}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(static_cast<int>(row.Mode));
        TEnginePair pair;
        pair.Conn->SetFragmentedMessages(row.Mode);
        pair.Receive(wire);
        EXPECT_EQ(pair.TakeEvents(), row.Events);
    }
}

// Every protocol error answers with its close code (when CleanDisconnect),
// closes the socket and reports its text (when RaiseDisconnectExceptions).
TEST(TqvtWSConnection_Indy, ProtocolErrorsCloseWithTheirCode) {
    // The codes in the expected close frames are 03 ea for 1002 (protocol error), 03 ef for 1007
    // (invalid data) and 03 f1 for 1009 (too big).
    struct TCase {
        const char* Name;
        std::string Wire;
        std::string Close;  // the close frame written, hex
        const char* Message;
        // Rows that leave this out run with the option off, so two of them send the same bad text
        // once with it and once without.
        bool ValidateUTF8 = false;
    };
    // The ping row stops after its length field (fe is the mask bit plus 126, then 00 7e), so the
    // length alone must raise the error. The oversized frame announces 0x04000001 bytes, 64 MiB
    // plus one, and carries no payload. c0 af is an overlong encoding of "/", and ed a0 80 encodes
    // the surrogate U+D800, neither of which is valid UTF-8.
    const TCase cases[] = {
        {"unmasked frame", Hex("81 01 61"), "88 02 03 ea", MsgNotMasked},
        {"reserved opcode", ClientFrame(0x83, "x"), "88 02 03 ea", MsgInvalidOpCode},
        {"fragmented ping", ClientFrame(0x09, ""), "88 02 03 ea", MsgFragmentedControl},
        {"ping of 126 bytes", Hex("89 fe 00 7e"), "88 02 03 ea", MsgControlTooLong},
        {"RSV1 without extension", ClientFrame(0xc1, "x"), "88 02 03 ea", MsgInvalidRSV},
        {"close of one byte", ClientFrame(0x88, "\x03"), "88 02 03 ea", MsgInvalidCloseLength},
        {"close code 1005", ClientFrame(0x88, "\x03\xed"), "88 02 03 ea", MsgInvalidCloseCode},
        {"close code 999", ClientFrame(0x88, "\x03\xe7"), "88 02 03 ea", MsgInvalidCloseCode},
        // A length above the limit is refused before any payload is read.
        {"frame above the limit", Hex("82 ff 00 00 00 00 04 00 00 01 37 fa 21 3d"), "88 02 03 f1",
         MsgFrameTooBig},
        {"invalid UTF-8", ClientFrame(0x81, "\xc0\xaf"), "88 02 03 ef", MsgInvalidUTF8Message,
         true},
        // Text that is not UTF-8 fails the connection with the default options too.
        {"invalid UTF-8, default options", ClientFrame(0x81, "\xc0\xaf"), "88 02 03 ef",
         MsgInvalidUTF8Message},
        {"surrogate in a later fragment",
         ClientFrame(0x01, "ok") + ClientFrame(0x80, "\xed\xa0\x80"), "88 02 03 ef",
         MsgInvalidUTF8Message},
        {"close reason not UTF-8", ClientFrame(0x88, "\x03\xe8\xc0"), "88 02 03 ef",
         MsgInvalidUTF8Message},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TEnginePair pair;
        pair.Conn->SetValidateUTF8(row.ValidateUTF8);
        // The exception leaves through ReadData and Receive on this thread. ADD_FAILURE does not
        // throw, so the checks below still run when it is missing.
        try {
            pair.Receive(row.Wire);
            ADD_FAILURE() << "no exception";
        } catch (const TqvtWSException& e) {
            EXPECT_STREQ(e.what(), row.Message);
        }
        // Reading to the end and comparing everything proves that exactly one close frame was sent
        // before the socket closed.
        EXPECT_EQ(ToHex(pair.PeerReadToEnd()), row.Close);
        EXPECT_TRUE(pair.Conn->Disconnected());
        // No text may reach the handlers, not even the valid "ok" that precedes the surrogate
        // fragment.
        EXPECT_TRUE(pair.TakeEvents().empty());
    }
}

TEST(TqvtWSConnection_Indy, ProtocolErrorRaisesNothingWithoutRaiseDisconnectExceptions) {
    TEnginePair pair;
    // Only the exception goes away; the close code 1002 is still sent and the socket still closes.
    pair.Conn->SetRaiseDisconnectExceptions(false);
    pair.Receive(Hex("81 01 61"));
    EXPECT_EQ(ToHex(pair.PeerReadToEnd()), "88 02 03 ea");
}

// Regression: with CleanDisconnect off (the client's default) a peer's close
// frame went unanswered, and the peer waited for the closing handshake.
TEST(TqvtWSConnection_Indy, PeerCloseIsAnsweredAlsoWithoutCleanDisconnect) {
    TEnginePair pair;
    pair.Conn->SetCleanDisconnect(false);
    // The peer closes with 03 e9, code 1001. The answer carries 1000, while CloseCode keeps the
    // code received.
    pair.Receive(ClientFrame(0x88, "\x03\xe9"));
    EXPECT_EQ(ToHex(pair.PeerReadToEnd()), "88 02 03 e8");
    EXPECT_EQ(pair.Conn->CloseCode(), 1001);
}

// A valid close frame is answered with 1000 whatever its code; the code and
// reason are kept.
TEST(TqvtWSConnection_Indy, PeerCloseIsAnsweredWith1000) {
    struct TCase {
        const char* Name;
        std::string Payload;
        std::int32_t Code;
        std::string Reason;
    };
    // The literals are split because a hex escape takes in every hex digit that follows it: the
    // "b" of "bye" would become part of \xa0. 0f a0 is 4000. A close frame without a payload
    // leaves the code at 0.
    const TCase cases[] = {
        {"empty", "", 0, ""},
        {"1001", "\x03\xe9", 1001, ""},
        {"4000 with reason",
         "\x0f\xa0"
         "bye",
         4000, "bye"},
        {"1005 with reason is not checked",
         "\x03\xed"
         "x",
         1005, "x"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TEnginePair pair;
        // The text frame arrives together with the close frame, so it is already buffered when the
        // close is handled and must still be dropped.
        pair.Receive(ClientFrame(0x88, row.Payload) + ClientFrame(0x81, "after"));
        EXPECT_EQ(ToHex(pair.PeerReadToEnd()), "88 02 03 e8");
        EXPECT_EQ(pair.Conn->CloseCode(), row.Code);
        EXPECT_EQ(pair.Conn->CloseReason(), row.Reason);
        EXPECT_TRUE(pair.TakeEvents().empty());
    }
}

// What a handler throws passes through ReadData to the caller. The exception is not turned into a
// close at that moment; the next read is what ends the connection.
TEST(TqvtWSConnection_Indy, HandlerExceptionReachesTheReader) {
    TEnginePair pair;
    pair.Conn->OnMessage = [](TqvtWSConnection*, const std::string&) {
        throw std::runtime_error("handler");
    };
    EXPECT_THROW(pair.Receive(ClientFrame(0x81, "a")), std::runtime_error);
    // The reader no longer trusts its state: it stops the connection.
    pair.Receive(ClientFrame(0x81, "b"));
    EXPECT_TRUE(pair.Conn->Disconnected());
}

// --- pings -------------------------------------------------------------------------------

// A pong takes the oldest ping when it matches any; an unsolicited pong is
// ignored (RFC 6455 5.5.3) and does not end the connection.
TEST(TqvtWSConnection_Indy, PongsMatchTheSentPings) {
    TEnginePair pair;
    // The two pings leave as unmasked 3-byte frames, 89 01 followed by one letter, which makes the
    // 6 bytes read below.
    pair.Conn->Ping("a");
    pair.Conn->Ping("b");
    EXPECT_EQ(ToHex(pair.Net.PeerReceive(6)), "89 01 61 89 01 62");
    EXPECT_EQ(pair.Conn->PendingPings(), 2u);
    // A default-constructed time stands for "not set", so a different value shows that sending a
    // ping recorded one.
    EXPECT_NE(pair.Conn->FirstPing(), TqvtDateTime{});

    // This answers the second ping, yet the entry removed is the older "a". The entry "b" stays,
    // which is why another pong with "b" is accepted at the end of the test.
    pair.Receive(ClientFrame(0x8a, "b"));
    EXPECT_EQ(pair.Conn->Pong(), "b");
    EXPECT_EQ(pair.Conn->PendingPings(), 1u);
    EXPECT_NE(pair.Conn->LastPong(), TqvtDateTime{});

    // No sent ping had this payload, so neither the last pong nor the number of waiting pings
    // changes.
    pair.Receive(ClientFrame(0x8a, "zzz"));
    EXPECT_EQ(pair.Conn->Pong(), "b");
    EXPECT_EQ(pair.Conn->PendingPings(), 1u);
    EXPECT_FALSE(pair.Conn->Disconnected());

    pair.Receive(ClientFrame(0x8a, "b"));
    EXPECT_EQ(pair.Conn->PendingPings(), 0u);
}

// The ping list is shared by the writers and the reading thread.
TEST(TqvtWSConnection_Indy, PingsFromManyThreadsAreAllRecorded) {
    // Four threads send 25 pings each, so a lost update would leave fewer than 100 entries. Their
    // payloads are equal, but one pong removes only one entry.
    TEnginePair pair;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&pair] {
            for (int i = 0; i < 25; ++i)
                pair.Conn->Ping("p");
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(pair.Conn->PendingPings(), 100u);
    pair.Receive(ClientFrame(0x8a, "p"));
    EXPECT_EQ(pair.Conn->PendingPings(), 99u);
}

// A ping that cannot be sent leaves no entry behind, and a peer that never
// answers does not grow the list without end: the oldest pings go.
TEST(TqvtWSConnection_Indy, PingListKeepsOnlyPingsThatLeftAndStaysBounded) {
    TEnginePair pair;
    // A control frame carries at most 125 bytes of payload, so 126 is the smallest size that
    // fails.
    EXPECT_ANY_THROW(pair.Conn->Ping(std::string(126, 'p')));
    EXPECT_EQ(pair.Conn->PendingPings(), 0u);
    // Going 50 past the limit pushes out the payloads "0" to "49", while the newest payload, sent
    // - 1, must still be found.
    constexpr std::size_t sent = TqvtThreadListQueuePings::MaxPending + 50;
    for (std::size_t i = 0; i < sent; ++i)
        pair.Conn->Ping(std::to_string(i));
    EXPECT_EQ(pair.Conn->PendingPings(), TqvtThreadListQueuePings::MaxPending);
    // The newest ping is still there to be answered.
    pair.Receive(ClientFrame(0x8a, std::to_string(sent - 1)));
    EXPECT_EQ(pair.Conn->Pong(), std::to_string(sent - 1));
    // Answering the newest ping takes one entry off the list, just as answering an older one
    // would.
    EXPECT_EQ(pair.Conn->PendingPings(), TqvtThreadListQueuePings::MaxPending - 1);
    EXPECT_FALSE(pair.Conn->Disconnected());
}

// What the frame being read still owes, seen from the connection.
TEST(TqvtWSConnection_Indy, GetPayloadLengthFollowsTheFrameBeingRead) {
    TEnginePair pair;
    EXPECT_EQ(pair.Conn->GetPayloadLength(), 0u);
    const std::string frame = ClientFrame(0x81, "hello world");
    // The first 10 bytes hold the 2-byte header, the 4-byte key and 4 of the 11 text bytes, so 7
    // bytes are still owed.
    pair.Receive(frame.substr(0, 6 + 4));
    EXPECT_EQ(pair.Conn->GetPayloadLength(), 7u);
    // The remaining 7 bytes complete the frame; the text comes out whole and nothing is owed any
    // more.
    pair.Receive(frame.substr(10));
    EXPECT_EQ(pair.Conn->GetPayloadLength(), 0u);
    EXPECT_EQ(pair.TakeEvents(), std::vector<std::string>{"T:hello world"});
}

// This form of Ping blocks until its pong has been read, so the wait and the reading have to
// happen on different threads.
TEST(TqvtWSConnection_Indy, PingWithTimeOutReturnsOnTheMatchingPong) {
    TEnginePair pair;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            // The 20 ms wait lets the loop notice the stop flag. The buffer is checked as well,
            // because bytes already taken from the socket no longer show up as data on the source.
            if (pair.Net.Handler->CheckForDataOnSource(20) ||
                !pair.Net.Handler->InputBuffer().IsEmpty()) {
                pair.Conn->ReadData(true);
            }
        }
    });
    auto answered = std::async(std::launch::async, [&] { return pair.Conn->Ping("t", LongWait); });
    // The peer answers only after the ping is on the wire, so the pong cannot arrive before there
    // is a ping to match.
    EXPECT_EQ(ToHex(pair.Net.PeerReceive(3)), "89 01 74");
    // Sent directly and not through Receive, which would call ReadData here while the reader
    // thread does the same.
    pair.Net.PeerSend(ClientFrame(0x8a, "t"));
    EXPECT_TRUE(answered.get());
    // The reader uses the pair and this flag by reference, so it has to be stopped and joined
    // before they go out of scope.
    stop = true;
    reader.join();
}

// --- writing ---------------------------------------------------------------------------------

TEST(TqvtWSConnection_Indy, NothingIsWrittenBeforeEnabled) {
    TEnginePair pair;
    pair.Conn->SetEnabled(false);
    // Both writes are dropped and not queued: the first bytes the peer sees are the empty text
    // frame written after enabling, and only its 2 bytes are counted.
    pair.Conn->WriteData("x");
    pair.Conn->WriteData(AsBytes("y"));
    pair.Conn->SetEnabled(true);
    pair.Conn->WriteData("");
    EXPECT_EQ(ToHex(pair.Net.PeerReceive(2)), "81 00");
    EXPECT_EQ(pair.Conn->SendBytes(), 2);
}

TEST(TqvtWSConnection_Indy, ClientFramesAreMaskedWithTheGeneratorsKey) {
    TEnginePair pair;
    pair.Conn->SetMasked(true);
    pair.Conn->SetMaskGenerator([] { return TMaskKey{0x01, 0x02, 0x03, 0x04}; });
    pair.Conn->WriteData("abc");
    // 83 is the mask bit plus length 3. The key 01 02 03 04 turns 61 62 63 into 60 60 60, since 61
    // XOR 01, 62 XOR 02 and 63 XOR 03 are all 60.
    EXPECT_EQ(ToHex(pair.Net.PeerReceive(9)), "81 83 01 02 03 04 60 60 60");
    // A client reads unmasked frames and masks its pongs.
    pair.Receive(Hex("81 02 68 69 89 00"), false);
    EXPECT_EQ(pair.TakeEvents(), (std::vector<std::string>{"T:hi"}));
    // Even an empty pong carries the mask bit (80) and a 4-byte key, so it is 6 bytes long.
    EXPECT_EQ(ToHex(pair.Net.PeerReceive(6)), "8a 80 01 02 03 04");
}

// A limit of 10 cuts 25 bytes into 10, 10 and 5. The peer therefore reads three 2-byte headers and
// 25 bytes, 31 in all.
TEST(TqvtWSConnection_Indy, MessageCutIntoFragmentsByItsSize) {
    TEnginePair pair;
    pair.Conn->WriteData(AsBytes(std::string(25, 'x')), 10, stmNone);
    const auto frames = test::ParseWireFrames(pair.Net.PeerReceive(3 * 2 + 25));
    ASSERT_EQ(frames.size(), 3u);
    // Only the first frame names the type (0x02, binary without FIN), the middle one is a bare
    // continuation, and 0x80 marks the final one.
    EXPECT_EQ(frames[0].First, 0x02);
    EXPECT_EQ(frames[1].First, 0x00);
    EXPECT_EQ(frames[2].First, 0x80);
    EXPECT_EQ(frames[2].Payload.size(), 5u);
}

// Writers in several threads: the frames of one fragmented message always lie
// together on the wire.
TEST(TqvtWSConnection_Indy, ConcurrentWritersNeverInterleaveFragments) {
    constexpr int Threads = 4;
    constexpr int Messages = 20;
    constexpr std::size_t MessageSize = 10000;
    constexpr std::int32_t FragmentSize = 1000;
    constexpr std::size_t FrameSize = 4 + FragmentSize;  // 16-bit length form
    // 4 threads * 20 messages * 10 fragments * 1004 bytes = 803200 bytes, the exact amount the
    // peer waits for.
    constexpr std::size_t Total = Threads * Messages * (MessageSize / FragmentSize) * FrameSize;

    TEnginePair pair;
    // The peer reads while the writers run; otherwise they would block as soon as the socket
    // buffers were full.
    auto received = std::async(std::launch::async, [&] { return pair.Net.PeerReceive(Total); });
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t) {
        writers.emplace_back([&pair, t] {
            // Each thread writes a letter of its own, so a fragment from another writer shows up
            // in the text as well as in the opcodes.
            const std::string text(MessageSize, static_cast<char>('A' + t));
            for (int m = 0; m < Messages; ++m)
                pair.Conn->WriteData(text, FragmentSize);
        });
    }
    for (auto& writer : writers)
        writer.join();

    const auto frames = test::ParseWireFrames(received.get());
    std::map<char, int> perThread;
    std::string message;
    for (const auto& frame : frames) {
        // An empty message means that the previous one ended, so a frame naming its type must come
        // next. While a message is open only continuations may follow.
        if (message.empty()) {
            ASSERT_EQ(frame.Opcode(), 1) << "a message must start with a text frame";
        } else {
            ASSERT_EQ(frame.Opcode(), 0) << "another message came between fragments";
        }
        message += frame.Payload;
        if (frame.Fin()) {
            // All 10000 characters must equal the first one, which also identifies the writer to
            // be counted.
            ASSERT_EQ(message, std::string(MessageSize, message[0]));
            ++perThread[message[0]];
            message.clear();
        }
    }
    // A rest here would mean that the stream ended inside a message.
    EXPECT_TRUE(message.empty());
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(perThread[static_cast<char>('A' + t)], Messages);
}

TEST(TqvtWSConnection_Indy, FailedSendBecomesErrorWritingMessage) {
    TEnginePair pair;
    pair.Net.Peer.close();
    const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
    std::string error;
    // The first writes after the peer's close can still succeed, because the system accepts them
    // before it learns that the connection is gone. Writing is repeated until one fails.
    while (error.empty() && std::chrono::steady_clock::now() < deadline) {
        try {
            pair.Conn->WriteData(std::string(1000, 'x'));
        } catch (const TqvtWSException& e) {
            error = e.what();
        }
    }
    // Finding the text at position 0 tests for a prefix; what follows it may vary.
    EXPECT_EQ(error.rfind("Error writing message ", 0), 0u) << error;
}

// --- sending large messages in place ------------------------------------------------

using test::CountingKeys;

/// `size` bytes of valid UTF-8 text with multi-byte characters ("x" and a
/// euro sign, ASCII at the end); different for each seed.
std::string Utf8Text(std::size_t size, char seed) {
    std::string text;
    text.reserve(size);
    // Each round adds 4 bytes, one letter and the 3-byte euro sign, and "y" fills the rest. Size
    // 10 gives two rounds and "yy". The length only takes multiples of 4, so from seed "A" the
    // letters run A, E, I, M, Q and start again.
    while (text.size() + 4 <= size)
        text += std::string(1, static_cast<char>(seed + text.size() % 20)) + "\xE2\x82\xAC";
    text.append(size - text.size(), 'y');
    return text;
}

/// The whole messages that the other side's reader gets.
struct TMessageCollector : detail::IMessageSink {
    std::vector<std::string> Messages;  // "T:<text>" or "B:<bytes>"

    void OnMessage(const std::string& text) override { Messages.push_back("T:" + text); }
    void OnBinary(std::string& data) override { Messages.push_back("B:" + data); }
    void OnFragmented(const std::string&, TOpcode, bool) override {}
    void OnSend(const std::string&) override {}
    void OnPong(const std::string&) override {}
    // A close or an error is listed like a message, so it breaks the check for exactly one
    // message.
    void OnClose(std::uint16_t, const std::string&) override { Messages.push_back("close"); }
    void OnProtocolError(TWsError error) override {
        Messages.push_back("error " + std::to_string(static_cast<int>(error)));
    }
};

// Uncompressed data messages leave frame by frame from where they lie: a
// frame of up to 16 KiB and its header in one piece, larger ones masked in
// 128 KiB pieces on the client side (the header rides in the first piece, so
// the mask phase is offset in every later one). The wire must be exactly what
// WriteData builds for the same calls and keys, and the other side's reader
// must get the message back.
TEST(TqvtWSConnection_Indy, LargeMessagesGoOutInPlaceAsWriteDataBuildsThem) {
    // One step is one WriteData call. The steps of a row together form a single message, opened
    // and ended by their streaming flags.
    struct TStep {
        std::size_t Size;
        TwsMessageType Type;
        std::int32_t FragmentSize;
        TwsStreaming Streaming;
    };
    constexpr std::size_t Piece = 128 * 1024;
    // The sizes lie on and next to the limits where sending changes: 16384 and 16385 bytes, 65536
    // with its 8-byte length field, and one piece less one, exact and plus one.
    struct TRow {
        const char* Name;
        std::vector<TStep> Steps;
    } const rows[] = {
        {"one small piece", {{16384, mtBinary, 0, stmNone}}},
        {"a small piece and one", {{16385, mtBinary, 0, stmNone}}},
        {"64 KiB", {{65536, mtBinary, 0, stmNone}}},
        {"a piece less one", {{Piece - 1, mtBinary, 0, stmNone}}},
        {"a piece of text", {{Piece, mtText, 0, stmNone}}},
        {"a piece and one", {{Piece + 1, mtBinary, 0, stmNone}}},
        {"several pieces", {{300001, mtBinary, 0, stmNone}}},
        {"text in frames of 100000 bytes", {{300001, mtText, 100000, stmNone}}},
        {"binary in frames of 100000 bytes", {{300001, mtBinary, 100000, stmNone}}},
        {"streamed binary",
         {{70000, mtBinary, 0, stmFirst},
          {200000, mtBinary, 0, stmContinue},
          {65536, mtBinary, 0, stmLast}}},
        {"streamed text with a small part and a cut last part",
         {{Piece + 1, mtText, 0, stmFirst},
          {10, mtText, 0, stmContinue},
          {300001, mtText, 100000, stmContinueAndLast}}},
    };
    for (const TRow& row : rows) {
        for (const bool client : {false, true}) {
            SCOPED_TRACE(std::string(row.Name) + (client ? " (client)" : " (server)"));
            // The separate writer takes the connection's own side, so both mask or both leave the
            // frames unmasked.
            const auto side = client ? detail::TFrameSide::Client : detail::TFrameSide::Server;
            std::vector<std::string> payloads;
            std::string expected;
            detail::TFrameWriter writer(side, CountingKeys());
            for (const TStep& step : row.Steps) {
                // The seed moves on by one for each step, so parts sent twice or in the wrong
                // order would not compare equal.
                const char seed = static_cast<char>('A' + payloads.size());
                payloads.push_back(step.Type == mtText
                                       ? Utf8Text(step.Size, seed)
                                       : test::Pattern(step.Size, static_cast<unsigned>(seed)));
                writer.WriteData(expected, payloads.back(), step.Type, step.FragmentSize,
                                 step.Streaming);
            }

            TEnginePair pair;
            if (client) {
                pair.Conn->SetMasked(true);
                // A fresh generator, like the one given to the separate writer. The keys match
                // only if both draw them for the same frames in the same order.
                pair.Conn->SetMaskGenerator(CountingKeys());
            }
            // Started before the writes, since the larger rows would otherwise fill the socket
            // buffers and block this thread.
            auto received = std::async(std::launch::async,
                                       [&] { return pair.Net.PeerReceive(expected.size()); });
            for (std::size_t i = 0; i < row.Steps.size(); ++i) {
                const TStep& step = row.Steps[i];
                if (step.Type == mtText) {
                    pair.Conn->WriteData(payloads[i], step.FragmentSize, step.Streaming);
                } else {
                    pair.Conn->WriteData(AsBytes(payloads[i]), step.FragmentSize, step.Streaming);
                }
            }
            const std::string wire = received.get();
            // The sizes have to match first: the comparison below walks the expected bytes for as
            // long as the received ones last.
            ASSERT_EQ(wire.size(), expected.size());
            const auto differ = std::mismatch(wire.begin(), wire.end(), expected.begin());
            EXPECT_TRUE(differ.first == wire.end())
                << "first difference at byte " << (differ.first - wire.begin());

            // The reader takes the opposite side, so that it expects masked frames from a client
            // and unmasked ones from a server.
            const detail::TFrameWriter otherSide(client ? detail::TFrameSide::Server
                                                        : detail::TFrameSide::Client);
            TMessageCollector collector;
            detail::TqvtWSMsg reader(otherSide, collector);
            const detail::TReadResult result = reader.Feed(wire);
            EXPECT_EQ(result.Status, detail::TReadStatus::Reading);
            // Consuming every byte with the status still at Reading means that no partial frame is
            // left and that neither a close nor an error ended the reading.
            EXPECT_EQ(result.Consumed, wire.size());
            // The type of the first step names the whole message, and the payloads in order must
            // make up its content.
            std::string message = row.Steps[0].Type == mtText ? "T:" : "B:";
            for (const std::string& payload : payloads)
                message += payload;
            ASSERT_EQ(collector.Messages.size(), 1u);
            EXPECT_TRUE(collector.Messages[0] == message) << "the message read back differs";
        }
    }
}

// --- compression -----------------------------------------------------------------------------

/// A client-side peer that negotiated permessage-deflate: frames it from
/// plaintext and reads what the connection sends.
struct TDeflatePeer : detail::IMessageSink {
    // The order of these members matters: the compression refers to the extensions and the reader
    // to the writer, so each is built before what uses it.
    TqvtWSExtensions Extensions;
    detail::TExtensionsFrameCompression Compression{Extensions};
    detail::TFrameWriter Writer{detail::TFrameSide::Client, [] {
                                    return TMaskKey{0x37, 0xfa, 0x21, 0x3d};
                                }};
    detail::TqvtWSMsg Reader{Writer, *this};
    std::vector<std::string> Texts;

    TDeflatePeer() {
        Extensions.SetMode(appClient);
        Extensions.PerMessage_Deflate().SetEnabled(true);
        // Feeding the extension's name to the decoder takes the place of the handshake header, as
        // no HTTP exchange happens in these tests.
        Extensions.DecodeExtensions("permessage-deflate");
        // Writer and reader share one compression object, which keeps its state across messages.
        // One peer must therefore see the whole stream in order.
        Writer.SetCompression(&Compression);
        Reader.SetCompression(&Compression);
    }
    void OnMessage(const std::string& text) override { Texts.push_back(text); }
    void OnBinary(std::string&) override {}
    void OnFragmented(const std::string&, TOpcode, bool) override {}
    void OnSend(const std::string&) override {}
    void OnPong(const std::string&) override {}
    void OnClose(std::uint16_t, const std::string&) override {}
    void OnProtocolError(TWsError) override {}
};

// Gives the connection the server's half of the negotiation. It has to agree with the peer's
// settings, or the two ends could not read each other's compressed frames.
void NegotiateDeflate(TqvtWSConnection& conn) {
    conn.Extensions().SetMode(appServer);
    conn.Extensions().PerMessage_Deflate().SetEnabled(true);
    conn.Extensions().DecodeExtensions("permessage-deflate");
}

TEST(TqvtWSConnection_Indy, CompressedMessagesBothWays) {
    TEnginePair pair;
    NegotiateDeflate(*pair.Conn);
    TDeflatePeer peer;

    const std::string text(100000, 'z');
    std::string wire;
    // The text goes through compression and the fragment limit, and must come back as one message
    // event.
    peer.Writer.WriteData(wire, text, mtText, 30000, stmNone);
    pair.Receive(wire);
    EXPECT_EQ(pair.TakeEvents(), (std::vector<std::string>{"T:" + text}));

    pair.Conn->WriteData("hello hello");
    pair.Conn->WriteData("hello hello");
    // The compressed size is not known beforehand, so the frames are read by the length in their
    // headers.
    const std::string first = pair.PeerReceiveFrame();
    const std::string second = pair.PeerReceiveFrame();
    // 0xc1 is FIN (80) plus RSV1 (40) plus the text opcode (01).
    EXPECT_EQ(static_cast<std::uint8_t>(first[0]), 0xc1);  // RSV1: compressed
    // The second copy refers back to the first (context takeover).
    EXPECT_LT(second.size(), first.size());
    (void)peer.Reader.Feed(first + second);
    EXPECT_EQ(peer.Texts, (std::vector<std::string>{"hello hello", "hello hello"}));
}

// A small compressed payload that inflates beyond the limit closes with 1009.
TEST(TqvtWSConnection_Indy, InflationBeyondTheLimitClosesWith1009) {
    TEnginePair pair;
    NegotiateDeflate(*pair.Conn);
    pair.Conn->SetMaxMessageSize(64 * 1024);
    TDeflatePeer peer;
    std::string wire;
    peer.Writer.WriteData(wire, std::string(1024 * 1024, '\0'), mtBinary, 0, stmNone);
    // The wire size stays far below the 64 KiB limit, so only the inflated size, 1 MiB, can cause
    // the error.
    ASSERT_LT(wire.size(), 8192u);
    try {
        pair.Receive(wire);
        ADD_FAILURE() << "no exception";
    } catch (const TqvtWSException& e) {
        EXPECT_STREQ(e.what(), MsgMessageTooBig);
    }
    // 03 f1 is 1009, the same code as for a frame whose announced length is too big.
    EXPECT_EQ(ToHex(pair.PeerReadToEnd()), "88 02 03 f1");
}

// After a message was read, RSV1 of its first frame is what the extension
// reports, in the message's event and afterwards.
TEST(TqvtWSConnection_Indy, MessageCompressedTellsWhetherTheMessageReadWasCompressed) {
    TEnginePair pair;
    NegotiateDeflate(*pair.Conn);
    std::vector<bool> inEvent;
    pair.Conn->OnMessage = [&](TqvtWSConnection* c, const std::string&) {
        // Asked inside the handler to show that the flag is already right for the message being
        // delivered, and not still that of the one before.
        inEvent.push_back(c->Extensions().PerMessage_Deflate().MessageCompressed());
    };
    TDeflatePeer peer;
    std::string compressed;
    peer.Writer.WriteData(compressed, "zipped", mtText, 0, stmNone);
    pair.Receive(compressed);
    EXPECT_TRUE(pair.Conn->Extensions().PerMessage_Deflate().MessageCompressed());
    // Compression is chosen per message: without RSV1 a frame is plain text even after the
    // extension was negotiated.
    pair.Receive(ClientFrame(0x81, "plain"));
    EXPECT_FALSE(pair.Conn->Extensions().PerMessage_Deflate().MessageCompressed());
    EXPECT_EQ(inEvent, (std::vector<bool>{true, false}));
}

// --- memory ------------------------------------------------------------------------------------

// A message that fits the retained size keeps its buffers, so that a run of
// such messages reuses them; a larger one (the reader's buffers and the
// connection's copy of the last message) is kept while more may follow (a
// stream of 10 MB fragments must not fault in fresh memory for each) and
// given back once the input has been quiet for the idle delay.
TEST(TqvtWSConnection_Indy, LargeMessageBuffersAreGivenBackWhenTheInputGoesQuiet) {
    // Just above the retained size, so that the message counts as large.
    constexpr std::size_t Large = detail::RetainedBufferCapacity + 4096;
    constexpr std::size_t Small = 1024 * 1024;
    struct TCase {
        const char* Name;
        std::uint8_t First;
        std::size_t Size;
        bool Kept;
    };
    const TCase cases[] = {
        {"large text", 0x81, Large, false},
        {"large binary", 0x82, Large, false},
        {"text within the retained size", 0x81, Small, true},
        {"binary within the retained size", 0x82, Small, true},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TEnginePair pair;
        std::size_t delivered = 0;
        // What the components keep of each message.
        pair.Conn->OnMessage = [&](TqvtWSConnection* c, const std::string& text) {
            // Makes the connection hold its own copy of the text, so the release has to cover that
            // copy in addition to the reader's buffers.
            c->SetMsgReceived(text);
            delivered = text.size();
        };
        pair.Conn->OnBinary = [&](TqvtWSConnection*, const std::string& data) {
            delivered = data.size();
        };
        // More than the socket buffers hold: the peer sends while we read.
        const std::string frame = ClientFrame(row.First, std::string(row.Size, 'a'));
        std::thread sender([&] { pair.Net.PeerSend(frame); });
        const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
        // The frame arrives in parts over several passes. The handlers run inside ReadData on this
        // thread, so the plain variable needs no lock.
        while (delivered == 0 && std::chrono::steady_clock::now() < deadline) {
            pair.Net.Handler->CheckForDataOnSource(100);
            pair.Conn->ReadData(true);
        }
        // Joined before the checks, because the sender uses the frame and the pair by reference.
        sender.join();
        EXPECT_EQ(delivered, row.Size);
        // `ReadData` has returned: the input went quiet only just now.
        EXPECT_GE(pair.Conn->ReadBuffersCapacity(), row.Size);
        if (row.Kept) {
            // A negative result means that no further release is due. Here it comes at once and
            // the buffers stay, while a large message needs repeated calls until the idle delay
            // has passed.
            EXPECT_LT(pair.Conn->ReleaseIdleReadBuffers(), 0);
            EXPECT_GE(pair.Conn->ReadBuffersCapacity(), row.Size);
        } else {
            // The owner's thread asks again whenever it wakes without input.
            EXPECT_TRUE(test::WaitUntil([&] { return pair.Conn->ReleaseIdleReadBuffers() < 0; }));
            // Not zero: a small buffer may remain, but nothing near the size of the message.
            EXPECT_LT(pair.Conn->ReadBuffersCapacity(), 64 * 1024u);
        }
    }
}

// With no idle delay, large buffers go back as soon as a read pass ends.
TEST(TqvtWSConnection_Indy, NoIdleDelayGivesLargeBuffersBackAfterEachPass) {
    TEnginePair pair;
    pair.Conn->SetIdleReleaseDelay(0);
    std::size_t delivered = 0;
    pair.Conn->OnBinary = [&](TqvtWSConnection*, const std::string& data) {
        delivered = data.size();
    };
    constexpr std::size_t Size = detail::RetainedBufferCapacity + 4096;
    const std::string frame = ClientFrame(0x82, std::string(Size, 'b'));
    std::thread sender([&] { pair.Net.PeerSend(frame); });
    const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
    while (delivered == 0 && std::chrono::steady_clock::now() < deadline) {
        pair.Net.Handler->CheckForDataOnSource(100);
        pair.Conn->ReadData(true);
    }
    sender.join();
    ASSERT_EQ(delivered, Size);
    // Nobody called ReleaseIdleReadBuffers here, so the read pass itself must have given the
    // memory back.
    EXPECT_LT(pair.Conn->ReadBuffersCapacity(), 64 * 1024u);
}

// At the disconnect everything goes, kept buffers and compression state
// included, and nothing more is read.
TEST(TqvtWSConnection_Indy, ReleaseMemoryFreesEveryBufferAndReadsNoMore) {
    TEnginePair pair;
    NegotiateDeflate(*pair.Conn);
    TDeflatePeer peer;
    std::string wire;
    peer.Writer.WriteData(wire, std::string(1024 * 1024, 'x'), mtBinary, 0, stmNone);
    // 1 MiB of one letter compresses to very little, so it can be sent and read on a single
    // thread.
    pair.Receive(wire);
    ASSERT_EQ(pair.TakeEvents().size(), 1u);
    // This size lies within the retained capacity, so the buffers are still held. That makes the
    // drop after ReleaseMemory meaningful.
    EXPECT_GE(pair.Conn->ReadBuffersCapacity(), 1024 * 1024u);

    pair.Conn->ReleaseMemory();
    EXPECT_LT(pair.Conn->ReadBuffersCapacity(), 1024u);
    EXPECT_TRUE(pair.Conn->MsgBinaryReceived().empty());
    // The frame still reaches the socket, but it raises no event and the connection counts as
    // disconnected afterwards.
    pair.Receive(ClientFrame(0x81, "late"));
    EXPECT_TRUE(pair.TakeEvents().empty());
    EXPECT_TRUE(pair.Conn->Disconnected());
}

// --- Hixie-76 ---------------------------------------------------------------------------------

TEST(TqvtWSConnection_Indy, Hixie76FramesBothWays) {
    TEnginePair pair(trpHixie76);
    pair.Conn->SetSpecification(spHixie76);
    // Text lies between 00 and ff: "hi", then an empty message, then the closing handshake ff 00,
    // and a last message with c3 a9. That last one shows that reading goes on after the handshake.
    pair.Receive(Hex("00 68 69 ff 00 ff ff 00 00 c3 a9 ff"));
    EXPECT_EQ(pair.TakeEvents(), (std::vector<std::string>{"T:hi", "T:", "T:\xc3\xa9"}));
    // The closing handshake is answered without ending the connection.
    EXPECT_EQ(ToHex(pair.Net.PeerReceive(2)), "ff 00");
    EXPECT_FALSE(pair.Conn->Disconnected());
    // Binary messages and pings have no Hixie-76 frame.
    pair.Conn->WriteData(AsBytes("bin"));
    // Neither this nor the binary write above leaves a byte behind, so the next thing the peer
    // receives is the frame for "hi".
    pair.Conn->Ping("p");
    pair.Conn->WriteData("hi");
    EXPECT_EQ(ToHex(pair.Net.PeerReceive(4)), "00 68 69 ff");
}

// --- Server-Sent Events, raw TCP, HTTP --------------------------------------------------------

const std::string SSEHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";

// Covers how a write becomes an event-stream line. Text without a known field name gets "data: "
// in front, while text that starts with a field name and a colon is passed on unchanged, with or
// without a space after the colon.
TEST(TqvtWSConnection_Indy, ServerSentEventLines) {
    struct TCase {
        const char* Name;
        std::function<void(TqvtWSConnection&)> Write;
        std::string Line;
    };
    const TCase cases[] = {
        {"text gets a data field", [](TqvtWSConnection& c) { c.WriteData("abc"); }, "data: abc"},
        {"a field goes as it is", [](TqvtWSConnection& c) { c.WriteData("retry: 3000"); },
         "retry: 3000"},
        {"field names in any case", [](TqvtWSConnection& c) { c.WriteData("ID:7"); }, "ID:7"},
        {"ping is an event", [](TqvtWSConnection& c) { c.Ping("x"); }, "event: Ping\ndata: x"},
        {"binary is not sent",
         [](TqvtWSConnection& c) {
             c.WriteData(AsBytes("bin"));
             // A second write is needed to show that the first sent nothing: its line must follow
             // the response head directly.
             c.WriteData("next");
         },
         "data: next"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        // Each row needs a new connection, since the expected bytes begin with the response head
        // that comes before the first line.
        TEnginePair pair(trpSSE);
        row.Write(*pair.Conn);
        const std::string expected = SSEHead + row.Line + "\r\n";
        EXPECT_EQ(pair.Net.PeerReceive(expected.size()), expected);
    }
}

// Raw TCP has no framing, so the fragment size 1 and the streaming flag change nothing and a ping
// sends just its payload: 3 + 2 + 1 bytes.
TEST(TqvtWSConnection_Indy, RawTCPWritesBytesAsTheyAre) {
    TEnginePair pair(trpTCP);
    pair.Conn->WriteData("abc", 1, stmFirst);
    // The explicit length is needed because the literal contains a zero byte, which would
    // otherwise end it at once.
    pair.Conn->WriteData(AsBytes(std::string("\x00\xff", 2)));
    pair.Conn->Ping("p");
    EXPECT_EQ(ToHex(pair.Net.PeerReceive(6)), "61 62 63 00 ff 70");
}

TEST(TqvtWSConnection_Indy, RawTCPReadingByDelimiter) {
    TEnginePair pair(trpTCP);
    pair.Conn->SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
    // The two bytes added form one delimiter, carriage return followed by line feed. It stays at
    // the end of the message delivered.
    pair.Conn->AddTCPEndOfFrame('\r');
    pair.Conn->AddTCPEndOfFrame('\n');
    pair.Receive("a\r\nb\r\nc");
    // The "c" has no delimiter yet, so it is held back and comes out with the next read.
    EXPECT_EQ(pair.TakeEvents(), (std::vector<std::string>{"B:a\r\n", "B:b\r\n"}));
    pair.Receive("\r\n");
    EXPECT_EQ(pair.TakeEvents(), (std::vector<std::string>{"B:c\r\n"}));
}

// Bytes without a delimiter are gathered up to the limit only.
TEST(TqvtWSConnection_Indy, RawTCPWithoutDelimiterFailsAtTheLimit) {
    TEnginePair pair(trpTCP);
    pair.Conn->SetMaxMessageSize(16);
    pair.Conn->SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
    pair.Conn->AddTCPEndOfFrame('\n');
    try {
        // 32 bytes against a limit of 16, with no delimiter among them, so no message can be
        // completed.
        pair.Receive(std::string(32, 'x'));
        ADD_FAILURE() << "no exception";
    } catch (const TqvtWSException& e) {
        EXPECT_STREQ(e.what(), MsgRawTCPMessageTooBig);
    }
    // This transport has no close frame, so the peer sees only the socket closing.
    EXPECT_EQ(pair.PeerReadToEnd(), "");
    EXPECT_TRUE(pair.TakeEvents().empty());
}

// Compares whole replies, header order and blank line included. Content-Length counts the bytes of
// the body: 3 for "<p>", 4 for "ok" with its line break, and an empty body still announces 0.
TEST(TqvtWSConnection_Indy, HTTPReplies) {
    struct TCase {
        const char* Name;
        std::function<void(TqvtWSConnection_Base_Indy&)> Write;
        std::string Wire;
    };
    const TCase cases[] = {
        {"status", [](auto& c) { c.WriteHTTPStatus(404, "Not Found"); },
         "HTTP/1.1 404 Not Found\r\n\r\n"},
        {"redirect", [](auto& c) { c.WriteHTTPRedirect("/next?a=1"); },
         "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /next?a=1\r\n"
         "Server: Teslowen 4.4.6\r\n\r\n"},
        // The body's bytes exactly, delimited by their length.
        {"response", [](auto& c) { c.WriteHTTPResponse(AsBytes("<p>"), "text/html", 0); },
         "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n"
         "Content-Length: 3\r\nServer: Teslowen 4.4.6\r\n\r\n<p>"},
        {"response text", [](auto& c) { c.WriteHTTPResponseText("ok\r\n", "text/plain", 0); },
         "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\n"
         "Content-Length: 4\r\nServer: Teslowen 4.4.6\r\n\r\nok\r\n"},
        {"empty response", [](auto& c) { c.WriteHTTPResponseText("", "text/html", 0); },
         "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n"
         "Content-Length: 0\r\nServer: Teslowen 4.4.6\r\n\r\n"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TEnginePair pair(trpHTTP);
        row.Write(*pair.Conn);
        EXPECT_EQ(pair.Net.PeerReceive(row.Wire.size()), row.Wire);
    }
}

// A caller's text must not be able to add header lines of its own.
TEST(TqvtWSConnection_Indy, HTTPRepliesRefuseLineBreaksInHeaderValues) {
    TEnginePair pair(trpHTTP);
    // The three calls cover a full line break inside a value, a bare line feed, and a break at the
    // very end. Each is refused.
    EXPECT_THROW(pair.Conn->WriteHTTPRedirect("/a\r\nSet-Cookie: x=1"), TqvtWSException);
    EXPECT_THROW(pair.Conn->WriteHTTPResponseText("", "text/html\nX: y", 0), TqvtWSException);
    EXPECT_THROW(pair.Conn->WriteHTTPStatus(200, "OK\r\n"), TqvtWSException);
    pair.Conn->Disconnect();
    // Nothing at all arrived, so the values were checked before the first byte of a reply was
    // written.
    EXPECT_EQ(pair.PeerReadToEnd(), "");
}

}  // namespace
}  // namespace qvt
