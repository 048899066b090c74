// The text work of WAMP version 1 messages: a message is a JSON array whose
// first item is the numeric type id, followed by fields by position. Reads
// a parsed document into the fields and writes the fields into a document;
// field texts stay as the JSON model holds them (string values in their
// escaped JSON form). No locking; the message objects decide who may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/qvtJSON.h"
#include "core/codec/qvtJSON_Check.h"

namespace qvt::detail {

// Type ids; 1000 and 1001 are this library's additions to the published set.
inline constexpr std::int32_t WAMPUnreadable = -1;
inline constexpr std::int32_t WAMPWelcome = 0;
inline constexpr std::int32_t WAMPPrefix = 1;
inline constexpr std::int32_t WAMPCall = 2;
inline constexpr std::int32_t WAMPCallResult = 3;
inline constexpr std::int32_t WAMPCallError = 4;
inline constexpr std::int32_t WAMPSubscribe = 5;
inline constexpr std::int32_t WAMPUnSubscribe = 6;
inline constexpr std::int32_t WAMPPublish = 7;
inline constexpr std::int32_t WAMPEvent = 8;
inline constexpr std::int32_t WAMPCallProgressResult = 1000;
inline constexpr std::int32_t WAMPCallCancel = 1001;

/// The protocol version and server identity every WELCOME carries.
inline constexpr std::int32_t WAMPProtocolVersion = 1;
inline constexpr char WAMPServerIdent[] = "Teslowen 4.4.6";

/// The fields of a WAMP message, named as the message class names them.
struct TWAMPFields {
    std::int32_t FTypeId = 0;
    std::string FSessionId;
    std::string FProtocolVersion;
    std::string FServerIdent;
    std::string FPrefix;
    std::string FPrefixURI;
    std::string FCallId;
    std::string FProcUri;
    std::string FArguments;
    std::string FCallResult;
    std::string FErrorURI;
    std::string FErrorDesc;
    std::string FErrorDetails;
    std::string FTopicUri;
    std::string FEvent;
    std::string FExclude;
    std::string FEligible;

    /// Empties every text; `FTypeId` becomes 0.
    void Clear();
};

/**
 * Fills every field from `root` (all of them, so nothing of an earlier
 * message survives). The type id is the first item when `root` is an array
 * whose first item is a JSON integer within 32 bits; otherwise it is
 * `WAMPUnreadable` and no field is read. The positions the type defines are
 * read as texts (objects and arrays as their JSON text, strings decoded); a
 * missing position reads as empty. A CALL reads only its first argument.
 */
void ReadWAMP(const IqvtJSON& root, TWAMPFields& fields);

/**
 * Replaces the content of `root` by the array of the message: the type id,
 * then the fields the type writes (a WELCOME writes `FSessionId`, the number
 * 1 and `WAMPServerIdent`; an unknown type writes the type id alone). Each
 * text becomes one item by `WAMPItemText`.
 */
void WriteWAMP(const TWAMPFields& fields, IqvtJSON& root);

/**
 * The JSON text of one item. A text that begins with "{" or "[" and is one
 * JSON value is embedded as it stands; any other text becomes a JSON string,
 * always escaped, so that the client reads the text itself and no field text
 * can break the message or add items to it.
 */
[[nodiscard]] std::string WAMPItemText(const std::string& text);

}  // namespace qvt::detail
