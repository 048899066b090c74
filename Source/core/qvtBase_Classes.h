// The lock and the locked list that every shared structure of the library is
// built from. Both are safe to use from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_Types.h"

namespace qvt {

/// Re-entrant lock: the holder may acquire it again and releases it as often.
/// Also a BasicLockable, so `std::lock_guard` and `std::unique_lock` work.
class TqvtCriticalSection {
public:
    void Acquire() { FMutex.lock(); }
    void Release() { FMutex.unlock(); }
    /// Enters without blocking when the section is free or held by the caller.
    [[nodiscard]] bool TryAcquire() { return FMutex.try_lock(); }

    void lock() { Acquire(); }
    void unlock() { Release(); }
    [[nodiscard]] bool try_lock() { return TryAcquire(); }

private:
    std::recursive_mutex FMutex;
};

/**
 * A list of shared item references with its own lock. Every operation takes
 * the lock for its own duration; a caller that needs several steps to be
 * atomic uses `LockList`/`UnlockList` (or `TLocked`). The lock is re-entrant,
 * so code holding `LockList` may call the list's own operations.
 */
template <class T>
class TqvtThreadList {
public:
    using TItem = std::shared_ptr<T>;
    using TItems = std::vector<TItem>;

    TqvtThreadList() = default;
    TqvtThreadList(const TqvtThreadList&) = delete;
    TqvtThreadList& operator=(const TqvtThreadList&) = delete;
    virtual ~TqvtThreadList() = default;

    TDuplicates Duplicates = dupIgnore;

    /// Always `tdlOnlyThread`; the setter accepts any value and keeps that.
    [[nodiscard]] TqvtThreadListType ListType() const { return tdlOnlyThread; }
    void SetListType(TqvtThreadListType) {}

    /// A hint read without the lock; repeat the test under the lock.
    [[nodiscard]] bool IsEmpty() const { return FCount.load(std::memory_order_relaxed) == 0; }

    /// Appends unless the item is present and `Duplicates` says otherwise;
    /// under `dupError` a duplicate raises `EListError`.
    void Add(const TItem& item) {
        std::lock_guard guard(FLock);
        if (Duplicates != dupAccept && std::find(FList.begin(), FList.end(), item) != FList.end()) {
            if (Duplicates == dupError) {
                // The address in upper-case hexadecimal, without a "0x" prefix.
                char address[2 * sizeof(std::uintptr_t) + 1];
                std::snprintf(address, sizeof address, "%" PRIXPTR,
                              reinterpret_cast<std::uintptr_t>(item.get()));
                throw EListError(ReplaceAllText(MsgListDuplicates, "%x", address));
            }
            return;
        }
        FList.push_back(item);
        SyncCount();
    }
    void AddKey(const TItem& item, const std::string& /*key*/) { Add(item); }

    /// Removes the entry at `index`; outside the list raises `EListError`.
    void Delete(std::size_t index) {
        std::lock_guard guard(FLock);
        if (index >= FList.size()) {
            throw EListError(detail::FormatText(MsgListIndexOutOfBounds, static_cast<int>(index)));
        }
        FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(index));
        SyncCount();
    }
    void DeleteKey(std::size_t index, const std::string& /*key*/) { Delete(index); }

    /// Removes the first entry that is `item`; an absent item is no error.
    void Remove(const T* item) {
        std::lock_guard guard(FLock);
        auto it = std::find_if(FList.begin(), FList.end(),
                               [item](const TItem& entry) { return entry.get() == item; });
        if (it != FList.end()) {
            FList.erase(it);
            SyncCount();
        }
    }

    [[nodiscard]] TItem GetValue(const std::string& /*key*/) const { return nullptr; }

    virtual void Clear() {
        std::lock_guard guard(FLock);
        FList.clear();
        SyncCount();
    }

    /// Takes the lock and hands out the items; pair with `UnlockList`.
    TItems& LockList() {
        FLock.Acquire();
        return FList;
    }
    void UnlockList() {
        SyncCount();
        FLock.Release();
    }

    /// Scoped `LockList`/`UnlockList`.
    class TLocked {
    public:
        explicit TLocked(TqvtThreadList& list) : FOwner(list), FItems(list.LockList()) {}
        ~TLocked() { FOwner.UnlockList(); }
        TLocked(const TLocked&) = delete;
        TLocked& operator=(const TLocked&) = delete;
        TItems& operator*() { return FItems; }
        TItems* operator->() { return &FItems; }

    private:
        TqvtThreadList& FOwner;
        TItems& FItems;
    };

    [[nodiscard]] TqvtCriticalSection& Lock() const { return FLock; }

protected:
    /// Call with the lock held after changing `FList` directly.
    void SyncCount() { FCount.store(FList.size(), std::memory_order_relaxed); }

    mutable TqvtCriticalSection FLock;
    TItems FList;
    std::atomic<std::size_t> FCount{0};
};

}  // namespace qvt
