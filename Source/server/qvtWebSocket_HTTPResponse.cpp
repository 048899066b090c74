#include "server/qvtWebSocket_HTTPResponse.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "server/qvtWebSocket_Resources.h"
#include "server/qvtWebSocket_ServedFiles.h"

namespace qvt {

namespace {

struct TRegistry {
    explicit TRegistry(std::vector<TqvtWSHTTPResponse_BaseClass> aClasses)
        : Classes(std::move(aClasses)) {}
    std::shared_mutex Lock;
    std::vector<TqvtWSHTTPResponse_BaseClass> Classes;  // in registration order
    std::uint64_t Registrations = 0;                    // under Lock
};

// Made on first use, holding the built-in files before anything registered
// later: whatever runs first, a lookup finds them, and since this function
// names them, a static link always brings them along.
TRegistry& Registry() {
    static TRegistry registry(detail::BuiltInServedFiles());
    return registry;
}

// Only a-z fold to A-Z; every other byte compares by its code.
bool SameFileName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace

EResourceNotFound::EResourceNotFound(const std::string& resourceName)
    : std::runtime_error(detail::FormatText(MsgResourceNotFound, resourceName.c_str())),
      FResourceName(resourceName) {}

void TqvtWSHTTPResponse::RegisterFileName(TqvtWSHTTPResponse_BaseClass aClass) {
    if (aClass == nullptr) return;
    TRegistry& registry = Registry();
    const std::unique_lock lock(registry.Lock);
    registry.Classes.push_back(aClass);
    ++registry.Registrations;
}

std::string TqvtWSHTTPResponse::GetResponseMessage(std::string_view aFileName) const {
    std::string result;
    const TqvtDelimitedStringList names(aFileName);
    for (const std::string& name : names.Items()) {
        const TqvtWSHTTPResponse_BaseClass responseClass = detail::GetResponseClass(name);
        if (responseClass == nullptr) continue;
        const std::unique_ptr<TqvtWSHTTPResponse_Base> instance = responseClass->Create();
        const std::string text = instance->GetResponse();
        // Sized once: the line end must not make a large file move again.
        result.reserve(result.size() + text.size() + 2);
        result += text;
        result += "\r\n";
    }
    return result;
}

namespace detail {

TqvtWSHTTPResponse_BaseClass GetResponseClass(std::string_view aFileName) {
    TRegistry& registry = Registry();
    const std::shared_lock lock(registry.Lock);
    for (const TqvtWSHTTPResponse_BaseClass responseClass : registry.Classes) {
        if (SameFileName(responseClass->GetFileName(), aFileName)) return responseClass;
    }
    return nullptr;
}

std::uint64_t ServedFileRegistrations() {
    TRegistry& registry = Registry();
    const std::shared_lock lock(registry.Lock);
    return registry.Registrations;
}

}  // namespace detail

std::string GetResourceText(std::string_view aName) {
    if (aName.empty()) return {};
    const std::optional<std::string_view> bytes = detail::FindEmbeddedResource(aName);
    if (!bytes) throw EResourceNotFound(std::string(aName));
    return std::string(*bytes);
}

bool LoadResourceToStream(std::string_view aName, std::string& aStream) {
    if (aName.empty()) return false;
    const std::optional<std::string_view> bytes = detail::FindEmbeddedResource(aName);
    if (!bytes) return false;
    aStream.assign(*bytes);
    return true;
}

}  // namespace qvt
