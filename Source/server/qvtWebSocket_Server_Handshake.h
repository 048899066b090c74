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

namespace qvt {

class TqvtTCPContext;
class TqvtWSConnectionServer;

/**
 * How a server connection authenticated: filled by the authentication chain
 * in the connection's reading thread, readable from any thread. The session
 * identifier is made on its first read and kept.
 */
class TqvtWSConnectionAuthentication {
public:
    [[nodiscard]] bool Authenticated() const { return FAuthenticated.load(); }
    void SetAuthenticated(bool value) { FAuthenticated.store(value); }
    [[nodiscard]] TwsAuthentication AuthType() const { return FAuthType.load(); }
    void SetAuthType(TwsAuthentication value) { FAuthType.store(value); }
    [[nodiscard]] std::string User() const;
    void SetUser(const std::string& value);
    [[nodiscard]] std::string Password() const;
    void SetPassword(const std::string& value);
    /// A new GUID text on the first read, the same one afterwards.
    [[nodiscard]] std::string SessionID();
    void SetSessionID(const std::string& value);

private:
    std::atomic<bool> FAuthenticated{false};
    std::atomic<TwsAuthentication> FAuthType{authNone};
    mutable std::mutex FLock;  // guards the texts
    std::string FUser;
    std::string FPassword;
    std::string FSessionID;
};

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
class TqvtWSConnectionServer : public TqvtWSConnection_Indy {
public:
    TqvtWSConnectionServer() = default;
    ~TqvtWSConnectionServer() override;

    /// The parsed request; null until the handshake has parsed it.
    [[nodiscard]] const TqvtWSHandShakeServer* Handshake() const { return FHandshake.get(); }

    /// The server's comma list of registered tokens, which the handshake
    /// chooses from; `Protocol` holds only the choice.
    [[nodiscard]] std::string ServerProtocols() const;
    void SetServerProtocols(const std::string& value);
    [[nodiscard]] std::string ServerOriginsAllowed() const;
    void SetServerOriginsAllowed(const std::string& value);
    [[nodiscard]] bool ServerSSL() const { return FServerSSL.load(); }
    void SetServerSSL(bool value) { FServerSSL.store(value); }
    /// An `OnBeforeHeartBeat` handler took this connection's ping over.
    [[nodiscard]] bool CustomHeartBeat() const { return FCustomHeartBeat.load(); }
    void SetCustomHeartBeat(bool value) { FCustomHeartBeat.store(value); }
    [[nodiscard]] std::int32_t AuthenticationCloseCode() const {
        return FAuthenticationCloseCode.load();
    }
    void SetAuthenticationCloseCode(std::int32_t aCloseCode) {
        FAuthenticationCloseCode.store(aCloseCode);
    }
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

    /// The connection's authentication record, made on first use.
    [[nodiscard]] TqvtWSConnectionAuthentication& Authentication();
    /// Bound by the server when authentication is on at accept.
    TqvtWSAuthenticationEvent OnAuthentication;
    /**
     * Basic credentials "user:password" (split at the first ":"): stores
     * them with `authBasic` and returns `DoAuthentication`; false without a
     * ":".
     */
    bool AuthenticateBasic(const std::string& aCredentials);
    /// Credentials in a URL path (items 4 and 5, when there are more than
    /// 5): stored with `authURL`, then `DoAuthentication`. Returns the record's
    /// result.
    bool AuthenticateURL(const std::vector<std::string>& aPathItems);
    /**
     * A session request (user and password at items 5 and 6): when there are
     * more than 5 items, authenticates with `authSession` and answers 200
     * with the session identifier, the extension list and the server's
     * subprotocols, each on a line, or 404 "Not Found". Fewer items: nothing
     * is written.
     */
    void AnswerSessionRequest(const std::vector<std::string>& aPathItems);

protected:
    /**
     * Parses the request, chooses the subprotocol, checks the origin,
     * negotiates extensions, builds the answer (the server's `OnHandshake`
     * may edit it), writes it in one piece, enables the connection and
     * raises the update event 1. Raises `TqvtWSException` on a bad request;
     * nothing is written then.
     */
    void DoHandshake() override;
    virtual void DoCheckOrigin();
    virtual void DoDecodeExtensions();
    /// Raises `OnAuthentication` with the record's credentials, the record's
    /// result as the starting value, and stores and returns the outcome.
    virtual bool DoAuthentication();
    [[nodiscard]] std::string GetURL() override;

private:
    void BuildAnswer();
    void WriteAnswer();

    std::unique_ptr<TqvtWSHandShakeServer> FHandshake;  // handshake thread only
    std::once_flag FAuthenticationMade;
    std::unique_ptr<TqvtWSConnectionAuthentication> FAuthentication;
    mutable std::mutex FSettingsLock;  // guards the two texts below
    std::string FServerProtocols;
    std::string FServerOriginsAllowed;
    std::atomic<bool> FServerSSL{false};
    std::atomic<bool> FCustomHeartBeat{false};
    std::atomic<std::int32_t> FAuthenticationCloseCode{1000};
    std::atomic<TqvtIPVersion> FIPVersion{TqvtIPVersion::IPv4};
    std::weak_ptr<TqvtTCPContext> FContext;                            // under FSettingsLock
    std::optional<std::chrono::steady_clock::time_point> FMarkedSeen;  // reading thread only
    const std::chrono::steady_clock::time_point FCreated = std::chrono::steady_clock::now();
};

}  // namespace qvt
