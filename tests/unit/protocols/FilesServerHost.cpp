/*
 * Hosts a WebSocket server on an IPv4 loopback port for tests, hiding the server type behind a
 * private implementation.
 */
#include "FilesServerHost.h"

#include "server/qvtWebSocket_Server.h"

namespace qvt::test {

struct TServerHost::TImpl {
    TqvtWebSocketServer Server;
};

TServerHost::TServerHost() : FImpl(std::make_unique<TImpl>()) {
    FImpl->Server.SetNotifyEvents(neNoSync);
    FImpl->Server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
    FImpl->Server.SetPort(0);
}

TServerHost::~TServerHost() {
    Stop();
}

TqvtWSComponent_Server* TServerHost::Component() {
    return &FImpl->Server;
}

std::int32_t TServerHost::Start() {
    FImpl->Server.SetActive(true);
    // Port 0 was requested, so the port the system chose can be read only once the server is
    // active.
    return FImpl->Server.ListeningBindings().at(0).Port;
}

void TServerHost::Stop() {
    FImpl->Server.SetActive(false);
}

}  // namespace qvt::test
