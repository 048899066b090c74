// The frame engine's conformance tables against a live server on every
// transport, plain and over TLS: each server-side row's bytes go to a fresh
// connection over loopback TCP, whole and, for a subset that touches every
// group, in 1-byte segments (over TLS, one record per byte). The server echoes each event it raises
// as a text message naming it, so the wire carries the events in the order raised, between the
// pongs the server writes; a close or an error ends with the server's close frame, the socket
// closed, and the error and disconnect events of that connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "ServerClient.h"
#include "server/qvtWebSocket_Server.h"
#include "support/FrameConformance.h"
#include "support/PerMessageDeflatePeer.h"
#include "support/ServerSetup.h"
#include "support/ServerTransports.h"

namespace qvt {
namespace {

using namespace test::conformance;

enum class TFeed : std::uint8_t { Whole, OneByteSegments };

void PrintTo(TFeed feed, std::ostream* out) {
    *out << (feed == TFeed::Whole ? "whole" : "one byte per segment");
}

constexpr char Sentinel[] = "sentinel";

std::string CloseFrameSeen(int code) {
    return "close frame " + std::to_string(code);
}
constexpr char SocketClosed[] = "socket closed";
std::string ErrorEvent(std::string_view text) {
    return "error event " + std::string(text);
}
std::string DisconnectEvent(int code, std::string_view reason) {
    return "disconnect " + std::to_string(code) + " " + Show(reason);
}

/// The expected events as a server's peer sees them: a pong the reader
/// reports raises nothing; a close is answered with 1000 and keeps the
/// peer's code and reason; an error closes with its code.
TLog AsSeenOnTheWire(const TLog& expected) {
    TLog seen;
    for (const auto& entry : expected) {
        if (entry.starts_with("pong ")) continue;
        if (entry.starts_with("close ")) {
            // "close CODE REASON"
            const std::size_t space = entry.find(' ', 6);
            seen.push_back(CloseFrameSeen(1000));
            seen.emplace_back(SocketClosed);
            seen.push_back("disconnect " + entry.substr(6, space - 6) + entry.substr(space));
        } else if (entry.starts_with("error ")) {
            // "error CODE TEXT"
            const std::size_t space = entry.find(' ', 6);
            seen.push_back(CloseFrameSeen(std::stoi(entry.substr(6, space - 6))));
            seen.emplace_back(SocketClosed);
            seen.push_back(ErrorEvent(entry.substr(space + 1)));
            seen.push_back(DisconnectEvent(0, ""));
        } else {
            seen.push_back(entry);
        }
    }
    return seen;
}

bool EndsTheConnection(const TLog& expected) {
    return !expected.empty() &&
           (expected.back().starts_with("close ") || expected.back().starts_with("error "));
}

bool HasAnUnfinishedFrame(std::string_view input) {
    for (const auto& frame : test::ParseWireFrames(input)) {
        if (!frame.Fin()) return true;
    }
    return false;
}

/// The rows a server reads; with 1-byte segments, the first of the group and
/// every fragmented one, up to a size that keeps the run short.
TConformanceRows ServerRows(const TConformanceRows& rows, TFeed feed) {
    constexpr std::size_t OneByteLimit = 70 * 1024;
    TConformanceRows chosen;
    for (const auto& row : rows) {
        if (row.Side != TFrameSide::Server) continue;
        const bool first = chosen.empty();
        if (feed == TFeed::OneByteSegments &&
            (row.Input.size() > OneByteLimit || (!first && !HasAnUnfinishedFrame(row.Input)))) {
            continue;
        }
        chosen.push_back(row);
    }
    return chosen;
}

/// What the server raised on each connection beyond the echoed messages.
class TConnectionEvents {
public:
    void Add(const std::string& guid, std::string entry) {
        {
            std::lock_guard guard(FLock);
            FEvents[guid].push_back(std::move(entry));
        }
        FChanged.notify_all();
    }
    /// The connection's events once its disconnect is among them.
    TLog WaitDisconnect(const std::string& guid) {
        std::unique_lock guard(FLock);
        FChanged.wait_for(guard, test::ServerWaitBound, [&] {
            const auto& events = FEvents[guid];
            return !events.empty() && events.back().starts_with("disconnect ");
        });
        return FEvents[guid];
    }
    TLog Snapshot(const std::string& guid) {
        std::lock_guard guard(FLock);
        return FEvents[guid];
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::map<std::string, TLog> FEvents;
};

class TServerConformance
    : public ::testing::TestWithParam<std::tuple<test::TServerTransport, TFeed>> {
protected:
    void SetUp() override {
        FServer = std::make_unique<TqvtWebSocketServer>();
        test::UseLoopbackBinding(*FServer);
        test::UseTransport(*FServer, std::get<0>(GetParam()));
        FServer->Options().CleanDisconnect = true;
        FRecorder.Attach(*FServer);
        FServer->OnMessage = [](TqvtWSConnection* connection, const std::string& text) {
            connection->WriteData(Text(text), 0);
        };
        FServer->OnBinary = [](TqvtWSConnection* connection, const std::string& data) {
            connection->WriteData(Binary(data), 0);
        };
        FServer->OnFragmented = [](TqvtWSConnection* connection, const std::string& data,
                                   TOpcode opCode, bool more) {
            connection->WriteData(Fragment(opCode, more, data), 0);
        };
        FServer->OnError = [this](TqvtWSConnection* connection, const std::string& error) {
            FEvents.Add(connection->Guid(), ErrorEvent(error));
        };
        FServer->OnDisconnect = [this](TqvtWSConnection* connection, std::int32_t) {
            FEvents.Add(connection->Guid(),
                        DisconnectEvent(connection->CloseCode(), connection->CloseReason()));
        };
        Configure(*FServer);
        FServer->SetActive(true);
        FPort = FServer->ListeningBindings().at(0).Port;
    }
    void TearDown() override { FServer.reset(); }
    /// Last changes to the server before it starts listening.
    virtual void Configure(TqvtWebSocketServer& /*server*/) {}
    [[nodiscard]] std::uint16_t Port() const { return FPort; }

    void RunRows(const TConformanceRows& rows) {
        const TFeed feed = std::get<1>(GetParam());
        const TConformanceRows chosen = ServerRows(rows, feed);
        ASSERT_FALSE(chosen.empty());
        for (const auto& row : chosen) {
            SCOPED_TRACE(row.Name);
            FServer->Options().FragmentedMessages = row.Mode;
            EXPECT_EQ(RunRow(row, feed), AsSeenOnTheWire(row.Expected));
        }
    }

private:
    TLog RunRow(const TConformanceRow& row, TFeed feed) {
        const std::size_t before = FRecorder.Connects().size();
        test::TRawClient client(FPort);
        if (test::IsTLS(std::get<0>(GetParam())) && !client.StartTLS()) return {"no TLS session"};
        EXPECT_TRUE(client.Send(test::UpgradeRequest()));
        const auto head = client.ReadHead();
        EXPECT_TRUE(head && head->starts_with("HTTP/1.1 101 ")) << head.value_or("(closed)");
        const auto connects = FRecorder.WaitConnects(before + 1);
        if (connects.size() != before + 1) return {"no connect event"};
        const std::string guid = connects.back();

        const bool ends = EndsTheConnection(row.Expected);
        // Without a close or an error, a ping after the input marks its end.
        std::string input = row.Input;
        if (!ends) input += C(0x89, Sentinel);
        SendInput(client, input, feed);

        TLog seen;
        for (;;) {
            const auto frame = client.ReadFrame();
            if (!frame) {
                if (!ends) return seen;  // cut short: the comparison shows it
                seen.emplace_back(SocketClosed);
                break;
            }
            if (frame->Opcode() == 0x1) {
                seen.push_back(frame->Payload);
            } else if (frame->Opcode() == 0x8 && frame->Payload.size() >= 2) {
                const auto byte = [&](std::size_t i) {
                    return static_cast<std::uint8_t>(frame->Payload[i]);
                };
                seen.push_back(CloseFrameSeen(byte(0) << 8 | byte(1)));
            } else if (frame->Opcode() == 0xA && frame->Payload == Sentinel) {
                const TLog events = FEvents.Snapshot(guid);
                seen.insert(seen.end(), events.begin(), events.end());
                return seen;
            } else {
                seen.push_back(Send(test::WireFrame(frame->First, frame->Payload)));
            }
        }
        const TLog events = FEvents.WaitDisconnect(guid);
        seen.insert(seen.end(), events.begin(), events.end());
        return seen;
    }

protected:
    /// Sends whole or one byte per segment; stops once the server has closed.
    static void SendInput(test::TRawClient& client, std::string_view input, TFeed feed) {
        if (feed == TFeed::Whole) {
            (void)client.Send(input);
            return;
        }
        for (const char byte : input) {
            if (!client.Send(std::string_view(&byte, 1)) || client.PeerHasClosed()) return;
            std::this_thread::yield();
        }
    }

private:
    test::TEventRecorder FRecorder;  // outlive the server, whose threads record into them
    TConnectionEvents FEvents;
    std::unique_ptr<TqvtWebSocketServer> FServer;
    std::uint16_t FPort = 0;
};

auto EveryTransportAndFeed() {
    return ::testing::Combine(::testing::ValuesIn(test::ServerTransportsWithTLS),
                              ::testing::Values(TFeed::Whole, TFeed::OneByteSegments));
}

std::string ParamName(
    const ::testing::TestParamInfo<std::tuple<test::TServerTransport, TFeed>>& info) {
    return test::TransportName(std::get<0>(info.param)) +
           (std::get<1>(info.param) == TFeed::Whole ? "_Whole" : "_OneByteSegments");
}

INSTANTIATE_TEST_SUITE_P(Transports, TServerConformance, EveryTransportAndFeed(), ParamName);

TEST_P(TServerConformance, Case1_LengthForms) {
    RunRows(Case1LengthFormRows());
    RunRows(Case1NonMinimalLengthRows());
}

TEST_P(TServerConformance, Case2_PingsAndPongs) {
    RunRows(Case2Rows());
}

TEST_P(TServerConformance, Case3_ReservedBits) {
    RunRows(Case3Rows());
}

TEST_P(TServerConformance, Case4_ReservedOpcodes) {
    RunRows(Case4Rows());
}

TEST_P(TServerConformance, Case5_Fragments) {
    RunRows(Case5OrderRows());
    RunRows(Case5ModeRows());
}

TEST_P(TServerConformance, Case6_UTF8) {
    RunRows(Case6Rows());
}

TEST_P(TServerConformance, Case7_CloseFrames) {
    RunRows(Case7Rows());
}

TEST_P(TServerConformance, Case9_LargeMessages) {
    RunRows(Case9Rows());
}

TEST_P(TServerConformance, Case10_FragmentedMessage) {
    RunRows(Case10Rows());
}

// Compressed messages: the server runs with permessage-deflate enabled and
// echoes each message as it arrived; the peer compresses with zlib under the
// parameters the server agreed to and inflates what comes back.

struct TDeflateMessage {
    std::string Name;
    std::size_t Size;
    std::uint8_t Opcode;
    std::size_t Frames;  // the compressed bytes cut into this many frames
};

/// Text of letters and spaces, binary of every byte value: neither as
/// regular as a repeated alphabet, so the deflate blocks carry real work.
std::string DeflatePayload(std::size_t size, std::uint8_t opcode) {
    std::string payload(size, '\0');
    std::uint32_t state = 0x2545F491u + static_cast<std::uint32_t>(size);
    for (auto& c : payload) {
        state = state * 1103515245u + 12345u;
        const std::uint32_t draw = state >> 16;
        c = opcode == 0x1 ? "abcdefghijklmnop qrstuvwxyz etaoin"[draw % 34]
                          : static_cast<char>((draw % 37) * 7);
    }
    return payload;
}

std::string SizeName(std::size_t size) {
    return size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
}

/// Every size, text and binary, alternately whole and in three frames.
std::vector<TDeflateMessage> Case12Messages() {
    std::vector<TDeflateMessage> messages;
    std::size_t index = 0;
    for (const std::size_t size : {16, 64, 256, 1024, 4096, 16384, 65536, 262144}) {
        for (const std::uint8_t opcode : {std::uint8_t{0x1}, std::uint8_t{0x2}}) {
            const std::size_t frames = index++ % 2 == 0 ? 1 : 3;
            messages.push_back({std::string(opcode == 0x1 ? "text " : "binary ") + SizeName(size) +
                                    " in " + std::to_string(frames) + " frame(s)",
                                size, opcode, frames});
        }
    }
    return messages;
}

/// A short set that repeats a message, so a context kept (or dropped) on
/// one side but not the other shows in the second one.
std::vector<TDeflateMessage> Case13Messages() {
    return {{"text 256 B", 256, 0x1, 1},
            {"binary 16 KiB in 3 frames", 16384, 0x2, 3},
            {"text 256 B again", 256, 0x1, 1},
            {"binary 64 KiB", 65536, 0x2, 1}};
}

/// The offers of the parameter rows; the first goes in 1-byte segments too.
constexpr const char* Case13Offers[] = {
    "permessage-deflate; client_max_window_bits=9",
    "permessage-deflate; client_no_context_takeover",
    "permessage-deflate; server_no_context_takeover",
    "permessage-deflate; client_max_window_bits",
    "permessage-deflate; client_max_window_bits=15",
    "permessage-deflate; server_max_window_bits=9",
    "permessage-deflate; server_max_window_bits=15",
};

/// A compressed message in `frames` frames: RSV1 on the first only.
std::string CompressedMessage(std::string_view compressed, std::uint8_t opcode,
                              std::size_t frames) {
    std::string input;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t from = i * compressed.size() / frames;
        const std::size_t to = (i + 1) * compressed.size() / frames;
        const auto first =
            static_cast<std::uint8_t>((i + 1 == frames ? 0x80 : 0) | (i == 0 ? 0x40 | opcode : 0));
        input += test::ClientFrame(first, compressed.substr(from, to - from));
    }
    return input;
}

std::optional<std::string> HeaderValue(const std::string& head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon == name.size()) {
            bool same = true;
            for (std::size_t i = 0; i < colon; ++i) {
                same = same && std::tolower(static_cast<unsigned char>(line[i])) == name[i];
            }
            if (same) {
                const std::size_t value = line.find_first_not_of(' ', colon + 1);
                return value == std::string::npos ? "" : line.substr(value);
            }
        }
        at = end;
    }
    return std::nullopt;
}

struct TEcho {
    int Opcode = 0;
    bool Compressed = false;
    std::string Payload;
};

class TServerDeflateConformance : public TServerConformance {
protected:
    void Configure(TqvtWebSocketServer& server) override {
        server.Extensions().PerMessage_Deflate().SetEnabled(true);
        server.OnMessage = [](TqvtWSConnection* connection, const std::string& text) {
            connection->WriteData(text, 0);
        };
        server.OnBinary = [](TqvtWSConnection* connection, const std::string& data) {
            connection->WriteData(std::as_bytes(std::span(data)), 0);
        };
    }

    /// One connection offering `offer`: the answer must accept it within
    /// RFC 7692, and each message must come back as it was sent.
    void RunOffer(const std::string& offer, const std::vector<TDeflateMessage>& messages) {
        SCOPED_TRACE(offer);
        const TFeed feed = std::get<1>(GetParam());
        test::TRawClient client(Port());
        if (test::IsTLS(std::get<0>(GetParam()))) {
            ASSERT_TRUE(client.StartTLS());
        }
        ASSERT_TRUE(
            client.Send(test::UpgradeRequest("/", "Sec-WebSocket-Extensions: " + offer + "\r\n")));
        const auto head = client.ReadHead();
        ASSERT_TRUE(head && head->starts_with("HTTP/1.1 101 ")) << head.value_or("(closed)");
        const auto value = HeaderValue(*head, "sec-websocket-extensions");
        ASSERT_TRUE(value) << "the offer was declined:\n" << *head;
        const auto answer = test::ParseDeflateElement(*value);
        ASSERT_TRUE(answer) << *value;
        EXPECT_EQ(test::DeflateAnswerFault(*test::ParseDeflateElement(offer), *answer), "")
            << *value;

        const auto clientBits = answer->find("client_max_window_bits");
        test::TRawDeflate deflater(clientBits == answer->end() ? 15 : std::stoi(clientBits->second),
                                   answer->contains("client_no_context_takeover"));
        test::TRawInflate inflater(answer->contains("server_no_context_takeover"));
        for (const auto& message : messages) {
            SCOPED_TRACE(message.Name);
            const std::string payload = DeflatePayload(message.Size, message.Opcode);
            SendInput(client,
                      CompressedMessage(deflater.Compress(payload), message.Opcode, message.Frames),
                      feed);
            const auto echo = ReadEcho(client);
            ASSERT_TRUE(echo);
            EXPECT_EQ(echo->Opcode, message.Opcode);
            const auto data = echo->Compressed ? inflater.Inflate(echo->Payload) : echo->Payload;
            ASSERT_TRUE(data) << "the echo does not inflate";
            EXPECT_EQ(data->size(), payload.size());
            EXPECT_TRUE(*data == payload) << "the echo differs from what was sent";
        }
    }

private:
    /// The next data message, its fragments joined; nullopt (with the
    /// reason reported) on a close or a closed socket.
    static std::optional<TEcho> ReadEcho(test::TRawClient& client) {
        TEcho echo;
        for (;;) {
            const auto frame = client.ReadFrame();
            if (!frame) {
                ADD_FAILURE() << "the socket closed before the echo";
                return std::nullopt;
            }
            if (frame->Opcode() == 0x8) {
                ADD_FAILURE() << "the server closed: " << test::ToHex(frame->Payload);
                return std::nullopt;
            }
            if (frame->Opcode() >= 0x8) continue;
            if (frame->Opcode() != 0x0) {
                echo.Opcode = frame->Opcode();
                echo.Compressed = (frame->First & 0x40) != 0;
            }
            echo.Payload += frame->Payload;
            if (frame->Fin()) return echo;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, TServerDeflateConformance, EveryTransportAndFeed(), ParamName);

TEST_P(TServerDeflateConformance, Case12_CompressedMessages) {
    std::vector<TDeflateMessage> messages = Case12Messages();
    if (std::get<1>(GetParam()) == TFeed::OneByteSegments) {
        std::erase_if(messages,
                      [](const auto& m) { return m.Name != "binary 1 KiB in 3 frame(s)"; });
        ASSERT_EQ(messages.size(), 1U);
    }
    RunOffer("permessage-deflate", messages);
}

TEST_P(TServerDeflateConformance, Case13_OfferParameters) {
    if (std::get<1>(GetParam()) == TFeed::OneByteSegments) {
        std::vector<TDeflateMessage> messages = Case13Messages();
        messages.resize(3);  // the 64 KiB one is too long byte by byte
        RunOffer(Case13Offers[0], messages);
        return;
    }
    for (const char* offer : Case13Offers) {
        RunOffer(offer, Case13Messages());
    }
}

// The answer check itself: each row an answer the offer does or does not allow.
TEST(DeflateAnswerCheck, TellsAllowedAnswersFromOthers) {
    struct TRow {
        const char* Offer;
        const char* Answer;
        bool Allowed;
    };
    const TRow rows[] = {
        {"", "", true},
        {"", "; server_no_context_takeover", true},
        {"", "; client_no_context_takeover", true},
        {"", "; server_max_window_bits=10", true},
        {"; client_max_window_bits", "; client_max_window_bits=12", true},
        {"; client_max_window_bits=9", "; client_max_window_bits=9", true},
        {"; server_max_window_bits=9", "; server_max_window_bits=9", true},
        {"", "; client_max_window_bits=15", false},
        {"; client_max_window_bits", "; client_max_window_bits", false},
        {"; client_max_window_bits=9", "; client_max_window_bits=10", false},
        {"; server_max_window_bits=9", "", false},
        {"; server_max_window_bits=9", "; server_max_window_bits=12", false},
        {"; server_no_context_takeover", "", false},
        {"", "; server_max_window_bits=7", false},
        {"", "; client_no_context_takeover=1", false},
        {"", "; unknown_parameter", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Offer) + " -> " + row.Answer);
        const auto offer = test::ParseDeflateElement(std::string("permessage-deflate") + row.Offer);
        const auto answer =
            test::ParseDeflateElement(std::string("permessage-deflate") + row.Answer);
        ASSERT_TRUE(offer && answer);
        EXPECT_EQ(test::DeflateAnswerFault(*offer, *answer).empty(), row.Allowed);
    }
    EXPECT_FALSE(test::ParseDeflateElement("permessage-deflate, permessage-deflate"));
    EXPECT_FALSE(test::ParseDeflateElement("x-other-extension"));
    EXPECT_FALSE(test::ParseDeflateElement(
        "permessage-deflate; server_no_context_takeover; server_no_context_takeover"));
}

}  // namespace
}  // namespace qvt
