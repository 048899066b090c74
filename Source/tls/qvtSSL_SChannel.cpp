/*
 * Runs the client side of a TLS session over a caller's socket through an SSPI function table.
 * SChannelConnect prepares the process, then Start gets credentials, sends the first token, lets
 * ReadLoop finish the handshake, checks the server certificate if asked and sizes the buffers.
 * Afterwards Readable and Decrypt turn received records into plaintext, while Seal and Encrypt
 * make and send records. Ciphertext waits in RecvBuffer, counted by RecvCount; plaintext waits in
 * DataBuffer between DataStart and DataCount. Errors go both to the session and to a text shared
 * by the process.
 */
#include "tls/qvtSSL_SChannel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/codec/qvtTLS_ALPN.h"

namespace qvt {

using namespace sspi;

namespace {

constexpr std::uint32_t RequestFlags = 0xC11C;
constexpr std::uint32_t DataRep = 0x10;
// Also the most handshake data that can wait undigested in Start: Read reports 0 once the buffer
// is full, and ReadLoop takes that as a failure.
constexpr std::size_t HandshakeBufferSize = 65536;
constexpr std::size_t ALPNAreaSize = 128;
constexpr std::size_t ALPNListRoom = 118;  // the area less its 10-byte head

// Shared by every session; the lock only keeps the writes whole.
struct TProcessState {
    std::once_flag Once;
    bool Initialised = false;
    const TSecurityFunctionTable* Table = nullptr;
    TCertStore* MyStore = nullptr;
    std::mutex Lock;
    std::string LastError;
    std::uint32_t LastCertStatus = 0;
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
TProcessState& State() {
    static TProcessState state;
    return state;
}

void SetLastError(const std::string& text) {
    const std::lock_guard lock(State().Lock);
    State().LastError = text;
}

void SetLastCertStatus(std::uint32_t status) {
    const std::lock_guard lock(State().Lock);
    State().LastCertStatus = status;
}

// Table is null until SChannelInitialize has succeeded, so nothing may come here before that.
const TSecurityFunctionTable& Api() {
    return *State().Table;
}

// The masks do not overlap, so each names one version and not the later ones with it. A version
// outside the list gives 0.
std::uint32_t ProtocolBits(TwsTLSVersions version) {
    switch (version) {
        case tls1_0:
            return 0xF0;
        case tls1_1:
            return 0x300;
        case tls1_2:
            return 0xC00;
        case tls1_3:
            return 0x3000;
        default:
            return 0;
    }
}

// The ALPN area: names that do not fit in the area are left out, so the
// totals always describe the bytes that follow them.
std::vector<std::uint8_t> ALPNArea(const std::vector<std::string>& names) {
    // Every name the room keeps is shorter than a length byte's limit, so
    // the list is always made.
    const std::string list = detail::EncodeALPNList(names, ALPNListRoom).value_or(std::string());
    // An empty area tells Start to pass no ALPN buffer at all.
    if (list.empty()) return {};
    std::vector<std::uint8_t> area(ALPNAreaSize, 0);
    // The total counts what follows it: 4 bytes of kind, 2 of list size, then the list. For "h2"
    // and "http/1.1", each behind its length byte, the list has 12 bytes, so total is 18 and the
    // area ends up 22 bytes long.
    const auto total = static_cast<std::uint32_t>(list.size() + 6);
    const std::uint32_t kind = TLS1_ALPN_EXTENSION;
    const auto listSize = static_cast<std::uint16_t>(list.size());
    std::memcpy(area.data(), &total, 4);
    std::memcpy(area.data() + 4, &kind, 4);
    std::memcpy(area.data() + 8, &listSize, 2);
    std::memcpy(area.data() + 10, list.data(), list.size());
    area.resize(10 + list.size());
    return area;
}

}  // namespace

std::string SChannelLastError() {
    const std::lock_guard lock(State().Lock);
    return State().LastError;
}

std::uint32_t SChannelLastCertStatus() {
    const std::lock_guard lock(State().Lock);
    return State().LastCertStatus;
}

// The work is done once per process, and its outcome stays: after a failure later calls answer
// false without trying again. Other threads wait in call_once until the first is done, so they
// read a settled Initialised.
bool SChannelInitialize() {
    TProcessState& state = State();
    std::call_once(state.Once, [&state] {
        state.Table = InitSecurityInterface();
        if (!state.Table) {
            // SetLastError takes the state's mutex, not the once flag, so calling it inside
            // call_once does not deadlock.
            SetLastError("InitSecurityInterface() returns nil");
            return;
        }
        state.MyStore = CertOpenSystemStore(0, "MY");
        if (!state.MyStore) {
            SetLastError("CertOpenSystemStore(0, 'MY') returns 0");
            return;
        }
        state.Initialised = true;
    });
    return state.Initialised;
}

// The session keeps its own copy because the shared text is overwritten by whichever session fails
// next.
void TSSLInfo::Fail(const std::string& text) {
    LastError = text;
    SetLastError(text);
}

// Loops because send may take just part of the bytes: of 1000 bytes with 600 taken, the next call
// starts at offset 600. The flag picks how errno appears in the error text, decimal or hex.
bool TSSLInfo::SendAll(const std::uint8_t* bytes, std::size_t size, bool decimalError) {
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
        // SIGPIPE, which by default ends the process.
        const ssize_t count = ::send(Socket, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            Error = static_cast<std::uint32_t>(errno);
            Fail("send returns " + (decimalError ? std::to_string(errno) : StatusHex(Error)));
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// Having no token to send counts as success. When the send fails, the buffer stays in token and
// the caller has to free it.
bool TSSLInfo::SendToken(TSecBuffer& token) {
    if (token.cbBuffer == 0 || !token.pvBuffer) return true;
    const bool sent =
        SendAll(static_cast<const std::uint8_t*>(token.pvBuffer), token.cbBuffer, true);
    if (sent) {
        Api().FreeContextBuffer(token.pvBuffer);
        // Cleared so that the freed buffer cannot be used or freed a second time.
        token = {0, SECBUFFER_TOKEN, nullptr};
    }
    return sent;
}

// Each stage sets its bit in Init as soon as its handle exists, so that on a failure at any point
// Clean releases just what was made. Start itself does not release the handles; SChannelConnect
// calls Clean when this returns false.
bool TSSLInfo::Start(TwsTLSVersions aVersion, bool aVerifyCertificate) {
    SChannel = {};
    SChannel.dwVersion = SCHANNEL_CRED_VERSION;
    SChannel.grbitEnabledProtocols = ProtocolBits(aVersion);
    SChannel.dwFlags = 0x18;
    Error = Api().AcquireCredentialsHandleW(nullptr, UNISP_NAME, SECPKG_CRED_OUTBOUND, &SChannel,
                                            &Credentials);
    if (Error != SEC_E_OK) {
        Fail("AcquireCredentialsHandle returns " + StatusHex(Error));
        return false;
    }
    Init |= 1u << siCredentials;
    std::vector<std::uint8_t> area =
        ALPNProtocols ? ALPNArea(*ALPNProtocols) : std::vector<std::uint8_t>{};
    // The buffer points into area, which therefore has to live until the first
    // InitializeSecurityContextW call is over.
    TSecBuffer alpn{static_cast<std::uint32_t>(area.size()), SECBUFFER_APPLICATION_PROTOCOLS,
                    area.data()};
    TSecBufferDesc input{SECBUFFER_VERSION, area.empty() ? 0u : 1u, area.empty() ? nullptr : &alpn};
    TSecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    TSecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    Error =
        Api().InitializeSecurityContextW(&Credentials, nullptr, Servername.c_str(), RequestFlags,
                                         DataRep, &input, &Context, &output, nullptr);
    // The first call can only produce the opening token, so anything but a request to continue,
    // even SEC_E_OK, counts as a failure here.
    if (Error != SEC_I_CONTINUE_NEEDED) {
        // A call that failed may still have left a context behind; a nonzero handle marks it for
        // Clean.
        if (Context.dwLower) Init |= 1u << siContext;
        Fail("First call to InitializeSecurityContext returns " + StatusHex(Error));
        return false;
    }
    Init |= 1u << siContext;
    if (!SendToken(token)) {
        Api().FreeContextBuffer(token.pvBuffer);
        return false;
    }
    RecvBuffer.assign(HandshakeBufferSize, 0);
    RecvCount = 0;
    if (ReadLoop() < 0) return false;
    // Checked after the handshake, when the server's certificate is known, and before the session
    // is handed out, so no application data is exchanged with a server that was refused.
    if (aVerifyCertificate && !VerifyCertificate()) return false;
    return InitBuffer();
}

// Clearing Init makes a second call do nothing.
void TSSLInfo::Clean() {
    if (Init & (1u << siCredentials)) Api().FreeCredentialsHandle(&Credentials);
    if (Init & (1u << siContext)) Api().DeleteSecurityContext(&Context);
    Init = 0;
}

// Appends to RecvBuffer behind the bytes already waiting. Answers the number added, 0 when the
// peer closed or the buffer has no room, and a negative value on an error; the last two also set
// the error text.
int TSSLInfo::Read() {
    const ssize_t count =
        RecvCount < RecvBuffer.size()
            ? ::recv(Socket, RecvBuffer.data() + RecvCount, RecvBuffer.size() - RecvCount, 0)
            : 0;
    if (count <= 0) {
        Error = count < 0 ? static_cast<std::uint32_t>(errno) : 0;
        Fail("recv returns " + StatusHex(Error));
        return static_cast<int>(count);
    }
    RecvCount += static_cast<std::size_t>(count);
    return static_cast<int>(count);
}

// Feeds received bytes to the package and sends its answers until it reports SEC_E_OK. Start uses
// it for the first handshake, Readable for one the server asks for later. Answers 0 when done and
// -1 on failure.
int TSSLInfo::ReadLoop() {
    bool readDue = true;
    for (;;) {
        if (readDue) {
            // A server that closes mid-handshake fails it; it never counts
            // as a finished handshake.
            const int count = Read();
            if (count <= 0) return -1;
        }
        TSecBuffer in[2] = {
            {static_cast<std::uint32_t>(RecvCount), SECBUFFER_TOKEN, RecvBuffer.data()},
            {0, SECBUFFER_EMPTY, nullptr}};
        TSecBufferDesc input{SECBUFFER_VERSION, 2, in};
        TSecBuffer token{0, SECBUFFER_TOKEN, nullptr};
        TSecBufferDesc output{SECBUFFER_VERSION, 1, &token};
        Error = Api().InitializeSecurityContextW(&Credentials, &Context, nullptr, RequestFlags,
                                                 DataRep, &input, nullptr, &output, nullptr);
        // Sent before Error is judged, so a token that comes with a failure, such as an alert,
        // still reaches the server. SendAll changes Error just when it fails, and then the loop
        // ends.
        if (!SendToken(token)) {
            Api().FreeContextBuffer(token.pvBuffer);
            return -1;
        }
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
            // The unused bytes are the last ones received. With RecvCount 500 and 120 unused,
            // bytes 380 to 499 move to the front and RecvCount becomes 120. The ranges may
            // overlap, hence memmove.
            std::memmove(RecvBuffer.data(), RecvBuffer.data() + RecvCount - in[1].cbBuffer,
                         in[1].cbBuffer);
            RecvCount = in[1].cbBuffer;
        } else if (Error != SEC_E_INCOMPLETE_MESSAGE) {
            // All input was used. An incomplete message is left out of this, because its bytes
            // must stay for the next read to complete them.
            RecvCount = 0;
        }
        if (Error == SEC_E_INCOMPLETE_MESSAGE || Error == SEC_I_CONTINUE_NEEDED) {
            readDue = true;
        } else if (Error == SEC_I_INCOMPLETE_CREDENTIALS) {
            // The result is not looked at: the handshake goes on with whichever credentials are
            // held, the new ones or, if no certificate was found, the old.
            GetClientCredentials();
            readDue = false;
        } else if (Error & 0x80000000u) {
            Fail("InitializeSecurityContext returns " + StatusHex(Error));
            return -1;
        } else if (Error == SEC_E_OK) {
            return 0;
        } else {
            readDue = false;
        }
    }
}

// Looks in the "MY" store for a client certificate from an issuer the server accepts and swaps the
// session's credentials for ones that carry it. The callback runs first, before the issuer list is
// read.
bool TSSLInfo::GetClientCredentials() {
    if (CredentialsCallBack) CredentialsCallBack(*this, UserData);
    TSecPkgContextIssuerListInfoEx issuers;
    Error = Api().QueryContextAttributesW(&Context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
    if (Error != SEC_E_OK) {
        Fail("QueryContextAttributes(SECPKG_ATTR_ISSUER_LIST_EX) returns " + StatusHex(Error));
        return false;
    }
    TCertChainFindByIssuerPara para{szOID_PKIX_KP_CLIENT_AUTH, {}};
    for (std::uint32_t i = 0; i < issuers.cIssuers; ++i) {
        para.Issuers.emplace_back(reinterpret_cast<const char*>(issuers.aIssuers[i].pbData),
                                  issuers.aIssuers[i].cbData);
    }
    Api().FreeContextBuffer(issuers.aIssuers);
    const TCertChainContext* chain = nullptr;
    for (;;) {
        // Passing the last chain back continues the search behind it, so each candidate is tried
        // in turn until one gives credentials or none is left.
        chain = CertFindChainInStore(State().MyStore, X509_ASN_ENCODING, 0,
                                     CERT_CHAIN_FIND_BY_ISSUER, &para, chain);
        if (!chain) {
            Fail("CertFindChainInStore returns nil");
            return false;
        }
        FClientCertificate = chain->End;
        const TCertContext* chosen = &FClientCertificate;
        TSChannelCred withCertificate = SChannel;
        withCertificate.cCreds = 1;
        withCertificate.paCred = &chosen;
        TSecHandle fresh;
        if (Api().AcquireCredentialsHandleW(nullptr, UNISP_NAME, SECPKG_CRED_OUTBOUND,
                                            &withCertificate, &fresh) == SEC_E_OK) {
            // The old handle is released just after the new one exists, so Credentials stays valid
            // if this fails. The Init bit is still set and now stands for the new handle.
            Api().FreeCredentialsHandle(&Credentials);
            Credentials = fresh;
            // paCred points at the local variable chosen, so it is cleared in the kept copy before
            // that variable goes away.
            SChannel = withCertificate;
            SChannel.paCred = nullptr;  // the package keeps its own copy
            SChannel.cCreds = 0;
            CertFreeCertificateChain(chain);
            return true;
        }
    }
}

// passed turns true just when a chain was built, the policy check ran and its status is 0; every
// other path refuses the certificate. Servername goes into the check, so the certificate is judged
// for that host.
bool TSSLInfo::VerifyCertificate() {
    const TCertContext* cert = nullptr;
    Error = Api().QueryContextAttributesW(&Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (Error != SEC_E_OK) {
        Fail("QueryCredentialsAttributes returns " + StatusHex(Error));
        return false;
    }
    const TCertChainContext* chain = nullptr;
    bool passed = false;
    if (CertGetCertificateChain(
            cert, {szOID_PKIX_KP_SERVER_AUTH, "1.3.6.1.4.1.311.10.3.3", "2.16.840.1.113730.4.1"},
            &chain)) {
        const TSSLExtraCertChainPolicyPara para{AUTHTYPE_SERVER, Servername};
        TCertChainPolicyStatus status;
        if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) {
            // The status is kept for the session and for the process, so it can still be read
            // after a failed session is deleted.
            CertStatus = status.dwError;
            SetLastCertStatus(status.dwError);
            passed = status.dwError == 0;
            if (!passed)
                Fail("CertVerifyCertificateChainPolicy.vStatus = " + StatusHex(status.dwError));
        }
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(cert);
    return passed;
}

// Needs a finished handshake, since the record sizes depend on what was negotiated. SendBuffer
// gets room for one full record: header, largest message and trailer.
bool TSSLInfo::InitBuffer() {
    Error = Api().QueryContextAttributesW(&Context, SECPKG_ATTR_STREAM_SIZES, &BuffSizes);
    if (Error != SEC_E_OK) {
        Fail("QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns " + StatusHex(Error));
        return false;
    }
    const std::size_t record =
        std::size_t{BuffSizes.cbHeader} + BuffSizes.cbMaximumMessage + BuffSizes.cbTrailer;
    // Bytes that came after the last handshake record (records the server
    // sent at once) stay to be decrypted.
    RecvBuffer.resize(std::max(record, RecvCount));
    SendBuffer.assign(record, 0);
    DataCount = 0;
    DataStart = 0;
    return true;
}

// Makes plaintext available in DataBuffer and answers how many bytes wait there, without taking
// them. 0 means that the peer closed the connection, a negative value that something failed.
int TSSLInfo::Readable() {
    // Plaintext left from an earlier record is served before more is decrypted, so a small read
    // loses nothing.
    if (DataCount != DataStart) return static_cast<int>(DataCount - DataStart);
    DataCount = 0;
    DataStart = 0;
    for (;;) {
        Error = 0;
        // Bytes left from the last receive are decrypted without waiting on the socket. More is
        // read just when none are left or when those held do not make a whole record.
        if (RecvCount == 0 || FLastDecrypt == SEC_E_INCOMPLETE_MESSAGE) {
            // With a full buffer Read would answer 0, which looks like a closed connection, so
            // room is made first.
            if (RecvCount == RecvBuffer.size()) RecvBuffer.resize(RecvBuffer.size() * 2);
            const int count = Read();
            if (count <= 0) return count;
        }
        TSecBuffer parts[4] = {
            {static_cast<std::uint32_t>(RecvCount), SECBUFFER_DATA, RecvBuffer.data()}, {}, {}, {}};
        TSecBufferDesc message{SECBUFFER_VERSION, 4, parts};
        FLastDecrypt = Api().DecryptMessage(&Context, &message, 0, nullptr);
        if (FLastDecrypt == SEC_E_INCOMPLETE_MESSAGE) continue;
        if (FLastDecrypt == SEC_I_CONTEXT_EXPIRED) {
            Fail("DecryptMessage returns SEC_I_CONTEXT_EXPIRED");
            return -1;
        }
        std::size_t extra = 0;
        // The package rewrites the list: plaintext and unused bytes can turn up in any of the
        // later parts, so they are found by type. Part 0 held the input and is passed over.
        for (std::size_t i = 1; i < 4; ++i) {
            const TSecBuffer& part = parts[i];
            if (part.BufferType == SECBUFFER_DATA && part.cbBuffer > 0) {
                if (DataBuffer.size() < DataCount + part.cbBuffer)
                    DataBuffer.resize(DataCount + part.cbBuffer);
                // Decryption works in place, so the plaintext lies inside RecvBuffer. It is copied
                // out before the move below brings later bytes to the front over it.
                std::memcpy(DataBuffer.data() + DataCount, part.pvBuffer, part.cbBuffer);
                DataCount += part.cbBuffer;
            } else if (part.BufferType == SECBUFFER_EXTRA && part.cbBuffer > 0) {
                std::memmove(RecvBuffer.data(), part.pvBuffer, part.cbBuffer);
                // If 3000 bytes were held and the record took 1200, the other 1800 are now at the
                // front and are decrypted next.
                extra = part.cbBuffer;
            }
        }
        RecvCount = extra;
        if (FLastDecrypt == SEC_I_RENEGOTIATE) {
            if (ReadLoop() < 0) return -1;
        } else if (FLastDecrypt != SEC_E_OK) {
            Fail("DecryptMessage returns " + StatusHex(FLastDecrypt));
            return -1;
        }
        // A record without plaintext does not end the loop, since an answer of 0 would read as a
        // closed connection.
        if (DataCount > 0) return static_cast<int>(DataCount);
    }
}

// Hands out at most Size bytes and moves DataStart on. With 1000 bytes ready and room for 400, 400
// are copied and 600 wait for the next call.
int TSSLInfo::Decrypt(void* Data, int Size) {
    const int ready = Readable();
    if (ready <= 0) return ready;
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(ready), static_cast<std::size_t>(Size));
    std::memcpy(Data, DataBuffer.data() + DataStart, count);
    DataStart += count;
    return static_cast<int>(count);
}

// Encrypts Data and appends the finished records to Records without sending them. If
// cbMaximumMessage is 16384, 40000 bytes become records of 16384, 16384 and 7232. On failure,
// records made before the failing one stay in Records.
int TSSLInfo::Seal(const void* Data, int Size, std::vector<std::uint8_t>& Records) {
    const auto* bytes = static_cast<const std::uint8_t*>(Data);
    std::size_t taken = 0;
    while (taken < static_cast<std::size_t>(Size)) {
        const std::size_t piece = std::min<std::size_t>(static_cast<std::size_t>(Size) - taken,
                                                        BuffSizes.cbMaximumMessage);
        std::uint8_t* start = SendBuffer.data();
        // The plaintext is placed behind the header's room because EncryptMessage works in place
        // and the three parts have to lie next to each other.
        std::memcpy(start + BuffSizes.cbHeader, bytes + taken, piece);
        TSecBuffer parts[4] = {
            {BuffSizes.cbHeader, SECBUFFER_STREAM_HEADER, start},
            {static_cast<std::uint32_t>(piece), SECBUFFER_DATA, start + BuffSizes.cbHeader},
            {BuffSizes.cbTrailer, SECBUFFER_STREAM_TRAILER, start + BuffSizes.cbHeader + piece},
            {}};
        TSecBufferDesc message{SECBUFFER_VERSION, 4, parts};
        Error = Api().EncryptMessage(&Context, 0, &message, 0);
        if (Error != SEC_E_OK) {
            Fail("EncryptMessage returns " + StatusHex(Error));
            return -1;
        }
        // The sizes are read back from parts, as the package may use less trailer than was
        // reserved.
        Records.insert(
            Records.end(), start,
            start + std::size_t{parts[0].cbBuffer} + parts[1].cbBuffer + parts[2].cbBuffer);
        taken += piece;
    }
    return static_cast<int>(taken);
}

int TSSLInfo::Encrypt(const void* Data, int Size) {
    const auto* bytes = static_cast<const std::uint8_t*>(Data);
    std::vector<std::uint8_t> record;
    std::size_t taken = 0;
    while (taken < static_cast<std::size_t>(Size)) {
        const std::size_t piece = std::min<std::size_t>(static_cast<std::size_t>(Size) - taken,
                                                        BuffSizes.cbMaximumMessage);
        record.clear();
        // The piece fits one record, so Seal makes exactly one, and it is sent before the next is
        // sealed. That keeps the records on the wire in the order they were encrypted.
        if (Seal(bytes + taken, static_cast<int>(piece), record) < 0) return -1;
        // A send that takes part of the record goes on with the rest, so no
        // record leaves half sent.
        if (!SendAll(record.data(), record.size(), true)) return -1;
        taken += piece;
    }
    return static_cast<int>(taken);
}

// Answers the protocol the server chose, or an empty string when none was agreed or the query
// failed; just the failed query sets the error text.
std::string TSSLInfo::GetALPN() {
    alpn_result = {};
    Error = Api().QueryContextAttributesW(&Context, SECPKG_ATTR_APPLICATION_PROTOCOL, &alpn_result);
    if (Error != SEC_E_OK) {
        Fail("QueryContextAttributes(SECPKG_ATTR_APPLICATION_PROTOCOL) returns " +
             StatusHex(Error));
        return {};
    }
    if (alpn_result.ProtoNegoStatus != PROTOCOL_NEGOTIATED ||
        alpn_result.ProtoNegoExt != TLS1_ALPN_EXTENSION)
        return {};
    // The name comes with a length and is not read as a null-terminated string.
    return std::string(reinterpret_cast<const char*>(alpn_result.ProtocolId),
                       alpn_result.ProtocolIdSize);
}

// Answers a session the caller releases with SChannelFree, or null on failure. The socket is used
// but not closed here. alpnProtocols is kept as a pointer, not copied, and may be null.
TSSLInfo* SChannelConnect(int socket, const std::string& servername, TwsTLSVersions version,
                          const std::vector<std::string>* alpnProtocols, bool verifyCertificate,
                          std::string* aError, std::uint32_t* aCertStatus) {
    SetLastCertStatus(0);
    SetLastError({});
    if (aError) aError->clear();
    if (aCertStatus) *aCertStatus = 0;
    if (!SChannelInitialize()) {
        if (aError) *aError = SChannelLastError();
        return nullptr;
    }
    auto* info = new TSSLInfo;
    info->Socket = socket;
    info->Servername = servername;
    info->ALPNProtocols = alpnProtocols;
    if (!info->Start(version, verifyCertificate)) {
        // The error text and status are copied out before the session that holds them is deleted.
        if (aError) *aError = info->LastError;
        if (aCertStatus) *aCertStatus = info->CertStatus;
        info->Clean();
        delete info;
        return nullptr;
    }
    return info;
}

// Both pointers are just stored. GetClientCredentials passes userData back as it was given, so
// what it points to has to stay valid as long as the session may call.
void SChannelSetCredentialsCallBack(TSSLInfo* info, TCredentialsCallBack callBack, void* userData) {
    if (!info) return;
    info->CredentialsCallBack = callBack;
    info->UserData = userData;
}

// Without a session the answer is 0, the same as for a closed connection.
int SChannelRead(TSSLInfo* info, void* data, int size) {
    return info ? info->Decrypt(data, size) : 0;
}
int SChannelWrite(TSSLInfo* info, const void* data, int size) {
    return info ? info->Encrypt(data, size) : 0;
}

// Clean comes first because it needs the handles stored in the session.
void SChannelFree(TSSLInfo* info) {
    if (!info) return;
    info->Clean();
    delete info;
}

std::string SChannelGetALPN(TSSLInfo* info) {
    return info ? info->GetALPN() : std::string();
}

}  // namespace qvt
