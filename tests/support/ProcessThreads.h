// The numbers of threads and open descriptors of this process, for tests that
// check that threads end and descriptors are closed, and its resident size. A sanitizer's runtime
// may start a helper thread of its own along with the process's first thread; the first call starts
// and ends one thread, so that every count includes that helper.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qvt::test {

inline std::size_t ProcessThreadCount() {
    static const bool primed = [] {
        pid_t tid = 0;
        std::thread([&tid] { tid = gettid(); }).join();
        // A joined thread stays listed until the kernel has finished its exit,
        // which on a loaded machine can be long enough to be counted.
        const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }();
    static_cast<void>(primed);
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        static_cast<void>(entry);
        ++count;
    }
    return count;
}

inline std::size_t ProcessDescriptorCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        static_cast<void>(entry);
        ++count;
    }
    return count;
}

/// VmRSS of this process in bytes (a server the test runs counts in); -1
/// when unknown.
inline std::int64_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::int64_t kib = -1;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

}  // namespace qvt::test
