// The lists and settings of the qvt server protocol: the methods that need
// authentication, transactions, queued messages, the level-2 store and the
// pending calls.
#include <algorithm>
#include <utility>

#include "protocols/qvtWebSocket_Protocol_qvt_Server.h"

namespace qvt {

namespace {

/// "GUID_" begins the ids of a connection's transactions.
bool IsTransactionOf(const std::string& aID, const std::string& aGuid) {
    // The size test comes first so that the index of the underscore stays inside the id. With the
    // GUID "ab", "ab_7" matches, "abc_7" fails because its third character is "c", and "ab" alone
    // is too short.
    return aID.size() > aGuid.size() && aID.compare(0, aGuid.size(), aGuid) == 0 &&
           aID[aGuid.size()] == '_';
}

}  // namespace

// --- TqvtWSAuthentication_Methods ----------------------------------------------

TqvtWSAuthentication_Methods::TqvtWSAuthentication_Methods(
    const TqvtWSAuthentication_Methods& other)
    : FMethods(other.Methods()), FEnabled(other.Enabled()) {}

TqvtWSAuthentication_Methods& TqvtWSAuthentication_Methods::operator=(
    const TqvtWSAuthentication_Methods& other) {
    if (this != &other) {
        // Methods() copies under the other object's lock and releases it before SetMethods takes
        // this one's. The two locks are never held together, so two threads assigning a pair of
        // objects to each other cannot deadlock.
        SetMethods(other.Methods());
        SetEnabled(other.Enabled());
    }
    return *this;
}

// Returns a copy, since a reference would be read after the guard is gone while SetMethods may be
// replacing the vector.
std::vector<std::string> TqvtWSAuthentication_Methods::Methods() const {
    std::lock_guard guard(FLock);
    return FMethods;
}

void TqvtWSAuthentication_Methods::SetMethods(std::vector<std::string> value) {
    std::lock_guard guard(FLock);
    FMethods = std::move(value);
}

// --- Lists ------------------------------------------------------------------------

std::shared_ptr<TqvtWSTransaction> TqvtWSTransactions::Add(const std::string& aID) {
    // Built before the list is locked, to keep the lock short. Equal ids are not looked for:
    // adding one id twice lists two transactions, and Find returns the earlier one.
    auto transaction = std::make_shared<TqvtWSTransaction>(aID);
    TLocked items(*this);
    items->push_back(transaction);
    return transaction;
}

std::shared_ptr<TqvtWSTransaction> TqvtWSTransactions::Find(const std::string& aID) const {
    std::lock_guard guard(FLock);
    const auto at = std::find_if(FList.begin(), FList.end(),
                                 [&aID](const TItem& item) { return item->ID() == aID; });
    // The shared pointer is copied while the lock is held, so the transaction stays alive for the
    // caller even if another thread then removes it from the list.
    return at != FList.end() ? *at : nullptr;
}

void TqvtWSTransactions::Delete(const std::shared_ptr<TqvtWSTransaction>& aTransaction) {
    // Goes by the object's address and not by its id, so another transaction with an equal id is
    // not what this call names.
    Remove(aTransaction.get());
}

void TqvtWSTransactions::DeleteGuid(const std::string& aGuid) {
    TLocked items(*this);
    // Drops only the list's references; a transaction that a caller got from Find lives on until
    // that caller lets go.
    std::erase_if(*items,
                  [&aGuid](const TItem& item) { return IsTransactionOf(item->ID(), aGuid); });
}

std::size_t TqvtWSTransactions::CountOf(const std::string& aGuid) const {
    std::lock_guard guard(FLock);
    return static_cast<std::size_t>(
        std::count_if(FList.begin(), FList.end(),
                      [&aGuid](const TItem& item) { return IsTransactionOf(item->ID(), aGuid); }));
}

std::size_t TqvtWSTransactions::Count() const {
    std::lock_guard guard(FLock);
    return FList.size();
}

std::shared_ptr<TqvtWSQueuedMessage> TqvtWSQueuedMessages::Add(const std::string& aID) {
    auto entry = std::make_shared<TqvtWSQueuedMessage>(aID);
    TLocked items(*this);
    items->push_back(entry);
    return entry;
}

std::shared_ptr<TqvtWSQueuedMessage> TqvtWSQueuedMessages::Find(const std::string& aID) const {
    std::lock_guard guard(FLock);
    const auto at = std::find_if(FList.begin(), FList.end(),
                                 [&aID](const TItem& item) { return item->ID() == aID; });
    return at != FList.end() ? *at : nullptr;
}

void TqvtWSQueuedMessages::Delete(const std::string& aID) {
    TLocked items(*this);
    // Removes every entry with this id, while Find returns just the first, so duplicates made by
    // repeated Add calls go together.
    std::erase_if(*items, [&aID](const TItem& item) { return item->ID() == aID; });
}

std::size_t TqvtWSQueuedMessages::Count() const {
    std::lock_guard guard(FLock);
    return FList.size();
}

// The GUID is kept as text beside the connection, so the list can match entries by comparing
// strings. Without a connection it is empty.
TqvtWSQoSLevel2::TqvtWSQoSLevel2(std::string aID,
                                 const std::shared_ptr<TqvtWSConnection>& aConnection,
                                 std::string aText)
    : FID(std::move(aID)), FGuid(aConnection ? aConnection->Guid() : std::string()) {
    FNotifyObject.Connection = aConnection;
    FNotifyObject.Text = std::move(aText);
}

void TqvtWSQoSLevel2List::Add(const std::string& aID,
                              const std::shared_ptr<TqvtWSConnection>& aConnection,
                              const std::string& aText) {
    auto entry = std::make_shared<TqvtWSQoSLevel2>(aID, aConnection, aText);
    TLocked items(*this);
    items->push_back(entry);
}

// The index describes the list only at the moment of the call: if another thread removes entry 0,
// the entry reported as 2 is now 1. Use Take to find and remove an entry in one locked step.
std::ptrdiff_t TqvtWSQoSLevel2List::Item(const std::string& aGuid, const std::string& aID) const {
    std::lock_guard guard(FLock);
    const auto at = std::find_if(FList.begin(), FList.end(), [&](const TItem& item) {
        return item->Guid() == aGuid && item->ID() == aID;
    });
    return at != FList.end() ? at - FList.begin() : -1;
}

// Search and removal share one lock, so when two threads ask for the same single entry, one
// receives it and the other gets null.
std::shared_ptr<TqvtWSQoSLevel2> TqvtWSQoSLevel2List::Take(const std::string& aGuid,
                                                           const std::string& aID) {
    TLocked items(*this);
    const auto at = std::find_if(items->begin(), items->end(), [&](const TItem& item) {
        return item->Guid() == aGuid && item->ID() == aID;
    });
    if (at == items->end()) return nullptr;
    // Copied before the erase, which invalidates the iterator and destroys the list's own pointer.
    TItem entry = *at;
    items->erase(at);
    return entry;
}

void TqvtWSQoSLevel2List::Delete(const std::string& aGuid, const std::string& aID) {
    TLocked items(*this);
    // Both parts must match, because different connections may use the same id. Unlike Take, this
    // removes all matching entries and not only the first.
    std::erase_if(*items,
                  [&](const TItem& item) { return item->Guid() == aGuid && item->ID() == aID; });
}

void TqvtWSQoSLevel2List::DeleteGuid(const std::string& aGuid) {
    TLocked items(*this);
    // An empty GUID matches the entries that were created without a connection.
    std::erase_if(*items, [&aGuid](const TItem& item) { return item->Guid() == aGuid; });
}

std::size_t TqvtWSQoSLevel2List::CountOf(const std::string& aGuid) const {
    std::lock_guard guard(FLock);
    return static_cast<std::size_t>(std::count_if(
        FList.begin(), FList.end(), [&aGuid](const TItem& item) { return item->Guid() == aGuid; }));
}

std::size_t TqvtWSQoSLevel2List::Count() const {
    std::lock_guard guard(FLock);
    return FList.size();
}

TqvtWSMethodId::TqvtWSMethodId(const std::shared_ptr<TqvtWSConnection>& aConnection,
                               std::string aId)
    : FConnection(aConnection),
      FId(std::move(aId)),
      FGuid(aConnection ? aConnection->Guid() : std::string()) {}

// Returns true only when the call was listed. A null connection, a disconnected one and an id
// already pending on the same connection are all refused without changing the list.
bool TqvtThreadListMethodsId::Register(const std::shared_ptr<TqvtWSConnection>& aConnection,
                                       const std::string& aId) {
    if (!aConnection) return false;
    auto call = std::make_shared<TqvtWSMethodId>(aConnection, aId);
    TLocked items(*this);
    // Tested under the list's lock: a disconnect marks the connection before
    // it drops the connection's calls, so no call outlives it here.
    if (aConnection->Disconnected()) return false;
    // Ids need to be unique only within a connection: "1" from A and "1" from B are both listed,
    // but a second "1" from A is refused until the first is taken or deleted.
    const bool pending = std::any_of(items->begin(), items->end(), [&](const TItem& item) {
        return item->Guid() == call->Guid() && item->Id() == aId;
    });
    if (pending) return false;
    items->push_back(call);
    return true;
}

// Matches the id alone, whichever connection it belongs to. New calls go to the end, so if A and
// then B registered "1", this returns A's call. Use the overload with a GUID when the connection
// matters.
std::shared_ptr<TqvtWSMethodId> TqvtThreadListMethodsId::Take(const std::string& aId) {
    TLocked items(*this);
    const auto at = std::find_if(items->begin(), items->end(),
                                 [&aId](const TItem& item) { return item->Id() == aId; });
    if (at == items->end()) return nullptr;
    // Holds the call past the erase, so the caller owns it after it has left the list.
    TItem call = *at;
    items->erase(at);
    return call;
}

// Taking a call also frees its id, so the same connection can register that id again. A second
// Take for the same pair returns null, which keeps one call from being completed twice.
std::shared_ptr<TqvtWSMethodId> TqvtThreadListMethodsId::Take(const std::string& aGuid,
                                                              const std::string& aId) {
    TLocked items(*this);
    const auto at = std::find_if(items->begin(), items->end(), [&](const TItem& item) {
        return item->Guid() == aGuid && item->Id() == aId;
    });
    if (at == items->end()) return nullptr;
    TItem call = *at;
    items->erase(at);
    return call;
}

void TqvtThreadListMethodsId::DeleteGuid(const std::string& aGuid) {
    TLocked items(*this);
    // Uses the same lock as Register. A registration that got in before the disconnect mark is
    // removed here, and a later one is refused by the Disconnected test.
    std::erase_if(*items, [&aGuid](const TItem& item) { return item->Guid() == aGuid; });
}

std::size_t TqvtThreadListMethodsId::CountOf(const std::string& aGuid) const {
    std::lock_guard guard(FLock);
    // Walks the whole list under the lock, so the cost grows with the calls of all connections and
    // not only with this one's.
    return static_cast<std::size_t>(std::count_if(
        FList.begin(), FList.end(), [&aGuid](const TItem& item) { return item->Guid() == aGuid; }));
}

std::size_t TqvtThreadListMethodsId::Count() const {
    std::lock_guard guard(FLock);
    // A snapshot: other threads may add or take calls as soon as the lock is released, so do not
    // use it to index the list.
    return FList.size();
}

}  // namespace qvt
