// The AppRTC room server's texts from hostile input. The first byte picks
// what the rest is: an HTTP document (which may only fail with the list
// index error, and never yields an id holding "/"), a browser command (never
// fails), or items for the queued-message list and a room id for the join
// reply, which must still read back as that many strings and members. Texts
// arrive whole, so there are no chunks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzChunks.h"
#include "core/codec/qvtJSON.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_AppRTC.h"

namespace {

namespace d = qvt::detail;

void Document(std::string_view input) {
    try {
        const d::TAppRTCDocument document = d::ParseAppRTCDocument(input);
        d::FuzzCheck(document.RoomId.find('/') == std::string::npos);
        d::FuzzCheck(document.ClientId.find('/') == std::string::npos);
        if (document.Kind == d::TAppRTCDocumentKind::Message) {
            d::FuzzCheck(input.size() >= document.RoomId.size() + document.ClientId.size() + 9);
        }
    } catch (const qvt::EListError&) {
        const bool join = input == "join" || input.substr(0, 5) == "join/";
        d::FuzzCheck(join || input.substr(0, 7) == "message");
    }
}

void Command(std::string_view input) {
    const d::TAppRTCCommand command = d::ParseAppRTCCommand(input);
    if (command.Kind != d::TAppRTCCommandKind::Register) {
        d::FuzzCheck(command.RoomId.empty() && command.ClientId.empty());
    }
    if (d::IsAppRTCByeCommand(input)) d::FuzzCheck(command.Kind == d::TAppRTCCommandKind::Send);
}

/// Items separated by NUL bytes; the last one is also the room id.
void Texts(std::string_view input) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        items.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    qvt::TqvtJSON list;
    list.Read("{\"m\": " + d::AppRTCMessagesJSONList(items) + "}");
    const auto member = list.GetNode("m");
    d::FuzzCheck(member && member->GetJSONObject() &&
                 member->GetJSONObject()->GetCount() == items.size());

    d::TAppRTCJoinValues values;
    values.RoomId = items.back();
    values.RoomLink = items.front();
    values.ClientId = items.front();
    values.WebSocketURL = items.back();
    values.Messages = d::AppRTCMessagesJSONList(items);
    qvt::TqvtJSON reply;
    reply.Read(d::AppRTCJoinReplyText(values));
    const auto params = reply.GetNode("params");
    d::FuzzCheck(params && params->GetJSONObject() && params->GetJSONObject()->GetCount() == 20);
    d::FuzzCheck(reply.GetCount() == 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            Document(input);
            break;
        case 1:
            Command(input);
            break;
        default:
            Texts(input);
            break;
    }
    return 0;
}
