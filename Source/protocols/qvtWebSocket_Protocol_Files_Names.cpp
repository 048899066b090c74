/*
 * Vets the name a peer sends and finds a free one to store the file under. FirstFreeFileName tries
 * the numbered candidates against a test from the caller, which can use FileNameInUse for the
 * disk. Nothing is reserved here, so a name found free may be taken before the file gets it.
 */
#include "protocols/qvtWebSocket_Protocol_Files_Names.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "protocols/qvtWebSocket_Protocol_Files_Transfer.h"

namespace qvt::detail {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char FirstPrintable = 0x20;  // below it: control characters
constexpr unsigned char Delete = 0x7F;

// Links are not followed, so even a dangling one counts as present. A failed query does not throw
// and yields a type other than not_found, so FileNameInUse treats that name as taken.
fs::file_type TypeOf(const std::string& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type();
}

}  // namespace

bool IsAcceptableFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    const bool plain = std::none_of(name.begin(), name.end(), [](char ch) {
        // Where char is signed, bytes from 0x80 up would be negative and fail as control
        // characters, refusing UTF-8 names.
        const auto c = static_cast<unsigned char>(ch);
        return c == '/' || c == '\\' || c < FirstPrintable || c == Delete;
    });
    return plain && !std::string_view(name).ends_with(FilesPartialSuffix);
}

std::string PartialFileName(const std::string& target) {
    return target + FilesPartialSuffix;
}

std::string NumberedFileName(const std::string& requested, int n) {
    if (n == 0) return requested;
    const fs::path path(requested);
    const fs::path name = path.filename();
    // Only the last extension moves: "in/a.tar.gz" with 2 gives "in/a.tar (2).gz".
    const std::string numbered =
        name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string();
    return (path.parent_path() / numbered).string();
}

std::optional<std::string> FirstFreeFileName(const std::string& requested,
                                             const std::function<bool(const std::string&)>& taken) {
    for (int n = 0; n < MaxNameCandidates; ++n) {
        std::string candidate = NumberedFileName(requested, n);
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

bool FileNameInUse(const std::string& name) {
    if (TypeOf(name) != fs::file_type::not_found) return true;
    const fs::file_type partial = TypeOf(PartialFileName(name));
    return partial != fs::file_type::not_found && partial != fs::file_type::regular;
}

}  // namespace qvt::detail
