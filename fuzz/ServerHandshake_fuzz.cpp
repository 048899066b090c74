// Runs arbitrary bytes down the server's road for a first request: the
// request-head reader, fed in chunks that the input chooses, then (once the
// head is complete) the upgrade request parser, the key and version check,
// the subprotocol choice and the origin check. Refusals must be the library's
// own exceptions; anything else (a crash, an undefined read, a foreign
// exception) is a finding.
// Input: [protocol byte] then repeated [chunk length byte][chunk bytes].
// Protocol byte: bits 0-1 choose the server's registered token list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_RequestHead.h"
#include "core/codec/qvtWebSocket_ServerHandshake.h"

namespace {

constexpr const char* ServerLists[] = {"", "chat", "chat, superchat", "\"a b\",c"};

std::vector<std::string> HeadLines(std::string_view head) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const char* serverList = ServerLists[data[0] & 3];
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    qvt::detail::TRequestHeadLimits limits;
    limits.MaxHeadSize = 4096;
    limits.MaxBodySize = 64;
    qvt::detail::TRequestHeadReader reader(limits);
    std::string received;  // every byte fed, as the server's input buffer keeps them
    while (!input.empty() && reader.Status() == qvt::detail::TRequestHeadStatus::NeedMore) {
        const std::size_t chunk =
            std::min<std::size_t>(static_cast<std::uint8_t>(input[0]) + 1u, input.size() - 1);
        input.remove_prefix(1);
        const std::string_view piece = input.substr(0, chunk);
        input.remove_prefix(chunk);
        received.append(piece);
        std::size_t offset = 0;
        while (offset < piece.size() &&
               reader.Status() == qvt::detail::TRequestHeadStatus::NeedMore) {
            const auto result = reader.Feed(piece.substr(offset));
            if (result.Consumed == 0 &&
                reader.Status() == qvt::detail::TRequestHeadStatus::NeedMore) {
                std::abort();  // a reader that needs more must take what it is given
            }
            offset += result.Consumed;
        }
    }
    if (reader.Status() != qvt::detail::TRequestHeadStatus::Complete ||
        reader.Kind() != qvt::detail::TRequestKind::Http) {
        return 0;
    }
    if (reader.HeadSize() > received.size()) std::abort();
    try {
        qvt::TqvtWSHandShakeServer request(
            HeadLines(std::string_view(received).substr(0, reader.HeadSize())));
        if (request.NeedsKey3()) request.SetKey3(reader.Body().substr(0, 8));
        if (request.FKey3.size() > 16) std::abort();
        const qvt::TUpgradeRefusal refusal = qvt::CheckUpgradeRequest(request);
        if ((refusal.Status == 0) != refusal.Answer.empty()) std::abort();
        static_cast<void>(qvt::ChooseServerProtocol(request.FProtocols, serverList));
        static_cast<void>(qvt::OriginAllowed(request.FOrigin, "http://*.example,http://a?"));
    } catch (const qvt::TqvtWSException&) {
        // A refused request: the server reports it and closes.
    }
    return 0;
}
