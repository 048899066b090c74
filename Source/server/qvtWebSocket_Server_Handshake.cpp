#include "server/qvtWebSocket_Server_Handshake.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_AuthRequest.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_HandshakeKeys.h"
#include "net/qvtNet_IOHandler.h"
#include "net/qvtNet_TCPServer.h"

namespace qvt {

namespace {

constexpr char ServerHeader[] = "Server: Teslowen 4.4.6";
constexpr std::size_t Hixie76Key3Size = 8;

}  // namespace

// --- connection ----------------------------------------------------------------------

TqvtWSConnectionServer::~TqvtWSConnectionServer() = default;

std::string TqvtWSConnectionServer::ServerProtocols() const {
    std::lock_guard guard(FSettingsLock);
    return FServerProtocols;
}

void TqvtWSConnectionServer::SetServerProtocols(const std::string& value) {
    std::lock_guard guard(FSettingsLock);
    FServerProtocols = value;
}

std::string TqvtWSConnectionServer::ServerOriginsAllowed() const {
    std::lock_guard guard(FSettingsLock);
    return FServerOriginsAllowed;
}

void TqvtWSConnectionServer::SetServerOriginsAllowed(const std::string& value) {
    std::lock_guard guard(FSettingsLock);
    FServerOriginsAllowed = value;
}

std::shared_ptr<TqvtTCPContext> TqvtWSConnectionServer::Context() const {
    std::lock_guard guard(FSettingsLock);
    return FContext.lock();
}

void TqvtWSConnectionServer::SetContext(const std::shared_ptr<TqvtTCPContext>& value) {
    std::lock_guard guard(FSettingsLock);
    FContext = value;
}

std::int64_t TqvtWSConnectionServer::Age() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 FCreated)
        .count();
}

std::int64_t TqvtWSConnectionServer::MarkedFor() {
    const auto now = std::chrono::steady_clock::now();
    if (!FMarkedSeen) FMarkedSeen = now;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *FMarkedSeen).count();
}

void TqvtWSConnectionServer::SendResponseHTTP(const std::string& aContent,
                                              const std::string& aContentType) {
    WriteHTTPResponseText(aContent, aContentType, 0);
}

// --- authentication -------------------------------------------------------------

std::string TqvtWSConnectionAuthentication::User() const {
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
    if (FSessionID.empty()) FSessionID = NewGuidText();
    return FSessionID;
}

void TqvtWSConnectionAuthentication::SetSessionID(const std::string& value) {
    std::lock_guard guard(FLock);
    FSessionID = value;
}

TqvtWSConnectionAuthentication& TqvtWSConnectionServer::Authentication() {
    std::call_once(FAuthenticationMade, [this] {
        FAuthentication = std::make_unique<TqvtWSConnectionAuthentication>();
    });
    return *FAuthentication;
}

bool TqvtWSConnectionServer::DoAuthentication() {
    TqvtWSConnectionAuthentication& record = Authentication();
    bool authenticated = record.Authenticated();
    if (OnAuthentication) OnAuthentication(this, record.User(), record.Password(), authenticated);
    record.SetAuthenticated(authenticated);
    return authenticated;
}

bool TqvtWSConnectionServer::AuthenticateBasic(const std::string& aCredentials) {
    const auto credentials = detail::SplitCredentials(aCredentials);
    if (!credentials) return false;
    TqvtWSConnectionAuthentication& record = Authentication();
    record.SetAuthType(authBasic);
    record.SetUser(credentials->User);
    record.SetPassword(credentials->Password);
    return DoAuthentication();
}

bool TqvtWSConnectionServer::AuthenticateURL(const std::vector<std::string>& aPathItems) {
    TqvtWSConnectionAuthentication& record = Authentication();
    if (aPathItems.size() > 5) {
        record.SetAuthType(authURL);
        record.SetUser(aPathItems[4]);
        record.SetPassword(aPathItems[5]);
        DoAuthentication();
    }
    return record.Authenticated();
}

void TqvtWSConnectionServer::AnswerSessionRequest(const std::vector<std::string>& aPathItems) {
    if (aPathItems.size() <= 5) return;
    TqvtWSConnectionAuthentication& record = Authentication();
    record.SetAuthType(authSession);
    record.SetUser(aPathItems[5]);
    if (aPathItems.size() > 6) record.SetPassword(aPathItems[6]);
    if (!DoAuthentication()) {
        WriteHTTPStatus(404, "Not Found");
        return;
    }
    std::string extensions;
    for (const std::string& line : Extensions().List()) {
        if (!extensions.empty()) extensions += "\r\n";
        extensions += line;
    }
    std::string body;
    body.append(detail::TrimBlanks(record.SessionID())).append("\r\n");
    body.append(detail::TrimBlanks(extensions)).append("\r\n");
    body.append(detail::TrimBlanks(ServerProtocols())).append("\r\n");
    WriteHTTPResponseText(body, "text/plain", 0);
}

std::string TqvtWSConnectionServer::GetURL() {
    // The handshake thread sets it once; later readers see the kept value.
    if (FURL.empty() && FHandshake) FURL = FHandshake->FGet;
    return FURL;
}

void TqvtWSConnectionServer::DoCheckOrigin() {
    if (!OriginAllowed(FHandshake->FOrigin, ServerOriginsAllowed())) {
        throw TqvtWSException(detail::FormatText(MsgOriginNotAllowed, FHandshake->FOrigin.c_str()));
    }
}

void TqvtWSConnectionServer::DoDecodeExtensions() {
    Extensions().DecodeExtensions(FHandshake->FExtensions);
}

void TqvtWSConnectionServer::DoHandshake() {
    auto handshake = std::make_unique<TqvtWSHandShakeServer>(HeadersRequest());
    if (handshake->NeedsKey3()) {
        std::string key3;
        ReadBytes(key3, Hixie76Key3Size);
        if (key3.size() != Hixie76Key3Size) throw TqvtWSException(MsgErrorDecodingKey);
        handshake->SetKey3(key3);
    }
    FHandshake = std::move(handshake);
    SetSpecification(FHandshake->GetSpecification());
    const std::string chosen = ChooseServerProtocol(FHandshake->FProtocols, ServerProtocols());
    SetProtocol(chosen);
    HeadersResponse().clear();
    DoCheckOrigin();
    DoDecodeExtensions();
    BuildAnswer();
    if (OnHandshake) OnHandshake(this, HeadersResponse());
    WriteAnswer();
    SetEnabled(true);
    if (OnUpdate) OnUpdate(this, 1);
    if (AuthenticationCloseCode() != 1000) Close(AuthenticationCloseCode());
}

void TqvtWSConnectionServer::BuildAnswer() {
    std::vector<std::string>& lines = HeadersResponse();
    const std::string protocol = Protocol();
    if (Specification() == spHixie76) {
        if (Transport() == trpUndefined) SetTransport(trpHixie76);
        lines.emplace_back("HTTP/1.1 101 WebSocket Protocol Handshake");
        lines.emplace_back("Upgrade: WebSocket");
        lines.emplace_back("Connection: Upgrade");
        lines.push_back("Sec-WebSocket-Origin: " + FHandshake->FOrigin);
        lines.push_back("Sec-WebSocket-Location: ws://" + FHandshake->FHost + FHandshake->FGet);
        lines.push_back("Sec-WebSocket-Protocol: " + (protocol.empty() ? "*" : protocol));
        lines.emplace_back(ServerHeader);
        return;
    }
    if (Transport() == trpUndefined) SetTransport(trpRFC6455);
    lines.emplace_back("HTTP/1.1 101 Switching Protocols");
    lines.emplace_back("Upgrade: websocket");
    lines.emplace_back("Connection: Upgrade");
    if (!protocol.empty()) lines.push_back("Sec-WebSocket-Protocol: " + protocol);
    lines.push_back("Sec-WebSocket-Accept: " + ComputeWebSocketAccept(FHandshake->FKey));
    lines.emplace_back(ServerHeader);
    Extensions().WriteHeader(lines);
}

void TqvtWSConnectionServer::WriteAnswer() {
    // The Hixie-76 challenge is computed first, so that a bad key fails
    // before anything is written.
    std::array<std::uint8_t, 16> challenge{};
    const bool hixie = Specification() == spHixie76;
    if (hixie)
        challenge = HixieChallengeResponse(FHandshake->FKey1, FHandshake->FKey2, FHandshake->FKey3);
    std::string answer;
    for (const std::string& line : HeadersResponse()) {
        answer.append(line);
        answer.append("\r\n");
    }
    answer.append("\r\n");
    if (hixie) answer.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
    WriteBufferOpen();
    try {
        WriteBytes(answer);
        WriteBufferClose();
    } catch (...) {
        if (const auto handler = GetTCPConnection()) {
            handler->WriteBufferClear();
            try {
                handler->WriteBufferClose();
            } catch (...) {
            }
        }
        throw;
    }
}

}  // namespace qvt
