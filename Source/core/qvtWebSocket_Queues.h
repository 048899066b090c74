// Keyed queues: locked lists of items that carry a text key `ID`, compared
// exactly and case-sensitively. On top of the plain queue sit the server's
// connection registry (buckets by leading GUID characters, each with a small
// cache of recent look-ups) and its channel list (one named queue per
// channel holding the subscribed connections).
//
// Items are shared (`std::shared_ptr`): a reference handed out by a look-up
// stays valid after the lock is released, even when another thread removes
// the item meanwhile. `OwnObjects` is kept as a readable property, but a list
// never frees an item itself; removing an item drops the list's reference,
// and the item goes when its last holder lets go, whatever `OwnObjects` says.
// An item's `ID` (and `Queue`) is set before the item is added to a list.
//
// Lock order: a bucket list's or named-queue list's lock before the lock of
// one of its buckets or queues; within a bucket, its main queue's lock before
// its cache's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/qvtBase_Classes.h"

namespace qvt {

class TqvtWSConnection;
class TqvtWSMessage_Base;

class TqvtQueueItemBase {
public:
    TqvtQueueItemBase() = default;
    TqvtQueueItemBase(const TqvtQueueItemBase&) = delete;
    TqvtQueueItemBase& operator=(const TqvtQueueItemBase&) = delete;
    virtual ~TqvtQueueItemBase() = default;

    [[nodiscard]] const std::string& ID() const { return FID; }
    void SetID(std::string value) { FID = std::move(value); }

private:
    std::string FID;
};

class TqvtQueueNameItemBase : public TqvtQueueItemBase {
public:
    /// Name of the named queue the item belongs to.
    [[nodiscard]] const std::string& Queue() const { return FQueue; }
    void SetQueue(std::string value) { FQueue = std::move(value); }

private:
    std::string FQueue;
};

/// An item that refers to a connection and is keyed by its GUID text.
template <class TItemBase>
class TqvtQueueItemWithConnection : public TItemBase {
public:
    [[nodiscard]] const std::shared_ptr<TqvtWSConnection>& Connection() const {
        return FConnection;
    }
    /// Also sets `ID` to the connection's GUID text; a null connection leaves `ID` as it is.
    void SetConnection(std::shared_ptr<TqvtWSConnection> value);

private:
    std::shared_ptr<TqvtWSConnection> FConnection;
};

/// A connection in the registry, keyed by the connection's GUID text.
class TqvtQueueItemConnection : public TqvtQueueItemWithConnection<TqvtQueueItemBase> {};

/// A connection's subscription: `Queue` is the channel name, `ID` the GUID text.
class TqvtQueueItemChannel : public TqvtQueueItemWithConnection<TqvtQueueNameItemBase> {};

/// Per-connection data of a subprotocol: the item holds the message object.
class TqvtQueueItemProtocolMessage : public TqvtQueueItemBase {
public:
    [[nodiscard]] const std::shared_ptr<TqvtWSMessage_Base>& WSMessage() const {
        return FWSMessage;
    }
    void SetWSMessage(std::shared_ptr<TqvtWSMessage_Base> value) { FWSMessage = std::move(value); }

private:
    std::shared_ptr<TqvtWSMessage_Base> FWSMessage;
};

/**
 * The common base of every keyed list: a `TqvtThreadList` of `T` with
 * `OwnObjects` and a `Count` read under the lock. `Clear` takes the items out
 * under the lock and drops them from the last to the first after releasing
 * it, so that an item's destructor does not run under the list's lock unless
 * the caller holds it. Destroying the list clears it.
 */
template <class T>
class TqvtQueueCommonOf : public TqvtThreadList<T> {
public:
    using typename TqvtThreadList<T>::TItem;
    using typename TqvtThreadList<T>::TItems;

    TqvtQueueCommonOf() = default;
    ~TqvtQueueCommonOf() override { TqvtQueueCommonOf::Clear(); }

    /// See the unit comment: removing never frees an item that is still held elsewhere.
    [[nodiscard]] bool OwnObjects() const { return FOwnObjects.load(); }
    void SetOwnObjects(bool value) { FOwnObjects.store(value); }

    [[nodiscard]] virtual std::size_t Count() const {
        std::lock_guard guard(this->FLock);
        return this->FList.size();
    }

    void Clear() override {
        TItems released;
        {
            std::lock_guard guard(this->FLock);
            released.swap(this->FList);
            this->SyncCount();
        }
        while (!released.empty())
            released.pop_back();
    }

protected:
    std::atomic<bool> FOwnObjects{false};
};

using TqvtQueueCommon = TqvtQueueCommonOf<TqvtQueueItemBase>;

/// Keyed access; every operation holds the lock for its own duration.
class TqvtQueueBase : public TqvtQueueCommon {
public:
    /// Appends without a key check, so two items may share an `ID`; the same
    /// item object is not added twice (`Duplicates`), and a null item is ignored.
    virtual void AddItem(TItem item);
    /// Removes the first item (front to back) whose `ID` equals `aID`; false when none.
    bool DeleteItem(const std::string& aID);
    /// Removes the item at `index`; false when `index` is not below `Count`.
    bool DeleteItem(std::size_t index);
    /// The first item whose `ID` equals `aID`, or null.
    [[nodiscard]] TItem GetItem(const std::string& aID) const;
    /// The item at `index`, or null when `index` is not below `Count`.
    [[nodiscard]] TItem GetItem(std::size_t index) const { return GetItemByIndex(index); }
    [[nodiscard]] virtual TItem GetItemByIndex(std::size_t index) const;
};

class TqvtQueue : public TqvtQueueBase {};

/// A queue that forgets its oldest item when a new one would exceed `MaxItems`.
class TqvtFIFOQueue : public TqvtQueueBase {
public:
    /// 0 or less: unbounded.
    [[nodiscard]] std::int32_t MaxItems() const { return FMaxItems.load(); }
    void SetMaxItems(std::int32_t value) { FMaxItems.store(value); }

    /// When full, first removes the item at position 0, then appends.
    void AddItem(TItem item) override;

private:
    std::atomic<std::int32_t> FMaxItems{0};
};

class TqvtQueueNameBase : public TqvtQueueBase {
public:
    [[nodiscard]] std::string QueueName() const;
    void SetQueueName(std::string value);

private:
    // A lock of its own, so that a search of the queue's list by name never
    // waits for work inside one of the queues.
    mutable std::mutex FNameLock;
    std::string FQueueName;
};

/**
 * One bucket of the connection registry: a main queue and a cache of the
 * last `CacheSize` items found in it. The cache only refers to items of the
 * main queue; a look-up that misses the cache remembers its hit there. A
 * look-up racing an `AddItem` may miss the new item and find it next time;
 * a look-up racing a `DeleteItem` never leaves the deleted item in the cache.
 */
class TqvtCacheQueue {
public:
    using TItem = TqvtQueue::TItem;

    TqvtCacheQueue() = default;
    TqvtCacheQueue(const TqvtCacheQueue&) = delete;
    TqvtCacheQueue& operator=(const TqvtCacheQueue&) = delete;
    virtual ~TqvtCacheQueue() { TqvtCacheQueue::Clear(); }

    [[nodiscard]] std::string QueueName() const;
    void SetQueueName(std::string value);
    /// The cache's `MaxItems`; 0 or less: no cache, every look-up searches the main queue.
    [[nodiscard]] std::int32_t CacheSize() const { return FCache.MaxItems(); }
    void SetCacheSize(std::int32_t value) { FCache.SetMaxItems(value); }
    [[nodiscard]] bool OwnObjects() const { return FQueue.OwnObjects(); }
    void SetOwnObjects(bool value) { FQueue.SetOwnObjects(value); }
    [[nodiscard]] std::size_t Count() const { return FQueue.Count(); }

    /// Appends to the main queue only.
    virtual void AddItem(TItem item) { FQueue.AddItem(std::move(item)); }
    [[nodiscard]] TItem GetItem(const std::string& aID);
    /// Removes the item from the cache and from the main queue; the result is the main queue's.
    bool DeleteItem(const std::string& aID);
    [[nodiscard]] virtual TItem GetItemByIndex(std::size_t index) const {
        return FQueue.GetItemByIndex(index);
    }
    /// Empties the cache, then the main queue.
    void Clear();

    /// The look-up cache, for inspection; it is changed only through the bucket.
    [[nodiscard]] const TqvtFIFOQueue& Cache() const { return FCache; }

private:
    mutable std::mutex FNameLock;  // see TqvtQueueNameBase
    std::string FQueueName;
    TqvtQueue FQueue;
    TqvtFIFOQueue FCache;
};

/**
 * Buckets of a registry, keyed by the first `GroupLevel` characters of an
 * item's `ID` (the whole ID when shorter; an empty key for a `GroupLevel` of
 * 0 or less). Every keyed operation creates the bucket of its key when it is
 * missing. Set `CacheSize` and `GroupLevel` before the first item is added:
 * a later `CacheSize` applies to new buckets only, and a later `GroupLevel`
 * sends keys of stored items to other buckets.
 */
class TqvtCacheQueueListBase : public TqvtQueueCommonOf<TqvtCacheQueue> {
public:
    using TQueueItem = TqvtQueue::TItem;

    TqvtCacheQueueListBase() { FOwnObjects.store(true); }

    [[nodiscard]] std::int32_t CacheSize() const { return FCacheSize.load(); }
    void SetCacheSize(std::int32_t value) { FCacheSize.store(value); }
    [[nodiscard]] std::int32_t GroupLevel() const { return FGroupLevel.load(); }
    void SetGroupLevel(std::int32_t value) { FGroupLevel.store(value); }

    /// A null item is ignored.
    virtual void AddItem(TQueueItem item);
    [[nodiscard]] TQueueItem GetItem(const std::string& aID);
    bool DeleteItem(const std::string& aID);
    /// The number of items in all buckets.
    [[nodiscard]] std::size_t Count() const override;

protected:
    [[nodiscard]] std::string BucketKey(const std::string& aID) const;
    /// The first bucket named `aKey`, created and appended in the same hold of the lock.
    [[nodiscard]] std::shared_ptr<TqvtCacheQueue> GetBucket(const std::string& aKey);

private:
    std::atomic<std::int32_t> FCacheSize{0};
    std::atomic<std::int32_t> FGroupLevel{1};
};

/// The registry as a component: one `TqvtCacheQueueListBase`, owned.
class TqvtCacheQueueList {
public:
    using TQueueItem = TqvtQueue::TItem;

    TqvtCacheQueueList() = default;
    TqvtCacheQueueList(const TqvtCacheQueueList&) = delete;
    TqvtCacheQueueList& operator=(const TqvtCacheQueueList&) = delete;
    virtual ~TqvtCacheQueueList() = default;

    [[nodiscard]] std::int32_t CacheSize() const { return FList.CacheSize(); }
    void SetCacheSize(std::int32_t value) { FList.SetCacheSize(value); }
    [[nodiscard]] std::int32_t GroupLevel() const { return FList.GroupLevel(); }
    void SetGroupLevel(std::int32_t value) { FList.SetGroupLevel(value); }

    [[nodiscard]] virtual std::size_t Count() const { return FList.Count(); }
    virtual void AddItem(TQueueItem item) { FList.AddItem(std::move(item)); }
    virtual bool DeleteItem(const std::string& aID) { return FList.DeleteItem(aID); }
    [[nodiscard]] TQueueItem GetItem(const std::string& aID) { return FList.GetItem(aID); }

private:
    TqvtCacheQueueListBase FList;
};

/// The server's connection registry: `TqvtQueueItemConnection` items keyed by GUID text.
class TqvtCacheQueueListConnections : public TqvtCacheQueueList {
public:
    /// The connection registered under `aGuid`, or null.
    [[nodiscard]] std::shared_ptr<TqvtWSConnection> GetConnection(const std::string& aGuid);
};

/**
 * Named queues, one per name, each holding items whose `Queue` is that name.
 * A name never gets two queues. A queue that this list's removals leave
 * empty leaves the list: names are the clients' choice, and queues kept
 * for every name ever used would grow without end. Its place in the list
 * is left empty (null) until enough places are empty that the list closes
 * up; walkers of the list skip empty places.
 *
 * Besides the list (in creation order) the names and the item IDs are
 * indexed, so that finding a queue, adding, removing and listing one ID's
 * items cost no walk over every queue: a connection holding thousands of
 * channels subscribes, leaves and disconnects in time that grows with its
 * own channels only. Items go in and out through this list's operations;
 * an item put straight into one of its queues is not indexed.
 */
class TqvtQueueNameListBase : public TqvtQueueCommonOf<TqvtQueueNameBase> {
public:
    using TQueueItem = TqvtQueue::TItem;

    TqvtQueueNameListBase() { FOwnObjects.store(true); }

    /// Empties the indexes, then the list.
    void Clear() override;

    /// The first queue of that name, created (empty) when missing; never null.
    [[nodiscard]] std::shared_ptr<TqvtQueueNameBase> GetQueueByName(const std::string& aQueueName);
    /**
     * Adds the item to the queue named by its `Queue` (created when missing).
     * False, and the item is not taken, when that queue already holds an item
     * with the same `ID` or the item is null.
     */
    virtual bool AddItem(std::shared_ptr<TqvtQueueNameItemBase> item);
    /// Removes the item with that `ID` from every queue, from the last queue
    /// to the first; the queues it leaves empty go.
    void DeleteItem(const std::string& aID);
    /// Removes the item with that `ID` from the named queue (searched from the
    /// last queue to the first), which goes when left empty; true when the
    /// queue exists, whether or not it held the item.
    bool DeleteItem(const std::string& aQueueName, const std::string& aID);
    /**
     * The queue names from the last to the first, comma-delimited. A name that
     * contains a comma, a double quote, a blank or a control character is
     * enclosed in double quotes with inner quotes doubled; a list whose only
     * queue has an empty name gives `""`; an empty list gives an empty text.
     */
    [[nodiscard]] std::string GetQueuesDelimitedText() const;
    /// The number of items in all queues.
    [[nodiscard]] std::size_t Count() const override;
    /// The number of queues holding an item with that `ID`.
    [[nodiscard]] std::size_t CountOf(const std::string& aID) const;
    /// Whether the queue named `aQueueName` holds an item with that `ID`.
    [[nodiscard]] bool Holds(const std::string& aQueueName, const std::string& aID) const;

protected:
    /// Calls `aVisit` with each queue holding an item `aID`, from the last
    /// queue to the first, under the list's lock.
    template <class TVisit>
    void ForEachQueueOf(const std::string& aID, TVisit&& aVisit) const {
        std::lock_guard guard(FLock);
        const auto held = FByID.find(aID);
        if (held == FByID.end()) return;
        for (auto it = held->second.rbegin(); it != held->second.rend(); ++it)
            aVisit(*it->second);
    }

    /// The queue of that name, or null; creates none.
    [[nodiscard]] std::shared_ptr<TqvtQueueNameBase> FindQueue(const std::string& aQueueName) const;

private:
    struct TNamedQueue {
        std::uint64_t Order = 0;  // creation order, never reused
        std::size_t Slot = 0;     // place in the list
        std::shared_ptr<TqvtQueueNameBase> Queue;
    };
    using TQueuesOfID = std::map<std::uint64_t, std::shared_ptr<TqvtQueueNameBase>>;

    /// The queue of that name, made and appended when missing; caller holds the lock.
    const TNamedQueue& QueueLocked(const std::string& aQueueName);
    /// Takes the queue out of the list when it holds no item; caller holds the lock.
    void DropWhenEmptyLocked(const std::string& aQueueName);
    /// Closes up the list's empty places once they are many; caller holds the lock.
    void CompactLocked();

    std::unordered_map<std::string, TNamedQueue> FByName;  // under FLock
    std::unordered_map<std::string, TQueuesOfID> FByID;    // under FLock: by queue order
    std::uint64_t FNextOrder = 0;                          // under FLock
    std::size_t FEmptySlots = 0;                           // under FLock
};

/// The server's channel list: one queue per channel of `TqvtQueueItemChannel` items.
class TqvtQueueListChannels : public TqvtQueueNameListBase {
public:
    /// Appends to `aList` the subscription items of the connection `aID`,
    /// visiting the channels from the last to the first; each item's `Queue`
    /// is a channel name.
    void GetChannels(const std::string& aID,
                     std::vector<std::shared_ptr<TqvtQueueItemChannel>>& aList);
    /// Appends to `aList` the connections subscribed to `aChannel`, from the
    /// last subscriber to the first; a channel nobody holds gives none.
    void GetConnections(const std::string& aChannel,
                        std::vector<std::shared_ptr<TqvtWSConnection>>& aList);
};

}  // namespace qvt
