// The server side of WAMP version 1 as a protocol component: it welcomes
// each connection, hands remote procedure calls to the application and
// sends its answers back, keeps topic subscriptions and relays publications
// as events. The message text itself is TqvtWSMessageWAMP's business.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/qvtBase_Classes.h"
#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "protocols/qvtWebSocket_Protocol_WAMP_Message.h"
#include "server/qvtWebSocket_ServedFiles.h"

namespace qvt {

/// One remembered call: the calling connection and the call's internal id.
struct TqvtWSCallId {
    std::string Guid;  // the calling connection's GUID text
    std::string Id;    // Guid + "_" + the client's call id
};

/**
 * The remembered calls, locked for every operation. Ids compare exactly;
 * each id is listed at most once. Change the list through these operations
 * only.
 */
class TqvtThreadListCallsId : public TqvtThreadList<TqvtWSCallId> {
public:
    enum class TAddResult : std::uint8_t { Added, Listed, Full };
    /**
     * Lists {aId, aGuid} unless that id is listed (`Listed`) or the
     * connection `aGuid` already has `aLimit` entries (`Full`; 0: no limit).
     */
    TAddResult AddCall(const std::string& aGuid, const std::string& aId, std::size_t aLimit = 0);
    /// The first entry whose `Id` is exactly `aId`, else null.
    [[nodiscard]] TItem GetCall(const std::string& aId) const;
    /// Removes the entry with that id; false when there was none.
    bool DeleteCall(const std::string& aId);
    /// Removes every entry of the connection `aGuid`.
    void DeleteConnection(const std::string& aGuid);
    /// How many entries the connection `aGuid` has.
    [[nodiscard]] std::size_t CountOf(const std::string& aGuid) const;
    [[nodiscard]] std::size_t Count() const;
};

/// (Connection; CallId: the internal id to answer with; ProcUri; Arguments).
using TqvtWSWAMPCallEvent =
    std::function<void(TqvtWSConnection* Connection, const std::string& CallId,
                       const std::string& ProcUri, const std::string& Arguments)>;
/// (Connection; CallId as the client sent it; var Cancel): clearing Cancel keeps the call.
using TqvtWSWAMPBeforeCancelCallEvent =
    std::function<void(TqvtWSConnection* Connection, const std::string& CallId, bool& Cancel)>;
/// (Connection; Prefix; URI).
using TqvtWSWAMPPrefixEvent = std::function<void(
    TqvtWSConnection* Connection, const std::string& Prefix, const std::string& URI)>;

/**
 * WAMP version 1 over the subscription server base. Calls, prefixes,
 * cancellations and subscriptions raise their events by direct calls in the
 * thread that handles the message (the connection's thread in `neNoSync`);
 * a message that is not JSON throws there (the connection is dropped).
 *
 * A call is remembered from its CALL until the application answers it with
 * `CallResult` or `CallError`, the client cancels it, or its connection
 * disconnects (answers would go nowhere). A connection may have at most
 * `MaxPendingCalls` calls remembered; a CALL beyond that throws
 * "Too many pending calls." and so drops the connection.
 *
 * `CallResult`, `CallProgressResult`, `CallError` and `Event` may be called
 * from any thread, also from inside the events.
 */
class TqvtWSProtocol_WAMP_Server : public TqvtWSProtocol_Subscription_Server_Base {
public:
    TqvtWSProtocol_WAMP_Server();
    ~TqvtWSProtocol_WAMP_Server() override;

    TqvtWSWAMPCallEvent OnCall;
    TqvtWSWAMPBeforeCancelCallEvent OnBeforeCancelCall;
    TqvtWSWAMPPrefixEvent OnPrefix;

    /// Calls a connection may have open at once; 0: no limit. 1024 when created.
    [[nodiscard]] std::size_t MaxPendingCalls() const { return FMaxPendingCalls.load(); }
    void SetMaxPendingCalls(std::size_t value) { FMaxPendingCalls.store(value); }

    /// The remembered calls, made on first use.
    [[nodiscard]] TqvtThreadListCallsId& CallsId();

    /// Answers the call `aCallId` (as `OnCall` delivered it) and forgets it;
    /// nothing when it is not remembered.
    void CallResult(const std::string& aCallId, const std::string& aResult);
    /// Sends a progress result; the call stays open.
    void CallProgressResult(const std::string& aCallId, const std::string& aResult);
    /// Answers with an error and forgets the call; `aErrorDetails` only when not empty.
    void CallError(const std::string& aCallId, const std::string& aErrorURI,
                   const std::string& aErrorDesc, const std::string& aErrorDetails);
    /// Sends [8, aTopicURI, aEvent] to every connection subscribed to the topic.
    void Event(const std::string& aTopicURI, const std::string& aEvent);

    /// The connection's message object for reading, made on first use; null
    /// without a connection.
    virtual std::shared_ptr<TqvtWSMessageWAMP> GetWSMessageByConnection(
        const TConnection& connection);
    /// Sends the WELCOME [0, aGuid, 1, "Teslowen 4.4.6"] to the connection `aGuid`.
    virtual void DoWelcome(const std::string& aGuid);

    /// Without a broker: the WELCOME; then the inherited connect event.
    void DoEventConnect(const TConnection& connection) override;
    /// Forgets the connection's calls, then the inherited step (its
    /// subscriptions go and the disconnect event is raised).
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;
    /// PREFIX, CALL, SUBSCRIBE, UNSUBSCRIBE, PUBLISH and cancellation are
    /// handled here; any other message raises `OnMessage` with the text.
    void DoEventMessage(const TConnection& connection, const std::string& text) override;
    /// Under a broker: the inherited step, then the WELCOME.
    void DoProtocolConnect(const TConnection& connection) override;
    /// Under a broker: the inherited step, then the subscriptions and calls go.
    void DoProtocolDisconnect(const TConnection& connection) override;
    void DoProtocolAfterDisconnect(const TConnection& connection) override;

    /// aGuid + "_" + aCallId.
    [[nodiscard]] static std::string GetInternalCallId(const std::string& aGuid,
                                                       const std::string& aCallId);
    /// aInternalId without its first aGuid + "_" (found without regard to case).
    [[nodiscard]] static std::string GetExternalCallId(const std::string& aGuid,
                                                       const std::string& aInternalId);

protected:
    /// Sends a message of type 3, 1000 or 4 for a remembered call; forgets
    /// the call when `aForget`.
    void AnswerCall(const std::string& aCallId, std::int32_t aTypeId, bool aForget,
                    const std::function<void(TqvtWSMessageWAMP&)>& aFill);

private:
    void DoCall(const TConnection& connection, const std::string& aCallId,
                const std::string& aProcUri, const std::string& aArguments);
    void SubscribeTopic(const TConnection& connection, const std::string& aTopic);
    void UnSubscribeTopic(const TConnection& connection, const std::string& aTopic);
    void DoCancelCall(const TConnection& connection, const std::string& aCallId);
    void ForgetCalls(const TConnection& connection);
    /// The channel of a topic on a connection; empty when the topic cannot be
    /// held as one channel (a comma or quote would split it into several).
    [[nodiscard]] std::string TopicChannel(const std::string& aTopic) const;

    const std::string FMessageKey;  // protocol-data key of each connection's message object
    std::atomic<std::size_t> FMaxPendingCalls{1024};
    std::mutex FCallsLock;  // guards the making of FCallsId
    std::unique_ptr<TqvtThreadListCallsId> FCallsId;
};

}  // namespace qvt
