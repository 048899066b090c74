/*
 * Runs a small local HTTP listener for an OAuth client and raises its token events.
 * DoStartLocalServer configures a TCP server that gives each new connection a TListenerRequest,
 * and ServeRequest feeds arriving bytes to that state until a whole request is read. The request
 * then goes to the concrete client's OnCommandGetEvent, and one reply ends the connection.
 * FServerLock orders starts and stops, while the separate FEventLock covers only the event
 * handlers.
 */
#include "client/qvtHTTP_OAuth_Client.h"

#include <chrono>
#include <exception>

#include "core/codec/qvtHTTP_ClientText.h"
#include "core/codec/qvtWebSocket_RequestHead.h"
#include "net/qvtNet_IOHandler.h"
#include "net/qvtNet_TCPServer.h"

namespace qvt {

namespace {

using TClock = std::chrono::steady_clock;

/// What one listener connection has read so far.
struct TListenerRequest {
    // Created when the peer connects, so the time allowed includes any silence before the first
    // byte.
    explicit TListenerRequest(const detail::TRequestHeadLimits& limits)
        : Reader(limits),
          Deadline(TClock::now() +
                   std::chrono::milliseconds(TqvtHTTPComponentClient_OAuth::RequestTimeoutMs)) {}

    detail::TRequestHeadReader Reader;
    // Set once: a peer that sends a byte now and then gains no time. The steady clock keeps
    // changes of the system time out of it.
    TClock::time_point Deadline;  // the request must be complete by then
};

// Only the text after the number depends on this list; an unlisted status such as 418 is still
// sent, as "418 Unknown".
const char* ReasonPhrase(std::int32_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 500:
            return "Internal Server Error";
        default:
            return "Unknown";
    }
}

/// Drops CR, LF and NUL so that no value of the handler can split the reply.
std::string HeaderSafe(const std::string& text) {
    // For example "a\r\nX: b" becomes "aX: b", which stays one header line.
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0') result += c;
    }
    return result;
}

void WriteResponse(TqvtIOHandlerSocket& io, const TqvtHTTPResponseInfo& response) {
    std::string reply = "HTTP/1.1 " + std::to_string(response.ResponseNo) + ' ' +
                        ReasonPhrase(response.ResponseNo) + "\r\n";
    if (!response.ContentType.empty()) {
        reply += "Content-Type: " + HeaderSafe(response.ContentType) + "\r\n";
    }
    // Counted in bytes, as HTTP requires. The body itself needs no filtering because this length,
    // not its content, marks its end.
    reply += "Content-Length: " + std::to_string(response.ContentText.size()) + "\r\n";
    for (const auto& [name, value] : response.CustomHeaders) {
        reply += HeaderSafe(name) + ": " + HeaderSafe(value) + "\r\n";
    }
    // Announces what ServeRequest does after each reply: it disconnects, so a connection carries
    // one request.
    reply += "Connection: close\r\n\r\n";
    reply += response.ContentText;
    io.Write(reply);
}

TqvtHTTPRequestInfo MakeRequestInfo(const detail::TRequestHeadReader& reader,
                                    const TqvtIOHandlerSocket& io) {
    TqvtHTTPRequestInfo info;
    info.Command = reader.Method();
    info.URI = reader.Target();
    // "/cb?code=1" splits into Document "/cb" and QueryParams "code=1". Without a "?" find returns
    // npos, so Document takes the whole target and QueryParams stays empty.
    const std::size_t query = info.URI.find('?');
    info.Document = info.URI.substr(0, query);
    if (query != std::string::npos) info.QueryParams = info.URI.substr(query + 1);
    info.Version = reader.Version();
    for (const detail::TRequestField& field : reader.Fields()) {
        info.Headers.emplace_back(field.Name, field.Value);
    }
    info.Body = reader.Body();
    info.RemoteIP = io.PeerIP();
    return info;
}

}  // namespace

std::string TqvtHTTPOAuth_AuthorizationServer::ScopeText() const {
    return detail::JoinScopeText(Scope);
}

std::string TqvtHTTPOAuth_LocalServerOptions::URL() const {
    return detail::LocalRedirectURL(IP, Port, RedirectURL);
}

TqvtHTTPComponentClient_OAuth::TqvtHTTPComponentClient_OAuth() = default;

TqvtHTTPComponentClient_OAuth::~TqvtHTTPComponentClient_OAuth() {
    BeginDestroy();
    try {
        // In a destructor this call reaches this class's own version; an override in a concrete
        // client no longer runs.
        DoStopLocalServer();
    } catch (...) {
        // A destructor must not throw; the server's own destructor still stops it.
    }
}

void TqvtHTTPComponentClient_OAuth::SetAuthTokenEvents(TqvtOnAuthToken onAuthToken,
                                                       TqvtOnAuthTokenError onAuthTokenError) {
    // A raiser that copied its handler before this lock was taken still calls the old one.
    const std::lock_guard lock(FEventLock);
    OnAuthToken = std::move(onAuthToken);
    OnAuthTokenError = std::move(onAuthTokenError);
}

bool TqvtHTTPComponentClient_OAuth::LocalServerActive() const {
    // Waits for a start or stop in progress, so the answer is not taken halfway through one.
    const std::lock_guard lock(FServerLock);
    return FServer && FServer->Active();
}

void TqvtHTTPComponentClient_OAuth::Stop() {
    DoStopLocalServer();
}

void TqvtHTTPComponentClient_OAuth::DoStartLocalServer() {
    const std::lock_guard lock(FServerLock);
    // The server is built once and kept after a stop, so its handlers and connection limit serve
    // later starts too.
    if (!FServer) {
        FServer = std::make_unique<TqvtTCPServer>();
        FServer->SetMaxConnections(MaxListenerConnections);
        FServer->OnConnect = [](TqvtTCPContext& context) {
            context.SetData(std::make_shared<TListenerRequest>(
                detail::TRequestHeadLimits{MaxRequestHead, MaxRequestBody}));
        };
        FServer->OnExecute = [this](TqvtTCPContext& context) { ServeRequest(context); };
    }
    // Starting twice changes nothing. New values for IP and Port count only after a stop.
    if (FServer->Active()) return;
    TqvtSocketBinding binding;
    binding.IP = FLocalServerOptions.IP;
    binding.Port = static_cast<std::uint16_t>(FLocalServerOptions.Port);
    FServer->SetBindings({binding});
    try {
        FServer->SetActive(true);
    } catch (...) {
        // After a failed start the server keeps no binding, and the next call sets it afresh from
        // the options.
        FServer->SetBindings({});
        throw;
    }
}

void TqvtHTTPComponentClient_OAuth::DoStopLocalServer() {
    const std::lock_guard lock(FServerLock);
    // Covers both a listener that was never started and a repeated stop.
    if (!FServer || !FServer->Active()) return;
    FServer->SetActive(false);
    FServer->SetBindings({});
}

void TqvtHTTPComponentClient_OAuth::DoAuthToken(const std::string& tokenType,
                                                const std::string& token, const std::string& data) {
    // The copy lets the handler run without the lock. A handler that calls SetAuthTokenEvents
    // would otherwise block on the mutex its own thread holds.
    TqvtOnAuthToken handler;
    {
        const std::lock_guard lock(FEventLock);
        handler = OnAuthToken;
    }
    if (handler) handler(this, tokenType, token, data);
}

void TqvtHTTPComponentClient_OAuth::DoAuthTokenError(const std::string& error,
                                                     const std::string& errorDescription,
                                                     const std::string& data) {
    TqvtOnAuthTokenError handler;
    {
        const std::lock_guard lock(FEventLock);
        handler = OnAuthTokenError;
    }
    if (handler) handler(this, error, errorDescription, data);
}

// May run several times for one connection. What was read so far lives in the context's data, not
// in local variables, so each call continues where the last one ended.
void TqvtHTTPComponentClient_OAuth::ServeRequest(TqvtTCPContext& context) {
    const auto state = context.DataAs<TListenerRequest>();
    TqvtIOHandlerSocket& io = context.IOHandler();
    if (!state) {
        context.Disconnect();
        return;
    }
    std::string bytes;
    // Asks only for what is already buffered, so a slow peer is handled by the deadline below and
    // not by a blocking read.
    io.ReadBytes(bytes, io.InputBuffer().Size());
    // The result can be ignored because Status() is examined right after, also when no new bytes
    // came.
    if (!bytes.empty()) (void)state->Reader.Feed(bytes);

    switch (state->Reader.Status()) {
        case detail::TRequestHeadStatus::NeedMore: {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                state->Deadline - TClock::now());
            if (left.count() <= 0) {
                // A peer that never finishes its request must not hold a thread.
                TqvtHTTPResponseInfo timeout;
                timeout.ResponseNo = 408;
                WriteResponse(io, timeout);
                context.Disconnect();
                return;
            }
            // duration_cast drops the fraction, so 250.7 ms left reads as 250. The added
            // millisecond makes the wait 251, past the deadline rather than just short of it.
            context.SetIdleWait(static_cast<int>(left.count()) + 1);
            return;
        }
        case detail::TRequestHeadStatus::Error: {
            TqvtHTTPResponseInfo bad;
            bad.ResponseNo = 400;
            WriteResponse(io, bad);
            context.Disconnect();
            return;
        }
        case detail::TRequestHeadStatus::Complete:
            break;
    }

    TqvtHTTPResponseInfo response;
    // The reader also recognises requests of another kind; these are refused without reaching the
    // concrete client.
    if (state->Reader.Kind() != detail::TRequestKind::Http) {
        response.ResponseNo = 400;
    } else {
        try {
            OnCommandGetEvent(MakeRequestInfo(state->Reader, io), response);
        } catch (const std::exception&) {
            // Starts from a new response, so no header or text that the handler set before it
            // threw goes out with the 500.
            response = TqvtHTTPResponseInfo{};
            response.ResponseNo = 500;
        }
    }
    WriteResponse(io, response);
    context.Disconnect();
}

}  // namespace qvt
