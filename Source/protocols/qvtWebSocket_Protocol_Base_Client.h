// The bases of every client-side subprotocol: binding to a WebSocket client
// (taking over its watchdog and heartbeat duties once a subprotocol was
// negotiated), writing through that client, and the list of subscribed
// channels with its events. What a subscription looks like on the wire is
// the business of each protocol.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/qvtWebSocket_WSClient.h"
#include "core/qvtWebSocket_Component.h"
#include "core/qvtWebSocket_ComponentClient.h"
#include "core/qvtWebSocket_Protocol.h"

namespace qvt {

class TqvtWSProtocol_Broker_Client;

/**
 * A subprotocol object bound to a client component. Setting `Client` moves
 * the registration from the previous client to the new one (while loading,
 * the value is only stored; `Loaded` registers); `Client` becomes null when
 * that client is destroyed. The client routes the events of a connection
 * whose negotiated subprotocol this object answers; the client then leaves
 * the watchdog and heartbeat to this object, which stops the watchdog on
 * connect and the heartbeat timers on disconnect (restarting the watchdog).
 */
class TqvtWSProtocol_Client : public TqvtWSProtocol,
                              public IqvtWSClientHeartBeat,
                              public IqvtWSClientProtocol {
public:
    explicit TqvtWSProtocol_Client(std::string aProtocol = std::string());
    ~TqvtWSProtocol_Client() override;

    [[nodiscard]] TqvtWSComponent_WSClient* Client() const { return FClient.load(); }
    void SetClient(TqvtWSComponent_WSClient* value) override;

    /// True keeps the client's watchdog running after a connect; false here.
    [[nodiscard]] virtual bool DoKeepWatchDog() { return false; }
    /// True: this object keeps the connection alive and the client sends no ping; false here.
    bool DoHeartBeat() override { return false; }

    /// Registers with `Client` when one was set while loading.
    void Loaded() override;

    /// The connect event, then (unless `DoKeepWatchDog`) the client's watchdog
    /// stops and its attempt count is reset.
    void DoEventConnect(const TConnection& connection) override;
    /**
     * The disconnect event, then with a client: its heartbeat timers stop and,
     * when its watchdog was on at activation and has attempts left, the
     * watchdog starts. The timers are handled also when the handler throws;
     * the exception then passes on.
     */
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;
    /// Hands the connection to the client, which keeps it (neNoSync) or lets it go.
    void DoDestroyConnection(const TConnection& connection) override;
    /// A `msgText` object over a raw TCP client gets the bytes as a text message.
    void DoNotifyBinary(const TConnection& connection) override;

protected:
    void DoComponentFreed(TqvtWSComponent* component) override;

private:
    std::atomic<TqvtWSComponent_WSClient*> FClient{nullptr};
};

/**
 * Writes for a client protocol: through its `Broker`'s client in broker
 * envelopes whose ID is `Guid` + "." + `Protocol` when a broker is set, else
 * straight through its `Client`. Writes without a client are dropped
 * silently; a write that fails is reported by the client to its `OnError`
 * (and drops the connection). Any thread may write.
 *
 * The broker is not owned: it clears `Broker` of its registered objects when
 * it is destroyed, and an object leaves its broker when destroyed.
 */
class TqvtWSProtocol_Client_Base : public TqvtWSProtocol_Client {
public:
    explicit TqvtWSProtocol_Client_Base(std::string aProtocol = std::string());
    ~TqvtWSProtocol_Client_Base() override;

    [[nodiscard]] TqvtWSProtocol_Broker_Client* Broker() const { return FBroker.load(); }
    /// While loading only stores the value (`Loaded` registers); otherwise
    /// leaves the previous broker and registers with the new one.
    virtual void SetBroker(TqvtWSProtocol_Broker_Client* value);
    /// The broker `aBroker` is going away: the reference is cleared when it is that broker.
    void DoBrokerFreed(TqvtWSProtocol_Broker_Client* aBroker);

    /// The broker's `Client` when a broker is set, else `Client`; may be null.
    [[nodiscard]] TqvtWSComponent_WSClient* GetClient() const;

    /// One text message.
    virtual void WriteData(const std::string& aText);
    /// One binary message (`aSize` and `aStreaming` as the client's `WriteData`).
    virtual void WriteData(std::span<const std::byte> aStream, std::int32_t aSize,
                           TwsStreaming aStreaming);

    /// Registers with `Client`, then with `Broker`, when they were set while loading.
    void Loaded() override;

protected:
    /// The envelope ID of this protocol: `Guid` + "." + `Protocol`.
    [[nodiscard]] std::string BrokerEnvelopeID() const;

private:
    std::atomic<TqvtWSProtocol_Broker_Client*> FBroker{nullptr};
};

/**
 * Keeps the channels the server confirmed (`Subscriptions`, no duplicates,
 * guarded by component lock 0) and raises the subscription events by the
 * notify mode. A disconnect raises `OnUnSubscription` for every channel, the
 * last subscribed first, and empties the list before the disconnect event.
 */
class TqvtWSProtocol_Subscription_Client_Base : public TqvtWSProtocol_Client_Base {
public:
    explicit TqvtWSProtocol_Subscription_Client_Base(std::string aProtocol = std::string());
    ~TqvtWSProtocol_Subscription_Client_Base() override;

    TqvtWSSubscriptionEvent OnSubscription;
    TqvtWSSubscriptionEvent OnUnSubscription;

    /// A copy of the subscribed channels, in the order they were confirmed.
    [[nodiscard]] std::vector<std::string> Subscriptions();

    /**
     * Adds the connection's `LastSubscription` and raises `OnSubscription`
     * by the notify mode: at once, queued to the main thread, or run there
     * with a wait. Queued notifications are delivered newest first. Nothing
     * without a connection or while destroying.
     */
    virtual void DoNotifySubscription(const TConnection& connection);
    /// The same with `LastUnSubscription`, deleting and `OnUnSubscription`.
    virtual void DoNotifyUnSubscription(const TConnection& connection);
    virtual void AddSubscription(const std::string& aChannel);
    virtual void DeleteSubscription(const std::string& aChannel);
    /// For each channel, last first: `OnUnSubscription` at once, then deleted.
    virtual void UnSubscribeAll(const TConnection& connection);
    /// Asks the server to subscribe to / leave `aChannel`.
    virtual void Subscribe(const std::string& aChannel, const std::string& aGuid) = 0;
    virtual void UnSubscribe(const std::string& aChannel, const std::string& aGuid) = 0;

    /// `UnSubscribeAll`, then the inherited disconnect handling.
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;

protected:
    void BeginDestroy() override;

private:
    struct TLife;
    enum class TDrainKind : std::uint8_t { Subscription, UnSubscription };

    void Notify(TDrainKind kind, const TConnection& connection, const std::string& aChannel);
    void Drain(TDrainKind kind);

    std::shared_ptr<TLife> FLife;
    TqvtWSObjectList FNotifySubscription;
    TqvtWSObjectList FNotifyUnSubscription;
    bool FAsyncSubscription = false;    // under FNotifySubscription's lock
    bool FAsyncUnSubscription = false;  // under FNotifyUnSubscription's lock
    static constexpr std::size_t SubscriptionsLock = 0;
    // Under SubscriptionsLock: the channels in confirmation order, and the same names
    // as a set, so that a client holding many channels adds, finds and
    // (last first, as a disconnect does) drops each without walking them all.
    std::vector<std::string> FSubscriptions;
    std::unordered_set<std::string> FSubscriptionSet;
};

}  // namespace qvt
