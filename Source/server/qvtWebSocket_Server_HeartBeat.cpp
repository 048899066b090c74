/*
 * Applies the shared heartbeat rule to a list of connections in one pass. Each eligible
 * connection's ping and pong times are gathered and judged; an answered ping resets the count, an
 * expired one is reported through the server, and a waiting one is left for a later tick.
 */
#include "server/qvtWebSocket_Server_HeartBeat.h"

#include <chrono>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/qvtWebSocket_HeartBeat.h"
#include "server/qvtWebSocket_Server_ConnectionMixin.h"

namespace qvt {

namespace detail {

void CheckHeartBeatTimeouts(TqvtWSComponent_Server& aServer,
                            const std::vector<std::shared_ptr<TqvtWSConnection>>& aTargets,
                            std::int64_t aInterval, std::int64_t aTimeout) {
    using std::chrono::system_clock;
    // Taken once, so that time spent reporting one connection does not age those after it.
    const auto now = system_clock::now();
    for (const auto& connection : aTargets) {
        if (!connection) continue;
        const TwsTransport transport = connection->Transport();
        if (transport != trpRFC6455 && transport != trpHixie76 && transport != trpFlash &&
            transport != trpRFC8441) {
            continue;
        }
        // Null for a connection without the server part; it has no custom heartbeat to ask about
        // and is still judged.
        const auto* server = dynamic_cast<const TqvtWSConnectionServer_Mixin*>(connection.get());
        // Its handler keeps it alive; and one already dropped is reported once only.
        if ((server != nullptr && server->CustomHeartBeat()) || connection->Disconnected()) {
            continue;
        }
        THeartBeatTimes times;
        times.LastPing = connection->LastPing();
        // A connection never pinged has no pong to miss.
        if (times.LastPing == system_clock::time_point{}) continue;
        times.Interval = aInterval;
        times.Timeout = aTimeout;
        times.LastPong = connection->LastPong();
        times.FirstPing = connection->FirstPing();
        times.Now = now;
        switch (JudgeHeartBeat(times)) {
            case THeartBeatVerdict::Answered:
                // The next unanswered ping starts the count anew.
                connection->SetFirstPing({});
                break;
            case THeartBeatVerdict::Expired:
                // The null pointer says that no exception lies behind this report, only the
                // message.
                aServer.NotifyConnectionException(connection, MsgHeartBeatTimeout, nullptr);
                break;
            case THeartBeatVerdict::Waiting:
                break;
        }
    }
}

}  // namespace detail

}  // namespace qvt
