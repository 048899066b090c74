// The handlers a server sets on every connection it serves. They are made
// once per server and the connections share them, so that an idle
// connection does not carry its own copy of each.
#pragma once

#include "core/qvtBase_SharedEvent.h"
#include "core/qvtWebSocket_Connection.h"

namespace qvt::detail {

/// Made by the server's first connection (`SharedConnectionHandlers` in the
/// server's helpers).
struct TServerConnectionHandlers {
    TqvtSharedEvent<TqvtWSUpdateEvent> OnUpdate;
    TqvtSharedEvent<TqvtWSMessageEvent> OnMessage;
    TqvtSharedEvent<TqvtWSBinaryEvent> OnBinary;
    TqvtSharedEvent<TqvtWSFragmentedEvent> OnFragmented;
    /// Calls the server's `OnHandshake` as it is when the handshake runs.
    TqvtSharedEvent<TqvtWSHandshakeEvent> OnHandshake;
    TqvtSharedEvent<TqvtWSSubscriptionEvent> OnSubscription;
    TqvtSharedEvent<TqvtWSSubscriptionEvent> OnUnSubscription;
};

}  // namespace qvt::detail
