// SIGINT and SIGTERM end a benchmark server: blocked before any thread
// starts (every later thread inherits the mask, so none is interrupted) and
// taken by the main thread with sigwait once it serves.
#pragma once

#include <pthread.h>

#include <csignal>

namespace qvt::bench {

class TStopSignals {
public:
    TStopSignals() {
        sigemptyset(&FSignals);
        sigaddset(&FSignals, SIGINT);
        sigaddset(&FSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &FSignals, nullptr);
    }

    /// Returns once SIGINT or SIGTERM has come.
    void Wait() {
        int received = 0;
        sigwait(&FSignals, &received);
    }

private:
    sigset_t FSignals;
};

}  // namespace qvt::bench
