// JSON-RPC messages from hostile text: reading may only fail with the two
// documented errors, and whatever was read must write out as a message that
// reads back (the "jsonrpc" member always comes first, so later damage from
// raw values cannot hide it). A message is read whole, so there are no chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzJSONRPC.h"
#include "core/codec/qvtJSON.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_JSONRPC.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    qvt::TqvtJSON root;
    root.Read(input);
    qvt::detail::TJSONRPCFields fields;
    if (!qvt::detail::FuzzReadJSONRPC(root, fields,
                                      [&fields]() { qvt::detail::DecodeJSONRPCParams(fields); })) {
        return 0;
    }
    qvt::TqvtJSON out;
    qvt::detail::WriteJSONRPC(fields, nullptr, out);
    qvt::TqvtJSON again;
    again.Read(out.GetText());
    qvt::detail::TJSONRPCFields back;
    qvt::detail::FuzzReadBackJSONRPC(again, back);
    return 0;
}
