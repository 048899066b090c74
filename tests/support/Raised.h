// Catching one exception type as a value, so that a test can compare its
// code and text, or see that nothing was raised.
#pragma once

#include <functional>
#include <optional>

namespace qvt::test {

/// Runs `action`; the `TException` it raised, or nothing (others escape).
template <class TException>
std::optional<TException> Raised(const std::function<void()>& action) {
    try {
        action();
    } catch (const TException& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace qvt::test
