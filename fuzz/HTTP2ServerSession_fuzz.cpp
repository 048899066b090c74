// Feeds whole connections' bytes to the server side of HTTP/2 (the reading
// engine, the answers and the responses the writing engine sends), cut into
// the chunks the input chooses, and again cut only between frames, each
// delivery holding the frames that the chunks completed together: the
// session answers a delivery's requests once it is read, so both must write
// the same bytes, all of them whole frames no larger than 16384 bytes, and
// end in the same state.
//
// Input: [config] then chunks of [length byte][that many bytes]; the client
// preface is put in front of the bytes.
//   config bit 0: MaxConcurrentStreams 2 (else no limit)
//   config bit 1: our initial window 100 (else 65535)
//   config bit 2: answer each request (else leave it unanswered)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzChunks.h"
#include "http2/qvtHTTP2_ServerSession.h"

namespace {

using namespace qvt;
using namespace qvt::detail;

struct TOutcome {
    std::string Written;
    bool Closed = false;
    std::string Error;  // what passed the session (the codec's general errors)
};

TOutcome Run(const std::vector<std::string_view>& chunks, std::uint8_t config) {
    TOutcome outcome;
    TqvtHTTP2_ServerSession session;
    session.OnWriteBytes = [&](std::string_view bytes) { outcome.Written.append(bytes); };
    if ((config & 4) != 0) {
        session.SetOnHTTP2Request([](TqvtHTTP2_ServerSession& s, const std::vector<std::string>&,
                                     std::string_view body, std::uint32_t stream, std::uint32_t) {
            if (body.empty()) {
                s.DoHTTP2WriteStatus(404, stream);
            } else {
                s.DoHTTP2WriteResponseStream(body, "text/plain", stream);
            }
        });
    }
    TqvtHTTP2_Frame_Settings& settings = session.GetHTTP2FrameWrite().Frame_Settings();
    if ((config & 1) != 0) settings.MaxConcurrentStreams = 2;
    if ((config & 2) != 0) settings.InitialWindowSize = 100;
    session.DoHTTP2Start();
    try {
        session.DoHTTP2ReadData(H2ClientPreface);
        for (const std::string_view chunk : chunks) {
            if (session.Closed()) break;
            session.DoHTTP2ReadData(chunk);
        }
    } catch (const TqvtHTTP2Exception&) {
        FuzzCheck(false);  // the session answers every HTTP/2 error itself
    } catch (const std::exception& e) {
        outcome.Error = e.what();
    }
    outcome.Closed = session.Closed();
    return outcome;
}

void CheckWholeFrames(std::string_view bytes) {
    while (!bytes.empty()) {
        FuzzCheck(bytes.size() >= H2FrameHeaderSize);
        const std::uint32_t length = ReadBigEndian(bytes, 3, 0);
        FuzzCheck(length <= H2WritePieceSize);
        FuzzCheck(bytes.size() >= H2FrameHeaderSize + length);
        bytes.remove_prefix(H2FrameHeaderSize + length);
    }
}

/// The same bytes as `input`'s chunks, cut only where a frame ends: each
/// delivery holds the frames whose last byte a chunk brought, and a frame
/// left incomplete comes last.
std::vector<std::string_view> AtFrameEnds(const TFuzzChunks& input) {
    const std::string_view whole = input.Whole;
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at + H2FrameHeaderSize <= whole.size();) {
        at += H2FrameHeaderSize + ReadBigEndian(whole, 3, at);
        if (at > whole.size()) break;
        ends.push_back(at);
    }
    std::vector<std::string_view> deliveries;
    std::size_t from = 0;
    std::size_t chunkEnd = 0;
    auto end = ends.begin();
    for (const std::string_view chunk : input.Chunks) {
        chunkEnd += chunk.size();
        std::size_t to = from;
        while (end != ends.end() && *end <= chunkEnd)
            to = *end++;
        if (to > from) deliveries.push_back(whole.substr(from, to - from));
        from = to;
    }
    if (from < whole.size()) deliveries.push_back(whole.substr(from));
    return deliveries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t config = data[0];
    const TFuzzChunks input = SplitFuzzChunks(data, size, 1);
    const TOutcome cut = Run(input.Chunks, config);
    const TOutcome whole = Run(AtFrameEnds(input), config);
    if (!cut.Error.empty() || !whole.Error.empty()) {
        // A general error ends the connection wherever it struck.
        FuzzCheck(cut.Error == whole.Error);
        return 0;
    }
    FuzzCheck(cut.Written == whole.Written);
    FuzzCheck(cut.Closed == whole.Closed);
    CheckWholeFrames(whole.Written);
    return 0;
}
