// What every benchmark server's main shares: its port argument, and its
// end by SIGINT or SIGTERM. The signals are blocked before any thread starts
// (every later thread inherits the mask, so none is interrupted) and taken by
// the main thread with sigwait once it serves.
#pragma once

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace qvt::bench {

class TStopSignals {
public:
    TStopSignals() {
        sigemptyset(&FSignals);
        sigaddset(&FSignals, SIGINT);
        sigaddset(&FSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &FSignals, nullptr);
    }

    /// Tells the script that started the server it listens ("ready"), then
    /// returns once SIGINT or SIGTERM has come.
    void AnnounceReadyAndWait() {
        std::printf("ready\n");
        std::fflush(stdout);
        int received = 0;
        sigwait(&FSignals, &received);
    }

private:
    sigset_t FSignals;
};

/// A port number in decimal, 0 (any free port) to 65535.
inline bool ParsePort(const char* text, long& port) {
    char* end = nullptr;
    port = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && port >= 0 && port <= 65535;
}

}  // namespace qvt::bench
