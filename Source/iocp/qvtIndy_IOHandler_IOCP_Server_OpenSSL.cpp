/*
 * Turns accepted sockets into completion-port handlers that speak TLS or plain bytes, chosen by
 * local port. MakeIOHandler requires the shared context, takes a handler with its options and
 * password events from MakeClientIOHandler, and adds a session when the port calls for one.
 * Without a session the handler stays in pass-through.
 */
#include "iocp/qvtIndy_IOHandler_IOCP_Server_OpenSSL.h"

#include <memory>
#include <string>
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
    // Checked before the port is asked: without a context even a plain port's connection is
    // refused, and no engine is started for it.
    if (!shared || !shared->Handle()) throw EIdOSSLCreatingContextError(MsgSSLCreatingContextError);
    auto handler = MakeClientIOHandler(std::move(context), std::move(socket));
    if (!OnQuerySSLPort || OnQuerySSLPort(handler->LocalPort())) {
        auto session = NewPeerSession();
        session->Context = shared;
        handler->SetSSLSocket(std::move(session));
        // Session and time-out must both be set before AfterAccept, which starts the handshake and
        // arms its wake.
        handler->SetHandshakeTimeOut(HandshakeTimeOut.load());
    }
    return handler;
}

std::shared_ptr<TqvtIndy_IOHandler_IOCP_OpenSSL>
TqvtIdServerIOHandlerIOCPOpenSSL::MakeClientIOHandler(std::shared_ptr<asio::io_context> context,
                                                      asio::ip::tcp::socket socket) {
    auto handler = std::make_shared<TqvtIndy_IOHandler_IOCP_OpenSSL>(
        std::move(context), std::move(socket), GetIOCPEngine());
    handler->SSLOptions().Assign(SSLOptions());
    // Through a weak reference: a connection may outlive its server handler,
    // and then answers without a password.
    const std::weak_ptr<TIdServerIOHandlerSSLOpenSSL> weak = weak_from_this();
    // The weak reference is empty unless a shared_ptr owns this server handler; the password is
    // then left as it came.
    handler->OnGetPassword = [weak](std::string& password) {
        if (const auto self = weak.lock(); self && self->OnGetPassword) {
            self->OnGetPassword(password);
        }
    };
    handler->OnGetPasswordEx = [weak](void* sender, std::string& password, bool isWrite) {
        if (const auto self = weak.lock(); self && self->OnGetPasswordEx) {
            self->OnGetPasswordEx(sender, password, isWrite);
        }
    };
    return handler;
}

void TqvtIdServerIOHandlerIOCPOpenSSL::Shutdown() {
    TIdServerIOHandlerSSLOpenSSL::Shutdown();
    FreeIOCPEngine();
}

}  // namespace qvt
