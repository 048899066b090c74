// The bases of every component: state flags, locks, notify mode, and the
// delivery of connection events to the application's handlers - in the
// network thread, queued to the main thread, or run there with a wait - with
// an optional buffer for message events. Which component receives an event
// is decided by the routing layer above, which calls these entries.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/qvtBase_Classes.h"
#include "core/qvtWebSocket_Connection.h"

namespace qvt {

/**
 * State flags of a component. A destructor of a derived class calls
 * `BeginDestroy()` first, so that nothing is routed while it tears down.
 */
class TqvtComponent_Base {
public:
    TqvtComponent_Base() = default;
    virtual ~TqvtComponent_Base() = default;
    TqvtComponent_Base(const TqvtComponent_Base&) = delete;
    TqvtComponent_Base& operator=(const TqvtComponent_Base&) = delete;

    [[nodiscard]] static std::string Version() { return "4.4.6"; }

    /// There is no form designer: always false.
    [[nodiscard]] virtual bool IsDesigning() const { return false; }
    [[nodiscard]] virtual bool IsDestroying() const { return FDestroying.load(); }
    [[nodiscard]] virtual bool IsLoading() const { return FLoading.load(); }

    /// A program sets published properties between `BeginLoading` and `Loaded`.
    void BeginLoading() { FLoading.store(true); }
    /// The after-load hook; overrides call this first.
    virtual void Loaded() { FLoading.store(false); }

protected:
    /// Sets the destroying flag; overrides call this first.
    virtual void BeginDestroy() { FDestroying.store(true); }

private:
    std::atomic<bool> FDestroying{false};
    std::atomic<bool> FLoading{false};
};

/// Seven locks (the main one and indexed 0..5) and the notify mode.
class TqvtTCPComponent_Base : public TqvtComponent_Base {
public:
    static constexpr std::size_t IndexedLocks = 6;

    virtual void DoEnterCS() { FCS.Acquire(); }
    /// Indexed locks 0..5; another index throws `std::out_of_range`.
    virtual void DoEnterCS(std::size_t index) { FCSArray.at(index).Acquire(); }
    virtual void DoLeaveCS() { FCS.Release(); }
    virtual void DoLeaveCS(std::size_t index) { FCSArray.at(index).Release(); }
    /// The lock exists (always, for the component's whole life).
    [[nodiscard]] virtual bool DoAssignedCS() const { return true; }
    [[nodiscard]] virtual bool DoAssignedCS(std::size_t index) const {
        return index < IndexedLocks;
    }
    [[nodiscard]] TqvtCriticalSection& CS() { return FCS; }
    [[nodiscard]] TqvtCriticalSection& CS(std::size_t index) { return FCSArray.at(index); }

    /// How events reach their handlers; `neNoSync` when created.
    [[nodiscard]] TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
    virtual void SetNotifyEvents(TwsNotifyEvent value) { FNotifyEvents.store(value); }

protected:
    TqvtCriticalSection FCS;
    std::array<TqvtCriticalSection, IndexedLocks> FCSArray;

private:
    std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
};

/**
 * One pending notification. It holds its connection, so a queued event keeps
 * the connection alive until the handler has run, and private copies of the
 * data (stream bytes, exception).
 */
struct TqvtWSNotifyObject {
    std::shared_ptr<TqvtWSConnection> Connection;
    std::int32_t Int = 0;             // disconnect: close code; fragment: opcode ordinal
    std::exception_ptr RawException;  // exception: kept alive by this object
    std::string Stream;               // binary and fragment data
    std::string Text;                 // message text, error text, exception message
    std::string Text1;                // fragment: "1" for a continuation, else "0"
};

/// A locked list of notify objects; each `AddNotifyObject` appends one.
class TqvtWSObjectList : public TqvtThreadList<TqvtWSNotifyObject> {
public:
    using TConnection = std::shared_ptr<TqvtWSConnection>;

    void AddNotifyObject(const TConnection& connection);
    void AddNotifyObject(const TConnection& connection, const std::string& text);
    void AddNotifyObject(const TConnection& connection, std::int32_t value);
    /// Copies the whole stream.
    void AddNotifyObject(const TConnection& connection, std::span<const std::byte> stream);
    void AddNotifyObject(const TConnection& connection, const std::string& text,
                         const std::string& text1);
    /// Copies the whole stream.
    void AddNotifyObject(const TConnection& connection, std::span<const std::byte> stream,
                         TOpcode opCode, bool continuation);
    void AddNotifyObject(const TConnection& connection, const std::string& text,
                         std::exception_ptr exception);
    void DeleteAll() { Clear(); }
};

namespace detail {
/// Lets queued drains find out whether their component still exists.
struct TComponentLife;
}  // namespace detail

/**
 * Turns what a transport sees on a connection into calls of the seven event
 * handlers, by the notify mode:
 * - `neNoSync`: the handler runs in the calling thread before the entry
 *   returns; its exception goes back to the caller.
 * - `neAsynchronous`: the event is queued with a copy of its data and the
 *   entry returns; the main thread runs it later (at once when the entry is
 *   called in the main thread).
 * - `neSynchronous`: the main thread runs it while the caller waits; the
 *   handler's exception is raised again in the caller.
 * Events of one kind keep their order. A component being destroyed delivers
 * nothing. A component must not be destroyed from inside its own handler.
 */
class TqvtWSComponent_Base : public TqvtTCPComponent_Base {
public:
    using TConnection = std::shared_ptr<TqvtWSConnection>;

    TqvtWSComponent_Base();
    ~TqvtWSComponent_Base() override;

    TqvtWSConnectEvent OnConnect;
    TqvtWSDisconnectEvent OnDisconnect;  // Code is the connection's close code
    TqvtWSMessageEvent OnMessage;
    TqvtWSBinaryEvent OnBinary;
    TqvtWSFragmentedEvent OnFragmented;
    TqvtWSErrorEvent OnError;
    TqvtExceptionEvent OnException;

    // Entries: called by the transports with the connection whose fields
    // carry the event's data.
    virtual void DoNotifyConnect(const TConnection& connection);
    /// Raises the disconnect event, then `DoDestroyConnection`.
    virtual void DoNotifyDisconnect(const TConnection& connection);
    virtual void DoNotifyMessage(const TConnection& connection);
    virtual void DoNotifyBinary(const TConnection& connection);
    /// `data` is valid only during the call; it is copied when queued.
    virtual void DoNotifyFragmented(const TConnection& connection, const std::string& data,
                                    TOpcode opCode, bool continuation);
    virtual void DoNotifyError(const TConnection& connection);
    virtual void DoNotifyException(const TConnection& connection);

    // Raisers: call the application's handler when one is assigned.
    virtual void DoEventConnect(const TConnection& connection);
    virtual void DoEventDisconnect(const TConnection& connection, std::int32_t code);
    /// Buffers the message instead while `QueueMessages` is set.
    virtual void DoEventMessage(const TConnection& connection, const std::string& text);
    virtual void DoEventBinary(const TConnection& connection, const std::string& data);
    virtual void DoEventFragmented(const TConnection& connection, const std::string& data,
                                   TOpcode opCode, bool continuation);
    virtual void DoEventError(const TConnection& connection, const std::string& error);
    /**
     * Calls `OnException` with `exception`, or, when there is none, when it
     * is not a `std::exception` or its message is empty, with a
     * `TqvtWSException` carrying `message`.
     */
    virtual void DoEventException(const TConnection& connection, const std::string& message,
                                  std::exception_ptr exception);

    /// Base version: marks the connection freed. The owner drops its own
    /// reference (derived components park or release it).
    virtual void DoDestroyConnection(const TConnection& connection);

    /**
     * Reports a failure on a connection: with an `OnError` handler, through
     * the error event (at once in the calling thread when there is no
     * connection); then drops the connection's socket once. Never throws.
     */
    void NotifyConnectionError(const TConnection& connection, const std::string& error) noexcept;
    /// The same with `OnException`; never throws.
    virtual void NotifyConnectionException(const TConnection& connection, const std::string& text,
                                           std::exception_ptr exception) noexcept;

    [[nodiscard]] bool QueueMessages() const { return FQueueMessages.load(); }
    /// Ignored while the buffers are being delivered; false delivers them.
    virtual void SetQueueMessages(bool value);
    /**
     * Delivers the buffered messages, then binaries, then fragments, in
     * arrival order, in the calling thread. A call made while a delivery is
     * running does nothing. A handler's exception leaves its item first in
     * its buffer.
     */
    virtual void ProcessQueuedMessages();
    /// Drops the buffered events undelivered.
    void QueueClear() { DoQueueClear(); }

protected:
    virtual void DoQueueClear();
    void BeginDestroy() override;

private:
    enum class TNotifyKind : std::uint8_t {
        Connect,
        Disconnect,
        Message,
        Binary,
        Fragmented,
        Error,
        Exception
    };
    static constexpr std::size_t KindCount = 7;
    static constexpr std::size_t Index(TNotifyKind kind) { return static_cast<std::size_t>(kind); }
    /// Buffer of a message, binary or fragment event.
    TqvtWSObjectList& BufferOf(TNotifyKind kind) {
        return FBuffers.at(Index(kind) - Index(TNotifyKind::Message));
    }

    template <class TRaise, class TAdd>
    void Deliver(TNotifyKind kind, TRaise&& raise, TAdd&& add);
    /// The main thread's run over one notify list.
    void DrainNotifyList(TNotifyKind kind);
    void RaiseItem(TNotifyKind kind, const TqvtWSNotifyObject& item);
    void DeliverBuffer(TNotifyKind kind);

    std::shared_ptr<detail::TComponentLife> FLife;
    std::array<TqvtWSObjectList, KindCount> FNotifyLists;
    // A drain of the list is running (the FAsyncConnect .. FAsyncException
    // flags); each is read and written under its list's lock.
    std::array<bool, KindCount> FDraining{};
    // Message, binary and fragment events held back while `QueueMessages` is set.
    std::array<TqvtWSObjectList, 3> FBuffers;
    std::atomic<bool> FQueueMessages{false};
    std::atomic<bool> FQueueProcessing{false};
};

namespace detail {

/**
 * Writes through `aWrite` when the connection exists, is enabled and is not
 * marked disconnected: true. A failing write raises `OnError` for the
 * connection, which is dropped, and gives false; so does no connection.
 */
bool WriteToConnection(TqvtWSComponent_Base& aComponent,
                       const std::shared_ptr<TqvtWSConnection>& aConnection,
                       const std::function<void(TqvtWSConnection&)>& aWrite);

}  // namespace detail

}  // namespace qvt
