#pragma once
// The per-connection envelope object that the broker's client and server
// protocols keep in a connection's protocol data, found or created by id.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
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

/// An envelope id names an object by its token, or by its GUID, "." and its
/// token, compared without regard to case.
[[nodiscard]] inline bool BrokerIdMatches(const std::string& aID, const TqvtWSProtocol& aObject) {
    const std::string protocol = aObject.Protocol();
    return SameTextCI(aID, protocol) || SameTextCI(aID, aObject.Guid() + "." + protocol);
}

/// Appends `aObject` to a broker's registration list unless it is there already.
template <class TObject>
void AddRegistration(std::vector<TObject*>& list, TObject* aObject) {
    if (std::find(list.begin(), list.end(), aObject) == list.end()) list.push_back(aObject);
}

}  // namespace qvt::detail
