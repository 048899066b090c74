// Inflates arbitrary bytes as permessage-deflate frames with an output limit:
// no input may crash, produce more than the limit, or leave the extension
// unusable for the next message. Then round-trips the same bytes through a
// sender and a receiver, which must give them back.
// Input: [settings byte] then repeated [frame length byte][frame bytes];
// settings: bits 0-2 window bits - 8, bit 3 no context takeover, bits 4-7
// the limit in KiB (0: zero bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Extensions.h"

namespace {

void Activate(qvt::TqvtWSExtensions& e, qvt::TwsApplicationMode mode, int windowBits,
              bool noContext) {
    e.SetMode(mode);
    e.PerMessage_Deflate().SetEnabled(true);
    std::string offer = "permessage-deflate; client_max_window_bits=" + std::to_string(windowBits) +
                        "; server_max_window_bits=" + std::to_string(windowBits);
    if (noContext) offer += "; client_no_context_takeover; server_no_context_takeover";
    e.DecodeExtensions(offer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int windowBits = 8 + (data[0] & 7);
    const bool noContext = (data[0] & 8) != 0;
    const std::size_t limit = static_cast<std::size_t>(data[0] >> 4) * 1024;
    std::vector<std::string> frames;
    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t length = std::min<std::size_t>(data[pos], size - pos - 1);
        frames.emplace_back(reinterpret_cast<const char*>(data) + pos + 1, length);
        pos += 1 + length;
    }

    qvt::TqvtWSExtensions server;
    Activate(server, qvt::appServer, windowBits, noContext);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::string payload = frames[i];
        const qvt::TInflateResult result = server.PerMessage_Deflate().DecompressPart(
            payload, i == 0, i + 1 == frames.size(), limit);
        if (result == qvt::TInflateResult::Ok && payload.size() > limit) std::abort();
        if (result != qvt::TInflateResult::Ok) break;
    }
    // Whatever happened, a new message starts clean.
    std::string hello = "Hello";
    qvt::TqvtWSExtensions sender;
    Activate(sender, qvt::appClient, windowBits, true);
    if (!sender.PerMessage_Deflate().InflateFrame(hello)) std::abort();
    server.PerMessage_Deflate().SetClientNoContextTakeOver(true);
    if (server.PerMessage_Deflate().DeflateFrame(hello, 5) != qvt::TInflateResult::Ok ||
        hello != "Hello") {
        std::abort();
    }

    // Round trip of the frames as one fragmented message, then whole.
    qvt::TqvtWSExtensions client;
    qvt::TqvtWSExtensions receiver;
    Activate(client, qvt::appClient, windowBits, noContext);
    Activate(receiver, qvt::appServer, windowBits, noContext);
    std::string whole;
    std::string back;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::string payload = frames[i];
        whole += payload;
        const bool first = i == 0;
        const bool last = i + 1 == frames.size();
        if (!client.PerMessage_Deflate().CompressPart(payload, first, last)) std::abort();
        if (receiver.PerMessage_Deflate().DecompressPart(payload, first, last, size) !=
            qvt::TInflateResult::Ok) {
            std::abort();
        }
        back += payload;
    }
    if (back != whole) std::abort();
    std::string again = whole;
    if (!client.PerMessage_Deflate().InflateFrame(again)) std::abort();
    if (receiver.PerMessage_Deflate().DeflateFrame(again, size) != qvt::TInflateResult::Ok ||
        again != whole) {
        std::abort();
    }
    return 0;
}
