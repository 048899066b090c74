/*
 * Runs the signalling server that pairs two browsers in a room. HTTP requests join a room, which
 * hands out a client id, and queue messages under that id; WebSocket commands then tie the
 * connection's GUID to the id and relay text to the other place. A place goes from joined to
 * registered, and is freed by a bye, a disconnect or the sweep of places that never registered.
 * The rooms are shared state in FRooms, and methods here call each other while holding its lock,
 * so that lock has to allow nested use by one thread.
 */
#include "protocols/qvtWebSocket_Protocol_AppRTC_Server.h"

#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_AppRTC.h"

namespace qvt {

namespace {

/// Random digits after the time in a client id: about 53 bits, so an id
/// cannot be guessed from the clock by someone wanting to post into or
/// register over another browser's place.
constexpr std::size_t ClientIdRandomDigits = 16;

std::string RandomDigits(std::size_t count) {
    std::string out;
    while (out.size() < count) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw TqvtWSException(MsgRandomFailed);
        // Byte 137 gives the digit 7. If too many bytes of a batch are dropped, the outer loop
        // draws another 32.
        for (const unsigned char byte : bytes) {
            // 250 = 25 * 10: dropping 250..255 keeps every digit equally likely.
            if (byte < 250 && out.size() < count) out += static_cast<char>('0' + byte % 10);
        }
    }
    return out;
}

/// The first room client, `Client1` before `Client2` of each room in list
/// order, registered with `aGuid`; null when none. Call with the list locked.
TqvtRoomClient* FindClientByGuid(TqvtRoomList::TItems& rooms, const std::string& aGuid,
                                 TqvtRoom** aRoom = nullptr) {
    if (aGuid.empty()) return nullptr;
    for (const auto& room : rooms) {
        for (TqvtRoomClient* client : {room->ExistingClient1(), room->ExistingClient2()}) {
            if (client != nullptr && client->GUID == aGuid) {
                if (aRoom != nullptr) *aRoom = room.get();
                return client;
            }
        }
    }
    return nullptr;
}

/// Frees the places whose browser joined more than `aTimeOut` ago and never
/// registered its WebSocket, and the rooms left empty. Call with the list
/// locked.
void FreeUnregisteredPlaces(TqvtRoomList::TItems& rooms, std::chrono::milliseconds aTimeOut) {
    // DoJoinRoom stamps Joined with the same steady clock, which a change of the system time does
    // not shift. With a timeout of 30000 ms, a place joined 31 seconds ago without a GUID goes,
    // while a registered one stays however old it is.
    const auto now = std::chrono::steady_clock::now();
    const auto stale = [&](const TqvtRoomClient* client) {
        return client != nullptr && !client->ClientId.empty() && client->GUID.empty() &&
               now - client->Joined > aTimeOut;
    };
    for (const auto& room : rooms) {
        if (stale(room->ExistingClient1())) room->FreeClient1();
        if (stale(room->ExistingClient2())) room->FreeClient2();
    }
    // This also drops rooms that were empty before the sweep, so a caller must not keep a pointer
    // to such a room across it.
    std::erase_if(rooms, [](const auto& room) { return room->IsEmpty(); });
}

}  // namespace

// --- room model -----------------------------------------------------------------

bool TqvtMessages::Add(std::string aText) {
    // FBytes rises only after this test has passed, so it stays within the limit and the
    // subtraction cannot wrap below zero. With a limit of 100 and 90 bytes queued, 10 more bytes
    // fit and 11 are refused.
    if (FItems.size() >= detail::MaxAppRTCQueuedMessages ||
        aText.size() > detail::MaxAppRTCQueuedBytes - FBytes) {
        return false;
    }
    FBytes += aText.size();
    FItems.push_back(std::move(aText));
    return true;
}

void TqvtMessages::Clear() {
    FItems.clear();
    FBytes = 0;
}

std::string TqvtMessages::JSONList() const {
    return detail::AppRTCMessagesJSONList(FItems);
}

bool TqvtRoom::IsEmpty() const {
    const auto vacant = [](const TqvtRoomClient* client) {
        // A place can exist without a client id, because Client1 and Client2 create it on first
        // use; such a place still counts as free.
        return client == nullptr || client->ClientId.empty();
    };
    return vacant(FClient1.get()) && vacant(FClient2.get());
}

TqvtRoomClient& TqvtRoom::Client1() {
    if (!FClient1) FClient1 = std::make_unique<TqvtRoomClient>();
    return *FClient1;
}

TqvtRoomClient& TqvtRoom::Client2() {
    if (!FClient2) FClient2 = std::make_unique<TqvtRoomClient>();
    return *FClient2;
}

// --- component ------------------------------------------------------------------

TqvtWSProtocol_AppRTC_Server::TqvtWSProtocol_AppRTC_Server()
    : TqvtWSProtocol_Subscription_Server_Base(AppRTCProtocolToken) {}

TqvtWSProtocol_AppRTC_Server::~TqvtWSProtocol_AppRTC_Server() {
    // Called in this destructor because this class's members and overrides still exist here; they
    // are gone by the time the base destructor runs.
    BeginDestroy();
}

TqvtRoom* TqvtWSProtocol_AppRTC_Server::GetRoom(const std::string& aRoomId) {
    TqvtRoomList::TLocked rooms(FRooms);
    for (const auto& room : *rooms) {
        // The pointer is good only while the room stays in the list, so the callers here hold the
        // list lock for as long as they use it.
        if (room->RoomId == aRoomId) return room.get();
    }
    return nullptr;
}

TqvtRoom* TqvtWSProtocol_AppRTC_Server::AddRoom(const std::string& aRoomId) {
    TqvtRoomList::TLocked rooms(FRooms);
    const std::int32_t limit = FAppRTC.MaxRooms;
    const auto full = [&] { return limit > 0 && rooms->size() >= static_cast<std::size_t>(limit); };
    if (full()) {
        // The sweep runs only when the list is full, and the test is repeated because it may have
        // freed nothing. A limit of zero or less never counts as full.
        FreeUnregisteredPlaces(*rooms, std::chrono::milliseconds(FAppRTC.RegisterTimeOut));
        if (full()) return nullptr;
    }
    auto room = std::make_shared<TqvtRoom>();
    // Nothing here looks for a room of the same id; DoJoinRoom does that first, under the same
    // lock.
    room->RoomId = aRoomId;
    rooms->push_back(room);
    return room.get();
}

std::string TqvtWSProtocol_AppRTC_Server::GetPeerGuid(const std::string& aGuid) {
    // An empty GUID would match every place nobody registered yet.
    if (aGuid.empty()) return {};
    TqvtRoomList::TLocked rooms(FRooms);
    for (const auto& room : *rooms) {
        const TqvtRoomClient* client1 = room->ExistingClient1();
        const TqvtRoomClient* client2 = room->ExistingClient2();
        if (client2 != nullptr && client2->GUID == aGuid) {
            // An empty result means either no peer or a peer that has joined but not registered;
            // DoSendMessage treats both alike.
            return client1 != nullptr ? client1->GUID : std::string();
        }
        if (client1 != nullptr && client1->GUID == aGuid) {
            return client2 != nullptr ? client2->GUID : std::string();
        }
    }
    return {};
}

std::string TqvtWSProtocol_AppRTC_Server::DoJoinRoom(const std::string& aRoomId) {
    detail::TAppRTCJoinValues values;
    {
        // Held from the lookup until the client id is stored. Between the two a new room is still
        // empty, and a sweep by another join would remove it.
        TqvtRoomList::TLocked rooms(FRooms);
        TqvtRoom* room = GetRoom(aRoomId);
        if (room == nullptr) room = AddRoom(aRoomId);
        if (room == nullptr) return MsgAppRTCFull;
        const std::string clientId = NewClientId();
        TqvtRoomClient& client1 = room->Client1();
        // Whether place 1 is taken decides the branch. The first browser gets place 1, the
        // initiator role and "[]"; the second gets place 2 and the messages the first has queued.
        // If the first leaves and a third joins, the third gets place 1 and the queue of place 2,
        // but not the initiator role, because place 2 is active.
        if (client1.Initiator) {
            values.IsInitiator = false;
            TqvtRoomClient& client2 = room->Client2();
            client2.ClientId = clientId;
            client2.Active = true;
            client2.Joined = std::chrono::steady_clock::now();
            values.Messages = client1.Active ? client1.Messages.JSONList() : "[]";
        } else {
            const TqvtRoomClient* client2 = room->ExistingClient2();
            const bool peerActive = client2 != nullptr && client2->Active;
            values.IsInitiator = !peerActive;
            client1.ClientId = clientId;
            client1.Active = true;
            // Set even when the reply says otherwise: the flag marks place 1 as taken for the next
            // join, not the role the browser was given.
            client1.Initiator = true;
            client1.Joined = std::chrono::steady_clock::now();
            values.Messages = peerActive ? client2->Messages.JSONList() : "[]";
        }
        values.ClientId = clientId;
    }
    const TqvtWSAppRTCMediaConstraints& media = FAppRTC.MediaConstraints;
    values.RoomLink = FAppRTC.RoomLink;
    values.RoomId = aRoomId;
    values.WebSocketURL = FAppRTC.WebSocketURL;
    values.MediaConstraints = detail::AppRTCMediaConstraintsText(
        media.Audio.Enabled, media.Video.Enabled, media.Video.MinWidth, media.Video.MinHeight);
    return detail::AppRTCJoinReplyText(values);
}

std::string TqvtWSProtocol_AppRTC_Server::DoRoomMessage(const std::string& aRoomId,
                                                        const std::string& aClientId,
                                                        const std::string& aBody) {
    TqvtRoomList::TLocked rooms(FRooms);
    TqvtRoom* room = GetRoom(aRoomId);
    // An empty id would match a place nobody has joined yet.
    if (room == nullptr || aClientId.empty()) return MsgAppRTCSuccess;
    TqvtRoomClient* client = nullptr;
    for (TqvtRoomClient* place : {room->ExistingClient1(), room->ExistingClient2()}) {
        if (place != nullptr && place->ClientId == aClientId) {
            client = place;
            break;
        }
    }
    if (client == nullptr) return MsgAppRTCSuccess;
    // Dropping a message the browser was told was queued would lose it silently.
    return client->Messages.Add(aBody) ? MsgAppRTCSuccess : MsgAppRTCFull;
}

void TqvtWSProtocol_AppRTC_Server::DoRegisterClient(const std::string& aGuid,
                                                    const std::string& aRoomId,
                                                    const std::string& aClientId) {
    TqvtRoomList::TLocked rooms(FRooms);
    // Only a client that joined can be registered: a room made here would
    // hold nobody, and registers naming new rooms would fill the list.
    TqvtRoom* room = GetRoom(aRoomId);
    // An empty id would match a place nobody has joined yet.
    if (room == nullptr || aClientId.empty()) return;
    for (TqvtRoomClient* place : {room->ExistingClient1(), room->ExistingClient2()}) {
        if (place != nullptr && place->ClientId == aClientId) {
            // From now on the place is found by this GUID, and the sweep of unregistered places
            // passes it over.
            place->GUID = aGuid;
            return;
        }
    }
}

void TqvtWSProtocol_AppRTC_Server::DoSendMessage(const std::string& aGuid,
                                                 const std::string& aText) {
    // Read before the bye is handled, since DeleteRoomClient frees the sender's place and the peer
    // could no longer be found through it. The GUID is a copy, so WriteData can run without the
    // list lock.
    const std::string peer = GetPeerGuid(aGuid);
    if (detail::IsAppRTCByeCommand(aText)) {
        // The room is settled before the peer hears of it, so a peer that
        // answers the notice at once (a new join) finds the place empty. A
        // client alone in its room leaves it too.
        DeleteRoomClient(aGuid);
        if (peer.empty()) return;
        // The peer's queue was meant for the browser that left; the next browser to join would
        // otherwise be handed those messages.
        ClearClientMessages(peer);
        WriteData(peer, MsgAppRTCByeNotice);
    } else if (!peer.empty()) {
        WriteData(peer, aText);
    }
}

void TqvtWSProtocol_AppRTC_Server::DeleteRoomClient(const std::string& aGuid) {
    TqvtRoomList::TLocked rooms(FRooms);
    TqvtRoom* room = nullptr;
    TqvtRoomClient* client = FindClientByGuid(*rooms, aGuid, &room);
    // Finding nothing is a normal case: a bye may have freed the place before the disconnect, and
    // both disconnect handlers call this.
    if (client == nullptr) return;
    if (client == room->ExistingClient1()) {
        room->FreeClient1();
    } else {
        room->FreeClient2();
    }
    // A room nobody is in goes: ids are the clients' choice, and rooms kept
    // for every id ever used would fill the list until the limit refuses all.
    if (room->IsEmpty()) {
        std::erase_if(*rooms, [room](const auto& entry) { return entry.get() == room; });
    }
}

void TqvtWSProtocol_AppRTC_Server::DoEventDisconnect(const TConnection& connection,
                                                     std::int32_t code) {
    if (connection) DeleteRoomClient(connection->Guid());
    TqvtWSProtocol_Subscription_Server_Base::DoEventDisconnect(connection, code);
}

void TqvtWSProtocol_AppRTC_Server::DoProtocolDisconnect(const TConnection& connection) {
    TqvtWSProtocol_Subscription_Server_Base::DoProtocolDisconnect(connection);
    if (connection) DeleteRoomClient(connection->Guid());
}

void TqvtWSProtocol_AppRTC_Server::ClearClientMessages(const std::string& aGuid) {
    TqvtRoomList::TLocked rooms(FRooms);
    if (TqvtRoomClient* client = FindClientByGuid(*rooms, aGuid)) client->Messages.Clear();
}

void TqvtWSProtocol_AppRTC_Server::DoHTTPRequest(const TConnection& connection,
                                                 const std::string& document,
                                                 const std::string& body, std::string& response) {
    const detail::TAppRTCDocument parsed = detail::ParseAppRTCDocument(document);
    switch (parsed.Kind) {
        case detail::TAppRTCDocumentKind::IceServers:
            response = detail::AppRTCIceServersText(FAppRTC.IceServers);
            break;
        case detail::TAppRTCDocumentKind::Join:
            response = DoJoinRoom(parsed.RoomId);
            // The refusal is known only by its text. DoRoomMessage returns the same text for a
            // full queue, but that case is not reported here.
            if (response == MsgAppRTCFull) ReportRefusal(connection, MsgAppRTCTooManyRooms);
            break;
        case detail::TAppRTCDocumentKind::Message:
            response = DoRoomMessage(parsed.RoomId, parsed.ClientId, body);
            break;
        case detail::TAppRTCDocumentKind::Other:
            response.clear();
            break;
    }
}

void TqvtWSProtocol_AppRTC_Server::DoEventMessage(const TConnection& connection,
                                                  const std::string& text) {
    if (DoRawMessage(connection, text)) return;
    const detail::TAppRTCCommand command = detail::ParseAppRTCCommand(text);
    const std::string guid = connection ? connection->Guid() : std::string();
    switch (command.Kind) {
        case detail::TAppRTCCommandKind::NotJSON:
            throw TqvtWSException(MsgErrorDecodingMessage);
        case detail::TAppRTCCommandKind::Register:
            if (!guid.empty()) DoRegisterClient(guid, command.RoomId, command.ClientId);
            break;
        case detail::TAppRTCCommandKind::Send:
            // The whole text is passed on, since DoSendMessage looks for the bye itself and relays
            // other text unchanged. An empty GUID finds neither peer nor place, so nothing is
            // sent.
            DoSendMessage(guid, text);
            break;
        case detail::TAppRTCCommandKind::None:
        case detail::TAppRTCCommandKind::Other:
            break;
    }
}

std::string TqvtWSProtocol_AppRTC_Server::NewClientId() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r fills the caller's own struct, while localtime would share one static buffer
    // between threads.
    localtime_r(&seconds, &local);
    const auto millisecond =
        static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    return detail::AppRTCClientIdText(local.tm_hour, local.tm_min, local.tm_sec, millisecond,
                                      RandomDigits(ClientIdRandomDigits));
}

}  // namespace qvt
