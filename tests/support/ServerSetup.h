// Setups that server tests share whatever the server: an echo of every
// message, and a listening loopback socket on a port the system picks.
// Header-only: users link the server themselves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/codec/qvtWebSocket_Types.h"
#include "core/qvtWebSocket_Connection.h"
#include "net/qvtNet_Types.h"

namespace qvt::test {

/// Clean closes, permessage-deflate on, and every message echoed whole with its type.
template <class TServer>
void UseEchoServer(TServer& server) {
    server.Options().CleanDisconnect = true;
    server.Extensions().PerMessage_Deflate().SetEnabled(true);
    server.OnMessage = [](TqvtWSConnection* connection, const std::string& text) {
        connection->WriteData(text, 0);
    };
    server.OnBinary = [](TqvtWSConnection* connection, const std::string& data) {
        connection->WriteData(AsBytes(data), 0);
    };
}

/// Events in the connections' own threads and one binding on 127.0.0.1 on a
/// port the system picks (`ListeningBindings` tells it once active).
template <class TServer>
void UseLoopbackBinding(TServer& server) {
    server.SetNotifyEvents(neNoSync);
    server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
    server.SetPort(0);
}

/// A socket listening on 127.0.0.1; `aPort` receives the port the system gave it.
inline int ListenOnLoopback(std::uint16_t& aPort, int aBacklog = 16) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, aBacklog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listener >= 0) ::close(listener);
        throw std::runtime_error("listen on loopback");
    }
    aPort = ntohs(address.sin_port);
    return listener;
}

}  // namespace qvt::test
