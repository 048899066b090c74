/*
 * Writes and reads Hixie-76 frames, in which marker bytes, not a length, show where a text ends.
 * The reader is a state machine that keeps its place between calls, so a frame may arrive in
 * pieces of any size. `Feed` returns at the first complete frame, and the caller must pass in the
 * unconsumed rest again.
 */
#include "core/codec/qvtWebSocket_Hixie76.h"

#include <cstring>

namespace qvt {

namespace {
constexpr char FrameStart = '\x00';
// Kept as `char` so that it equals an FF byte read from a `string_view` even where `char` is
// signed; the integer 0xFF would not.
constexpr char FrameEnd = '\xFF';
}  // namespace

// The text is not searched for FF, so it must be valid UTF-8, in which that byte cannot occur.
void EncodeHixie76Text(std::string_view aText, TOpcode aOpCode, std::string& aOutput) {
    switch (aOpCode) {
        case opText:
            aOutput.reserve(aOutput.size() + aText.size() + 2);
            aOutput += FrameStart;
            aOutput += aText;
            aOutput += FrameEnd;
            break;
        case opClose:
            aOutput += FrameEnd;
            aOutput += FrameStart;
            break;
        default:
            break;
    }
}

}  // namespace qvt

namespace qvt::detail {

THixie76Result THixie76Reader::Feed(std::string_view input) {
    if (FState == TState::Failed) return {0, THixie76Status::Error, FError};
    // Clearing waits until now because the caller reads `Message()` after the previous call has
    // returned.
    if (FDelivered) {
        FMessage.clear();
        FDelivered = false;
    }

    std::size_t pos = 0;
    while (pos < input.size()) {
        switch (FState) {
            case TState::Idle: {
                const char byte = input[pos++];
                if (byte == FrameStart) {
                    FState = TState::Text;
                } else if (byte == FrameEnd) {
                    FState = TState::CloseByte;
                }
                break;
            }
            case TState::CloseByte: {
                const char byte = input[pos++];
                FState = TState::Idle;
                if (byte == FrameStart) return {pos, THixie76Status::Close, THixie76Error::None};
                break;  // FF and the byte after it are both skipped
            }
            case TState::Text: {
                const void* found = std::memchr(input.data() + pos, FrameEnd, input.size() - pos);
                const std::size_t end =
                    found == nullptr
                        ? input.size()
                        : static_cast<std::size_t>(static_cast<const char*>(found) - input.data());
                // The stored text never exceeds the limit, so the subtraction below cannot wrap,
                // whereas a sum could. With a limit of 10 and 8 bytes stored, 2 more pass and 3
                // fail.
                const std::size_t count = end - pos;
                // Checked before appending: a peer that never ends its frame
                // must not make us buffer without bound.
                if (count > FMaxMessageSize - FMessage.size()) {
                    FState = TState::Failed;
                    FError = THixie76Error::MessageTooBig;
                    FMessage.clear();
                    // `clear` alone would keep the capacity of a large message allocated.
                    FMessage.shrink_to_fit();
                    return {pos, THixie76Status::Error, FError};
                }
                FMessage.append(input.data() + pos, count);
                pos = end;
                // Without an end marker the state stays `Text`, and the next call appends to the
                // same message.
                if (found != nullptr) {
                    ++pos;
                    FState = TState::Idle;
                    FDelivered = true;
                    return {pos, THixie76Status::Message, THixie76Error::None};
                }
                break;
            }
            case TState::Failed:
                return {pos, THixie76Status::Error, FError};
        }
    }
    return {pos, THixie76Status::NeedMore, THixie76Error::None};
}

// The size limit is kept, and a half-read frame is dropped.
void THixie76Reader::Reset() {
    FState = TState::Idle;
    FError = THixie76Error::None;
    FDelivered = false;
    FMessage.clear();
}

}  // namespace qvt::detail
