// The server's authentication chain: the session request and its one-time
// identifiers, the server's own credential check, and the chain that a kept
// first request passes before its handshake.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_AuthRequest.h"
#include "net/qvtNet_TCPServer.h"
#include "server/qvtHTTP_OAuth2_Server.h"
#include "server/qvtWebSocket_Server.h"

namespace qvt {

namespace {

constexpr std::size_t SessionLock = 1;

bool BearerTokenValid(const TqvtWSAuthenticationServer_Options& options,
                      TqvtWSConnectionServer& aConnection) {
    return options.OAuth.OAuth2 &&
           options.OAuth.OAuth2->IsOAuth2TokenValid(&aConnection, aConnection.HeadersRequest());
}

/// The line of the session list that holds `aID`, or its end.
std::vector<std::string>::iterator FindSession(std::vector<std::string>& list,
                                               const std::string& aID) {
    return std::find_if(list.begin(), list.end(), [&](const std::string& line) {
        return line.size() > aID.size() && line[aID.size()] == '=' && line.starts_with(aID);
    });
}

}  // namespace

// --- session list ----------------------------------------------------------------

void TqvtWSServer_Indy_Base::AddSessionID(const std::string& aID, const std::string& aUser,
                                          const std::string& aPassword) {
    std::lock_guard guard(CS(SessionLock));
    if (FindSession(FSessionIDList, aID) != FSessionIDList.end()) return;
    FSessionIDList.push_back(aID + "=" + aUser + ":" + aPassword);
}

bool TqvtWSServer_Indy_Base::HasSessionID(const std::string& aID) {
    std::lock_guard guard(CS(SessionLock));
    return FindSession(FSessionIDList, aID) != FSessionIDList.end();
}

bool TqvtWSServer_Indy_Base::GetSessionCredentials(const std::string& aID, std::string& aUser,
                                                   std::string& aPassword) {
    std::lock_guard guard(CS(SessionLock));
    const auto found = FindSession(FSessionIDList, aID);
    if (found == FSessionIDList.end()) return false;
    const std::string value = found->substr(aID.size() + 1);
    const std::size_t colon = value.find(':');
    aUser = value.substr(0, colon);
    aPassword = colon == std::string::npos ? std::string() : value.substr(colon + 1);
    return true;
}

void TqvtWSServer_Indy_Base::DeleteSessionID(const std::string& aID) {
    std::lock_guard guard(CS(SessionLock));
    const auto found = FindSession(FSessionIDList, aID);
    if (found != FSessionIDList.end()) FSessionIDList.erase(found);
}

// --- the server's own check --------------------------------------------------------

void TqvtWSServer_Indy_Base::OnServerAuthenticationEvent(TqvtWSConnectionServer* aConnection,
                                                         const std::string& aUser,
                                                         const std::string& aPassword,
                                                         bool& aAuthenticated) {
    const std::vector<std::string> users = Authentication().AuthUsers;
    for (const std::string& line : users) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        if (line.compare(0, equals, aUser) == 0 &&
            line.compare(equals + 1, std::string::npos, aPassword) == 0) {
            aAuthenticated = true;
            break;
        }
    }
    if (OnAuthentication) OnAuthentication(aConnection, aUser, aPassword, aAuthenticated);
    if (aAuthenticated && aConnection != nullptr &&
        aConnection->Authentication().AuthType() == authSession) {
        AddSessionID(aConnection->Authentication().SessionID(), aUser, aPassword);
    }
}

bool TqvtWSServer_Indy_Base::AuthenticateSession(TqvtWSConnectionServer& aConnection,
                                                 const std::vector<std::string>& aPathItems) {
    if (aPathItems.size() <= 4 || aPathItems[4].empty()) return false;
    const std::string& id = aPathItems[4];
    std::string user;
    std::string password;
    // Looked up and used up under one hold of the lock: an identifier is
    // good for exactly one connection, also when two present it at once.
    {
        std::lock_guard guard(CS(SessionLock));
        const auto found = FindSession(FSessionIDList, id);
        if (found == FSessionIDList.end()) return false;
        const std::string value = found->substr(id.size() + 1);
        const std::size_t colon = value.find(':');
        user = value.substr(0, colon);
        password = colon == std::string::npos ? std::string() : value.substr(colon + 1);
        FSessionIDList.erase(found);
    }
    TqvtWSConnectionAuthentication& record = aConnection.Authentication();
    record.SetSessionID(id);
    record.SetUser(user);
    record.SetPassword(password);
    return true;
}

bool TqvtWSServer_Indy_Base::DoUnknownAuthentication(TqvtWSConnectionServer& aConnection) {
    if (!OnUnknownAuthentication) return false;
    const std::string value = detail::AuthorizationValue(aConnection.HeadersRequest());
    if (value.empty()) return false;
    const detail::TAuthorizationParts parts = detail::SplitAuthorization(value);
    TqvtWSConnectionAuthentication& record = aConnection.Authentication();
    std::string user = record.User();
    std::string password = record.Password();
    bool authenticated = false;
    OnUnknownAuthentication(&aConnection, parts.AuthType, parts.AuthData, user, password,
                            authenticated);
    if (authenticated) {
        record.SetUser(user);
        record.SetPassword(password);
    }
    return authenticated;
}

// --- the chain ------------------------------------------------------------------------

bool TqvtWSServer::RunAuthenticationChain(
    TqvtTCPContext& AContext, const std::shared_ptr<TqvtWSConnectionServer>& aConnection) {
    const TqvtWSAuthenticationServer_Options options = Authentication();
    TqvtWSConnectionServer& connection = *aConnection;
    TqvtWSConnectionAuthentication& record = connection.Authentication();
    const std::vector<std::string>& lines = connection.HeadersRequest();

    bool authenticated = false;
    const std::optional<std::string> basic = detail::BasicCredentials(lines);
    if (BearerTokenValid(options, connection)) {
        record.SetAuthType(authOAuth2);
        authenticated = true;
    } else if (options.Basic.Enabled && basic) {
        authenticated = connection.AuthenticateBasic(*basic);
    } else if (options.URL.Enabled && detail::IsAuthURLRequest(lines)) {
        authenticated = connection.AuthenticateURL(detail::GETPathItems(lines));
    } else if (options.Session.Enabled && detail::IsAuthSessionRequest(lines)) {
        authenticated = AuthenticateSession(connection, detail::GETPathItems(lines));
    } else if (detail::HasAuthorization(lines)) {
        authenticated = DoUnknownAuthentication(connection);
    } else if (OnAuthentication) {
        authenticated = record.Authenticated();
        OnAuthentication(&connection, std::string(), std::string(), authenticated);
    }
    record.SetAuthenticated(authenticated);
    if (authenticated) return true;

    if (connection.AuthenticationCloseCode() != 1000) {
        // The client is told why: the handshake completes and the
        // connection then closes with that code. It stays with its context,
        // so it leaves like any closed connection, with its disconnect event.
        if (connection.Enabled()) connection.Close(connection.AuthenticationCloseCode());
        return !connection.Enabled();
    }
    if (connection.Enabled()) {
        // Announced already (an event stream): it must leave through its
        // disconnect event, which the end of its context raises.
        connection.DisconnectPeer();
        return false;
    }
    DoFreeContextData(AContext);
    return false;
}

}  // namespace qvt
