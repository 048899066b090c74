// The OpenSSL I/O handler the WebSocket client's TCP connection uses for TLS.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "tls/qvtIdSSLOpenSSL.h"

namespace qvt {

/**
 * A client `TIdSSLIOHandlerSocketOpenSSL` that, while no TLS session object
 * exists, answers as the socket would: `Readable` is false unless
 * pass-through is on, and a read or write outside pass-through fails as a
 * socket that is not connected (`EqvtSocketError`, ENOTCONN), never as a
 * TLS error. Once the session exists every operation is the inherited one.
 */
class TqvtIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketOpenSSL {
public:
    using TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL;

protected:
    bool Readable(int timeoutMs) override;
    std::optional<std::size_t> ReadDataFromSource(std::span<std::byte> buffer,
                                                  int timeoutMs) override;
    void WriteDataToTarget(std::span<const std::byte> data) override;
};

}  // namespace qvt
