// The broadcast step of both server lines: one text, binary or ping sent to
// the targets a server has chosen, each failure reported on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"
#include "core/qvtWebSocket_WSComponent.h"

namespace qvt {

class TqvtWSComponent_Server;
class TqvtWSConnection;

namespace detail {

enum class TBroadcastKind : std::uint8_t { Text = 1, Binary = 2, Ping = 4 };

/// What one broadcast sends, and to whom (see `SendBroadcast`).
struct TBroadcast {
    TBroadcastKind Kind = TBroadcastKind::Text;
    std::string_view Message;  // text, or the ping's text
    std::span<const std::byte> Stream;
    std::int32_t Size = 0;
    TwsStreaming Streaming = stmNone;
    std::string Channel;
    std::string Protocol;
    std::string Exclude;  // comma list of GUIDs, case ignored
    std::string Include;  // comma list of GUIDs, case ignored; empty: all
    /// The targets are a channel's subscribers: nobody is asked `Subscribed`.
    bool FromChannelList = false;
    /// Text and binary skip HTTP/2 connections.
    bool SkipHTTP2 = true;
    /**
     * Pings reach connections marked disconnected too (a failed ping there
     * is not reported again); else such a connection is dropped at once.
     */
    bool PingDisconnected = true;
};

/// A broadcast of `aKind` with its content and filters; the switches as they start.
[[nodiscard]] TBroadcast MakeBroadcast(TBroadcastKind aKind, std::string_view aMessage,
                                       std::span<const std::byte> aStream, std::int32_t aSize,
                                       TwsStreaming aStreaming, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& aExclude,
                                       const std::string& aInclude);

/**
 * Sends one broadcast to each target, in order, that is enabled and passes
 * the lists: text and binary only to connections not marked disconnected,
 * whose subprotocol equals `Protocol` (case ignored) and that are subscribed
 * to `Channel`; a ping to each, after `aBeforeHeartBeat` may take it over.
 * A failure on one connection goes to `OnException` (which drops it) and
 * the others still receive it. Runs in the caller's thread, no lock held.
 */
void SendBroadcast(TqvtWSComponent_Server& aServer,
                   const std::vector<std::shared_ptr<TqvtWSConnection>>& aTargets,
                   const TBroadcast& aBroadcast,
                   const TqvtWSOnBeforeHeartBeatEvent& aBeforeHeartBeat);

}  // namespace detail

}  // namespace qvt
