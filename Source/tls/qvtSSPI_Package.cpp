/*
 * Provides an SSPI-shaped TLS client on top of OpenSSL without touching a socket: the caller
 * passes in received bytes and sends the bytes it gets back. Credentials hold an SSL_CTX and
 * perhaps a client certificate; a context holds an SSL with two memory BIOs.
 * InitializeSecurityContext feeds whole records in, advances the handshake and drains the reply
 * into a token, and is repeated until it answers SEC_E_OK. Stream sizes, encryption and decryption
 * are refused before that. Handles carry a pointer and a tag, and a context only borrows its
 * credentials.
 */
#include "tls/qvtSSPI_Package.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tls/qvtIdSSLOpenSSL.h"
#include "tls/qvtSSL_MemoryBIO.h"

namespace qvt::sspi {

namespace {

constexpr std::uintptr_t CredentialsTag = 0x43524544;  // tells handles apart
constexpr std::uintptr_t ContextTag = 0x43545854;
constexpr std::size_t RecordHeaderSize = 5;
constexpr std::size_t MaxRecordBody = 16384 + 2048;  // the largest body TLS allows
constexpr std::uint32_t MaxMessage = 16384;
// AEAD tag and nonce, or IV, MAC and padding of a block cipher.
constexpr std::uint32_t MaxTrailer = 16 + 48 + 256;

// A context's SSL stays on the SSL_CTX it was created from. Passing other credentials later
// changes the client certificate offered, not the protocol versions.
struct TCredentials {
    SSL_CTX* Ctx = nullptr;
    TCertContext Client;
};

// The SSL owns both BIOs, so they are never freed separately. `Credentials` is a plain pointer,
// refreshed by each InitializeSecurityContext call.
struct TContext {
    SSL* Ssl = nullptr;
    BIO* In = nullptr;   // server bytes for OpenSSL to read
    BIO* Out = nullptr;  // bytes OpenSSL wrote for the server
    TCredentials* Credentials = nullptr;
    // Limits the pause for credentials to one per context; it is never reset.
    bool AskedForCredentials = false;
};

// The index is reserved once per process and shared by all sessions; the static makes the first
// call thread-safe.
int ContextIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

template <typename T>
T* FromHandle(const TSecHandle* handle, std::uintptr_t tag) {
    // The free functions reset their handle, so using or freeing that handle again ends here with
    // nullptr instead of a stale pointer.
    if (!handle || handle->dwUpper != tag || handle->dwLower == 0) return nullptr;
    return reinterpret_cast<T*>(handle->dwLower);
}

// The versions an enabled-protocols set names, lowest first.
struct TProtocolBit {
    std::uint32_t Bit;
    TIdSSLVersion Version;
};
// The order matters: LowestVersion scans forwards and HighestVersion backwards. They yield the two
// ends of a range, so a set of TLS 1.0 and 1.2 gives 1.0 as minimum and 1.2 as maximum.
constexpr TProtocolBit EnabledProtocolBits[] = {{SP_PROT_SSL3, sslvSSLv3},
                                                {SP_PROT_TLS1_0, sslvTLSv1},
                                                {SP_PROT_TLS1_1, sslvTLSv1_1},
                                                {SP_PROT_TLS1_2, sslvTLSv1_2},
                                                {SP_PROT_TLS1_3, sslvTLSv1_3}};

// An empty set bounds nothing: TLS 1.3 from below.
int LowestVersion(std::uint32_t bits) {
    const auto* found = std::ranges::find_if(
        EnabledProtocolBits, [bits](const TProtocolBit& row) { return (bits & row.Bit) != 0; });
    return SSLProtocolVersion(found != std::end(EnabledProtocolBits) ? found->Version
                                                                     : sslvTLSv1_3);
}

// An empty set bounds nothing: SSL 3 from above.
int HighestVersion(std::uint32_t bits) {
    for (auto row = std::rbegin(EnabledProtocolBits); row != std::rend(EnabledProtocolBits);
         ++row) {
        if (bits & row->Bit) return SSLProtocolVersion(row->Version);
    }
    return SSLProtocolVersion(sslvSSLv3);
}

// Hands OpenSSL the client certificate of the context's current
// credentials. Without one, the first request pauses the handshake so the
// caller can pick credentials; a second goes on without a certificate.
int ClientCertificate(SSL* ssl, X509** cert, EVP_PKEY** key) {
    // Runs inside SSL_do_handshake. The -1 below makes SSL_get_error report
    // SSL_ERROR_WANT_X509_LOOKUP, which InitializeSecurityContext turns into
    // SEC_I_INCOMPLETE_CREDENTIALS.
    auto* context = static_cast<TContext*>(SSL_get_ex_data(ssl, ContextIndex()));
    const TCertContext& client = context->Credentials->Client;
    if (client.Cert && client.Key) {
        // OpenSSL releases the certificate and key it receives from this callback, so each needs
        // an extra reference to keep the credentials' own one valid.
        X509_up_ref(client.Cert.get());
        EVP_PKEY_up_ref(client.Key.get());
        *cert = client.Cert.get();
        *key = client.Key.get();
        return 1;
    }
    if (!context->AskedForCredentials) {
        context->AskedForCredentials = true;
        return -1;
    }
    return 0;
}

TSecBuffer* FindBuffer(TSecBufferDesc* desc, std::uint32_t type) {
    for (std::uint32_t i = 0; desc && desc->pBuffers && i < desc->cBuffers; ++i) {
        if (desc->pBuffers[i].BufferType == type) return &desc->pBuffers[i];
    }
    return nullptr;
}

// The bytes of the whole records at the start of `bytes`; a header that
// announces an impossible length is handed on alone, so OpenSSL rejects it.
std::size_t WholeRecords(std::string_view bytes) {
    std::size_t taken = 0;
    while (bytes.size() - taken >= RecordHeaderSize) {
        const auto* header = reinterpret_cast<const std::uint8_t*>(bytes.data() + taken);
        // The body length is big-endian in header bytes 3 and 4: 0x01 and 0x2C give 300.
        const std::size_t body = (std::size_t{header[3]} << 8) | header[4];
        if (body > MaxRecordBody) return taken + RecordHeaderSize;
        // With 300 bytes whose first header announces 200 and whose second announces 120, the
        // first record takes 205; the 95 bytes left are short of 125, so the answer is 205.
        if (bytes.size() - taken < RecordHeaderSize + body) break;
        taken += RecordHeaderSize + body;
    }
    return taken;
}

// Leaves the BIO empty. Callers also use it just to discard unread input, so stale bytes do not
// precede the next record.
std::string Drain(BIO* bio) {
    std::string bytes(static_cast<std::size_t>(BIO_pending(bio)), '\0');
    if (!bytes.empty()) BIO_read(bio, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

// The token's memory belongs to the caller and goes back through FreeContextBuffer, hence the
// new[]. An old pointer is overwritten, not freed.
void SetToken(TSecBufferDesc* output, const std::string& bytes) {
    TSecBuffer* token = FindBuffer(output, SECBUFFER_TOKEN);
    if (!token) return;
    token->cbBuffer = 0;
    token->pvBuffer = nullptr;
    if (bytes.empty()) return;
    auto* memory = new std::uint8_t[bytes.size()];
    std::memcpy(memory, bytes.data(), bytes.size());
    token->pvBuffer = memory;
    token->cbBuffer = static_cast<std::uint32_t>(bytes.size());
}

// The ALPN area: a 32-bit size, the 32-bit extension kind, a 16-bit list
// size, then the wire list.
void OfferProtocols(SSL* ssl, TSecBufferDesc* input) {
    const TSecBuffer* area = FindBuffer(input, SECBUFFER_APPLICATION_PROTOCOLS);
    // The list starts after 4 + 4 + 2 = 10 bytes. Offering just "h2" takes a 3-byte list, a length
    // byte and two letters, so the area needs 13 bytes.
    if (!area || !area->pvBuffer || area->cbBuffer < 10) return;
    const auto* bytes = static_cast<const std::uint8_t*>(area->pvBuffer);
    std::uint32_t kind = 0;
    std::uint16_t listSize = 0;
    // memcpy is used because the area carries no alignment guarantee.
    std::memcpy(&kind, bytes + 4, sizeof kind);
    std::memcpy(&listSize, bytes + 8, sizeof listSize);
    // The bound keeps OpenSSL from reading past the area when the stated list size is larger than
    // what follows it.
    if (kind != TLS1_ALPN_EXTENSION || listSize == 0 || listSize > area->cbBuffer - 10u) return;
    SSL_set_alpn_protos(ssl, bytes + 10, listSize);
}

TContext* StartContext(TCredentials* credentials, const char* targetName, TSecBufferDesc* input) {
    auto* context = new TContext;
    context->Credentials = credentials;
    context->Ssl = SSL_new(credentials->Ctx);
    const TSSLMemoryBIOs bios = AttachMemoryBIOs(context->Ssl);
    context->In = bios.In;
    context->Out = bios.Out;
    // Must precede the first handshake step, since ClientCertificate finds its context through
    // this slot.
    SSL_set_ex_data(context->Ssl, ContextIndex(), context);
    SSL_set_connect_state(context->Ssl);
    const std::string target = targetName ? targetName : "";
    // Parsed only to learn whether the target is an address; the server name extension carries
    // host names only.
    ASN1_OCTET_STRING* address = target.empty() ? nullptr : a2i_IPADDRESS(target.c_str());
    if (address) {
        ASN1_OCTET_STRING_free(address);  // servers are not named by address
    } else if (!target.empty()) {
        SSL_set_tlsext_host_name(context->Ssl, target.c_str());
    }
    // The list travels in the ClientHello, so it has to be set before the handshake begins.
    OfferProtocols(context->Ssl, input);
    return context;
}

}  // namespace

SECURITY_STATUS AcquireCredentialsHandle(const char* /*principal*/, const char* package,
                                         std::uint32_t credentialUse, const TSChannelCred* authData,
                                         TSecHandle* credential) {
    if (!credential) return SEC_E_INVALID_HANDLE;
    if (!package || std::string_view(package) != UNISP_NAME) return SEC_E_SECPKG_NOT_FOUND;
    if (credentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
    if (authData && authData->dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_UNKNOWN_CREDENTIALS;
    auto* made = new TCredentials;
    made->Ctx = SSL_CTX_new(TLS_client_method());
    // An empty set leaves OpenSSL's default version range in place.
    if (authData && authData->grbitEnabledProtocols != 0) {
        SSL_CTX_set_min_proto_version(made->Ctx, LowestVersion(authData->grbitEnabledProtocols));
        SSL_CTX_set_max_proto_version(made->Ctx, HighestVersion(authData->grbitEnabledProtocols));
    }
    if (authData && authData->cCreds > 0 && authData->paCred && authData->paCred[0]) {
        // Only the first certificate is used. One without a private key could not sign the
        // handshake, so it is refused and the half-built credentials are released.
        made->Client = *authData->paCred[0];
        if (!made->Client.Key) {
            SSL_CTX_free(made->Ctx);
            delete made;
            return SEC_E_NO_CREDENTIALS;
        }
    }
    // The handshake completes whatever certificate the server presents. Judging it is the caller's
    // task, by fetching it with SECPKG_ATTR_REMOTE_CERT_CONTEXT and checking its chain.
    SSL_CTX_set_verify(made->Ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_client_cert_cb(made->Ctx, ClientCertificate);
    credential->dwLower = reinterpret_cast<std::uintptr_t>(made);
    credential->dwUpper = CredentialsTag;
    return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(TSecHandle* credential) {
    auto* credentials = FromHandle<TCredentials>(credential, CredentialsTag);
    if (!credentials) return SEC_E_INVALID_HANDLE;
    SSL_CTX_free(credentials->Ctx);
    // Contexts still in use point at this object, and the certificate callback reads through that
    // pointer, so credentials must outlive them.
    delete credentials;
    *credential = {};
    return SEC_E_OK;
}

SECURITY_STATUS InitializeSecurityContext(TSecHandle* credential, TSecHandle* context,
                                          const char* targetName, std::uint32_t contextReq,
                                          std::uint32_t /*targetDataRep*/, TSecBufferDesc* input,
                                          TSecHandle* newContext, TSecBufferDesc* output,
                                          std::uint32_t* contextAttr) {
    auto* credentials = FromHandle<TCredentials>(credential, CredentialsTag);
    if (!credentials) return SEC_E_INVALID_HANDLE;
    TContext* session = nullptr;
    std::string_view received;
    TSecBuffer* token = nullptr;
    if (context) {
        session = FromHandle<TContext>(context, ContextTag);
        if (!session) return SEC_E_INVALID_HANDLE;
        // After SEC_I_INCOMPLETE_CREDENTIALS the caller may come back with other credentials; the
        // callback then takes the client certificate from these.
        session->Credentials = credentials;
        token = FindBuffer(input, SECBUFFER_TOKEN);
        if (token && token->pvBuffer) {
            received = {static_cast<const char*>(token->pvBuffer), token->cbBuffer};
        }
    } else {
        if (!newContext) return SEC_E_INVALID_HANDLE;
        session = StartContext(credentials, targetName, input);
        newContext->dwLower = reinterpret_cast<std::uintptr_t>(session);
        newContext->dwUpper = ContextTag;
    }
    if (contextAttr) *contextAttr = contextReq;
    // Clears the token first, so the early return below leaves the caller with a null pointer and
    // a size of 0.
    SetToken(output, {});
    const std::size_t whole = WholeRecords(received);
    // Empty input is valid: it starts a handshake, or retries one paused for credentials. When the
    // first record is incomplete nothing has been consumed, so the caller must pass the same bytes
    // again with more appended.
    if (!received.empty() && whole == 0) return SEC_E_INCOMPLETE_MESSAGE;
    if (whole > 0) BIO_write(session->In, received.data(), static_cast<int>(whole));
    const int done = SSL_do_handshake(session->Ssl);
    // Has to follow the handshake call directly, because it reads state and an error queue that
    // other OpenSSL calls may change.
    const int reason = SSL_get_error(session->Ssl, done);
    // Drained on failure as well, so an alert OpenSSL wrote still reaches the caller for sending.
    SetToken(output, Drain(session->Out));
    // Records after the handshake and a partial record go back as EXTRA;
    // they are the last bytes of the input.
    const std::size_t extra =
        static_cast<std::size_t>(BIO_pending(session->In)) + received.size() - whole;
    (void)Drain(session->In);
    // The second input slot is overwritten whatever it held. For 600 bytes received, 500 in whole
    // records and 80 of those unread, `extra` is 80 + 600 - 500 = 180. The pointer stays null, so
    // the caller counts from the end: the leftover starts at offset 420.
    if (token && input->cBuffers >= 2) {
        TSecBuffer& second = input->pBuffers[1];
        second.BufferType = extra > 0 ? SECBUFFER_EXTRA : SECBUFFER_EMPTY;
        second.cbBuffer = static_cast<std::uint32_t>(extra);
        second.pvBuffer = nullptr;
    }
    ERR_clear_error();
    if (done == 1) return SEC_E_OK;
    if (reason == SSL_ERROR_WANT_READ) return SEC_I_CONTINUE_NEEDED;
    if (reason == SSL_ERROR_WANT_X509_LOOKUP) return SEC_I_INCOMPLETE_CREDENTIALS;
    return SEC_E_ILLEGAL_MESSAGE;
}

// Frees local state only: it produces no close alert and leaves the credentials alone.
SECURITY_STATUS DeleteSecurityContext(TSecHandle* context) {
    auto* session = FromHandle<TContext>(context, ContextTag);
    if (!session) return SEC_E_INVALID_HANDLE;
    SSL_free(session->Ssl);  // frees both BIOs
    delete session;
    *context = {};
    return SEC_E_OK;
}

// `buffer` must point at the type the attribute calls for. A returned certificate goes back
// through CertFreeCertificateContext, an issuer array through FreeContextBuffer.
SECURITY_STATUS QueryContextAttributes(TSecHandle* context, std::uint32_t attribute, void* buffer) {
    auto* session = FromHandle<TContext>(context, ContextTag);
    if (!session || !buffer) return SEC_E_INVALID_HANDLE;
    switch (attribute) {
        case SECPKG_ATTR_STREAM_SIZES: {
            // The sizes tell callers how to lay out EncryptMessage buffers: 5 bytes of header, up
            // to 16384 of data and 320 of trailer, 16709 in all.
            if (!SSL_is_init_finished(session->Ssl)) return SEC_E_INVALID_HANDLE;
            *static_cast<TSecPkgContextStreamSizes*>(buffer) = {RecordHeaderSize, MaxTrailer,
                                                                MaxMessage, 4, 16};
            return SEC_E_OK;
        }
        case SECPKG_ATTR_APPLICATION_PROTOCOL: {
            auto* result = static_cast<TSecPkgContextApplicationProtocol*>(buffer);
            *result = {};
            const unsigned char* name = nullptr;
            unsigned int size = 0;
            SSL_get0_alpn_selected(session->Ssl, &name, &size);
            // When no protocol was agreed, or its name does not fit, the result keeps its defaults
            // and the call still succeeds.
            if (size > 0 && size <= sizeof result->ProtocolId) {
                result->ProtoNegoStatus = PROTOCOL_NEGOTIATED;
                result->ProtoNegoExt = TLS1_ALPN_EXTENSION;
                result->ProtocolIdSize = static_cast<std::uint8_t>(size);
                std::memcpy(result->ProtocolId, name, size);
            }
            return SEC_E_OK;
        }
        case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
            TX509Ptr peer = OwnX509(SSL_get1_peer_certificate(session->Ssl));
            if (!peer) return SEC_E_NO_CREDENTIALS;
            auto* cert = new TCertContext{peer, nullptr, {}};
            STACK_OF(X509)* sent = SSL_get_peer_cert_chain(session->Ssl);
            for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
                X509* other = sk_X509_value(sent, i);
                // On the client side OpenSSL's chain includes the server's own certificate, which
                // is already in `Cert`.
                if (X509_cmp(other, peer.get()) == 0) continue;
                // The stack only lends its certificates, so a reference is taken before OwnX509
                // assumes ownership.
                X509_up_ref(other);
                cert->Others.push_back(OwnX509(other));
            }
            *static_cast<const TCertContext**>(buffer) = cert;
            return SEC_E_OK;
        }
        case SECPKG_ATTR_ISSUER_LIST_EX: {
            auto* result = static_cast<TSecPkgContextIssuerListInfoEx*>(buffer);
            *result = {};
            std::vector<std::string> names;
            const STACK_OF(X509_NAME)* listed = SSL_get_client_CA_list(session->Ssl);
            for (int i = 0; listed && i < sk_X509_NAME_num(listed); ++i) {
                unsigned char* der = nullptr;
                const int length = i2d_X509_NAME(sk_X509_NAME_value(listed, i), &der);
                if (length > 0)
                    names.emplace_back(reinterpret_cast<char*>(der),
                                       static_cast<std::size_t>(length));
                OPENSSL_free(der);
            }
            // No names is a success with an empty list, which a store search treats as any issuer.
            if (names.empty()) return SEC_E_OK;
            // One block: the blobs, then the names they point at.
            std::size_t total = names.size() * sizeof(TCertNameBlob);
            for (const std::string& name : names)
                total += name.size();
            // A single allocation lets one FreeContextBuffer call release everything. If a blob
            // takes 16 bytes, names of 40 and 60 bytes need 132: blobs at 0 and 16, names at 32
            // and 72.
            auto* block = new std::uint8_t[total];
            auto* blobs = reinterpret_cast<TCertNameBlob*>(block);
            std::uint8_t* next = block + names.size() * sizeof(TCertNameBlob);
            for (std::size_t i = 0; i < names.size(); ++i) {
                std::memcpy(next, names[i].data(), names[i].size());
                new (&blobs[i]) TCertNameBlob{static_cast<std::uint32_t>(names[i].size()), next};
                next += names[i].size();
            }
            result->aIssuers = blobs;
            result->cIssuers = static_cast<std::uint32_t>(names.size());
            return SEC_E_OK;
        }
        default:
            return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

SECURITY_STATUS FreeContextBuffer(void* buffer) {
    // Matches the new[] of tokens and issuer lists, the only memory that may be passed here.
    delete[] static_cast<std::uint8_t*>(buffer);
    return SEC_E_OK;
}

SECURITY_STATUS EncryptMessage(TSecHandle* context, std::uint32_t /*qop*/, TSecBufferDesc* message,
                               std::uint32_t /*sequence*/) {
    auto* session = FromHandle<TContext>(context, ContextTag);
    if (!session || !SSL_is_init_finished(session->Ssl)) return SEC_E_INVALID_HANDLE;
    TSecBuffer* header = FindBuffer(message, SECBUFFER_STREAM_HEADER);
    TSecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
    TSecBuffer* trailer = FindBuffer(message, SECBUFFER_STREAM_TRAILER);
    if (!header || !data || !trailer || !header->pvBuffer ||
        (!data->pvBuffer && data->cbBuffer > 0) || (!trailer->pvBuffer && trailer->cbBuffer > 0)) {
        return SEC_E_INVALID_TOKEN;
    }
    if (data->cbBuffer > MaxMessage) return SEC_E_BUFFER_TOO_SMALL;
    const std::size_t room = std::size_t{header->cbBuffer} + data->cbBuffer + trailer->cbBuffer;
    // The full trailer allowance is required even for short data, since the overhead is known only
    // once the record exists.
    if (header->cbBuffer < RecordHeaderSize || trailer->cbBuffer < MaxTrailer)
        return SEC_E_BUFFER_TOO_SMALL;
    // Empty data makes no record; zeroing both sizes leaves the caller nothing to send.
    if (data->cbBuffer == 0) {
        header->cbBuffer = 0;
        trailer->cbBuffer = 0;
        return SEC_E_OK;
    }
    const std::string plain(static_cast<const char*>(data->pvBuffer), data->cbBuffer);
    if (SSL_write(session->Ssl, plain.data(), static_cast<int>(plain.size())) <= 0) {
        ERR_clear_error();
        return SEC_E_INTERNAL_ERROR;
    }
    const std::string record = Drain(session->Out);
    // The lower limit guarantees that the record fills the header and data buffers, so the
    // subtraction for `rest` cannot wrap.
    if (record.size() > room || record.size() < RecordHeaderSize + plain.size())
        return SEC_E_INTERNAL_ERROR;
    // The record runs on across the three buffers, so sending them one after
    // the other sends it whole.
    std::memcpy(header->pvBuffer, record.data(), RecordHeaderSize);
    header->cbBuffer = RecordHeaderSize;
    std::memcpy(data->pvBuffer, record.data() + RecordHeaderSize, plain.size());
    // Under TLS 1.3 with a 16-byte tag, 100 bytes of data make a 122-byte record: 5 in the header,
    // 100 in the data buffer and 17 in the trailer.
    const std::size_t rest = record.size() - RecordHeaderSize - plain.size();
    std::memcpy(trailer->pvBuffer, record.data() + RecordHeaderSize + plain.size(), rest);
    trailer->cbBuffer = static_cast<std::uint32_t>(rest);
    return SEC_E_OK;
}

// Opens one record per call, in place. The plaintext overwrites the caller's buffer, and bytes
// after the record come back as EXTRA for the next call.
SECURITY_STATUS DecryptMessage(TSecHandle* context, TSecBufferDesc* message,
                               std::uint32_t /*sequence*/, std::uint32_t* /*qop*/) {
    auto* session = FromHandle<TContext>(context, ContextTag);
    if (!session || !SSL_is_init_finished(session->Ssl)) return SEC_E_INVALID_HANDLE;
    TSecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
    // Four slots are required because all four are rewritten as header, data, trailer and extra.
    if (!data || message->cBuffers < 4 || (!data->pvBuffer && data->cbBuffer > 0))
        return SEC_E_INVALID_TOKEN;
    auto* bytes = static_cast<std::uint8_t*>(data->pvBuffer);
    const std::size_t size = data->cbBuffer;
    if (size < RecordHeaderSize) return SEC_E_INCOMPLETE_MESSAGE;
    const std::size_t body = (std::size_t{bytes[3]} << 8) | bytes[4];
    if (body > MaxRecordBody) return SEC_E_ILLEGAL_MESSAGE;
    // Nothing has reached OpenSSL yet, so the caller can read more and repeat the call with the
    // same bytes at the front.
    if (size < RecordHeaderSize + body) return SEC_E_INCOMPLETE_MESSAGE;
    const std::size_t record = RecordHeaderSize + body;
    BIO_write(session->In, bytes, static_cast<int>(record));
    std::string plain;
    SECURITY_STATUS status = SEC_E_OK;
    char chunk[4096];
    for (;;) {
        // Reads until OpenSSL runs dry: 16384 bytes of plaintext take four full chunks, and a
        // fifth call reports SSL_ERROR_WANT_READ. That is the normal end, as only one record was
        // supplied.
        const int count = SSL_read(session->Ssl, chunk, sizeof chunk);
        if (count > 0) {
            plain.append(chunk, static_cast<std::size_t>(count));
            continue;
        }
        const int reason = SSL_get_error(session->Ssl, count);
        // The server's close alert is reported as a status of its own, so callers can tell an
        // orderly end from a failed decryption.
        if (reason == SSL_ERROR_ZERO_RETURN)
            status = SEC_I_CONTEXT_EXPIRED;
        else if (reason != SSL_ERROR_WANT_READ)
            status = SEC_E_DECRYPT_FAILURE;
        break;
    }
    ERR_clear_error();
    (void)Drain(session->In);
    // A record's plaintext is never longer than its body.
    plain.resize(std::min(plain.size(), body));
    std::memcpy(bytes + RecordHeaderSize, plain.data(), plain.size());
    TSecBuffer* out = message->pBuffers;
    // These writes may replace the slot `data` points at, which is why its pointer and size were
    // copied earlier. For 200 bytes holding a record with a 117-byte body and 100 of plaintext,
    // the slots get 5, 100, 17 and 78 bytes, the last at offset 122.
    out[0] = {static_cast<std::uint32_t>(RecordHeaderSize), SECBUFFER_STREAM_HEADER, bytes};
    out[1] = {static_cast<std::uint32_t>(plain.size()), SECBUFFER_DATA, bytes + RecordHeaderSize};
    out[2] = {static_cast<std::uint32_t>(body - plain.size()), SECBUFFER_STREAM_TRAILER,
              bytes + RecordHeaderSize + plain.size()};
    out[3] = size > record ? TSecBuffer{static_cast<std::uint32_t>(size - record), SECBUFFER_EXTRA,
                                        bytes + record}
                           : TSecBuffer{};
    // Bytes OpenSSL wants to send are not returned here; they stay in `Out` until the next
    // InitializeSecurityContext call drains them into its token. Any plaintext in the slots is
    // still valid.
    if (status == SEC_E_OK &&
        (BIO_pending(session->Out) > 0 || !SSL_is_init_finished(session->Ssl))) {
        status = SEC_I_RENEGOTIATE;  // the handshake runs again through InitializeSecurityContext
    }
    return status;
}

// The table is static and shared, so callers must not free it. Its entries are positional and must
// follow the order of the struct's fields.
const TSecurityFunctionTable* InitSecurityInterface() {
    static const TSecurityFunctionTable table{
        AcquireCredentialsHandle, FreeCredentialsHandle,  InitializeSecurityContext,
        DeleteSecurityContext,    QueryContextAttributes, FreeContextBuffer,
        EncryptMessage,           DecryptMessage};
    return &table;
}

}  // namespace qvt::sspi
