// The hand-over of one received message to the component, in the thread that
// delivers it.
#pragma once

#include <string>

namespace qvt {

class TqvtTCPConnection_Base;

namespace detail {

/**
 * Stores `aText` as the connection's `MsgReceived` for the hand-over of one
 * message; while the scope lasts, `MsgReceived` in this thread answers that
 * text, whatever another thread delivering to the same connection (its
 * reader and an XHR post, or two posts) stored meanwhile. `aText` must
 * outlive the scope.
 */
class TMessageDelivery {
public:
    TMessageDelivery(TqvtTCPConnection_Base& aConnection, const std::string& aText);
    ~TMessageDelivery();
    TMessageDelivery(const TMessageDelivery&) = delete;
    TMessageDelivery& operator=(const TMessageDelivery&) = delete;
};

}  // namespace detail

}  // namespace qvt
