// Drives the OAuth 2 authorization server over real sockets: each request is
// handed to `DoProcessHTTP` on a server-side connection whose peer reads the
// reply bytes until the connection closes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/codec/qvtHTTP_OAuth2_Request.h"
#include "core/codec/qvtJSON.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "server/qvtHTTP_OAuth2_Server.h"
#include "unit/net/NetLoopback.h"

namespace qvt::test {

/// A connection that only answers HTTP.
class TOAuth2TestConnection : public TqvtWSConnection_Indy {
protected:
    void DoHandshake() override {}
    std::string GetURL() override { return "/"; }
};

struct TOAuth2Reply {
    bool Handled = false;
    std::string Wire;  // every byte the peer received

    /// The bytes after the head, without the trailing CR LF of a 200 body.
    [[nodiscard]] std::string Body() const {
        const std::size_t end = Wire.find("\r\n\r\n");
        if (end == std::string::npos) return {};
        std::string body = Wire.substr(end + 4);
        if (body.ends_with("\r\n")) body.resize(body.size() - 2);
        return body;
    }
    /// The value of the first header `name` ("Location"), or empty.
    [[nodiscard]] std::string Header(const std::string& name) const {
        const std::size_t at = Wire.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        const std::size_t from = at + name.size() + 4;
        return Wire.substr(from, Wire.find("\r\n", from) - from);
    }
    /// The member `name` of a JSON body; empty when missing.
    [[nodiscard]] std::string Json(const std::string& name) const {
        TqvtJSON json;
        json.Read(Body());
        const auto node = json.GetNode(name);
        return node ? node->GetValue() : std::string();
    }
    [[nodiscard]] bool JsonHas(const std::string& name) const {
        TqvtJSON json;
        json.Read(Body());
        return json.GetNode(name) != nullptr;
    }
};

inline constexpr char NotFoundReply[] = "HTTP/1.1 404 Not Found\r\n\r\n";

/// `request` (head and body bytes) through `DoProcessHTTP` on a fresh connection.
inline TOAuth2Reply ProcessOAuth2(TqvtHTTPComponentServer_OAuth2& server,
                                  const std::string& request) {
    TLoopback net;
    auto connection = std::make_shared<TOAuth2TestConnection>();
    connection->AssignTCPConnection(net.Handler);
    connection->SetTransport(trpHTTP);
    connection->SetEnabled(true);
    TOAuth2Reply reply;
    reply.Handled = server.DoProcessHTTP(connection.get(), detail::SplitRequestLines(request));
    connection->Disconnect();
    reply.Wire = ReceiveUpTo(net.Peer, std::size_t{1} << 20);
    return reply;
}

}  // namespace qvt::test
