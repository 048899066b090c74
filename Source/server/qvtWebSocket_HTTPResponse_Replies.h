// The finished answers of the served files: a file's text with its host,
// port and TLS placeholders filled in, kept once per file and address, since
// neither changes while the program runs. A large page is then neither
// rebuilt nor copied for every request that asks for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qvt::detail {

/**
 * The answer for `aFileName` (one name or several separated by commas, as
 * the registry takes them) served from `aHost`:`aPort`: the registry's text
 * with the placeholders filled in; null when no registered file has that
 * name. Kept after the first call, up to a bound of answers beyond which
 * each is built afresh. Any thread.
 */
[[nodiscard]] std::shared_ptr<const std::string> FinishedServedFile(const std::string& aFileName,
                                                                    std::string_view aHost,
                                                                    std::int32_t aPort, bool aIPv6,
                                                                    bool aTLS);

/// Answers kept at most.
inline constexpr std::size_t MaxFinishedServedFiles = 256;

}  // namespace qvt::detail
