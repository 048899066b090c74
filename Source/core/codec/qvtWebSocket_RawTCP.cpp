/*
 * Gathers the bytes of successive passes in one buffer and cuts messages from it by the mode given
 * with each call. FStart marks where undelivered bytes begin and FScanned where the next delimiter
 * search may start, so delivered bytes can stay in front until Compact erases them. State is
 * updated before each delivery, which keeps the offsets valid if the callback throws.
 */
#include "core/codec/qvtWebSocket_RawTCP.h"

#include <algorithm>
#include <utility>

namespace qvt::detail {

TRawTCPStatus TRawTCPReader::CheckLimit() {
    if (Gathered() > FMaxMessageSize) {
        FStatus = TRawTCPStatus::TooBig;
        // Swapping with a temporary releases the buffer, whereas clear() may keep its capacity.
        std::string().swap(FGathered);
        FStart = 0;
        FScanned = 0;
    }
    return FStatus;
}

void TRawTCPReader::Compact() {
    if (FStart == 0) return;
    FGathered.erase(0, FStart);
    // Shifts the offset with the erased bytes: FStart 4 and FScanned 9 become 0 and 5. The min
    // stops the unsigned value from wrapping when FScanned lies before FStart.
    FScanned -= std::min(FScanned, FStart);
    FStart = 0;
}

TRawTCPStatus TRawTCPReader::Feed(std::string_view pass, TtcpEOFScanBuffer mode,
                                  std::string_view delimiter, const TDeliver& deliver) {
    if (FStatus != TRawTCPStatus::Ok) return FStatus;
    switch (mode) {
        case eofScanNone: {
            if (pass.empty() && Gathered() == 0) return FStatus;
            std::string message = FGathered.substr(FStart);
            message.append(pass);
            FGathered.clear();
            FStart = 0;
            FScanned = 0;
            deliver(message);
            return FStatus;
        }
        case eofScanLatestBytes: {
            FGathered.append(pass);
            // The limit comes before the delimiter test, so an oversized message fails even if
            // this pass completes it.
            if (CheckLimit() != TRawTCPStatus::Ok) return FStatus;
            // Only the end of this pass is compared: a delimiter cut across
            // two passes is not taken for one.
            const bool ends = !delimiter.empty() && pass.size() >= delimiter.size() &&
                              pass.substr(pass.size() - delimiter.size()) == delimiter;
            if (ends) {
                std::string message = FGathered.substr(FStart);
                FGathered.clear();
                FStart = 0;
                FScanned = 0;
                deliver(message);
            }
            return FStatus;
        }
        case eofScanAllBytes:
            FGathered.append(pass);
            if (!delimiter.empty()) {
                while (true) {
                    const std::size_t at = FGathered.find(
                        delimiter.data(), std::max(FScanned, FStart), delimiter.size());
                    if (at == std::string::npos) {
                        // The next delimiter may begin in the last bytes held.
                        const std::size_t keep = std::min(FGathered.size(), delimiter.size() - 1);
                        // With a two-byte delimiter and three bytes held, the search resumes at
                        // offset 2, so a delimiter cut between passes is still found.
                        FScanned = std::max(FStart, FGathered.size() - keep);
                        break;
                    }
                    const std::size_t end = at + delimiter.size();
                    std::string message = FGathered.substr(FStart, end - FStart);
                    FStart = end;
                    FScanned = end;
                    deliver(message);
                }
                // Erasing once after the loop avoids moving the remaining bytes for every message.
                Compact();
            }
            // Checked after cutting, so only the undelivered rest counts towards the limit.
            return CheckLimit();
    }
    return FStatus;
}

}  // namespace qvt::detail
