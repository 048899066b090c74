// Read-only views of an X.509 certificate: names, serial, validity,
// fingerprints, signature, and the display text people read.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qvt {

/// Every byte string below is two lower-case hex digits per byte joined by ":".
struct TIdX509Name {
    std::string OneLine;
    std::string Hash;  // "%.8x" of the name's hash
};

struct TIdX509Fingerprints {
    std::string MD5, SHA1, SHA224, SHA256, SHA384, SHA512;
};

struct TIdX509SigInfo {
    std::string Signature;
    int SigType = 0;  // signature algorithm NID
    std::string SigTypeAsString;
};

/// Everything a certificate tells, read once; `DisplayText` gives it as
/// UTF-8 lines for people to read.
struct TIdX509Info {
    std::string Subject;  // one-line texts, UTF-8
    std::string Issuer;
    std::string SerialNumber;
    long Version = 0;  // as written in the certificate (0 stands for v1)
    std::string NotBefore;
    std::string NotAfter;
    TIdX509Fingerprints Fingerprints;
    TIdX509SigInfo SigInfo;

    [[nodiscard]] std::vector<std::string> DisplayText() const;
    /// Reads one certificate, PEM or DER; nullopt when `bytes` holds none.
    [[nodiscard]] static std::optional<TIdX509Info> FromBytes(std::span<const std::byte> bytes);
};

/// A read-only view of one certificate; it frees the certificate only when
/// made as its owner.
class TIdX509 {
public:
    TIdX509(X509* certificate, bool owner);
    ~TIdX509();
    TIdX509(const TIdX509&) = delete;
    TIdX509& operator=(const TIdX509&) = delete;

    [[nodiscard]] X509* Certificate() const { return FCertificate; }
    [[nodiscard]] TIdX509Name Subject() const;
    [[nodiscard]] TIdX509Name Issuer() const;
    [[nodiscard]] std::string SerialNumber() const;
    [[nodiscard]] long Version() const;
    [[nodiscard]] std::string NotBefore() const;
    [[nodiscard]] std::string NotAfter() const;
    [[nodiscard]] TIdX509Fingerprints Fingerprints() const;
    [[nodiscard]] TIdX509SigInfo SigInfo() const;
    [[nodiscard]] TIdX509Info Info() const;
    [[nodiscard]] std::vector<std::string> DisplayText() const { return Info().DisplayText(); }

private:
    X509* FCertificate;
    bool FOwner;
};

}  // namespace qvt
