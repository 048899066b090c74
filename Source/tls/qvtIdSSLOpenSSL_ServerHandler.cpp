// The server-side maker of TLS peer handlers: one context shared by every
// accepted connection, and the ALPN answer raised on this handler.
#include "tls/qvtIdSSLOpenSSL.h"

#include <mutex>
#include <utility>

#include "core/codec/qvtWebSocket_Const.h"
#include "tls/qvtIdSSLOpenSSL_Internal.h"

namespace qvt {

// --- server handler --------------------------------------------------------------------

TIdServerIOHandlerSSLOpenSSL::TIdServerIOHandlerSSLOpenSSL()
    : FSSLOptions(std::make_shared<TIdSSLOptions_Internal>(this)) {}

// Returns a copy of the shared pointer taken under FLock, so a caller keeps a usable context even
// if Shutdown clears the member right after.
std::shared_ptr<TIdSSLContext> TIdServerIOHandlerSSLOpenSSL::SSLContext() const {
    std::lock_guard guard(FLock);
    return FSSLContext;
}

// Builds the one context that Accept hands to its connections. A second call throws until Shutdown
// has cleared the first context.
void TIdServerIOHandlerSSLOpenSSL::Init() {
    std::lock_guard guard(FLock);
    if (FSSLContext) throw EIdOSSLCreatingContextError(MsgSSLCreatingContextError);
    // Which events are assigned is read here: an OnVerifyPeer or status event set after Init does
    // not switch its callback on in this context.
    auto context = detail::NewHandlerContext(*this, *FSSLOptions);
    context->PrepareContext(sslCtxServer);
    // Stored only once PrepareContext has returned: if it throws, FSSLContext stays null and Init
    // can be tried again.
    FSSLContext = std::move(context);
}

std::shared_ptr<TqvtIOHandlerSocket> TIdServerIOHandlerSSLOpenSSL::MakeIOHandler(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    return Accept(std::move(context), std::move(socket));
}

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::Accept(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    // One snapshot serves both the check and the handler, so a Shutdown in between cannot swap in
    // a null. Without a context this throws before any handler is made.
    const auto shared = SSLContext();
    if (!shared || !shared->Handle()) throw EIdOSSLCreatingContextError(MsgSSLCreatingContextError);
    auto handler =
        std::make_shared<TIdSSLIOHandlerSocketOpenSSL>(std::move(context), std::move(socket));
    // The options object itself is shared with the server here, whereas MakeClientIOHandler fills
    // the new handler's own.
    handler->ShareSSLOptions(FSSLOptions);
    handler->SetIsPeer(true);
    handler->SetSSLSocket(NewPeerSession());
    handler->SetSSLContext(shared);
    {
        // The handshake waits for the peer: it runs in the connection's thread.
        std::lock_guard guard(handler->FAcceptLock);
        handler->FAcceptPending = true;
    }
    return handler;
}

std::shared_ptr<TIdSSLSocket> TIdServerIOHandlerSSLOpenSSL::NewPeerSession() {
    auto session = std::make_shared<TIdSSLSocket>(weak_from_this());
    // The event finds this handler through a weak reference: a connection
    // that outlives the server then answers without ALPN.
    session->OnALPNSelect = [weak = weak_from_this()](void*,
                                                      const std::vector<std::string>& protocols,
                                                      std::string& protocol) {
        // The locked pointer keeps the server handler alive while its event runs. With no server
        // or no event, `protocol` is left as it came in.
        if (const auto self = weak.lock(); self && self->OnALPNSelect) {
            self->OnALPNSelect(self.get(), protocols, protocol);
        }
    };
    return session;
}

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    auto handler =
        std::make_shared<TIdSSLIOHandlerSocketOpenSSL>(std::move(context), std::move(socket));
    // The new handler has its own options object, so MakeFTPDataHandler can set Mode on it without
    // changing the server's.
    handler->SSLOptions().Assign(*FSSLOptions);
    // The password is asked of the server handler, always with isWrite false. Once the server is
    // gone, `password` stays untouched.
    handler->OnGetPassword = [weak = weak_from_this()](std::string& password) {
        if (const auto self = weak.lock()) password = self->GetPassword(false);
    };
    return handler;
}

namespace {
// Common part of both FTP data handlers: a client handler turned into a peer, with its mode set to
// sslmBoth.
std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> MakeFTPDataHandler(
    TIdServerIOHandlerSSLOpenSSL& server, std::shared_ptr<asio::io_context> context,
    asio::ip::tcp::socket socket) {
    auto handler = server.MakeClientIOHandler(std::move(context), std::move(socket));
    handler->SetIsPeer(true);
    handler->SSLOptions().Mode = sslmBoth;
    return handler;
}
}  // namespace

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPort(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    auto handler = MakeFTPDataHandler(*this, std::move(context), std::move(socket));
    // Only the port variant is given the server's context. Before Init or after Shutdown that is
    // null, and unlike Accept nothing is thrown here.
    handler->SetSSLContext(SSLContext());
    return handler;
}

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPasv(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    return MakeFTPDataHandler(*this, std::move(context), std::move(socket));
}

// Drops only this handler's reference: the context lives on while others hold it. Accept then
// throws until Init is called again.
void TIdServerIOHandlerSSLOpenSSL::Shutdown() {
    std::lock_guard guard(FLock);
    FSSLContext.reset();
}

// Yields an empty string when neither password event is assigned or neither fills one in.
std::string TIdServerIOHandlerSSLOpenSSL::GetPassword(bool isWrite) {
    return detail::RaiseGetPassword(*this, isWrite);
}

void TIdServerIOHandlerSSLOpenSSL::StatusInfo(const SSL* ssl, int where, int ret,
                                              const std::string& text) {
    detail::RaiseStatus(*this, ssl, where, ret, text);
}

bool TIdServerIOHandlerSSLOpenSSL::VerifyPeer(TIdX509& certificate, bool ok, int depth, int error) {
    return detail::RaiseVerifyPeer(*this, certificate, ok, depth, error);
}

}  // namespace qvt
