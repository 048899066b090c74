// Builds RFC 6455 frames in memory: single frames, messages cut into
// fragments, and ping, pong and close frames. Sending the bytes, and the
// lock that keeps frames of different threads apart, belong to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/codec/qvtWebSocket_FrameCompression.h"
#include "core/codec/qvtWebSocket_FrameHeader.h"
#include "core/codec/qvtWebSocket_Types.h"

namespace qvt::detail {

/// Which end of the connection a codec serves. Clients mask what they send
/// and refuse masked frames; servers send unmasked frames and require masks.
enum class TFrameSide : std::uint8_t { Server, Client };

/**
 * Appends frames to a caller's buffer. Each frame is its header followed by
 * its (masked) payload, the payload copied once; several frames of one call
 * lie back to back, so the caller can send them with one write.
 *
 * Thread rules: the control-frame builders are const and may run in any
 * thread (the mask generator must then be thread-safe). The data-frame
 * builders feed the compression hooks, whose state follows the wire order:
 * build and send a data frame under the same lock.
 *
 * On an exception nothing is appended to `out`.
 */
class TFrameWriter {
public:
    /// One frame of a planned message: its payload, opcode and FIN flag.
    using TFrameVisitor =
        std::function<void(std::string_view payload, TOpcode opCode, bool notFinal)>;

    explicit TFrameWriter(TFrameSide side, TMaskGenerator maskGenerator = GetMaskKey);

    [[nodiscard]] TFrameSide Side() const { return FSide; }
    /// Frames of this end carry a masking key (client side).
    [[nodiscard]] bool Masked() const { return FSide == TFrameSide::Client; }
    /// Non-owning; must outlive the writer's use. Null: no compression.
    void SetCompression(IFrameCompression* compression) { FCompression = compression; }
    [[nodiscard]] IFrameCompression* Compression() const { return FCompression; }

    /**
     * One frame of `opCode` (FIN unless `notFinal`). A data frame (text,
     * binary, continuation) goes through the compression hooks while RSV1 is
     * allowed. A control frame must be final and carry at most 125 bytes,
     * otherwise `TqvtWSException` ("Control Message must not be fragmented",
     * "Control frames are only allowed to have payload up to and including
     * 125 octets"). `opNone` throws too.
     */
    void WriteFrame(std::string& out, std::string_view payload, TOpcode opCode, bool notFinal);

    /**
     * Cuts `payload` into frames of `size` bytes (the last may be shorter):
     * the first frame has `opCode` unless `aContinue`, every other frame is a
     * continuation, and only the last one is final. Text is cut at byte
     * boundaries, inside a UTF-8 sequence too. An empty payload writes
     * nothing; a `size` of 0 or less writes one frame.
     */
    void WriteFragments(std::string& out, std::string_view payload, TOpcode opCode, bool aContinue,
                        std::int64_t size);

    /**
     * A message, or the part `streaming` names of one, as a text (`mtText`,
     * UTF-8) or binary message:
     * - `stmNone`: the whole message, in fragments of `size` when it does
     *   not fit;
     * - `stmFirst`, `stmContinue`, `stmLast`: one frame (first not final,
     *   continuation not final, continuation final);
     * - `stmContinueAndLast`: one final continuation frame when it fits,
     *   otherwise only continuation frames of `size`, the last one final.
     * It fits when `size` is 0 or less or not below its length; a text's
     * length counts UTF-16 code units, a binary's bytes.
     */
    void WriteData(std::string& out, std::string_view payload, TwsMessageType type,
                   std::int64_t size, TwsStreaming streaming);

    /// The frames `WriteFragments` would write, handed to `visit` in order
    /// instead of being built.
    static void PlanFragments(std::string_view payload, TOpcode opCode, bool aContinue,
                              std::int64_t size, const TFrameVisitor& visit);
    /// The frames `WriteData` would write, handed to `visit` in order instead
    /// of being built: a sender without compression can then send each
    /// payload from where it lies.
    static void PlanData(std::string_view payload, TwsMessageType type, std::int64_t size,
                         TwsStreaming streaming, const TFrameVisitor& visit);

    /**
     * The header of an uncompressed data frame with `payloadSize` bytes into
     * `out` (room for `MaxFrameHeaderSize`); returns its length. On the
     * masking side `key` receives the frame's fresh key, which the caller
     * applies to the payload (`MaskCopy`).
     */
    std::size_t WriteDataHeader(std::uint8_t* out, TOpcode opCode, bool notFinal,
                                std::uint64_t payloadSize, TMaskKey& key) const;

    /// A ping carrying `text` (at most 125 bytes, else `TqvtWSException`).
    void WritePing(std::string& out, std::string_view text) const;
    /// A pong carrying `payload` (at most 125 bytes, else `TqvtWSException`).
    void WritePong(std::string& out, std::string_view payload) const;
    /**
     * A close frame: the code's low 16 bits big-endian, then `reason`
     * (at most 123 bytes, else `TqvtWSException` "Close reason too long").
     */
    void WriteClose(std::string& out, int closeCode, std::string_view reason = {}) const;

private:
    /// Writes the frames `plan` visits; on an exception none of them stays.
    template <class TPlan>
    void WritePlanned(std::string& out, TPlan&& plan);
    std::size_t EncodeHeader(std::uint8_t* out, std::uint8_t firstByte, std::uint64_t payloadSize,
                             TMaskKey& key) const;
    void AppendFrame(std::string& out, std::uint8_t firstByte, std::string_view payload) const;
    void WriteControl(std::string& out, TOpcode opCode, std::string_view payload) const;

    TFrameSide FSide;
    TMaskGenerator FMaskGenerator;
    IFrameCompression* FCompression = nullptr;
};

}  // namespace qvt::detail
