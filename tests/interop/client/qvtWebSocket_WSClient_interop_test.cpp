// The client component against real servers started on 127.0.0.1 by the
// tests: the Python websockets package (peers/client_peer.py) and the Node
// ws package (../node/echo_server.js). Echoes with and without
// permessage-deflate, subprotocols chosen and refused, a server's close code,
// and fragmented messages in the three FragmentedMessages modes; each in the
// three notify modes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "support/NotifyModes.h"
#include "support/PeerLauncher.h"
#include "unit/client/ClientFixtures.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TClientEvents;

constexpr char Python[] = "/usr/bin/python3";

struct TPythonPorts {
    std::uint16_t Deflate = 0;
    std::uint16_t Plain = 0;
    std::uint16_t Chat = 0;
};

/// The Python servers, started once per test.
class PythonPeer {
public:
    PythonPeer() {
        if (!test::PythonHasModule(Python, "websockets")) return;
        FPeer = std::make_unique<test::TPeerLauncher>(test::TPeerCommand{
            {Python, std::string(QVT_CLIENT_PEERS) + "/client_peer.py"}, {}, {}});
        const auto line = FPeer->WaitForLine("PORTS");
        if (!line) return;
        std::sscanf(line->c_str(), "PORTS %hu %hu %hu", &Ports.Deflate, &Ports.Plain, &Ports.Chat);
    }
    [[nodiscard]] bool Ready() const { return Ports.Chat != 0; }
    TPythonPorts Ports;

private:
    std::unique_ptr<test::TPeerLauncher> FPeer;
};

#define SKIP_WITHOUT(peer)                                                              \
    if (!(peer).Ready()) {                                                              \
        GTEST_SKIP() << "the peer could not be started (Python websockets or Node ws)"; \
    }

/// The Node ws echo server.
class NodePeer {
public:
    NodePeer() {
        if (test::TPeerLauncher::Which("node").empty()) return;
        FPeer = std::make_unique<test::TPeerLauncher>(test::TPeerCommand{
            {"node", std::string(QVT_NODE_PEERS) + "/echo_server.js", "0"}, {}, {}});
        Port = FPeer->WaitForPort("ready PORT").value_or(0);
    }
    [[nodiscard]] bool Ready() const { return Port != 0; }
    std::uint16_t Port = 0;

private:
    std::unique_ptr<test::TPeerLauncher> FPeer;
};

/// A client in the test's notify mode; the test serves the main-thread queue
/// whenever it waits, for the modes that deliver events there.
struct TSession {
    TSession(std::uint16_t port, TwsNotifyEvent mode, const std::string& path = "/") {
        Client.SetNotifyEvents(mode);
        Client.SetURL("ws://127.0.0.1:" + std::to_string(port) + path);
        Events.Attach(Client);
    }
    ~TSession() {
        Client.SetActive(false);
        while (CheckSynchronize()) {
        }
    }
    /// Sends `text` and waits for the same text back.
    void ExpectEcho(const std::string& text) {
        const std::size_t before = Events.Count("message:");
        Client.WriteData(text);
        const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
        while (Events.Count("message:") == before && std::chrono::steady_clock::now() < deadline) {
            CheckSynchronize(5ms);
        }
        const auto all = Events.All();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().Text.size(), text.size() + 8) << Events.Show();
        EXPECT_TRUE(all.back().Text == "message:" + text) << Events.Show();
    }
    void ExpectBinaryEcho(const std::string& data) {
        const std::size_t before = Events.Count("binary:");
        Client.WriteData(AsBytes(data));
        const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
        while (Events.Count("binary:") == before && std::chrono::steady_clock::now() < deadline) {
            CheckSynchronize(5ms);
        }
        const auto all = Events.All();
        ASSERT_FALSE(all.empty());
        EXPECT_TRUE(all.back().Text == "binary:" + data) << Events.Show();
    }
    // Declared first, so it outlives the client: a read thread that ends
    // only with the client may still report to it.
    TClientEvents Events;
    TqvtWebSocketClient Client;
};

std::string BinaryOf(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + 7) % 256);
    return data;
}

class TqvtWSClientInterop : public ::testing::TestWithParam<TwsNotifyEvent> {};

INSTANTIATE_TEST_SUITE_P(NotifyModes, TqvtWSClientInterop, ::testing::ValuesIn(test::NotifyModes),
                         [](const auto& info) { return test::NotifyModeName(info.param); });

// Echo of texts and binaries of every length form, compressed or not, by
// both reference servers. Windows of our own below the default are offered
// with each parameter once (an offer that names one twice a server must
// decline), and compression, with those windows both ways, is negotiated.
TEST_P(TqvtWSClientInterop, EchoesWithAndWithoutDeflate) {
    PythonPeer python;
    NodePeer node;
    SKIP_WITHOUT(python);
    SKIP_WITHOUT(node);
    struct TCase {
        const char* Name;
        std::uint16_t Port;
        bool Offer;
        bool Compressed;
        int ClientWindow = 15;
        int ServerWindow = 15;
    };
    const TCase cases[] = {
        {"python, deflate offered and accepted", python.Ports.Deflate, true, true},
        {"python, deflate offered to a plain server", python.Ports.Plain, true, false},
        {"python, no offer", python.Ports.Deflate, false, false},
        {"python, client window 10", python.Ports.Deflate, true, true, 10},
        {"python, both windows below the default", python.Ports.Deflate, true, true, 9, 11},
        {"node, deflate offered and accepted", node.Port, true, true},
        {"node, no offer", node.Port, false, false},
        {"node, client window 10", node.Port, true, true, 10},
        {"node, both windows below the default", node.Port, true, true, 9, 11},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TSession session(row.Port, GetParam());
        auto& deflate = session.Client.Extensions().PerMessage_Deflate();
        deflate.SetEnabled(row.Offer);
        deflate.SetClientMaxWindowBits(row.ClientWindow);
        deflate.SetServerMaxWindowBits(row.ServerWindow);
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        EXPECT_EQ(session.Client.Connection()->Extensions().Compression(), row.Compressed);
        for (const std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126},
                                       std::size_t{65536}, std::size_t{1} << 20}) {
            SCOPED_TRACE(size);
            session.ExpectEcho(std::string(size, 'a') + "\xC3\xA9");
            session.ExpectBinaryEcho(BinaryOf(size));
        }
        // The same text again shows context takeover at work both ways.
        for (int i = 0; i < 3; ++i)
            session.ExpectEcho(std::string(50000, 'r'));
        EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
    }
}

// The server picks one of the offered subprotocols; a server that picks
// none fails the handshake on the client.
TEST_P(TqvtWSClientInterop, SubprotocolChosenOrRefused) {
    PythonPeer python;
    NodePeer node;
    SKIP_WITHOUT(python);
    SKIP_WITHOUT(node);
    struct TCase {
        const char* Name;
        std::uint16_t Port;
        std::vector<const char*> Offer;
        const char* Chosen;  // nullptr: refused
    };
    const TCase cases[] = {
        {"python picks its first known", python.Ports.Chat, {"other", "superchat"}, "superchat"},
        {"node picks the first offered", node.Port, {"first", "second"}, "first"},
        {"python knows none offered", python.Ports.Chat, {"other"}, nullptr},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TSession session(row.Port, GetParam());
        std::vector<TqvtWSProtocol*> objects;
        for (const char* token : row.Offer)
            objects.push_back(session.Client.AddProtocolByName(token));
        const bool connected = session.Client.Connect(20000);
        if (row.Chosen == nullptr) {
            EXPECT_FALSE(connected);
            // No subprotocol answered: the handshake fails and the
            // exception goes to the component's own handler.
            const auto failure = session.Events.WaitFor("exception:");
            ASSERT_TRUE(failure) << session.Events.Show();
            EXPECT_EQ(failure->Text, "exception:Protocol not supported .");
            continue;
        }
        ASSERT_TRUE(connected) << session.Events.Show();
        EXPECT_EQ(session.Client.Connection()->Protocol(), row.Chosen);
        // Events of the negotiated subprotocol go to its object, which
        // carries copies of the component's handlers.
        session.ExpectEcho("over " + std::string(row.Chosen));
    }
}

TEST_P(TqvtWSClientInterop, ServerCloseCodeReachesTheDisconnect) {
    PythonPeer python;
    SKIP_WITHOUT(python);
    TSession session(python.Ports.Plain, GetParam());
    session.Client.Options().RaiseDisconnectExceptions = false;
    ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
    session.Client.WriteData("close-me 1001");
    const auto disconnect = session.Events.WaitFor("disconnect:");
    ASSERT_TRUE(disconnect) << session.Events.Show();
    EXPECT_EQ(disconnect->Text, "disconnect:1001");
    // The handler may run before the read thread has let the connection go.
    EXPECT_TRUE(session.Client.Disconnect(20000));
    EXPECT_EQ(session.Events.Count("exception:"), 0u) << session.Events.Show();
}

// A message the server sends in fragments of 1000 bytes reaches the
// handlers whole, as fragments, or both, by FragmentedMessages.
TEST_P(TqvtWSClientInterop, FragmentedMessagesInEachMode) {
    PythonPeer python;
    SKIP_WITHOUT(python);
    const std::string text(4500, 'f');
    struct TCase {
        TwsFragmentedMessages Mode;
        bool Whole;
        bool Fragments;
        bool Gathered;  // each fragment event carries all bytes so far
    };
    const TCase cases[] = {
        {frgOnlyBuffer, true, false, false},
        {frgOnlyFragmented, false, true, false},
        {frgAll, true, true, true},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(static_cast<int>(row.Mode));
        TSession session(python.Ports.Deflate, GetParam(), "/fragment/1000");
        session.Client.Options().FragmentedMessages = row.Mode;
        ASSERT_TRUE(session.Client.Connect(20000)) << session.Events.Show();
        session.Client.WriteData(text);
        // Each fragment carries the message's opcode and whether more
        // follow; the final one (here the empty frame the server ends with)
        // says none does.
        const std::string last = "fragment:" + std::to_string(opText) + ":0:";
        if (row.Fragments) {
            ASSERT_TRUE(session.Events.WaitFor(last)) << session.Events.Show();
        }
        if (row.Whole) {
            ASSERT_TRUE(session.Events.WaitFor("message:")) << session.Events.Show();
        }
        // One more round trip, so that anything still due has arrived.
        EXPECT_TRUE(session.Client.Ping(20000, "sync"));
        while (CheckSynchronize()) {
        }
        std::string joined;
        for (const auto& event : session.Events.All()) {
            if (event.Text.rfind("fragment:", 0) != 0) continue;
            // "fragment:<opcode>:<continuation>:<data>", the opcode one digit
            std::string data = event.Text.substr(event.Text.find(':', 11) + 1);
            if (row.Gathered) {
                EXPECT_EQ(data.substr(0, joined.size()), joined);
                joined = std::move(data);
            } else {
                joined += data;
            }
        }
        EXPECT_EQ(session.Events.Count("message:"), row.Whole ? 1u : 0u) << session.Events.Show();
        if (row.Fragments) {
            EXPECT_GE(session.Events.Count("fragment:"), 5u) << session.Events.Show();
            EXPECT_EQ(session.Events.Count(last), 1u) << session.Events.Show();
        } else {
            EXPECT_EQ(session.Events.Count("fragment:"), 0u) << session.Events.Show();
        }
        if (row.Fragments) {
            EXPECT_EQ(joined.size(), text.size());
            EXPECT_TRUE(joined == text);
        }
        if (row.Whole) {
            EXPECT_EQ(session.Events.WaitFor("message:")->Text, "message:" + text);
        }
    }
}

}  // namespace
}  // namespace qvt
