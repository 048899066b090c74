// An event handler slot of one pointer: a server sets the same handlers on
// each of its connections, so they share one handler instead of each
// holding a copy of it (a `std::function` is 32 bytes even when empty).
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace qvt {

/**
 * Holds a `Function` (a `std::function` type) like a `std::function` member
 * does: set it from any callable, test it, call it. Copying a slot shares
 * its handler (a counted reference) instead of copying it, so a handler kept
 * by a server and set on every connection exists once. The handler itself
 * is never changed once made; setting a slot makes or shares another one.
 * Thread rules as for a `std::function` member: no thread may set a slot
 * while another uses it; slots sharing a handler may be used and dropped
 * from any threads.
 */
template <class Function>
class TqvtSharedEvent {
public:
    TqvtSharedEvent() = default;
    TqvtSharedEvent(std::nullptr_t) {}  // NOLINT: assignable from nullptr like std::function
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, TqvtSharedEvent> &&
             !std::is_same_v<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_constructible_v<Function, F>)
        TqvtSharedEvent(F&& aHandler) {  // NOLINT: set from a callable like std::function
        Function handler(std::forward<F>(aHandler));
        if (handler) FBox = new TBox{std::move(handler)};
    }
    TqvtSharedEvent(const TqvtSharedEvent& other) noexcept : FBox(other.FBox) { Share(); }
    TqvtSharedEvent(TqvtSharedEvent&& other) noexcept : FBox(std::exchange(other.FBox, nullptr)) {}
    TqvtSharedEvent& operator=(TqvtSharedEvent other) noexcept {
        std::swap(FBox, other.FBox);
        return *this;
    }
    ~TqvtSharedEvent() { Drop(); }

    [[nodiscard]] explicit operator bool() const noexcept { return FBox != nullptr; }

    template <class... Args>
    decltype(auto) operator()(Args&&... args) const {
        return FBox->Handler(std::forward<Args>(args)...);
    }

    /// Both slots share one handler (or both are empty).
    [[nodiscard]] bool SharesWith(const TqvtSharedEvent& other) const noexcept {
        return FBox == other.FBox;
    }

private:
    struct TBox {
        Function Handler;
        std::atomic<std::size_t> Users{1};
    };

    void Share() const noexcept {
        if (FBox != nullptr) FBox->Users.fetch_add(1, std::memory_order_relaxed);
    }
    void Drop() noexcept {
        if (FBox != nullptr && FBox->Users.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete FBox;
    }

    TBox* FBox = nullptr;  // null when no handler is set
};

}  // namespace qvt
