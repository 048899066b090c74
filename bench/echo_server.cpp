// An echo server on the server component, for end-to-end drivers and peers:
// every text and binary message goes back unchanged to its sender. With
// --raw, a connection whose first bytes are no HTTP request is kept as raw
// TCP and whatever it sends is echoed too. With --tls, the port speaks TLS
// (wss:// and https://) with that certificate and key; with --h2 as well,
// ALPN may choose "h2" and the built-in files are served over HTTP/2 then
// (WebSockets stay on HTTP/1.1 on the same port). With --iocp, the
// connections are served by the completion-port transport: N workers
// (--workers, 32 by default) and N completion threads (--iocp-threads, 8).
// With --stats, the allocator's count of the heap is printed once a second
// while it changes (see HeapStats.h).
//
//   echo_server --port P [--thread-pool] [--deflate] [--raw] [--tls CERT KEY [--h2]]
//               [--iocp [--workers N] [--iocp-threads N]] [--stats]
//
// Prints "ready" once listening; SIGINT or SIGTERM stops it cleanly.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "HeapStats.h"
#include "ServerMain.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "server/qvtWebSocket_Server.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: echo_server --port P [--thread-pool] [--deflate] [--raw] "
                 "[--tls CERT KEY [--h2]] [--iocp [--workers N] [--iocp-threads N]] "
                 "[--stats]\n"
                 "  --h2  with --tls: HTTP/2 by ALPN for the built-in files\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    bool threadPool = false;
    bool deflate = false;
    bool raw = false;
    std::string certFile;
    std::string keyFile;
    bool iocp = false;
    bool stats = false;
    bool http2 = false;
    long workers = 0;      // 0: the option's default
    long iocpThreads = 0;  // 0: the option's default
    const auto number = [&](int& i, long& out) {
        char* end = nullptr;
        out = std::strtol(argv[++i], &end, 10);
        return *end == '\0' && out >= 0;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            if (!qvt::bench::ParsePort(argv[++i], port)) return Usage();
        } else if (arg == "--thread-pool") {
            threadPool = true;
        } else if (arg == "--deflate") {
            deflate = true;
        } else if (arg == "--raw") {
            raw = true;
        } else if (arg == "--tls" && i + 2 < argc) {
            certFile = argv[++i];
            keyFile = argv[++i];
        } else if (arg == "--h2") {
            http2 = true;
        } else if (arg == "--iocp") {
            iocp = true;
        } else if (arg == "--stats") {
            stats = true;
        } else if (arg == "--workers" && i + 1 < argc) {
            if (!number(i, workers)) return Usage();
        } else if (arg == "--iocp-threads" && i + 1 < argc) {
            if (!number(i, iocpThreads)) return Usage();
        } else {
            return Usage();
        }
    }
    if (port < 0 || (http2 && certFile.empty())) return Usage();

    qvt::bench::TStopSignals stopSignals;  // before the first thread starts
    std::unique_ptr<qvt::bench::THeapStats> heapStats;
    if (stats) heapStats = std::make_unique<qvt::bench::THeapStats>();

    try {
        qvt::TqvtWebSocketServer server;
        server.SetNotifyEvents(qvt::neNoSync);  // echo in the connection's own thread
        server.Options().CleanDisconnect = true;
        server.SetPort(static_cast<std::uint16_t>(port));
        server.SetThreadPool(threadPool);
        if (iocp) {
            server.IOHandlerOptions().IOHandlerType = qvt::iohIOCP;
            if (workers > 0)
                server.IOHandlerOptions().IOCP.WorkOpThreads = static_cast<int>(workers);
            if (iocpThreads > 0) {
                server.IOHandlerOptions().IOCP.IOCPThreads = static_cast<int>(iocpThreads);
            }
        }
        if (!certFile.empty()) {
            server.SSLOptions().CertFile = certFile;
            server.SSLOptions().KeyFile = keyFile;
            server.SetSSL(true);
            server.HTTP2Options().Enabled = http2;
        }
        if (deflate) server.Extensions().PerMessage_Deflate().SetEnabled(true);
        server.OnMessage = [](qvt::TqvtWSConnection* connection, const std::string& text) {
            connection->WriteData(text);
        };
        server.OnBinary = [](qvt::TqvtWSConnection* connection, const std::string& data) {
            connection->WriteData(qvt::AsBytes(data));
        };
        if (raw) {
            // An HTTP request that nothing answers stays refused: only a
            // peer that does not speak HTTP at all is taken as raw TCP.
            server.OnUnknownProtocol = [](qvt::TqvtWSConnection* connection, bool& accept) {
                auto* engine = dynamic_cast<qvt::TqvtWSConnection_Base_Indy*>(connection);
                if (engine == nullptr || qvt::detail::IsHTTP1Request(engine->HeadersRequest())) {
                    return;
                }
                connection->SetTransport(qvt::trpTCP);
                accept = true;
            };
        }
        server.SetActive(true);
        stopSignals.AnnounceReadyAndWait();
        server.SetActive(false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "echo_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
