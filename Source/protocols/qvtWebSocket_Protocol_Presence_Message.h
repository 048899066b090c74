// The records of the presence subprotocol (members, channels, texts, errors,
// and their locked lists) and its JSON-RPC 2.0 message. The wire format
// itself is qvtWebSocket_PresenceFields (protocols/codec); texts here are
// plain text, escaped and unescaped at the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/codec/qvtWebSocket_Types.h"
#include "core/qvtBase_Classes.h"
#include "core/qvtWebSocket_Connection.h"
#include "protocols/codec/qvtWebSocket_PresenceFields.h"
#include "protocols/qvtWebSocket_Protocol_Base_Message.h"

namespace qvt {

/**
 * A member of the roster. The connection is only observed: a member neither
 * keeps it alive nor reaches it once it is freed. Not locked; a registered
 * member is not changed after it is listed.
 */
class TqvtWSPresenceMember {
public:
    using TConnection = std::shared_ptr<TqvtWSConnection>;

    TqvtWSPresenceMember() = default;
    TqvtWSPresenceMember(const TqvtWSPresenceMember&) = delete;
    TqvtWSPresenceMember& operator=(const TqvtWSPresenceMember&) = delete;
    virtual ~TqvtWSPresenceMember() = default;

    /// The member's connection; null once it has been freed, or never set.
    [[nodiscard]] TConnection Connection() const { return FConnection.lock(); }
    void SetConnection(const TConnection& value) { FConnection = value; }
    /// Whether it was registered through `aConnection` (compares ownership,
    /// so a new connection at a freed one's address is never taken for it).
    [[nodiscard]] bool BelongsTo(const TConnection& aConnection) const {
        return aConnection && !FConnection.owner_before(aConnection) &&
               !aConnection.owner_before(FConnection);
    }
    /// The application's own reference; not owned.
    [[nodiscard]] void* Data() const { return FData; }
    void SetData(void* value) { FData = value; }
    /// Compared exactly (case-sensitive).
    [[nodiscard]] const std::string& ID() const { return FID; }
    void SetID(std::string value) { FID = std::move(value); }
    [[nodiscard]] const std::string& Info() const { return FInfo; }
    void SetInfo(std::string value) { FInfo = std::move(value); }
    [[nodiscard]] const std::string& Name() const { return FName; }
    void SetName(std::string value) { FName = std::move(value); }

    /// Copies all five.
    void Assign(const TqvtWSPresenceMember& source);
    virtual void Clear();

private:
    std::weak_ptr<TqvtWSConnection> FConnection;
    void* FData = nullptr;
    std::string FID;
    std::string FInfo;
    std::string FName;
};

/**
 * Members in order, every operation under the list's lock. Items are
 * shared: one handed out stays valid after it left the list. `OwnObjects`
 * is kept for the published interface; the last holder frees a member.
 */
class TqvtWSPresenceMemberList : public TqvtThreadList<TqvtWSPresenceMember> {
public:
    explicit TqvtWSPresenceMemberList(bool aOwnObjects = false) : FOwnObjects(aOwnObjects) {}

    [[nodiscard]] bool OwnObjects() const { return FOwnObjects; }
    void SetOwnObjects(bool value) { FOwnObjects = value; }

    void AddMember(const TItem& aMember) { Add(aMember); }
    /// The first member whose `ID` is exactly `aID`, else null.
    [[nodiscard]] TItem GetMember(const std::string& aID) const;
    /// Removes the first member whose `ID` is exactly `aID`; false when none is.
    bool DeleteMember(const std::string& aID);
    /// Null past the end.
    [[nodiscard]] TItem GetMemberByIndex(std::size_t Index) const;
    [[nodiscard]] std::size_t Count() const;
    /// A copy of the items, taken under the lock: walk it while others change the list.
    [[nodiscard]] TItems Snapshot() const;

private:
    bool FOwnObjects;
};

/// A named channel and its members (references to registered members).
class TqvtWSPresenceChannel {
public:
    TqvtWSPresenceChannel() = default;
    TqvtWSPresenceChannel(const TqvtWSPresenceChannel&) = delete;
    TqvtWSPresenceChannel& operator=(const TqvtWSPresenceChannel&) = delete;

    [[nodiscard]] const std::string& Name() const { return FName; }
    void SetName(std::string value) { FName = std::move(value); }
    /// Made on first use; thread-safe to call.
    [[nodiscard]] TqvtWSPresenceMemberList& Members();

    /// Copies the name only.
    void Assign(const TqvtWSPresenceChannel& source) { FName = source.FName; }
    /// Empties the member list and the name.
    void Clear();

private:
    std::string FName;
    std::once_flag FMembersOnce;
    std::unique_ptr<TqvtWSPresenceMemberList> FMembers;
};

/// Channels in order, every operation under the list's lock.
class TqvtWSPresenceChannelList : public TqvtThreadList<TqvtWSPresenceChannel> {
public:
    void AddChannel(const TItem& aChannel) { Add(aChannel); }
    /// The first channel whose name is exactly `aName`, else null.
    [[nodiscard]] TItem GetChannel(const std::string& aName) const;
    /// Removes the member `aID` from every channel's list.
    void DeleteMember(const std::string& aID);
    /// Removes the first channel named `aName`; false when there is none.
    bool DeleteChannel(const std::string& aName);
    [[nodiscard]] std::size_t Count() const;
    [[nodiscard]] TItems Snapshot() const;
};

/// A published text.
class TqvtWSPresenceMsg {
public:
    [[nodiscard]] TwsMessageType MsgType() const { return FMsgType; }
    void SetMsgType(TwsMessageType value) { FMsgType = value; }
    [[nodiscard]] const std::string& Text() const { return FText; }
    void SetText(std::string value) { FText = std::move(value); }
    /// Bytes for the application; not on the wire.
    [[nodiscard]] std::string& Stream() { return FStream; }

    /// Copies `Text` and `MsgType`.
    void Assign(const TqvtWSPresenceMsg& source);
    /// Empties the text and the stream.
    void Clear();

private:
    TwsMessageType FMsgType = mtText;
    std::string FText;
    std::string FStream;
};

class TqvtWSPresenceError {
public:
    [[nodiscard]] std::int32_t Code() const { return FCode; }
    void SetCode(std::int32_t value) { FCode = value; }
    [[nodiscard]] const std::string& Text() const { return FText; }
    void SetText(std::string value) { FText = std::move(value); }

    void Assign(const TqvtWSPresenceError& source);
    void Clear();

private:
    std::int32_t FCode = 0;
    std::string FText;
};

/**
 * One presence message. The parts are made on first use and owned; the
 * member list holds shared members. Reading starts from empty fields (a
 * reused request object never carries a field of an earlier message) and
 * leaves the read phase also on failure. With `Broadcast` set nothing
 * clears the fields, so one message can be written to many connections.
 * `EncodeBase64` (false when created) marks every non-empty string written
 * but "jsonrpc". Not thread-safe.
 */
class TqvtWSPresenceMessage : public TqvtWSMessage_Base {
public:
    TqvtWSPresenceMessage();

    [[nodiscard]] const std::string& ID() const { return FFields.Fid; }
    void SetID(std::string value) { FFields.Fid = std::move(value); }
    [[nodiscard]] const std::string& method() const { return FFields.Fmethod; }
    void Setmethod(std::string value) { FFields.Fmethod = std::move(value); }
    [[nodiscard]] const std::string& version() const { return FFields.Fversion; }
    void Setversion(std::string value) { FFields.Fversion = std::move(value); }

    [[nodiscard]] TqvtWSPresenceMember& Member();
    [[nodiscard]] TqvtWSPresenceChannel& Channel();
    [[nodiscard]] TqvtWSPresenceMsg& Msg();
    [[nodiscard]] TqvtWSPresenceError& Error();
    [[nodiscard]] TqvtWSPresenceMemberList& Members();

    [[nodiscard]] bool Broadcast() const { return FBroadcast; }
    void SetBroadcast(bool value) { FBroadcast = value; }

    /// Nothing while `Broadcast` is set, nor in a phase unless forced; else
    /// empties id, method, member, channel, text, error and member list.
    void Clear(bool aForceClear) override;
    /// String members are unescaped and unmarked.
    [[nodiscard]] std::string DoReadJSONValue(
        const std::string& aName,
        const std::shared_ptr<IqvtObjectJSON>& aParent = nullptr) override;
    [[nodiscard]] std::string DoReadJSONItem(std::size_t aIndex) override;
    using TqvtWSMessage_Base::DoWriteJSONValue;
    /// Marked by `EncodeBase64` (not "jsonrpc", not empty), then escaped.
    void DoWriteJSONValue(const std::string& aName, const std::string& aValue,
                          const std::shared_ptr<IqvtObjectJSON>& aParent = nullptr) override;
    /**
     * Reads every member present. Throws `TqvtWSException` ("Error decoding
     * message.") when "jsonrpc" is not "2.0", `EConvertError` for an error
     * code that is not an integer; the object leaves the read phase first.
     */
    void Read(const std::string& aMessage) override;
    /// The message text; afterwards the fields are empty unless `Broadcast` is set.
    [[nodiscard]] std::string Write() override;

private:
    [[nodiscard]] detail::TPresenceFields Fields();

    detail::TPresenceFields FFields;  // id, method and version; the parts live below
    std::unique_ptr<TqvtWSPresenceMember> FMember;
    std::unique_ptr<TqvtWSPresenceChannel> FChannel;
    std::unique_ptr<TqvtWSPresenceMsg> FMsg;
    std::unique_ptr<TqvtWSPresenceError> FError;
    std::unique_ptr<TqvtWSPresenceMemberList> FMembers;
    bool FBroadcast = false;
};

}  // namespace qvt
