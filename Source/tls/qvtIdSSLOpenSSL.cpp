// The OpenSSL layer's process-wide state, its failures, the option holder
// and the registry of TLS implementations. The context, the session and the
// two handlers have units of their own (qvtIdSSLOpenSSL_*.cpp).
#include "tls/qvtIdSSLOpenSSL.h"

#include <openssl/err.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "tls/qvtIdSSLOpenSSL_Internal.h"

namespace qvt {

namespace {

std::atomic<TwsOpenSSLAPI> GOpenSSLAPI{oslAPI_1_0};
std::atomic<unsigned long> GVersionNumber{0};
std::mutex GLoadLock;
bool GLoaded = false;  // guarded by GLoadLock

}  // namespace

std::string detail::TakeErrorQueue() {
    std::string text;
    char line[256];
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

// --- process-wide state --------------------------------------------------------

void SetOpenSSLAPI(TwsOpenSSLAPI api) {
    GOpenSSLAPI.store(api);
    // A library loaded under 1.0 read no version number: switching to 1.1
    // later reads it now, or that generation would stay below TLS 1.3.
    std::lock_guard guard(GLoadLock);
    if (api == oslAPI_1_1 && GLoaded) GVersionNumber.store(OpenSSL_version_num());
}

TwsOpenSSLAPI OpenSSLAPI() {
    return GOpenSSLAPI.load();
}

bool LoadOpenSSLLibrary() {
    std::lock_guard guard(GLoadLock);
    if (GLoaded) return true;
    // The library is linked in; the generation's own start-up (error strings,
    // algorithms, locking) is what OPENSSL_init_ssl does for every generation.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1) {
        return false;
    }
    if (OpenSSLAPI() == oslAPI_1_1) GVersionNumber.store(OpenSSL_version_num());
    GLoaded = true;
    return true;
}

unsigned long OpenSSLVersionNumber() {
    return GVersionNumber.load();
}

// --- failures --------------------------------------------------------------------

EIdOpenSSLError::EIdOpenSSLError(const std::string& message, std::string libraryError)
    : EqvtNetException(message), FLibraryError(std::move(libraryError)) {}

EIdOpenSSLAPISSLError::EIdOpenSSLAPISSLError(int errorCode, const std::string& libraryError)
    : EIdOpenSSLError(
          libraryError.empty() ? "SSL error " + std::to_string(errorCode) : libraryError,
          libraryError),
      FErrorCode(errorCode) {}

// --- options -----------------------------------------------------------------------

void TIdSSLOptions::SetMethod(TIdSSLVersion method) {
    FMethod = method;
    FSSLVersions = method == sslvSSLv23
                       ? static_cast<TIdSSLVersions>(SSLAllVersions & ~SSLVersionBit(sslvSSLv23))
                       : SSLVersionBit(method);
}

void TIdSSLOptions::SetSSLVersions(TIdSSLVersions versions) {
    versions &= SSLAllVersions;
    for (const TIdSSLVersion single :
         {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}) {
        if (versions == SSLVersionBit(single)) {
            FSSLVersions = versions;
            FMethod = single;
            return;
        }
    }
    FMethod = sslvSSLv23;
    versions = static_cast<TIdSSLVersions>(versions & ~SSLVersionBit(sslvSSLv23));
    if (versions == 0)
        versions = static_cast<TIdSSLVersions>(SSLAllVersions & ~SSLVersionBit(sslvSSLv23));
    FSSLVersions = versions;
}

void TIdSSLOptions::Assign(const TIdSSLOptions& source) {
    RootCertFile = source.RootCertFile;
    CertFile = source.CertFile;
    KeyFile = source.KeyFile;
    DHParamsFile = source.DHParamsFile;
    SetMethod(source.Method());
    SetSSLVersions(source.SSLVersions());
    Mode = source.Mode;
    VerifyMode = source.VerifyMode;
    VerifyDepth = source.VerifyDepth;
    VerifyDirs = source.VerifyDirs;
    CipherList = source.CipherList;
}

// --- registry ---------------------------------------------------------------------------

namespace {
std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, TIdSSLImplementation>& Registry() {
    static std::map<std::string, TIdSSLImplementation> registry;
    return registry;
}

const bool GOpenSSLRegistered = [] {
    RegisterSSLImplementation(
        "OpenSSL", {[](std::shared_ptr<asio::io_context> context,
                       asio::ip::tcp::socket socket) -> std::shared_ptr<TqvtIOHandlerSocket> {
                        return std::make_shared<TIdSSLIOHandlerSocketOpenSSL>(std::move(context),
                                                                              std::move(socket));
                    },
                    []() -> std::shared_ptr<TqvtServerIOHandler> {
                        return std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
                    }});
    return true;
}();
}  // namespace

void RegisterSSLImplementation(const std::string& name, TIdSSLImplementation implementation) {
    std::lock_guard guard(RegistryLock());
    Registry()[name] = std::move(implementation);
}

std::optional<TIdSSLImplementation> FindSSLImplementation(const std::string& name) {
    // The unit registers itself when its objects are linked in; naming the
    // flag here keeps it so for any program that looks an implementation up.
    (void)GOpenSSLRegistered;
    std::lock_guard guard(RegistryLock());
    const auto found = Registry().find(name);
    if (found == Registry().end()) return std::nullopt;
    return found->second;
}

}  // namespace qvt
