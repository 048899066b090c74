// The client connection's connect over an HTTP/2 stream, on a loopback
// socket whose server side the test scripts frame by frame. The ALPN result
// is given by hand, so no TLS is needed: "h2" runs the HTTP/2 path, anything
// else the HTTP/1.1 handshake.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../http2/H2Wire.h"
#include "ClientFixtures.h"
#include "client/qvtWebSocket_Client.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "http2/qvtHTTP2_ServerSession.h"
#include "net/qvtNet_IOHandler.h"

namespace qvt {
namespace {

using namespace qvt::test;

constexpr std::uint16_t SettingsEnableConnectProtocol = 8;

/// A client connection on a socket to a scripted server.
struct TConnectRun {
    explicit TConnectRun(const std::string& alpn, const std::string& offered = {}) {
        asio::ip::tcp::socket socket(*Context);
        socket.connect({asio::ip::make_address("127.0.0.1"), Server.Port()});
        Peer = Server.AcceptPeer();
        Handler = std::make_shared<TqvtIOHandlerSocket>(Context, std::move(socket));
        Connection->SetTransport(trpRFC8441);
        Connection->SetALPNProtocol(alpn);
        Connection->SetHost("example.org");
        Connection->SetHostPort(443);
        Connection->SetOfferedProtocols(offered);
        Connection->OnMessage = [this](TqvtWSConnection*, const std::string& text) {
            Messages.push_back(text);
        };
    }

    /// The next frame the client wrote, read by the server side.
    TH2WireFrame ServerFrame() {
        std::string bytes = Peer->ReadBytes(9);
        bytes += Peer->ReadBytes(ReadBigEndian(bytes, 3, 0));
        auto frames = H2CutFrames(bytes);
        EXPECT_EQ(frames.size(), 1U);
        return frames.empty() ? TH2WireFrame{} : frames.front();
    }

    /// The preface and SETTINGS, then the server's SETTINGS (connect
    /// enabled) and its ACK, then the CONNECT's header list as decoded.
    std::vector<std::string> ReadConnect() {
        EXPECT_EQ(Peer->ReadBytes(H2ClientPreface.size()), H2ClientPreface);
        EXPECT_EQ(ServerFrame().Type, h2ftSETTINGS);
        std::string settings(2, '\0');
        WriteBigEndian(SettingsEnableConnectProtocol, 0, 2, settings);
        Peer->Write(H2Frame(h2ftSETTINGS, 0, 0, settings + Be32(1)));
        Pump();
        EXPECT_EQ(H2Describe(ServerFrame()), "SETTINGS s=0 f=1");
        const TH2WireFrame headers = ServerFrame();
        EXPECT_EQ(H2Describe(headers), "HEADERS s=1 f=4");
        std::vector<std::string> lines;
        const std::span block(reinterpret_cast<const std::uint8_t*>(headers.Payload.data()),
                              headers.Payload.size());
        Decoder.Decode(block, 0, block.size(), lines);
        return lines;
    }

    /// One read pass of the client once bytes have arrived.
    void Pump() {
        ASSERT_TRUE(Handler->CheckForDataOnSource(static_cast<int>(WaitBound.count() * 1000)));
        Connection->ReadData(false);
    }

    TRawServer Server;
    std::unique_ptr<TRawPeer> Peer;
    std::shared_ptr<asio::io_context> Context = std::make_shared<asio::io_context>();
    std::shared_ptr<TqvtIOHandlerSocket> Handler;
    std::shared_ptr<TqvtWSConnectionClient> Connection = std::make_shared<TqvtWSConnectionClient>();
    TqvtHTTP2_HPACK Decoder;
    TqvtHTTP2_HPACK Encoder;
    std::vector<std::string> Messages;
};

TEST(TqvtWSConnectionClientRFC8441, WithoutH2TheHTTP11RequestIsWritten) {
    for (const char* alpn : {"", "http/1.1"}) {
        SCOPED_TRACE(alpn);
        TConnectRun run(alpn);
        run.Connection->DoInitialize(run.Handler);
        EXPECT_EQ(run.Connection->Transport(), trpRFC6455);
        const auto head = run.Peer->ReadHead();
        ASSERT_TRUE(head);
        EXPECT_TRUE(head->starts_with("GET / HTTP/1.1\r\n")) << *head;
    }
}

TEST(TqvtWSConnectionClientRFC8441, HandshakeEditsReachTheServer) {
    TConnectRun run("h2", "chat");
    run.Connection->OnHandshake = [](TqvtWSConnection*, std::vector<std::string>& lines) {
        lines.emplace_back("x-added = yes");
    };
    run.Connection->DoInitialize(run.Handler);
    EXPECT_EQ(run.ReadConnect(),
              (std::vector<std::string>{":method=CONNECT", ":protocol=websocket", ":scheme=https",
                                        ":path=/", ":authority=example.org",
                                        "origin=https://example.org", "sec-websocket-protocol=chat",
                                        "sec-websocket-version=13", "x-added=yes"}));
    EXPECT_EQ(run.Connection->HeadersResponse().front(), ":method = CONNECT");
}

// The answered subprotocol: one offered (in any case) or none passes, one
// not offered fails; frames sent with the answer are read at once.
TEST(TqvtWSConnectionClientRFC8441, AnswerEnablesWithAnOfferedSubprotocol) {
    struct TCase {
        const char* Answered;
        const char* Failure;  // null: enabled with `Answered`
    };
    for (const TCase c : {TCase{"B", nullptr}, TCase{"", nullptr}, TCase{"c", "c"}}) {
        SCOPED_TRACE(c.Answered);
        TConnectRun run("h2", "a,b");
        run.Connection->DoInitialize(run.Handler);
        (void)run.ReadConnect();
        std::vector<std::string> answer = {":status: 200"};
        if (*c.Answered != '\0')
            answer.push_back(std::string("sec-websocket-protocol: ") + c.Answered);
        run.Peer->Write(H2Frame(h2ftHEADERS, 4, 1, H2Block(run.Encoder, answer)) +
                        H2Frame(h2ftDATA, 0, 1, "\x81\x05hello"));
        if (c.Failure) {
            try {
                run.Pump();
                ADD_FAILURE() << "enabled";
            } catch (const TqvtWSException& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("Protocol not supported ") + c.Failure + ".");
            }
            EXPECT_FALSE(run.Connection->Enabled());
            continue;
        }
        run.Pump();
        ASSERT_TRUE(run.Connection->Enabled());
        EXPECT_EQ(run.Connection->Protocol(), c.Answered);
        EXPECT_EQ(run.Messages, (std::vector<std::string>{"hello"}));

        // Our messages leave as DATA on the stream, masked.
        run.Connection->WriteData("hi", 0);
        const TH2WireFrame data = run.ServerFrame();
        EXPECT_EQ(H2Describe(data), "DATA s=1 f=0 len=8");
        ASSERT_EQ(data.Payload.size(), 8U);
        EXPECT_EQ(static_cast<unsigned char>(data.Payload[1]), 0x82);  // masked, 2 bytes
    }
}

// Closing the WebSocket ends our side of the stream after the close frame;
// dropping the connection ends the HTTP/2 connection too.
TEST(TqvtWSConnectionClientRFC8441, CloseEndsTheStreamAndDisconnectTheConnection) {
    TConnectRun run("h2");
    run.Connection->DoInitialize(run.Handler);
    (void)run.ReadConnect();
    run.Peer->Write(H2Frame(h2ftHEADERS, 4, 1, H2Block(run.Encoder, {":status: 200"})));
    run.Pump();
    ASSERT_TRUE(run.Connection->Enabled());
    run.Connection->Close();
    EXPECT_EQ(H2Describe(run.ServerFrame()), "DATA s=1 f=0 len=8");  // the close frame
    EXPECT_EQ(H2Describe(run.ServerFrame()), "DATA s=1 f=1 len=0");
    run.Connection->DisconnectPeer();
    EXPECT_EQ(H2Describe(run.ServerFrame()), "GOAWAY s=0 f=0 last=0 code=0");
    EXPECT_TRUE(run.Peer->WaitClosed());
}

}  // namespace
}  // namespace qvt
