// Enumerations of the HTTP/2 layer: frame types, error codes, how an error
// is answered, the role of a frame engine and the request methods.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvt {

/// Ordinals 0 to 9 are the wire type codes (RFC 7540 §6).
enum Th2FrameType : std::uint8_t {
    h2ftDATA,
    h2ftHEADERS,
    h2ftPRIORITY,
    h2ftRST_STREAM,
    h2ftSETTINGS,
    h2ftPUSH_PROMISE,
    h2ftPING,
    h2ftGOAWAY,
    h2ftWINDOW_UPDATE,
    h2ftCONTINUATION,
    h2ftNONE
};

/// Ordinals 0 to 13 are the wire error codes (RFC 7540 §7).
enum Th2ErrorCodes : std::uint32_t {
    h2erNO_ERROR,
    h2erPROTOCOL_ERROR,
    h2erINTERNAL_ERROR,
    h2erFLOW_CONTROL_ERROR,
    h2erSETTINGS_TIMEOUT,
    h2erSTREAM_CLOSED,
    h2erFRAME_SIZE_ERROR,
    h2erREFUSED_STREAM,
    h2erCANCEL,
    h2erCOMPRESSION_ERROR,
    h2erCONNECT_ERROR,
    h2erENHANCE_YOUR_CALM,
    h2erINADEQUATE_SECURITY,
    h2erHTTP_1_1_REQUIRED
};

/// How the owner answers a failed check.
enum Th2ErrorResponse : std::uint8_t { h2errGO_AWAY, h2errRST_STREAM };

enum Th2FrameRole : std::uint8_t {
    h2frClientRead,
    h2frClientWrite,
    h2frServerRead,
    h2frServerWrite
};

enum Th2Methods : std::uint8_t {
    h2meHead,
    h2meGet,
    h2mePost,
    h2meOptions,
    h2meTrace,
    h2mePut,
    h2meDelete,
    h2meConnect,
    h2mePatch
};

/// The method names, indexed by `Th2Methods`.
inline constexpr std::string_view Th2MethodNames[] = {
    "HEAD", "GET", "POST", "OPTIONS", "TRACE", "PUT", "DELETE", "CONNECT", "PATCH"};

}  // namespace qvt
