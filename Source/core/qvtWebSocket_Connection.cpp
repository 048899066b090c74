/*
 * Holds the state of one connection that several threads share: the last message, fault details,
 * outgoing queues, subscriptions, extension settings and short texts. A write or ping is sent at
 * once or queued, by the level in the options, and `FlushQueues` later sends what waited. Received
 * texts are immutable shared strings that are replaced under `FStateLock`; during a hand-over the
 * delivering thread reads its own reference instead. Storing a message or a pong wakes the waiters
 * in `WriteAndWaitData` and the timed `Ping`. Much of the state is made on first need, so a null
 * pointer there stands for empty.
 */
#include "core/qvtWebSocket_Connection.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/qvtWebSocket_Delivery.h"
#include "core/qvtWebSocket_Queues.h"

namespace qvt {

namespace {

// Channel names compare like the string list they came from: ASCII letters
// without regard to case. The index holds them folded so.
std::string FoldChannel(std::string_view channel) {
    std::string folded(channel);
    for (char& c : folded) {
        // Only A to Z change: 'N' (78) becomes 78 - 65 + 97 = 110, 'n'. Bytes of non-ASCII letters
        // stay as they are, so their upper and lower case remain different channels.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// Index of the lock that guards `FChannels`; each method that touches the subscriptions takes this
// one.
constexpr std::size_t SubscriptionsLock = 0;

}  // namespace

// --- TqvtTCPConnection_Base ---------------------------------------------------

std::string TqvtTCPConnection_Base::GetGuid() {
    // The bytes are made at the first request, and simultaneous first callers all get the same
    // ones. The text is built from them again at each call.
    std::call_once(FGuidOnce, [this] { FGuid = NewGuidBytes(); });
    return GuidText(FGuid);
}

namespace {

// The messages the current thread is handing over, innermost last.
struct TDelivering {
    // Only compared by address, never dereferenced.
    const TqvtTCPConnection_Base* Connection;
    std::shared_ptr<const std::string> Text;
};
// A stack, because a handler may cause another message to be handed over in the same thread before
// it returns.
thread_local std::vector<TDelivering> tlsDelivering;

/// The innermost hand-over of `aConnection` in this thread, if any.
TDelivering* DeliveringIn(const TqvtTCPConnection_Base* aConnection) {
    // Searched from the back, so that a nested hand-over of the same connection hides the outer
    // one until it ends.
    for (auto it = tlsDelivering.rbegin(); it != tlsDelivering.rend(); ++it) {
        if (it->Connection == aConnection) return &*it;
    }
    return nullptr;
}

}  // namespace

namespace detail {

// Keeps a reference to the text for the length of the hand-over: the handler goes on reading its
// own message even when another thread stores a newer one or the buffers are released.
TMessageDelivery::TMessageDelivery(TqvtTCPConnection_Base& aConnection, const std::string& aText) {
    std::shared_ptr<const std::string> text = aConnection.MsgReceivedShared();
    // The engine hands the connection's own text; a copy only for another.
    if (text.get() != &aText) text = aConnection.TakeMsgReceived(std::string(aText));
    tlsDelivering.push_back({&aConnection, std::move(text)});
}

TMessageDelivery::~TMessageDelivery() {
    // Removes the last entry whatever it is, so these objects must be destroyed in the thread that
    // made them and in reverse order, as locals in nested scopes are.
    tlsDelivering.pop_back();
}

}  // namespace detail

std::string TqvtTCPConnection_Base::MsgReceived() const {
    // Needs no lock: the entry belongs to this thread and the string it refers to is never
    // changed.
    if (const TDelivering* delivering = DeliveringIn(this)) return *delivering->Text;
    std::lock_guard guard(FStateLock);
    const TReceived* received = FReceived.Peek();
    return received && received->Text ? *received->Text : std::string();
}

std::shared_ptr<const std::string> TqvtTCPConnection_Base::MsgReceivedShared() const {
    if (const TDelivering* delivering = DeliveringIn(this)) return delivering->Text;
    std::lock_guard guard(FStateLock);
    const TReceived* received = FReceived.Peek();
    return received ? received->Text : nullptr;
}

void TqvtTCPConnection_Base::SetMsgReceived(const std::string& value) {
    TDelivering* delivering = DeliveringIn(this);
    {
        std::lock_guard guard(FStateLock);
        // An empty text on a connection that has received nothing creates no record, but a running
        // hand-over in this thread must still see the text as empty.
        if (!value.empty() || FReceived.Peek() != nullptr) {
            auto text = std::make_shared<const std::string>(value);
            FReceived.Get().Text = text;
            // A handler that changes the text sees its change in this thread.
            if (delivering != nullptr) delivering->Text = std::move(text);
        } else if (delivering != nullptr) {
            delivering->Text = std::make_shared<const std::string>();
        }
    }
    // Sent after the lock is released, so that a woken waiter can take it without blocking again.
    NotifyReceivedChanged();
}

std::shared_ptr<const std::string> TqvtTCPConnection_Base::TakeMsgReceived(std::string&& value) {
    auto text = std::make_shared<const std::string>(std::move(value));
    // A moved-from string is valid but its content is unspecified; clearing it gives the caller a
    // buffer that is certainly empty.
    value.clear();
    {
        std::lock_guard guard(FStateLock);
        FReceived.Get().Text = text;
    }
    if (TDelivering* delivering = DeliveringIn(this)) delivering->Text = text;
    NotifyReceivedChanged();
    return text;
}

void TqvtTCPConnection_Base::NotifyReceivedChanged() {
    // A waiter makes the condition under `FStateLock` before it looks at the
    // texts, so one that is not made yet has nobody to wake.
    if (std::condition_variable_any* changed = FReceivedChanged.Peek()) changed->notify_all();
}

namespace {

/// Keeps `buffer` within `keep` bytes of memory: a content that fits moves to
/// a buffer of its own size, a larger one is dropped.
void ShrinkWithin(std::string& buffer, std::size_t keep) {
    // Judged by capacity, since `clear()` would not give memory back. With `keep` 4096, a buffer
    // of capacity 10000 holding 100 bytes is copied into a small one, while one holding 5000 bytes
    // is dropped.
    if (buffer.capacity() <= keep) return;
    if (buffer.size() <= keep) {
        std::string(buffer).swap(buffer);
    } else {
        std::string().swap(buffer);
    }
}

}  // namespace

void TqvtTCPConnection_Base::ReleaseReceived(std::size_t aKeep) {
    TReceived* received = FReceived.Peek();
    if (received == nullptr) return;
    // `Binary` is trimmed without the state lock, so no other thread may be using that buffer
    // during the call.
    ShrinkWithin(received->Binary, aKeep);
    std::lock_guard guard(FStateLock);
    // With `aKeep` 1000, a text of 200 bytes in a capacity of 8000 is replaced by a tight copy;
    // one of 3000 bytes is dropped, and `MsgReceived` is empty from then on outside a hand-over.
    if (FReceiveWaiters != 0 || !received->Text || received->Text->capacity() <= aKeep) return;
    // Replaced, never changed: a reader may still hold the text.
    if (received->Text->size() <= aKeep) {
        received->Text = std::make_shared<const std::string>(*received->Text);
    } else {
        received->Text.reset();
    }
}

std::size_t TqvtTCPConnection_Base::ReceivedCapacity() const {
    const TReceived* received = FReceived.Peek();
    if (received == nullptr) return 0;
    std::lock_guard guard(FStateLock);
    // Counts reserved memory, not length: a text capacity of 300 and a binary capacity of 500 give
    // 800.
    return (received->Text ? received->Text->capacity() : 0) + received->Binary.capacity();
}

std::string TqvtTCPConnection_Base::MsgException() const {
    std::lock_guard guard(FStateLock);
    return FFault ? FFault->Message : std::string();
}

void TqvtTCPConnection_Base::SetMsgException(const std::string& value) {
    std::lock_guard guard(FStateLock);
    // Clearing a fault that was never set allocates nothing. Once a record exists, an empty value
    // clears the message only; the raw exception has its own setter.
    if (!FFault && value.empty()) return;
    if (!FFault) FFault = std::make_unique<TFault>();
    FFault->Message = value;
}

std::exception_ptr TqvtTCPConnection_Base::RawException() const {
    std::lock_guard guard(FStateLock);
    return FFault ? FFault->Raw : nullptr;
}

void TqvtTCPConnection_Base::SetRawException(std::exception_ptr value) {
    std::lock_guard guard(FStateLock);
    if (!FFault && !value) return;
    if (!FFault) FFault = std::make_unique<TFault>();
    FFault->Raw = std::move(value);
}

const std::string& TqvtTCPConnection_Base::TCPEndOfFrame() const {
    // A static empty string stands in for a missing one, so the returned reference is valid in
    // both cases.
    static const std::string None;
    return FTCPEndOfFrame ? *FTCPEndOfFrame : None;
}

void TqvtTCPConnection_Base::AddTCPEndOfFrame(std::uint8_t aByte) {
    if (!FTCPEndOfFrame) FTCPEndOfFrame = std::make_unique<std::string>();
    // Each call appends one byte: 13 and then 10 make the two-byte end CR LF.
    FTCPEndOfFrame->push_back(static_cast<char>(aByte));
}

std::any TqvtTCPConnection_Base::Data() const {
    // Hands out a copy made under the lock, so replacing the data in another thread does not
    // disturb the caller.
    std::lock_guard guard(FStateLock);
    return FData;
}

void TqvtTCPConnection_Base::SetData(std::any value) {
    std::lock_guard guard(FStateLock);
    FData = std::move(value);
}

// --- TqvtWSConnection -------------------------------------------------------------

struct TqvtWSConnection::TOwningQueue : TqvtQueue {
    TOwningQueue() { SetOwnObjects(true); }
};

TqvtWSConnection::TqvtWSConnection() = default;

TqvtWSConnection::~TqvtWSConnection() {
    // The queue set is owned through a plain atomic pointer; deleting null is harmless when
    // nothing was ever queued.
    delete FQueues.load();
}

TqvtQueueList* TqvtWSConnection::QueueOf(TwsQueueMsgLevels level) {
    std::size_t index = 0;
    switch (level) {
        case qmLevel0:
            index = 0;
            break;
        case qmLevel1:
            index = 1;
            break;
        case qmLevel2:
            index = 2;
            break;
        // Null for `qmNone`, which is why callers test the level before `Enqueue`: that method
        // uses the result unchecked.
        case qmNone:
            return nullptr;
    }
    TQueueLevels* queues = FQueues.load();
    if (queues == nullptr) {
        // Two first writers may race: one set is kept, the other freed.
        auto made = std::make_unique<TQueueLevels>();
        // When the exchange fails, it writes the winner's pointer into `queues`, so the return
        // below is right for both threads; `made` then frees the losing set.
        if (FQueues.compare_exchange_strong(queues, made.get())) queues = made.release();
    }
    return &queues->Level[index];
}

void TqvtWSConnection::Enqueue(TwsQueueMsgLevels level, std::shared_ptr<TqvtQueueObject> item) {
    TqvtQueueList* queue = QueueOf(level);
    TqvtQueueList::TLocked items(*queue);
    // Marking disconnected empties the queues once; an item added after the
    // mark could never be sent and would only wait for the connection's end.
    if (Disconnected()) {
        return;
    }
    items->push_back(std::move(item));
}

void TqvtWSConnection::WriteData(const std::string& aText, std::int32_t aSize,
                                 TwsStreaming aStreaming) {
    // `qmNone` sends in the caller's thread. Any other level stores size and streaming mode with
    // the text, so that the later flush sends with the same arguments a direct call would have
    // used.
    const TwsQueueMsgLevels level = FQueueOptions.Text.Level;
    if (level == qmNone) {
        DoWriteData(aText, aSize, aStreaming);
        return;
    }
    auto item = std::make_shared<TqvtQueueObject>();
    item->SetOpCode(opText);
    item->SetText(aText);
    item->SetSize(aSize);
    item->SetStreaming(aStreaming);
    Enqueue(level, std::move(item));
}

void TqvtWSConnection::WriteData(std::span<const std::byte> aStream, std::int32_t aSize,
                                 TwsStreaming aStreaming) {
    const TwsQueueMsgLevels level = FQueueOptions.Binary.Level;
    if (level == qmNone) {
        DoWriteData(aStream, aSize, aStreaming);
        return;
    }
    auto item = std::make_shared<TqvtQueueObject>();
    item->SetOpCode(opBinary);
    item->SetStream(aStream);
    item->SetSize(aSize);
    item->SetStreaming(aStreaming);
    Enqueue(level, std::move(item));
}

void TqvtWSConnection::Ping(const std::string& aText) {
    // Both ways end in `DoPing`: directly, or through the queue once `FlushQueue` reaches the
    // item.
    if (FQueueOptions.Ping.Level != qmNone) {
        DoQueuePing(aText);
    } else {
        DoPing(aText);
    }
}

void TqvtWSConnection::DoQueuePing(const std::string& aText) {
    const TwsQueueMsgLevels level = FQueueOptions.Ping.Level;
    if (level == qmNone) {
        return;
    }
    auto item = std::make_shared<TqvtQueueObject>();
    item->SetOpCode(opPing);
    item->SetText(aText);
    item->SetSize(0);
    item->SetStreaming(stmNone);
    Enqueue(level, std::move(item));
}

void TqvtWSConnection::DoPing(const std::string& /*aText*/) {
    const TqvtDateTime now = std::chrono::system_clock::now();
    std::lock_guard guard(FStateLock);
    // A default time point means that no ping has gone out yet. With pings at 10:00:00 and
    // 10:00:30, the first stays 10:00:00 and the last becomes 10:00:30.
    if (FFirstPing == TqvtDateTime{}) {
        FFirstPing = now;
    }
    FLastPing = now;
}

bool TqvtWSConnection::Ping(const std::string& aText, std::int32_t aTimeOut) {
    Ping(aText);
    // The ping goes out even with a time-out of zero or less; only the wait is skipped, and false
    // then says nothing about a pong.
    if (aTimeOut <= 0) {
        return false;
    }
    // An earlier pong with the same text answers at once: `Pong` is not
    // cleared before the ping goes out.
    std::unique_lock lock(FStateLock);
    // The condition is made while the lock is held, as `NotifyReceivedChanged` relies on. When
    // pings are queued, another thread has to flush the queues within the time-out, since this one
    // is waiting.
    return FReceivedChanged.Get().wait_for(lock, std::chrono::milliseconds(aTimeOut),
                                           [&] { return TextOf(&TTexts::Pong) == aText; });
}

std::string TqvtWSConnection::WriteAndWaitData(const std::string& aText, std::int32_t aTimeOut) {
    if (aTimeOut <= 0) {
        SetMsgReceived(std::string());
        WriteData(aText, 0, stmNone);
        return std::string();
    }
    std::unique_lock lock(FStateLock);
    std::condition_variable_any& changed = FReceivedChanged.Get();
    // A reference to the field, not a copy of the pointer: a message stored later replaces the
    // pointer and shows up here.
    std::shared_ptr<const std::string>& text = FReceived.Get().Text;
    // Dropped before the send, so that an old message is not taken for the answer. After that, the
    // first non-empty text counts as the answer, whatever it says.
    text.reset();
    // Counted from before the send, so that the reader's release of a large
    // text never takes the answer from us.
    ++FReceiveWaiters;
    // Lowers the count on each way out. If the write throws, the lock is not held at that moment,
    // so the destructor takes it again before touching the count.
    struct TWaiterCount {
        std::unique_lock<TqvtSmallLock>& Lock;
        std::int32_t& Count;
        ~TWaiterCount() {
            if (!Lock.owns_lock()) Lock.lock();
            --Count;
        }
    } waiting{lock, FReceiveWaiters};
    // The reader needs this lock to store an answer that arrives while the write still runs. Such
    // an early answer is not missed, because `wait_for` tests its condition before it sleeps.
    lock.unlock();
    WriteData(aText, 0, stmNone);
    lock.lock();
    const bool received = changed.wait_for(lock, std::chrono::milliseconds(aTimeOut),
                                           [&] { return text && !text->empty(); });
    // The text is copied while the lock is still held, so the next message cannot replace it
    // midway.
    return received ? *text : std::string();
}

void TqvtWSConnection::FlushQueue(TqvtQueueList& queue) {
    // A connection that is not enabled keeps its items for a later flush.
    if (queue.IsEmpty() || !Enabled()) {
        return;
    }
    TqvtQueueList::TItems pending;
    {
        TqvtQueueList::TLocked items(queue);
        pending.swap(*items);
    }
    // Sent without the queue's lock, so writers may queue meanwhile; an
    // exception leaves the rest of `pending` to be dropped.
    for (auto& item : pending) {
        switch (item->OpCode()) {
            case opText:
                DoWriteData(item->Text(), item->Size(), item->Streaming());
                break;
            case opBinary:
                DoWriteData(AsBytes(item->Stream()), item->Size(), item->Streaming());
                break;
            case opPing:
                DoPing(item->Text());
                break;
            default:
                break;
        }
        // Frees each item as soon as it is sent, so a long queue does not hold all its memory
        // until the end.
        item.reset();
    }
}

bool TqvtWSConnection::QueuesInUse() const {
    // Stays true once the queues exist, even if all levels are set back to `qmNone`, because items
    // queued earlier may still be waiting.
    return FQueues.load() != nullptr || FQueueOptions.Text.Level != qmNone ||
           FQueueOptions.Binary.Level != qmNone || FQueueOptions.Ping.Level != qmNone;
}

void TqvtWSConnection::FlushQueues() {
    TQueueLevels* const queues = FQueues.load();
    if (queues == nullptr) return;
    // Goes from level 0 to level 2. If a text was queued at level 1 and a ping after it at level
    // 0, the ping still leaves first. An item added to a level already passed waits for the next
    // flush.
    for (TqvtQueueList& queue : queues->Level)
        FlushQueue(queue);
}

void TqvtWSConnection::ClearQueues() {
    // A writer that makes the queues after this look sees the connection
    // marked (it checks under the queue's lock) and drops its item.
    TQueueLevels* const queues = FQueues.load();
    if (queues == nullptr) return;
    for (TqvtQueueList& queue : queues->Level)
        queue.Clear();
}

void TqvtWSConnection::SetDisconnected(bool value) {
    // Mark first, then empty: a writer that queues after the emptying sees
    // the mark (both happen under the queue's lock) and drops its item.
    const bool wasMarked = Disconnected();
    TqvtTCPConnection_Base::SetDisconnected(value);
    // A connection that was already marked is not emptied again, so repeated closes are cheap.
    if (!wasMarked) {
        ClearQueues();
    }
}

// This and the four functions after it do no more than mark the connection disconnected, which
// drops its queued items; the close codes are ignored here.
void TqvtWSConnection::Close() {
    SetDisconnected(true);
}
void TqvtWSConnection::Close(std::int32_t /*aCloseCode*/) {
    SetDisconnected(true);
}
void TqvtWSConnection::Disconnect() {
    SetDisconnected(true);
}
void TqvtWSConnection::Disconnect(std::int32_t /*aCloseCode*/) {
    SetDisconnected(true);
}
void TqvtWSConnection::DoClose(std::int32_t /*aCloseCode*/) {
    SetDisconnected(true);
}

void TqvtWSConnection::DoSubscribe(const std::string& aChannels) {
    const TqvtDelimitedStringList channels(aChannels);
    for (const std::string& channel : channels.Items()) {
        {
            std::lock_guard lock(CS(SubscriptionsLock));
            if (!FChannels) FChannels = std::make_unique<TChannels>();
            // With `Next` at 4, the names News, sport and NEWS give News 4 and sport 5; NEWS folds
            // to "news", is found and is skipped without an event. `Next` advances only when a
            // name was added.
            if (!FChannels->Index.try_emplace(FoldChannel(channel), FChannels->Next).second) {
                continue;
            }
            // Numbers only grow, so the end is the right hint. The name is kept here as the
            // subscriber spelled it, while the index holds the folded form.
            FChannels->ByNumber.emplace_hint(FChannels->ByNumber.end(), FChannels->Next++, channel);
        }
        // Raised outside the lock, so a handler may use the subscription methods, and other
        // threads are not held up while it runs. They may see a list of channels only partly
        // subscribed.
        if (OnSubscription) {
            OnSubscription(this, channel);
        }
    }
}

void TqvtWSConnection::DoUnSubscribe(const std::string& aChannels) {
    const TqvtDelimitedStringList channels(aChannels);
    for (const std::string& channel : channels.Items()) {
        {
            std::lock_guard lock(CS(SubscriptionsLock));
            if (!FChannels) continue;
            const auto entry = FChannels->Index.find(FoldChannel(channel));
            // A channel that is not subscribed is skipped without an event.
            if (entry == FChannels->Index.end()) {
                continue;
            }
            // The number is read from the index entry, so this has to come before that entry is
            // erased.
            FChannels->ByNumber.erase(entry->second);
            FChannels->Index.erase(entry);
        }
        if (OnUnSubscription) {
            // Reports the name as spelled in this call, which may differ in case from the one
            // subscribed.
            OnUnSubscription(this, channel);
        }
    }
}

bool TqvtWSConnection::Subscribed(const std::string& aChannel) const {
    // An empty name matches every connection, even one without subscriptions.
    if (aChannel.empty()) {
        return true;
    }
    const TqvtDelimitedStringList channels(aChannel);
    std::lock_guard lock(FCSArray.Get()[SubscriptionsLock]);
    if (!FChannels) return false;
    // One match is enough: a connection subscribed only to news gives true for a list of news and
    // sport.
    return std::any_of(channels.Items().begin(), channels.Items().end(),
                       [this](const std::string& channel) {
                           return FChannels->Index.contains(FoldChannel(channel));
                       });
}

std::vector<std::string> TqvtWSConnection::Subscriptions() const {
    std::lock_guard lock(FCSArray.Get()[SubscriptionsLock]);
    std::vector<std::string> channels;
    if (!FChannels) return channels;
    channels.reserve(FChannels->ByNumber.size());
    for (const auto& entry : FChannels->ByNumber) {
        // Copies of the names in their original spelling, so the caller can walk them without the
        // lock.
        channels.push_back(entry.second);
    }
    return channels;
}

std::size_t TqvtWSConnection::SubscriptionCount() const {
    std::lock_guard lock(FCSArray.Get()[SubscriptionsLock]);
    return FChannels ? FChannels->ByNumber.size() : 0;
}

TqvtWSExtensions& TqvtWSConnection::Extensions() {
    // The first call gives the connection its own settings, starting from the shared ones. Later
    // changes to the shared object no longer reach it, and changes made here do not reach other
    // connections.
    return FOwnExtensions.Get([this] {
        auto own = std::make_unique<TqvtWSExtensions>();
        if (FSharedExtensions) own->Assign(*FSharedExtensions);
        return own;
    });
}

const TqvtWSExtensions& TqvtWSConnection::ExtensionSettings() const {
    // Reads without making a private copy: own settings first, then the shared ones, then the
    // defaults.
    if (const TqvtWSExtensions* own = FOwnExtensions.Peek()) return *own;
    if (FSharedExtensions) return *FSharedExtensions;
    static const TqvtWSExtensions defaults;
    return defaults;
}

void TqvtWSConnection::ShareExtensions(std::shared_ptr<const TqvtWSExtensions> value) {
    // Once the connection has its own settings, new values are written into them, since callers
    // may hold a reference from `Extensions`. Null leaves them as they are; without own settings,
    // null drops the shared ones and the defaults apply.
    if (TqvtWSExtensions* own = FOwnExtensions.Peek()) {
        if (value) own->Assign(*value);
        return;
    }
    FSharedExtensions = std::move(value);
}

TqvtQueue& TqvtWSConnection::ProtocolData() {
    return FProtocolData.Get();
}

// Picks one text by member pointer. Callers hold `FStateLock`; this and `SetText` do not take it
// themselves.
std::string TqvtWSConnection::TextOf(std::string TTexts::*aText) const {
    return FTexts ? (*FTexts).*aText : std::string();
}

void TqvtWSConnection::SetText(std::string TTexts::*aText, const std::string& aValue) {
    // An empty value makes no record, so a connection that never sets a text does not pay for one.
    if (!FTexts && aValue.empty()) return;
    if (!FTexts) FTexts = std::make_unique<TTexts>();
    (*FTexts).*aText = aValue;
}

std::string TqvtWSConnection::CloseReason() const {
    std::lock_guard guard(FStateLock);
    return TextOf(&TTexts::CloseReason);
}

void TqvtWSConnection::SetCloseReason(const std::string& value) {
    std::lock_guard guard(FStateLock);
    SetText(&TTexts::CloseReason, value);
}

std::string TqvtWSConnection::MsgError() const {
    std::lock_guard guard(FStateLock);
    return TextOf(&TTexts::MsgError);
}

void TqvtWSConnection::SetMsgError(const std::string& value) {
    std::lock_guard guard(FStateLock);
    SetText(&TTexts::MsgError, value);
}

std::string TqvtWSConnection::Protocol() const {
    std::lock_guard guard(FStateLock);
    return TextOf(&TTexts::Protocol);
}

void TqvtWSConnection::SetProtocol(const std::string& value) {
    std::lock_guard guard(FStateLock);
    SetText(&TTexts::Protocol, value);
}

std::string TqvtWSConnection::LastSubscription() const {
    std::lock_guard guard(FStateLock);
    return TextOf(&TTexts::LastSubscription);
}

void TqvtWSConnection::SetLastSubscription(const std::string& value) {
    std::lock_guard guard(FStateLock);
    SetText(&TTexts::LastSubscription, value);
}

std::string TqvtWSConnection::LastUnSubscription() const {
    std::lock_guard guard(FStateLock);
    return TextOf(&TTexts::LastUnSubscription);
}

void TqvtWSConnection::SetLastUnSubscription(const std::string& value) {
    std::lock_guard guard(FStateLock);
    SetText(&TTexts::LastUnSubscription, value);
}

TqvtDateTime TqvtWSConnection::FirstPing() const {
    std::lock_guard guard(FStateLock);
    return FFirstPing;
}

void TqvtWSConnection::SetFirstPing(TqvtDateTime value) {
    std::lock_guard guard(FStateLock);
    // Setting a default time point makes the next `DoPing` record a new first ping.
    FFirstPing = value;
}

TqvtDateTime TqvtWSConnection::LastPing() const {
    std::lock_guard guard(FStateLock);
    return FLastPing;
}

TqvtDateTime TqvtWSConnection::LastPong() const {
    std::lock_guard guard(FStateLock);
    return FLastPong;
}

void TqvtWSConnection::SetLastPong(TqvtDateTime value) {
    std::lock_guard guard(FStateLock);
    FLastPong = value;
}

std::string TqvtWSConnection::Pong() const {
    std::lock_guard guard(FStateLock);
    return TextOf(&TTexts::Pong);
}

void TqvtWSConnection::SetPong(const std::string& value) {
    {
        std::lock_guard guard(FStateLock);
        SetText(&TTexts::Pong, value);
    }
    // Wakes the timed `Ping`. Waiters of `WriteAndWaitData` share the condition and wake too, but
    // they test the received text and go back to waiting.
    NotifyReceivedChanged();
}

}  // namespace qvt
