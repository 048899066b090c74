// The allocator's own count of the heap, printed by a benchmark server once
// a second while it changes (`--stats`): the bytes in use, the free bytes it
// keeps, and the large blocks mapped on their own. Next to the resident size
// a load generator reads, it tells the server's objects from the allocator's
// slack.
#pragma once

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qvt::bench {

class THeapStats {
public:
    /// Starts printing; the thread ends with this object.
    THeapStats() : FThread([this](std::stop_token stop) { Run(stop); }) {}

private:
    void Run(std::stop_token stop) {
        std::size_t last = 0;
        std::mutex lock;
        std::condition_variable_any wake;
        std::unique_lock guard(lock);
        while (!wake.wait_for(guard, stop, std::chrono::seconds(1),
                              [&stop] { return stop.stop_requested(); })) {
            const struct mallinfo2 info = ::mallinfo2();
            if (info.uordblks == last) continue;
            last = info.uordblks;
            std::printf("heap in_use_kb=%zu free_kb=%zu mmap_kb=%zu arena_kb=%zu\n",
                        info.uordblks / 1024, info.fordblks / 1024, info.hblkhd / 1024,
                        info.arena / 1024);
            std::fflush(stdout);
        }
    }

    std::jthread FThread;
};

}  // namespace qvt::bench
