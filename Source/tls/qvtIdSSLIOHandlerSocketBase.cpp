/*
 * Routes reads, writes and liveness queries to the plain socket or to the derived handler's TLS
 * hooks, by one flag.
 */
#include "tls/qvtIdSSLIOHandlerSocketBase.h"

namespace qvt {

bool TIdSSLIOHandlerSocketBase::Connected() const {
    if (FPassThrough) return TqvtIOHandlerSocket::Connected();
    return ConnectedTLS();
}

bool TIdSSLIOHandlerSocketBase::Readable(int timeoutMs) {
    // Must come before the flag is read: if the hook changes FPassThrough, this same call already
    // takes the new path.
    BeforeIO();
    if (FPassThrough) return TqvtIOHandlerSocket::Readable(timeoutMs);
    return ReadableTLS(timeoutMs);
}

std::optional<std::size_t> TIdSSLIOHandlerSocketBase::ReadDataFromSource(
    std::span<std::byte> buffer, int timeoutMs) {
    BeforeIO();
    if (FPassThrough) return TqvtIOHandlerSocket::ReadDataFromSource(buffer, timeoutMs);
    return RecvDecrypted(buffer, timeoutMs);
}

void TIdSSLIOHandlerSocketBase::WriteDataToTarget(std::span<const std::byte> data) {
    BeforeIO();
    if (FPassThrough) {
        TqvtIOHandlerSocket::WriteDataToTarget(data);
        return;
    }
    SendEncrypted(data);
}

}  // namespace qvt
