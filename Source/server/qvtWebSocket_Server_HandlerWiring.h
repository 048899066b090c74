// How both server lines bind a new connection to the server: its options,
// and the handlers and extension settings that exist once per server and
// that all of its connections share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/codec/qvtWebSocket_Types.h"
#include "core/qvtWebSocket_ConnectionHandlers.h"
#include "server/qvtWebSocket_Server_Options.h"

namespace qvt {

class TqvtWSComponent_Server;
class TqvtWSConnection;
class TqvtWSConnection_Base_Indy;

namespace detail {

/// A connection's whole text message: stored as its `MsgReceived`, then
/// `DoNotifyMessage`; a failure is reported as an error of the connection.
void DeliverMessage(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                    const std::string& aText);
/// A connection's whole binary message, the same way (`DoNotifyBinary`).
void DeliverBinary(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                   const std::string& aData);
/// One fragment of a message (`DoNotifyFragmented`), the same way.
void DeliverFragment(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                     const std::string& aData, TOpcode aOpCode, bool aContinuation);
/**
 * The update event 1 (the connection became enabled): a connection whose
 * specification is switched off in `Specifications` is dropped unannounced;
 * an enabled one raises its connect event. Other kinds are ignored.
 */
void ConnectionUpdated(TqvtWSComponent_Server& aServer, TqvtWSConnection_Base_Indy& aConnection,
                       std::int32_t aType);
/// The server's extension settings as its connections share them.
[[nodiscard]] std::shared_ptr<const TqvtWSExtensions> PerServerExtensionSettings(
    TqvtWSComponent_Server& aServer);
/// The server's handlers that its connections share, made by the first call.
[[nodiscard]] const TServerConnectionHandlers& PerServerConnectionHandlers(
    TqvtWSComponent_Server& aServer);
/// With `Optimizations.Channels.Enabled`, the connection's subscriptions
/// keep the server's channel list.
void BindChannelList(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection);
/// The connection's `OnHandshake` calls the server's, when the server has one now.
void BindHandshake(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection);
/**
 * The server's options that each new connection takes, whichever server line
 * accepts it, so that the lines cannot drift apart.
 */
template <class TConnectionServer>
void ApplyServerOptions(TConnectionServer& aConnection, const TqvtWSOptionsServer& aOptions,
                        const std::string& aOriginsAllowed, const TqvtWSQueueOptions& aQueue,
                        std::shared_ptr<const TqvtWSExtensions> aExtensions,
                        const std::string& aProtocols) {
    aConnection.SetServerOriginsAllowed(aOriginsAllowed);
    aConnection.SetValidateUTF8(aOptions.ValidateUTF8);
    aConnection.SetMaxMessageSize(aOptions.MaxMessageSize);
    aConnection.SetCleanDisconnect(aOptions.CleanDisconnect);
    aConnection.SetRaiseDisconnectExceptions(aOptions.RaiseDisconnectExceptions);
    aConnection.SetFragmentedMessages(aOptions.FragmentedMessages);
    aConnection.SetQueueOptions(aQueue);
    aConnection.ShareExtensions(std::move(aExtensions));
    aConnection.SetMasked(false);
    aConnection.SetServerProtocols(aProtocols);
}
/**
 * Binds the connection's message, binary, fragment and update events to
 * the server (the functions above) and, when enabled, the channel list.
 */
void WireServerConnection(TqvtWSComponent_Server& aServer, TqvtWSConnection_Base_Indy& aConnection);

}  // namespace detail

}  // namespace qvt
