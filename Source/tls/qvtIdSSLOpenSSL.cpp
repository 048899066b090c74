#include "tls/qvtIdSSLOpenSSL.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <utility>

#include <asio/ip/address.hpp>

#include "core/codec/qvtTLS_ALPN.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "net/qvtNet_SendTimeout.h"

namespace qvt {

namespace {

std::atomic<TwsOpenSSLAPI> GOpenSSLAPI{oslAPI_1_0};
std::atomic<unsigned long> GVersionNumber{0};
std::mutex GLoadLock;
bool GLoaded = false;  // guarded by GLoadLock
// The password, status and verify callbacks each run one at a time, whichever
// connection calls them, so that handlers need no locks of their own.
std::recursive_mutex GPasswordLock;
std::recursive_mutex GStatusLock;
std::recursive_mutex GVerifyLock;

// Session object of an OpenSSL session (application data, ex-data slot 0).
constexpr int SessionSlot = 0;

/// Drains OpenSSL's error queue of this thread into one text.
std::string TakeErrorQueue() {
    std::string text;
    char line[256];
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

template <class TError>
[[noreturn]] void RaiseWithQueue(const char* message) {
    throw TError(message, TakeErrorQueue());
}

bool ReadWholeFile(const std::string& path, std::string& contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

struct TFreeBIO {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using TBIOPtr = std::unique_ptr<BIO, TFreeBIO>;

TBIOPtr MemoryBIO(const std::string& contents) {
    return TBIOPtr(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
}

bool IsPKCS12(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".p12" || extension == ".pfx";
}

std::shared_ptr<IIdSSLOpenSSLCallbackHelper> ContextParent(const TIdSSLContext* context) {
    return context ? context->Parent.lock() : nullptr;
}

// The password for reading or writing key material, from the context's parent.
int PasswordCallback(char* buffer, int size, int rwflag, void* userdata) {
    const int savedErrno = errno;
    std::lock_guard guard(GPasswordLock);
    std::string password;
    if (const auto parent = ContextParent(static_cast<const TIdSSLContext*>(userdata))) {
        password = parent->GetPassword(rwflag != 0);
    }
    if (size <= 0) return 0;
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    const std::size_t length = std::min(password.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, password.data(), length);
    buffer[size - 1] = 0;
    errno = savedErrno;
    return static_cast<int>(length);
}

TIdSSLSocket* SessionOf(const SSL* ssl) {
    return ssl ? static_cast<TIdSSLSocket*>(SSL_get_ex_data(ssl, SessionSlot)) : nullptr;
}

void StatusCallback(const SSL* ssl, int where, int ret) {
    const int savedErrno = errno;
    std::lock_guard guard(GStatusLock);
    if (TIdSSLSocket* session = SessionOf(ssl)) {
        if (const auto parent = session->Parent().lock()) {
            const std::string text =
                std::string("SSL status: \"") + SSL_state_string_long(ssl) + "\"";
            parent->StatusInfo(ssl, where, ret, text);
        }
    }
    errno = savedErrno;
}

int VerifyCallback(int ok, X509_STORE_CTX* store) {
    const int savedErrno = errno;
    std::lock_guard guard(GVerifyLock);
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TIdSSLSocket* session = SessionOf(ssl);
    if (!session) return ok;
    bool verdict = ok != 0;
    try {
        TIdX509 certificate(X509_STORE_CTX_get_current_cert(store), false);
        const int error = X509_STORE_CTX_get_error(store);
        const int depth = X509_STORE_CTX_get_error_depth(store);
        // A depth of 0 sets no limit of our own: as a limit it would refuse
        // every certificate signed by a CA.
        if (session->Context && session->Context->VerifyDepth > 0 &&
            depth > session->Context->VerifyDepth) {
            verdict = false;
        }
        if (const auto parent = session->Parent().lock()) {
            verdict = parent->VerifyPeer(certificate, verdict, depth, error);
        }
    } catch (...) {
        verdict = false;  // a failing handler must not let a certificate through
    }
    errno = savedErrno;
    return verdict ? 1 : 0;
}

int ALPNSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned int inlen, void* /*arg*/) {
    *out = nullptr;
    *outlen = 0;
    TIdSSLSocket* session = SessionOf(ssl);
    if (!session || inlen == 0) return SSL_TLSEXT_ERR_NOACK;
    const auto protocols =
        detail::ParseALPNList(std::string_view(reinterpret_cast<const char*>(in), inlen));
    if (protocols.empty() || !session->OnALPNSelect) return SSL_TLSEXT_ERR_NOACK;
    std::string protocol;
    try {
        session->OnALPNSelect(session, protocols, protocol);
    } catch (...) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // A name no length byte can carry cannot be answered.
    if (protocol.empty() || protocol.size() > detail::ALPNMaxNameLength) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    session->ALPNProtocol = protocol;
    *out = reinterpret_cast<const unsigned char*>(session->ALPNProtocol.data());
    *outlen = static_cast<unsigned char>(session->ALPNProtocol.size());
    return SSL_TLSEXT_ERR_OK;
}

/// Waits up to `timeoutMs` (below 0: no limit) for `events` on `fd`; false
/// on time-out. A hang-up or error counts as ready: the next call tells.
bool WaitSocket(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int result = ::poll(&entry, 1, timeoutMs);
        if (result > 0) return true;
        if (result == 0) return false;
        if (errno != EINTR) return true;
    }
}

// A socket BIO that never raises SIGPIPE (a peer that went away must fail the
// write, not end the process) and never waits: the socket stays blocking for
// the reader's receive, and the session's lock must be free while a writer
// waits for room.
int SocketWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t count = ::send(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(count);
}

BIO_METHOD* NoSignalSocketMethod() {
    static BIO_METHOD* const method = [] {
        // Everything but writing is the ordinary socket BIO's; the session
        // reads the receives its reader makes, not the socket.
        BIO_METHOD* made = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qvt socket");
        const BIO_METHOD* plain = BIO_s_socket();
        BIO_meth_set_write(made, SocketWrite);
        BIO_meth_set_read(made, BIO_meth_get_read(plain));
        BIO_meth_set_puts(made, BIO_meth_get_puts(plain));
        BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(plain));
        BIO_meth_set_create(made, BIO_meth_get_create(plain));
        BIO_meth_set_destroy(made, BIO_meth_get_destroy(plain));
        return made;
    }();
    return method;
}

// One row per protocol version the linked library knows: its number and
// the option that switches it off.
struct TVersionRow {
    TIdSSLVersion Version;
    int Protocol;
    std::uint64_t Off;
};
constexpr TVersionRow VersionRows[] = {{sslvSSLv3, SSL3_VERSION, SSL_OP_NO_SSLv3},
                                       {sslvTLSv1, TLS1_VERSION, SSL_OP_NO_TLSv1},
                                       {sslvTLSv1_1, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
                                       {sslvTLSv1_2, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
                                       {sslvTLSv1_3, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3}};

// The first release whose library speaks TLS 1.3 (1.1.1).
constexpr unsigned long FirstTLS13Release = 0x1010100FUL;

// Room for one full record and a short one after it: a message of up to
// 16 KiB with its frame header leaves in one send, not one per record.
constexpr long WriteGatherSize = 17 * 1024;
// Ciphertext taken per receive: a full record and the short one after it
// while the handshake runs; after it, as much as the caller's buffer takes
// in plaintext, but at least that and at most four such rooms (more would
// only be kept for later reads).
constexpr std::size_t RecordRoom = 16 * 1024 + 512;
constexpr std::size_t CiphertextRoomMax = 4 * RecordRoom;

}  // namespace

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

int SSLProtocolVersion(TIdSSLVersion version) {
    for (const TVersionRow& row : VersionRows) {
        if (row.Version == version) return row.Protocol;
    }
    return 0;
}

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

// --- context -------------------------------------------------------------------------

TIdSSLContext::TIdSSLContext() {
    if (!LoadOpenSSLLibrary())
        RaiseWithQueue<EIdOSSLCouldNotLoadSSLLibrary>(MsgSSLCouldNotLoadLibrary);
}

TIdSSLContext::~TIdSSLContext() = default;

std::shared_ptr<TIdSSLContext> TIdSSLContext::Clone() const {
    auto copy = std::make_shared<TIdSSLContext>();
    copy->StatusInfoOn = StatusInfoOn;
    copy->VerifyOn = VerifyOn;
    copy->Method = Method;
    copy->SSLVersions = SSLVersions;
    copy->Mode = Mode;
    copy->RootCertFile = RootCertFile;
    copy->CertFile = CertFile;
    copy->KeyFile = KeyFile;
    copy->VerifyMode = VerifyMode;
    copy->VerifyDepth = VerifyDepth;
    return copy;
}

const SSL_METHOD* TIdSSLContext::SelectMethod(int& fixedVersion) {
    if (Mode == sslmUnassigned) throw EIdOSSLModeNotSet(MsgSSLModeNotSet);
    const bool api11 = OpenSSLAPI() == oslAPI_1_1;
    // Negotiating stays negotiating, so that TLS 1.3 is offered as well as
    // TLS 1.2; the protocols that no longer exist become TLS 1.2.
    if (api11 && (Method == sslvSSLv2 || Method == sslvSSLv3)) Method = sslvTLSv1_2;
    // The linked library offers every version through the generic methods; a
    // version-specific method is the generic one pinned to that version.
    fixedVersion = 0;
    switch (Method) {
        case sslvSSLv2:
        case sslvSSLv3:
            // Neither protocol exists in the linked library.
            throw EIdOSSLGetMethodError(MsgSSLGetMethodError);
        case sslvSSLv23:
            break;
        case sslvTLSv1_3:
            // The 1.0 generation has no TLS 1.3 and falls back to TLS 1.0.
            if (!api11) fixedVersion = SSLProtocolVersion(sslvTLSv1);
            break;
        default:
            fixedVersion = SSLProtocolVersion(Method);
            break;
    }
    switch (Mode) {
        case sslmClient:
            return TLS_client_method();
        case sslmServer:
            return TLS_server_method();
        default:
            return TLS_method();
    }
}

void TIdSSLContext::PrepareContext(TIdSSLCtxMode ctxMode) {
    FContext.reset();
    FCtxMode = ctxMode;
    if (Mode == sslmUnassigned) Mode = ctxMode == sslCtxServer ? sslmServer : sslmClient;
    int fixedVersion = 0;
    const SSL_METHOD* method = SelectMethod(fixedVersion);
    FContext.reset(SSL_CTX_new(method));
    if (!FContext) RaiseWithQueue<EIdOSSLCreatingContextError>(MsgSSLCreatingContextError);
    SSL_CTX* ctx = FContext.get();
    const bool api11 = OpenSSLAPI() == oslAPI_1_1;

    // SSL 2 has no switch in the linked library; SSL 3 is never built in.
    for (const TVersionRow& row : VersionRows) {
        if (row.Version == sslvTLSv1_3 && !api11) continue;  // unknown to the 1.0 generation
        if ((SSLVersions & SSLVersionBit(row.Version)) == 0) {
            SSL_CTX_set_options(ctx, row.Off);
        } else if (Method == sslvSSLv23) {
            SSL_CTX_clear_options(ctx, row.Off);
        }
    }
    if (api11) {
        TIdSSLVersion minimum = sslvTLSv1;
        if (SSLVersions & SSLVersionBit(sslvTLSv1_2)) {
            minimum = sslvTLSv1_2;
        } else if (SSLVersions & SSLVersionBit(sslvTLSv1_1)) {
            minimum = sslvTLSv1_1;
        }
        SSL_CTX_set_min_proto_version(ctx, SSLProtocolVersion(minimum));
        const bool has13 = OpenSSLVersionNumber() >= FirstTLS13Release &&
                           (SSLVersions & SSLVersionBit(sslvTLSv1_3)) != 0;
        SSL_CTX_set_max_proto_version(ctx, SSLProtocolVersion(has13 ? sslvTLSv1_3 : sslvTLSv1_2));
    } else if ((SSLVersions & SSLVersionBit(sslvTLSv1_3)) == 0) {
        // The 1.0 generation knows no TLS 1.3 switch: a set without it is
        // capped here. Negotiating (every version) keeps the library's own
        // bounds, TLS 1.3 included.
        SSL_CTX_set_max_proto_version(ctx, SSLProtocolVersion(sslvTLSv1_2));
    }
    if (fixedVersion != 0) {
        SSL_CTX_set_min_proto_version(ctx, fixedVersion);
        SSL_CTX_set_max_proto_version(ctx, fixedVersion);
    }

    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, this);
    SSL_CTX_set_default_verify_paths(ctx);

    if ((!RootCertFile.empty() || !VerifyDirs.empty()) && !LoadRootCert()) {
        RaiseWithQueue<EIdOSSLLoadingRootCertError>(MsgSSLLoadingRootCertError);
    }
    if (!CertFile.empty() && !LoadCert()) {
        RaiseWithQueue<EIdOSSLLoadingCertError>(MsgSSLLoadingCertError);
    }
    if (!KeyFile.empty() && !LoadKey()) {
        RaiseWithQueue<EIdOSSLLoadingKeyError>(MsgSSLLoadingKeyError);
    }
    if (!DHParamsFile.empty() && !LoadDHParams()) {
        RaiseWithQueue<EIdOSSLLoadingDHParamsError>(MsgSSLLoadingDHParamsError);
    }
    if (StatusInfoOn) SSL_CTX_set_info_callback(ctx, StatusCallback);
    if (!CipherList.empty() && SSL_CTX_set_cipher_list(ctx, CipherList.c_str()) < 1) {
        RaiseWithQueue<EIdOSSLSettingCipherError>(MsgSSLSettingCipherError);
    }
    if (VerifyMode != 0) {
        SSL_CTX_set_verify(ctx, VerifyMode & 7, VerifyOn ? VerifyCallback : nullptr);
        if (VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx, VerifyDepth);
    }
    if (ctxMode == sslCtxServer) {
        const std::uint32_t one = 1;
        unsigned char idContext[sizeof one];
        std::memcpy(idContext, &one, sizeof one);
        SSL_CTX_set_session_id_context(ctx, idContext, sizeof idContext);
    }
    if (!RootCertFile.empty()) {
        std::string contents;
        if (ReadWholeFile(RootCertFile, contents)) {
            STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
            TBIOPtr bio = MemoryBIO(contents);
            while (names && bio) {
                X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
                if (!certificate) break;
                const X509_NAME* subject = X509_get_subject_name(certificate);
                bool seen = false;
                for (int i = 0; i < sk_X509_NAME_num(names) && !seen; ++i) {
                    seen = X509_NAME_cmp(sk_X509_NAME_value(names, i), subject) == 0;
                }
                if (!seen) {
                    X509_NAME* copy = X509_NAME_dup(subject);
                    if (copy && sk_X509_NAME_push(names, copy) == 0) X509_NAME_free(copy);
                }
                X509_free(certificate);
            }
            ERR_clear_error();  // the end of the file reads as an error
            if (names) SSL_CTX_set_client_CA_list(ctx, names);  // takes the list
        }
    }
    if (ctxMode == sslCtxClient) {
        UpdateALPNProtocols();
    } else {
        SSL_CTX_set_alpn_select_cb(ctx, ALPNSelectCallback, nullptr);
    }
}

void TIdSSLContext::UpdateALPNProtocols() {
    const auto wire = detail::EncodeALPNList(ALPNProtocols);
    if (!wire) throw EIdOpenSSLError(MsgSSLUpdatingALPNError);
    if (wire->empty()) return;
    if (SSL_CTX_set_alpn_protos(FContext.get(),
                                reinterpret_cast<const unsigned char*>(wire->data()),
                                static_cast<unsigned int>(wire->size())) != 0) {
        throw EIdOpenSSLError(MsgSSLUpdatingALPNError, TakeErrorQueue());
    }
}

bool TIdSSLContext::LoadRootCert() {
    X509_STORE* store = SSL_CTX_get_cert_store(FContext.get());
    if (RootCertFile.empty() && VerifyDirs.empty()) return false;
    if (!RootCertFile.empty()) {
        std::string contents;
        if (!ReadWholeFile(RootCertFile, contents)) return false;
        TBIOPtr bio = MemoryBIO(contents);
        STACK_OF(X509_INFO)* infos =
            bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
        if (!infos) return false;
        int added = 0;
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            const X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
            if (info->crl && X509_STORE_add_crl(store, info->crl) == 1) ++added;
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        if (added == 0) return false;
    }
    if (!VerifyDirs.empty() && X509_STORE_load_path(store, VerifyDirs.c_str()) != 1) return false;
    return true;
}

namespace {
struct TPKCS12Parts {
    EVP_PKEY* Key = nullptr;
    X509* Certificate = nullptr;
    STACK_OF(X509) * Chain = nullptr;
    ~TPKCS12Parts() {
        EVP_PKEY_free(Key);
        X509_free(Certificate);
        sk_X509_pop_free(Chain, X509_free);
    }
};

bool ReadPKCS12(const std::string& path, TIdSSLContext* context, TPKCS12Parts& parts) {
    std::string contents;
    if (!ReadWholeFile(path, contents)) return false;
    TBIOPtr bio = MemoryBIO(contents);
    if (!bio) return false;
    PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
    if (!p12) return false;
    char password[129];  // at most 128 bytes and the terminating zero
    PasswordCallback(password, sizeof password, 0, context);
    const int ok = PKCS12_parse(p12, password, &parts.Key, &parts.Certificate, &parts.Chain);
    OPENSSL_cleanse(password, sizeof password);
    PKCS12_free(p12);
    return ok == 1;
}
}  // namespace

bool TIdSSLContext::LoadCert() {
    SSL_CTX* ctx = FContext.get();
    if (IsPKCS12(CertFile)) {
        TPKCS12Parts parts;
        if (!ReadPKCS12(CertFile, this, parts) || !parts.Certificate) return false;
        if (SSL_CTX_use_certificate(ctx, parts.Certificate) != 1) return false;
        for (int i = 0; parts.Chain && i < sk_X509_num(parts.Chain); ++i) {
            if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(parts.Chain, i)) != 1) return false;
        }
        return true;
    }
    std::string contents;
    if (!ReadWholeFile(CertFile, contents)) return false;
    TBIOPtr bio = MemoryBIO(contents);
    if (!bio) return false;
    X509* first = PEM_read_bio_X509_AUX(bio.get(), nullptr, PasswordCallback, this);
    if (!first) return false;
    const int used = SSL_CTX_use_certificate(ctx, first);
    X509_free(first);
    if (used != 1) return false;
    // The rest of the file is the chain, in the order the peer should see it.
    SSL_CTX_clear_chain_certs(ctx);
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, PasswordCallback, this)) {
        if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
            X509_free(next);
            return false;
        }
    }
    ERR_clear_error();  // the end of the file reads as an error
    return true;
}

bool TIdSSLContext::LoadKey() {
    SSL_CTX* ctx = FContext.get();
    bool used = false;
    if (IsPKCS12(KeyFile)) {
        TPKCS12Parts parts;
        used = ReadPKCS12(KeyFile, this, parts) && parts.Key &&
               SSL_CTX_use_PrivateKey(ctx, parts.Key) == 1;
    } else {
        std::string contents;
        if (!ReadWholeFile(KeyFile, contents)) return false;
        TBIOPtr bio = MemoryBIO(contents);
        EVP_PKEY* key =
            bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, this) : nullptr;
        used = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        EVP_PKEY_free(key);
    }
    return used && SSL_CTX_check_private_key(ctx) == 1;
}

bool TIdSSLContext::LoadDHParams() {
    std::string contents;
    if (!ReadWholeFile(DHParamsFile, contents)) return false;
    TBIOPtr bio = MemoryBIO(contents);
    EVP_PKEY* params = bio ? PEM_read_bio_Parameters(bio.get(), nullptr) : nullptr;
    if (!params) return false;
    if (SSL_CTX_set0_tmp_dh_pkey(FContext.get(), params) != 1) {
        EVP_PKEY_free(params);
        return false;
    }
    return true;  // the context owns the parameters now
}

// --- session -------------------------------------------------------------------------

TIdSSLSocket::TIdSSLSocket(std::weak_ptr<IIdSSLOpenSSLCallbackHelper> parent)
    : FParent(std::move(parent)) {}

TIdSSLSocket::~TIdSSLSocket() {
    Shutdown();
}

void TIdSSLSocket::Shutdown() {
    std::lock_guard guard(FLock);
    if (!FSSL || FShutdown) return;
    FShutdown = true;
    // One attempt: a peer that no longer reads must not hold up the close.
    if (SSL_is_init_finished(FSSL.get())) SSL_shutdown(FSSL.get());
    ERR_clear_error();
}

void TIdSSLSocket::Open(int fd, bool server) {
    if (FSSL || !Context || !Context->Handle()) {
        throw EIdOSSLCreatingSessionError(MsgSSLCreatingSessionError);
    }
    FSSL.reset(SSL_new(Context->Handle()));
    if (!FSSL) RaiseWithQueue<EIdOSSLCreatingSessionError>(MsgSSLCreatingSessionError);
    // The session object is both the application data and ex-data slot 0 (the
    // same slot): the verify, status and ALPN callbacks find it there.
    if (SSL_set_ex_data(FSSL.get(), SessionSlot, this) != 1) {
        if (server) throw EIdOpenSSLError(MsgSSLSetExDataError, TakeErrorQueue());
        RaiseWithQueue<EIdOSSLDataBindingError>(MsgSSLDataBindingError);
    }
    if (fd < 0) return;  // memory buffers take the socket's place
    // Writes gather in a buffer in front of the socket and leave with the
    // flush that ends each write. The reading thread receives outside the
    // session's lock; the session then reads that receive where it lies.
    BIO* socket = BIO_new(NoSignalSocketMethod());
    BIO* gather = BIO_new(BIO_f_buffer());
    if (!socket || !gather || BIO_set_write_buffer_size(gather, WriteGatherSize) != 1) {
        BIO_free(socket);
        BIO_free(gather);
        RaiseWithQueue<EIdOSSLFDSetError>(MsgSSLFDSetError);
    }
    BIO_set_fd(socket, fd, BIO_NOCLOSE);
    BIO_push(gather, socket);
    SSL_set0_wbio(FSSL.get(), gather);
    try {
        FInput = AttachCipherInput(FSSL.get());
    } catch (const std::bad_alloc&) {
        RaiseWithQueue<EIdOSSLFDSetError>(MsgSSLFDSetError);
    }
    FFd = fd;
}

void TIdSSLSocket::FeedInput(std::span<const std::byte> ciphertext) {
    if (ciphertext.empty()) {
        FInput->EndOfStream();
        return;
    }
    FInput->Offer(ciphertext);
    FInput->EndOffer();  // kept as a copy: the caller's storage goes
}

void TIdSSLSocket::FeedFromSocket() {
    std::byte chunk[RecordRoom];
    ssize_t count = 0;
    do {
        count = ::recv(FFd, chunk, sizeof chunk, MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // An error is the end of the stream too: the session's next step fails.
    FeedInput(std::span(chunk, static_cast<std::size_t>(std::max<ssize_t>(count, 0))));
}

void TIdSSLSocket::Handshake(int fd, int timeoutMs, bool server) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
        int result = 0;
        int error = 0;
        {
            std::lock_guard guard(FLock);
            ERR_clear_error();
            result = server ? SSL_accept(FSSL.get()) : SSL_connect(FSSL.get());
            if (result == 1) return;
            error = SSL_get_error(FSSL.get(), result);
        }
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) events = POLLIN;
        if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        // A peer that stalls the handshake must not hold the thread for ever.
        if (events == 0 || left <= 0 || !WaitSocket(fd, events, static_cast<int>(left))) {
            const std::string queue = TakeErrorQueue();
            if (server) throw EIdOSSLAcceptError(MsgSSLAcceptError, queue);
            throw EIdOSSLConnectError(MsgSSLConnectError, queue);
        }
        if (events == POLLIN) {
            std::lock_guard guard(FLock);
            FeedFromSocket();
        }
    }
}

std::string TIdSSLSocket::CipherStatusText() {
    const auto cipher = Cipher();
    if (!cipher) return {};
    return "Cipher: name = " + cipher->Name + "; description = " + cipher->Description +
           "; bits = " + std::to_string(cipher->Bits) + "; version = " + cipher->Version + "; ";
}

void TIdSSLSocket::Connect(int fd, int timeoutMs) {
    Open(fd, false);
    ResumeParentSession();
    asio::error_code notAnAddress;
    asio::ip::make_address(HostName, notAnAddress);
    const bool ipLiteral = !HostName.empty() && !notAnAddress;
    // A server name is a DNS name: an IP literal is never sent as one. The
    // library refuses an empty name without effect.
    if (!ipLiteral) SSL_set_tlsext_host_name(FSSL.get(), HostName.c_str());
    // A verified chain proves nothing unless the certificate names the host
    // asked for: any certificate of the trusted CAs would pass otherwise.
    // Checked only while peer verification is on.
    if (ipLiteral) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSSL.get()), HostName.c_str());
    } else if (!HostName.empty()) {
        SSL_set1_host(FSSL.get(), HostName.c_str());
    }
    ERR_clear_error();
    Handshake(fd, timeoutMs, false);
    if (const auto parent = FParent.lock())
        parent->StatusInfo(FSSL.get(), 0, 0, CipherStatusText());
}

void TIdSSLSocket::ResumeParentSession() {
    const auto parent = std::dynamic_pointer_cast<TIdSSLIOHandlerSocketOpenSSL>(FParent.lock());
    if (!parent) return;
    const auto earlier = parent->SSLSocket();
    if (!earlier || earlier.get() == this) return;
    std::lock_guard guard(earlier->FLock);
    if (earlier->FSSL && SSL_get_session(earlier->FSSL.get())) {
        SSL_copy_session_id(FSSL.get(), earlier->FSSL.get());
    }
}

void TIdSSLSocket::Accept(int fd, int timeoutMs) {
    if (Asynchronous) {
        // The transport feeds the handshake as the peer's bytes come: no
        // thread ever waits for them.
        Open(-1, true);
        SSL_set_accept_state(FSSL.get());
        FAsync = std::make_unique<TIdSSLAsyncMode>(FSSL.get(), this);
        FAsync->OnSSLAsyncSend = [this](void* sender, std::vector<std::byte>& buffer) {
            if (OnSSLAsyncSend) OnSSLAsyncSend(sender, buffer);
        };
        return;
    }
    Open(fd, true);
    Handshake(fd, timeoutMs, true);
    if (const auto parent = FParent.lock())
        parent->StatusInfo(FSSL.get(), 0, 0, CipherStatusText());
}

int TIdSSLSocket::Recv(std::vector<std::byte>& ABuffer) {
    if (!FAsync) return -1;
    return AsyncReceived([&] { return FAsync->Recv(ABuffer); });
}

int TIdSSLSocket::Recv(std::span<const std::byte> ACipher, std::vector<std::byte>& ARoom) {
    if (!FAsync) return -1;
    return AsyncReceived([&] { return FAsync->Recv(ACipher, ARoom); });
}

int TIdSSLSocket::AsyncReceived(const std::function<int()>& AReceive) {
    const bool before = FAsync->HandshakeDone();
    const int result = AReceive();
    if (!before && result >= 0 && FAsync->HandshakeDone()) {
        if (const auto parent = FParent.lock())
            parent->StatusInfo(FSSL.get(), 0, 0, CipherStatusText());
    }
    return result;
}

int TIdSSLSocket::Send(std::span<const std::byte> ABuffer, std::size_t AOffset,
                       std::size_t ALength) {
    return FAsync ? FAsync->Send(ABuffer, AOffset, ALength) : -1;
}

bool TIdSSLSocket::AsyncHandshakeDone() {
    return FAsync && FAsync->HandshakeDone();
}

bool TIdSSLSocket::AsyncEnded() {
    return FAsync && FAsync->Ended();
}

std::optional<std::size_t> TIdSSLSocket::Recv(std::span<std::byte> buffer, int timeoutMs,
                                              const TCiphertextSource& source) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(std::max(timeoutMs, 0));
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    // Ciphertext is received apart from the caller's buffer, which takes the
    // plaintext, and lives only for this call: a quiet session holds none.
    std::unique_ptr<std::byte[]> room;
    const std::size_t roomSize = std::clamp(buffer.size(), RecordRoom, CiphertextRoomMax);
    std::span<const std::byte> received;
    for (;;) {
        int result = 0;
        int error = 0;
        int savedErrno = 0;
        std::string queue;
        {
            std::lock_guard guard(FLock);
            if (!FSSL || !FInput) return 0;
            ERR_clear_error();
            errno = 0;
            {
                // The session reads the receive in place; what it leaves (the
                // records after the one it returns) is kept for the next read.
                const TSSLCipherOffer offer(*FInput, std::exchange(received, {}));
                result = SSL_read(FSSL.get(), buffer.data(), size);
            }
            if (result > 0) return static_cast<std::size_t>(result);
            error = SSL_get_error(FSSL.get(), result);
            savedErrno = errno;
            if (error == SSL_ERROR_SSL) {
                const unsigned long code = ERR_peek_error();
                // The peer closed the connection without a close alert: for a
                // reader that is the end of the stream, as on plain TCP.
                if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                    ERR_clear_error();
                    return 0;
                }
            }
            queue = TakeErrorQueue();
        }
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (error == SSL_ERROR_SYSCALL && (savedErrno == 0 || savedErrno == ECONNRESET ||
                                           savedErrno == EPIPE || savedErrno == ESHUTDOWN)) {
            return 0;
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            throw EIdOpenSSLAPISSLError(error, queue);
        }
        int wait = timeoutMs;
        if (timeoutMs > 0) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            wait = static_cast<int>(left);
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            // Something the session answers on its own is held up by a full socket.
            if (timeoutMs == 0 || !WaitSocket(FFd, POLLOUT, wait)) return std::nullopt;
            continue;
        }
        // The session needs more ciphertext: one receive waits for it, as a
        // plain read would.
        if (!room) room = std::make_unique_for_overwrite<std::byte[]>(roomSize);
        const std::optional<std::size_t> count = source(std::span(room.get(), roomSize), wait);
        if (!count) return std::nullopt;
        if (*count == 0) return 0;
        received = std::span<const std::byte>(room.get(), *count);
    }
}

void TIdSSLSocket::Send(std::span<const std::byte> data) {
    std::optional<int> sendTimeout;  // read from the socket only when a wait needs it
    // The send time-out the owner set on the socket, kept by every wait for room.
    const auto waitForRoom = [&] {
        if (!sendTimeout) {
            const int limit = SocketSendTimeoutMs(FFd);
            sendTimeout = limit > 0 ? limit : -1;  // none: the wait has no end
        }
        if (!WaitSocket(FFd, POLLOUT, *sendTimeout)) throw EqvtSocketError(ETIMEDOUT);
    };
    while (!data.empty()) {
        const int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
        int result = 0;
        int error = 0;
        std::string queue;
        {
            std::lock_guard guard(FLock);
            if (!FSSL) throw EIdOpenSSLAPISSLError(SSL_ERROR_SSL, {});
            ERR_clear_error();
            result = SSL_write(FSSL.get(), data.data(), size);
            if (result > 0) {
                data = data.subspan(static_cast<std::size_t>(result));
                continue;
            }
            error = SSL_get_error(FSSL.get(), result);
            queue = TakeErrorQueue();
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            waitForRoom();
        } else if (error == SSL_ERROR_WANT_READ) {
            // Only the reading thread takes the peer's bytes: wait in short
            // steps for it and ask the session again.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            throw EIdOpenSSLAPISSLError(error, queue);
        }
    }
    // The records gathered go out together.
    for (;;) {
        {
            std::lock_guard guard(FLock);
            if (!FSSL) throw EIdOpenSSLAPISSLError(SSL_ERROR_SSL, {});
            BIO* output = SSL_get_wbio(FSSL.get());
            if (BIO_flush(output) > 0) return;
            if (!BIO_should_retry(output)) {
                throw EIdOpenSSLAPISSLError(SSL_ERROR_SYSCALL, TakeErrorQueue());
            }
        }
        waitForRoom();
    }
}

bool TIdSSLSocket::HasPending() {
    std::lock_guard guard(FLock);
    if (!FSSL) return false;
    if (SSL_pending(FSSL.get()) > 0) return true;
    if (BIO_ctrl_pending(SSL_get_rbio(FSSL.get())) == 0 && SSL_has_pending(FSSL.get()) != 1) {
        return false;
    }
    // Ciphertext is held: whether it makes up a whole record tells. A part
    // of one needs the socket, and must not make a reader spin.
    char first = 0;
    ERR_clear_error();
    const int result = SSL_peek(FSSL.get(), &first, 1);
    if (result > 0) return true;
    const int error = SSL_get_error(FSSL.get(), result);
    ERR_clear_error();
    // The end of the session or a fault: the read tells.
    return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

std::string TIdSSLSocket::GetALPNProtocol() {
    std::lock_guard guard(FLock);
    if (!FSSL) return {};
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(FSSL.get(), &data, &length);
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

std::string TIdSSLSocket::GetSSLVersion() {
    std::lock_guard guard(FLock);
    return FSSL ? SSL_get_version(FSSL.get()) : std::string();
}

std::vector<std::uint8_t> TIdSSLSocket::GetSessionID() {
    std::lock_guard guard(FLock);
    if (!FSSL) return {};
    const SSL_SESSION* session = SSL_get_session(FSSL.get());
    if (!session) return {};
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    return {id, id + length};
}

bool TIdSSLSocket::SessionReused() {
    std::lock_guard guard(FLock);
    return FSSL && SSL_session_reused(FSSL.get()) == 1;
}

std::string TIdSSLSocket::GetSessionIDAsString() {
    std::string text;
    char digits[3];
    for (const std::uint8_t byte : GetSessionID()) {
        std::snprintf(digits, sizeof digits, "%.2x", byte);
        text += digits;
    }
    return text;
}

std::shared_ptr<TIdX509> TIdSSLSocket::PeerCert() {
    std::lock_guard guard(FLock);
    if (!FSSL) return nullptr;
    X509* certificate = SSL_get1_peer_certificate(FSSL.get());
    return certificate ? std::make_shared<TIdX509>(certificate, true) : nullptr;
}

std::optional<TIdSSLCipher> TIdSSLSocket::Cipher() {
    std::lock_guard guard(FLock);
    const SSL_CIPHER* cipher = FSSL ? SSL_get_current_cipher(FSSL.get()) : nullptr;
    if (!cipher) return std::nullopt;
    TIdSSLCipher result;
    result.Name = SSL_CIPHER_get_name(cipher);
    char description[1024];
    if (SSL_CIPHER_description(cipher, description, sizeof description)) {
        result.Description = description;
        while (!result.Description.empty() &&
               std::isspace(static_cast<unsigned char>(result.Description.back()))) {
            result.Description.pop_back();
        }
    }
    SSL_CIPHER_get_bits(cipher, &result.Bits);
    result.Version = SSL_CIPHER_get_version(cipher);
    return result;
}

// --- client / peer handler -------------------------------------------------------------

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket)
    : TqvtIOHandlerSocket(std::move(context), std::move(socket)),
      FSSLOptions(std::make_shared<TIdSSLOptions_Internal>(this)) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
    // The session goes before the socket: its close alert needs the descriptor.
    if (FSSLSocket) FSSLSocket->Shutdown();
    FSSLSocket.reset();
}

void TIdSSLIOHandlerSocketOpenSSL::ShareSSLOptions(std::shared_ptr<TIdSSLOptions> options) {
    if (options) FSSLOptions = std::move(options);
}

void TIdSSLContext::TakeOptions(const TIdSSLOptions& options) {
    RootCertFile = options.RootCertFile;
    CertFile = options.CertFile;
    KeyFile = options.KeyFile;
    DHParamsFile = options.DHParamsFile;
    VerifyDepth = options.VerifyDepth;
    VerifyMode = options.VerifyMode;
    VerifyDirs = options.VerifyDirs;
    CipherList = options.CipherList;
    Method = options.Method();
    SSLVersions = options.SSLVersions();
    Mode = options.Mode;
}

namespace {
// A context with `options` whose callbacks reach `handler`; the callbacks are
// switched on only for the events assigned now.
template <class THandler>
std::shared_ptr<TIdSSLContext> NewHandlerContext(THandler& handler, const TIdSSLOptions& options) {
    auto context = std::make_shared<TIdSSLContext>();
    context->Parent = handler.weak_from_this();
    context->TakeOptions(options);
    context->VerifyOn = static_cast<bool>(handler.OnVerifyPeer);
    context->StatusInfoOn = handler.OnStatusInfo || handler.OnStatusInfoEx;
    return context;
}

// The extended event answers first; the plain one only when it left no password.
template <class THandler>
std::string RaiseGetPassword(THandler& handler, bool isWrite) {
    std::string password;
    if (handler.OnGetPasswordEx) handler.OnGetPasswordEx(&handler, password, isWrite);
    if (password.empty() && handler.OnGetPassword) handler.OnGetPassword(password);
    return password;
}

// Without an event OpenSSL's own verdict stands.
template <class THandler>
bool RaiseVerifyPeer(THandler& handler, TIdX509& certificate, bool ok, int depth, int error) {
    return handler.OnVerifyPeer ? handler.OnVerifyPeer(certificate, ok, depth, error) : ok;
}
}  // namespace

void TIdSSLIOHandlerSocketOpenSSL::CreateContext() {
    if (SSLContext()) return;
    auto context = NewHandlerContext(*this, *FSSLOptions);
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

bool TIdSSLIOHandlerSocketOpenSSL::Readable(int timeoutMs) {
    EnsureAccepted();
    if (FPassThrough) return TqvtIOHandlerSocket::Readable(timeoutMs);
    if (!FSSLSocket) return false;
    if (FSSLSocket->HasPending()) return true;
    return TqvtIOHandlerSocket::Readable(timeoutMs);
}

std::optional<std::size_t> TIdSSLIOHandlerSocketOpenSSL::ReadDataFromSource(
    std::span<std::byte> buffer, int timeoutMs) {
    EnsureAccepted();
    if (FPassThrough) return TqvtIOHandlerSocket::ReadDataFromSource(buffer, timeoutMs);
    return RecvDecrypted(buffer, timeoutMs);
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

void TIdSSLIOHandlerSocketOpenSSL::WriteDataToTarget(std::span<const std::byte> data) {
    EnsureAccepted();
    if (FPassThrough) {
        TqvtIOHandlerSocket::WriteDataToTarget(data);
        return;
    }
    SendEncrypted(data);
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
    return RaiseGetPassword(*this, isWrite);
}

namespace {
// Type and message of an extended status report, by where OpenSSL is.
std::pair<std::string, std::string> StatusTypeAndMessage(const SSL* ssl, int where, int ret) {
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

template <class THandler>
void RaiseStatus(THandler& handler, const SSL* ssl, int where, int ret, const std::string& text) {
    if (handler.OnStatusInfo) handler.OnStatusInfo(text);
    if (handler.OnStatusInfoEx) {
        const auto [type, message] = StatusTypeAndMessage(ssl, where, ret);
        handler.OnStatusInfoEx(&handler, ssl, where, ret, type, message);
    }
}
}  // namespace

void TIdSSLIOHandlerSocketOpenSSL::StatusInfo(const SSL* ssl, int where, int ret,
                                              const std::string& text) {
    RaiseStatus(*this, ssl, where, ret, text);
}

bool TIdSSLIOHandlerSocketOpenSSL::VerifyPeer(TIdX509& certificate, bool ok, int depth, int error) {
    return RaiseVerifyPeer(*this, certificate, ok, depth, error);
}

// --- server handler --------------------------------------------------------------------

TIdServerIOHandlerSSLOpenSSL::TIdServerIOHandlerSSLOpenSSL()
    : FSSLOptions(std::make_shared<TIdSSLOptions_Internal>(this)) {}

std::shared_ptr<TIdSSLContext> TIdServerIOHandlerSSLOpenSSL::SSLContext() const {
    std::lock_guard guard(FLock);
    return FSSLContext;
}

void TIdServerIOHandlerSSLOpenSSL::Init() {
    std::lock_guard guard(FLock);
    if (FSSLContext) throw EIdOSSLCreatingContextError(MsgSSLCreatingContextError);
    auto context = NewHandlerContext(*this, *FSSLOptions);
    context->PrepareContext(sslCtxServer);
    FSSLContext = std::move(context);
}

std::shared_ptr<TqvtIOHandlerSocket> TIdServerIOHandlerSSLOpenSSL::MakeIOHandler(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    return Accept(std::move(context), std::move(socket));
}

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::Accept(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    const auto shared = SSLContext();
    if (!shared || !shared->Handle()) throw EIdOSSLCreatingContextError(MsgSSLCreatingContextError);
    auto handler =
        std::make_shared<TIdSSLIOHandlerSocketOpenSSL>(std::move(context), std::move(socket));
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
    handler->SSLOptions().Assign(*FSSLOptions);
    handler->OnGetPassword = [weak = weak_from_this()](std::string& password) {
        if (const auto self = weak.lock()) password = self->GetPassword(false);
    };
    return handler;
}

namespace {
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
    handler->SetSSLContext(SSLContext());
    return handler;
}

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPasv(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket) {
    return MakeFTPDataHandler(*this, std::move(context), std::move(socket));
}

void TIdServerIOHandlerSSLOpenSSL::Shutdown() {
    std::lock_guard guard(FLock);
    FSSLContext.reset();
}

std::string TIdServerIOHandlerSSLOpenSSL::GetPassword(bool isWrite) {
    return RaiseGetPassword(*this, isWrite);
}

void TIdServerIOHandlerSSLOpenSSL::StatusInfo(const SSL* ssl, int where, int ret,
                                              const std::string& text) {
    RaiseStatus(*this, ssl, where, ret, text);
}

bool TIdServerIOHandlerSSLOpenSSL::VerifyPeer(TIdX509& certificate, bool ok, int depth, int error) {
    return RaiseVerifyPeer(*this, certificate, ok, depth, error);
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
