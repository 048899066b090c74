// The broker envelope that lets several subprotocols share one connection:
// a text message is a three-digit ID length (UTF-16 code units), the ID and
// the protocol's own text; a binary message carries the ID as its ten-digit
// length-prefixed header in front of the protocol's own bytes. Routing by ID
// is the broker's; this unit only wraps and unwraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvt {

/// The text envelope of one text message. Not locked: one thread at a time.
class TqvtWSBrokerMessage {
public:
    /// Longest ID the three length digits can carry, in UTF-16 code units.
    static constexpr std::size_t MaxIDLength = 999;

    [[nodiscard]] const std::string& ID() const { return FID; }
    void SetID(std::string value) { FID = std::move(value); }
    [[nodiscard]] const std::string& Text() const { return FText; }
    void SetText(std::string value) { FText = std::move(value); }
    [[nodiscard]] const std::string& ConnectionId() const { return FConnectionId; }
    void SetConnectionId(std::string value) { FConnectionId = std::move(value); }
    [[nodiscard]] std::uint32_t ThreadId() const { return FThreadId; }
    void SetThreadId(std::uint32_t value) { FThreadId = value; }

    /**
     * The ID's length in UTF-16 code units as three zero-padded digits, the
     * ID, then `Text`. Throws `TqvtWSException` for an ID longer than
     * `MaxIDLength`, which three digits cannot announce.
     */
    [[nodiscard]] std::string Write() const;

    /**
     * Reads an envelope: the first three bytes are the ID length n (the
     * integer rule of `TextToInt64`; fewer bytes when the message is
     * shorter); `ID` := the next n UTF-16 code units (the rest when fewer
     * remain; a character that would straddle the n-th unit stays in the
     * text), `Text` := what follows. Throws `EConvertError` when those bytes
     * are not an integer or give a negative length; the object is then
     * unchanged.
     */
    void Read(std::string_view aMessage);

private:
    std::string FConnectionId;
    std::string FID;
    std::string FText;
    std::uint32_t FThreadId = 0;
};

/// The binary envelope of one binary message. Not locked: one thread at a time.
class TqvtWSBrokerBinary {
public:
    [[nodiscard]] const std::string& ID() const { return FID; }
    void SetID(std::string value) { FID = std::move(value); }
    [[nodiscard]] const std::string& ConnectionId() const { return FConnectionId; }
    void SetConnectionId(std::string value) { FConnectionId = std::move(value); }
    [[nodiscard]] std::uint32_t ThreadId() const { return FThreadId; }
    void SetThreadId(std::uint32_t value) { FThreadId = value; }

    /// Rewrites `aData` as the ten-digit length, the ID, then the previous bytes.
    void Write(std::string& aData) const;

    /**
     * Takes the ID off `aStream`, leaving only the payload. Ten leading bytes
     * that give no positive length leave `ID` empty and the stream as it was.
     * Throws `EReadError` for a stream shorter than ten bytes or than its
     * declared ID; `ID` is then empty and the stream unchanged.
     */
    void Read(std::string& aStream);

private:
    std::string FConnectionId;
    std::string FID;
    std::uint32_t FThreadId = 0;
};

}  // namespace qvt
