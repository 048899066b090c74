#include "protocols/qvtWebSocket_Protocol_Base_Message.h"

#include "protocols/codec/qvtWebSocket_JSONRPC.h"

namespace qvt {

namespace {

/// The document pairs go into: the parent's child document, or the root.
IqvtJSON& TargetOf(IqvtJSON& root, const std::shared_ptr<IqvtObjectJSON>& aParent) {
    if (aParent) {
        if (auto child = aParent->GetJSONObject()) return *child;
    }
    return root;
}

}  // namespace

TqvtWSMessage_Base::TqvtWSMessage_Base() = default;

std::shared_ptr<IqvtJSON> TqvtWSMessage_Base::NewDocument() {
    std::shared_ptr<IqvtJSON> document = GetJSONInstance();
    // An application factory that makes nothing must not leave us without a document.
    if (!document) document = std::make_shared<TqvtJSON>();
    return document;
}

IqvtJSON& TqvtWSMessage_Base::JSON() {
    if (!FJSON) FJSON = NewDocument();
    return *FJSON;
}

void TqvtWSMessage_Base::DoEnterCS() {
    FCS.Acquire();
}

void TqvtWSMessage_Base::DoLeaveCS() {
    FCS.Release();
}

void TqvtWSMessage_Base::Clear(bool aForceClear) {
    if ((FIsReading || FIsWriting) && !aForceClear) return;
    JSON().Clear();
    FIsWriting = true;
}

std::string TqvtWSMessage_Base::DoReadJSONValue(const std::string& aName,
                                                const std::shared_ptr<IqvtObjectJSON>& aParent) {
    try {
        return aParent ? detail::JSONMemberValue(*aParent, aName)
                       : detail::JSONMemberValue(JSON(), aName);
    } catch (...) {
        return std::string();
    }
}

std::string TqvtWSMessage_Base::DoReadJSONItem(std::size_t aIndex) {
    try {
        IqvtJSON& root = JSON();
        if (aIndex >= root.GetCount()) return std::string();
        auto item = root.GetItem(aIndex);
        return item ? item->GetValue() : std::string();
    } catch (...) {
        return std::string();
    }
}

void TqvtWSMessage_Base::DoWriteJSONValue(const std::string& aName, const std::string& aValue,
                                          const std::shared_ptr<IqvtObjectJSON>& aParent) {
    TargetOf(JSON(), aParent).AddPair(aName, aValue);
}

void TqvtWSMessage_Base::DoWriteJSONValue(const std::string& aName, std::int32_t aValue,
                                          const std::shared_ptr<IqvtObjectJSON>& aParent) {
    TargetOf(JSON(), aParent).AddPair(aName, aValue);
}

void TqvtWSMessage_Base::DoWriteJSONValue(const std::string& aName, std::int64_t aValue,
                                          const std::shared_ptr<IqvtObjectJSON>& aParent) {
    TargetOf(JSON(), aParent).AddPair(aName, aValue);
}

void TqvtWSMessage_Base::DoWriteJSONValue(const std::string& aName, double aValue,
                                          const std::shared_ptr<IqvtObjectJSON>& aParent) {
    TargetOf(JSON(), aParent).AddPair(aName, aValue);
}

void TqvtWSMessage_Base::DoWriteJSONValue(const std::string& aName, bool aValue,
                                          const std::shared_ptr<IqvtObjectJSON>& aParent) {
    TargetOf(JSON(), aParent).AddPair(aName, aValue);
}

std::shared_ptr<IqvtObjectJSON> TqvtWSMessage_Base::DoWriteJSONObject(const std::string& aName,
                                                                      const std::string& aText) {
    return detail::WriteJSONObjectMember(JSON(), aName, aText);
}

void TqvtWSMessage_Base::Read(const std::string& /*aMessage*/) {
    DoLeaveRead();
}

std::string TqvtWSMessage_Base::Write() {
    std::string text;
    try {
        text = JSON().GetText();
    } catch (...) {
        DoLeaveWrite();
        throw;
    }
    DoLeaveWrite();
    return text;
}

void TqvtWSMessage_Base::DoEnterRead(const std::string& aText) {
    if (FIsReading) return;
    Clear(false);
    FIsReading = true;
    JSON().Read(aText);
}

void TqvtWSMessage_Base::DoLeaveRead() {
    FIsReading = false;
    JSON().Clear();
}

void TqvtWSMessage_Base::DoEnterWrite(bool aForceClear) {
    if (FIsWriting && !aForceClear) return;
    Clear(aForceClear);
    FIsWriting = true;
}

void TqvtWSMessage_Base::DoLeaveWrite() {
    FIsWriting = false;
    Clear(false);
}

}  // namespace qvt
