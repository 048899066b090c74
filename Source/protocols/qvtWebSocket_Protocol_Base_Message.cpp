/*
 * Keeps one JSON document that a message object reuses for reading and writing, and a timed list
 * of messages that are raised again until they are deleted. In the message class, two flags tell
 * whether a read or a write is under way, and so whether `Clear` may empty the document; the enter
 * and leave methods maintain them. In the list, `Add` stamps each entry with the time, and each
 * tick collects the entries older than the timeout under the lock, then passes them to `OnMessage`
 * after leaving it. `Start` and `Stop` own the timer under a lock separate from that of the
 * entries.
 */
#include "protocols/qvtWebSocket_Protocol_Base_Message.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "protocols/codec/qvtWebSocket_JSONRPC.h"

namespace qvt {

namespace {

/// The document pairs go into: the parent's child document, or the root.
IqvtJSON& TargetOf(IqvtJSON& root, const std::shared_ptr<IqvtObjectJSON>& aParent) {
    // A parent without a child document falls through to the root. The reference does not keep the
    // child alive, so it relies on the parent still holding it.
    if (aParent) {
        if (auto child = aParent->GetJSONObject()) return *child;
    }
    return root;
}

}  // namespace

TqvtWSMessage_Base::TqvtWSMessage_Base() = default;

std::shared_ptr<IqvtJSON> TqvtWSMessage_Base::NewDocument() {
    std::shared_ptr<IqvtJSON> document = GetJSONInstance();
    // An application factory that makes nothing must not leave us without a document.
    if (!document) document = std::make_shared<TqvtJSON>();
    return document;
}

IqvtJSON& TqvtWSMessage_Base::JSON() {
    // Made on first use, so callers need no null check. No lock is taken here.
    if (!FJSON) FJSON = NewDocument();
    return *FJSON;
}

// The read and write methods here do not take this lock themselves; a caller sharing the object
// between threads brackets them with this call and `DoLeaveCS`.
void TqvtWSMessage_Base::DoEnterCS() {
    FCS.Acquire();
}

void TqvtWSMessage_Base::DoLeaveCS() {
    FCS.Release();
}

// Without force, a read or write in progress protects the document. A clear that does happen also
// marks the object as writing, so pairs added next survive a later unforced `DoEnterWrite`.
void TqvtWSMessage_Base::Clear(bool aForceClear) {
    if ((FIsReading || FIsWriting) && !aForceClear) return;
    JSON().Clear();
    FIsWriting = true;
}

std::string TqvtWSMessage_Base::DoReadJSONValue(const std::string& aName,
                                                const std::shared_ptr<IqvtObjectJSON>& aParent) {
    try {
        return aParent ? detail::JSONMemberValue(*aParent, aName)
                       : detail::JSONMemberValue(JSON(), aName);
    } catch (...) {
        // Any failure reads as an empty string, so a caller cannot tell it from a member that is
        // present but empty.
        return std::string();
    }
}

std::string TqvtWSMessage_Base::DoReadJSONItem(std::size_t aIndex) {
    try {
        IqvtJSON& root = JSON();
        if (aIndex >= root.GetCount()) return std::string();
        auto item = root.GetItem(aIndex);
        return item ? item->GetValue() : std::string();
    } catch (...) {
        return std::string();
    }
}

// Unlike the reads, the write overloads let exceptions through. Each value type has its own
// overload so that it reaches `AddPair` with that type.
void TqvtWSMessage_Base::DoWriteJSONValue(const std::string& aName, const std::string& aValue,
                                          const std::shared_ptr<IqvtObjectJSON>& aParent) {
    TargetOf(JSON(), aParent).AddPair(aName, aValue);
}

void TqvtWSMessage_Base::DoWriteJSONValue(const std::string& aName, std::int32_t aValue,
                                          const std::shared_ptr<IqvtObjectJSON>& aParent) {
    TargetOf(JSON(), aParent).AddPair(aName, aValue);
}

// Carries values beyond 32 bits, such as 3000000000, without narrowing them.
void TqvtWSMessage_Base::DoWriteJSONValue(const std::string& aName, std::int64_t aValue,
                                          const std::shared_ptr<IqvtObjectJSON>& aParent) {
    TargetOf(JSON(), aParent).AddPair(aName, aValue);
}

void TqvtWSMessage_Base::DoWriteJSONValue(const std::string& aName, double aValue,
                                          const std::shared_ptr<IqvtObjectJSON>& aParent) {
    TargetOf(JSON(), aParent).AddPair(aName, aValue);
}

void TqvtWSMessage_Base::DoWriteJSONValue(const std::string& aName, bool aValue,
                                          const std::shared_ptr<IqvtObjectJSON>& aParent) {
    TargetOf(JSON(), aParent).AddPair(aName, aValue);
}

// Adds to the root, never to a nested parent. The returned object can serve as `aParent` of the
// value writers to fill it.
std::shared_ptr<IqvtObjectJSON> TqvtWSMessage_Base::DoWriteJSONObject(const std::string& aName,
                                                                      const std::string& aText) {
    return detail::WriteJSONObjectMember(JSON(), aName, aText);
}

// Ignores the text and just ends the read. Since that empties the document, an override has to
// take its values out before calling this.
void TqvtWSMessage_Base::Read(const std::string& /*aMessage*/) {
    DoLeaveRead();
}

std::string TqvtWSMessage_Base::Write() {
    std::string text;
    try {
        // The text is fetched before `DoLeaveWrite`, which empties the document. The failure path
        // leaves the write too, so a half-built message does not run into the next one.
        text = JSON().GetText();
    } catch (...) {
        DoLeaveWrite();
        throw;
    }
    DoLeaveWrite();
    return text;
}

void TqvtWSMessage_Base::DoEnterRead(const std::string& aText) {
    // A nested call returns without parsing its text, so the document of the outer read stays in
    // place.
    if (FIsReading) return;
    // Has to precede setting `FIsReading`, because an unforced `Clear` does nothing once that flag
    // is set.
    Clear(false);
    FIsReading = true;
    JSON().Read(aText);
}

void TqvtWSMessage_Base::DoLeaveRead() {
    FIsReading = false;
    // Clears the document directly: `Clear(false)` would return early while `FIsWriting` is set.
    JSON().Clear();
}

void TqvtWSMessage_Base::DoEnterWrite(bool aForceClear) {
    if (FIsWriting && !aForceClear) return;
    Clear(aForceClear);
    // Matters when `Clear` returned early because a read is in progress; otherwise `Clear` has set
    // the flag already.
    FIsWriting = true;
}

void TqvtWSMessage_Base::DoLeaveWrite() {
    // Dropped first, or the unforced `Clear` would keep the document. Outside a read, `Clear` then
    // sets the flag again over an empty document, which the next `DoEnterWrite` accepts as it is.
    FIsWriting = false;
    Clear(false);
}

// --- TqvtWSAckMessageList ------------------------------------------------------

namespace {

/// The list whose tick runs in this thread now: `Stop` from inside a tick
/// must not wait for that tick (the timer would be destroyed from its own tick).
thread_local const TqvtWSAckMessageList* TickingAckList = nullptr;

// Marks a list as ticking in this thread for the length of a scope. The previous mark is restored,
// not nulled, so a tick nested in another list's tick leaves the outer mark intact.
class TTickMark {
public:
    explicit TTickMark(const TqvtWSAckMessageList* list)
        : FPrevious(std::exchange(TickingAckList, list)) {}
    ~TTickMark() { TickingAckList = FPrevious; }
    TTickMark(const TTickMark&) = delete;
    TTickMark& operator=(const TTickMark&) = delete;

private:
    const TqvtWSAckMessageList* FPrevious;
};

}  // namespace

TqvtWSAckMessageList::~TqvtWSAckMessageList() {
    // The timer's handlers use this object: end it before anything else goes.
    Stop();
}

// Refuses null and any ID already listed, which keeps IDs unique and lets `Delete` stop at the
// first match. A refused duplicate does not renew the listed entry's date.
bool TqvtWSAckMessageList::Add(const TItem& aMessage) {
    if (!aMessage) return false;
    TLocked items(*this);
    const bool listed = std::any_of(items->begin(), items->end(), [&aMessage](const TItem& entry) {
        return entry->ID() == aMessage->ID();
    });
    if (listed) return false;
    aMessage->SetDate(Now());
    items->push_back(aMessage);
    return true;
}

void TqvtWSAckMessageList::Delete(const std::string& aID) {
    TLocked items(*this);
    const auto at = std::find_if(items->begin(), items->end(),
                                 [&aID](const TItem& entry) { return entry->ID() == aID; });
    if (at != items->end()) items->erase(at);
}

void TqvtWSAckMessageList::DeleteConnection(const TConnection& aConnection) {
    if (!aConnection) return;
    TLocked items(*this);
    std::erase_if(*items,
                  [&aConnection](const TItem& entry) { return entry->SentTo(aConnection); });
}

TqvtWSAckMessageList::TItem TqvtWSAckMessageList::GetMessage(const std::string& aID) const {
    std::lock_guard guard(FLock);
    const auto at = std::find_if(FList.begin(), FList.end(),
                                 [&aID](const TItem& entry) { return entry->ID() == aID; });
    return at != FList.end() ? *at : nullptr;
}

void TqvtWSAckMessageList::Start() {
    std::lock_guard guard(FTimerLock);
    if (!FTimer) {
        FTimer = std::make_unique<TqvtTimer>();
        FTimer->OnTimer = [this](TqvtTimer* sender) {
            // Lets a `Stop` called from within `OnMessage` recognise that it runs inside this
            // tick.
            TTickMark mark(this);
            DoTimerEvent(sender);
        };
        FTimer->OnException = [this](TqvtTimer* sender, const std::exception& e) {
            TTickMark mark(this);
            DoTimerException(sender, e);
        };
    }
    // Seconds to milliseconds without overflowing the timer's 32-bit interval.
    const std::int64_t milliseconds = std::min<std::int64_t>(
        std::int64_t{Interval()} * 1000, std::numeric_limits<std::int32_t>::max());
    // An interval of 3000000 seconds would be 3000000000 ms and is capped at 2147483647. A
    // repeated `Start` keeps the timer and only updates its interval.
    FTimer->SetInterval(static_cast<std::int32_t>(milliseconds));
    if (milliseconds > 0 && !FTimer->Enabled()) FTimer->SetEnabled(true);
}

void TqvtWSAckMessageList::Stop() {
    if (TickingAckList == this) {
        // Inside our own tick: waiting for it would never end.
        std::lock_guard guard(FTimerLock);
        // The timer object stays in `FTimer`, merely disabled; a later `Start` enables it again
        // and a `Stop` from outside the tick destroys it.
        if (FTimer) FTimer->SetEnabled(false);
        return;
    }
    std::unique_ptr<TqvtTimer> timer;
    {
        std::lock_guard guard(FTimerLock);
        // Moved out under the lock so that a handler of a running tick can still take `FTimerLock`
        // while the destruction waits for it.
        timer = std::move(FTimer);
    }
    if (timer) timer->SetEnabled(false);
    // Destroyed here, outside the lock: that waits for a tick still running.
}

bool TqvtWSAckMessageList::Running() const {
    std::lock_guard guard(FTimerLock);
    return FTimer && FTimer->Enabled();
}

TqvtDateTime TqvtWSAckMessageList::Now() const {
    return std::chrono::system_clock::now();
}

void TqvtWSAckMessageList::DoTimerEvent(TqvtTimer* /*Sender*/) {
    struct TDue {
        TConnection Connection;
        std::string Text;
    };
    // Holds its own connection and text for each send, so the sends do not depend on entries that
    // may be deleted meanwhile.
    std::vector<TDue> due;
    {
        TLocked items(*this);
        const TqvtDateTime now = Now();
        const std::int64_t timeout = Timeout();
        std::erase_if(*items, [&](const TItem& entry) {
            TConnection connection = entry->Connection();
            // Nothing can reach a connection that is gone, and nothing will
            // acknowledge on it: keeping such entries would only grow the list.
            if (!connection || connection->Disconnected()) return true;
            // Whole seconds, truncated toward zero.
            const std::int64_t age =
                std::chrono::duration_cast<std::chrono::seconds>(now - entry->Date()).count();
            // With a timeout of 5, an age of 5.9 seconds counts as 5 and waits; from 6 seconds on
            // the entry is due.
            if (age > timeout) {
                // Restarts the wait, so an entry is sent again only after another full timeout and
                // not on each tick.
                entry->SetDate(now);
                due.push_back({std::move(connection), entry->Text()});
            }
            return false;
        });
    }
    // Sent outside the lock: a handler may add or delete entries, and a
    // reader thread acknowledging meanwhile does not wait for the sends.
    if (!OnMessage) return;
    std::exception_ptr failure;
    for (TDue& entry : due) {
        try {
            OnMessage(entry.Connection.get(), entry.Text);
        } catch (...) {
            // Only the first exception is kept and the loop goes on, so one failing send does not
            // hold back the remaining entries.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void TqvtWSAckMessageList::DoTimerException(TqvtTimer* Sender, const std::exception& E) {
    if (OnException) OnException(Sender, E);
}

}  // namespace qvt
