#include "protocols/qvtWebSocket_Protocol_qvt_Message.h"

namespace qvt {

IqvtJSON& TqvtWSMessage::JSONResult() {
    if (!FJSONResult) FJSONResult = NewDocument();
    return *FJSONResult;
}

void TqvtWSMessage::Clear(bool aForceClear) {
    if ((IsReading() || IsWriting()) && !aForceClear) return;
    FFields.Clear();
    if (FJSONResult) FJSONResult->Clear();
    TqvtWSMessage_Base::Clear(aForceClear);
}

void TqvtWSMessage::Read(const std::string& aMessage) {
    try {
        DoEnterRead(aMessage);
    } catch (...) {
        DoLeaveRead();
        throw;
    }
    detail::ReadJSONRPC(JSON(), FFields, [this]() { DecodeParams(); });
    TqvtWSMessage_Base::Read(aMessage);
}

std::string TqvtWSMessage::Write() {
    DoEnterWrite(false);
    try {
        detail::WriteJSONRPC(FFields, FJSONResult.get(), JSON());
    } catch (...) {
        DoLeaveWrite();
        throw;
    }
    return TqvtWSMessage_Base::Write();
}

void TqvtWSMessage::DecodeParams() {
    detail::DecodeJSONRPCParams(FFields);
}

}  // namespace qvt
