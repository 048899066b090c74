// The messages a server exchanges with a load balancer: the text envelope
// (three-digit JSON header, then the text), the binary envelope (ten-digit
// length-prefixed header, then the bytes) and the three JSON reports. Bytes
// in, values out: sockets and routing belong to the balancer client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/qvtWebSocket_Types.h"

namespace qvt {

/// A text message to or from the balancer. Not locked: one thread at a time.
class TqvtWSLoadBalancerMessage {
public:
    /// Longest JSON header the three length digits can announce (UTF-16 units).
    static constexpr std::size_t MaxHeaderLength = 999;

    std::string Channel;
    std::string Exclude;
    std::string Guid;
    std::string Include;
    std::string Protocol;
    std::string Text;

    void Clear() { *this = TqvtWSLoadBalancerMessage(); }
    void Assign(const TqvtWSLoadBalancerMessage& source) { *this = source; }

    /**
     * The JSON object {"guid", "channel", "protocol", "include", "exclude"}
     * (strings, JSON-escaped), preceded by its length in UTF-16 code units as
     * three digits and followed by `Text` unchanged. Throws `TqvtWSException`
     * when the header is longer than `MaxHeaderLength`, which a reader would
     * take apart at the wrong place.
     */
    [[nodiscard]] std::string Write() const;

    /**
     * Reads a message: three decimal digits give the header length L, the
     * next L UTF-16 code units are the JSON header, the rest is `Text`.
     * Throws `EConvertError` when the first three bytes are not three digits,
     * `TqvtWSException` ("Error decoding message.") when fewer than L units
     * follow, or when the header is no JSON object holding all five members.
     * On failure the object is unchanged.
     */
    void Read(std::string_view aMessage);
};

/**
 * A binary message to or from the balancer. A message for one connection
 * carries its `Guid` as the header text; a broadcast carries its channel,
 * protocol, exclude, include, size and streaming as a JSON object instead
 * (a header text that starts with "{"), so that they are not lost on the way.
 * Not locked: one thread at a time.
 */
class TqvtWSLoadBalancerBinary {
public:
    std::string Channel;
    std::string Exclude;
    std::string Guid;
    std::string Include;
    std::string Protocol;
    std::int32_t Size = 0;
    TwsStreaming Streaming = stmNone;

    void Clear() { *this = TqvtWSLoadBalancerBinary(); }
    void Assign(const TqvtWSLoadBalancerBinary& source) { *this = source; }

    /// Puts the header in front of `aStream` (ten digits, then the header text).
    void Write(std::string& aStream) const;

    /**
     * Takes the header off `aStream`, which keeps only the data, and fills the
     * fields from it (all of them empty or default first). Throws `EReadError`
     * when the stream is shorter than its ten digits or its declared header,
     * `EConvertError` when a JSON header's size or streaming is no valid
     * number; on failure the object and the stream are unchanged.
     */
    void Read(std::string& aStream);
};

/// One client connection of a server, reported to the balancer.
struct TqvtWSLoadBalancerClientConnection {
    bool Active = false;
    std::string Channel;
    std::string IP;
    std::string Guid;
    std::string Protocol;

    void Clear() { *this = TqvtWSLoadBalancerClientConnection(); }
    void Assign(const TqvtWSLoadBalancerClientConnection& source) { *this = source; }
    /// {"method": "qvt@lb@client@connection", "active", "guid", "ip", "channel", "protocol"}.
    [[nodiscard]] std::string Write() const;
    /// Fields from the members present (the others empty); "method" is not
    /// looked at. Never throws.
    void Read(std::string_view aText);
};

/// One address a server listens on, reported to the balancer (or, from the
/// balancer, the server a client should use).
struct TqvtWSLoadBalancerServerBinding {
    std::string Host;
    std::int32_t Port = 0;
    bool SSL = false;

    void Clear() { *this = TqvtWSLoadBalancerServerBinding(); }
    void Assign(const TqvtWSLoadBalancerServerBinding& source) { *this = source; }
    /// {"method": "qvt@lb@server@binding", "host", "port" (integer), "ssl" (Boolean)}.
    [[nodiscard]] std::string Write() const;
    /// Fields from the members present (the others empty); "method" is not
    /// looked at. Throws `EConvertError` when "port" is no 32-bit integer; the
    /// object is then unchanged.
    void Read(std::string_view aText);
};

/// The identity of a server, reported to the balancer.
struct TqvtWSLoadBalancerServerData {
    std::string Guid;

    void Clear() { *this = TqvtWSLoadBalancerServerData(); }
    void Assign(const TqvtWSLoadBalancerServerData& source) { *this = source; }
    /// {"method": "qvt@lb@server@data", "guid"}.
    [[nodiscard]] std::string Write() const;
    /// "guid" when present, else empty. Never throws.
    void Read(std::string_view aText);
};

}  // namespace qvt
