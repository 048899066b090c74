// The server side of the opening handshake: the parsed upgrade request, and
// the server connection that answers it (subprotocol choice, origin check,
// extension answer, the RFC 6455 and Hixie-76 replies in one write). Which
// request reaches the handshake is the dispatcher's business.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
    [[nodiscard]] std::string GetURL() override;

private:
    void BuildAnswer();
    void WriteAnswer();

    std::unique_ptr<TqvtWSHandShakeServer> FHandshake;  // handshake thread only
    mutable std::mutex FSettingsLock;                   // guards the two texts below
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
