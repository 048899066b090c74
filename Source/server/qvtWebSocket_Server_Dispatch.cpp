// The first requests that are not WebSocket upgrades: the browser fallbacks
// (Flash policy, event streams with messages posted back by XHR), subprotocol
// POSTs, the built-in web files and the offer to `OnUnknownProtocol`.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "core/qvtWebSocket_ProtocolServer.h"
#include "net/qvtNet_IOHandler.h"
#include "net/qvtNet_TCPServer.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_Server.h"

namespace qvt {

namespace {

using TConnectionServer = std::shared_ptr<TqvtWSConnectionServer>;

// The request's bytes, head and body, leave the input buffer: the body is
// already held by the request reader, and nothing after it is read.
void DropRequest(TqvtIOHandlerSocket& io) {
    io.InputBuffer().Clear();
}

}  // namespace

bool TqvtWSServer::DoOtherRequest(TqvtTCPContext& AContext, const TConnectionServer& aConnection,
                                  const detail::TRequestHeadReader& aRequest) {
    TqvtIOHandlerSocket& io = AContext.IOHandler();
    const std::vector<std::string>& lines = aConnection->HeadersRequest();
    const bool http = aRequest.Kind() == detail::TRequestKind::Http;

    if (http && detail::IsXHRPostRequest(lines)) {
        aConnection->SetTransport(trpHTTP);
        DropRequest(io);
        DoXHRRequest(aConnection, aRequest);
        DoFreeContextData(AContext);
        return false;
    }
    if (aRequest.Kind() == detail::TRequestKind::FlashPolicy ||
        detail::IsFlashPolicyRequest(lines)) {
        aConnection->SetTransport(trpFlash);
        aConnection->HeadersRequest().clear();
        DropRequest(io);
        const TqvtWSFallBack_Flash flash = FallBack().Flash;
        if (flash.Enabled)
            aConnection->WriteLn(detail::FlashPolicyAnswer(flash.Domain, flash.Ports));
        DoFreeContextData(AContext);
        return false;
    }
    if (http && detail::IsEventStreamRequest(lines)) {
        aConnection->SetTransport(trpSSE);
        DropRequest(io);
        const TqvtWSFallBack_SSE events = FallBack().ServerSentEvents;
        if (!events.Enabled) {
            DoFreeContextData(AContext);
            return false;
        }
        // No handshake offers a subprotocol here: the path names it.
        aConnection->SetProtocol(detail::SelectProtocolFromPath(detail::GetGETRequestPath(lines),
                                                                aConnection->ServerProtocols()));
        DoNotifyConnect(aConnection);
        // The browser learns its own GUID from the stream, to post its
        // messages back to "/qvt/xhr/" + GUID.
        const std::string guid = aConnection->Guid();
        try {
            aConnection->WriteSSEText(detail::EventStreamRetryText(events.Retry));
            aConnection->WriteSSEText(guid);
            aConnection->WriteSSEText(guid);
        } catch (...) {
            // Announced by its connect event, so it must leave through a
            // disconnect event (and the connection registry) too.
            aConnection->SetEnabled(true);
            throw;
        }
        aConnection->SetEnabled(true);
        return true;
    }
    if (http && detail::IsProtocolPostRequest(lines)) {
        aConnection->SetTransport(trpHTTP);
        DropRequest(io);
        DoProtocolHTTPRequest(aConnection, aRequest);
        DoFreeContextData(AContext);
        return false;
    }
    if (http && DoServeBuiltInFile(aConnection, detail::GetGETRequestLine(lines), true, 0)) {
        DoFreeContextData(AContext);
        return false;
    }
    if (!DoUnknownProtocol(aConnection)) throw TqvtWSException(MsgRequestNotSupported);
    // The transport stays as it is: a handler that keeps a raw socket sets
    // `trpTCP` itself.
    aConnection->SetEnabled(true);
    if (aConnection->OnUpdate) aConnection->OnUpdate(aConnection.get(), 1);
    aConnection->ReadData(false);
    return true;
}

bool TqvtWSServer::DoServeBuiltInFile(const TConnectionServer& aConnection,
                                      const std::string& aRequestLine, bool aNotFoundReply,
                                      std::int32_t aStreamIdentifier) {
    using detail::TBuiltInFileKind;
    const TBuiltInFileKind kind = detail::ClassifyBuiltInFile(aRequestLine);
    if (kind == TBuiltInFileKind::None) return false;
    const TqvtWSOptionsServer& options = Options();
    if (kind == TBuiltInFileKind::Script && !options.JavascriptFiles) return false;
    if ((kind == TBuiltInFileKind::Page || kind == TBuiltInFileKind::StyleSheet) &&
        !options.HTMLFiles) {
        return false;
    }
    if (aConnection->Transport() == trpUndefined) aConnection->SetTransport(trpHTTP);
    if (kind == TBuiltInFileKind::Favicon) return aNotFoundReply;

    if (kind == TBuiltInFileKind::FlashModule) {
        std::string module;
        if (LoadResourceToStream(detail::FlashModuleResource, module)) {
            aConnection->WriteHTTPResponse(
                std::span(reinterpret_cast<const std::byte*>(module.data()), module.size()),
                "application/x-shockwave-flash", aStreamIdentifier);
        }
        return true;
    }

    std::string name = detail::GetRequestResource(detail::SplitHeadLines(aRequestLine));
    if (kind == TBuiltInFileKind::Script) {
        name = detail::ScriptFileNames(name, FallBack().Flash.Enabled,
                                       FallBack().ServerSentEvents.Enabled);
    }
    const std::string content = TqvtWSHTTPResponse().GetResponseMessage(name);
    if (!content.empty()) {
        aConnection->WriteHTTPResponseText(
            detail::ReplaceServedFilePlaceholders(
                content, aConnection->LocalIP(), aConnection->LocalPort(),
                aConnection->IPVersion() == TqvtIPVersion::IPv6, aConnection->ServerSSL()),
            detail::BuiltInFileContentType(kind), aStreamIdentifier);
    } else if (aNotFoundReply) {
        aConnection->WriteHTTPStatus(404, "Not Found");
    } else {
        return false;
    }
    // The answer carries no length: closing the socket ends its body.
    if (aConnection->Transport() == trpHTTP) aConnection->DisconnectPeer();
    return true;
}

void TqvtWSServer::DoXHRRequest(const TConnectionServer& aConnection,
                                const detail::TRequestHeadReader& aRequest) {
    const std::string path = detail::GetPOSTRequestPath(aConnection->HeadersRequest());
    const std::string guid = path.substr(std::min(path.size(), detail::XHRPathPrefix.size()));
    if (guid.empty()) return;
    const TConnectionServer target = GetConnectionByGuid(guid);
    // Only a live connection takes messages; one that has not completed its
    // opening (or is leaving) would raise an event nobody was told about.
    if (!target || !target->Enabled() || target->Disconnected()) return;
    // The request reader has checked the length (plain digits, within the
    // body limit) and holds exactly that many body bytes: a hostile length
    // never makes this wait or allocate.
    if (aRequest.Find("Content-Length") == nullptr) throw TqvtWSException(MsgBadContentLength);
    const std::string& body = aRequest.Body();
    if (body.empty()) return;
    if (target->OnMessage) target->OnMessage(target.get(), body);
    aConnection->WriteHTTPResponseText(std::string(), "text/html", 0);
}

void TqvtWSServer::DoProtocolHTTPRequest(const TConnectionServer& aConnection,
                                         const detail::TRequestHeadReader& aRequest) {
    const detail::TProtocolPostPath path =
        detail::SplitProtocolPostPath(detail::GetPOSTRequestPath(aConnection->HeadersRequest()));
    if (path.Protocol.empty()) return;
    const std::shared_ptr<TqvtWSConnection> connection = aConnection;
    ForEachProtocolObject([&](TqvtWSProtocol& object) {
        if (!IsProtocolMatch(path.Protocol, object)) return;
        auto* server = dynamic_cast<TqvtWSProtocol_Server*>(&object);
        if (server == nullptr) return;
        // The body is read as for an XHR post: its length must be stated.
        if (aRequest.Find("Content-Length") == nullptr) throw TqvtWSException(MsgBadContentLength);
        std::string response;
        server->DoHTTPRequest(connection, path.Document, aRequest.Body(), response);
        aConnection->WriteHTTPResponseText(response, "text/html", 0);
    });
}

}  // namespace qvt
