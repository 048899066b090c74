// The answers both server lines give to the browser fallbacks: an event
// stream's opening, an XHR post's message, and a subprotocol POST.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qvt {

class TqvtWSComponent;
class TqvtWSComponent_Server;
class TqvtWSConnection;
class TqvtWSConnection_Base_Indy;

namespace detail {

/**
 * An accepted event stream whose subprotocol is chosen already: its connect
 * event, then "retry: " and the GUID twice (the browser posts its messages
 * back to "/qvt/xhr/" + GUID); enabled afterwards, also when a write fails,
 * so that it leaves through a disconnect event.
 */
void AcceptEventStream(TqvtWSComponent_Server& aServer,
                       const std::shared_ptr<TqvtWSConnection_Base_Indy>& aConnection,
                       std::int32_t aRetry);
/**
 * An XHR post's body becomes an ordinary incoming text message of `aTarget`
 * when it is live, and the poster gets an empty 200 answer. Raises "Invalid
 * Content-Length." when the post states no length; an empty body gets no
 * answer.
 */
void DeliverXHRPost(TqvtWSConnection_Base_Indy& aPoster,
                    const std::shared_ptr<TqvtWSConnection>& aTarget, bool aHasLength,
                    const std::string& aBody);
/**
 * A POST to "/qvt/protocol/" + name + document path: every registered
 * subprotocol server that matches the name answers through its
 * `DoHTTPRequest`, each offered the same body, each answer a 200
 * "text/html" response. Raises "Invalid Content-Length." when some object
 * matches and the post states no length.
 */
void AnswerProtocolPost(TqvtWSComponent& aServer,
                        const std::shared_ptr<TqvtWSConnection_Base_Indy>& aConnection,
                        const std::string& aPostPath, bool aHasLength, const std::string& aBody);

}  // namespace detail

}  // namespace qvt
