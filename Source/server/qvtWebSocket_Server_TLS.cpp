// The server's TLS: the OpenSSL server handler made from `SSLOptions`, the
// choice of TLS or plain per binding, the handshake of each accepted
// connection in that connection's own thread with a time limit, and the
// ALPN answer.
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "iocp/qvtIndy_IOHandler_IOCP_OpenSSL.h"
#include "iocp/qvtIndy_IOHandler_IOCP_Server_OpenSSL.h"
#include "server/qvtWebSocket_Server.h"
#include "tls/qvtIdSSLOpenSSL.h"

namespace qvt {

namespace {

// OpenSSL 1.0's control code for automatic elliptic-curve selection; later
// versions always select automatically and answer the code with 0.
constexpr int SSLCtrlSetECDHAuto = 94;

}  // namespace

// --- TCP server ------------------------------------------------------------------------

bool TqvtWSCustomServer::DoQuerySSLPort(std::uint16_t aPort) {
    if (!OnQuerySSLPort) return true;
    bool ssl = false;
    OnQuerySSLPort(aPort, ssl);
    return ssl;
}

void TqvtWSCustomServer::DoConnect(TqvtTCPContext& context) {
    if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(&context.IOHandler())) {
        if (DoQuerySSLPort(context.Binding().Port)) {
            // A peer that opens the port and says nothing holds only its own
            // thread, and that for a limited time.
            tls->SetReadTimeout(FHandshakeTimeOut.load());
            tls->AfterAccept();
        } else {
            tls->SetPassThrough(true);
        }
    }
    TqvtTCPServer::DoConnect(context);
}

bool TqvtWSCustomServer::IsSSLConnection(TqvtIOHandlerSocket& aIO) {
    if (const auto* iocp = dynamic_cast<TqvtIndy_IOHandler_IOCP_OpenSSL*>(&aIO)) {
        return !iocp->PassThrough();
    }
    const auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(&aIO);
    return tls && !tls->PassThrough();
}

// --- component ---------------------------------------------------------------------------

bool TqvtWSServer_Indy_Base::SSL() {
    if (IsLoading()) return FSSL;
    return std::dynamic_pointer_cast<TIdServerIOHandlerSSLOpenSSL>(GetTCPServer().IOHandler()) !=
           nullptr;
}

void TqvtWSServer_Indy_Base::SetSSL(bool Value) {
    FSSL = Value;
    if (IsLoading()) return;
    if (Value) {
        if (!FHandlerSSL) {
            std::shared_ptr<TqvtServerIOHandler> handler;
            DoCreateSSLHandler(sslServer, handler);
            FHandlerSSL = std::move(handler);
        }
        GetTCPServer().SetIOHandler(FHandlerSSL);
    } else if (FHandlerSSL) {
        GetTCPServer().SetIOHandler(nullptr);
        FHandlerSSL.reset();
        FHandlerSSLSupplied = false;
    }
}

bool TqvtWSServer_Indy_Base::IsSSLPort(std::uint16_t aPort) {
    if (!FSSL || !FHandlerSSL) return false;
    bool ssl = false;
    DoQuerySSLPort(aPort, ssl);
    return ssl;
}

void TqvtWSServer_Indy_Base::DoCreateSSLHandler(TwsSSLHandler aType,
                                                std::shared_ptr<TqvtServerIOHandler>& aHandler) {
    FHandlerSSLSupplied = false;
    if (OnSSLGetHandler) {
        OnSSLGetHandler(this, aType, aHandler);
        if (aHandler) {
            FHandlerSSLSupplied = true;
            return;
        }
    }
    std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> handler;
    if (FIOHandlerOptions.IOHandlerType == iohIOCP) {
        auto iocp = std::make_shared<TqvtIdServerIOHandlerIOCPOpenSSL>();
        iocp->AssignIOCPOptions(FIOHandlerOptions.IOCP);
        handler = std::move(iocp);
    } else {
        handler = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
    }
    handler->OnGetPassword = [this](std::string& aPassword) { aPassword = OnGetSSLPassword(); };
    SetOpenSSLAPI(FSSLOptions.OpenSSL_Options.APIVersion);
    TIdSSLOptions& options = handler->SSLOptions();
    options.SetMethod(SSLMethodOf(FSSLOptions.Version));
    options.Mode = sslmServer;
    if (FSSLOptions.VerifyCertificate) {
        // A client without a certificate is refused too: verification that
        // let anonymous clients through would only look like a check.
        options.VerifyMode = SSLVerifyBit(sslvrfPeer) | SSLVerifyBit(sslvrfFailIfNoPeerCert);
        if (FSSLOptions.VerifyDepth >= 0) options.VerifyDepth = FSSLOptions.VerifyDepth;
    } else {
        options.VerifyMode = 0;
    }
    handler->OnALPNSelect = [this](void*, const std::vector<std::string>& aProtocols,
                                   std::string& aProtocol) {
        if (!IsDestroying()) DoSSLALPNSelect(aProtocols, aProtocol);
    };
    aHandler = handler;
    // The event already finds it in place: `SSL` reads on.
    GetTCPServer().SetIOHandler(aHandler);
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, aHandler);
}

void TqvtWSServer_Indy_Base::DoSSLALPNSelect(const std::vector<std::string>& aProtocols,
                                             std::string& aProtocol) {
    if (FHTTP2Options.Enabled &&
        std::find(aProtocols.begin(), aProtocols.end(), "h2") != aProtocols.end()) {
        aProtocol = "h2";
        return;
    }
    if (OnSSLALPNSelect) OnSSLALPNSelect(this, aProtocols, aProtocol);
}

std::string TqvtWSServer_Indy_Base::OnGetSSLPassword() {
    return FSSLOptions.Password;
}

void TqvtWSServer_Indy_Base::DoQuerySSLPort(std::uint16_t aPort, bool& aSSL) {
    aSSL = FSSLOptions.Port == 0 || FSSLOptions.Port == aPort;
}

void TqvtWSServer_Indy_Base::DoSSLActivation() {
    if (!FSSL) return;
    // The handler follows the transport chosen now, whichever of the two
    // was set first; one that the application supplied stays as it is.
    const bool iocp = FIOHandlerOptions.IOHandlerType == iohIOCP;
    if (FHandlerSSL && !FHandlerSSLSupplied &&
        (std::dynamic_pointer_cast<TqvtIdServerIOHandlerIOCPOpenSSL>(FHandlerSSL) != nullptr) !=
            iocp) {
        FHandlerSSL.reset();
    }
    if (!FHandlerSSL) SetSSL(true);
    TqvtWSCustomServer& server = GetTCPServer();
    server.SetHandshakeTimeOut(RequestTimeOut());
    if (const auto handler =
            std::dynamic_pointer_cast<TqvtIdServerIOHandlerIOCPOpenSSL>(FHandlerSSL)) {
        // Its connections shake hands before their first step, so the
        // handler itself keeps the limit and asks which ports speak TLS.
        handler->HandshakeTimeOut.store(RequestTimeOut());
        handler->OnQuerySSLPort = [&server](std::uint16_t aPort) {
            return server.DoQuerySSLPort(aPort);
        };
    }
    // Running sessions share the handler's options: only a stopped server
    // takes new file names. A name left empty keeps the handler's own.
    const auto handler = std::dynamic_pointer_cast<TIdServerIOHandlerSSLOpenSSL>(FHandlerSSL);
    if (!handler || server.Active()) return;
    TIdSSLOptions& options = handler->SSLOptions();
    if (!FSSLOptions.CertFile.empty()) options.CertFile = FSSLOptions.CertFile;
    if (!FSSLOptions.KeyFile.empty()) options.KeyFile = FSSLOptions.KeyFile;
    if (!FSSLOptions.RootCertFile.empty()) options.RootCertFile = FSSLOptions.RootCertFile;
}

void TqvtWSServer_Indy_Base::DoSSLStartup() {
    if (!FSSL || FSSLOptions.OpenSSL_Options.APIVersion != oslAPI_1_0 ||
        !FSSLOptions.OpenSSL_Options.ECDHE) {
        return;
    }
    const auto handler = std::dynamic_pointer_cast<TIdServerIOHandlerSSLOpenSSL>(FHandlerSSL);
    if (!handler) return;
    if (const auto context = handler->SSLContext(); context && context->Handle()) {
        SSL_CTX_ctrl(context->Handle(), SSLCtrlSetECDHAuto, 1, nullptr);
    }
}

}  // namespace qvt
