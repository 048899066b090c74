// The size of a Files message that both programs accept, so that each takes
// every fragment the other can send: the largest buffer size their windows
// offer and the header around it. Each program sets it on its component
// (which sends no larger message than it accepts either).
#pragma once

#include <cstdint>

#include "protocols/codec/qvtWebSocket_FilesHeader.h"

namespace qvt {

/// The largest buffer size (bytes per fragment) the windows offer.
inline constexpr std::int32_t ProgramMaxBufferSize = 100000000;
/// The largest message the programs accept: such a fragment with its header.
inline constexpr std::uint64_t ProgramMaxMessageSize =
    static_cast<std::uint64_t>(ProgramMaxBufferSize) + FilesHeaderReserve;

}  // namespace qvt
