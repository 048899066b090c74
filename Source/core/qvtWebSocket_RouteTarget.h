// The link between a component and the objects it routes events to
// (subprotocol objects and API objects). Either side may be destroyed first:
// the component holds the objects by raw pointer, each object knows the
// components that refer to it, and whichever dies first unhooks itself from
// the other under one registry lock. An object also waits, when destroyed,
// until no thread is still inside one of its entries.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/qvtWebSocket_Component.h"

namespace qvt {

class TqvtWSComponent;

namespace detail {

/// Guards every component's registry and every object's list of components.
/// Held only for bookkeeping, never while an event handler runs.
[[nodiscard]] std::recursive_mutex& RegistryLock();

/**
 * Base of the objects a `TqvtWSComponent` routes to. The destructor of every
 * derived class calls `BeginDestroy()` first: the object then leaves every
 * component that holds or watches it and waits for the routing threads still
 * inside its entries (serving the main-thread queue meanwhile when it runs in
 * the main thread). Destroying an object from inside its own entry is a
 * programming error; it is detected and aborts the process with a message.
 */
class TRouteTarget : public TqvtWSComponent_Base {
public:
    TRouteTarget() = default;
    ~TRouteTarget() override;

    /// Counts one routing thread inside the object; taken under `RegistryLock()`
    /// while the object is known to be registered.
    class TEntryGuard {
    public:
        TEntryGuard() = default;
        explicit TEntryGuard(TRouteTarget& target);
        ~TEntryGuard();
        TEntryGuard(TEntryGuard&& other) noexcept;
        TEntryGuard& operator=(TEntryGuard&& other) noexcept;
        TEntryGuard(const TEntryGuard&) = delete;
        TEntryGuard& operator=(const TEntryGuard&) = delete;

    private:
        void Release() noexcept;
        TRouteTarget* FTarget = nullptr;
    };

protected:
    void BeginDestroy() override;

    /// A component that this object refers to is being destroyed; called
    /// under `RegistryLock()`. Derived classes clear their reference to it.
    virtual void DoComponentFreed(TqvtWSComponent* /*component*/) {}

    /// Remembers that `component` holds or watches this object, so that
    /// either side can unhook the other when it dies. Under `RegistryLock()`.
    void LinkComponent(TqvtWSComponent* component);

private:
    friend class qvt::TqvtWSComponent;

    void EnterEntry();
    void LeaveEntry() noexcept;
    /// Waits until no other thread is inside an entry of this object.
    void WaitIdle();

    std::vector<TqvtWSComponent*> FComponents;  // under RegistryLock()
    std::mutex FEntryLock;
    std::condition_variable FIdle;
    std::vector<std::thread::id> FEntryThreads;  // one per routing call inside, under FEntryLock
};

}  // namespace detail
}  // namespace qvt
