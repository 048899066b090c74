// The server side of the opening handshake: the parsed upgrade request, and
// the server connection that answers it (subprotocol choice, origin check,
// extension answer, the RFC 6455 and Hixie-76 replies in one write). Which
// request reaches the handshake is the dispatcher's business.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_ServerHandshake.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "http2/codec/qvtHTTP2_Types.h"
#include "net/qvtNet_Types.h"
#include "server/qvtWebSocket_Server_ConnectionMixin.h"
#include "server/qvtWebSocket_Server_Options.h"

namespace qvt {

class TqvtTCPContext;
class TqvtWSConnectionServer;
class TqvtWSConnectionServer_HTTP2;

/// (aConnection, aHeaders as "name=value" lines, Bytes, aStreamIdentifierRequest,
/// aStreamIdentifierPush): one HTTP/2 request; a promised one has request stream 0.
using TqvtWSHTTP2RequestEvent = std::function<void(
    TqvtWSConnectionServer* aConnection, const std::vector<std::string>& aHeaders,
    std::string_view Bytes, std::uint32_t aStreamIdentifierRequest,
    std::uint32_t aStreamIdentifierPush)>;

/// Connection, user, password, var Authenticated.
using TqvtWSAuthenticationEvent =
    std::function<void(TqvtWSConnectionServer* aConnection, const std::string& aUser,
                       const std::string& aPassword, bool& aAuthenticated)>;
/// Connection, AuthType, AuthData, var User, var Password, var Authenticated.
using TqvtWSUnknownAuthenticationEvent = std::function<void(
    TqvtWSConnectionServer* aConnection, const std::string& aAuthType, const std::string& aAuthData,
    std::string& aUser, std::string& aPassword, bool& aAuthenticated)>;

/**
 * The server's connection. Created at accept with the server's settings; the
 * dispatcher leaves the upgrade request in `HeadersRequest` and the bytes
 * after its head in the input buffer, and the first `ReadData` runs
 * `DoHandshake`. Threads as for the engine: the context's thread reads and
 * runs the handshake, any thread writes once the connection is `Enabled`.
 */
class TqvtWSConnectionServer : public TqvtWSConnection_Indy, public TqvtWSConnectionServer_Mixin {
public:
    TqvtWSConnectionServer() = default;
    ~TqvtWSConnectionServer() override;

    [[nodiscard]] bool ServerSSL() const { return FServerSSL.load(); }
    void SetServerSSL(bool value) { FServerSSL.store(value); }
    [[nodiscard]] TqvtIPVersion IPVersion() const { return FIPVersion.load(); }
    void SetIPVersion(TqvtIPVersion value) { FIPVersion.store(value); }
    /// The networking context of the socket (not owned: the context owns
    /// this connection through its `Data`).
    [[nodiscard]] std::shared_ptr<TqvtTCPContext> Context() const;
    void SetContext(const std::shared_ptr<TqvtTCPContext>& value);

    /// Milliseconds since the connection was made (at accept).
    [[nodiscard]] std::int64_t Age() const;
    /// Milliseconds since the reading thread first asked, while the
    /// connection is marked disconnected (0 at the first call). Reading
    /// thread only.
    [[nodiscard]] std::int64_t MarkedFor();

    /// An HTTP 200 answer with that body and content type.
    void SendResponseHTTP(const std::string& aContent, const std::string& aContentType);

    /// Stores the transport; on the completion-port handler a transport that
    /// reads frames or raw bytes switches it to reads in the engine's workers
    /// (`ReadAsync`) and writes in the writing thread (`WriteAsync` off).
    void SetTransport(TwsTransport value) override;

    /// Bound by the server when authentication is on at accept.
    TqvtSharedEvent<TqvtWSAuthenticationEvent> OnAuthentication;

    // --- HTTP/2 (qvtWebSocket_Server_HTTP2.cpp) --------------------------------
    // On `trpHTTP2` the reading thread reads frames and raises
    // `OnHTTP2Request`; the HTTP/1.1 reply writers answer on the stream of
    // the request being handled, `Close` sends GOAWAY, a ping is a PING.

    /// The SETTINGS announced when HTTP/2 starts (the server copies its
    /// options at accept).
    void SetHTTP2Settings(const TqvtHTTP2ServerSettings& value);
    /// Makes the HTTP/2 side, writes our SETTINGS and sets `Enabled`.
    void DoHTTP2Start();
    /// Promises a GET of `aPath` on the request stream and serves it after
    /// the read step, once per connection (true, nothing written, for a path
    /// pushed before); false when the peer takes no pushes. Reading thread.
    bool DoHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority,
                            std::uint32_t aStreamIdentifier);
    /// GOAWAY naming the last stream processed, then the socket closes.
    void DoHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aText);
    /// The HTTP/2 side; null before `DoHTTP2Start`.
    [[nodiscard]] std::shared_ptr<TqvtWSConnectionServer_HTTP2> HTTP2() const;
    /// A request the handler leaves unanswered gets 404, so that no stream hangs.
    TqvtSharedEvent<TqvtWSHTTP2RequestEvent> OnHTTP2Request;

    void ReadData(bool aMaskRequired) override;
    using TqvtWSConnection_Indy::Close;
    void Close(std::int32_t aCloseCode) override;
    void WriteHTTPStatus(std::int32_t aCode, const std::string& aText) override;
    void WriteHTTPRedirect(const std::string& aLocation) override;
    void WriteHTTPResponse(std::span<const std::byte> aStream, const std::string& aContentType,
                           std::int32_t aStreamIdentifier) override;

protected:
    void DoPing(const std::string& aText) override;

    /// `RunHandshake` of the shared server part.
    void DoHandshake() override;
    [[nodiscard]] TqvtWSConnection_Base_Indy& ServerConnection() override { return *this; }
    void RaiseAuthentication(const std::string& aUser, const std::string& aPassword,
                             bool& aAuthenticated) override;
    /// Clears the socket's write buffer, so that nothing of the answer goes out.
    void DropAnswerWrite() override;
    /// The path of the upgrade request, or else of the request's GET (or POST) line.
    [[nodiscard]] std::string GetURL() override;

private:
    std::atomic<bool> FServerSSL{false};
    std::atomic<TqvtIPVersion> FIPVersion{TqvtIPVersion::IPv4};
    // Under the shared part's `FSettingsLock`.
    std::weak_ptr<TqvtTCPContext> FContext;
    std::shared_ptr<TqvtWSConnectionServer_HTTP2> FHTTP2;
    // Only settings that differ from the defaults are kept (most servers
    // change none); set at accept, before the connection is used.
    std::unique_ptr<TqvtHTTP2ServerSettings> FHTTP2Settings;
    // The clock's epoch: not marked yet. Reading thread only.
    std::chrono::steady_clock::time_point FMarkedSeen{};
    const std::chrono::steady_clock::time_point FCreated = std::chrono::steady_clock::now();
};

}  // namespace qvt
