// The server of the library's default subprotocol (token "qvt.default"):
// JSON-RPC 2.0 messages with "qvt@" methods for a session greeting, channel
// subscriptions, broadcasts, publications with per-channel retention,
// transactions held until commit or rollback, acknowledgments, two-step
// delivery at level 2 and resends of unacknowledged messages, and RPC calls
// and notifications handed to the application. The text rules live in
// protocols/codec/qvtWebSocket_DefaultProtocol; the browser script and page of
// the protocol are served from server/qvtWebSocket_ServedFiles.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/qvtBase_Timer.h"
#include "protocols/codec/qvtWebSocket_DefaultProtocol.h"
#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "protocols/qvtWebSocket_Protocol_qvt_Message.h"

namespace qvt {

/// (Connection; Id): an acknowledgment arrived.
using TqvtWSAcknowledgment =
    std::function<void(TqvtWSConnection* Connection, const std::string& Id)>;
/// (Connection; Method; Params): a call without id arrived.
using TqvtWSNotificationEvent = std::function<void(
    TqvtWSConnection* Connection, const std::string& Method, const std::string& Params)>;
/// (Connection; ID; Method; Params): an allowed call; answer with `RPCResult` or `RPCError`.
using TqvtWSRPCEvent = std::function<void(TqvtWSConnection* Connection, const std::string& ID,
                                          const std::string& Method, const std::string& Params)>;
/// (Connection; Method; User; Password; var Authenticated): a call not on the allowed list.
using TqvtWSRPCAuthenticationEvent =
    std::function<void(TqvtWSConnection* Connection, const std::string& Method,
                       const std::string& User, const std::string& Password, bool& Authenticated)>;
/// (Connection; aChannel; aText; var Accept): clearing `Accept` drops a client's publish.
using TqvtWSBeforePublish =
    std::function<void(TqvtWSConnection* Connection, const std::string& aChannel,
                       const std::string& aText, bool& Accept)>;

/// Quality of service of the default protocol. Times in seconds.
struct TqvtWSQoS_Options {
    TwsQoS Level = qosLevel0;    // of the server's own messages; 0 keeps nothing for resending
    std::int32_t Interval = 60;  // between resend passes
    std::int32_t Timeout = 300;  // an unacknowledged message waits this long
};

/**
 * The RPC methods a client may call: while `Enabled`, a call is allowed when
 * a line of `Methods` is its method, or its method, "=" and the connection's
 * authenticated user (letter case ignored); otherwise the application's
 * `OnRPCAuthentication` decides. Safe to change from any thread.
 */
class TqvtWSAuthentication_Methods {
public:
    TqvtWSAuthentication_Methods() = default;
    TqvtWSAuthentication_Methods(const TqvtWSAuthentication_Methods& other);
    TqvtWSAuthentication_Methods& operator=(const TqvtWSAuthentication_Methods& other);

    [[nodiscard]] std::vector<std::string> Methods() const;
    /// Copies the lines.
    void SetMethods(std::vector<std::string> value);
    /// False when created.
    [[nodiscard]] bool Enabled() const { return FEnabled.load(); }
    void SetEnabled(bool value) { FEnabled.store(value); }

private:
    mutable std::mutex FLock;  // guards FMethods
    std::vector<std::string> FMethods;
    std::atomic<bool> FEnabled{false};
};

/**
 * Bounds on what clients can make the server keep. A client that goes past
 * a per-connection bound is dropped with an error ("Too many ..."); the
 * retention bounds drop the oldest retained message of a channel, and
 * retain nothing for a new channel once `MaxRetainedChannels` channels hold
 * messages. Set before the component serves connections.
 */
struct TqvtWSDefaultServer_Limits {
    std::size_t MaxStoredMessages = 1000;  // level-2 messages awaiting release, per connection
    std::size_t MaxPendingCalls = 1000;    // RPC calls awaiting the application, per connection
    std::size_t MaxTransactions = 100;     // open transactions per connection
    std::size_t MaxTransactionMessages = 10000;  // messages held by one transaction
    std::size_t MaxUnacknowledged = 1000;  // sent messages awaiting acknowledgment, per connection
    std::size_t MaxRetainedMessages = 1000;   // retained messages per channel
    std::size_t MaxRetainedChannels = 10000;  // channels holding retained messages
};

/// An open transaction: the messages a connection sent on a channel since
/// "qvt@transaction", in arrival order.
class TqvtWSTransaction {
public:
    explicit TqvtWSTransaction(std::string aID) : FID(std::move(aID)) {}

    /// True when created; false once its commit has begun.
    [[nodiscard]] bool Active() const { return FActive.load(); }
    void SetActive(bool value) { FActive.store(value); }
    /// The connection's GUID, "_" and the channel.
    [[nodiscard]] const std::string& ID() const { return FID; }
    /// The held messages: connection and raw text.
    [[nodiscard]] TqvtWSObjectList& Queue() { return FQueue; }

private:
    std::atomic<bool> FActive{true};
    const std::string FID;
    TqvtWSObjectList FQueue;
};

class TqvtWSTransactions : public TqvtThreadList<TqvtWSTransaction> {
public:
    /// Appends a new, active transaction and returns it.
    std::shared_ptr<TqvtWSTransaction> Add(const std::string& aID);
    /// The first transaction with that id, else null.
    [[nodiscard]] std::shared_ptr<TqvtWSTransaction> Find(const std::string& aID) const;
    /// Removes `aTransaction` (when still listed).
    void Delete(const std::shared_ptr<TqvtWSTransaction>& aTransaction);
    /// Removes every transaction of that connection GUID.
    void DeleteGuid(const std::string& aGuid);
    /// The number of transactions of that connection GUID.
    [[nodiscard]] std::size_t CountOf(const std::string& aGuid) const;
    [[nodiscard]] std::size_t Count() const;
};

/// The retained messages of one channel, oldest first (texts as written).
class TqvtWSQueuedMessage {
public:
    explicit TqvtWSQueuedMessage(std::string aID) : FID(std::move(aID)) {}

    /// The channel name as published.
    [[nodiscard]] const std::string& ID() const { return FID; }
    /// Notify objects without a connection, holding the texts.
    [[nodiscard]] TqvtWSObjectList& Queue() { return FQueue; }

private:
    const std::string FID;
    TqvtWSObjectList FQueue;
};

class TqvtWSQueuedMessages : public TqvtThreadList<TqvtWSQueuedMessage> {
public:
    /// Appends a new, empty entry and returns it.
    std::shared_ptr<TqvtWSQueuedMessage> Add(const std::string& aID);
    /// The first entry with that channel name, else null.
    [[nodiscard]] std::shared_ptr<TqvtWSQueuedMessage> Find(const std::string& aID) const;
    /// Removes the entry of that channel name.
    void Delete(const std::string& aID);
    [[nodiscard]] std::size_t Count() const;
};

/// A level-2 message received and kept until its release ("qvt@pubrel").
class TqvtWSQoSLevel2 {
public:
    TqvtWSQoSLevel2(std::string aID, const std::shared_ptr<TqvtWSConnection>& aConnection,
                    std::string aText);

    /// The message id.
    [[nodiscard]] const std::string& ID() const { return FID; }
    /// The connection it came from and its raw text.
    [[nodiscard]] const TqvtWSNotifyObject& NotifyObject() const { return FNotifyObject; }
    /// The GUID of that connection.
    [[nodiscard]] const std::string& Guid() const { return FGuid; }

private:
    const std::string FID;
    const std::string FGuid;
    TqvtWSNotifyObject FNotifyObject;
};

/// Kept level-2 messages. An id names a message of one connection only:
/// ids are the clients' choice, so one client's ids never reach another's.
class TqvtWSQoSLevel2List : public TqvtThreadList<TqvtWSQoSLevel2> {
public:
    using TqvtThreadList::Delete;

    void Add(const std::string& aID, const std::shared_ptr<TqvtWSConnection>& aConnection,
             const std::string& aText);
    /// The index of the first entry of that connection and id, or -1.
    [[nodiscard]] std::ptrdiff_t Item(const std::string& aGuid, const std::string& aID) const;
    /// Removes and returns the first entry of that connection and id, or null.
    std::shared_ptr<TqvtWSQoSLevel2> Take(const std::string& aGuid, const std::string& aID);
    /// Removes every entry of that connection and id.
    void Delete(const std::string& aGuid, const std::string& aID);
    /// Removes every entry of that connection.
    void DeleteGuid(const std::string& aGuid);
    [[nodiscard]] std::size_t CountOf(const std::string& aGuid) const;
    [[nodiscard]] std::size_t Count() const;
};

/// An RPC call waiting for the application's answer.
class TqvtWSMethodId {
public:
    TqvtWSMethodId(const std::shared_ptr<TqvtWSConnection>& aConnection, std::string aId);

    [[nodiscard]] const std::shared_ptr<TqvtWSConnection>& Connection() const {
        return FConnection;
    }
    [[nodiscard]] const std::string& Id() const { return FId; }
    /// The GUID of the calling connection.
    [[nodiscard]] const std::string& Guid() const { return FGuid; }

private:
    const std::shared_ptr<TqvtWSConnection> FConnection;
    const std::string FId;
    const std::string FGuid;
};

/// Pending calls, oldest first; a connection's id is pending at most once.
class TqvtThreadListMethodsId : public TqvtThreadList<TqvtWSMethodId> {
public:
    /// Registers the call unless that connection's id is pending or the
    /// connection is marked disconnected; true when registered.
    bool Register(const std::shared_ptr<TqvtWSConnection>& aConnection, const std::string& aId);
    /// Removes and returns the oldest pending call with that id (any connection), or null.
    std::shared_ptr<TqvtWSMethodId> Take(const std::string& aId);
    /// Removes and returns the pending call of that connection and id, or null.
    std::shared_ptr<TqvtWSMethodId> Take(const std::string& aGuid, const std::string& aId);
    void DeleteGuid(const std::string& aGuid);
    [[nodiscard]] std::size_t CountOf(const std::string& aGuid) const;
    [[nodiscard]] std::size_t Count() const;
};

/**
 * The default protocol's server component. Messages of one connection are
 * handled in its connection thread (`neNoSync`, the mode when created);
 * the application's events (`OnRPC`, `OnNotification`, `OnAcknowledgment`,
 * `OnBeforePublish`, `OnRPCAuthentication`) are raised by direct calls in
 * the thread that handles the message, outside every list's lock, so a
 * handler may call any operation of the component. `OnMessage` and the
 * subscription events follow the notify mode.
 *
 * Set `QoS`, `Limits` and `RPCAuthentication` before `Loaded`. With
 * `QoS.Level` above 0 the server's own messages (session, RPC answers,
 * broadcasts of messages with an id) are kept until the client acknowledges
 * their id and sent again by the resend timer after `QoS.Timeout` seconds,
 * at every pass until acknowledged; the timer starts in `Loaded`.
 *
 * Component locks: `QoSLevel2Lock` guards the level-2 store, `ResendLock`
 * the resend list. What a
 * connection leaves behind (stored level-2 messages, pending calls, open
 * transactions, messages awaiting acknowledgment) is dropped at its
 * disconnect, and nothing is kept for a connection already marked
 * disconnected; an answer to a call of a gone connection writes nothing.
 */
class TqvtWSProtocol_qvt_Server : public TqvtWSProtocol_Subscription_Server_Base {
public:
    TqvtWSProtocol_qvt_Server();
    ~TqvtWSProtocol_qvt_Server() override;

    [[nodiscard]] TqvtWSQoS_Options& QoS() { return FQoS; }
    /// Copies the values in.
    void SetQoS(const TqvtWSQoS_Options& value) { FQoS = value; }
    [[nodiscard]] TqvtWSAuthentication_Methods& RPCAuthentication() { return FRPCAuthentication; }
    /// Copies the lines and the switch in; the component keeps its own object.
    void SetRPCAuthentication(const TqvtWSAuthentication_Methods& value) {
        FRPCAuthentication = value;
    }
    [[nodiscard]] TqvtWSDefaultServer_Limits& Limits() { return FLimits; }
    void SetLimits(const TqvtWSDefaultServer_Limits& value) { FLimits = value; }

    TqvtWSAcknowledgment OnAcknowledgment;
    TqvtWSNotificationEvent OnNotification;
    TqvtWSRPCEvent OnRPC;
    TqvtWSRPCAuthenticationEvent OnRPCAuthentication;
    TqvtWSBeforePublish OnBeforePublish;

    /**
     * Sends `aMessage` as a "qvt@message" result to the subscribers of
     * `aChannel` (the component's channel name; empty: every connection of
     * the protocol). `Exclude` and `Include` are comma lists of GUIDs.
     */
    void Broadcast(const std::string& aMessage, const std::string& aChannel = {},
                   const std::string& Exclude = {}, const std::string& Include = {}) override;
    /// The stream as it stands to the subscribers of `aChannel`.
    void Broadcast(std::span<const std::byte> aStream, const std::string& aChannel,
                   const std::string& Exclude, const std::string& Include, std::int32_t aSize,
                   TwsStreaming aStreaming) override;

    /**
     * A "qvt@event" to each channel of `aChannel` (expanded as a subscribe
     * request is); `queueLevel1` makes it the channel's only retained
     * message, `queueLevel2` appends it to them, so that later subscribers
     * receive it when they subscribe.
     */
    void Publish(const std::string& aMessage, const std::string& aChannel,
                 const std::string& aExclude, const std::string& aInclude, TwsQueue aQueue);
    void Publish(const std::string& aMessage, const std::string& aChannel, TwsQueue aQueue);
    /// Empties the retained messages of `aChannel`; true.
    bool ClearQueue(const std::string& aChannel);

    /// `aMessage` as a "qvt@message" request ("params" {"message"}) to the connection `aGuid`.
    bool WriteData(const std::string& aGuid, const std::string& aMessage) override;

    /**
     * Answers the oldest pending call with id `aId` (ids are the clients'
     * choice: with several clients, prefer the overload with the GUID).
     * The answer carries the level's name and is kept for resending. Nothing
     * when no such call is pending or its connection is gone.
     */
    void RPCResult(const std::string& aId, const std::string& aResult);
    /// Answers the pending call `aId` of the connection `aGuid`.
    void RPCResult(const std::string& aGuid, const std::string& aId, const std::string& aResult);
    /// The same with an error object ("data" only when `aData` is not empty).
    void RPCError(const std::string& aId, std::int32_t aCode, const std::string& aMessage,
                  const std::string& aData);
    void RPCError(const std::string& aGuid, const std::string& aId, std::int32_t aCode,
                  const std::string& aMessage, const std::string& aData);

    // What the component keeps, for the application's display.
    [[nodiscard]] std::size_t QoSMessages() const;
    [[nodiscard]] std::size_t StoredMessages() const;
    [[nodiscard]] std::size_t PendingCalls() const;
    [[nodiscard]] std::size_t OpenTransactions() const;
    /// The retained messages of `aChannel`, oldest first.
    [[nodiscard]] std::vector<std::string> RetainedMessages(const std::string& aChannel) const;

    /// The inherited step, then the resend timer.
    void Loaded() override;

    /// Session greeting and the messages retained for the empty channel, then `OnConnect`.
    void DoEventConnect(const TConnection& connection) override;
    /// The inherited step (unsubscribe, `OnDisconnect`), then the connection's state is dropped.
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;
    /// A JSON-RPC text; one that does not read throws "Error decoding message." (the
    /// connection is dropped), and so does a client that goes past a limit.
    void DoEventMessage(const TConnection& connection, const std::string& text) override;
    /// Through a broker: the session greeting and the retained messages.
    void DoProtocolConnect(const TConnection& connection) override;
    /// Through a broker: unsubscribes from everything and drops the connection's state.
    void DoProtocolDisconnect(const TConnection& connection) override;
    /// Through a broker: drops the connection's messages awaiting acknowledgment.
    void DoProtocolAfterDisconnect(const TConnection& connection) override;

    /// The connection's message object, made on first use in its protocol data.
    [[nodiscard]] virtual std::shared_ptr<TqvtWSMessage> GetWSMessage(
        const TConnection& connection);
    /// Writes `aMessage` once and sends it to every target of the qualified `aChannel`.
    virtual void DoBroadcastMessageQoS(TqvtWSMessage& aMessage, const std::string& aChannel,
                                       const std::string& Exclude, const std::string& Include);
    /// Qualifies the channel; level 0 through the server's broadcast, else per target.
    virtual void DoBroadcastMessage(TqvtWSMessage& aMessage, const std::string& aChannel,
                                    const std::string& Exclude, const std::string& Include);
    virtual void DoBroadcastStream(std::span<const std::byte> aStream, const std::string& aChannel,
                                   const std::string& Exclude, const std::string& Include,
                                   std::int32_t aSize, TwsStreaming aStreaming);

    [[nodiscard]] virtual std::shared_ptr<TqvtWSTransaction> GetTransaction(const std::string& aID);
    [[nodiscard]] virtual bool IsTransactionActive(const std::string& aID);
    /// Opens the transaction unless an active one with that id exists.
    virtual void DoStartTransaction(const TConnection& connection, const std::string& aID);
    virtual void DeleteTransaction(const std::shared_ptr<TqvtWSTransaction>& aTransaction);
    /// Acts on the held messages in arrival order and closes the transaction.
    virtual void DoCommit(const std::string& aID);
    /// Drops the held messages and closes the transaction.
    virtual void DoRollback(const std::string& aID);

    /// The retained messages of that channel name, or null when it holds none.
    [[nodiscard]] virtual std::shared_ptr<TqvtWSQueuedMessage> GetQueuedMessage(
        const std::string& aChannel);
    /// The retained messages of `aChannel`, in order, to that connection only.
    virtual void DoSendQueuedMessages(const std::string& aChannel, const TConnection& connection);
    /// Keeps a level-2 message under its id (replacing one kept before) and answers "qvt@pubrec".
    virtual void DoStoreQoSLevel2Message(const std::string& aId, const TConnection& connection,
                                         const std::string& aText);
    /// Dispatches a message by its method.
    virtual void DoReadMessage(const TConnection& connection, const std::string& aText);
    virtual void DoSendSession(const TConnection& connection);
    virtual void DoSendAcknowledgment(const TConnection& connection, const std::string& aId);

    /// Creates the timer once and enables it (not at level 0, not for an interval of 0 or less).
    virtual void StartQoSTimer();
    virtual void StopQoSTimer();
    /// One resend pass: every message older than `QoS.Timeout` is sent again.
    virtual void DoQoSTimer();
    virtual void DoDeleteQoSMessage(const std::string& aGuid, const std::string& aID);
    virtual void DoQueueQoSMessage(const std::string& aGuid, const std::string& aID,
                                   const std::string& aText);
    virtual void DeleteQoSMessages(const std::string& aGuid);
    virtual void OnQoSTimerEvent(TqvtTimer* Sender);
    virtual void OnQoSTimerExceptionEvent(TqvtTimer* Sender, const std::exception& E);

    virtual void DoNotification(const TConnection& connection, const std::string& aMethod,
                                const std::string& aParams);
    virtual void DoRPC(const TConnection& connection, const std::string& aID,
                       const std::string& aMethod, const std::string& aParams);
    virtual void DoRPCAuthentication(const TConnection& connection, const std::string& aMethod,
                                     const std::string& aUser, const std::string& aPassword,
                                     bool& Authenticated);
    virtual void DoBeforePublish(const TConnection& connection, const std::string& aChannel,
                                 const std::string& aText, bool& Accept);
    virtual void DoAcknowledgment(const TConnection& connection, const std::string& aId);

protected:
    /// Acknowledges, handles transactions, then `DoReadMessage`.
    void DoProcessMessage(const TConnection& connection, const std::string& aText);
    /// Acts on the connection's message kept under `aId`, or only acknowledges.
    void DoPubRel(const TConnection& connection, const std::string& aId);
    [[nodiscard]] virtual bool IsRPCAuthorized(const TConnection& connection,
                                               const std::string& aMethod);
    /// The clock of the resend list.
    [[nodiscard]] virtual TqvtDateTime Now() const;
    [[nodiscard]] bool QoSTimerRunning();

private:
    /// Reads `aText` into the connection's message object with every field
    /// cleared first, so nothing of an earlier message carries over.
    std::shared_ptr<TqvtWSMessage> ReadMessage(const TConnection& connection,
                                               const std::string& aText);
    /// `DoProcessMessage` for a message already read from `aText`.
    void ProcessRead(const TConnection& connection, TqvtWSMessage& aMessage,
                     const std::string& aText);
    /// `DoReadMessage` for a message already read.
    void DispatchMessage(const TConnection& connection, TqvtWSMessage& aMessage);
    /// Refuses a request for its channel's length: reported, and answered
    /// with the JSON-RPC error "Invalid params".
    void RefuseChannel(const TConnection& connection, const std::string& aId);
    void SendRPCAnswer(const std::shared_ptr<TqvtWSMethodId>& aCall, const std::string& aText);
    void RetainMessage(const std::string& aChannel, const std::string& aText, TwsQueue aQueue);
    void DropConnectionState(const TConnection& connection);
    [[nodiscard]] TConnection FindConnection(const std::string& aGuid) const;
    /// The name of `QoS.Level`, which the server's own messages carry.
    [[nodiscard]] std::string LevelName() const;

    static constexpr std::size_t QoSLevel2Lock = 1;  // FQoSLevel2List
    static constexpr std::size_t ResendLock = 2;     // FQoSList

    const std::string FWSMessageId;  // key of each connection's message object
    TqvtWSTransactions FTransactions;
    TqvtWSQueuedMessages FQueuedMessages;
    TqvtWSQoSLevel2List FQoSLevel2List;
    TqvtThreadListMethodsId FMethodsId;
    std::mutex FTimerLock;  // guards FQoSTimer
    std::unique_ptr<TqvtTimer> FQoSTimer;
    TqvtWSQoS_Options FQoS;
    TqvtWSQoSList FQoSList;
    TqvtWSAuthentication_Methods FRPCAuthentication;
    TqvtWSDefaultServer_Limits FLimits;
};

}  // namespace qvt
