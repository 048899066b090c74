// The server on the completion-port transport: at activation the option
// `IOHandlerOptions.IOHandlerType` chooses the completion-port I/O handler and
// scheduler (a fixed set of threads for every connection) or the default
// thread per connection. A peer that leaves without a close frame is seen by
// its failed or empty read, which runs the connection's last step and so its
// disconnect event.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "iocp/qvtIndy_IOHandler_IOCP_Server.h"
#include "iocp/qvtIndy_IOHandler_IOCP_Server_OpenSSL.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"
#include "server/qvtWebSocket_Server.h"

namespace qvt {

namespace {

// The stack can listen on the family's any-address (a socket alone is not
// proof: a system with IPv6 off may still make one).
bool StackSupports(int family) {
    const int probe = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_storage address{};
    socklen_t size = sizeof(sockaddr_in);
    address.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) size = sizeof(sockaddr_in6);
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), size) == 0;
    ::close(probe);
    return bound;
}

}  // namespace

void TqvtWSServer_Indy_Base::DoIOCPActivation() {
    TqvtWSCustomServer& server = GetTCPServer();
    // A TLS handler that is no completion-port one (an application's own,
    // from `OnSSLGetHandler`) cannot run on the completion-port threads:
    // every connection would be dropped. It keeps the default transport.
    const bool iocp =
        FIOHandlerOptions.IOHandlerType == iohIOCP &&
        !(FSSL && FHandlerSSL && !dynamic_cast<TqvtIdIOCPEngineOwner*>(FHandlerSSL.get()));
    if (!iocp) {
        if (std::dynamic_pointer_cast<TqvtIdServerIOHandlerIOCP>(server.IOHandler())) {
            server.SetIOHandler(nullptr);
        }
        if (std::dynamic_pointer_cast<TqvtIdSchedulerOfIOCP>(server.Scheduler())) {
            server.SetScheduler(FThreadPool ? FSchedulerThreadPool : nullptr);
        }
        return;
    }

    // With TLS on, the TLS handler is the TCP server's I/O handler; a
    // completion-port one still takes the settings of this activation.
    if (!FSSL) {
        auto handler = std::dynamic_pointer_cast<TqvtIdServerIOHandlerIOCP>(server.IOHandler());
        if (!handler) {
            handler = std::make_shared<TqvtIdServerIOHandlerIOCP>();
            server.SetIOHandler(handler);
        }
        handler->AssignIOCPOptions(FIOHandlerOptions.IOCP);
    } else if (const auto handler =
                   std::dynamic_pointer_cast<TqvtIdServerIOHandlerIOCPOpenSSL>(FHandlerSSL);
               handler && !FHandlerSSLSupplied) {
        handler->AssignIOCPOptions(FIOHandlerOptions.IOCP);
    }

    std::vector<TqvtSocketBinding> bindings = server.Bindings();
    if (bindings.empty()) {
        bindings.push_back({"", 0, TqvtIPVersion::IPv4});
        if (StackSupports(AF_INET6)) bindings.push_back({"", 0, TqvtIPVersion::IPv6});
        server.SetBindings(std::move(bindings));
    }
    // Every socket of the networking layer can be armed on the port: no
    // binding needs marking.

    if (!std::dynamic_pointer_cast<TqvtIdSchedulerOfIOCP>(server.Scheduler())) {
        server.SetScheduler(std::make_shared<TqvtIdSchedulerOfIOCP>());
    }
}

}  // namespace qvt
