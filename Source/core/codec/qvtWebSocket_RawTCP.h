// Cuts the bytes of a raw TCP connection into messages by an end-of-frame
// mode and delimiter. Bytes in, messages out; reading the socket and raising
// the messages is the connection's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/codec/qvtWebSocket_Types.h"

namespace qvt::detail {

enum class TRawTCPStatus : std::uint8_t {
    Ok,     // every complete message was delivered
    TooBig  // bytes without a delimiter passed the limit; sticky
};

/**
 * One connection's raw TCP reader. Each `Feed` takes the bytes of one read
 * pass, because `eofScanLatestBytes` looks only at how a pass ends:
 * - `eofScanNone`: each pass is one message (with anything still gathered
 *   from an earlier mode in front);
 * - `eofScanLatestBytes`: passes are gathered until one ends with the whole
 *   delimiter (a delimiter cut across two passes is not seen);
 * - `eofScanAllBytes`: the gathered bytes are cut after each occurrence of
 *   the delimiter, wherever it lies; the rest stays gathered.
 * Each message keeps its delimiter. With an empty delimiter the last two
 * modes never complete a message.
 *
 * Gathered bytes never pass `maxMessageSize`: beyond it `Feed` returns
 * `TooBig` and the reader stays failed (the connection is to be closed),
 * so a peer that never sends the delimiter cannot grow it without bound.
 * One thread at a time.
 */
class TRawTCPReader {
public:
    using TDeliver = std::function<void(const std::string& message)>;

    explicit TRawTCPReader(std::size_t maxMessageSize) : FMaxMessageSize(maxMessageSize) {}

    /**
     * Takes one read pass and calls `deliver` for each message completed, in
     * order. The reader has dropped a message from its state before it is
     * delivered, so an exception of `deliver` passes through and loses
     * nothing else; the bytes after that message stay gathered.
     */
    [[nodiscard]] TRawTCPStatus Feed(std::string_view pass, TtcpEOFScanBuffer mode,
                                     std::string_view delimiter, const TDeliver& deliver);

    /// Bytes gathered and not yet delivered.
    [[nodiscard]] std::size_t Gathered() const { return FGathered.size() - FStart; }
    [[nodiscard]] TRawTCPStatus Status() const { return FStatus; }

private:
    TRawTCPStatus CheckLimit();
    void Compact();

    std::size_t FMaxMessageSize;
    TRawTCPStatus FStatus = TRawTCPStatus::Ok;
    std::string FGathered;
    std::size_t FStart = 0;    // bytes before this offset were delivered
    std::size_t FScanned = 0;  // no delimiter starts before this offset
};

}  // namespace qvt::detail
