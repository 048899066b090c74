// Frames as bytes for the HTTP/2 engine tests: builds frames to feed and
// cuts what an engine writes back into frames described in one word each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http2/codec/qvtHTTP2_Frame.h"
#include "http2/codec/qvtHTTP2_HPACK.h"

namespace qvt::test {

inline std::string Be32(std::uint32_t value) {
    std::string bytes(4, '\0');
    WriteBigEndian(value, 0, 4, bytes);
    return bytes;
}

/// One frame: 9 header bytes and the payload.
inline std::string H2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                           std::string_view payload) {
    std::string bytes(9, '\0');
    WriteBigEndian(static_cast<std::uint32_t>(payload.size()), 0, 3, bytes);
    bytes[3] = static_cast<char>(type);
    bytes[4] = static_cast<char>(flags);
    WriteBigEndian(stream, 5, 4, bytes);
    bytes.append(payload);
    return bytes;
}

/// A request header block ("name: value" lines) from the peer's encoder.
inline std::string H2Block(TqvtHTTP2_HPACK& encoder, const std::vector<std::string>& lines) {
    const std::vector<std::uint8_t> block = encoder.BuildHeaderBlock(lines);
    return std::string(block.begin(), block.end());
}

inline std::vector<std::string> H2Get(const std::string& path) {
    return {":method: GET", ":scheme: https", ":path: " + path, ":authority: localhost"};
}

inline std::vector<std::string> H2Post(const std::string& path) {
    return {":method: POST", ":scheme: https", ":path: " + path, ":authority: localhost"};
}

struct TH2WireFrame {
    std::uint8_t Type = 0;
    std::uint8_t Flags = 0;
    std::uint32_t Stream = 0;
    std::string Payload;
};

/// Cuts whole frames out of `bytes`; a partial tail stays in `bytes`.
inline std::vector<TH2WireFrame> H2CutFrames(std::string& bytes) {
    std::vector<TH2WireFrame> frames;
    std::size_t at = 0;
    while (bytes.size() - at >= 9) {
        const std::uint32_t length = ReadBigEndian(bytes, 3, at);
        if (bytes.size() - at < 9 + length) break;
        TH2WireFrame frame;
        frame.Type = static_cast<std::uint8_t>(bytes[at + 3]);
        frame.Flags = static_cast<std::uint8_t>(bytes[at + 4]);
        frame.Stream = ReadBigEndian(bytes, 4, at + 5) & 0x7FFFFFFF;
        frame.Payload = bytes.substr(at + 9, length);
        frames.push_back(std::move(frame));
        at += 9 + length;
    }
    bytes.erase(0, at);
    return frames;
}

/// "TYPE s=N f=F" plus the fields a test checks: RST_STREAM and GOAWAY
/// codes, WINDOW_UPDATE increments, DATA lengths.
inline std::string H2Describe(const TH2WireFrame& frame) {
    static constexpr const char* Names[] = {
        "DATA",         "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
        "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION"};
    std::string text = frame.Type < 10 ? Names[frame.Type] : "UNKNOWN";
    text += " s=" + std::to_string(frame.Stream) + " f=" + std::to_string(frame.Flags);
    const std::string_view p = frame.Payload;
    if (frame.Type == 3 && p.size() == 4) text += " code=" + std::to_string(ReadBigEndian(p, 4, 0));
    if (frame.Type == 7 && p.size() >= 8) {
        text += " last=" + std::to_string(ReadBigEndian(p, 4, 0)) +
                " code=" + std::to_string(ReadBigEndian(p, 4, 4));
    }
    if (frame.Type == 8 && p.size() == 4) text += " +" + std::to_string(ReadBigEndian(p, 4, 0));
    if (frame.Type == 0) text += " len=" + std::to_string(p.size());
    return text;
}

}  // namespace qvt::test
