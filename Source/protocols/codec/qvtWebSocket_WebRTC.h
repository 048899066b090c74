// The text work of the WebRTC signalling protocol: the "webrtc" member that
// carries a browser's signalling payload beside the JSON-RPC members, and the
// bookkeeping of room counts. No locking and no sockets; the protocol server
// decides who may call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/codec/qvtJSON.h"
#include "protocols/codec/qvtWebSocket_JSONRPC.h"

namespace qvt::detail {

/// The method of a signalling payload forwarded to a room.
inline constexpr char MethodWebRTC[] = "qvt@webrtc";

/// The JSON text of the root's "webrtc" member; empty when there is none.
[[nodiscard]] std::string ReadWebRTCPayload(const IqvtJSON& root);

/// Whether a payload goes on the wire: neither empty nor "{}".
[[nodiscard]] bool HasWebRTCPayload(const std::string& aWebRTC);

/**
 * The member `aName` of the params object text `aParams` as the JSON model
 * holds it; nullopt when the text has no such member (or is no object).
 */
[[nodiscard]] std::optional<std::string> ParamsMember(const std::string& aParams,
                                                      const std::string& aName);

/**
 * With a payload (see `HasWebRTCPayload`), appends the "webrtc" object
 * holding `aWebRTC` to `root` and returns true: the message's method is then
 * "qvt@webrtc", and its JSON-RPC members follow. Without one, changes nothing.
 */
bool WriteWebRTCPayload(const std::string& aWebRTC, IqvtJSON& root);

/**
 * Room counts: per room, how many subscriptions it took since its entry was
 * last deleted, and which members (connection GUIDs) joined it meanwhile.
 * Entries are keyed by the room's full name, compared exactly.
 *
 * Every entry has at least one member that has not left, so the counts kept
 * never outgrow the subscriptions of the members still present.
 */
class TWebRTCRooms {
public:
    /// One more subscription of `aRoom` by `aMember`; a new entry starts at 1.
    /// Returns the room's count.
    std::uint64_t Join(const std::string& aRoom, const std::string& aMember);
    /// Deletes the room's whole entry (its count and members); nothing without one.
    void Delete(const std::string& aRoom);
    /**
     * `aMember` is gone. When it joined `aLastRoom` since that entry was
     * made, the entry is deleted; of every other room it joined, it is
     * taken out, and a room left without members loses its entry.
     */
    void Leave(const std::string& aMember, const std::string& aLastRoom);

    /// The room's count; 0 without an entry.
    [[nodiscard]] std::uint64_t Count(const std::string& aRoom) const;
    /// "name=count" lines, one per room, in name order.
    [[nodiscard]] std::vector<std::string> Lines() const;
    [[nodiscard]] std::size_t RoomCount() const { return FRooms.size(); }
    /// Members that joined a room still listed.
    [[nodiscard]] std::size_t MemberCount() const { return FMembers.size(); }

private:
    struct TRoom {
        std::uint64_t Count = 0;
        std::set<std::string> Members;
    };
    /// Takes `aMember` out of `aRoom`'s entry; the entry goes when it is left empty.
    void RemoveMember(const std::string& aRoom, const std::string& aMember);

    std::map<std::string, TRoom> FRooms;
    std::map<std::string, std::set<std::string>> FMembers;  // member -> rooms it is listed in
};

}  // namespace qvt::detail
