// What the close of a completion-port connection hands over with its socket.
#include "iocp/qvtIndy_IOHandler_IOCP.h"

namespace qvt {

std::vector<std::byte> TqvtIndy_IOHandler_IOCP::TakeUnsent() {
    // The close refuses new writes before it asks, so the queue no longer
    // grows; what it holds (the last answers, the close frame) still reaches
    // the peer ahead of the end of the stream.
    std::lock_guard guard(FOutLock);
    std::vector<std::byte> unsent;
    if (FOutStart == 0) {
        unsent.swap(FOut);
    } else {
        unsent.assign(FOut.begin() + static_cast<std::ptrdiff_t>(FOutStart), FOut.end());
        std::vector<std::byte>().swap(FOut);
    }
    FOutStart = 0;
    return unsent;
}

}  // namespace qvt
