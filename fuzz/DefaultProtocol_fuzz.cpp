// The default protocol's rules on hostile input: the first byte splits the
// input into a message text and an allowed-methods list (one method per
// line). The message is read with fresh fields as the server reads it and
// routed; the answers the server writes for its id must read back as
// JSON-RPC with the right method or error, and a method is always allowed
// by a list that holds it. A message is read whole, so there are no chunks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzChunks.h"
#include "FuzzJSONRPC.h"
#include "core/codec/qvtJSON.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_DefaultProtocol.h"

namespace {

std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

qvt::detail::TJSONRPCFields ReadBack(const std::string& text) {
    qvt::TqvtJSON root;
    root.Read(text);
    qvt::detail::TJSONRPCFields fields;
    qvt::detail::FuzzReadBackJSONRPC(root, fields);
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = std::min<std::size_t>(data[0], all.size());
    const std::string message(all.substr(0, split));
    std::vector<std::string> lines = Lines(all.substr(split));

    qvt::TqvtJSON root;
    root.Read(message);
    qvt::detail::TJSONRPCFields fields;
    if (!qvt::detail::FuzzReadJSONRPC(root, fields,
                                      [&fields]() { qvt::detail::DecodeJSONRPCParams(fields); })) {
        return 0;
    }
    static_cast<void>(qvt::detail::DeliveryOf(fields.FQoS, fields.Fid, fields.Fmethod));
    static_cast<void>(qvt::detail::ActionOf(fields.Fmethod, !fields.Fid.empty()));
    static_cast<void>(qvt::detail::TransactionStepOf(fields.Fmethod));
    static_cast<void>(qvt::detail::QueueLevelOf(fields.FQueue));

    const bool listed = qvt::detail::IsMethodListed(lines, fields.Fmethod, fields.FText);
    lines.push_back(fields.Fmethod);
    qvt::detail::FuzzCheck(qvt::detail::IsMethodListed(lines, fields.Fmethod, fields.FText));
    static_cast<void>(listed);

    const auto ack = ReadBack(qvt::detail::WriteAcknowledgment(fields.Fid));
    qvt::detail::FuzzCheck(ack.Fmethod == qvt::detail::MethodAcknowledgment);
    const auto error =
        ReadBack(qvt::detail::WriteRPCError(fields.Fid, -32601, fields.FText, fields.Fparams, "q"));
    qvt::detail::FuzzCheck(error.Fmethod.empty());
    static_cast<void>(ReadBack(qvt::detail::WriteRPCResult(fields.Fid, fields.FText, "q")));
    return 0;
}
