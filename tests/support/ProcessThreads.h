// The numbers of threads and open descriptors of this process, for tests that
// check that threads end and descriptors are closed. A sanitizer's runtime may start a helper
// thread of its own along with the process's first thread; the first call starts and ends one
// thread, so that every count includes that helper.
#pragma once

#include <cstddef>
#include <filesystem>
#include <thread>

namespace qvt::test {

inline std::size_t ProcessThreadCount() {
    static const bool primed = [] {
        std::thread([] {}).join();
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

}  // namespace qvt::test
