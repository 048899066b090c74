// Drives the stream bookkeeping with hostile frames: the bytes go through
// the reading front in chunks the input chooses, each frame is read by a
// fresh frame object and applied to its stream. Checks that a stream never
// leaves the closed state, that windows stay at or below 2^31-1, and that
// the content-length check only ever raises its own error.
//
// Input: [config] then chunks of [length byte][that many bytes].
//   config bits 0-1: engine role
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "FuzzChunks.h"
#include "FuzzHTTP2Frame.h"
#include "http2/codec/qvtHTTP2_FrameReader.h"
#include "http2/codec/qvtHTTP2_HPACK.h"
#include "http2/codec/qvtHTTP2_Streams.h"

namespace {

using namespace qvt;
using namespace qvt::detail;

// Bounds the work per input; the real list bounds its streams itself.
constexpr std::size_t MaxStreams = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto role = static_cast<Th2FrameRole>(data[0] & 0x3);
    const TFuzzChunks input = SplitFuzzChunks(data, size, 1);

    TH2FrameReader reader(role);
    TqvtHTTP2_HPACK hpack;
    // Frame objects stay alive as long as the streams that point at them.
    std::vector<std::unique_ptr<TqvtHTTP2_Frame_Base>> frames;
    std::map<std::uint32_t, std::unique_ptr<TqvtHTTP2_StreamResponse>> streams;
    bool failed = false;

    auto onFrame = [&](const TH2FrameHeader& header, std::string_view payload) {
        if (failed) return;
        auto frame = FuzzReadFrame(header, payload, role, hpack);
        if (!frame) return;
        auto found = streams.find(header.StreamIdentifier);
        if (found == streams.end()) {
            if (streams.size() >= MaxStreams) return;
            found =
                streams
                    .emplace(header.StreamIdentifier,
                             std::make_unique<TqvtHTTP2_StreamResponse>(header.StreamIdentifier))
                    .first;
        }
        TqvtHTTP2_StreamResponse& stream = *found->second;
        const bool wasClosed = stream.StreamState() == h2ssClosed;
        try {
            stream.AddFrame(header.Type, frame.get());
            FuzzCheck(!wasClosed || header.Type == h2ftPRIORITY);
        } catch (const TqvtHTTP2Exception&) {
            failed = true;  // the connection would end here
        }
        FuzzCheck(!wasClosed || stream.StreamState() == h2ssClosed);
        FuzzCheck(stream.WindowSize() <= H2MaxWindowSize);
        try {
            stream.CheckContentLength();
        } catch (const TqvtHTTP2Exception& e) {
            FuzzCheck(e.ErrorCode() == h2erPROTOCOL_ERROR);
        }
        frames.push_back(std::move(frame));
    };

    for (const std::string_view chunk : input.Chunks) {
        try {
            reader.Feed(chunk, onFrame);
        } catch (const TqvtHTTP2Exception&) {
            break;
        }
        if (failed) break;
    }
    return 0;
}
