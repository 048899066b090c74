// HTTP/2 on a server connection whose TLS handshake chose "h2": the server's
// entry (our SETTINGS, connect and disconnect events as the options say),
// the connection's read step, replies, pings and GOAWAY on the transport
// `trpHTTP2`, and the mapping of each request to the built-in files, with
// the page's scripts pushed when both sides allow it.
#include "server/qvtWebSocket_Server_HTTP2.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "iocp/qvtIndy_IOHandler_IOCP_OpenSSL.h"
#include "net/qvtNet_IOHandler.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_HTTPResponse_Replies.h"
#include "server/qvtWebSocket_Server.h"
#include "server/qvtWebSocket_Server_BuiltInFiles.h"
#include "server/qvtWebSocket_Server_Handshake.h"
#include "tls/qvtIdSSLOpenSSL.h"

namespace qvt {

namespace detail {

bool SelectedHTTP2(TqvtIOHandlerSocket& aIO) {
    if (const auto* iocp = dynamic_cast<TqvtIndy_IOHandler_IOCP_OpenSSL*>(&aIO)) {
        return !iocp->PassThrough() && iocp->GetALPNProtocol() == "h2";
    }
    const auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(&aIO);
    return tls != nullptr && !tls->PassThrough() && tls->GetALPNProtocol() == "h2";
}

std::string HTTP2HeaderValue(const std::vector<std::string>& aHeaders, std::string_view aName) {
    for (const std::string& line : aHeaders) {
        if (line.size() > aName.size() && line.compare(0, aName.size(), aName) == 0 &&
            line[aName.size()] == '=') {
            return line.substr(aName.size() + 1);
        }
    }
    return {};
}

std::vector<std::string> PageScriptPaths(std::string_view aPage) {
    constexpr std::string_view Prefix = "src=\"http{%ssl%}://{%host%}:{%port%}/";
    std::vector<std::string> paths;
    for (std::size_t at = aPage.find(Prefix); at != std::string_view::npos;
         at = aPage.find(Prefix, at)) {
        at += Prefix.size();
        const std::size_t end = aPage.find('"', at);
        if (end == std::string_view::npos) break;
        std::string path(1, '/');
        path.append(aPage.substr(at, end - at));
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
            paths.push_back(std::move(path));
        }
    }
    return paths;
}

}  // namespace detail

namespace {

// RFC 7540 §7 has no code for a WebSocket close code; the ones that say
// "all is well" or "going away" end the connection without error.
Th2ErrorCodes GoAwayCode(std::int32_t aCloseCode) {
    switch (aCloseCode) {
        case CloseNormal:
        case 1001:
            return h2erNO_ERROR;
        case 1002:
            return h2erPROTOCOL_ERROR;
        default:
            return h2erINTERNAL_ERROR;
    }
}

}  // namespace

// --- connection ---------------------------------------------------------------------

std::shared_ptr<TqvtWSConnectionServer_HTTP2> TqvtWSConnectionServer::HTTP2() const {
    std::lock_guard guard(FSettingsLock);
    return FHTTP2;
}

void TqvtWSConnectionServer::SetHTTP2Settings(const TqvtHTTP2ServerSettings& value) {
    if (value == TqvtHTTP2ServerSettings{}) {
        FHTTP2Settings.reset();
    } else {
        FHTTP2Settings = std::make_unique<TqvtHTTP2ServerSettings>(value);
    }
}

void TqvtWSConnectionServer::DoHTTP2Start() {
    auto part = std::make_shared<TqvtWSConnectionServer_HTTP2>();
    TqvtHTTP2_ServerSession& session = part->Session;
    TqvtHTTP2_Frame_Settings& ours = session.GetHTTP2FrameWrite().Frame_Settings();
    const TqvtHTTP2ServerSettings settings =
        FHTTP2Settings ? *FHTTP2Settings : TqvtHTTP2ServerSettings{};
    // WebSockets over HTTP/2 are not served here: a peer told otherwise
    // would open them on this connection and never get an answer.
    ours.EnableConnectProtocol = false;
    ours.EnablePush = settings.EnablePush;
    ours.HeaderTableSize = static_cast<std::uint32_t>(settings.HeaderTableSize);
    ours.InitialWindowSize = static_cast<std::uint32_t>(settings.InitialWindowSize);
    ours.MaxConcurrentStreams = static_cast<std::uint32_t>(settings.MaxConcurrentStreams);
    ours.MaxFrameSize = static_cast<std::uint32_t>(settings.MaxFrameSize);
    ours.MaxHeaderListSize = static_cast<std::uint32_t>(settings.MaxHeaderListSize);
    session.GetHTTP2FrameRead().SetMaxConcurrentStreams(ours.MaxConcurrentStreams);
    // The session's writers lock themselves: every frame of this connection
    // goes through here, one batch at a time.
    session.OnWriteBytes = [this](std::string_view aBytes) { WriteBytes(aBytes); };
    session.OnDisconnect = [this] {
        // The GOAWAY is on its way; the peer reads it before the close.
        std::this_thread::yield();
        DoDisconnect(std::string(), CloseNormal);
    };
    TqvtWSConnectionServer_HTTP2* raw = part.get();
    session.SetOnHTTP2Request(
        [this, raw](TqvtHTTP2_ServerSession&, const std::vector<std::string>& aHeaders,
                    std::string_view aBytes, std::uint32_t aRequest, std::uint32_t aPush) {
            if (Disconnected() || MustDisconnect()) return;
            raw->AnsweringStream = aPush > 0 ? aPush : aRequest;
            raw->Answered = false;
            if (OnHTTP2Request) OnHTTP2Request(this, aHeaders, aBytes, aRequest, aPush);
            // A stream left without an answer would hang the peer's request.
            if (!raw->Answered && !raw->Session.Closed()) {
                raw->Session.DoHTTP2WriteStatus(404, raw->AnsweringStream);
            }
            raw->AnsweringStream = 0;
        });
    {
        std::lock_guard guard(FSettingsLock);
        FHTTP2 = part;
    }
    session.DoHTTP2Start();
    SetEnabled(true);
}

void TqvtWSConnectionServer::ReadData(bool aMaskRequired) {
    const auto part = Transport() == trpHTTP2 ? HTTP2() : nullptr;
    if (!part) {
        TqvtWSConnection_Indy::ReadData(aMaskRequired);
        return;
    }
    const auto handler = GetTCPConnection();
    if (!handler) return;
    const auto more = [&] {
        return !Disconnected() && !MustDisconnect() && !part->Session.Closed();
    };
    std::string bytes;
    while (more() && !handler->InputBuffer().IsEmpty()) {
        bytes.clear();
        ReadBytes(bytes, GetInputBufferSize());
        part->Session.DoHTTP2ReadData(bytes);
        // Promised requests are served once the step's own requests are.
        part->Session.DoAfterReadData();
        if (more() && handler->InputBuffer().IsEmpty()) {
            handler->CheckForDataOnSource(ReadTimeOut());
        }
    }
}

bool TqvtWSConnectionServer::DoHTTP2PushPromise(const std::string& aPath,
                                                const std::string& aAuthority,
                                                std::uint32_t aStreamIdentifier) {
    const auto part = HTTP2();
    if (!part) return false;
    // The peer keeps what it was pushed: a path goes once per connection.
    if (part->Pushed.contains(aPath)) return true;
    if (part->Session.DoHTTP2PushPromise(aPath, aAuthority, aStreamIdentifier) == 0) return false;
    part->Pushed.insert(aPath);
    return true;
}

void TqvtWSConnectionServer::DoHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aText) {
    if (const auto part = HTTP2()) part->Session.DoHTTP2GoAway(aErrorCode, aText);
}

void TqvtWSConnectionServer::Close(std::int32_t aCloseCode) {
    const auto part = Transport() == trpHTTP2 ? HTTP2() : nullptr;
    if (!part) {
        TqvtWSConnection_Indy::Close(aCloseCode);
        return;
    }
    SetDisconnected(true);
    // Raises the session's disconnect, which closes the socket.
    part->Session.DoHTTP2GoAway(GoAwayCode(aCloseCode), std::string());
    DoDisconnect(std::string(), aCloseCode);
}

void TqvtWSConnectionServer::DoPing(const std::string& aText) {
    const auto part = Transport() == trpHTTP2 ? HTTP2() : nullptr;
    if (!part) {
        TqvtWSConnection_Indy::DoPing(aText);
        return;
    }
    TqvtWSConnection::DoPing(aText);
    TqvtHTTP2PingPayload payload{};
    std::memcpy(payload.data(), aText.data(), std::min(aText.size(), payload.size()));
    part->Session.DoHTTP2Ping(payload);
}

void TqvtWSConnectionServer::WriteHTTPStatus(std::int32_t aCode, const std::string& aText) {
    const auto part = Transport() == trpHTTP2 ? HTTP2() : nullptr;
    if (!part) {
        TqvtWSConnection_Indy::WriteHTTPStatus(aCode, aText);
        return;
    }
    // HTTP/2 has no reason phrase (RFC 7540 §8.1.2.4).
    part->Answered = true;
    part->Session.DoHTTP2WriteStatus(aCode, part->AnsweringStream);
}

void TqvtWSConnectionServer::WriteHTTPRedirect(const std::string& aLocation) {
    const auto part = Transport() == trpHTTP2 ? HTTP2() : nullptr;
    if (!part) {
        TqvtWSConnection_Indy::WriteHTTPRedirect(aLocation);
        return;
    }
    part->Answered = true;
    part->Session.DoHTTP2WriteRedirect(aLocation, part->AnsweringStream);
}

void TqvtWSConnectionServer::WriteHTTPResponse(std::span<const std::byte> aStream,
                                               const std::string& aContentType,
                                               std::int32_t aStreamIdentifier) {
    const auto part = Transport() == trpHTTP2 ? HTTP2() : nullptr;
    if (!part) {
        TqvtWSConnection_Indy::WriteHTTPResponse(aStream, aContentType, aStreamIdentifier);
        return;
    }
    const std::uint32_t stream = aStreamIdentifier > 0
                                     ? static_cast<std::uint32_t>(aStreamIdentifier)
                                     : part->AnsweringStream;
    if (stream == part->AnsweringStream) part->Answered = true;
    part->Session.DoHTTP2WriteResponseText(
        std::string_view(reinterpret_cast<const char*>(aStream.data()), aStream.size()),
        aContentType, stream);
}

// --- server ---------------------------------------------------------------------------

void TqvtWSServer_Indy_Base::DoHTTP2Preface(
    const std::shared_ptr<TqvtWSConnectionServer>& aConnection) {
    aConnection->SetTransport(trpHTTP2);
    // The session checks the client preface itself: a wrong one is answered
    // with GOAWAY, not taken on trust.
    aConnection->DoHTTP2Start();
    if (FHTTP2Options.Events.OnConnect) DoNotifyConnect(aConnection);
    if (aConnection->GetInputBufferSize() > 0) aConnection->ReadData(true);
}

void TqvtWSServer_Indy_Base::OnHTTP2RequestEvent(TqvtWSConnectionServer* /*aConnection*/,
                                                 const std::vector<std::string>& /*aHeaders*/,
                                                 std::string_view /*aBytes*/,
                                                 std::uint32_t /*aStreamIdentifierRequest*/,
                                                 std::uint32_t /*aStreamIdentifierPush*/) {}

bool TqvtWSServer_Indy_Base::HTTP2DisconnectUnannounced(TqvtWSConnectionServer& aConnection) {
    if (aConnection.Transport() != trpHTTP2 || FHTTP2Options.Events.OnDisconnect) return false;
    aConnection.SetDisconnected(true);
    // Announced or not, it leaves the registry and the channels.
    const std::string guid = aConnection.Guid();
    if (Optimizations().Channels.Enabled) Channels().DeleteItem(guid);
    if (Optimizations().Connections.Enabled) static_cast<void>(Connections().DeleteItem(guid));
    aConnection.SetFreed(true);
    return true;
}

void TqvtWSServer::OnHTTP2RequestEvent(TqvtWSConnectionServer* aConnection,
                                       const std::vector<std::string>& aHeaders,
                                       std::string_view aBytes,
                                       std::uint32_t aStreamIdentifierRequest,
                                       std::uint32_t aStreamIdentifierPush) {
    TqvtWSServer_Indy_Base::OnHTTP2RequestEvent(aConnection, aHeaders, aBytes,
                                                aStreamIdentifierRequest, aStreamIdentifierPush);
    const auto connection =
        std::static_pointer_cast<TqvtWSConnectionServer>(aConnection->SharedFromThis());
    const std::string path = detail::HTTP2HeaderValue(aHeaders, ":path");
    const std::string line = detail::RequestLineWithoutQuery(
        detail::HTTP2HeaderValue(aHeaders, ":method") + " " + path + " HTTP/2");
    if (aStreamIdentifierPush == 0) {
        DoHTTP2PushScripts(*connection, line, detail::HTTP2HeaderValue(aHeaders, ":authority"),
                           aStreamIdentifierRequest);
    }
    const std::uint32_t stream =
        aStreamIdentifierPush > 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
    if (!DoServeBuiltInFile(connection, line, true, static_cast<std::int32_t>(stream))) {
        // The stream gets its 404 once this returns unanswered.
        ReportUnansweredRequest(
            connection, detail::UnansweredRequestText(detail::TBuiltInFileAnswer::None, line));
    }
}

void TqvtWSServer::DoHTTP2PushScripts(TqvtWSConnectionServer& aConnection,
                                      const std::string& aRequestLine,
                                      const std::string& aAuthority,
                                      std::uint32_t aStreamIdentifier) {
    if (!HTTP2Options().Settings.EnablePush || !Options().HTMLFiles || !Options().JavascriptFiles) {
        return;
    }
    const auto part = aConnection.HTTP2();
    if (!part || !part->Session.PeerEnablePush()) return;
    const detail::TBuiltInFileKind kind = detail::ClassifyBuiltInFile(aRequestLine);
    if (kind != detail::TBuiltInFileKind::Page) return;
    const std::string name = detail::GetRequestResource(detail::SplitHeadLines(aRequestLine));
    // Only one page names the scripts to push: a list of names is answered
    // (or refused) by the served-file registry alone, never built here too.
    if (name.find(',') != std::string::npos) return;

    // Promised before the page itself goes, so that the peer never asks
    // for a script it is about to be given.
    for (const std::string& script :
         detail::PageScriptPaths(detail::BoundedResponseMessage(name).value_or(std::string()))) {
        if (!aConnection.DoHTTP2PushPromise(script, aAuthority, aStreamIdentifier)) return;
    }
}

}  // namespace qvt
