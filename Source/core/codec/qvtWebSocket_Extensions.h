// Compression extensions of a connection: permessage-deflate (RFC 7692) and
// x-webkit-deflate-frame over raw zlib deflate. Writes the offer and answer
// header values, negotiates, flags RSV1 and (de)compresses payloads, whole or
// frame by frame, in memory; reading and writing frames is left to the frame
// engine, which reaches this unit through `detail::TExtensionsFrameCompression`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_FrameCompression.h"
#include "core/codec/qvtWebSocket_Types.h"

struct z_stream_s;

namespace qvt {

/// Outcome of decompressing one payload.
enum class TInflateResult : std::uint8_t {
    Ok,
    Failed,  // zlib refused the data (corrupt stream, distance beyond the window)
    TooBig   // the output would exceed the caller's limit; close with 1009
};

/// Raised by `TqvtWSExtensions::ReadStream` when a payload inflates beyond the
/// limit; the connection answers it with close code 1009.
class TqvtWSInflateTooBig : public TqvtWSException {
public:
    using TqvtWSException::TqvtWSException;
};

namespace detail {

struct TDeflateEnd {
    void operator()(z_stream_s* stream) const;
};
struct TInflateEnd {
    void operator()(z_stream_s* stream) const;
};

/// zlib parameters of one direction; constant for the life of a message.
struct TDeflateSettings {
    int Level;
    int MemLevel;
    int WindowBits;        // 8..15
    bool ContextTakeover;  // the previous messages are the preset dictionary
};

/**
 * The sending side of an extension: the last 32768 bytes sent (the next
 * message's preset dictionary) and the deflate stream of the message being
 * written, open from its first frame to its final one.
 */
class TDeflateState {
public:
    /// Compresses one frame's payload in place (sync-flushed; the final frame
    /// without the trailing 00 00 FF FF). False on a zlib failure.
    [[nodiscard]] bool Compress(std::string& payload, bool firstFrame, bool finalFrame,
                                const TDeflateSettings& settings);
    /// Frees the history and an open stream (the connection has ended).
    void Release();

private:
    std::string FHistory;
    std::unique_ptr<z_stream_s, TDeflateEnd> FStream;
};

/// The receiving side: the last 32768 bytes received and the inflate stream
/// of the message being read.
class TInflateState {
public:
    /// Decompresses one frame's payload in place, at most `maxSize` bytes; the
    /// final frame gets the 00 00 FF FF tail back (RFC 7692 §7.2.2).
    [[nodiscard]] TInflateResult Decompress(std::string& payload, bool firstFrame, bool finalFrame,
                                            int windowBits, bool contextTakeover,
                                            std::size_t maxSize);
    /// Frees the history and an open stream (the connection has ended).
    void Release();

private:
    std::string FHistory;
    std::unique_ptr<z_stream_s, TInflateEnd> FStream;
    bool FEnded = false;  // the message's deflate data ended with a final block
};

/// The sending side of an extension, its state made by the first message
/// compressed: most connections never compress one.
class TDeflateSide {
public:
    [[nodiscard]] bool Compress(std::string& payload, bool firstFrame, bool finalFrame,
                                const TDeflateSettings& settings) {
        if (!FState) FState = std::make_unique<TDeflateState>();
        return FState->Compress(payload, firstFrame, finalFrame, settings);
    }
    void Release() { FState.reset(); }

private:
    std::unique_ptr<TDeflateState> FState;
};

/// The receiving side, its state made by the first message decompressed.
class TInflateSide {
public:
    [[nodiscard]] TInflateResult Decompress(std::string& payload, bool firstFrame, bool finalFrame,
                                            int windowBits, bool contextTakeover,
                                            std::size_t maxSize) {
        if (!FState) FState = std::make_unique<TInflateState>();
        return FState->Decompress(payload, firstFrame, finalFrame, windowBits, contextTakeover,
                                  maxSize);
    }
    void Release() { FState.reset(); }

private:
    std::unique_ptr<TInflateState> FState;
};

}  // namespace detail

/**
 * One extension. Settings (`Enabled`, `Mode`, window bits, flags) are set
 * before the handshake; `DecodeExtension` activates it. After that the
 * sending side (`EncodeHeader`, `InflateFrame`) and the receiving side
 * (`DecodeHeader`, `DeflateFrame`) keep separate state, so one writer and one
 * reader thread may use them at the same time; each side is single-threaded.
 */
class TqvtWSExtension_Base {
public:
    TqvtWSExtension_Base() = default;
    virtual ~TqvtWSExtension_Base() = default;
    TqvtWSExtension_Base(const TqvtWSExtension_Base&) = delete;
    TqvtWSExtension_Base& operator=(const TqvtWSExtension_Base&) = delete;

    [[nodiscard]] bool Active() const { return FActive; }
    void SetActive(bool value) { FActive = value; }
    [[nodiscard]] bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value) { FEnabled = value; }
    [[nodiscard]] TwsApplicationMode Mode() const { return FMode; }
    void SetMode(TwsApplicationMode value) { FMode = value; }
    /// The message being read (or the last one read) was flagged compressed
    /// (RSV1 of its first frame). Any thread may ask.
    [[nodiscard]] bool MessageCompressed() const { return FMessageCompressed.load(); }

    /// "Sec-WebSocket-Extensions: " followed by this extension's header value.
    [[nodiscard]] virtual std::string GetHeaderExtension() const;
    /**
     * Decodes one item of the peer's Sec-WebSocket-Extensions value; true when
     * the item names this extension, which is then to be activated. A window
     * size or context reset of the peer's side that the item does not name
     * falls back to the default (15 bits, context kept), since the peer never
     * agreed to it. Throws `TqvtWSException` for a window size outside 8..15
     * and `EConvertError` for one that is not a number.
     */
    [[nodiscard]] virtual bool DecodeExtension(std::string_view aExtension);
    /// Reads RSV1 of the first frame byte of a data message.
    virtual void DecodeHeader(std::uint8_t aByte);
    /// Sets RSV1 in the first byte of a data frame.
    virtual void EncodeHeader(std::uint8_t& aByte) const;
    [[nodiscard]] virtual std::string GetName() const = 0;

    /// Compresses a whole payload in place (mind the names: `InflateFrame`
    /// compresses, `DeflateFrame` decompresses); false on a zlib failure
    /// (`aStream` is then unspecified and the connection is to be closed).
    [[nodiscard]] bool InflateFrame(std::string& aStream) {
        return CompressPart(aStream, true, true);
    }
    /**
     * Decompresses a whole payload in place, producing at most `maxSize`
     * bytes. On `Failed` or `TooBig` `aStream` is unspecified and the
     * connection is to be closed (1002 or 1009).
     */
    [[nodiscard]] TInflateResult DeflateFrame(std::string& aStream, std::size_t maxSize) {
        return DecompressPart(aStream, true, true, maxSize);
    }
    /**
     * Frame by frame: compresses one frame of an outgoing message, or
     * decompresses one frame of an incoming compressed message, in wire
     * order. `aFirst` marks the frame that opens the message, `aFinal` the
     * one with FIN; a whole payload is both. Results as above.
     */
    [[nodiscard]] virtual bool CompressPart(std::string& aStream, bool aFirst, bool aFinal) = 0;
    [[nodiscard]] virtual TInflateResult DecompressPart(std::string& aStream, bool aFirst,
                                                        bool aFinal, std::size_t maxSize) = 0;

    /// Copies `Enabled` (derived classes copy their settings too).
    virtual void Assign(const TqvtWSExtension_Base& source);
    /// `Assign` from `other` would change nothing.
    [[nodiscard]] virtual bool SameSettings(const TqvtWSExtension_Base& other) const {
        return FEnabled == other.FEnabled;
    }
    /**
     * Frees both histories and any open zlib stream: the connection has
     * ended. The reading side belongs to the reading thread; the caller
     * holds the connection's write lock for the sending side.
     */
    virtual void ReleaseState() {}

protected:
    bool FActive = false;                          // negotiated on this connection
    bool FEnabled = false;                         // offered (client) or accepted (server)
    std::atomic<bool> FMessageCompressed = false;  // RSV1 of the message being read
    TwsApplicationMode FMode = appNone;
    std::string FHeaderExtension;  // this extension's header value
};

class TqvtWSExtension_PerMessage_Deflate : public TqvtWSExtension_Base {
public:
    TqvtWSExtension_PerMessage_Deflate() = default;

    [[nodiscard]] int ClientMaxWindowBits() const { return FClientMaxWindowBits; }
    /// Throws `TqvtWSException` "Invalid Value for WindowBits %d" outside 8..15.
    void SetClientMaxWindowBits(int value);
    [[nodiscard]] bool ClientNoContextTakeOver() const { return FClientNoContextTakeOver; }
    void SetClientNoContextTakeOver(bool value) { FClientNoContextTakeOver = value; }
    [[nodiscard]] int ServerMaxWindowBits() const { return FServerMaxWindowBits; }
    /// Throws `TqvtWSException` "Invalid Value for WindowBits %d" outside 8..15.
    void SetServerMaxWindowBits(int value);
    [[nodiscard]] bool ServerNoContextTakeOver() const { return FServerNoContextTakeOver; }
    void SetServerNoContextTakeOver(bool value) { FServerNoContextTakeOver = value; }
    [[nodiscard]] int MemLevel() const { return FMemLevel; }
    /// zlib memory level 1..9 (values outside are clamped).
    void SetMemLevel(int value);

    [[nodiscard]] std::string GetHeaderExtension() const override;
    [[nodiscard]] bool DecodeExtension(std::string_view aExtension) override;
    [[nodiscard]] std::string GetName() const override;
    /// One deflate stream runs through all frames of a message (RFC 7692
    /// §6.1); only the final frame loses its 00 00 FF FF.
    [[nodiscard]] bool CompressPart(std::string& aStream, bool aFirst, bool aFinal) override;
    [[nodiscard]] TInflateResult DecompressPart(std::string& aStream, bool aFirst, bool aFinal,
                                                std::size_t maxSize) override;

    /// From another permessage-deflate object: `Mode`, `Enabled`, both window
    /// sizes and both no-context-takeover flags (not `MemLevel`).
    void Assign(const TqvtWSExtension_Base& source) override;
    [[nodiscard]] bool SameSettings(const TqvtWSExtension_Base& other) const override;
    void ReleaseState() override;

private:
    detail::TDeflateSide FInfStream;  // sent plaintext history and open deflate stream
    detail::TInflateSide FDefStream;  // received plaintext history and open inflate stream
    int FServerMaxWindowBits = 15;
    bool FServerNoContextTakeOver = false;
    int FClientMaxWindowBits = 15;
    bool FClientNoContextTakeOver = false;
    int FMemLevel = 9;
};

class TqvtWSExtension_DeflateFrame : public TqvtWSExtension_Base {
public:
    [[nodiscard]] int WindowBits() const { return FWindowBits; }
    /// Throws `TqvtWSException` "Invalid Value for WindowBits %d" outside 8..15.
    void SetWindowBits(int value);

    [[nodiscard]] bool DecodeExtension(std::string_view aExtension) override;
    [[nodiscard]] std::string GetName() const override;
    /// Always the name alone: this extension has no parameters to answer.
    [[nodiscard]] std::string GetHeaderExtension() const override;
    /// Each frame is compressed on its own, whatever `aFirst` and `aFinal` say.
    [[nodiscard]] bool CompressPart(std::string& aStream, bool aFirst, bool aFinal) override;
    [[nodiscard]] TInflateResult DecompressPart(std::string& aStream, bool aFirst, bool aFinal,
                                                std::size_t maxSize) override;

    /// From another x-webkit-deflate-frame object: `Mode`, `Enabled`, `WindowBits`.
    void Assign(const TqvtWSExtension_Base& source) override;
    [[nodiscard]] bool SameSettings(const TqvtWSExtension_Base& other) const override;
    void ReleaseState() override;

private:
    detail::TDeflateSide FInfStream;  // sent plaintext history
    detail::TInflateSide FDefStream;  // received plaintext history
    int FWindowBits = 15;
};

/**
 * The extension container of a component (settings only) or of a connection
 * (assigned from the component's, then negotiated once in the handshake).
 * Thread rules as for the extensions: one writer and one reader at a time.
 */
class TqvtWSExtensions {
public:
    /// Largest inflated payload `ReadStream` produces unless told otherwise.
    static constexpr std::size_t DefaultMaxInflateSize = std::size_t{64} * 1024 * 1024;

    TqvtWSExtensions() = default;
    TqvtWSExtensions(const TqvtWSExtensions&) = delete;
    TqvtWSExtensions& operator=(const TqvtWSExtensions&) = delete;

    /// Copies `Mode` and both extensions' settings; negotiated state is never copied.
    void Assign(const TqvtWSExtensions& source);
    /// `Assign` from `source` would change nothing.
    [[nodiscard]] bool SameSettings(const TqvtWSExtensions& source) const;

    [[nodiscard]] TqvtWSExtension_DeflateFrame& DeflateFrame() { return FDeflateFrame; }
    [[nodiscard]] const TqvtWSExtension_DeflateFrame& DeflateFrame() const { return FDeflateFrame; }
    [[nodiscard]] TqvtWSExtension_PerMessage_Deflate& PerMessage_Deflate() {
        return FPerMessage_Deflate;
    }
    [[nodiscard]] const TqvtWSExtension_PerMessage_Deflate& PerMessage_Deflate() const {
        return FPerMessage_Deflate;
    }

    [[nodiscard]] TwsApplicationMode Mode() const { return FMode; }
    /// Also sets both extensions' mode.
    void SetMode(TwsApplicationMode value);
    [[nodiscard]] bool ExtensionNegotiated() const { return FExtensionNegotiated; }
    /// True when either extension is active.
    [[nodiscard]] bool Compression() const;
    /// Names of the active extensions ("permessage-deflate", "x-webkit-deflate-frame").
    [[nodiscard]] std::vector<std::string> List() const;

    /// Appends the Sec-WebSocket-Extensions lines: the offer in client mode
    /// (enabled extensions), otherwise the answer (active extensions).
    void WriteHeader(std::vector<std::string>& aHeader) const;
    /**
     * Negotiates from the peer's Sec-WebSocket-Extensions value; at most one
     * extension becomes active. Throws as `DecodeExtension` does, which fails
     * the handshake.
     */
    void DecodeExtensions(std::string_view aExtensions);
    /// Sets RSV1 in the first byte of a data frame when compression is active.
    void EncodeHeader(std::uint8_t& aByte) const;
    /// Reads RSV1 of the first frame byte of a data message.
    void DecodeHeader(std::uint8_t aByte);
    /// Compresses a payload in place. Throws `TqvtWSException` "Error Inflating Frame.".
    void WriteStream(std::string& aStream);
    /**
     * Decompresses a payload in place when its message was flagged. Throws
     * `TqvtWSException` "Error Deflating Frame." for corrupt data and
     * `TqvtWSInflateTooBig` when the output would exceed `maxSize` bytes.
     */
    void ReadStream(std::string& aStream, std::size_t maxSize = DefaultMaxInflateSize);
    /// Both extensions' `ReleaseState`.
    void ReleaseState();

private:
    bool FExtensionNegotiated = false;
    TwsApplicationMode FMode = appNone;
    TqvtWSExtension_DeflateFrame FDeflateFrame;
    TqvtWSExtension_PerMessage_Deflate FPerMessage_Deflate;
};

namespace detail {

/**
 * The frame codec's view of a connection's extension container. With
 * permessage-deflate only the first frame of a message carries RSV1 and one
 * deflate stream spans the message's frames; with x-webkit-deflate-frame
 * every frame carries RSV1 and is compressed on its own. `extensions` must
 * outlive the adapter.
 */
class TExtensionsFrameCompression final : public IFrameCompression {
public:
    explicit TExtensionsFrameCompression(TqvtWSExtensions& extensions) : FExtensions(extensions) {}

    [[nodiscard]] bool Rsv1Allowed() const override;
    /// Sets the extensions' `MessageCompressed` (`DecodeHeader`).
    void BeginMessage(bool compressed) override;
    bool CompressFrame(std::string& payload, bool firstFrame, bool finalFrame) override;
    [[nodiscard]] TDecompressResult DecompressFrame(std::string& payload, bool firstFrame,
                                                    bool finalFrame, std::size_t maxSize) override;

private:
    TqvtWSExtensions& FExtensions;
};

}  // namespace detail

}  // namespace qvt
