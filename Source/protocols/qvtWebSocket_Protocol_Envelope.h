#pragma once
// The per-connection envelope object that the broker's client and server
// protocols keep in a connection's protocol data, found or created by id.

#include <memory>
#include <string>

#include "core/qvtWebSocket_Component.h"
#include "core/qvtWebSocket_Protocol.h"
#include "core/qvtWebSocket_Queues.h"

namespace qvt::detail {

/// A connection's envelope object in its protocol data.
template <class TEnvelope>
class TEnvelopeItem : public TqvtQueueItemBase {
public:
    std::shared_ptr<TEnvelope> Envelope = std::make_shared<TEnvelope>();
};

/// The envelope stored under `aID` in the connection's protocol data, added
/// there first when absent; null for a null connection.
template <class TEnvelope>
std::shared_ptr<TEnvelope> EnvelopeOf(TqvtWSProtocol& owner,
                                      const TqvtWSComponent_Base::TConnection& connection,
                                      const std::string& aID) {
    if (!connection) return nullptr;
    using TItem = TEnvelopeItem<TEnvelope>;
    if (auto item = std::dynamic_pointer_cast<TItem>(owner.GetProtocolDataItem(connection, aID))) {
        return item->Envelope;
    }
    auto item = std::make_shared<TItem>();
    owner.AddProtocolDataItem(connection, aID, item);
    return item->Envelope;
}

}  // namespace qvt::detail
