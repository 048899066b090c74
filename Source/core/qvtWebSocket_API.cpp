/*
 * Ties an API object to a client component and steps into its connection events. The client does
 * the registering: SetClient asks it to, and the client stores itself here through AssignClient;
 * during loading the pointer is just stored, and Loaded registers it later. Connects and
 * disconnects first adjust the client's watchdog and heartbeat, then go on to the base class.
 */
#include "core/qvtWebSocket_API.h"

#include <mutex>

#include "core/qvtWebSocket_ComponentClient.h"

namespace qvt {

TqvtWSAPI::~TqvtWSAPI() {
    BeginDestroy();
}

TqvtWSAPI_client::~TqvtWSAPI_client() {
    // Needed here as well: when the base destructor makes its own call, FClient and this class's
    // overrides are already gone.
    BeginDestroy();
    FClient.store(nullptr);
}

void TqvtWSAPI_client::AssignClient(TqvtWSComponent_WSClient* value) {
    std::lock_guard guard(detail::RegistryLock());
    FClient.store(value);
    LinkComponent(value);
}

void TqvtWSAPI_client::SetClient(TqvtWSComponent_WSClient* value) {
    if (IsDestroying()) {
        return;
    }
    TqvtWSComponent_WSClient* previous = FClient.load();
    if (!IsLoading() && !IsDesigning() && value != previous) {
        if (previous != nullptr) {
            previous->UnRegisterAPI(this);
        }
        if (value != nullptr) {
            // Sets `Client` through `AssignClient`.
            value->RegisterAPI(this);
        }
    }
    AssignClient(value);
}

void TqvtWSAPI_client::Loaded() {
    TqvtWSAPI::Loaded();
    if (TqvtWSComponent_WSClient* client = FClient.load()) {
        client->RegisterAPI(this);
    }
}

void TqvtWSAPI_client::DoComponentFreed(TqvtWSComponent* component) {
    TqvtWSComponent_WSClient* client = FClient.load();
    if (client != nullptr && static_cast<TqvtWSComponent*>(client) == component) {
        FClient.store(nullptr);
    }
}

void TqvtWSAPI_client::DoNotifyConnect(const TConnection& connection) {
    TqvtWSComponent_WSClient* client = FClient.load();
    if (client == nullptr || RawMessages()) {
        return;
    }
    client->StopWatchDog();
    client->SetWatchDogAttempts(0);
    TqvtWSAPI::DoNotifyConnect(connection);
}

void TqvtWSAPI_client::DoNotifyDisconnect(const TConnection& connection) {
    TqvtWSComponent_WSClient* client = FClient.load();
    if (client == nullptr || RawMessages()) {
        return;
    }
    client->StopHeartBeatTimeout();
    client->StopHeartBeat();
    const std::int32_t attempts = client->WatchDog().Attempts;
    // Attempts of 0 sets no limit. With 3, counts of 0, 1 and 2 restart the watchdog and a count
    // of 3 does not.
    if (attempts == 0 || client->WatchDogAttempts() < attempts) {
        client->StartWatchDog();
    }
    TqvtWSAPI::DoNotifyDisconnect(connection);
}

}  // namespace qvt
