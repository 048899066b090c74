// Bounded polling for a condition that another thread makes true, for tests
// that have no event of their own to wait on. The bound is reached only on a
// fault, so a missed condition fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace qvt::test {

inline constexpr std::chrono::seconds WaitUntilBound{30};

/// Polls `condition` until it holds (true) or `bound` runs out (false).
template <class TCondition>
bool WaitUntil(TCondition&& condition, std::chrono::milliseconds bound = WaitUntilBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qvt::test
