/*
 * Ties a subprotocol object to one server through an atomic pointer. SetServer moves the
 * registration first and then stores the pointer; during loading the registration waits for
 * Loaded. The overrides for destroyed connections and binary data read the pointer once per call
 * and fall back to the base class when it is null.
 */
#include "core/qvtWebSocket_ProtocolServer.h"

#include <mutex>
#include <utility>

#include "core/qvtWebSocket_ComponentServer.h"

namespace qvt {

TqvtWSProtocol_Server::TqvtWSProtocol_Server(std::string aProtocol)
    : TqvtWSProtocol(std::move(aProtocol)) {}

TqvtWSProtocol_Server::~TqvtWSProtocol_Server() {
    BeginDestroy();
    FServer.store(nullptr);
}

void TqvtWSProtocol_Server::SetServer(TqvtWSComponent_Server* value) {
    if (IsDestroying()) {
        return;
    }
    TqvtWSComponent_Server* previous = FServer.load();
    // An unchanged server skips the registry calls, so nothing is removed and added again; the
    // store and the link below still run.
    if (!IsLoading() && !IsDesigning() && value != previous) {
        if (previous != nullptr) {
            previous->RemoveProtocolObject(this);
        }
        if (value != nullptr) {
            value->AddProtocolObject(this);
        }
    }
    std::lock_guard guard(detail::RegistryLock());
    FServer.store(value);
    // Watch the new server: when it is destroyed, `Server` becomes null.
    LinkComponent(value);
}

void TqvtWSProtocol_Server::Loaded() {
    TqvtWSProtocol::Loaded();
    if (TqvtWSComponent_Server* server = FServer.load()) {
        server->AddProtocolObject(this);
    }
}

void TqvtWSProtocol_Server::DoComponentFreed(TqvtWSComponent* component) {
    TqvtWSComponent_Server* server = FServer.load();
    // Compared as base pointers; the freeing of some other component leaves the server in place.
    if (server != nullptr && static_cast<TqvtWSComponent*>(server) == component) {
        FServer.store(nullptr);
    }
}

void TqvtWSProtocol_Server::DoHTTPRequest(const TConnection& /*connection*/,
                                          const std::string& /*document*/,
                                          const std::string& /*body*/, std::string& response) {
    response.clear();
}

void TqvtWSProtocol_Server::DoDestroyConnection(const TConnection& connection) {
    if (TqvtWSComponent_Server* server = FServer.load()) {
        server->DoDestroyConnection(connection);
        return;
    }
    TqvtWSProtocol::DoDestroyConnection(connection);
}

void TqvtWSProtocol_Server::DoNotifyBinary(const TConnection& connection) {
    TqvtWSComponent_Server* server = FServer.load();
    // All conditions must hold: a null connection, a MsgType other than msgText, no server, or an
    // RFC 6455 server each lead to the base delivery.
    if (connection && MsgType() == msgText && server != nullptr &&
        !server->Specifications().RFC6455) {
        // Raw TCP carries no message types: the bytes are the text as it
        // stands (UTF-8, the same as the single-byte code page for ASCII).
        connection->SetMsgReceived(connection->MsgBinaryReceived());
        // This call gets only the connection, so the text must be stored there first.
        DoNotifyMessage(connection);
        return;
    }
    TqvtWSProtocol::DoNotifyBinary(connection);
}

}  // namespace qvt
