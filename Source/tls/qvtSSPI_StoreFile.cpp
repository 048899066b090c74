/*
 * Recognises a file's format from its bytes and turns it into store entries. Bytes with a PEM
 * marker go to a reader that gathers certificates and keys first and pairs them at the end; other
 * bytes are tried as PKCS#12, then as one DER certificate. Raw OpenSSL pointers pass into shared
 * owners, so entries of one file can refer to the same certificate. Unreadable input gives an
 * empty list.
 */
#include "tls/qvtSSPI_StoreFile.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <climits>
#include <string>

namespace qvt::sspi {

TX509Ptr OwnX509(X509* cert) {
    return cert ? TX509Ptr(cert, X509_free) : nullptr;
}
TKeyPtr OwnKey(EVP_PKEY* key) {
    return key ? TKeyPtr(key, EVP_PKEY_free) : nullptr;
}

namespace {

struct TBIOFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using TBIOPtr = std::unique_ptr<BIO, TBIOFree>;

// The BIO reads the caller's memory without copying it, so the bytes must outlive it. The cast to
// int keeps the size because ReadStoreFile turns away anything above INT_MAX.
TBIOPtr ReadOnlyBIO(std::string_view bytes) {
    return TBIOPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Pairs each certificate with the key that matches its public key.
std::vector<TStoreEntry> Pair(const std::vector<TX509Ptr>& certs,
                              const std::vector<TKeyPtr>& keys) {
    std::vector<TStoreEntry> entries;
    for (const TX509Ptr& cert : certs) {
        TStoreEntry entry{cert, nullptr, {}};
        for (const TKeyPtr& key : keys) {
            // The first matching key wins. A mismatch also queues an OpenSSL error, which
            // ReadStoreFile clears at the end.
            if (X509_check_private_key(cert.get(), key.get()) == 1) {
                entry.Key = key;
                break;
            }
        }
        for (const TX509Ptr& other : certs) {
            // Compares pointers, not contents: certificates A, B and C give A the helpers B and C,
            // and a certificate stored twice becomes a helper of its own copy.
            if (other != cert) entry.Others.push_back(other);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<TStoreEntry> ReadPEM(std::string_view bytes, std::string_view password) {
    std::vector<TX509Ptr> certs;
    std::vector<TKeyPtr> keys;
    TBIOPtr bio = ReadOnlyBIO(bytes);
    const std::string pass(password);
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // Fails at the end of the input as well as on a damaged block; either way the blocks
        // gathered so far are still paired.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
        const std::string kind(name);
        const std::string block(reinterpret_cast<const char*>(data),
                                static_cast<std::size_t>(length));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        // Re-read the one block with the typed reader, so encrypted keys
        // are opened with the password.
        TBIOPtr one(BIO_new(BIO_s_mem()));
        PEM_write_bio(one.get(), kind.c_str(), "",
                      reinterpret_cast<const unsigned char*>(block.data()),
                      static_cast<long>(block.size()));
        if (kind == "CERTIFICATE" || kind == "TRUSTED CERTIFICATE" || kind == "X509 CERTIFICATE") {
            if (TX509Ptr cert =
                    OwnX509(PEM_read_bio_X509_AUX(one.get(), nullptr, nullptr, nullptr))) {
                certs.push_back(std::move(cert));
            }
        } else if (kind.find("PRIVATE KEY") != std::string::npos) {
            // With no callback given, OpenSSL reads this pointer as a zero-terminated password,
            // hence the std::string copy of the view. A key that does not open is skipped.
            void* user = const_cast<char*>(pass.c_str());
            if (TKeyPtr key = OwnKey(PEM_read_bio_PrivateKey(one.get(), nullptr, nullptr, user))) {
                keys.push_back(std::move(key));
            }
        }
    }
    return Pair(certs, keys);
}

std::vector<TStoreEntry> ReadPKCS12(std::string_view bytes, std::string_view password) {
    TBIOPtr bio = ReadOnlyBIO(bytes);
    PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
    if (!p12) return {};
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* extra = nullptr;
    const std::string pass(password);
    const int parsed = PKCS12_parse(p12, pass.c_str(), &key, &cert, &extra);
    PKCS12_free(p12);
    if (parsed != 1) return {};
    std::vector<TStoreEntry> entries;
    TKeyPtr ownKey = OwnKey(key);
    TStoreEntry entry{OwnX509(cert), nullptr, {}};
    if (entry.Cert && ownKey && X509_check_private_key(entry.Cert.get(), ownKey.get()) == 1) {
        entry.Key = ownKey;
    }
    for (int i = 0; extra && i < sk_X509_num(extra); ++i) {
        entry.Others.push_back(OwnX509(sk_X509_value(extra, i)));
    }
    // The entry now owns the certificates, so only the stack itself is freed; freeing its elements
    // too would release them twice.
    sk_X509_free(extra);
    if (entry.Cert) entries.push_back(std::move(entry));
    return entries;
}

}  // namespace

std::vector<TStoreEntry> ReadStoreFile(std::string_view bytes, std::string_view password) {
    if (bytes.empty() || bytes.size() > INT_MAX) return {};
    std::vector<TStoreEntry> entries;
    if (bytes.find("-----BEGIN ") != std::string_view::npos) {
        entries = ReadPEM(bytes, password);
    } else {
        entries = ReadPKCS12(bytes, password);
        if (entries.empty()) {
            // d2i_X509 advances the pointer it is given, so it gets a local one.
            const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
            if (TX509Ptr cert =
                    OwnX509(d2i_X509(nullptr, &data, static_cast<long>(bytes.size())))) {
                entries.push_back({std::move(cert), nullptr, {}});
            }
        }
    }
    ERR_clear_error();  // a failed read leaves nothing for the next caller to trip on
    return entries;
}

}  // namespace qvt::sspi
