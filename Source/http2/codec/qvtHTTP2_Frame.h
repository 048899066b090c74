// The ten HTTP/2 frame classes (RFC 7540 §6): each holds its fields, decodes
// its flags byte, checks and parses its payload, and builds its payload for
// the frame writer. The SETTINGS class also carries a connection's settings.
// No I/O: written frames go to `OnWriteBytes`; DATA goes to the flow-control
// queue through `OnWriteDataFrame`. One thread at a time per object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http2/codec/qvtHTTP2_Classes.h"
#include "http2/codec/qvtHTTP2_Types.h"

namespace qvt {

class TqvtHTTP2_HPACK;
class TqvtHTTP2_Frame_Base;

/// Receives every byte a frame object writes: whole frames, all pieces of one
/// write in one call. The view lives for the call only.
using TqvtHTTP2WriteBytesEvent =
    std::function<void(TqvtHTTP2_Frame_Base* Sender, std::string_view aBytes)>;

/// Frame flags (RFC 7540 §6); ACK and END_STREAM share a bit.
inline constexpr std::uint8_t H2FlagEndStream = 0x1;
inline constexpr std::uint8_t H2FlagAck = 0x1;
inline constexpr std::uint8_t H2FlagEndHeaders = 0x4;
inline constexpr std::uint8_t H2FlagPadded = 0x8;
inline constexpr std::uint8_t H2FlagPriority = 0x20;

/// RFC 7540 §4.1: the frame header is 9 bytes.
inline constexpr std::size_t H2FrameHeaderSize = 9;
/// The writer never cuts pieces larger than the smallest SETTINGS_MAX_FRAME_SIZE.
inline constexpr std::uint32_t H2WritePieceSize = 16384;
/// Settings defaults that are written only when changed.
inline constexpr std::uint32_t H2NoLimit = 2147483647;

/// Reads 1 to 4 bytes big-endian at `offset`; the caller guarantees the bytes.
[[nodiscard]] std::uint32_t ReadBigEndian(std::string_view bytes, std::size_t count,
                                          std::size_t offset);
/// Writes `value` big-endian into `count` bytes of `bytes` at `offset`,
/// right-aligned and zero-filled; the caller guarantees the room.
void WriteBigEndian(std::uint32_t value, std::size_t offset, std::size_t count, std::string& bytes);

/**
 * Base of all frame classes. `ReadFlags` and `ReadPayload` are the reader's
 * entry points; `ReadPayload` first checks the payload and raises
 * `TqvtHTTP2Exception` (or std::runtime_error for the general PING check),
 * leaving the fields parsed so far. `WriteBytes` builds the payload and
 * writes the frame to `OnWriteBytes`.
 */
class TqvtHTTP2_Frame_Base {
public:
    explicit TqvtHTTP2_Frame_Base(Th2FrameRole aFrameRole) : FFrameRole(aFrameRole) {}
    virtual ~TqvtHTTP2_Frame_Base() = default;
    TqvtHTTP2_Frame_Base(const TqvtHTTP2_Frame_Base&) = delete;
    TqvtHTTP2_Frame_Base& operator=(const TqvtHTTP2_Frame_Base&) = delete;

    [[nodiscard]] virtual Th2FrameType FrameType() const = 0;

    /// Copies the role, the stream and the length, then the class's own fields
    /// when `Source` is of the same class.
    virtual void Assign(const TqvtHTTP2_Frame_Base& Source);

    /**
     * The frame writer: cuts `payload` from the write offset on into pieces of
     * at most 16384 bytes, each with a 9-byte header, and hands all of them to
     * `OnWriteBytes` in one call. `budget` above 0 caps the payload bytes
     * written and keeps cutting while it lasts; 0 writes exactly one piece.
     * The last piece written carries `finalFlags` when nothing remains, the
     * others `earlierFlags`. Returns the payload bytes left unwritten. Only
     * DATA keeps its offset between calls.
     */
    virtual std::uint32_t WriteFrame(Th2FrameType type, std::uint8_t finalFlags,
                                     std::uint8_t earlierFlags, std::uint32_t streamIdentifier,
                                     std::string_view payload, std::uint32_t budget);

    void ClearFlags() { DoClearFlags(); }
    void Clear() { DoClear(); }
    /// Clears the flags, then decodes `aByte`; flags a class does not know are ignored.
    void ReadFlags(std::uint8_t aByte);
    /// Clears the payload fields, checks `aBytes`, then parses it.
    void ReadPayload(std::string_view aBytes);
    void WriteBytes() { DoWriteBytes(); }

    [[nodiscard]] std::uint32_t FrameLength() const { return FFrameLength; }
    void SetFrameLength(std::uint32_t value) { FFrameLength = value; }
    [[nodiscard]] Th2FrameRole FrameRole() const { return FFrameRole; }
    [[nodiscard]] std::uint32_t StreamIdentifier() const { return FStreamIdentifier; }
    void SetStreamIdentifier(std::uint32_t value) { FStreamIdentifier = value; }

    TqvtHTTP2WriteBytesEvent OnWriteBytes;

protected:
    virtual void DoClearFlags() {}
    virtual void DoClear() {}
    virtual void DoReadFlags(std::uint8_t /*aByte*/) {}
    virtual void DoValidatePayload(std::string_view /*aBytes*/) {}
    virtual void DoReadPayload(std::string_view /*aBytes*/) {}
    virtual void DoWriteBytes() {}

    std::uint32_t FOffset = 0;  // write offset into the payload
    TqvtHTTP2_StreamIdentifierCounter* FStreamIdentifierCounter = nullptr;  // not owned
    std::uint32_t FFrameLength = 0;
    Th2FrameRole FFrameRole;
    std::uint32_t FStreamIdentifier = 0;
};

/// DATA (type 0). Flags END_STREAM 0x1, PADDED 0x8.
class TqvtHTTP2_Frame_Data : public TqvtHTTP2_Frame_Base {
public:
    using TqvtHTTP2_Frame_Base::TqvtHTTP2_Frame_Base;
    [[nodiscard]] Th2FrameType FrameType() const override { return h2ftDATA; }
    void Assign(const TqvtHTTP2_Frame_Base& Source) override;

    /// `Data` becomes the whole content of `aStream` read from position 0 and
    /// `EndStream` becomes true; a null stream leaves `Data` empty.
    void SetStream(std::istream* aStream);

    /**
     * Writes the next part of the payload ([pad length] + `Data` + [padding])
     * with `budget` as for `WriteFrame`; returns the bytes still unwritten.
     * The flow-control queue calls it as its windows allow. The padding is
     * only written when the whole payload goes out in this one call as one
     * frame; otherwise the pieces go out unpadded. The payload is taken from
     * `Data` when the write offset is 0; an unpadded one is read from `Data`
     * itself, which must not change until the frame is written whole.
     */
    std::uint32_t WriteDataFrame(std::uint32_t budget);

    [[nodiscard]] std::string DataString() const { return Data; }

    std::string Data;
    bool EndStream = false;
    bool Padded = false;
    std::uint8_t PadLength = 0;
    std::uint32_t StreamIdentifierRequest = 0;
    /// Takes the frame into the flow-control queue when it is written.
    std::function<void(TqvtHTTP2_Frame_Data* Sender)> OnWriteDataFrame;

protected:
    void DoClearFlags() override;
    void DoClear() override;
    void DoReadFlags(std::uint8_t aByte) override;
    void DoValidatePayload(std::string_view aBytes) override;
    void DoReadPayload(std::string_view aBytes) override;
    void DoWriteBytes() override;

private:
    std::string FWritePayload;  // [pad length] + Data + [padding] of a padded write
    bool FWritePadded = false;  // the payload goes out whole, so it carries the padding
};

/// Base of HEADERS and PUSH_PROMISE: the engine's codec and stream counter.
class TqvtHTTP2_Frame_HPACK_Base : public TqvtHTTP2_Frame_Base {
public:
    TqvtHTTP2_Frame_HPACK_Base(TqvtHTTP2_HPACK* aHPACK,
                               TqvtHTTP2_StreamIdentifierCounter* aStreamIdentifierCounter,
                               Th2FrameRole aFrameRole)
        : TqvtHTTP2_Frame_Base(aFrameRole), FHPACK(aHPACK) {
        FStreamIdentifierCounter = aStreamIdentifierCounter;
    }
    /// Takes the next identifier from the counter when there is one; returns
    /// the last one taken (0 without a counter).
    std::uint32_t NewStreamIdentifier();

    /// Header lines: "name=value" once read, "name: value" to be written.
    std::vector<std::string> Headers;

protected:
    TqvtHTTP2_HPACK* FHPACK;  // not owned
    std::uint32_t FNewStreamIdentifier = 0;
};

/// HEADERS (type 1). Flags END_STREAM 0x1, END_HEADERS 0x4, PADDED 0x8, PRIORITY 0x20.
class TqvtHTTP2_Frame_Headers : public TqvtHTTP2_Frame_HPACK_Base {
public:
    using TqvtHTTP2_Frame_HPACK_Base::TqvtHTTP2_Frame_HPACK_Base;
    [[nodiscard]] Th2FrameType FrameType() const override { return h2ftHEADERS; }
    void Assign(const TqvtHTTP2_Frame_Base& Source) override;

    /// The ":status" value as a number; 0 when missing or not a number.
    [[nodiscard]] int Status() const;
    /// The "location" value.
    [[nodiscard]] std::string Location() const;
    /// The "charset" parameter of the "content-type" value.
    [[nodiscard]] std::string Charset() const;

    bool EndHeaders = false;
    bool EndStream = false;
    bool Padded = false;
    bool Priority = false;
    std::uint32_t StreamDependency = 0;
    std::uint8_t Weight = 0;
    std::uint8_t PadLength = 0;

protected:
    void DoClearFlags() override;
    void DoClear() override;
    void DoReadFlags(std::uint8_t aByte) override;
    void DoValidatePayload(std::string_view aBytes) override;
    void DoReadPayload(std::string_view aBytes) override;
    void DoWriteBytes() override;
};

/// PUSH_PROMISE (type 5). Flags END_HEADERS 0x4, PADDED 0x8.
class TqvtHTTP2_Frame_PushPromise : public TqvtHTTP2_Frame_HPACK_Base {
public:
    using TqvtHTTP2_Frame_HPACK_Base::TqvtHTTP2_Frame_HPACK_Base;
    [[nodiscard]] Th2FrameType FrameType() const override { return h2ftPUSH_PROMISE; }
    void Assign(const TqvtHTTP2_Frame_Base& Source) override;

    /// The ":path" value.
    [[nodiscard]] std::string URL() const;
    /// The method named by ":method"; `h2meHead` when none matches.
    [[nodiscard]] Th2Methods Method() const;

    bool EndHeaders = false;
    bool Padded = false;
    std::uint8_t PadLength = 0;
    std::uint32_t PromisedStreamid = 0;
    /// Asked for the promised stream when the frame is written.
    std::function<void(std::uint32_t& PushPromisedId)> OnRequestPromisedStreamId;

protected:
    void DoClearFlags() override;
    void DoClear() override;
    void DoReadFlags(std::uint8_t aByte) override;
    void DoValidatePayload(std::string_view aBytes) override;
    void DoReadPayload(std::string_view aBytes) override;
    void DoWriteBytes() override;
};

/// PRIORITY (type 2). Nothing is written.
class TqvtHTTP2_Frame_Priority : public TqvtHTTP2_Frame_Base {
public:
    using TqvtHTTP2_Frame_Base::TqvtHTTP2_Frame_Base;
    [[nodiscard]] Th2FrameType FrameType() const override { return h2ftPRIORITY; }
    void Assign(const TqvtHTTP2_Frame_Base& Source) override;

    std::uint32_t StreamDependency = 0;
    std::uint8_t Weight = 0;

protected:
    void DoClear() override;
    void DoValidatePayload(std::string_view aBytes) override;
    void DoReadPayload(std::string_view aBytes) override;
};

/// RST_STREAM (type 3).
class TqvtHTTP2_Frame_RSTStream : public TqvtHTTP2_Frame_Base {
public:
    using TqvtHTTP2_Frame_Base::TqvtHTTP2_Frame_Base;
    [[nodiscard]] Th2FrameType FrameType() const override { return h2ftRST_STREAM; }
    void Assign(const TqvtHTTP2_Frame_Base& Source) override;

    std::uint32_t ErrorCode = 0;

protected:
    void DoClear() override;
    void DoValidatePayload(std::string_view aBytes) override;
    void DoReadPayload(std::string_view aBytes) override;
    void DoWriteBytes() override;
};

/// SETTINGS (type 4), and the settings of a connection. Flag ACK 0x1.
class TqvtHTTP2_Frame_Settings : public TqvtHTTP2_Frame_Base {
public:
    using TqvtHTTP2_Frame_Base::TqvtHTTP2_Frame_Base;
    [[nodiscard]] Th2FrameType FrameType() const override { return h2ftSETTINGS; }
    void Assign(const TqvtHTTP2_Frame_Base& Source) override;

    bool ACK = false;
    std::uint32_t HeaderTableSize = 4096;
    bool EnablePush = true;
    std::uint32_t MaxConcurrentStreams = H2NoLimit;
    std::uint32_t InitialWindowSize = 65535;
    std::uint32_t MaxFrameSize = 16384;
    std::uint32_t MaxHeaderListSize = H2NoLimit;
    bool EnableConnectProtocol = false;

protected:
    void DoClearFlags() override;
    void DoClear() override;
    void DoReadFlags(std::uint8_t aByte) override;
    void DoValidatePayload(std::string_view aBytes) override;
    void DoReadPayload(std::string_view aBytes) override;
    void DoWriteBytes() override;
};

using TqvtHTTP2PingPayload = std::array<std::uint8_t, 8>;

/// PING (type 6). Flag ACK 0x1.
class TqvtHTTP2_Frame_Ping : public TqvtHTTP2_Frame_Base {
public:
    using TqvtHTTP2_Frame_Base::TqvtHTTP2_Frame_Base;
    [[nodiscard]] Th2FrameType FrameType() const override { return h2ftPING; }
    void Assign(const TqvtHTTP2_Frame_Base& Source) override;
    void SetPayLoad(const TqvtHTTP2PingPayload& Value) { PayLoad = Value; }

    bool ACK = false;
    TqvtHTTP2PingPayload PayLoad{};

protected:
    void DoClearFlags() override;
    void DoClear() override;
    void DoReadFlags(std::uint8_t aByte) override;
    void DoValidatePayload(std::string_view aBytes) override;
    void DoReadPayload(std::string_view aBytes) override;
    void DoWriteBytes() override;
};

/// GOAWAY (type 7).
class TqvtHTTP2_Frame_GoAway : public TqvtHTTP2_Frame_Base {
public:
    using TqvtHTTP2_Frame_Base::TqvtHTTP2_Frame_Base;
    [[nodiscard]] Th2FrameType FrameType() const override { return h2ftGOAWAY; }
    void Assign(const TqvtHTTP2_Frame_Base& Source) override;

    std::uint32_t LastStreamid = 0;
    std::uint32_t ErrorCode = 0;
    std::string AdditionalDebugData;

protected:
    void DoClear() override;
    void DoValidatePayload(std::string_view aBytes) override;
    void DoReadPayload(std::string_view aBytes) override;
    void DoWriteBytes() override;
};

/// WINDOW_UPDATE (type 8).
class TqvtHTTP2_Frame_WindowUpdate : public TqvtHTTP2_Frame_Base {
public:
    using TqvtHTTP2_Frame_Base::TqvtHTTP2_Frame_Base;
    [[nodiscard]] Th2FrameType FrameType() const override { return h2ftWINDOW_UPDATE; }
    void Assign(const TqvtHTTP2_Frame_Base& Source) override;

    std::uint32_t WindowSizeIncrement = 0;

protected:
    void DoClear() override;
    void DoValidatePayload(std::string_view aBytes) override;
    void DoReadPayload(std::string_view aBytes) override;
    void DoWriteBytes() override;
};

/// CONTINUATION (type 9). Flag END_HEADERS 0x4. Nothing is written.
class TqvtHTTP2_Frame_Continuation : public TqvtHTTP2_Frame_Base {
public:
    using TqvtHTTP2_Frame_Base::TqvtHTTP2_Frame_Base;
    [[nodiscard]] Th2FrameType FrameType() const override { return h2ftCONTINUATION; }
    void Assign(const TqvtHTTP2_Frame_Base& Source) override;

    bool EndHeaders = false;
    std::string PayLoad;

protected:
    void DoClearFlags() override;
    void DoClear() override;
    void DoReadFlags(std::uint8_t aByte) override;
    void DoReadPayload(std::string_view aBytes) override;
};

namespace detail {
/**
 * A fresh frame object of `type` (DATA to CONTINUATION) for `role`; HEADERS
 * and PUSH_PROMISE also get the codec and the stream counter (neither owned,
 * either may be null). Null for `h2ftNONE` and codes beyond it.
 */
[[nodiscard]] std::unique_ptr<TqvtHTTP2_Frame_Base> MakeFrame(
    Th2FrameType type, Th2FrameRole role, TqvtHTTP2_HPACK* hpack = nullptr,
    TqvtHTTP2_StreamIdentifierCounter* counter = nullptr);

/**
 * The header list checks of a received HEADERS block (RFC 7540 §8.1.2), on
 * "name=value" lines, by the role of the reading engine. Raises
 * `TqvtHTTP2Exception` (PROTOCOL_ERROR, GOAWAY, stream 0) at the first fault.
 */
void CheckHeaderList(const std::vector<std::string>& headers, Th2FrameRole role);
}  // namespace detail

}  // namespace qvt
