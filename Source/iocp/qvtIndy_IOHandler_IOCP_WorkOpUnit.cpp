#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnit.h"

#include <utility>

#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"

namespace qvt {

void TqvtIdWorkOpUnit::RaiseCompleted() {
    if (OnCompleted) {
        OnCompleted(*this);
    } else if (IOHandler) {
        IOHandler->WorkOpCompleted(*this);
    }
}

std::int32_t TqvtIdWorkOpUnit::ThreadId() const {
    return Yarn ? Yarn->ThreadId() : -1;
}

void TqvtIdWorkOpUnitRead::DoStart() {
    if (Ready) {
        Process();
        return;
    }
    IOHandler->ArmRead(std::static_pointer_cast<TqvtIdWorkOpUnitRead>(shared_from_this()));
}

void TqvtIdWorkOpUnitRead::Process() {
    Ready = false;
    const TqvtReceived received =
        IOHandler->ReceiveReady(PassLimit(), std::exchange(PeerEnded, false));
    if (received.Nothing) {
        // Woken by news that an earlier pass had already read: wait again.
        IOHandler->ArmRead(std::static_pointer_cast<TqvtIdWorkOpUnitRead>(shared_from_this()));
        return;
    }
    BytesCount = static_cast<std::int64_t>(received.Bytes);
    if (received.Ended) {
        // What came before the end is handed on first; the connection's
        // step then finds the peer gone.
        Failed = received.Error != 0 || received.Bytes == 0;
        IOHandler->MarkClosedGracefully();
    }
    DataReceived(received.Joined);
}

std::size_t TqvtIdWorkOpUnitWrite::SendBuffer(std::span<const std::byte> chunk) {
    const std::size_t count = IOHandler->SendChunk(chunk);
    BytesWrite += static_cast<std::int64_t>(count);
    return count;
}

}  // namespace qvt
