// The text rules of the default publish/subscribe and RPC protocol: how an
// incoming JSON-RPC message is routed (by its level, id and method), the
// answers the server writes without a message object, the allowed-methods
// test, and the names of levels and queues. No connection, lock or timer
// here; the protocol server (qvtWebSocket_Protocol_qvt_Server) does the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_ProtocolTokens.h"
#include "core/codec/qvtWebSocket_Types.h"
#include "protocols/codec/qvtWebSocket_JSONRPC.h"

namespace qvt::detail {

/// JSON-RPC 2.0 "Method not found".
inline constexpr std::int32_t RPCMethodNotFoundCode = -32601;
/// JSON-RPC 2.0 "Invalid params": a subscription refused for its channel's name.
inline constexpr std::int32_t RPCInvalidParamsCode = -32602;

/// What the text handler does with a message before acting on it.
enum class TDefaultDelivery : std::uint8_t {
    Process,  // act on it now
    Store,    // level 2 with an id: keep it until its release, answer "qvt@pubrec"
    Release,  // "qvt@pubrel" at level 2: act on the message stored under the id
    Forget,   // "qvt@acknowledgment" at level 2: drop the sent message with the id
};

/// Only a message that asks for level 2 ("qos" "qosLevel2") and carries an id
/// takes the two-step road; everything else is processed at once.
[[nodiscard]] TDefaultDelivery DeliveryOf(std::string_view aQoS, std::string_view aId,
                                          std::string_view aMethod);

/// Every processed message with an id is acknowledged before it is acted
/// on, except an acknowledgment itself.
[[nodiscard]] bool AcknowledgesOnArrival(std::string_view aId, std::string_view aMethod);

/// The transaction step of a processed message.
enum class TDefaultTransactionStep : std::uint8_t {
    Commit,    // "qvt@commit": act on the held messages, then dispatch it
    Rollback,  // "qvt@rollback": drop the held messages, then dispatch it
    Other,     // held when the channel's transaction is open, else dispatched
};
[[nodiscard]] TDefaultTransactionStep TransactionStepOf(std::string_view aMethod);

/// How a message is dispatched once it is acted on.
enum class TDefaultAction : std::uint8_t {
    Message,         // "qvt@message": the application's message event
    Transaction,     // "qvt@transaction": open a transaction on the channel
    Session,         // "qvt@session": send the session greeting again
    Acknowledgment,  // "qvt@acknowledgment": drop the sent message, raise the event
    Publish,         // "qvt@publish"
    Broadcast,       // "qvt@broadcast"
    Protocol,        // "qvt@protocol": answer the negotiated subprotocol as plain text
    Subscribe,       // "qvt@subscribe"
    UnSubscribeAll,  // "qvt@unsubscribe_all"
    UnSubscribe,     // "qvt@unsubscribe"
    Call,            // any other method with an id: an RPC call
    Notification,    // any other method without an id
};
[[nodiscard]] TDefaultAction ActionOf(std::string_view aMethod, bool aHasId);

/// The transaction of a connection on a channel: the connection's GUID,
/// "_" and the channel as the client named it.
[[nodiscard]] std::string TransactionID(const std::string& aGuid, const std::string& aChannel);

/// "queueLevel1" and "queueLevel2" name their levels; any other text
/// (letter case included) means no retention.
[[nodiscard]] TwsQueue QueueLevelOf(std::string_view aText);

/**
 * Whether `lines` allows `aMethod` for `aUser`: a line equal to the method,
 * or to the method, "=" and the user, ASCII letters compared without regard
 * to case.
 */
[[nodiscard]] bool IsMethodListed(const std::vector<std::string>& lines, std::string_view aMethod,
                                  std::string_view aUser);

/// "jsonrpc" "2.0", "result" {"method": "qvt@acknowledgment"}, "id".
[[nodiscard]] std::string WriteAcknowledgment(const std::string& aId);
/**
 * An RPC answer: "jsonrpc", "result" (a result text that is a JSON object
 * or array is nested as JSON, any other is a string), "qos" (when not
 * empty), "id". An empty result is written as the empty string.
 */
[[nodiscard]] std::string WriteRPCResult(const std::string& aId, const std::string& aResult,
                                         const std::string& aQoS);
/// "jsonrpc", "error" {"code", "message", ["data" when not empty]}, "qos", "id".
[[nodiscard]] std::string WriteRPCError(const std::string& aId, std::int32_t aCode,
                                        const std::string& aMessage, const std::string& aData,
                                        const std::string& aQoS);

/**
 * A message sent at `aSent` and still unacknowledged at `aNow` is due again
 * once its age in whole seconds (truncated) is greater than `aTimeout`.
 */
[[nodiscard]] bool IsResendDue(std::chrono::system_clock::time_point aSent,
                               std::chrono::system_clock::time_point aNow, std::int32_t aTimeout);

}  // namespace qvt::detail
