// What the server's main body asks of its balancer client, so that only the
// load balancer's unit includes the client's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/codec/qvtWebSocket_Types.h"

namespace qvt {

class TqvtWSLoadBalancerClient;

namespace detail {

/// Hands a write for a connection held elsewhere to the balancer; false when it failed.
bool BalancerWriteData(TqvtWSLoadBalancerClient& aClient, const std::string& aGuid,
                       const std::string& aMessage);
bool BalancerWriteData(TqvtWSLoadBalancerClient& aClient, const std::string& aGuid,
                       std::span<const std::byte> aStream, std::int32_t aSize,
                       TwsStreaming aStreaming);
/// Hands a broadcast to the balancer, which passes it to every server of the group.
void BalancerBroadcast(TqvtWSLoadBalancerClient& aClient, const std::string& aMessage,
                       const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude);
void BalancerBroadcast(TqvtWSLoadBalancerClient& aClient, std::span<const std::byte> aStream,
                       const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude, std::int32_t aSize,
                       TwsStreaming aStreaming);
/// Deactivates the client and waits for its read thread, then lets it go.
void EndBalancerClient(std::shared_ptr<TqvtWSLoadBalancerClient> aClient);

}  // namespace detail

}  // namespace qvt
