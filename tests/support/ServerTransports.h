// The transports a server test table runs on: a thread per connection, the
// thread pool, and the completion-port transport with one and with four
// workers. Tables take one as their parameter, so every row runs on each.
// Tables whose peers can speak TLS also take TLS (wss:// and https://, a
// certificate signed by the test CA) over a thread per connection and over
// the completion-port transport with one and with four workers.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"
#include "support/TestCertificates.h"

namespace qvt::test {

enum class TServerTransport : std::uint8_t {
    Thread,
    ThreadPool,
    IOCP1,
    IOCP4,
    ThreadTLS,
    IOCP1TLS,
    IOCP4TLS
};

inline constexpr TServerTransport ServerTransports[] = {
    TServerTransport::Thread, TServerTransport::ThreadPool, TServerTransport::IOCP1,
    TServerTransport::IOCP4};

/// The same and each with TLS.
inline constexpr TServerTransport ServerTransportsWithTLS[] = {
    TServerTransport::Thread,  TServerTransport::ThreadPool, TServerTransport::IOCP1,
    TServerTransport::IOCP4,   TServerTransport::ThreadTLS,  TServerTransport::IOCP1TLS,
    TServerTransport::IOCP4TLS};

inline bool IsTLS(TServerTransport transport) {
    return transport == TServerTransport::ThreadTLS || transport == TServerTransport::IOCP1TLS ||
           transport == TServerTransport::IOCP4TLS;
}

inline bool IsIOCP(TServerTransport transport) {
    return transport == TServerTransport::IOCP1 || transport == TServerTransport::IOCP4 ||
           transport == TServerTransport::IOCP1TLS || transport == TServerTransport::IOCP4TLS;
}

/// Workers of a completion-port transport.
inline int WorkersOf(TServerTransport transport) {
    return transport == TServerTransport::IOCP1 || transport == TServerTransport::IOCP1TLS ? 1 : 4;
}

/// The test CA and the server certificate, made once per test program.
inline const TTestCertificates& SharedTestCertificates() {
    static const TTestCertificates certificates;
    return certificates;
}

/// The environment that makes the Python and Node peers trust the test CA.
inline std::vector<std::pair<std::string, std::string>> PeerTrustEnv(TServerTransport transport) {
    if (!IsTLS(transport)) return {};
    const std::string ca = SharedTestCertificates().File("ca.pem");
    return {{"SSL_CERT_FILE", ca}, {"NODE_EXTRA_CA_CERTS", ca}};
}

/// "ws" or "wss", "http" or "https" for the transport: `plain` with an "s".
inline std::string SchemeOf(TServerTransport transport, const std::string& plain) {
    return IsTLS(transport) ? plain + "s" : plain;
}

inline std::string TransportName(TServerTransport transport) {
    switch (transport) {
        case TServerTransport::Thread:
            return "Thread";
        case TServerTransport::ThreadPool:
            return "ThreadPool";
        case TServerTransport::IOCP1:
            return "IOCP1";
        case TServerTransport::IOCP4:
            return "IOCP4";
        case TServerTransport::ThreadTLS:
            return "ThreadTLS";
        case TServerTransport::IOCP1TLS:
            return "IOCP1TLS";
        case TServerTransport::IOCP4TLS:
            return "IOCP4TLS";
    }
    return "Unknown";
}

inline void PrintTo(TServerTransport transport, std::ostream* out) {
    *out << TransportName(transport);
}

/// Sets the server (a `TqvtWSServer_Indy_Base`) up for `transport`; call it
/// before activation. A TLS transport needs a server with `SSLOptions`.
template <class TServer>
void UseTransport(TServer& server, TServerTransport transport) {
    server.SetThreadPool(transport == TServerTransport::ThreadPool);
    auto options = server.IOHandlerOptions();
    options.IOHandlerType = IsIOCP(transport) ? iohIOCP : iohDefault;
    options.IOCP.IOCPThreads = 2;
    options.IOCP.WorkOpThreads = WorkersOf(transport);
    server.SetIOHandlerOptions(options);
    if constexpr (requires { server.SSLOptions(); }) {
        if (IsTLS(transport)) {
            const auto& certificates = SharedTestCertificates();
            server.SSLOptions().CertFile = certificates.File("srv.pem");
            server.SSLOptions().KeyFile = certificates.File("srv.key");
            server.SetSSL(true);
        }
    }
}

}  // namespace qvt::test
