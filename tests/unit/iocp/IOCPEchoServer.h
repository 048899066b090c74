// The networking layer's TCP server on the completion-port transport, set up
// as an echo on 127.0.0.1 with counted connects and disconnects: the subject
// of the plain and the TLS server tests, which differ only in the handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "iocp/qvtIndy_Scheduler_IOCP.h"
#include "net/qvtNet_TCPServer.h"

namespace qvt::test {

template <class THandler>
class TIOCPEchoServer {
public:
    explicit TIOCPEchoServer(int workers) {
        FHandler->WorkOpThreads = workers;
        FHandler->IOCPThreads = 2;
        Server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        Server.SetDefaultPort(0);  // a port of the system's choice
        Server.SetIOHandler(FHandler);
        Server.SetScheduler(std::make_shared<TqvtIdSchedulerOfIOCP>());
        // The echo: everything buffered goes back.
        Server.OnExecute = [](TqvtTCPContext& context) {
            std::string bytes;
            context.IOHandler().ReadBytes(bytes, context.IOHandler().InputBuffer().Size());
            if (!bytes.empty()) context.IOHandler().Write(bytes);
        };
        Server.OnConnect = [this](TqvtTCPContext&) { ++Connects; };
        Server.OnDisconnect = [this](TqvtTCPContext&) { ++Disconnects; };
    }
    ~TIOCPEchoServer() { Server.SetActive(false); }

    std::uint16_t Start() {
        Server.SetActive(true);
        return Server.ListeningBindings().at(0).Port;
    }
    THandler& Handler() { return *FHandler; }

    TqvtTCPServer Server;
    std::atomic<int> Connects{0};
    std::atomic<int> Disconnects{0};

private:
    std::shared_ptr<THandler> FHandler = std::make_shared<THandler>();
};

/// Bytes that differ at every offset and between seeds, so a shifted, lost
/// or mixed-up piece of an echo shows.
inline std::string Pattern(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 31 + seed) % 256);
    return out;
}

}  // namespace qvt::test
