// The text work of the JSON subprotocol messages: typed access to named
// members of a document, and the JSON-RPC 2.0 message of the default
// protocol read from and written to a document. Texts stay as the JSON model
// holds them (string values in their escaped JSON form): nothing here escapes
// or unescapes. No locking; the message objects decide who may call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/codec/qvtJSON.h"

namespace qvt::detail {

/// The member's value as text: objects and arrays give their JSON text,
/// scalars their stored text; a missing member gives the empty text.
[[nodiscard]] std::string JSONMemberValue(const IqvtJSON& document, const std::string& aName);
/// The same, looked up in the child document of `parent`.
[[nodiscard]] std::string JSONMemberValue(const IqvtObjectJSON& parent, const std::string& aName);

/// An "error"."code" text: empty counts as 0; anything else must be a 32-bit
/// integer (EConvertError otherwise).
[[nodiscard]] std::int32_t JSONRPCErrorCode(const std::string& text);

/**
 * Looks `aName` up in `root`: when present its child document reads `aText`;
 * when absent an object member named `aName` with `aText` as content is
 * appended. Returns the member.
 */
std::shared_ptr<IqvtObjectJSON> WriteJSONObjectMember(IqvtJSON& root, const std::string& aName,
                                                      const std::string& aText);

/// The fields of a JSON-RPC message, named as the message class names them.
struct TJSONRPCFields {
    std::int32_t Ferrorcode = 0;  // 0: no error
    std::string Ferrordata;
    std::string Ferrormessage;
    std::string FGuid;  // the connection a message is meant for; never on the wire
    std::string Fid;
    std::string Fmethod;
    std::string Fparams;  // the params member as JSON text
    std::string Fresult;
    std::string FText;
    std::string Fversion = "2.0";
    std::string FQoS;
    std::string FQueue;
    std::string FChannel;

    /// Empties every field but `Fversion`; `Ferrorcode` becomes 0.
    void Clear();
};

inline constexpr char JSONRPCVersion[] = "2.0";

// Method names of the default protocol.
inline constexpr char MethodMessage[] = "qvt@message";
inline constexpr char MethodBroadcast[] = "qvt@broadcast";
inline constexpr char MethodPublish[] = "qvt@publish";
inline constexpr char MethodEvent[] = "qvt@event";
inline constexpr char MethodSubscribe[] = "qvt@subscribe";
inline constexpr char MethodUnSubscribe[] = "qvt@unsubscribe";
inline constexpr char MethodUnSubscribeAll[] = "qvt@unsubscribe_all";
inline constexpr char MethodTransaction[] = "qvt@transaction";
inline constexpr char MethodCommit[] = "qvt@commit";
inline constexpr char MethodRollback[] = "qvt@rollback";
inline constexpr char MethodSession[] = "qvt@session";
inline constexpr char MethodPubRec[] = "qvt@pubrec";
inline constexpr char MethodPubRel[] = "qvt@pubrel";
inline constexpr char MethodAcknowledgment[] = "qvt@acknowledgment";
inline constexpr char MethodProtocol[] = "qvt@protocol";

/**
 * Reads the members of a parsed JSON-RPC message into `fields`. Throws
 * `TqvtWSException` ("Error decoding message.") when the root member
 * "jsonrpc" is not "2.0", leaving `fields` untouched; throws `EConvertError`
 * when "error"."code" is not an integer (fields read before stay set).
 * Fields the message does not carry keep their values, and `FQoS` is taken
 * from the root only while empty. For a request `decodeParams` is called
 * after `Fmethod` and `Fparams` are set, before "qos" and "id" are read.
 */
void ReadJSONRPC(const IqvtJSON& root, TJSONRPCFields& fields,
                 const std::function<void()>& decodeParams);
/**
 * The same, except that a request's "params" member is handed out in
 * `aParams` instead of being written out into `Fparams`, which stays as it
 * was: a large message is then not copied once more for a text that most
 * methods never read.
 */
void ReadJSONRPC(const IqvtJSON& root, TJSONRPCFields& fields,
                 const std::function<void()>& decodeParams,
                 std::shared_ptr<IqvtObjectJSON>& aParams);

/// Copies the members of `Fparams` that `Fmethod` defines into the fields;
/// a member that is missing leaves its field unchanged.
void DecodeJSONRPCParams(TJSONRPCFields& fields);
/// The same from the "params" member itself.
void DecodeJSONRPCParams(TJSONRPCFields& fields, const IqvtObjectJSON& aParams);

/**
 * Appends the message's members to `root` (expected empty), in the order
 * the readers see them: "jsonrpc", then one of "error", "result" (from
 * `jsonResult` when it has members, else by `Fmethod` when `Fresult` is set)
 * or the request's "method" and "params", then "qos" and "id" when set.
 */
void WriteJSONRPC(const TJSONRPCFields& fields, const IqvtJSON* jsonResult, IqvtJSON& root);

}  // namespace qvt::detail
