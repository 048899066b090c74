// A subprotocol object bound to a server component: it registers with its
// `Server`, parks the connections it destroys with that server, and may
// answer plain HTTP requests the server offers to its subprotocols.
#pragma once

#include <atomic>
#include <string>

#include "core/qvtWebSocket_Protocol.h"

namespace qvt {

class TqvtWSComponent_Server;

/**
 * Setting `Server` moves the registration from the previous server to the
 * new one (while loading, the value is only stored; `Loaded` registers).
 * `Server` becomes null when that server is destroyed, and destroying the
 * object leaves the server's registry first.
 */
class TqvtWSProtocol_Server : public TqvtWSProtocol {
public:
    explicit TqvtWSProtocol_Server(std::string aProtocol = std::string());
    ~TqvtWSProtocol_Server() override;

    [[nodiscard]] TqvtWSComponent_Server* Server() const { return FServer.load(); }
    virtual void SetServer(TqvtWSComponent_Server* value);

    /// A plain HTTP request for this subprotocol: `response` is the body of
    /// the answer; the base answers with an empty body.
    virtual void DoHTTPRequest(const TConnection& connection, const std::string& document,
                               const std::string& body, std::string& response);

    /// Registers with `Server` when one was set while loading.
    void Loaded() override;

    /// Parks the connection with `Server` (which lets it go at once when its
    /// connections-free parking is off); without a server marks it freed.
    void DoDestroyConnection(const TConnection& connection) override;
    /**
     * With `MsgType` `msgText` on a server that does not speak RFC 6455
     * (raw TCP), the received bytes are delivered as a text message;
     * otherwise as binary.
     */
    void DoNotifyBinary(const TConnection& connection) override;

protected:
    void DoComponentFreed(TqvtWSComponent* component) override;

private:
    std::atomic<TqvtWSComponent_Server*> FServer{nullptr};
};

}  // namespace qvt
