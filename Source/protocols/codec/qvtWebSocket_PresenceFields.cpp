#include "protocols/codec/qvtWebSocket_PresenceFields.h"

#include <cstddef>
#include <memory>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_JSONRPC.h"

namespace qvt {

namespace {

constexpr std::string_view Marker = PresenceB64Marker;

}  // namespace

std::string EncodeB64Prefixed(const std::string& aText) {
    if (aText.starts_with(Marker)) return aText;
    return std::string(Marker) + EncodeBase64Text(aText);
}

std::string DecodeB64Prefixed(const std::string& aText) {
    if (!aText.starts_with(Marker)) return aText;
    return DecodeBase64Text(std::string_view(aText).substr(Marker.size()));
}

}  // namespace qvt

namespace qvt::detail {

namespace {

constexpr std::uint32_t Replacement = 0xFFFD;

void AppendUTF8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

/// The four hex digits at `at` as a code unit; false when there are not four.
bool HexUnit(std::string_view text, std::size_t at, std::uint32_t& unit) {
    if (at + 4 > text.size()) return false;
    unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        unit = (unit << 4) | digit;
    }
    return true;
}

std::string ValueOf(const std::shared_ptr<IqvtObjectJSON>& member) {
    return member ? PresenceValueText(*member) : std::string();
}

std::string ChildValue(const std::shared_ptr<IqvtObjectJSON>& parent, const char* aName) {
    return parent ? ValueOf(parent->GetNode(aName)) : std::string();
}

void ReadMemberObject(const std::shared_ptr<IqvtObjectJSON>& object,
                      TPresenceMemberFields& member) {
    member.ID = ChildValue(object, "id");
    member.Name = ChildValue(object, "name");
    member.Info = ChildValue(object, "info");
}

/// An object member named `aName` appended to `parent`, returned as its document.
IqvtJSON& AddObject(IqvtJSON& parent, const std::string& aName) {
    return *parent.AddObject(aName, "{}")->GetJSONObject();
}

void AddText(IqvtJSON& parent, const char* aName, const std::string& value, bool encode) {
    parent.AddPair(aName, PresenceWireText(value, encode));
}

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
        case TPresenceError::ChannelDenied:
        case TPresenceError::SendMembersDenied:
            break;
    }
    return std::string();
}

std::string UnescapeJSONText(std::string_view aText) {
    if (aText.find('\\') == std::string_view::npos) return std::string(aText);
    std::string out;
    out.reserve(aText.size());
    std::size_t i = 0;
    while (i < aText.size()) {
        const char c = aText[i];
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= aText.size()) {
            AppendUTF8(out, Replacement);
            break;
        }
        const char kind = aText[i + 1];
        i += 2;
        switch (kind) {
            case '"':
            case '\\':
            case '/':
                out += kind;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!HexUnit(aText, i, unit)) {
                    AppendUTF8(out, Replacement);
                    break;
                }
                i += 4;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // RFC 8259 §7: a character outside the BMP is a surrogate pair.
                    std::uint32_t low = 0;
                    if (i + 1 < aText.size() && aText[i] == '\\' && aText[i + 1] == 'u' &&
                        HexUnit(aText, i + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
                        i += 6;
                        AppendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    } else {
                        AppendUTF8(out, Replacement);
                    }
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    AppendUTF8(out, Replacement);
                } else {
                    AppendUTF8(out, unit);
                }
                break;
            }
            default:
                AppendUTF8(out, Replacement);
        }
    }
    return out;
}

std::string PresenceValueText(const IqvtObjectJSON& aMember) {
    if (aMember.GetJSONType() != qvtJSONString) return aMember.GetValue();
    return DecodeB64Prefixed(UnescapeJSONText(aMember.GetValue()));
}

std::string PresenceWireText(const std::string& aText, bool aEncode) {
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
    if (auto error = root.GetNode("error")) {
        f.ErrorCode = JSONRPCErrorCode(ChildValue(error, "code"));
        f.ErrorText = ChildValue(error, "text");
    }
    if (auto members = root.GetNode("members")) {
        f.Members.clear();
        const std::size_t count = members->GetCount();
        for (std::size_t i = 0; i < count; ++i) {
            auto item = members->GetItem(i);
            if (!item || item->GetJSONType() != qvtJSONObject) continue;
            TPresenceMemberFields member;
            ReadMemberObject(item, member);
            f.Members.push_back(std::move(member));
        }
    }
    f.Fid = ValueOf(root.GetNode("id"));
}

void WritePresence(const TPresenceFields& f, bool encode, IqvtJSON& root) {
    root.AddPair("jsonrpc", PresenceWireText(f.Fversion, false));
    const std::string& m = f.Fmethod;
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
    if (!f.Fid.empty()) AddText(root, "id", f.Fid, encode);
}

std::string PresenceAcknowledgmentText(const std::string& aID) {
    TqvtJSON root;
    root.AddPair("jsonrpc", "2.0");
    root.AddPair("method", PresenceMethodAcknowledgment);
    root.AddPair("id", PresenceWireText(aID, false));
    return root.GetText();
}

}  // namespace qvt::detail
