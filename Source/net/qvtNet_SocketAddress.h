// A socket address kept as its bytes: a handler is kept per connection, and
// two address texts took 80 bytes of it where these take 48.
#pragma once

#include <asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace qvt {

/// An IP address and port as bytes; its text is made on each call and is
/// the one the address itself gives. An unset one answers "" and port 0.
class TqvtSocketAddress {
public:
    TqvtSocketAddress() = default;
    TqvtSocketAddress(const asio::ip::address& aAddress, std::uint16_t aPort);

    [[nodiscard]] std::string Text() const;
    [[nodiscard]] std::uint16_t Port() const { return FPort; }

private:
    enum class TFamily : std::uint8_t { None, V4, V6 };
    std::array<std::uint8_t, 16> FBytes{};
    std::uint32_t FScope = 0;
    std::uint16_t FPort = 0;
    TFamily FFamily = TFamily::None;
};

}  // namespace qvt
