/*
 * Lets a thread wait for a condition or for another thread's end while it keeps serving, if it
 * must. One shared slot holds the installed waiter; each call copies the pointer under the slot's
 * lock, then uses the copy unlocked, so replacing the waiter cannot destroy one in use. Without a
 * usable waiter, waits block plainly.
 */
#include "net/qvtNet_ThreadWait.h"

#include <atomic>
#include <memory>
#include <utility>

namespace qvt {

namespace {

struct TWaiterSlot {
    std::mutex Lock;
    std::shared_ptr<const TqvtThreadWaiter> Waiter;
};

TWaiterSlot& Slot() {
    static TWaiterSlot slot;
    return slot;
}

/// The waiter when the calling thread must serve, else null.
std::shared_ptr<const TqvtThreadWaiter> ServingWaiter() {
    std::shared_ptr<const TqvtThreadWaiter> waiter;
    {
        TWaiterSlot& slot = Slot();
        std::lock_guard guard(slot.Lock);
        waiter = slot.Waiter;
    }
    if (!waiter || !waiter->MustServe || !waiter->ServeUntil || !waiter->MustServe()) return {};
    return waiter;
}

}  // namespace

void SetThreadWaiter(TqvtThreadWaiter waiter) {
    TWaiterSlot& slot = Slot();
    std::lock_guard guard(slot.Lock);
    // A waiter with only Wake set counts as empty too.
    if (!waiter.MustServe && !waiter.ServeUntil) {
        slot.Waiter.reset();
    } else {
        slot.Waiter = std::make_shared<const TqvtThreadWaiter>(std::move(waiter));
    }
}

void WaitServing(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                 const std::function<bool()>& pred) {
    const auto waiter = ServingWaiter();
    if (!waiter) {
        cond.wait(lock, pred);
        return;
    }
    if (pred()) return;
    std::mutex& mutex = *lock.mutex();
    // The callback below locks this mutex itself, so keeping it here would deadlock.
    lock.unlock();
    try {
        waiter->ServeUntil([&mutex, &pred] {
            std::lock_guard guard(mutex);
            return pred();
        });
    } catch (...) {
        // The caller gets its lock back held, even when serving throws.
        lock.lock();
        throw;
    }
    lock.lock();
}

void WakeThreadWaiter() {
    std::shared_ptr<const TqvtThreadWaiter> waiter;
    {
        TWaiterSlot& slot = Slot();
        std::lock_guard guard(slot.Lock);
        waiter = slot.Waiter;
    }
    if (waiter && waiter->Wake) waiter->Wake();
}

void JoinServing(std::thread& thread) {
    if (!thread.joinable()) return;
    const auto waiter = ServingWaiter();
    if (!waiter) {
        thread.join();
        return;
    }
    // A thread has no timed join: a helper joins and wakes the waiter.
    std::atomic<bool> finished{false};
    // The helper refers to this call's locals, so both exits below join it first. It sets finished
    // before Wake, so the check that follows sees true.
    std::thread joiner([&thread, &finished, waiter] {
        thread.join();
        finished.store(true);
        if (waiter->Wake) waiter->Wake();
    });
    try {
        waiter->ServeUntil([&finished] { return finished.load(); });
    } catch (...) {
        joiner.join();
        throw;
    }
    joiner.join();
}

}  // namespace qvt
