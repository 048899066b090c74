// The exception every HTTP/2 check raises, and the counter that hands out
// new stream identifiers. Pure values: no I/O, no locks.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "http2/codec/qvtHTTP2_Types.h"

namespace qvt {

/**
 * An HTTP/2 protocol violation: the wire error code, whether the owner
 * answers it with GOAWAY or RST_STREAM, and the stream concerned (0 for the
 * connection).
 */
class TqvtHTTP2Exception : public std::runtime_error {
public:
    TqvtHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& Msg,
                       Th2ErrorResponse aErrorResponse = h2errGO_AWAY,
                       std::uint32_t aStreamIdentifier = 0)
        : std::runtime_error(Msg),
          FErrorCode(aErrorCode),
          FErrorResponse(aErrorResponse),
          FStreamIdentifier(aStreamIdentifier) {}

    [[nodiscard]] Th2ErrorCodes ErrorCode() const { return FErrorCode; }
    [[nodiscard]] Th2ErrorResponse ErrorResponse() const { return FErrorResponse; }
    [[nodiscard]] std::uint32_t StreamIdentifier() const { return FStreamIdentifier; }

private:
    Th2ErrorCodes FErrorCode;
    Th2ErrorResponse FErrorResponse;
    std::uint32_t FStreamIdentifier;
};

/// Throws `TqvtHTTP2Exception` with these values.
[[noreturn]] inline void RaiseHTTP2Error(Th2ErrorCodes aErrorCode, const std::string& Msg,
                                         Th2ErrorResponse aErrorResponse = h2errGO_AWAY,
                                         std::uint32_t aStreamIdentifier = 0) {
    throw TqvtHTTP2Exception(aErrorCode, Msg, aErrorResponse, aStreamIdentifier);
}

/**
 * Hands out the stream identifiers of one engine: the writing roles start
 * at 1, the reading roles at 2, and each later call adds 2. One thread at a
 * time.
 */
class TqvtHTTP2_StreamIdentifierCounter {
public:
    explicit TqvtHTTP2_StreamIdentifierCounter(Th2FrameRole aFrameRole) : FFrameRole(aFrameRole) {}

    [[nodiscard]] std::uint32_t GetNewIdentifier() {
        if (FLastStreamIdentifier == 0) {
            const bool writing = FFrameRole == h2frClientWrite || FFrameRole == h2frServerWrite;
            FLastStreamIdentifier = writing ? 1U : 2U;
        } else {
            FLastStreamIdentifier += 2;
        }
        return FLastStreamIdentifier;
    }
    [[nodiscard]] std::uint32_t LastStreamIdentifier() const { return FLastStreamIdentifier; }
    [[nodiscard]] Th2FrameRole FrameRole() const { return FFrameRole; }

private:
    Th2FrameRole FFrameRole;
    std::uint32_t FLastStreamIdentifier = 0;
};

}  // namespace qvt
