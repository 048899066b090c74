// The connection engine against the Python websockets package (10.4), both
// ways: a server-side connection echoing for the Python client
// (peers/echo_client.py runs the checks), and a client-side connection
// checking the echoes of Python servers (peers/echo_server.py). The opening
// handshakes are written here from the handshake keys and the extension
// container; the engine takes over the socket after them.
#include <gtest/gtest.h>
#include <poll.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_HandshakeKeys.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "net/qvtNet_IOHandler.h"
#include "support/PeerLauncher.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

// Runs the engine's framing over loopback sockets with a Python process at the other end. In the
// server direction a listener thread gives each accepted socket a thread and a connection that
// answers the HTTP request itself and then echoes; the Python client's exit code is the verdict.
// In the client direction a session performs the handshake in its constructor, then a read thread
// turns arriving messages into queued events while the test thread writes and waits for the next
// event. Both directions settle the extensions and install the message callbacks before enabling
// the connection, because frames may follow the handshake head at once.
constexpr char Python[] = "/usr/bin/python3";
constexpr auto PeerBound = 180s;  // the whole Python client run; sanitizer builds are slow
constexpr auto StepBound = 30s;   // one exchange; reached only on a fault
// Applied only while the end of the head has not been seen, so it bounds how much is buffered in
// waiting for it.
constexpr std::size_t MaxHeadSize = 16 * 1024;

std::string PeerScript(const char* name) {
    return std::string(QVT_INTEROP_PEERS) + "/" + name;
}

#define SKIP_WITHOUT_PYTHON_WEBSOCKETS()                                                  \
    if (!test::PythonHasModule(Python, "websockets")) {                                   \
        GTEST_SKIP() << Python << " with the websockets package is needed for this test"; \
    }

// Changes ASCII letters only ('A' 65 + 32 = 'a' 97), so the result does not depend on the locale
// and bytes above 127 pass unchanged.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return text;
}

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // For " a b " the first kept index is 1 and the last is 3, so 3 - 1 + 1 = 3 characters remain;
    // inner blanks stay.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

/// An HTTP head: the first line, and the header fields by lower-case name.
struct THead {
    std::string FirstLine;
    std::map<std::string, std::string> Fields;
};

// A field name that occurs twice keeps its last value, and a line without a colon, such as the
// empty one that ends the head, is skipped.
THead ParseHead(const std::string& head) {
    THead result;
    std::istringstream lines(head);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        // getline splits at the line feed and leaves the carriage return, which would otherwise
        // end up in the first line's text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            result.FirstLine = line;
            first = false;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        result.Fields[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    return result;
}

/// Takes a complete head (up to the empty line) out of the input buffer;
/// nullopt while it is incomplete. Bytes after it stay buffered.
std::optional<std::string> TakeHead(TqvtIOHandlerSocket& handler) {
    // Searches a copy, so an incomplete head stays in the buffer and the next call looks at it
    // again from the start.
    const std::string buffered = handler.InputBuffer().AsString();
    const auto end = buffered.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (buffered.size() > MaxHeadSize) throw std::runtime_error("head too large");
        return std::nullopt;
    }
    std::string head;
    // The 4 takes the blank line along: "GET / HTTP/1.1" followed by it has its end at 14, so 18
    // bytes are removed and the next byte in the buffer belongs to the first frame.
    handler.ReadBytes(head, end + 4);
    return head;
}

// --- the server side: the Python client drives ---------------------------------------------

/// Answers the opening handshake itself, then echoes every message (in
/// fragments of `frag` bytes when the path asks for it); the text "close N"
/// closes the connection with code N.
class TEchoServerConnection : public TqvtWSConnection_Indy {
protected:
    void DoHandshake() override {
        const auto handler = GetTCPConnection();
        const auto head = TakeHead(*handler);
        // Nothing has been changed at this point, so a later call with more bytes buffered can
        // start afresh.
        if (!head) return;
        const THead request = ParseHead(*head);
        // Cuts the HTTP version off at the last space but leaves the method in front. "GET
        // /echo?frag=1000 HTTP/1.1" becomes "GET /echo?frag=1000"; the marker is found at 9, and
        // the number is read from 9 + 6 = 15.
        const auto path = request.FirstLine.substr(0, request.FirstLine.rfind(' '));
        if (const auto at = path.find("?frag="); at != std::string::npos) {
            FFragment = std::stoi(path.substr(at + 6));
        }
        // The mode and the enabled extension come first, then the client's offer is decoded, and
        // only then is the answer's header written, so that it is formed with the offer known.
        Extensions().SetMode(appServer);
        Extensions().PerMessage_Deflate().SetEnabled(true);
        if (const auto offer = request.Fields.find("sec-websocket-extensions");
            offer != request.Fields.end()) {
            Extensions().DecodeExtensions(offer->second);
        }
        // A request without a key makes at() throw here, before any byte of the answer is sent.
        std::vector<std::string> lines = {
            "HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
            "Sec-WebSocket-Accept: " +
                ComputeWebSocketAccept(request.Fields.at("sec-websocket-key"))};
        Extensions().WriteHeader(lines);
        std::string answer;
        for (const auto& line : lines)
            answer += line + "\r\n";
        // Must leave before the connection is enabled, since the client expects the HTTP answer
        // ahead of any frame. The extra line end closes the head.
        WriteBytes(answer + "\r\n");

        OnMessage = [this](TqvtWSConnection*, const std::string& text) {
            // rfind with position 0 is a prefix test. "close 4000" therefore closes with 4000,
            // while a text with "close " further in is echoed like any other.
            if (text.rfind("close ", 0) == 0) {
                Close(std::stoi(text.substr(6)));
            } else {
                WriteData(text, FFragment);
            }
        };
        OnBinary = [this](TqvtWSConnection*, const std::string& data) {
            WriteData(AsBytes(data), FFragment);
        };
        // Comes last, so that the callbacks are in place when the first frame is handled.
        SetTransport(trpRFC6455);
        SetEnabled(true);
    }
    std::string GetURL() override { return "/echo"; }

private:
    // Fragment size for the echoes; it stays 0, meaning unfragmented, unless the request path sets
    // it.
    std::int32_t FFragment = 0;
};

/// Listens on 127.0.0.1 (port chosen by the system) and serves each accepted
/// socket with a `TEchoServerConnection` in a thread of its own.
class TEchoServer {
public:
    // The acceptor is already listening when the body runs, so the port is final before the thread
    // starts, and a client may connect before Listen first polls.
    TEchoServer() {
        FPort = FAcceptor.local_endpoint().port();
        // A pending connection can vanish between poll and accept; a blocking accept would then
        // hang and never notice the stop flag.
        FAcceptor.non_blocking(true);
        FListener = std::thread([this] { Listen(); });
    }
    ~TEchoServer() { Stop(); }

    [[nodiscard]] std::uint16_t Port() const { return FPort; }

    // The listener is joined first because it is the one that adds to FConnections; after that the
    // vector can be walked without a lock. A second call, as from the destructor after the test's
    // own, finds nothing left to join.
    void Stop() {
        FStop = true;
        if (FListener.joinable()) FListener.join();
        for (auto& thread : FConnections)
            thread.join();
        FConnections.clear();
    }

private:
    void Listen() {
        while (!FStop) {
            pollfd entry{FAcceptor.native_handle(), POLLIN, 0};
            // The 50 ms limit lets the loop see the stop flag with no client around. A timeout (0)
            // and an error (-1) both lead to another round.
            if (::poll(&entry, 1, 50) <= 0) continue;
            asio::error_code error;
            asio::ip::tcp::socket socket(*FContext);
            FAcceptor.accept(socket, error);
            if (error) continue;
            socket.non_blocking(false);
            auto handler = std::make_shared<TqvtIOHandlerSocket>(FContext, std::move(socket));
            // The thread's copy of the pointer keeps the handler alive after this loop iteration
            // has dropped its own.
            FConnections.emplace_back([this, handler] { Serve(handler); });
        }
    }

    void Serve(const std::shared_ptr<TqvtIOHandlerSocket>& handler) {
        auto connection = std::make_shared<TEchoServerConnection>();
        connection->AssignTCPConnection(handler);
        try {
            while (!FStop && !connection->Disconnected()) {
                // The buffer is checked before the socket: bytes that arrived together with an
                // earlier read, such as a frame sent right behind the handshake, would otherwise
                // wait until the peer sent something more.
                if (handler->InputBuffer().IsEmpty() && !handler->CheckForDataOnSource(50)) {
                    if (handler->ClosedGracefully() || handler->IsClosed()) break;
                    continue;
                }
                connection->ReadData(true);
            }
            // After a close of ours the peer answers with its close frame;
            // then the server ends the socket (RFC 6455 section 7.1.1).
            const auto deadline = std::chrono::steady_clock::now() + StepBound;
            // Any buffered byte ends this wait; the peer's answer is not parsed here. The deadline
            // covers a peer that neither answers nor closes.
            while (!FStop && !handler->IsClosed() && !handler->ClosedGracefully() &&
                   handler->InputBuffer().IsEmpty() &&
                   std::chrono::steady_clock::now() < deadline) {
                handler->CheckForDataOnSource(50);
            }
            connection->Disconnect();
        } catch (const std::exception& e) {
            // Expected for the protocol error the client provokes on purpose;
            // the client checks what reached the wire.
            std::cerr << "server connection ended: " << e.what() << "\n";
            // The exception has to end here, because one that leaves a thread's function
            // terminates the whole process.
            connection->DoErrorDisconnect();
        }
    }

    // Must stay declared before the acceptor, whose initializer dereferences it.
    std::shared_ptr<asio::io_context> FContext = std::make_shared<asio::io_context>();
    asio::ip::tcp::acceptor FAcceptor{*FContext, {asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FListener;
    std::vector<std::thread> FConnections;  // listener thread only, until Stop
};

TEST(Interop, ServerConnectionEchoesForPythonClient) {
    SKIP_WITHOUT_PYTHON_WEBSOCKETS();
    TEchoServer server;
    test::TPeerLauncher client(
        {{Python, PeerScript("echo_client.py"), std::to_string(server.Port())}, {}, {}});
    // An empty result means that the client was still running at the bound, hence the kill that
    // follows and the ASSERT before the code is dereferenced.
    const auto code = client.WaitForExit(PeerBound);
    client.Kill();
    server.Stop();
    ASSERT_TRUE(code.has_value()) << "the Python client did not finish in time\n"
                                  << client.Transcript();
    EXPECT_EQ(*code, 0) << "the Python client found mismatches\n" << client.Transcript();
}

// --- the client side: this test drives -----------------------------------------------------------

class TClientConnection : public TqvtWSConnection_Indy {
protected:
    void DoHandshake() override {}
    std::string GetURL() override { return "/"; }
};

/// What the client connection received, in order: "T:" text, "B:" bytes,
/// "E:" an exception that ended its read thread.
class TEventQueue {
public:
    void Push(std::string event) {
        {
            std::lock_guard guard(FLock);
            FEvents.push_back(std::move(event));
        }
        FChanged.notify_all();
    }
    // Blocks the test thread until an event is there or StepBound has passed. The predicate also
    // covers an event pushed before the wait began, so no wake-up can be missed.
    std::optional<std::string> Next() {
        std::unique_lock lock(FLock);
        if (!FChanged.wait_for(lock, StepBound, [&] { return !FEvents.empty(); })) {
            return std::nullopt;
        }
        std::string event = std::move(FEvents.front());
        FEvents.pop_front();
        return event;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<std::string> FEvents;
};

// What the client asks for in its handshake. The server may still decline compression, so a test
// checks the outcome separately.
enum class TOffer : std::uint8_t { Deflate, DeflateNoContextTakeover };

/// One client connection to a Python server, with its read thread.
class TClientSession {
public:
    // Returns with the connection open and its read thread running. Each failure throws before
    // that thread is started; a throwing constructor skips the destructor, so a running thread
    // would have nobody to join it.
    TClientSession(std::uint16_t port, const std::string& path, TOffer offer) {
        asio::ip::tcp::socket socket(*FContext);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        Handler = std::make_shared<TqvtIOHandlerSocket>(FContext, std::move(socket));
        Conn->AssignTCPConnection(Handler);

        auto& deflate = Conn->Extensions().PerMessage_Deflate();
        Conn->Extensions().SetMode(appClient);
        deflate.SetEnabled(true);
        // Asks both sides to compress each message without reference to earlier ones.
        if (offer == TOffer::DeflateNoContextTakeover) {
            deflate.SetClientNoContextTakeOver(true);
            deflate.SetServerNoContextTakeOver(true);
        }
        // RFC 6455 wants 16 random bytes here, which become 24 characters in Base64; the server's
        // accept value is checked against this same text.
        std::string key(16, '\0');
        std::random_device random;
        for (char& c : key)
            c = static_cast<char>(random());
        key = EncodeBase64Text(key);
        std::vector<std::string> lines = {
            "GET " + path + " HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(port),
            "Upgrade: websocket",        "Connection: Upgrade",
            "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"};
        Conn->Extensions().WriteHeader(lines);
        std::string request;
        for (const auto& line : lines)
            request += line + "\r\n";
        Handler->Write(request + "\r\n");

        std::optional<std::string> head;
        const auto deadline = std::chrono::steady_clock::now() + StepBound;
        // The buffer is tried before each wait, and a head that arrives in pieces collects there
        // across rounds. Frames behind the head stay for the read thread.
        while (!(head = TakeHead(*Handler)) && std::chrono::steady_clock::now() < deadline) {
            Handler->CheckForDataOnSource(50);
        }
        if (!head) throw std::runtime_error("no handshake answer");
        Answer = ParseHead(*head);
        if (Answer.FirstLine.rfind("HTTP/1.1 101", 0) != 0) {
            throw std::runtime_error("handshake refused: " + Answer.FirstLine);
        }
        // A missing field reads as an empty string through operator[], so an answer without an
        // accept value is refused by the same comparison.
        if (Answer.Fields["sec-websocket-accept"] != ComputeWebSocketAccept(key)) {
            throw std::runtime_error("wrong accept key");
        }
        // A server that declined compression may send no such field; the empty text is then
        // decoded, and Compression() is expected to be false afterwards.
        Conn->Extensions().DecodeExtensions(Answer.Fields["sec-websocket-extensions"]);

        // RFC 6455 requires a client to mask its frames, and a server must drop a connection that
        // sends them unmasked.
        Conn->SetMasked(true);
        Conn->SetTransport(trpRFC6455);
        Conn->OnMessage = [this](TqvtWSConnection*, const std::string& text) {
            Events.Push("T:" + text);
        };
        Conn->OnBinary = [this](TqvtWSConnection*, const std::string& data) {
            Events.Push("B:" + data);
        };
        Conn->SetEnabled(true);
        // Started last: from here on the connection is read by another thread, so the setup above
        // needs no lock.
        FReader = std::thread([this] { Read(); });
    }

    // The reader is joined before the disconnect, so that it no longer uses the connection, nor
    // the queue that is destroyed after this.
    ~TClientSession() {
        StopReading();
        Conn->Disconnect();
    }

    // May be called more than once; a test that wants to read the socket itself calls it early,
    // and the destructor calls it again.
    void StopReading() {
        FStop = true;
        if (FReader.joinable()) FReader.join();
    }

    std::shared_ptr<TqvtIOHandlerSocket> Handler;
    std::shared_ptr<TClientConnection> Conn = std::make_shared<TClientConnection>();
    THead Answer;
    TEventQueue Events;

private:
    // Pushes an event for an exception only. After an orderly end the queue just stays empty, and
    // a waiting Next runs into its bound.
    void Read() {
        try {
            while (!FStop && !Conn->Disconnected()) {
                if (Handler->InputBuffer().IsEmpty() && !Handler->CheckForDataOnSource(50)) {
                    if (Handler->ClosedGracefully() || Handler->IsClosed()) break;
                    continue;
                }
                Conn->ReadData(false);
            }
        } catch (const std::exception& e) {
            Events.Push(std::string("E:") + e.what());
        }
    }

    std::shared_ptr<asio::io_context> FContext = std::make_shared<asio::io_context>();
    std::atomic<bool> FStop{false};
    std::thread FReader;
};

/// Mixed one- to four-byte characters, exactly `size` bytes of UTF-8.
std::string TextOf(std::size_t size) {
    // One unit is 3 + 2 + 3 + 4 + 1 = 13 bytes, so the block has 650. It is built once, on the
    // first call.
    static const std::string block = [] {
        std::string text;
        for (int i = 0; i < 50; ++i)
            text += "abc\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
        return text;
    }();
    std::string text;
    // Only whole blocks are added, so no character is cut; the rest is filled with 'a'. Size 1000
    // gives one block and 350 fillers, and a size below 650 gives fillers alone. In a long text, a
    // cut at byte 2000 falls inside a four-byte character (2000 = 153 * 13 + 11), which a
    // fragmented text message must survive.
    while (text.size() + block.size() <= size)
        text += block;
    text.append(size - text.size(), 'a');
    return text;
}

// The fixed seed gives the same bytes in each run. They hardly compress, unlike the repetitive
// text of TextOf.
std::string BinaryOf(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::mt19937 random(seed);
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

/// Short form of an event for failure messages.
std::string Show(const std::optional<std::string>& event) {
    if (!event) return "<nothing within the bound>";
    if (event->size() <= 80) return *event;
    // Keeps the two-character tag and replaces the content by its length: a text of 1 MiB shows as
    // "T:<1048576 bytes>".
    return event->substr(0, 2) + "<" + std::to_string(event->size() - 2) + " bytes>";
}

struct TServerPorts {
    std::uint16_t Deflate = 0;
    std::uint16_t Plain = 0;
    std::uint16_t NoContextTakeover = 0;
};

class ClientInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp before the server exists; TearDown still runs, which is why
        // it tests FServer first.
        SKIP_WITHOUT_PYTHON_WEBSOCKETS();
        FServer.emplace(test::TPeerCommand{{Python, PeerScript("echo_server.py")}, {}, {}});
        const auto line = FServer->WaitForLine("PORTS ", StepBound);
        ASSERT_TRUE(line.has_value()) << "the Python servers did not start\n"
                                      << FServer->Transcript();
        std::istringstream words(*line);
        std::string tag;
        // The order of the three numbers is fixed by the line the Python script prints; it must
        // change on both sides together.
        words >> tag >> Ports.Deflate >> Ports.Plain >> Ports.NoContextTakeover;
        ASSERT_EQ(tag, "PORTS");
    }
    void TearDown() override {
        if (FServer) FServer->Kill();
    }

    /// Sends each message and expects it back unchanged.
    static void ExpectEchoes(TClientSession& session, const std::vector<std::size_t>& sizes,
                             std::int32_t fragment = 0) {
        // Each echo is awaited before the next message goes out, so an event can only belong to
        // the message just sent.
        for (const std::size_t size : sizes) {
            SCOPED_TRACE("size " + std::to_string(size));
            const std::string text = TextOf(size);
            session.Conn->WriteData(text, fragment);
            const auto echo = session.Events.Next();
            // Compares inside a boolean so that a failure prints the short form instead of
            // megabytes of content.
            EXPECT_TRUE(echo && *echo == "T:" + text) << Show(echo);

            const std::string data = BinaryOf(size, static_cast<unsigned>(size));
            session.Conn->WriteData(AsBytes(data), fragment);
            const auto binary = session.Events.Next();
            EXPECT_TRUE(binary && *binary == "B:" + data) << Show(binary);
        }
    }

    TServerPorts Ports;

private:
    std::optional<test::TPeerLauncher> FServer;
};

// Chosen around the steps of the frame header's length field: up to 125 fits its 7 bits, 126 to
// 65535 takes 16 more bits, and 65536 upwards takes 64.
const std::vector<std::size_t> Sizes = {0, 1, 125, 126, 127, 65535, 65536, 1 << 20};
// 16 MiB, added only in the rows that ask for it.
constexpr std::size_t Large = 16 << 20;

TEST_F(ClientInterop, EchoesWholeAndFragmentedMessages) {
    struct TCase {
        const char* Name;
        std::uint16_t Port;
        TOffer Offer;
        bool Compressed;
        bool WithLarge;
    };
    const TCase cases[] = {
        {"plain server", Ports.Plain, TOffer::Deflate, false, true},
        {"deflate, 12-bit windows", Ports.Deflate, TOffer::Deflate, true, true},
        {"deflate, our offer without context takeover", Ports.Deflate,
         TOffer::DeflateNoContextTakeover, true, false},
        {"deflate, server without context takeover", Ports.NoContextTakeover, TOffer::Deflate, true,
         false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TClientSession session(row.Port, "/", row.Offer);
        // Checks what was negotiated, not what was offered: the plain server gets the same deflate
        // offer and must end up without compression.
        EXPECT_EQ(session.Conn->Extensions().Compression(), row.Compressed);
        std::vector<std::size_t> sizes = Sizes;
        if (row.WithLarge) sizes.push_back(Large);
        ExpectEchoes(session, sizes);
        // Fragments of ours, and of a series of single frames.
        ExpectEchoes(session, {1, 999, 1000, 1001, 100000}, 1000);
        // Three separate calls form one message, so exactly one echo is expected, with the parts
        // joined.
        session.Conn->WriteData("one ", 0, stmFirst);
        session.Conn->WriteData("two ", 0, stmContinue);
        session.Conn->WriteData("three", 0, stmLast);
        const auto series = session.Events.Next();
        EXPECT_EQ(Show(series), "T:one two three");
        // The same compressible text again, so that context takeover shows.
        const std::string repeated(50000, 'r');
        // With context takeover the later copies may refer back to the first; without it each must
        // decode on its own. Three rounds show whether both ends agree on which applies.
        for (int i = 0; i < 3; ++i) {
            session.Conn->WriteData(repeated);
            const auto echo = session.Events.Next();
            EXPECT_TRUE(echo && *echo == "T:" + repeated) << Show(echo);
        }
    }
}

TEST_F(ClientInterop, ReadsFragmentsOfTheServer) {
    for (const std::uint16_t port : {Ports.Plain, Ports.Deflate}) {
        SCOPED_TRACE(port);
        TClientSession session(port, "/fragment/1000", TOffer::Deflate);
        // The sizes lie just below, at and just above the 1000 named in the path, together with
        // empty and many-fragment messages.
        ExpectEchoes(session, {0, 1, 999, 1000, 1001, 100000, 1 << 20});
    }
}

TEST_F(ClientInterop, PingsBothWays) {
    TClientSession session(Ports.Deflate, "/", TOffer::Deflate);
    // Once Ping has returned true its entry must already be gone, since the next check reads the
    // pending count without waiting.
    EXPECT_TRUE(session.Conn->Ping("client ping", static_cast<std::int32_t>(30000)));
    EXPECT_EQ(session.Conn->PendingPings(), 0u);
    session.Conn->WriteData("ping-me");
    // The queue records no pings, so this reply text is the test's only sign of the exchange that
    // "ping-me" starts.
    EXPECT_EQ(Show(session.Events.Next()), "T:pong-ok");
}

TEST_F(ClientInterop, CloseCodes) {
    {
        SCOPED_TRACE("the server closes: its code is kept, the answer is 1000");
        TClientSession session(Ports.Plain, "/", TOffer::Deflate);
        session.Conn->WriteData("close-me 4002");
        const auto deadline = std::chrono::steady_clock::now() + StepBound;
        // The read thread stays active in this block, because it is what takes in the server's
        // close frame; the test thread only watches for the socket to close before it reads the
        // code and reason.
        while (!session.Handler->IsClosed() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(session.Handler->IsClosed());
        EXPECT_EQ(session.Conn->CloseCode(), 4002);
        EXPECT_EQ(session.Conn->CloseReason(), "bye");
    }
    {
        SCOPED_TRACE("we close: the server answers and ends the socket");
        TClientSession session(Ports.Plain, "/", TOffer::Deflate);
        // Without this the read thread could consume the server's close frame, whose raw bytes are
        // examined below.
        session.StopReading();
        session.Conn->Close(1001);
        EXPECT_TRUE(session.Conn->Disconnected());
        const auto deadline = std::chrono::steady_clock::now() + StepBound;
        std::string answer;
        // Waits for the end of the socket, not for the first bytes, so that both the answer and
        // the server's closing are covered.
        while (!session.Handler->ClosedGracefully() &&
               std::chrono::steady_clock::now() < deadline) {
            session.Handler->CheckForDataOnSource(50);
        }
        session.Handler->ReadBytes(answer, session.Handler->InputBuffer().Size());
        EXPECT_TRUE(session.Handler->ClosedGracefully());
        // 0x88 is a final frame with opcode 8 (close), 0x02 an unmasked payload of two bytes, and
        // 0x03e9 is 3 * 256 + 233 = 1001, the code sent above coming back.
        EXPECT_EQ(answer.substr(0, 4), std::string("\x88\x02\x03\xe9", 4));
    }
}

}  // namespace
}  // namespace qvt
