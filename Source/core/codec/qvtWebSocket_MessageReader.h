// The message layer of the RFC 6455 reader: reassembles fragmented messages,
// delivers them whole and/or frame by frame, answers pings, reports pongs,
// checks close frames and UTF-8, and turns every protocol violation into one
// error with its close code. Bytes in, events out; no socket, lock or timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/qvtWebSocket_FrameReader.h"
#include "core/codec/qvtWebSocket_UTF8.h"

namespace qvt::detail {

inline constexpr std::uint64_t DefaultMaxFrameSize = std::uint64_t{64} * 1024 * 1024;
inline constexpr std::uint64_t DefaultMaxMessageSize = std::uint64_t{64} * 1024 * 1024;
/// Message buffers up to this size stay when the input goes quiet; larger
/// ones are given back then, so that one big message does not pin its memory.
inline constexpr std::size_t RetainedBufferCapacity = std::size_t{4} * 1024 * 1024;

struct TMessageReaderOptions {
    /// Whole messages, every frame as a fragment, or both.
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    /// Largest frame payload (1009 beyond it).
    std::uint64_t MaxFrameSize = DefaultMaxFrameSize;
    /// Largest message gathered in memory, after decompression (1009 beyond
    /// it). Not applied with `frgOnlyFragmented`, which holds one frame only.
    std::uint64_t MaxMessageSize = DefaultMaxMessageSize;
};

/**
 * What the reader hands to its owner. Every view and reference is valid
 * during the call only. The reader has updated its state before each call,
 * so a handler may send frames; it must not feed the same reader.
 */
class IMessageSink {
public:
    virtual ~IMessageSink() = default;
    /// A whole text message, well-formed UTF-8 as received.
    virtual void OnMessage(const std::string& text) = 0;
    /// The same with the reader's own buffer, which the sink may take (swap
    /// or move it out); the reader clears whatever it gets back.
    virtual void OnTextMessage(std::string& text) { OnMessage(text); }
    /// A whole binary message. The sink may take the bytes (swap `data` with
    /// a buffer of its own); the reader clears whatever it gets back.
    virtual void OnBinary(std::string& data) = 0;
    /**
     * One frame of a data message: `opCode` is the message's (`opText` or
     * `opBinary`, also for continuation frames) and `continuation` is true
     * while more frames follow. `data` is this frame's payload with
     * `frgOnlyFragmented`, the message gathered so far with `frgAll`.
     */
    virtual void OnFragmented(const std::string& data, TOpcode opCode, bool continuation) = 0;
    /// A complete frame to send as it is: the pong that answers a ping.
    virtual void OnSend(const std::string& frame) = 0;
    /// A pong arrived with this payload (match it against the sent pings).
    virtual void OnPong(const std::string& payload) = 0;
    /**
     * The peer's close frame passed the checks: answer with close code 1000
     * and disconnect. `code` is the received code (0 for an empty payload),
     * `reason` well-formed UTF-8. The reader reads nothing after it.
     */
    virtual void OnClose(std::uint16_t code, const std::string& reason) = 0;
    /**
     * The peer broke the protocol: disconnect with `CloseCodeOf(error)` and
     * report `ErrorText(error)`. The reader reads nothing after it.
     */
    virtual void OnProtocolError(TWsError error) = 0;
};

enum class TReadStatus : std::uint8_t {
    Reading,  // all input consumed, waiting for more
    Closed,   // the peer's close frame was handled
    Failed    // a protocol error was reported (or a sink threw)
};

struct TReadResult {
    std::size_t Consumed;  // bytes used; after Closed or Failed the rest is not for us
    TReadStatus Status;
    TWsError Error;  // the protocol error for `Failed` (`None` after a sink threw)
};

/**
 * The reader of one connection. `Feed` takes the bytes read from the peer in
 * pieces of any size; events go to the sink as frames complete. After
 * `Closed` or `Failed` the reader stays so and consumes nothing more. An
 * exception thrown by the sink passes through `Feed` and leaves the reader
 * `Failed`. One thread at a time.
 */
class TqvtWSMsg final : private IFrameSink {
public:
    /// `writer` builds the pongs (and gives the side); both references must
    /// outlive the reader.
    TqvtWSMsg(const TFrameWriter& writer, IMessageSink& sink, TMessageReaderOptions options = {});

    /// Changes take effect at the next data message.
    [[nodiscard]] TMessageReaderOptions& Options() { return FOptions; }
    /// Non-owning; must outlive the reader. Null: no extension, RSV1 refused.
    void SetCompression(IFrameCompression* compression);

    [[nodiscard]] TReadResult Feed(std::string_view input);
    [[nodiscard]] TReadStatus Status() const { return FStatus; }

    /**
     * Gives back message buffers grown beyond a small size. Between messages
     * the reader keeps its buffers, so a stream of large messages does not
     * allocate (and fault in) fresh memory for each; the owner calls this
     * when the input goes quiet. A message being assembled is kept.
     */
    void ReleaseBuffers();
    /**
     * Gives back every buffer, a message being assembled included: the
     * connection has ended. The reader consumes nothing afterwards (its
     * status becomes `Failed` unless it had already stopped).
     */
    void FreeBuffers();
    /// Bytes of memory the reader's buffers hold now (used or not).
    [[nodiscard]] std::size_t BufferCapacity() const;
    /// Payload bytes of the frame being read still to come (0 between frames).
    [[nodiscard]] std::uint64_t GetPayloadLength() const { return FFrames.GetPayloadLength(); }

private:
    bool OnFrameHeader(const TFrameHeader& header, std::string*& target) override;
    bool OnFramePayload(std::string_view chunk) override;
    bool OnFrameEnd() override;

    /// A frame is complete: hands it on by its opcode and the fragment mode.
    bool DoDispatchMessage();
    /// The data frame just read, as a fragment event.
    void DoReceiveFragment(TOpcode opCode, bool final);
    /// A whole data message to the sink, or the control frame just read.
    bool DoReceiveMessage(TOpcode opCode);
    bool EndDataFrame();
    bool HandleClose();
    /// Drops the message payload gathered so far.
    void ClearStream();
    /// Drops the bytes of the frame being gathered before inflating.
    void ClearReadBuffer();
    bool Fail(TWsError error);

    const TFrameWriter& FWriter;
    IMessageSink& FSink;
    TMessageReaderOptions FOptions;
    IFrameCompression* FCompression = nullptr;
    TFrameReader FFrames;
    TReadStatus FStatus = TReadStatus::Reading;
    TWsError FError = TWsError::None;

    // The data message being assembled. Mode and checks are fixed when its
    // first frame arrives.
    TOpcode FMessageOpCode = opNone;
    TwsFragmentedMessages FMode = frgOnlyBuffer;
    bool FValidate = false;          // a text message: its bytes must be UTF-8
    bool FCompressed = false;        // first frame carried RSV1
    bool FFirstFrame = false;        // the frame being read opens the message
    bool FFinalFrame = false;        // the frame being read carries FIN
    std::uint64_t FMessageSize = 0;  // message bytes so far (inflated when compressed)
    std::string FData;               // payload delivered to the sink
    std::string FFrame;              // one compressed frame before inflating
    TUtf8Validator FUtf8;

    // The control frame being read (between fragments too).
    TOpcode FControlOpCode = opNone;
    std::string FControl;
};

/// Close codes that a close frame may carry (RFC 6455 section 7.4):
/// 1000-1003, 1007-1011 and 3000-4999.
[[nodiscard]] bool IsValidCloseCode(std::uint16_t code);

}  // namespace qvt::detail
