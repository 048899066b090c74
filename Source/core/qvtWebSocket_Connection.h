// The transport-neutral connection: locks, identity, byte counters, received
// data, outgoing queues, subscriptions and the per-connection events. The
// frame engine derives from `TqvtWSConnection` and fills in the abstract
// write, ping, address and URL operations; this unit writes no bytes itself.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/codec/qvtWebSocket_Extensions.h"
#include "core/codec/qvtWebSocket_Types.h"
#include "core/qvtBase_Classes.h"
#include "core/qvtBase_MadeOnUse.h"
#include "core/qvtBase_SharedEvent.h"
#include "core/qvtWebSocket_Options.h"
#include "core/qvtWebSocket_PackedLines.h"
#include "net/qvtNet_SmallLock.h"

namespace qvt {

class TqvtWSConnection;
class TqvtQueue;

/// Wall-clock time of pings and pongs; the epoch value means "never".
using TqvtDateTime = std::chrono::system_clock::time_point;

/// Views the bytes held in a `std::string` byte buffer (no copy).
[[nodiscard]] inline std::span<const std::byte> AsBytes(std::string_view bytes) {
    return std::as_bytes(std::span<const char>(bytes.data(), bytes.size()));
}

// Events. The connection pointer is valid only during the call; byte data is
// a view valid only during the call as well.
using TqvtWSConnectEvent = std::function<void(TqvtWSConnection* Connection)>;
using TqvtWSDisconnectEvent = std::function<void(TqvtWSConnection* Connection, std::int32_t Code)>;
using TqvtWSMessageEvent =
    std::function<void(TqvtWSConnection* Connection, const std::string& Text)>;
using TqvtWSBinaryEvent =
    std::function<void(TqvtWSConnection* Connection, const std::string& Data)>;
using TqvtWSFragmentedEvent = std::function<void(
    TqvtWSConnection* Connection, const std::string& Data, TOpcode OpCode, bool Continuation)>;
using TqvtWSErrorEvent =
    std::function<void(TqvtWSConnection* Connection, const std::string& Error)>;
using TqvtExceptionEvent =
    std::function<void(TqvtWSConnection* Connection, const std::exception& E)>;
using TqvtWSUpdateEvent = std::function<void(TqvtWSConnection* Connection, std::int32_t aType)>;
/// The handler may add, change or remove header lines.
using TqvtWSHandshakeEvent =
    std::function<void(TqvtWSConnection* Connection, std::vector<std::string>& Headers)>;
using TqvtWSSubscriptionEvent =
    std::function<void(TqvtWSConnection* Connection, const std::string& Subscription)>;

/**
 * The layer under every connection: seven locks, identity, counters,
 * addresses, transport, received data, raw-TCP delimiter and user data.
 * Always owned through `std::shared_ptr`; any thread may call it unless a
 * member says otherwise.
 */
class TqvtTCPConnection_Base : public std::enable_shared_from_this<TqvtTCPConnection_Base> {
public:
    static constexpr std::size_t IndexedLocks = 6;

    TqvtTCPConnection_Base() = default;
    virtual ~TqvtTCPConnection_Base() = default;
    TqvtTCPConnection_Base(const TqvtTCPConnection_Base&) = delete;
    TqvtTCPConnection_Base& operator=(const TqvtTCPConnection_Base&) = delete;

    /// The main lock guards the writing of one whole frame.
    virtual void DoEnterCS() { FCS.Get().Acquire(); }
    /// Indexed locks 0..5; another index throws `std::out_of_range`.
    virtual void DoEnterCS(std::size_t index) { FCSArray.Get().at(index).Acquire(); }
    virtual void DoLeaveCS() { FCS.Get().Release(); }
    virtual void DoLeaveCS(std::size_t index) { FCSArray.Get().at(index).Release(); }
    [[nodiscard]] TqvtCriticalSection& CS() { return FCS.Get(); }
    [[nodiscard]] TqvtCriticalSection& CS(std::size_t index) { return FCSArray.Get().at(index); }

    [[nodiscard]] bool Active() { return GetActive(); }
    /// The identity: 32 upper-case hexadecimal characters, made on the first call.
    [[nodiscard]] std::string Guid() { return GetGuid(); }
    [[nodiscard]] std::string IP() { return GetIP(); }
    [[nodiscard]] std::string LocalIP() { return GetLocalIP(); }
    [[nodiscard]] std::int32_t LocalPort() { return GetLocalPort(); }
    [[nodiscard]] std::int32_t Port() { return GetPort(); }

    [[nodiscard]] std::int64_t RecBytes() const { return FRecBytes.load(); }
    [[nodiscard]] std::int64_t SendBytes() const { return FSendBytes.load(); }
    void SetRecBytes(std::int64_t value) { FRecBytes.store(value); }
    void SetSendBytes(std::int64_t value) { FSendBytes.store(value); }

    [[nodiscard]] TwsTransport Transport() const { return FTransport.load(); }
    virtual void SetTransport(TwsTransport value) { FTransport.store(value); }

    [[nodiscard]] bool IsInternal() const { return FIsInternal.load(); }
    void SetIsInternal(bool value) { FIsInternal.store(value); }

    /// Text of the last message received; `TqvtWSConnection::WriteAndWaitData`
    /// wakes up when it is set.
    [[nodiscard]] std::string MsgReceived() const;
    void SetMsgReceived(const std::string& value);
    /// The same without a copy: the text is taken (`value` is left empty).
    std::shared_ptr<const std::string> TakeMsgReceived(std::string&& value);
    /// The text of the last message received as it is held: it never
    /// changes, so a reader may keep it while the next message comes.
    [[nodiscard]] std::shared_ptr<const std::string> MsgReceivedShared() const;
    /// Bytes of the last binary message. Only the thread that reads the
    /// connection uses it.
    [[nodiscard]] std::string& MsgBinaryReceived() { return FReceived.Get().Binary; }
    /**
     * Reading thread only: gives back the memory of `MsgReceived` and
     * `MsgBinaryReceived` where it exceeds `aKeep` bytes. A message that
     * fits in `aKeep` stays (in a buffer of its own size); a larger one has
     * been delivered by its event and is dropped, unless `WriteAndWaitData`
     * waits for the text.
     */
    void ReleaseReceived(std::size_t aKeep);
    /// Bytes of memory that `MsgReceived` and `MsgBinaryReceived` hold now.
    [[nodiscard]] std::size_t ReceivedCapacity() const;
    [[nodiscard]] std::string MsgException() const;
    void SetMsgException(const std::string& value);
    /// The last exception reported for the connection (kept alive here).
    [[nodiscard]] std::exception_ptr RawException() const;
    void SetRawException(std::exception_ptr value);

    [[nodiscard]] bool Disconnected() const { return FDisconnected.load(); }
    /// `TqvtWSConnection` also drops its queued messages here.
    virtual void SetDisconnected(bool value) { FDisconnected.store(value); }

    [[nodiscard]] TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const {
        return FTCPEndOfFrameScanBuffer.load();
    }
    void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer value) {
        FTCPEndOfFrameScanBuffer.store(value);
    }
    /// The raw TCP delimiter bytes; set them before the connection reads.
    [[nodiscard]] const std::string& TCPEndOfFrame() const;
    void AddTCPEndOfFrame(std::uint8_t aByte);
    void ClearTCPEndOfFrame() { FTCPEndOfFrame.reset(); }

    /**
     * User data. A `std::any` rather than a bare pointer: the type is checked
     * on the way out, and whoever wants "not owned" stores a raw or weak
     * pointer in it; the connection never looks inside.
     */
    [[nodiscard]] std::any Data() const;
    void SetData(std::any value);

    /// The owner has released the connection; late users must leave it alone.
    [[nodiscard]] bool Freed() const { return FFreed.load(); }
    void SetFreed(bool value) { FFreed.store(value); }

    /// Marks the connection disconnected and drops its socket once; the
    /// connection engine overrides it (empty here).
    virtual void DoErrorDisconnect() {}

protected:
    [[nodiscard]] virtual bool GetActive() = 0;
    [[nodiscard]] virtual std::string GetGuid();
    [[nodiscard]] virtual std::string GetIP() = 0;
    [[nodiscard]] virtual std::string GetLocalIP() = 0;
    [[nodiscard]] virtual std::int32_t GetLocalPort() = 0;
    [[nodiscard]] virtual std::int32_t GetPort() = 0;

    // Made by their first user (an idle connection takes none of them).
    // Taking a lock is not a change of the connection: `Get` is const.
    TqvtMadeOnUse<TqvtCriticalSection> FCS;
    TqvtMadeOnUse<std::array<TqvtCriticalSection, IndexedLocks>> FCSArray;  // 0: subscriptions

    std::atomic<std::int64_t> FRecBytes{0};
    std::atomic<std::int64_t> FSendBytes{0};

    /// Wakes the waits on the texts, when anybody ever waited.
    void NotifyReceivedChanged();

    // Guards the texts below and the waits on them (`FReceivedChanged`,
    // made by the first wait).
    mutable TqvtSmallLock FStateLock;
    std::int32_t FReceiveWaiters = 0;  // `WriteAndWaitData` calls waiting for the text
    TqvtMadeOnUse<std::condition_variable_any> FReceivedChanged;
    /// The last messages received, made by the first one: an idle
    /// connection keeps neither. `Text` is under `FStateLock`; `Binary` is
    /// the reading thread's.
    struct TReceived {
        std::shared_ptr<const std::string> Text;  // replaced whole, never changed
        std::string Binary;
    };
    TqvtMadeOnUse<TReceived> FReceived;

private:
    /// The last exception reported, made by the first report.
    struct TFault {
        std::string Message;
        std::exception_ptr Raw;
    };

    std::unique_ptr<TFault> FFault;               // under `FStateLock`
    std::any FData;                               // under `FStateLock`
    std::unique_ptr<std::string> FTCPEndOfFrame;  // null until a delimiter byte is added
    // The fields of under eight bytes together, so that no padding is kept
    // per connection.
    std::once_flag FGuidOnce;
    TGuidBytes FGuid{};  // written once under `FGuidOnce`, texted on each call
    std::atomic<TwsTransport> FTransport{trpUndefined};
    std::atomic<TtcpEOFScanBuffer> FTCPEndOfFrameScanBuffer{eofScanNone};
    std::atomic<bool> FIsInternal{false};
    std::atomic<bool> FDisconnected{false};
    std::atomic<bool> FFreed{false};
};

class TqvtTCPConnection : public TqvtTCPConnection_Base {};

/// One outgoing message waiting in a queue.
class TqvtQueueObject {
public:
    [[nodiscard]] TOpcode OpCode() const { return FOpCode; }
    void SetOpCode(TOpcode value) { FOpCode = value; }
    [[nodiscard]] const std::string& Text() const { return FText; }
    void SetText(std::string value) { FText = std::move(value); }
    /// A private copy of the message bytes.
    [[nodiscard]] const std::string& Stream() const { return FStream; }
    void SetStream(std::span<const std::byte> value) {
        FStream.assign(reinterpret_cast<const char*>(value.data()), value.size());
    }
    [[nodiscard]] std::int32_t Size() const { return FSize; }
    void SetSize(std::int32_t value) { FSize = value; }
    [[nodiscard]] TwsStreaming Streaming() const { return FStreaming; }
    void SetStreaming(TwsStreaming value) { FStreaming = value; }

private:
    TOpcode FOpCode = opText;
    std::string FText;
    std::string FStream;
    std::int32_t FSize = 0;
    TwsStreaming FStreaming = stmNone;
};

/// A locked list of queued messages; dropping the list drops its items.
class TqvtQueueList : public TqvtThreadList<TqvtQueueObject> {};

/**
 * The WebSocket connection every subsystem passes around. Writes from any
 * thread; the engine's override of each write takes the main lock per frame.
 * Before the opening handshake has completed (`Enabled`) nothing is sent.
 */
class TqvtWSConnection : public TqvtTCPConnection {
public:
    TqvtWSConnection();
    ~TqvtWSConnection() override;

    /// The owning reference of this connection (it is always held by one).
    [[nodiscard]] std::shared_ptr<TqvtWSConnection> SharedFromThis() {
        return std::static_pointer_cast<TqvtWSConnection>(shared_from_this());
    }

    /**
     * Sends a text message or a part of one (`aStreaming`), cut into frames of
     * `aSize` bytes when `aSize` is above 0. When the `Text` queue option
     * names a level, the message waits in that queue for the next flush;
     * otherwise `DoWriteData` sends it now. The binary overload copies
     * `aStream` when it queues.
     */
    void WriteData(const std::string& aText, std::int32_t aSize = 0,
                   TwsStreaming aStreaming = stmNone);
    void WriteData(std::span<const std::byte> aStream, std::int32_t aSize = 0,
                   TwsStreaming aStreaming = stmNone);

    /// Sends (or queues, by the `Ping` queue option) a ping.
    void Ping(const std::string& aText);
    /**
     * Sends a ping and waits up to `aTimeOut` ms for the pong that carries
     * `aText` (an earlier pong with that text answers at once). Returns false
     * at once after sending when `aTimeOut` <= 0, and false on time-out.
     */
    [[nodiscard]] bool Ping(const std::string& aText, std::int32_t aTimeOut);
    /**
     * Clears `MsgReceived`, sends `aText` and waits up to `aTimeOut` ms for
     * the next received text, which it returns; empty at once when
     * `aTimeOut` <= 0, and empty on time-out.
     */
    [[nodiscard]] std::string WriteAndWaitData(const std::string& aText, std::int32_t aTimeOut);

    /**
     * Sends what the three queues hold, level 0 first, each only when not
     * empty and while the connection is `Enabled`. Items queued meanwhile
     * wait for the next flush. A failed send propagates; the remaining items
     * of that queue are dropped.
     */
    void FlushQueues();
    /// True when this connection queues its writes (its own levels, which
    /// may differ from its component's, or items already queued): its reader
    /// must flush.
    [[nodiscard]] bool QueuesInUse() const;

    /// Adds each comma-separated channel not yet present (letter case
    /// ignored) and raises `OnSubscription` for it, outside the lock.
    void DoSubscribe(const std::string& aChannels);
    /// Removes each listed channel that is present and raises `OnUnSubscription`.
    void DoUnSubscribe(const std::string& aChannels);
    /// True for an empty argument, else when any listed channel is subscribed.
    [[nodiscard]] bool Subscribed(const std::string& aChannel) const;
    /// A copy of the subscribed channels, in subscription order.
    [[nodiscard]] std::vector<std::string> Subscriptions() const;
    /// The number of subscribed channels.
    [[nodiscard]] std::size_t SubscriptionCount() const;

    // In this class each of these only marks the connection disconnected;
    // the connection engine gives them their effect on the wire.
    virtual void Close();
    virtual void Close(std::int32_t aCloseCode);
    virtual void Disconnect();
    virtual void Disconnect(std::int32_t aCloseCode);

    /// Marks the connection; the first mark (whatever value) drops every
    /// queued message, and nothing is queued once it is marked.
    void SetDisconnected(bool value) override;

    /**
     * This connection's own extensions, made from the shared settings (see
     * `ShareExtensions`) by the first call from any thread: a connection
     * that never negotiates or changes them keeps none of its own.
     */
    [[nodiscard]] TqvtWSExtensions& Extensions();
    /// The extensions as they stand, to read: the connection's own once
    /// made, else the shared settings, else the defaults.
    [[nodiscard]] const TqvtWSExtensions& ExtensionSettings() const;
    /// The connection's own extensions; null until `Extensions` made them.
    [[nodiscard]] TqvtWSExtensions* OwnExtensions() const { return FOwnExtensions.Peek(); }
    /// Copies the given settings into this connection's extensions.
    virtual void SetExtensions(const TqvtWSExtensions& value) { Extensions().Assign(value); }
    /**
     * Takes settings that nobody changes any more (a server's, shared by its
     * connections) as this connection's, without a copy: the connection
     * copies them when it first changes its own. Set before it is used.
     */
    void ShareExtensions(std::shared_ptr<const TqvtWSExtensions> value);
    /// Set before the connection is used; read by every writer.
    [[nodiscard]] TqvtWSQueueOptions& QueueOptions() { return FQueueOptions; }
    void SetQueueOptions(const TqvtWSQueueOptions& value) { FQueueOptions.Assign(value); }
    /// Per-connection protocol data; owns its items, made on first use.
    [[nodiscard]] TqvtQueue& ProtocolData();
    /// Handshake header lines; only the handshake thread changes them.
    [[nodiscard]] std::vector<std::string>& HeadersResponse() { return FHeadersResponse.Lines(); }

    [[nodiscard]] std::int32_t CloseCode() const { return FCloseCode.load(); }
    void SetCloseCode(std::int32_t value) { FCloseCode.store(value); }
    [[nodiscard]] std::string CloseReason() const;
    void SetCloseReason(const std::string& value);
    [[nodiscard]] std::string MsgError() const;
    void SetMsgError(const std::string& value);
    [[nodiscard]] TwsSpecification Specification() const { return FSpecification.load(); }
    void SetSpecification(TwsSpecification value) { FSpecification.store(value); }
    [[nodiscard]] bool Masked() const { return FMasked.load(); }
    void SetMasked(bool value) { FMasked.store(value); }
    /// The negotiated subprotocol.
    [[nodiscard]] std::string Protocol() const;
    void SetProtocol(const std::string& value);
    [[nodiscard]] bool ValidateUTF8() const { return FValidateUTF8.load(); }
    void SetValidateUTF8(bool value) { FValidateUTF8.store(value); }
    [[nodiscard]] bool RaiseDisconnectExceptions() const {
        return FRaiseDisconnectExceptions.load();
    }
    void SetRaiseDisconnectExceptions(bool value) { FRaiseDisconnectExceptions.store(value); }
    [[nodiscard]] bool CleanDisconnect() const { return FCleanDisconnect.load(); }
    void SetCleanDisconnect(bool value) { FCleanDisconnect.store(value); }
    [[nodiscard]] TwsFragmentedMessages FragmentedMessages() const {
        return FFragmentedMessages.load();
    }
    void SetFragmentedMessages(TwsFragmentedMessages value) { FFragmentedMessages.store(value); }
    [[nodiscard]] std::string URL() { return GetURL(); }
    [[nodiscard]] std::string LastSubscription() const;
    void SetLastSubscription(const std::string& value);
    [[nodiscard]] std::string LastUnSubscription() const;
    void SetLastUnSubscription(const std::string& value);

    [[nodiscard]] TqvtDateTime FirstPing() const;
    /// The zero date clears it: the next ping then starts a new count.
    void SetFirstPing(TqvtDateTime value);
    [[nodiscard]] TqvtDateTime LastPing() const;
    [[nodiscard]] TqvtDateTime LastPong() const;
    void SetLastPong(TqvtDateTime value);
    /// Text of the last matched pong; setting it wakes `Ping` with a time-out.
    [[nodiscard]] std::string Pong() const;
    void SetPong(const std::string& value);

    /// The opening handshake has completed; only then are messages sent.
    [[nodiscard]] bool Enabled() const { return FEnabled.load(); }
    void SetEnabled(bool value) { FEnabled.store(value); }

    /// The component raises connect / disconnect events for this connection
    /// only while these are set.
    [[nodiscard]] bool NotifyConnection() const { return FNotifyConnection.load(); }
    void SetNotifyConnection(bool value) { FNotifyConnection.store(value); }
    [[nodiscard]] bool NotifyDisconnection() const { return FNotifyDisconnection.load(); }
    void SetNotifyDisconnection(bool value) { FNotifyDisconnection.store(value); }

    // The connection's own events, set by its owning component before use
    // (a server shares one handler among all its connections).
    TqvtSharedEvent<TqvtWSUpdateEvent> OnUpdate;
    TqvtSharedEvent<TqvtWSMessageEvent> OnMessage;
    TqvtSharedEvent<TqvtWSBinaryEvent> OnBinary;
    TqvtSharedEvent<TqvtWSHandshakeEvent> OnHandshake;
    TqvtSharedEvent<TqvtWSSubscriptionEvent> OnSubscription;
    TqvtSharedEvent<TqvtWSSubscriptionEvent> OnUnSubscription;
    TqvtSharedEvent<TqvtWSFragmentedEvent> OnFragmented;

protected:
    /// Requested URL, read by the engine from the handshake.
    [[nodiscard]] virtual std::string GetURL() = 0;
    /// Marks the connection disconnected; the engine also sends the close frame.
    virtual void DoClose(std::int32_t aCloseCode);
    virtual void DoQueuePing(const std::string& aText);
    /// Records the ping times; the engine's override also sends the ping.
    virtual void DoPing(const std::string& aText);
    virtual void DoWriteData(const std::string& aText, std::int32_t aSize,
                             TwsStreaming aStreaming) = 0;
    virtual void DoWriteData(std::span<const std::byte> aStream, std::int32_t aSize,
                             TwsStreaming aStreaming) = 0;

    /// Drops every queued message of the three levels.
    void ClearQueues();
    /// The handshake is done: the answer's lines move into one string until
    /// someone reads them again. Handshake thread, before the connection is
    /// announced.
    void PackHeadersResponse() { FHeadersResponse.Pack(); }

private:
    /// The three levels' queues, made by the first queued item: most
    /// connections never queue, and an idle one should not carry them.
    struct TQueueLevels {
        std::array<TqvtQueueList, 3> Level;
    };

    /// The queue of a level, made with the others on first use; `qmNone`
    /// has none.
    [[nodiscard]] TqvtQueueList* QueueOf(TwsQueueMsgLevels level);
    /// Appends under the queue's lock unless the connection is marked.
    void Enqueue(TwsQueueMsgLevels level, std::shared_ptr<TqvtQueueObject> item);
    void FlushQueue(TqvtQueueList& queue);

    std::shared_ptr<const TqvtWSExtensions> FSharedExtensions;  // set before use
    TqvtMadeOnUse<TqvtWSExtensions> FOwnExtensions;
    std::atomic<TQueueLevels*> FQueues{nullptr};  // owned; null until an item is queued
    // The fields of under eight bytes together, so that no padding is kept
    // per connection.
    std::atomic<std::int32_t> FCloseCode{0};
    TqvtWSQueueOptions FQueueOptions;
    std::atomic<TwsSpecification> FSpecification{spRFC6455};
    std::atomic<bool> FMasked{false};
    std::atomic<bool> FValidateUTF8{false};
    std::atomic<bool> FRaiseDisconnectExceptions{true};
    std::atomic<bool> FCleanDisconnect{true};
    std::atomic<TwsFragmentedMessages> FFragmentedMessages{frgOnlyBuffer};
    std::atomic<bool> FEnabled{false};
    std::atomic<bool> FNotifyConnection{true};
    std::atomic<bool> FNotifyDisconnection{true};

    /// Texts that most connections never set, made by the first one set.
    struct TTexts {
        std::string CloseReason;
        std::string MsgError;
        std::string LastSubscription;
        std::string LastUnSubscription;
        std::string Pong;
        std::string Protocol;
    };
    /// The caller holds `FStateLock`; an empty text when none was set.
    [[nodiscard]] std::string TextOf(std::string TTexts::*aText) const;
    void SetText(std::string TTexts::*aText, const std::string& aValue);

    /// The channels by subscription number (so in subscription order), and
    /// each channel's number under its letters folded to lower case, so that
    /// a connection holding many channels finds, adds and drops one without
    /// walking them all.
    struct TChannels {
        std::map<std::uint64_t, std::string> ByNumber;
        std::unordered_map<std::string, std::uint64_t> Index;
        std::uint64_t Next = 0;
    };

    // Under `FStateLock`.
    std::unique_ptr<TTexts> FTexts;
    TqvtDateTime FFirstPing{};
    TqvtDateTime FLastPing{};
    TqvtDateTime FLastPong{};

    std::unique_ptr<TChannels> FChannels;  // under indexed lock 0; made by the first channel
    TqvtPackedLines FHeadersResponse;      // packed once the handshake is done

    /// The protocol data owns its items.
    struct TOwningQueue;
    TqvtMadeOnUse<TOwningQueue> FProtocolData;
};

}  // namespace qvt
