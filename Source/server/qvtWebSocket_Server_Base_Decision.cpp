// The server base's request decision: what one request is, answered here
// where the server answers it, and the HTTP status the transport acts on.
// The authentication chain and the built-in files are the TCP server's
// shared helpers, run in this base's order and with its content types.
#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_AuthRequest.h"
#include "core/codec/qvtWebSocket_RequestBody.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "server/qvtWebSocket_Server_AuthenticationChain.h"
#include "server/qvtWebSocket_Server_Base.h"
#include "server/qvtWebSocket_Server_BuiltInFiles.h"
#include "server/qvtWebSocket_Server_FallBacks.h"
#include "server/qvtWebSocket_Server_MonitorRequest.h"

namespace qvt {

namespace {

constexpr std::int32_t StatusSwitching = 101;
constexpr std::int32_t StatusOK = 200;
constexpr std::int32_t StatusNotFound = 404;

}  // namespace

// The first test that matches settles the request, so their order is part of the behaviour:
// specific requests are tested before the general HTTP one.
std::int32_t TqvtWSServer_Base::DecideRequest(const TConnectionServer& aConnection) {
    const TqvtWSQueueServer_Options& queues = QueueOptions();
    // Queued messages go out before the request is judged. QueuesInUse covers a connection that
    // still uses its queues although the server's levels are now all qmNone.
    if (queues.Text.Level != qmNone || queues.Binary.Level != qmNone ||
        queues.Ping.Level != qmNone || aConnection->QueuesInUse()) {
        FlushConnectionQueues(aConnection);
    }
    std::vector<std::string>& lines = aConnection->HeadersRequest();
    // The three flags are read under one lock, so they belong to the same settings even if
    // SetAuthentication runs at this moment.
    const auto [authenticationOn, sessionOn, allowNonAuth] = ReadLiveOptions([this] {
        return std::tuple(FAuthentication.Enabled, FAuthentication.Session.Enabled,
                          FAuthentication.AllowNonAuth);
    });

    if (detail::IsWebSocketUpgradeRequest(lines)) {
        // Has to precede the authentication test: the server's own monitor identifies itself by
        // the secret in the path, and being internal exempts it from the chain.
        if (WatchDog().Enabled && WatchDog().Monitor.Enabled &&
            detail::IsMonitorRequest(lines, WatchDogMonitorSecret(), true)) {
            aConnection->SetIsInternal(true);
        }
        // The chain runs before allowNonAuth is looked at, so its result is recorded even where
        // anonymous clients are admitted. A refusal needs every condition: a failed chain with
        // close code 1000 gives 404, while with 4001 the upgrade goes on with 101.
        if (authenticationOn && !aConnection->IsInternal() &&
            !DoAuthenticationChain(*aConnection) && !allowNonAuth &&
            aConnection->AuthenticationCloseCode() == 1000) {
            // lines refers to the connection's own HeadersRequest, so this empties the stored
            // request too.
            lines.clear();
            return StatusNotFound;
        }
        return StatusSwitching;
    }
    if (detail::IsAuthRequestSessionRequest(lines)) {
        if (authenticationOn && sessionOn) {
            aConnection->AnswerSessionRequest(detail::GETPathItems(lines));
        }
        return StatusOK;
    }
    if (detail::IsXHRPostRequest(lines)) {
        aConnection->SetTransport(trpHTTP);
        DoXHRRequest(aConnection);
        return StatusOK;
    }
    if (detail::IsProtocolPostRequest(lines)) {
        aConnection->SetTransport(trpHTTP);
        DoProtocolHTTPRequest(aConnection);
        return StatusOK;
    }
    if (detail::IsFlashPolicyRequest(lines)) {
        aConnection->SetTransport(trpFlash);
        // The settings are copied under the lock and used after it, so the write below does not
        // hold up a thread that calls SetFallBack.
        const TqvtWSFallBack_Flash flash = ReadLiveOptions([this] { return FFallBack.Flash; });
        if (!flash.Enabled) return StatusNotFound;
        aConnection->WriteBytes(detail::FlashPolicyAnswer(flash.Domain, flash.Ports));
        return StatusOK;
    }
    if (detail::IsEventStreamRequest(lines)) {
        aConnection->SetTransport(trpSSE);
        const TqvtWSFallBack_SSE events =
            ReadLiveOptions([this] { return FFallBack.ServerSentEvents; });
        if (!events.Enabled) return StatusNotFound;
        // The subprotocol is selected before the stream is accepted and announced.
        aConnection->DoSelectProtocol();
        detail::AcceptEventStream(*this, aConnection, events.Retry);
        return StatusOK;
    }
    // With the not-found reply requested, the helper may answer 404 itself. The 200 returned then
    // tells the transport that the reply is done, not what the client received.
    if (DoServeBuiltInFile(aConnection, detail::GetGETRequestLine(lines), true, 0)) {
        return StatusOK;
    }
    // Placed after the posts, the event stream and the files, which are HTTP requests as well and
    // would otherwise end here as 404.
    if (detail::IsHTTP1Request(lines)) {
        aConnection->SetTransport(trpHTTP);
        return StatusNotFound;
    }
    // Only input that is not HTTP/1 gets this far; if it is not accepted, the final 404 applies.
    if (DoUnknownProtocol(aConnection)) {
        // Announced like any accepted raw connection, so that its end is too.
        aConnection->SetEnabled(true);
        if (aConnection->OnUpdate) aConnection->OnUpdate(aConnection.get(), 1);
        return StatusSwitching;
    }
    return StatusNotFound;
}

bool TqvtWSServer_Base::DoAuthenticationChain(TqvtWSConnectionServer_Base& aConnection) {
    static constexpr detail::TAuthBranch Order[] = {
        detail::TAuthBranch::Bearer, detail::TAuthBranch::URL, detail::TAuthBranch::Session,
        detail::TAuthBranch::Basic};
    detail::TAuthChain chain;
    chain.Order = Order;
    // The session's stored credentials stay with the session request.
    chain.SessionTakesCredentials = false;
    if (OnAuthentication) {
        // The handler receives the chain's result so far in authenticated and may overturn it
        // either way; user and password are empty in this call. Without a handler, Application
        // stays unset.
        chain.Application = [&](bool authenticated) {
            OnAuthentication(&aConnection, std::string(), std::string(), authenticated);
            return authenticated;
        };
    }
    // Passes a copy of the options. FLiveOptionsLock is not recursive, so holding it while the
    // application's handler runs would deadlock a handler that calls SetAuthentication.
    return detail::RunAuthenticationChain(aConnection, aConnection,
                                          ReadLiveOptions([this] { return FAuthentication; }),
                                          FSessionIDList, chain);
}

void TqvtWSServer_Base::OnServerAuthenticationEvent(TqvtWSConnectionServer_Base* aConnection,
                                                    const std::string& aUser,
                                                    const std::string& aPassword,
                                                    bool& aAuthenticated) {
    // The user list is copied under the lock for the same reason, as the callback may enter
    // application code. Unlike the chain's call, this one hands over the real user and password.
    detail::CheckServerCredentials(
        ReadLiveOptions([this] { return FAuthentication.AuthUsers; }), aConnection, aUser,
        aPassword, aAuthenticated,
        [&](bool& authenticated) {
            if (OnAuthentication) OnAuthentication(aConnection, aUser, aPassword, authenticated);
        },
        FSessionIDList);
}

void TqvtWSServer_Base::DoXHRRequest(const TConnectionServer& aConnection) {
    const std::string path = detail::GetPOSTRequestPath(aConnection->HeadersRequest());
    // Cuts the prefix off: "/qvt/xhr/ABC" leaves "ABC". The minimum keeps the offset within the
    // path, because substr throws when the offset lies past the end; a shorter path gives an empty
    // GUID.
    const std::string guid = path.substr(std::min(path.size(), detail::XHRPathPrefix.size()));
    // Nothing is delivered without a GUID, though DecideRequest still returns 200.
    if (guid.empty()) return;
    const detail::TRequestBody body = detail::RequestLinesBody(aConnection->HeadersRequest());
    // Two connections take part: the one that carried the post and the one its GUID names, which
    // is null when no such connection is found.
    detail::DeliverXHRPost(*aConnection, GetConnectionByGuid(guid), body.HasLength, body.Text);
}

void TqvtWSServer_Base::DoProtocolHTTPRequest(const TConnectionServer& aConnection) {
    const detail::TRequestBody body = detail::RequestLinesBody(aConnection->HeadersRequest());
    // Unlike an XHR post, this is handled for the connection it arrived on, with no look-up by
    // GUID.
    detail::AnswerProtocolPost(*this, aConnection,
                               detail::GetPOSTRequestPath(aConnection->HeadersRequest()),
                               body.HasLength, body.Text);
}

bool TqvtWSServer_Base::DoServeBuiltInFile(const TConnectionServer& aConnection,
                                           const std::string& aRequestLine, bool aNotFoundReply,
                                           std::int32_t aStreamIdentifier) {
    detail::TBuiltInFileStyle style;
    style.ScriptType = "text/javascript";
    style.PageType = "text/html; charset=utf-8";
    style.IPv6 = aConnection->LocalIP().find(':') != std::string::npos;
    const std::string url = aConnection->URL();
    style.TLS = url.size() >= 5 && SameTextCI(std::string_view(url).substr(0, 5), "HTTPS");
    const detail::TBuiltInFileAnswer answer =
        detail::ServeBuiltInFile(*aConnection, aRequestLine, aNotFoundReply, aStreamIdentifier,
                                 Options(), ReadLiveOptions([this] { return FFallBack; }), style);
    // One request per connection: it closes once its answer is out.
    if (detail::BuiltInFileAnswered(answer)) aConnection->DisconnectPeer();
    // True means the reply is out and the connection dropped, so the caller must stop there; false
    // leaves the connection open for the remaining tests.
    return detail::BuiltInFileAnswered(answer);
}

}  // namespace qvt
