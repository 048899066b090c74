/*
 * Reads and writes the signalling payload of a message and keeps room counts in two maps that
 * mirror each other, rooms to members and members to rooms. Join fills both maps, while Delete and
 * Leave must take a pair out of both, or a departed member would keep a room listed.
 */
#include "protocols/codec/qvtWebSocket_WebRTC.h"

#include <utility>

namespace qvt::detail {

std::string ReadWebRTCPayload(const IqvtJSON& root) {
    return JSONMemberValue(root, "webrtc");
}

bool HasWebRTCPayload(const std::string& aWebRTC) {
    return !aWebRTC.empty() && aWebRTC != "{}";
}

std::optional<std::string> ParamsMember(const std::string& aParams, const std::string& aName) {
    if (aParams.empty()) return std::nullopt;
    TqvtJSON params;
    params.Read(aParams);
    if (params.GetIsArray()) return std::nullopt;
    const auto member = params.GetNode(aName);
    if (!member) return std::nullopt;
    return member->GetValue();
}

bool WriteWebRTCPayload(const std::string& aWebRTC, IqvtJSON& root) {
    if (!HasWebRTCPayload(aWebRTC)) return false;
    WriteJSONObjectMember(root, "webrtc", aWebRTC);
    return true;
}

// --- TWebRTCRooms ---------------------------------------------------------------

std::uint64_t TWebRTCRooms::Join(const std::string& aRoom, const std::string& aMember) {
    TRoom& room = FRooms[aRoom];
    // Count goes up on each call, Members only for a new name: joins by a, a and b give Count 3
    // with two members. A member that leaves does not lower Count.
    ++room.Count;
    room.Members.insert(aMember);
    FMembers[aMember].insert(aRoom);
    return room.Count;
}

void TWebRTCRooms::Delete(const std::string& aRoom) {
    const auto room = FRooms.find(aRoom);
    if (room == FRooms.end()) return;
    for (const std::string& member : room->second.Members) {
        const auto rooms = FMembers.find(member);
        // Leave has already removed its member from FMembers when it calls this, so a member
        // listed in the room may be missing here.
        if (rooms == FMembers.end()) continue;
        rooms->second.erase(aRoom);
        if (rooms->second.empty()) FMembers.erase(rooms);
    }
    FRooms.erase(room);
}

void TWebRTCRooms::RemoveMember(const std::string& aRoom, const std::string& aMember) {
    const auto room = FRooms.find(aRoom);
    if (room == FRooms.end()) return;
    room->second.Members.erase(aMember);
    // FMembers is left alone because Leave, the caller, has taken out the member's whole entry
    // before.
    if (room->second.Members.empty()) FRooms.erase(room);
}

void TWebRTCRooms::Leave(const std::string& aMember, const std::string& aLastRoom) {
    const auto found = FMembers.find(aMember);
    if (found == FMembers.end()) return;
    // Taken out first: `Delete` below edits the member index.
    const std::set<std::string> rooms = std::move(found->second);
    FMembers.erase(found);
    for (const std::string& room : rooms) {
        if (room == aLastRoom) {
            Delete(room);
        } else {
            RemoveMember(room, aMember);
        }
    }
}

std::uint64_t TWebRTCRooms::Count(const std::string& aRoom) const {
    const auto room = FRooms.find(aRoom);
    return room == FRooms.end() ? 0 : room->second.Count;
}

std::vector<std::string> TWebRTCRooms::Lines() const {
    std::vector<std::string> lines;
    lines.reserve(FRooms.size());
    for (const auto& [name, room] : FRooms) {
        lines.push_back(name + "=" + std::to_string(room.Count));
    }
    return lines;
}

}  // namespace qvt::detail
