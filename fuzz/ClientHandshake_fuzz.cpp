// Feeds arbitrary bytes as a server's handshake answer to the client's reader
// in chunks that the input chooses, and checks that the outcome does not
// depend on how the bytes were cut, that the head limit holds and that a
// finished reader takes nothing more. An answer that passes is then handed
// to the extension negotiation, as the client connection does.
// Input: [head limit byte][offer byte] then repeated [chunk length byte][chunk bytes].
// Offer byte: bits 0-1 choose the offered subprotocols, bit 2 offers
// permessage-deflate, bit 3 x-webkit-deflate-frame. The key is the RFC 6455
// sample key, whose accept value is "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_ClientHandshake.h"
#include "core/codec/qvtWebSocket_Extensions.h"

#include "FuzzChunks.h"

namespace {

using qvt::detail::TClientHandshakeLimits;
using qvt::detail::TClientHandshakeOffer;
using qvt::detail::TClientHandshakeReader;
using qvt::detail::TClientHandshakeResult;
using qvt::detail::TClientHandshakeStatus;

struct TOutcome {
    TClientHandshakeStatus Status = TClientHandshakeStatus::NeedMore;
    qvt::detail::TClientHandshakeError Error{};
    std::size_t Consumed = 0;
};

void Check(bool condition) {
    if (!condition) std::abort();
}

void Feed(TClientHandshakeReader& reader, std::string_view chunk, TOutcome& outcome) {
    if (outcome.Status != TClientHandshakeStatus::NeedMore) return;
    const TClientHandshakeResult result = reader.Feed(chunk);
    Check(result.Consumed <= chunk.size());
    if (result.Status == TClientHandshakeStatus::NeedMore) Check(result.Consumed == chunk.size());
    outcome.Consumed += result.Consumed;
    outcome.Status = result.Status;
    outcome.Error = result.Error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    TClientHandshakeLimits limits;
    limits.MaxHeadSize = static_cast<std::size_t>(data[0]) * 16;

    qvt::TqvtWSExtensions extensions;
    extensions.SetMode(qvt::appClient);
    extensions.PerMessage_Deflate().SetEnabled((data[1] & 4) != 0);
    extensions.DeflateFrame().SetEnabled((data[1] & 8) != 0);
    static const char* const Protocols[] = {"", "a,b", "qvt.files", "x, y"};
    const TClientHandshakeOffer offer{"dGhlIHNhbXBsZSBub25jZQ==", Protocols[data[1] & 3],
                                      qvt::detail::OfferedExtensionNames(extensions)};

    const auto [whole, chunks] = qvt::detail::SplitFuzzChunks(data, size, 2);

    TClientHandshakeReader chunked(offer, limits);
    TOutcome byChunks;
    for (const std::string_view chunk : chunks)
        Feed(chunked, chunk, byChunks);
    TClientHandshakeReader once(offer, limits);
    TOutcome inOne;
    Feed(once, whole, inOne);

    Check(byChunks.Status == inOne.Status);
    Check(byChunks.Error == inOne.Error);
    Check(chunked.ErrorText() == once.ErrorText());
    Check(chunked.HeadSize() <= limits.MaxHeadSize && once.HeadSize() <= limits.MaxHeadSize);
    Check(chunked.Lines() == once.Lines());
    if (inOne.Status == TClientHandshakeStatus::Complete) {
        Check(byChunks.Consumed == inOne.Consumed);
        Check(inOne.Consumed == once.HeadSize());
        Check(chunked.Protocol() == once.Protocol());
        Check(chunked.Extensions() == once.Extensions());
        Check(once.ErrorText().empty());
        // Finished means finished: the rest belongs to the frame reader.
        const TClientHandshakeResult after = once.Feed("HTTP/1.1 101 x\r\n\r\n");
        Check(after.Consumed == 0 && after.Status == TClientHandshakeStatus::Complete);
        try {
            extensions.DecodeExtensions(once.Extensions());
        } catch (const std::exception&) {
            // A bad parameter value fails the handshake; that is an outcome, not a fault.
        }
        Check(!extensions.Compression() || !offer.ExtensionNames.empty());
    }
    if (inOne.Status == TClientHandshakeStatus::Error) {
        Check(!once.ErrorText().empty());
        const TClientHandshakeResult after = once.Feed("\r\n\r\n");
        Check(after.Consumed == 0 && after.Status == TClientHandshakeStatus::Error);
        Check(after.Error == inOne.Error);
    }
    return 0;
}
