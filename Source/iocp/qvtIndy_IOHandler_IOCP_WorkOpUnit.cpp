#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnit.h"

#include <utility>

#include "iocp/qvtIOCP_ReadBuffers.h"
#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"

namespace qvt {

std::int32_t TqvtIdWorkOpUnit::ThreadId() const {
    return Yarn ? Yarn->ThreadId() : -1;
}

void TqvtIdWorkOpUnitRead::DoStart() {
    IOHandler->ArmRead(std::static_pointer_cast<TqvtIdWorkOpUnitRead>(shared_from_this()));
}

void TqvtIdWorkOpUnitRead::Process() {
    const std::size_t count = std::min(Buffer.size(), static_cast<std::size_t>(BytesCount));
    // The bytes move on; the unit keeps no data memory while it waits again.
    std::vector<std::byte> bytes;
    bytes.swap(Buffer);
    DataReceived(std::span<const std::byte>(bytes).first(count));
    GiveBackReadBuffer(std::move(bytes));
}

std::size_t TqvtIdWorkOpUnitWrite::SendBuffer(std::span<const std::byte> chunk) {
    const std::size_t count = IOHandler->SendChunk(chunk);
    BytesWrite += static_cast<std::int64_t>(count);
    return count;
}

}  // namespace qvt
