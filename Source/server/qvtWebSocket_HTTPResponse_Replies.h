// The finished answers of the served files: a file's text with its host,
// port and TLS placeholders filled in, kept once per file and address, since
// neither changes while the program runs. A large page is then neither
// rebuilt nor copied for every request that asks for it.
//
// A request names its files itself (a comma list), so both what one request
// may make the server build and what the server keeps are bounded: a list
// of more than `MaxServedFileNames` names is refused before anything is
// built, and the kept answers stay within `MaxFinishedServedBytes`, the
// least recently used going first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvt::detail {

/// Names one request may ask for at once (the base script with both
/// fallback scripts is three).
inline constexpr std::size_t MaxServedFileNames = 16;
/// Answers kept at most.
inline constexpr std::size_t MaxFinishedServedFiles = 256;
/// Bytes of kept answers at most (a few large pages fit); an answer larger
/// than that is built for its request and not kept.
inline constexpr std::size_t MaxFinishedServedBytes = std::size_t{8} * 1024 * 1024;

/// How many names the comma list `aFileName` holds at most (one more than
/// its commas), counted without building the list.
[[nodiscard]] std::size_t ServedFileNameCount(std::string_view aFileName);

/**
 * The registry's text for `aFileName` (`TqvtWSHTTPResponse::GetResponseMessage`),
 * or nothing when the list holds more than `MaxServedFileNames` names:
 * every lookup on a peer's behalf goes through here, so no request can make
 * the server build more than that many files.
 */
[[nodiscard]] std::optional<std::string> BoundedResponseMessage(std::string_view aFileName);

/**
 * The answer for `aFileName` (one name or a comma list of at most
 * `MaxServedFileNames`, as the registry takes them) served from
 * `aHost`:`aPort`: the registry's text with the placeholders filled in;
 * null when no registered file has that name or the list is longer. Kept
 * after the first call within the bounds above. Any thread.
 */
[[nodiscard]] std::shared_ptr<const std::string> FinishedServedFile(const std::string& aFileName,
                                                                    std::string_view aHost,
                                                                    std::int32_t aPort, bool aIPv6,
                                                                    bool aTLS);

/// What the kept answers hold now: their count and bytes.
struct TFinishedServedFilesUse {
    std::size_t Count = 0;
    std::size_t Bytes = 0;
};
[[nodiscard]] TFinishedServedFilesUse FinishedServedFilesUse();

}  // namespace qvt::detail
