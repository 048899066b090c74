// The server connection's transport. On the completion-port handler a
// connection that reads frames (or raw bytes) has its reads run by the
// engine's workers, while its writes stay in the writing thread.
#include <memory>

#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "server/qvtWebSocket_Server_Handshake.h"

namespace qvt {

void TqvtWSConnectionServer::SetTransport(TwsTransport value) {
    TqvtWSConnection_Indy::SetTransport(value);
    switch (value) {
        case trpRFC6455:
        case trpHixie76:
        case trpFlash:
        case trpTCP:
        case trpHTTP2:
            break;
        default:
            return;
    }
    const auto handler = std::dynamic_pointer_cast<TqvtIndy_IOHandler_IOCP>(GetTCPConnection());
    if (!handler) return;
    handler->ReadAsync.store(true);
    handler->WriteAsync.store(false);
}

}  // namespace qvt
