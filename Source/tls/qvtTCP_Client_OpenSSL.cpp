/*
 * Each override tests for a session and pass-through on every call, then delegates to a base class
 * or refuses.
 */
#include "tls/qvtTCP_Client_OpenSSL.h"

#include <cerrno>

namespace qvt {

bool TqvtIdSSLIOHandlerSocketOpenSSL::Readable(int timeoutMs) {
    if (SSLSocket()) return TIdSSLIOHandlerSocketOpenSSL::Readable(timeoutMs);
    // With pass-through off, the && skips the socket check, so false returns without waiting for
    // timeoutMs.
    return PassThrough() && TqvtIOHandlerSocket::Readable(timeoutMs);
}

std::optional<std::size_t> TqvtIdSSLIOHandlerSocketOpenSSL::ReadDataFromSource(
    std::span<std::byte> buffer, int timeoutMs) {
    if (!SSLSocket() && !PassThrough()) throw EqvtSocketError(ENOTCONN);
    return TIdSSLIOHandlerSocketOpenSSL::ReadDataFromSource(buffer, timeoutMs);
}

void TqvtIdSSLIOHandlerSocketOpenSSL::WriteDataToTarget(std::span<const std::byte> data) {
    // Thrown before delegating, so no part of data is written.
    if (!SSLSocket() && !PassThrough()) throw EqvtSocketError(ENOTCONN);
    TIdSSLIOHandlerSocketOpenSSL::WriteDataToTarget(data);
}

}  // namespace qvt
