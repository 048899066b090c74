// The SSPI-shaped TLS client package: credentials, a security context that
// turns handshake tokens received from the server into tokens to send, and
// per-record encryption and decryption. The package does no I/O: the
// caller moves the bytes. Underneath, OpenSSL runs over two memory BIOs.
//
// Differences from a platform provider worth knowing: the server
// certificate is never checked during the handshake (the caller checks it
// through qvtSSPI_CertStore.h), output tokens are always allocated by the
// package (free them with FreeContextBuffer), and a handle is used by one
// thread at a time.
#pragma once

#include <cstdint>

#include "tls/qvtSSPI_CertStore.h"
#include "tls/qvtSSPI_Types.h"

namespace qvt::sspi {

/// What `AcquireCredentialsHandle` is given: the protocol versions (0: the
/// library's choice) and at most one client certificate with its key.
struct TSChannelCred {
    std::uint32_t dwVersion = SCHANNEL_CRED_VERSION;
    std::uint32_t cCreds = 0;
    const TCertContext* const* paCred = nullptr;
    std::uint32_t grbitEnabledProtocols = 0;
    std::uint32_t dwFlags = 0;
};

struct TCertNameBlob {
    std::uint32_t cbData = 0;
    const std::uint8_t* pbData = nullptr;  // a DER distinguished name
};

/// The authorities a server named in its certificate request; `aIssuers`
/// is freed with FreeContextBuffer.
struct TSecPkgContextIssuerListInfoEx {
    TCertNameBlob* aIssuers = nullptr;
    std::uint32_t cIssuers = 0;
};

SECURITY_STATUS AcquireCredentialsHandle(const char* principal, const char* package,
                                         std::uint32_t credentialUse, const TSChannelCred* authData,
                                         TSecHandle* credential);
SECURITY_STATUS FreeCredentialsHandle(TSecHandle* credential);
/// The first call (no `context`) starts the handshake and makes
/// `newContext`; later calls take the server's bytes in the first token
/// buffer of `input`. The token to send comes back in the first buffer of
/// `output`; received bytes that were not used come back as the size of an
/// EXTRA second input buffer (they are the last bytes of the input).
SECURITY_STATUS InitializeSecurityContext(TSecHandle* credential, TSecHandle* context,
                                          const char* targetName, std::uint32_t contextReq,
                                          std::uint32_t targetDataRep, TSecBufferDesc* input,
                                          TSecHandle* newContext, TSecBufferDesc* output,
                                          std::uint32_t* contextAttr);
SECURITY_STATUS DeleteSecurityContext(TSecHandle* context);
/// Stream sizes (`TSecPkgContextStreamSizes`), the application protocol
/// (`TSecPkgContextApplicationProtocol`), the server certificate (a
/// `const TCertContext*` freed with CertFreeCertificateContext) or the
/// issuer list (`TSecPkgContextIssuerListInfoEx`).
SECURITY_STATUS QueryContextAttributes(TSecHandle* context, std::uint32_t attribute, void* buffer);
SECURITY_STATUS FreeContextBuffer(void* buffer);
/// Seals the DATA buffer (at most cbMaximumMessage bytes) into one record
/// written across the STREAM_HEADER, DATA and STREAM_TRAILER buffers, whose
/// sizes then say how many bytes of each to send.
SECURITY_STATUS EncryptMessage(TSecHandle* context, std::uint32_t qop, TSecBufferDesc* message,
                               std::uint32_t sequence);
/// Opens the first record of the DATA buffer in place; the four buffers come
/// back as header, DATA (the plaintext, possibly empty), trailer and EXTRA
/// (bytes after the record).
SECURITY_STATUS DecryptMessage(TSecHandle* context, TSecBufferDesc* message, std::uint32_t sequence,
                               std::uint32_t* qop);

using TAcquireCredentialsHandleFn = decltype(&AcquireCredentialsHandle);
using TFreeCredentialsHandleFn = decltype(&FreeCredentialsHandle);
using TInitializeSecurityContextFn = decltype(&InitializeSecurityContext);
using TDeleteSecurityContextFn = decltype(&DeleteSecurityContext);
using TQueryContextAttributesFn = decltype(&QueryContextAttributes);
using TFreeContextBufferFn = decltype(&FreeContextBuffer);
using TEncryptMessageFn = decltype(&EncryptMessage);
using TDecryptMessageFn = decltype(&DecryptMessage);

struct TSecurityFunctionTable {
    TAcquireCredentialsHandleFn AcquireCredentialsHandleW;
    TFreeCredentialsHandleFn FreeCredentialsHandle;
    TInitializeSecurityContextFn InitializeSecurityContextW;
    TDeleteSecurityContextFn DeleteSecurityContext;
    TQueryContextAttributesFn QueryContextAttributesW;
    TFreeContextBufferFn FreeContextBuffer;
    TEncryptMessageFn EncryptMessage;
    TDecryptMessageFn DecryptMessage;
};

[[nodiscard]] const TSecurityFunctionTable* InitSecurityInterface();

}  // namespace qvt::sspi
