// The completion-port handler's reads: the pass that takes a readable
// socket's bytes in the connection's worker, reads of lines and into
// streams, and the socket-level read that this transport never does. None of
// them waits; what is not buffered yet comes with a read that runs the
// connection's next step.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "iocp/qvtIndy_IOCP_Engine.h"
#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnits.h"

namespace qvt {

namespace {

// Room the first receive into an empty input buffer offers; the storage
// doubles while receives fill it.
constexpr std::size_t FirstRoom = TqvtIOHandlerSocket::RecvStartSize;

constexpr std::size_t CipherRoomSize = 4 * WorkOpReadSize;

// Room for the next receive straight into `input`, `left` bytes wanted: the
// storage's free room, or, when little is free, twice the storage; not past
// what is wanted by more than `FirstRoom` (a small read may bring a surplus).
std::size_t RoomIn(const TqvtInputBuffer& input, std::size_t left) {
    const std::size_t capacity = input.Capacity();
    const std::size_t free = capacity - std::min(capacity, input.Size());
    return std::min(free >= FirstRoom ? free : std::max(FirstRoom, capacity),
                    std::max(left, FirstRoom));
}

}  // namespace

TqvtReceived TqvtIndy_IOHandler_IOCP::ReceiveReady(std::size_t ALimit, bool APeerEnded) {
    TqvtReceived received;
    TSocketUse use(*this);
    if (!use) {
        received.Ended = true;
        received.Error = EBADF;
        return received;
    }
    // Near its write mark a connection reads in short passes: what a step
    // writes in answer to one takes its queue at most a short pass past the
    // mark (a receive may bring up to `FirstRoom` more than its pass asks).
    const std::size_t queued = PendingWriteBytes();
    ALimit = std::min(ALimit, std::max(HighWaterMark - std::min(HighWaterMark, queued),
                                       WorkOpShortReadPass - FirstRoom));
    const bool plain = ReceivesPlain();
    // Ciphertext lands in a room of the worker's own; it is decrypted from
    // there. The room holds a few records: a message of a record's size and
    // its frame header (two records) come in one receive, not two.
    thread_local std::vector<std::byte> cipherRoom;
    if (!plain && cipherRoom.size() != CipherRoomSize) cipherRoom.resize(CipherRoomSize);
    // The port tells of a socket's news once: a pass that stops before the
    // socket is drained has the next read start without waiting for news.
    bool drained = false;
    while (received.Bytes < ALimit) {
        ssize_t count = 0;
        int error = 0;
        std::size_t room = 0;
        if (plain) {
            room = RoomIn(InputBuffer(), ALimit - received.Bytes);
            InputBuffer().Fill(room, [&](std::span<std::byte> into) {
                count = ::recv(Handle(), into.data(), into.size(), MSG_DONTWAIT);
                error = count < 0 ? errno : 0;
                return count > 0 ? static_cast<std::size_t>(count) : std::size_t{0};
            });
        } else {
            room = cipherRoom.size();
            count = ::recv(Handle(), cipherRoom.data(), room, MSG_DONTWAIT);
            error = count < 0 ? errno : 0;
        }
        if (count > 0) {
            const auto taken = static_cast<std::size_t>(count);
            received.Bytes += taken;
            received.Joined +=
                plain ? taken : TakeReceived(std::span<const std::byte>(cipherRoom).first(taken));
            // A short receive drained the socket, and bytes that come after
            // it raise news of their own: a pass of a few bytes (a small
            // message) ends there, one receive less per message. An end the
            // port reported is met by the next read it hands back, or by this
            // pass when it was told already. A longer pass reads on until the
            // socket answers "again": each receive may make the system
            // announce the freed room to the peer (a peer that floods while
            // it does not read stalled for seconds when that came later).
            // A session that ended takes nothing more.
            if ((!APeerEnded && taken < room && received.Bytes < FirstRoom) ||
                (!plain && Disconnected())) {
                drained = true;
                break;
            }
            continue;
        }
        if (count < 0 && error == EINTR) continue;
        drained = true;
        const bool again = count < 0 && (error == EAGAIN || error == EWOULDBLOCK);
        // After the peer's end a socket never answers "again" (its bytes all
        // came before the end); should it, the end stands, so no read is
        // armed on a socket that will tell nothing more.
        if (again && !APeerEnded) break;
        // The end, or a failure: what came before it is handed on first.
        received.Ended = true;
        received.Error = count < 0 && !again ? error : 0;
        break;
    }
    if (!drained) {
        FReadLeft.store(true);
        // The worker reads on without news: the rest of a large message
        // arriving meanwhile wakes no completion thread.
        if (auto* port = FEngine->PortPtr()) port->QuietReads(FAssociation.load());
    }
    received.Nothing = received.Bytes == 0 && !received.Ended;
    return received;
}

std::size_t TqvtIndy_IOHandler_IOCP::FindInInput(std::string_view what, std::size_t AFrom,
                                                 std::size_t& VHeld) {
    std::size_t found = std::string_view::npos;
    VHeld = 0;
    // The held bytes are only looked at, in place: a long line is not copied
    // at every read that adds to it.
    InputBuffer().Consume(InputBuffer().Size(), [&](std::string_view held) {
        VHeld = held.size();
        found = held.find(what, std::min(AFrom, held.size()));
        return std::size_t{0};
    });
    return found;
}

std::optional<std::string> TqvtIndy_IOHandler_IOCP::ReadLn(std::string ATerminator, int ATimeout,
                                                           int AMaxLineLength) {
    const int maximum = AMaxLineLength == -1 ? MaxLineLength.load() : AMaxLineLength;
    const std::size_t limit = maximum > 0 ? static_cast<std::size_t>(maximum) : 0;
    const std::string terminator =
        ATerminator.empty() ? std::string(1, '\n') : std::move(ATerminator);
    FReadLnSplit = false;
    FReadLnTimedOut = false;

    std::size_t held = 0;
    std::size_t at = FindInInput(terminator, 0, held);
    if (at == std::string::npos && (limit == 0 || held <= limit)) {
        // A peer gone before the end of the line has sent no line.
        if (Disconnected()) CheckForDisconnect(true, true);
        ++FWakeGeneration;
        FWantedWait.store(ATimeout);
        PostRead<TqvtIdWorkOpUnitReadLn>(terminator, limit);
        return std::nullopt;
    }
    // Without a terminator the line is at least as long as what is held.
    const std::size_t length = at == std::string::npos ? held : at;
    std::string line;
    if (limit != 0 && length > limit) {
        if (MaxLineAction.load() == maException) {
            throw EqvtNetException(IOCPText::MaxLineLengthExceeded);
        }
        FReadLnSplit = true;
        InputBuffer().ExtractTo(line, limit);
        return line;
    }
    InputBuffer().ExtractTo(line, at);
    InputBuffer().Remove(terminator.size());
    if (terminator == "\n" && !line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::size_t TqvtIndy_IOHandler_IOCP::ReadStream(std::shared_ptr<std::ostream> AStream,
                                                std::int64_t AByteCount,
                                                bool AReadUntilDisconnect) {
    const bool all = AReadUntilDisconnect || AByteCount < 0;
    const std::size_t wanted = all ? InputBuffer().Size() : static_cast<std::size_t>(AByteCount);
    // What is buffered goes first, so nothing the peer sent is skipped.
    const std::size_t moved = InputBuffer().Consume(wanted, [&](std::string_view held) {
        AStream->write(held.data(), static_cast<std::streamsize>(held.size()));
        return held.size();
    });
    if (Disconnected()) return moved;
    if (all) {
        PostRead<TqvtIdWorkOpUnitReadUntilDisconnect>(std::move(AStream));
    } else if (moved < wanted) {
        PostRead<TqvtIdWorkOpUnitReadSizedStream>(std::move(AStream), wanted - moved);
    }
    return moved;
}

void TqvtIndy_IOHandler_IOCP::ReadFromSource() {
    throw EqvtNetException(std::string(IOCPText::FallThrough) + ClassName());
}

}  // namespace qvt
