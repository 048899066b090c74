/*
 * Adds the client side to a component: asynchronous events by default, delayed release of a closed
 * connection, and the link to a client API object. DoDestroyConnection either marks a connection
 * freed at once or parks it in FDelayedConnection, depending on a flag that SetNotifyEvents sets.
 * A parked connection is marked freed when another replaces it or when destruction begins.
 */
#include "core/qvtWebSocket_ComponentClient.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/qvtWebSocket_API.h"

namespace qvt {

namespace {

/// The object's class name as written in code, without the library's namespace.
std::string ClassNameOf(const TqvtWSAPI& object) {
    const char* mangled = typeid(object).name();
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If it
    // fails, the mangled name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    constexpr std::string_view prefix = "qvt::";
    if (name.compare(0, prefix.size(), prefix) == 0) {
        name.erase(0, prefix.size());
    }
    return name;
}

// Null passes through as null; an object of another API type throws before the caller has changed
// anything.
TqvtWSAPI_client* AsClientAPI(TqvtWSAPI* aObject) {
    if (aObject == nullptr) {
        return nullptr;
    }
    auto* api = dynamic_cast<TqvtWSAPI_client*>(aObject);
    if (api == nullptr) {
        throw TqvtWSException(
            detail::FormatText(MsgAPINotSupported, ClassNameOf(*aObject).c_str()));
    }
    return api;
}

}  // namespace

// --- TqvtWSComponent_Client ---------------------------------------------------

TqvtWSComponent_Client::TqvtWSComponent_Client() {
    SetNotifyEvents(neAsynchronous);
}

TqvtWSComponent_Client::~TqvtWSComponent_Client() {
    BeginDestroy();
}

void TqvtWSComponent_Client::BeginDestroy() {
    TqvtWSComponent::BeginDestroy();
    FreeDelayedConnection();
}

void TqvtWSComponent_Client::SetNotifyEvents(TwsNotifyEvent value) {
    TqvtWSComponent::SetNotifyEvents(value);
    // Only neNoSync turns parking on; the two queued modes have connections marked freed at once.
    FFreeConnectionOnDestroy.store(value == neNoSync);
}

void TqvtWSComponent_Client::DoDestroyConnection(const TConnection& connection) {
    if (!connection) {
        return;
    }
    if (!FreeConnectionOnDestroy()) {
        connection->SetFreed(true);
        return;
    }
    TConnection previous;
    {
        std::lock_guard guard(FDelayedLock);
        // Without this test, parking the same connection twice would mark it freed while it is
        // still parked. With A parked, a call for B stores B and frees A.
        if (FDelayedConnection == connection) {
            return;
        }
        previous = std::exchange(FDelayedConnection, connection);
    }
    if (previous) {
        previous->SetFreed(true);
    }
}

void TqvtWSComponent_Client::FreeDelayedConnection() {
    TConnection previous;
    {
        std::lock_guard guard(FDelayedLock);
        // The swap empties the slot, so a second call finds null and does nothing.
        previous.swap(FDelayedConnection);
    }
    if (previous) {
        previous->SetFreed(true);
    }
}

TqvtWSComponent_Client::TConnection TqvtWSComponent_Client::DelayedConnection() const {
    std::lock_guard guard(FDelayedLock);
    return FDelayedConnection;
}

void TqvtWSComponent_Client::DoEventConnect(const TConnection& connection) {
    StopWatchDog();
    TqvtWSComponent::DoEventConnect(connection);
    // Skipped when the handler raises, so the attempt count then stays as it was.
    SetWatchDogAttempts(0);
}

void TqvtWSComponent_Client::RegisterAPI(TqvtWSAPI* aObject) {
    TqvtWSAPI_client* api = AsClientAPI(aObject);
    if (api == nullptr) {
        return;
    }
    TqvtWSComponent::RegisterAPI(api);
    if (auto* self = dynamic_cast<TqvtWSComponent_WSClient*>(this)) {
        api->AssignClient(self);
    }
    const std::string url = api->URL();
    // An API object without a URL leaves the component's own URL in place.
    if (!url.empty()) {
        SetURL(url);
    }
}

void TqvtWSComponent_Client::UnRegisterAPI(TqvtWSAPI* aObject) {
    TqvtWSComponent::UnRegisterAPI(AsClientAPI(aObject));
}

// --- TqvtWSComponent_WSClient -------------------------------------------------

std::string TqvtWSComponent_WSClient::Host() const {
    std::lock_guard guard(FHostLock);
    return FHost;
}

void TqvtWSComponent_WSClient::SetHost(const std::string& value) {
    std::lock_guard guard(FHostLock);
    FHost = value;
}

void TqvtWSComponent_WSClient::SetActive(bool value) {
    // Only a change from inactive to active goes further, and then only with a client API object
    // that already has its client assigned.
    if (!value || GetActive()) {
        return;
    }
    auto* api = dynamic_cast<TqvtWSAPI_client*>(API());
    if (api != nullptr && api->Client() != nullptr) {
        api->DoBeforeConnect();
    }
}

}  // namespace qvt
