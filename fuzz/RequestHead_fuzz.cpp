// Feeds arbitrary bytes to the request-head reader in chunks that the input
// chooses, and checks that the outcome does not depend on how the bytes were
// cut, that the limits hold and that a finished reader takes nothing more.
// Input: [head limit byte][body limit byte] then repeated [chunk length byte][chunk bytes].
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_RequestHead.h"

#include "FuzzChunks.h"

namespace {

using qvt::detail::TRequestHeadLimits;
using qvt::detail::TRequestHeadReader;
using qvt::detail::TRequestHeadResult;
using qvt::detail::TRequestHeadStatus;

struct TOutcome {
    TRequestHeadStatus Status = TRequestHeadStatus::NeedMore;
    qvt::detail::TRequestHeadError Error{};
    std::size_t Consumed = 0;
};

void Check(bool condition) {
    if (!condition) std::abort();
}

void Feed(TRequestHeadReader& reader, std::string_view chunk, TOutcome& outcome) {
    if (outcome.Status != TRequestHeadStatus::NeedMore) return;
    const TRequestHeadResult result = reader.Feed(chunk);
    Check(result.Consumed <= chunk.size());
    if (result.Status == TRequestHeadStatus::NeedMore) Check(result.Consumed == chunk.size());
    outcome.Consumed += result.Consumed;
    outcome.Status = result.Status;
    outcome.Error = result.Error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    TRequestHeadLimits limits;
    limits.MaxHeadSize = static_cast<std::size_t>(data[0]) * 16;
    limits.MaxBodySize = static_cast<std::uint64_t>(data[1]) * 4;

    const auto [whole, chunks] = qvt::detail::SplitFuzzChunks(data, size, 2);

    TRequestHeadReader chunked(limits);
    TOutcome byChunks;
    for (const std::string_view chunk : chunks)
        Feed(chunked, chunk, byChunks);
    TRequestHeadReader once(limits);
    TOutcome inOne;
    Feed(once, whole, inOne);

    Check(byChunks.Status == inOne.Status);
    Check(byChunks.Error == inOne.Error);
    Check(chunked.HeadSize() <= limits.MaxHeadSize && once.HeadSize() <= limits.MaxHeadSize);
    if (inOne.Status == TRequestHeadStatus::Complete) {
        Check(byChunks.Consumed == inOne.Consumed);
        Check(inOne.Consumed == once.HeadSize() + once.Body().size());
        Check(chunked.Kind() == once.Kind());
        Check(chunked.Method() == once.Method() && chunked.Target() == once.Target());
        Check(chunked.Version() == once.Version());
        Check(chunked.Body() == once.Body());
        Check(chunked.Fields().size() == once.Fields().size());
        for (std::size_t i = 0; i < once.Fields().size(); ++i) {
            Check(chunked.Fields()[i].Name == once.Fields()[i].Name);
            Check(chunked.Fields()[i].Value == once.Fields()[i].Value);
        }
        Check(once.Body().size() <=
              std::max<std::uint64_t>(limits.MaxBodySize, TRequestHeadReader::Hixie76KeySize));
        // Finished means finished: the rest belongs to the connection.
        const TRequestHeadResult after = once.Feed("GET / HTTP/1.1\r\n\r\n");
        Check(after.Consumed == 0 && after.Status == TRequestHeadStatus::Complete);
    }
    if (inOne.Status == TRequestHeadStatus::Error) {
        // Bytes that cannot begin a request line are found at the same byte
        // however they arrive: the server hands them on from there.
        if (inOne.Error == qvt::detail::TRequestHeadError::BadRequestLine) {
            Check(byChunks.Consumed == inOne.Consumed);
        }
        const TRequestHeadResult after = once.Feed("\r\n\r\n");
        Check(after.Consumed == 0 && after.Status == TRequestHeadStatus::Error);
        Check(after.Error == inOne.Error);
    }
    return 0;
}
