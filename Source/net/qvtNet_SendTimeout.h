// Reading back the send time-out a handler set on its socket, for the waits
// that must honour it outside the socket's own blocking send.
#pragma once

namespace qvt {

/// The send time-out set on socket `fd` (`SO_SNDTIMEO`) in milliseconds,
/// 0 when none is set or it cannot be read. The system keeps the time-out in
/// its own ticks; rounding up keeps a limit from ever reading as "none" and
/// never ends a wait before the limit.
[[nodiscard]] int SocketSendTimeoutMs(int fd);

}  // namespace qvt
