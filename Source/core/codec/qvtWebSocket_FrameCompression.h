// What the RFC 6455 frame codec asks of a connection's compression
// extension: whether RSV1 may be set, and compressing / decompressing the
// payload of one data frame. The extension itself (negotiation, zlib) lives
// elsewhere and adapts to this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvt::detail {

/// Outcome of decompressing one frame's payload.
enum class TDecompressResult : std::uint8_t {
    Ok,
    Failed,  // corrupt compressed data: the reader fails the connection
    TooBig   // the output would pass the caller's limit: close with 1009
};

/**
 * The compression hooks of one connection.
 *
 * Calls come from two sides that never share state: the frame writer calls
 * `CompressFrame` (under the connection's write lock, so one writer at a
 * time, in wire order), the frame reader calls `DecompressFrame` (from the
 * one thread that reads the connection). `Rsv1Allowed` is read by both and
 * must not change once the handshake has completed.
 *
 * Framing contract:
 * - The reader calls `DecompressFrame` for every data frame of a message
 *   whose first frame carried RSV1, in wire order, continuation frames
 *   included; a message whose first frame had RSV1 clear is never passed.
 * - The writer calls `CompressFrame` for every text, binary or continuation
 *   frame it builds while `Rsv1Allowed` is true, never for control frames.
 * `firstFrame` is true for the frame that opens a message (text or binary
 * opcode), `finalFrame` for the frame that carries FIN. An implementation
 * may compress each frame on its own or keep one deflate stream per
 * message; both sides of one connection must agree, which they do when the
 * same implementation serves both peers or the peer follows the negotiated
 * extension's rules.
 */
class IFrameCompression {
public:
    virtual ~IFrameCompression() = default;

    /// True when a negotiated extension gives RSV1 its meaning: incoming
    /// data frames may carry it and outgoing data frames are compressed.
    [[nodiscard]] virtual bool Rsv1Allowed() const = 0;

    /// The reader met the first frame of a data message; `compressed` is its
    /// RSV1 (always false without a negotiated extension).
    virtual void BeginMessage(bool compressed) { static_cast<void>(compressed); }

    /**
     * Compresses `payload` in place. Returns true when the frame is to carry
     * RSV1. Throws `TqvtWSException` ("Error Inflating Frame.") on failure;
     * the frame is then not written.
     */
    virtual bool CompressFrame(std::string& payload, bool firstFrame, bool finalFrame) = 0;

    /**
     * Decompresses `payload` in place, producing at most `maxSize` bytes.
     * On `Failed` or `TooBig` the payload is unspecified and the reader
     * fails the connection, so no further call follows.
     */
    [[nodiscard]] virtual TDecompressResult DecompressFrame(std::string& payload, bool firstFrame,
                                                            bool finalFrame,
                                                            std::size_t maxSize) = 0;
};

}  // namespace qvt::detail
