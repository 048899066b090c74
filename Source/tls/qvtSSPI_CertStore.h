// Certificate stores of the SSPI-shaped layer. A store is a folder under
// the store directory: "MY" (personal certificates, with their keys) is
// <dir>/MY, "ROOT" is the system's trusted authorities plus <dir>/ROOT.
// A folder holds PEM, DER or PKCS#12 files (qvtSSPI_StoreFile.h); PKCS#12
// files open with the store password. Contexts and chains handed out are
// owned by the caller and go back through the matching Free call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tls/qvtSSPI_StoreFile.h"
#include "tls/qvtSSPI_Types.h"

namespace qvt::sspi {

/// The folder that holds the named stores; by default "$HOME/.qvt/certstores".
void SetCertStoreDirectory(const std::string& directory);
[[nodiscard]] std::string CertStoreDirectory();
/// The password that opens the stores' PKCS#12 files (empty by default).
void SetCertStorePassword(const std::string& password);

/// A certificate, its private key when the store has it, and the
/// certificates that came with it (the certificate's own store).
struct TCertContext {
    TX509Ptr Cert;
    TKeyPtr Key;
    std::vector<TX509Ptr> Others;
};

struct TCertChainContext {
    std::vector<TX509Ptr> Elements;  // the end certificate first
    TCertContext End;
};

struct TCertStore {
    std::string Name;
    std::vector<TStoreEntry> Entries;
};

inline constexpr std::uint32_t X509_ASN_ENCODING = 1;
inline constexpr std::uint32_t CERT_CHAIN_FIND_BY_ISSUER = 1;
inline constexpr std::uint32_t CERT_CHAIN_POLICY_SSL = 4;
inline constexpr std::uint32_t AUTHTYPE_SERVER = 2;
inline constexpr const char* szOID_PKIX_KP_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* szOID_PKIX_KP_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";

/// Search of `CertFindChainInStore`: a usage the certificate must allow and
/// the authorities (DER names) one of which must have issued the chain; no
/// names means any authority.
struct TCertChainFindByIssuerPara {
    std::string UsageIdentifier;
    std::vector<std::string> Issuers;
};

struct TSSLExtraCertChainPolicyPara {
    std::uint32_t dwAuthType = AUTHTYPE_SERVER;
    std::string ServerName;
};

struct TCertChainPolicyStatus {
    std::uint32_t dwError = 0;
};

/// Opens a named store; nullptr when its folder cannot be read.
[[nodiscard]] TCertStore* CertOpenSystemStore(std::uintptr_t provider, const char* name);
bool CertCloseStore(TCertStore* store, std::uint32_t flags);

/// The next chain after `previous` (which it frees) whose end certificate has
/// a key, allows the usage and was issued by one of the authorities; nullptr
/// when there is none.
[[nodiscard]] const TCertChainContext* CertFindChainInStore(
    TCertStore* store, std::uint32_t encoding, std::uint32_t flags, std::uint32_t findType,
    const TCertChainFindByIssuerPara* para, const TCertChainContext* previous);

/// The chain of a certificate: it and the certificates that came with it.
bool CertGetCertificateChain(const TCertContext* cert, const std::vector<std::string>& usages,
                             const TCertChainContext** chain);
/// Checks a server chain against the "ROOT" store and the server name; the
/// result goes to `status` (0 when the chain is acceptable). False only when
/// the check cannot be made at all.
bool CertVerifyCertificateChainPolicy(std::uint32_t policy, const TCertChainContext* chain,
                                      const TSSLExtraCertChainPolicyPara* para,
                                      TCertChainPolicyStatus* status);
void CertFreeCertificateChain(const TCertChainContext* chain);
void CertFreeCertificateContext(const TCertContext* cert);

}  // namespace qvt::sspi
