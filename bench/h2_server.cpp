// The server component serving its built-in files over TLS and HTTP/2, for
// HTTP/2 load drivers (h2load): besides the library's files it serves two
// generated pages, "bench-1k.html" and "bench-1m.html", whose bodies are
// exactly 1 KiB and 1 MiB. HTTP/1.1 clients get the same files.
//
//   h2_server --port P --cert C --key K [--thread-pool]
//
// Prints "ready" once listening; SIGINT or SIGTERM stops it cleanly.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "ServerMain.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_Server.h"

namespace {

/// A body of `Size` bytes once the registry's line end is added.
template <std::size_t Size>
const std::string& GeneratedBody() {
    static const std::string body = [] {
        std::string bytes(Size - 2, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>('a' + i % 26);
        return bytes;
    }();
    return body;
}

class TBenchPage1K : public qvt::TqvtWSHTTPResponse_Base {
public:
    std::string GetResponse() override { return GeneratedBody<1024>(); }
    static std::string GetFileName() { return "bench-1k.html"; }
};

class TBenchPage1M : public qvt::TqvtWSHTTPResponse_Base {
public:
    std::string GetResponse() override { return GeneratedBody<1024 * 1024>(); }
    static std::string GetFileName() { return "bench-1m.html"; }
};

int Usage() {
    std::fprintf(stderr, "usage: h2_server --port P --cert C --key K [--thread-pool]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    std::string certFile;
    std::string keyFile;
    bool threadPool = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            if (!qvt::bench::ParsePort(argv[++i], port)) return Usage();
        } else if (arg == "--cert" && i + 1 < argc) {
            certFile = argv[++i];
        } else if (arg == "--key" && i + 1 < argc) {
            keyFile = argv[++i];
        } else if (arg == "--thread-pool") {
            threadPool = true;
        } else {
            return Usage();
        }
    }
    if (port < 0 || certFile.empty() || keyFile.empty()) return Usage();

    qvt::TqvtWSHTTPResponse::RegisterFileName(qvt::HTTPResponseClassOf<TBenchPage1K>());
    qvt::TqvtWSHTTPResponse::RegisterFileName(qvt::HTTPResponseClassOf<TBenchPage1M>());

    qvt::bench::TStopSignals stopSignals;  // before the first thread starts

    try {
        qvt::TqvtWebSocketServer server;
        server.SetNotifyEvents(qvt::neNoSync);
        server.SetPort(static_cast<std::uint16_t>(port));
        server.SetThreadPool(threadPool);
        server.SSLOptions().CertFile = certFile;
        server.SSLOptions().KeyFile = keyFile;
        server.SetSSL(true);
        server.HTTP2Options().Enabled = true;
        server.SetActive(true);
        stopSignals.AnnounceReadyAndWait();
        server.SetActive(false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "h2_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
