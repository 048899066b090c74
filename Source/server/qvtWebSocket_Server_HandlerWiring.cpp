/*
 * Routes a connection's events into the server. One set of handler closures exists per server, and
 * wiring assigns those closures to a connection, so its messages, fragments and updates arrive at
 * the matching delivery function with the connection as an argument. The delivery functions turn a
 * std::exception from the notify call into an error of that connection, so it does not reach the
 * caller. The handshake and channel handlers are bound by functions of their own, because they
 * depend on what the server has set up.
 */
#include "server/qvtWebSocket_Server_HandlerWiring.h"

#include <exception>

#include "core/qvtWebSocket_Classes_Indy.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "core/qvtWebSocket_Delivery.h"

namespace qvt::detail {

void DeliverMessage(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                    const std::string& aText) {
    // Holds a strong reference until the end, so the connection is still there for the error
    // report even when the handler drops the other references to it.
    const auto shared = aConnection.SharedFromThis();
    try {
        // Read back in this thread as stored here, even when another thread
        // delivers to the same connection meanwhile.
        const TMessageDelivery delivering(aConnection, aText);
        aServer.DoNotifyMessage(shared);
    } catch (const std::exception& e) {
        // An exception that does not derive from std::exception is not caught here and goes on to
        // the caller.
        aServer.NotifyConnectionError(shared, e.what());
    }
}

void DeliverBinary(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                   const std::string& aData) {
    const auto shared = aConnection.SharedFromThis();
    try {
        // The engine hands the connection's own buffer; a copy only for another.
        if (&aConnection.MsgBinaryReceived() != &aData) aConnection.MsgBinaryReceived() = aData;
        // The data must already be in the connection's buffer here, since this call passes the
        // connection alone.
        aServer.DoNotifyBinary(shared);
    } catch (const std::exception& e) {
        aServer.NotifyConnectionError(shared, e.what());
    }
}

void DeliverFragment(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                     const std::string& aData, TOpcode aOpCode, bool aContinuation) {
    const auto shared = aConnection.SharedFromThis();
    try {
        // Unlike a whole message, the fragment goes along as an argument and is not stored in the
        // connection first.
        aServer.DoNotifyFragmented(shared, aData, aOpCode, aContinuation);
    } catch (const std::exception& e) {
        aServer.NotifyConnectionError(shared, e.what());
    }
}

void ConnectionUpdated(TqvtWSComponent_Server& aServer, TqvtWSConnection_Base_Indy& aConnection,
                       std::int32_t aType) {
    if (aType != 1) return;
    const TqvtWSSpecifications& specifications = aServer.Specifications();
    // Hixie-76 has its own switch; every other specification value falls under the RFC 6455 one. A
    // Hixie-76 connection is refused with Drafts.Hixie76 off, even while RFC6455 is on.
    const bool allowed = aConnection.Specification() == spHixie76 ? specifications.Drafts.Hixie76
                                                                  : specifications.RFC6455;
    if (!allowed) {
        // Never announced, so it leaves without a disconnect event either.
        aConnection.SetEnabled(false);
        aConnection.DisconnectPeer();
        return;
    }
    if (aConnection.Enabled()) aServer.DoNotifyConnect(aConnection.SharedFromThis());
}

std::shared_ptr<const TqvtWSExtensions> PerServerExtensionSettings(
    TqvtWSComponent_Server& aServer) {
    return aServer.ExtensionSettingsShared().Of(aServer.Extensions());
}

const TServerConnectionHandlers& PerServerConnectionHandlers(TqvtWSComponent_Server& aServer) {
    return aServer.ConnectionHandlers().Get([&aServer](TServerConnectionHandlers& handlers) {
        // The handlers take the connection from their argument: capturing it
        // would make it own itself.
        TqvtWSComponent_Server* server = &aServer;
        // The closures keep a plain pointer to the server, so none of them may run after the
        // server is gone.
        handlers.OnMessage = [server](TqvtWSConnection* c, const std::string& text) {
            DeliverMessage(*server, *c, text);
        };
        handlers.OnBinary = [server](TqvtWSConnection* c, const std::string& data) {
            DeliverBinary(*server, *c, data);
        };
        handlers.OnFragmented = [server](TqvtWSConnection* c, const std::string& data,
                                         TOpcode opCode, bool continuation) {
            DeliverFragment(*server, *c, data, opCode, continuation);
        };
        handlers.OnUpdate = [server](TqvtWSConnection* c, std::int32_t aType) {
            // Bound only on connections of the engine.
            ConnectionUpdated(*server, static_cast<TqvtWSConnection_Base_Indy&>(*c), aType);
        };
        handlers.OnHandshake = [server](TqvtWSConnection* c, std::vector<std::string>& headers) {
            // Tests the server's event again when the handshake runs, so a handler removed since
            // the binding is skipped.
            if (server->OnHandshake) server->OnHandshake(c, headers);
        };
        handlers.OnSubscription = [server](TqvtWSConnection* c, const std::string& channel) {
            // Once the server is being destroyed its channel list is left alone, here and in the
            // removal below.
            if (server->IsDestroying()) return;
            auto item = std::make_shared<TqvtQueueItemChannel>();
            item->SetConnection(c->SharedFromThis());
            item->SetQueue(channel);
            static_cast<void>(server->Channels().AddItem(std::move(item)));
        };
        handlers.OnUnSubscription = [server](TqvtWSConnection* c, const std::string& channel) {
            if (server->IsDestroying()) return;
            // Channel and Guid together name the entry, so other subscribers of the same channel
            // stay listed.
            static_cast<void>(server->Channels().DeleteItem(channel, c->Guid()));
        };
    });
}

void BindChannelList(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection) {
    if (!aServer.Optimizations().Channels.Enabled) return;
    const TServerConnectionHandlers& handlers = PerServerConnectionHandlers(aServer);
    aConnection.OnSubscription = handlers.OnSubscription;
    aConnection.OnUnSubscription = handlers.OnUnSubscription;
}

void BindHandshake(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection) {
    if (aServer.OnHandshake) {
        aConnection.OnHandshake = PerServerConnectionHandlers(aServer).OnHandshake;
    } else {
        // The explicit null clears a handler bound earlier, when the server's own has since been
        // removed.
        aConnection.OnHandshake = nullptr;
    }
}

void WireServerConnection(TqvtWSComponent_Server& aServer,
                          TqvtWSConnection_Base_Indy& aConnection) {
    const TServerConnectionHandlers& handlers = PerServerConnectionHandlers(aServer);
    aConnection.OnMessage = handlers.OnMessage;
    aConnection.OnBinary = handlers.OnBinary;
    aConnection.OnFragmented = handlers.OnFragmented;
    aConnection.OnUpdate = handlers.OnUpdate;
    BindChannelList(aServer, aConnection);
}

}  // namespace qvt::detail
