/*
 * Classifies incoming messages by comparing their level, id and method as text, and writes the
 * JSON-RPC answers. A message passes through the decisions in turn: `DeliveryOf` says whether to
 * act on it now, `AcknowledgesOnArrival` whether to confirm it first, `TransactionStepOf` whether
 * it ends a transaction, and `ActionOf` how to dispatch it. The functions hold no state, so the
 * caller has to keep that order and store the messages.
 */
#include "protocols/codec/qvtWebSocket_DefaultProtocol.h"

#include <algorithm>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtJSON.h"

namespace qvt::detail {

namespace {

constexpr char QoSLevel2[] = "qosLevel2";

struct TMethodAction {
    const char* Method;
    TDefaultAction Action;
};

// Whole names are compared, so the order of the entries does not matter, even where one name
// begins with another. The release, commit and rollback methods are not listed: `ActionOf` answers
// `Call` for them with an id and `Notification` without.
constexpr TMethodAction MethodActions[] = {
    {MethodMessage, TDefaultAction::Message},
    {MethodTransaction, TDefaultAction::Transaction},
    {MethodSession, TDefaultAction::Session},
    {MethodAcknowledgment, TDefaultAction::Acknowledgment},
    {MethodPublish, TDefaultAction::Publish},
    {MethodBroadcast, TDefaultAction::Broadcast},
    {MethodProtocol, TDefaultAction::Protocol},
    {MethodSubscribe, TDefaultAction::Subscribe},
    {MethodUnSubscribeAll, TDefaultAction::UnSubscribeAll},
    {MethodUnSubscribe, TDefaultAction::UnSubscribe},
};

}  // namespace

TDefaultDelivery DeliveryOf(std::string_view aQoS, std::string_view aId, std::string_view aMethod) {
    // The id is the key for storing, releasing and forgetting, so without one even a level 2
    // message is processed directly.
    if (aQoS != QoSLevel2 || aId.empty()) return TDefaultDelivery::Process;
    if (aMethod == MethodPubRel) return TDefaultDelivery::Release;
    if (aMethod == MethodAcknowledgment) return TDefaultDelivery::Forget;
    return TDefaultDelivery::Store;
}

bool AcknowledgesOnArrival(std::string_view aId, std::string_view aMethod) {
    return !aId.empty() && aMethod != MethodAcknowledgment;
}

TDefaultTransactionStep TransactionStepOf(std::string_view aMethod) {
    if (aMethod == MethodCommit) return TDefaultTransactionStep::Commit;
    if (aMethod == MethodRollback) return TDefaultTransactionStep::Rollback;
    return TDefaultTransactionStep::Other;
}

TDefaultAction ActionOf(std::string_view aMethod, bool aHasId) {
    const auto known =
        std::find_if(std::begin(MethodActions), std::end(MethodActions),
                     [aMethod](const TMethodAction& entry) { return aMethod == entry.Method; });
    // `entry.Method` is a C string, but comparing it with a string_view compares the characters,
    // not the addresses.
    if (known != std::end(MethodActions)) return known->Action;
    return aHasId ? TDefaultAction::Call : TDefaultAction::Notification;
}

std::string TransactionID(const std::string& aGuid, const std::string& aChannel) {
    return aGuid + "_" + aChannel;
}

TwsQueue QueueLevelOf(std::string_view aText) {
    if (aText == "queueLevel1") return queueLevel1;
    if (aText == "queueLevel2") return queueLevel2;
    return queueLevel0;
}

bool IsMethodListed(const std::vector<std::string>& lines, std::string_view aMethod,
                    std::string_view aUser) {
    // For method "Add" and user "user1" the lines "add" and "ADD=User1" both match. A bare method
    // line allows it for every user, and an empty list allows nothing.
    std::string byUser(aMethod);
    byUser += '=';
    byUser += aUser;
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return SameTextCI(line, aMethod) || SameTextCI(line, byUser);
    });
}

std::string WriteAcknowledgment(const std::string& aId) {
    TqvtJSON root;
    root.AddPair("jsonrpc", JSONRPCVersion);
    WriteJSONObjectMember(root, "result", "{}")
        ->GetJSONObject()
        ->AddPair("method", MethodAcknowledgment);
    root.AddPair("id", aId);
    return root.GetText();
}

std::string WriteRPCResult(const std::string& aId, const std::string& aResult,
                           const std::string& aQoS) {
    // As the message writer writes a result (a JSON object or array text is
    // nested), but also for an empty result, which it would take for a request.
    TqvtJSON root;
    root.AddPair("jsonrpc", JSONRPCVersion);
    root.AddPair("result", aResult);
    // An empty level or id leaves its member out altogether instead of writing it as an empty
    // string.
    if (!aQoS.empty()) root.AddPair("qos", aQoS);
    if (!aId.empty()) root.AddPair("id", aId);
    return root.GetText();
}

std::string WriteRPCError(const std::string& aId, std::int32_t aCode, const std::string& aMessage,
                          const std::string& aData, const std::string& aQoS) {
    // Built here rather than from message fields, where a code of 0 means
    // "no error" and the answer would come out as a request.
    TqvtJSON root;
    root.AddPair("jsonrpc", JSONRPCVersion);
    // The reference leads into a node of `root`, so what is added through it shows up in the final
    // text. It is filled completely before further members are added to `root`.
    IqvtJSON& error = *WriteJSONObjectMember(root, "error", "{}")->GetJSONObject();
    error.AddPair("code", aCode);
    error.AddPair("message", aMessage);
    if (!aData.empty()) error.AddPair("data", aData);
    if (!aQoS.empty()) root.AddPair("qos", aQoS);
    if (!aId.empty()) root.AddPair("id", aId);
    return root.GetText();
}

bool IsResendDue(std::chrono::system_clock::time_point aSent,
                 std::chrono::system_clock::time_point aNow, std::int32_t aTimeout) {
    // With a timeout of 10, an age of 10.9 seconds is cut to 10 and is not yet due; from 11
    // seconds on it is. If the system clock was set back, the age is negative and the message
    // waits longer.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(aNow - aSent).count();
    return age > static_cast<std::int64_t>(aTimeout);
}

}  // namespace qvt::detail
