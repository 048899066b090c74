/*
 * Runs the server side of the opening handshake and keeps the connection's authentication record
 * and server lists. RunHandshake drives the order: parse, refuse or accept, choose the
 * subprotocol, check the origin, settle extensions, build the lines, write them, then enable the
 * connection. The steps share the parsed request behind FHandshake and the response lines held by
 * the connection. After the answer the parsed request is usually freed, and Handshake makes it
 * again from the kept lines. The authentication methods each store credentials in the record and
 * let DoAuthentication raise the event that decides.
 */
#include "server/qvtWebSocket_Server_ConnectionMixin.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_AuthRequest.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_Handshake.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "core/qvtWebSocket_Classes_Indy.h"

namespace qvt {

namespace {

constexpr char ServerHeader[] = "Server: Teslowen 4.4.6";
// The third key follows the request head as raw bytes, so its length has to be known before
// reading.
constexpr std::size_t Hixie76Key3Size = 8;

}  // namespace

// --- authentication record ---------------------------------------------------------

std::string TqvtWSConnectionAuthentication::User() const {
    // The text is copied while the lock is held, so a reader never sees one that SetUser is
    // halfway through replacing.
    std::lock_guard guard(FLock);
    return FUser;
}

void TqvtWSConnectionAuthentication::SetUser(const std::string& value) {
    std::lock_guard guard(FLock);
    FUser = value;
}

std::string TqvtWSConnectionAuthentication::Password() const {
    std::lock_guard guard(FLock);
    return FPassword;
}

void TqvtWSConnectionAuthentication::SetPassword(const std::string& value) {
    std::lock_guard guard(FLock);
    FPassword = value;
}

std::string TqvtWSConnectionAuthentication::SessionID() {
    std::lock_guard guard(FLock);
    // Made under the lock, so two threads reading first at the same time get the same identifier.
    // Setting an empty identifier makes the next read create a new one.
    if (FSessionID.empty()) FSessionID = NewGuidText();
    return FSessionID;
}

void TqvtWSConnectionAuthentication::SetSessionID(const std::string& value) {
    std::lock_guard guard(FLock);
    FSessionID = value;
}

// --- settings -------------------------------------------------------------------------

TqvtWSConnectionServer_Mixin::TqvtWSConnectionServer_Mixin() = default;

TqvtWSConnectionServer_Mixin::~TqvtWSConnectionServer_Mixin() {
    // The atomic holds a plain owning pointer, so it is freed by hand; null is fine here.
    delete FHandshake.load();
}

// The member pointer picks which of the two lists to read, so both getters share this lock and the
// case where no list was ever set, which reads as empty.
std::string TqvtWSConnectionServer_Mixin::ServerList(std::string TServerLists::*aList) const {
    std::lock_guard guard(FSettingsLock);
    return FServerLists ? (*FServerLists).*aList : std::string();
}

void TqvtWSConnectionServer_Mixin::SetServerList(std::string TServerLists::*aList,
                                                 const std::string& aValue) {
    std::lock_guard guard(FSettingsLock);
    if (!FServerLists) {
        // Only the first non-empty value allocates. Once the lists exist, an empty value is stored
        // like any other and so clears its list.
        if (aValue.empty()) return;  // nothing to keep: both lists stay empty
        FServerLists = std::make_unique<TServerLists>();
    }
    (*FServerLists).*aList = aValue;
}

std::string TqvtWSConnectionServer_Mixin::ServerProtocols() const {
    return ServerList(&TServerLists::Protocols);
}

void TqvtWSConnectionServer_Mixin::SetServerProtocols(const std::string& value) {
    SetServerList(&TServerLists::Protocols, value);
}

std::string TqvtWSConnectionServer_Mixin::ServerOriginsAllowed() const {
    return ServerList(&TServerLists::OriginsAllowed);
}

void TqvtWSConnectionServer_Mixin::SetServerOriginsAllowed(const std::string& value) {
    SetServerList(&TServerLists::OriginsAllowed, value);
}

// --- authentication -------------------------------------------------------------

TqvtWSConnectionAuthentication& TqvtWSConnectionServer_Mixin::GetAuthentication() {
    // call_once lets several threads ask first together: one makes the record, the others wait for
    // it, and the reference stays valid as long as the connection.
    std::call_once(FAuthenticationMade, [this] {
        FAuthentication = std::make_unique<TqvtWSConnectionAuthentication>();
    });
    return *FAuthentication;
}

bool TqvtWSConnectionServer_Mixin::DoAuthentication() {
    TqvtWSConnectionAuthentication& record = Authentication();
    bool authenticated = record.Authenticated();
    // The handler gets copies of the texts and no record lock is held meanwhile, so it may read or
    // change the record itself.
    RaiseAuthentication(record.User(), record.Password(), authenticated);
    record.SetAuthenticated(authenticated);
    return authenticated;
}

bool TqvtWSConnectionServer_Mixin::AuthenticateBasic(const std::string& aCredentials) {
    const auto credentials = detail::SplitCredentials(aCredentials);
    // Returns before the record is touched: malformed credentials leave the earlier type, user and
    // password in place.
    if (!credentials) return false;
    TqvtWSConnectionAuthentication& record = Authentication();
    record.SetAuthType(authBasic);
    record.SetUser(credentials->User);
    record.SetPassword(credentials->Password);
    return DoAuthentication();
}

bool TqvtWSConnectionServer_Mixin::AuthenticateURL(const std::vector<std::string>& aPathItems) {
    TqvtWSConnectionAuthentication& record = Authentication();
    // Item 5 is read, so at least six items are needed. With fewer, no event is raised and the
    // result already in the record is returned.
    if (aPathItems.size() > 5) {
        record.SetAuthType(authURL);
        record.SetUser(aPathItems[4]);
        record.SetPassword(aPathItems[5]);
        DoAuthentication();
    }
    return record.Authenticated();
}

void TqvtWSConnectionServer_Mixin::AnswerSessionRequest(
    const std::vector<std::string>& aPathItems) {
    // Both items lie one place further on than in AuthenticateURL. Six items carry only a user,
    // and the record's password then stays as it was; the seventh supplies the password.
    if (aPathItems.size() <= 5) return;
    TqvtWSConnectionAuthentication& record = Authentication();
    record.SetAuthType(authSession);
    record.SetUser(aPathItems[5]);
    if (aPathItems.size() > 6) record.SetPassword(aPathItems[6]);
    TqvtWSConnection_Base_Indy& connection = ServerConnection();
    if (!DoAuthentication()) {
        connection.WriteHTTPStatus(404, "Not Found");
        return;
    }
    std::string extensions;
    for (const std::string& line : connection.ExtensionSettings().List()) {
        if (!extensions.empty()) extensions += "\r\n";
        extensions += line;
    }
    std::string body;
    // Each part ends with a line break even when it is empty, so without extensions the
    // subprotocols still come third, after a blank line. Several extension settings take one line
    // each.
    body.append(detail::TrimBlanks(record.SessionID())).append("\r\n");
    body.append(detail::TrimBlanks(extensions)).append("\r\n");
    body.append(detail::TrimBlanks(ServerProtocols())).append("\r\n");
    connection.WriteHTTPResponseText(body, "text/plain", 0);
}

void TqvtWSConnectionServer_Mixin::DoSelectProtocol() {
    TqvtWSConnection_Base_Indy& connection = ServerConnection();
    connection.SetProtocol(detail::SelectProtocolFromPath(connection.URL(), ServerProtocols()));
}

// --- handshake ------------------------------------------------------------------------

std::string TqvtWSConnectionServer_Mixin::RequestPath() {
    // A request let go after the handshake is parsed again and kept from
    // then on, so only the first ask of an idle connection pays for it.
    if (const TqvtWSHandShakeServer* handshake = Handshake()) return handshake->FGet;
    // Reached when no request was parsed, as for one that had no upgrade handshake. The POST line
    // is tried only when there is no GET path.
    const std::vector<std::string>& lines = ServerConnection().HeadersRequest();
    std::string path = detail::GetGETRequestPath(lines);
    if (path.empty()) path = detail::GetPOSTRequestPath(lines);
    return path;
}

void TqvtWSConnectionServer_Mixin::DoCheckOrigin() {
    // Dereferenced without a null test: this step and DoDecodeExtensions may run only after
    // RunHandshake has stored the parsed request.
    const std::string& origin = Handshake()->FOrigin;
    if (!OriginAllowed(origin, ServerOriginsAllowed())) {
        throw TqvtWSException(detail::FormatText(MsgOriginNotAllowed, origin.c_str()));
    }
}

void TqvtWSConnectionServer_Mixin::DoDecodeExtensions() {
    TqvtWSConnection_Base_Indy& connection = ServerConnection();
    const std::string& offered = Handshake()->FExtensions;
    const TqvtWSExtensions& settings = connection.ExtensionSettings();
    // Nothing offered, or nothing to accept: nothing changes, and the
    // connection keeps sharing the server's settings.
    if (offered.empty() ||
        (!settings.PerMessage_Deflate().Enabled() && !settings.DeflateFrame().Enabled())) {
        return;
    }
    connection.Extensions().DecodeExtensions(offered);
}

void TqvtWSConnectionServer_Mixin::RunHandshake() {
    TqvtWSConnection_Base_Indy& connection = ServerConnection();
    auto handshake = std::make_unique<TqvtWSHandShakeServer>(connection.HeadersRequest());
    if (handshake->NeedsKey3()) {
        std::string key3;
        // Read before anything else from the connection, because these bytes come directly after
        // the head. A short read raises while the request is still local, so nothing has been
        // stored or written.
        connection.ReadBytes(key3, Hixie76Key3Size);
        if (key3.size() != Hixie76Key3Size) throw TqvtWSException(MsgErrorDecodingKey);
        handshake->SetKey3(key3);
    }
    // Checked while the request is still owned locally: if this throws, the request is freed and
    // Handshake never returns it.
    RefuseUnfitUpgrade(*handshake);
    // Ownership passes to the atomic pointer, and a request left there earlier is freed. The
    // reference taken next is valid only until DropParsedRequest below.
    delete FHandshake.exchange(handshake.release());
    const TqvtWSHandShakeServer& request = *Handshake();
    connection.SetSpecification(request.GetSpecification());
    connection.SetProtocol(ChooseServerProtocol(request.FProtocols, ServerProtocols()));
    // BuildAnswer appends to these lines, so leftovers would end up ahead of the status line.
    connection.HeadersResponse().clear();
    // The origin is checked before any line is built, so a refused one raises with no upgrade
    // answer sent. Extensions are settled next because BuildAnswer writes their header from the
    // negotiated settings.
    DoCheckOrigin();
    DoDecodeExtensions();
    BuildAnswer();
    // Runs between building and writing, so lines that the handler adds or changes are what the
    // client receives.
    if (connection.OnHandshake) connection.OnHandshake(&connection, connection.HeadersResponse());
    WriteAnswer();
    // What an idle connection keeps of its handshake: the two sets of lines,
    // packed, from which the rest is made again when asked for.
    DropParsedRequest();
    connection.PackHandshakeLines();
    // Enabled only once the answer is out: SendBroadcast skips connections that are not enabled,
    // so no broadcast frame can get ahead of the handshake answer.
    connection.SetEnabled(true);
    if (connection.OnUpdate) connection.OnUpdate(&connection, 1);
    // 1000 is the initial value and means no close is wanted. Any other code, say 4001, closes the
    // connection here, after the client has received its upgrade answer and the update event was
    // raised.
    if (AuthenticationCloseCode() != 1000) connection.Close(AuthenticationCloseCode());
}

const TqvtWSHandShakeServer* TqvtWSConnectionServer_Mixin::Handshake() const {
    TqvtWSHandShakeServer* handshake = FHandshake.load(std::memory_order_acquire);
    // Null with the flag unset means that nothing has been parsed yet, and null is returned. Null
    // with the flag set means the request was dropped and can be made again.
    if (handshake != nullptr || !FHandshakeDropped.load(std::memory_order_acquire)) {
        return handshake;
    }
    // The lines parsed once already, so they parse again to the same fields.
    auto& self = const_cast<TqvtWSConnectionServer_Mixin&>(*this);
    auto parsed =
        std::make_unique<TqvtWSHandShakeServer>(self.ServerConnection().HeadersRequestCopy());
    // Several threads may parse at once, but only the first to swap out the null keeps its result.
    // For a loser, the failed exchange loads the winner's pointer into handshake, and its own
    // duplicate is freed by the unique_ptr.
    if (FHandshake.compare_exchange_strong(handshake, parsed.get(), std::memory_order_acq_rel)) {
        return parsed.release();
    }
    return handshake;  // another thread parsed them first
}

void TqvtWSConnectionServer_Mixin::DropParsedRequest() {
    const TqvtWSHandShakeServer* handshake = FHandshake.load();
    // A Hixie-76 request's third key came after its lines: that one stays.
    if (handshake == nullptr || handshake->NeedsKey3()) return;
    // The flag is set before the pointer is cleared. In the other order a reader could find null
    // with the flag still unset and take the request for one never parsed.
    FHandshakeDropped.store(true);
    delete FHandshake.exchange(nullptr);
}

void TqvtWSConnectionServer_Mixin::BuildAnswer() {
    TqvtWSConnection_Base_Indy& connection = ServerConnection();
    std::vector<std::string>& lines = connection.HeadersResponse();
    const std::string protocol = connection.Protocol();
    const TqvtWSHandShakeServer& request = *Handshake();
    // The two answers differ in more than wording: Hixie-76 echoes origin and location and sends
    // "*" when no subprotocol was chosen, while RFC 6455 leaves that header out and proves with
    // the accept value that the client's key was read.
    if (connection.Specification() == spHixie76) {
        if (connection.Transport() == trpUndefined) connection.SetTransport(trpHixie76);
        lines.emplace_back("HTTP/1.1 101 WebSocket Protocol Handshake");
        lines.emplace_back("Upgrade: WebSocket");
        lines.emplace_back("Connection: Upgrade");
        lines.push_back("Sec-WebSocket-Origin: " + request.FOrigin);
        lines.push_back("Sec-WebSocket-Location: ws://" + request.FHost + request.FGet);
        lines.push_back("Sec-WebSocket-Protocol: " + (protocol.empty() ? "*" : protocol));
        lines.emplace_back(ServerHeader);
        return;
    }
    // Only an undefined transport is filled in; one set earlier by the connection is kept.
    if (connection.Transport() == trpUndefined) connection.SetTransport(trpRFC6455);
    lines.emplace_back("HTTP/1.1 101 Switching Protocols");
    lines.emplace_back("Upgrade: websocket");
    lines.emplace_back("Connection: Upgrade");
    if (!protocol.empty()) lines.push_back("Sec-WebSocket-Protocol: " + protocol);
    lines.push_back("Sec-WebSocket-Accept: " +
                    TqvtWSHandshake::ComputeWebSocketAccept(request.FKey));
    lines.emplace_back(ServerHeader);
    connection.ExtensionSettings().WriteHeader(lines);
}

void TqvtWSConnectionServer_Mixin::WriteAnswer() {
    TqvtWSConnection_Base_Indy& connection = ServerConnection();
    // The Hixie-76 challenge is computed first, so that a bad key fails
    // before anything is written.
    std::array<std::uint8_t, 16> challenge{};
    const bool hixie = connection.Specification() == spHixie76;
    if (hixie) {
        const TqvtWSHandShakeServer& request = *Handshake();
        challenge =
            TqvtWSHandshake::HixieChallengeResponse(request.FKey1, request.FKey2, request.FKey3);
    }
    std::string answer;
    for (const std::string& line : connection.HeadersResponse()) {
        answer.append(line);
        answer.append("\r\n");
    }
    // The empty line ends the head. The 16 challenge bytes follow it directly, with an explicit
    // length because they are binary and may contain zeros.
    answer.append("\r\n");
    if (hixie) answer.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
    // Buffering is opened before the write and closed after it. When either step fails,
    // DropAnswerWrite cleans up and the first exception goes on to the caller.
    connection.WriteBufferOpen();
    try {
        connection.WriteBytes(answer);
        connection.WriteBufferClose();
    } catch (...) {
        DropAnswerWrite();
        throw;
    }
}

void TqvtWSConnectionServer_Mixin::RefuseUnfitUpgrade(const TqvtWSHandShakeServer& aRequest) {
    const TUpgradeRefusal refusal = CheckUpgradeRequest(aRequest);
    // Status 0 marks a fit request and is the only way to return normally; every other status ends
    // in the exception below.
    if (refusal.Status == 0) return;
    // The client learns why (RFC 6455 4.2.2); the socket is closed as for
    // any refused request, so a failed write changes nothing.
    try {
        ServerConnection().WriteBytes(refusal.Answer);
    } catch (...) {
    }
    throw TqvtWSException(refusal.Message);
}

void TqvtWSConnectionServer_Mixin::DropAnswerWrite() {
    try {
        ServerConnection().WriteBufferClose();
    } catch (...) {
        // The write already failed; that failure is the one reported.
    }
}

}  // namespace qvt
