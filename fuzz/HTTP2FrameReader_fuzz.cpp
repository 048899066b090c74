// Feeds hostile bytes to the HTTP/2 reading front in chunks the input
// chooses and once whole: both must hand out the same frames and fail with
// the same text, and no payload may exceed MaxFrameSize. Each frame handed
// out is then read by a fresh frame object, whose checks may refuse it.
//
// Input: [config] then chunks of [length byte][that many bytes].
//   config bits 0-1: engine role
//   config bit 2: MaxFrameSize 16384 (else 100, below the minimum on purpose)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzChunks.h"
#include "FuzzHTTP2Frame.h"
#include "http2/codec/qvtHTTP2_FrameReader.h"
#include "http2/codec/qvtHTTP2_HPACK.h"

namespace {

using namespace qvt;
using namespace qvt::detail;

struct TOutcome {
    std::vector<std::string> Frames;
    std::string Error;
};

TOutcome Run(const std::vector<std::string_view>& chunks, Th2FrameRole role, std::uint32_t maxFrame,
             bool readPayloads) {
    TOutcome outcome;
    TH2FrameReader reader(role);
    reader.SetMaxFrameSize(maxFrame);
    TqvtHTTP2_HPACK hpack;
    auto onFrame = [&](const TH2FrameHeader& header, std::string_view payload) {
        FuzzCheck(payload.size() == header.Length && header.Length <= maxFrame);
        FuzzCheck(header.Type != h2ftNONE);
        outcome.Frames.push_back(std::to_string(header.Type) + "/" +
                                 std::to_string(header.StreamIdentifier) + "/" +
                                 std::string(payload));
        if (!readPayloads) return;
        (void)FuzzReadFrame(header, payload, role, hpack);
    };
    for (const std::string_view chunk : chunks) {
        try {
            reader.Feed(chunk, onFrame);
        } catch (const TqvtHTTP2Exception& e) {
            outcome.Error = e.what();
        }
    }
    FuzzCheck(reader.Failed() == !outcome.Error.empty());
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto role = static_cast<Th2FrameRole>(data[0] & 0x3);
    const std::uint32_t maxFrame = (data[0] & 0x4) != 0 ? 16384 : 100;
    const TFuzzChunks input = SplitFuzzChunks(data, size, 1);
    const TOutcome cut = Run(input.Chunks, role, maxFrame, true);
    const TOutcome whole = Run({input.Whole}, role, maxFrame, false);
    FuzzCheck(cut.Frames == whole.Frames);
    FuzzCheck(cut.Error == whole.Error);
    return 0;
}
