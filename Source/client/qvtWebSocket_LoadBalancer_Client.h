// The client through which a server talks to its load balancer over one
// WebSocket connection: writes and broadcasts wrapped in the balancer's
// envelopes, and the balancer's orders unwrapped into four events. What the
// server does with them is the server's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "client/qvtWebSocket_WSClient.h"
#include "core/codec/qvtWebSocket_LoadBalancer_Message.h"

namespace qvt {

/// A text for one connection of the server (by its GUID).
using TOnWriteDataText = std::function<void(const std::string& aGuid, const std::string& aText)>;
/// A text for every connection the audience selects.
using TOnBroadCastText = std::function<void(
    const std::string& aText, const std::string& aChannel, const std::string& aProtocol,
    const std::string& aExclude, const std::string& aInclude)>;
/// Bytes for every connection the audience selects; `aStream` lives during the call.
using TOnBroadCastBinary =
    std::function<void(const std::string& aStream, const std::string& aChannel,
                       const std::string& aProtocol, const std::string& aExclude,
                       const std::string& aInclude, std::int32_t aSize, TwsStreaming aStreaming)>;
/// Bytes for one connection of the server; `aStream` lives during the call.
using TOnWriteDataBinary =
    std::function<void(const std::string& aGuid, const std::string& aStream)>;

/**
 * A client component aimed at a balancer: notify mode `neNoSync` and path
 * "/qvt@load_balancer_client" when created. A received message raises only
 * the four events below (never `OnMessage`, `OnBinary` or `OnFragmented`),
 * in the read thread. A message that does not read as the balancer's format
 * fails the read: `OnException` reports it and the connection is dropped;
 * so does an exception from one of the four handlers.
 *
 * Threads: writes may come from any thread; text writes are serialised by
 * indexed lock 0, binary writes by lock 1, so one of each may run at once.
 * Receiving holds lock 3 (text) or 2 (binary) while its event runs.
 */
class TqvtWSLoadBalancerClient : public TqvtWSClient {
public:
    TqvtWSLoadBalancerClient();
    /// Ends every thread of the client before any of its parts goes.
    ~TqvtWSLoadBalancerClient() override;

    using TqvtWSClient::WriteData;

    /// A text for every connection of the servers that the audience selects.
    /// Throws `TqvtWSException` when the envelope's header would be too long.
    void Broadcast(const std::string& aMessage, const std::string& aChannel,
                   const std::string& aProtocol, const std::string& Exclude,
                   const std::string& Include);
    /// Bytes for every connection that the audience selects.
    void Broadcast(std::span<const std::byte> aStream, const std::string& aChannel,
                   const std::string& aProtocol, const std::string& Exclude,
                   const std::string& Include, std::int32_t aSize, TwsStreaming aStreaming);
    /// A text for the connection `aGuid` (of whichever server holds it).
    /// True once the balancer's connection has taken the write; false
    /// without a live connection or when the write fails (`OnError`).
    bool WriteData(const std::string& aGuid, const std::string& aMessage);
    /// Bytes for the connection `aGuid`, with the same result. Only the GUID
    /// travels with them: `aSize` and `aStreaming` do not reach the other side.
    bool WriteData(const std::string& aGuid, std::span<const std::byte> aStream, std::int32_t aSize,
                   TwsStreaming aStreaming);

    /// The envelopes of the last write and read of each kind, each guarded
    /// by its lock (0, 1, 2, 3 in this order).
    [[nodiscard]] TqvtWSLoadBalancerMessage& MessageWriteText() { return FMessageWriteText; }
    [[nodiscard]] TqvtWSLoadBalancerMessage& MessageReadText() { return FMessageReadText; }
    [[nodiscard]] TqvtWSLoadBalancerBinary& MessageWriteBinary() { return FMessageWriteBinary; }
    [[nodiscard]] TqvtWSLoadBalancerBinary& MessageReadBinary() { return FMessageReadBinary; }

    TOnWriteDataText OnWriteDataText;
    TOnBroadCastText OnBroadCastText;
    TOnBroadCastBinary OnBroadCastBinary;
    TOnWriteDataBinary OnWriteDataBinary;

protected:
    void OnClientMessageEvent(TqvtWSConnectionClient& connection, const std::string& text) override;
    void OnClientBinaryEvent(TqvtWSConnectionClient& connection, const std::string& data) override;
    void OnClientFragmentedEvent(TqvtWSConnectionClient& connection, const std::string& data,
                                 TOpcode opCode, bool continuation) override;

private:
    static constexpr std::size_t WriteTextLock = 0;
    static constexpr std::size_t WriteBinaryLock = 1;
    static constexpr std::size_t ReadBinaryLock = 2;
    static constexpr std::size_t ReadTextLock = 3;

    /// Write the envelope on the live connection: whether it was taken.
    bool SendText();
    bool SendBinary(std::span<const std::byte> aStream);

    TqvtWSLoadBalancerMessage FMessageWriteText;
    TqvtWSLoadBalancerMessage FMessageReadText;
    TqvtWSLoadBalancerBinary FMessageWriteBinary;
    TqvtWSLoadBalancerBinary FMessageReadBinary;
};

}  // namespace qvt
