// The TLS client session over a connected socket, driven through the
// SSPI-shaped package (qvtSSPI_Package.h): credentials, the handshake,
// the server-certificate check, client certificates from the "MY" store,
// record encryption and decryption, ALPN. Failures answer false, nullptr
// or a count of 0 or less, and leave their text in SChannelLastError().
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

    bool Start(TwsTLSVersions aVersion, bool aVerifyCertificate);
    void Clean();
    int Read();
    int ReadLoop();
    bool InitBuffer();
    bool GetClientCredentials();
    bool VerifyCertificate();
    int Readable();
    int Decrypt(void* Data, int Size);
    int Encrypt(const void* Data, int Size);
    std::string GetALPN();

private:
    bool SendToken(sspi::TSecBuffer& token);
    bool SendAll(const std::uint8_t* bytes, std::size_t size, bool decimalError);
    sspi::SECURITY_STATUS FLastDecrypt = sspi::SEC_E_OK;
    sspi::TCertContext FClientCertificate;
};

/// Tried once per process; later calls answer the first call's result.
bool SChannelInitialize();
/// A session whose handshake is done (and, when asked, whose server
/// certificate passed), or nullptr.
[[nodiscard]] TSSLInfo* SChannelConnect(int socket, const std::string& servername,
                                        TwsTLSVersions version,
                                        const std::vector<std::string>* alpnProtocols,
                                        bool verifyCertificate);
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
