// The wire work of the presence subprotocol: the "qvt@b64:" value marker,
// and the JSON-RPC 2.0 presence message read from and written to a JSON
// document. Field texts here are plain text: JSON escapes are undone when
// reading and applied when writing, so any member name or info text makes
// valid JSON. No locking, no sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtJSON.h"

namespace qvt {

/// The marker in front of a Base64-encoded value.
inline constexpr char PresenceB64Marker[] = "qvt@b64:";

/// `aText` when it already begins with the marker, else the marker and the
/// Base64 of its bytes.
[[nodiscard]] std::string EncodeB64Prefixed(const std::string& aText);
/// The Base64 text after a leading marker (exact case) decoded; any other
/// text unchanged (also one that holds the marker further on).
[[nodiscard]] std::string DecodeB64Prefixed(const std::string& aText);

}  // namespace qvt

namespace qvt::detail {

inline constexpr char PresenceMethodSession[] = "qvt@presence@session";
inline constexpr char PresenceMethodMemberNew[] = "qvt@presence@member@new";
inline constexpr char PresenceMethodMemberRemove[] = "qvt@presence@member@remove";
inline constexpr char PresenceMethodChannelMemberNew[] = "qvt@presence@channel@member@new";
inline constexpr char PresenceMethodChannelMemberRemove[] = "qvt@presence@channel@member@remove";
inline constexpr char PresenceMethodPublishMsg[] = "qvt@presence@publish@msg";
inline constexpr char PresenceMethodGetMembers[] = "qvt@presence@get@members";
inline constexpr char PresenceMethodSendMembers[] = "qvt@presence@send@members";
inline constexpr char PresenceMethodChannelInvitation[] = "qvt@presence@channel@invitation";
inline constexpr char PresenceMethodErrorMemberChannel[] = "qvt@presence@error@member@channel";
inline constexpr char PresenceMethodErrorPublishMsg[] = "qvt@presence@error@publish@msg";
inline constexpr char PresenceMethodAcknowledgment[] = "qvt@presence@acknowledgment";

/// Error codes of the presence protocol; texts in `PresenceErrorText`.
enum class TPresenceError : std::int32_t {
    MemberExists = 1,
    MemberDenied = 2,
    MemberNotExists = 3,
    ChannelNotExists = 5,
    ChannelDenied = 6,
    SubscriptionDenied = 10,
    SubscriptionExists = 11,
    SubscriptionNotExists = 12,
    PublishDenied = 20,
    SendMembersDenied = 30,
};

/// The text sent with an error code; empty for codes 6, 30 and unknown codes.
[[nodiscard]] std::string PresenceErrorText(std::int32_t aCode);

struct TPresenceMemberFields {
    std::string ID;
    std::string Name;
    std::string Info;
    friend bool operator==(const TPresenceMemberFields&, const TPresenceMemberFields&) = default;
};

/// One presence message as plain texts.
struct TPresenceFields {
    std::string Fversion = "2.0";
    std::string Fmethod;
    std::string Fid;
    TPresenceMemberFields Member;
    std::string ChannelName;
    std::string MsgText;
    std::int32_t ErrorCode = 0;
    std::string ErrorText;
    std::vector<TPresenceMemberFields> Members;
    friend bool operator==(const TPresenceFields&, const TPresenceFields&) = default;
};

/// A member's value as the presence message reads it: a string unescaped and
/// then unmarked; an object or array its JSON text; other scalars as stored.
[[nodiscard]] std::string PresenceValueText(const IqvtObjectJSON& aMember);
/// A string value ready for `AddPair`: marked when `aEncode` (empty values
/// stay empty), then escaped, with a leading { or [ escaped too so that the
/// document never takes the value for embedded JSON.
[[nodiscard]] std::string PresenceWireText(const std::string& aText, bool aEncode);

/**
 * Reads every presence member present in `root` into `fields` (which the
 * caller passes fresh), whatever the method. Throws `TqvtWSException`
 * ("Error decoding message.") when "jsonrpc" is not "2.0" (before reading
 * anything else), `EConvertError` when "error"."code" is not an integer.
 * Only object items of "members" count.
 */
void ReadPresence(const IqvtJSON& root, TPresenceFields& fields);

/**
 * Appends the message to `root` (expected empty): "jsonrpc", "method", the
 * objects the method carries, "id" when set; for an unknown method only
 * "jsonrpc" and "id". With `aEncodeBase64`, every non-empty string but
 * "jsonrpc" is marked; the error code stays a number.
 */
void WritePresence(const TPresenceFields& fields, bool aEncodeBase64, IqvtJSON& root);

/// The acknowledgment of a client message: never marked.
[[nodiscard]] std::string PresenceAcknowledgmentText(const std::string& aID);

}  // namespace qvt::detail
