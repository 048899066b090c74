/*
 * Decides after each read pass whether the operation is over, and sends buffers in chunks. A
 * DataReceived that wants more calls Start, which arms the port again; otherwise Complete raises
 * the completion. A lost connection also ends the repeating reads, so they can complete with less
 * than was asked.
 */
#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnits.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <string>
#include <string_view>

#include "iocp/qvtIndy_IOHandler_IOCP.h"

namespace qvt {

void TqvtIdWorkOpUnitReadAvailable::DataReceived(std::size_t /*joined*/) {
    Complete();
}

void TqvtIdWorkOpUnitReadSized::DataReceived(std::size_t joined) {
    // Over TLS fewer bytes join the buffer than came from the socket.
    Size -= std::min(Size, joined);
    if (Size != 0 && !IOHandler->Disconnected()) {
        Start();
    } else {
        Complete();
    }
}

void TqvtIdWorkOpUnitReadLn::DataReceived(std::size_t /*joined*/) {
    std::size_t held = 0;
    // With a two-byte terminator and 10 bytes held, the next search begins at 9, so a first half
    // in the last byte is seen again.
    const std::size_t found = IOHandler->FindInInput(Terminator, LastPosition, held);
    // A terminator split between two reads is found by the next search.
    LastPosition = held - std::min(held, Terminator.size() - 1);
    if (found != std::string::npos || IOHandler->Disconnected() ||
        (MaxLength != 0 && held > MaxLength)) {
        Complete();
    } else {
        Start();
    }
}

std::size_t TqvtIdWorkOpUnitStreamBaseRead::MoveToStream(std::size_t ACount) {
    return IOHandler->InputBuffer().Consume(ACount, [this](std::string_view held) {
        Stream->write(held.data(), static_cast<std::streamsize>(held.size()));
        return held.size();
    });
}

void TqvtIdWorkOpUnitReadUntilDisconnect::DataReceived(std::size_t /*joined*/) {
    MoveToStream(IOHandler->InputBuffer().Size());
    if (IOHandler->Disconnected()) {
        Complete();
    } else {
        Start();
    }
}

void TqvtIdWorkOpUnitReadSizedStream::DataReceived(std::size_t /*joined*/) {
    // Counts what left the buffer, not what this pass brought: with 100 wanted and 130 held, 100
    // move and 30 stay.
    Size -= MoveToStream(Size);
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
        // The starting call passes 0, which only leads to the first send. 40000 bytes go out as
        // 16384, 16384 and 7232 if each chunk is taken whole; after a partial send the next chunk
        // begins at the first byte not taken.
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
