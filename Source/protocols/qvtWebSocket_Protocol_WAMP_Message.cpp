#include "protocols/qvtWebSocket_Protocol_WAMP_Message.h"

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {

TqvtWSMessageWAMP::TqvtWSMessageWAMP() {
    JSON().SetIsArray(true);
}

void TqvtWSMessageWAMP::Clear(bool aForceClear) {
    if ((IsReading() || IsWriting()) && !aForceClear) return;
    FFields.Clear();
    TqvtWSMessage_Base::Clear(aForceClear);
}

void TqvtWSMessageWAMP::Read(const std::string& aMessage) {
    // The document reader is lenient; a text it would half-read is refused
    // here, so a broken message never passes as a shorter valid one.
    if (!detail::IsJSONText(aMessage)) throw TqvtWSException(MsgErrorDecodingMessage);
    try {
        DoEnterRead(aMessage);
        detail::ReadWAMP(JSON(), FFields);
    } catch (...) {
        DoLeaveRead();
        throw;
    }
    TqvtWSMessage_Base::Read(aMessage);
}

std::string TqvtWSMessageWAMP::Write() {
    DoEnterWrite(false);
    try {
        detail::WriteWAMP(FFields, JSON());
    } catch (...) {
        DoLeaveWrite();
        throw;
    }
    return TqvtWSMessage_Base::Write();
}

}  // namespace qvt
