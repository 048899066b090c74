// WebRTC signalling messages from hostile text, read and written the way the
// signalling server relays them: reading may only fail with the two
// documented errors; a relay written from what was read must read back as
// a JSON-RPC message whose "webrtc" object is the one written (the payload
// comes first, so it must not damage the members after it). A message is
// read whole, so there are no chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzChunks.h"
#include "FuzzJSONRPC.h"
#include "core/codec/qvtJSON.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_JSONRPC.h"
#include "protocols/codec/qvtWebSocket_WebRTC.h"

namespace {

/// The "webrtc" member's text in `root`, or "(none)".
std::string PayloadOf(const qvt::IqvtJSON& root) {
    const auto member = root.GetNode("webrtc");
    return member ? member->GetValue() : std::string("(none)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace d = qvt::detail;
    const std::string input(reinterpret_cast<const char*>(data), size);
    qvt::TqvtJSON root;
    root.Read(input);
    const std::string payload = d::ReadWebRTCPayload(root);
    d::TJSONRPCFields fields;
    const bool read = d::FuzzReadJSONRPC(root, fields, [&fields]() {
        d::DecodeJSONRPCParams(fields);
        if (fields.Fmethod != d::MethodWebRTC) return;
        if (auto channel = d::ParamsMember(fields.Fparams, "channel")) fields.FChannel = *channel;
        if (auto text = d::ParamsMember(fields.Fparams, "message")) fields.FText = *text;
    });
    if (!read) return 0;

    // The relay: the server answers from the fields, never from "params".
    fields.Fparams.clear();
    fields.FText.clear();
    qvt::TqvtJSON out;
    if (d::WriteWebRTCPayload(payload, out)) {
        d::FuzzCheck(d::HasWebRTCPayload(payload));
        fields.Fmethod = d::MethodWebRTC;
    } else {
        d::FuzzCheck(!d::HasWebRTCPayload(payload));
    }
    d::WriteJSONRPC(fields, nullptr, out);

    qvt::TqvtJSON again;
    again.Read(out.GetText());
    d::FuzzCheck(PayloadOf(again) == PayloadOf(out));
    d::TJSONRPCFields back;
    d::FuzzReadBackJSONRPC(again, back);
    return 0;
}
