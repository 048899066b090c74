/*
 * Builds the networking exceptions with their fixed texts, or for a socket error with the system's
 * number and reason.
 */
#include "net/qvtNet_Exception.h"

#include <cstdio>
#include <system_error>

#include "net/qvtNet_Const.h"

namespace qvt {

namespace {

std::string SocketErrorText(int errorCode) {
    const std::string reason = std::system_category().message(errorCode);
    char text[256];
    // A long reason is cut to fit: the text keeps at most 255 characters before its ending null.
    std::snprintf(text, sizeof text, NetText::SocketError, errorCode, reason.c_str());
    return text;
}

}  // namespace

EqvtConnClosedGracefully::EqvtConnClosedGracefully()
    : EqvtSilentException(NetText::ConnClosedGracefully) {}

EqvtClosedSocket::EqvtClosedSocket() : EqvtNetException(NetText::ClosedSocket) {}

EqvtSocketError::EqvtSocketError(int errorCode)
    : EqvtNetException(SocketErrorText(errorCode)), FErrorCode(errorCode) {}

}  // namespace qvt
