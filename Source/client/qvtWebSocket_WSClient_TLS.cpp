// The client component's TLS: the handler set-up of the connect sequence,
// the two handlers it can make, their password and certificate callbacks,
// and the ALPN result.
#include <algorithm>
#include <typeinfo>
#include <utility>

#include "client/qvtWebSocket_WSClient.h"
#include "tls/qvtIdSSLIOHandlerSocketSChannel.h"
#include "tls/qvtTCP_Client_OpenSSL.h"

namespace qvt {

namespace {

/// A handler of either kind over `socket`, with what both take alike.
template <class THandler>
std::shared_ptr<THandler> NewHandler(std::shared_ptr<asio::io_context> context,
                                     asio::ip::tcp::socket socket, const std::string& host,
                                     int readTimeout, const TqvtWSTLS_Options& options) {
    auto handler = std::make_shared<THandler>(std::move(context), std::move(socket));
    handler->SetHost(host);
    handler->SetReadTimeout(readTimeout);
    handler->SetALPNProtocols(options.ALPNProtocols);
    return handler;
}

}  // namespace

// Decides the handler set-up for the next connect and stores it for InstallTLSHandler. With TLS
// off the stored factory becomes empty, which also clears one left from an earlier connect.
void TqvtWSClient::DoTLSSetup() {
    std::shared_ptr<TqvtIOHandlerSocket> previous;
    TqvtIOHandlerFactory factory;
    if (TLS()) {
        std::vector<std::string>& protocols = TLSOptions().ALPNProtocols;
        // The list belongs to the component, so "h2" stays in it after this connect, and the
        // search keeps a reconnect from adding it twice. It has to be added before
        // DoCreateTLSHandler, which copies the options.
        if (Specifications().RFC8441 && !FHTTP11Only.load() &&
            std::ranges::find(protocols, "h2") == protocols.end()) {
            protocols.emplace_back("h2");
        }
        // Runs before the lock is taken, because it calls OnSSLGetHandler, and application code
        // there may call TLSHandler(), which takes FTLSLock itself.
        factory = DoCreateTLSHandler(sslClient);
    }
    std::lock_guard guard(FTLSLock);
    // The old handler moves into a local declared before the guard, so the guard is released first
    // and a handler destroyed here does not run its destructor under FTLSLock.
    previous = std::exchange(FTLSHandler, nullptr);
    FTLSHandlerFactory = std::move(factory);
}

// Has to follow DoTLSSetup, whose factory it copies under the lock. The installed lambda holds a
// bare this, so the component must outlive the client's use of it.
void TqvtWSClient::InstallTLSHandler(TqvtWSCustomClient& client) {
    TqvtIOHandlerFactory factory;
    {
        std::lock_guard guard(FTLSLock);
        factory = FTLSHandlerFactory;
    }
    if (!factory) return;
    // The handler made for this connect is kept for the ALPN result.
    client.SetIOHandlerFactory(
        [this, factory = std::move(factory)](std::shared_ptr<asio::io_context> context,
                                             asio::ip::tcp::socket socket) {
            // The factory runs outside the lock since it can raise OnSSLAfterCreateHandler; just
            // the store is guarded.
            auto handler = factory(std::move(context), std::move(socket));
            std::lock_guard guard(FTLSLock);
            FTLSHandler = handler;
            return handler;
        });
}

// Compares on and off alone: TLS switched on after a set-up without it gives true, while changed
// options with TLS still on give false.
bool TqvtWSClient::TLSSetUpDiffers() const {
    const bool on = TLS();
    std::lock_guard guard(FTLSLock);
    return on != static_cast<bool>(FTLSHandlerFactory);
}

// Creates no handler yet, but returns the function that makes one once a socket exists. A factory
// supplied by OnSSLGetHandler wins, and then none of the settings below are applied to its
// handlers.
TqvtIOHandlerFactory TqvtWSClient::DoCreateTLSHandler(TwsSSLHandler aType) {
    TqvtIOHandlerFactory supplied;
    if (OnSSLGetHandler) OnSSLGetHandler(this, aType, supplied);
    if (supplied) return supplied;

    // The options as they are now: a later change waits for the next connect.
    TqvtWSTLS_Options options = TLSOptions();
    // Replaces the list in the copy, so the component's own list keeps "h2" for a later connect.
    if (FHTTP11Only.load()) options.ALPNProtocols = {"http/1.1"};
    const int readTimeout = ReadTimeout();
    if (options.IOHandler == iohSChannel) {
        return [this, aType, options, readTimeout](std::shared_ptr<asio::io_context> context,
                                                   asio::ip::tcp::socket socket) {
            auto handler = NewHandler<TqvtIdSSLIOHandlerSocketSChannel>(
                std::move(context), std::move(socket), Host(), readTimeout, options);
            handler->SetTLSVersion(options.Version);
            handler->SetVerifyCertificate(options.VerifyCertificate);
            // Raised after the settings, so that the application can override them, and before
            // pass-through is switched off.
            if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, *handler);
            handler->SetPassThrough(false);
            return std::shared_ptr<TqvtIOHandlerSocket>(std::move(handler));
        };
    }
    SetOpenSSLAPI(options.OpenSSL_Options.APIVersion);
    return [this, aType, options, readTimeout](std::shared_ptr<asio::io_context> context,
                                               asio::ip::tcp::socket socket) {
        auto handler = NewHandler<TqvtIdSSLIOHandlerSocketOpenSSL>(
            std::move(context), std::move(socket), Host(), readTimeout, options);
        TIdSSLOptions& ssl = handler->SSLOptions();
        // The handler's own default pins TLS 1.0, which current servers
        // refuse: an undefined version negotiates instead.
        ssl.SetMethod(SSLMethodOf(options.Version));
        ssl.Mode = sslmClient;
        ssl.RootCertFile = options.RootCertFile;
        ssl.CertFile = options.CertFile;
        ssl.KeyFile = options.KeyFile;
        if (options.VerifyCertificate) {
            ssl.VerifyMode = SSLVerifyBit(sslvrfPeer);
            handler->OnVerifyPeer = [this](TIdX509& certificate, bool ok, int depth, int error) {
                return OnVerifyPeerEvent(certificate, ok, depth, error);
            };
            // A negative depth leaves the handler's own default in place.
            if (options.VerifyDepth >= 0) ssl.VerifyDepth = options.VerifyDepth;
        } else {
            ssl.VerifyMode = 0;
        }
        // Unlike the copied options, the password is read from the component when the handler asks
        // for it.
        handler->OnGetPassword = [this](std::string& password) { password = OnGetTLSPassword(); };
        if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, *handler);
        handler->SetPassThrough(false);
        handler->ConnectClient();
        return std::shared_ptr<TqvtIOHandlerSocket>(std::move(handler));
    };
}

std::string TqvtWSClient::OnGetTLSPassword() {
    return TLSOptions().Password;
}

// The library's verdict AOk stands unless OnSSLVerifyPeer changes it, in either direction.
bool TqvtWSClient::OnVerifyPeerEvent(TIdX509& Certificate, bool AOk, int ADepth, int AError) {
    bool accept = AOk;
    if (OnSSLVerifyPeer) OnSSLVerifyPeer(this, Certificate, AOk, ADepth, AError, accept);
    return accept;
}

// Returns a shared pointer, so the caller's handler stays alive even if DoTLSSetup drops the
// component's reference meanwhile.
std::shared_ptr<TqvtIOHandlerSocket> TqvtWSClient::TLSHandler() const {
    std::lock_guard guard(FTLSLock);
    return FTLSHandler;
}

// Asks the current TCP client's handler, not FTLSHandler, and gives an empty string when there is
// no client or no handler.
std::string TqvtWSClient::GetALPNProtocol() const {
    const auto client = TCPClient();
    const auto handler = client ? client->IOHandler() : nullptr;
    if (!handler) return {};
    // Exactly the two handlers: any other, a descendant included, falls back.
    if (typeid(*handler) == typeid(TqvtIdSSLIOHandlerSocketOpenSSL)) {
        return static_cast<const TqvtIdSSLIOHandlerSocketOpenSSL&>(*handler).GetALPNProtocol();
    }
    if (typeid(*handler) == typeid(TqvtIdSSLIOHandlerSocketSChannel)) {
        return static_cast<const TqvtIdSSLIOHandlerSocketSChannel&>(*handler).GetALPNProtocol();
    }
    return {};
}

}  // namespace qvt
