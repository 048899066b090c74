// Our HTTP/2 server side over a plain TCP socket on 127.0.0.1 against the
// Python h2 library (peers/h2_engine_peer.py), which checks each frame we
// send, and against curl. The test's server answers GET /size/N with N bytes, echoes a POST
// body and answers other paths with 404.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <thread>

#include "http2/qvtHTTP2_ServerSession.h"
#include "support/PeerLauncher.h"
#include "support/ServerSetup.h"

namespace qvt {
namespace {

// Each case starts a TH2TestServer, whose thread accepts a single connection and feeds what it
// receives to a session, while a Python script plays the client for the named case. The session
// calls back into Answer for each request and into a send loop for its output, all on that one
// thread. The script prints PASS when the case went well, and the test does no more than wait for
// that line.
constexpr const char* Python = "/usr/bin/python3";

// The letters repeat every 26 bytes, so lost or reordered data shows: byte 27 is 'b'.
std::string SizedBody(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + i % 26);
    return body;
}

// The session passes headers as "name=value" lines, hence the offsets 8 and 6 below, the lengths
// of ":method=" and ":path=". A POST is echoed whatever its path.
void Answer(TqvtHTTP2_ServerSession& session, const std::vector<std::string>& headers,
            std::string_view body, std::uint32_t stream) {
    std::string method;
    std::string path;
    for (const std::string& line : headers) {
        if (line.starts_with(":method=")) method = line.substr(8);
        if (line.starts_with(":path=")) path = line.substr(6);
    }
    // from_chars needs at least one digit and reports overflow, so "/size/" and a number too large
    // for size_t both end in the 404. Characters after the digits are ignored.
    std::size_t size = 0;
    if (method == "POST") {
        session.DoHTTP2WriteResponseStream(body, "application/octet-stream", stream);
    } else if (path.starts_with("/size/") &&
               std::from_chars(path.data() + 6, path.data() + path.size(), size).ec ==
                   std::errc()) {
        session.DoHTTP2WriteResponseStream(SizedBody(size), "text/plain", stream);
    } else {
        session.DoHTTP2WriteStatus(404, stream);
    }
}

/// One listening socket on 127.0.0.1 and a thread that serves its first
/// connection with a session until either side ends it.
class TH2TestServer {
public:
    // The socket is already listening when the constructor returns, so a client may connect before
    // the thread reaches accept. The thread starts in the body, once the other members are set.
    explicit TH2TestServer(std::uint32_t maxConcurrentStreams)
        : FListen(test::ListenOnLoopback(FPort, 1)) {
        FThread = std::thread([this, maxConcurrentStreams] { Serve(maxConcurrentStreams); });
    }
    // Shutting the socket down wakes a thread still blocked in accept, and join then waits for it.
    // A connection already accepted is served to its end first, so the client must finish or go
    // away for this to return.
    ~TH2TestServer() {
        ::shutdown(FListen, SHUT_RDWR);
        ::close(FListen);
        FThread.join();
    }
    TH2TestServer(const TH2TestServer&) = delete;
    TH2TestServer& operator=(const TH2TestServer&) = delete;

    [[nodiscard]] std::uint16_t Port() const { return FPort; }

private:
    void Serve(std::uint32_t maxConcurrentStreams) {
        const int peer = ::accept(FListen, nullptr, nullptr);
        // Taken when the destructor ends the listening before a client came.
        if (peer < 0) return;
        TqvtHTTP2_ServerSession session;
        bool broken = false;
        // send may take only part of the bytes, so the rest is tried again. MSG_NOSIGNAL turns a
        // write to a closed connection into an error return where SIGPIPE would end the whole test
        // process. The broken flag then stops the receive loop as well.
        session.OnWriteBytes = [&](std::string_view bytes) {
            while (!bytes.empty() && !broken) {
                const ssize_t sent = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent <= 0) {
                    broken = true;
                } else {
                    bytes.remove_prefix(static_cast<std::size_t>(sent));
                }
            }
        };
        session.SetOnHTTP2Request([](TqvtHTTP2_ServerSession& s, const std::vector<std::string>& h,
                                     std::string_view body, std::uint32_t stream,
                                     std::uint32_t) { Answer(s, h, body, stream); });
        // Set before DoHTTP2Start so that the limit is in place when the session starts.
        session.GetHTTP2FrameWrite().Frame_Settings().MaxConcurrentStreams = maxConcurrentStreams;
        session.DoHTTP2Start();
        char buffer[16384];
        while (!session.Closed() && !broken) {
            const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            session.DoHTTP2ReadData(std::string_view(buffer, static_cast<std::size_t>(got)));
        }
        // After a GOAWAY the peer reads to the end of the stream.
        ::shutdown(peer, SHUT_WR);
        // Reads and drops what the client still sends. Closing a socket with unread input can make
        // TCP reset the connection, and the client could then lose the last frames sent to it.
        while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(peer);
    }

    std::uint16_t FPort = 0;  // set by FListen's initialiser, so declared first
    int FListen = -1;
    std::thread FThread;
};

// Name selects the case in the script and also becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores.
struct TPeerCase {
    const char* Name;
    std::uint32_t MaxConcurrentStreams = H2NoLimit;
};

class HTTP2SessionInterop : public ::testing::TestWithParam<TPeerCase> {};

TEST_P(HTTP2SessionInterop, PythonH2PeerChecksEachFrame) {
    if (!test::PythonHasModule(Python, "h2")) {
        GTEST_SKIP() << Python << " with the h2 package is needed for this test";
    }
    const TPeerCase& row = GetParam();
    // Declared before the launcher and so destroyed after it; the join in its destructor comes
    // when the launcher is already gone.
    TH2TestServer server(row.MaxConcurrentStreams);
    const auto script = std::filesystem::path(QVT_INTEROP_PEERS) / "h2_engine_peer.py";
    test::TPeerLauncher peer(
        {{Python, script.string(), row.Name, std::to_string(server.Port())}, {}, {}});
    const auto verdict = peer.WaitForLine("PASS");
    EXPECT_TRUE(verdict.has_value()) << peer.Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HTTP2SessionInterop,
    ::testing::Values(TPeerCase{"settings_ack"}, TPeerCase{"ping"}, TPeerCase{"first_not_settings"},
                      TPeerCase{"wrong_preface"}, TPeerCase{"oversize_frame"},
                      TPeerCase{"unknown_frame"}, TPeerCase{"headers_continuation"},
                      TPeerCase{"continuation_other_stream"}, TPeerCase{"padded_data"},
                      TPeerCase{"big_body"}, TPeerCase{"initial_window_zero"},
                      TPeerCase{"rst_mid_response"}, TPeerCase{"blocked_stream"},
                      TPeerCase{"header_table_size_zero"}, TPeerCase{"bad_hpack"},
                      TPeerCase{"cut_hpack"}, TPeerCase{"interleaved_200"},
                      TPeerCase{"max_concurrent", 2}, TPeerCase{"curl"}),
    [](const ::testing::TestParamInfo<TPeerCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace qvt
