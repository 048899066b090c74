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
#include "server/qvtWebSocket_Server_BuiltInFiles.h"
#include "server/qvtWebSocket_Server_FallBacks.h"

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
    // Offered to `OnUnknownProtocol` with every byte received kept for it.
    const auto keepUnknown = [&] {
        if (!DoUnknownProtocol(aConnection)) {
            // An HTTP/1 request that nothing here answers gets the status an
            // HTTP/2 stream gets for it; bytes of another protocol have no
            // status to get.
            if (aRequest.Status() != detail::TRequestHeadStatus::Complete ||
                aRequest.Kind() != detail::TRequestKind::Http ||
                !detail::IsHTTP1Request(aConnection->HeadersRequest())) {
                throw TqvtWSException(MsgRequestNotSupported);
            }
            if (aConnection->Transport() == trpUndefined) aConnection->SetTransport(trpHTTP);
            aConnection->WriteHTTPStatus(404, "Not Found");
            const std::vector<std::string>& lines = aConnection->HeadersRequest();
            ReportUnansweredRequest(
                aConnection,
                detail::UnansweredRequestText(detail::TBuiltInFileAnswer::None, lines.front()));
            DoFreeContextData(AContext);
            return false;
        }
        // The transport stays as it is: a handler that keeps a raw socket sets
        // `trpTCP` itself.
        aConnection->SetEnabled(true);
        if (aConnection->OnUpdate) aConnection->OnUpdate(aConnection.get(), 1);
        aConnection->ReadData(false);
        return true;
    };
    // First bytes that cannot begin a request line (a raw TCP peer) are no
    // request of any kind below.
    if (aRequest.Status() != detail::TRequestHeadStatus::Complete) return keepUnknown();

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
        const TqvtWSFallBack_Flash flash = ReadLiveOptions([this] { return FallBack().Flash; });
        if (flash.Enabled)
            aConnection->WriteLn(detail::FlashPolicyAnswer(flash.Domain, flash.Ports));
        DoFreeContextData(AContext);
        return false;
    }
    if (http && detail::IsEventStreamRequest(lines)) {
        aConnection->SetTransport(trpSSE);
        DropRequest(io);
        const TqvtWSFallBack_SSE events =
            ReadLiveOptions([this] { return FallBack().ServerSentEvents; });
        if (!events.Enabled) {
            DoFreeContextData(AContext);
            return false;
        }
        // No handshake offers a subprotocol here: the path names it.
        aConnection->DoSelectProtocol();
        detail::AcceptEventStream(*this, aConnection, events.Retry);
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
    return keepUnknown();
}

bool TqvtWSServer::DoServeBuiltInFile(const TConnectionServer& aConnection,
                                      const std::string& aRequestLine, bool aNotFoundReply,
                                      std::int32_t aStreamIdentifier) {
    detail::TBuiltInFileStyle style;
    style.ScriptType = detail::BuiltInFileContentType(detail::TBuiltInFileKind::Script);
    style.PageType = detail::BuiltInFileContentType(detail::TBuiltInFileKind::Page);
    style.IPv6 = aConnection->IPVersion() == TqvtIPVersion::IPv6;
    style.TLS = aConnection->ServerSSL();
    const detail::TBuiltInFileAnswer answer =
        detail::ServeBuiltInFile(*aConnection, aRequestLine, aNotFoundReply, aStreamIdentifier,
                                 Options(), ReadLiveOptions([this] { return FallBack(); }), style);
    if (answer == detail::TBuiltInFileAnswer::NotFound ||
        answer == detail::TBuiltInFileAnswer::Refused) {
        ReportUnansweredRequest(aConnection, detail::UnansweredRequestText(answer, aRequestLine));
    }
    // One request per HTTP/1 connection: it closes once its answer is out.
    if (detail::BuiltInFileAnswered(answer) && aConnection->Transport() == trpHTTP) {
        aConnection->DisconnectPeer();
    }
    return detail::BuiltInFileAnswered(answer);
}

void TqvtWSServer::ReportUnansweredRequest(const TConnectionServer& aConnection,
                                           const std::string& aText) {
    if (aConnection->Transport() != trpHTTP2) {
        NotifyConnectionError(aConnection, aText);
        return;
    }
    // One stream was refused: the connection goes on serving the others.
    if (!OnError || IsDestroying()) return;
    aConnection->SetMsgError(aText);
    DoNotifyError(aConnection);
}

void TqvtWSServer::DoXHRRequest(const TConnectionServer& aConnection,
                                const detail::TRequestHeadReader& aRequest) {
    const std::string path = detail::GetPOSTRequestPath(aConnection->HeadersRequest());
    const std::string guid = path.substr(std::min(path.size(), detail::XHRPathPrefix.size()));
    if (guid.empty()) return;
    // The request reader has checked the length (plain digits, within the
    // body limit) and holds exactly that many body bytes: a hostile length
    // never makes this wait or allocate.
    detail::DeliverXHRPost(*aConnection, GetConnectionByGuid(guid),
                           aRequest.Find("Content-Length") != nullptr, aRequest.Body());
}

void TqvtWSServer::DoProtocolHTTPRequest(const TConnectionServer& aConnection,
                                         const detail::TRequestHeadReader& aRequest) {
    detail::AnswerProtocolPost(*this, aConnection,
                               detail::GetPOSTRequestPath(aConnection->HeadersRequest()),
                               aRequest.Find("Content-Length") != nullptr, aRequest.Body());
}

}  // namespace qvt
