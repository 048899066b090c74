// A member that most objects never need, made by its first user: an idle
// connection should not carry locks and lists that only rare paths take.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace qvt {

/**
 * Owns a `T` made on the first `Get`, from any thread: threads that ask at
 * once all get the same object (the losers' copies are dropped). `Peek`
 * answers null until then, so a reader can tell "never used" without making it.
 */
template <class T>
class TqvtMadeOnUse {
public:
    TqvtMadeOnUse() = default;
    ~TqvtMadeOnUse() { delete FObject.load(std::memory_order_acquire); }
    TqvtMadeOnUse(const TqvtMadeOnUse&) = delete;
    TqvtMadeOnUse& operator=(const TqvtMadeOnUse&) = delete;

    [[nodiscard]] T& Get() const {
        return Get([] { return std::make_unique<T>(); });
    }
    /// The same, with `aMake()` (a `std::unique_ptr<T>`) making the object.
    template <class Make>
    [[nodiscard]] T& Get(Make&& aMake) const {
        T* object = FObject.load(std::memory_order_acquire);
        if (object != nullptr) return *object;
        std::unique_ptr<T> made = aMake();
        if (FObject.compare_exchange_strong(object, made.get(), std::memory_order_acq_rel)) {
            return *made.release();
        }
        return *object;  // another thread made it first
    }
    [[nodiscard]] T* Peek() const { return FObject.load(std::memory_order_acquire); }

private:
    mutable std::atomic<T*> FObject{nullptr};
};

/**
 * A `T` filled once by the first `Get`'s maker, from any thread: later
 * callers (and those that ask meanwhile) wait for it and get the same one.
 * For values that depend on their owner (handlers bound to it, say).
 */
template <class T>
class TqvtMadeOnce {
public:
    template <class Make>
    [[nodiscard]] const T& Get(Make&& aMake) {
        std::call_once(FOnce, [&] { aMake(FObject); });
        return FObject;
    }

private:
    std::once_flag FOnce;
    T FObject;
};

}  // namespace qvt
