// The TCP client's status reports.
#include "client/qvtWebSocket_WSClient.h"

namespace qvt {

void TqvtWSClient::OnStatusEvent(TqvtWSCustomClient& sender, TqvtStatus status) {
    // It follows the disconnected callback, so this is the second run for the
    // same end: the disconnect is told once, and a connection that the first
    // run's handler made anew belongs to another TCP client and is not seen.
    if (status == hsDisconnected) OnDisconnectedEvent(sender);
}

}  // namespace qvt
