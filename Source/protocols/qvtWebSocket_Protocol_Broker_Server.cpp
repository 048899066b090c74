/*
 * Shares one server connection among several registered protocol objects, passing an incoming
 * message to those its envelope ID names, or to the broker's own event when there is no ID.
 * Message events first read the data into the connection's envelope object; Targets then picks the
 * receivers, which are called after the registry lock is released, held by their entry guards.
 * Connect and disconnect need no envelope and go to the whole list. Changes to the list take
 * critical section 0 first and the registry lock second, while readers take just the registry
 * lock.
 */
#include "protocols/qvtWebSocket_Protocol_Broker_Server.h"

#include <algorithm>
#include <mutex>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_ProtocolMatch.h"
#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "protocols/qvtWebSocket_Protocol_Envelope.h"

namespace qvt {

using detail::EnvelopeOf;

// The two fresh GUIDs keep the text and the binary envelope apart in a connection's protocol data.
// EnvelopeOf casts the stored item to the type it wants, so under a shared key one kind would find
// the other's item and fail the cast.
TqvtWSProtocol_Broker_Server::TqvtWSProtocol_Broker_Server()
    : TqvtWSProtocol_Server(BrokerProtocol),
      FWSBrokerMessageId(NewGuidText()),
      FWSBrokerBinaryId(NewGuidText()) {
    SetNotifyEvents(neNoSync);
}

TqvtWSProtocol_Broker_Server::~TqvtWSProtocol_Broker_Server() {
    // Comes first, because DoRegisterProtocol turns objects away once the broker is being
    // destroyed.
    BeginDestroy();
    std::vector<TqvtWSProtocol*> objects;
    {
        // The list is emptied under both locks but walked after they are released, so
        // DoBrokerFreed runs with neither held.
        std::lock_guard cs(CS(RegistrationLock));
        std::lock_guard guard(detail::RegistryLock());
        objects.swap(FProtocolObjectList);
    }
    // Each protocol forgets this broker, so none reaches it once it is gone.
    for (TqvtWSProtocol* object : objects) {
        // The list holds the wider type TqvtWSProtocol; an entry that is not a
        // TqvtWSProtocol_Server_Base is passed over.
        if (auto* protocol = dynamic_cast<TqvtWSProtocol_Server_Base*>(object)) {
            protocol->DoBrokerFreed(this);
        }
    }
}

void TqvtWSProtocol_Broker_Server::RegisterProtocol(TqvtWSProtocol_Server_Base* aObject) {
    if (aObject == nullptr) return;
    aObject->SetBroker(this);
    aObject->SetServer(Server());
}

void TqvtWSProtocol_Broker_Server::UnRegisterProtocol(TqvtWSProtocol_Server_Base* aObject) {
    if (aObject == nullptr) return;
    aObject->SetBroker(nullptr);
    aObject->SetServer(nullptr);
}

void TqvtWSProtocol_Broker_Server::DoRegisterProtocol(TqvtWSProtocol* aObject) {
    if (aObject == nullptr || IsDestroying()) return;
    // Same lock order as in DoUnRegisterProtocol and the destructor; taking the two in reverse
    // anywhere could deadlock.
    std::lock_guard cs(CS(RegistrationLock));
    std::lock_guard guard(detail::RegistryLock());
    detail::AddRegistration(FProtocolObjectList, aObject);
}

void TqvtWSProtocol_Broker_Server::DoUnRegisterProtocol(TqvtWSProtocol* aObject) {
    std::lock_guard cs(CS(RegistrationLock));
    std::lock_guard guard(detail::RegistryLock());
    // Erasing a pointer that is not in the list, null included, changes nothing, so a second call
    // for the same object does no harm.
    std::erase(FProtocolObjectList, aObject);
}

std::vector<TqvtWSProtocol*> TqvtWSProtocol_Broker_Server::ProtocolObjects() const {
    std::lock_guard guard(detail::RegistryLock());
    return FProtocolObjectList;
}

std::shared_ptr<TqvtWSBrokerMessage> TqvtWSProtocol_Broker_Server::GetBrokerMessage(
    const TConnection& connection) {
    return EnvelopeOf<TqvtWSBrokerMessage>(*this, connection, FWSBrokerMessageId);
}

std::shared_ptr<TqvtWSBrokerBinary> TqvtWSProtocol_Broker_Server::GetBrokerBinary(
    const TConnection& connection) {
    return EnvelopeOf<TqvtWSBrokerBinary>(*this, connection, FWSBrokerBinaryId);
}

// For an object with token "chat" and Guid "A1", the IDs "chat", "CHAT" and "a1.chat" match. Two
// objects with the same token both answer to "chat"; the Guid form singles one out.
bool TqvtWSProtocol_Broker_Server::IsBrokerMatch(const std::string& aID,
                                                 const TqvtWSProtocol& aObject) {
    return detail::BrokerIdMatches(aID, aObject);
}

std::vector<TqvtWSProtocol_Broker_Server::TTarget> TqvtWSProtocol_Broker_Server::Targets(
    const std::string* aID) const {
    std::vector<TTarget> targets;
    std::lock_guard guard(detail::RegistryLock());
    for (auto it = FProtocolObjectList.rbegin(); it != FProtocolObjectList.rend(); ++it) {
        if (aID == nullptr || IsBrokerMatch(*aID, **it)) {
            // The entry guard is taken while the registry lock is still held, so no object can
            // leave the list between being found and being guarded. With A, B and C registered in
            // that order, the result is C, B, A.
            targets.push_back({*it, detail::TRouteTarget::TEntryGuard(**it)});
        }
    }
    return targets;
}

void TqvtWSProtocol_Broker_Server::ReportError(const TConnection& connection,
                                               const std::exception& e) noexcept {
    NotifyConnectionError(connection, e.what());
}

void TqvtWSProtocol_Broker_Server::DoEventConnect(const TConnection& connection) {
    try {
        // The temporary vector lives until the loop ends, and the guards with it. An object that
        // throws ends the loop: those after it and the broker's own connect event are skipped.
        for (TTarget& target : Targets(nullptr)) {
            target.Object->DoProtocolConnect(connection);
        }
        TqvtWSProtocol_Server::DoEventConnect(connection);
    } catch (const std::exception& e) {
        ReportError(connection, e);
    }
}

void TqvtWSProtocol_Broker_Server::DoEventDisconnect(const TConnection& connection,
                                                     std::int32_t code) {
    // Taken once, outside both try blocks, so that the two passes visit the same objects and the
    // guards span the whole disconnect. An object registered in the meantime gets neither call.
    std::vector<TTarget> targets = Targets(nullptr);
    try {
        for (TTarget& target : targets) {
            target.Object->DoProtocolDisconnect(connection);
        }
        TqvtWSProtocol_Server::DoEventDisconnect(connection, code);
    } catch (const std::exception& e) {
        // The application still hears of the disconnect before the error.
        try {
            TqvtWSProtocol_Server::DoEventDisconnect(connection, code);
        } catch (const std::exception&) {
        }
        ReportError(connection, e);
    }
    // A try block of its own lets this pass run after a failure in the first one.
    try {
        for (TTarget& target : targets) {
            target.Object->DoProtocolAfterDisconnect(connection);
        }
    } catch (const std::exception& e) {
        ReportError(connection, e);
    }
}

void TqvtWSProtocol_Broker_Server::DoEventMessage(const TConnection& connection,
                                                  const std::string& text) {
    if (text.empty()) return;
    try {
        auto envelope = GetBrokerMessage(connection);
        if (!envelope) return;
        envelope->Read(text);
        if (envelope->ID().empty()) {
            TqvtWSProtocol_Server::DoEventMessage(connection, text);
            return;
        }
        // Copies: a handler may answer on this connection and reuse the envelope.
        const std::string id = envelope->ID();
        const std::string inner = envelope->Text();
        // An ID that names no registered object gives an empty list, and the message is dropped
        // without an error.
        for (TTarget& target : Targets(&id)) {
            target.Object->DoEventMessage(connection, inner);
        }
    } catch (const std::exception& e) {
        // Exceptions from a named object's handler arrive here too, so this error text does not
        // always mean a malformed envelope.
        NotifyConnectionError(connection,
                              detail::FormatText(MsgErrorReadingBrokerMessage, e.what()));
    }
}

void TqvtWSProtocol_Broker_Server::DoEventBinary(const TConnection& connection,
                                                 const std::string& data) {
    if (data.empty()) return;
    try {
        auto envelope = GetBrokerBinary(connection);
        if (!envelope) return;
        // Read is given a copy because data is const; what payload holds after Read is what the
        // receivers get, also when there is no ID.
        std::string payload = data;
        envelope->Read(payload);
        const std::string id = envelope->ID();
        if (id.empty()) {
            TqvtWSProtocol_Server::DoEventBinary(connection, payload);
            return;
        }
        for (TTarget& target : Targets(&id)) {
            target.Object->DoEventBinary(connection, payload);
        }
    } catch (const std::exception& e) {
        NotifyConnectionError(connection,
                              detail::FormatText(MsgErrorReadingBrokerMessage, e.what()));
    }
}

void TqvtWSProtocol_Broker_Server::DoEventFragmented(const TConnection& connection,
                                                     const std::string& data, TOpcode opCode,
                                                     bool continuation) {
    if (data.empty()) return;
    try {
        // The binary envelope serves fragments whatever their opCode, which is merely passed on
        // together with continuation.
        auto envelope = GetBrokerBinary(connection);
        if (!envelope) return;
        std::string payload = data;
        envelope->Read(payload);
        const std::string id = envelope->ID();
        if (id.empty()) {
            TqvtWSProtocol_Server::DoEventFragmented(connection, payload, opCode, continuation);
            return;
        }
        for (TTarget& target : Targets(&id)) {
            target.Object->DoEventFragmented(connection, payload, opCode, continuation);
        }
    } catch (const std::exception& e) {
        NotifyConnectionError(connection,
                              detail::FormatText(MsgErrorReadingBrokerMessage, e.what()));
    }
}

}  // namespace qvt
