// Feeds a server's bytes to the client's WebSocket-over-HTTP/2 stream
// adapter, cut into the chunks the input chooses and once whole: both must
// write the same frames, hand over the same WebSocket bytes, end in the same
// state and fail with the same error. After a failure the stream is over.
//
// Input: [config] then chunks of [length byte][that many bytes].
//   config bit 0: the server's SETTINGS (connect enabled) and a 200 answer
//                 come first, so the input starts on an open stream
//   config bit 1: our side writes a WebSocket frame once the stream is open
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/unit/http2/H2Wire.h"
#include "FuzzChunks.h"
#include "client/qvtWebSocket_Client_RFC8441.h"
#include "http2/codec/qvtHTTP2_HPACK.h"

namespace {

using namespace qvt;
using namespace qvt::detail;

struct TOutcome {
    std::string Written;
    std::string Delivered;
    std::string Error;
    TqvtRFC8441Stream::TState State = TqvtRFC8441Stream::TState::AwaitingSettings;
};

/// The server's opening: SETTINGS with the connect protocol, then 200.
std::string OpenStream() {
    TqvtHTTP2_HPACK encoder;
    return test::H2Frame(h2ftSETTINGS, 0, 0, std::string("\0\x08\0\0\0\x01", 6)) +
           test::H2Frame(h2ftHEADERS, H2FlagEndHeaders, 1,
                         test::H2Block(encoder, {":status: 200"}));
}

TOutcome Run(const std::vector<std::string_view>& chunks, std::uint8_t config) {
    TOutcome outcome;
    TqvtRFC8441Stream stream;
    stream.OnWriteBytes = [&](std::string_view bytes) { outcome.Written.append(bytes); };
    stream.OnData = [&](std::string_view bytes) { outcome.Delivered.append(bytes); };
    stream.OnConnectEnabled = [&] {
        stream.SendRequest({":method = CONNECT", ":protocol = websocket", ":scheme = https",
                            ":path = /", ":authority = h"});
    };
    std::vector<std::string_view> feed;
    const std::string opening = OpenStream();
    if ((config & 1) != 0) feed.emplace_back(opening);
    feed.insert(feed.end(), chunks.begin(), chunks.end());
    stream.Start();
    bool wrote = false;
    for (const std::string_view chunk : feed) {
        try {
            stream.Feed(chunk);
            if ((config & 2) != 0 && !wrote && stream.State() == TqvtRFC8441Stream::TState::Open) {
                wrote = true;
                stream.WriteData("\x81\x82\x01\x02\x03\x04\x69\x6b");
            }
        } catch (const std::exception& e) {
            outcome.Error = e.what();
            FuzzCheck(stream.State() == TqvtRFC8441Stream::TState::Ended);
            break;  // the owner drops the connection
        }
    }
    stream.Finish();
    outcome.State = stream.State();
    FuzzCheck(outcome.State == TqvtRFC8441Stream::TState::Ended);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto [cut, whole, config, wholeSize] = RunCutAndWhole(data, size, Run);
    FuzzCheck(cut.Error == whole.Error);
    FuzzCheck(cut.Delivered.size() <= wholeSize);
    if ((config & 2) == 0) {
        // Our write lands between chunks, so only without it the bytes agree.
        FuzzCheck(cut.Written == whole.Written);
        FuzzCheck(cut.Delivered == whole.Delivered);
    }
    return 0;
}
