// What the units of the OpenSSL layer share among themselves: the error
// queue as text, the session's ex-data slot, and the event helpers that the
// client and the server handler raise alike.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <utility>

#include "tls/qvtIdSSLOpenSSL.h"

namespace qvt::detail {

// Session object of an OpenSSL session (application data, ex-data slot 0).
inline constexpr int SessionSlot = 0;

/// Drains OpenSSL's error queue of this thread into one text.
[[nodiscard]] std::string TakeErrorQueue();

template <class TError>
[[noreturn]] void RaiseWithQueue(const char* message) {
    throw TError(message, TakeErrorQueue());
}

// A context with `options` whose callbacks reach `handler`; the callbacks are
// switched on only for the events assigned now.
template <class THandler>
std::shared_ptr<TIdSSLContext> NewHandlerContext(THandler& handler, const TIdSSLOptions& options) {
    auto context = std::make_shared<TIdSSLContext>();
    context->Parent = handler.weak_from_this();
    context->TakeOptions(options);
    context->VerifyOn = static_cast<bool>(handler.OnVerifyPeer);
    context->StatusInfoOn = handler.OnStatusInfo || handler.OnStatusInfoEx;
    return context;
}

// The extended event answers first; the plain one only when it left no password.
template <class THandler>
std::string RaiseGetPassword(THandler& handler, bool isWrite) {
    std::string password;
    if (handler.OnGetPasswordEx) handler.OnGetPasswordEx(&handler, password, isWrite);
    if (password.empty() && handler.OnGetPassword) handler.OnGetPassword(password);
    return password;
}

// Without an event OpenSSL's own verdict stands.
template <class THandler>
bool RaiseVerifyPeer(THandler& handler, TIdX509& certificate, bool ok, int depth, int error) {
    return handler.OnVerifyPeer ? handler.OnVerifyPeer(certificate, ok, depth, error) : ok;
}

/// Type and message of an extended status report, by where OpenSSL is.
[[nodiscard]] std::pair<std::string, std::string> StatusTypeAndMessage(const SSL* ssl, int where,
                                                                       int ret);

template <class THandler>
void RaiseStatus(THandler& handler, const SSL* ssl, int where, int ret, const std::string& text) {
    if (handler.OnStatusInfo) handler.OnStatusInfo(text);
    if (handler.OnStatusInfoEx) {
        const auto [type, message] = StatusTypeAndMessage(ssl, where, ret);
        handler.OnStatusInfoEx(&handler, ssl, where, ret, type, message);
    }
}

}  // namespace qvt::detail
