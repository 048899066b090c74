// A lock for sections of a few instructions that several threads take at a
// high rate (a worker's list of units, the port's kept news): a thread that
// finds it taken tries again for a moment before it sleeps, since the holder
// is about to give it back. Sleeping costs a futex call on each side and a
// thread switch, more than the section itself.
#pragma once

#include "net/qvtNet_SmallLock.h"

namespace qvt {

class TqvtShortLock {
public:
    void lock() {
        for (int attempt = 0; attempt < SpinAttempts; ++attempt) {
            if (FLock.try_lock()) return;
            Pause();
        }
        FLock.lock();
    }
    bool try_lock() { return FLock.try_lock(); }
    void unlock() { FLock.unlock(); }

private:
    static constexpr int SpinAttempts = 100;
    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    TqvtSmallLock FLock;
};

}  // namespace qvt
