// What the TCP server and the server base for other transports share, so
// that each is written once: the session list, the server's own credential
// check and the branches of the authentication chain, the built-in files,
// the answers of the browser fallbacks (event streams, XHR posts,
// subprotocol POSTs) and the broadcast step. Each server walks its own list
// of connections and keeps its own order of steps; these work on the
// connections it hands over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"
#include "core/qvtWebSocket_ConnectionHandlers.h"
#include "core/qvtWebSocket_WSComponent.h"
#include "net/qvtNet_Types.h"
#include "server/qvtWebSocket_Server_Options.h"

namespace qvt {

class TqvtCriticalSection;
class TqvtWSComponent_Server;
class TqvtWSConnection;
class TqvtWSConnection_Base_Indy;
class TqvtWSConnectionServer_Shared;

/**
 * The issued one-time session identifiers, one line "id=user:password" each,
 * read and changed only under the lock the server hands in (its indexed
 * lock 1), from any connection thread.
 *
 * An identifier nobody presents is forgotten after `Lifetime`, and at most
 * `MaxSessions` are kept (the oldest go first): each session request adds
 * one, so without a bound the list would grow for as long as the server
 * runs. A client presents its identifier right after the session request.
 */
class TqvtWSSessionList {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds DefaultLifetime{600};
    static constexpr std::size_t DefaultMaxSessions = 10000;

    explicit TqvtWSSessionList(TqvtCriticalSection& aLock) : FLock(aLock) {}

    /// Both bounds; applied from the next identifier added or looked up.
    void SetLimits(std::chrono::milliseconds aLifetime, std::size_t aMaxSessions);
    /// The identifiers listed now, the expired ones not counted.
    [[nodiscard]] std::size_t Count();

    /// Adds the line unless the identifier is listed already.
    void Add(const std::string& aID, const std::string& aUser, const std::string& aPassword);
    [[nodiscard]] bool Has(const std::string& aID);
    /// The stored user (text before the first ":") and password (the rest).
    bool GetCredentials(const std::string& aID, std::string& aUser, std::string& aPassword);
    void Delete(const std::string& aID);
    /// `GetCredentials` and `Delete` under one hold of the lock: an
    /// identifier is good for exactly one connection, also when two present
    /// it at once.
    bool Take(const std::string& aID, std::string& aUser, std::string& aPassword);

private:
    struct TSession {
        std::string Line;
        TClock::time_point Issued;
    };
    using TSessions = std::deque<TSession>;

    /// Drops the expired identifiers (the oldest first); caller holds the lock.
    void ExpireLocked();
    /// The session that holds `aID`, or the end; caller holds the lock.
    TSessions::iterator FindLocked(const std::string& aID);

    TqvtCriticalSection& FLock;
    TSessions FSessions;  // under FLock, oldest first
    std::chrono::milliseconds FLifetime{DefaultLifetime};
    std::size_t FMaxSessions = DefaultMaxSessions;
};

/**
 * The live connections of a server, by index, whichever line it is: what a
 * subprotocol server walks (under the server's `LockList`) to choose its
 * broadcast targets.
 */
class TqvtWSServerConnectionList {
public:
    virtual ~TqvtWSServerConnectionList() = default;
    [[nodiscard]] virtual std::size_t Count() = 0;
    /// The connection at `Index`; null beyond the count or without one.
    [[nodiscard]] virtual std::shared_ptr<TqvtWSConnection> ConnectionAt(std::size_t Index) = 0;
};

namespace detail {

// --- authentication -------------------------------------------------------------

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
                            TqvtWSConnectionServer_Shared* aConnection, const std::string& aUser,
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
bool AuthenticateSession(TqvtWSConnectionServer_Shared& aConnection,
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
                            TqvtWSConnectionServer_Shared& aServerPart,
                            const TqvtWSAuthenticationServer_Options& aOptions,
                            TqvtWSSessionList& aSessions, const TAuthChain& aChain);

// --- built-in files -------------------------------------------------------------------

/// How one server answers its built-in files.
struct TBuiltInFileStyle {
    std::string_view ScriptType;  // content type of scripts
    std::string_view PageType;    // content type of pages
    bool IPv6 = false;            // "{%host%}" in square brackets
    bool TLS = false;             // "{%ssl%}" becomes "s"
};

enum class TBuiltInFileAnswer : std::uint8_t {
    None,      // no mask matches, or that kind of file is switched off
    Handled,   // the Flash module went out
    Written,   // a file went out
    NotFound,  // "404 Not Found" went out: no such file (or a favicon)
    Refused    // "400 Bad Request" went out: more names than one request may ask for
};

/// Whether the answer wrote an HTTP reply, after which an HTTP/1
/// connection closes.
[[nodiscard]] constexpr bool BuiltInFileAnswered(TBuiltInFileAnswer aAnswer) {
    return aAnswer != TBuiltInFileAnswer::None;
}

/**
 * Answers a GET line that asks for a built-in file, whatever query its
 * target carries: a script, page or style sheet from the served-file
 * registry (its host, port and TLS placeholders substituted), or the Flash
 * module. A favicon, a name the registry does not know and a missing Flash
 * module get "404 Not Found" with `aNotFoundReply`, else nothing; a comma
 * list of more than `MaxServedFileNames` names gets "400 Bad Request" and
 * nothing is built for it. A connection without a transport becomes
 * `trpHTTP` once a mask matches.
 */
TBuiltInFileAnswer ServeBuiltInFile(TqvtWSConnection_Base_Indy& aConnection,
                                    const std::string& aRequestLine, bool aNotFoundReply,
                                    std::int32_t aStreamIdentifier,
                                    const TqvtWSOptionsServer& aOptions,
                                    const TqvtWSFallBack_Options& aFallBack,
                                    const TBuiltInFileStyle& aStyle);

/**
 * The text that reports a request the server refused (`aAnswer` NotFound or
 * Refused) or that no handler took (None): what it got and the request line,
 * cut short.
 */
[[nodiscard]] std::string UnansweredRequestText(TBuiltInFileAnswer aAnswer,
                                                std::string_view aRequestLine);

// --- browser fallbacks ----------------------------------------------------------------

/**
 * An accepted event stream whose subprotocol is chosen already: its connect
 * event, then "retry: " and the GUID twice (the browser posts its messages
 * back to "/qvt/xhr/" + GUID); enabled afterwards, also when a write fails,
 * so that it leaves through a disconnect event.
 */
void AcceptEventStream(TqvtWSComponent_Server& aServer,
                       const std::shared_ptr<TqvtWSConnection_Base_Indy>& aConnection,
                       std::int32_t aRetry);
/**
 * An XHR post's body becomes an ordinary incoming text message of `aTarget`
 * when it is live, and the poster gets an empty 200 answer. Raises "Invalid
 * Content-Length." when the post states no length; an empty body gets no
 * answer.
 */
void DeliverXHRPost(TqvtWSConnection_Base_Indy& aPoster,
                    const std::shared_ptr<TqvtWSConnection>& aTarget, bool aHasLength,
                    const std::string& aBody);
/**
 * A POST to "/qvt/protocol/" + name + document path: every registered
 * subprotocol server that matches the name answers through its
 * `DoHTTPRequest`, each offered the same body, each answer a 200
 * "text/html" response. Raises "Invalid Content-Length." when some object
 * matches and the post states no length.
 */
void AnswerProtocolPost(TqvtWSComponent& aServer,
                        const std::shared_ptr<TqvtWSConnection_Base_Indy>& aConnection,
                        const std::string& aPostPath, bool aHasLength, const std::string& aBody);

// --- connections -----------------------------------------------------------------------

/// A connection's whole text message: stored as its `MsgReceived`, then
/// `DoNotifyMessage`; a failure is reported as an error of the connection.
void DeliverMessage(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                    const std::string& aText);
/// A connection's whole binary message, the same way (`DoNotifyBinary`).
void DeliverBinary(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                   const std::string& aData);
/// One fragment of a message (`DoNotifyFragmented`), the same way.
void DeliverFragment(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                     const std::string& aData, TOpcode aOpCode, bool aContinuation);
/**
 * The update event 1 (the connection became enabled): a connection whose
 * specification is switched off in `Specifications` is dropped unannounced;
 * an enabled one raises its connect event. Other kinds are ignored.
 */
void ConnectionUpdated(TqvtWSComponent_Server& aServer, TqvtWSConnection_Base_Indy& aConnection,
                       std::int32_t aType);
/// The server's extension settings as its connections share them.
[[nodiscard]] std::shared_ptr<const TqvtWSExtensions> SharedExtensionSettings(
    TqvtWSComponent_Server& aServer);
/// The server's handlers that its connections share, made by the first call.
[[nodiscard]] const TServerConnectionHandlers& SharedConnectionHandlers(
    TqvtWSComponent_Server& aServer);
/// With `Optimizations.Channels.Enabled`, the connection's subscriptions
/// keep the server's channel list.
void BindChannelList(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection);
/// The connection's `OnHandshake` calls the server's, when the server has one now.
void BindHandshake(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection);
/**
 * The server's options that each new connection takes, whichever server line
 * accepts it, so that the lines cannot drift apart.
 */
template <class TConnectionServer>
void ApplyServerOptions(TConnectionServer& aConnection, const TqvtWSOptionsServer& aOptions,
                        const std::string& aOriginsAllowed, const TqvtWSQueueOptions& aQueue,
                        std::shared_ptr<const TqvtWSExtensions> aExtensions,
                        const std::string& aProtocols) {
    aConnection.SetServerOriginsAllowed(aOriginsAllowed);
    aConnection.SetValidateUTF8(aOptions.ValidateUTF8);
    aConnection.SetMaxMessageSize(aOptions.MaxMessageSize);
    aConnection.SetCleanDisconnect(aOptions.CleanDisconnect);
    aConnection.SetRaiseDisconnectExceptions(aOptions.RaiseDisconnectExceptions);
    aConnection.SetFragmentedMessages(aOptions.FragmentedMessages);
    aConnection.SetQueueOptions(aQueue);
    aConnection.ShareExtensions(std::move(aExtensions));
    aConnection.SetMasked(false);
    aConnection.SetServerProtocols(aProtocols);
}
/**
 * Binds the connection's message, binary, fragment and update events to
 * the server (the functions above) and, when enabled, the channel list.
 */
void WireServerConnection(TqvtWSComponent_Server& aServer, TqvtWSConnection_Base_Indy& aConnection);
/**
 * Whether a first request asks for the monitor secret: its target is exactly
 * "/" + secret, or with `aUnderPath` ends with "/" + secret (the target of a
 * binding's path). Compared in constant time; never without a secret.
 */
[[nodiscard]] bool IsMonitorRequest(const std::vector<std::string>& aLines,
                                    const std::string& aSecret, bool aUnderPath);

// --- broadcast, heartbeat, monitor ------------------------------------------------------

enum class TBroadcastKind : std::uint8_t { Text = 1, Binary = 2, Ping = 4 };

/// What one broadcast sends, and to whom (see `SendBroadcast`).
struct TBroadcast {
    TBroadcastKind Kind = TBroadcastKind::Text;
    std::string_view Message;  // text, or the ping's text
    std::span<const std::byte> Stream;
    std::int32_t Size = 0;
    TwsStreaming Streaming = stmNone;
    std::string Channel;
    std::string Protocol;
    std::string Exclude;  // comma list of GUIDs, case ignored
    std::string Include;  // comma list of GUIDs, case ignored; empty: all
    /// The targets are a channel's subscribers: nobody is asked `Subscribed`.
    bool FromChannelList = false;
    /// Text and binary skip HTTP/2 connections.
    bool SkipHTTP2 = true;
    /**
     * Pings reach connections marked disconnected too (a failed ping there
     * is not reported again); else such a connection is dropped at once.
     */
    bool PingDisconnected = true;
};

/// A broadcast of `aKind` with its content and filters; the switches as they start.
[[nodiscard]] TBroadcast MakeBroadcast(TBroadcastKind aKind, std::string_view aMessage,
                                       std::span<const std::byte> aStream, std::int32_t aSize,
                                       TwsStreaming aStreaming, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& aExclude,
                                       const std::string& aInclude);

/**
 * Sends one broadcast to each target, in order, that is enabled and passes
 * the lists: text and binary only to connections not marked disconnected,
 * whose subprotocol equals `Protocol` (case ignored) and that are subscribed
 * to `Channel`; a ping to each, after `aBeforeHeartBeat` may take it over.
 * A failure on one connection goes to `OnException` (which drops it) and
 * the others still receive it. Runs in the caller's thread, no lock held.
 */
void SendBroadcast(TqvtWSComponent_Server& aServer,
                   const std::vector<std::shared_ptr<TqvtWSConnection>>& aTargets,
                   const TBroadcast& aBroadcast,
                   const TqvtWSOnBeforeHeartBeatEvent& aBeforeHeartBeat);

}  // namespace detail

}  // namespace qvt
