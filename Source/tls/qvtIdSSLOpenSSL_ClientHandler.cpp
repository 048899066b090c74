// The client (and accepted peer) I/O handler: its context, the handshake
// on connect or accept, the server name it sends, and reads and writes
// through the session unless it passes plain bytes through.
#include "tls/qvtIdSSLOpenSSL.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/codec/qvtWebSocket_Const.h"
#include "tls/qvtIdSSLOpenSSL_Internal.h"

namespace qvt {

// --- client / peer handler -------------------------------------------------------------

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket)
    : TIdSSLIOHandlerSocketBase(std::move(context), std::move(socket)),
      FSSLOptions(std::make_shared<TIdSSLOptions_Internal>(this)) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
    // The session goes before the socket: its close alert needs the descriptor.
    if (FSSLSocket) FSSLSocket->Shutdown();
    FSSLSocket.reset();
}

void TIdSSLIOHandlerSocketOpenSSL::ShareSSLOptions(std::shared_ptr<TIdSSLOptions> options) {
    if (options) FSSLOptions = std::move(options);
}

void TIdSSLIOHandlerSocketOpenSSL::CreateContext() {
    if (SSLContext()) return;
    auto context = detail::NewHandlerContext(*this, *FSSLOptions);
    context->ALPNProtocols = FALPNProtocols;
    context->PrepareContext(sslCtxClient);
    SetSSLContext(std::move(context));
}

std::shared_ptr<TIdSSLContext> TIdSSLIOHandlerSocketOpenSSL::SSLContext() const {
    std::lock_guard guard(FContextLock);
    return FSSLContext;
}

void TIdSSLIOHandlerSocketOpenSSL::SetSSLContext(std::shared_ptr<TIdSSLContext> context) {
    std::lock_guard guard(FContextLock);
    FSSLContext = std::move(context);
}

void TIdSSLIOHandlerSocketOpenSSL::ConnectClient() {
    try {
        CreateContext();
    } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
        if (!FPassThrough) throw;
    }
    if (OnBeforeConnect) OnBeforeConnect(*this);
    StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::AfterAccept() {
    std::lock_guard guard(FAcceptLock);
    if (FAcceptDone) return;
    FAcceptDone = true;
    // A connection its server accepted for TLS turns to TLS now, unless its
    // owner kept it plain meanwhile (which ends the pending handshake).
    if (std::exchange(FAcceptPending, false)) FPassThrough = false;
    try {
        if (!SSLContext()) {
            try {
                CreateContext();
            } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
                if (!FPassThrough) throw;
            }
        }
        StartSSL();
    } catch (...) {
        Close();
        throw;
    }
}

void TIdSSLIOHandlerSocketOpenSSL::EnsureAccepted() {
    bool pending = false;
    {
        std::lock_guard guard(FAcceptLock);
        pending = FAcceptPending && !FAcceptDone;
    }
    if (pending) AfterAccept();
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
    // Pass-through carries the connection plain until its owner turns TLS on.
    if (FPassThrough || SessionOpen()) return;
    OpenTLSSession();
}

bool TIdSSLIOHandlerSocketOpenSSL::SessionOpen() const {
    return FSSLSocket && FSSLSocket->Context;
}

void TIdSSLIOHandlerSocketOpenSSL::OpenTLSSession() {
    TSocketUse use(*this);
    if (!use) throw EqvtClosedSocket();
    const std::shared_ptr<TIdSSLContext> context = SSLContext();
    if (!context) throw EIdOSSLCouldNotLoadSSLLibrary(MsgSSLCouldNotLoadLibrary);
    // A session that ended (pass-through switched on, or a close) is not
    // used again: TLS starts over with a new one.
    if (!FSSLSocket || FSSLSocket->Context) {
        auto session = std::make_shared<TIdSSLSocket>(weak_from_this());
        if (FSSLSocket) session->OnALPNSelect = FSSLSocket->OnALPNSelect;
        FSSLSocket = std::move(session);
    }
    FSSLSocket->Context = context;
    TIdSSLMode mode = context->Mode;
    if (mode != sslmClient && mode != sslmServer) mode = FIsPeer ? sslmServer : sslmClient;
    // The session's socket calls never wait while its lock is held: a reader
    // waits for the peer outside it, so writers go on meanwhile.
    if (mode == sslmClient) {
        FSSLSocket->HostName = ServerName();
        FSSLSocket->Connect(Handle(), HandshakeTimeout());
    } else {
        FSSLSocket->HostName.clear();
        FSSLSocket->Accept(Handle(), HandshakeTimeout());
    }
    FPassThrough = false;
}

namespace {
// A host as the name lookup takes it: an IPv6 literal without its brackets.
std::string BareHost(std::string_view host) {
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::string(host);
}

// The host of a URI, without user or port.
std::string HostOfURI(std::string_view uri) {
    if (const auto scheme = uri.find("://"); scheme != std::string_view::npos)
        uri.remove_prefix(scheme + 3);
    uri = uri.substr(0, uri.find_first_of("/?#"));
    if (const auto at = uri.rfind('@'); at != std::string_view::npos) uri.remove_prefix(at + 1);
    if (uri.starts_with('[')) return BareHost(uri.substr(0, uri.find(']') + 1));
    return std::string(uri.substr(0, uri.find(':')));
}
}  // namespace

TIdSSLVersion SSLMethodOf(TwsTLSVersions version) {
    switch (version) {
        case tls1_0:
            return sslvTLSv1;
        case tls1_1:
            return sslvTLSv1_1;
        case tls1_2:
            return sslvTLSv1_2;
        case tls1_3:
            return sslvTLSv1_3;
        case tlsUndefined:
            break;
    }
    return sslvSSLv23;
}

std::string TLSServerName(std::string_view uriToCheck, const std::vector<TqvtTCPProxy>& proxyChain,
                          std::string_view host) {
    std::string name = HostOfURI(uriToCheck);
    if (name.empty()) {
        for (const TqvtTCPProxy& proxy : proxyChain) {
            if (proxy.Kind == TqvtProxyKind::None) break;
            name = BareHost(proxy.Host);
        }
    }
    return name.empty() ? BareHost(host) : name;
}

std::string TIdSSLIOHandlerSocketOpenSSL::ServerName() const {
    return TLSServerName(URIToCheck, ProxyChain, FHost);
}

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdSSLIOHandlerSocketOpenSSL::Clone(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    auto clone =
        std::make_shared<TIdSSLIOHandlerSocketOpenSSL>(std::move(context), std::move(socket));
    clone->SSLOptions().Assign(*FSSLOptions);
    const std::weak_ptr<TIdSSLIOHandlerSocketOpenSSL> weak = weak_from_this();
    if (OnStatusInfo) {
        clone->OnStatusInfo = [weak](const std::string& text) {
            if (const auto self = weak.lock(); self && self->OnStatusInfo) self->OnStatusInfo(text);
        };
    }
    if (OnStatusInfoEx) {
        clone->OnStatusInfoEx = [weak](void*, const SSL* ssl, int where, int ret,
                                       const std::string& type, const std::string& msg) {
            if (const auto self = weak.lock(); self && self->OnStatusInfoEx)
                self->OnStatusInfoEx(self.get(), ssl, where, ret, type, msg);
        };
    }
    clone->OnGetPassword = [weak](std::string& password) {
        if (const auto self = weak.lock()) password = self->GetPassword(false);
    };
    clone->OnGetPasswordEx = OnGetPasswordEx;
    if (OnVerifyPeer) {
        clone->OnVerifyPeer = [weak](TIdX509& certificate, bool ok, int depth, int error) {
            const auto self = weak.lock();
            return self ? self->VerifyPeer(certificate, ok, depth, error) : ok;
        };
    }
    clone->SetSSLSocket(std::make_shared<TIdSSLSocket>(weak_from_this()));
    return clone;
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool passThrough) {
    if (passThrough) {
        {
            // An accepted connection kept plain by its owner: no handshake
            // at its first read.
            std::lock_guard guard(FAcceptLock);
            FAcceptPending = false;
        }
        if (FPassThrough) return;
        if (FSSLSocket) FSSLSocket->Shutdown();
        FPassThrough = true;
        return;
    }
    if (!FPassThrough) return;
    // Without a context yet the wish is kept: the connect step or the accept
    // makes the context and starts TLS then.
    if (!SSLContext()) {
        FPassThrough = false;
        return;
    }
    OpenTLSSession();
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocol() const {
    return FSSLSocket ? FSSLSocket->GetALPNProtocol() : std::string();
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetSSLVersion() const {
    return FSSLSocket ? FSSLSocket->GetSSLVersion() : std::string();
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
    if (!FPassThrough && FSSLSocket) {
        TSocketUse use(*this);
        if (use) FSSLSocket->Shutdown();
    }
    TqvtIOHandlerSocket::Close();
    // A context of this handler's own goes with the close, a shared one is
    // only let go, so that an opening after it makes its context afresh. The
    // session object stays for a reader still inside it; the next TLS start
    // takes a new one.
    SetSSLContext(nullptr);
}

bool TIdSSLIOHandlerSocketOpenSSL::ReadableTLS(int timeoutMs) {
    if (!FSSLSocket) return false;
    if (FSSLSocket->HasPending()) return true;
    return TqvtIOHandlerSocket::Readable(timeoutMs);
}

std::optional<std::size_t> TIdSSLIOHandlerSocketOpenSSL::RecvDecrypted(std::span<std::byte> buffer,
                                                                       int timeoutMs) {
    if (!FSSLSocket) return 0;
    TSocketUse use(*this);
    if (!use) return std::nullopt;
    return FSSLSocket->Recv(buffer, timeoutMs, [this](std::span<std::byte> room, int wait) {
        try {
            return TqvtIOHandlerSocket::ReadDataFromSource(room, wait);
        } catch (const EqvtSocketError& e) {
            // A reset or broken connection ends the session's stream, as it
            // ends a plain one's read.
            const int code = e.ErrorCode();
            if (code == ECONNRESET || code == EPIPE || code == ESHUTDOWN) {
                return std::optional<std::size_t>(0);
            }
            throw;
        }
    });
}

void TIdSSLIOHandlerSocketOpenSSL::SendEncrypted(std::span<const std::byte> data) {
    TSocketUse use(*this);
    if (!use || !FSSLSocket) throw EqvtClosedSocket();
    try {
        FSSLSocket->Send(data);
    } catch (const EIdOpenSSLAPISSLError&) {
        // A send failing because Close shut the socket down is a closed socket.
        if (IsClosed()) throw EqvtClosedSocket();
        throw;
    }
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetPassword(bool isWrite) {
    return detail::RaiseGetPassword(*this, isWrite);
}

std::pair<std::string, std::string> detail::StatusTypeAndMessage(const SSL* ssl, int where,
                                                                 int ret) {
    const std::string state = ssl ? SSL_state_string_long(ssl) : "";
    auto exitType = [ret](const char* side) {
        return std::string(side) + (ret < 0 ? " Error" : ret > 0 ? " Exit" : " Failed");
    };
    switch (where) {
        case SSL_CB_HANDSHAKE_START:
            return {"Handshake Start", state};
        case SSL_CB_HANDSHAKE_DONE:
            return {"Handshake Done", state};
        case SSL_CB_CONNECT_LOOP:
            return {"Connect Loop", state};
        case SSL_CB_CONNECT_EXIT:
            return {exitType("Connect"), state};
        case SSL_CB_ACCEPT_LOOP:
            return {"Accept Loop", state};
        case SSL_CB_ACCEPT_EXIT:
            return {exitType("Accept"), state};
        case SSL_CB_ALERT:
            return {std::string(SSL_alert_type_string_long(ret)) + " Alert",
                    SSL_alert_type_string_long(ret)};
        case SSL_CB_READ_ALERT:
            return {std::string(SSL_alert_type_string_long(ret)) + " Read Alert",
                    SSL_alert_desc_string_long(ret)};
        case SSL_CB_WRITE_ALERT:
            return {std::string(SSL_alert_type_string_long(ret)) + " Write Alert",
                    SSL_alert_desc_string_long(ret)};
        default:
            return {{}, state};
    }
}

void TIdSSLIOHandlerSocketOpenSSL::StatusInfo(const SSL* ssl, int where, int ret,
                                              const std::string& text) {
    detail::RaiseStatus(*this, ssl, where, ret, text);
}

bool TIdSSLIOHandlerSocketOpenSSL::VerifyPeer(TIdX509& certificate, bool ok, int depth, int error) {
    return detail::RaiseVerifyPeer(*this, certificate, ok, depth, error);
}

}  // namespace qvt
