/*
 * Holds the small parts of the server connection that need the networking types in full: access to
 * its context, its two clocks, and the hooks through which the shared handshake code reaches this
 * class. The context is held weakly under the settings lock, because the context itself owns the
 * connection.
 */
#include "server/qvtWebSocket_Server_Handshake.h"

#include "net/qvtNet_IOHandler.h"
#include "net/qvtNet_TCPServer.h"

namespace qvt {

// --- connection ----------------------------------------------------------------------

TqvtWSConnectionServer::~TqvtWSConnectionServer() = default;

std::shared_ptr<TqvtTCPContext> TqvtWSConnectionServer::Context() const {
    std::lock_guard guard(FSettingsLock);
    // Null once the context has been destroyed, so callers must test the result.
    return FContext.lock();
}

void TqvtWSConnectionServer::SetContext(const std::shared_ptr<TqvtTCPContext>& value) {
    std::lock_guard guard(FSettingsLock);
    FContext = value;
}

std::int64_t TqvtWSConnectionServer::Age() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 FCreated)
        .count();
}

std::int64_t TqvtWSConnectionServer::MarkedFor() {
    const auto now = std::chrono::steady_clock::now();
    // The epoch stands for not yet asked: a first call at 5000 ms stores that time and returns 0,
    // and a call at 5200 ms returns 200.
    if (FMarkedSeen == std::chrono::steady_clock::time_point{}) FMarkedSeen = now;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - FMarkedSeen).count();
}

void TqvtWSConnectionServer::SendResponseHTTP(const std::string& aContent,
                                              const std::string& aContentType) {
    WriteHTTPResponseText(aContent, aContentType, 0);
}

// --- authentication -------------------------------------------------------------

void TqvtWSConnectionServer::RaiseAuthentication(const std::string& aUser,
                                                 const std::string& aPassword,
                                                 bool& aAuthenticated) {
    // Without a handler the caller's aAuthenticated stays as it was.
    if (OnAuthentication) OnAuthentication(this, aUser, aPassword, aAuthenticated);
}

std::string TqvtWSConnectionServer::GetURL() {
    return RequestPath();
}

void TqvtWSConnectionServer::DoHandshake() {
    RunHandshake();
}

void TqvtWSConnectionServer::DropAnswerWrite() {
    if (const auto handler = GetTCPConnection()) {
        // Cleared before closing, so that the close finds nothing of the answer left to send.
        handler->WriteBufferClear();
        try {
            handler->WriteBufferClose();
        } catch (...) {
            // The write already failed; that failure is the one reported.
        }
    }
}

}  // namespace qvt
