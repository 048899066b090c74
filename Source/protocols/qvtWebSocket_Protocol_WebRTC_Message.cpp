#include "protocols/qvtWebSocket_Protocol_WebRTC_Message.h"

#include <utility>

namespace qvt {

void TqvtWSMessageWebRTC::Clear(bool aForceClear) {
    if ((IsReading() || IsWriting()) && !aForceClear) return;
    FWebRTC.clear();
    TqvtWSMessage::Clear(aForceClear);
}

void TqvtWSMessageWebRTC::Read(const std::string& aMessage) {
    try {
        DoEnterRead(aMessage);
    } catch (...) {
        DoLeaveRead();
        throw;
    }
    FWebRTC = detail::ReadWebRTCPayload(JSON());
    // The read phase is already entered: the inherited read parses no second time.
    TqvtWSMessage::Read(aMessage);
}

std::string TqvtWSMessageWebRTC::Write() {
    DoEnterWrite(false);
    try {
        if (detail::WriteWebRTCPayload(FWebRTC, JSON())) Setmethod(detail::MethodWebRTC);
    } catch (...) {
        DoLeaveWrite();
        throw;
    }
    // The write phase is already entered: the inherited write keeps the member.
    return TqvtWSMessage::Write();
}

void TqvtWSMessageWebRTC::DecodeParams() {
    TqvtWSMessage::DecodeParams();
    // A payload names its room like a broadcast does.
    if (method() != detail::MethodWebRTC) return;
    if (auto channel = detail::ParamsMember(params(), "channel")) SetChannel(std::move(*channel));
    if (auto text = detail::ParamsMember(params(), "message")) SetText(std::move(*text));
}

}  // namespace qvt
