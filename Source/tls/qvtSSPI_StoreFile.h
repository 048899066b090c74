// Reads one file of a certificate-store folder: PEM (certificates and
// private keys, in any order), a DER certificate, or PKCS#12 (opened with
// the given password). Works on bytes only; the store walks the folder.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

namespace qvt::sspi {

using TX509Ptr = std::shared_ptr<X509>;
using TKeyPtr = std::shared_ptr<EVP_PKEY>;

/// Takes ownership of a certificate or key made by OpenSSL.
[[nodiscard]] TX509Ptr OwnX509(X509* cert);
[[nodiscard]] TKeyPtr OwnKey(EVP_PKEY* key);

/// One certificate of a file, with the private key of the same file that
/// matches it (if any) and the file's other certificates as its helpers.
struct TStoreEntry {
    TX509Ptr Cert;
    TKeyPtr Key;
    std::vector<TX509Ptr> Others;
};

/// Every certificate the bytes hold; empty when they hold none or cannot be
/// read (wrong password, damaged data). Bounded by the input: nothing is
/// fetched from elsewhere.
[[nodiscard]] std::vector<TStoreEntry> ReadStoreFile(std::string_view bytes,
                                                     std::string_view password);

}  // namespace qvt::sspi
