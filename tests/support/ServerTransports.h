// The transports a server test table runs on: a thread per connection, the
// thread pool, and the completion-port transport with one and with four
// workers. Tables take one as their parameter, so every row runs on each.
// Tables whose peers can speak TLS also take a thread per connection with
// TLS on (wss:// and https://, a certificate signed by the test CA).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"
#include "support/TestCertificates.h"

namespace qvt::test {

enum class TServerTransport : std::uint8_t { Thread, ThreadPool, IOCP1, IOCP4, ThreadTLS };

inline constexpr TServerTransport ServerTransports[] = {
    TServerTransport::Thread, TServerTransport::ThreadPool, TServerTransport::IOCP1,
    TServerTransport::IOCP4};

/// The same and TLS over a thread per connection (TLS over completion ports
/// is refused at activation).
inline constexpr TServerTransport ServerTransportsWithTLS[] = {
    TServerTransport::Thread, TServerTransport::ThreadPool, TServerTransport::IOCP1,
    TServerTransport::IOCP4, TServerTransport::ThreadTLS};

inline bool IsTLS(TServerTransport transport) {
    return transport == TServerTransport::ThreadTLS;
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
    const bool iocp = transport == TServerTransport::IOCP1 || transport == TServerTransport::IOCP4;
    auto options = server.IOHandlerOptions();
    options.IOHandlerType = iocp ? iohIOCP : iohDefault;
    options.IOCP.IOCPThreads = 2;
    options.IOCP.WorkOpThreads = transport == TServerTransport::IOCP1 ? 1 : 4;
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
