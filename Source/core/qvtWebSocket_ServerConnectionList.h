// The one thing a subprotocol server needs of the server it is registered
// with: its live connections, whichever server line it is. Kept apart so
// that protocols/ sees this interface rather than the server's internals.
#pragma once

#include <cstddef>
#include <memory>

namespace qvt {

class TqvtWSConnection;

/**
 * The live connections of a server, by index, whichever line it is: what a
 * subprotocol server walks (under the server's `LockList`) to choose its
 * broadcast targets.
 */
class TqvtWSServerConnectionList {
public:
    virtual ~TqvtWSServerConnectionList() = default;
    [[nodiscard]] virtual std::size_t Count() = 0;
    /// The connection at `Index`; null beyond the count or without one.
    [[nodiscard]] virtual std::shared_ptr<TqvtWSConnection> ConnectionAt(std::size_t Index) = 0;
};

}  // namespace qvt
