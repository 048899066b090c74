// The OpenSSL context: its method and version bounds, certificate, key and
// DH files, and the callbacks OpenSSL raises for password, status,
// verification and the server's ALPN answer.
#include "tls/qvtIdSSLOpenSSL.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "core/codec/qvtTLS_ALPN.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "tls/qvtIdSSLOpenSSL_Internal.h"

namespace qvt {

namespace {

// The password, status and verify callbacks each run one at a time, whichever
// connection calls them, so that handlers need no locks of their own.
std::recursive_mutex GPasswordLock;
// This lock and the two beside it are recursive, so a handler that sets off another callback of
// the same kind on its own thread does not deadlock. Different kinds do not exclude each other: a
// password handler may run while a status handler does.
std::recursive_mutex GStatusLock;
std::recursive_mutex GVerifyLock;

// Binary mode keeps the bytes of a PKCS#12 file as they are. Earlier contents are replaced, and an
// empty file counts as read, so it is the parsers after this call that turn it down.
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

// OpenSSL does not copy the buffer: the BIO reads straight from the string, which must outlive it
// and stay unchanged. Callers therefore declare the string before the BIO, so that it is destroyed
// after it.
TBIOPtr MemoryBIO(const std::string& contents) {
    return TBIOPtr(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
}

// Judges by the file name alone, from its last dot and without regard to case: "server.P12" counts
// as PKCS#12, "server.pfx.pem" is read as PEM.
bool IsPKCS12(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".p12" || extension == ".pfx";
}

// The returned pointer keeps the parent alive while a callback uses it. It is null once the parent
// has gone, so callers must test it.
std::shared_ptr<IIdSSLOpenSSLCallbackHelper> ContextParent(const TIdSSLContext* context) {
    return context ? context->Parent.lock() : nullptr;
}

// The password for reading or writing key material, from the context's parent.
int PasswordCallback(char* buffer, int size, int rwflag, void* userdata) {
    // The handler may make system calls of its own; errno is put back at the end so that the code
    // around the OpenSSL call finds it unchanged.
    const int savedErrno = errno;
    std::lock_guard guard(GPasswordLock);
    // Stays empty when the parent has gone, so the key or file is then tried with an empty
    // password.
    std::string password;
    if (const auto parent = ContextParent(static_cast<const TIdSSLContext*>(userdata))) {
        // OpenSSL passes a nonzero flag when it encrypts and zero when it decrypts.
        password = parent->GetPassword(rwflag != 0);
    }
    if (size <= 0) return 0;
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    // One byte is kept for the terminating zero: with a buffer of 129 at most 128 bytes are
    // copied, and a longer password is cut there. A size of 1 leaves room for the zero alone.
    const std::size_t length = std::min(password.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, password.data(), length);
    buffer[size - 1] = 0;
    errno = savedErrno;
    return static_cast<int>(length);
}

// The session is stored in the SSL object as a plain pointer under SessionSlot, which does not
// keep it alive. The result is null when there is no SSL object or nothing was stored.
TIdSSLSocket* SessionOf(const SSL* ssl) {
    return ssl ? static_cast<TIdSSLSocket*>(SSL_get_ex_data(ssl, detail::SessionSlot)) : nullptr;
}

// Passes OpenSSL's state changes on to the parent of the session. Without a session or a living
// parent the event is dropped.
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

// OpenSSL calls this while it checks the chain, with its own verdict in ok. Returning 1 lets the
// check go on and 0 fails it. The verdict passes through the depth limit first and then the
// parent, whose answer is final.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
    const int savedErrno = errno;
    std::lock_guard guard(GVerifyLock);
    // The store context does not name its connection directly; OpenSSL keeps the SSL object in the
    // store context's extra data under this index.
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TIdSSLSocket* session = SessionOf(ssl);
    if (!session) return ok;
    bool verdict = ok != 0;
    try {
        // The current certificate belongs to the store context, so nothing here may free it.
        TIdX509 certificate(X509_STORE_CTX_get_current_cert(store), false);
        const int error = X509_STORE_CTX_get_error(store);
        const int depth = X509_STORE_CTX_get_error_depth(store);
        // A depth of 0 sets no limit of our own: as a limit it would refuse
        // every certificate signed by a CA.
        if (session->Context && session->Context->VerifyDepth > 0 &&
            depth > session->Context->VerifyDepth) {
            // Depth counts from the peer's own certificate at 0. With a VerifyDepth of 1 its
            // direct issuer at depth 1 still passes, and a certificate at depth 2 is refused here.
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

// Lets the session's handler choose among the names the client offered. NOACK goes on with the
// handshake without an ALPN answer, while a throwing handler ends it with a fatal alert, since no
// exception may cross OpenSSL's C code.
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
    // OpenSSL reads the answer after this function has returned, so it must point into the
    // session's own string; the local one would be gone by then.
    session->ALPNProtocol = protocol;
    *out = reinterpret_cast<const unsigned char*>(session->ALPNProtocol.data());
    *outlen = static_cast<unsigned char>(session->ALPNProtocol.size());
    return SSL_TLSEXT_ERR_OK;
}

// One row per protocol version the linked library knows: its number and
// the option that switches it off.
struct TVersionRow {
    TIdSSLVersion Version;
    int Protocol;
    std::uint64_t Off;
};
// sslvSSLv2 and the negotiating sslvSSLv23 have no row. PrepareContext walks this table to set the
// off switches, so a version added here is switched there too.
constexpr TVersionRow VersionRows[] = {{sslvSSLv3, SSL3_VERSION, SSL_OP_NO_SSLv3},
                                       {sslvTLSv1, TLS1_VERSION, SSL_OP_NO_TLSv1},
                                       {sslvTLSv1_1, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
                                       {sslvTLSv1_2, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
                                       {sslvTLSv1_3, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3}};

// The first release whose library speaks TLS 1.3 (1.1.1).
constexpr unsigned long FirstTLS13Release = 0x1010100FUL;

}  // namespace

// --- versions ----------------------------------------------------------------------

int SSLProtocolVersion(TIdSSLVersion version) {
    for (const TVersionRow& row : VersionRows) {
        if (row.Version == version) return row.Protocol;
    }
    // Zero means no single version. SelectMethod uses the same value for "not pinned", so the two
    // must stay in step.
    return 0;
}

// --- context -------------------------------------------------------------------------

TIdSSLContext::TIdSSLContext() {
    // Loading comes first, so that a context which exists can count on the library in its other
    // methods.
    if (!LoadOpenSSLLibrary())
        detail::RaiseWithQueue<EIdOSSLCouldNotLoadSSLLibrary>(MsgSSLCouldNotLoadLibrary);
}

TIdSSLContext::~TIdSSLContext() = default;

// Copies settings only, not the built SSL_CTX: the copy needs its own PrepareContext before a
// session can use it.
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

// Returns the generic method for the Mode and reports through fixedVersion the one version to pin,
// or 0 to leave the range to PrepareContext. It may also rewrite Method, which PrepareContext
// reads afterwards.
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
        // Reached only with the 1.0 generation, as the newer API has already turned both into
        // sslvTLSv1_2 above.
        case sslvSSLv2:
        case sslvSSLv3:
            // Neither protocol exists in the linked library.
            throw EIdOSSLGetMethodError(MsgSSLGetMethodError);
        case sslvSSLv23:
            break;
        // With the 1.1 API fixedVersion stays 0 here, so the range that PrepareContext derives
        // from SSLVersions applies.
        case sslvTLSv1_3:
            // The 1.0 generation has no TLS 1.3 and falls back to TLS 1.0.
            if (!api11) fixedVersion = SSLProtocolVersion(sslvTLSv1);
            break;
        default:
            // For example, sslvTLSv1_2 yields TLS1_2_VERSION, which PrepareContext then sets as
            // both the lower and the upper bound.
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

// Builds the SSL_CTX anew from the current fields and drops an earlier one. Everything it reads
// must be set before the call: ALPNProtocols for a client, and Parent if a key file needs a
// password. A step that fails throws, and the context must then not be used until another call
// succeeds.
void TIdSSLContext::PrepareContext(TIdSSLCtxMode ctxMode) {
    FContext.reset();
    FCtxMode = ctxMode;
    // A Mode that is already set stays and picks the method, while ctxMode still decides on the
    // session id and the ALPN side below.
    if (Mode == sslmUnassigned) Mode = ctxMode == sslCtxServer ? sslmServer : sslmClient;
    int fixedVersion = 0;
    const SSL_METHOD* method = SelectMethod(fixedVersion);
    FContext.reset(SSL_CTX_new(method));
    if (!FContext) detail::RaiseWithQueue<EIdOSSLCreatingContextError>(MsgSSLCreatingContextError);
    SSL_CTX* ctx = FContext.get();
    const bool api11 = OpenSSLAPI() == oslAPI_1_1;

    // SSL 2 has no switch in the linked library; SSL 3 is never built in.
    for (const TVersionRow& row : VersionRows) {
        if (row.Version == sslvTLSv1_3 && !api11) continue;  // unknown to the 1.0 generation
        // SSLVersions is a set of bits, one for each version; a version missing from it is
        // switched off whatever the Method.
        if ((SSLVersions & SSLVersionBit(row.Version)) == 0) {
            SSL_CTX_set_options(ctx, row.Off);
        } else if (Method == sslvSSLv23) {
            SSL_CTX_clear_options(ctx, row.Off);
        }
    }
    if (api11) {
        // The lower bound is 1.2 if the set has it, else 1.1, else 1.0. A set of 1.1 and 1.2 thus
        // starts at 1.2. A set of 1.3 alone gets 1.0 as its bound, but the switches above have
        // already turned 1.0 to 1.2 off.
        TIdSSLVersion minimum = sslvTLSv1;
        if (SSLVersions & SSLVersionBit(sslvTLSv1_2)) {
            minimum = sslvTLSv1_2;
        } else if (SSLVersions & SSLVersionBit(sslvTLSv1_1)) {
            minimum = sslvTLSv1_1;
        }
        SSL_CTX_set_min_proto_version(ctx, SSLProtocolVersion(minimum));
        // TLS 1.3 needs both a library that speaks it and its bit in the set; otherwise the upper
        // bound is 1.2.
        const bool has13 = OpenSSLVersionNumber() >= FirstTLS13Release &&
                           (SSLVersions & SSLVersionBit(sslvTLSv1_3)) != 0;
        SSL_CTX_set_max_proto_version(ctx, SSLProtocolVersion(has13 ? sslvTLSv1_3 : sslvTLSv1_2));
    } else if ((SSLVersions & SSLVersionBit(sslvTLSv1_3)) == 0) {
        // The 1.0 generation knows no TLS 1.3 switch: a set without it is
        // capped here. Negotiating (every version) keeps the library's own
        // bounds, TLS 1.3 included.
        SSL_CTX_set_max_proto_version(ctx, SSLProtocolVersion(sslvTLSv1_2));
    }
    // Comes after the range because it replaces both bounds.
    if (fixedVersion != 0) {
        SSL_CTX_set_min_proto_version(ctx, fixedVersion);
        SSL_CTX_set_max_proto_version(ctx, fixedVersion);
    }

    // With this mode a read on a blocking transport goes on by itself after a record that carried
    // no application data, instead of asking the caller to retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
    // OpenSSL hands this plain pointer back to PasswordCallback, which casts it to TIdSSLContext,
    // so nothing else may be passed here.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, this);
    // The platform's default trust locations count in addition to RootCertFile and VerifyDirs, not
    // in place of them.
    SSL_CTX_set_default_verify_paths(ctx);

    // The loaders report failure as false and the exception is raised here; an empty name means
    // not configured and is skipped. The certificate must be loaded before the key, because
    // LoadKey checks that the two match.
    if ((!RootCertFile.empty() || !VerifyDirs.empty()) && !LoadRootCert()) {
        detail::RaiseWithQueue<EIdOSSLLoadingRootCertError>(MsgSSLLoadingRootCertError);
    }
    if (!CertFile.empty() && !LoadCert()) {
        detail::RaiseWithQueue<EIdOSSLLoadingCertError>(MsgSSLLoadingCertError);
    }
    if (!KeyFile.empty() && !LoadKey()) {
        detail::RaiseWithQueue<EIdOSSLLoadingKeyError>(MsgSSLLoadingKeyError);
    }
    if (!DHParamsFile.empty() && !LoadDHParams()) {
        detail::RaiseWithQueue<EIdOSSLLoadingDHParamsError>(MsgSSLLoadingDHParamsError);
    }
    if (StatusInfoOn) SSL_CTX_set_info_callback(ctx, StatusCallback);
    // This list governs the suites up to TLS 1.2; OpenSSL keeps those of TLS 1.3 in a separate
    // setting.
    if (!CipherList.empty() && SSL_CTX_set_cipher_list(ctx, CipherList.c_str()) < 1) {
        detail::RaiseWithQueue<EIdOSSLSettingCipherError>(MsgSSLSettingCipherError);
    }
    if (VerifyMode != 0) {
        // Only the low three bits reach OpenSSL, so 9 acts as 1. With VerifyOn unset there is no
        // callback, and OpenSSL's own verdict stands.
        SSL_CTX_set_verify(ctx, VerifyMode & 7, VerifyOn ? VerifyCallback : nullptr);
        if (VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx, VerifyDepth);
    }
    // A server that asks for client certificates needs a session id context, or OpenSSL refuses to
    // resume its sessions. The value is the same for every server context built here.
    if (ctxMode == sslCtxServer) {
        const std::uint32_t one = 1;
        unsigned char idContext[sizeof one];
        std::memcpy(idContext, &one, sizeof one);
        SSL_CTX_set_session_id_context(ctx, idContext, sizeof idContext);
    }
    // Collects the subject names from the root file, which a server sends to tell clients which
    // issuers it accepts. Each name goes in once: a file holding A, B and A gives the list A, B.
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
                    // The subject belongs to the certificate freed below, so the list needs a copy
                    // of its own. If the push fails, the copy is still ours to free.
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
    // With no protocols set, the client sends no ALPN extension at all.
    if (wire->empty()) return;
    // Unlike most OpenSSL calls, this one returns 0 for success.
    if (SSL_CTX_set_alpn_protos(FContext.get(),
                                reinterpret_cast<const unsigned char*>(wire->data()),
                                static_cast<unsigned int>(wire->size())) != 0) {
        throw EIdOpenSSLError(MsgSSLUpdatingALPNError, detail::TakeErrorQueue());
    }
}

// Adds the certificates and revocation lists of RootCertFile to the trust store, then the
// directories of VerifyDirs. Either may be empty, but not both, and each one that is set must
// load.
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
            // The store takes its own references, so the whole list can be freed afterwards. An
            // entry that cannot be added is passed over; the file fails only if nothing at all was
            // added.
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
// Owns what PKCS12_parse hands out, so that each early return in the loaders releases it. The free
// functions accept null, which covers a file without a key, certificate or chain.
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
    // Called directly rather than by OpenSSL, with 0 for reading. PKCS12_parse takes a
    // zero-terminated string, which the callback's last byte guarantees.
    PasswordCallback(password, sizeof password, 0, context);
    const int ok = PKCS12_parse(p12, password, &parts.Key, &parts.Certificate, &parts.Chain);
    // Wipes the password from the stack; unlike a plain memset, this call is not optimised away.
    OPENSSL_cleanse(password, sizeof password);
    PKCS12_free(p12);
    return ok == 1;
}
}  // namespace

// Loads the server's or client's own certificate and the chain sent with it, from PKCS#12 or PEM.
// A file whose first certificate cannot be read fails.
bool TIdSSLContext::LoadCert() {
    SSL_CTX* ctx = FContext.get();
    if (IsPKCS12(CertFile)) {
        TPKCS12Parts parts;
        if (!ReadPKCS12(CertFile, this, parts) || !parts.Certificate) return false;
        if (SSL_CTX_use_certificate(ctx, parts.Certificate) != 1) return false;
        for (int i = 0; parts.Chain && i < sk_X509_num(parts.Chain); ++i) {
            // The add1 call takes a reference of its own, so parts may still free the chain when
            // it goes out of scope.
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
    // The context holds its own reference after this, so ours is released whether or not the call
    // succeeded.
    const int used = SSL_CTX_use_certificate(ctx, first);
    X509_free(first);
    if (used != 1) return false;
    // The rest of the file is the chain, in the order the peer should see it.
    SSL_CTX_clear_chain_certs(ctx);
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, PasswordCallback, this)) {
        // The add0 call takes over our reference when it succeeds, so the certificate is freed
        // here only on failure; freeing it after a success would release it twice.
        if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
            X509_free(next);
            return false;
        }
    }
    ERR_clear_error();  // the end of the file reads as an error
    return true;
}

// Loads the private key and succeeds only if it matches the certificate already in the context, so
// a key configured without a certificate fails as well.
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
        // Harmless when no key was read, as null is accepted; otherwise the context keeps its own
        // reference.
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
    // Ownership passes to the context only on success, so a refused set of parameters must be
    // freed here.
    if (SSL_CTX_set0_tmp_dh_pkey(FContext.get(), params) != 1) {
        EVP_PKEY_free(params);
        return false;
    }
    return true;  // the context owns the parameters now
}

// Changes the fields only. An SSL_CTX already built keeps its old settings until PrepareContext
// runs again.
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

}  // namespace qvt
