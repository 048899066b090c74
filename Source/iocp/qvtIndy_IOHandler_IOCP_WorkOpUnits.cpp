#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnits.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "iocp/qvtIndy_IOHandler_IOCP.h"

namespace qvt {

void TqvtIdWorkOpUnitReadAvailable::DataReceived(std::span<const std::byte> bytes) {
    IOHandler->TakeReceived(bytes);
    Complete();
}

void TqvtIdWorkOpUnitReadSized::DataReceived(std::span<const std::byte> bytes) {
    // Over TLS fewer bytes join the buffer than came from the socket.
    Size -= std::min(Size, IOHandler->TakeReceived(bytes));
    if (Size != 0 && !IOHandler->Disconnected()) {
        Start();
    } else {
        Complete();
    }
}

TqvtIdWorkOpUnitWriteBuffer::TqvtIdWorkOpUnitWriteBuffer(std::span<const std::byte> ABuffer,
                                                         std::size_t AOffset, std::size_t ASize) {
    if (AOffset > ABuffer.size()) AOffset = ABuffer.size();
    const auto bytes = ABuffer.subspan(AOffset, std::min(ASize, ABuffer.size() - AOffset));
    FBuffer.assign(bytes.begin(), bytes.end());
    Size = FBuffer.size();
}

void TqvtIdWorkOpUnitWriteBuffer::DataSent(std::size_t count) {
    for (;;) {
        count = std::min(count, Size);
        Position += count;
        Size -= count;
        if (Size == 0) {
            Complete();
            return;
        }
        const auto chunk =
            std::span<const std::byte>(FBuffer).subspan(Position, std::min(Size, WorkOpWriteChunk));
        count = SendBuffer(chunk);
    }
}

void TqvtIdWorkOpUnitWriteFile::DataSent(std::size_t /*count*/) {
    throw std::logic_error(IOCPText::WriteFileNotImplemented);
}

}  // namespace qvt
