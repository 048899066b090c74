// What every server connection has, whichever transport carries its bytes:
// the authentication record and the methods that fill it, the settings the
// server copies in at accept, and the opening handshake (parse, subprotocol
// choice, origin check, extension answer, the answer lines in one write).
// The TCP server's connection and the base for other transports both mix it
// in, so the authentication chain and the handshake are written once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_ServerHandshake.h"
#include "core/codec/qvtWebSocket_Types.h"
#include "net/qvtNet_SmallLock.h"

namespace qvt {

class TqvtWSConnection_Base_Indy;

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

/**
 * The server side of a connection, mixed into a connection class that
 * supplies the bytes (`ServerConnection`) and raises its own typed
 * `OnAuthentication` (`RaiseAuthentication`). Threads: the settings are
 * written at accept and read from any thread; the handshake and the
 * authentication methods run in the connection's reading thread.
 */
class TqvtWSConnectionServer_Mixin {
public:
    TqvtWSConnectionServer_Mixin();
    virtual ~TqvtWSConnectionServer_Mixin();
    TqvtWSConnectionServer_Mixin(const TqvtWSConnectionServer_Mixin&) = delete;
    TqvtWSConnectionServer_Mixin& operator=(const TqvtWSConnectionServer_Mixin&) = delete;

    /**
     * The parsed request; null until the handshake has parsed it. Once the
     * connection is announced, an RFC 6455 request is parsed again from the
     * kept request lines on the first call (so an idle connection keeps only
     * those); any thread may ask then.
     */
    [[nodiscard]] const TqvtWSHandShakeServer* Handshake() const;

    /// The server's comma list of registered tokens, which the handshake
    /// chooses from; `Protocol` holds only the choice.
    [[nodiscard]] std::string ServerProtocols() const;
    void SetServerProtocols(const std::string& value);
    [[nodiscard]] std::string ServerOriginsAllowed() const;
    void SetServerOriginsAllowed(const std::string& value);
    /// An `OnBeforeHeartBeat` handler took this connection's ping over.
    [[nodiscard]] bool CustomHeartBeat() const { return FCustomHeartBeat.load(); }
    void SetCustomHeartBeat(bool value) { FCustomHeartBeat.store(value); }
    [[nodiscard]] std::int32_t AuthenticationCloseCode() const {
        return FAuthenticationCloseCode.load();
    }
    void SetAuthenticationCloseCode(std::int32_t aCloseCode) {
        FAuthenticationCloseCode.store(aCloseCode);
    }

    /// The connection's authentication record, made on first use.
    [[nodiscard]] TqvtWSConnectionAuthentication& Authentication() { return GetAuthentication(); }
    /// Makes the record on the first call from any thread; later calls get the same one.
    [[nodiscard]] TqvtWSConnectionAuthentication& GetAuthentication();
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
    /**
     * For a request without a handshake (an event stream): `Protocol`
     * becomes the first of the server's tokens that occurs in the request
     * path (ASCII case ignored), or empty.
     */
    virtual void DoSelectProtocol();

protected:
    // Guards this part's three texts and a deriving connection's own settings
    // (one lock for both keeps an idle connection small); held only to read
    // or write those, never while taking another lock.
    mutable TqvtSmallLock FSettingsLock;

    /// The connection this part belongs to.
    [[nodiscard]] virtual TqvtWSConnection_Base_Indy& ServerConnection() = 0;
    /// Raises the connection's own `OnAuthentication`, when bound.
    virtual void RaiseAuthentication(const std::string& aUser, const std::string& aPassword,
                                     bool& aAuthenticated) = 0;
    /// Raises `OnAuthentication` with the record's credentials, the record's
    /// result as the starting value, and stores and returns the outcome.
    virtual bool DoAuthentication();
    /// Raises "Origin %s not allowed" unless the request's origin passes.
    virtual void DoCheckOrigin();
    virtual void DoDecodeExtensions();
    /// A write of the answer failed: what is buffered is dropped, not sent.
    virtual void DropAnswerWrite();
    /**
     * Parses the request, chooses the subprotocol, checks the origin,
     * negotiates extensions, builds the answer (the server's `OnHandshake`
     * may edit it), writes it in one piece, enables the connection and
     * raises the update event 1; closes with the authentication close code
     * when it is not 1000. Raises `TqvtWSException` on a bad request;
     * nothing is written then, except for an RFC 6455 request whose key or
     * version is unfit, which is answered 400 or 426 first.
     */
    void RunHandshake();
    /**
     * The path of the upgrade request, or else of the request's GET (or
     * POST) line, read from the request on each ask (an idle connection
     * keeps no copy of it); any thread may ask once the request is in.
     */
    [[nodiscard]] std::string RequestPath();

private:
    /// Writes the 400 or 426 answer and raises, for an unfit RFC 6455 request.
    void RefuseUnfitUpgrade(const TqvtWSHandShakeServer& aRequest);
    void BuildAnswer();
    void WriteAnswer();

    /// Lets go of the parsed request where it can be parsed again.
    void DropParsedRequest();

    std::once_flag FAuthenticationMade;
    // Owned. Set by the handshake thread; after `DropParsedRequest` null
    // until the first `Handshake` call parses the kept lines again.
    mutable std::atomic<TqvtWSHandShakeServer*> FHandshake{nullptr};
    std::unique_ptr<TqvtWSConnectionAuthentication> FAuthentication;
    /// The server's subprotocol and origin lists, made by the first one set
    /// that is not empty (most servers register neither).
    struct TServerLists {
        std::string Protocols;
        std::string OriginsAllowed;
    };
    [[nodiscard]] std::string ServerList(std::string TServerLists::*aList) const;
    void SetServerList(std::string TServerLists::*aList, const std::string& aValue);
    std::unique_ptr<TServerLists> FServerLists;  // under `FSettingsLock`
    // The small fields together, so that no padding is kept per connection.
    std::atomic<std::int32_t> FAuthenticationCloseCode{1000};
    std::atomic<bool> FHandshakeDropped{false};
    std::atomic<bool> FCustomHeartBeat{false};
};

}  // namespace qvt
