/*
 * Loads certificate stores from folders on disk, searches them for client certificates and checks
 * server chains with OpenSSL. Opening a store parses its files into memory once, and searches work
 * on that snapshot until the store is closed. A search returns a heap-allocated chain, which the
 * caller either frees or passes back in to continue after it. The policy check opens "ROOT" anew
 * on each call and adds it to the system's authorities. The directory and password settings are
 * process-wide behind one mutex, which is not held while files are read.
 */
#include "tls/qvtSSPI_CertStore.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace qvt::sspi {

// Eight digits and the terminator fill the nine bytes exactly: 0x1F gives "0000001F".
std::string StatusHex(std::uint32_t status) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", status);
    return text;
}

namespace {

namespace fs = std::filesystem;

// Guards the two settings below. It is not recursive, so a function holding it must not call
// CertStoreDirectory().
std::mutex GSettingsLock;
std::string GDirectory;
std::string GPassword;

std::string DefaultDirectory() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.qvt/certstores";
}

// Store files above this size are not read: a store folder holds
// certificates, not arbitrary data.
constexpr std::uintmax_t MaxStoreFileSize = 1u << 20;

// A folder that cannot be opened yields an empty list, because the error_code form of the iterator
// starts at its end instead of throwing. Subfolders are not entered.
std::vector<TStoreEntry> ReadFolder(const fs::path& folder, const std::string& password) {
    std::vector<TStoreEntry> entries;
    std::error_code error;
    for (const fs::directory_entry& item : fs::directory_iterator(folder, error)) {
        // A failed file_size() answers the largest uintmax_t, so a file whose size is unknown is
        // skipped as too large.
        if (!item.is_regular_file(error) || item.file_size(error) > MaxStoreFileSize) continue;
        std::ifstream file(item.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), {}};
        for (TStoreEntry& entry : ReadStoreFile(bytes, password))
            entries.push_back(std::move(entry));
    }
    return entries;
}

std::string NameDER(const X509_NAME* name) {
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the encoding itself, so it must go back through
    // OPENSSL_free.
    const int length = i2d_X509_NAME(name, &der);
    if (length <= 0) return {};
    std::string result(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return result;
}

// Names are compared byte for byte in DER form. Accompanying certificates count too: if B issued
// the end certificate and A issued B, a search for A still matches through B.
bool IssuedByOneOf(const TStoreEntry& entry, const std::vector<std::string>& issuers) {
    if (issuers.empty()) return true;
    auto named = [&](const X509* cert) {
        const std::string issuer = NameDER(X509_get_issuer_name(cert));
        for (const std::string& wanted : issuers) {
            if (wanted == issuer) return true;
        }
        return false;
    };
    if (named(entry.Cert.get())) return true;
    for (const TX509Ptr& other : entry.Others) {
        if (named(other.get())) return true;
    }
    return false;
}

// Usages other than these two are not restricted. The final 0 asks about an end certificate, not
// an authority.
bool AllowsUsage(X509* cert, const std::string& usage) {
    if (usage == szOID_PKIX_KP_CLIENT_AUTH)
        return X509_check_purpose(cert, X509_PURPOSE_SSL_CLIENT, 0) == 1;
    if (usage == szOID_PKIX_KP_SERVER_AUTH)
        return X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 0) == 1;
    return true;
}

std::uint32_t PolicyStatus(int verifyError) {
    switch (verifyError) {
        case X509_V_OK:
            return 0;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return CERT_E_CN_NO_MATCH;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_CERT_UNTRUSTED:
            return CERT_E_UNTRUSTEDROOT;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return CERT_E_EXPIRED;
        case X509_V_ERR_CERT_REVOKED:
            return CRYPT_E_REVOKED;
        case X509_V_ERR_INVALID_PURPOSE:
            return CERT_E_WRONG_USAGE;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return TRUST_E_CERT_SIGNATURE;
        // Every error not listed still maps to a failure code, so an unfamiliar one cannot be read
        // as 0, the success value.
        default:
            return CERT_E_CHAINING;
    }
}

}  // namespace

void SetCertStoreDirectory(const std::string& directory) {
    const std::lock_guard lock(GSettingsLock);
    GDirectory = directory;
}

std::string CertStoreDirectory() {
    const std::lock_guard lock(GSettingsLock);
    return GDirectory.empty() ? DefaultDirectory() : GDirectory;
}

void SetCertStorePassword(const std::string& password) {
    const std::lock_guard lock(GSettingsLock);
    GPassword = password;
}

TCertStore* CertOpenSystemStore(std::uintptr_t /*provider*/, const char* name) {
    if (!name || !*name) return nullptr;
    std::string password;
    {
        // The password is copied in a scope of its own because CertStoreDirectory() below takes
        // the same mutex; still holding it there would deadlock.
        const std::lock_guard lock(GSettingsLock);
        password = GPassword;
    }
    const fs::path folder = fs::path(CertStoreDirectory()) / name;
    std::error_code error;
    // A store nobody has filled yet is empty, not missing; a path that is
    // not a folder cannot be a store.
    if (fs::exists(folder, error) && !fs::is_directory(folder, error)) return nullptr;
    auto* store = new TCertStore{name, ReadFolder(folder, password)};
    return store;
}

bool CertCloseStore(TCertStore* store, std::uint32_t /*flags*/) {
    delete store;
    return true;
}

const TCertChainContext* CertFindChainInStore(TCertStore* store, std::uint32_t encoding,
                                              std::uint32_t /*flags*/, std::uint32_t findType,
                                              const TCertChainFindByIssuerPara* para,
                                              const TCertChainContext* previous) {
    std::size_t start = 0;
    // Finds where to resume: a match at index 2 starts the search at 3. Without a match it starts
    // again from the first entry.
    if (previous) {
        for (std::size_t i = 0; store && i < store->Entries.size(); ++i) {
            if (store->Entries[i].Cert == previous->End.Cert) start = i + 1;
        }
        // `previous` is consumed even when the argument check below fails, so the caller must not
        // touch it after this call.
        CertFreeCertificateChain(previous);
    }
    if (!store || encoding != X509_ASN_ENCODING || findType != CERT_CHAIN_FIND_BY_ISSUER) {
        return nullptr;
    }
    const TCertChainFindByIssuerPara any;
    const TCertChainFindByIssuerPara& search = para ? *para : any;
    for (std::size_t i = start; i < store->Entries.size(); ++i) {
        const TStoreEntry& entry = store->Entries[i];
        if (!entry.Key || !AllowsUsage(entry.Cert.get(), search.UsageIdentifier) ||
            !IssuedByOneOf(entry, search.Issuers)) {
            continue;
        }
        auto* chain = new TCertChainContext{{entry.Cert}, {entry.Cert, entry.Key, entry.Others}};
        chain->Elements.insert(chain->Elements.end(), entry.Others.begin(), entry.Others.end());
        return chain;
    }
    return nullptr;
}

// No path is built or checked here; the certificates are only listed, the end certificate first as
// the policy check expects.
bool CertGetCertificateChain(const TCertContext* cert, const std::vector<std::string>& /*usages*/,
                             const TCertChainContext** chain) {
    if (!cert || !cert->Cert || !chain) return false;
    auto* made = new TCertChainContext{{cert->Cert}, *cert};
    made->Elements.insert(made->Elements.end(), cert->Others.begin(), cert->Others.end());
    *chain = made;
    return true;
}

// The return value says whether the check ran, and `status` holds the verdict: an expired
// certificate gives true with CERT_E_EXPIRED. When false is returned, `status` is left unwritten.
bool CertVerifyCertificateChainPolicy(std::uint32_t policy, const TCertChainContext* chain,
                                      const TSSLExtraCertChainPolicyPara* para,
                                      TCertChainPolicyStatus* status) {
    if (policy != CERT_CHAIN_POLICY_SSL || !chain || chain->Elements.empty() || !status)
        return false;
    X509_STORE* roots = X509_STORE_new();
    X509_STORE_set_default_paths(roots);
    if (TCertStore* own = CertOpenSystemStore(0, "ROOT")) {
        for (const TStoreEntry& entry : own->Entries)
            X509_STORE_add_cert(roots, entry.Cert.get());
        CertCloseStore(own, 0);
    }
    // Pushing takes no reference, so `chain` must outlive the check, and the stack is later
    // released with sk_X509_free, which leaves the certificates alone.
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (std::size_t i = 1; i < chain->Elements.size(); ++i)
        sk_X509_push(untrusted, chain->Elements[i].get());
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    bool made = X509_STORE_CTX_init(check, roots, chain->Elements.front().get(), untrusted) == 1;
    if (made) {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
        X509_STORE_CTX_set_purpose(check, para && para->dwAuthType != AUTHTYPE_SERVER
                                              ? X509_PURPOSE_SSL_CLIENT
                                              : X509_PURPOSE_SSL_SERVER);
        if (para && !para->ServerName.empty()) {
            // The name is tried as an IP address first; only when it does not parse as one is it
            // matched as a host name.
            if (X509_VERIFY_PARAM_set1_ip_asc(param, para->ServerName.c_str()) != 1) {
                X509_VERIFY_PARAM_set1_host(param, para->ServerName.c_str(), 0);
            }
        }
        status->dwError =
            X509_verify_cert(check) == 1 ? 0 : PolicyStatus(X509_STORE_CTX_get_error(check));
    }
    X509_STORE_CTX_free(check);
    sk_X509_free(untrusted);
    X509_STORE_free(roots);
    // Drops errors left by steps such as the failed address parse; SSL_get_error consults this
    // thread's queue and could misreport a later TLS call.
    ERR_clear_error();
    return made;
}

void CertFreeCertificateChain(const TCertChainContext* chain) {
    delete chain;
}
void CertFreeCertificateContext(const TCertContext* cert) {
    delete cert;
}

}  // namespace qvt::sspi
