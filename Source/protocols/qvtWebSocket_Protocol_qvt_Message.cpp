/*
 * Turns a message text into fields and fields back into text. The params of a message read stay a
 * parsed JSON object until `params` or `Write` needs them as text, and the decoder takes whichever
 * form is there. The list below it removes and counts sent messages by connection GUID, holding
 * the list's lock for each operation.
 */
#include "protocols/qvtWebSocket_Protocol_qvt_Message.h"

#include <algorithm>

namespace qvt {

IqvtJSON& TqvtWSMessage::JSONResult() {
    if (!FJSONResult) FJSONResult = NewDocument();
    return *FJSONResult;
}

const std::string& TqvtWSMessage::params() const {
    if (FParams) {
        // The parsed object takes precedence over the text while it exists. Dropping it here makes
        // later calls return the stored text.
        FFields.Fparams = FParams->GetValue();
        FParams.reset();
    }
    return FFields.Fparams;
}

void TqvtWSMessage::Clear(bool aForceClear) {
    if ((IsReading() || IsWriting()) && !aForceClear) return;
    FParams.reset();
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
    // Params left from an earlier read would otherwise win over this message's in `params`.
    FParams.reset();
    detail::ReadJSONRPC(
        JSON(), FFields, [this]() { DecodeParams(); }, FParams);
    TqvtWSMessage_Base::Read(aMessage);
}

std::string TqvtWSMessage::Write() {
    static_cast<void>(params());  // an answer to a message read writes its params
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
    // After `params` or `Setparams` has run, only the text form is left to decode.
    if (FParams) {
        detail::DecodeJSONRPCParams(FFields, *FParams);
    } else {
        detail::DecodeJSONRPCParams(FFields);
    }
}

// --- TqvtWSQoSList --------------------------------------------------------------

void TqvtWSQoSList::Delete(const std::string& aGuid, const std::string& aID) {
    TLocked items(*this);
    std::erase_if(*items,
                  [&](const TItem& item) { return item->Guid() == aGuid && item->ID() == aID; });
}

void TqvtWSQoSList::DeleteGuid(const std::string& aGuid) {
    TLocked items(*this);
    std::erase_if(*items, [&](const TItem& item) { return item->Guid() == aGuid; });
}

std::size_t TqvtWSQoSList::CountOf(const std::string& aGuid) const {
    std::lock_guard guard(FLock);
    return static_cast<std::size_t>(std::count_if(
        FList.begin(), FList.end(), [&](const TItem& item) { return item->Guid() == aGuid; }));
}

std::size_t TqvtWSQoSList::Count() const {
    std::lock_guard guard(FLock);
    return FList.size();
}

}  // namespace qvt
