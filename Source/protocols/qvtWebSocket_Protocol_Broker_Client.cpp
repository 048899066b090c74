/*
 * Lets several client protocols share one connection by routing what arrives to the registered
 * protocols that its envelope names. Incoming text, binary data and fragments are read through an
 * envelope kept for the connection: an ID selects the matching protocols, and an empty ID leaves
 * the data to the broker's own event. Connects and disconnects go to every registered protocol as
 * well as to the broker's own event. The registration list is shared state under the registry
 * lock, and handlers run on a snapshot of it after that lock is released. The current connection
 * has its own lock and decides which write envelope is handed out.
 */
#include "protocols/qvtWebSocket_Protocol_Broker_Client.h"

#include <algorithm>
#include <mutex>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_ProtocolMatch.h"
#include "core/qvtWebSocket_RouteTarget.h"
#include "protocols/qvtWebSocket_Protocol_Envelope.h"

namespace qvt {

using detail::EnvelopeOf;

// The four generated keys differ, so one connection can hold separate envelopes for reading and
// writing, and for text and binary, without one overwriting another.
TqvtWSProtocol_Broker_Client::TqvtWSProtocol_Broker_Client()
    : TqvtWSProtocol_Client(BrokerProtocol),
      FWSBrokerMessageRead(NewGuidText()),
      FWSBrokerMessageWrite(NewGuidText()),
      FWSBrokerBinaryRead(NewGuidText()),
      FWSBrokerBinaryWrite(NewGuidText()) {
    SetNotifyEvents(neNoSync);
}

// The list is swapped out under the locks and walked after they are released, so DoBrokerFreed may
// call back into the registration methods without deadlock and finds the list already empty.
TqvtWSProtocol_Broker_Client::~TqvtWSProtocol_Broker_Client() {
    BeginDestroy();
    std::vector<TqvtWSProtocol_Client_Base*> objects;
    {
        std::lock_guard cs(CS(RegistrationLock));
        std::lock_guard guard(detail::RegistryLock());
        objects.swap(FProtocolObjectList);
    }
    for (TqvtWSProtocol_Client_Base* object : objects)
        object->DoBrokerFreed(this);
}

// Does not touch the list itself; entries are made in DoRegisterProtocol. The protocol also takes
// over whatever Client() returns at this moment.
void TqvtWSProtocol_Broker_Client::RegisterProtocol(TqvtWSProtocol_Client_Base* aObject) {
    if (aObject == nullptr) return;
    aObject->SetBroker(this);
    aObject->SetClient(Client());
}

void TqvtWSProtocol_Broker_Client::UnRegisterProtocol(TqvtWSProtocol_Client_Base* aObject) {
    if (aObject == nullptr) return;
    aObject->SetBroker(nullptr);
    aObject->SetClient(nullptr);
}

// Refused once destruction has begun. Locks are taken in the order RegistrationLock, then registry
// lock, here, in DoUnRegisterProtocol and in the destructor; reversing it in one place could
// deadlock.
void TqvtWSProtocol_Broker_Client::DoRegisterProtocol(TqvtWSProtocol_Client_Base* aObject) {
    if (aObject == nullptr || IsDestroying()) return;
    std::lock_guard cs(CS(RegistrationLock));
    std::lock_guard guard(detail::RegistryLock());
    detail::AddRegistration(FProtocolObjectList, aObject);
}

// An object that is not in the list, null included, changes nothing.
void TqvtWSProtocol_Broker_Client::DoUnRegisterProtocol(TqvtWSProtocol_Client_Base* aObject) {
    std::lock_guard cs(CS(RegistrationLock));
    std::lock_guard guard(detail::RegistryLock());
    std::erase(FProtocolObjectList, aObject);
}

// Returns a copy, so the caller can iterate without the lock; the raw pointers in it do not keep
// the protocols alive.
std::vector<TqvtWSProtocol_Client_Base*> TqvtWSProtocol_Broker_Client::ProtocolObjects() const {
    std::lock_guard guard(detail::RegistryLock());
    return FProtocolObjectList;
}

std::shared_ptr<TqvtWSBrokerMessage> TqvtWSProtocol_Broker_Client::GetBrokerMessageRead(
    const TConnection& connection) {
    return EnvelopeOf<TqvtWSBrokerMessage>(*this, connection, FWSBrokerMessageRead);
}

std::shared_ptr<TqvtWSBrokerBinary> TqvtWSProtocol_Broker_Client::GetBrokerBinaryRead(
    const TConnection& connection) {
    return EnvelopeOf<TqvtWSBrokerBinary>(*this, connection, FWSBrokerBinaryRead);
}

std::shared_ptr<TqvtWSBrokerMessage> TqvtWSProtocol_Broker_Client::GetBrokerMessageWrite(
    const TConnection& connection) {
    return EnvelopeOf<TqvtWSBrokerMessage>(*this, connection, FWSBrokerMessageWrite);
}

std::shared_ptr<TqvtWSBrokerBinary> TqvtWSProtocol_Broker_Client::GetBrokerBinaryWrite(
    const TConnection& connection) {
    return EnvelopeOf<TqvtWSBrokerBinary>(*this, connection, FWSBrokerBinaryWrite);
}

// Without a current connection, as after its disconnect, this falls back to the envelope held in
// the member.
std::shared_ptr<TqvtWSBrokerMessage> TqvtWSProtocol_Broker_Client::WSBrokerMessageWrite() {
    const TConnection connection = CurrentConnection();
    return connection ? GetBrokerMessageWrite(connection) : FBrokerMessageWrite;
}

std::shared_ptr<TqvtWSBrokerBinary> TqvtWSProtocol_Broker_Client::WSBrokerBinaryWrite() {
    const TConnection connection = CurrentConnection();
    return connection ? GetBrokerBinaryWrite(connection) : FBrokerBinaryWrite;
}

bool TqvtWSProtocol_Broker_Client::IsBrokerMatch(const std::string& aID,
                                                 const TqvtWSProtocol& aObject) {
    return detail::BrokerIdMatches(aID, aObject);
}

TqvtWSProtocol_Broker_Client::TConnection TqvtWSProtocol_Broker_Client::CurrentConnection() const {
    std::lock_guard guard(FConnectionLock);
    return FConnection;
}

// Walks the list backwards: protocols registered as A, B, C come out as C, B, A. A null aID
// selects all of them.
std::vector<TqvtWSProtocol_Broker_Client::TTarget> TqvtWSProtocol_Broker_Client::Targets(
    const std::string* aID) const {
    std::vector<TTarget> targets;
    std::lock_guard guard(detail::RegistryLock());
    for (auto it = FProtocolObjectList.rbegin(); it != FProtocolObjectList.rend(); ++it) {
        if (aID == nullptr || IsBrokerMatch(*aID, **it)) {
            // The guard is made while the registry is still locked, so a protocol cannot be
            // unregistered between being found and being guarded.
            targets.push_back({*it, detail::TRouteTarget::TEntryGuard(**it)});
        }
    }
    return targets;
}

void TqvtWSProtocol_Broker_Client::ReportReadError(const TConnection& connection,
                                                   const std::exception& e) noexcept {
    NotifyConnectionError(connection, detail::FormatText(MsgErrorReadingBrokerMessage, e.what()));
}

void TqvtWSProtocol_Broker_Client::DoEventConnect(const TConnection& connection) {
    {
        // Stored before the protocols are told, so a handler that asks for a write envelope gets
        // the one of this connection.
        std::lock_guard guard(FConnectionLock);
        FConnection = connection;
    }
    try {
        // An exception from one protocol skips the remaining ones and the broker's own connect
        // event; it is then reported on the connection.
        for (TTarget& target : Targets(nullptr))
            target.Object->DoProtocolConnect(connection);
        TqvtWSProtocol_Client::DoEventConnect(connection);
    } catch (const std::exception& e) {
        NotifyConnectionError(connection, e.what());
    }
}

void TqvtWSProtocol_Broker_Client::DoEventDisconnect(const TConnection& connection,
                                                     std::int32_t code) {
    // Collected once, so the protocols told of the disconnect are the same ones told after it, and
    // their guards last for the whole method.
    std::vector<TTarget> targets = Targets(nullptr);
    bool ownDone = false;
    try {
        for (TTarget& target : targets)
            target.Object->DoProtocolDisconnect(connection);
        // Set before the call, not after it, so an own event that throws is not raised a second
        // time in the catch block.
        ownDone = true;
        TqvtWSProtocol_Client::DoEventDisconnect(connection, code);
        for (TTarget& target : targets)
            target.Object->DoProtocolAfterDisconnect(connection);
    } catch (const std::exception& e) {
        if (!ownDone) {
            // The application still hears of the disconnect before the error.
            try {
                TqvtWSProtocol_Client::DoEventDisconnect(connection, code);
            } catch (const std::exception&) {
            }
        }
        NotifyConnectionError(connection, e.what());
    }
    std::lock_guard guard(FConnectionLock);
    // Cleared only if it is still this connection; a newer one stored while the handlers ran stays
    // current.
    if (FConnection == connection) FConnection.reset();
}

void TqvtWSProtocol_Broker_Client::DoEventMessage(const TConnection& connection,
                                                  const std::string& text) {
    try {
        auto envelope = GetBrokerMessageRead(connection);
        if (!envelope) return;
        envelope->Read(text);
        // Text without an envelope ID goes on exactly as it was received.
        if (envelope->ID().empty()) {
            TqvtWSProtocol_Client::DoEventMessage(connection, text);
            return;
        }
        // Copies: a handler may read again on this connection's envelope.
        const std::string id = envelope->ID();
        const std::string inner = envelope->Text();
        // The temporary target list lives until the loop ends, so every guard is held until the
        // last handler has returned. An ID that matches no protocol is dropped silently.
        for (TTarget& target : Targets(&id))
            target.Object->DoEventMessage(connection, inner);
    } catch (const std::exception& e) {
        ReportReadError(connection, e);
    }
}

void TqvtWSProtocol_Broker_Client::DoEventBinary(const TConnection& connection,
                                                 const std::string& data) {
    try {
        auto envelope = GetBrokerBinaryRead(connection);
        if (!envelope) return;
        // Read works on a copy because the received data is const; the handlers get this copy as
        // Read leaves it.
        std::string payload = data;
        envelope->Read(payload);
        const std::string id = envelope->ID();
        if (id.empty()) {
            TqvtWSProtocol_Client::DoEventBinary(connection, payload);
            return;
        }
        for (TTarget& target : Targets(&id))
            target.Object->DoEventBinary(connection, payload);
    } catch (const std::exception& e) {
        ReportReadError(connection, e);
    }
}

// Uses the same read envelope of the connection as DoEventBinary and passes opCode and
// continuation on unchanged, so the receiving protocol has to join the pieces itself.
void TqvtWSProtocol_Broker_Client::DoEventFragmented(const TConnection& connection,
                                                     const std::string& data, TOpcode opCode,
                                                     bool continuation) {
    try {
        auto envelope = GetBrokerBinaryRead(connection);
        if (!envelope) return;
        std::string payload = data;
        envelope->Read(payload);
        const std::string id = envelope->ID();
        if (id.empty()) {
            TqvtWSProtocol_Client::DoEventFragmented(connection, payload, opCode, continuation);
            return;
        }
        for (TTarget& target : Targets(&id)) {
            target.Object->DoEventFragmented(connection, payload, opCode, continuation);
        }
    } catch (const std::exception& e) {
        ReportReadError(connection, e);
    }
}

}  // namespace qvt
