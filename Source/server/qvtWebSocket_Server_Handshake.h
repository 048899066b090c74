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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_ServerHandshake.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "net/qvtNet_Types.h"
#include "server/qvtWebSocket_Server_ConnectionShared.h"

namespace qvt {

class TqvtTCPContext;
class TqvtWSConnectionServer;

/// Connection, user, password, var Authenticated.
using TqvtWSAuthenticationEvent =
    std::function<void(TqvtWSConnectionServer* aConnection, const std::string& aUser,
                       const std::string& aPassword, bool& aAuthenticated)>;

/**
 * The server's connection. Created at accept with the server's settings; the
 * dispatcher leaves the upgrade request in `HeadersRequest` and the bytes
 * after its head in the input buffer, and the first `ReadData` runs
 * `DoHandshake`. Threads as for the engine: the context's thread reads and
 * runs the handshake, any thread writes once the connection is `Enabled`.
 */
class TqvtWSConnectionServer : public TqvtWSConnection_Indy, public TqvtWSConnectionServer_Shared {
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
    TqvtWSAuthenticationEvent OnAuthentication;

protected:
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
    mutable std::mutex FSettingsLock;  // guards FContext
    std::atomic<bool> FServerSSL{false};
    std::atomic<TqvtIPVersion> FIPVersion{TqvtIPVersion::IPv4};
    std::weak_ptr<TqvtTCPContext> FContext;                            // under FSettingsLock
    std::optional<std::chrono::steady_clock::time_point> FMarkedSeen;  // reading thread only
    const std::chrono::steady_clock::time_point FCreated = std::chrono::steady_clock::now();
};

}  // namespace qvt
