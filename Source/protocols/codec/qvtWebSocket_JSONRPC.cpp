/*
 * Moves JSON-RPC messages between a parsed JSON document and the flat TJSONRPCFields. Reading
 * checks the version, then takes the message as a result, an error or a request, tested in that
 * order; for a request the caller's callback runs before the remaining root members are read. The
 * two DecodeJSONRPCParams functions fill fields according to Fmethod and differ only in their
 * source, the Fparams text or a member already parsed. Writing picks one of the same three shapes
 * from the fields, but tests for an error first. Nothing is kept between calls: all state is in
 * the caller's fields and document.
 */
#include "protocols/codec/qvtWebSocket_JSONRPC.h"

#include <limits>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt::detail {

namespace {

// A missing member and one with an empty value look the same here, so code that must tell them
// apart tests the node itself, as DecodeParamsWith does.
std::string MemberValue(const std::shared_ptr<IqvtObjectJSON>& member) {
    return member ? member->GetValue() : std::string();
}

void AddIfNotEmpty(IqvtJSON& document, const char* aName, const std::string& value) {
    if (!value.empty()) document.AddPair(aName, value);
}

bool IsOneOf(const std::string& method, const char* a, const char* b) {
    return method == a || method == b;
}

/// The answer object of the methods the default protocol answers itself;
/// any other method writes `Fresult` as it stands.
void WriteResult(const TJSONRPCFields& f, IqvtJSON& root) {
    const std::string& m = f.Fmethod;
    // The object is created only when a branch calls this, which leaves the last branch free to
    // write "result" as a plain pair. The returned reference outlives the temporary pointer, so it
    // relies on root holding the member.
    auto objectResult = [&root]() -> IqvtJSON& {
        return *WriteJSONObjectMember(root, "result", "{}")->GetJSONObject();
    };
    if (IsOneOf(m, MethodSubscribe, MethodUnSubscribe)) {
        IqvtJSON& r = objectResult();
        r.AddPair("method", m);
        r.AddPair("channel", f.FChannel);
    } else if (m == MethodUnSubscribeAll) {
        IqvtJSON& r = objectResult();
        r.AddPair("method", m);
        // The channel is written empty here, whatever FChannel holds.
        r.AddPair("channel", std::string());
    } else if (IsOneOf(m, MethodBroadcast, MethodMessage)) {
        // A broadcast reaches its subscribers as an ordinary message.
        IqvtJSON& r = objectResult();
        r.AddPair("method", MethodMessage);
        r.AddPair("channel", f.FChannel);
        r.AddPair("message", f.FText);
    } else if (IsOneOf(m, MethodPublish, MethodEvent)) {
        IqvtJSON& r = objectResult();
        r.AddPair("method", m);
        r.AddPair("channel", f.FChannel);
        r.AddPair("message", f.FText);
        AddIfNotEmpty(r, "qos", f.FQoS);
        AddIfNotEmpty(r, "queue", f.FQueue);
    } else if (m == MethodSession) {
        IqvtJSON& r = objectResult();
        r.AddPair("method", m);
        r.AddPair("message", f.FText);
    } else if (m == MethodPubRec) {
        objectResult().AddPair("method", m);
    } else {
        root.AddPair("result", f.Fresult);
    }
}

}  // namespace

std::string JSONMemberValue(const IqvtJSON& document, const std::string& aName) {
    return MemberValue(document.GetNode(aName));
}

std::int32_t JSONRPCErrorCode(const std::string& text) {
    if (text.empty()) return 0;
    const std::int64_t value = TextToInt64(text);
    // The range is tested before the cast because narrowing would wrap: 4294967296 would become 0,
    // which WriteJSONRPC takes for "no error". 2147483647 still passes, 2147483648 throws.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw EConvertError(InvalidIntegerText(text));
    }
    return static_cast<std::int32_t>(value);
}

std::string JSONMemberValue(const IqvtObjectJSON& parent, const std::string& aName) {
    return MemberValue(parent.GetNode(aName));
}

std::shared_ptr<IqvtObjectJSON> WriteJSONObjectMember(IqvtJSON& root, const std::string& aName,
                                                      const std::string& aText) {
    // A member that exists is refilled instead of added a second time; the caller gets the same
    // kind of handle either way.
    if (auto member = root.GetNode(aName)) {
        member->GetJSONObject()->Read(aText);
        return member;
    }
    return root.AddObject(aName, aText);
}

namespace {

/// Empties a field; the room of a large one goes too, so that a message
/// object kept for the next message does not keep the last one's size.
void ClearField(std::string& field) {
    // clear() leaves the capacity as it is, so a larger buffer is released by swapping with an
    // empty temporary. A field with room for 4096 characters keeps it, one with room for 5000
    // gives it up.
    constexpr std::size_t KeptCapacity = 4096;
    if (field.capacity() > KeptCapacity) {
        std::string().swap(field);
    } else {
        field.clear();
    }
}

}  // namespace

void TJSONRPCFields::Clear() {
    Ferrorcode = 0;
    // The fields are listed by hand: a string field added to the struct must be added here too, or
    // its text survives into the next message.
    for (std::string* field : {&Ferrordata, &Ferrormessage, &FGuid, &Fid, &Fmethod, &Fparams,
                               &Fresult, &FText, &FQoS, &FQueue, &FChannel}) {
        ClearField(*field);
    }
}

namespace {

// Serves both ReadJSONRPC overloads. A null aParams asks for the params as text in Fparams;
// otherwise the node is handed out, and it is set before decodeParams runs so that the callback
// can use it.
void ReadJSONRPCFields(const IqvtJSON& root, TJSONRPCFields& f,
                       const std::function<void()>& decodeParams,
                       std::shared_ptr<IqvtObjectJSON>* aParams) {
    if (JSONMemberValue(root, "jsonrpc") != JSONRPCVersion) {
        throw TqvtWSException(MsgErrorDecodingMessage);
    }
    // With both "result" and "error" present, the result wins and the error is not read. The four
    // fields below are overwritten even when the result lacks the member, so a result without
    // "method" leaves Fmethod empty.
    if (auto result = root.GetNode("result")) {
        f.Fresult = result->GetValue();
        f.Fmethod = JSONMemberValue(*result, "method");
        f.FText = JSONMemberValue(*result, "message");
        f.FChannel = JSONMemberValue(*result, "channel");
    } else if (auto error = root.GetNode("error")) {
        // An error names no method, so one left from an earlier message is dropped. This happens
        // before the code is converted, so it holds even when the conversion throws.
        f.Fmethod.clear();
        f.Ferrorcode = JSONRPCErrorCode(JSONMemberValue(*error, "code"));
        f.Ferrormessage = JSONMemberValue(*error, "message");
        f.Ferrordata = JSONMemberValue(*error, "data");
    } else {
        f.Fmethod = JSONMemberValue(root, "method");
        if (aParams != nullptr) {
            *aParams = root.GetNode("params");
            // A request without params has none: no text of an earlier one.
            if (!*aParams) f.Fparams.clear();
        } else {
            f.Fparams = JSONMemberValue(root, "params");
        }
        // Runs before the root "qos" is looked at, so that a value from the params takes
        // precedence: with "a" in the params and "b" at the root, FQoS ends as "a".
        if (decodeParams) decodeParams();
    }
    if (f.FQoS.empty()) f.FQoS = JSONMemberValue(root, "qos");
    // Unlike FQoS, the id is overwritten each time and becomes empty when the message has none.
    f.Fid = JSONMemberValue(root, "id");
}

/// The members of the params that the method defines, by the getter `member`.
template <class TMember>
void DecodeParamsWith(TJSONRPCFields& f, TMember&& member) {
    // The node is tested, not its text: a missing member keeps the field's value, while a present
    // but empty one empties it.
    const auto copy = [&member](const char* aName, std::string& field) {
        if (auto value = member(aName)) field = value->GetValue();
    };
    const std::string& m = f.Fmethod;
    if (IsOneOf(m, MethodBroadcast, MethodMessage)) {
        copy("message", f.FText);
        copy("channel", f.FChannel);
    } else if (IsOneOf(m, MethodPublish, MethodEvent)) {
        copy("message", f.FText);
        copy("channel", f.FChannel);
        copy("qos", f.FQoS);
        copy("queue", f.FQueue);
    } else if (IsOneOf(m, MethodSubscribe, MethodUnSubscribe) || m == MethodUnSubscribeAll ||
               IsOneOf(m, MethodTransaction, MethodCommit) || m == MethodRollback) {
        copy("channel", f.FChannel);
    } else {
        // Methods not named above, qvt@session among them, take only these two from their params.
        copy("qos", f.FQoS);
        copy("queue", f.FQueue);
    }
}

}  // namespace

void ReadJSONRPC(const IqvtJSON& root, TJSONRPCFields& f,
                 const std::function<void()>& decodeParams) {
    ReadJSONRPCFields(root, f, decodeParams, nullptr);
}

void ReadJSONRPC(const IqvtJSON& root, TJSONRPCFields& f, const std::function<void()>& decodeParams,
                 std::shared_ptr<IqvtObjectJSON>& aParams) {
    ReadJSONRPCFields(root, f, decodeParams, &aParams);
}

void DecodeJSONRPCParams(TJSONRPCFields& f) {
    std::shared_ptr<IqvtJSON> params = GetJSONInstance();
    // The factory may return null; the built-in document class then does the parsing.
    if (!params) params = std::make_shared<TqvtJSON>();
    params->Read(f.Fparams);
    DecodeParamsWith(f, [&params](const char* aName) { return params->GetNode(aName); });
}

void DecodeJSONRPCParams(TJSONRPCFields& f, const IqvtObjectJSON& aParams) {
    // Works on the node that ReadJSONRPC handed out, so the params are not parsed a second time
    // and Fparams is not needed.
    DecodeParamsWith(f, [&aParams](const char* aName) { return aParams.GetNode(aName); });
}

void WriteJSONRPC(const TJSONRPCFields& f, const IqvtJSON* jsonResult, IqvtJSON& root) {
    root.AddPair("jsonrpc", f.Fversion);
    // The code alone decides: with Ferrorcode 0 no "error" is written, even if Ferrormessage or
    // Ferrordata hold text. A code other than 0 suppresses result and request alike.
    if (f.Ferrorcode != 0) {
        IqvtJSON& error = *WriteJSONObjectMember(root, "error", "{}")->GetJSONObject();
        error.AddPair("code", f.Ferrorcode);
        error.AddPair("message", f.Ferrormessage);
        AddIfNotEmpty(error, "data", f.Ferrordata);
    } else if (jsonResult != nullptr && jsonResult->GetCount() > 0) {
        // A jsonResult without members does not count as a result; the choice then falls to
        // Fresult and, if that is empty too, to the request form.
        WriteJSONObjectMember(root, "result", jsonResult->GetText());
    } else if (!f.Fresult.empty()) {
        WriteResult(f, root);
    } else {
        root.AddPair("method", f.Fmethod);
        if (!f.Fparams.empty()) {
            // A params text that is a JSON object or array is embedded as it stands.
            root.AddPair("params", f.Fparams);
        } else if (!f.FText.empty() || !f.FChannel.empty() || !f.FQoS.empty()) {
            // Reached only when Fparams is empty: a ready params text takes precedence and the
            // single fields are then not merged into it.
            IqvtJSON& params = *WriteJSONObjectMember(root, "params", "{}")->GetJSONObject();
            AddIfNotEmpty(params, "message", f.FText);
            AddIfNotEmpty(params, "channel", f.FChannel);
            AddIfNotEmpty(params, "qos", f.FQoS);
            AddIfNotEmpty(params, "queue", f.FQueue);
        }
    }
    // Written at the root even if the result or params already hold it. The reader takes the qos
    // of a result from the root only, so this copy is the one it finds.
    AddIfNotEmpty(root, "qos", f.FQoS);
    AddIfNotEmpty(root, "id", f.Fid);
}

}  // namespace qvt::detail
