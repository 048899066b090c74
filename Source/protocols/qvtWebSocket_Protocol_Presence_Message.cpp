/*
 * Implements the presence records, their locked lists, and the conversion between a message object
 * and its JSON text. Reading parses the text into the JSON document, collects the values in a
 * plain field struct and then spreads them over the member, channel, text, error and roster parts.
 * Writing runs the other way: `Fields` gathers the parts into the same struct, which fills an
 * emptied document before the base class produces the text. The list lookups and removals hold
 * `FLock` for the whole operation, whereas the message itself has no lock.
 */
#include "protocols/qvtWebSocket_Protocol_Presence_Message.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace qvt {

// --- records -------------------------------------------------------------------

void TqvtWSPresenceMember::Assign(const TqvtWSPresenceMember& source) {
    if (&source == this) return;
    FConnection = source.FConnection;
    FData = source.FData;
    FID = source.FID;
    FInfo = source.FInfo;
    FName = source.FName;
}

void TqvtWSPresenceMember::Clear() {
    // Stops observing the connection without closing or freeing it; the application's `FData` is
    // likewise only forgotten.
    FConnection.reset();
    FData = nullptr;
    FID.clear();
    FInfo.clear();
    FName.clear();
}

TqvtWSPresenceMemberList::TItem TqvtWSPresenceMemberList::GetMember(const std::string& aID) const {
    std::lock_guard guard(FLock);
    const auto at = std::find_if(FList.begin(), FList.end(),
                                 [&aID](const TItem& member) { return member->ID() == aID; });
    // The shared item is copied before the lock is released, so a removal on another thread cannot
    // free it under the caller.
    return at != FList.end() ? *at : nullptr;
}

bool TqvtWSPresenceMemberList::DeleteMember(const std::string& aID) {
    std::lock_guard guard(FLock);
    // Search and erase share one hold of the lock, which keeps the iterator valid. With IDs a, b,
    // a, deleting a leaves b, a.
    const auto at = std::find_if(FList.begin(), FList.end(),
                                 [&aID](const TItem& member) { return member->ID() == aID; });
    if (at == FList.end()) return false;
    FList.erase(at);
    SyncCount();
    return true;
}

TqvtWSPresenceMemberList::TItem TqvtWSPresenceMemberList::GetMemberByIndex(
    std::size_t Index) const {
    std::lock_guard guard(FLock);
    // Check and access share one lock. An index taken from an earlier `Count` may be stale by now:
    // with three items left, index 3 gives null.
    return Index < FList.size() ? FList[Index] : nullptr;
}

std::size_t TqvtWSPresenceMemberList::Count() const {
    std::lock_guard guard(FLock);
    return FList.size();
}

TqvtWSPresenceMemberList::TItems TqvtWSPresenceMemberList::Snapshot() const {
    std::lock_guard guard(FLock);
    // Copies the list but not the members, so a change made to a member shows through every
    // snapshot holding it.
    return FList;
}

TqvtWSPresenceMemberList& TqvtWSPresenceChannel::Members() {
    // Concurrent first callers all get the same list. If the allocation throws, the flag stays
    // unset and the next call tries again.
    std::call_once(FMembersOnce,
                   [this] { FMembers = std::make_unique<TqvtWSPresenceMemberList>(false); });
    return *FMembers;
}

void TqvtWSPresenceChannel::Clear() {
    // Goes through the accessor because `FMembers` is null until first use; clearing an unused
    // channel therefore creates its list.
    Members().Clear();
    FName.clear();
}

TqvtWSPresenceChannelList::TItem TqvtWSPresenceChannelList::GetChannel(
    const std::string& aName) const {
    std::lock_guard guard(FLock);
    const auto at = std::find_if(FList.begin(), FList.end(), [&aName](const TItem& channel) {
        return channel->Name() == aName;
    });
    return at != FList.end() ? *at : nullptr;
}

void TqvtWSPresenceChannelList::DeleteMember(const std::string& aID) {
    // Each channel's member lock is taken while this list's lock is held. Code that nests the two
    // the other way round could deadlock.
    std::lock_guard guard(FLock);
    for (const TItem& channel : FList) {
        // The result is dropped because a member need not be in every channel.
        static_cast<void>(channel->Members().DeleteMember(aID));
    }
}

bool TqvtWSPresenceChannelList::DeleteChannel(const std::string& aName) {
    std::lock_guard guard(FLock);
    const auto at = std::find_if(FList.begin(), FList.end(), [&aName](const TItem& channel) {
        return channel->Name() == aName;
    });
    if (at == FList.end()) return false;
    FList.erase(at);
    SyncCount();
    return true;
}

std::size_t TqvtWSPresenceChannelList::Count() const {
    std::lock_guard guard(FLock);
    return FList.size();
}

TqvtWSPresenceChannelList::TItems TqvtWSPresenceChannelList::Snapshot() const {
    std::lock_guard guard(FLock);
    return FList;
}

void TqvtWSPresenceMsg::Assign(const TqvtWSPresenceMsg& source) {
    FText = source.FText;
    FMsgType = source.FMsgType;
}

void TqvtWSPresenceMsg::Clear() {
    // `FMsgType` is left alone, so a type set earlier survives a clear.
    FText.clear();
    FStream.clear();
}

void TqvtWSPresenceError::Assign(const TqvtWSPresenceError& source) {
    FCode = source.FCode;
    FText = source.FText;
}

void TqvtWSPresenceError::Clear() {
    FCode = 0;
    FText.clear();
}

// --- message -------------------------------------------------------------------

TqvtWSPresenceMessage::TqvtWSPresenceMessage() {
    SetEncodeBase64(false);
}

TqvtWSPresenceMember& TqvtWSPresenceMessage::Member() {
    // `Clear` empties a part but does not destroy it, so a reference returned here stays valid for
    // the message's lifetime.
    if (!FMember) FMember = std::make_unique<TqvtWSPresenceMember>();
    return *FMember;
}

TqvtWSPresenceChannel& TqvtWSPresenceMessage::Channel() {
    if (!FChannel) FChannel = std::make_unique<TqvtWSPresenceChannel>();
    return *FChannel;
}

TqvtWSPresenceMsg& TqvtWSPresenceMessage::Msg() {
    if (!FMsg) FMsg = std::make_unique<TqvtWSPresenceMsg>();
    return *FMsg;
}

TqvtWSPresenceError& TqvtWSPresenceMessage::Error() {
    if (!FError) FError = std::make_unique<TqvtWSPresenceError>();
    return *FError;
}

TqvtWSPresenceMemberList& TqvtWSPresenceMessage::Members() {
    if (!FMembers) FMembers = std::make_unique<TqvtWSPresenceMemberList>(false);
    return *FMembers;
}

void TqvtWSPresenceMessage::Clear(bool aForceClear) {
    // Comes before the force check, so even `Clear(true)` leaves a broadcast message untouched.
    if (FBroadcast) return;
    if ((IsReading() || IsWriting()) && !aForceClear) return;
    // `Fversion` is not reset here; it lasts until `Setversion` or a successful `Read` replaces
    // it.
    FFields.Fid.clear();
    FFields.Fmethod.clear();
    if (FMember) FMember->Clear();
    if (FChannel) FChannel->Clear();
    if (FMsg) FMsg->Clear();
    if (FError) FError->Clear();
    if (FMembers) FMembers->Clear();
    TqvtWSMessage_Base::Clear(aForceClear);
}

std::string TqvtWSPresenceMessage::DoReadJSONValue(const std::string& aName,
                                                   const std::shared_ptr<IqvtObjectJSON>& aParent) {
    try {
        // Without a parent the name is looked up in the message's own document.
        const auto member = aParent ? aParent->GetNode(aName) : JSON().GetNode(aName);
        // A missing name and a failed read both give empty text, so callers cannot tell them
        // apart.
        return member ? detail::PresenceValueText(*member) : std::string();
    } catch (...) {
        return std::string();
    }
}

std::string TqvtWSPresenceMessage::DoReadJSONItem(std::size_t aIndex) {
    try {
        const auto item = JSON().GetItem(aIndex);
        return item ? detail::PresenceValueText(*item) : std::string();
    } catch (...) {
        return std::string();
    }
}

void TqvtWSPresenceMessage::DoWriteJSONValue(const std::string& aName, const std::string& aValue,
                                             const std::shared_ptr<IqvtObjectJSON>& aParent) {
    // With `EncodeBase64` on, "method" gets true here while "jsonrpc" still gets false and goes
    // out unmarked.
    const bool encode = EncodeBase64() && aName != "jsonrpc";
    TqvtWSMessage_Base::DoWriteJSONValue(aName, detail::PresenceWireText(aValue, encode), aParent);
}

void TqvtWSPresenceMessage::Read(const std::string& aMessage) {
    // A request object serves every message of its connection: a field that
    // this message lacks must not keep an earlier message's value.
    Clear(true);
    // Values collect in a local first, so a message that fails halfway never leaves the object
    // partly filled.
    detail::TPresenceFields fields;
    try {
        DoEnterRead(aMessage);
        detail::ReadPresence(JSON(), fields);
    } catch (...) {
        // Leaves the read phase before passing the same exception on; otherwise a later unforced
        // `Clear` could be refused.
        DoLeaveRead();
        throw;
    }
    FFields.Fid = std::move(fields.Fid);
    FFields.Fmethod = std::move(fields.Fmethod);
    FFields.Fversion = std::move(fields.Fversion);
    // The accessors create absent parts, so after a successful read they all exist, holding
    // whatever `fields` carried.
    Member().SetID(std::move(fields.Member.ID));
    Member().SetName(std::move(fields.Member.Name));
    Member().SetInfo(std::move(fields.Member.Info));
    Channel().SetName(std::move(fields.ChannelName));
    Msg().SetText(std::move(fields.MsgText));
    Error().SetCode(fields.ErrorCode);
    Error().SetText(std::move(fields.ErrorText));
    TqvtWSPresenceMemberList& members = Members();
    // Needed despite the clear at the top, which does nothing when `Broadcast` is set; the old
    // roster would otherwise be added to.
    members.Clear();
    for (detail::TPresenceMemberFields& entry : fields.Members) {
        // Roster entries are new objects without a connection, so `BelongsTo` is false for them
        // until one is set.
        auto member = std::make_shared<TqvtWSPresenceMember>();
        member->SetID(std::move(entry.ID));
        member->SetName(std::move(entry.Name));
        member->SetInfo(std::move(entry.Info));
        members.AddMember(member);
    }
    TqvtWSMessage_Base::Read(aMessage);
}

detail::TPresenceFields TqvtWSPresenceMessage::Fields() {
    detail::TPresenceFields fields;
    fields.Fid = FFields.Fid;
    fields.Fmethod = FFields.Fmethod;
    fields.Fversion = FFields.Fversion;
    // Tests the pointer instead of calling `Member()`, so gathering creates no parts; an absent
    // one keeps the struct's defaults.
    if (FMember) fields.Member = {FMember->ID(), FMember->Name(), FMember->Info()};
    if (FChannel) fields.ChannelName = FChannel->Name();
    if (FMsg) fields.MsgText = FMsg->Text();
    if (FError) {
        fields.ErrorCode = FError->Code();
        fields.ErrorText = FError->Text();
    }
    if (FMembers) {
        // Walks a snapshot, so the list lock is not held while the strings are copied.
        for (const auto& member : FMembers->Snapshot()) {
            fields.Members.push_back({member->ID(), member->Name(), member->Info()});
        }
    }
    return fields;
}

std::string TqvtWSPresenceMessage::Write() {
    DoEnterWrite(false);
    try {
        // Broadcast copies skip every clear: start each text from an empty document.
        JSON().Clear();
        detail::WritePresence(Fields(), EncodeBase64(), JSON());
    } catch (...) {
        // Ends the write phase before rethrowing, so a failed write does not leave the object
        // marked as writing.
        DoLeaveWrite();
        throw;
    }
    return TqvtWSMessage_Base::Write();
}

}  // namespace qvt
