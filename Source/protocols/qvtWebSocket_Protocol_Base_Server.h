// The two bases of every server-side subprotocol: sending on behalf of a
// protocol (straight through the server, or in broker envelopes when the
// protocol rides a broker) with the choice of broadcast targets, and the
// protocol's channel subscriptions with their events; a base for protocols
// whose messages the client acknowledges. What a subscription request looks
// like on the wire is the business of each protocol; the served browser files
// are in server/qvtWebSocket_ServedFiles.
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

#include "core/codec/qvtBase_Helpers.h"
#include "core/qvtWebSocket_Component.h"
#include "core/qvtWebSocket_ProtocolServer.h"
#include "core/qvtWebSocket_Queues.h"
#include "protocols/qvtWebSocket_Protocol_Base_Message.h"
#include "server/qvtWebSocket_ServedFiles.h"

namespace qvt {

class TqvtWSComponent_Server;
class TqvtWSProtocol_Broker_Server;

/// (Connection; Subscription; var Accept): clearing `Accept` refuses the subscription.
using TqvtWSBeforeSubscriptionEvent = std::function<void(
    TqvtWSConnection* Connection, const std::string& Subscription, bool& Accept)>;

/**
 * Sends for a protocol. `GetServer` is the broker's server when a broker is
 * set, else the protocol's own `Server`; every send does nothing (false)
 * without one. With a broker, messages travel in the broker envelope whose ID
 * is `Guid` + "." + `Protocol`. Any thread may send.
 *
 * The broker is not owned: a broker destroyed first clears `Broker` through
 * `DoBrokerFreed`.
 */
class TqvtWSProtocol_Server_Base : public TqvtWSProtocol_Server {
public:
    /// Also makes sure the base browser files are registered (once per process).
    explicit TqvtWSProtocol_Server_Base(std::string aProtocol = std::string());
    ~TqvtWSProtocol_Server_Base() override;

    [[nodiscard]] TqvtWSProtocol_Broker_Server* Broker() const;
    /**
     * While loading only stores the value (`Loaded` registers). Otherwise
     * leaves the previous broker (when there was one) and registers with
     * the new one (when not null).
     */
    virtual void SetBroker(TqvtWSProtocol_Broker_Server* Value);
    /// The broker `aBroker` is going away: the reference is cleared when it is that broker.
    virtual void DoBrokerFreed(TqvtWSProtocol_Broker_Server* aBroker);

    /// The broker's server when a broker is set, else `Server`; may be null.
    [[nodiscard]] TqvtWSComponent_Server* GetServer() const;

    /**
     * Whether a broadcast to `aChannel` reaches `aConnection`: enabled, not in
     * `Exclude`, in `Include` when given (GUIDs compared without regard to
     * case), subprotocol equal to the broker token (with a broker) or to
     * `Protocol` (without; never the GUID-qualified form), letter case
     * ignored, and subscribed to the channel. A channel that is not empty and
     * does not begin with "_" is qualified as `Guid` + "_" + channel first.
     * A failure during the test is reported as an error of the connection
     * (which drops it) and gives false.
     */
    [[nodiscard]] virtual bool IsBroadcastTarget(const TConnection& aConnection,
                                                 const std::string& aChannel,
                                                 const TqvtDelimitedStringList* Exclude,
                                                 const TqvtDelimitedStringList* Include);
    /**
     * Appends to `aList`, in the server's list order, every live connection
     * that passes `IsBroadcastTarget`; `Exclude` and `Include` are comma
     * lists of GUIDs (empty: no list). Holds the server's connection-list
     * lock while it tests. Nothing without a server.
     */
    virtual void GetBroadcastTargets(const std::string& aChannel, const std::string& Exclude,
                                     const std::string& Include, std::vector<TConnection>& aList);

    /**
     * Through the server's broadcast. `aChannel` goes on as it is (callers
     * qualify it). Without a broker the protocol filter is `Guid` + "." +
     * `Protocol` (just `Protocol` when `Guid` is empty); with one, the
     * envelope goes to the connections of the broker token.
     */
    virtual void Broadcast(const std::string& aMessage, const std::string& aChannel = {},
                           const std::string& Exclude = {}, const std::string& Include = {});
    virtual void Broadcast(std::span<const std::byte> aStream, const std::string& aChannel,
                           const std::string& Exclude, const std::string& Include,
                           std::int32_t aSize, TwsStreaming aStreaming);
    /**
     * To the connection with GUID `aGuid`. Without a broker: the server's
     * `WriteData` and its result. With one, when the server's registry is
     * enabled and holds the connection: the envelope when its subprotocol is
     * exactly the broker token, else the plain message, and true (false,
     * and nothing written, while it is not enabled or is marked
     * disconnected, as the server's own write answers); otherwise the
     * server's `WriteData` with the envelope.
     */
    virtual bool WriteData(const std::string& aGuid, const std::string& aMessage);
    virtual bool WriteDataStream(const std::string& aGuid, std::span<const std::byte> aStream,
                                 std::int32_t aSize, TwsStreaming aStreaming);
    /**
     * To a connection object: the envelope when a broker is set and the
     * connection's subprotocol is exactly the broker token, else the plain
     * text. False for a null connection or without a server.
     */
    virtual bool WriteConnectionData(const TConnection& aConnection, const std::string& aText);
    virtual void WriteConnectionStream(const TConnection& aConnection,
                                       std::span<const std::byte> aStream);

    /// Registers with `Server`, then with `Broker`, when they were set while loading.
    void Loaded() override;

protected:
    /**
     * The live connections of `aServer` in its list order; called while the
     * server's list is locked. The server component's own list is walked;
     * another kind of server component lists nothing unless a derived class
     * says how.
     */
    virtual void DoGetServerConnections(TqvtWSComponent_Server& aServer,
                                        std::vector<TConnection>& aList);

    /// The envelope ID of this protocol: `Guid` + "." + `Protocol`.
    [[nodiscard]] std::string BrokerEnvelopeID() const;
    [[nodiscard]] std::string BrokerText(const std::string& aMessage) const;
    [[nodiscard]] std::string BrokerStream(std::span<const std::byte> aStream) const;

private:
    mutable std::mutex FBrokerLock;  // guards FBroker
    TqvtWSProtocol_Broker_Server* FBroker = nullptr;
};

/**
 * Keeps the protocol's channel subscriptions (`Subscriptions`: per channel,
 * as the client named it, one item per subscribed connection) and raises the
 * subscription events by the notify mode (`neNoSync` when created). A
 * connection holds each subscription under the qualified name `Guid` + "_" +
 * channel. A disconnect unsubscribes the connection from everything before
 * the disconnect event runs.
 */
class TqvtWSProtocol_Subscription_Server_Base : public TqvtWSProtocol_Server_Base {
public:
    explicit TqvtWSProtocol_Subscription_Server_Base(std::string aProtocol = std::string());
    ~TqvtWSProtocol_Subscription_Server_Base() override;

    TqvtWSBeforeSubscriptionEvent OnBeforeSubscription;
    TqvtWSSubscriptionEvent OnSubscription;
    TqvtWSSubscriptionEvent OnUnSubscription;

    [[nodiscard]] TqvtQueueListChannels& Subscriptions() { return FSubscriptions; }
    /// Most channels one connection may hold when created.
    static constexpr std::int32_t DefaultMaxSubscriptions = 1000;
    /**
     * Most channels one connection may hold (counted on the connection, so
     * also while notifications still wait for the main thread); a request
     * for one more is refused as `OnBeforeSubscription` refuses, and the
     * connection goes on. A channel the connection already holds here is
     * never refused. 0 or less: no limit.
     */
    [[nodiscard]] std::int32_t MaxSubscriptions() const { return FMaxSubscriptions.load(); }
    void SetMaxSubscriptions(std::int32_t value) { FMaxSubscriptions.store(value); }
    /// Longest channel name a client may subscribe to when created.
    static constexpr std::size_t DefaultMaxChannelLength = 1024;
    /**
     * Longest channel name (in bytes) a client may subscribe to or leave;
     * a longer one is refused and reported (`ReportRefusal`), and the
     * connection goes on. A request's channel text before it is expanded
     * into names may be 64 times as long. 0: no limit.
     */
    [[nodiscard]] std::size_t MaxChannelLength() const { return FMaxChannelLength.load(); }
    void SetMaxChannelLength(std::size_t value) { FMaxChannelLength.store(value); }
    /// Whether a channel name is over `MaxChannelLength`.
    [[nodiscard]] bool ChannelTooLong(const std::string& aChannel) const;
    /// Whether a request's channel text (a list to expand) is over its bound.
    [[nodiscard]] bool ChannelListTooLong(const std::string& aChannels) const;
    /**
     * Reports a client's request refused for a limit through the error
     * event (by the notify mode), without dropping the connection; the
     * protocol answers the client itself.
     */
    void ReportRefusal(const TConnection& aConnection, const std::string& aText);
    /// Channel texts are wildcard masks when expanded; false when created.
    [[nodiscard]] bool UseMatchesMask() const { return FUseMatchesMask.load(); }
    void SetUseMatchesMask(bool value) { FUseMatchesMask.store(value); }

    /// Refuses a subscription beyond `MaxSubscriptions`; else calls
    /// `OnBeforeSubscription` when assigned.
    virtual void DoBeforeSubscription(const TConnection& aConnection, const std::string& aChannel,
                                      bool& Accept);
    /// `AddSubscription`, then `OnSubscription`.
    virtual void DoSubscription(const TConnection& aConnection, const std::string& aChannel);
    /// `DeleteSubscription`, then `OnUnSubscription`.
    virtual void DoUnSubscription(const TConnection& aConnection, const std::string& aChannel);
    /**
     * `DoSubscription` with the connection's `LastSubscription`, by the notify
     * mode: at once, queued to the main thread, or run there with a wait.
     * Queued notifications still pending when the main thread drains them are
     * delivered newest first. Nothing without a connection or while destroying.
     */
    virtual void DoNotifySubscription(const TConnection& aConnection);
    /// The same with `LastUnSubscription` and `DoUnSubscription`.
    virtual void DoNotifyUnSubscription(const TConnection& aConnection);
    /// Adds the connection to the channel (once per connection and channel).
    virtual void AddSubscription(const std::string& aChannel, const TConnection& aConnection);
    virtual void DeleteSubscription(const std::string& aChannel, const TConnection& aConnection);
    /**
     * For every channel the connection holds here, in the order the channels
     * were first used (by any connection): raises
     * `OnUnSubscription` at once (whatever the notify mode), removes the
     * qualified subscription from the connection and the item from
     * `Subscriptions`.
     */
    virtual void UnSubscribeAll(const TConnection& aConnection);
    /**
     * With `UseMatchesMask`, the subscribed channel names that match
     * `aChannel` as a wildcard mask (a malformed mask matches none). When
     * that gives nothing: `aChannel` itself, or its items when it holds a
     * comma (commas and blanks separate, double quotes group).
     */
    virtual void ExpandChannels(const std::string& aChannel, std::vector<std::string>& aList);

    /**
     * Subscribes the connection to `aChannel` as the protocols do on a
     * client's request: refuses (and reports) a name over
     * `MaxChannelLength`, asks `DoBeforeSubscription`, subscribes the
     * connection under the qualified name and, when it is subscribed, sets
     * its `LastSubscription` and raises the notification. True when the
     * protocol should answer (accepted and subscribed).
     */
    bool SubscribeConnection(const TConnection& aConnection, const std::string& aChannel);
    /// The same for leaving: true when the connection is no longer subscribed.
    bool UnSubscribeConnection(const TConnection& aConnection, const std::string& aChannel);

    /// `UnSubscribeAll`, then the inherited disconnect event.
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;

protected:
    void BeginDestroy() override;

    /// `Guid` + "_" + `aChannel`.
    [[nodiscard]] std::string QualifiedChannel(const std::string& aChannel) const;

private:
    struct TLife;
    enum class TDrainKind : std::uint8_t { Subscription, UnSubscription };

    void Notify(TDrainKind kind, const TConnection& aConnection, const std::string& aChannel);
    void Drain(TDrainKind kind);

    std::shared_ptr<TLife> FLife;
    TqvtWSObjectList FNotifySubscription;
    TqvtWSObjectList FNotifyUnSubscription;
    bool FAsyncSubscription = false;    // under FNotifySubscription's lock
    bool FAsyncUnSubscription = false;  // under FNotifyUnSubscription's lock
    TqvtQueueListChannels FSubscriptions;
    std::atomic<bool> FUseMatchesMask{false};
    std::atomic<std::int32_t> FMaxSubscriptions{DefaultMaxSubscriptions};
    std::atomic<std::size_t> FMaxChannelLength{DefaultMaxChannelLength};
};

/// Published options of the acknowledgment server base. Times in seconds.
struct TqvtWSAckServer_Options {
    bool Enabled = false;
    std::int32_t Interval = 300;  // between resend passes
    std::int32_t Timeout = 240;   // an unacknowledged message waits this long
};

/**
 * A protocol server that wants its messages acknowledged: it keeps them in
 * `GetAcknowledgmentList` and deletes each when its acknowledgment arrives;
 * the list hands what stays unacknowledged for longer than
 * `Acknowledgment.Timeout` to `DoAcknowledgmentMessage`, which the deriving
 * protocol fills in to send it again. The resend timer runs only when
 * `Acknowledgment.Enabled` was set when loading finished. A disconnect drops
 * that connection's entries. Destruction (from `BeginDestroy`, which the
 * deriving class's destructor calls first) stops the timer and waits for a
 * running pass, so no handler runs while the deriving class is torn down.
 */
class TqvtWSProtocol_Acknowledgment_Server_Base : public TqvtWSProtocol_Server_Base {
public:
    explicit TqvtWSProtocol_Acknowledgment_Server_Base(std::string aProtocol = std::string());
    ~TqvtWSProtocol_Acknowledgment_Server_Base() override;

    /// Set these before `Loaded`; later changes reach the list at the next `Loaded` only.
    [[nodiscard]] TqvtWSAckServer_Options& Acknowledgment() { return FAcknowledgment; }
    /// Copies the values in.
    void SetAcknowledgment(const TqvtWSAckServer_Options& value) { FAcknowledgment = value; }

    /// The list, made on first use with its events bound to this object.
    [[nodiscard]] TqvtWSAckMessageList& GetAcknowledgmentList();

    /// The server base's `Loaded`; then, when enabled, the list takes the
    /// options' `Interval` and `Timeout` and starts.
    void Loaded() override;

    /// The component's exception event, without a connection.
    virtual void DoAcknowledgmentException(TqvtTimer* Sender, const std::exception& E);
    /// An entry is due again; empty here, the deriving protocol sends `aText`.
    virtual void DoAcknowledgmentMessage(const TConnection& aConnection, const std::string& aText);

    /// Drops the connection's entries, then the inherited disconnect event.
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;
    /// The same for a connection carried by a broker.
    void DoProtocolDisconnect(const TConnection& connection) override;

protected:
    void BeginDestroy() override;

private:
    /// The list when it has been made, else null.
    [[nodiscard]] TqvtWSAckMessageList* ExistingList();

    TqvtWSAckServer_Options FAcknowledgment;
    std::mutex FListLock;  // guards the making of FAcknowledgmentList
    std::unique_ptr<TqvtWSAckMessageList> FAcknowledgmentList;
};

}  // namespace qvt
