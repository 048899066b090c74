#include "iocp/qvtIndy_IOHandler_IOCP_Server_OpenSSL.h"

#include <utility>

#include "core/codec/qvtWebSocket_Const.h"
#include "iocp/qvtIndy_IOHandler_IOCP_OpenSSL.h"

namespace qvt {

TqvtIdServerIOHandlerIOCPOpenSSL::~TqvtIdServerIOHandlerIOCPOpenSSL() {
    FreeIOCPEngine();
}

std::shared_ptr<TqvtIOHandlerSocket> TqvtIdServerIOHandlerIOCPOpenSSL::MakeIOHandler(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    const auto shared = SSLContext();
    if (!shared || !shared->Handle()) throw EIdOSSLCreatingContextError(MsgSSLCreatingContextError);
    auto handler = std::make_shared<TqvtIndy_IOHandler_IOCP_OpenSSL>(
        std::move(context), std::move(socket), GetIOCPEngine());
    if (!OnQuerySSLPort || OnQuerySSLPort(handler->LocalPort())) {
        auto session = NewPeerSession();
        session->Context = shared;
        handler->SetSSLSocket(std::move(session));
        handler->SetHandshakeTimeOut(HandshakeTimeOut.load());
    }
    return handler;
}

void TqvtIdServerIOHandlerIOCPOpenSSL::Shutdown() {
    TIdServerIOHandlerSSLOpenSSL::Shutdown();
    FreeIOCPEngine();
}

}  // namespace qvt
