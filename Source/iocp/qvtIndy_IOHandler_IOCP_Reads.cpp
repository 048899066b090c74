// The completion-port handler's reads of lines and into streams, and the
// socket-level read that this transport never does: none of them waits; what
// is not buffered yet comes with a read that runs the connection's next step.
#include <algorithm>
#include <utility>

#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnits.h"

namespace qvt {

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
