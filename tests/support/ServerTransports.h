// The transports a server test table runs on: a thread per connection, the
// thread pool, and the completion-port transport with one and with four
// workers. Tables take one as their parameter, so every row runs on each.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/codec/qvtWebSocket_Types.h"

namespace qvt::test {

enum class TServerTransport : std::uint8_t { Thread, ThreadPool, IOCP1, IOCP4 };

inline constexpr TServerTransport ServerTransports[] = {
    TServerTransport::Thread, TServerTransport::ThreadPool, TServerTransport::IOCP1,
    TServerTransport::IOCP4};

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
    }
    return "Unknown";
}

inline void PrintTo(TServerTransport transport, std::ostream* out) {
    *out << TransportName(transport);
}

/// Sets the server (a `TqvtWSServer_Indy_Base`) up for `transport`; call it
/// before activation.
template <class TServer>
void UseTransport(TServer& server, TServerTransport transport) {
    server.SetThreadPool(transport == TServerTransport::ThreadPool);
    const bool iocp = transport == TServerTransport::IOCP1 || transport == TServerTransport::IOCP4;
    auto options = server.IOHandlerOptions();
    options.IOHandlerType = iocp ? iohIOCP : iohDefault;
    options.IOCP.IOCPThreads = 2;
    options.IOCP.WorkOpThreads = transport == TServerTransport::IOCP1 ? 1 : 4;
    server.SetIOHandlerOptions(options);
}

}  // namespace qvt::test
