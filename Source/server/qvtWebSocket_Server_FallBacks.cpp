#include "server/qvtWebSocket_Server_FallBacks.h"

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "core/qvtWebSocket_ComponentServer.h"
#include "core/qvtWebSocket_ProtocolServer.h"

namespace qvt::detail {

void AcceptEventStream(TqvtWSComponent_Server& aServer,
                       const std::shared_ptr<TqvtWSConnection_Base_Indy>& aConnection,
                       std::int32_t aRetry) {
    aServer.DoNotifyConnect(aConnection);
    // The browser learns its own GUID from the stream, to post its
    // messages back to "/qvt/xhr/" + GUID.
    const std::string guid = aConnection->Guid();
    try {
        aConnection->WriteSSEText(EventStreamRetryText(aRetry));
        aConnection->WriteSSEText(guid);
        aConnection->WriteSSEText(guid);
    } catch (...) {
        // Announced by its connect event, so it must leave through a
        // disconnect event (and the connection registry) too.
        aConnection->SetEnabled(true);
        throw;
    }
    aConnection->SetEnabled(true);
}

void DeliverXHRPost(TqvtWSConnection_Base_Indy& aPoster,
                    const std::shared_ptr<TqvtWSConnection>& aTarget, bool aHasLength,
                    const std::string& aBody) {
    // Only a live connection takes messages; one that has not completed its
    // opening (or is leaving) would raise an event nobody was told about.
    if (!aTarget || !aTarget->Enabled() || aTarget->Disconnected()) return;
    if (!aHasLength) throw TqvtWSException(MsgBadContentLength);
    if (aBody.empty()) return;
    if (aTarget->OnMessage) aTarget->OnMessage(aTarget.get(), aBody);
    aPoster.WriteHTTPResponseText(std::string(), "text/html", 0);
}

void AnswerProtocolPost(TqvtWSComponent& aServer,
                        const std::shared_ptr<TqvtWSConnection_Base_Indy>& aConnection,
                        const std::string& aPostPath, bool aHasLength, const std::string& aBody) {
    const TProtocolPostPath path = SplitProtocolPostPath(aPostPath);
    if (path.Protocol.empty()) return;
    const std::shared_ptr<TqvtWSConnection> connection = aConnection;
    aServer.ForEachProtocolObject([&](TqvtWSProtocol& object) {
        if (!aServer.IsProtocolMatch(path.Protocol, object)) return;
        auto* server = dynamic_cast<TqvtWSProtocol_Server*>(&object);
        if (server == nullptr) return;
        // The body is read as for an XHR post: its length must be stated.
        if (!aHasLength) throw TqvtWSException(MsgBadContentLength);
        std::string response;
        server->DoHTTPRequest(connection, path.Document, aBody, response);
        aConnection->WriteHTTPResponseText(response, "text/html", 0);
    });
}

}  // namespace qvt::detail
