/*
 * Converts an IP address and port to raw bytes and back to text; the family recorded by the
 * constructor tells Text how to read the bytes.
 */
#include "net/qvtNet_SocketAddress.h"

#include <algorithm>

namespace qvt {

TqvtSocketAddress::TqvtSocketAddress(const asio::ip::address& aAddress, std::uint16_t aPort)
    : FPort(aPort) {
    if (aAddress.is_v4()) {
        const auto bytes = aAddress.to_v4().to_bytes();
        // An IPv4 address fills the first four of the sixteen bytes.
        std::copy(bytes.begin(), bytes.end(), FBytes.begin());
        FFamily = TFamily::V4;
    } else {
        const asio::ip::address_v6 v6 = aAddress.to_v6();
        FBytes = v6.to_bytes();
        // The bytes do not carry the scope, so without it a link-local address would lose its zone
        // in Text.
        FScope = static_cast<std::uint32_t>(v6.scope_id());
        FFamily = TFamily::V6;
    }
}

std::string TqvtSocketAddress::Text() const {
    switch (FFamily) {
        case TFamily::V4: {
            asio::ip::address_v4::bytes_type bytes{};
            std::copy_n(FBytes.begin(), bytes.size(), bytes.begin());
            return asio::ip::address_v4(bytes).to_string();
        }
        case TFamily::V6:
            return asio::ip::address_v6(FBytes, FScope).to_string();
        case TFamily::None:
            break;
    }
    return std::string();
}

}  // namespace qvt
