/*
 * Decides whether a connection's request is authenticated. The chain tries its branches in the
 * caller's order, and the first one to reach a decision ends it; the result is written to the
 * connection's authentication record. The session list links two requests: the credential check
 * adds an identifier once a session request is accepted, and the session branch later takes it out
 * again.
 */
#include "server/qvtWebSocket_Server_AuthenticationChain.h"

#include <algorithm>
#include <optional>

#include "core/codec/qvtWebSocket_AuthRequest.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "server/qvtHTTP_OAuth2_Server.h"
#include "server/qvtWebSocket_Server_ConnectionMixin.h"
#include "server/qvtWebSocket_Server_SessionList.h"

namespace qvt::detail {

bool AuthUsersAccept(const std::vector<std::string>& aUsers, const std::string& aUser,
                     const std::string& aPassword) {
    return std::any_of(aUsers.begin(), aUsers.end(), [&](const std::string& line) {
        // The split is at the first '=', so a password may contain that character but a user name
        // cannot: "ann=a=b" matches user "ann" with password "a=b". A line without '=' matches
        // nobody.
        const std::size_t equals = line.find('=');
        return equals != std::string::npos && line.compare(0, equals, aUser) == 0 &&
               line.compare(equals + 1, std::string::npos, aPassword) == 0;
    });
}

void CheckServerCredentials(const std::vector<std::string>& aUsers,
                            TqvtWSConnectionServer_Mixin* aConnection, const std::string& aUser,
                            const std::string& aPassword, bool& aAuthenticated,
                            const std::function<void(bool&)>& aApplication,
                            TqvtWSSessionList& aSessions) {
    if (AuthUsersAccept(aUsers, aUser, aPassword)) aAuthenticated = true;
    // Runs after the list check and receives the flag by reference, so it can overturn either
    // result. The identifier is stored only afterwards, so a refusal here leaves none behind.
    if (aApplication) aApplication(aAuthenticated);
    if (aAuthenticated && aConnection != nullptr &&
        aConnection->Authentication().AuthType() == authSession) {
        aSessions.Add(aConnection->Authentication().SessionID(), aUser, aPassword);
    }
}

bool BearerTokenValid(const TqvtWSAuthenticationServer_Options& aOptions,
                      TqvtWSConnection_Base_Indy& aConnection) {
    return aOptions.OAuth.OAuth2 &&
           aOptions.OAuth.OAuth2->IsOAuth2TokenValid(&aConnection, aConnection.HeadersRequest());
}

bool AuthenticateSession(TqvtWSConnectionServer_Mixin& aConnection,
                         const std::vector<std::string>& aPathItems, TqvtWSSessionList& aSessions,
                         bool aTakeCredentials) {
    // Item 4 is the fifth, so a shorter path or an empty identifier is refused before the list is
    // touched.
    if (aPathItems.size() <= 4 || aPathItems[4].empty()) return false;
    const std::string& id = aPathItems[4];
    std::string user;
    std::string password;
    if (!aSessions.Take(id, user, password)) return false;
    TqvtWSConnectionAuthentication& record = aConnection.Authentication();
    record.SetSessionID(id);
    if (aTakeCredentials) {
        record.SetUser(user);
        record.SetPassword(password);
    }
    return true;
}

bool RunAuthenticationChain(TqvtWSConnection_Base_Indy& aConnection,
                            TqvtWSConnectionServer_Mixin& aServerPart,
                            const TqvtWSAuthenticationServer_Options& aOptions,
                            TqvtWSSessionList& aSessions, const TAuthChain& aChain) {
    TqvtWSConnectionAuthentication& record = aServerPart.Authentication();
    const std::vector<std::string>& lines = aConnection.HeadersRequest();
    // Three states: empty means no branch applied, while false is a refusal that also ends the
    // chain.
    std::optional<bool> decided;
    for (const TAuthBranch branch : aChain.Order) {
        switch (branch) {
            case TAuthBranch::Bearer:
                // Sets only true, never false, so a token that is not accepted leaves the later
                // branches their turn.
                if (BearerTokenValid(aOptions, aConnection)) {
                    record.SetAuthType(authOAuth2);
                    decided = true;
                }
                break;
            case TAuthBranch::Basic:
                if (aOptions.Basic.Enabled && HasBasicAuthorization(lines)) {
                    decided = aServerPart.AuthenticateBasic(BasicCredentials(lines).value_or(""));
                }
                break;
            case TAuthBranch::URL:
                if (aOptions.URL.Enabled && IsAuthURLRequest(lines)) {
                    decided = aServerPart.AuthenticateURL(GETPathItems(lines));
                }
                break;
            case TAuthBranch::Session:
                if (aOptions.Session.Enabled && IsAuthSessionRequest(lines)) {
                    decided = AuthenticateSession(aServerPart, GETPathItems(lines), aSessions,
                                                  aChain.SessionTakesCredentials);
                }
                break;
            case TAuthBranch::Other:
                // With no judge set this gives false, which counts as a decision, so the
                // application is not asked.
                if (HasAuthorizationHeader(lines)) decided = aChain.Other && aChain.Other();
                break;
        }
        // Tests whether a decision exists, not its value. The breaks inside the switch leave only
        // the switch; this one ends the loop.
        if (decided) break;
    }
    if (!decided && aChain.Application) decided = aChain.Application(record.Authenticated());
    const bool authenticated = decided.value_or(false);
    record.SetAuthenticated(authenticated);
    return authenticated;
}

}  // namespace qvt::detail
