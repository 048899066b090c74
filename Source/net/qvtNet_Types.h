// Small types shared by the TCP server and client of the networking layer.
#pragma once

#include <cstdint>

namespace qvt {

/// Which addresses a host name may resolve to. An address given as a literal
/// is used as it stands, whatever its family.
enum class TqvtIPVersion : std::uint8_t { IPv4, IPv6 };

}  // namespace qvt
