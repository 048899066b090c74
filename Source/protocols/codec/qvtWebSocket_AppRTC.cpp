/*
 * Turns slash-separated HTTP documents and browser WebSocket texts into small value structs, and
 * builds the server's answers by appending to one string. Two kinds of text meet in the join
 * reply: plain values, which are escaped here, and pieces that are already JSON or already
 * escaped, which are inserted raw. The message list and the media constraints are such pieces, so
 * a caller builds them first and passes them in through `TAppRTCJoinValues`. Nothing is kept
 * between calls; each result depends on the arguments alone.
 */
#include "protocols/codec/qvtWebSocket_AppRTC.h"

#include <cstdio>
#include <memory>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtJSON.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt::detail {

namespace {

/// The items of `text` split at "/", empty ones kept.
std::vector<std::string_view> SplitAtSlash(std::string_view text) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            // The rest after the last slash is an item even when empty, so the list has at least
            // one item, also for an empty text. "join/" gives "join" and "", which counts as a
            // room that is present but empty; "join" alone gives one item, and asking for item 1
            // then throws.
            items.push_back(text.substr(start));
            return items;
        }
        items.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string ItemAt(const std::vector<std::string_view>& items, std::size_t index) {
    if (index >= items.size()) {
        throw EListError(FormatText(MsgListIndexOutOfBounds, static_cast<int>(index)));
    }
    // The items are views into the caller's text; the copy lets the result outlive that text.
    return std::string(items[index]);
}

std::string MemberText(const IqvtJSON& root, const char* name) {
    const std::shared_ptr<IqvtObjectJSON> member = root.GetNode(name);
    // A missing member and an empty one both come out as an empty string, so a caller that must
    // tell them apart has to test the node itself, as `ParseAppRTCCommand` does for "cmd".
    return member ? member->GetValue() : std::string();
}

/// `text` made safe inside a JSON string: backslashes and double quotes get
/// a backslash, control characters (which would end the string) become
/// \u00XX; everything else, "/" and UTF-8 included, stays as it is.
void AppendEscaped(std::string& out, std::string_view text) {
    // The control-character test goes through unsigned char because plain char may be signed: a
    // UTF-8 byte such as 0xC3 would then be negative, fall below 0x20 and be escaped by mistake.
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The escape takes six characters and a terminating zero, seven of the eight bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
}

std::string Escaped(std::string_view text) {
    std::string out;
    AppendEscaped(out, text);
    return out;
}

void AppendBool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

// The version object, its quotes escaped to stand inside a string value.
constexpr char VersionInfo[] =
    "{\\\"gitHash\\\": \\\"20cdd7652d58c9cf47ef92ba0190a5505760dc05\\\", "
    "\\\"branch\\\": \\\"master\\\", \\\"time\\\": \\\"Fri Mar 9 17:06:42 2019 +0100\\\"}";
// These constants already carry their backslashes, so they are appended raw; passing them through
// `Escaped` would double each backslash and change the value the browser reads.
constexpr char PcConstraints[] = "{\\\"optional\\\": []}";
constexpr char PcConfig[] =
    "{\\\"rtcpMuxPolicy\\\": \\\"require\\\", \\\"bundlePolicy\\\": \\\"max-bundle\\\", "
    "\\\"iceServers\\\": []}";

}  // namespace

TAppRTCDocument ParseAppRTCDocument(std::string_view document) {
    const std::vector<std::string_view> items = SplitAtSlash(document);
    TAppRTCDocument result;
    // Safe to index, since the split yields at least one item. Names are compared exactly, and a
    // leading slash makes the first item empty: "/join/1" ends up as `Other`.
    if (items[0] == "iceservers") {
        result.Kind = TAppRTCDocumentKind::IceServers;
    } else if (items[0] == "join") {
        result.Kind = TAppRTCDocumentKind::Join;
        result.RoomId = ItemAt(items, 1);
    } else if (items[0] == "message") {
        result.Kind = TAppRTCDocumentKind::Message;
        result.RoomId = ItemAt(items, 1);
        result.ClientId = ItemAt(items, 2);
    }
    return result;
}

TAppRTCCommand ParseAppRTCCommand(std::string_view text) {
    TAppRTCCommand result;
    const std::string_view trimmed = TrimBlanks(text);
    // The length test comes first because front() and back() are undefined on an empty view, which
    // is what a text of blanks becomes.
    if (trimmed.size() < 2 || trimmed.front() != '{' || trimmed.back() != '}') {
        result.Kind = TAppRTCCommandKind::NotJSON;
        return result;
    }
    // One document per text: connections are read at the same time.
    TqvtJSON document;
    document.Read(trimmed);
    // Kind is still `None` here, the value for an object that names no command. Testing the node
    // rather than its text keeps an empty "cmd" apart: that one becomes `Other`.
    if (!document.GetNode("cmd")) return result;
    const std::string command = MemberText(document, "cmd");
    if (command == "register") {
        result.Kind = TAppRTCCommandKind::Register;
        result.RoomId = MemberText(document, "roomid");
        result.ClientId = MemberText(document, "clientid");
    } else if (command == "send") {
        result.Kind = TAppRTCCommandKind::Send;
    } else {
        result.Kind = TAppRTCCommandKind::Other;
    }
    return result;
}

bool IsAppRTCByeCommand(std::string_view text) {
    return text == MsgAppRTCByeCommand;
}

std::string AppRTCMessagesJSONList(const std::vector<std::string>& items) {
    std::string out = "[";
    bool first = true;
    for (const std::string& item : items) {
        // The comma goes before each item but the first, so none trails at the end. The items a"b
        // and c give ["a\"b","c"].
        if (!first) out += ',';
        first = false;
        out += '"';
        AppendEscaped(out, item);
        out += '"';
    }
    out += ']';
    return out;
}

std::string AppRTCIceServersText(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

std::string AppRTCMediaConstraintsText(bool audio, bool video, std::int32_t minWidth,
                                       std::int32_t minHeight) {
    // Each quote is written with a backslash in front because the text ends up inside a string
    // value of the join reply.
    std::string out = "{\\\"audio\\\": ";
    AppendBool(out, audio);
    out += ", \\\"video\\\": ";
    if (video) {
        // The size goes into the video value itself (the legacy optional /
        // mandatory form), so the text stays valid JSON once unescaped.
        out += "{\\\"optional\\\": [{\\\"minWidth\\\": \\\"" + std::to_string(minWidth) +
               "\\\"}, {\\\"minHeight\\\": \\\"" + std::to_string(minHeight) +
               "\\\"}], \\\"mandatory\\\": {}}";
    } else {
        out += "false";
    }
    out += '}';
    return out;
}

std::string AppRTCJoinReplyText(const TAppRTCJoinValues& values) {
    std::string out = "{\"params\": {\"is_initiator\": \"";
    // The flag stands between quotes, so the browser receives the text "true" or "false" and not a
    // JSON boolean.
    AppendBool(out, values.IsInitiator);
    out += "\", \"room_link\": \"" + Escaped(values.RoomLink + values.RoomId);
    out += "\", \"version_info\": \"";
    out += VersionInfo;
    // Messages stands bare after its key, so it must be a complete JSON value; an empty text here
    // would make the whole reply invalid, hence the "[]" default in the struct.
    out += "\", \"messages\": " + values.Messages;
    out += ", \"error_messages\": [], \"client_id\": \"" + Escaped(values.ClientId);
    out +=
        "\", \"ice_server_transports\": \"\", \"bypass_join_confirmation\": \"false\", "
        "\"wss_url\": \"" +
        Escaped(values.WebSocketURL);
    // Inserted without `Escaped`, since the constraints text brings its own backslashes; a second
    // pass would leave them in the value after the browser has decoded the string.
    out += "\", \"media_constraints\": \"" + values.MediaConstraints;
    out +=
        "\", \"include_loopback_js\": \"\", \"is_loopback\": \"false\", "
        "\"offer_options\": \"{}\", \"pc_constraints\": \"";
    out += PcConstraints;
    out += "\", \"pc_config\": \"";
    out += PcConfig;
    out +=
        "\", \"wss_post_url\": \"\", \"ice_server_url\": \"/iceservers\", "
        "\"warning_messages\": [], \"room_id\": \"" +
        Escaped(values.RoomId);
    out += "\", \"include_rtstats_js\": \"\"}, \"result\": \"SUCCESS\"}";
    return out;
}

std::string AppRTCClientIdText(int hour, int minute, int second, int millisecond,
                               std::string_view suffix) {
    char time[16];
    // The remainders bound the width of each part: 9, 5, 7 and 42 give "090507042". Even negative
    // arguments need at most 13 characters ("-99" three times and "-999"), which fits the buffer
    // with its terminating zero.
    std::snprintf(time, sizeof time, "%02d%02d%02d%03d", hour % 100, minute % 100, second % 100,
                  millisecond % 1000);
    std::string out(time);
    out += suffix;
    return out;
}

}  // namespace qvt::detail
