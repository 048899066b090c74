/*
 * Carries a server connection from its first request to its broadcasts, as free functions that
 * work on the server, connection and options passed in. Credentials accepted for a session request
 * go into the session list under its one lock, and the session branch of the authentication chain
 * later takes them out again. Once a connection is wired, its events pass through one shared set
 * of handlers into the Deliver functions, which raise the server's events and turn standard
 * exceptions into connection errors. Enabled and Disconnected decide throughout whether a
 * connection may receive posts or broadcasts, so the order in which they are set matters. The rest
 * answers plain HTTP requests: built-in files, event streams, XHR posts and subprotocol posts.
 */
#include "server/qvtWebSocket_Server_Shared.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>

#include "core/codec/qvtWebSocket_AuthRequest.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "core/qvtBase_Classes.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "core/qvtWebSocket_Delivery.h"
#include "core/qvtWebSocket_Helpers.h"
#include "core/qvtWebSocket_ProtocolServer.h"
#include "server/qvtHTTP_OAuth2_Server.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_HTTPResponse_Replies.h"
#include "server/qvtWebSocket_Server_ConnectionShared.h"

namespace qvt {

namespace {

/// "user:password" after the "=" of a session line.
void SplitSessionValue(const std::string& line, std::size_t idSize, std::string& aUser,
                       std::string& aPassword) {
    // The identifier's size is passed in rather than searched for, so the cut falls right behind
    // the "=" that FindLocked matched. For "k7=ann:a:b" and size 2 the value is "ann:a:b", which
    // gives user "ann" and password "a:b": only the first colon separates.
    const std::string value = line.substr(idSize + 1);
    const std::size_t colon = value.find(':');
    aUser = value.substr(0, colon);
    aPassword = colon == std::string::npos ? std::string() : value.substr(colon + 1);
}

// A comma list of GUIDs, split strictly at commas (items as they stand).
std::vector<std::string> SplitGuidList(const std::string& text) {
    // Empty text must give an empty list, because SendBroadcast reads an empty list as "no
    // filter". Empty items between commas are kept: "a,,b" gives "a", "" and "b", and "a," gives
    // "a" and "". Blanks are not trimmed, so "a, b" holds " b", which does not match the GUID "b".
    std::vector<std::string> items;
    if (text.empty()) return items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

bool ListHolds(const std::vector<std::string>& list, const std::string& guid) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& item) { return SameTextCI(item, guid); });
}

}  // namespace

// --- session list ----------------------------------------------------------------

void TqvtWSSessionList::SetLimits(std::chrono::milliseconds aLifetime, std::size_t aMaxSessions) {
    // Nothing is dropped here. Ages are measured against the current lifetime, so a shorter one
    // also applies to identifiers issued earlier. A maximum of 0 switches the count bound off, as
    // Add tests for it.
    std::lock_guard guard(FLock);
    FLifetime = aLifetime;
    FMaxSessions = aMaxSessions;
}

std::size_t TqvtWSSessionList::Count() {
    std::lock_guard guard(FLock);
    ExpireLocked();
    return FSessions.size();
}

// Add appends at the back with a steady clock, so the front is the oldest and the loop can stop at
// the first entry still young enough. Inserting elsewhere, or renewing Issued in place, would hide
// expired entries behind a younger front. An entry exactly FLifetime old is already dropped.
void TqvtWSSessionList::ExpireLocked() {
    const TClock::time_point now = TClock::now();
    while (!FSessions.empty() && now - FSessions.front().Issued >= FLifetime)
        FSessions.pop_front();
}

// Expiring first means that no caller can find an identifier past its lifetime. The returned
// iterator is good only while the lock is held and the deque is unchanged.
TqvtWSSessionList::TSessions::iterator TqvtWSSessionList::FindLocked(const std::string& aID) {
    ExpireLocked();
    return std::find_if(FSessions.begin(), FSessions.end(), [&](const TSession& session) {
        const std::string& line = session.Line;
        // The size test comes first because it guards the index. Requiring "=" right behind the
        // identifier keeps a prefix from matching: "ab" finds "ab=ann:x" but not "abc=ann:x".
        return line.size() > aID.size() && line[aID.size()] == '=' && line.starts_with(aID);
    });
}

void TqvtWSSessionList::Add(const std::string& aID, const std::string& aUser,
                            const std::string& aPassword) {
    std::lock_guard guard(FLock);
    // A listed identifier keeps its first credentials and its first issue time; adding it again
    // does not prolong its life.
    if (FindLocked(aID) != FSessions.end()) return;
    // A loop rather than one removal, since SetLimits may have lowered the maximum. With 5 listed
    // and a maximum of 3, three entries go, leaving 2, and the new one makes 3.
    while (FMaxSessions > 0 && FSessions.size() >= FMaxSessions)
        FSessions.pop_front();
    FSessions.push_back({aID + "=" + aUser + ":" + aPassword, TClock::now()});
}

bool TqvtWSSessionList::Has(const std::string& aID) {
    std::lock_guard guard(FLock);
    return FindLocked(aID) != FSessions.end();
}

bool TqvtWSSessionList::GetCredentials(const std::string& aID, std::string& aUser,
                                       std::string& aPassword) {
    std::lock_guard guard(FLock);
    const auto found = FindLocked(aID);
    // On failure both output strings stay as the caller passed them, so only the result tells
    // whether they were filled.
    if (found == FSessions.end()) return false;
    SplitSessionValue(found->Line, aID.size(), aUser, aPassword);
    return true;
}

void TqvtWSSessionList::Delete(const std::string& aID) {
    std::lock_guard guard(FLock);
    const auto found = FindLocked(aID);
    if (found != FSessions.end()) FSessions.erase(found);
}

bool TqvtWSSessionList::Take(const std::string& aID, std::string& aUser, std::string& aPassword) {
    std::lock_guard guard(FLock);
    const auto found = FindLocked(aID);
    if (found == FSessions.end()) return false;
    // The credentials are copied out before the erase, which destroys the line and invalidates the
    // iterator. Calling GetCredentials and then Delete would release the lock in between and let
    // two connections use the same identifier.
    SplitSessionValue(found->Line, aID.size(), aUser, aPassword);
    FSessions.erase(found);
    return true;
}

namespace detail {

// --- authentication -------------------------------------------------------------

bool AuthUsersAccept(const std::vector<std::string>& aUsers, const std::string& aUser,
                     const std::string& aPassword) {
    // Splits at the first "=", so "ann=a=b" stands for user "ann" with password "a=b". Both parts
    // must match in full and in case, and a line without "=" matches nobody.
    return std::any_of(aUsers.begin(), aUsers.end(), [&](const std::string& line) {
        const std::size_t equals = line.find('=');
        return equals != std::string::npos && line.compare(0, equals, aUser) == 0 &&
               line.compare(equals + 1, std::string::npos, aPassword) == 0;
    });
}

void CheckServerCredentials(const std::vector<std::string>& aUsers,
                            TqvtWSConnectionServer_Shared* aConnection, const std::string& aUser,
                            const std::string& aPassword, bool& aAuthenticated,
                            const std::function<void(bool&)>& aApplication,
                            TqvtWSSessionList& aSessions) {
    // The list can only raise the flag, never clear it; a value already true on entry stays true
    // until the application changes it.
    if (AuthUsersAccept(aUsers, aUser, aPassword)) aAuthenticated = true;
    if (aApplication) aApplication(aAuthenticated);
    // Tested after the application has spoken, so a login it refuses leaves no identifier behind,
    // and one it accepts on its own does. The stored user and password are what
    // AuthenticateSession later hands to the connection that presents the identifier.
    if (aAuthenticated && aConnection != nullptr &&
        aConnection->Authentication().AuthType() == authSession) {
        aSessions.Add(aConnection->Authentication().SessionID(), aUser, aPassword);
    }
}

bool BearerTokenValid(const TqvtWSAuthenticationServer_Options& aOptions,
                      TqvtWSConnection_Base_Indy& aConnection) {
    // The first operand guards the second: without an OAuth 2 server in the options there is
    // nothing to call, and the result is false.
    return aOptions.OAuth.OAuth2 &&
           aOptions.OAuth.OAuth2->IsOAuth2TokenValid(&aConnection, aConnection.HeadersRequest());
}

bool AuthenticateSession(TqvtWSConnectionServer_Shared& aConnection,
                         const std::vector<std::string>& aPathItems, TqvtWSSessionList& aSessions,
                         bool aTakeCredentials) {
    // Item 4 exists only from five items on, so a shorter path is refused before it is indexed,
    // and so is an empty identifier.
    if (aPathItems.size() <= 4 || aPathItems[4].empty()) return false;
    const std::string& id = aPathItems[4];
    std::string user;
    std::string password;
    // Take uses the identifier up whether or not the caller wants the credentials. With
    // aTakeCredentials false they are dropped here and the record receives the identifier alone.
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
                            TqvtWSConnectionServer_Shared& aServerPart,
                            const TqvtWSAuthenticationServer_Options& aOptions,
                            TqvtWSSessionList& aSessions, const TAuthChain& aChain) {
    TqvtWSConnectionAuthentication& record = aServerPart.Authentication();
    const std::vector<std::string>& lines = aConnection.HeadersRequest();
    // Three states are needed: unset means that no branch applied and the next one is tried, while
    // false is a refusal that ends the chain. A plain bool would let a request with wrong Basic
    // credentials go on to the later branches.
    std::optional<bool> decided;
    for (const TAuthBranch branch : aChain.Order) {
        switch (branch) {
            case TAuthBranch::Bearer:
                // Only success is stored. A missing or rejected token leaves the decision open, so
                // the remaining branches still get their turn.
                if (BearerTokenValid(aOptions, aConnection)) {
                    record.SetAuthType(authOAuth2);
                    decided = true;
                }
                break;
            case TAuthBranch::Basic:
                if (aOptions.Basic.Enabled && HasBasicAuthorization(lines)) {
                    // Credentials that cannot be obtained from the header are passed on as empty
                    // text, so AuthenticateBasic still decides and the chain does not move on.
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
                // Without a judge this yields false, not unset, so the request is refused and
                // Application is not asked. Branches placed after this one in Order are reached
                // only by requests without an Authorization header.
                if (HasAuthorizationHeader(lines)) decided = aChain.Other && aChain.Other();
                break;
        }
        // The breaks inside the switch leave only the switch; this one ends the walk once a branch
        // has decided.
        if (decided) break;
    }
    if (!decided && aChain.Application) decided = aChain.Application(record.Authenticated());
    const bool authenticated = decided.value_or(false);
    // Written on every run, also when nothing decided, so a true value left in the record from
    // before does not outlast a request that no branch and no application accepted.
    record.SetAuthenticated(authenticated);
    return authenticated;
}

// --- built-in files -------------------------------------------------------------------

TBuiltInFileAnswer ServeBuiltInFile(TqvtWSConnection_Base_Indy& aConnection,
                                    const std::string& aRequestLine, bool aNotFoundReply,
                                    std::int32_t aStreamIdentifier,
                                    const TqvtWSOptionsServer& aOptions,
                                    const TqvtWSFallBack_Options& aFallBack,
                                    const TBuiltInFileStyle& aStyle) {
    // The same query-free line serves both the classification and the name lookup below, so a
    // query can change neither.
    const std::string requestLine = RequestLineWithoutQuery(aRequestLine);
    const TBuiltInFileKind kind = ClassifyBuiltInFile(requestLine);
    if (kind == TBuiltInFileKind::None) return TBuiltInFileAnswer::None;
    if (kind == TBuiltInFileKind::Script && !aOptions.JavascriptFiles) {
        return TBuiltInFileAnswer::None;
    }
    if ((kind == TBuiltInFileKind::Page || kind == TBuiltInFileKind::StyleSheet) &&
        !aOptions.HTMLFiles) {
        return TBuiltInFileAnswer::None;
    }
    // Set only after the kind has passed its option switch; a request for a switched-off kind
    // returns above with the transport untouched. A transport chosen earlier is kept.
    if (aConnection.Transport() == trpUndefined) aConnection.SetTransport(trpHTTP);
    // Shared by the three ways of finding nothing. Without aNotFoundReply it writes nothing and
    // returns None, the same answer as for a request that matched no mask, so the caller can still
    // deal with it.
    const auto notFound = [&] {
        if (!aNotFoundReply) return TBuiltInFileAnswer::None;
        aConnection.WriteHTTPStatus(404, "Not Found");
        return TBuiltInFileAnswer::NotFound;
    };
    if (kind == TBuiltInFileKind::Favicon) return notFound();
    // The module is a resource of raw bytes and bypasses the served-file registry, so no
    // placeholders are substituted and neither option switch above applies to it. It is reported
    // as Handled, not Written.
    if (kind == TBuiltInFileKind::FlashModule) {
        std::string module;
        if (!LoadResourceToStream(FlashModuleResource, module)) return notFound();
        aConnection.WriteHTTPResponse(
            std::span(reinterpret_cast<const std::byte*>(module.data()), module.size()),
            "application/x-shockwave-flash", aStreamIdentifier);
        return TBuiltInFileAnswer::Handled;
    }

    std::string name = GetRequestResource(SplitHeadLines(requestLine));
    std::string_view contentType = BuiltInFileContentType(kind);
    if (kind == TBuiltInFileKind::Script) {
        // The fallback switches go into the list of script names here, before the count below, so
        // the limit applies to the final list and not just to what the request named.
        name = ScriptFileNames(name, aFallBack.Flash.Enabled, aFallBack.ServerSentEvents.Enabled);
        contentType = aStyle.ScriptType;
    } else if (kind == TBuiltInFileKind::Page) {
        contentType = aStyle.PageType;
    }
    // Must stay ahead of FinishedServedFile, so that an overlong list costs no building. This 400
    // goes out regardless of aNotFoundReply.
    if (ServedFileNameCount(name) > MaxServedFileNames) {
        aConnection.WriteHTTPStatus(400, "Bad Request");
        return TBuiltInFileAnswer::Refused;
    }
    // The local address and port of this very connection fill the placeholders, so the text can
    // differ between connections. A null result means an unknown name; otherwise the shared
    // pointer keeps the text alive while it is written.
    const std::shared_ptr<const std::string> reply = FinishedServedFile(
        name, aConnection.LocalIP(), aConnection.LocalPort(), aStyle.IPv6, aStyle.TLS);
    if (!reply) return notFound();
    aConnection.WriteHTTPResponseText(*reply, std::string(contentType), aStreamIdentifier);
    return TBuiltInFileAnswer::Written;
}

std::string UnansweredRequestText(TBuiltInFileAnswer aAnswer, std::string_view aRequestLine) {
    // A request line may be as long as a request head: the report names
    // its start.
    constexpr std::size_t Shown = 200;
    // A line of 250 characters comes out as its first 200 plus "...", while one of exactly 200 is
    // shown whole without dots. Shorter lines are no special case, since substr stops at the end.
    std::string line(aRequestLine.substr(0, Shown));
    if (aRequestLine.size() > Shown) line += "...";
    const char* format =
        aAnswer == TBuiltInFileAnswer::Refused ? MsgRequestTooManyFiles : MsgRequestNotFound;
    return FormatText(format, line.c_str());
}

// --- browser fallbacks ----------------------------------------------------------------

void AcceptEventStream(TqvtWSComponent_Server& aServer,
                       const std::shared_ptr<TqvtWSConnection_Base_Indy>& aConnection,
                       std::int32_t aRetry) {
    // Kept outside the try block: if the connect event itself throws, the connection is not
    // enabled here and the exception goes straight to the caller.
    aServer.DoNotifyConnect(aConnection);
    // The browser learns its own GUID from the stream, to post its
    // messages back to "/qvt/xhr/" + GUID.
    const std::string guid = aConnection->Guid();
    // Enabling waits until these lines are out. SendBroadcast passes over connections that are not
    // enabled, so no broadcast can get in ahead of the retry time and the GUID.
    try {
        aConnection->WriteSSEText(EventStreamRetryText(aRetry));
        aConnection->WriteSSEText(guid);
        aConnection->WriteSSEText(guid);
    } catch (...) {
        // Announced by its connect event, so it must leave through a
        // disconnect event (and the connection registry) too.
        aConnection->SetEnabled(true);
        throw;
    }
    aConnection->SetEnabled(true);
}

void DeliverXHRPost(TqvtWSConnection_Base_Indy& aPoster,
                    const std::shared_ptr<TqvtWSConnection>& aTarget, bool aHasLength,
                    const std::string& aBody) {
    // Only a live connection takes messages; one that has not completed its
    // opening (or is leaving) would raise an event nobody was told about.
    if (!aTarget || !aTarget->Enabled() || aTarget->Disconnected()) return;
    if (!aHasLength) throw TqvtWSException(MsgBadContentLength);
    if (aBody.empty()) return;
    // The event runs to its end before the poster gets its 200. On a wired target it leads into
    // DeliverMessage, which reports a handler's standard exception as a connection error, so the
    // poster is still answered then.
    if (aTarget->OnMessage) aTarget->OnMessage(aTarget.get(), aBody);
    aPoster.WriteHTTPResponseText(std::string(), "text/html", 0);
}

void AnswerProtocolPost(TqvtWSComponent& aServer,
                        const std::shared_ptr<TqvtWSConnection_Base_Indy>& aConnection,
                        const std::string& aPostPath, bool aHasLength, const std::string& aBody) {
    const TProtocolPostPath path = SplitProtocolPostPath(aPostPath);
    if (path.Protocol.empty()) return;
    const std::shared_ptr<TqvtWSConnection> connection = aConnection;
    aServer.ForEachProtocolObject([&](TqvtWSProtocol& object) {
        // Matching objects that are not servers are skipped before the length is checked, so they
        // cannot cause the exception. As aHasLength is the same for all objects, a missing length
        // is raised at the first matching server, before any DoHTTPRequest has run.
        if (!aServer.IsProtocolMatch(path.Protocol, object)) return;
        auto* server = dynamic_cast<TqvtWSProtocol_Server*>(&object);
        if (server == nullptr) return;
        // The body is read as for an XHR post: its length must be stated.
        if (!aHasLength) throw TqvtWSException(MsgBadContentLength);
        std::string response;
        server->DoHTTPRequest(connection, path.Document, aBody, response);
        aConnection->WriteHTTPResponseText(response, "text/html", 0);
    });
}

// --- connections -----------------------------------------------------------------------

void DeliverMessage(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                    const std::string& aText) {
    // Holds the connection for the whole call, so that it survives a handler that drops the last
    // other reference, and the catch block can still name it.
    const auto shared = aConnection.SharedFromThis();
    try {
        // Read back in this thread as stored here, even when another thread
        // delivers to the same connection meanwhile.
        const TMessageDelivery delivering(aConnection, aText);
        // The delivery object must stay in scope across this call, as it is what the handlers read
        // the text from. If the call throws, it is destroyed before the catch block runs.
        aServer.DoNotifyMessage(shared);
    } catch (const std::exception& e) {
        aServer.NotifyConnectionError(shared, e.what());
    }
}

void DeliverBinary(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                   const std::string& aData) {
    const auto shared = aConnection.SharedFromThis();
    try {
        // The engine hands the connection's own buffer; a copy only for another.
        if (&aConnection.MsgBinaryReceived() != &aData) aConnection.MsgBinaryReceived() = aData;
        // Handlers find the data in the connection's MsgBinaryReceived, so it has to be filled
        // before this call.
        aServer.DoNotifyBinary(shared);
    } catch (const std::exception& e) {
        aServer.NotifyConnectionError(shared, e.what());
    }
}

void DeliverFragment(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection,
                     const std::string& aData, TOpcode aOpCode, bool aContinuation) {
    const auto shared = aConnection.SharedFromThis();
    try {
        // Nothing is stored on the connection for a fragment; data, opcode and continuation flag
        // travel as arguments only.
        aServer.DoNotifyFragmented(shared, aData, aOpCode, aContinuation);
    } catch (const std::exception& e) {
        aServer.NotifyConnectionError(shared, e.what());
    }
}

void ConnectionUpdated(TqvtWSComponent_Server& aServer, TqvtWSConnection_Base_Indy& aConnection,
                       std::int32_t aType) {
    if (aType != 1) return;
    const TqvtWSSpecifications& specifications = aServer.Specifications();
    // Only spHixie76 is judged by the draft switch; every other specification value depends on the
    // RFC6455 switch.
    const bool allowed = aConnection.Specification() == spHixie76 ? specifications.Drafts.Hixie76
                                                                  : specifications.RFC6455;
    if (!allowed) {
        // Never announced, so it leaves without a disconnect event either.
        aConnection.SetEnabled(false);
        aConnection.DisconnectPeer();
        return;
    }
    if (aConnection.Enabled()) aServer.DoNotifyConnect(aConnection.SharedFromThis());
}

std::shared_ptr<const TqvtWSExtensions> SharedExtensionSettings(TqvtWSComponent_Server& aServer) {
    return aServer.ExtensionSettingsShared().Of(aServer.Extensions());
}

// The lambda fills the set that the connections then share. The handlers keep a plain pointer to
// the server, so the server must outlive every connection that can still call them.
const TServerConnectionHandlers& SharedConnectionHandlers(TqvtWSComponent_Server& aServer) {
    return aServer.ConnectionHandlers().Get([&aServer](TServerConnectionHandlers& handlers) {
        // The handlers take the connection from their argument: capturing it
        // would make it own itself.
        TqvtWSComponent_Server* server = &aServer;
        handlers.OnMessage = [server](TqvtWSConnection* c, const std::string& text) {
            DeliverMessage(*server, *c, text);
        };
        handlers.OnBinary = [server](TqvtWSConnection* c, const std::string& data) {
            DeliverBinary(*server, *c, data);
        };
        handlers.OnFragmented = [server](TqvtWSConnection* c, const std::string& data,
                                         TOpcode opCode, bool continuation) {
            DeliverFragment(*server, *c, data, opCode, continuation);
        };
        handlers.OnUpdate = [server](TqvtWSConnection* c, std::int32_t aType) {
            // Bound only on connections of the engine.
            ConnectionUpdated(*server, static_cast<TqvtWSConnection_Base_Indy&>(*c), aType);
        };
        handlers.OnHandshake = [server](TqvtWSConnection* c, std::vector<std::string>& headers) {
            // Asked again at call time, because the server's handler may have been removed since
            // BindHandshake bound this one.
            if (server->OnHandshake) server->OnHandshake(c, headers);
        };
        handlers.OnSubscription = [server](TqvtWSConnection* c, const std::string& channel) {
            // During the server's destruction the channel list is left alone, here and in the
            // unsubscription below.
            if (server->IsDestroying()) return;
            auto item = std::make_shared<TqvtQueueItemChannel>();
            item->SetConnection(c->SharedFromThis());
            item->SetQueue(channel);
            static_cast<void>(server->Channels().AddItem(std::move(item)));
        };
        handlers.OnUnSubscription = [server](TqvtWSConnection* c, const std::string& channel) {
            if (server->IsDestroying()) return;
            // Channel name and GUID together pick the entry, so the connection's other channels
            // and the channel's other subscribers stay listed.
            static_cast<void>(server->Channels().DeleteItem(channel, c->Guid()));
        };
    });
}

void BindChannelList(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection) {
    if (!aServer.Optimizations().Channels.Enabled) return;
    const TServerConnectionHandlers& handlers = SharedConnectionHandlers(aServer);
    aConnection.OnSubscription = handlers.OnSubscription;
    aConnection.OnUnSubscription = handlers.OnUnSubscription;
}

void BindHandshake(TqvtWSComponent_Server& aServer, TqvtWSConnection& aConnection) {
    if (aServer.OnHandshake) {
        aConnection.OnHandshake = SharedConnectionHandlers(aServer).OnHandshake;
    } else {
        // Clearing is deliberate: binding again after the server's handler was removed must also
        // remove it from the connection. A handler set on the server later takes effect only when
        // this function runs again.
        aConnection.OnHandshake = nullptr;
    }
}

void WireServerConnection(TqvtWSComponent_Server& aServer,
                          TqvtWSConnection_Base_Indy& aConnection) {
    // OnHandshake is not among the events bound here; that takes a separate call to BindHandshake.
    const TServerConnectionHandlers& handlers = SharedConnectionHandlers(aServer);
    aConnection.OnMessage = handlers.OnMessage;
    aConnection.OnBinary = handlers.OnBinary;
    aConnection.OnFragmented = handlers.OnFragmented;
    aConnection.OnUpdate = handlers.OnUpdate;
    BindChannelList(aServer, aConnection);
}

bool IsMonitorRequest(const std::vector<std::string>& aLines, const std::string& aSecret,
                      bool aUnderPath) {
    if (aSecret.empty() || aLines.empty()) return false;
    // The request target alone, compared byte for byte: only our own client
    // knows the secret, and nothing else may pass for it.
    const std::string& line = aLines.front();
    // For "GET /abc HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters "/abc"
    // from position 4. Without a second space the rest of the line is the target.
    const std::size_t start = line.find(' ');
    if (start == std::string::npos) return false;
    const std::size_t end = line.find(' ', start + 1);
    std::string_view target =
        std::string_view(line).substr(start + 1, end == std::string::npos ? end : end - start - 1);
    const std::string expected = "/" + aSecret;
    // Keeps only the tail, as long as the expected text. With secret "abc" the target "/ws/abc" is
    // cut to "/abc" and matches, while "/wsabc" is cut to "sabc" and does not, because the slash
    // is part of the comparison.
    if (aUnderPath && target.size() > expected.size()) {
        target = target.substr(target.size() - expected.size());
    }
    // The sizes must be equal first, as CRYPTO_memcmp reads that many bytes from both sides. Its
    // running time does not depend on where the first difference lies, which an ordinary
    // comparison would reveal.
    return target.size() == expected.size() &&
           CRYPTO_memcmp(target.data(), expected.data(), expected.size()) == 0;
}

// --- broadcast ---------------------------------------------------------------------------

TBroadcast MakeBroadcast(TBroadcastKind aKind, std::string_view aMessage,
                         std::span<const std::byte> aStream, std::int32_t aSize,
                         TwsStreaming aStreaming, const std::string& aChannel,
                         const std::string& aProtocol, const std::string& aExclude,
                         const std::string& aInclude) {
    TBroadcast broadcast;
    broadcast.Kind = aKind;
    // Message and Stream are views, so the caller's text and bytes must stay alive until
    // SendBroadcast has returned. The channel, protocol and GUID lists are copied. The three
    // switches keep their defaults for the caller to change afterwards.
    broadcast.Message = aMessage;
    broadcast.Stream = aStream;
    broadcast.Size = aSize;
    broadcast.Streaming = aStreaming;
    broadcast.Channel = aChannel;
    broadcast.Protocol = aProtocol;
    broadcast.Exclude = aExclude;
    broadcast.Include = aInclude;
    return broadcast;
}

void SendBroadcast(TqvtWSComponent_Server& aServer,
                   const std::vector<std::shared_ptr<TqvtWSConnection>>& aTargets,
                   const TBroadcast& aBroadcast,
                   const TqvtWSOnBeforeHeartBeatEvent& aBeforeHeartBeat) {
    const std::vector<std::string> exclude = SplitGuidList(aBroadcast.Exclude);
    const std::vector<std::string> include = SplitGuidList(aBroadcast.Include);
    const bool ping = aBroadcast.Kind == TBroadcastKind::Ping;
    // One copy for every recipient: the writers take a std::string.
    const std::string message(aBroadcast.Message);
    for (const auto& connection : aTargets) {
        if (!connection || !connection->Enabled()) continue;
        // Text and binary skip a connection marked as disconnected. A ping either goes on to it or
        // finishes it here, and finishing happens before the GUID lists are looked at, so an
        // excluded connection is dropped as well.
        if (connection->Disconnected()) {
            if (!ping) continue;
            if (!aBroadcast.PingDisconnected) {
                // On its way out already: finished now rather than pinged.
                try {
                    connection->DoErrorDisconnect();
                } catch (const std::exception& e) {
                    aServer.NotifyConnectionException(connection, e.what(),
                                                      std::current_exception());
                }
                continue;
            }
        }
        try {
            const std::string guid = connection->Guid();
            // Exclusion is tested first, so a GUID named in both lists gets nothing.
            if (!exclude.empty() && ListHolds(exclude, guid)) continue;
            if (!include.empty() && !ListHolds(include, guid)) continue;
            // A ping leaves the loop body here, so protocol, channel and the HTTP/2 switch have no
            // effect on it.
            if (ping) {
                bool handled = false;
                if (aBeforeHeartBeat) aBeforeHeartBeat(&aServer, connection.get(), handled);
                if (auto* server = dynamic_cast<TqvtWSConnectionServer_Shared*>(connection.get())) {
                    // Stored on each round, also when false, so a connection whose heartbeat the
                    // application handled once returns to ordinary pings as soon as it no longer
                    // does.
                    server->SetCustomHeartBeat(handled);
                }
                if (!handled) connection->Ping(message);
                continue;
            }
            if (aBroadcast.SkipHTTP2 && connection->Transport() == trpHTTP2) continue;
            // An empty Protocol is not a wildcard: it reaches only connections that have no
            // subprotocol themselves.
            if (!SameTextCI(connection->Protocol(), aBroadcast.Protocol)) continue;
            if (!aBroadcast.FromChannelList && !connection->Subscribed(aBroadcast.Channel)) {
                continue;
            }
            if (aBroadcast.Kind == TBroadcastKind::Text) {
                connection->WriteData(message, 0, stmNone);
            } else {
                connection->WriteData(aBroadcast.Stream, aBroadcast.Size, aBroadcast.Streaming);
            }
        } catch (const std::exception& e) {
            // The state is read after the failure, so this also covers a connection that went down
            // during the ping itself.
            if (ping && connection->Disconnected()) {
                // Already on its way out (a heartbeat time-out, a close):
                // the failed ping only confirms it, so no second report.
                connection->DoErrorDisconnect();
                continue;
            }
            // The original exception is captured while its handler is still active, so the server
            // receives it along with the text. The loop then goes on with the next target.
            aServer.NotifyConnectionException(connection, e.what(), std::current_exception());
        }
    }
}

}  // namespace detail

}  // namespace qvt
