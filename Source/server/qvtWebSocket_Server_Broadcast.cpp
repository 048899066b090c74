/*
 * Delivers one broadcast as separate writes or pings, walking the caller's targets in order.
 * MakeBroadcast only copies its arguments into a TBroadcast and leaves the three switches at their
 * defaults, so a caller changes those before handing it to SendBroadcast. SendBroadcast splits
 * both GUID lists and copies the message once, then runs each connection through the filters. A
 * std::exception raised while serving one target is caught inside the loop, so the next target
 * still gets its turn.
 */
#include "server/qvtWebSocket_Server_Broadcast.h"

#include <algorithm>
#include <exception>

#include "core/codec/qvtBase_Helpers.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "server/qvtWebSocket_Server_ConnectionMixin.h"

namespace qvt::detail {

namespace {

// A comma list of GUIDs, split strictly at commas (items as they stand).
std::vector<std::string> SplitGuidList(const std::string& text) {
    std::vector<std::string> items;
    if (text.empty()) return items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // For the last item comma is npos, and substr clamps the huge count to the end of the
        // text. "A,B" gives "A" from substr(0, 1), then start becomes 2 and the rest, "B", is
        // taken. "A," gives "A" and an empty item.
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

bool ListHolds(const std::vector<std::string>& list, const std::string& guid) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& item) { return SameTextCI(item, guid); });
}

}  // namespace

TBroadcast MakeBroadcast(TBroadcastKind aKind, std::string_view aMessage,
                         std::span<const std::byte> aStream, std::int32_t aSize,
                         TwsStreaming aStreaming, const std::string& aChannel,
                         const std::string& aProtocol, const std::string& aExclude,
                         const std::string& aInclude) {
    TBroadcast broadcast;
    broadcast.Kind = aKind;
    // Message and Stream are views, not copies: the caller's text and bytes must outlive the last
    // use of the returned broadcast. The four texts below are owned copies.
    broadcast.Message = aMessage;
    broadcast.Stream = aStream;
    broadcast.Size = aSize;
    broadcast.Streaming = aStreaming;
    broadcast.Channel = aChannel;
    broadcast.Protocol = aProtocol;
    broadcast.Exclude = aExclude;
    broadcast.Include = aInclude;
    return broadcast;
}

void SendBroadcast(TqvtWSComponent_Server& aServer,
                   const std::vector<std::shared_ptr<TqvtWSConnection>>& aTargets,
                   const TBroadcast& aBroadcast,
                   const TqvtWSOnBeforeHeartBeatEvent& aBeforeHeartBeat) {
    const std::vector<std::string> exclude = SplitGuidList(aBroadcast.Exclude);
    const std::vector<std::string> include = SplitGuidList(aBroadcast.Include);
    const bool ping = aBroadcast.Kind == TBroadcastKind::Ping;
    // One copy for every recipient: the writers take a std::string.
    const std::string message(aBroadcast.Message);
    for (const auto& connection : aTargets) {
        // A null entry in the target list is allowed and skipped.
        if (!connection || !connection->Enabled()) continue;
        if (connection->Disconnected()) {
            if (!ping) continue;
            if (!aBroadcast.PingDisconnected) {
                // On its way out already: finished now rather than pinged.
                try {
                    connection->DoErrorDisconnect();
                } catch (const std::exception& e) {
                    aServer.NotifyConnectionException(connection, e.what(),
                                                      std::current_exception());
                }
                continue;
            }
        }
        try {
            const std::string guid = connection->Guid();
            // An empty list filters nothing. A GUID that stands in both lists is left out, because
            // the exclude test comes first.
            if (!exclude.empty() && ListHolds(exclude, guid)) continue;
            if (!include.empty() && !ListHolds(include, guid)) continue;
            if (ping) {
                bool handled = false;
                if (aBeforeHeartBeat) aBeforeHeartBeat(&aServer, connection.get(), handled);
                // Stored even when false, so a connection whose previous ping was taken over goes
                // back to the built-in one.
                if (auto* server = dynamic_cast<TqvtWSConnectionServer_Mixin*>(connection.get())) {
                    server->SetCustomHeartBeat(handled);
                }
                if (!handled) connection->Ping(message);
                // Pings leave here, so the HTTP/2, subprotocol and channel filters below apply to
                // text and binary alone.
                continue;
            }
            if (aBroadcast.SkipHTTP2 && connection->Transport() == trpHTTP2) continue;
            // An empty Protocol is no wildcard: it selects the connections that have no
            // subprotocol.
            if (!SameTextCI(connection->Protocol(), aBroadcast.Protocol)) continue;
            if (!aBroadcast.FromChannelList && !connection->Subscribed(aBroadcast.Channel)) {
                continue;
            }
            if (aBroadcast.Kind == TBroadcastKind::Text) {
                connection->WriteData(message, 0, stmNone);
            } else {
                connection->WriteData(aBroadcast.Stream, aBroadcast.Size, aBroadcast.Streaming);
            }
        } catch (const std::exception& e) {
            // Asked again because the connection may have become disconnected since the test at
            // the top of the loop.
            if (ping && connection->Disconnected()) {
                // Already on its way out (a heartbeat time-out, a close):
                // the failed ping only confirms it, so no second report.
                connection->DoErrorDisconnect();
                continue;
            }
            aServer.NotifyConnectionException(connection, e.what(), std::current_exception());
        }
    }
}

}  // namespace qvt::detail
