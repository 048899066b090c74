// The texts of the AppRTC room server: the HTTP documents it answers, the
// join reply, the queued-message list and the WebSocket commands of the
// browsers. Bytes in, values out: rooms, clients and sockets are the
// server component's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::detail {

/// Messages queued for one client while it waits for its peer, and their
/// total size in bytes; what comes beyond either is refused.
inline constexpr std::size_t MaxAppRTCQueuedMessages = 256;
inline constexpr std::size_t MaxAppRTCQueuedBytes = 256 * 1024;

enum class TAppRTCDocumentKind : std::uint8_t { IceServers, Join, Message, Other };

/// An HTTP document (the path after the token), split at "/".
struct TAppRTCDocument {
    TAppRTCDocumentKind Kind = TAppRTCDocumentKind::Other;
    std::string RoomId;    // "join" and "message"
    std::string ClientId;  // "message"
};

/**
 * Reads `document`: "iceservers", "join/" + room, "message/" + room + "/" +
 * client (items after those are ignored); anything else is `Other`. A "join"
 * without a room or a "message" without both ids throws `EListError` with
 * the index of the first missing item.
 */
[[nodiscard]] TAppRTCDocument ParseAppRTCDocument(std::string_view document);

enum class TAppRTCCommandKind : std::uint8_t {
    None,      // a JSON object without "cmd"
    Register,  // "cmd": "register"
    Send,      // "cmd": "send"
    Other,     // any other "cmd"
    NotJSON    // not a JSON object at all
};

/// A WebSocket text from a browser.
struct TAppRTCCommand {
    TAppRTCCommandKind Kind = TAppRTCCommandKind::None;
    std::string RoomId;    // "roomid" of a register, as written
    std::string ClientId;  // "clientid" of a register, as written
};

/// Reads one WebSocket text; never throws. A text is taken as JSON when,
/// blanks aside, it starts with "{" and ends with "}".
[[nodiscard]] TAppRTCCommand ParseAppRTCCommand(std::string_view text);

/// True when `text` is exactly the bye command (a differently spaced bye is
/// an ordinary message).
[[nodiscard]] bool IsAppRTCByeCommand(std::string_view text);

/**
 * The queued messages as a JSON array of strings: each item in double
 * quotes with backslashes doubled and double quotes escaped; control
 * characters become \u00XX as well, so a hostile item cannot break the
 * array. No items: "[]".
 */
[[nodiscard]] std::string AppRTCMessagesJSONList(const std::vector<std::string>& items);

/// Each ICE server line followed by CR LF.
[[nodiscard]] std::string AppRTCIceServersText(const std::vector<std::string>& lines);

/**
 * The media constraints, escaped to stand inside a JSON string:
 * {\"audio\": true, \"video\": true}. With video on, the video value is the
 * constraints object that asks for the minimum size:
 * {\"optional\": [{\"minWidth\": \"1280\"}, {\"minHeight\": \"720\"}], \"mandatory\": {}}
 * (valid JSON once unescaped).
 */
[[nodiscard]] std::string AppRTCMediaConstraintsText(bool audio, bool video, std::int32_t minWidth,
                                                     std::int32_t minHeight);

/// What a join reply carries beyond its fixed members.
struct TAppRTCJoinValues {
    bool IsInitiator = false;
    std::string RoomLink;  // the room id is appended to it
    std::string RoomId;
    std::string ClientId;
    std::string Messages = "[]";  // an `AppRTCMessagesJSONList`, inserted as it stands
    std::string WebSocketURL;
    std::string MediaConstraints;  // an `AppRTCMediaConstraintsText`, inserted as it stands
};

/**
 * The join reply: {"params": {...}, "result": "SUCCESS"} on one line, every
 * key followed by ": " and members separated by ", ". The room link, room id,
 * client id and WebSocket URL are JSON-escaped, so a room id taken from a
 * request path cannot add members to the reply.
 */
[[nodiscard]] std::string AppRTCJoinReplyText(const TAppRTCJoinValues& values);

/**
 * A client id: the time of day as "hhnnsszzz" (hours, minutes, seconds,
 * milliseconds) followed by `suffix` (the caller's random digits, which
 * keep the id from being guessed from the clock).
 */
[[nodiscard]] std::string AppRTCClientIdText(int hour, int minute, int second, int millisecond,
                                             std::string_view suffix);

}  // namespace qvt::detail
