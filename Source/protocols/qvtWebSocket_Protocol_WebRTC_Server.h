// The server side of the WebRTC signalling protocol: browsers join a room (a
// channel of the subscription base), learn from the room's count when to
// start a call, and relay their signalling payloads through the server to
// the room's other members. The server only relays; it never reads a payload.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/codec/qvtWebSocket_WebRTC.h"
#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "protocols/qvtWebSocket_Protocol_WebRTC_Message.h"
#include "server/qvtWebSocket_ServedFiles.h"

namespace qvt {

/**
 * Answers "qvt@subscribe" with the room's count, "qvt@unsubscribe" with the
 * room, relays "qvt@webrtc" payloads to the room's other members and
 * "qvt@broadcast" texts to all its members, answers "qvt@protocol" with the
 * negotiated subprotocol as plain text; any other method reaches `OnMessage`.
 * A room is held as `Guid` + "_" + the channel the client named.
 *
 * Threads: messages are handled in the connections' threads (`neNoSync`,
 * set when created) at the same time. Each handling and each call of
 * `Broadcast` or `WriteData` works on a message object of its own; the room
 * counts have a lock of their own, never held while handlers run or data
 * is written.
 */
class TqvtWSProtocol_WebRTC_Server : public TqvtWSProtocol_Subscription_Server_Base {
public:
    TqvtWSProtocol_WebRTC_Server();
    ~TqvtWSProtocol_WebRTC_Server() override;

    /// The room counts as "name=count" lines, one per room, in name order
    /// (a copy taken under the counts' lock).
    [[nodiscard]] std::vector<std::string> WebRTCSubscriptions() const;

    /**
     * Writes `aMessage` and sends the text to the connections subscribed to
     * the room `aChannel` (all connections of the protocol when it is empty),
     * leaving out the connection whose GUID is `aExclude`.
     */
    virtual void DoWriteChannelMessage(TqvtWSMessageWebRTC& aMessage, const std::string& aChannel,
                                       const std::string& aExclude);
    /**
     * Fills `aMessage` as the "qvt@webrtc" relay of `aWebRTC` to the room
     * `aChannel` (text empty; what else the message holds, such as the id
     * of the request just read, stays) and sends it by
     * `DoWriteChannelMessage`.
     */
    virtual void DoWebRTCMessage(TqvtWSMessageWebRTC& aMessage, const std::string& aWebRTC,
                                 const std::string& aChannel, const std::string& aExclude);
    /// The same on a fresh message.
    void DoWebRTCMessage(const std::string& aWebRTC, const std::string& aChannel,
                         const std::string& aExclude);

    using TqvtWSProtocol_Subscription_Server_Base::Broadcast;
    /**
     * Sends `aMessage` as a "qvt@broadcast" request to the members of the
     * room `aChannel` (every connection of the protocol when it is empty),
     * except the connection `Exclude`. `Include` is not applied.
     */
    void Broadcast(const std::string& aMessage, const std::string& aChannel = {},
                   const std::string& Exclude = {}, const std::string& Include = {}) override;
    /// Sends `aMessage` as the "message" of a JSON-RPC message without
    /// method or channel to the connection `aGuid`; the base's result.
    bool WriteData(const std::string& aGuid, const std::string& aMessage) override;

    /**
     * Handles one request (see the class comment). `OnRawMessage` may take
     * the text first. A text that is not JSON-RPC 2.0 throws, which drops
     * the connection. While `OnMessage` runs for another method, the
     * connection's `MsgReceived` holds the request's "params"."message".
     */
    void DoEventMessage(const TConnection& connection, const std::string& text) override;
    /// The inherited step (unsubscribing and the disconnect event), then the
    /// connection leaves the room counts (also when a handler threw).
    void DoEventDisconnect(const TConnection& connection, std::int32_t code) override;
    /// Through a broker: the inherited step, unsubscribing and leaving the counts.
    void DoProtocolDisconnect(const TConnection& connection) override;

protected:
    /// Fills `aMessage` as a "qvt@broadcast" of `aText` and sends it by
    /// `DoWriteChannelMessage`; a `result` already set stays, so a relayed
    /// client broadcast goes out as a result object.
    void DoBroadcast(TqvtWSMessageWebRTC& aMessage, const std::string& aText,
                     const std::string& aChannel, const std::string& aExclude);

private:
    void DoSubscribeRequest(const TConnection& connection, TqvtWSMessageWebRTC& message);
    void DoUnSubscribeRequest(const TConnection& connection, TqvtWSMessageWebRTC& message);
    /**
     * The connection leaves every room count it is listed in: the entry of
     * its last subscription is deleted, and a room left without members
     * loses its entry.
     */
    void LeaveRooms(const TConnection& connection);

    mutable std::mutex FRoomsLock;  // guards FRooms
    detail::TWebRTCRooms FRooms;
};

}  // namespace qvt
