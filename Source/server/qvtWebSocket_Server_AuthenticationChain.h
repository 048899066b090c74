// The authentication chain both server lines run on a first request (bearer
// token, Basic, URL and session branches, in each line's order), and the
// server's own credential check that its connections call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "server/qvtWebSocket_Server_Options.h"

namespace qvt {

class TqvtWSConnection_Base_Indy;
class TqvtWSConnectionServer_Mixin;
class TqvtWSSessionList;

namespace detail {

/// A line "user=password" of `aUsers` names `aUser` with exactly `aPassword`.
[[nodiscard]] bool AuthUsersAccept(const std::vector<std::string>& aUsers, const std::string& aUser,
                                   const std::string& aPassword);
/**
 * The server's own credential check, bound to its connections: a line of
 * `aUsers` naming the user with that exact password authenticates, then
 * `aApplication` (the server's typed `OnAuthentication`, when set) may decide
 * otherwise; an authenticated session request leaves its identifier in
 * `aSessions`.
 */
void CheckServerCredentials(const std::vector<std::string>& aUsers,
                            TqvtWSConnectionServer_Mixin* aConnection, const std::string& aUser,
                            const std::string& aPassword, bool& aAuthenticated,
                            const std::function<void(bool&)>& aApplication,
                            TqvtWSSessionList& aSessions);
/// The OAuth 2 server of the options takes the request's bearer token.
[[nodiscard]] bool BearerTokenValid(const TqvtWSAuthenticationServer_Options& aOptions,
                                    TqvtWSConnection_Base_Indy& aConnection);
/**
 * The session branch: a listed identifier at path item 4 authenticates and
 * is used up; the record takes the identifier and, with
 * `aTakeCredentials`, the stored user and password.
 */
bool AuthenticateSession(TqvtWSConnectionServer_Mixin& aConnection,
                         const std::vector<std::string>& aPathItems, TqvtWSSessionList& aSessions,
                         bool aTakeCredentials);

/// A branch of the authentication chain.
enum class TAuthBranch : std::uint8_t {
    Bearer,   // an OAuth 2 bearer token the options' server takes
    Basic,    // with `Basic.Enabled`, an "Authorization: Basic" line
    URL,      // with `URL.Enabled`, credentials in a "/qvt/auth/url/" path
    Session,  // with `Session.Enabled`, an identifier in a "/qvt/auth/session/" path
    Other     // any other "Authorization" value or parameter
};

/// How one server runs the chain.
struct TAuthChain {
    /// The branches in the order they are tried; the first that applies decides.
    std::span<const TAuthBranch> Order;
    /// The session branch copies the stored user and password into the record.
    bool SessionTakesCredentials = true;
    /// The judge of `Other`; without one, that branch refuses.
    std::function<bool()> Other;
    /// The application's decision when no branch applies, from the record's
    /// value; without one the result stays false.
    std::function<bool(bool)> Application;
};

/**
 * Runs the chain on the connection's request (its `HeadersRequest`) and
 * stores the result in its record. A bearer token that is missing or not
 * taken falls through to the next branch.
 */
bool RunAuthenticationChain(TqvtWSConnection_Base_Indy& aConnection,
                            TqvtWSConnectionServer_Mixin& aServerPart,
                            const TqvtWSAuthenticationServer_Options& aOptions,
                            TqvtWSSessionList& aSessions, const TAuthChain& aChain);

}  // namespace detail

}  // namespace qvt
