/*
 * Carries connection events from the thread that sees them to the application's handlers. A
 * DoNotify entry filters the event and hands Deliver two closures: one raises it at once, the
 * other appends a copy to the notify list of its kind, which a drain on the main thread empties
 * through RaiseItem. Both paths end in the virtual DoEvent raisers, where message, binary and
 * fragment events can be held in a second set of lists until ProcessQueuedMessages runs. Drains
 * reach the component through the shared FLife record, so BeginDestroy has to run before the
 * members they use go away.
 */
#include "core/qvtWebSocket_Component.h"

#include <mutex>
#include <utility>

#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtBase_Scope.h"
#include "core/qvtWebSocket_Helpers.h"

namespace qvt {

namespace detail {

// Queued drains hold this instead of the component: the component detaches
// itself under `Lock` when it starts being destroyed, and a drain runs only
// while holding `Lock` with `Owner` still set.
struct TComponentLife {
    TqvtCriticalSection Lock;
    // Null once BeginDestroy has run; cleared only under `Lock`.
    TqvtWSComponent_Base* Owner = nullptr;
};

}  // namespace detail

namespace {

std::shared_ptr<TqvtWSNotifyObject> NewNotifyObject(
    const std::shared_ptr<TqvtWSConnection>& connection) {
    auto item = std::make_shared<TqvtWSNotifyObject>();
    item->Connection = connection;
    return item;
}

using detail::CopyBytes;
using detail::TFlagReset;

}  // namespace

// --- TqvtWSObjectList ---------------------------------------------------------

void TqvtWSObjectList::AddNotifyObject(const TConnection& connection) {
    Add(NewNotifyObject(connection));
}

void TqvtWSObjectList::AddNotifyObject(const TConnection& connection, const std::string& text) {
    auto item = NewNotifyObject(connection);
    item->Text = text;
    Add(item);
}

void TqvtWSObjectList::AddNotifyObject(const TConnection& connection, std::int32_t value) {
    auto item = NewNotifyObject(connection);
    item->Int = value;
    Add(item);
}

// The bytes are copied here, in the caller's thread, so the span need only stay valid during this
// call.
void TqvtWSObjectList::AddNotifyObject(const TConnection& connection,
                                       std::span<const std::byte> stream) {
    auto item = NewNotifyObject(connection);
    item->Stream = CopyBytes(stream);
    Add(item);
}

void TqvtWSObjectList::AddNotifyObject(const TConnection& connection, const std::string& text,
                                       const std::string& text1) {
    auto item = NewNotifyObject(connection);
    item->Text = text;
    item->Text1 = text1;
    Add(item);
}

// Packs the two extra values into the general fields: the opcode as its number in Int, the
// continuation flag as a one-character Text1. RaiseItem undoes this, so true becomes "1" here and
// compares equal to "1" there; change both together.
void TqvtWSObjectList::AddNotifyObject(const TConnection& connection,
                                       std::span<const std::byte> stream, TOpcode opCode,
                                       bool continuation) {
    auto item = NewNotifyObject(connection);
    item->Stream = CopyBytes(stream);
    item->Int = static_cast<std::int32_t>(opCode);
    item->Text1.assign(1, continuation ? '1' : '0');
    Add(item);
}

void TqvtWSObjectList::AddNotifyObject(const TConnection& connection, const std::string& text,
                                       std::exception_ptr exception) {
    auto item = NewNotifyObject(connection);
    item->Text = text;
    item->RawException = std::move(exception);
    Add(item);
}

// --- TqvtWSComponent_Base -----------------------------------------------------

TqvtWSComponent_Base::TqvtWSComponent_Base() : FLife(std::make_shared<detail::TComponentLife>()) {
    FLife->Owner = this;
}

TqvtWSComponent_Base::~TqvtWSComponent_Base() {
    // Repeating the call after a derived destructor has made it only stores the same values again.
    BeginDestroy();
}

void TqvtWSComponent_Base::BeginDestroy() {
    // The flag goes up before the wait, so a drain that wins the lock in between sees
    // IsDestroying() and returns without raising anything.
    TqvtTCPComponent_Base::BeginDestroy();
    // Waits for a drain running in another thread; later drains find no owner.
    std::lock_guard guard(FLife->Lock);
    FLife->Owner = nullptr;
}

// Runs `raise` or `add` before it returns, never later, which is why the callers' lambdas may
// capture by reference; the queued closure captures just the life record and the kind. When two
// events of one kind are added before the main thread gets to run, the first drain normally
// delivers both and the second finds an empty list.
template <class TRaise, class TAdd>
void TqvtWSComponent_Base::Deliver(TNotifyKind kind, TRaise&& raise, TAdd&& add) {
    // Read once, so a concurrent SetNotifyEvents cannot split one event between two modes.
    const TwsNotifyEvent mode = NotifyEvents();
    if (mode == neNoSync) {
        raise();
        return;
    }
    // The item must be in the list before the drain is queued: a drain that ran first would find
    // nothing, and the event would wait for the next one of its kind.
    add(FNotifyLists.at(Index(kind)));
    // Each event queues its own drain, so events of different kinds keep
    // their order too.
    TThreadMethod drain = [life = FLife, kind] {
        // Held for the whole drain, handlers included. The captured `life` keeps the lock itself
        // alive when the component is already gone.
        std::lock_guard guard(life->Lock);
        if (life->Owner != nullptr) {
            life->Owner->DrainNotifyList(kind);
        }
    };
    if (mode == neSynchronous) {
        SynchronizeWithMainThread(std::move(drain));
    } else {
        QueueToMainThread(std::move(drain));
    }
}

// Serves both the notify lists and the held-back buffers. It calls the virtual raisers, so an
// override in a derived class applies to queued events as it does to direct ones.
void TqvtWSComponent_Base::RaiseItem(TNotifyKind kind, const TqvtWSNotifyObject& item) {
    switch (kind) {
        case TNotifyKind::Connect:
            DoEventConnect(item.Connection);
            break;
        case TNotifyKind::Disconnect:
            DoEventDisconnect(item.Connection, item.Int);
            break;
        case TNotifyKind::Message:
            DoEventMessage(item.Connection, item.Text);
            break;
        case TNotifyKind::Binary:
            DoEventBinary(item.Connection, item.Stream);
            break;
        case TNotifyKind::Fragmented:
            DoEventFragmented(item.Connection, item.Stream, static_cast<TOpcode>(item.Int),
                              item.Text1 == "1");
            break;
        case TNotifyKind::Error:
            DoEventError(item.Connection, item.Text);
            break;
        case TNotifyKind::Exception:
            DoEventException(item.Connection, item.Text, item.RawException);
            break;
    }
}

void TqvtWSComponent_Base::DrainNotifyList(TNotifyKind kind) {
    if (IsDestroying()) {
        return;
    }
    // Handlers run under the list's lock: a network thread raising another
    // event of this kind meanwhile waits for the drain to finish.
    TqvtWSObjectList::TLocked items(FNotifyLists.at(Index(kind)));
    bool& draining = FDraining.at(Index(kind));
    if (draining) {
        // Re-entered from a handler further up this thread's stack: the
        // running drain delivers the new item.
        return;
    }
    draining = true;
    // Declared after `items` and so destroyed before it: the flag is reset while the list is still
    // locked, also when a handler raises.
    const TFlagReset reset(draining);
    while (!items->empty()) {
        // Sharing ownership of the item keeps it valid while the handler runs, even if the handler
        // raises an event of the same kind and the list grows.
        const std::shared_ptr<TqvtWSNotifyObject> item = items->front();
        try {
            RaiseItem(kind, *item);
        } catch (...) {
            // A failed disconnect is dropped and its connection left to its
            // owner; any other event stays first and is delivered again.
            if (kind == TNotifyKind::Disconnect) {
                items->erase(items->begin());
            }
            throw;
        }
        // In direct mode the raise closure releases the connection; for queued disconnects it
        // happens here, unless the connection is already marked freed.
        if (kind == TNotifyKind::Disconnect && item->Connection && !item->Connection->Freed()) {
            // An exception from the release is swallowed so that the item is still erased and the
            // disconnects behind it are still delivered.
            try {
                DoDestroyConnection(item->Connection);
            } catch (...) {
            }
        }
        items->erase(items->begin());
    }
}

void TqvtWSComponent_Base::DoNotifyConnect(const TConnection& connection) {
    if (IsDestroying() || !connection || connection->IsInternal() ||
        !connection->NotifyConnection()) {
        return;
    }
    Deliver(
        TNotifyKind::Connect, [&] { DoEventConnect(connection); },
        [&](TqvtWSObjectList& list) { list.AddNotifyObject(connection); });
}

void TqvtWSComponent_Base::DoNotifyDisconnect(const TConnection& connection) {
    if (IsDestroying() || !connection) {
        return;
    }
    // No event is due, but the connection still has to be released, so this happens directly in
    // the calling thread whatever the notify mode is.
    if (connection->IsInternal() || !connection->NotifyDisconnection()) {
        DoDestroyConnection(connection);
        return;
    }
    // Taken now, so that a queued event reports the code the connection had when this entry was
    // called: 1000 goes into the item's Int and comes back as the handler's code.
    const std::int32_t code = connection->CloseCode();
    Deliver(
        TNotifyKind::Disconnect,
        [&] {
            // Not reached when the handler raises: the connection stays
            // with its owner.
            DoEventDisconnect(connection, code);
            DoDestroyConnection(connection);
        },
        [&](TqvtWSObjectList& list) { list.AddNotifyObject(connection, code); });
}

void TqvtWSComponent_Base::DoNotifyMessage(const TConnection& connection) {
    if (IsDestroying() || !connection || connection->IsInternal()) {
        return;
    }
    // The text as the connection holds it: it is replaced, never changed,
    // so no copy is needed to keep it for the handlers.
    const std::shared_ptr<const std::string> received = connection->MsgReceivedShared();
    static const std::string Empty;
    // With a null pointer the reference binds to the static string; otherwise `received` stays in
    // scope until Deliver returns and keeps the text alive.
    const std::string& text = received ? *received : Empty;
    Deliver(
        TNotifyKind::Message, [&] { DoEventMessage(connection, text); },
        [&](TqvtWSObjectList& list) { list.AddNotifyObject(connection, text); });
}

void TqvtWSComponent_Base::DoNotifyBinary(const TConnection& connection) {
    if (IsDestroying() || !connection || connection->IsInternal()) {
        return;
    }
    // Bound by reference: the direct handler gets these bytes without a further copy here, while
    // the queued path copies them in AddNotifyObject.
    const std::string& data = connection->MsgBinaryReceived();
    Deliver(
        TNotifyKind::Binary, [&] { DoEventBinary(connection, data); },
        [&](TqvtWSObjectList& list) { list.AddNotifyObject(connection, AsBytes(data)); });
}

void TqvtWSComponent_Base::DoNotifyFragmented(const TConnection& connection,
                                              const std::string& data, TOpcode opCode,
                                              bool continuation) {
    if (IsDestroying() || !connection || connection->IsInternal()) {
        return;
    }
    Deliver(
        TNotifyKind::Fragmented, [&] { DoEventFragmented(connection, data, opCode, continuation); },
        [&](TqvtWSObjectList& list) {
            list.AddNotifyObject(connection, AsBytes(data), opCode, continuation);
        });
}

void TqvtWSComponent_Base::DoNotifyError(const TConnection& connection) {
    if (IsDestroying() || !connection || connection->IsInternal()) {
        return;
    }
    // A local copy, so a later SetMsgError cannot change the text while a handler is reading it.
    const std::string error = connection->MsgError();
    Deliver(
        TNotifyKind::Error, [&] { DoEventError(connection, error); },
        [&](TqvtWSObjectList& list) { list.AddNotifyObject(connection, error); });
}

void TqvtWSComponent_Base::DoNotifyException(const TConnection& connection) {
    if (IsDestroying() || !connection || connection->IsInternal()) {
        return;
    }
    const std::string message = connection->MsgException();
    // Message and exception travel together, because DoEventException falls back to the message
    // when it cannot pass on the exception itself.
    const std::exception_ptr exception = connection->RawException();
    Deliver(
        TNotifyKind::Exception, [&] { DoEventException(connection, message, exception); },
        [&](TqvtWSObjectList& list) { list.AddNotifyObject(connection, message, exception); });
}

void TqvtWSComponent_Base::DoEventConnect(const TConnection& connection) {
    if (OnConnect) {
        OnConnect(connection.get());
    }
}

void TqvtWSComponent_Base::DoEventDisconnect(const TConnection& connection, std::int32_t code) {
    if (OnDisconnect) {
        OnDisconnect(connection.get(), code);
    }
}

void TqvtWSComponent_Base::DoEventMessage(const TConnection& connection, const std::string& text) {
    // Without a handler the message is dropped, even while QueueMessages is set; it is not kept
    // for a handler assigned later.
    if (!OnMessage) {
        return;
    }
    // Tested in the raiser, so direct and queued events are both held back. DeliverBuffer comes
    // through here again, hence the flag must be off by then for the handler to be called.
    if (QueueMessages()) {
        BufferOf(TNotifyKind::Message).AddNotifyObject(connection, text);
        return;
    }
    OnMessage(connection.get(), text);
}

void TqvtWSComponent_Base::DoEventBinary(const TConnection& connection, const std::string& data) {
    if (!OnBinary) {
        return;
    }
    if (QueueMessages()) {
        // The buffer slots start at Message: Binary has index 3 and Message index 2, so this is
        // slot 1 of FBuffers.
        BufferOf(TNotifyKind::Binary).AddNotifyObject(connection, AsBytes(data));
        return;
    }
    OnBinary(connection.get(), data);
}

void TqvtWSComponent_Base::DoEventFragmented(const TConnection& connection, const std::string& data,
                                             TOpcode opCode, bool continuation) {
    if (!OnFragmented) {
        return;
    }
    if (QueueMessages()) {
        BufferOf(TNotifyKind::Fragmented)
            .AddNotifyObject(connection, AsBytes(data), opCode, continuation);
        return;
    }
    OnFragmented(connection.get(), data, opCode, continuation);
}

void TqvtWSComponent_Base::DoEventError(const TConnection& connection, const std::string& error) {
    if (OnError) {
        OnError(connection.get(), error);
    }
}

void TqvtWSComponent_Base::DoEventException(const TConnection& connection,
                                            const std::string& message,
                                            std::exception_ptr exception) {
    if (!OnException) {
        return;
    }
    // std::rethrow_exception must not be given a null pointer, hence the test.
    if (exception) {
        // The handler runs inside the catch block: the caught reference is
        // the one object guaranteed to be alive and of its own type.
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            const char* text = e.what();
            if (text != nullptr && *text != '\0') {
                // An exception raised by the handler leaves from inside this catch block. The
                // catch (...) below belongs to the same try and does not see it, so it reaches the
                // caller.
                OnException(connection.get(), e);
                return;
            }
        } catch (...) {
        }
    }
    // A standard exception's message cannot be changed: one without a
    // message (or no exception at all) is reported as the library's own
    // exception carrying `message`.
    const TqvtWSException plain(message);
    // `plain` is a local object, so the handler may use the reference only during the call.
    OnException(connection.get(), plain);
}

void TqvtWSComponent_Base::DoDestroyConnection(const TConnection& connection) {
    if (connection) {
        connection->SetFreed(true);
    }
}

// An exception escaping a noexcept function ends the program, so the outer catch absorbs whatever
// the direct raiser or the disconnect throws.
void TqvtWSComponent_Base::NotifyConnectionError(const TConnection& connection,
                                                 const std::string& error) noexcept {
    // During destruction nothing is reported, and the connection is not disconnected from here
    // either.
    if (IsDestroying()) {
        return;
    }
    try {
        // DoNotifyError ignores a null connection, so an error without one goes straight to the
        // raiser, regardless of the notify mode.
        if (OnError && !connection) {
            DoEventError(nullptr, error);
            return;
        }
        if (OnError) {
            // Must precede DoNotifyError, which reads the text back from the connection.
            connection->SetMsgError(error);
            try {
                DoNotifyError(connection);
            } catch (...) {
                // A raising handler must not keep a failed connection open.
            }
        }
        // Also reached when no handler is assigned, and for internal connections, whose error
        // event DoNotifyError suppresses.
        if (connection) {
            connection->DoErrorDisconnect();
        }
    } catch (...) {
    }
}

void TqvtWSComponent_Base::NotifyConnectionException(const TConnection& connection,
                                                     const std::string& text,
                                                     std::exception_ptr exception) noexcept {
    if (IsDestroying()) {
        return;
    }
    try {
        if (OnException && !connection) {
            DoEventException(nullptr, text, exception);
            return;
        }
        if (OnException) {
            // Both fields have to be set first, since DoNotifyException takes the message and the
            // exception from the connection.
            connection->SetMsgException(text);
            connection->SetRawException(exception);
            try {
                DoNotifyException(connection);
            } catch (...) {
                // A raising handler must not keep a failed connection open.
            }
        }
        if (connection) {
            connection->DoErrorDisconnect();
        }
    } catch (...) {
    }
}

void TqvtWSComponent_Base::SetQueueMessages(bool value) {
    // A handler that tries to change the setting during a delivery has no effect; the old value
    // stays.
    if (FQueueProcessing.load()) {
        return;
    }
    // Stored before the delivery starts: the raisers test this flag, and with it still true they
    // would put each item back into its buffer.
    FQueueMessages.store(value);
    if (!value) {
        ProcessQueuedMessages();
    }
}

void TqvtWSComponent_Base::DeliverBuffer(TNotifyKind kind) {
    TqvtWSObjectList::TLocked items(BufferOf(kind));
    // Only the items present now: one that a raiser buffers again (while
    // `QueueMessages` is set) waits for the next delivery instead of
    // making this loop endless.
    for (std::size_t pending = items->size(); pending > 0 && !items->empty(); --pending) {
        const std::shared_ptr<TqvtWSNotifyObject> item = items->front();
        RaiseItem(kind, *item);
        items->erase(items->begin());
    }
}

void TqvtWSComponent_Base::ProcessQueuedMessages() {
    // The atomic exchange lets one caller in at a time, whether the second call comes from a
    // handler or from another thread.
    if (FQueueProcessing.exchange(true)) {
        return;
    }
    // Clears the flag on an exception as well; otherwise SetQueueMessages and later deliveries
    // would be ignored from then on.
    struct TReset {
        std::atomic<bool>& Flag;
        ~TReset() { Flag.store(false); }
    } reset{FQueueProcessing};
    // If a message handler raises, the binary and fragment buffers are not reached and keep their
    // events for the next call.
    DeliverBuffer(TNotifyKind::Message);
    DeliverBuffer(TNotifyKind::Binary);
    DeliverBuffer(TNotifyKind::Fragmented);
}

// Empties only the held-back buffers; events waiting in the notify lists are not touched.
void TqvtWSComponent_Base::DoQueueClear() {
    for (TqvtWSObjectList& buffer : FBuffers) {
        buffer.DeleteAll();
    }
}

namespace detail {

bool WriteToConnection(TqvtWSComponent_Base& aComponent,
                       const std::shared_ptr<TqvtWSConnection>& aConnection,
                       const std::function<void(TqvtWSConnection&)>& aWrite) {
    // A refused write gives false without an error event. The null test has to come first, as the
    // other two use the pointer.
    if (!aConnection || !aConnection->Enabled() || aConnection->Disconnected()) return false;
    try {
        aWrite(*aConnection);
        return true;
    } catch (const std::exception& e) {
        // Cannot throw, so the caller gets false even when the error handler raises.
        aComponent.NotifyConnectionError(aConnection, e.what());
        return false;
    }
}

}  // namespace detail

}  // namespace qvt
