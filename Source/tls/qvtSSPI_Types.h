// Statuses, buffer types, attribute numbers and records of the SSPI-shaped
// security package (qvtSSPI_Package.h) and certificate stores
// (qvtSSPI_CertStore.h). The numbers are the ones callers compare against, so
// they keep the values a security-interface caller expects.
#pragma once

#include <cstdint>
#include <string>

namespace qvt::sspi {

using SECURITY_STATUS = std::uint32_t;

// Statuses are unsigned, so a test for a value below zero never holds. Failures have the top bit
// set, as in 0x80090308; 0x00090312 has it clear, yet is not zero, so it differs from plain
// success.
inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
inline constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = 0x80090301;
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = 0x80090302;
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = 0x80090304;
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = 0x80090305;
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = 0x80090308;
inline constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = 0x8009030D;
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = 0x8009030E;
// Has the failure bit, but in SSPI it asks for more received bytes rather than ending the
// connection.
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = 0x80090318;
// Differs from SEC_I_RENEGOTIATE only in the top bit, so comparisons must keep all 32 bits.
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = 0x80090321;
inline constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = 0x80090326;
inline constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = 0x80090330;

// Policy statuses of a server-certificate check.
inline constexpr std::uint32_t CERT_E_EXPIRED = 0x800B0101;
inline constexpr std::uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr std::uint32_t CERT_E_CHAINING = 0x800B010A;
inline constexpr std::uint32_t CERT_E_CN_NO_MATCH = 0x800B010F;
inline constexpr std::uint32_t CERT_E_WRONG_USAGE = 0x800B0110;
// This status and the next start with 0x8009, not 0x800B, so a test on the upper half alone would
// not catch every policy status.
inline constexpr std::uint32_t CRYPT_E_REVOKED = 0x80092010;
inline constexpr std::uint32_t TRUST_E_CERT_SIGNATURE = 0x80096004;

enum : std::uint32_t {
    SECBUFFER_EMPTY = 0,
    SECBUFFER_DATA = 1,
    SECBUFFER_TOKEN = 2,
    // Marks unused bytes at the end of the input: with 300 bytes given and 40 left over, they
    // start at offset 260.
    SECBUFFER_EXTRA = 5,
    SECBUFFER_STREAM_TRAILER = 6,
    SECBUFFER_STREAM_HEADER = 7,
    SECBUFFER_APPLICATION_PROTOCOLS = 18
};

// The attribute number decides which type the untyped buffer of QueryContextAttributes must point
// to, so the compiler cannot catch a mismatch.
enum : std::uint32_t {
    SECPKG_ATTR_STREAM_SIZES = 4,
    SECPKG_ATTR_APPLICATION_PROTOCOL = 35,
    SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53,
    SECPKG_ATTR_ISSUER_LIST_EX = 0x59
};

inline constexpr std::uint32_t SECPKG_CRED_OUTBOUND = 2;
inline constexpr std::uint32_t SCHANNEL_CRED_VERSION = 4;
inline constexpr std::uint32_t SECBUFFER_VERSION = 0;
inline constexpr std::uint32_t TLS1_ALPN_EXTENSION = 2;  // the extension kind of the ALPN area
inline constexpr std::uint32_t PROTOCOL_NEGOTIATED = 1;  // application-protocol status
inline constexpr const char* UNISP_NAME = "Microsoft Unified Security Protocol Provider";

// Protocol bits of `TSChannelCred::grbitEnabledProtocols` (client and server).
enum : std::uint32_t {
    // Each value joins a server bit and a client bit, for example 0x400 and 0x800 in 0xC00.
    // Versions combine with OR: TLS 1.2 and 1.3 together give 0x3C00.
    SP_PROT_SSL3 = 0x30,
    SP_PROT_TLS1_0 = 0xC0,
    SP_PROT_TLS1_1 = 0x300,
    SP_PROT_TLS1_2 = 0xC00,
    SP_PROT_TLS1_3 = 0x3000
};

struct TSecHandle {
    std::uintptr_t dwLower = 0;
    std::uintptr_t dwUpper = 0;
};

// Has no destructor, so dropping it releases nothing; a token the package allocated must still go
// to FreeContextBuffer.
struct TSecBuffer {
    std::uint32_t cbBuffer = 0;
    std::uint32_t BufferType = SECBUFFER_EMPTY;
    void* pvBuffer = nullptr;
};

// Points to an array of cBuffers elements that it does not own and that must stay alive during the
// call.
struct TSecBufferDesc {
    std::uint32_t ulVersion = SECBUFFER_VERSION;
    std::uint32_t cBuffers = 0;
    TSecBuffer* pBuffers = nullptr;
};

struct TSecPkgContextStreamSizes {
    std::uint32_t cbHeader = 0;
    std::uint32_t cbTrailer = 0;
    std::uint32_t cbMaximumMessage = 0;
    std::uint32_t cBuffers = 0;
    std::uint32_t cbBlockSize = 0;
};

struct TSecPkgContextApplicationProtocol {
    std::uint32_t ProtoNegoStatus = 0;
    std::uint32_t ProtoNegoExt = 0;
    std::uint8_t ProtocolIdSize = 0;
    // Not a zero-terminated string: read exactly ProtocolIdSize bytes, 2 for "h2". A name of 255
    // bytes, the most that size can count, fills the array.
    std::uint8_t ProtocolId[255] = {};
};

/// Statuses as the session layer writes them into its error texts.
[[nodiscard]] std::string StatusHex(std::uint32_t status);

}  // namespace qvt::sspi
