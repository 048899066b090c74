// What a server sets on every connection it serves: its handlers and its
// extension settings. They exist once per server and the connections share
// them, so that an idle connection does not carry its own copy of each.
#pragma once

#include <memory>
#include <mutex>

#include "core/codec/qvtWebSocket_Extensions.h"
#include "core/qvtBase_SharedEvent.h"
#include "core/qvtWebSocket_Connection.h"

namespace qvt::detail {

/// Made by the server's first connection (`PerServerConnectionHandlers` in the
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

/**
 * A server's extension settings as its connections share them: one copy
 * while the server's settings stay as they are, a new one once they have
 * changed (connections made earlier keep the copy they took).
 */
class TSharedExtensionSettings {
public:
    [[nodiscard]] std::shared_ptr<const TqvtWSExtensions> Of(const TqvtWSExtensions& aCurrent) {
        std::lock_guard guard(FLock);
        if (!FCopy || !FCopy->SameSettings(aCurrent)) {
            auto copy = std::make_shared<TqvtWSExtensions>();
            copy->Assign(aCurrent);
            FCopy = std::move(copy);
        }
        return FCopy;
    }

private:
    std::mutex FLock;
    std::shared_ptr<const TqvtWSExtensions> FCopy;
};

}  // namespace qvt::detail
