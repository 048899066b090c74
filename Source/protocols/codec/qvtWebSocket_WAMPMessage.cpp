#include "protocols/codec/qvtWebSocket_WAMPMessage.h"

#include <array>
#include <cstddef>
#include <limits>
#include <memory>

#include "protocols/codec/qvtWebSocket_PresenceFields.h"

namespace qvt::detail {

namespace {

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

/// A decimal integer text within 32 bits (an optional minus, digits only).
bool ParseTypeId(const std::string& text, std::int32_t& value) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) i = 1;
    if (i >= text.size()) return false;
    std::int64_t result = 0;
    for (; i < text.size(); ++i) {
        if (!IsDigit(text[i])) return false;
        result = result * 10 + (text[i] - '0');
        // Bounded before it can overflow: 11 digits already exceed 32 bits.
        if (result > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
    }
    if (negative) result = -result;
    if (result < std::numeric_limits<std::int32_t>::min() ||
        result > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    value = static_cast<std::int32_t>(result);
    return true;
}

/// The text at a position: a string item decoded (the model keeps it
/// escaped), so that the fields hold what the peer meant and a field sent on
/// again is escaped once, not twice.
std::string ItemValue(const IqvtJSON& root, std::size_t index) {
    if (index >= root.GetCount()) return std::string();
    const auto item = root.GetItem(index);
    if (!item) return std::string();
    return item->GetJSONType() == qvtJSONString ? UnescapeJSONText(item->GetValue())
                                                : item->GetValue();
}

/// The field at each position after the type id, by type; null ends the list.
using TFieldList = std::array<std::string TWAMPFields::*, 4>;

TFieldList FieldsOf(std::int32_t typeId) {
    using F = TWAMPFields;
    switch (typeId) {
        case WAMPWelcome:
            return {&F::FSessionId, &F::FProtocolVersion, &F::FServerIdent, nullptr};
        case WAMPPrefix:
            return {&F::FPrefix, &F::FPrefixURI, nullptr, nullptr};
        case WAMPCall:
            return {&F::FCallId, &F::FProcUri, &F::FArguments, nullptr};
        case WAMPCallResult:
        case WAMPCallProgressResult:
            return {&F::FCallId, &F::FCallResult, nullptr, nullptr};
        case WAMPCallError:
            return {&F::FCallId, &F::FErrorURI, &F::FErrorDesc, &F::FErrorDetails};
        case WAMPSubscribe:
        case WAMPUnSubscribe:
            return {&F::FTopicUri, nullptr, nullptr, nullptr};
        case WAMPPublish:
            return {&F::FTopicUri, &F::FEvent, &F::FExclude, &F::FEligible};
        case WAMPEvent:
            return {&F::FTopicUri, &F::FEvent, nullptr, nullptr};
        case WAMPCallCancel:
            return {&F::FCallId, nullptr, nullptr, nullptr};
        default:
            return {nullptr, nullptr, nullptr, nullptr};
    }
}

std::string NullWhenEmpty(const std::string& text) {
    return text.empty() ? std::string("null") : text;
}

}  // namespace

void TWAMPFields::Clear() {
    *this = TWAMPFields();
}

void ReadWAMP(const IqvtJSON& root, TWAMPFields& fields) {
    fields.Clear();
    fields.FTypeId = WAMPUnreadable;
    if (!root.GetIsArray() || root.GetCount() == 0) return;
    const auto first = root.GetItem(0);
    if (!first || first->GetJSONType() != qvtJSONNumber) return;
    std::int32_t typeId = 0;
    if (!ParseTypeId(first->GetValue(), typeId)) return;
    fields.FTypeId = typeId;
    const TFieldList positions = FieldsOf(typeId);
    for (std::size_t i = 0; i < positions.size() && positions[i] != nullptr; ++i) {
        fields.*positions[i] = ItemValue(root, i + 1);
    }
}

void WriteWAMP(const TWAMPFields& f, IqvtJSON& root) {
    root.Clear();
    root.SetIsArray(true);
    // Items carry their position as name: names are not written in arrays,
    // and distinct names keep AddPair from replacing an earlier item.
    std::size_t position = 0;
    const auto add = [&root, &position](const std::string& text) {
        ++position;
        root.AddPair(std::to_string(position), WAMPItemText(text));
    };
    root.AddPair("0", f.FTypeId);
    switch (f.FTypeId) {
        case WAMPWelcome:
            add(f.FSessionId);
            root.AddPair(std::to_string(++position), WAMPProtocolVersion);
            add(WAMPServerIdent);
            break;
        case WAMPPrefix:
            add(f.FPrefix);
            add(f.FPrefixURI);
            break;
        case WAMPCall:
            add(f.FCallId);
            add(f.FProcUri);
            add(NullWhenEmpty(f.FArguments));
            break;
        case WAMPCallResult:
        case WAMPCallProgressResult:
            add(f.FCallId);
            add(NullWhenEmpty(f.FCallResult));
            break;
        case WAMPCallError:
            add(f.FCallId);
            add(f.FErrorURI);
            add(f.FErrorDesc);
            if (!f.FErrorDetails.empty()) add(f.FErrorDetails);
            break;
        case WAMPSubscribe:
        case WAMPUnSubscribe:
            add(f.FTopicUri);
            break;
        case WAMPPublish:
            add(f.FTopicUri);
            add(NullWhenEmpty(f.FEvent));
            add(f.FExclude);
            add(f.FEligible);
            break;
        case WAMPEvent:
            add(f.FTopicUri);
            add(f.FEvent);
            break;
        case WAMPCallCancel:
            add(f.FCallId);
            break;
        default:
            break;
    }
}

std::string WAMPItemText(const std::string& text) {
    const bool looksRaw = !text.empty() && (text.front() == '{' || text.front() == '[');
    if (looksRaw && IsJSONText(text)) return text;
    // A field holds the text itself: one that merely looks escaped ("C:\new")
    // is escaped as well, or the client would read a line feed.
    std::string item(1, '"');
    AppendJSONEscaped(item, text);
    item += '"';
    return item;
}

}  // namespace qvt::detail
