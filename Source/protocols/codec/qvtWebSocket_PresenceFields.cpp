/*
 * Converts presence messages between a JSON document and TPresenceFields, whose texts are plain.
 * On the way in, each string is unescaped and then stripped of its Base64 marker; on the way out
 * the steps run in reverse, marking first and escaping second. PresenceValueText and
 * PresenceWireText hold these two sequences, and the read and write helpers go through them for
 * texts. The reader looks for the same members whatever the method is, while the writer lets the
 * method decide which objects appear and in what order.
 */
#include "protocols/codec/qvtWebSocket_PresenceFields.h"

#include <cstddef>
#include <memory>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_JSONRPC.h"

namespace qvt {

namespace {

// As a string_view the marker has its length without the closing null, 8 characters, which is what
// DecodeB64Prefixed cuts off.
constexpr std::string_view Marker = PresenceB64Marker;

}  // namespace

std::string EncodeB64Prefixed(const std::string& aText) {
    // Makes a second call harmless: "abc" becomes "qvt@b64:YWJj", and encoding that again returns
    // it unchanged instead of wrapping it twice.
    if (aText.starts_with(Marker)) return aText;
    return std::string(Marker) + EncodeBase64Text(aText);
}

std::string DecodeB64Prefixed(const std::string& aText) {
    if (!aText.starts_with(Marker)) return aText;
    // The view skips the marker without copying: "qvt@b64:YWJj" passes "YWJj" on and gives "abc".
    // For a text that is only the marker, the view is empty.
    return DecodeBase64Text(std::string_view(aText).substr(Marker.size()));
}

}  // namespace qvt

namespace qvt::detail {

namespace {

std::string ValueOf(const std::shared_ptr<IqvtObjectJSON>& member) {
    return member ? PresenceValueText(*member) : std::string();
}

// Tolerates a missing parent as well as a missing child, so the readers below can chain lookups
// without testing each level.
std::string ChildValue(const std::shared_ptr<IqvtObjectJSON>& parent, const char* aName) {
    return parent ? ValueOf(parent->GetNode(aName)) : std::string();
}

// All three texts are assigned, so a missing object or member leaves an empty text and not an
// earlier value.
void ReadMemberObject(const std::shared_ptr<IqvtObjectJSON>& object,
                      TPresenceMemberFields& member) {
    member.ID = ChildValue(object, "id");
    member.Name = ChildValue(object, "name");
    member.Info = ChildValue(object, "info");
}

/// An object member named `aName` appended to `parent`, returned as its document.
IqvtJSON& AddObject(IqvtJSON& parent, const std::string& aName) {
    // The reference points into the new member's document and is used after the temporary pointer
    // is gone, so it relies on parent holding the member.
    return *parent.AddObject(aName, "{}")->GetJSONObject();
}

void AddText(IqvtJSON& parent, const char* aName, const std::string& value, bool encode) {
    parent.AddPair(aName, PresenceWireText(value, encode));
}

// Empty texts are written too, so a member object has all three names each time. The overload
// below creates the "member" object and fills it through this one.
void WriteMember(IqvtJSON& object, const TPresenceMemberFields& member, bool encode) {
    AddText(object, "id", member.ID, encode);
    AddText(object, "name", member.Name, encode);
    AddText(object, "info", member.Info, encode);
}

void WriteMember(IqvtJSON& root, const TPresenceFields& f, bool encode) {
    WriteMember(AddObject(root, "member"), f.Member, encode);
}

void WriteChannel(IqvtJSON& root, const TPresenceFields& f, bool encode) {
    AddText(AddObject(root, "channel"), "name", f.ChannelName, encode);
}

void WriteMessage(IqvtJSON& root, const TPresenceFields& f, bool encode) {
    AddText(AddObject(root, "message"), "text", f.MsgText, encode);
}

void WriteError(IqvtJSON& root, const TPresenceFields& f, bool encode) {
    IqvtJSON& error = AddObject(root, "error");
    // Added as a number, past AddText, so the code is neither marked nor escaped even when encode
    // is set.
    error.AddPair("code", f.ErrorCode);
    AddText(error, "text", f.ErrorText, encode);
}

void WriteMembers(IqvtJSON& root, const TPresenceFields& f, bool encode) {
    IqvtJSON& list = *root.AddArray("members", "[]")->GetJSONObject();
    list.SetIsArray(true);
    // Items of an array are written without their names; distinct names keep
    // each addition from replacing the one before.
    for (std::size_t i = 0; i < f.Members.size(); ++i) {
        WriteMember(AddObject(list, std::to_string(i)), f.Members[i], encode);
    }
}

}  // namespace

std::string PresenceErrorText(std::int32_t aCode) {
    // The enum has a fixed underlying type, so casting any 32-bit code is well defined; an unknown
    // one matches no case and ends at the empty text.
    switch (static_cast<TPresenceError>(aCode)) {
        case TPresenceError::MemberExists:
            return MsgPresenceMemberExists;
        case TPresenceError::MemberDenied:
            return MsgPresenceMemberDenied;
        case TPresenceError::MemberNotExists:
            return MsgPresenceMemberNotExists;
        case TPresenceError::ChannelNotExists:
            return MsgPresenceChannelNotExists;
        case TPresenceError::SubscriptionDenied:
            return MsgPresenceSubscriptionDenied;
        case TPresenceError::SubscriptionExists:
            return MsgPresenceSubscriptionExists;
        case TPresenceError::SubscriptionNotExists:
            return MsgPresenceSubscriptionNotExists;
        case TPresenceError::PublishDenied:
            return MsgPresencePublishDenied;
        // These codes have no text of their own. Naming them instead of using a default lets the
        // compiler point out an enumerator added later without a case.
        case TPresenceError::ChannelDenied:
        case TPresenceError::SendMembersDenied:
            break;
    }
    return std::string();
}

std::string PresenceValueText(const IqvtObjectJSON& aMember) {
    // Only strings carry escapes and the marker at this level. An embedded object or array must
    // keep its escapes to remain valid JSON text.
    if (aMember.GetJSONType() != qvtJSONString) return aMember.GetValue();
    // Unescaping comes first because the marker and Base64 were put in before escaping. A "/" in
    // Base64 may arrive as "\/", which the decoder must not see.
    return DecodeB64Prefixed(UnescapeJSONText(aMember.GetValue()));
}

std::string PresenceWireText(const std::string& aText, bool aEncode) {
    // Empty texts are not marked, otherwise an empty value would go out as a bare marker.
    std::string text = EscapeJSONText(aEncode && !aText.empty() ? EncodeB64Prefixed(aText) : aText);
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
        text.replace(0, 1, text.front() == '{' ? "\\u007B" : "\\u005B");
    }
    return text;
}

void ReadPresence(const IqvtJSON& root, TPresenceFields& f) {
    if (ValueOf(root.GetNode("jsonrpc")) != "2.0") throw TqvtWSException(MsgErrorDecodingMessage);
    f.Fversion = "2.0";
    f.Fmethod = ValueOf(root.GetNode("method"));
    ReadMemberObject(root.GetNode("member"), f.Member);
    f.ChannelName = ChildValue(root.GetNode("channel"), "name");
    f.MsgText = ChildValue(root.GetNode("message"), "text");
    // Without an "error" object both error fields keep their values, whereas method, member,
    // channel and message are assigned in any case. That is why the caller has to pass fresh
    // fields.
    if (auto error = root.GetNode("error")) {
        // An empty or missing code gives 0. If the conversion throws, the fields assigned above
        // stay set.
        f.ErrorCode = JSONRPCErrorCode(ChildValue(error, "code"));
        f.ErrorText = ChildValue(error, "text");
    }
    if (auto members = root.GetNode("members")) {
        f.Members.clear();
        const std::size_t count = members->GetCount();
        for (std::size_t i = 0; i < count; ++i) {
            auto item = members->GetItem(i);
            // Items of another type are skipped, so Members can be shorter than the array: an
            // object, a number and an object give two members.
            if (!item || item->GetJSONType() != qvtJSONObject) continue;
            TPresenceMemberFields member;
            ReadMemberObject(item, member);
            f.Members.push_back(std::move(member));
        }
    }
    f.Fid = ValueOf(root.GetNode("id"));
}

void WritePresence(const TPresenceFields& f, bool encode, IqvtJSON& root) {
    // The version goes out unmarked whatever encode says.
    root.AddPair("jsonrpc", PresenceWireText(f.Fversion, false));
    const std::string& m = f.Fmethod;
    // Called inside each known branch and not once up front, so that an unknown method leaves no
    // "method" in the document. The branches compare the plain name; marking applies only to the
    // written value.
    const auto method = [&] { AddText(root, "method", m, encode); };
    if (m == PresenceMethodSession) {
        method();
        WriteMessage(root, f, encode);
    } else if (m == PresenceMethodMemberNew || m == PresenceMethodMemberRemove) {
        method();
        WriteMember(root, f, encode);
    } else if (m == PresenceMethodChannelMemberNew || m == PresenceMethodChannelMemberRemove) {
        method();
        WriteMember(root, f, encode);
        WriteChannel(root, f, encode);
    } else if (m == PresenceMethodPublishMsg) {
        method();
        WriteMessage(root, f, encode);
        WriteChannel(root, f, encode);
        WriteMember(root, f, encode);
    } else if (m == PresenceMethodGetMembers) {
        method();
        WriteChannel(root, f, encode);
        WriteMember(root, f, encode);
    } else if (m == PresenceMethodSendMembers || m == PresenceMethodChannelInvitation) {
        method();
        WriteChannel(root, f, encode);
        WriteMember(root, f, encode);
        // The single "member" and the "members" list are separate: the list is written even when
        // Members is empty, and then has no items.
        WriteMembers(root, f, encode);
    } else if (m == PresenceMethodErrorMemberChannel) {
        method();
        WriteError(root, f, encode);
        WriteChannel(root, f, encode);
        WriteMember(root, f, encode);
    } else if (m == PresenceMethodErrorPublishMsg) {
        method();
        WriteError(root, f, encode);
        WriteMessage(root, f, encode);
        WriteChannel(root, f, encode);
        WriteMember(root, f, encode);
    } else if (m == PresenceMethodAcknowledgment) {
        method();
    }
    // The id is independent of the method, so a message with an unknown method still carries it.
    if (!f.Fid.empty()) AddText(root, "id", f.Fid, encode);
}

std::string PresenceAcknowledgmentText(const std::string& aID) {
    TqvtJSON root;
    root.AddPair("jsonrpc", "2.0");
    root.AddPair("method", PresenceMethodAcknowledgment);
    // The id is escaped but not marked, and it is added without a test for empty, unlike in
    // WritePresence.
    root.AddPair("id", PresenceWireText(aID, false));
    return root.GetText();
}

}  // namespace qvt::detail
