// The servers' heartbeat time-out tick: the shared rule applied to each of a
// server's WebSocket connections.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/qvtWebSocket_ComponentServer.h"
#include "core/qvtWebSocket_Connection.h"

namespace qvt {

namespace detail {

/**
 * Reports "HeartBeat Timeout exceeded." for each WebSocket connection (RFC
 * 6455, Hixie-76, Flash, RFC 8441) that `JudgeHeartBeat` finds expired.
 * Other transports, connections whose heartbeat a handler took over and
 * connections never pinged are left alone.
 */
void CheckHeartBeatTimeouts(TqvtWSComponent_Server& aServer,
                            const std::vector<std::shared_ptr<TqvtWSConnection>>& aTargets,
                            std::int64_t aInterval, std::int64_t aTimeout);

}  // namespace detail

}  // namespace qvt
