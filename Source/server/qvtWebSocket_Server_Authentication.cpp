// The server's authentication chain: the session request and its one-time
// identifiers, the server's own credential check, and the chain that a kept
// first request passes before its handshake.
#include <memory>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_AuthRequest.h"
#include "net/qvtNet_TCPServer.h"
#include "server/qvtWebSocket_Server.h"
#include "server/qvtWebSocket_Server_AuthenticationChain.h"

namespace qvt {

// --- session list ----------------------------------------------------------------

void TqvtWSServer_Indy_Base::AddSessionID(const std::string& aID, const std::string& aUser,
                                          const std::string& aPassword) {
    FSessionIDList.Add(aID, aUser, aPassword);
}

bool TqvtWSServer_Indy_Base::HasSessionID(const std::string& aID) {
    return FSessionIDList.Has(aID);
}

bool TqvtWSServer_Indy_Base::GetSessionCredentials(const std::string& aID, std::string& aUser,
                                                   std::string& aPassword) {
    return FSessionIDList.GetCredentials(aID, aUser, aPassword);
}

void TqvtWSServer_Indy_Base::DeleteSessionID(const std::string& aID) {
    FSessionIDList.Delete(aID);
}

// --- the server's own check --------------------------------------------------------

void TqvtWSServer_Indy_Base::OnServerAuthenticationEvent(TqvtWSConnectionServer* aConnection,
                                                         const std::string& aUser,
                                                         const std::string& aPassword,
                                                         bool& aAuthenticated) {
    detail::CheckServerCredentials(
        ReadLiveOptions([this] { return FAuthentication.AuthUsers; }), aConnection, aUser,
        aPassword, aAuthenticated,
        [&](bool& authenticated) {
            if (OnAuthentication) OnAuthentication(aConnection, aUser, aPassword, authenticated);
        },
        FSessionIDList);
}

bool TqvtWSServer_Indy_Base::AuthenticateSession(TqvtWSConnectionServer& aConnection,
                                                 const std::vector<std::string>& aPathItems) {
    return detail::AuthenticateSession(aConnection, aPathItems, FSessionIDList, true);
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
    const TqvtWSAuthenticationServer_Options options =
        ReadLiveOptions([this] { return Authentication(); });
    TqvtWSConnectionServer& connection = *aConnection;
    static constexpr detail::TAuthBranch Order[] = {
        detail::TAuthBranch::Bearer, detail::TAuthBranch::Basic, detail::TAuthBranch::URL,
        detail::TAuthBranch::Session, detail::TAuthBranch::Other};
    detail::TAuthChain chain;
    chain.Order = Order;
    chain.Other = [&] { return DoUnknownAuthentication(connection); };
    if (OnAuthentication) {
        chain.Application = [&](bool authenticated) {
            OnAuthentication(&connection, std::string(), std::string(), authenticated);
            return authenticated;
        };
    }
    if (detail::RunAuthenticationChain(connection, connection, options, Sessions(), chain)) {
        return true;
    }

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
