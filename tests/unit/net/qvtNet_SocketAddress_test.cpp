#include "net/qvtNet_SocketAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace qvt {
namespace {

// The kept bytes must give back the very text the address gives, for every
// form a socket reports (mapped, scoped and compressed IPv6 included).
TEST(SocketAddress, TextIsTheAddressOwnText) {
    const char* const rows[] = {
        "127.0.0.1",         "0.0.0.0",   "255.255.255.255",
        "10.1.2.3",          "::1",       "::",
        "::ffff:127.0.0.1",  "fe80::1%1", "2001:db8::8a2e:370:7334",
        "fe80::abcd:1234%2",
    };
    for (const char* text : rows) {
        const asio::ip::address address = asio::ip::make_address(text);
        const TqvtSocketAddress kept(address, 443);
        EXPECT_EQ(kept.Text(), address.to_string()) << text;
        EXPECT_EQ(kept.Port(), 443) << text;
    }
}

TEST(SocketAddress, UnsetIsEmptyWithPortZero) {
    const TqvtSocketAddress unset;
    EXPECT_EQ(unset.Text(), std::string());
    EXPECT_EQ(unset.Port(), 0);
}

TEST(SocketAddress, KeepsPortsAtTheirEdges) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    EXPECT_EQ(TqvtSocketAddress(loopback, 0).Port(), 0);
    EXPECT_EQ(TqvtSocketAddress(loopback, 65535).Port(), 65535);
}

}  // namespace
}  // namespace qvt
