// Feeds one input to an incremental parser in every way that matters: whole,
// byte by byte, and cut in two at every offset, so that no state is lost at
// a piece boundary. Use it for every codec row:
//
//   ForEachSplit(bytes, [&](const TSplit& split) {
//       TParser parser;
//       FeedPieces(bytes, split, [&](std::string_view piece) { parser.Feed(piece); });
//       EXPECT_EQ(...);  // the same outcome for every split
//   });
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qvt::test {

/// One way to cut an input: a first piece of `First` bytes, then pieces of
/// `Step` bytes (the last may be shorter).
struct TSplit {
    std::string Name;
    std::size_t First = 0;
    std::size_t Step = 0;
};

/**
 * The cuts of an input of `size` bytes: whole; in pieces of 7 and of 16384
 * bytes; byte by byte (inputs up to `maxByteByByte`); and in two at every
 * offset (inputs up to `maxEveryOffset`; for longer ones at the first and
 * last 64 offsets and at 64 offsets between).
 */
std::vector<TSplit> SplitPlans(std::size_t size, std::size_t maxEveryOffset = 4096,
                               std::size_t maxByteByByte = std::size_t{1} << 20);

/// Calls `feed(piece)` for the pieces of `input` that `split` cuts, in order.
template <class Feed>
void FeedPieces(std::string_view input, const TSplit& split, Feed&& feed) {
    std::size_t position = 0;
    std::size_t piece = split.First;
    while (position < input.size()) {
        const std::string_view part = input.substr(position, piece == 0 ? input.size() : piece);
        feed(part);
        position += part.size();
        piece = split.Step;
    }
}

/// Where feeding a reader ended: its last status and error, and the bytes it
/// consumed over every call.
template <class TStatus, class TError>
struct TFeedOutcome {
    TStatus FinalStatus = TStatus::NeedMore;
    TError FinalError = TError::None;
    std::size_t Consumed = 0;
};

/**
 * Feeds the pieces of `input` that `split` cuts to `reader` until it stops
 * asking for more, and checks each call: it consumes no more than the piece,
 * all of it while it needs more, and its `Status()` and `Error()` agree with
 * what `Feed` returned. For readers whose `Feed(std::string_view)` returns
 * `Consumed`, `Status` and `Error`, with statuses `NeedMore` and errors `None`.
 */
template <class TReader>
auto FeedSplit(TReader& reader, std::string_view input, const TSplit& split) {
    using TStatus = std::remove_cvref_t<decltype(reader.Status())>;
    using TError = std::remove_cvref_t<decltype(reader.Error())>;
    TFeedOutcome<TStatus, TError> outcome;
    FeedPieces(input, split, [&](std::string_view piece) {
        if (outcome.FinalStatus != TStatus::NeedMore) return;
        const auto result = reader.Feed(piece);
        EXPECT_LE(result.Consumed, piece.size());
        if (result.Status == TStatus::NeedMore) {
            EXPECT_EQ(result.Consumed, piece.size());
        }
        outcome.Consumed += result.Consumed;
        outcome.FinalStatus = result.Status;
        outcome.FinalError = result.Error;
        EXPECT_EQ(reader.Status(), result.Status);
        EXPECT_EQ(reader.Error(), result.Error);
    });
    return outcome;
}

/// Runs `test(split)` for every plan of `SplitPlans(input.size())`, each
/// under a SCOPED_TRACE that names the split.
template <class Test>
void ForEachSplit(std::string_view input, Test&& test) {
    for (const TSplit& split : SplitPlans(input.size())) {
        SCOPED_TRACE(split.Name);
        test(split);
    }
}

}  // namespace qvt::test
