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

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "ServerClient.h"
#include "server/qvtWebSocket_Server.h"
#include "support/FrameConformance.h"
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
        FServer->SetNotifyEvents(neNoSync);
        FServer->SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        FServer->SetPort(0);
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
        FServer->SetActive(true);
        FPort = FServer->ListeningBindings().at(0).Port;
    }
    void TearDown() override { FServer.reset(); }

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

    test::TEventRecorder FRecorder;  // outlive the server, whose threads record into them
    TConnectionEvents FEvents;
    std::unique_ptr<TqvtWebSocketServer> FServer;
    std::uint16_t FPort = 0;
};

INSTANTIATE_TEST_SUITE_P(Transports, TServerConformance,
                         ::testing::Combine(::testing::ValuesIn(test::ServerTransportsWithTLS),
                                            ::testing::Values(TFeed::Whole,
                                                              TFeed::OneByteSegments)),
                         [](const auto& info) {
                             return test::TransportName(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == TFeed::Whole ? "_Whole"
                                                                             : "_OneByteSegments");
                         });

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

}  // namespace
}  // namespace qvt
