// The client's OpenSSL handler before its TLS session exists: it answers as
// the plain socket would, and a socket failure stays a socket failure.
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <memory>
#include <string>

#include "tls/qvtTCP_Client_OpenSSL.h"

namespace qvt {
namespace {

struct TPlainPair {
    std::shared_ptr<asio::io_context> Io = std::make_shared<asio::io_context>();
    asio::ip::tcp::acceptor Acceptor{*Io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket Server{*Io};
    std::shared_ptr<TqvtIdSSLIOHandlerSocketOpenSSL> Client;

    TPlainPair() {
        asio::ip::tcp::socket socket(*Io);
        socket.connect(Acceptor.local_endpoint());
        Acceptor.accept(Server);
        Client = std::make_shared<TqvtIdSSLIOHandlerSocketOpenSSL>(Io, std::move(socket));
    }
};

TEST(TqvtIdSSLIOHandlerSocketOpenSSL, BeforeTheSessionItIsThePlainSocket) {
    TPlainPair pair;
    ASSERT_TRUE(pair.Client->PassThrough());
    EXPECT_FALSE(pair.Client->SSLSocket());
    asio::write(pair.Server, asio::buffer(std::string("plain")));
    ASSERT_TRUE(pair.Client->CheckForDataOnSource(5000));
    EXPECT_EQ(pair.Client->InputBuffer().AsString(), "plain");
    pair.Client->Write(std::string_view("back"));
    std::string echoed(4, '\0');
    asio::read(pair.Server, asio::buffer(echoed));
    EXPECT_EQ(echoed, "back");

    // The peer goes: the end of the stream, then a write that fails as the
    // socket's own error, not as a TLS one.
    pair.Server.close();
    EXPECT_FALSE(pair.Client->CheckForDataOnSource(5000));
    EXPECT_TRUE(pair.Client->ClosedGracefully());
    bool socketError = false;
    try {
        for (int i = 0; i < 100; ++i)
            pair.Client->Write(std::string(65536, 'x'));
    } catch (const EIdOpenSSLError&) {
        ADD_FAILURE() << "a TLS error before any session";
    } catch (const EqvtNetException&) {
        socketError = true;
    }
    EXPECT_TRUE(socketError);
}

}  // namespace
}  // namespace qvt
