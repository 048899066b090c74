/*
 * Turns the reason a frame reader stopped into what the connection reports: a numeric close code
 * and a message text. Both are stateless switch lookups over the same enum, so a new reason has to
 * be considered in each.
 */
#include "core/codec/qvtWebSocket_FrameError.h"

#include "core/codec/qvtWebSocket_Const.h"

namespace qvt {

std::uint16_t CloseCodeOf(TWsError error) {
    switch (error) {
        case TWsError::None:
            return CloseNormal;
        // The reader raises FrameTooBig from the declared length alone, before taking in any
        // payload.
        case TWsError::FrameTooBig:
        case TWsError::MessageTooBig:
            return CloseMessageTooBig;
        // RFC 6455 section 7.4.1: 1007 is data inconsistent with the message
        // type; a corrupt deflate stream is treated the same way.
        case TWsError::BadUTF8:
        case TWsError::InflateFailed:
            return CloseInvalidData;
        // Framing violations share 1002, and so does any enumerator without a case above. A
        // declared length of 2^63 lands here as BadPayloadLength, not under 1009, because the
        // reader tests the top bit before its size limit.
        default:
            return CloseProtocolError;
    }
}

const char* ErrorText(TWsError error) {
    switch (error) {
        case TWsError::None:
            return "";
        case TWsError::UnexpectedContinuation:
            return MsgUnexpectedContinuation;
        case TWsError::TextInsideFragmented:
            return MsgTextInsideFragmented;
        case TWsError::BinaryInsideFragmented:
            return MsgBinaryInsideFragmented;
        case TWsError::ReservedOpcode:
            return MsgInvalidOpCode;
        case TWsError::ReservedBits:
            return MsgInvalidRSV;
        case TWsError::FragmentedControl:
            return MsgFragmentedControl;
        case TWsError::NotMasked:
            return MsgNotMasked;
        case TWsError::Masked:
            return MsgMasked;
        case TWsError::ControlTooLong:
            return MsgControlTooLong;
        case TWsError::BadPayloadLength:
            return MsgInvalidPayloadLength;
        case TWsError::FrameTooBig:
            return MsgFrameTooBig;
        case TWsError::MessageTooBig:
            return MsgMessageTooBig;
        case TWsError::BadCloseSize:
            return MsgInvalidCloseLength;
        case TWsError::BadCloseCode:
            return MsgInvalidCloseCode;
        case TWsError::BadUTF8:
            return MsgInvalidUTF8Message;
        case TWsError::InflateFailed:
            return MsgErrorDeflatingFrame;
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new one lacks its text.
    return "";
}

}  // namespace qvt
