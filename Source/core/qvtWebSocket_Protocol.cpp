/*
 * Holds what subprotocol objects have in common: two texts kept under one mutex, a hook that sees
 * incoming text before it is parsed, and access to a connection's data items. The getters return
 * copies made under the lock, so a caller holds no reference that a setter on another thread could
 * change.
 */
#include "core/qvtWebSocket_Protocol.h"

#include <utility>

namespace qvt {

TqvtWSProtocol::TqvtWSProtocol(std::string aProtocol) : FProtocol(std::move(aProtocol)) {}

TqvtWSProtocol::~TqvtWSProtocol() {
    // A derived destructor has usually made this call already, so it has to bear being repeated.
    BeginDestroy();
}

std::string TqvtWSProtocol::Protocol() const {
    std::lock_guard guard(FStateLock);
    return FProtocol;
}

void TqvtWSProtocol::SetProtocol(const std::string& value) {
    std::lock_guard guard(FStateLock);
    FProtocol = value;
}

std::string TqvtWSProtocol::Guid() const {
    std::lock_guard guard(FStateLock);
    return FGuid;
}

void TqvtWSProtocol::SetGuid(const std::string& value) {
    std::lock_guard guard(FStateLock);
    FGuid = value;
}

bool TqvtWSProtocol::DoRawMessage(const TConnection& connection, const std::string& text) {
    bool handled = false;
    if (OnRawMessage) {
        OnRawMessage(connection.get(), text, handled);
    }
    return handled;
}

void TqvtWSProtocol::AddProtocolDataItem(const TConnection& connection, const std::string& aID,
                                         const std::shared_ptr<TqvtQueueItemBase>& aItem) {
    if (!connection || !aItem) {
        return;
    }
    // GetProtocolDataItem searches by this ID, so it is set before the item becomes visible in the
    // list.
    aItem->SetID(aID);
    connection->ProtocolData().AddItem(aItem);
}

std::shared_ptr<TqvtQueueItemBase> TqvtWSProtocol::GetProtocolDataItem(
    const TConnection& connection, const std::string& aID) {
    if (!connection) {
        return nullptr;
    }
    return connection->ProtocolData().GetItem(aID);
}

}  // namespace qvt
