/*
 * Implements the item queues: lists searched by ID, a FIFO with an optional limit, a queue with a
 * cache in front, buckets of such queues chosen by the start of an ID, and named queues that also
 * serve as channels. The named list keeps three structures in step under one lock: FList holds the
 * queues in order of creation, FByName finds a queue with its slot and order number, and FByID
 * tells which queues hold an ID. Its methods ending in Locked expect the caller to hold that lock.
 */
#include "core/qvtWebSocket_Queues.h"

#include <algorithm>

#include "core/qvtWebSocket_Connection.h"

namespace qvt {

namespace {

bool HasID(const std::shared_ptr<TqvtQueueItemBase>& item, const std::string& aID) {
    return item && item->ID() == aID;
}

// Delimited-text quoting: a name needs quotes when it holds the delimiter,
// the quote character, a blank or a control character (anything up to ' ').
bool NeedsQuotes(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass as control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || c == ',' || c == '"';
    });
}

// Doubles each inner quote: a"b becomes "a""b".
void AppendQuoted(std::string& out, const std::string& name) {
    out += '"';
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

template <class TItemBase>
void TqvtQueueItemWithConnection<TItemBase>::SetConnection(
    std::shared_ptr<TqvtWSConnection> value) {
    if (value) this->SetID(value->Guid());
    FConnection = std::move(value);
}

// The member template is defined in this unit, so other units can link only against the two forms
// instantiated here.
template class TqvtQueueItemWithConnection<TqvtQueueItemBase>;
template class TqvtQueueItemWithConnection<TqvtQueueNameItemBase>;

// ---------------------------------------------------------------------------

void TqvtQueueBase::AddItem(TItem item) {
    if (item) Add(item);
}

bool TqvtQueueBase::DeleteItem(const std::string& aID) {
    TItem removed;  // dropped after the lock is released
    std::lock_guard guard(FLock);
    auto it = std::find_if(FList.begin(), FList.end(),
                           [&aID](const TItem& entry) { return HasID(entry, aID); });
    if (it == FList.end()) return false;
    removed = std::move(*it);
    FList.erase(it);
    SyncCount();
    return true;
}

bool TqvtQueueBase::DeleteItem(std::size_t index) {
    // Declared before the guard and so destroyed after it: the item's destructor does not run
    // under this hold of the lock.
    TItem removed;
    std::lock_guard guard(FLock);
    if (index >= FList.size()) return false;
    const auto position = FList.begin() + static_cast<std::ptrdiff_t>(index);
    removed = std::move(*position);
    FList.erase(position);
    SyncCount();
    return true;
}

TqvtQueueBase::TItem TqvtQueueBase::GetItem(const std::string& aID) const {
    std::lock_guard guard(FLock);
    auto it = std::find_if(FList.begin(), FList.end(),
                           [&aID](const TItem& entry) { return HasID(entry, aID); });
    return it == FList.end() ? nullptr : *it;
}

TqvtQueueBase::TItem TqvtQueueBase::GetItemByIndex(std::size_t index) const {
    std::lock_guard guard(FLock);
    return index < FList.size() ? FList[index] : nullptr;
}

void TqvtFIFOQueue::AddItem(TItem item) {
    if (!item) return;
    TItem evicted;
    std::lock_guard guard(FLock);
    // Zero or less means no limit. With a limit of 3 and 3 items held, the front one goes first to
    // make room for the new one.
    const std::int32_t maxItems = FMaxItems.load();
    if (maxItems > 0 && !FList.empty() && FList.size() >= static_cast<std::size_t>(maxItems)) {
        evicted = std::move(FList.front());
        FList.erase(FList.begin());
        SyncCount();
    }
    Add(item);
}

std::string TqvtQueueNameBase::QueueName() const {
    std::lock_guard guard(FNameLock);
    return FQueueName;
}

void TqvtQueueNameBase::SetQueueName(std::string value) {
    std::lock_guard guard(FNameLock);
    FQueueName = std::move(value);
}

// ---------------------------------------------------------------------------

std::string TqvtCacheQueue::QueueName() const {
    std::lock_guard guard(FNameLock);
    return FQueueName;
}

void TqvtCacheQueue::SetQueueName(std::string value) {
    std::lock_guard guard(FNameLock);
    FQueueName = std::move(value);
}

TqvtCacheQueue::TItem TqvtCacheQueue::GetItem(const std::string& aID) {
    // Without a cache the queue answers directly. With one, a hit returns without asking the
    // queue, and a miss is looked up below under the queue's lock.
    if (FCache.MaxItems() <= 0) return FQueue.GetItem(aID);
    if (auto hit = FCache.GetItem(aID)) return hit;
    // Held across search and caching, so that a DeleteItem (which takes this
    // lock too) cannot remove the item between the two and leave it cached.
    std::lock_guard guard(FQueue.Lock());
    auto found = FQueue.GetItem(aID);
    // Another look-up may have cached it since our miss; a single reference
    // per item keeps DeleteItem's one removal from the cache complete.
    if (found && !FCache.GetItem(aID)) FCache.AddItem(found);
    return found;
}

bool TqvtCacheQueue::DeleteItem(const std::string& aID) {
    std::lock_guard guard(FQueue.Lock());
    // Also when the cache is now switched off: it may still hold references
    // from before, which a later CacheSize would bring back to life.
    FCache.DeleteItem(aID);
    return FQueue.DeleteItem(aID);
}

void TqvtCacheQueue::Clear() {
    // Held over both calls, or a GetItem in between could put an item from the queue back into the
    // cleared cache.
    std::lock_guard guard(FQueue.Lock());
    FCache.Clear();
    FQueue.Clear();
}

// ---------------------------------------------------------------------------

std::string TqvtCacheQueueListBase::BucketKey(const std::string& aID) const {
    // With level 2 the ID "A1B2" goes to bucket "A1"; an ID shorter than the level is its own key,
    // and level 0 puts all IDs in one bucket. The level is read at each call, so after a change
    // from 1 to 2 that ID would be sought in "A1" while it still lies in "A".
    const std::int32_t level = FGroupLevel.load();
    if (level <= 0) return {};
    return aID.substr(0, static_cast<std::size_t>(level));
}

// Search and creation share one hold of the lock, so two threads cannot make two buckets for one
// key. The result is never null, which is why the callers use it unchecked.
std::shared_ptr<TqvtCacheQueue> TqvtCacheQueueListBase::GetBucket(const std::string& aKey) {
    std::lock_guard guard(FLock);
    for (const auto& bucket : FList) {
        if (bucket && bucket->QueueName() == aKey) return bucket;
    }
    auto bucket = std::make_shared<TqvtCacheQueue>();
    bucket->SetCacheSize(FCacheSize.load());
    bucket->SetQueueName(aKey);
    bucket->SetOwnObjects(true);
    FList.push_back(bucket);
    SyncCount();
    return bucket;
}

void TqvtCacheQueueListBase::AddItem(TQueueItem item) {
    if (!item) return;
    const std::string key = BucketKey(item->ID());
    GetBucket(key)->AddItem(std::move(item));
}

TqvtCacheQueueListBase::TQueueItem TqvtCacheQueueListBase::GetItem(const std::string& aID) {
    return GetBucket(BucketKey(aID))->GetItem(aID);
}

bool TqvtCacheQueueListBase::DeleteItem(const std::string& aID) {
    return GetBucket(BucketKey(aID))->DeleteItem(aID);
}

std::size_t TqvtCacheQueueListBase::Count() const {
    std::lock_guard guard(FLock);
    std::size_t total = 0;
    for (const auto& bucket : FList) {
        if (bucket) total += bucket->Count();
    }
    return total;
}

std::shared_ptr<TqvtWSConnection> TqvtCacheQueueListConnections::GetConnection(
    const std::string& aGuid) {
    const auto item = std::dynamic_pointer_cast<TqvtQueueItemConnection>(GetItem(aGuid));
    return item ? item->Connection() : nullptr;
}

// ---------------------------------------------------------------------------

void TqvtQueueNameListBase::Clear() {
    {
        std::lock_guard guard(FLock);
        FByName.clear();
        FByID.clear();
        FEmptySlots = 0;
    }
    TqvtQueueCommonOf<TqvtQueueNameBase>::Clear();
}

const TqvtQueueNameListBase::TNamedQueue& TqvtQueueNameListBase::QueueLocked(
    const std::string& aQueueName) {
    const auto found = FByName.find(aQueueName);
    if (found != FByName.end()) return found->second;
    auto queue = std::make_shared<TqvtQueueNameBase>();
    queue->SetQueueName(aQueueName);
    queue->SetOwnObjects(true);
    // Taken before push_back, when the size is the index the new queue will get.
    const std::size_t slot = FList.size();
    FList.push_back(queue);
    SyncCount();
    return FByName.emplace(aQueueName, TNamedQueue{FNextOrder++, slot, std::move(queue)})
        .first->second;
}

void TqvtQueueNameListBase::DropWhenEmptyLocked(const std::string& aQueueName) {
    const auto named = FByName.find(aQueueName);
    if (named == FByName.end() || named->second.Queue->Count() != 0) return;
    // The place is emptied, not erased, since erasing would shift the later queues and make their
    // stored Slot wrong.
    FList[named->second.Slot].reset();
    FByName.erase(named);
    ++FEmptySlots;
    CompactLocked();
}

void TqvtQueueNameListBase::CompactLocked() {
    // Closing up costs a walk over the list, so it waits until half of it
    // is empty places: each removal pays for it a bounded share.
    constexpr std::size_t MinEmptySlots = 64;
    // Closing up needs both conditions: 64 empty of 100 places is enough (128 >= 100), while 64 of
    // 200 waits until 100 are empty.
    if (FEmptySlots < MinEmptySlots || FEmptySlots * 2 < FList.size()) return;
    TItems kept;
    kept.reserve(FList.size() - FEmptySlots);
    for (auto& queue : FList) {
        if (!queue) continue;
        // kept.size() is the new index only before the push_back. at() throws for an unknown name,
        // so each queue left in the list needs its entry in FByName, and a queue must keep the
        // name it was made with.
        FByName.at(queue->QueueName()).Slot = kept.size();
        kept.push_back(std::move(queue));
    }
    FList.swap(kept);
    FEmptySlots = 0;
    SyncCount();
    // Neither the list nor the indexes give back their room by themselves.
    FByName.rehash(0);
    FByID.rehash(0);
}

std::shared_ptr<TqvtQueueNameBase> TqvtQueueNameListBase::GetQueueByName(
    const std::string& aQueueName) {
    std::lock_guard guard(FLock);
    return QueueLocked(aQueueName).Queue;
}

std::shared_ptr<TqvtQueueNameBase> TqvtQueueNameListBase::FindQueue(
    const std::string& aQueueName) const {
    std::lock_guard guard(FLock);
    const auto found = FByName.find(aQueueName);
    return found == FByName.end() ? nullptr : found->second.Queue;
}

bool TqvtQueueNameListBase::AddItem(std::shared_ptr<TqvtQueueNameItemBase> item) {
    if (!item) return false;
    // Test and append in one hold of the list's lock, so that two threads
    // cannot both add the same ID.
    std::lock_guard guard(FLock);
    const TNamedQueue& named = QueueLocked(item->Queue());
    // The index files the item under the ID it has now, so the ID must not change while the item
    // is in the list. A queue just made by QueueLocked has a new order number and cannot be
    // refused below, so a refusal leaves no empty queue behind.
    TQueuesOfID& held = FByID[item->ID()];
    if (held.contains(named.Order)) return false;
    held.emplace(named.Order, named.Queue);
    named.Queue->AddItem(std::move(item));
    return true;
}

void TqvtQueueNameListBase::DeleteItem(const std::string& aID) {
    std::vector<std::shared_ptr<TqvtQueueNameBase>> emptied;  // freed after the lock
    std::lock_guard guard(FLock);
    const auto held = FByID.find(aID);
    if (held == FByID.end()) return;
    for (auto it = held->second.rbegin(); it != held->second.rend(); ++it) {
        it->second->DeleteItem(aID);
        emptied.push_back(it->second);
    }
    // Must come before the dropping: CompactLocked may rehash FByID, which would leave the
    // iterator held invalid.
    FByID.erase(held);
    for (const auto& queue : emptied)
        DropWhenEmptyLocked(queue->QueueName());
}

bool TqvtQueueNameListBase::DeleteItem(const std::string& aQueueName, const std::string& aID) {
    std::shared_ptr<TqvtQueueNameBase> queue;  // freed after the lock
    std::lock_guard guard(FLock);
    const auto named = FByName.find(aQueueName);
    if (named == FByName.end()) return false;
    queue = named->second.Queue;
    queue->DeleteItem(aID);
    const auto held = FByID.find(aID);
    if (held != FByID.end()) {
        held->second.erase(named->second.Order);
        // Without this, an ID removed from its last queue would stay in the index with an empty
        // set.
        if (held->second.empty()) FByID.erase(held);
    }
    // Comes last, because it may erase the entry that named points to and rehash FByID.
    DropWhenEmptyLocked(aQueueName);
    // Tells that the queue existed, whether or not it held the ID.
    return true;
}

std::size_t TqvtQueueNameListBase::CountOf(const std::string& aID) const {
    std::lock_guard guard(FLock);
    const auto held = FByID.find(aID);
    return held == FByID.end() ? 0 : held->second.size();
}

bool TqvtQueueNameListBase::Holds(const std::string& aQueueName, const std::string& aID) const {
    std::lock_guard guard(FLock);
    const auto named = FByName.find(aQueueName);
    if (named == FByName.end()) return false;
    const auto held = FByID.find(aID);
    return held != FByID.end() && held->second.contains(named->second.Order);
}

std::string TqvtQueueNameListBase::GetQueuesDelimitedText() const {
    std::lock_guard guard(FLock);
    // A lone queue with an empty name would otherwise give the same empty text as no queues at
    // all.
    if (FByName.size() == 1 && FByName.begin()->first.empty()) return "\"\"";
    std::string text;
    // A flag and not text.empty(): when the first name written is empty, the text is still empty
    // although a comma is due before the next.
    bool first = true;
    // Walks from the newest queue back: after adding a and then b c the text is "b c",a.
    for (auto it = FList.rbegin(); it != FList.rend(); ++it) {
        if (!*it) continue;
        if (!first) text += ',';
        first = false;
        const std::string name = (*it)->QueueName();
        if (NeedsQuotes(name)) {
            AppendQuoted(text, name);
        } else {
            text += name;
        }
    }
    return text;
}

std::size_t TqvtQueueNameListBase::Count() const {
    std::lock_guard guard(FLock);
    std::size_t total = 0;
    for (const auto& queue : FList) {
        if (queue) total += queue->Count();
    }
    return total;
}

// ---------------------------------------------------------------------------

void TqvtQueueListChannels::GetChannels(const std::string& aID,
                                        std::vector<std::shared_ptr<TqvtQueueItemChannel>>& aList) {
    ForEachQueueOf(aID, [&](const TqvtQueueNameBase& queue) {
        if (auto item = std::dynamic_pointer_cast<TqvtQueueItemChannel>(queue.GetItem(aID))) {
            aList.push_back(std::move(item));
        }
    });
}

void TqvtQueueListChannels::GetConnections(const std::string& aChannel,
                                           std::vector<std::shared_ptr<TqvtWSConnection>>& aList) {
    // FindQueue makes no queue for an unknown channel, and the shared pointer keeps this one alive
    // if it is dropped from the list during the walk.
    const auto queue = FindQueue(aChannel);
    if (!queue) return;
    TqvtQueueNameBase::TLocked items(*queue);
    for (auto it = items->rbegin(); it != items->rend(); ++it) {
        const auto* channel = dynamic_cast<const TqvtQueueItemChannel*>(it->get());
        // Appends to what aList already holds; items of another class or without a connection are
        // passed over.
        if (channel && channel->Connection()) aList.push_back(channel->Connection());
    }
}

}  // namespace qvt
