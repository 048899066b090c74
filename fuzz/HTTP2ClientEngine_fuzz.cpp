// Feeds whole connections' bytes to a client's reading engine (responses,
// pushes, settings and resets from a server), cut into the chunks the input
// chooses and once whole: both must raise the same events, write the same
// WINDOW_UPDATEs and fail with the same error at the same point.
//
// Input: [config] then chunks of [length byte][that many bytes].
//   config bit 0: the engine's WINDOW_UPDATEs are sent (else not connected)
//   config bit 1: stream 1 is opened by our request first
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzChunks.h"
#include "http2/qvtHTTP2_Engine.h"

namespace {

using namespace qvt;
using namespace qvt::detail;

struct TOutcome {
    std::vector<std::string> Events;
    std::string Written;
    std::string Error;
};

TOutcome Run(const std::vector<std::string_view>& chunks, std::uint8_t config) {
    TOutcome outcome;
    auto& events = outcome.Events;
    TqvtHTTP2_Frame engine(h2frClientRead);
    if ((config & 1) != 0) {
        engine.OnWriteBytes = [&](TqvtHTTP2_Frame*, std::string_view bytes) {
            outcome.Written.append(bytes);
        };
    }
    engine.OnReadFrameHeaders = [&](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_Headers& f) {
        std::string line = "H" + std::to_string(f.StreamIdentifier());
        for (const std::string& h : f.Headers)
            line += "|" + h;
        events.push_back(line);
    };
    engine.OnReadStreamResponse = [&](TqvtHTTP2_Frame*, const TqvtHTTP2_Frame::TStream& s) {
        events.push_back("R" + std::to_string(s->StreamIdentifier()) + "|" +
                         (s->Frame_Data ? s->Frame_Data->Data : std::string()));
    };
    engine.OnReadStreamResponseFragment = [&](TqvtHTTP2_Frame*, const TqvtHTTP2_Frame::TStream& s,
                                              std::string_view bytes) {
        events.push_back("F" + std::to_string(s->StreamIdentifier()) + "|" + std::string(bytes));
    };
    engine.OnReadFramePushPromise = [&](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_PushPromise& f) {
        events.push_back("P" + std::to_string(f.PromisedStreamid));
    };
    engine.OnReadFrameSettings = [&](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_Settings& f) {
        events.push_back("S" + std::to_string(f.ACK) + std::to_string(f.InitialWindowSize));
    };
    engine.OnReadFrameRSTStream = [&](TqvtHTTP2_Frame*, TqvtHTTP2_Frame_RSTStream& f) {
        events.push_back("X" + std::to_string(f.StreamIdentifier()));
    };
    engine.OnStreamError = [&](TqvtHTTP2_Frame*, const TqvtHTTP2Exception& e) {
        events.push_back("E" + std::to_string(e.StreamIdentifier()) + e.what());
    };
    if ((config & 2) != 0) engine.AddStreamRequest(1, TqvtHTTP2Request());
    for (const std::string_view chunk : chunks) {
        try {
            engine.ReadBytes(chunk);
        } catch (const std::exception& e) {
            outcome.Error = e.what();
            break;  // the owner ends the connection
        }
    }
    FuzzCheck(engine.Streams().Count() <= TqvtHTTP2_StreamResponses::DefaultMaxStreams +
                                              TqvtHTTP2_StreamResponses::DefaultMaxClosedStreams);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto [cut, whole, config, wholeSize] = RunCutAndWhole(data, size, Run);
    FuzzCheck(cut.Error == whole.Error);
    FuzzCheck(cut.Written == whole.Written);
    if (cut.Error.empty()) FuzzCheck(cut.Events == whole.Events);
    return 0;
}
