// The room server of the AppRTC video-call web client: two browsers join a
// room over HTTP, queue their signalling messages there while alone, then
// register their WebSocket connections and exchange messages through the
// server until one says "bye". The server relays; it never reads a
// signalling message. The browser script and style sheet are served elsewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/qvtBase_Classes.h"
#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "server/qvtWebSocket_ServedFiles.h"

namespace qvt {

struct TqvtWSAppRTCAudio {
    bool Enabled = true;
};

struct TqvtWSAppRTCVideo {
    bool Enabled = true;
    std::int32_t MinWidth = 1280;
    std::int32_t MinHeight = 720;
};

struct TqvtWSAppRTCMediaConstraints {
    TqvtWSAppRTCAudio Audio;
    TqvtWSAppRTCVideo Video;
};

/// Published options of the room server (`AppRTC`).
struct TqvtWSAppRTC_Options {
    std::vector<std::string> IceServers;  // the "iceservers" document, one per line
    TqvtWSAppRTCMediaConstraints MediaConstraints;
    std::string RoomLink;      // the room id is appended to it in a join reply
    std::string WebSocketURL;  // "wss_url" of a join reply
    /// Most rooms that may hold members at once; a join that would make one
    /// more is answered {"result": "FULL"}. 0 or less: no limit.
    std::int32_t MaxRooms = 4096;
    /// Milliseconds a browser that joined has to register its WebSocket;
    /// once the list is full, places whose browser never did are freed after
    /// it, so joins alone cannot keep every room taken.
    std::int32_t RegisterTimeOut = 60000;
};

/// The signalling messages queued for a room client while it is alone.
class TqvtMessages {
public:
    /// Appends `aText` unless the queue already holds `MaxAppRTCQueuedMessages`
    /// items or would exceed `MaxAppRTCQueuedBytes`; false when refused.
    bool Add(std::string aText);
    void Clear();
    [[nodiscard]] std::size_t Count() const { return FItems.size(); }
    [[nodiscard]] const std::vector<std::string>& Items() const { return FItems; }
    /// The items as a JSON array of strings ("[]" when empty).
    [[nodiscard]] std::string JSONList() const;

private:
    std::vector<std::string> FItems;
    std::size_t FBytes = 0;  // total size of FItems
};

/// One of the two places of a room.
struct TqvtRoomClient {
    bool Active = false;
    std::string ClientId;
    std::string GUID;  // of its registered WebSocket connection; empty before
    bool Initiator = false;
    TqvtMessages Messages;
    std::chrono::steady_clock::time_point Joined;  // when its browser joined
};

/// A room of two; a place is created on first use and emptied by a bye.
class TqvtRoom {
public:
    std::string RoomId;

    TqvtRoomClient& Client1();
    TqvtRoomClient& Client2();
    /// The place, or null while it is empty (never creates).
    [[nodiscard]] TqvtRoomClient* ExistingClient1() const { return FClient1.get(); }
    [[nodiscard]] TqvtRoomClient* ExistingClient2() const { return FClient2.get(); }
    /// Frees the client of that place; the place is empty afterwards.
    void FreeClient1() { FClient1.reset(); }
    void FreeClient2() { FClient2.reset(); }
    /// Neither place holds a client that joined.
    [[nodiscard]] bool IsEmpty() const;

private:
    std::unique_ptr<TqvtRoomClient> FClient1;
    std::unique_ptr<TqvtRoomClient> FClient2;
};

/// The locked list of rooms, in the order they were made.
class TqvtRoomList : public TqvtThreadList<TqvtRoom> {};

/**
 * Answers the HTTP documents "iceservers", "join/" + room and "message/" +
 * room + "/" + client (posted to "/qvt/protocol/qvt.apprtc/..."), and the
 * WebSocket commands "register" and "send" of connections that negotiated
 * the token.
 *
 * Threads: HTTP requests run in the posting request's connection thread,
 * WebSocket messages in the connections' own threads (`neNoSync`), all at
 * the same time. Every read and change of the rooms and their clients holds
 * the room list's lock; data is written to a peer after the lock is left.
 * Change `AppRTC` only while the server serves no request.
 */
class TqvtWSProtocol_AppRTC_Server : public TqvtWSProtocol_Subscription_Server_Base {
public:
    TqvtWSProtocol_AppRTC_Server();
    ~TqvtWSProtocol_AppRTC_Server() override;

    [[nodiscard]] TqvtWSAppRTC_Options& AppRTC() { return FAppRTC; }
    /// Copies the values in.
    void SetAppRTC(const TqvtWSAppRTC_Options& value) { FAppRTC = value; }
    [[nodiscard]] TqvtRoomList& Rooms() { return FRooms; }

    /// The first room whose id is exactly `aRoomId`, or null. Call with the
    /// room list locked when the room is used afterwards.
    virtual TqvtRoom* GetRoom(const std::string& aRoomId);
    /// Makes a room and appends it; null (nothing made) when the list
    /// already holds `AppRTC.MaxRooms` rooms.
    virtual TqvtRoom* AddRoom(const std::string& aRoomId);
    /// The GUID of the other client in the first room where `aGuid` is
    /// registered (`Client2` tested before `Client1`); empty when none.
    virtual std::string GetPeerGuid(const std::string& aGuid);

    /**
     * Joins the room `aRoomId` (made when new) and returns the join reply
     * with a new client id; {"result": "FULL"} when the room is new and no
     * further room may be made.
     */
    std::string DoJoinRoom(const std::string& aRoomId);
    /// Queues `aBody` for the client `aClientId` of the room `aRoomId` and
    /// returns {"result": "SUCCESS"}, also when there is no such client;
    /// {"result": "FULL"} when the client's queue refuses it.
    std::string DoRoomMessage(const std::string& aRoomId, const std::string& aClientId,
                              const std::string& aBody);
    /// The connection `aGuid` becomes the connection of the client `aClientId`
    /// of the room `aRoomId`; nothing when no such room or client exists.
    void DoRegisterClient(const std::string& aGuid, const std::string& aRoomId,
                          const std::string& aClientId);
    /**
     * Relays `aText` from the connection `aGuid` to its peer; without a peer
     * it is dropped. The exact bye command instead frees the sender's room
     * client (also without a peer), empties the peer's queue and then sends
     * the peer the bye notice.
     */
    void DoSendMessage(const std::string& aGuid, const std::string& aText);
    /// Frees the first room client registered with `aGuid` (its place
    /// empties); a room left without members goes.
    void DeleteRoomClient(const std::string& aGuid);
    /// Empties the queue of the first room client registered with `aGuid`.
    void ClearClientMessages(const std::string& aGuid);

    /// Answers the documents above; anything else gets an empty response.
    /// A "join" or "message" without its ids throws `EListError`.
    void DoHTTPRequest(const TConnection& connection, const std::string& document,
                       const std::string& body, std::string& response) override;
    /// `OnRawMessage` may take the text first; a text that is not a JSON
    /// object throws (which drops the connection).
    void DoEventMessage(const TConnection& connection, const std::string& text) override;
    /// A connection that goes leaves its room, as a bye would, without a notice.
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;
    void DoProtocolDisconnect(const TConnection& connection) override;

private:
    /// A new client id: the time of day and random digits.
    [[nodiscard]] static std::string NewClientId();

    TqvtWSAppRTC_Options FAppRTC;
    TqvtRoomList FRooms;
};

}  // namespace qvt
