// The TLS client session over a connected socket, driven through the
// SSPI-shaped package (qvtSSPI_Package.h): credentials, the handshake,
// the server-certificate check, client certificates from the "MY" store,
// record encryption and decryption, ALPN. Failures answer false, nullptr
// or a count of 0 or less, and leave their text in the session's
// `LastError` and in the process-wide SChannelLastError().
// One session is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"
#include "tls/qvtSSPI_Package.h"

namespace qvt {

enum TSSLInitFlag : std::uint8_t { siCredentials, siContext };
/// Set of `TSSLInitFlag`: bit N stands for the value N.
using TSSLInit = std::uint8_t;

struct TSSLInfo;
using TCredentialsCallBack = void (*)(TSSLInfo& info, void* userData);

struct TSSLInfo {
    TSSLInit Init = 0;
    std::uint32_t Error = 0;
    TCredentialsCallBack CredentialsCallBack = nullptr;
    void* UserData = nullptr;
    int Socket = -1;
    std::string Servername;
    sspi::TSChannelCred SChannel;
    sspi::TSecHandle Credentials;
    sspi::TSecHandle Context;
    std::vector<std::uint8_t> RecvBuffer;
    std::size_t RecvCount = 0;
    std::vector<std::uint8_t> DataBuffer;
    std::size_t DataCount = 0;
    std::size_t DataStart = 0;
    sspi::TSecPkgContextStreamSizes BuffSizes;
    std::vector<std::uint8_t> SendBuffer;
    const std::vector<std::string>* ALPNProtocols = nullptr;
    sspi::TSecPkgContextApplicationProtocol alpn_result;
    /// This session's most recent failure text, and the policy status of
    /// its server-certificate check.
    std::string LastError;
    std::uint32_t CertStatus = 0;

    bool Start(TwsTLSVersions aVersion, bool aVerifyCertificate);
    void Clean();
    int Read();
    int ReadLoop();
    bool InitBuffer();
    bool GetClientCredentials();
    bool VerifyCertificate();
    int Readable();
    int Decrypt(void* Data, int Size);
    /// Encrypts and sends all of `Data`, record by record.
    int Encrypt(const void* Data, int Size);
    /// Encrypts all of `Data` into records appended to `Records`, to be sent
    /// by the caller in order; sends nothing.
    int Seal(const void* Data, int Size, std::vector<std::uint8_t>& Records);
    std::string GetALPN();
    /// The server's close alert ended the session.
    [[nodiscard]] bool Closed() const { return FLastDecrypt == sspi::SEC_I_CONTEXT_EXPIRED; }

private:
    void Fail(const std::string& text);
    bool SendToken(sspi::TSecBuffer& token);
    bool SendAll(const std::uint8_t* bytes, std::size_t size, bool decimalError);
    sspi::SECURITY_STATUS FLastDecrypt = sspi::SEC_E_OK;
    sspi::TCertContext FClientCertificate;
};

/// Tried once per process; later calls answer the first call's result.
bool SChannelInitialize();
/// A session whose handshake is done (and, when asked, whose server
/// certificate passed), or nullptr; then `aError` and `aCertStatus`, when
/// given, receive this attempt's own failure text and certificate status.
[[nodiscard]] TSSLInfo* SChannelConnect(int socket, const std::string& servername,
                                        TwsTLSVersions version,
                                        const std::vector<std::string>* alpnProtocols,
                                        bool verifyCertificate, std::string* aError = nullptr,
                                        std::uint32_t* aCertStatus = nullptr);
void SChannelSetCredentialsCallBack(TSSLInfo* info, TCredentialsCallBack callBack, void* userData);
int SChannelRead(TSSLInfo* info, void* data, int size);
int SChannelWrite(TSSLInfo* info, const void* data, int size);
void SChannelFree(TSSLInfo* info);
[[nodiscard]] std::string SChannelGetALPN(TSSLInfo* info);

/// The text of the most recent failure and the policy status of the most
/// recent server-certificate check, of whichever session wrote them last.
[[nodiscard]] std::string SChannelLastError();
[[nodiscard]] std::uint32_t SChannelLastCertStatus();

}  // namespace qvt
