#include "core/qvtWebSocket_RouteTarget.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/qvtWebSocket_Helpers.h"
#include "core/qvtWebSocket_WSComponent.h"

namespace qvt::detail {

namespace {

[[noreturn]] void AbortDestroyedInOwnEntry() {
    std::fputs(
        "A subprotocol or API object was destroyed from inside one of its own event entries; "
        "destroy it after the entry has returned\n",
        stderr);
    std::abort();
}

}  // namespace

std::recursive_mutex& RegistryLock() {
    static std::recursive_mutex lock;
    return lock;
}

TRouteTarget::~TRouteTarget() {
    BeginDestroy();
}

void TRouteTarget::BeginDestroy() {
    TqvtWSComponent_Base::BeginDestroy();
    {
        std::lock_guard guard(RegistryLock());
        for (TqvtWSComponent* component : FComponents) {
            component->DoTargetFreed(this);
        }
        FComponents.clear();
    }
    // No component can hand this object a new event now; wait for those
    // already inside.
    WaitIdle();
}

void TRouteTarget::LinkComponent(TqvtWSComponent* component) {
    std::lock_guard guard(RegistryLock());
    if (component == nullptr ||
        std::find(FComponents.begin(), FComponents.end(), component) != FComponents.end()) {
        return;
    }
    FComponents.push_back(component);
    component->DoLinkTarget(this);
}

void TRouteTarget::EnterEntry() {
    std::lock_guard guard(FEntryLock);
    FEntryThreads.push_back(std::this_thread::get_id());
}

void TRouteTarget::LeaveEntry() noexcept {
    // Notified under the lock: the waiter may destroy the object (and the
    // condition variable) as soon as it sees no thread inside.
    std::lock_guard guard(FEntryLock);
    const auto at =
        std::find(FEntryThreads.begin(), FEntryThreads.end(), std::this_thread::get_id());
    if (at != FEntryThreads.end()) {
        FEntryThreads.erase(at);
    }
    FIdle.notify_all();
}

void TRouteTarget::WaitIdle() {
    std::unique_lock lock(FEntryLock);
    if (std::find(FEntryThreads.begin(), FEntryThreads.end(), std::this_thread::get_id()) !=
        FEntryThreads.end()) {
        AbortDestroyedInOwnEntry();
    }
    if (!IsMainThread()) {
        FIdle.wait(lock, [this] { return FEntryThreads.empty(); });
        return;
    }
    // A thread inside an entry may be waiting for the main thread (a
    // synchronized delivery): keep serving the queue until it has left.
    while (!FEntryThreads.empty()) {
        lock.unlock();
        try {
            static_cast<void>(CheckSynchronize(std::chrono::milliseconds(1)));
        } catch (...) {
            // Someone else's queued method failed; a destructor cannot report it.
        }
        lock.lock();
    }
}

TRouteTarget::TEntryGuard::TEntryGuard(TRouteTarget& target) : FTarget(&target) {
    target.EnterEntry();
}

TRouteTarget::TEntryGuard::~TEntryGuard() {
    Release();
}

TRouteTarget::TEntryGuard::TEntryGuard(TEntryGuard&& other) noexcept : FTarget(other.FTarget) {
    other.FTarget = nullptr;
}

TRouteTarget::TEntryGuard& TRouteTarget::TEntryGuard::operator=(TEntryGuard&& other) noexcept {
    if (this != &other) {
        Release();
        FTarget = other.FTarget;
        other.FTarget = nullptr;
    }
    return *this;
}

void TRouteTarget::TEntryGuard::Release() noexcept {
    if (FTarget != nullptr) {
        FTarget->LeaveEntry();
        FTarget = nullptr;
    }
}

}  // namespace qvt::detail
