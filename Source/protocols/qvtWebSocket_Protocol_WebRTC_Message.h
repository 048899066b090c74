// The message of the WebRTC signalling protocol: a JSON-RPC 2.0 message of
// the default protocol with one more member, "webrtc", which carries a
// browser's signalling payload (session description or network candidate)
// as JSON text. The server relays the payload without looking inside.
#pragma once

#include <string>
#include <utility>

#include "protocols/codec/qvtWebSocket_WebRTC.h"
#include "protocols/qvtWebSocket_Protocol_qvt_Message.h"

namespace qvt {

/**
 * Adds `WebRTC` to the JSON-RPC message. The phase rules are those of
 * `TqvtWSMessage`, and `WebRTC` is a field like the others: a `Clear` that
 * acts empties it, so after a write it is empty. Not thread-safe.
 */
class TqvtWSMessageWebRTC : public TqvtWSMessage {
public:
    TqvtWSMessageWebRTC() = default;

    /// The JSON text of the "webrtc" object.
    [[nodiscard]] const std::string& WebRTC() const { return FWebRTC; }
    void SetWebRTC(std::string value) { FWebRTC = std::move(value); }

    /// The inherited clearing, and `WebRTC` with it.
    void Clear(bool aForceClear) override;

    /**
     * Empties `WebRTC`, takes it from the "webrtc" member when the text has
     * one, then reads the JSON-RPC members. Throws as `TqvtWSMessage::Read`
     * does ("Error decoding message." for a text that is not JSON-RPC 2.0).
     */
    void Read(const std::string& aMessage) override;
    /**
     * When `WebRTC` is neither empty nor "{}", `method` becomes "qvt@webrtc"
     * and the "webrtc" object comes first; then the JSON-RPC members.
     */
    [[nodiscard]] std::string Write() override;
    /// The inherited copying; for "qvt@webrtc" also "channel" -> `Channel`
    /// and "message" -> `Text`, each only when present.
    void DecodeParams() override;

private:
    std::string FWebRTC;
};

}  // namespace qvt
