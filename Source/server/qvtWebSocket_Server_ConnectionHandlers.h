// The handlers the TCP server sets on each of its connections, made once per
// server and shared by its connections (see core's server handlers).
#pragma once

#include "core/qvtBase_SharedEvent.h"
#include "core/qvtWebSocket_Connection.h"
#include "server/qvtWebSocket_Server_Handshake.h"

namespace qvt::detail {

/// Each calls the server's overridable receiver of that event.
struct TIndyConnectionHandlers {
    TqvtSharedEvent<TqvtWSUpdateEvent> OnUpdate;
    TqvtSharedEvent<TqvtWSMessageEvent> OnMessage;
    TqvtSharedEvent<TqvtWSBinaryEvent> OnBinary;
    TqvtSharedEvent<TqvtWSFragmentedEvent> OnFragmented;
    TqvtSharedEvent<TqvtWSAuthenticationEvent> OnAuthentication;
    TqvtSharedEvent<TqvtWSHTTP2RequestEvent> OnHTTP2Request;
};

}  // namespace qvt::detail
