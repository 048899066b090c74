/*
 * Reads an X.509 certificate through OpenSSL and turns its fields into plain strings. FromBytes
 * parses PEM or DER input, wraps the result in an owning TIdX509 and returns what Info collects;
 * the wrapper frees the certificate once the strings are made. The accessors share the helpers for
 * hex, names, times and digests, and give empty or zero results when there is no certificate.
 * DisplayText works on the collected strings alone, so it needs no certificate.
 */
#include "tls/qvtIdSSLX509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

namespace qvt {

namespace {
// The bytes 0a and ff give "0a:ff"; a size of 0 gives an empty string.
std::string HexBytes(const unsigned char* data, std::size_t size) {
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        if (i != 0) text += ':';
        // The array holds two digits and the terminating null. The bytes are unsigned, so a value
        // such as 0xff is not sign-extended into more digits.
        std::snprintf(digits, sizeof digits, "%.2x", data[i]);
        text += digits;
    }
    return text;
}

struct TFreeBIO {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using TBIOPtr = std::unique_ptr<BIO, TFreeBIO>;
}  // namespace

// No reference is added here. With owner set, the caller hands over its reference; otherwise the
// certificate has to outlive this view.
TIdX509::TIdX509(X509* certificate, bool owner) : FCertificate(certificate), FOwner(owner) {}

TIdX509::~TIdX509() {
    if (FOwner && FCertificate) X509_free(FCertificate);
}

namespace {
TIdX509Name NameOf(const X509_NAME* name) {
    TIdX509Name result;
    if (!name) return result;
    char line[1024];
    // Passing a buffer makes OpenSSL write into it instead of allocating a string to be freed; a
    // longer name is cut to fit the 1024 bytes.
    X509_NAME_oneline(name, line, sizeof line);
    result.OneLine = line;
    char hash[16];
    // Padding to eight digits keeps leading zeros: a hash of 0x1a2b becomes "00001a2b".
    std::snprintf(hash, sizeof hash, "%.8lx", X509_NAME_hash_ex(name, nullptr, nullptr, nullptr));
    result.Hash = hash;
    return result;
}

std::string TimeText(const ASN1_TIME* time) {
    if (!time) return {};
    TBIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1) return {};
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, which has no terminating null. The text is
    // therefore copied by length, before bio is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Hashes the DER form of the whole certificate. SHA-512 gives 64 bytes, hence 191 characters: 128
// digits and 63 colons.
std::string Digest(const X509* certificate, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!certificate || X509_digest(certificate, md, digest, &size) != 1) return {};
    return HexBytes(digest, size);
}
}  // namespace

TIdX509Name TIdX509::Subject() const {
    return NameOf(FCertificate ? X509_get_subject_name(FCertificate) : nullptr);
}

TIdX509Name TIdX509::Issuer() const {
    return NameOf(FCertificate ? X509_get_issuer_name(FCertificate) : nullptr);
}

std::string TIdX509::SerialNumber() const {
    if (!FCertificate) return {};
    const ASN1_INTEGER* serial = X509_get0_serialNumber(FCertificate);
    // These are the bytes of the number itself, most significant first, without the ASN.1 tag and
    // length: serial 4096 reads "10:00".
    return HexBytes(ASN1_STRING_get0_data(serial),
                    static_cast<std::size_t>(ASN1_STRING_length(serial)));
}

long TIdX509::Version() const {
    return FCertificate ? X509_get_version(FCertificate) : 0;
}

std::string TIdX509::NotBefore() const {
    return FCertificate ? TimeText(X509_get0_notBefore(FCertificate)) : std::string();
}

std::string TIdX509::NotAfter() const {
    return FCertificate ? TimeText(X509_get0_notAfter(FCertificate)) : std::string();
}

TIdX509Fingerprints TIdX509::Fingerprints() const {
    // The order has to match the fields of TIdX509Fingerprints, as the values are assigned by
    // position.
    return {Digest(FCertificate, EVP_md5()),    Digest(FCertificate, EVP_sha1()),
            Digest(FCertificate, EVP_sha224()), Digest(FCertificate, EVP_sha256()),
            Digest(FCertificate, EVP_sha384()), Digest(FCertificate, EVP_sha512())};
}

TIdX509SigInfo TIdX509::SigInfo() const {
    TIdX509SigInfo info;
    if (!FCertificate) return info;
    const ASN1_BIT_STRING* signature = nullptr;
    // The signature still belongs to the certificate and is not freed here; the algorithm is not
    // asked for, since the NID is read below.
    X509_get0_signature(&signature, nullptr, FCertificate);
    if (signature) {
        info.Signature = HexBytes(ASN1_STRING_get0_data(signature),
                                  static_cast<std::size_t>(ASN1_STRING_length(signature)));
    }
    info.SigType = X509_get_signature_nid(FCertificate);
    // OBJ_nid2ln gives null for a NID it does not know, and a std::string cannot be assigned from
    // null.
    if (const char* name = OBJ_nid2ln(info.SigType)) info.SigTypeAsString = name;
    return info;
}

namespace {
// UTF-8 as it stands: only the characters a one-line name needs are escaped.
std::string UTF8NameText(const X509_NAME* name) {
    if (!name) return {};
    TBIOPtr bio(BIO_new(BIO_s_mem()));
    // A negative result is the failure; zero just means that nothing was printed.
    if (!bio ||
        X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}
}  // namespace

// The names come from UTF8NameText rather than Subject() and Issuer(), whose one-line form escapes
// bytes outside ASCII.
TIdX509Info TIdX509::Info() const {
    TIdX509Info info;
    if (!FCertificate) return info;
    info.Subject = UTF8NameText(X509_get_subject_name(FCertificate));
    info.Issuer = UTF8NameText(X509_get_issuer_name(FCertificate));
    info.SerialNumber = SerialNumber();
    info.Version = Version();
    info.NotBefore = NotBefore();
    info.NotAfter = NotAfter();
    info.Fingerprints = Fingerprints();
    info.SigInfo = SigInfo();
    return info;
}

std::vector<std::string> TIdX509Info::DisplayText() const {
    // The encoded version counts from 0, so a stored 2 is shown as "Version: 3".
    return {"Subject: " + Subject,
            "Issuer: " + Issuer,
            "Serial number: " + SerialNumber,
            "Version: " + std::to_string(Version + 1),
            "Valid from: " + NotBefore,
            "Valid until: " + NotAfter,
            "Signature algorithm: " + SigInfo.SigTypeAsString,
            "MD5 fingerprint: " + Fingerprints.MD5,
            "SHA-1 fingerprint: " + Fingerprints.SHA1,
            "SHA-224 fingerprint: " + Fingerprints.SHA224,
            "SHA-256 fingerprint: " + Fingerprints.SHA256,
            "SHA-384 fingerprint: " + Fingerprints.SHA384,
            "SHA-512 fingerprint: " + Fingerprints.SHA512};
}

std::optional<TIdX509Info> TIdX509Info::FromBytes(std::span<const std::byte> bytes) {
    // The limit of 16777216 bytes also keeps the casts to long and int below from overflowing.
    if (bytes.empty() || bytes.size() > (1u << 24)) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const long size = static_cast<long>(bytes.size());
    X509* certificate = nullptr;
    // The BIO reads the caller's bytes in place, without a copy, and is gone at the end of this
    // if.
    if (TBIOPtr bio(BIO_new_mem_buf(data, static_cast<int>(size))); bio) {
        certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    }
    if (!certificate) {
        // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy and data
        // stays put.
        const unsigned char* cursor = data;
        certificate = d2i_X509(nullptr, &cursor, size);
    }
    // Whatever failed above must not show in the next session's error text.
    ERR_clear_error();
    if (!certificate) return std::nullopt;
    // The temporary owner lives until Info has copied everything into strings, then frees the
    // certificate.
    return TIdX509(certificate, true).Info();
}

}  // namespace qvt
